#!/usr/bin/python3
"""The cloud-init user data (contrib/cloud-init/ks-enrol.yaml): cloud-init's schema accepts it,
and its enrolment script, run as cloud-init would run it in an end-to-end sandbox (see
../e2e/sandbox.py), downloads the release over HTTPS, verifies it and enrols once.

The script picks the binary by `uname -m` (a fake `uname` first on PATH says what the machine
is): the release serves a binary for each architecture, the aarch64 one being the binary under
test with bytes appended (it runs here as the x86-64 one does), so which one ran shows by name
and checksum.

The script is POSIX sh, for the /bin/sh of every target family: each case runs by its "#!/bin/sh"
line (dash here), then under dash, busybox sh and bash in POSIX mode by name (bash is /bin/sh on
Amazon Linux 2, RHEL 7 and SLES 12).

The release it serves is signed by a throwaway key made here; the user data is given that key as
an operator fills it in (pasted into the YAML). Other throwaway keys (release_keys.py) sign
releases that must run nothing although gpgv exits 0 for some of them: by a key revoked since it
signed, by an expired key, with a signature that has expired.

Environment: KS_E2E_BINARY (the binary the release serves), as for the end-to-end cases."""
import hashlib
import json
import os
import re
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import release_keys  # noqa: E402
import sandbox  # noqa: E402
import test_e2e  # noqa: E402

USER_DATA = os.path.realpath(os.path.join(HERE, "..", "..", "contrib", "cloud-init", "ks-enrol.yaml"))
# the second example: the program from the release's apt repository
APT_USER_DATA = os.path.join(os.path.dirname(USER_DATA), "ks-enrol-apt.yaml")
API_KEY = test_e2e.API_KEY
PREFLIGHT = os.environ.get("KS_E2E_PREFLIGHT_BINARY", "")
RELEASE_URL = f"https://{sandbox.PUBLISHER_HOST}/release"
KEY_SETTING = "      release_key='\n      '\n"  # as the user data holds it: empty
RELEASE = {}


def setUpModule():
    test_e2e.setUpModule()
    # the release's signing key, made for this run
    home = RELEASE["gnupg"] = tempfile.mkdtemp(prefix="ks-release-gnupg-")
    gpg = ["gpg", "--batch", "--homedir", home]
    subprocess.run(gpg + ["--passphrase", "", "--quick-gen-key", "ks release test <release@ks.test>",
                          "ed25519", "sign", "1d"], check=True, capture_output=True)
    RELEASE["key"] = subprocess.run(gpg + ["--armor", "--export"], check=True, capture_output=True,
                                    text=True).stdout
    assert RELEASE["key"].startswith("-----BEGIN PGP PUBLIC KEY BLOCK-----")
    # keys that gpgv reports a good signature of with exit status 0, but that sign no release:
    # one revoked since it signed, one expired, one whose signatures expire after a day
    keys = RELEASE["keys"] = tempfile.mkdtemp(prefix="ks-release-keys-")
    RELEASE["revoked"] = release_keys.Key(os.path.join(keys, "revoked"), "revoked")
    RELEASE["revoked_public"] = RELEASE["revoked"].revoked(os.path.join(keys, "scratch"))
    RELEASE["expired"] = release_keys.Key(os.path.join(keys, "expired"), "expired", at=release_keys.IN_2020)
    RELEASE["expiring"] = release_keys.Key(os.path.join(keys, "expiring"), "expiring", at=release_keys.IN_2020,
                                           expire="never", sig_expire="1d")


def tearDownModule():
    test_e2e.tearDownModule()
    if "gnupg" in RELEASE:
        subprocess.run(["gpgconf", "--homedir", RELEASE["gnupg"], "--kill", "all"], capture_output=True)
        shutil.rmtree(RELEASE["gnupg"], ignore_errors=True)
    if "keys" in RELEASE:
        for name in ("revoked", "expired", "expiring"):
            release_keys.kill(os.path.join(RELEASE["keys"], name))
        shutil.rmtree(RELEASE["keys"], ignore_errors=True)


def signature(data, homedir=None, key=None):
    """An ASCII-armoured detached signature of data, by the release key, the key in homedir or
    key (a release_keys.Key)."""
    with tempfile.TemporaryDirectory() as t:
        path = os.path.join(t, "SHA256SUMS")
        with open(path, "wb") as f:
            f.write(data)
        if key:
            key.sign(path)
        else:
            subprocess.run(["gpg", "--batch", "--homedir", homedir or RELEASE["gnupg"], "--yes", "--armor",
                            "--detach-sign", path], check=True, capture_output=True)
        with open(path + ".asc", "rb") as f:
            return f.read()


def with_key(text, key):
    """The user data's text with the release key pasted into its setting, indented as the YAML
    block around it (what the README tells operators to do)."""
    assert text.count(KEY_SETTING) == 1
    pasted = "".join("      " + line + "\n" for line in key.splitlines())
    return text.replace(KEY_SETTING, "      release_key='\n" + pasted + "      '\n")


def cloud_init_per():
    """cloud-init's cloud-init-per (the private copy, else the machine's), or None."""
    root = os.path.join(os.environ.get("KS_DEPS_CACHE", "/var/cache/ks-installer/deps"), "cloud-init")
    path = os.path.join(root, "usr", "bin", "cloud-init-per")
    return path if os.path.exists(path) else shutil.which("cloud-init-per")


