#!/usr/bin/python3
"""The project's scripts, run as they are, on what they read (a cache folder of their own).

Environment: KS_SOURCE_DIR, the repository."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("KS_SOURCE_DIR", os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", ".."))
INSTALL_DEPS = os.path.join(SOURCE, "scripts", "install-deps")
VERSION_CMAKE = os.path.join(SOURCE, "cmake", "Version.cmake")


class Demo(unittest.TestCase):
    """The quick start's first command: a complete enrolment in a private sandbox."""

    def test_arguments_are_refused_before_anything_runs(self):
        r = subprocess.run([os.path.join(SOURCE, "scripts", "demo"), "--machine-name", "web-01"],
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertEqual(r.stderr, "scripts/demo takes no arguments (it runs one enrolment with built-in settings; "
                                   "got: --machine-name web-01)\n")

    def test_the_demo_enrols_the_sandboxed_machine(self):
        # what scripts/demo runs once it has built the program (the test does not build: other
        # tests run the same program side by side)
        build = os.environ.get("KS_BUILD_DIR", "")
        binary = os.path.join(build, "ks-installer")
        if os.geteuid() != 0 or not os.path.exists(binary):
            self.skipTest("the demo needs root and the built program (KS_BUILD_DIR)")
        r = subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "e2e", "demo.py"), binary],
                           capture_output=True, text=True, cwd=os.path.join(SOURCE, "tests", "e2e"), timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("$ ks-installer --metadata team=platform --reboot-policy IF_NEEDED -- demo-api-key plan-weekly\n",
                      r.stdout)
        self.assertIn("\nMachine registered successfully\n", r.stdout)
        self.assertIn("[exit status 0]", r.stdout)
        register = [l for l in r.stdout.splitlines() if l.startswith("  POST /prod/register_machine ")]
        self.assertEqual(len(register), 1, r.stdout)
        self.assertIn('"plans":["plan-weekly"]', register[0])


class InstallDeps(unittest.TestCase):
    """A private copy that cannot start here stops the script, as a missing package does: the
    tests that need it must not go on without it."""

    def run_with_sshd(self, body):
        # --check installs nothing; the private copies are read from a cache folder of the test's
        with tempfile.TemporaryDirectory(prefix="ks-deps-") as cache:
            listed = subprocess.run([INSTALL_DEPS, "--list"], capture_output=True, text=True, check=True).stdout
            for line in listed.splitlines():
                if line.startswith("private: "):
                    folder = os.path.join(cache, line[len("private: "):])
                    os.makedirs(folder)
                    open(os.path.join(folder, ".complete"), "w").close()
            sshd = os.path.join(cache, "openssh-server", "usr", "sbin", "sshd")
            os.makedirs(os.path.dirname(sshd))
            with open(sshd, "w") as f:
                f.write("#!/bin/sh\n" + body + "\n")
            os.chmod(sshd, 0o755)
            r = subprocess.run([INSTALL_DEPS, "--check"], capture_output=True, text=True,
                               env=dict(os.environ, KS_DEPS_CACHE=cache))
        if r.returncode != 0 and "missing packages:" in r.stderr:
            self.skipTest("packages are missing here (scripts/install-deps installs them): " + r.stderr.strip())
        return r

    def test_an_sshd_that_cannot_start_fails_the_script_naming_it(self):
        r = self.run_with_sshd("echo 'sshd: error while loading shared libraries: libcrypto.so.3: "
                               "version OPENSSL_3.2.0 not found' >&2; exit 127")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("sshd cannot run here:", r.stderr)
        self.assertIn("libcrypto.so.3", r.stderr)

    def test_an_sshd_that_starts_passes(self):
        r = self.run_with_sshd('[ "$1" = -V ] && echo "OpenSSH_9.2" >&2')
        self.assertEqual((r.returncode, r.stderr), (0, ""))


# git without the machine's or the user's settings, and with fixed dates, for the throwaway
# repositories below
GIT_ENV = {k: v for k, v in os.environ.items() if not k.startswith("GIT_")}
GIT_ENV.update(GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1", GIT_AUTHOR_NAME="t",
               GIT_AUTHOR_EMAIL="t@ks.test", GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@ks.test",
               GIT_AUTHOR_DATE="2024-01-01T00:00:00Z", GIT_COMMITTER_DATE="2024-01-01T00:00:00Z")
# What dpkg and rpm accept in a version (rpm: no "-" in Version, since it separates the Release)
PACKAGE_VERSION = re.compile(r"^[0-9][A-Za-z0-9.+~]*$")


