#!/usr/bin/python3
"""End-to-end tests: the built ks-installer enrols a sandboxed machine (see sandbox.py).

Environment:
  KS_E2E_BINARY          the binary as shipped (publisher keys embedded)
  KS_E2E_TESTKEY_BINARY  the same sources built with a throwaway signing key
  KS_E2E_GNUPGHOME       GnuPG home holding that throwaway key's secret part
Run as root (namespaces and bind mounts); otherwise every case is skipped. Binaries built for arm64
run under emulation (tests/support/arm64.py); they must ask for the arm64 packages."""
import atexit
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import sandbox
import squid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "support"))
import arm64  # noqa: E402

BINARY = os.environ.get("KS_E2E_BINARY", "")
TESTKEY_BINARY = os.environ.get("KS_E2E_TESTKEY_BINARY", "")
GNUPGHOME = os.environ.get("KS_E2E_GNUPGHOME", "")
API_KEY = "ApiKeySecret-0123456789abcdef"
CODE = "ActivationCodeSecret0123"
PROXY_PASSWORD = "pr0xy%40Pass"
SNAP_UNIT = "snap.amazon-ssm-agent.amazon-ssm-agent.service"
DEFAULT_ACTIVATION = sandbox.DEFAULT["config"]["activation"]
DEB = b"!<arch>\ndebian-binary   fake amazon-ssm-agent package for tests\n" * 64

TLS = {}


def setUpModule():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        raise unittest.SkipTest("end-to-end cases need root and unshare")
    probe = subprocess.run(["unshare", "--mount", "--net", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        raise unittest.SkipTest("this machine does not allow private namespaces: " + probe.stderr.decode().strip())
    for binary in (BINARY, TESTKEY_BINARY):
        if binary and sandbox.package_arch(binary) == "arm64":
            why = arm64.ensure(binary)
            if why:
                raise unittest.SkipTest("arm64 programs cannot run here: " + why)
    d = tempfile.mkdtemp(prefix="ks-e2e-tls-")
    TLS["dir"] = d
    run = lambda *c: subprocess.run(c, check=True, capture_output=True, cwd=d)
    # throwaway keys on the P-256 curve: made at once, where RSA keys cost seconds
    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")
    run("openssl", "req", "-x509", *ec, "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
        "-days", "2", "-subj", "/CN=ks e2e throwaway CA")
    run("openssl", "req", *ec, "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=" + sandbox.PUBLISHER_HOST)
    with open(os.path.join(d, "san.ext"), "w") as f:
        f.write(f"subjectAltName=DNS:{sandbox.PUBLISHER_HOST}\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.crt", "-days", "2", "-extfile", "san.ext")
    other = os.path.join(d, "other-gnupg")
    os.makedirs(other, mode=0o700)
    run("gpg", "--batch", "--homedir", other, "--passphrase", "", "--quick-gen-key",
        "Someone Else <other@ks.test>", "ed25519", "sign", "1d")
    TLS["other_gnupg"] = other


def tearDownModule():
    # signing started gpg agents, each in a home of this process's own; end them so that nothing
    # outlives the tests (never the agent of a home another group may be signing with)
    for home in (SIGNING.pop("home", None), TLS.get("other_gnupg")):
        if home:
            subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)
            shutil.rmtree(home, ignore_errors=True)
    if "dir" in TLS:
        shutil.rmtree(TLS["dir"], ignore_errors=True)


SIGNING = {}


def signing_home():
    """This process's own copy of the build's throwaway signing key (KS_E2E_GNUPGHOME), made at
    its first use and ended by tearDownModule (or at exit). ctest runs the groups side by side:
    an agent started in the build's home would be ended by whichever group finishes first."""
    if "home" not in SIGNING:
        home = tempfile.mkdtemp(prefix="ks-e2e-gnupg-")
        shutil.copytree(GNUPGHOME, home, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("S.*", "*.lock", ".#*", "random_seed"))
        os.chmod(home, 0o700)
        SIGNING["home"] = home
        atexit.register(end_signing_home, home)
    return SIGNING["home"]


def end_signing_home(home):
    if os.path.isdir(home):
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)
        shutil.rmtree(home, ignore_errors=True)


def sign(data, homedir=None):
    """A detached signature of data by the key in homedir, by default the build's throwaway
    package-signing key (in this process's own copy of its home)."""
    homedir = homedir or signing_home()
    with tempfile.TemporaryDirectory() as t:
        path = os.path.join(t, "pkg")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["gpg", "--batch", "--homedir", homedir, "--yes", "--detach-sign", path],
                       check=True, capture_output=True)
        with open(path + ".sig", "rb") as f:
            return f.read()


