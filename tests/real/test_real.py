#!/usr/bin/python3
"""Real-system tests: the built ks-installer enrols a container that boots systemd 252 as its PID
1 (machine.py), with Debian's real dpkg, rpm and snapd managing a stand-in agent (agent/,
packages.py), against the stand-in services of the end-to-end tests (standin.py).

Only the real components can answer what these check: that the agent's daemon, started by
systemd after the program's daemon-reload, holds exactly the operator's proxy text in its
environment; that the unit is active; that the packages really install.

Environment (as for tests/e2e):
  KS_E2E_BINARY      the binary under test
  KS_E2E_ARM64_BINARY  the arm64 release, which the Arm64Deb cases run in an arm64 machine under
                     the qemu-user emulator (tests/support/arm64.py)
  KS_E2E_GNUPGHOME   GnuPG home holding the throwaway package-signing key
  KS_REAL_CACHE      where the debootstrap root and its layers are kept (machine.py)
  KS_RELEASE_DIST    the release's dist/ folder, whose .deb and .rpm the Packages cases install,
                     and whose apt and dnf repositories the Repositories cases install from
Run as root; a machine that cannot make or boot the container skips the tests with the reason."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import arm64  # noqa: E402
import elf  # noqa: E402
import machine  # noqa: E402
import packages  # noqa: E402
import sandbox  # noqa: E402
import test_e2e  # noqa: E402  (its throwaway CA and signing helpers)

BINARY = os.environ.get("KS_E2E_BINARY", "")
ARM64_BINARY = os.environ.get("KS_E2E_ARM64_BINARY", "")
GNUPGHOME = os.environ.get("KS_E2E_GNUPGHOME", "")
API_KEY = test_e2e.API_KEY
CODE = test_e2e.CODE
ACTIVATION_ID = sandbox.DEFAULT["config"]["activation"]["id"]
INSTANCE_ID = "mi-" + ACTIVATION_ID.replace("-", "")[:17]  # what the stand-in agent records
PROXY_PASSWORD = 'S3cr%25t%n'
# What systemd would otherwise rewrite: "%" specifiers ("%n" is the unit's name), C escapes and
# double quotes. The program's own requests go to addresses that no_proxy lists.
PROXY = {
    "http_proxy": f'http://ops:{PROXY_PASSWORD}@proxy.example.internal:3128/a\\b"c',
    "https_proxy": f"http://ops:{PROXY_PASSWORD}@proxy.example.internal:3129",
    "no_proxy": f'localhost,127.0.0.1,{sandbox.PUBLISHER_HOST},%n,"x\\y%%z"',
}
PROXY_ARGS = ["--http-proxy", PROXY["http_proxy"], "--https-proxy", PROXY["https_proxy"],
              "--no-proxy", PROXY["no_proxy"]]
PROXY_KEYS = {"http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"}
SNAP_UNIT = "snap.amazon-ssm-agent.amazon-ssm-agent.service"

IN = "/root/ks-real"  # the test's files inside the machine (not /tmp: nspawn mounts its own there)
ENV = {"KS_INTEGRATOR_API_URL": f"http://127.0.0.1:{sandbox.API_PORT}/prod",
       "SSL_CERT_FILE": f"{IN}/ca.crt", "KS_AGENT_SIGNING_KEY_FILE": f"{IN}/signing-key.asc"}
BUILT = {}


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("the real-system tests need root")
    for tool in ("unshare", "nsenter", "systemd-nspawn", "debootstrap", "dpkg-deb", "rpmbuild", "mksquashfs", "gpg"):
        if not shutil.which(tool):
            raise unittest.SkipTest(f"{tool} is missing (scripts/install-deps installs it)")
    if not GNUPGHOME:
        raise unittest.SkipTest("KS_E2E_GNUPGHOME names no signing key")
    test_e2e.setUpModule()  # the throwaway CA and server certificate for the publisher's host
    d = BUILT["dir"] = tempfile.mkdtemp(prefix="ks-real-pkgs-")
    BUILT["deb"] = packages.build_deb(os.path.join(d, "amazon-ssm-agent.deb"))
    BUILT["deb-arm64"] = packages.build_deb(os.path.join(d, "amazon-ssm-agent_arm64.deb"), "arm64")
    BUILT["rpm"] = packages.build_rpm(d)
    BUILT["snaps"] = packages.build_snaps(d)
    key = subprocess.run(["gpg", "--batch", "--homedir", GNUPGHOME, "--armor", "--export"],
                         check=True, capture_output=True).stdout
    if not key:
        raise unittest.SkipTest(f"no public key in {GNUPGHOME}")
    BUILT["key"] = key


def tearDownModule():
    test_e2e.tearDownModule()
    if "dir" in BUILT:
        shutil.rmtree(BUILT["dir"], ignore_errors=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def root_or_skip(make):
    try:
        return make()
    except machine.Unavailable as e:
        raise unittest.SkipTest(str(e))


class RealCase(unittest.TestCase):
    binary = BINARY
    program = "/usr/local/sbin/ks-installer"  # where the machine gets the binary, and runs it from
    put_binary = True  # False: the case installs the program itself

    def setUp(self):
        if not self.binary or not os.path.exists(self.binary):
            self.skipTest("binary not built: " + repr(self.binary))

    # ---- the machine
    def machine(self, root, name, nspawn_args=()):
        c = machine.Container(root, name, nspawn_args)
        self.addCleanup(c.shutdown)
        self.libs = []
        if self.put_binary:
            c.put(self.program, read(self.binary), 0o755)
            self.libs = self.shared_libraries(root)
        for path in self.libs:
            c.put_file(path, os.path.realpath(path), 0o644)
        tls = test_e2e.TLS["dir"]
        c.put(f"{IN}/ca.crt", read(os.path.join(tls, "ca.crt")))
        c.put(f"{IN}/signing-key.asc", BUILT["key"])
        c.put("/etc/hosts", f"127.0.0.1 localhost {name}\n::1 localhost\n127.0.0.1 {sandbox.PUBLISHER_HOST}\n")
        c.put("/etc/hostname", name + "\n")
        return c

    def shared_libraries(self, root):
        """The libraries of a dynamically linked binary (the development build) that the root
        lacks, at their merged-/usr paths; none for the static release."""
        p = subprocess.run(["ldd", self.binary], capture_output=True, text=True)
        if p.returncode != 0:
            return []
        paths = []
        for line in p.stdout.splitlines():
            words = line.split()
            path = words[2] if len(words) >= 3 and words[1] == "=>" else words[0]
            if not path.startswith("/"):
                continue
            inside = "/usr" + path if path.startswith(("/lib/", "/lib64/")) else path
            if not any(os.path.exists(os.path.join(l, inside.lstrip("/"))) for l in root.layers):
                paths.append(inside)
        return paths

    def boot(self, c, **scenario):
        """Boots the machine with the stand-in services (the scenario's) in its network."""
        c.boot(started=lambda: self.standin(c, **scenario))
        if self.libs:
            c.run("ldconfig")

    def standin(self, c, **scenario):
        """The stand-in services inside the machine's network; gives the case folder."""
        case = tempfile.mkdtemp(prefix="ks-real-case-")
        self.addCleanup(shutil.rmtree, case, True)
        sc = json.loads(json.dumps(sandbox.DEFAULT))
        sc.update(scenario)
        for name, path in (sc.pop("package") or {}).items():
            shutil.copyfile(path, os.path.join(case, "publisher-" + name))
        with open(os.path.join(case, "scenario.json"), "w") as f:
            json.dump(sc, f)
        for name in ("server.crt", "server.key"):
            shutil.copy(os.path.join(test_e2e.TLS["dir"], name), case)
        with open(os.path.join(case, "standin.log"), "wb") as log:
            p = c.spawn_in_net([sys.executable, os.path.join(HERE, "standin.py"), case],
                               stdout=subprocess.DEVNULL, stderr=log)

        def stop():
            p.terminate()
            p.wait(10)
        self.addCleanup(stop)
        deadline = time.monotonic() + 20
        while not os.path.exists(os.path.join(case, "out", "ready")):
            if p.poll() is not None or time.monotonic() > deadline:
                self.fail("the stand-in services did not start: " + read(os.path.join(case, "standin.log")).decode())
            time.sleep(0.05)
        self.case = case
        return case

    def jsonl(self, name):
        return test_e2e.read_jsonl(self.case, name)

    # ---- the run
    def enrol(self, c, *flags):
        tmp_before = self.tmp_listing(c)
        p = c.run(self.program, API_KEY, *flags, env=ENV, check=False, timeout=180)
        self.r = p
        self.lines = p.stdout.splitlines()
        self.assertEqual(self.tmp_listing(c), tmp_before, "temporary files left behind")
        for secret in (API_KEY, CODE, PROXY_PASSWORD):
            self.assertNotIn(secret, p.stdout + p.stderr)
        return p

    def tmp_listing(self, c):
        return sorted(c.run("ls", "-A", "/tmp", "/var/tmp").stdout.splitlines())

    def assertSucceeded(self):
        self.assertEqual(self.r.returncode, 0, self.r.stdout + self.r.stderr)
        self.assertEqual(self.lines[-1], "Machine registered successfully", self.r.stdout)

    def agent_environment(self, c, unit):
        props = c.unit(unit, "ActiveState", "MainPID")
        self.assertEqual(props["ActiveState"], "active", props)
        self.assertNotEqual(props["MainPID"], "0")
        return int(props["MainPID"]), c.environ(props["MainPID"])

    def enrolFromPublisher(self, c, kind, folder, booted=lambda: None, pkg=None, **scenario):
        """Boots `c` without the agent while the stand-in publisher serves the signed package of
        `kind` ("deb" or "rpm"; pkg, when given, in place of the stand-in's), calls booted(), and
        enrols it with the proxy: the program fetches the package and its signature from `folder`
        of the download host."""
        pkg = pkg or BUILT[kind]
        sig = os.path.join(BUILT["dir"], kind + ".sig")
        with open(sig, "wb") as f:
            f.write(test_e2e.sign(read(pkg)))
        self.boot(c, package={kind: pkg, kind + ".sig": sig}, **scenario)
        booted()
        self.assertEqual(c.unit("amazon-ssm-agent", "LoadState")["LoadState"], "not-found")
        self.enrol(c, *PROXY_ARGS)
        self.assertSucceeded()
        # (after what a pre-flight asked of the package host before the run)
        self.assertEqual([r["path"] for r in self.jsonl("publisher")][getattr(self, "preflight_requests", 0):],
                         [f"/SSMAgent/latest/{folder}/amazon-ssm-agent.{kind}",
                          f"/SSMAgent/latest/{folder}/amazon-ssm-agent.{kind}.sig"])

    def assertAgentEnrolled(self, c, unit, proxy):
        """The agent's daemon runs with exactly `proxy` as its proxy variables, the agent holds
        the registration, and the service was told the agent's identifier."""
        pid, env = self.agent_environment(c, unit)
        self.assertEqual({k: v for k, v in env.items() if k in PROXY_KEYS}, proxy)
        reg = json.loads(c.read("/var/lib/amazon/ssm/registration"))
        self.assertEqual(reg["ManagedInstanceID"], INSTANCE_ID)
        self.assertEqual(c.read("/var/lib/amazon/ssm/standin-register-args").decode().splitlines(),
                         [ACTIVATION_ID, "eu-west-1", CODE])
        bodies = [json.loads(r["body"]) for r in self.jsonl("api") if r["path"].endswith("/register_machine")]
        self.assertTrue(bodies, "no registration reached the service")
        self.assertEqual(bodies[-1]["machine_id"], INSTANCE_ID)
        return pid


class Deb(RealCase):
    def root(self):
        return root_or_skip(machine.base_root)

    def test_installed_running_agent_is_registered_and_restarted_with_the_proxy_then_a_second_run_keeps_it(self):
        c = self.machine(self.root(), "ks-deb")
        c.put(f"{IN}/amazon-ssm-agent.deb", read(BUILT["deb"]))
        self.boot(c)
        c.run("dpkg", "-i", f"{IN}/amazon-ssm-agent.deb")
        before, env = self.agent_environment(c, "amazon-ssm-agent")
        self.assertFalse(PROXY_KEYS & set(env))
        self.enrol(c, *PROXY_ARGS)
        self.assertSucceeded()
        first = self.assertAgentEnrolled(c, "amazon-ssm-agent", PROXY)
        self.assertNotEqual(first, before, "the agent was not restarted")

        # Enrolled already: no second registration; without proxy flags the drop-in is cleared
        # and the restarted agent runs without a proxy.
        args = c.run("stat", "-c", "%Y.%i", "/var/lib/amazon/ssm/standin-register-args").stdout
        self.enrol(c)
        self.assertSucceeded()
        second = self.assertAgentEnrolled(c, "amazon-ssm-agent", {})
        self.assertNotEqual(second, first, "the agent was not restarted")
        self.assertEqual(c.run("stat", "-c", "%Y.%i", "/var/lib/amazon/ssm/standin-register-args").stdout, args)
        self.assertNotIn("-register", self.r.stdout)

    def test_missing_agent_is_downloaded_verified_and_installed_by_dpkg(self):
        c = self.machine(self.root(), "ks-deb-missing")
        self.enrolFromPublisher(c, "deb", "debian_amd64")
        status = c.run("dpkg-query", "-W", "-f=${Status} ${Version}", "amazon-ssm-agent").stdout
        self.assertEqual(status, f"install ok installed {packages.VERSION}-1")
        self.assertAgentEnrolled(c, "amazon-ssm-agent", PROXY)


class Rpm(RealCase):
    def root(self):
        return root_or_skip(machine.rpm_root)

    def assertRpmInstalled(self, c):
        self.assertEqual(c.run("rpm", "-q", "amazon-ssm-agent").stdout.strip(),
                         f"amazon-ssm-agent-{packages.VERSION}-1.x86_64")
        self.assertTrue(c.exists("/var/lib/rpm/rpmdb.sqlite"))

    def test_installed_running_agent_is_registered_and_restarted_with_the_proxy(self):
        c = self.machine(self.root(), "ks-rpm")
        c.put(f"{IN}/amazon-ssm-agent.rpm", read(BUILT["rpm"]))
        self.boot(c)
        c.run("rpm", "-i", f"{IN}/amazon-ssm-agent.rpm")
        self.assertRpmInstalled(c)
        before, _ = self.agent_environment(c, "amazon-ssm-agent")
        self.enrol(c, *PROXY_ARGS)
        self.assertSucceeded()
        self.assertNotEqual(self.assertAgentEnrolled(c, "amazon-ssm-agent", PROXY), before)

    def test_missing_agent_is_downloaded_verified_and_installed_by_rpm(self):
        c = self.machine(self.root(), "ks-rpm-missing")
        self.enrolFromPublisher(c, "rpm", "linux_amd64")
        self.assertRpmInstalled(c)
        # Debian's rpm says this on every install; it reaches the operator through the program
        self.assertIn("rpm: RPM should not be used directly install RPM packages", self.r.stderr)
        self.assertAgentEnrolled(c, "amazon-ssm-agent", PROXY)


class Snap(RealCase):
    def test_snap_agent_is_registered_and_restarted_with_the_proxy(self):
        root = root_or_skip(machine.snap_root)
        c = self.machine(root, "ks-snap", root_or_skip(machine.loop_devices))
        for name, path in BUILT["snaps"].items():
            c.put(f"{IN}/{name}.snap", read(path))
        self.boot(c)  # with the store that knows no snap, before snapd first asks it
        for name in ("snapd", "core22"):
            c.run("snap", "install", "--dangerous", f"{IN}/{name}.snap", timeout=180)
        c.run("snap", "install", "--dangerous", "--classic", f"{IN}/amazon-ssm-agent.snap", timeout=180)
        before, env = self.agent_environment(c, SNAP_UNIT)
        self.assertFalse(PROXY_KEYS & set(env))
        self.enrol(c, *PROXY_ARGS)
        self.assertSucceeded()
        self.assertNotEqual(self.assertAgentEnrolled(c, SNAP_UNIT, PROXY), before)
        # the drop-in for the unit name other tools read is written as well, the same
        self.assertEqual(c.read(f"/etc/systemd/system/{SNAP_UNIT}.d/proxy-override.conf"),
                         c.read("/etc/systemd/system/amazon-ssm-agent.service.d/proxy-override.conf"))


def elf_machine(c, path):
    """e_machine of the ELF header of `path` in machine `c`: 0x3e x86-64, 0xb7 arm64."""
    return elf.machine(c.run("head", "-c", str(elf.HEADER_SIZE), path, text=False).stdout)


class Arm64Deb(RealCase):
    """The arm64 release in an arm64 Debian 12 machine: its systemd (PID 1), dpkg and gpgv are
    the root's own arm64 programs, run like the binary through the qemu-user emulator that
    binfmt_misc starts for them. Only the release build names the arm64 binary."""
    binary = ARM64_BINARY

    def setUp(self):
        if not self.binary:
            self.skipTest("KS_E2E_ARM64_BINARY names no arm64 binary")
        super().setUp()
        why = arm64.ensure(self.binary)
        if why:
            self.skipTest(why)

    def test_missing_agent_is_fetched_from_the_arm64_address_verified_and_installed_by_the_machines_dpkg(self):
        root = root_or_skip(machine.arm64_root)
        c = self.machine(root, "ks-arm64-deb")
        self.enrolFromPublisher(c, "deb", "debian_arm64", pkg=BUILT["deb-arm64"], publisher_arch="arm64")
        self.assertEqual(c.run("uname", "-m").stdout.strip(), "aarch64")
        self.assertEqual(c.run("dpkg", "--print-architecture").stdout.strip(), "arm64")
        for program in (self.program, "/usr/bin/dpkg", "/usr/bin/gpgv", "/lib/systemd/systemd"):
            self.assertEqual(elf_machine(c, program), 0xb7, program)
        status = c.run("dpkg-query", "-W", "-f=${Status} ${Version} ${Architecture}", "amazon-ssm-agent").stdout
        self.assertEqual(status, f"install ok installed {packages.VERSION}-1 arm64")
        self.assertAgentEnrolled(c, "amazon-ssm-agent", PROXY)


class Packages(RealCase):
    """The release's own packages, installed by the machines' dpkg and rpm; the installed program
    then enrols the machine, fetching the agent's package from the publisher."""
    program = "/usr/sbin/ks-installer"
    put_binary = False

    def setUp(self):
        super().setUp()
        version = subprocess.run([self.binary, "--version"], check=True, capture_output=True,
                                 text=True).stdout.split()[-1]
        dist = os.environ.get("KS_RELEASE_DIST", "")
        self.deb = os.path.join(dist, f"ks-installer_{version}_amd64.deb")
        self.rpm = os.path.join(dist, f"ks-installer-{version}-1.x86_64.rpm")
        self.version = version
        for path in (self.deb, self.rpm):
            if not os.path.isfile(path):
                self.skipTest(f"no {path}: scripts/release makes the packages")

    def install(self, c, kind, path, *command):
        """Installs the release's package with the machine's own package manager; the installed
        program is the release binary, with its manual page."""
        c.put(f"{IN}/ks-installer.{kind}", read(path))
        c.run(*command, f"{IN}/ks-installer.{kind}")
        self.assertEqual(c.run("sha256sum", self.program).stdout.split()[0],
                         hashlib.sha256(read(self.binary)).hexdigest())
        self.assertTrue(c.exists("/usr/share/man/man8/ks-installer.8.gz"))
        self.assertFalse(c.exists("/usr/local/sbin/ks-installer"))

    def assertPreflightReady(self, c):
        """The package's ks-preflight on the machine as booted (real systemd, the agent missing,
        its package at the publisher): ready, with the installer's flags, and nothing changed."""
        tmp_before = self.tmp_listing(c)
        p = c.run("/usr/sbin/ks-preflight", "--json", *PROXY_ARGS, env=ENV, check=False, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        status = {x["id"]: x["status"] for x in json.loads(p.stdout)["checks"]}
        ready = ("privileges", "os", "init", "agent", "disk", "service", "package-host")
        self.assertEqual({k: status[k] for k in ready}, dict.fromkeys(ready, "pass"), p.stdout)
        self.assertNotIn(PROXY_PASSWORD, p.stdout + p.stderr)
        self.assertEqual(self.tmp_listing(c), tmp_before, "temporary files left behind")
        self.assertEqual(c.unit("amazon-ssm-agent", "LoadState")["LoadState"], "not-found")
        # the package host saw the first byte of the package asked for, nothing else
        asked = self.jsonl("publisher")
        self.assertEqual([(r["method"], r["path"]) for r in asked], [("GET", asked[0]["path"])] if asked else [])
        self.assertTrue(asked and asked[0]["path"].endswith(("/amazon-ssm-agent.deb", "/amazon-ssm-agent.rpm")), asked)
        self.preflight_requests = len(asked)
        # no API key sent: the service saw at most a GET without an Authorization header
        for r in self.jsonl("api"):
            self.assertEqual(r.get("method"), "GET", r)
            self.assertNotIn("authorization", [k.lower() for k, _ in r.get("headers", [])], r)

    def test_deb_installed_by_dpkg_enrols_the_machine(self):
        c = self.machine(root_or_skip(machine.base_root), "ks-pkg-deb")

        def install():
            self.install(c, "deb", self.deb, "dpkg", "-i")
            self.assertEqual(c.run("dpkg-query", "-W", "-f=${Status} ${Version}", "ks-installer").stdout,
                             f"install ok installed {self.version}")
            self.assertPreflightReady(c)
        self.enrolFromPublisher(c, "deb", "debian_amd64", install)
        self.assertAgentEnrolled(c, "amazon-ssm-agent", PROXY)

    def test_rpm_installed_by_rpm_enrols_the_machine(self):
        c = self.machine(root_or_skip(machine.rpm_root), "ks-pkg-rpm")

        def install():
            self.install(c, "rpm", self.rpm, "rpm", "-i")
            self.assertEqual(c.run("rpm", "-q", "ks-installer").stdout.strip(),
                             f"ks-installer-{self.version.replace('-', '.')}-1.x86_64")
            self.assertPreflightReady(c)
        self.enrolFromPublisher(c, "rpm", "linux_amd64", install)
        Rpm.assertRpmInstalled(self, c)  # the agent
        self.assertAgentEnrolled(c, "amazon-ssm-agent", PROXY)


# ---------------------------------------------------------------- the release's repositories

REPO_PORT = 8780  # the repositories' HTTP server in the Debian machine's network
SERVE = """import functools, http.server, os, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
handler.func.log_message = lambda *a: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), handler)
open(os.path.join(sys.argv[1], ".ready"), "w").close()
server.serve_forever()
"""


def make_key(d, name):
    """A throwaway signing key in GnuPG home d/name: (home, fingerprint, armoured public key)."""
    home = os.path.join(d, name)
    os.makedirs(home, mode=0o700)
    subprocess.run(["gpg", "--batch", "--quiet", "--homedir", home, "--passphrase", "", "--quick-gen-key",
                    f"{name} <{name}@ks.test>", "ed25519", "sign", "1d"], check=True, capture_output=True)
    out = subprocess.run(["gpg", "--batch", "--homedir", home, "--with-colons", "--list-keys"],
                         check=True, capture_output=True, text=True).stdout
    fpr = next(l.split(":")[9] for l in out.splitlines() if l.startswith("fpr:"))
    pub = subprocess.run(["gpg", "--batch", "--homedir", home, "--armor", "--export", fpr],
                         check=True, capture_output=True).stdout
    return home, fpr, pub


def gpg_sign(home, fpr, path, out, *mode):
    if os.path.exists(out):
        os.remove(out)
    subprocess.run(["gpg", "--batch", "--quiet", "--homedir", home, "--local-user", fpr, *mode, "--output", out, path],
                   check=True, capture_output=True)


class Repositories(RealCase):
    """The release's apt and dnf repositories (dist/apt, dist/rpm) used by the real clients:
    apt in the Debian machine, over HTTP in its own network, adds the repository with signed-by=
    the release key, installs the program and the installed program enrols the machine; Debian's
    dnf 4.14, with an install root on this machine and the repository served on its loopback,
    installs the package with gpgcheck=1 and repo_gpgcheck=1. Each client refuses, by itself, an
    index changed after signing, a repository signed by another key and an unsigned .rpm. arm64
    takes its package from the same repositories: apt-get download of ks-installer:arm64 (verified
    against the signed index like an install) and dnf --forcearch=aarch64 installing into a root
    of its own (rpm unpacks it; nothing of it runs)."""
    program = "/usr/sbin/ks-installer"
    put_binary = False

    def setUp(self):
        super().setUp()
        self.dist = os.environ.get("KS_RELEASE_DIST", "")
        self.version = subprocess.run([self.binary, "--version"], check=True, capture_output=True,
                                      text=True).stdout.split()[-1]
        for path in ("apt/dists/stable/InRelease", "rpm/repodata/repomd.xml.asc", "ks-installer-release-key.asc"):
            if not os.path.isfile(os.path.join(self.dist, path)):
                self.skipTest(f"no {path} in {self.dist!r}: scripts/release with a signing key makes the signed repositories")
        self.key = read(os.path.join(self.dist, "ks-installer-release-key.asc"))
        shown = subprocess.run(["gpg", "--batch", "--with-colons", "--show-keys"], input=self.key.decode(), check=True,
                               capture_output=True, text=True).stdout
        self.key_id = next(l.split(":")[4] for l in shown.splitlines() if l.startswith("pub:"))
        self.work = tempfile.mkdtemp(prefix="ks-real-repo-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.other = make_key(self.work, "other")
        self.addCleanup(subprocess.run, ["gpgconf", "--homedir", self.other[0], "--kill", "all"], capture_output=True)

    def variant(self, name, kind):
        """A copy of the release's repository of `kind` ("apt" or "rpm") under work/name/."""
        dst = os.path.join(self.work, name, kind)
        shutil.copytree(os.path.join(self.dist, kind), dst)
        return dst

    def resign_by_other(self, path, *mode):
        gpg_sign(self.other[0], self.other[1], path, *mode)

    # ---- apt
    def apt_variants(self):
        """good/, and the repositories apt must refuse: {name: (expected text, long key id or None)}."""
        self.variant("good", "apt")
        # an index changed after signing (the same size: only its hash tells)
        suite = os.path.join(self.variant("changed", "apt"), "dists/stable")
        packages_file = os.path.join(suite, "main/binary-amd64/Packages")
        text = read(packages_file).replace(b"Priority: optional", b"Priority: required", 1)
        self.assertNotEqual(text, read(packages_file))
        with open(packages_file, "wb") as f:
            f.write(text)
        with open(packages_file + ".gz", "wb") as f:
            f.write(subprocess.run(["gzip", "-9n"], input=text, capture_output=True, check=True).stdout)
        # signed by another key
        suite = os.path.join(self.variant("other-key", "apt"), "dists/stable")
        gpg_sign(*self.other[:2], os.path.join(suite, "Release"), os.path.join(suite, "InRelease"), "--clearsign")
        gpg_sign(*self.other[:2], os.path.join(suite, "Release"), os.path.join(suite, "Release.gpg"),
                 "--armor", "--detach-sign")
        # (apt names the hashes the signed index promised; "unexpected size" or "Hash Sum
        # mismatch" says which check caught the change first)
        return {"changed": ("E: Failed to fetch", "binary-amd64/Packages", "Hashes of expected file"),
                "other-key": ("NO_PUBKEY " + self.other[1][-16:], "stable InRelease' is not signed")}

    def apt_machine(self, name):
        c = self.machine(root_or_skip(machine.base_root), name)
        # the machine's network has only the test's servers: no Debian mirror
        c.put("/etc/apt/sources.list", "")
        c.put("/etc/apt/keyrings/ks-installer.asc", self.key)
        # each repository alone in the one-line form (apt(variant=...)); the machine's own
        # sources name the release's in the deb822 form: both with the key in signed-by
        for variant in ("good", "changed", "other-key"):
            c.put(f"{IN}/{variant}.list",
                  f"deb [signed-by=/etc/apt/keyrings/ks-installer.asc] http://127.0.0.1:{REPO_PORT}/{variant}/apt stable main\n")
        c.put("/etc/apt/sources.list.d/ks-installer.sources",
              f"Types: deb\nURIs: http://127.0.0.1:{REPO_PORT}/good/apt\nSuites: stable\nComponents: main\n"
              "Signed-By: /etc/apt/keyrings/ks-installer.asc\n")
        return c

    def serve_in(self, c):
        """The repositories' HTTP server in the machine's network, serving work/."""
        ready = os.path.join(self.work, ".ready")
        p = c.spawn_in_net([sys.executable, "-c", SERVE, self.work, str(REPO_PORT)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            p.terminate()
            p.wait(10)
        self.addCleanup(stop)
        deadline = time.monotonic() + 20
        while not os.path.exists(ready):
            if p.poll() is not None or time.monotonic() > deadline:
                self.fail("the repositories' HTTP server did not start")
            time.sleep(0.05)

    def apt(self, c, *args, variant=None, check=False):
        opts = []
        if variant:  # that repository alone
            opts = ["-o", f"Dir::Etc::SourceList={IN}/{variant}.list", "-o", "Dir::Etc::SourceParts=/nonexistent"]
        return c.run("apt-get", "-q", *opts, *args, check=check, timeout=300,
                     env={"DEBIAN_FRONTEND": "noninteractive"})

    def test_apt_refuses_a_changed_index_and_another_key_s_signature(self):
        refusals = self.apt_variants()
        c = self.apt_machine("ks-repo-apt-refused")
        self.boot(c)
        self.serve_in(c)
        for variant, why in refusals.items():
            with self.subTest(variant):
                c.run("sh", "-c", "rm -rf /var/lib/apt/lists/*")
                p = self.apt(c, "update", variant=variant)
                self.assertNotEqual(p.returncode, 0, p.stdout + p.stderr)
                for text in why:
                    self.assertIn(text, p.stdout + p.stderr)
                p = self.apt(c, "install", "-y", "ks-installer", variant=variant)
                self.assertNotEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertFalse(c.exists(self.program))
        # and the release's own repository, through the same machine, is accepted
        c.run("sh", "-c", "rm -rf /var/lib/apt/lists/*")
        p = self.apt(c, "update", variant="good")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_apt_installs_from_the_repository_and_the_installed_program_enrols_the_machine(self):
        self.apt_variants()
        c = self.apt_machine("ks-repo-apt")

        def install():
            self.serve_in(c)
            self.apt(c, "update", check=True)
            self.apt(c, "install", "-y", "--no-install-recommends", "ks-installer", check=True)
            self.assertEqual(c.run("dpkg-query", "-W", "-f=${Status} ${Version} ${Architecture}", "ks-installer").stdout,
                             f"install ok installed {self.version} amd64")
            self.assertEqual(c.run("sha256sum", self.program).stdout.split()[0],
                             hashlib.sha256(read(self.binary)).hexdigest())
            # the index the package came from is the signed one, and apt holds it as trusted
            policy = c.run("apt-cache", "policy", "ks-installer").stdout
            self.assertIn(f"http://127.0.0.1:{REPO_PORT}/good/apt stable/main amd64 Packages", policy)
        self.enrolFromPublisher(c, "deb", "debian_amd64", install)
        self.assertAgentEnrolled(c, "amazon-ssm-agent", PROXY)

        # arm64 machines take the arm64 package from the same repository
        c.run("dpkg", "--add-architecture", "arm64")
        self.apt(c, "update", check=True)
        c.run("sh", "-c", f"cd {IN} && apt-get -q download ks-installer:arm64", timeout=300)
        arm64_deb = f"ks-installer_{self.version}_arm64.deb"
        self.assertEqual(c.run("sha256sum", f"{IN}/{arm64_deb}").stdout.split()[0],
                         hashlib.sha256(read(os.path.join(self.dist, arm64_deb))).hexdigest())

    # ---- dnf
    def dnf_repositories(self):
        """Serves work/ on this machine's loopback; gives its base URL."""
        import functools
        import http.server
        import threading
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=self.work)
        handler.func.log_message = lambda *a: None
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return f"http://127.0.0.1:{server.server_address[1]}"

    def dnf(self, base, variant, key, *args, arch=None):
        """Debian's dnf installing ks-installer from work/variant/rpm into an install root of its
        own, with the .repo file an operator writes (gpgkey: the key file `key`)."""
        root = tempfile.mkdtemp(prefix=f"root-{variant}-", dir=self.work)
        os.makedirs(os.path.join(root, "etc/yum.repos.d"))
        key_file = os.path.join(self.work, f"{variant}-key.asc")
        with open(key_file, "wb") as f:
            f.write(key)
        with open(os.path.join(root, "etc/yum.repos.d/ks-installer.repo"), "w") as f:
            f.write(f"[ks-installer]\nname=ks-installer\nbaseurl={base}/{variant}/rpm\nenabled=1\n"
                    f"gpgcheck=1\nrepo_gpgcheck=1\ngpgkey=file://{key_file}\n")
        conf = os.path.join(self.work, "dnf.conf")
        with open(conf, "w") as f:
            f.write("[main]\ngpgcheck=1\ninstall_weak_deps=False\n")
        env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), "LANG": "C.UTF-8"}
        cmd = ["dnf", "-y", "--config", conf, f"--installroot={root}", "--releasever=9",
               "--setopt=reposdir=" + os.path.join(root, "etc/yum.repos.d"),
               "--setopt=cachedir=" + os.path.join(root, "var/cache/dnf"), "--disablerepo=*",
               "--enablerepo=ks-installer"]
        if arch:
            cmd.append(f"--forcearch={arch}")
        p = subprocess.run(cmd + ["install", "ks-installer", *args], env=env, capture_output=True, text=True,
                           timeout=300)
        return p, root

    def test_dnf_installs_the_package_of_each_architecture_with_gpgcheck_and_repo_gpgcheck(self):
        if not shutil.which("dnf"):
            self.fail("dnf is missing (scripts/install-deps installs it)")
        self.variant("good", "rpm")
        base = self.dnf_repositories()
        for arch, program in (("x86_64", self.binary), ("aarch64", os.path.join(self.dist, "ks-installer-aarch64"))):
            with self.subTest(arch):
                p, root = self.dnf(base, "good", self.key, arch=None if arch == "x86_64" else arch)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                with open(os.path.join(root, "usr/sbin/ks-installer"), "rb") as f:
                    self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(read(program)).hexdigest())
                # installed with the release key's signature (an EdDSA key's is a header signature)
                q = subprocess.run(["rpm", "--root", root, "-q", "--qf", "%{ARCH} %{RSAHEADER:pgpsig}%{DSAHEADER:pgpsig}",
                                    "ks-installer"], capture_output=True, text=True)
                self.assertEqual(q.stdout.split()[0], arch, q.stdout + q.stderr)
                self.assertRegex(q.stdout, "Key ID " + self.key_id.lower() + "$")

    def test_dnf_refuses_a_changed_index_another_key_s_signature_and_an_unsigned_rpm(self):
        if not shutil.which("dnf"):
            self.fail("dnf is missing (scripts/install-deps installs it)")
        # repomd.xml changed after signing
        repomd = os.path.join(self.variant("changed", "rpm"), "repodata/repomd.xml")
        text = read(repomd)
        with open(repomd, "wb") as f:
            f.write(text.replace(b"<revision>", b"<revision>1", 1))
        self.assertNotEqual(read(repomd), text)
        # signed by another key
        repomd = os.path.join(self.variant("other-key", "rpm"), "repodata/repomd.xml")
        gpg_sign(*self.other[:2], repomd, repomd + ".asc", "--armor", "--detach-sign")
        # the release's unsigned .rpm files in a repository whose index the key in gpgkey= signed:
        # only the package's own signature is missing
        top = os.path.join(self.work, "unsigned", "rpm")
        os.makedirs(top)
        for name in os.listdir(self.dist):
            if name.endswith(".rpm"):
                shutil.copy(os.path.join(self.dist, name), top)
        subprocess.run(["createrepo_c", "--quiet", "--no-database", top], check=True, capture_output=True)
        repomd = os.path.join(top, "repodata/repomd.xml")
        gpg_sign(*self.other[:2], repomd, repomd + ".asc", "--armor", "--detach-sign")
        base = self.dnf_repositories()
        cases = [("changed", self.key, "repomd.xml GPG signature verification error"),
                 ("other-key", self.key, "repomd.xml GPG signature verification error"),
                 ("unsigned", self.other[2], "is not signed")]
        for variant, key, why in cases:
            with self.subTest(variant):
                p, root = self.dnf(base, variant, key)
                self.assertNotEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn(why, p.stdout + p.stderr)
                self.assertFalse(os.path.exists(os.path.join(root, "usr/sbin/ks-installer")))


if __name__ == "__main__":
    unittest.main()
