#!/usr/bin/python3
"""The ks_enrol role on this machine alone (local connection, every host a folder of its own):
how its variables become the program's command line, how it reads the program's failure, how
it refuses bad inputs before anything runs, and that a second run changes nothing.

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
HOSTS = {
    "full": FULL,
    "bare": {},
    "forced": {"ks_enrol_force": True},
    "fails": {"stderr": True},
    "no-key": {"ks_enrol_api_key": ""},
    "bad-metadata": {"ks_enrol_metadata": {"team": "a,b"}},
    "url-without-sha": {"ks_enrol_binary_url": "https://downloads.example.invalid/ks-installer"},
}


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

    hosts = {}
    for name, v in HOSTS.items():
        v = dict(v)
        os.makedirs(os.path.join(d, name))
        env = {"STAND_IN_RECORD": os.path.join(d, name, "record.json")}
        if v.pop("stderr", False):
            env["STAND_IN_STDERR"] = os.path.join(d, "failure.stderr")
        hosts[name] = dict({"ks_enrol_state_dir": os.path.join(d, name, "state"), "ks_enrol_environment": env}, **v)
    inventory = {"ks_fleet": {"hosts": hosts, "vars": {
        "ansible_connection": "local", "ansible_python_interpreter": sys.executable, "ansible_become": False,
        "ks_enrol_api_key": API_KEY, "ks_enrol_binary_src": stand_in}}}
    with open(os.path.join(d, "inventory.yml"), "w") as f:
        json.dump(inventory, f)
    env = {"PATH": os.environ["PATH"], "HOME": d, "LANG": "C.UTF-8", "ANSIBLE_NOCOLOR": "1",
           "ANSIBLE_CONFIG": os.path.join(ANSIBLE_DIR, "ansible.cfg"), "ANSIBLE_LOCAL_TEMP": os.path.join(d, "tmp")}
    R["runs"] = []
    for _ in range(2):
        p = subprocess.run(["ansible-playbook", "-vvv", "-i", os.path.join(d, "inventory.yml"),
                            os.path.join(ANSIBLE_DIR, "enrol.yml")],
                           env=env, cwd=ANSIBLE_DIR, capture_output=True, text=True, timeout=300)
        R["runs"].append(p.stdout + p.stderr)
        for name in HOSTS:  # each run's record apart
            record = os.path.join(d, name, "record.json")
            if os.path.exists(record):
                os.rename(record, os.path.join(d, name, f"record{len(R['runs'])}.json"))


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

    def test_secrets_are_in_no_output(self):
        for i, out in enumerate(R["runs"]):
            self.assertNotIn(API_KEY, out, f"run {i + 1}")
            self.assertNotIn(PROXY_PASSWORD, out, f"run {i + 1}")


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
        self.assertIn('"not enrolled, unreachable or refused (3): no-key, bad-metadata, url-without-sha"', R["runs"][0])


if __name__ == "__main__":
    unittest.main()
