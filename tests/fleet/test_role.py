#!/usr/bin/python3
"""The ks_enrol role on this machine alone (local connection, every host a folder of its own):
how its variables become the program's command line, how it reads the program's failure and the
failure of the step that runs it, how it refuses bad inputs and every setting under which
ansible-core would write the key to a file on the host before anything runs, that check mode
changes nothing, and that a second run changes nothing.

The "program" is a stand-in that records its command line and answers as ks-installer does; its
failure output is the real binary's (KS_E2E_BINARY), so the role is held to the real usage block.
Run as root (the role makes root-owned files); otherwise skipped."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

from play import failure, recap

HERE = os.path.dirname(os.path.realpath(__file__))
ANSIBLE_DIR = os.path.realpath(os.path.join(HERE, "..", "..", "contrib", "ansible"))
BINARY = os.environ.get("KS_E2E_BINARY", "")
API_KEY = "-RoleKey-0123456789abcdef"  # begins with a dash: it must come after "--"
PROXY_PASSWORD = "pr0xyS3cret"
R = {}

STAND_IN = textwrap.dedent("""\
    #!/usr/bin/python3
    import json, os, sys
    with open(os.environ["STAND_IN_RECORD"], "w") as f:
        json.dump({"argv": sys.argv[1:], "api_url": os.environ.get("KS_INTEGRATOR_API_URL")}, f)
    if os.environ.get("STAND_IN_STDERR"):
        with open(os.environ["STAND_IN_STDERR"]) as f:
            sys.stderr.write(f.read())
        sys.exit(1)
    print('{"level":"info","msg":"Registering the machine","time":"2026-12-15T10:00:00Z"}')
    print("Machine registered successfully")
    """)

FULL = {"ks_enrol_plan_ids": ["p-1", 2], "ks_enrol_machine_name": "db-7", "ks_enrol_description": "",
        "ks_enrol_metadata": {"team": "ops", "tier": 2}, "ks_enrol_provider": "Azure",
        "ks_enrol_azure_subscription_id": "sub-1", "ks_enrol_azure_subscription_name": "Sub One",
        "ks_enrol_azure_resource_group_name": "rg-1", "ks_enrol_reboot_policy": "ALWAYS",
        "ks_enrol_allow_reboot": False, "ks_enrol_http_proxy": f"http://u:{PROXY_PASSWORD}@proxy.corp:3128",
        "ks_enrol_https_proxy": f"http://u:{PROXY_PASSWORD}@proxy.corp:3129", "ks_enrol_no_proxy": "localhost,.corp",
        "ks_enrol_api_url": "http://127.0.0.1:9/prod"}
# sudo with "Defaults requiretty". Over ssh, ansible-core gives a step that is not pipelined a
# terminal (ssh -tt) and a pipelined one none; the local connection gives none to either, so this
# stand-in tells them apart by the module file that a step which is not pipelined names.
NO_TTY_SUDO = textwrap.dedent("""\
    #!/bin/sh
    while [ $# -gt 0 ]; do case $1 in -u) shift 2;; -*) shift;; *) break;; esac; done
    case "$*" in *AnsiballZ_*) exec "$@";; esac
    echo "sudo: sorry, you must have a tty to run sudo" >&2
    exit 1
    """)

HOSTS = {
    "full": FULL,
    "bare": {},
    "forced": {"ks_enrol_force": True},
    "fails": {"stderr": True},
    "no-key": {"ks_enrol_api_key": ""},
    "bad-metadata": {"ks_enrol_metadata": {"team": "a,b"}},
    "url-without-sha": {"ks_enrol_binary_url": "https://downloads.example.invalid/ks-installer"},
    # settings under which ansible-core writes the module, the key in its arguments, to the host
    "become-su": {"ansible_become": True, "ansible_become_method": "su"},
    "no-pipelining": {"ansible_connection": "paramiko_ssh", "ansible_host": "127.0.0.1"},
    # the step that runs the program fails before the program does
    "wrong-arch": {"binary": "not-for-this-machine"},
    "sudo-requiretty": {"ansible_become": True, "ansible_become_method": "sudo", "ansible_become_exe": "sudo-requiretty.sh"},
}
REFUSED = ("no-key", "bad-metadata", "url-without-sha", "become-su", "no-pipelining")


def setUpModule():
    if os.geteuid() != 0 or not shutil.which("ansible-playbook"):
        raise unittest.SkipTest("the role test needs root and ansible-playbook")
    if not BINARY or not os.path.exists(BINARY):
        raise unittest.SkipTest("binary not built: " + repr(BINARY))
    d = R["dir"] = tempfile.mkdtemp(prefix="ks-role-")
    stand_in = os.path.join(d, "stand-in")
    with open(stand_in, "w") as f:
        f.write(STAND_IN)
    os.chmod(stand_in, 0o755)
    # the real program's failure output: error, usage, empty line, error
    p = subprocess.run([BINARY, "--metadata=a", "--", "k"], capture_output=True, text=True)
    R["usage_error"] = p.stderr.splitlines()[-1]
    with open(os.path.join(d, "failure.stderr"), "w") as f:
        f.write("output of a program it ran\n" + p.stderr)

    with open(os.path.join(d, "not-for-this-machine"), "wb") as f:
        f.write(b"\x7fELF\x02\x01\x01" + bytes(64))  # an executable the kernel cannot run
    with open(os.path.join(d, "sudo-requiretty.sh"), "w") as f:
        f.write(NO_TTY_SUDO)
    os.chmod(os.path.join(d, "sudo-requiretty.sh"), 0o755)

    R["runs"] = []
    for _ in range(2):
        R["runs"].append(play(HOSTS))
        for name in HOSTS:  # each run's record apart
            record = os.path.join(d, name, "record.json")
            if os.path.exists(record):
                os.rename(record, os.path.join(d, name, f"record{len(R['runs'])}.json"))

    # ANSIBLE_KEEP_REMOTE_FILES is for the whole play
    R["keep"] = play({"keep": {}}, env={"ANSIBLE_KEEP_REMOTE_FILES": "1"})
    # async cannot be applied to a role's steps from a play (include_role's "apply" refuses it):
    # an operator adds it to the step that runs the program, in a copy of the folder
    copy = os.path.join(d, "async-copy")
    shutil.copytree(ANSIBLE_DIR, copy)
    tasks = os.path.join(copy, "roles", "ks_enrol", "tasks", "main.yml")
    with open(tasks) as f:
        text = f.read()
    step = "      register: _ks_enrol_run\n"
    assert text.count(step) == 1
    with open(tasks, "w") as f:
        f.write(text.replace(step, step + "      async: 300\n      poll: 1\n"))
    R["async"] = play({"async": {}}, ansible_dir=copy)
    # an operator's later step that shows what the role registered (a host that failed is out of
    # the play by then)
    shown = os.path.join(d, "shown-copy")
    shutil.copytree(ANSIBLE_DIR, shown)
    with open(os.path.join(shown, "enrol.yml"), "a") as f:
        f.write(textwrap.dedent("""\
            - name: Show what the role registered
              hosts: ks_fleet
              gather_facts: false
              tasks:
                - ansible.builtin.debug:
                    var: _ks_enrol_run
            """))
    R["shown"] = play({"shown": FULL}, ansible_dir=shown)
    # check mode, on a host never enrolled and on an enrolled one
    os.makedirs(os.path.join(d, "check-enrolled", "state"), mode=0o700)
    with open(os.path.join(d, "check-enrolled", "state", "enrolled"), "w") as f:
        f.write("{}\n")
    R["check"] = play({"check-new": {}, "check-enrolled": {}}, args=["--check"])


def play(hosts, env=None, args=(), ansible_dir=ANSIBLE_DIR):
    """One run of the play over these hosts (name: variables, as in HOSTS); its output."""
    d = R["dir"]
    inv = {}
    for name, v in hosts.items():
        v = dict(v)
        os.makedirs(os.path.join(d, name), exist_ok=True)
        host_env = {"STAND_IN_RECORD": os.path.join(d, name, "record.json")}
        if v.pop("stderr", False):
            host_env["STAND_IN_STDERR"] = os.path.join(d, "failure.stderr")
        if "binary" in v:
            v["ks_enrol_binary_src"] = os.path.join(d, v.pop("binary"))
        if "ansible_become_exe" in v:
            v["ansible_become_exe"] = os.path.join(d, v["ansible_become_exe"])
        inv[name] = dict({"ks_enrol_state_dir": os.path.join(d, name, "state"), "ks_enrol_environment": host_env}, **v)
    inventory = {"ks_fleet": {"hosts": inv, "vars": {
        "ansible_connection": "local", "ansible_python_interpreter": sys.executable, "ansible_become": False,
        "ks_enrol_api_key": API_KEY, "ks_enrol_binary_src": os.path.join(d, "stand-in")}}}
    path = os.path.join(d, "inventory.yml")
    with open(path, "w") as f:
        json.dump(inventory, f)
    full_env = {"PATH": os.environ["PATH"], "HOME": d, "LANG": "C.UTF-8", "ANSIBLE_NOCOLOR": "1",
                "ANSIBLE_CONFIG": os.path.join(ansible_dir, "ansible.cfg"),
                "ANSIBLE_LOCAL_TEMP": os.path.join(d, "tmp"),
                # become as well where the login is root already, as on a host logged in to as another user
                "ANSIBLE_BECOME_ALLOW_SAME_USER": "1"}
    full_env.update(env or {})
    p = subprocess.run(["ansible-playbook", "-vvv", "-i", path, *args, os.path.join(ansible_dir, "enrol.yml")],
                       env=full_env, cwd=ansible_dir, capture_output=True, text=True, timeout=300)
    return p.stdout + p.stderr


def files_holding(secret):
    """The files under the test's folder that hold secret, but for the controller's inventory
    and the stand-in's records of its command line."""
    found = []
    for top, _, files in os.walk(R["dir"]):
        for n in files:
            path = os.path.join(top, n)
            if n == "inventory.yml" or (n.startswith("record") and n.endswith(".json")):
                continue
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if secret.encode() in f.read():
                        found.append(os.path.relpath(path, R["dir"]))
    return found


