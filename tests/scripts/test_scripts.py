#!/usr/bin/python3
"""The project's scripts, run as they are, on what they read (a cache folder of their own).

Environment: KS_SOURCE_DIR, the repository."""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("KS_SOURCE_DIR", os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", ".."))
INSTALL_DEPS = os.path.join(SOURCE, "scripts", "install-deps")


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


if __name__ == "__main__":
    unittest.main()