class Repository:
    """A throwaway git repository in FOLDER with a VERSION file saying LINE."""

    def __init__(self, folder, line="0.9.0"):
        self.folder = folder
        self.git("init", "-q", "-b", "main")
        self.write("VERSION", line + "\n")
        self.commit()

    def git(self, *args):
        return subprocess.run(["git", *args], cwd=self.folder, env=GIT_ENV, capture_output=True, text=True,
                              check=True).stdout.strip()

    def write(self, name, text):
        with open(os.path.join(self.folder, name), "w") as f:
            f.write(text)

    def commit(self, n=1):
        for _ in range(n):
            count = len(os.listdir(self.folder))
            self.write(f"file{count}", f"{count}\n")
            self.git("add", "-A")
            self.git("commit", "-q", "-m", f"change {count}")

    def change(self):
        """Changes a committed file: the work tree is dirty."""
        with open(os.path.join(self.folder, "VERSION"), "a") as f:
            f.write("\n")

    def head(self):
        return self.git("rev-parse", "--short=7", "HEAD")


def describe(folder, given=None):
    """(exit status, version text, output) of cmake/Version.cmake run on the source folder FOLDER,
    with KS_VERSION=GIVEN when not None."""
    # the cache's default, as the project's CMakeLists.txt sets it, when none is given
    p = subprocess.run(["cmake", f"-DKS_VERSION={given or ''}", "-P", VERSION_CMAKE], cwd=folder, env=GIT_ENV,
                       capture_output=True, text=True)
    said = re.findall(r"^-- ks-installer version: (\S+)", p.stdout, re.M)
    return p.returncode, said[0] if len(said) == 1 else None, p.stdout + p.stderr