def tearDownModule():
    if "dir" in R:
        shutil.rmtree(R["dir"], ignore_errors=True)


def recorded(name, run=1):
    path = os.path.join(R["dir"], name, f"record{run}.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


class CommandLine(unittest.TestCase):
    def test_every_variable_becomes_its_flag_and_the_key_follows_the_end_of_flags(self):
        r = recorded("full")
        self.assertEqual(r["argv"], [
            "--machine-name=db-7", "--description=", "--metadata=team=ops,tier=2", "--provider=Azure",
            "--azure-subscription-id=sub-1", "--azure-subscription-name=Sub One",
            "--azure-resource-group-name=rg-1", "--reboot-policy=ALWAYS", "--allow-reboot=false",
            f"--http-proxy=http://u:{PROXY_PASSWORD}@proxy.corp:3128",
            f"--https-proxy=http://u:{PROXY_PASSWORD}@proxy.corp:3129", "--no-proxy=localhost,.corp",
            "--", API_KEY, "p-1", "2"])
        self.assertEqual(r["api_url"], "http://127.0.0.1:9/prod")

    def test_unset_variables_pass_no_flag(self):
        self.assertEqual(recorded("bare"), {"argv": ["--", API_KEY], "api_url": None})

    def test_the_program_step_hands_its_arguments_over_standard_input(self):
        # without pipelining the module, the key in its arguments, would be a file on the host
        self.assertRegex(R["runs"][0], r"PUT .* TO \S+/AnsiballZ_stat\.py")  # other steps: files
        self.assertNotRegex(R["runs"][0], r"AnsiballZ_command")

    def test_secrets_are_in_no_output_and_no_file(self):
        for i, out in enumerate(R["runs"] + [R["keep"], R["async"], R["check"], R["shown"]]):
            self.assertNotIn(API_KEY, out, f"run {i + 1}")
            self.assertNotIn(PROXY_PASSWORD, out, f"run {i + 1}")
        self.assertEqual(files_holding(API_KEY), [])


    def test_the_registered_result_holds_no_command_line(self):
        out = R["shown"]
        # the later step did show the registered result
        self.assertEqual(out.count('"_ks_enrol_run": {'), 1, out[-3000:])
        for secret in (API_KEY, PROXY_PASSWORD, "--machine-name=db-7"):
            self.assertNotIn(secret, out)
        self.assertEqual(files_holding(API_KEY), [])


class Outcome(unittest.TestCase):
    def test_failure_shows_the_error_after_the_usage(self):
        self.assertEqual(failure(R["runs"][0], "fails"), R["usage_error"])
        self.assertIn('invalid map format', R["usage_error"])
        self.assertFalse(os.path.exists(os.path.join(R["dir"], "fails", "state", "enrolled")))

    def test_record_and_second_run(self):
        for name in ("full", "bare"):
            state = os.path.join(R["dir"], name, "state")
            self.assertEqual(sorted(os.listdir(state)), ["enrolled"], name)
            with open(os.path.join(state, "enrolled")) as f:
                self.assertEqual(json.load(f)["reply"], "Machine registered successfully")
            self.assertIsNone(recorded(name, 2), name + " ran again")
            counts = recap(R["runs"][1])[name]
            self.assertEqual((counts["changed"], counts["failed"]), (0, 0), name)
        self.assertIsNotNone(recorded("fails", 2), "a failed host is tried again")
        self.assertIsNotNone(recorded("forced", 2), "ks_enrol_force runs an enrolled host again")
        self.assertIn('"enrolled (3): full, bare, forced"', R["runs"][0])
        self.assertIn('"enrolled (1): forced"', R["runs"][1])
        self.assertIn('"already enrolled (2): full, bare"', R["runs"][1])


class Refusals(unittest.TestCase):
    def test_bad_inputs_stop_the_host_before_anything_runs(self):
        cases = {"no-key": "ks_enrol_api_key is empty",
                 "bad-metadata": "no ',', '=' or '\"'",
                 "url-without-sha": "ks_enrol_binary_url needs ks_enrol_binary_sha256"}
        for name, text in cases.items():
            with self.subTest(name):
                self.assertIn(text, failure(R["runs"][0], name) or "")
                self.assertFalse(os.path.exists(os.path.join(R["dir"], name, "state")))
                self.assertIsNone(recorded(name))
        self.assertIn('"not enrolled, unreachable or refused (5): ' + ", ".join(REFUSED) + '"', R["runs"][0])


class KeyOffTheHostsDisk(unittest.TestCase):
    """Each setting under which ansible-core would write the module, the key in its arguments, to
    a file on the host: the host is refused, by name of the setting, before anything happens on it."""

    def assertRefused(self, out, name, text):
        self.assertIn(text, failure(out, name) or "", out[-3000:])
        self.assertIn("would write the module, with the API key in its arguments, to a file on the host",
                      failure(out, name))
        self.assertFalse(os.path.exists(os.path.join(R["dir"], name, "state")), name)
        self.assertIsNone(recorded(name))
        self.assertFalse(os.path.exists(os.path.join(R["dir"], name, "record.json")), name + ": the program ran")
        self.assertNotIn(API_KEY, out)

    def test_become_method_su(self):
        self.assertRefused(R["runs"][0], "become-su", "become_method su is refused")

    def test_a_connection_plugin_without_pipelining(self):
        # refused before the connection is made: paramiko need not be installed
        self.assertRefused(R["runs"][0], "no-pipelining", "connection plugin ansible.builtin.paramiko_ssh is refused")

    def test_keep_remote_files(self):
        self.assertRefused(R["keep"], "keep", "ANSIBLE_KEEP_REMOTE_FILES (keep_remote_files) is on and refused")
        self.assertEqual(files_holding(API_KEY), [])
        self.assertNotRegex(R["keep"], r"AnsiballZ_")

    def test_async_on_the_step_that_runs_the_program(self):
        # the step itself refuses: the binary is in place by then, the key not
        out = R["async"]
        self.assertIn("async is refused", failure(out, "async") or "", out[-3000:])
        self.assertIsNone(recorded("async"))
        self.assertFalse(os.path.exists(os.path.join(R["dir"], "async", "record.json")), "the program ran")
        self.assertFalse(os.path.exists(os.path.join(R["dir"], "async", "state", "ks-installer")))
        self.assertNotRegex(out, r"AnsiballZ_command|async_wrapper")
        self.assertIn('"failed (1): async (Run the enrolment: async is refused', out)


class StepFailure(unittest.TestCase):
    """The step that runs the program fails before the program starts: the summary says what failed."""

    def test_each_names_what_failed(self):
        cases = {"wrong-arch": "could not run ks-installer on the host: [Errno 8] Exec format error",
                 "sudo-requiretty": "could not run ks-installer on the host: sudo: sorry, you must have a tty to run sudo"}
        out = R["runs"][0]
        for name, text in cases.items():
            with self.subTest(name):
                self.assertIn(text, failure(out, name) or "", out[-3000:])
                self.assertNotIn("exited with status", failure(out, name))
                summary = [l for l in out.splitlines() if l.strip().startswith('"failed (')]
                self.assertIn(name + " (" + text, summary[0] if summary else "")
                self.assertFalse(os.path.exists(os.path.join(R["dir"], name, "state", "enrolled")))
                self.assertEqual(recap(out)[name]["failed"], 1)


class CheckMode(unittest.TestCase):
    def test_says_would_enrol_and_changes_nothing(self):
        out = R["check"]
        self.assertIn('"would enrol (1): check-new"', out)
        self.assertIn('"already enrolled (1): check-enrolled"', out)
        self.assertNotIn('"enrolled (', out)
        for name in ("check-new", "check-enrolled"):
            self.assertEqual((recap(out)[name]["changed"], recap(out)[name]["failed"]), (0, 0), out[-3000:])
            self.assertFalse(os.path.exists(os.path.join(R["dir"], name, "record.json")), name + ": the program ran")
        self.assertFalse(os.path.exists(os.path.join(R["dir"], "check-new", "state")))
        self.assertEqual(os.listdir(os.path.join(R["dir"], "check-enrolled", "state")), ["enrolled"])


if __name__ == "__main__":
    unittest.main()