class Case(unittest.TestCase):
    binary = BINARY

    def setUp(self):
        if not self.binary or not os.path.exists(self.binary):
            self.skipTest("binary not built: " + repr(self.binary))
        self.case = tempfile.mkdtemp(prefix="ks-e2e-")

    def tearDown(self):
        shutil.rmtree(self.case, ignore_errors=True)

    def enrol(self, **scenario):
        sandbox.prepare(self.case, self.binary, **scenario)
        for name in ("server.crt", "server.key"):
            shutil.copy(os.path.join(TLS["dir"], name), self.case)
        shutil.copy(os.path.join(TLS["dir"], "ca.crt"), os.path.join(self.case, "ca-bundle.crt"))
        self.r = sandbox.run(self.case)
        self.logs = [json.loads(l) for l in self.r["stdout"].splitlines() if l.startswith("{")]
        self.lines = self.r["stdout"].splitlines()
        # whatever the outcome: well-formed log lines, and nothing left in TMPDIR
        self.assertLogLinesWellFormed()
        self.assertEqual(os.listdir(os.path.join(self.case, "tmp")), [], "TMPDIR not left empty")
        return self.r

    # ---- what the case left behind
    def jsonl(self, name):
        return read_jsonl(self.case, name)

    def calls(self):
        path = os.path.join(self.case, "calls.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(l) for l in f]

    def commands(self):
        return [" ".join(c["argv"]) for c in self.calls()]

    def api(self, suffix):
        return [r for r in self.jsonl("api") if r["path"].endswith(suffix)]

    def registration_body(self):
        reqs = self.api("/register_machine")
        self.assertTrue(reqs, "no registration request reached the service")
        return json.loads(reqs[-1]["body"])

    def dropin(self):
        return base64.b64decode(self.r["dropin"]).decode() if "dropin" in self.r else None

    def log(self, msg):
        return [e for e in self.logs if e.get("msg") == msg]

    def assertSucceeded(self, message="Machine registered successfully", stderr=""):
        self.assertEqual(self.r["rc"], 0, self.r["stderr"] + self.r["stdout"])
        self.assertEqual(self.lines[-1], message)
        self.assertEqual(self.r["stderr"], stderr)

    def assertFailed(self, text):
        """The failure output: "Error: TEXT", the usage, an empty line, then TEXT again (after
        whatever the child programs wrote to standard error)."""
        self.assertEqual(self.r["rc"], 1, self.r["stdout"])
        err = self.r["stderr"].splitlines()
        starts = [i for i, line in enumerate(err) if line.startswith("Error: ")]
        self.assertTrue(starts, self.r["stderr"])
        i = starts[0]
        self.assertEqual(err[i], "Error: " + text)
        self.assertEqual(err[i + 1], "Usage:")
        self.assertEqual(err[-2:], ["", text])

    def assertNoSecrets(self, *extra):
        outputs = self.r["stdout"] + self.r["stderr"]
        for secret in (API_KEY, CODE) + extra:
            self.assertNotIn(secret, outputs)
        self.assertEqual(os.listdir(os.path.join(self.case, "tmp")), [], "TMPDIR not left empty")

    def assertLogLinesWellFormed(self):
        for e in self.logs:
            self.assertEqual(list(e), sorted(e), "log keys not in byte order")
            self.assertIsInstance(e["msg"], str)
            self.assertIn(e["level"], ("debug", "info", "warning", "error"))
            self.assertRegex(e["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")


def read_jsonl(case, name):
    """The records a stand-in wrote to CASE/out/NAME.jsonl (none when it wrote nothing)."""
    path = os.path.join(case, "out", name + ".jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(l) for l in f]


def nested(depth=30_000):
    """A JSON array nested `depth` levels deep (60 KB: within the size limits of every input) that
    once overflowed the reader's stack."""
    return "[" * depth + "]" * depth


def systemd_sequence(register=True, stop=False, iid="11111111-2222-3333-4444-555555555555"):
    seq = ["snap info amazon-ssm-agent", "systemctl show -p ActiveState -p LoadState amazon-ssm-agent"]
    if stop:
        seq += ["snap info amazon-ssm-agent", "systemctl stop amazon-ssm-agent"]
    if register:
        seq += ["snap info amazon-ssm-agent",
                f"amazon-ssm-agent -register -id {iid} -region eu-west-1 -code {CODE}"]
    seq += ["systemctl daemon-reload", "snap info amazon-ssm-agent", "systemctl start amazon-ssm-agent", "hostname"]
    return seq


class AgentStates(Case):
    def test_stopped_unregistered_agent_is_registered_configured_started(self):
        self.enrol()
        self.assertSucceeded()
        self.assertEqual(self.commands(), systemd_sequence())
        body = self.registration_body()
        self.assertEqual(body["machine_id"], "mi-0123456789abcdef0")
        self.assertEqual(self.dropin(), "[Service]\n\n\n\n")
        self.assertEqual(self.r["dropin_mode"], 0o640)
        self.assertEqual(self.r["dropin_dir_mode"], 0o750)
        running = [e for e in self.log("Running: %s") + self.logs if "Running:" in e.get("msg", "")]
        self.assertIn(f"Running: {self.case}/bin/amazon-ssm-agent -register -id 11111111-2222-3333-4444-555555555555 "
                      "-region eu-west-1 -code ********", [e["msg"] for e in running])
        fetched = self.log("Successfully fetched the hybrid machine configuration")
        self.assertEqual(len(fetched), 1)
        self.assertEqual(fetched[0]["level"], "info")
        self.assertEqual({k: fetched[0][k] for k in ("activation_id", "activation_region", "iam_role", "proxy_iam_role")},
                         {"activation_id": "11111111-2222-3333-4444-555555555555", "activation_region": "eu-west-1",
                          "iam_role": "ks-hybrid-role", "proxy_iam_role": "ks-proxy-role"})
        self.assertNoSecrets()
        # every child program ran with stdin on the null device
        self.assertTrue(all(not c["stdin_tty"] for c in self.calls()))

    def test_registered_running_agent_keeps_its_identifier(self):
        self.enrol(agent={"installed": True, "form": "systemd", "running": True},
                   registration={"ManagedInstanceID": "mi-0aaaaaaaaaaaaaaaa", "Region": "eu-west-1"})
        self.assertSucceeded()
        self.assertEqual(self.commands(), systemd_sequence(register=False, stop=True))
        self.assertEqual(self.registration_body()["machine_id"], "mi-0aaaaaaaaaaaaaaaa")

    def test_snap_agent_is_driven_through_snap(self):
        self.enrol(agent={"installed": True, "form": "snap", "running": True})
        self.assertSucceeded()
        self.assertEqual(self.commands(), [
            "snap info amazon-ssm-agent",
            "snap info amazon-ssm-agent", "snap stop amazon-ssm-agent",
            "snap info amazon-ssm-agent",
            f"snap run amazon-ssm-agent -register -id 11111111-2222-3333-4444-555555555555 -region eu-west-1 -code {CODE}",
            "systemctl daemon-reload",
            "snap info amazon-ssm-agent", "snap start amazon-ssm-agent", "hostname"])
        self.assertIn("Running: snap run amazon-ssm-agent -register -id 11111111-2222-3333-4444-555555555555 "
                      "-region eu-west-1 -code ********", [e["msg"] for e in self.logs])
        self.assertEqual(self.dropin(), "[Service]\n\n\n\n")
        self.assertNoSecrets()

    def test_registration_file_without_identifier_stops_the_run(self):
        self.enrol(agent={"installed": True, "form": "systemd", "running": True}, registration='{"Region":"eu-west-1"}')
        self.assertFailed("Missing instance ID in the SSM agent registration file")
        self.assertNotIn("systemctl start amazon-ssm-agent", self.commands())
        self.assertEqual(self.api("/register_machine"), [])

    def test_deeply_nested_registration_file_is_a_parse_error(self):
        self.enrol(agent={"installed": True, "form": "systemd", "running": True},
                   registration='{"ManagedInstanceID": ' + nested() + ', "Region": "eu-west-1"}')
        self.assertFailed("parsing registration data: invalid JSON: nested deeper than 512 levels")
        self.assertEqual(self.api("/register_machine"), [])
        self.assertNoSecrets()

    def test_failing_start_ends_the_run(self):
        self.enrol(fail={"systemctl start": 3})
        self.assertFailed("exit status 3")
        self.assertEqual(self.api("/register_machine"), [])


class PackageInstall(Case):
    binary = TESTKEY_BINARY

    def fresh(self, package, os_release="debian-12"):
        if not GNUPGHOME:
            self.skipTest("no throwaway signing key")
        return self.enrol(agent={"installed": False}, os_release=os_release, package=package)

    def test_missing_agent_is_installed_from_the_signed_package(self):
        self.fresh({"deb": DEB, "deb.sig": sign(DEB)})
        self.assertSucceeded()
        cmds = self.commands()
        dpkg = [c for c in cmds if c.startswith("dpkg ")]
        self.assertEqual(len(dpkg), 1)
        # installed from the private folder in which it was verified
        self.assertRegex(dpkg[0], r"^dpkg -i " + self.case + r"/tmp/ks-installer-\w{6}/amazon-ssm-agent-\d+\.deb$")
        with open(os.path.join(self.case, "installed-package"), "rb") as f:
            self.assertEqual(f.read(), DEB)
        self.assertEqual(cmds[:2], ["snap info amazon-ssm-agent",
                                    "systemctl show -p ActiveState -p LoadState amazon-ssm-agent"])
        self.assertEqual(cmds[3:], systemd_sequence())
        self.assertEqual(len(self.log("Trying to install SSM agent...")), 1)
        paths = [r["path"] for r in self.jsonl("publisher")]
        arch = sandbox.package_arch(self.binary)
        self.assertIn(arch, ("amd64", "arm64"))
        self.assertIn(f"/SSMAgent/latest/debian_{arch}/amazon-ssm-agent.deb", paths)
        self.assertNoSecrets()

    def test_rpm_machine_installs_the_verified_file(self):
        if not GNUPGHOME:
            self.skipTest("no throwaway signing key")
        self.enrol(agent={"installed": False}, os_release="rhel-9",
                   package={"rpm": DEB, "rpm.sig": sign(DEB)})
        self.assertSucceeded()
        rpm = [c for c in self.commands() if c.startswith("rpm ")]
        self.assertEqual(len(rpm), 1)
        self.assertRegex(rpm[0], r"^rpm -i " + self.case + r"/tmp/ks-installer-\w{6}/amazon-ssm-agent-\d+\.rpm$")
        self.assertNoSecrets()

    def assertRefused(self):
        self.assertEqual(self.r["rc"], 1)
        self.assertFalse([c for c in self.commands() if c.startswith("dpkg")], "an unverified package was installed")
        self.assertFalse(os.path.exists(os.path.join(self.case, "installed-package")))
        self.assertEqual(self.api("/register_machine"), [])
        self.assertEqual(os.listdir(os.path.join(self.case, "tmp")), [])

    def test_tampered_package_is_refused(self):
        self.fresh({"deb": DEB + b"x", "deb.sig": sign(DEB)})
        self.assertRefused()

    def test_package_signed_by_another_key_is_refused(self):
        self.fresh({"deb": DEB, "deb.sig": sign(DEB, TLS["other_gnupg"])})
        self.assertRefused()

    def test_error_page_instead_of_package_is_refused(self):
        self.fresh({})  # the publisher host answers 404 with an HTML page
        self.assertRefused()
        # reported as what it is: no signature fetched, no signature check
        arch = sandbox.package_arch(self.binary)
        url = f"https://{sandbox.PUBLISHER_HOST}/SSMAgent/latest/debian_{arch}/amazon-ssm-agent.deb"
        self.assertEqual(self.r["stderr"].splitlines()[-1],
                         f"downloading {url}: the server answered with HTTP status 404")
        self.assertEqual([r["path"] for r in self.jsonl("publisher")], [f"/SSMAgent/latest/debian_{arch}/amazon-ssm-agent.deb"])

    def test_another_group_ending_leaves_this_groups_signing_agent_running(self):
        # ctest runs the groups side by side: one that ends while this one signs must not end
        # the gpg-agent this one signs with
        if not GNUPGHOME:
            self.skipTest("no throwaway signing key")
        sign(DEB)
        other = ("import test_e2e; test_e2e.setUpModule(); test_e2e.sign(b'another group'); "
                 "test_e2e.tearDownModule()")
        subprocess.run([sys.executable, "-c", other], check=True, capture_output=True,
                       cwd=os.path.dirname(os.path.realpath(__file__)))
        pid = subprocess.run(["gpg-connect-agent", "--homedir", signing_home(), "--no-autostart", "GETINFO pid", "/bye"],
                             capture_output=True, text=True)
        self.assertRegex(pid.stdout, r"(?m)^D \d+$", "this group's agent was ended: " + pid.stderr)

    def test_unsupported_linux(self):
        self.enrol(agent={"installed": False}, os_release="alpine-3.23", omit=["dpkg", "rpm"])
        self.assertFailed("Unsupported Linux type")
        self.assertEqual(len(self.log("Trying to install SSM agent...")), 1)
        self.assertEqual(self.jsonl("publisher"), [])


class Discovery(Case):
    def test_off_cloud_warns_and_registers_as_other(self):
        self.enrol()
        self.assertSucceeded()
        warn = self.log("Error occurred during fetching instance metadata")
        self.assertEqual(len(warn), 1)
        self.assertEqual(warn[0]["level"], "warning")
        self.assertTrue(warn[0]["error"].startswith("[getting AWS metadata: failed to send AWS request: "), warn[0]["error"])
        self.assertIn("getting Azure metadata: failed to send request to Azure endpoint", warn[0]["error"])
        self.assertIn("getting GCP metadata: ", warn[0]["error"])
        body = self.registration_body()
        self.assertEqual(body["provider"], "Other")
        self.assertEqual(body["vmname"], "web-01.example.internal")
        self.assertNotIn("metadata", body)
        self.assertNotIn("azure_info", body)

    def test_aws_instance(self):
        self.enrol(provider="aws")
        self.assertSucceeded()
        self.assertEqual(self.log("Error occurred during fetching instance metadata"), [])
        body = self.registration_body()
        self.assertEqual(body["provider"], "AWS")
        self.assertEqual(body["vmname"], "ip-172-31-16-25.ec2.internal")
        md = {m["key"]: m["value"] for m in body["metadata"]}
        self.assertEqual(md["aws:instance_id"], "i-0123456789abcdef0")
        self.assertEqual(md["aws:account_id"], "123456789012")
        self.assertEqual(md["aws:name"], "ip-172-31-16-25.ec2.internal")
        self.assertTrue(all(r["path"].startswith("/latest/") for r in self.jsonl("metadata")))

    def test_aws_instance_that_requires_tokens(self):
        self.enrol(provider="aws-v2")
        self.assertSucceeded()
        reqs = self.jsonl("metadata")
        self.assertEqual([(r["method"], r["path"]) for r in reqs][-3:], [
            ("PUT", "/latest/api/token"), ("GET", "/latest/dynamic/instance-identity/document"),
            ("GET", "/latest/meta-data/hostname")])
        self.assertEqual(self.registration_body()["provider"], "AWS")

    def test_azure_instance_with_subscription_override(self):
        self.enrol(provider="azure", args=[API_KEY, "--azure-subscription-name", "Prod subscription"])
        self.assertSucceeded()
        body = self.registration_body()
        self.assertEqual(body["provider"], "Azure")
        az = body["azure_info"]
        self.assertEqual(az["subscription_name"], "Prod subscription")
        self.assertEqual(az["subscription_id"], "01234567-89ab-4cde-8f01-23456789abcd")
        md = {m["key"]: m["value"] for m in body["metadata"]}
        self.assertEqual(md["azure:subscription_name"], "Prod subscription")
        self.assertEqual(md["azure:distribution"], "0001-com-ubuntu-server-jammy")
        azure = [r for r in self.jsonl("metadata") if r["path"].startswith("/metadata/instance")]
        self.assertEqual(azure[0]["path"], "/metadata/instance?api-version=2021-02-01&format=json")

    def test_gcp_instance(self):
        self.enrol(provider="gcp")
        self.assertSucceeded()
        body = self.registration_body()
        self.assertEqual(body["provider"], "GCP")
        md = {m["key"]: m["value"] for m in body["metadata"]}
        self.assertEqual(md["gcp:zone"], "us-central1-a")
        self.assertEqual(md["gcp:image"], "debian-12-bookworm-v20240515")
        self.assertEqual(md["gcp:project_id"], "my-sample-project-123")

    def test_deeply_nested_aws_document_is_a_failed_discovery(self):
        self.enrol(provider="aws", aws_document='{"iam_role": ' + nested() + ', "region": "eu-west-1"}')
        self.assertSucceeded()
        warn = self.log("Error occurred during fetching instance metadata")
        self.assertEqual(len(warn), 1)
        self.assertIn("getting AWS metadata: failed to unmarshall metadata: invalid JSON: nested deeper than 512 levels",
                      warn[0]["error"])
        self.assertEqual(self.registration_body()["provider"], "Other")

    def test_named_provider_is_not_discovered(self):
        self.enrol(provider="aws", args=[API_KEY, "--provider", "IBM"])
        self.assertSucceeded()
        self.assertEqual(self.jsonl("metadata"), [])
        self.assertEqual(self.registration_body()["provider"], "IBM")

    def test_provider_in_wrong_case_is_sent_empty(self):
        self.enrol(args=[API_KEY, "--provider", "aws"])
        self.assertSucceeded()
        warn = self.log("Error occurred during fetching instance metadata")
        self.assertEqual(warn[0]["error"], "invalid provider")
        self.assertEqual(self.registration_body()["provider"], "")

    def test_no_name_anywhere_sends_empty_vmname(self):
        self.enrol(hostname=None)
        self.assertSucceeded(stderr="hostname: failed\n")  # the command's own error output passes through
        self.assertEqual(self.registration_body()["vmname"], "")


class Flags(Case):
    def test_flags_shape_the_request(self):
        self.enrol(args=["--description=", API_KEY, "plan-a", "--allow-reboot", "plan-b", "plan-a",
                         "--reboot-policy", "SOMETIMES", "--machine-name", "db-7",
                         "--metadata", "team=ops,aws:region=mine", "--provider", "Other",
                         "--azure-resource-group-name", "rg-1"])
        self.assertSucceeded()
        body = self.registration_body()
        self.assertEqual(list(body), ["machine_id", "plans", "provider", "vmname", "iam_role", "proxy_iam_role",
                                      "description", "region", "allow_reboot", "reboot_policy", "azure_info",
                                      "metadata"])
        self.assertEqual(body["plans"], ["plan-a", "plan-b", "plan-a"])
        self.assertEqual(body["description"], "")
        self.assertIs(body["allow_reboot"], True)
        self.assertEqual(body["reboot_policy"], "SOMETIMES")
        self.assertEqual(body["vmname"], "db-7")
        self.assertEqual(body["region"], "eu-west-1")
        self.assertEqual(body["azure_info"], {"resource_group_name": "rg-1"})
        self.assertEqual(sorted((m["key"], m["value"]) for m in body["metadata"]),
                         [("aws:region", "mine"), ("azure:resource_group_name", "rg-1"), ("team", "ops")])
        self.assertIn("hostname", self.commands())  # the host name is read even when a name is given

    def test_defaults_leave_optional_members_out(self):
        self.enrol(args=[API_KEY, "--provider", "IBM"])
        self.assertSucceeded()
        body = self.registration_body()
        self.assertEqual(list(body), ["machine_id", "provider", "vmname", "iam_role", "proxy_iam_role", "region",
                                      "allow_reboot"])
        self.assertIs(body["allow_reboot"], False)

    def test_service_headers(self):
        self.enrol(args=[API_KEY, "--provider", "Other"])
        self.assertSucceeded()
        for req in self.jsonl("api"):
            headers = dict(req["headers"])
            self.assertEqual(headers["Authorization"], API_KEY)
            self.assertEqual(headers["Content-Type"], "application/json")
            self.assertIn("X-Kestrune-Request-ID", req["raw_header_names"])
            self.assertRegex(headers["X-Kestrune-Request-ID"], r"^KS-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")

    def test_empty_reply_message_prints_empty_line(self):
        self.enrol(register_reply={})
        self.assertSucceeded(message="")


class Proxy(Case):
    def test_proxy_flags_reach_drop_in_children_and_service_calls_but_not_metadata(self):
        proxy = f"http://ops:{PROXY_PASSWORD}@127.0.0.1:{sandbox.PROXY_PORT}"
        self.enrol(proxy=True, provider="aws", api_url=f"http://{sandbox.API_HOST}:{sandbox.API_PORT}/prod",
                   args=[API_KEY, "--http-proxy", proxy, "--https-proxy", proxy, "--no-proxy", "localhost,.internal"],
                   snapshot_processes=True)
        self.assertSucceeded()
        # While the program runs, its command line shows neither the key nor the proxy password.
        # (Under a user-mode emulator the kernel shows the emulator's own copy of the arguments,
        # which the emulated program cannot reach: there only the other processes are checked.)
        emulated = sandbox.emulated(self.binary)
        for call in self.calls():
            own = [p["cmdline"] for p in call["processes"] if p["net"] == call["net"]]
            installer = [c for c in own if "--https-proxy" in c]
            self.assertEqual(len(installer), 1, call["argv"])
            if emulated:
                own.remove(installer[0])
            else:
                self.assertIn(f"http://ops:{'x' * len(PROXY_PASSWORD)}@127.0.0.1", installer[0])
            self.assertEqual([c for c in own if API_KEY in c or PROXY_PASSWORD in c], [], call["argv"])
        # systemd sees exactly the operator's text; "%" is doubled so systemd does not expand it
        self.assertEqual(self.dropin(), "[Service]\n"
                         f'Environment="http_proxy={proxy.replace("%", "%%")}"\n'
                         f'Environment="https_proxy={proxy.replace("%", "%%")}"\n'
                         'Environment="no_proxy=localhost,.internal"\n')
        for call in self.calls():
            self.assertEqual(call["env"].get("HTTP_PROXY"), proxy)
            self.assertEqual(call["env"].get("HTTPS_PROXY"), proxy)
            self.assertEqual(call["env"].get("NO_PROXY"), "localhost,.internal")
        targets = [p["target"] for p in self.jsonl("proxy")]
        self.assertTrue(any(sandbox.API_HOST in t for t in targets), targets)
        self.assertFalse(any(sandbox.METADATA_IP in t or "metadata.google" in t for t in targets), targets)
        self.assertTrue(self.jsonl("metadata"))
        dbg = self.log("proxy set successfully in systemd config")
        self.assertEqual(dbg[0]["proxy_config"]["HTTPProxy"], f"http://ops:********@127.0.0.1:{sandbox.PROXY_PORT}")
        self.assertNoSecrets(PROXY_PASSWORD)

    def test_snap_agent_gets_the_drop_in_under_its_own_unit_too(self):
        # A snap's daemon runs as snap.amazon-ssm-agent.amazon-ssm-agent.service and never reads
        # amazon-ssm-agent.service.d: the same file is written for its own unit, before the reload.
        proxy = f"http://ops:{PROXY_PASSWORD}@127.0.0.1:{sandbox.PROXY_PORT}"
        self.enrol(agent={"installed": True, "form": "snap", "running": True},
                   args=[API_KEY, "--https-proxy", proxy, "--no-proxy", "localhost"])
        self.assertSucceeded()
        content = ("[Service]\n\n"
                   f'Environment="https_proxy={proxy.replace("%", "%%")}"\n'
                   'Environment="no_proxy=localhost"\n')
        dropins = self.r["dropins"]
        self.assertEqual(sorted(dropins), ["amazon-ssm-agent.service", SNAP_UNIT])
        for unit in dropins.values():
            self.assertEqual(unit["list"], ["proxy-override.conf"])
            self.assertEqual(base64.b64decode(unit["content"]).decode(), content)
            self.assertEqual((unit["mode"], unit["dir_mode"]), (0o640, 0o750))
        cmds = self.commands()
        self.assertEqual(cmds.count("systemctl daemon-reload"), 1)
        self.assertLess(cmds.index("systemctl daemon-reload"), cmds.index("snap start amazon-ssm-agent"))
        dbg = self.log("proxy set successfully in systemd config")
        self.assertEqual(sorted(e["filename"] for e in dbg),
                         ["/etc/systemd/system/amazon-ssm-agent.service.d/proxy-override.conf",
                          f"/etc/systemd/system/{SNAP_UNIT}.d/proxy-override.conf"])
        for e in dbg:
            self.assertEqual(e["proxy_config"], {"HTTPProxy": "", "NoProxy": "localhost",
                                                 "HTTPSProxy": f"http://ops:********@127.0.0.1:{sandbox.PROXY_PORT}"})
        self.assertNoSecrets(PROXY_PASSWORD)

    def test_systemd_agent_gets_no_snap_drop_in(self):
        self.enrol(args=[API_KEY, "--https-proxy", "http://127.0.0.1:3128"])
        self.assertSucceeded()
        self.assertEqual(sorted(self.r["dropins"]), ["amazon-ssm-agent.service"])
        self.assertEqual(len(self.log("proxy set successfully in systemd config")), 1)

    def test_proxy_value_with_line_break_is_refused_before_any_change(self):
        self.enrol(args=[API_KEY, "--http-proxy", "http://p:3128\nExecStartPre=/bin/sh -c id"])
        self.assertEqual(self.r["rc"], 1)
        self.assertEqual(self.calls(), [])
        self.assertEqual(self.jsonl("api"), [])
        self.assertNotIn("dropin", self.r)


class ServiceFailures(Case):
    def test_gateway_timeouts_are_retried_then_reported(self):
        self.enrol(register_statuses=[504, 504, 504], args=[API_KEY, "--provider", "Other"])
        self.assertFailed("Failed to create new resource: API error: gateway timeout")
        reqs = self.api("/register_machine")
        self.assertEqual(len(reqs), 3)
        self.assertEqual(len({dict(r["headers"])["X-Kestrune-Request-ID"] for r in reqs}), 1)
        self.assertEqual(len({r["body"] for r in reqs}), 1)
        retries = self.log("Retrying API call after delay")
        self.assertEqual([(e["retry_attempt"], e["delay_seconds"]) for e in retries], [(1, 0.5), (2, 1)])
        self.assertNoSecrets()

    def test_conflict_reports_item_already_exists(self):
        self.enrol(register_statuses=[409], args=[API_KEY, "--provider", "Other"])
        self.assertFailed("item already exists")
        err = self.log("Failed to create new resource - item already exists")
        self.assertEqual(err[0]["level"], "error")

    def test_server_error_body_is_the_message(self):
        self.enrol(register_statuses=[500], args=[API_KEY, "--provider", "Other"])
        self.assertFailed("Failed to create new resource: API error: oops")

    def test_failed_configuration_call_leaves_the_agent_alone(self):
        self.enrol(config_statuses=[500])
        self.assertFailed("Failed to load resource: API error: config failed")
        self.assertEqual(self.calls(), [])
        self.assertNotIn("dropin", self.r)

    def test_gateway_timeout_then_success(self):
        self.enrol(config_statuses=[504], args=[API_KEY, "--provider", "Other"])
        self.assertSucceeded()
        self.assertEqual(len(self.api("/machine_config")), 2)

    def test_deeply_nested_configuration_reply_leaves_the_agent_alone(self):
        self.enrol(config='{"iam_role": ' + nested() + ', "activation": {"code": "ActivationCodeSecret0123"}}')
        self.assertFailed("Failed to decode GET response: decode error: invalid JSON: nested deeper than 512 levels")
        self.assertEqual(self.calls(), [])
        self.assertNotIn("dropin", self.r)

    def test_nul_in_the_activation_is_refused_before_any_change(self):
        good = DEFAULT_ACTIVATION
        for i, member in enumerate(("id", "region", "code")):
            with self.subTest(member=member):
                if i > 0:
                    self.tearDown()
                    self.setUp()
                act = dict(good, **{member: good[member][:10] + "\0" + good[member][10:]})
                self.enrol(agent={"installed": True, "form": "systemd", "running": True},
                           config={"iam_role": "ks-hybrid-role", "proxy_iam_role": "ks-proxy-role", "activation": act})
                self.assertFailed(f"The activation {member} from the service contains a NUL byte, which is not allowed")
                self.assertEqual(self.calls(), [])
                self.assertEqual(self.api("/register_machine"), [])
                self.assertNotIn("dropin", self.r)
                output = self.r["stdout"] + self.r["stderr"]
                self.assertNotIn(CODE[:10], output)
                self.assertNotIn(CODE[10:], output)

    def test_wide_replies_are_read(self):
        # Objects of 115,000 members each, within the 1 MiB reply limit; reading them once took a
        # time growing with the square of the member count (half a minute each). The timeout
        # ends a run that is still reading.
        digits = "0123456789abcdefghijklmnopqrstuvwxyz"

        def wide(record):
            names = ("".join(digits[i // 36 ** k % 36] for k in range(4)) for i in range(115_000))
            text = "{" + ",".join(f'"{n}":0' for n in names) + "," + json.dumps(record)[1:]
            self.assertLess(len(text), 1 << 20)
            return text
        config = dict(sandbox.DEFAULT["config"])
        self.enrol(config=wide(config), register_reply=wide({"message": "Machine registered successfully"}),
                   args=[API_KEY, "--provider", "Other"], timeout=30)
        self.assertSucceeded()

    def test_deeply_nested_registration_reply_is_a_decode_error(self):
        self.enrol(register_reply='{"message": ' + nested() + '}', args=[API_KEY, "--provider", "Other"])
        self.assertFailed("Failed to decode POST response: decode error: invalid JSON: nested deeper than 512 levels")
        self.assertEqual(len(self.api("/register_machine")), 1)


class Interruptions(Case):
    """SIGINT, SIGTERM and SIGHUP while the run has the agent stopped, or while it downloads: the
    agent that ran runs again, no temporary file is left, and the run ends by that signal."""
    STOPPED_STEPS = ("systemctl stop", "amazon-ssm-agent -register", "systemctl daemon-reload", "systemctl start")

    def agent_state(self):
        with open(os.path.join(self.case, "state.json")) as f:
            return json.load(f)

    def each(self, cases, check):
        # a case folder of its own for each, and setUp's back for tearDown to remove (it was left
        # behind, empty, by every such test)
        outer = self.case
        for kwargs in cases:
            with self.subTest(**{k: v for k, v in kwargs.items() if k != "scenario"}):
                self.case = tempfile.mkdtemp(prefix="ks-e2e-")
                try:
                    self.enrol(**kwargs["scenario"])
                    check(kwargs)
                finally:
                    shutil.rmtree(self.case, ignore_errors=True)
                    self.case = outer

    def test_each_signal_at_each_step_with_the_agent_stopped(self):
        import signal as sig

        def check(c):
            self.assertEqual(self.r["rc"], -getattr(sig, "SIG" + c["signal"]), self.r["stderr"])
            self.assertTrue(self.agent_state()["running"], self.commands())
            self.assertEqual(self.commands()[-1], "systemctl start amazon-ssm-agent")
            self.assertEqual(self.api("/register_machine"), [])
            self.assertIn(self.r.get("dropin_dir_list", []), ([], ["proxy-override.conf"]))
            self.assertNoSecrets()

        self.each([{"signal": s, "step": step,
                    "scenario": {"agent": {"installed": True, "form": "systemd", "running": True},
                                 "signal_at": {step: s}}}
                   for s in ("INT", "TERM", "HUP") for step in self.STOPPED_STEPS], check)

    def test_agent_that_was_stopped_stays_stopped(self):
        import signal as sig
        self.enrol(signal_at={"amazon-ssm-agent -register": "TERM"})
        self.assertEqual(self.r["rc"], -sig.SIGTERM)
        self.assertFalse(self.agent_state()["running"])
        self.assertNotIn("systemctl start amazon-ssm-agent", self.commands())

    def test_each_signal_during_the_package_download(self):
        import signal as sig
        if not GNUPGHOME:
            self.skipTest("no throwaway signing key")
        self.binary = TESTKEY_BINARY
        package = {"deb": DEB * 64, "deb.sig": sign(DEB * 64)}

        def check(c):
            self.assertEqual(self.r["rc"], -getattr(sig, "SIG" + c["signal"]), self.r["stderr"])
            self.assertFalse([x for x in self.commands() if x.startswith("dpkg")])
            self.assertTrue(self.jsonl("publisher"))
            # enrol() found TMPDIR empty: no package file and no private folder left

        self.each([{"signal": s, "scenario": {"agent": {"installed": False}, "package": package,
                                              "publisher_signal": s}}
                   for s in ("INT", "TERM", "HUP")], check)

    def test_quit_is_handled_like_an_interruption(self):
        import signal as sig

        def check(c):
            self.assertEqual(self.r["rc"], -sig.SIGQUIT, self.r["stderr"])
            self.assertTrue(self.agent_state()["running"], self.commands())
            self.assertEqual(self.commands()[-1], "systemctl start amazon-ssm-agent")
            # enrol() found TMPDIR (the working directory) empty: no core dump either

        self.each([{"step": step, "scenario": {"agent": {"installed": True, "form": "systemd", "running": True},
                                               "signal_at": {step: "QUIT"}, "core_limit": True}}
                   for step in ("systemctl stop", "amazon-ssm-agent -register")], check)

    def test_a_crash_or_an_abort_leaves_no_core_dump(self):
        # The run's memory holds the API key, the activation code and proxy passwords. The core
        # limit is lifted for the run, and the kernel would write the core into its working
        # directory (TMPDIR), which enrol() finds empty.
        import signal as sig
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        if pattern.startswith("|") or "/" in pattern:
            self.skipTest(f"cores go to {pattern!r} here, not to the crashing program's working directory")

        def check(c):
            self.assertEqual(self.r["rc"], -getattr(sig, "SIG" + c["signal"]), self.r["stderr"])

        # (A build with AddressSanitizer would catch SEGV and BUS itself and end with status 1.)
        self.each([{"signal": s, "scenario": {"agent": {"installed": True, "form": "systemd", "running": True},
                                              "args": ["ApiKeySecret-0123456789abcdef", "--http-proxy",
                                                       "http://ops:ProxyPassword0123@127.0.0.1:3128"],
                                              "env": {"ASAN_OPTIONS": "handle_segv=0:handle_sigbus=0:handle_abort=0"},
                                              "signal_at": {"amazon-ssm-agent -register": s}, "core_limit": True}}
                   for s in ("SEGV", "ABRT", "BUS")], check)

    def test_second_signal_ends_a_program_that_ignores_the_first(self):
        # `systemctl stop` hangs, deaf to SIGTERM and SIGINT; the operator (or a fleet tool's
        # time-out) sends SIGTERM, then SIGINT. The second ends it, and the agent is started again.
        import signal as sig
        # The second comes two seconds later: a second request, not a copy of the first.
        self.enrol(agent={"installed": True, "form": "systemd", "running": True},
                   hang_at={"systemctl stop": ["TERM", 2, "INT"]}, track_orphans=True, timeout=60)
        self.assertEqual(self.r["rc"], -sig.SIGTERM, self.r["stderr"])
        self.assertEqual(self.commands()[-1], "systemctl start amazon-ssm-agent")
        self.assertTrue(self.agent_state()["running"])
        self.assertEqual(self.r["orphans"], [])
        self.assertNoSecrets()

    def test_one_request_sent_twice_lets_a_stop_end_in_good_order(self):
        # `systemctl stop` takes 1.5 s to end after SIGTERM. What reaches the run meanwhile is no
        # second request: the same SIGTERM twice (GNU timeout sends it to the program and to its
        # own process group: the real one is used here), or a hang-up the run was started to
        # ignore (nohup). The stop ends in good order and the agent is started again.
        import signal as sig
        timeout = shutil.which("timeout")

        def check(c):
            self.assertEqual(self.r["rc"], c["rc"], self.r["stderr"])
            with open(os.path.join(self.case, "lingered")) as f:
                self.assertEqual(f.read(), "systemctl stop ended\n", "the stop was killed half-way")
            self.assertEqual(self.commands()[-1], "systemctl start amazon-ssm-agent")
            self.assertTrue(self.agent_state()["running"])

        running = {"installed": True, "form": "systemd", "running": True}
        self.each([
            {"name": "SIGTERM twice", "rc": -sig.SIGTERM,
             "scenario": {"agent": running, "linger_at": {"systemctl stop": ["TERM", 0.05, "TERM"]}}},
            {"name": "GNU timeout expires", "rc": 124,
             "scenario": {"agent": running, "wrap": [timeout, "600"], "linger_at": {"systemctl stop": ["EXPIRE"]}}},
            {"name": "nohup: SIGTERM, a hang-up 0.4 s later", "rc": -sig.SIGTERM,
             "scenario": {"agent": running, "ignore_signals": ["HUP"],
                          "linger_at": {"systemctl stop": ["TERM", 0.4, "HUP"]}}},
        ], check)

    def test_a_run_killed_outright_takes_its_program_with_it(self):
        # `timeout -k 1 ...` expires while `systemctl stop` hangs, deaf to SIGTERM: a second later
        # it kills the run (SIGKILL), which cannot clean up. The hung stop must not run on unwatched.
        timeout = shutil.which("timeout")
        self.enrol(agent={"installed": True, "form": "systemd", "running": True}, wrap=[timeout, "-k", "1", "600"],
                   hang_at={"systemctl stop": ["EXPIRE"]}, track_orphans=True, timeout=60)
        self.assertIn(self.r["rc"], (-9, 137), self.r["stderr"])
        self.assertEqual(self.commands()[-1], "systemctl stop amazon-ssm-agent")
        self.assertEqual(self.r["orphans"], [])

    def test_restart_that_hangs_is_ended_and_logged(self):
        import signal as sig
        self.enrol(agent={"installed": True, "form": "systemd", "running": True},
                   signal_at={"amazon-ssm-agent -register": "TERM"}, hang_at={"systemctl start": []},
                   track_orphans=True, timeout=150)
        self.assertEqual(self.r["rc"], -sig.SIGTERM, self.r["stderr"])
        self.assertEqual(self.commands()[-1], "systemctl start amazon-ssm-agent")
        late = self.log('Starting the agent again did not end within 90 s and was stopped: '
                        'run "systemctl start amazon-ssm-agent" yourself')
        self.assertEqual(len(late), 1, self.r["stdout"])
        self.assertEqual(late[0]["level"], "error")
        # the moment it was written: the bound after the signal (the line was made, with an older
        # time, when the restart was armed)
        import datetime
        signalled = [c["time"] for c in self.calls() if c["argv"][:2] == ["amazon-ssm-agent", "-register"]]
        written = datetime.datetime.fromisoformat(late[0]["time"]).timestamp()
        self.assertGreaterEqual(written, int(signalled[0]) + 90, late[0]["time"])
        self.assertEqual(self.r["orphans"], [])

    def test_restart_gets_standard_descriptors_only(self):
        # The caller left a descriptor open (no close-on-exec): no program the run starts gets it,
        # the restart included.
        import signal as sig
        self.enrol(agent={"installed": True, "form": "systemd", "running": True}, inherited_fd=True,
                   signal_at={"amazon-ssm-agent -register": "TERM"})
        self.assertEqual(self.r["rc"], -sig.SIGTERM, self.r["stderr"])
        self.assertEqual(self.commands()[-1], "systemctl start amazon-ssm-agent")
        self.assertEqual({" ".join(c["argv"]): c["fds"] for c in self.calls() if c["fds"]}, {})

    def test_hangup_under_nohup_ends_no_step(self):
        # nohup, then the SSH session drops while the agent registers: the hangup reaches the run
        # and the registration, and both go on.
        self.enrol(agent={"installed": True, "form": "systemd", "running": True}, ignore_signals=["HUP"],
                   hangup_at=["amazon-ssm-agent -register"])
        if sandbox.emulated(self.binary):
            # qemu-user catches SIGHUP itself even when the emulated program ignores it, and
            # execve resets a caught signal to its default: the programs the run starts do not
            # inherit the ignored hangup there (they do on the machine itself). The run still
            # ignores it and reports the registration's end.
            self.assertEqual(self.r["rc"], 1, self.r["stderr"])
            self.assertEqual(self.r["stderr"].splitlines()[0], "Error: signal: hangup")
            return
        self.assertSucceeded()
        self.assertTrue(self.agent_state()["running"])
        self.assertEqual(self.commands(), systemd_sequence(stop=True))

    def test_run_started_with_sigchld_ignored(self):
        self.enrol(agent={"installed": True, "form": "systemd", "running": True}, ignore_signals=["CHLD"])
        self.assertSucceeded()
        self.assertEqual(self.commands(), systemd_sequence(stop=True))

    def test_signal_during_the_signature_check_leaves_nothing(self):
        import signal as sig
        if not GNUPGHOME:
            self.skipTest("no throwaway signing key")
        self.binary = TESTKEY_BINARY
        package = {"deb": DEB, "deb.sig": sign(DEB)}

        def check(c):
            self.assertEqual(self.r["rc"], -getattr(sig, "SIG" + c["signal"]), self.r["stderr"])
            self.assertIn("gpgv", [x.split()[0] for x in self.commands()])
            self.assertFalse([x for x in self.commands() if x.startswith("dpkg")])
            # enrol() found TMPDIR empty: the keyring gpgv read is gone with its folder

        self.each([{"signal": s, "scenario": {"agent": {"installed": False}, "package": package,
                                              "fake_tools": ["gpgv"], "signal_at": {"gpgv --homedir": s}}}
                   for s in ("TERM", "INT")], check)

    def test_child_writing_on_after_the_signal_does_not_hang_the_run(self):
        import signal as sig
        # `systemctl show` survives the SIGTERM passed on and writes 1 MiB into its captured
        # output; the run must not wait for it forever (the timeout ends a hung run).
        self.enrol(agent={"installed": True, "form": "systemd", "running": True},
                   flood_at={"systemctl show": "TERM"}, timeout=30)
        self.assertEqual(self.r["rc"], -sig.SIGTERM, self.r["stderr"])
        self.assertEqual(self.commands()[-1], "systemctl show -p ActiveState -p LoadState amazon-ssm-agent")
        self.assertTrue(self.agent_state()["running"])


class LocalHardening(Case):
    def test_closed_stdout_does_not_change_the_outcome(self):
        self.enrol(agent={"installed": True, "form": "systemd", "running": True}, stdout_closed=True)
        self.assertEqual(self.r["rc"], 0, self.r["stderr"])
        self.assertEqual(self.r["stderr"], "")
        self.assertEqual(self.commands(), systemd_sequence(stop=True))
        self.assertEqual(len(self.api("/register_machine")), 1)

    def test_two_concurrent_runs_enrol_once(self):
        # The second run waits for the first, then finds the agent registered and reuses it.
        self.enrol(concurrent=2, args=[API_KEY, "--provider", "Other"])
        rcs = sorted(r["rc"] for r in self.r["runs"])
        self.assertEqual(rcs, [0, 0], self.r["runs"])
        waited = [r for r in self.r["runs"] if "Waiting for another ks-installer run on this machine to finish "
                  "(it holds /run/ks-installer.lock)" in r["stdout"]]
        self.assertEqual(len(waited), 1, self.r["runs"])
        registers = [c for c in self.commands() if " -register " in c]
        self.assertEqual(len(registers), 1)
        self.assertEqual(len(self.api("/register_machine")), 2)
        self.assertEqual(len(self.api("/machine_config")), 2)

    def test_drop_in_write_on_a_full_file_system_keeps_the_old_file(self):
        old = '[Service]\nEnvironment="http_proxy=http://old-proxy:3128"\n\n\n'
        # the new content needs more room than the old file frees: written in place, it would be cut
        self.enrol(systemd_tmpfs_kb=16, existing_dropin=old,
                   args=[API_KEY, "--http-proxy", "http://new-proxy.example.internal:3128",
                         "--no-proxy", ",".join(f"host-{i}.example.internal" for i in range(300))])
        self.assertEqual(self.r["rc"], 1)
        err = self.r["stderr"].splitlines()[-1]
        self.assertTrue(err.startswith("executing systemd configuration template: write "), err)
        self.assertTrue(err.endswith(": No space left on device"), err)
        self.assertEqual(self.dropin(), old)
        self.assertEqual(self.r["dropin_dir_list"], ["proxy-override.conf"])
        self.assertNotIn("systemctl daemon-reload", self.commands())

    def test_drop_in_with_a_password_is_closed_to_others(self):
        proxy = f"http://ops:{PROXY_PASSWORD}@127.0.0.1:{sandbox.PROXY_PORT}"
        os.makedirs(os.path.join(self.case, "systemd", sandbox.DROPIN_DIR), mode=0o777)
        os.chmod(os.path.join(self.case, "systemd", sandbox.DROPIN_DIR), 0o777)
        path = os.path.join(self.case, "systemd", sandbox.DROPIN_DIR, "proxy-override.conf")
        with open(path, "w") as f:
            f.write("[Service]\n\n\n\n")
        os.chmod(path, 0o666)
        self.enrol(proxy=True, args=[API_KEY, "--https-proxy", proxy, "--provider", "Other"])
        self.assertSucceeded()
        self.assertEqual(self.r["dropin_mode"], 0o640)
        self.assertEqual(self.r["dropin_dir_mode"], 0o750)

    def test_control_characters_from_the_service_reach_the_terminal_escaped(self):
        self.enrol(register_reply={"message": "Registered\x1b]0;owned\x07 \x1b[2J\rdone \u009b31m"},
                   args=[API_KEY, "--provider", "Other"])
        self.assertSucceeded(message="Registered\\x1b]0;owned\\x07 \\x1b[2J\\rdone \\u009b31m")
        self.assertNotIn("\x1b", self.r["stdout"])

    def test_control_characters_in_an_error_body_reach_the_terminal_escaped(self):
        self.enrol(register_statuses=[500], register_error_body="bad\x1b[2J\r\nnews",
                   args=[API_KEY, "--provider", "Other"])
        self.assertFailed("Failed to create new resource: API error: bad\\x1b[2J\\r\\nnews")
        self.assertNotIn("\x1b", self.r["stderr"])

    def test_refused_switch_value_names_the_long_form(self):
        self.enrol(args=["--help=maybe"])
        self.assertEqual(self.r["rc"], 1)
        self.assertTrue(self.r["stderr"].startswith('Error: invalid argument "maybe" for "--help" flag: '),
                        self.r["stderr"])


class Replies(Case):
    """Replies that arrive broken or hostile: cut short, reset, huge, redirected elsewhere."""
    REGISTER_URL = f"http://127.0.0.1:{sandbox.API_PORT}/prod/register_machine"
    CONFIG_URL = f"http://127.0.0.1:{sandbox.API_PORT}/prod/machine_config"
    DOC = "/latest/dynamic/instance-identity/document"

    def freshCase(self, i):
        """An empty case folder for the i-th sub-case."""
        if i > 0:
            self.tearDown()
            self.setUp()

    def assertFailedWith(self, prefix):
        """Like assertFailed, for a text of which only the start is known (libcurl's wording follows)."""
        self.assertEqual(self.r["rc"], 1, self.r["stdout"])
        err = self.r["stderr"].splitlines()
        self.assertTrue(err and err[-1].startswith(prefix), self.r["stderr"])
        self.assertIn("Error: " + err[-1], err)

    def test_registration_answered_then_cut_or_reset_is_sent_once(self):
        for i, (end, why) in enumerate((("close", "transfer closed with "),
                                        ("reset", "Recv failure: Connection reset by peer"))):
            with self.subTest(end=end):
                self.freshCase(i)
                self.enrol(register_statuses=[{"status": 200, "cut": 10, "end": end}],
                           args=[API_KEY, "--provider", "Other"])
                self.assertFailedWith(f'Failed to decode POST response: read error: Post "{self.REGISTER_URL}": {why}')
                self.assertEqual(len(self.api("/register_machine")), 1)
                self.assertEqual(self.log("Retrying API call after delay"), [])
                self.assertNoSecrets()

    def test_cut_short_gateway_timeout_is_retried(self):
        self.enrol(config_statuses=[{"status": 504, "cut": 3}], args=[API_KEY, "--provider", "Other"])
        self.assertSucceeded()
        self.assertEqual(len(self.api("/machine_config")), 2)

    def test_cut_short_server_error_reports_what_was_read(self):
        self.enrol(register_statuses=[{"status": 500, "body": "oops, and the rest never came", "cut": 4}],
                   args=[API_KEY, "--provider", "Other"])
        self.assertFailed("Failed to create new resource: API error: oops")
        self.assertEqual(len(self.api("/register_machine")), 1)

    def test_cut_short_configuration_is_a_read_error(self):
        self.enrol(config_statuses=[{"status": 200, "cut": 20}])
        self.assertFailedWith(f'Failed to decode GET response: read error: Get "{self.CONFIG_URL}": transfer closed with ')
        self.assertEqual(len(self.api("/machine_config")), 1)
        self.assertEqual(self.calls(), [])

    def test_huge_error_body_is_quoted_as_a_short_prefix(self):
        self.enrol(register_statuses=[{"status": 500, "size": 5 * 1024 * 1024}], args=[API_KEY, "--provider", "Other"])
        self.assertFailed("Failed to create new resource: API error: " + "x" * 1024 + "… (cut after 1024 bytes)")
        self.assertLess(len(self.r["stderr"]), 16 * 1024)
        self.assertLess(len(self.r["stdout"]), 16 * 1024)

    def test_metadata_status_is_judged_before_a_cut_short_body(self):
        self.enrol(provider="aws", metadata_replies={self.DOC: {"status": 404, "body": "no such document", "cut": 3}})
        self.assertSucceeded()
        warn = self.log("Error occurred during fetching instance metadata")
        self.assertEqual(len(warn), 1)
        self.assertIn("failed to send request to AWS IMDSv1 endpoint: "
                      "unexpected code received during getting instance metadata - 404", warn[0]["error"])
        self.assertNotIn("failed to read response body", warn[0]["error"])

    def test_huge_metadata_reply_is_refused_within_the_memory_goal(self):
        self.enrol(provider="aws", metadata_replies={self.DOC: {"status": 200, "size": 100 * 1024 * 1024}})
        self.assertSucceeded()
        self.assertLess(self.r["maxrss_kb"], 64 * 1024, "peak RSS above 64 MiB")
        warn = self.log("Error occurred during fetching instance metadata")
        self.assertEqual(len(warn), 1)
        self.assertIn("failed to read response body: ", warn[0]["error"])
        self.assertIn("the reply body is larger than the limit of 262144 bytes", warn[0]["error"])
        self.assertEqual(self.registration_body()["provider"], "Other")

    def test_api_key_goes_only_to_the_origin_of_the_base_url(self):
        api = f"http://{sandbox.API_HOST}:{sandbox.API_PORT}/prod"
        cases = [
            ("same origin", f"http://127.0.0.1:{sandbox.API_PORT}/prod", self.CONFIG_URL, True),
            ("another port", f"http://127.0.0.1:{sandbox.API_PORT}/prod",
             f"http://127.0.0.1:{sandbox.API_ALT_PORT}/prod/machine_config", False),
            ("a sub-domain", api, f"http://{sandbox.API_SUBDOMAIN}:{sandbox.API_PORT}/prod/machine_config", False),
        ]
        for i, (name, base, location, keeps) in enumerate(cases):
            with self.subTest(name):
                self.freshCase(i)
                self.enrol(api_url=base, config_statuses=[{"status": 307, "location": location}],
                           args=[API_KEY, "--provider", "Other"])
                self.assertSucceeded()
                first, second = self.api("/machine_config")[:2]
                self.assertEqual(dict(first["headers"]).get("Authorization"), API_KEY)
                self.assertEqual(dict(second["headers"]).get("Authorization"), API_KEY if keeps else None)

    def test_redirect_from_https_to_plain_http_is_refused(self):
        # The next hop would carry the request in clear (a 307 its body too): nothing is sent there,
        # and the error names both addresses.
        base = f"https://{sandbox.PUBLISHER_HOST}/prod"
        down = f"http://{sandbox.PUBLISHER_HOST}:{sandbox.API_PORT}/prod/machine_config"
        for i, status in enumerate((302, 307)):
            with self.subTest(status):
                self.freshCase(i)
                self.enrol(api_url=base, config_statuses=[{"status": status, "location": down}],
                           args=[API_KEY, "--provider", "Other"])
                self.assertEqual(self.r["rc"], 1, self.r["stdout"])
                self.assertIn(f'Get "{base}/machine_config": refusing the redirect to "{down}": it would leave HTTPS',
                              self.r["stderr"])
                self.assertEqual(len(self.api("/machine_config")), 1)  # the HTTPS request only
                self.assertNoSecrets()


# Enrolments through Debian's squid as a corporate proxy would run it (squid.py): basic
# authentication of a domain account, CONNECT only to 443, TLS inspected with the company's own
# CA, and the service named by a host name only the proxy resolves. Each refused row: the scenario
# (squid.scenario's settings), the words the installer gives today, from the library, and the
# fragments of the diagnosis it appends after them (": SUMMARY; FIX"), which assertCause checks
# when CHECK_CAUSES is on.
CHECK_CAUSES = True
SERVICE = f"https://{squid.SERVICE_HOST}/prod"
WRONG_PASSWORD = "p@ss:w/rd%0"
REFUSED_BY_SQUID = {
    "a wrong password": (
        {"proxy": squid.proxy_url(password=WRONG_PASSWORD)},
        'Get "https://api.corp.test/prod/machine_config": CONNECT tunnel failed, response 407',
        ("asked for authentication (407)",)),
    "no credentials": (
        {"proxy": squid.proxy_url(user=None)},
        'Get "https://api.corp.test/prod/machine_config": CONNECT tunnel failed, response 407',
        ("asked for authentication (407)",)),
    "a port the policy forbids": (
        {"api_url": f"https://{squid.SERVICE_HOST}:8443/prod", "bump": False},
        'Get "https://api.corp.test:8443/prod/machine_config": CONNECT tunnel failed, response 403',
        ("refused the tunnel to api.corp.test:8443 (403)",)),
    "inspection by a CA the machine does not trust": (
        {"trusted": False},
        'Get "https://api.corp.test/prod/machine_config": '
        "SSL certificate problem: self-signed certificate in certificate chain",
        ("Corp Inspection CA", "which this machine does not trust")),
    "a name the proxy cannot resolve": (  # squid 5.7 answers the CONNECT with 500, after dns_timeout
        {"api_url": "https://nowhere.corp.test/prod", "bump": False},
        'Get "https://nowhere.corp.test/prod/machine_config": CONNECT tunnel failed, response 500',
        ()),
    # An inspecting squid answers a refused CONNECT with 200, then gives its error page inside the
    # inspected connection: the installer reads it as the service's own reply.
    "a port the policy forbids, behind inspection": (
        {"api_url": f"https://{squid.SERVICE_HOST}:8443/prod"},
        "API error: <!DOCTYPE html",
        ("refused the tunnel to api.corp.test:8443 (403) (X-Squid-Error: ERR_ACCESS_DENIED",)),
    "a name the proxy cannot resolve, behind inspection": (
        {"api_url": "https://nowhere.corp.test/prod"},
        "API error: <!DOCTYPE html",
        ("refused the tunnel to nowhere.corp.test:443 (", "(X-Squid-Error: ERR_")),
}


class Squid(Case):
    @classmethod
    def setUpClass(cls):
        why = squid.missing()
        if why:
            raise unittest.SkipTest(why)
        if "dir" in TLS:
            # the service's certificate for the name only the proxy resolves, by the machine's CA
            cls.service_cert = squid.server_certificate(os.path.join(TLS["dir"], "ca.crt"),
                                                        os.path.join(TLS["dir"], "ca.key"), TLS["dir"])

    def through_squid(self, **options):
        self.enrol(**squid.scenario(*self.service_cert, args=[API_KEY, "--provider", "Other"], **options))
        # squid and every program it started ended with the run
        self.assertEqual(self.r["squid"]["rc"], 0, self.squid_log("cache.log"))
        self.assertEqual(self.r["squid"]["left_running"], [])
        return self.r

    def squid_log(self, name):
        with open(os.path.join(squid.folder(self.case), name), errors="replace") as f:
            return f.read()

    def access(self):
        """squid's access log: (method, URL, result code/status, user) per request."""
        rows = [line.split() for line in self.squid_log("access.log").splitlines()]
        return [(f[5], f[6], f[3], f[7]) for f in rows if len(f) >= 8 and not f[6].startswith("error:")]

    def assertPasswordsKept(self, *passwords):
        """The proxy password (as typed and percent-encoded) is in no output of the program, in
        nothing squid logged and in nothing that reached the service, nor are the credentials."""
        for password in passwords:
            self.assertNoSecrets(password, squid.quote(password))
            for name in ("access.log", "cache.log", "stderr"):
                self.assertNotIn(password, self.squid_log(name), name)
                self.assertNotIn(squid.quote(password), self.squid_log(name), name)
            credentials = base64.b64encode(f"{squid.USER}:{password}".encode()).decode()
            for req in self.jsonl("api"):
                self.assertNotIn(password, json.dumps(req))
                self.assertNotIn(credentials, json.dumps(req))
        for req in self.jsonl("api"):
            self.assertNotIn("proxy-authorization", [k.lower() for k, _ in req["headers"]])

    def assertCause(self, cause, fragments):
        # ---- the diagnosis after the library's words (": SUMMARY; FIX"), on with CHECK_CAUSES
        if not CHECK_CAUSES:
            return
        for fragment in fragments:
            self.assertIn(fragment, cause)

    def test_inspected_enrolment_through_authenticating_proxy(self):
        self.through_squid()
        self.assertSucceeded()
        self.assertEqual(self.commands(), systemd_sequence())
        user = squid.USER.replace("\\", "\\\\")  # as squid logs it
        connects = [a for a in self.access() if a[0] == "CONNECT"]
        self.assertTrue(connects)
        self.assertEqual(set(connects), {("CONNECT", "api.corp.test:443", "NONE_NONE/200", user)})
        with open(os.path.join(self.case, "etc", "hosts")) as f:
            self.assertNotIn(squid.SERVICE_HOST, f.read())  # only the proxy resolves the name
        # the program accepted squid's certificate for the service, made by the inspection CA
        certs = os.path.join(squid.folder(self.case), "ssl_db", "certs")
        forged = [subprocess.run(["openssl", "x509", "-noout", "-subject", "-issuer", "-in", os.path.join(certs, n)],
                                 capture_output=True, text=True, check=True).stdout for n in os.listdir(certs)]
        self.assertEqual(forged, [f"subject=CN = {squid.SERVICE_HOST}\nissuer=O = Corp, CN = Corp Inspection CA\n"])
        # inspected: squid saw the requests inside the tunnel, and made them itself
        inner = [a for a in self.access() if a[0] != "CONNECT"]
        self.assertEqual(inner, [("GET", f"{SERVICE}/machine_config", "TCP_MISS/200", user),
                                 ("POST", f"{SERVICE}/register_machine", "TCP_MISS/200", user)])
        for req in self.jsonl("api"):
            self.assertIn("squid", dict(req["headers"]).get("Via", ""))
        self.assertEqual(dict(self.api("/machine_config")[0]["headers"]).get("Authorization"), API_KEY)
        # the agent gets the proxy as the operator wrote it ("%" doubled for systemd)
        proxy = squid.proxy_url()
        self.assertEqual(self.dropin(), f'[Service]\n\nEnvironment="https_proxy={proxy.replace("%", "%%")}"\n\n')
        for call in self.calls():
            self.assertEqual(call["env"].get("HTTPS_PROXY"), proxy)
        self.assertPasswordsKept(squid.PASSWORD)

    def test_refused_through_squid_before_any_change(self):
        for i, (label, (options, words, causes)) in enumerate(REFUSED_BY_SQUID.items()):
            with self.subTest(label):
                if i:
                    self.tearDown()
                    self.setUp()
                self.through_squid(**options)
                self.assertEqual(self.r["rc"], 1, self.r["stdout"] + self.r["stderr"])
                last = self.r["stderr"].splitlines()[-1]
                head = "Failed to load resource: " + words
                self.assertTrue(last.startswith(head), last)
                self.assertFailed(last)
                # nothing on the machine changed, nothing reached the service
                self.assertEqual(self.calls(), [])
                self.assertNotIn("dropin", self.r)
                self.assertEqual(self.r["dropins"], {})
                self.assertEqual(self.jsonl("api"), [])
                self.assertTrue([a for a in self.access() if a[0] == "CONNECT"], self.squid_log("access.log"))
                self.assertPasswordsKept(squid.PASSWORD, WRONG_PASSWORD)
                if causes and CHECK_CAUSES:
                    # right after libcurl's words; after the page's quoted text for a proxy's page
                    if not words.startswith("API error"):
                        self.assertTrue(last.startswith(head + ": "), last)
                    self.assertCause(last[len(head):], causes)


if __name__ == "__main__":
    unittest.main()
