#!/usr/bin/python3
"""The Ansible role enrols four hosts over SSH (see lab.py), then runs again.

  deb-01     Debian 12, agent installed: enrolled from the binary the role picks for x86_64 from
             the release folder on the controller
  rhel-01    RHEL 9, agent missing: installs the test-signed package, then enrolled; logged in to
             as an ordinary user who becomes root with sudo (the host's own accounts and sudoers);
             named one binary, "ks-installer", as settings from before the arm64 release do
  arm-01     Debian 12 on aarch64, agent installed: the role picks ks-installer-aarch64 from the
             same release folder, which runs under qemu-user (../support/arm64.py). The host is
             aarch64 by what its `uname -m` says, which is what the role asks when the play
             gathered no facts: a `uname` first on the host's PATH (its fake programs' folder)
  ubuntu-01  Ubuntu 24.04, snap agent, downloads the binary by URL; the service refuses its
             registration, so the host fails with the program's error and the others go on

Every host checks the release before it runs anything: the signature of SHA256SUMS by the release
key, then the binary's checksum. The release folders are signed by a throwaway key made here, or,
for dist/ks-installer, by the release's own key when KS_RELEASE_PUBLIC_KEY names it and
dist/SHA256SUMS.asc exists. The second run must change nothing on the enrolled hosts; it gives
ubuntu-01 a wrong SHA-256, which the role must refuse before anything runs. Both runs are at
-vvv, and the API key must be in no byte of their output, their log, any file the test tree holds afterwards (the service's
own request record aside) or any process's command line while the program runs.

Environment: KS_FLEET_BINARY (default KS_E2E_TESTKEY_BINARY), KS_FLEET_ARM64_BINARY (default
KS_E2E_ARM64_TESTKEY_BINARY), KS_E2E_GNUPGHOME (signs the package), KS_RELEASE_PUBLIC_KEY (see
above). When KS_E2E_BINARY is dist/ks-installer (the release build's test run), deb-01 and arm-01
are given dist/ks-installer-x86_64 and dist/ks-installer-aarch64 (KS_E2E_ARM64_BINARY): by the
role's default source, what operators copy, when dist/ is signed by that key, else from a signed
copy; the other hosts get the release's test-key variant, which trusts the test-signed package;
run as root with unshare, sshd, sudo and ansible-playbook, otherwise skipped. Without an arm64
binary, or where arm64 programs cannot run, arm-01 is left out and its tests skip with the reason.

Under qemu-user the arm64 program's blanking of the key does not reach the process list (the
kernel shows the emulator's own argv, which holds the program's arguments): the key stays in
arm-01's program's command line while it runs, which the command-line check allows for that
program alone."""
import hashlib
import json
import os
import re
import secrets
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import arm64  # noqa: E402
import collection  # noqa: E402
import sandbox  # noqa: E402
import test_e2e  # noqa: E402
import lab  # noqa: E402
from play import failure, recap  # noqa: E402

ROOT = os.path.realpath(os.path.join(HERE, "..", ".."))
ANSIBLE_DIR = os.path.join(ROOT, "contrib", "ansible")
BINARY = os.environ.get("KS_FLEET_BINARY") or os.environ.get("KS_E2E_TESTKEY_BINARY", "")
ARM64_BINARY = os.environ.get("KS_FLEET_ARM64_BINARY") or os.environ.get("KS_E2E_ARM64_TESTKEY_BINARY", "")
SHIPPED = os.path.join(ROOT, "dist", "ks-installer")
SHIPPED_X86_64 = os.path.join(ROOT, "dist", "ks-installer-x86_64")
SHIPPED_ARM64 = os.path.join(ROOT, "dist", "ks-installer-aarch64")
ON_SHIPPED = os.path.realpath(os.environ.get("KS_E2E_BINARY", "")) == os.path.realpath(SHIPPED)
SHIPPED_KEY = os.environ.get("KS_RELEASE_PUBLIC_KEY", "")
# dist/ as it is, signed by the release's key: deb-01 takes it by the role's defaults
SHIPPED_SIGNED = ON_SHIPPED and os.path.isfile(SHIPPED_KEY) and \
    all(os.path.isfile(os.path.join(ROOT, "dist", n)) for n in ("SHA256SUMS", "SHA256SUMS.asc"))
