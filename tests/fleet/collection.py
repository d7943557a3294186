"""The collection ks.enrol as an operator gets it: built from this tree by scripts/collection,
installed by ansible-galaxy. The plays of the fleet tests run the role from there
(ANSIBLE_COLLECTIONS_PATH), never from the source tree's ansible_collections/ folder."""
import os
import subprocess

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, "..", ".."))
# the version the tests build it with: the plays do not read it
VERSION = "0.0.0"
# where ansible-galaxy puts it under the folder it installs to
ROLE = os.path.join("ansible_collections", "ks", "enrol", "roles", "ks_enrol")


def install(folder):
    """Builds the collection into folder and installs it there (folder/ansible_collections/ks/
    enrol); returns folder, for ANSIBLE_COLLECTIONS_PATH. Raises RuntimeError with the tools'
    output when either step fails."""
    os.makedirs(folder, exist_ok=True)
    # (the commit's date would do as well; a fixed one needs no git). Run in folder, which holds
    # no ansible.cfg, with HOME there: no operator's settings or caches are read or written.
    env = {"PATH": os.environ["PATH"], "HOME": folder, "LANG": "C.UTF-8", "SOURCE_DATE_EPOCH": "1",
           "ANSIBLE_LOCAL_TEMP": os.path.join(folder, ".tmp"), "ANSIBLE_COLLECTIONS_PATH": folder}

    def run(*argv):
        p = subprocess.run(argv, env=env, cwd=folder, capture_output=True, text=True)
        if p.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} exited with {p.returncode}:\n{p.stdout}{p.stderr}")
        return p.stdout

    tarball = run(os.path.join(ROOT, "scripts", "collection"), folder, VERSION).strip()
    run("ansible-galaxy", "collection", "install", "--offline", tarball, "-p", folder)
    return folder


def role(folder):
    """The installed role's folder under the folder install() installed to."""
    return os.path.join(folder, ROLE)


def environment(folder):
    """The variables under which ansible-playbook and ansible-lint find ks.enrol where install()
    put it, and only there: ANSIBLE_COLLECTIONS_PATH replaces ansible.cfg's collections_path (the
    source tree's copy), and sys.path is not searched for collections."""
    return {"ANSIBLE_COLLECTIONS_PATH": folder, "ANSIBLE_COLLECTIONS_SCAN_SYS_PATH": "False"}