def key_from_secret_store_step():
    """The bootcmd entry of the comments at the top of the user data, which writes the API key
    from a secret store: [program, args...]."""
    import yaml
    with open(USER_DATA) as f:
        lines = f.read().splitlines()
    start = lines.index("#   bootcmd:")
    block = []
    for line in lines[start:]:
        if line.strip() == "#":
            break
        block.append(line[len("#   "):])
    steps = yaml.safe_load("\n".join(block))["bootcmd"]
    assert len(steps) == 1, steps
    return steps[0]


def cloud_init():
    """How to run cloud-init: (argv, environment), or (None, None) when there is none. Its private
    unpacked copy from scripts/install-deps (never installed, so it never runs at boot) runs with
    Debian's Python and the copy's modules; else a machine's installed cloud-init."""
    root = os.path.join(os.environ.get("KS_DEPS_CACHE", "/var/cache/ks-installer/deps"), "cloud-init")
    if os.path.exists(os.path.join(root, "usr", "bin", "cloud-init")):
        env = dict(os.environ, PYTHONPATH=os.path.join(root, "usr", "lib", "python3", "dist-packages"))
        return ["/usr/bin/python3", os.path.join(root, "usr", "bin", "cloud-init")], env
    if shutil.which("cloud-init"):
        return ["cloud-init"], None
    return None, None


class Schema(unittest.TestCase):
    def test_cloud_init_accepts_the_user_data(self):
        argv, env = cloud_init()
        if not argv:
            self.skipTest("cloud-init is not there (scripts/install-deps unpacks it)")
        for path in (USER_DATA, APT_USER_DATA):
            with self.subTest(os.path.basename(path)):
                p = subprocess.run(argv + ["schema", "--config-file", path], capture_output=True, text=True, env=env)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn("Valid cloud-config", p.stdout)


class AptUserData(unittest.TestCase):
    """The second example installs ks-installer from the release's apt repository (cloud-init's
    own apt sources, the key named by signed-by) and runs the same ks-enrol with the installed
    program."""

    def setUp(self):
        try:
            import yaml
        except ImportError:
            self.skipTest("python3-yaml is not installed")
        with open(APT_USER_DATA) as f:
            self.data = yaml.safe_load(f)

    def test_the_repository_and_the_package(self):
        source = self.data["apt"]["sources"]["ks-installer.list"]
        self.assertRegex(source["source"], r"^deb \[signed-by=\$KEY_FILE\] https://\S+/apt stable main$")
        self.assertTrue(source["key"].startswith("-----BEGIN PGP PUBLIC KEY BLOCK-----\n"))
        self.assertEqual(self.data["packages"], ["ks-installer"])
        self.assertEqual(self.data["runcmd"], [["/usr/local/sbin/ks-enrol"]])

    def test_the_same_script_running_the_installed_program(self):
        script = lambda data: {f["path"]: f for f in data["write_files"]}["/usr/local/sbin/ks-enrol"]["content"]
        first = user_data()
        self.assertEqual(script(self.data), script(first).replace(
            "program=${KS_PROGRAM:-}\n", "program=${KS_PROGRAM:-/usr/sbin/ks-installer}\n"))
        self.assertEqual(self.data["write_files"][0], first["write_files"][0])


def user_data(key=None):
    """The user data as cloud-init reads it; with key, the release key pasted in first."""
    import yaml  # python3-yaml, which cloud-init itself needs
    with open(USER_DATA) as f:
        text = f.read()
    return yaml.safe_load(with_key(text, key) if key is not None else text)


IMAGE = {"machine_id": "1a6e1a6e1a6e1a6e1a6e1a6e1a6e1a6e", "product_uuid": "ec2a0000-0000-4000-8000-00000000001a",
         "managed_instance_id": "mi-0aaaaaaaaaaaaaaaa"}
OWN = {"machine_id": "0c1a55e5c1a55e5c1a55e5c1a55e5c1a", "product_uuid": "ec2a0000-0000-4000-8000-0000000000c1"}