GNUPGHOME = os.environ.get("KS_E2E_GNUPGHOME", "")
# Unique to this run, so that no other test's key on the machine can be mistaken for it.
API_KEY = "FleetKey-" + secrets.token_hex(16)
SERVICE = f"http://{lab.CONTROLLER_IP}:{lab.SERVICE_PORT}"
RPM = b"\xed\xab\xee\xdb fake amazon-ssm-agent rpm for the fleet test\n" * 64
HOSTS = {
    "deb-01": {"ip": "10.88.0.11", "scenario": {"os_release": "debian-12"},
               "vars": {"ks_enrol_machine_name": "deb-01", "ks_enrol_metadata": {"team": "ops", "tier": 2}}},
    "rhel-01": {"ip": "10.88.0.12", "named_binary": True,
                "scenario": {"os_release": "rhel-9", "agent": {"installed": False}, "package": "rpm"},
                "login": {"name": "fleetop", "uid": 4242},
                "vars": {"ansible_user": "fleetop", "ansible_become": True, "ansible_become_method": "sudo",
                         "ks_enrol_provider": "Other", "ks_enrol_description": "",
                         "ks_enrol_reboot_policy": "NEVER", "ks_enrol_allow_reboot": True}},
    "ubuntu-01": {"ip": "10.88.0.13",
                  "scenario": {"os_release": "ubuntu-24.04", "agent": {"installed": True, "form": "snap", "running": True},
                               "register_statuses": [500] * 5},
                  "vars": {"ks_enrol_binary_url": f"https://{sandbox.PUBLISHER_HOST}{lab.DIST_PATH}"}},
    "arm-01": {"ip": "10.88.0.14", "scenario": {"os_release": "debian-12"}, "machine": "aarch64",
               "vars": {"ks_enrol_machine_name": "arm-01"}},
}
ENROLLED = ["deb-01", "rhel-01", "arm-01"]
ENROL_BINARY = "/var/lib/ks-installer/ks-installer"
# The command line of the program under qemu-user started by binfmt_misc (flag P): the emulator,
# the program's path, then the program's own argv.
EMULATED = re.compile(r"^[^\0]*/aarch64-binfmt-P\0" + re.escape(ENROL_BINARY) + r"\0" + re.escape(ENROL_BINARY) + r"\0")
R = {}


def missing_tools():
    return [t for t in ("unshare", "ip", "ssh", "ssh-keygen", "ansible-playbook", "ansible-vault")
            if not shutil.which(t)] + (["sshd"] if not lab.sshd_path() else []) + \
        [p for p in ("/usr/bin/sudo",) if not os.path.exists(p)]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def sshd_config(case, ip):
    # OpenSSH refuses keys for an account whose password is locked unless PAM decides.
    with open("/etc/shadow") as f:
        locked = any(l.startswith("root:!") for l in f)
    return (f"ListenAddress {ip}:22\nHostKey {case}/ssh_host_ed25519_key\nPidFile none\n"
            f"AuthorizedKeysFile {case}/authorized_keys\nStrictModes no\n"
            f"PermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            f"UsePAM {'yes' if locked else 'no'}\nSubsystem sftp internal-sftp\n"
            # the fake systemctl, snap, rpm and agent come first, as in the end-to-end cases
            f"SetEnv PATH={case}/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n")


def login_account(case, user):
    """The host's own account files with an ordinary user who may become root with sudo, to be
    mounted over /etc/passwd, /etc/group, /etc/shadow and /etc/sudoers on that host alone."""
    name, uid = user["name"], user["uid"]
    home = os.path.join(case, "login-home")
    os.makedirs(home, mode=0o700)
    os.chown(home, uid, uid)
    etc = os.path.join(case, "etc")
    for f, line in (("passwd", f"{name}:x:{uid}:{uid}:fleet operator:{home}:/bin/sh\n"),
                    ("group", f"{name}:x:{uid}:\n"),
                    # "*": no password, and not locked (sshd refuses keys for a locked account)
                    ("shadow", f"{name}:*:19000:0:99999:7:::\n")):
        with open("/etc/" + f) as src:
            write(os.path.join(etc, f), src.read() + line, 0o640 if f == "shadow" else 0o644)
    # the host's sudo keeps the fake programs first on PATH, as its sshd does
    write(os.path.join(etc, "sudoers"),
          f'Defaults env_reset\nDefaults secure_path="{case}/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"\n'
          f"root ALL=(ALL:ALL) ALL\n{name} ALL=(root) NOPASSWD: ALL\n", 0o440)
    os.chown(os.path.join(case, "authorized_keys"), uid, uid)
    # sshd reads the keys and sudo reads nothing here as the user: the folders on the way are
    # passable, not readable
    os.chmod(os.path.dirname(case), 0o711)


