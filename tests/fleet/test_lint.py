#!/usr/bin/python3
"""ansible-lint (Debian's package) over contrib/ansible: the role and the example plays, with the
profile that contrib/ansible/.ansible-lint sets. It runs without a network (a namespace of its own
when this runs as root) and with a home folder of its own, so it installs and fetches nothing."""
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
ANSIBLE_DIR = os.path.realpath(os.path.join(HERE, "..", "..", "contrib", "ansible"))


FILES = ("enrol.yml", "enrol-one.yml", "enrol-canary.yml", "roles/ks_enrol/tasks/main.yml",
         "roles/ks_enrol/tasks/repository.yml")


def lint(folder):
    """ansible-lint in folder: (exit status, output)."""
    with tempfile.TemporaryDirectory(prefix="ks-lint-") as home:
        env = {"PATH": os.environ["PATH"], "HOME": home, "LANG": "C.UTF-8", "NO_COLOR": "1",
               "ANSIBLE_CONFIG": os.path.join(folder, "ansible.cfg"), "ANSIBLE_LOCAL_TEMP": os.path.join(home, "tmp")}
        argv = ["ansible-lint", "--nocolor", "--offline", "-c", os.path.join(folder, ".ansible-lint")]
        if os.geteuid() == 0 and shutil.which("unshare"):
            argv = ["unshare", "--net", "--"] + argv
        p = subprocess.run(argv, cwd=folder, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=600)
    return p.returncode, p.stdout + p.stderr


class Lint(unittest.TestCase):
    def setUp(self):
        if not shutil.which("ansible-lint"):
            self.skipTest("ansible-lint is not installed (scripts/install-deps installs it)")

    def test_the_role_and_the_example_plays_pass(self):
        before = sorted(os.listdir(ANSIBLE_DIR))
        rc, out = lint(ANSIBLE_DIR)
        self.assertEqual(rc, 0, out[-5000:])
        self.assertIn("Passed with production profile", out)
        self.assertEqual(sorted(os.listdir(ANSIBLE_DIR)), before, "ansible-lint left files behind")

    def test_a_fault_in_any_of_them_fails(self):
        """Each play and each task file of the role is linted: a task with a bare module name
        added to each fails the run, naming every file."""
        with tempfile.TemporaryDirectory(prefix="ks-lint-copy-") as d:
            copy = os.path.join(d, "ansible")
            shutil.copytree(ANSIBLE_DIR, copy)
            for name in FILES:
                path = os.path.join(copy, name)
                with open(path) as f:
                    text = f.read()
                if name.startswith("roles/"):
                    text += "\n- name: Say hello\n  command: echo hello\n"
                else:
                    text = text.replace("  roles:\n", "  tasks:\n    - name: Say hello\n      command: echo hello\n"
                                                      "  roles:\n", 1)
                with open(path, "w") as f:
                    f.write(text)
            rc, out = lint(copy)
        self.assertNotEqual(rc, 0, out[-5000:])
        for name in FILES:
            self.assertRegex(out, r"fqcn\[action-core\][^\n]*\n" + name.replace(".", "[.]") + ":[0-9]+ ", out[-5000:])


if __name__ == "__main__":
    unittest.main()