class CloneCases:
    """A machine made from an image of an enrolled one: its record and its agent's registration
    are the image's (Script's cases, under each shell)."""
    def clone_run(self, record, env=(), **scenario):
        """The script on a machine of identity OWN whose record is record (None: no record) and
        whose agent's registration is the image's; the agent clears as the real one does."""
        folder = os.path.join(self.case, "varlib", "ks-installer")
        os.makedirs(folder)
        if record is not None:
            with open(os.path.join(folder, "enrolled"), "w") as f:
                json.dump(record, f)
        with open(os.path.join(self.case, "machine-id"), "w") as f:
            f.write(OWN["machine_id"] + "\n")
        with open(os.path.join(self.case, "product_uuid"), "w") as f:
            f.write(OWN["product_uuid"].upper() + "\n")
        agent = os.path.join(self.case, "bin", "amazon-ssm-agent")
        self.run_script(registration={"ManagedInstanceID": IMAGE["managed_instance_id"], "Region": "eu-west-1"},
                        boot=[["ln", "-sf", os.path.join(HERE, "clearing_agent.py"), agent]],
                        env=dict({"KS_MACHINE_ID_FILE": os.path.join(self.case, "machine-id"),
                                  "KS_PRODUCT_UUID_FILE": os.path.join(self.case, "product_uuid")}, **dict(env)),
                        **scenario)
        with open(os.path.join(self.case, "varlib", "amazon", "ssm", "registration")) as f:
            self.registration = json.load(f)["ManagedInstanceID"]
        self.agent_calls = [" ".join(c["argv"]) for c in self.calls() if c["argv"][0] == "amazon-ssm-agent"]

    def read_record(self):
        with open(self.record()) as f:
            return json.load(f)

    def test_a_clone_enrols_afresh_and_the_same_machine_is_left_alone(self):
        cloned = dict(IMAGE, enrolled_at="2026-01-05T10:00:00Z", reply="Machine registered successfully")
        said = (f"ks-enrol: this machine is a clone of {IMAGE['managed_instance_id']} (machine-id "
                f"{IMAGE['machine_id']}, product_uuid {IMAGE['product_uuid']}): its agent's registration was "
                "cleared; enrolling it afresh")
        self.clone_run(cloned)
        self.assertEqual(self.r["rc"], 0, self.r["stderr"] + self.r["stdout"])
        self.assertIn(said, self.lines)
        self.assertEqual(self.agent_calls[0], "amazon-ssm-agent -register -clear")
        self.assertEqual(len(self.agent_calls), 2)  # then the installer's registration
        self.assertLess(self.commands().index("systemctl stop amazon-ssm-agent"),
                        self.commands().index("amazon-ssm-agent -register -clear"))
        self.assertEqual(self.registration, "mi-0123456789abcdef0")  # the fake agent's new id
        record = self.read_record()
        self.assertEqual({k: record.get(k) for k in ("machine_id", "product_uuid", "managed_instance_id")},
                         dict(OWN, managed_instance_id="mi-0123456789abcdef0"))
        self.assertRegex(record["version"], r"^\d+\.\d+\.\d+")
        self.assertEqual(len(self.api("/register_machine")), 1)
        # the machine the record names (a later boot, or the image itself): nothing to do
        self.fresh_case()
        self.clone_run(dict(record))
        self.assertEqual(self.r["rc"], 0, self.r["stderr"] + self.r["stdout"])
        self.assertIn("already enrolled", self.r["stdout"])
        self.assertEqual(self.agent_calls, [])
        self.assertEqual(self.registration, IMAGE["managed_instance_id"])
        self.assertEqual(self.jsonl("publisher") + self.jsonl("api"), [])
        self.assertEqual(self.read_record(), record)

    def test_refusals_change_nothing(self):
        cloned = dict(IMAGE, enrolled_at="2026-01-05T10:00:00Z", reply="Machine registered successfully")
        cases = {
            "clone refused": (cloned, {"KS_CLONE_ACTION": "refuse"}, re.escape(
                f"ks-enrol: this machine is a clone of {IMAGE['managed_instance_id']} (machine-id {IMAGE['machine_id']}, "
                f"product_uuid {IMAGE['product_uuid']}); this machine is machine-id {OWN['machine_id']}, product_uuid "
                f"{OWN['product_uuid']}: refused (clone_action refuse), nothing was changed; clear its agent's "
                "registration and remove /var/lib/ks-installer/enrolled, or set clone_action to reenrol")),
            "below the floor": (None, {"KS_MIN_VERSION": "999.0.0"}, re.escape("ks-enrol: ks-installer ") + r"\S+" +
                                re.escape(" is older than 999.0.0, the floor (min_version); nothing runs")),
            "older than the image's record": (dict(cloned, version="999.0.0"), {}, re.escape("ks-enrol: ks-installer ")
                                              + r"\S+" + re.escape(" is older than 999.0.0, the version this machine "
                                                                    "already runs (its enrolment record; allow_downgrade=1 "
                                                                    "lets an older one run); nothing runs")),
        }
        for name, (record, env, text) in cases.items():
            with self.subTest(name):
                self.fresh_case()
                self.clone_run(record, env)
                self.assertEqual(self.r["rc"], 1, self.r["stderr"] + self.r["stdout"])
                self.assertRegex(self.r["stderr"], "(?m)^" + text + "$")
                self.assertEqual(self.registration, IMAGE["managed_instance_id"])
                self.assertEqual(self.agent_calls, [])
                self.assertEqual(self.api("/register_machine"), [])
                self.assertTrue(os.path.exists(self.key_file))
                if record is None:
                    self.assertFalse(os.path.exists(self.record()))
                else:
                    self.assertEqual(self.read_record(), record)

    def test_at_or_above_the_floor_and_an_allowed_downgrade_enrol(self):
        cloned = dict(IMAGE, enrolled_at="2026-01-05T10:00:00Z", reply="Machine registered successfully")
        for name, record, env in (("at or above the floor", None, {"KS_MIN_VERSION": "0.0.1~1.g0"}),
                                  ("downgrade allowed", dict(cloned, version="999.0.0"), {"KS_ALLOW_DOWNGRADE": "1"})):
            with self.subTest(name):
                self.fresh_case()
                self.clone_run(record, env)
                self.assertEqual(self.r["rc"], 0, self.r["stderr"] + self.r["stdout"])
                self.assertEqual(self.lines[-1], "ks-enrol: enrolled: Machine registered successfully")
                self.assertEqual(self.read_record()["machine_id"], OWN["machine_id"])

    def test_the_scripts_order_of_versions_is_dpkgs(self):
        """The script's comparison (awk) against dpkg --compare-versions, over a table."""
        text = self.files["/usr/local/sbin/ks-enrol"]["content"]
        older = text[text.index("older() {"):text.index("\n}\n", text.index("older() {")) + 3]
        versions = ["0.9.0", "0.9.0~310.gabc", "0.9.0+310.gabc", "0.9.1", "0.9.1~1.g0", "0.9.1~10.g0",
                    "0.9.1+2.gdef", "0.9.1+10.gdef", "0.10.0", "1.0.0~rc1", "1.0.0", "1.0", "1.0.0a", "10.0.0"]
        pairs = [(a, b) for a in versions for b in versions]
        script = older + "\n" + "".join(f"if older '{a}' '{b}'; then echo lt; else echo ge; fi\n" for a, b in pairs)
        got = subprocess.run((self.shell or ["/bin/sh"]) + ["-c", script], capture_output=True, text=True, check=True)
        want = ["lt" if subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0 else "ge"
                for a, b in pairs]
        self.assertEqual(list(zip(pairs, got.stdout.split())), list(zip(pairs, want)))