def signed_release(folder, files, gnupg):
    """A release folder: files ({name: path}), SHA256SUMS and its signature SHA256SUMS.asc."""
    os.makedirs(folder)
    for name, path in files.items():
        shutil.copy(path, os.path.join(folder, name))
    write(os.path.join(folder, "SHA256SUMS"), "".join(f"{sha256(path)}  {name}\n" for name, path in files.items()))
    subprocess.run(["gpg", "--batch", "--homedir", gnupg, "--armor", "--detach-sign", os.path.join(folder, "SHA256SUMS")],
                   check=True, capture_output=True)
    return folder


def fake_uname(case, machine):
    """The host's `uname`, first on its PATH: -m says machine."""
    write(os.path.join(case, "bin", "uname"),
          f'#!/bin/sh\n[ "$*" = -m ] && {{ echo {machine}; exit 0; }}\nexec /bin/uname "$@"\n', 0o755)


def expected_binaries():
    """The binary each enrolled host must run: {host: path}."""
    x86_64 = (SHIPPED_X86_64 if os.path.exists(SHIPPED_X86_64) else SHIPPED) if ON_SHIPPED else BINARY
    out = {"deb-01": x86_64, "rhel-01": BINARY}
    if "arm-01" in HOSTS:
        out["arm-01"] = SHIPPED_ARM64 if ON_SHIPPED else ARM64_BINARY
    return out