class Version(unittest.TestCase):
    """The version text cmake/Version.cmake makes from the VERSION file, the release tags vX.Y.Z
    and the work tree, on throwaway repositories."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="ks-version-")
        self.addCleanup(self.tmp.cleanup)

    def repo(self, line="0.9.0"):
        folder = os.path.join(self.tmp.name, f"repo{len(os.listdir(self.tmp.name))}")
        os.makedirs(folder)
        return Repository(folder, line)

    def test_the_version_text_of_each_state_of_the_checkout(self):
        def tagged_annotated(r):
            r.git("tag", "-a", "-m", "0.9.0", "v0.9.0")

        def tagged_light(r):
            r.git("tag", "v0.9.0")

        def after_tag(r):
            tagged_annotated(r)
            r.commit(3)

        def after_tag_line_bumped(r):
            after_tag(r)
            r.write("VERSION", "0.9.1\n")
            r.commit()

        def no_tag(r):
            r.commit(2)

        def dirty_no_tag(r):
            no_tag(r)
            r.change()

        def dirty_on_tag(r):
            tagged_light(r)
            r.change()

        def other_tags_ignored(r):
            r.git("tag", "v0.8.0")
            r.commit()
            r.git("tag", "v0.9.0-rc1")
            r.git("tag", "release-7")
            r.git("tag", "v1")

        cases = [  # (name, what is done, version text with HASH for the head's abbreviated hash)
            ("tagged vX.Y.Z (annotated)", tagged_annotated, "0.9.0"),
            ("tagged vX.Y.Z (lightweight)", tagged_light, "0.9.0"),
            ("3 commits after the tag", after_tag, "0.9.0+3.gHASH"),
            ("4 after the tag, VERSION bumped", after_tag_line_bumped, "0.9.0+4.gHASH"),
            ("no tag: a pre-release of VERSION", no_tag, "0.9.0~3.gHASH"),
            ("no tag, changed work tree", dirty_no_tag, "0.9.0~3.gHASH.dirty"),
            ("tagged, changed work tree", dirty_on_tag, "0.9.0+0.gHASH.dirty"),
            ("tags not vX.Y.Z are not releases", other_tags_ignored, "0.8.0+1.gHASH"),
        ]
        for name, act, want in cases:
            with self.subTest(name):
                r = self.repo()
                act(r)
                status, said, out = describe(r.folder)
                self.assertEqual((status, said), (0, want.replace("HASH", r.head())), out)
                self.assertRegex(said, PACKAGE_VERSION)

    def test_outside_a_checkout_the_version_line_as_a_pre_release_before_every_build(self):
        folder = os.path.join(self.tmp.name, "export")
        os.makedirs(folder)
        with open(os.path.join(folder, "VERSION"), "w") as f:
            f.write("0.9.0\n")
        self.assertEqual(describe(folder)[:2], (0, "0.9.0~0.unknown"))

    def test_a_given_version_wins_when_dpkg_and_rpm_accept_it(self):
        r = self.repo()
        r.git("tag", "v0.9.0")
        for given in ("1.2.3", "1.2.3+deb12u1", "0.9.0~rc1", "2024.1"):
            with self.subTest(given):
                status, said, out = describe(r.folder, given)
                self.assertEqual((status, said), (0, given), out)

    def test_a_given_version_dpkg_or_rpm_would_refuse_stops_the_configuration(self):
        r = self.repo()
        for given in ("1.2.3-4", "1.2 3", "v1.2.3", "1.2.3_4", "1.2.3:4", "1.2.3/4", ".1.2"):
            with self.subTest(given):
                status, said, out = describe(r.folder, given)
                self.assertNotEqual(status, 0, out)
                self.assertIn(f'KS_VERSION "{given}"', out)

    def test_a_release_tag_that_disagrees_with_the_version_file_stops_the_configuration(self):
        def tag_differs(r):  # the tagged commit says another release line
            r.git("tag", "v0.8.0")

        def line_behind_tag(r):  # VERSION went back behind a release already made
            r.git("tag", "v1.0.0")
            r.write("VERSION", "0.9.0\n")
            r.commit()

        cases = [("tag v0.8.0 on VERSION 0.9.0", tag_differs, "v0.8.0"),
                 ("VERSION 0.9.0 after tag v1.0.0", line_behind_tag, "v1.0.0")]
        for name, act, named in cases:
            with self.subTest(name):
                r = self.repo()
                act(r)
                status, said, out = describe(r.folder)
                self.assertNotEqual(status, 0, out)
                self.assertIn(named, out)
                self.assertIn("VERSION", out)

    def test_a_version_file_that_is_no_release_line_stops_the_configuration(self):
        for line in ("0.9", "v0.9.0", "0.9.0~rc1", ""):
            with self.subTest(line):
                r = self.repo(line)
                status, said, out = describe(r.folder)
                self.assertNotEqual(status, 0, out)
                self.assertIn("VERSION", out)

    def test_builds_order_as_the_history_goes_in_dpkg_and_rpm(self):
        r = self.repo()
        said = []

        def build():
            status, v, out = describe(r.folder)
            self.assertEqual(status, 0, out)
            said.append(v)

        r.commit(); build()                                 # 0.9.0~2
        r.commit(9); build()                                # 0.9.0~11
        r.git("tag", "v0.9.0"); build()                     # 0.9.0
        r.change(); build()                                 # 0.9.0+0 .dirty
        r.commit(); build()                                 # 0.9.0+1
        r.commit(9); build()                                # 0.9.0+10
        r.write("VERSION", "0.9.1\n"); r.commit(); build()   # 0.9.0+11
        r.git("tag", "v0.9.1"); build()                     # 0.9.1
        r.commit(); build()                                 # 0.9.1+1
        self.assertEqual(len(set(said)), len(said), said)
        for a, b in zip(said, said[1:]):
            self.assertEqual(order(a, b), ("lt", -1), f"{a} before {b}")


def order(a, b):
    """(dpkg's "lt", "eq" or "gt", rpm's vercmp: -1, 0 or 1) of the versions A and B; dpkg refuses
    a version it cannot parse (a failure here)."""
    def dpkg(op):
        p = subprocess.run(["dpkg", "--compare-versions", a, op, b], capture_output=True, text=True)
        if p.stderr:
            raise AssertionError(f"dpkg on {a} and {b}: {p.stderr.strip()}")
        return p.returncode == 0
    said = "lt" if dpkg("lt") else "eq" if dpkg("eq") else "gt"
    lua = f"%{{lua: print(rpm.vercmp('{a}', '{b}'))}}"
    rpm = int(subprocess.run(["rpm", "--eval", lua], capture_output=True, text=True, check=True).stdout)
    return said, rpm


class VersionOrder(unittest.TestCase):
    """The version texts order the same in dpkg and rpm: pre-releases (~) before their release,
    builds after a tag (+) after it and before the next pre-release."""
    ORDER = ["0.9.0~0.unknown", "0.9.0~5.gaaaaaaa", "0.9.0~5.gaaaaaaa.dirty", "0.9.0~12.gbbbbbbb", "0.9.0",
             "0.9.0+0.gbbbbbbb.dirty", "0.9.0+1.gccccccc", "0.9.0+10.gddddddd", "0.9.1~0.unknown",
             "0.9.1~3.geeeeeee", "0.9.1", "0.10.0~1.gfffffff", "0.10.0", "1.0.0"]

    def setUp(self):
        missing = [p for p in ("dpkg", "rpm") if not shutil.which(p)]
        if missing:
            self.skipTest(f"no {' or '.join(missing)} here (scripts/install-deps installs them)")

    def test_each_pair_orders_the_same_in_dpkg_and_rpm(self):
        for i, a in enumerate(self.ORDER):
            self.assertRegex(a, PACKAGE_VERSION)
            for b in self.ORDER[i + 1:]:
                with self.subTest(f"{a} < {b}"):
                    self.assertEqual(order(a, b), ("lt", -1))
                    self.assertEqual(order(b, a), ("gt", 1))
            self.assertEqual(order(a, a), ("eq", 0))

    def test_today_s_describe_texts_order_wrongly_or_are_refused(self):
        # What cmake/Version.cmake made before the VERSION file: "0.0.0-N-gHASH" without a tag,
        # git describe's "vX.Y.Z-N-gHASH" with one. dpkg refuses the latter (a version starts with a
        # digit); the former orders before every release, so no pre-release of 0.9.0 is one.
        p = subprocess.run(["dpkg", "--compare-versions", "v0.9.0-0-g1234567", "lt", "0.9.0"],
                           capture_output=True, text=True)
        self.assertIn("version number does not start with digit", p.stderr)
        self.assertEqual(order("0.0.0-310-g6a19193", "0.8.0"), ("lt", -1))


if __name__ == "__main__":
    unittest.main()