class Script(CloneCases, test_e2e.Case):
    """The script as write_files places it, run by root with the settings from the environment;
    by its own first line, or by the shell named in `shell`."""
    shell = None  # [program, args...] that run the script, or None: the script itself

    def setUp(self):
        try:
            data = user_data(RELEASE["key"])
            self.unfilled = user_data()["write_files"]
        except ImportError:
            self.skipTest("python3-yaml is not installed")
        release = test_e2e.BINARY
        if not release or not os.path.exists(release):
            self.skipTest("binary not built: " + repr(release))
        if self.shell and not os.path.exists(self.shell[0]):
            self.skipTest(self.shell[0] + " is not installed")
        super().setUp()
        self.files = {f["path"]: f for f in data["write_files"]}
        self.assertEqual(data["runcmd"], [["/usr/local/sbin/ks-enrol"]])
        self.assertEqual(self.files["/etc/ks-installer/api-key"]["permissions"], "0600")
        self.release_binary = release
        with open(release, "rb") as f:
            self.release = f.read()
        # runs as the binary under test does: the bytes after an executable's last segment are not loaded
        self.aarch64 = self.release + b"\0standing in for the aarch64 build\n"
        self.place_files()

    def place_files(self, edit=lambda text: text, key=True):
        """The script with the release key filled in (key False: as the user data ships)."""
        self.script = os.path.join(self.case, "ks-enrol")
        files = self.files if key else {f["path"]: f for f in self.unfilled}
        with open(self.script, "w") as f:
            f.write(edit(files["/usr/local/sbin/ks-enrol"]["content"]))
        os.chmod(self.script, 0o700)
        self.binary = self.shell[0] if self.shell else self.script
        self.key_file = os.path.join(self.case, "api-key")
        with open(self.key_file, "w") as f:
            f.write(API_KEY + "\n")
        os.chmod(self.key_file, 0o600)

    def run_script(self, sums=None, sig=None, binary=None, machine=None, boot=(), preflight=False, **scenario):
        """Serves the release: ks-installer-x86_64 (the binary under test, or binary; also as
        ks-installer, the name of a release from before the arm64 one), ks-installer-aarch64
        (self.aarch64), SHA256SUMS listing the two (or sums) and the release key's signature of
        SHA256SUMS (or sig; False: none); with preflight, ks-preflight-x86_64 too (the real one),
        which SHA256SUMS lists. machine: what `uname -m` says (else this machine's).
        boot: commands ([program, args...]) run before the script, as cloud-init's bootcmd."""
        served = self.release if binary is None else binary
        if sums is None:
            sums = self.sums(("ks-installer-x86_64", "ks-installer-aarch64") + (("ks-preflight-x86_64",) if preflight else ()))
        sums = sums.encode()
        sig = signature(sums) if sig is None else sig
        release = {"release-ks-installer-x86_64": served, "release-ks-installer-aarch64": self.aarch64,
                   "release-ks-installer": served, "release-SHA256SUMS": sums}
        if preflight:
            release["release-ks-preflight-x86_64"] = self.preflight()
        if sig is not False:
            release["release-SHA256SUMS.asc"] = sig
        if machine:
            os.makedirs(os.path.join(self.case, "bin"), exist_ok=True)
            uname = os.path.join(self.case, "bin", "uname")
            with open(uname, "w") as f:
                f.write(f'#!/bin/sh\n[ "$*" = -m ] && {{ echo {machine}; exit 0; }}\nexec /bin/uname "$@"\n')
            os.chmod(uname, 0o755)
        env = {"PATH": ":".join([os.path.join(self.case, "bin"), "/usr/local/bin", "/usr/bin", "/bin"]),
               "KS_RELEASE_URL": RELEASE_URL, "KS_KEY_FILE": self.key_file}
        env.update(scenario.pop("env", {}))
        args = self.shell[1:] + [self.script] if self.shell else []
        if not boot:
            return self.enrol(package=release, args=args, env=env, **scenario)
        # one boot: the bootcmd steps, then the script
        wrapper = os.path.join(self.case, "boot")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n" + "".join(shlex.join(step) + "\n" for step in boot) + 'exec "$@"\n')
        os.chmod(wrapper, 0o755)
        script, self.binary = self.binary, wrapper
        try:
            return self.enrol(package=release, args=[script] + args, env=env, **scenario)
        finally:
            self.binary = script

    def sums(self, names=("ks-installer-x86_64", "ks-installer-aarch64")):
        """SHA256SUMS of the release run_script serves, listing these names."""
        data = {"ks-installer-x86_64": self.release, "ks-installer": self.release, "ks-installer-aarch64": self.aarch64}
        if "ks-preflight-x86_64" in names:
            data["ks-preflight-x86_64"] = self.preflight()
        return "".join(f"{hashlib.sha256(data[n]).hexdigest()}  {n}\n" for n in names)

    def preflight(self):
        """The real ks-preflight's bytes (the test skips without it)."""
        if not PREFLIGHT or not os.path.exists(PREFLIGHT):
            self.skipTest("ks-preflight not built: " + repr(PREFLIGHT))
        with open(PREFLIGHT, "rb") as f:
            return f.read()

    def record(self):
        return os.path.join(self.case, "varlib", "ks-installer", "enrolled")

    def test_enrols_once_and_removes_the_key_and_the_binary(self):
        self.run_script()
        self.assertEqual(self.r["rc"], 0, self.r["stderr"] + self.r["stdout"])
        self.assertIn("Machine registered successfully", self.lines)  # the program's own output, in the log
        self.assertEqual(self.lines[-1], "ks-enrol: enrolled: Machine registered successfully")
        self.assertEqual(stat.S_IMODE(os.stat(self.record()).st_mode), 0o600)
        with open(self.record()) as f:
            self.assertEqual(json.load(f)["reply"], "Machine registered successfully")
        self.assertFalse(os.path.exists(self.key_file))
        self.assertEqual(os.listdir(os.path.dirname(self.record())), ["enrolled"])
        self.assertEqual(dict(self.api("/register_machine")[0]["headers"])["Authorization"], API_KEY)
        body = self.registration_body()
        self.assertEqual(body["reboot_policy"], "IF_NEEDED")
        self.assertNotIn(API_KEY, self.r["stdout"] + self.r["stderr"])
        self.assertEqual([r["path"] for r in self.jsonl("publisher")],
                         ["/release/SHA256SUMS", "/release/SHA256SUMS.asc", "/release/ks-installer-x86_64"])
        self.assertIn("ks-enrol: SHA256SUMS is signed by the release key", self.lines)
        # a release from before ks-preflight
        self.assertIn(f"ks-enrol: SHA256SUMS at {RELEASE_URL} lists no ks-preflight-x86_64 (a release from "
                      "before it): no pre-flight", self.lines)

    def test_the_preflight_runs_before_the_installer(self):
        """ks-preflight from the release: where a check fails (nothing listens at the service's
        address) the script stops before the installer runs and keeps the key; where all pass, it
        enrols."""
        for name, env, ok in (("service down", {"KS_INTEGRATOR_API_URL": "http://127.0.0.1:9/prod"}, False),
                              ("ready", {}, True)):
            with self.subTest(name):
                self.fresh_case()
                self.run_script(preflight=True, env=env)
                out = self.r["stderr"] + self.r["stdout"]
                self.assertIn("ks-enrol: checking this machine (ks-preflight)", self.lines, out)
                self.assertIn("/release/ks-preflight-x86_64", [r["path"] for r in self.jsonl("publisher")])
                self.assertRegex(self.r["stdout"], r"(?m)^service +(pass|fail) ")  # its table, in the log
                self.assertNotIn(API_KEY, out)
                if ok:
                    self.assertEqual(self.r["rc"], 0, out)
                    self.assertEqual(self.lines[-1], "ks-enrol: enrolled: Machine registered successfully")
                    self.assertFalse(os.path.exists(self.key_file))
                    continue
                self.assertEqual(self.r["rc"], 1, out)
                self.assertRegex(self.r["stderr"], r"ks-enrol: ks-preflight found this machine not ready "
                                 r"\(failed: ([a-z-]+, )*service(, [a-z-]+)*\); nothing was changed")
                self.assertEqual(self.api("/register_machine"), [])
                self.assertNotIn("ks-enrol: enrolling", self.lines)
                self.assertTrue(os.path.exists(self.key_file))
                self.assertFalse(os.path.exists(self.record()))

    def test_plan_ids_and_flags_one_per_line(self):
        """As an operator fills in the settings: values with spaces, empty lines between them."""
        text = self.files["/usr/local/sbin/ks-enrol"]["content"]
        self.assertEqual(text.splitlines()[0], "#!/bin/sh")
        plans, flags = "plan_ids='\n'\n", "flags='\n--reboot-policy=IF_NEEDED\n'\n"
        self.assertIn(plans, text)
        self.assertIn(flags, text)
        self.place_files(lambda t: t.replace(plans, "plan_ids='\nplan-a\n\nplan b*\n'\n").replace(
            flags, "flags='\n--reboot-policy=NEVER\n--description=Web server  one\n\n--machine-name=web-1\n'\n"))
        self.run_script()
        self.assertEqual(self.r["rc"], 0, self.r["stderr"] + self.r["stdout"])
        body = self.registration_body()
        self.assertEqual(body["plans"], ["plan-a", "plan b*"])
        self.assertEqual((body["reboot_policy"], body["description"], body["vmname"]),
                         ("NEVER", "Web server  one", "web-1"))

    def test_an_enrolled_machine_is_left_alone(self):
        os.makedirs(os.path.join(self.case, "varlib", "ks-installer"))
        with open(os.path.join(self.case, "varlib", "ks-installer", "enrolled"), "w") as f:
            f.write("{}\n")
        self.run_script()
        self.assertEqual(self.r["rc"], 0)
        self.assertIn("already enrolled", self.r["stdout"])
        self.assertEqual(self.jsonl("publisher") + self.jsonl("api"), [])

    def test_refusals_before_anything_runs(self):
        """Each refused release, and each refused setting: nothing runs, the key file stays. The
        settings are refused before anything is downloaded."""
        wrong = "0" * 64 + "  ks-installer-x86_64\n"
        tampered = self.release + b"\0"
        tampered_sums = f"{hashlib.sha256(tampered).hexdigest()}  ks-installer-x86_64\n"
        good_sums = self.sums().encode()
        mismatch = "ks-installer-x86_64 does not match SHA256SUMS"
        # each binary's checksum listed under the other's name
        swapped = self.sums().replace("ks-installer-x86_64", "x").replace("ks-installer-aarch64", "ks-installer-x86_64")
        other_key = test_e2e.TLS["other_gnupg"]
        unsigned = "SHA256SUMS is not signed by the release key; not running anything"
        no_sums = "ks-enrol: could not download " + RELEASE_URL + "/SHA256SUMS.asc"
        cases = [
            # what, run_script's arguments, API key file mode, release key setting, error, downloads
            ("checksum", {"sums": wrong}, None, True, mismatch, True),
            ("checksum of another file", {"sums": swapped}, None, True, mismatch, True),
            ("tampered binary", {"binary": tampered}, None, True, mismatch, True),
            ("tampered SHA256SUMS", {"sums": tampered_sums, "binary": tampered, "sig": signature(good_sums)},
             None, True, unsigned, True),
            ("signed by another key", {"sig": signature(good_sums, other_key)}, None, True, unsigned, True),
            ("a signature of something else", {"sig": signature(b"other\n")}, None, True, unsigned, True),
            ("no signature", {"sig": False}, None, True, no_sums, True),
            ("pinned", {"env": {"KS_RELEASE_SHA256": "f" * 64}}, None, True, "does not match the pinned SHA-256",
             True),
            ("key readable by others", {}, 0o644, True, "must belong to root and be readable by root only", False),
            ("no release key", {}, None, False,
             "release_key is empty: paste the release's public key into the settings", False),
            ("release key without a key", {}, None, "not a key\n",
             "release_key holds no ASCII-armoured OpenPGP public key", False),
        ]
        for what, kw, key_mode, release_key, text, downloads in cases:
            with self.subTest(what):
                self.tearDown()
                self.case = tempfile.mkdtemp(prefix="ks-e2e-")
                if isinstance(release_key, str):
                    self.place_files(lambda t: t.replace("release_key='\n'\n", f"release_key='\n{release_key}'\n"),
                                     key=False)
                else:
                    self.place_files(key=release_key)
                if key_mode is not None:
                    os.chmod(self.key_file, key_mode)
                self.run_script(**kw)
                self.assertEqual(self.r["rc"], 1)
                self.assertIn(text, self.r["stderr"])
                self.assertEqual(bool(self.jsonl("publisher")), downloads)
                self.assertEqual(self.jsonl("api"), [])
                self.assertEqual(self.calls(), [])
                self.assertTrue(os.path.exists(self.key_file))
                self.assertFalse(os.path.exists(self.record()))

    def fresh_case(self):
        self.tearDown()
        self.case = tempfile.mkdtemp(prefix="ks-e2e-")
        self.place_files()

    def test_picks_the_binary_for_the_machine(self):
        """uname -m picks the file, which must match its own line in SHA256SUMS (the two differ);
        a release from before the arm64 one (only ks-installer) serves x86_64."""
        cases = [
            # uname -m, the names SHA256SUMS lists, the file downloaded and run (this machine's
            # x86_64 with both listed: test_enrols_once_and_removes_the_key_and_the_binary)
            ("aarch64", None, "ks-installer-aarch64"),
            ("arm64", None, "ks-installer-aarch64"),
            ("x86_64", ("ks-installer",), "ks-installer"),
        ]
        for machine, names, name in cases:
            with self.subTest(machine=machine, listed=names):
                self.fresh_case()
                self.run_script(machine=machine, sums=self.sums(names) if names else None)
                self.assertEqual(self.r["rc"], 0, self.r["stderr"] + self.r["stdout"])
                self.assertEqual([r["path"] for r in self.jsonl("publisher")],
                                 ["/release/SHA256SUMS", "/release/SHA256SUMS.asc", "/release/" + name])
                self.assertIn(f"ks-enrol: downloading {RELEASE_URL}/{name}", self.lines)
                self.assertEqual(self.lines[-1], "ks-enrol: enrolled: Machine registered successfully")
                self.assertEqual(len(self.api("/register_machine")), 1)

    def test_refuses_a_machine_the_release_has_no_binary_for(self):
        """Another architecture is refused before anything is downloaded; an aarch64 machine
        given a release from before the arm64 one is refused before the binary is."""
        cases = [
            ("ppc64le", None, "ks-enrol: this machine's architecture is ppc64le: ks-installer is built for x86_64 "
                              "and aarch64 only; not running anything", []),
            ("riscv64", None, "ks-enrol: this machine's architecture is riscv64", []),
            ("aarch64", ("ks-installer",), f"ks-enrol: SHA256SUMS at {RELEASE_URL} lists no ks-installer-aarch64: "
                                           "this release has no binary for aarch64; not running anything",
             ["/release/SHA256SUMS", "/release/SHA256SUMS.asc"]),
        ]
        for machine, names, text, downloads in cases:
            with self.subTest(machine=machine, listed=names):
                self.fresh_case()
                self.run_script(machine=machine, sums=self.sums(names) if names else None)
                self.assertEqual(self.r["rc"], 1, self.r["stderr"] + self.r["stdout"])
                self.assertIn(text, self.r["stderr"].splitlines()[-1])
                self.assertEqual([r["path"] for r in self.jsonl("publisher")], downloads)
                self.assertEqual(self.jsonl("api"), [])
                self.assertEqual(self.calls(), [])
                self.assertTrue(os.path.exists(self.key_file))
                self.assertFalse(os.path.exists(self.record()))

    def test_follows_redirects_over_https(self):
        moved = f"https://{sandbox.PUBLISHER_HOST}/moved"
        self.run_script(env={"KS_RELEASE_URL": moved},
                        redirects={f"/moved/{n}": f"{RELEASE_URL}/{n}" for n in
                                   ("ks-installer-x86_64", "SHA256SUMS", "SHA256SUMS.asc")})
        self.assertEqual(self.r["rc"], 0, self.r["stderr"] + self.r["stdout"])
        self.assertEqual(self.lines[-1], "ks-enrol: enrolled: Machine registered successfully")
        self.assertEqual([r["path"] for r in self.jsonl("publisher")],
                         ["/moved/SHA256SUMS", "/release/SHA256SUMS", "/moved/SHA256SUMS.asc", "/release/SHA256SUMS.asc",
                          "/moved/ks-installer-x86_64", "/release/ks-installer-x86_64"])

    def test_refuses_a_redirect_away_from_https(self):
        # the plain-HTTP target is a listening port of this sandbox: a request there would be recorded
        plain = f"http://{sandbox.PUBLISHER_HOST}:{sandbox.API_PORT}/release/ks-installer-x86_64"
        self.run_script(redirects={"/release/ks-installer-x86_64": plain})
        self.assertEqual(self.r["rc"], 1)
        self.assertIn(f"ks-enrol: could not download {RELEASE_URL}/ks-installer-x86_64", self.r["stderr"])
        self.assertEqual([r["path"] for r in self.jsonl("publisher")],
                         ["/release/SHA256SUMS", "/release/SHA256SUMS.asc", "/release/ks-installer-x86_64"])
        self.assertEqual(self.jsonl("api"), [])
        self.assertTrue(os.path.exists(self.key_file))

    def test_without_curl_says_it_is_needed(self):
        """wget cannot be held to HTTPS on redirects (GNU wget applies --https-only to recursive
        downloads only, busybox wget knows no such option): without curl nothing is downloaded."""
        tools = os.path.join(self.case, "tools")
        os.makedirs(tools)
        for folder in ("/usr/local/bin", "/usr/bin", "/bin"):
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                if name != "curl" and os.access(path, os.X_OK) and not os.path.lexists(os.path.join(tools, name)):
                    os.symlink(path, os.path.join(tools, name))
        self.assertTrue(os.path.exists(os.path.join(tools, "wget")) or not shutil.which("wget"))
        self.run_script(env={"PATH": os.path.join(self.case, "bin") + ":" + tools})
        self.assertEqual(self.r["rc"], 1)
        self.assertIn("ks-enrol: curl is needed to download the release", self.r["stderr"])
        self.assertEqual(self.jsonl("publisher") + self.jsonl("api"), [])
        self.assertTrue(os.path.exists(self.key_file))

    def test_a_release_signed_by_the_second_of_two_release_keys(self):
        """A key rotation: release_key holds the old key and the new one, one after the other;
        the release is signed by the new one."""
        other = test_e2e.TLS["other_gnupg"]
        new_key = subprocess.run(["gpg", "--batch", "--homedir", other, "--armor", "--export"],
                                 check=True, capture_output=True, text=True).stdout
        self.files = {f["path"]: f for f in user_data(RELEASE["key"] + new_key)["write_files"]}
        self.place_files()
        self.run_script(sig=signature(self.sums().encode(), other))
        self.assertEqual(self.r["rc"], 0, self.r["stderr"] + self.r["stdout"])
        self.assertIn("ks-enrol: SHA256SUMS is signed by the release key", self.lines)
        self.assertEqual(self.lines[-1], "ks-enrol: enrolled: Machine registered successfully")

    def test_what_gpgv_reports_decides_not_its_exit_status(self):
        """gpgv exits 0 for a good signature by a revoked or an expired key. A key rotation
        after a leak: release_key holds the old key with its revocation and the new key; a release
        signed by the old key runs nothing, one signed by the new key enrols. Each refusal names
        its reason."""
        revoked, expired, expiring = RELEASE["revoked"], RELEASE["expired"], RELEASE["expiring"]
        unsigned = "ks-enrol: SHA256SUMS is not signed by the release key; not running anything"
        sums = self.sums().encode()
        cases = [
            # what, release_key setting, signature of SHA256SUMS, error (None: enrols)
            ("revoked key", RELEASE["revoked_public"] + RELEASE["key"], signature(sums, key=revoked),
             f"ks-enrol: SHA256SUMS is signed by a revoked release key ({revoked.keyid}); not running anything"),
            ("new key after a revocation", RELEASE["revoked_public"] + RELEASE["key"], signature(sums), None),
            ("expired key", expired.public + RELEASE["key"], signature(sums, key=expired),
             f"ks-enrol: SHA256SUMS is signed by an expired release key ({expired.keyid}); not running anything"),
            ("valid key next to an expired one", expired.public + RELEASE["key"], signature(sums), None),
            ("expired signature", expiring.public, signature(sums, key=expiring),
             f"ks-enrol: the signature of SHA256SUMS has expired ({expiring.keyid}); not running anything"),
            ("a signature of something else", expiring.public + RELEASE["key"], signature(b"other\n", key=expiring),
             f"{unsigned} (the signature by {expiring.keyid} does not match it)"),
            ("signed by a key that is no release key", expiring.public, signature(sums),
             f"{unsigned} (no release key matches the signature's key "),
        ]
        for what, key, sig, error in cases:
            with self.subTest(what):
                self.files = {f["path"]: f for f in user_data(key)["write_files"]}
                self.fresh_case()
                self.run_script(sig=sig)
                fetched = [r["path"] for r in self.jsonl("publisher")]
                if error is None:
                    self.assertEqual(self.r["rc"], 0, self.r["stderr"] + self.r["stdout"])
                    self.assertIn("ks-enrol: SHA256SUMS is signed by the release key", self.lines)
                    self.assertEqual(self.lines[-1], "ks-enrol: enrolled: Machine registered successfully")
                    self.assertEqual(fetched[-1], "/release/ks-installer-x86_64")
                    continue
                self.assertEqual(self.r["rc"], 1, self.r["stderr"] + self.r["stdout"])
                self.assertIn(error, self.r["stderr"])
                self.assertNotIn("SHA256SUMS is signed by the release key", self.r["stdout"])
                self.assertEqual(fetched, ["/release/SHA256SUMS", "/release/SHA256SUMS.asc"])
                self.assertEqual(self.jsonl("api"), [])
                self.assertEqual(self.calls(), [])
                self.assertTrue(os.path.exists(self.key_file))
                self.assertFalse(os.path.exists(self.record()))

    def test_api_url_setting_is_the_programs_service_address(self):
        """api_url reaches the program as KS_INTEGRATOR_API_URL (the environment of the run has none)."""
        api_url = f"http://127.0.0.1:{sandbox.API_PORT}/prod"
        setting = "api_url=${KS_INTEGRATOR_API_URL:-}\n"
        self.place_files(lambda t: t.replace(setting, f"api_url=${{KS_INTEGRATOR_API_URL:-{api_url}}}\n")
                         if t.count(setting) == 1 else "#!/bin/sh\nexit 99\n")
        self.run_script(api_url=None)
        self.assertEqual(self.r["rc"], 0, self.r["stderr"] + self.r["stdout"])
        self.assertEqual(self.api("/register_machine")[0]["path"], "/prod/register_machine")

    def test_second_boot_leaves_no_api_key_file(self):
        """The example step that writes the key from a secret store, then ks-enrol, at two boots
        of the same machine: after each the key file is gone (the step runs once per instance,
        and ks-enrol removes a key file it finds on an enrolled machine)."""
        per = cloud_init_per()
        if not per:
            self.skipTest("cloud-init-per is not there (scripts/install-deps unpacks cloud-init)")
        step = [a.replace("/etc/ks-installer/api-key", self.key_file).replace("/etc/ks-installer", self.case)
                for a in key_from_secret_store_step()]
        self.assertEqual(step[:2], ["cloud-init-per", "instance"], "the step must run once per instance")
        os.remove(self.key_file)
        for boot in (1, 2):
            with self.subTest(boot=boot):
                # the machine's programs: the secret store's client and cloud-init-per
                shutil.rmtree(os.path.join(self.case, "bin"), ignore_errors=True)
                shutil.rmtree(os.path.join(self.case, "sysbin"), ignore_errors=True)
                os.makedirs(os.path.join(self.case, "bin"))
                with open(os.path.join(self.case, "bin", "aws"), "w") as f:
                    f.write(f"#!/bin/sh\necho {shlex.quote(API_KEY)}\n")
                os.chmod(os.path.join(self.case, "bin", "aws"), 0o755)
                os.symlink(per, os.path.join(self.case, "bin", "cloud-init-per"))
                self.run_script(boot=[step])
                self.assertEqual(self.r["rc"], 0, self.r["stderr"] + self.r["stdout"])
                self.assertFalse(os.path.exists(self.key_file), f"the key file stays after boot {boot}")
        self.assertEqual(len(self.api("/register_machine")), 1)
        self.assertEqual(self.lines[-1], "ks-enrol: already enrolled (/var/lib/ks-installer/enrolled); nothing to do")

    def test_an_enrolled_machine_loses_a_key_file_written_again(self):
        """A key file found on an enrolled machine (written by a step that runs at every boot) is
        removed, in one line."""
        os.makedirs(os.path.join(self.case, "varlib", "ks-installer"))
        with open(self.record(), "w") as f:
            f.write("{}\n")
        self.run_script()
        self.assertEqual(self.r["rc"], 0, self.r["stderr"] + self.r["stdout"])
        self.assertEqual(self.lines, ["ks-enrol: already enrolled (/var/lib/ks-installer/enrolled); "
                                      f"removed the API key file {self.key_file}"])
        self.assertFalse(os.path.exists(self.key_file))
        self.assertEqual(self.jsonl("publisher") + self.jsonl("api"), [])

    def test_the_installed_program_runs_without_a_download(self):
        """The apt example's script (no release key: apt checked the package) with KS_PROGRAM
        naming the installed program."""
        import yaml
        with open(APT_USER_DATA) as f:
            apt = {f["path"]: f for f in yaml.safe_load(f)["write_files"]}
        self.files = dict(self.files, **{"/usr/local/sbin/ks-enrol": apt["/usr/local/sbin/ks-enrol"]})
        self.place_files()
        self.run_script(env={"KS_PROGRAM": self.release_binary})
        self.assertEqual(self.r["rc"], 0, self.r["stderr"] + self.r["stdout"])
        self.assertEqual(self.lines[-1], "ks-enrol: enrolled: Machine registered successfully")
        self.assertEqual(self.jsonl("publisher"), [])
        self.assertFalse(os.path.exists(self.key_file))
        self.assertEqual(os.listdir(os.path.dirname(self.record())), ["enrolled"])

    def test_failed_enrolment_keeps_the_key_for_another_try(self):
        self.run_script(register_statuses=[500])
        self.assertEqual(self.r["rc"], 1)
        self.assertIn("oops", self.r["stderr"])
        self.assertIn("ks-enrol: enrolment failed (exit status 1)", self.r["stderr"])
        self.assertTrue(os.path.exists(self.key_file))
        self.assertFalse(os.path.exists(self.record()))


class ScriptUnderDash(Script):
    shell = ["/usr/bin/dash"]


class ScriptUnderBusybox(Script):
    shell = ["/bin/busybox", "sh"]


class ScriptUnderBashPosix(Script):
    shell = ["/bin/bash", "--posix"]


if __name__ == "__main__":
    unittest.main()