def prepare(d):
    run = lambda *c, **kw: subprocess.run(c, check=True, capture_output=True, **kw)
    gnupg = R["gnupg"] = os.path.join(d, "release-gnupg")
    os.makedirs(gnupg, mode=0o700)
    run("gpg", "--batch", "--homedir", gnupg, "--passphrase", "", "--quick-gen-key",
        "ks fleet release <release@ks.test>", "ed25519", "sign", "1d")
    release_key = run("gpg", "--batch", "--homedir", gnupg, "--armor", "--export").stdout.decode()
    # the test-signed release: a binary for each architecture, and "ks-installer" as before
    release = signed_release(os.path.join(d, "release"), dict(
        {"ks-installer": BINARY, "ks-installer-x86_64": BINARY},
        **({"ks-installer-aarch64": ARM64_BINARY} if ARM64_BINARY and os.path.exists(ARM64_BINARY) else {})), gnupg)
    run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ks fleet test controller", "-f", os.path.join(d, "id_ed25519"))
    with open(os.path.join(d, "id_ed25519.pub")) as f:
        client_key = f.read()
    hosts = []
    for name, h in HOSTS.items():
        case = os.path.join(d, name)
        sc = dict(h["scenario"])
        if sc.get("package") == "rpm":
            sc["package"] = {"rpm": RPM, "rpm.sig": test_e2e.sign(RPM)}
        sandbox.prepare(case, BINARY, **sc)
        if "machine" in h:
            fake_uname(case, h["machine"])
        state_path = os.path.join(case, "state.json")
        with open(state_path) as f:
            state = json.load(f)
        state["snapshot_processes"] = True
        with open(state_path, "w") as f:
            json.dump(state, f)
        write(os.path.join(case, "etc", "hosts"),
              f"127.0.0.1 localhost\n{lab.CONTROLLER_IP} {sandbox.PUBLISHER_HOST}\n"
              f"{sandbox.METADATA_IP} metadata.google.internal\n")
        for n in ("server.crt", "server.key"):
            shutil.copy(os.path.join(test_e2e.TLS["dir"], n), case)
        shutil.copy(os.path.join(test_e2e.TLS["dir"], "ca.crt"), os.path.join(case, "ca-bundle.crt"))
        os.makedirs(os.path.join(case, "home"), mode=0o700)
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(case, "ssh_host_ed25519_key"))
        write(os.path.join(case, "authorized_keys"), client_key, 0o600)
        write(os.path.join(case, "sshd_config"), sshd_config(case, h["ip"]))
        if "login" in h:
            login_account(case, h["login"])
        with open(os.path.join(case, "host.json"), "w") as f:
            json.dump({"ip": h["ip"], "accounts": "login" in h}, f)
        hosts.append({"name": name, "ip": h["ip"], "case": case})

    inv = os.path.join(d, "inventory")
    os.makedirs(os.path.join(inv, "group_vars", "ks_fleet"))
    group = {"vars": {"ansible_user": "root", "ansible_become": False,
                      "ansible_python_interpreter": "/usr/bin/python3",
                      "ansible_ssh_private_key_file": os.path.join(d, "id_ed25519"),
                      "ks_enrol_binary_sha256": sha256(BINARY), "ks_enrol_release_key": release_key,
                      "ks_enrol_api_url": SERVICE + "/prod", "ks_enrol_plan_ids": ["plan-a", "plan-b"]},
             "hosts": {name: dict(h["vars"], ansible_host=h["ip"]) for name, h in HOSTS.items()}}
    expected = expected_binaries()
    shipped = {"ks-installer-x86_64": expected["deb-01"]}
    if "arm-01" in HOSTS:
        shipped["ks-installer-aarch64"] = expected["arm-01"]
    for name, v in group["hosts"].items():
        if name in ("deb-01", "arm-01") and SHIPPED_SIGNED:  # the role's default, dist/
            with open(SHIPPED_KEY) as f:
                v["ks_enrol_release_key"] = f.read()
        elif name in ("deb-01", "arm-01") and ON_SHIPPED:
            if not os.path.isdir(os.path.join(d, "release-shipped")):
                signed_release(os.path.join(d, "release-shipped"), shipped, gnupg)
            v["ks_enrol_release_dir"] = os.path.join(d, "release-shipped")
        elif HOSTS[name].get("named_binary"):
            v["ks_enrol_binary_src"] = os.path.join(release, "ks-installer")
        else:
            v["ks_enrol_release_dir"] = release
    write(os.path.join(inv, "hosts.yml"), json.dumps({"ks_fleet": group}, indent=1))
    vault = os.path.join(inv, "group_vars", "ks_fleet", "vault.yml")
    write(vault, f"ks_enrol_api_key: {API_KEY}\n", 0o600)
    write(os.path.join(d, "vault-password"), secrets.token_hex(16) + "\n", 0o600)
    run("ansible-vault", "encrypt", "--vault-password-file", os.path.join(d, "vault-password"), vault,
        env={"PATH": os.environ["PATH"], "HOME": d, "LANG": "C.UTF-8"})
    write(os.path.join(d, "wrong-sha256.yml"), 'ks_enrol_binary_sha256: "' + "0" * 64 + '"\n')

    controller = os.path.join(d, "controller")
    os.makedirs(os.path.join(controller, "tmp"))
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME": controller, "LANG": "C.UTF-8",
           "ANSIBLE_CONFIG": os.path.join(ANSIBLE_DIR, "ansible.cfg"),
           "ANSIBLE_LOG_PATH": os.path.join(d, "ansible.log"), "ANSIBLE_NOCOLOR": "1",
           "ANSIBLE_LOCAL_TEMP": os.path.join(controller, "tmp"),
           "ANSIBLE_HOST_KEY_CHECKING": "False",
           "ANSIBLE_SSH_CONTROL_PATH_DIR": os.path.join(d, "cp"),
           "ANSIBLE_SSH_ARGS": "-o ControlMaster=auto -o ControlPersist=60s -o UserKnownHostsFile=/dev/null",
           # the role from the collection as the release ships it
           **collection.environment(collection.install(os.path.join(d, "collections")))}
    playbook = ["ansible-playbook", "-vvv", "-i", os.path.join(inv, "hosts.yml"),
                "--vault-password-file", os.path.join(d, "vault-password"), os.path.join(ANSIBLE_DIR, "enrol.yml")]
    runs = [{"argv": playbook, "env": env, "cwd": ANSIBLE_DIR},
            {"argv": playbook + ["-e", "@" + os.path.join(d, "wrong-sha256.yml")], "env": env, "cwd": ANSIBLE_DIR}]
    with open(os.path.join(d, "lab.json"), "w") as f:
        json.dump({"hosts": hosts, "release": release, "runs": runs, "control_path_dir": os.path.join(d, "cp")}, f)


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("the fleet test needs root")
    if missing_tools():
        raise unittest.SkipTest("the fleet test needs " + ", ".join(missing_tools()))
    if not BINARY or not os.path.exists(BINARY) or not GNUPGHOME:
        raise unittest.SkipTest("binary not built: " + repr(BINARY))
    arm = SHIPPED_ARM64 if ON_SHIPPED else ARM64_BINARY
    R["arm64_why"] = ("no arm64 binary: " + repr(arm)) if not arm or not os.path.exists(arm) else arm64.ensure(arm)
    if R["arm64_why"]:
        del HOSTS["arm-01"]
        ENROLLED.remove("arm-01")
    test_e2e.setUpModule()  # the throwaway CA and publisher certificate, or a skip with the reason
    d = R["dir"] = tempfile.mkdtemp(prefix="ks-fleet-")
    try:
        prepare(d)
        subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", "--",
                        sys.executable, os.path.join(HERE, "lab.py"), "lab", d], check=True, timeout=420)
    except BaseException:
        for name in HOSTS:
            log = case(name, "sshd.log")
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    print(f"{name} sshd.log:\n{f.read()[-2000:]}", file=sys.stderr)
        tearDownModule()  # unittest does not when the set-up fails
        raise
    with open(os.path.join(d, "results.json")) as f:
        R.update(json.load(f))
    R["log"] = open(os.path.join(d, "ansible.log"), encoding="utf-8", errors="replace").read() \
        if os.path.exists(os.path.join(d, "ansible.log")) else ""
    for i, run in enumerate(R["runs"]):
        print(f"play run {i + 1}: {run['elapsed']:.1f} s, exit status {run['rc']}", file=sys.stderr)


def tearDownModule():
    test_e2e.tearDownModule()
    if "gnupg" in R:
        subprocess.run(["gpgconf", "--homedir", R["gnupg"], "--kill", "all"], capture_output=True)
    if "dir" in R and not os.environ.get("KS_FLEET_KEEP"):
        shutil.rmtree(R["dir"], ignore_errors=True)


def case(name, *rel):
    return os.path.join(R["dir"], name, *rel)


def jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(l) for l in f]


class FirstRun(unittest.TestCase):
    def setUp(self):
        self.run1 = R["runs"][0]
        self.out = self.run1["stdout"] + self.run1["stderr"]

    def test_two_hosts_enrolled_and_one_failed(self):
        self.assertEqual(self.run1["rc"], 2, self.out[-3000:])
        counts = recap(self.run1["stdout"])
        self.assertEqual(set(counts), set(HOSTS), self.out[-3000:])
        for name in ENROLLED:
            self.assertEqual((counts[name]["failed"], counts[name]["unreachable"]), (0, 0), name)
            self.assertGreater(counts[name]["changed"], 0, name)
        self.assertEqual(counts["ubuntu-01"]["failed"], 1)
        self.assertIn(f'"enrolled ({len(ENROLLED)}): {", ".join(ENROLLED)}"', self.run1["stdout"])
        self.assertIn('"failed (1): ubuntu-01 (Failed to create new resource: API error: oops)"', self.run1["stdout"])

    def test_failed_host_shows_the_error_not_the_usage(self):
        self.assertEqual(failure(self.run1["stdout"], "ubuntu-01"), "Failed to create new resource: API error: oops",
                         self.run1["stdout"][-3000:])

    def test_service_received_the_right_requests(self):
        for name in ENROLLED:
            reqs = jsonl(case(name, "out", "api.jsonl"))
            # ks-preflight's request first, without a key, where the release gave it one; then the
            # program's
            checked = [(r["method"], r["path"]) for r in reqs if r not in keyed(reqs)]
            self.assertIn(checked, ([], [("GET", "/prod/machine_config")]), name)
            reqs = keyed(reqs)
            self.assertEqual([(r["method"], r["path"]) for r in reqs],
                             [("GET", "/prod/machine_config"), ("POST", "/prod/register_machine")], name)
            for r in reqs:
                self.assertEqual(dict(r["headers"])["Authorization"], API_KEY)
            body = json.loads(reqs[-1]["body"])
            self.assertEqual(body["plans"], ["plan-a", "plan-b"], name)
            self.assertEqual(body["provider"], "Other", name)
        deb = json.loads(jsonl(case("deb-01", "out", "api.jsonl"))[-1]["body"])
        self.assertEqual(deb["vmname"], "deb-01")
        self.assertEqual(sorted((m["key"], m["value"]) for m in deb["metadata"]), [("team", "ops"), ("tier", "2")])
        rhel = json.loads(jsonl(case("rhel-01", "out", "api.jsonl"))[-1]["body"])
        self.assertEqual((rhel["description"], rhel["reboot_policy"], rhel["allow_reboot"]), ("", "NEVER", True))

    def test_missing_agent_installed_from_the_signed_package(self):
        with open(case("rhel-01", "installed-package"), "rb") as f:
            self.assertEqual(f.read(), RPM)
        self.assertIn("rpm", [c["argv"][0] for c in jsonl(case("rhel-01", "calls.jsonl"))])

    def test_enrolled_hosts_hold_a_root_only_record_and_no_binary(self):
        for name in HOSTS:
            state = case(name, "varlib", "ks-installer")
            self.assertEqual(stat.S_IMODE(os.stat(state).st_mode), 0o700, name)
            self.assertFalse(os.path.exists(os.path.join(state, "ks-installer")), name + ": binary left behind")
            record = os.path.join(state, "enrolled")
            if name not in ENROLLED:
                self.assertFalse(os.path.exists(record), name)
                continue
            self.assertEqual(stat.S_IMODE(os.stat(record).st_mode), 0o600, name)
            with open(record) as f:
                data = json.load(f)
            self.assertEqual(data["reply"], "Machine registered successfully")
            self.assertRegex(data["enrolled_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")


    def test_a_host_logged_in_to_as_an_ordinary_user_becomes_root_with_sudo(self):
        with open(case("rhel-01", "sshd.log"), errors="replace") as f:
            sshd = f.read()
        self.assertIn("Accepted publickey for fleetop from", sshd)
        self.assertNotIn("Accepted publickey for root", sshd)
        self.assertRegex(R["log"], r"<10\.88\.0\.12> ESTABLISH SSH CONNECTION FOR USER: fleetop")
        self.assertRegex(R["log"], r"<10\.88\.0\.12> SSH: EXEC .*sudo -H -S -n +-u root")
        record = case("rhel-01", "varlib", "ks-installer", "enrolled")
        self.assertEqual(os.stat(record).st_uid, 0)
        # the login's own temporary folder holds nothing once the play is over
        tmp = case("rhel-01", "login-home", ".ansible", "tmp")
        self.assertEqual(os.listdir(tmp) if os.path.isdir(tmp) else [], [])


    def test_each_host_was_given_the_binary_meant_for_it(self):
        """deb-01 and arm-01: dist/ks-installer-x86_64 and dist/ks-installer-aarch64 by the role's
        default source in the release build's run, else the test-key variants, which rhel-01 is
        given (x86_64) in every run."""
        def sha1(path):
            with open(path, "rb") as f:
                return hashlib.sha1(f.read()).hexdigest()
        expected = {h: sha1(path) for h, path in expected_binaries().items()}
        if ON_SHIPPED:
            self.assertNotEqual(expected["deb-01"], expected["rhel-01"])
        self.assertEqual(len(set(expected.values())), len(expected) - (0 if ON_SHIPPED else 1), expected)
        # the copy step's result names what it placed on the host by its SHA-1
        copies = dict(re.findall(r'changed: \[(\S+)\] => \{[^{}]*?"checksum": "([0-9a-f]{40})"[^{}]*?"dest": "' +
                                 re.escape(ENROL_BINARY) + '"', R["log"]))
        self.assertEqual({h: copies.get(h) for h in expected}, expected)


    def test_the_arm64_host_ran_the_arm64_binary_under_emulation(self):
        if R["arm64_why"]:
            self.skipTest(R["arm64_why"])
        self.assertIn("arm-01", ENROLLED)
        # the role asked the host, which answered as an aarch64 machine
        for host, arch in (("arm-01", "aarch64"), ("deb-01", "x86_64")):
            self.assertRegex(R["log"], r'ok: \[' + host + r'\] => \{\s*"ansible_facts": \{\s*"ks_enrol_architecture": "'
                             + arch + '"')
        # while the program ran on arm-01, the kernel showed it as the emulator's process
        calls = [c for c in jsonl(case("arm-01", "calls.jsonl")) if not by_preflight(c)]
        self.assertTrue(calls)
        for call in calls:
            own = [p["cmdline"] for p in call.get("processes", []) if p["net"] == call["net"]]
            self.assertTrue(any(EMULATED.match(c) for c in own), own)


def keyed(reqs):
    """The service's requests that carried an API key (ks-preflight's carry none)."""
    return [r for r in reqs if "Authorization" in dict(r["headers"])]


def by_preflight(call):
    """True for a fake program's call made by ks-preflight (its snapshot shows it on the host)."""
    return any("/ks-preflight" in p["cmdline"] and p["net"] == call["net"] for p in call.get("processes", []))


class SecondRun(unittest.TestCase):
    def setUp(self):
        self.run2 = R["runs"][1]

    def test_enrolled_hosts_unchanged_and_not_enrolled_again(self):
        counts = recap(self.run2["stdout"])
        for name in ENROLLED:
            self.assertEqual((counts[name]["changed"], counts[name]["failed"]), (0, 0), self.run2["stdout"][-3000:])
            # the first run's configuration and registration (and its pre-flight's request)
            reqs = jsonl(case(name, "out", "api.jsonl"))
            self.assertEqual(len(keyed(reqs)), 2, name + " called the service again")
            self.assertLessEqual(len(reqs), 3, name + " was checked again")
        self.assertIn(f'"already enrolled ({len(ENROLLED)}): {", ".join(ENROLLED)}"', self.run2["stdout"])

    def test_wrong_checksum_is_refused_before_the_program_runs(self):
        self.assertEqual(recap(self.run2["stdout"])["ubuntu-01"]["failed"], 1)
        self.assertIn("checksum", failure(self.run2["stdout"], "ubuntu-01") or "", self.run2["stdout"][-3000:])
        # config and one registration attempt, all from the first run (and a pre-flight's request,
        # without a key, at each run)
        self.assertEqual(len(keyed(jsonl(case("ubuntu-01", "out", "api.jsonl")))), 2)
        self.assertFalse(os.path.exists(case("ubuntu-01", "varlib", "ks-installer", "ks-installer")))


class ApiKey(unittest.TestCase):
    def test_absent_from_play_output_and_log(self):
        self.assertTrue(R["log"], "ansible wrote no log")
        self.assertIn("<10.88.0.11> SSH: EXEC", R["log"], "the log is not at -vvv")
        for i, run in enumerate(R["runs"]):
            self.assertNotIn(API_KEY, run["stdout"], f"run {i + 1} stdout")
            self.assertNotIn(API_KEY, run["stderr"], f"run {i + 1} stderr")
        self.assertNotIn(API_KEY, R["log"])
        self.assertNotRegex(R["log"], r"AnsiballZ_(command|ks_enrol_program)", "the program's step wrote its module to the host")

    def test_absent_from_every_file_left_behind(self):
        found = []
        for top, dirs, files in os.walk(R["dir"]):
            for n in files:
                path = os.path.join(top, n)
                # the service's record of the Authorization header it received, and the process
                # snapshots (checked below), which may catch the program before it blanks the key
                if n in ("api.jsonl", "calls.jsonl") or os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    if API_KEY.encode() in f.read():
                        found.append(os.path.relpath(path, R["dir"]))
        self.assertEqual(found, [])

    def test_absent_from_every_command_line_while_the_program_runs(self):
        """Snapshots taken by the fake programs while the program runs on a host. The host's own
        processes (its sshd sessions, the module, the program) must not show the key; the program
        on another host may still show it in the moment between its start and its reading of
        the command line, nothing else may."""
        seen = 0
        program = lambda c: c.startswith(ENROL_BINARY + "\0") or EMULATED.match(c)
        for name in HOSTS:
            for call in jsonl(case(name, "calls.jsonl")):
                procs = call.get("processes", [])
                own = [p["cmdline"] for p in procs if p["net"] == call["net"]]
                # (ks-preflight's own queries come before the program runs, and it holds no key)
                self.assertTrue(by_preflight(call) or any(program(c) for c in own), "snapshot taken outside the run")
                # the emulated program keeps the key in the process list (see above)
                leaks = [p["cmdline"] for p in procs if API_KEY in p["cmdline"] and not EMULATED.match(p["cmdline"])
                         and (p["net"] == call["net"] or not program(p["cmdline"]))]
                self.assertEqual(leaks, [], f"{name}: {call['argv']}")
                seen += 1
        self.assertGreater(seen, 6)


if __name__ == "__main__":
    unittest.main()
