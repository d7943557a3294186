#!/usr/bin/python3
"""The ks_enrol role on this machine alone (local connection, every host a folder of its own):
how its variables become the program's command line, how it reads the program's failure and the
failure of the step that runs it, how it refuses bad inputs and every setting under which
ansible-core would write the key to a file on the host before anything runs, that check mode
changes nothing, and that a second run changes nothing; and that the release is checked on the host
before anything runs: the signature of SHA256SUMS by the release key, then the checksum of the
binary or package, downloads over HTTPS only (redirects too), the package installed by the host's
package manager; and that each host is given the binary or package for its architecture (the
fact, else `uname -m`: a fake one first on PATH makes this machine an aarch64 or riscv64 one),
a host of another architecture, or named a file for another, refused before anything reaches it.

The "program" is a stand-in that records its command line and answers as ks-installer does; its
failure output is the real binary's (KS_E2E_BINARY), so the role is held to the real usage block.
The releases are signed by a throwaway key made here; downloads come from a loopback HTTPS server
with a throwaway CA. Run as root (the role makes root-owned files); otherwise skipped."""
import hashlib
import http.server
import json
import os
import re
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
import urllib.parse

import collection
from play import failure, recap
import release_keys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "e2e"))
import sandbox  # noqa: E402

HERE = os.path.dirname(os.path.realpath(__file__))
ANSIBLE_DIR = os.path.realpath(os.path.join(HERE, "..", "..", "contrib", "ansible"))
BINARY = os.environ.get("KS_E2E_BINARY", "")
PREFLIGHT = os.environ.get("KS_E2E_PREFLIGHT_BINARY", "")
API_KEY = "-RoleKey-0123456789abcdef"  # begins with a dash: it must come after "--"
PROXY_PASSWORD = "pr0xyS3cret"
R = {}

STAND_IN = textwrap.dedent("""\
    #!/usr/bin/python3
    import json, os, sys
    if sys.argv[1:] == ["--version"]:  # as the program prints it; the role asks before the run
        print("ks-installer version " + os.environ.get("STAND_IN_VERSION", "1.2.3"))
        sys.exit(0)
    record = {"argv": sys.argv[1:], "api_url": os.environ.get("KS_INTEGRATOR_API_URL")}
    with open(sys.argv[0], "rb") as f:
        last = f.read().splitlines()[-1]
    if last.startswith(b"# built for "):  # a release's binary for one architecture
        record["built_for"] = last[len(b"# built for "):].decode()
    with open(os.environ["STAND_IN_RECORD"], "w") as f:
        json.dump(record, f)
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
    "bad-install-from": {"ks_enrol_install_from": "rpm"},
    "repository-without-url": {"ks_enrol_install_from": "repository"},
    # an address that would add a line (a second source) to apt's sources file
    # (the dnf way, into this test's folders, should the refusal ever fail: see play())
    "url-with-line-break": {"ks_enrol_install_from": "repository", "ks_enrol_package_format": "rpm",
                            "ks_enrol_release_url": "https://r.example.invalid/a stable main\ndeb https://other.invalid/"},
    # settings under which ansible-core writes the module, the key in its arguments, to the host
    "become-su": {"ansible_become": True, "ansible_become_method": "su"},
    "no-pipelining": {"ansible_connection": "paramiko_ssh", "ansible_host": "127.0.0.1"},
    # the step that runs the program fails before the program does
    "wrong-arch": {"binary": "wrong-arch/ks-installer"},
    "sudo-requiretty": {"ansible_become": True, "ansible_become_method": "sudo", "ansible_become_exe": "sudo-requiretty.sh"},
    # what the shell would expand on the host, in a value and a plan
    "verbatim": {"ks_enrol_description": "$HOME, ${PATH} and ~root", "ks_enrol_plan_ids": ["~root", "$USER"]},
    # the program enrols the host, then its record cannot be written: a folder stands where it
    # goes (the folder is taken for a record, so the host runs only with ks_enrol_force)
    "record-unwritable": {"ks_enrol_force": True},
}
REFUSED = ("no-key", "bad-metadata", "url-without-sha", "bad-install-from", "repository-without-url",
           "url-with-line-break", "become-su", "no-pipelining")


def setUpModule():
    if os.geteuid() != 0 or not all(shutil.which(t) for t in ("ansible-playbook", "gpg", "gpgv", "dpkg-deb", "openssl")):
        raise unittest.SkipTest("the role test needs root, ansible-playbook, gpg, gpgv, dpkg-deb and openssl")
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

    make_release_key(d)
    # the role as the release ships it: the collection, built from this tree and installed here
    R["collections"] = collection.install(os.path.join(d, "collections"))
    release(os.path.join(d, "release"), {"ks-installer": STAND_IN.encode()})
    # an executable the kernel cannot run
    release(os.path.join(d, "wrong-arch"), {"ks-installer": b"\x7fELF\x02\x01\x01" + bytes(64)})
    with open(os.path.join(d, "sudo-requiretty.sh"), "w") as f:
        f.write(NO_TTY_SUDO)
    os.chmod(os.path.join(d, "sudo-requiretty.sh"), 0o755)

    os.makedirs(os.path.join(d, "record-unwritable", "state", "enrolled", "not a record"))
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
    # an operator adds it to the step that runs the program, in a copy of the installed collection
    copy = os.path.join(d, "async-copy")
    shutil.copytree(R["collections"], copy)
    tasks = os.path.join(collection.role(copy), "tasks", "enrol.yml")
    with open(tasks) as f:
        text = f.read()
    step = "      register: _ks_enrol_run\n"
    assert text.count(step) == 1
    with open(tasks, "w") as f:
        f.write(text.replace(step, step + "      async: 300\n      poll: 1\n"))
    R["async"] = play({"async": {}}, collections=copy)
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
    R["check"] = play(dict({"check-new": {}, "check-enrolled": {}}, **check_release_hosts(d)), args=["--check"])
    R["release"] = play(release_hosts(d))
    # this machine as an aarch64 one, then as a riscv64 one, by what `uname -m` says
    arch_hosts, riscv_hosts = architecture_hosts(d)
    R["arch"] = play(arch_hosts, env={"PATH": fake_uname(d, "aarch64") + ":" + os.environ["PATH"]})
    R["riscv"] = play(riscv_hosts, env={"PATH": fake_uname(d, "riscv64") + ":" + os.environ["PATH"]})
    # a project of an operator's own, outside this repository: the collection installed into the
    # project's collections/ folder (found beside the playbook, with no ANSIBLE_COLLECTIONS_PATH),
    # the release in the project's files/ks-installer (the role's default)
    project = os.path.join(d, "project")
    collection.install(os.path.join(project, "collections"))
    for name in ("ansible.cfg", "enrol.yml"):
        shutil.copy(os.path.join(ANSIBLE_DIR, name), project)
    release(os.path.join(project, "files", "ks-installer"), {"ks-installer-x86_64": (STAND_IN + "# built for x86_64\n").encode()})
    # (run by the role's tag: the steps the role includes carry it as well)
    R["copied"] = play({"copied-out": {"ks_enrol_binary_src": "", "ansible_architecture": "x86_64"}},
                       ansible_dir=project, collections=None, args=["--tags", "ks_enrol"])
    R["skip-tags"] = play({"untagged": {}}, args=["--skip-tags", "ks_enrol"])
    # from the release's repositories, in a root of its own: /etc, /usr and /var overlaid
    if repository_tools():
        hosts = repository_hosts(d)
        R["repo"] = play({"repo-apt": hosts["repo-apt"]}, prefix=overlay(d, "overlay"), args=["--tags", "ks_enrol"])
        R["repo-dnf"] = play({"repo-dnf": hosts["repo-dnf"]}, prefix=overlay(d, "overlay-dnf"))
        repository_plays(d, hosts)
    if PREFLIGHT and os.path.exists(PREFLIGHT):
        preflight_plays(d)
    # clones and version floors: each host's machine-id in a file of its own, records as the role
    # writes them; run twice
    hosts = identity_hosts(d)
    R["identity"] = [play(hosts), play(hosts)]
    # the gpg-agents that the plays left (dnf's key import starts one), before teardown ends them
    R["agents"] = stray_agents()


OWN_ID = "0c1a55e5c1a55e5c1a55e5c1a55e5c1a"
IMAGE_ID = "1a6e1a6e1a6e1a6e1a6e1a6e1a6e1a6e"
# A fake systemctl, snap and agent first on the PATH of the identity hosts, should a step ever ask
# them: each records its call, and this machine's own are never reached.
RECORDING_TOOL = '#!/bin/sh\necho "$(basename "$0") $*" >> "$(dirname "$0")/calls"\nexit 3\n'


def identity_hosts(d):
    """Hosts whose records name this machine or another (a clone), with version floors."""
    tools = os.path.join(d, "identity-tools")
    os.makedirs(tools)
    for tool in ("systemctl", "snap", "amazon-ssm-agent"):
        with open(os.path.join(tools, tool), "w") as f:
            f.write(RECORDING_TOOL)
        os.chmod(os.path.join(tools, tool), 0o755)
    record = lambda **members: dict({"enrolled_at": "2026-01-05T10:00:00Z", "reply": "Machine registered successfully"},
                                    **members)
    own = {"machine_id": OWN_ID, "product_uuid": "", "managed_instance_id": "mi-0000000000000aaaa"}
    hosts = {
        # the record names this machine: nothing to do, as before
        "same-machine": {"record": record(**dict(own, version="1.2.3"))},
        # a record of a role from before the identity: counts as this machine's
        "record-without-identity": {"record": record()},
        # made from an image of another machine; the operator decides
        "clone-refused": {"record": record(machine_id=IMAGE_ID, managed_instance_id="mi-0123456789abcdef0",
                                           version="1.2.3"),
                          "ks_enrol_clone_action": "refuse"},
        # floors: the operator's, and the version the record names (a host run again)
        "floor-above": {"ks_enrol_min_version": "1.2.4"},
        "floor-above-tilde": {"ks_enrol_min_version": "0.9.1", "version": "0.9.0~310.gabc"},
        "floor-at": {"ks_enrol_min_version": "1.2.3"},
        "floor-below-plus": {"ks_enrol_min_version": "1.2.3~1.g0", "version": "1.2.3+4.gabc"},
        "older-than-record": {"record": record(**dict(own, version="1.3.0")), "ks_enrol_force": True},
        "downgrade-allowed": {"record": record(**dict(own, version="1.3.0")), "ks_enrol_force": True,
                              "ks_enrol_allow_downgrade": True},
    }
    out = {}
    for name, v in hosts.items():
        v = dict(v)
        folder = os.path.join(d, name)
        os.makedirs(os.path.join(folder, "state"), mode=0o700)
        with open(os.path.join(folder, "machine-id"), "w") as f:
            f.write(OWN_ID + "\n")
        if "record" in v:
            with open(os.path.join(folder, "state", "enrolled"), "w") as f:
                json.dump(v.pop("record"), f, indent=4)
        env = {"PATH": tools + ":" + os.environ["PATH"]}
        if "version" in v:
            env["STAND_IN_VERSION"] = v.pop("version")
        out[name] = dict(v, environment=env, ks_enrol_machine_id_path=os.path.join(folder, "machine-id"),
                         ks_enrol_product_uuid_path=os.path.join(folder, "no-product-uuid"),
                         ks_enrol_registration_path=os.path.join(folder, "registration"))
    return out


def make_release_key(d):
    """The release's signing key (R["key"], armoured) and another key that signs nothing the
    hosts trust (R["other_key"]) but where a host is given both, as during a key rotation."""
    R["gnupg"] = []
    for name in ("release", "other"):
        home = os.path.join(d, "gnupg-" + name)
        os.makedirs(home, mode=0o700)
        R["gnupg"].append(home)
        subprocess.run(["gpg", "--batch", "--homedir", home, "--passphrase", "", "--quick-gen-key",
                        f"ks {name} <{name}@ks.test>", "ed25519", "sign", "1d"], check=True, capture_output=True)
    R["key"], R["other_key"] = (subprocess.run(["gpg", "--batch", "--homedir", home, "--armor", "--export"],
                                               check=True, capture_output=True, text=True).stdout
                                for home in R["gnupg"])


def release(folder, files, signer=0, after=None):
    """A release folder: the files, SHA256SUMS listing them and SHA256SUMS.asc, signed by the
    release key (signer 1: the other key). after(folder) may then change what was signed."""
    os.makedirs(folder, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    with open(os.path.join(folder, "SHA256SUMS"), "w") as f:
        f.writelines(f"{hashlib.sha256(data).hexdigest()}  {name}\n" for name, data in files.items())
    subprocess.run(["gpg", "--batch", "--homedir", R["gnupg"][signer], "--yes", "--armor", "--detach-sign",
                    os.path.join(folder, "SHA256SUMS")], check=True, capture_output=True)
    if after:
        after(folder)
    return os.path.join(folder, "ks-installer")


def append(path, data):
    with open(path, "ab") as f:
        f.write(data)


# A package manager stand-in: records its command line, then "installs" the package by placing
# the stand-in program where the role's ks_enrol_package_program says (a .deb is unpacked, as
# dpkg would; an .rpm here is not a real one).
FAKE_PACKAGE_MANAGER = textwrap.dedent("""\
    #!/bin/sh
    set -e
    echo "$(basename "$0") $*" >> "$FAKE_PM_ROOT/calls"
    for package; do :; done
    case $package in
      *.deb) dpkg-deb -x "$package" "$FAKE_PM_ROOT" ;;
      *) mkdir -p "$FAKE_PM_ROOT/usr/sbin"; cp "$FAKE_PM_STAND_IN" "$FAKE_PM_ROOT/usr/sbin/ks-installer"
         chmod 0755 "$FAKE_PM_ROOT/usr/sbin/ks-installer" ;;
    esac
    """)


def stand_in_deb(d, arch="amd64", program=STAND_IN):
    """A package as the release's .deb: /usr/sbin/ks-installer, here the stand-in."""
    if ("deb", arch) in R:
        return R[("deb", arch)]
    tree = os.path.join(d, "deb-tree-" + arch)
    os.makedirs(os.path.join(tree, "DEBIAN"))
    os.makedirs(os.path.join(tree, "usr", "sbin"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write(f"Package: ks-installer\nVersion: 1.2.3\nArchitecture: {arch}\nMaintainer: test <t@ks.test>\n"
                "Description: stand-in for the role test\n")
    with open(os.path.join(tree, "usr", "sbin", "ks-installer"), "w") as f:
        f.write(program)
    os.chmod(os.path.join(tree, "usr", "sbin", "ks-installer"), 0o755)
    out = os.path.join(d, f"stand-in-{arch}.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree, out], check=True, capture_output=True)
    with open(out, "rb") as f:
        R[("deb", arch)] = f.read()
    return R[("deb", arch)]


def fake_uname(d, machine):
    """A folder holding a `uname` whose -m says machine."""
    folder = os.path.join(d, "uname-" + machine)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "uname"), "w") as f:
        f.write(f'#!/bin/sh\n[ "$*" = -m ] && {{ echo {machine}; exit 0; }}\nexec /bin/uname "$@"\n')
    os.chmod(os.path.join(folder, "uname"), 0o755)
    return folder


def architecture_hosts(d):
    """The hosts of the plays that pick by architecture (this machine as aarch64, then as
    riscv64, by `uname -m`; a host's ansible_architecture stands for facts its play gathered),
    all from a release folder with a binary and packages for each architecture."""
    built_for = lambda arch: STAND_IN + f"# built for {arch}\n"
    mixed = os.path.join(d, "releases", "mixed")
    release(mixed, {
        "ks-installer-x86_64": built_for("x86_64").encode(), "ks-installer-aarch64": built_for("aarch64").encode(),
        "ks-installer_1.2.3_amd64.deb": stand_in_deb(d, "amd64", built_for("x86_64")),
        "ks-installer_1.2.3_arm64.deb": stand_in_deb(d, "arm64", built_for("aarch64")),
        "ks-installer-1.2.3-1.x86_64.rpm": b"\xed\xab\xee\xdb stand-in rpm x86_64\n",
        "ks-installer-1.2.3-1.aarch64.rpm": b"\xed\xab\xee\xdb stand-in rpm aarch64\n"})
    with open(os.path.join(d, "stand-in-aarch64"), "w") as f:
        f.write(built_for("aarch64"))
    pm = os.path.join(d, "fake-pm")  # made by release_hosts
    by_dir = {"ks_enrol_binary_src": "", "ks_enrol_release_dir": mixed}
    # the same folder by its address (release_hosts started the server); the folder on the
    # controller is not there for these hosts
    by_url = {"ks_enrol_binary_src": "", "ks_enrol_release_dir": os.path.join(d, "nowhere"),
              "ks_enrol_release_url": f"https://127.0.0.1:{R['ports']['https']}/mixed/"}
    package = lambda name, **v: dict(by_dir, **{
        "ks_enrol_install_from": "package",
        "ks_enrol_package_program": os.path.join(d, name, "root", "usr", "sbin", "ks-installer"),
        "environment": {"PATH": pm + ":" + os.environ["PATH"], "FAKE_PM_ROOT": os.path.join(d, name, "root"),
                        "FAKE_PM_STAND_IN": os.path.join(d, "stand-in-aarch64"), "SSL_CERT_FILE": R["ca"]}}, **v)
    arch = {
        "arch-uname-aarch64": by_dir,
        "arch-fact-x86_64": dict(by_dir, ansible_architecture="x86_64"),
        "arch-fact-arm64": dict(by_dir, ansible_architecture="arm64"),
        "arch-fact-ppc64le": dict(by_dir, ansible_architecture="ppc64le"),
        "arch-named-aarch64": {"ks_enrol_binary_src": os.path.join(mixed, "ks-installer-aarch64")},
        # the one binary of an older release, named as before the arm64 one
        "arch-named-old": {},
        "arch-named-aarch64-on-x86_64": {"ansible_architecture": "x86_64",
                                          "ks_enrol_binary_src": os.path.join(mixed, "ks-installer-aarch64")},
        "arch-package-deb": package("arch-package-deb", ks_enrol_package_format="deb"),
        "arch-package-rpm": package("arch-package-rpm", ks_enrol_package_format="rpm"),
        "arch-package-url-amd64": package(
            "arch-package-url-amd64", ks_enrol_package_url="https://127.0.0.1:9/mixed/ks-installer_1.2.3_amd64.deb"),
        # from the release folder's address: each host downloads the file for its architecture
        "arch-url-uname-aarch64": dict(by_url, environment={"SSL_CERT_FILE": R["ca"]}),
        "arch-url-fact-x86_64": dict(by_url, ansible_architecture="x86_64", environment={"SSL_CERT_FILE": R["ca"]}),
        "arch-url-package-deb": package("arch-url-package-deb", ks_enrol_package_format="deb", **by_url),
    }
    for name in arch:
        if "-package-" in name:
            os.makedirs(os.path.join(d, name, "root"))
    return arch, {"arch-uname-riscv64": by_dir}


def tls_files(d):
    """A throwaway CA and a certificate for 127.0.0.1 that it signed: (ca, cert, key)."""
    run = lambda *c: subprocess.run(c, check=True, capture_output=True, cwd=d)
    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1")
    run("openssl", "req", "-x509", *ec, "-nodes", "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
        "-subj", "/CN=ks role test CA")
    run("openssl", "req", *ec, "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(d, "san.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.crt", "-days", "2", "-extfile", "san.ext")
    return [os.path.join(d, n) for n in ("ca.crt", "server.crt", "server.key")]


def release_server(root, redirects, tls=None):
    """A loopback web server for the files under root, recording each request's path in
    R["requests"][port]; redirects: path -> (status 302) Location. Gives its port."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            R["requests"].setdefault(self.server.server_address[1], []).append(self.path)
            where = redirects(self.server.server_address[1]).get(self.path)
            path = os.path.join(root, self.path.lstrip("/"))
            if where:
                self.send_response(302)
                self.send_header("Location", where)
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif ".." not in self.path and os.path.isfile(path):
                with open(path, "rb") as f:
                    data = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            else:
                self.send_error(404)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*tls)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    R.setdefault("servers", []).append(server)
    return server.server_address[1]


def release_hosts(d):
    """The hosts of the play that checks what the role runs: each from a release folder of its own."""
    stand_in = STAND_IN.encode()

    def tamper_sums(folder):
        """The binary changed and SHA256SUMS changed to match it, after the signature."""
        append(os.path.join(folder, "ks-installer"), b"# changed\n")
        with open(os.path.join(folder, "ks-installer"), "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        with open(os.path.join(folder, "SHA256SUMS"), "w") as f:
            f.write(f"{digest}  ks-installer\n")

    good = release(os.path.join(d, "releases", "good"), {"ks-installer": stand_in})
    pm = os.path.join(d, "fake-pm")
    os.makedirs(pm)
    for tool in ("dpkg", "rpm"):
        with open(os.path.join(pm, tool), "w") as f:
            f.write(FAKE_PACKAGE_MANAGER)
        os.chmod(os.path.join(pm, tool), 0o755)
    with open(os.path.join(d, "stand-in"), "w") as f:
        f.write(STAND_IN)
    packages = release(os.path.join(d, "releases", "packages"), {
        "ks-installer": stand_in, "ks-installer_1.2.3_amd64.deb": stand_in_deb(d),
        "ks-installer-1.2.3-1.x86_64.rpm": b"\xed\xab\xee\xdb stand-in rpm\n"})
    R["requests"] = {}
    ca, cert, key = tls_files(d)
    R["ca"] = ca
    plain = release_server(os.path.join(d, "releases"), lambda port: {})
    https = release_server(os.path.join(d, "releases"), lambda port: dict(
        {f"/moved/{n}": f"https://127.0.0.1:{port}/good/{n}" for n in ("ks-installer", "SHA256SUMS", "SHA256SUMS.asc")},
        **{"/to-http/ks-installer": f"http://127.0.0.1:{plain}/good/ks-installer"}), tls=(cert, key))
    R["ports"] = {"https": https, "http": plain}
    url = f"https://127.0.0.1:{https}"
    sha = hashlib.sha256(stand_in).hexdigest()
    package = lambda name, **v: dict({
        "ks_enrol_install_from": "package", "ks_enrol_binary_src": packages,
        "ks_enrol_package_program": os.path.join(d, name, "root", "usr", "sbin", "ks-installer"),
        "environment": {"PATH": pm + ":" + os.environ["PATH"], "FAKE_PM_ROOT": os.path.join(d, name, "root"),
                        "FAKE_PM_STAND_IN": os.path.join(d, "stand-in"), "SSL_CERT_FILE": ca}}, **v)
    for name in ("package-deb", "package-rpm", "package-by-url", "package-tampered"):
        os.makedirs(os.path.join(d, name, "root"))
    tampered_packages = release(os.path.join(d, "releases", "tampered-package"), {
        "ks-installer_1.2.3_amd64.deb": stand_in_deb(d)}, after=lambda f: append(
            os.path.join(f, "ks-installer_1.2.3_amd64.deb"), b"\0"))
    # keys whose good signature gpgv exits 0 for: one revoked since it signed (a host is given
    # it with its revocation, next to the new key), one expired; and one whose signatures expire
    keys = R["keys"] = {}
    for name, v in {"revoked": {}, "expired": {"at": release_keys.IN_2020},
                    "expiring": {"at": release_keys.IN_2020, "expire": "never", "sig_expire": "1d"}}.items():
        keys[name] = release_keys.Key(os.path.join(d, "gnupg-" + name), name, **v)
        R["gnupg"].append(keys[name].home)
    revoked_rotation = keys["revoked"].revoked(os.path.join(d, "gnupg-scratch")) + R["key"]
    signed_by = lambda name: release(os.path.join(d, "releases", "by-" + name), {"ks-installer": stand_in},
                                     after=lambda f: keys[name].sign(os.path.join(f, "SHA256SUMS")))
    return {
        "signed": {"ks_enrol_binary_src": good},
        "no-release-key": {"ks_enrol_binary_src": good, "ks_enrol_release_key": ""},
        "not-a-key": {"ks_enrol_binary_src": good, "ks_enrol_release_key": "not a key"},
        "tampered-binary": {"ks_enrol_binary_src": release(
            os.path.join(d, "releases", "tampered-binary"), {"ks-installer": stand_in},
            after=lambda f: append(os.path.join(f, "ks-installer"), b"# changed\n"))},
        "tampered-sums": {"ks_enrol_binary_src": release(
            os.path.join(d, "releases", "tampered-sums"), {"ks-installer": stand_in}, after=tamper_sums)},
        "wrong-signature": {"ks_enrol_binary_src": release(
            os.path.join(d, "releases", "wrong-signature"), {"ks-installer": stand_in}, signer=1)},
        # a key rotation: the old key and the new one, and the release signed by the second
        "rotation": {"ks_enrol_binary_src": os.path.join(d, "releases", "wrong-signature", "ks-installer"),
                     "ks_enrol_release_key": R["key"] + R["other_key"]},
        "rotation-damaged": {"ks_enrol_binary_src": good, "ks_enrol_release_key": R["key"] + (
            "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nno key here!\n-----END PGP PUBLIC KEY BLOCK-----\n")},
        # two key files joined as lookup('file', ...) gives them: no newline between the blocks
        "rotation-joined": {"ks_enrol_binary_src": os.path.join(d, "releases", "wrong-signature", "ks-installer"),
                            "ks_enrol_release_key": R["key"].rstrip("\n") + R["other_key"].rstrip("\n")},
        "url-redirect": {"ks_enrol_binary_url": f"{url}/moved/ks-installer", "ks_enrol_binary_sha256": sha,
                         "environment": {"SSL_CERT_FILE": ca}},
        "url-redirect-to-http": {"ks_enrol_binary_url": f"{url}/to-http/ks-installer", "ks_enrol_binary_sha256": sha,
                                 "environment": {"SSL_CERT_FILE": ca}},
        "url-http": {"ks_enrol_binary_url": f"http://127.0.0.1:{plain}/good/ks-installer",
                     "ks_enrol_binary_sha256": sha},
        "package-deb": package("package-deb"),
        "package-rpm": package("package-rpm", ks_enrol_package_format="rpm"),
        "package-by-url": package("package-by-url", ks_enrol_package_url=f"{url}/packages/ks-installer_1.2.3_amd64.deb"),
        "package-tampered": package("package-tampered", ks_enrol_package_src=os.path.join(
            tampered_packages.rsplit("/", 1)[0], "ks-installer_1.2.3_amd64.deb")),
        # a rotation after a leak: the old key with its revocation and the new one
        "revoked-key": {"ks_enrol_binary_src": signed_by("revoked"), "ks_enrol_release_key": revoked_rotation},
        "revoked-key-rotation": {"ks_enrol_binary_src": good, "ks_enrol_release_key": revoked_rotation},
        "expired-key": {"ks_enrol_binary_src": signed_by("expired"),
                        "ks_enrol_release_key": keys["expired"].public + R["key"]},
        "expired-key-rotation": {"ks_enrol_binary_src": good, "ks_enrol_release_key": keys["expired"].public + R["key"]},
        "expired-signature": {"ks_enrol_binary_src": signed_by("expiring"),
                              "ks_enrol_release_key": keys["expiring"].public},
    }



# Runs a command with /etc, /usr and /var overlaid by folders of the test (in a mount namespace
# of its own), so that apt and dnf install into them and the machine's own files stay as they
# were. apt there knows only the test's repository; apt and dnf trust the test's CA; rpm keeps its
# database under the overlaid /var (Debian's rpm keeps it in the home folder).
OVERLAY = textwrap.dedent("""\
    #!/bin/sh
    set -e
    top=$1 ca=$2
    shift 2
    for dir in etc usr var; do
      mkdir -p "$top/$dir/upper" "$top/$dir/work"
      mount -t overlay overlay -o "lowerdir=/$dir,upperdir=$top/$dir/upper,workdir=$top/$dir/work" "/$dir"
    done
    rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*
    mkdir -p /etc/yum.repos.d /etc/rpm /var/lib/rpm
    echo "%_dbpath /var/lib/rpm" > /etc/rpm/macros.ks-role-test
    cat "$ca" >> /etc/ssl/certs/ca-certificates.crt
    # (apt's download methods run as root here: the CA lies in the test's root-only folder)
    printf 'Acquire::https::CAInfo "%s";\nAPT::Sandbox::User "root";\n' "$ca" > /etc/apt/apt.conf.d/99ks-role-test
    exec "$@"
    """)


def overlay(d, name="overlay"):
    """The command prefix that runs a command over the overlaid root d/NAME."""
    script = os.path.join(d, "overlay.sh")
    with open(script, "w") as f:
        f.write(OVERLAY)
    os.chmod(script, 0o755)
    return ["unshare", "--mount", "--propagation", "private", "--", script, os.path.join(d, name), R["ca"]]


def repository_tools():
    """True when the repository plays can run: apt-ftparchive, rpmbuild, rpmsign, createrepo_c,
    and apt's and dnf's Python modules for ansible.builtin.apt and ansible.builtin.dnf (Debian's
    python3-apt and python3-dnf, for /usr/bin/python3)."""
    return all(shutil.which(t) for t in ("apt-ftparchive", "rpmbuild", "rpmsign", "createrepo_c")) and \
        subprocess.run(["/usr/bin/python3", "-c", "import apt_pkg, dnf"], capture_output=True).returncode == 0


RPM_RECIPE = """Name: ks-installer
Version: 1.2.3
Release: 1
Summary: stand-in for the role test
License: none
BuildArch: x86_64
AutoReqProv: no

%description
Stand-in for the role test.

%install
install -D -m0755 %{standin} %{buildroot}/usr/sbin/ks-installer

%files
/usr/sbin/ks-installer
"""


def rpm_repository(root, package_signer=1):
    """The release's dnf repository as the release lays it out (repodata/ with repomd.xml and
    repomd.xml.asc, the package beside it), holding the stand-in as an rpm-signed package, all
    signed by the release's second key (the package: by the first, with package_signer 0)."""
    os.makedirs(root)
    with tempfile.TemporaryDirectory(prefix="ks-role-rpm-") as top:
        recipe = os.path.join(top, "ks-installer.rpmbuild")
        with open(recipe, "w") as f:
            f.write(RPM_RECIPE)
        subprocess.run(["rpmbuild", "--quiet", "--define", f"_topdir {top}",
                        "--define", f"standin {os.path.join(R['dir'], 'stand-in')}", "--define", "_build_id_links none",
                        "--dbpath", os.path.join(top, "db"), "-bb", recipe], check=True, capture_output=True)
        shutil.copy(os.path.join(top, "RPMS", "x86_64", "ks-installer-1.2.3-1.x86_64.rpm"), root)
    rpm = os.path.join(root, "ks-installer-1.2.3-1.x86_64.rpm")
    signer = ("release", "other")[package_signer]
    subprocess.run(["rpmsign", "--addsign", "--define", f"_gpg_name ks {signer} <{signer}@ks.test>",
                    "--define", "_gpg_path " + R["gnupg"][package_signer], "--define", "__gpg /usr/bin/gpg", rpm],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    subprocess.run(["createrepo_c", "--quiet", root], check=True, capture_output=True)
    subprocess.run(["gpg", "--batch", "--homedir", R["gnupg"][1], "--yes", "--armor", "--detach-sign",
                    os.path.join(root, "repodata", "repomd.xml")], check=True, capture_output=True)


def apt_repository(root):
    """The release's apt repository as the release lays it out (dists/stable, pool/), holding the
    stand-in's package, signed by the release's second key (InRelease and Release.gpg)."""
    pool = os.path.join(root, "pool", "main", "k", "ks-installer")
    os.makedirs(pool)
    with open(os.path.join(pool, "ks-installer_1.2.3_amd64.deb"), "wb") as f:
        f.write(stand_in_deb(R["dir"]))
    dist = os.path.join(root, "dists", "stable")
    for arch in ("amd64", "arm64"):
        folder = os.path.join(dist, "main", "binary-" + arch)
        os.makedirs(folder)
        packages = subprocess.run(["apt-ftparchive", "--arch", arch, "packages", "pool"], cwd=root, check=True,
                                  capture_output=True).stdout
        with open(os.path.join(folder, "Packages"), "wb") as f:
            f.write(packages)
        subprocess.run(["gzip", "-9kn", os.path.join(folder, "Packages")], check=True)
    release = subprocess.run(["apt-ftparchive", "-o", "APT::FTPArchive::Release::Suite=stable",
                              "-o", "APT::FTPArchive::Release::Codename=stable",
                              "-o", "APT::FTPArchive::Release::Components=main",
                              "-o", "APT::FTPArchive::Release::Architectures=amd64 arm64", "release", "."],
                             cwd=dist, check=True, capture_output=True).stdout
    with open(os.path.join(dist, "Release"), "wb") as f:
        f.write(release)
    gpg = ["gpg", "--batch", "--homedir", R["gnupg"][1], "--yes"]
    subprocess.run(gpg + ["--clearsign", "-o", os.path.join(dist, "InRelease"), os.path.join(dist, "Release")],
                   check=True, capture_output=True)
    subprocess.run(gpg + ["--armor", "--detach-sign", "-o", os.path.join(dist, "Release.gpg"),
                          os.path.join(dist, "Release")], check=True, capture_output=True)


def repository_hosts(d):
    """The hosts that install from the release's repositories, real apt and real dnf, each in a
    play over an overlaid root of its own (the release key: two, as during a rotation; the
    repositories are signed by the second)."""
    apt_repository(os.path.join(d, "releases", "repo", "apt"))
    rpm_repository(os.path.join(d, "releases", "repo", "rpm"))
    url = f"https://127.0.0.1:{R['ports']['https']}/repo"
    common = {"ks_enrol_install_from": "repository", "ks_enrol_release_url": url,
              "ks_enrol_release_key": R["key"] + R["other_key"], "ansible_python_interpreter": "/usr/bin/python3"}
    return {
        "repo-apt": dict(common, ks_enrol_package_format="deb"),
        "repo-dnf": dict(common, ks_enrol_package_format="rpm"),
    }


def repository_plays(d, hosts):
    """The plays over overlaid roots beyond the first two: a key dropped at the end of a rotation
    (dnf), a fake ks-installer package installed before the play (apt and dnf), and the
    downloads through an authenticating proxy (the release's, apt's and dnf's)."""
    # the repository offers 1.2.3: a floor above it (apt and dnf), and a record that names a later
    # version (a host run again), each refused before anything is removed or installed
    record = os.path.join(d, "repo-record-apt", "state", "enrolled")
    os.makedirs(os.path.dirname(record), mode=0o700)
    with open(record, "w") as f:
        json.dump({"enrolled_at": "2026-01-05T10:00:00Z", "reply": "Machine registered successfully",
                   "version": "1.2.4"}, f)
    for name, host, more in (("repo-floor-apt", "repo-apt", {"ks_enrol_min_version": "1.2.4"}),
                             ("repo-floor-dnf", "repo-dnf", {"ks_enrol_min_version": "1.2.4"}),
                             ("repo-record-apt", "repo-apt", {"ks_enrol_force": True})):
        R[name] = play({name: dict(hosts[host], **more)}, prefix=overlay(d, "overlay-" + name))

    # a rotation ends: the repository's package is signed by the first key alone (its metadata
    # by the second); a play with both keys, then one with the second only
    rpm_repository(os.path.join(d, "releases", "rotation", "rpm"), package_signer=0)
    rotation = dict(hosts["repo-dnf"], ks_enrol_release_url=f"https://127.0.0.1:{R['ports']['https']}/rotation")
    R["rotation-1"] = play({"rotation-dnf": rotation}, prefix=overlay(d, "overlay-rotation"))
    signed_by_a = os.path.join(d, "releases", "rotation", "rpm", "ks-installer-1.2.3-1.x86_64.rpm")
    R["rotation-checksig-1"] = in_root(d, "overlay-rotation", "rpmkeys", "--checksig", signed_by_a)
    R["rotation-keys-1"] = rpm_keys(d, "overlay-rotation")
    os.rename(os.path.join(d, "rotation-dnf", "record.json"), os.path.join(d, "rotation-dnf", "record1.json"))
    R["rotation-2"] = play({"rotation-dnf": dict(rotation, ks_enrol_release_key=R["other_key"], ks_enrol_force=True)},
                           prefix=overlay(d, "overlay-rotation"))
    R["rotation-checksig-2"] = in_root(d, "overlay-rotation", "rpmkeys", "--checksig", signed_by_a)
    R["rotation-keys-2"] = rpm_keys(d, "overlay-rotation")

    # another ks-installer package, unsigned and of a later version, installed before the play
    fake_deb, fake_rpm = fake_packages(d)
    for fmt, fake, install in (("deb", fake_deb, ["dpkg", "-i"]), ("rpm", fake_rpm, ["rpm", "-i", "--nosignature"])):
        name = "fake-" + fmt
        subprocess.run(overlay(d, "overlay-" + name) + install + [fake], check=True, capture_output=True)
        R[name + "-before"] = in_root(d, "overlay-" + name, "sh", "-c", "cat /usr/sbin/ks-installer")
        R[name] = play({name: hosts["repo-apt" if fmt == "deb" else "repo-dnf"]}, prefix=overlay(d, "overlay-" + name))

    # through an authenticating proxy, one proxy user for each host (squid's log names them)
    if not squid_tools():
        return
    start_squid(d)
    proxy = lambda user: f"http://{user}:{PROXY_URL_PASSWORD}@127.0.0.1:{R['squid']['port']}"
    # a release folder of its own (the server counts the requests for the others)
    release(os.path.join(d, "releases", "proxied"), {"ks-installer-x86_64": (STAND_IN + "# built for x86_64\n").encode()})
    R["proxied"] = {}
    with ProcessWatch(DOWNLOAD_PROXY_PASSWORD) as watch:
        R["proxied"]["apt"] = play({
            "proxy-apt": dict(hosts["repo-apt"], ks_enrol_download_proxy=proxy("u-apt")),
            "proxy-release": {"ks_enrol_binary_src": "", "ansible_architecture": "x86_64",
                              "ks_enrol_release_url": f"https://127.0.0.1:{R['ports']['https']}/proxied/",
                              "ks_enrol_download_proxy": proxy("u-release"), "environment": {"SSL_CERT_FILE": R["ca"]}},
            # a proxy password in the environment would show in the host's process list
            "proxy-in-environment": {"environment": {"https_proxy": proxy("u-environment")}},
        }, prefix=overlay(d, "overlay-proxy-apt"))
        R["proxied"]["dnf"] = play({"proxy-dnf": dict(hosts["repo-dnf"], ks_enrol_download_proxy=proxy("u-dnf"))},
                                   prefix=overlay(d, "overlay-proxy-dnf"))
    R["watch"] = watch
    stop_squid()
    with open(os.path.join(R["squid"]["dir"], "access.log")) as f:
        R["squid"]["log"] = f.read().splitlines()


def in_root(d, name, *command):
    """command run over the overlaid root d/NAME: (exit status, output)."""
    p = subprocess.run(overlay(d, name) + list(command), capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def rpm_keys(d, name):
    """The OpenPGP keys in the rpm database of the overlaid root d/NAME, as VERSION-RELEASE of
    their gpg-pubkey packages (VERSION: the key id's last 8 digits)."""
    rc, out = in_root(d, name, "rpm", "-q", "gpg-pubkey", "--qf", "%{VERSION}-%{RELEASE}\n")
    return sorted(l for l in out.splitlines() if re.fullmatch(r"[0-9a-f]+-[0-9a-f]+", l))


def key_id(home):
    """The short key id (8 lower-case hexadecimal digits) of the one key in the GnuPG home."""
    out = subprocess.run(["gpg", "--batch", "--homedir", home, "--with-colons", "--list-keys"], check=True,
                         capture_output=True, text=True).stdout
    return [l.split(":")[4] for l in out.splitlines() if l.startswith("pub:")][0][-8:].lower()


FAKE_PROGRAM = STAND_IN.replace('record = {"argv"', 'record = {"fake": True, "argv"')


def fake_packages(d):
    """An unsigned ks-installer 9.9.9 as a .deb and an .rpm, whose program records that it is
    the fake one: their paths."""
    tree = os.path.join(d, "fake-deb-tree")
    os.makedirs(os.path.join(tree, "DEBIAN"))
    os.makedirs(os.path.join(tree, "usr", "sbin"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write("Package: ks-installer\nVersion: 9.9.9\nArchitecture: amd64\nMaintainer: test <t@ks.test>\n"
                "Description: a package that is not the release's\n")
    program = os.path.join(tree, "usr", "sbin", "ks-installer")
    with open(program, "w") as f:
        f.write(FAKE_PROGRAM)
    os.chmod(program, 0o755)
    deb = os.path.join(d, "fake.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", tree, deb], check=True, capture_output=True)
    with tempfile.TemporaryDirectory(prefix="ks-role-rpm-") as top:
        recipe = os.path.join(top, "ks-installer.rpmbuild")
        with open(recipe, "w") as f:
            f.write(RPM_RECIPE.replace("Version: 1.2.3", "Version: 9.9.9"))
        subprocess.run(["rpmbuild", "--quiet", "--define", f"_topdir {top}", "--define", f"standin {program}",
                        "--define", "_build_id_links none", "--dbpath", os.path.join(top, "db"), "-bb", recipe],
                       check=True, capture_output=True)
        rpm = os.path.join(d, "fake.rpm")
        shutil.copy(os.path.join(top, "RPMS", "x86_64", "ks-installer-9.9.9-1.x86_64.rpm"), rpm)
    return deb, rpm


# The proxy's password, with characters that a URL must percent-encode.
DOWNLOAD_PROXY_PASSWORD = "p@ss:w/rd%"
PROXY_URL_PASSWORD = "p%40ss%3Aw%2Frd%25"
SQUID_AUTH = "/usr/lib/squid/basic_ncsa_auth"


def squid_tools():
    return bool(shutil.which("squid")) and os.path.exists(SQUID_AUTH) and bool(shutil.which("openssl"))


def start_squid(d):
    """Squid on a free loopback port, asking for a password (basic_ncsa_auth) from the proxy
    users u-apt, u-dnf, u-release and u-environment; everything in d/squid, owned by squid's own
    user (squid refuses to run as root; d is left open to pass through for it)."""
    folder = os.path.join(d, "squid")
    os.makedirs(folder)
    digest = subprocess.run(["openssl", "passwd", "-apr1", "-stdin"], input=DOWNLOAD_PROXY_PASSWORD, check=True,
                            capture_output=True, text=True).stdout.strip()
    with open(os.path.join(folder, "passwd"), "w") as f:
        f.writelines(f"{u}:{digest}\n" for u in ("u-apt", "u-dnf", "u-release", "u-environment"))
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with open(os.path.join(folder, "squid.conf"), "w") as f:
        f.write(textwrap.dedent(f"""\
            http_port 127.0.0.1:{port}
            visible_hostname ks-role-test
            auth_param basic program {SQUID_AUTH} {folder}/passwd
            auth_param basic realm ks-role-test
            acl users proxy_auth REQUIRED
            http_access allow users
            http_access deny all
            cache deny all
            access_log stdio:{folder}/access.log
            cache_log {folder}/cache.log
            pid_filename {folder}/squid.pid
            coredump_dir {folder}
            netdb_filename none
            pinger_enable off
            shutdown_lifetime 0 seconds
            cache_effective_user proxy
            """))
    shutil.chown(folder, "proxy", "proxy")
    for n in os.listdir(folder):
        shutil.chown(os.path.join(folder, n), "proxy", "proxy")
    os.chmod(d, 0o711)
    # -n: squid's shared memory segments are named after it, apart from any other squid's
    name = "ksrole" + os.path.basename(d).replace("-", "").replace("_", "")
    log = open(os.path.join(d, "squid.out"), "w")
    proc = subprocess.Popen(["squid", "-N", "-n", name, "-f", os.path.join(folder, "squid.conf")],
                            stdout=log, stderr=subprocess.STDOUT)
    R["squid"] = {"dir": folder, "port": port, "proc": proc, "name": name}
    while proc.poll() is None:  # until it listens (or stops)
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.1)
    raise RuntimeError("squid did not start: " + open(os.path.join(folder, "cache.log")).read()[-2000:])


def stop_squid():
    proc = R.get("squid", {}).get("proc")
    if proc and proc.poll() is None:
        proc.terminate()
        proc.wait()
    for n in os.listdir("/dev/shm") if "squid" in R else []:
        if n.startswith(R["squid"]["name"] + "-"):
            os.unlink(os.path.join("/dev/shm", n))


class ProcessWatch(threading.Thread):
    """While the block runs, reads every process's command line and environment, again and
    again; .found: what held the secret (plainly or percent-encoded) in the processes of this
    test (those that name its folder: every process the plays start has HOME there), .seen: the
    command lines of its ansible-playbook processes. (Another run of this test beside it has
    the same secret and a folder of its own.)"""

    def __init__(self, secret):
        super().__init__(daemon=True)
        self.secrets = [secret.encode(), urllib.parse.quote(secret, safe="").encode()]
        self.found, self.seen, self.done = [], set(), threading.Event()

    def run(self):
        while not self.done.is_set():
            for pid in os.listdir("/proc"):
                if not pid.isdigit() or int(pid) == os.getpid():
                    continue
                read = {}
                for what in ("cmdline", "environ"):
                    try:
                        with open(f"/proc/{pid}/{what}", "rb") as f:
                            read[what] = f.read()
                    except OSError:
                        read[what] = b""
                if R["dir"].encode() + b"/" not in read["cmdline"] + read["environ"]:
                    continue
                if b"ansible-playbook" in read["cmdline"]:
                    self.seen.add(read["cmdline"])
                for what, data in read.items():
                    if any(s in data for s in self.secrets):
                        self.found.append((pid, what, data.replace(b"\0", b" ")[:300]))

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.join()


def stray_agents():
    """The gpg-agents running for this test's folders: their --homedir inside them, or the agent
    in a mount namespace of the test's (an overlaid root, where dnf's pubring lies under
    /var/cache/dnf); but not those of the test's own signing keys, which teardown ends."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")
            with open(f"/proc/{pid}/mountinfo") as f:
                mounts = f.read()
        except OSError:
            continue
        if not argv or os.path.basename(argv[0]) != "gpg-agent":
            continue
        home = argv[argv.index("--homedir") + 1] if "--homedir" in argv[:-1] else ""
        if home in R.get("gnupg", []):
            continue
        if home.startswith(R["dir"] + "/") or R["dir"] + "/" in mounts:
            found.append((int(pid), " ".join(argv).strip()))
    return found


# ks-preflight stands in the release as itself, behind a wrapper that records its arguments and
# environment beside the host's record (where the API key must not be) and runs the real one.
PREFLIGHT_WRAPPER = textwrap.dedent("""\
    #!/bin/sh
    {{ printf '%s\\n' "$@"; echo; env; }} > "${{STAND_IN_RECORD%/*}}/preflight.txt"
    exec {program} "$@"
    """)
# The hosts of the pre-flight plays, all on one machine made in private namespaces (an end-to-end
# case: os-release, fake systemctl and agent, the service on 127.0.0.1:8080); each reaches the
# service at its own address. (name: variables, as in HOSTS)
PREFLIGHT_HOSTS = {
    "pf-healthy": {"ks_enrol_api_url": "http://127.0.0.1:8080/prod", "ks_enrol_provider": "Other",
                   "ks_enrol_https_proxy": f"http://u:{PROXY_PASSWORD}@127.0.0.1:9", "ks_enrol_no_proxy": "127.0.0.1"},
    # nothing listens there
    "pf-service-down": {"ks_enrol_api_url": "http://127.0.0.1:9/prod", "ks_enrol_provider": "Other"},
    "pf-off": {"ks_enrol_api_url": "http://127.0.0.1:9/prod", "ks_enrol_provider": "Other", "ks_enrol_preflight": False},
    # a release from before ks-preflight
    "pf-old-release": {"ks_enrol_api_url": "http://127.0.0.1:9/prod", "old": True},
}
PREFLIGHT_CHECK_HOSTS = {"pf-check-healthy": PREFLIGHT_HOSTS["pf-healthy"],
                         "pf-check-down": PREFLIGHT_HOSTS["pf-service-down"]}


def preflight_plays(d):
    """The pre-flight plays (R["pf"], then R["pf-check"] in check mode), each on the machine of an
    end-to-end case in private namespaces: ks-preflight must never run on this machine itself."""
    with open(os.path.join(d, "preflight-wrapper"), "w") as f:
        f.write(PREFLIGHT_WRAPPER.format(program=PREFLIGHT))
    with open(os.path.join(d, "preflight-wrapper"), "rb") as f:
        wrapper = f.read()
    built = (STAND_IN + "# built for x86_64\n").encode()
    new = os.path.join(d, "releases", "with-preflight")
    release(new, {"ks-installer-x86_64": built, "ks-preflight-x86_64": wrapper})
    old = os.path.join(d, "releases", "without-preflight")
    release(old, {"ks-installer-x86_64": built})
    for key, hosts, args in (("pf", PREFLIGHT_HOSTS, []), ("pf-check", PREFLIGHT_CHECK_HOSTS, ["--check"])):
        case = os.path.join(d, key + "-machine")
        sandbox.prepare(case, BINARY)
        os.makedirs(os.path.join(case, "run", "systemd", "system"), exist_ok=True)  # booted with systemd
        path = os.path.join(case, "bin") + ":" + os.environ["PATH"]
        R[key] = play({name: dict({k: x for k, x in v.items() if k != "old"}, ansible_architecture="x86_64",
                                  ks_enrol_binary_src="", ks_enrol_release_dir=old if v.get("old") else new,
                                  environment={"PATH": path})
                       for name, v in hosts.items()}, args=args, case=case)


# Check mode with the release copied from the controller: each host's release folder, the file
# taken out of it (None: the complete folder) and what the summary says of the host.
CHECK_RELEASES = {
    "check-complete": ("binary", None, "would enrol"),
    "check-package-complete": ("package", None, "would enrol"),
    "check-no-signature": ("binary", "SHA256SUMS.asc", "would fail"),
    "check-no-sums": ("binary", "SHA256SUMS", "would fail"),
    "check-no-binary": ("binary", "ks-installer-x86_64", "would fail"),
    "check-package-no-signature": ("package", "SHA256SUMS.asc", "would fail"),
    "check-no-package": ("package", "ks-installer_1.2.3_amd64.deb", "would fail"),
}


def check_release_hosts(d):
    """The hosts of CHECK_RELEASES, each with its own release folder (ks_enrol_release_dir)."""
    hosts = {}
    for name, (kind, missing, _) in CHECK_RELEASES.items():
        folder = os.path.join(d, "releases", name)
        release(folder, {"ks-installer-x86_64": (STAND_IN + "# built for x86_64\n").encode(),
                         "ks-installer_1.2.3_amd64.deb": stand_in_deb(d, "amd64", STAND_IN)})
        if missing:
            os.remove(os.path.join(folder, missing))
        hosts[name] = {"ks_enrol_binary_src": "", "ks_enrol_release_dir": folder, "ansible_architecture": "x86_64"}
        if kind == "package":
            hosts[name].update(ks_enrol_install_from="package", ks_enrol_package_format="deb",
                               ks_enrol_package_program=os.path.join(d, name, "root", "usr", "sbin", "ks-installer"))
    return hosts


def play(hosts, env=None, args=(), ansible_dir=ANSIBLE_DIR, prefix=(), case=None, collections=""):
    """One run of the play over these hosts (name: variables, as in HOSTS); its output. prefix:
    the command that runs ansible-playbook; case: an end-to-end case (../e2e/sandbox.py) whose
    machine, in private namespaces, it runs on; collections: where ks.enrol is installed (default
    R["collections"]; None: where the play's own ansible.cfg and folder lead)."""
    d = R["dir"]
    if collections == "":
        collections = R["collections"]
    inv = {}
    for name, v in hosts.items():
        v = dict(v)
        os.makedirs(os.path.join(d, name), exist_ok=True)
        host_env = dict({"STAND_IN_RECORD": os.path.join(d, name, "record.json")}, **v.pop("environment", {}))
        if v.pop("stderr", False):
            host_env["STAND_IN_STDERR"] = os.path.join(d, "failure.stderr")
        if "binary" in v:
            v["ks_enrol_binary_src"] = os.path.join(d, v.pop("binary"))
        if "ansible_become_exe" in v:
            v["ansible_become_exe"] = os.path.join(d, v["ansible_become_exe"])
        own = {"ks_enrol_state_dir": os.path.join(d, name, "state"), "ks_enrol_environment": host_env}
        if not prefix:
            # outside an overlaid root, a repository step that a refusal failed to stop writes
            # into this test's folders, not this machine's /etc
            own.update(ks_enrol_apt_keyring=os.path.join(d, name, "apt-keyring.asc"),
                       ks_enrol_rpm_key=os.path.join(d, name, "rpm-gpg", "release-key.asc"),
                       ks_enrol_rpm_reposdir=os.path.join(d, name, "yum.repos.d"))
        inv[name] = dict(own, **v)
    inventory = {"ks_fleet": {"hosts": inv, "vars": {
        "ansible_connection": "local", "ansible_python_interpreter": sys.executable, "ansible_become": False,
        "ks_enrol_api_key": API_KEY, "ks_enrol_binary_src": os.path.join(d, "release", "ks-installer"),
        "ks_enrol_release_key": R["key"]}}}
    path = os.path.join(d, "inventory.yml")
    with open(path, "w") as f:
        json.dump(inventory, f)
    full_env = {"PATH": os.environ["PATH"], "HOME": d, "LANG": "C.UTF-8", "ANSIBLE_NOCOLOR": "1",
                "ANSIBLE_CONFIG": os.path.join(ansible_dir, "ansible.cfg"),
                "ANSIBLE_LOCAL_TEMP": os.path.join(d, "tmp"),
                # become as well where the login is root already, as on a host logged in to as another user
                "ANSIBLE_BECOME_ALLOW_SAME_USER": "1",
                **(collection.environment(collections) if collections else {})}
    full_env.update(env or {})
    argv = [*prefix, "ansible-playbook", "-vvv", "-i", path, *args, os.path.join(ansible_dir, "enrol.yml")]
    if case:
        with open(os.path.join(case, "scenario.json")) as f:
            sc = json.load(f)
        sc.update(binary_override=shutil.which(argv[0]), args=argv[1:], env=full_env, timeout=240)
        with open(os.path.join(case, "scenario.json"), "w") as f:
            json.dump(sc, f)
        result = sandbox.run(case, timeout=300)
        return result["stdout"] + result["stderr"]
    p = subprocess.run(argv, env=full_env, cwd=ansible_dir, capture_output=True, text=True, timeout=300)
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
    for s in R.get("servers", []):
        s.shutdown()
        s.server_close()
    for home in R.get("gnupg", []):
        subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)
    stop_squid()
    if "dir" in R:
        # what the plays started and left running (the test fails on it: see NothingLeftRunning)
        for pid, _ in stray_agents():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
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

    def test_values_reach_the_program_as_they_are(self):
        # no "~" or "$VAR" is expanded on the host, in a flag's value or an argument
        self.assertEqual(recorded("verbatim")["argv"],
                         ["--description=$HOME, ${PATH} and ~root", "--", API_KEY, "~root", "$USER"])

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
        self.assertIn('"enrolled (4): full, bare, forced, verbatim"', R["runs"][0])
        self.assertIn('"enrolled (1): forced"', R["runs"][1])
        self.assertIn('"already enrolled (3): full, bare, verbatim"', R["runs"][1])


class Refusals(unittest.TestCase):
    def test_bad_inputs_stop_the_host_before_anything_runs(self):
        cases = {"no-key": "ks_enrol_api_key is empty",
                 "bad-metadata": "no ',', '=' or '\"'",
                 "url-without-sha": "ks_enrol_binary_url needs ks_enrol_binary_sha256",
                 # meta/argument_specs.yml, before the role's first step
                 "bad-install-from": "value of ks_enrol_install_from must be one of: binary, package, repository, got: rpm",
                 "repository-without-url": "ks_enrol_install_from: repository needs ks_enrol_release_url",
                 "url-with-line-break": "begins with https:// and holds no white space"}
        for name, text in cases.items():
            with self.subTest(name):
                self.assertIn(text, failure(R["runs"][0], name) or "")
                self.assertFalse(os.path.exists(os.path.join(R["dir"], name, "state")))
                self.assertIsNone(recorded(name))
        self.assertIn(f'"not enrolled, unreachable or refused ({len(REFUSED) + 1}): ' + ", ".join(REFUSED + ("sudo-requiretty",)) + '"',
                      R["runs"][0])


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
        cases = {"wrong-arch": "could not run ks-installer on the host: [Errno 8] Exec format error"}
        out = R["runs"][0]
        for name, text in cases.items():
            with self.subTest(name):
                self.assertIn(text, failure(out, name) or "", out[-3000:])
                self.assertNotIn("exited with status", failure(out, name))
                summary = [l for l in out.splitlines() if l.strip().startswith('"failed (')]
                self.assertIn(name + " (" + text, summary[0] if summary else "")
                self.assertFalse(os.path.exists(os.path.join(R["dir"], name, "state", "enrolled")))
                self.assertEqual(recap(out)[name]["failed"], 1)


    def test_sudo_that_wants_a_terminal_is_named_before_anything_reaches_the_host(self):
        # the first pipelined step is the one that asks the host for its architecture
        out = R["runs"][0]
        self.assertEqual(failure(out, "sudo-requiretty"), "could not ask the host for its architecture (uname -m): "
                                                          "sudo: sorry, you must have a tty to run sudo", out[-3000:])
        self.assertFalse(os.path.exists(os.path.join(R["dir"], "sudo-requiretty", "state")))
        self.assertIsNone(recorded("sudo-requiretty"))


class CheckMode(unittest.TestCase):
    def test_says_would_enrol_and_changes_nothing(self):
        out = R["check"]
        self.assertIn('"would enrol (3): check-new, check-complete, check-package-complete"', out)
        self.assertIn('"already enrolled (1): check-enrolled"', out)
        self.assertNotIn('"enrolled (', out)
        for name in ("check-new", "check-enrolled"):
            self.assertEqual((recap(out)[name]["changed"], recap(out)[name]["failed"]), (0, 0), out[-3000:])
            self.assertFalse(os.path.exists(os.path.join(R["dir"], name, "record.json")), name + ": the program ran")
        self.assertFalse(os.path.exists(os.path.join(R["dir"], "check-new", "state")))
        self.assertEqual(os.listdir(os.path.join(R["dir"], "check-enrolled", "state")), ["enrolled"])

    def test_names_the_release_files_missing_on_the_controller_and_changes_nothing(self):
        out = R["check"]
        summary = {}
        for status in ("would enrol", "would fail"):
            m = re.search(rf'"{status} \(\d+\): (.*)"', out)
            summary[status] = m.group(1) if m else ""
        for name, (kind, missing, status) in CHECK_RELEASES.items():
            with self.subTest(name):
                folder = os.path.join(R["dir"], "releases", name)
                self.assertEqual((recap(out)[name]["changed"], recap(out)[name]["failed"]), (0, 0), out[-3000:])
                self.assertFalse(os.path.exists(os.path.join(R["dir"], name, "state")), name + ": the host changed")
                self.assertIsNone(recorded_in(name))
                if missing:
                    self.assertIn(f"{name} (missing on the controller: {folder}/{missing} (the run would copy it",
                                  summary["would fail"], out[-3000:])
                    self.assertNotIn(name, summary["would enrol"].split(", "))
                else:
                    self.assertIn(name, summary["would enrol"].split(", "), out[-3000:])
                    self.assertNotIn(name + " (", summary["would fail"])


class Release(unittest.TestCase):
    """What the role runs: only a binary or package whose checksum is in a SHA256SUMS that the
    release key signed, checked on the host before anything runs."""

    def assertNothingRan(self, name, text):
        out = R["release"]
        self.assertIn(text, failure(out, name) or "", out[-3000:])
        self.assertIsNone(recorded_in(name))
        state = os.path.join(R["dir"], name, "state")
        self.assertEqual(os.listdir(state) if os.path.isdir(state) else [], [], name + ": files left behind")
        root = os.path.join(R["dir"], name, "root")
        self.assertFalse(os.path.exists(os.path.join(root, "calls")), name + ": a package was installed")

    def test_a_signed_release_runs(self):
        for name in ("signed", "rotation", "rotation-joined", "url-redirect", "package-deb", "package-rpm",
                     "package-by-url", "revoked-key-rotation", "expired-key-rotation"):
            with self.subTest(name):
                self.assertEqual(recorded_in(name), {"argv": ["--", API_KEY], "api_url": None})
                self.assertEqual(os.listdir(os.path.join(R["dir"], name, "state")), ["enrolled"])
        self.assertIn('"enrolled (9): signed, rotation, rotation-joined, url-redirect, package-deb, package-rpm, '
                      'package-by-url, revoked-key-rotation, expired-key-rotation"',
                      R["release"])

    def test_refused_releases(self):
        unsigned = "SHA256SUMS is not signed by the release key; nothing runs"
        keys = R["keys"]
        cases = {"tampered-binary": "ks-installer does not match SHA256SUMS",
                 "tampered-sums": unsigned + " (the signature by ",
                 "wrong-signature": unsigned + " (no release key matches the signature's key ",
                 # gpgv exits 0 for these two
                 "revoked-key": f"SHA256SUMS is signed by a revoked release key ({keys['revoked'].keyid}); nothing runs",
                 "expired-key": f"SHA256SUMS is signed by an expired release key ({keys['expired'].keyid}); nothing runs",
                 "expired-signature": f"the signature of SHA256SUMS has expired ({keys['expiring'].keyid}); nothing runs",
                 "not-a-key": "ks_enrol_release_key holds no ASCII-armoured OpenPGP public key",
                 "rotation-damaged": "ks_enrol_release_key holds no ASCII-armoured OpenPGP public key",
                 "package-tampered": "ks-installer_1.2.3_amd64.deb does not match SHA256SUMS",
                 "url-redirect-to-http": "refused a redirect to http://127.0.0.1:"}
        for name, text in cases.items():
            with self.subTest(name):
                self.assertNothingRan(name, text)
        self.assertNotIn(R["ports"]["http"], R["requests"], "a redirect to plain HTTP was followed")

    def test_refused_settings(self):
        out = R["release"]
        cases = {"no-release-key": "ks_enrol_release_key is empty",
                 "url-http": "a download address begins with https://"}
        for name, text in cases.items():
            with self.subTest(name):
                self.assertIn(text, failure(out, name) or "", out[-3000:])
                self.assertFalse(os.path.exists(os.path.join(R["dir"], name, "state")))
                self.assertIsNone(recorded_in(name))
        self.assertIn('"not enrolled, unreachable or refused (2): no-release-key, url-http"', out)

    def test_redirects_followed_over_https(self):
        # the hosts' downloads interleave; only url-redirect asks for these paths
        requests = R["requests"][R["ports"]["https"]]
        self.assertEqual([p for p in requests if p.startswith(("/moved/", "/good/"))], [
            "/moved/ks-installer", "/good/ks-installer", "/moved/SHA256SUMS", "/good/SHA256SUMS",
            "/moved/SHA256SUMS.asc", "/good/SHA256SUMS.asc"])
        self.assertEqual(requests.count("/to-http/ks-installer"), 1)

    def test_secrets_are_in_no_output(self):
        self.assertNotIn(API_KEY, R["release"])
        self.assertEqual(files_holding(API_KEY), [])

    def test_the_package_is_the_one_for_the_host_and_installed_by_its_package_manager(self):
        calls = {}
        for name in ("package-deb", "package-rpm", "package-by-url"):
            with open(os.path.join(R["dir"], name, "root", "calls")) as f:
                calls[name] = f.read().splitlines()
        state = lambda name: os.path.join(R["dir"], name, "state")
        self.assertEqual(calls, {
            "package-deb": [f"dpkg -i {state('package-deb')}/ks-installer_1.2.3_amd64.deb"],
            "package-rpm": [f"rpm -U --replacepkgs {state('package-rpm')}/ks-installer-1.2.3-1.x86_64.rpm"],
            "package-by-url": [f"dpkg -i {state('package-by-url')}/ks-installer_1.2.3_amd64.deb"]})


class Architecture(unittest.TestCase):
    """The binary or package for each host's architecture; another architecture, or a file named
    for another one, is refused before anything reaches the host."""

    def test_each_host_runs_the_binary_or_package_for_its_architecture(self):
        out = R["arch"]
        ran = {name: (recorded_in(name) or {}).get("built_for") for name in (
            "arch-uname-aarch64", "arch-fact-x86_64", "arch-fact-arm64", "arch-named-aarch64",
            "arch-package-deb", "arch-package-rpm")}
        self.assertEqual(ran, {"arch-uname-aarch64": "aarch64", "arch-fact-x86_64": "x86_64",
                               "arch-fact-arm64": "aarch64", "arch-named-aarch64": "aarch64",
                               "arch-package-deb": "aarch64", "arch-package-rpm": "aarch64"}, out[-3000:])
        # an older release's one binary, named as before, on an x86_64 host (the real uname -m)
        self.assertEqual(recorded_in("signed"), {"argv": ["--", API_KEY], "api_url": None})
        calls = {}
        for name in ("arch-package-deb", "arch-package-rpm"):
            with open(os.path.join(R["dir"], name, "root", "calls")) as f:
                calls[name] = f.read().splitlines()
        state = lambda name: os.path.join(R["dir"], name, "state")
        self.assertEqual(calls, {
            "arch-package-deb": [f"dpkg -i {state('arch-package-deb')}/ks-installer_1.2.3_arm64.deb"],
            "arch-package-rpm": [f"rpm -U --replacepkgs {state('arch-package-rpm')}/ks-installer-1.2.3-1.aarch64.rpm"]})

    def test_from_the_release_folders_address_each_host_downloads_its_own_file(self):
        out = R["arch"]
        ran = {name: (recorded_in(name) or {}).get("built_for") for name in (
            "arch-url-uname-aarch64", "arch-url-fact-x86_64", "arch-url-package-deb")}
        self.assertEqual(ran, {"arch-url-uname-aarch64": "aarch64", "arch-url-fact-x86_64": "x86_64",
                               "arch-url-package-deb": "aarch64"}, out[-3000:])
        with open(os.path.join(R["dir"], "arch-url-package-deb", "root", "calls")) as f:
            self.assertEqual(f.read().splitlines(), [
                f"dpkg -i {R['dir']}/arch-url-package-deb/state/ks-installer_1.2.3_arm64.deb"])
        requests = R["requests"][R["ports"]["https"]]
        for name in ("ks-installer-aarch64", "ks-installer-x86_64", "ks-installer_1.2.3_arm64.deb"):
            self.assertEqual(requests.count("/mixed/" + name), 1, name)
        # each host's twice: first for ks-preflight (which this release does not hold), then for its file
        self.assertEqual(requests.count("/mixed/SHA256SUMS"), 6)
        self.assertEqual(requests.count("/mixed/SHA256SUMS.asc"), 6)
        for name in ("arch-url-uname-aarch64", "arch-url-fact-x86_64", "arch-url-package-deb"):
            self.assertEqual(os.listdir(os.path.join(R["dir"], name, "state")), ["enrolled"], name)

    def test_the_fact_comes_before_uname(self):
        # the play's uname says aarch64; the gathered fact says x86_64
        self.assertEqual(recorded_in("arch-fact-x86_64")["built_for"], "x86_64")
        self.assertEqual(recorded_in("arch-uname-aarch64")["built_for"], "aarch64")
        # one visit asks both the record and the architecture, on every host
        step = [s for s in R["arch"].split("\nTASK [") if
                s.startswith("ks.enrol.ks_enrol : Look for this host's enrolment record and ask its architecture]")]
        self.assertEqual(len(step), 1, R["arch"][-3000:])
        self.assertRegex(step[0], r"ok: \[arch-fact-x86_64\]")
        self.assertRegex(step[0], r"ok: \[arch-uname-aarch64\]")

    def test_refused_before_anything_reaches_the_host(self):
        not_for = "which is for {}; this host is {}: name the {} one for these hosts"
        cases = {
            ("arch", "arch-fact-ppc64le"): 'this host\'s architecture is "ppc64le": ks-installer is built for '
                                            "x86_64 and aarch64 (arm64) only; nothing was copied to the host",
            ("riscv", "arch-uname-riscv64"): 'this host\'s architecture is "riscv64"',
            ("arch", "arch-named-old"): "ks_enrol_binary_src names ks-installer, " +
                not_for.format("x86_64", "aarch64", "aarch64") +
                ", or leave ks_enrol_binary_src empty to take ks-installer-aarch64 from ks_enrol_release_dir",
            ("arch", "arch-named-aarch64-on-x86_64"): "ks_enrol_binary_src names ks-installer-aarch64, " +
                not_for.format("aarch64", "x86_64", "x86_64"),
            ("arch", "arch-package-url-amd64"): "ks_enrol_package_url names ks-installer_1.2.3_amd64.deb, " +
                not_for.format("x86_64", "aarch64", "aarch64") + "; nothing was copied",
        }
        for (run, name), text in cases.items():
            with self.subTest(name):
                out = R[run]
                self.assertIn(text, failure(out, name) or "", out[-3000:])
                self.assertFalse(os.path.exists(os.path.join(R["dir"], name, "state")), name)
                self.assertIsNone(recorded_in(name))
                self.assertFalse(os.path.exists(os.path.join(R["dir"], name, "root", "calls")))
        self.assertIn('"not enrolled, unreachable or refused (4): arch-fact-ppc64le, arch-named-old, '
                      'arch-named-aarch64-on-x86_64, arch-package-url-amd64"', R["arch"])


class CopiedOut(unittest.TestCase):
    def test_the_role_copied_into_another_project_takes_the_release_from_its_files(self):
        out = R["copied"]
        self.assertEqual(recorded_in("copied-out"), {"argv": ["--", API_KEY], "api_url": None, "built_for": "x86_64"},
                         out[-3000:])
        self.assertIn('"enrolled (1): copied-out"', out)
        # the role from the project's own collections/ folder
        paths = set(re.findall(r"^task path: (.*)/tasks/[^/]+:\d+$", out, re.M))
        self.assertEqual(paths, {collection.role(os.path.join(R["dir"], "project", "collections"))}, out[-3000:])


class FromTheCollection(unittest.TestCase):
    """The plays run the role by its fully qualified name from the collection installed from the
    tree's build (ANSIBLE_COLLECTIONS_PATH), not from the tree's own layout of it."""

    def test_the_role_runs_from_the_installed_collection(self):
        for run, where in ((R["runs"][0], R["collections"]), (R["async"], os.path.join(R["dir"], "async-copy"))):
            paths = set(re.findall(r"^task path: (.*)/tasks/[^/]+:\d+$", run, re.M))
            self.assertEqual(paths, {collection.role(where)}, run[-3000:])
        self.assertIn("TASK [ks.enrol.ks_enrol : ", R["runs"][0])

    def test_ansible_galaxy_lists_it_there_alone(self):
        env = {"PATH": os.environ["PATH"], "HOME": R["dir"], "LANG": "C.UTF-8",
               "ANSIBLE_CONFIG": os.path.join(ANSIBLE_DIR, "ansible.cfg"), **collection.environment(R["collections"])}
        p = subprocess.run(["ansible-galaxy", "collection", "list", "ks.enrol"], env=env, cwd=ANSIBLE_DIR,
                           capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertEqual(re.findall(r"^# (.*)$", p.stdout, re.M),
                         [os.path.join(R["collections"], "ansible_collections")], p.stdout)
        self.assertRegex(p.stdout, rf"(?m)^ks\.enrol\s+{re.escape(collection.VERSION)}\s*$")


class Tags(unittest.TestCase):
    def test_the_roles_tag_leaves_it_out(self):
        # (the copied-out and the apt repository's plays run with --tags ks_enrol)
        out = R["skip-tags"]
        self.assertEqual(recap(out)["untagged"]["changed"], 0, out[-3000:])
        steps = re.findall(r"^TASK \[ks\.enrol\.ks_enrol : ([^\]]+)\]", out, re.M)
        self.assertEqual([s for s in steps if not s.startswith("Validating arguments")], [], out[-3000:])
        self.assertFalse(os.path.exists(os.path.join(R["dir"], "untagged", "state")))
        self.assertIsNone(recorded_in("untagged"))


class Repository(unittest.TestCase):
    """ks_enrol_install_from: repository. apt: the release key as the keyring that the source
    names with signed-by, the source, then apt installs the package from the repository (over an
    overlaid root, see OVERLAY) and the installed program runs. dnf: the key and the .repo file."""

    def setUp(self):
        if R.get("repo") is None:
            self.skipTest("the repository plays need apt-ftparchive (apt-utils), python3-apt, rpmbuild (rpm), "
                          "createrepo_c (createrepo-c) and python3-dnf (dnf)")

    def upper(self, *rel):
        return os.path.join(R["dir"], *rel)

    def test_apt_installs_the_package_from_the_signed_repository_and_it_runs(self):
        out = R["repo"]
        self.assertEqual(recorded_in("repo-apt"), {"argv": ["--", API_KEY], "api_url": None}, out[-5000:])
        with open(self.upper("overlay", "etc", "upper", "apt", "keyrings", "ks-installer.asc")) as f:
            self.assertEqual(f.read(), (R["key"] + R["other_key"]).strip() + "\n")
        with open(self.upper("overlay", "etc", "upper", "apt", "sources.list.d", "ks-installer.list")) as f:
            self.assertEqual(f.read().strip(), "deb [signed-by=/etc/apt/keyrings/ks-installer.asc] "
                                               f"https://127.0.0.1:{R['ports']['https']}/repo/apt stable main")
        # installed by dpkg, in the overlaid root alone
        self.assertTrue(os.path.isfile(self.upper("overlay", "usr", "upper", "sbin", "ks-installer")))
        with open(self.upper("overlay", "var", "upper", "lib", "dpkg", "status")) as f:
            self.assertIn("Package: ks-installer\nStatus: install ok installed\n", f.read())
        requests = R["requests"][R["ports"]["https"]]
        self.assertIn("/repo/apt/dists/stable/InRelease", requests)
        self.assertIn("/repo/apt/pool/main/k/ks-installer/ks-installer_1.2.3_amd64.deb", requests)
        self.assertIn('"enrolled (1): repo-apt"', out)
        self.assertNotIn(API_KEY, out)

    def test_dnf_installs_the_package_from_the_signed_repository_and_it_runs(self):
        out = R["repo-dnf"]
        self.assertEqual(recorded_in("repo-dnf"), {"argv": ["--", API_KEY], "api_url": None}, out[-5000:])
        # one key to a file (dnf takes the first key of a file only), each named by gpgkey=
        keys = ["/etc/pki/rpm-gpg/ks-installer-release-key.asc", "/etc/pki/rpm-gpg/ks-installer-release-key-2.asc"]
        for path, key in zip(keys, (R["key"], R["other_key"])):
            with open(self.upper("overlay-dnf", "etc", "upper", path[len("/etc/"):])) as f:
                self.assertEqual(f.read(), key.strip() + "\n")
        import configparser
        repo = configparser.ConfigParser()
        repo.read(self.upper("overlay-dnf", "etc", "upper", "yum.repos.d", "ks-installer.repo"))
        self.assertEqual({k: v.split() for k, v in repo["ks-installer"].items()}, {
            "name": ["ks-installer"], "baseurl": [f"https://127.0.0.1:{R['ports']['https']}/repo/rpm"],
            "enabled": ["1"], "gpgcheck": ["1"], "repo_gpgcheck": ["1"], "gpgkey": ["file://" + k for k in keys]})
        # installed by rpm, in the overlaid root alone
        self.assertTrue(os.path.isfile(self.upper("overlay-dnf", "usr", "upper", "sbin", "ks-installer")))
        self.assertTrue(os.path.isfile(self.upper("overlay-dnf", "var", "upper", "lib", "rpm", "rpmdb.sqlite")))
        requests = R["requests"][R["ports"]["https"]]
        for path in ("/repo/rpm/repodata/repomd.xml", "/repo/rpm/repodata/repomd.xml.asc",
                     "/repo/rpm/ks-installer-1.2.3-1.x86_64.rpm"):
            self.assertIn(path, requests)
        self.assertIn('"enrolled (1): repo-dnf"', out)
        self.assertNotIn(API_KEY, out)

    def test_the_machines_own_files_are_untouched(self):
        for path in ("/etc/apt/sources.list.d/ks-installer.list", "/etc/apt/keyrings/ks-installer.asc",
                     "/etc/yum.repos.d/ks-installer.repo", "/etc/pki/rpm-gpg/ks-installer-release-key.asc",
                     "/usr/sbin/ks-installer"):
            self.assertFalse(os.path.exists(path), path)
        self.assertNotIn("ks-installer", subprocess.run(["rpm", "-qa"], capture_output=True, text=True).stdout)


class RepositoryFloor(unittest.TestCase):
    """The version apt or dnf would install from the release's repository is held against the
    floor and the record's version before the install: an older one is refused with the text the
    role gives an older program, and no package is installed."""

    def setUp(self):
        if R.get("repo") is None:
            self.skipTest("the repository plays need apt-utils, python3-apt, rpm, createrepo-c and dnf")

    def test_an_older_package_is_refused_before_it_is_installed(self):
        floor = "ks-installer 1.2.3 is older than 1.2.4, the floor (ks_enrol_min_version); nothing runs"
        cases = {
            "repo-floor-apt": (floor, ["dpkg-query", "-W", "ks-installer"]),
            "repo-floor-dnf": (floor, ["rpm", "-q", "ks-installer"]),
            "repo-record-apt": ("ks-installer 1.2.3 is older than 1.2.4, the version this host already runs (its "
                                "enrolment record; ks_enrol_allow_downgrade: true lets an older one run); nothing runs",
                                ["dpkg-query", "-W", "ks-installer"]),
        }
        for name, (text, query) in cases.items():
            with self.subTest(name):
                out = R[name]
                self.assertEqual(failure(out, name), text, out[-5000:])
                self.assertIn("Check the version " + ("dnf" if "dnf" in name else "apt") + " would install", out)
                self.assertIsNone(recorded_in(name))
                self.assertFalse(os.path.exists(os.path.join(R["dir"], "overlay-" + name, "usr", "upper", "sbin",
                                                             "ks-installer")))
                rc, said = in_root(R["dir"], "overlay-" + name, *query)
                self.assertNotEqual(rc, 0, said)
                self.assertEqual(recap(out)[name]["failed"], 1)
                self.assertNotIn(API_KEY, out)


class RecordNotWritten(unittest.TestCase):
    """The program enrolled the host, then the record could not be written: the host fails with
    what happened, not as a program that could not run."""

    def test_the_host_fails_with_what_happened(self):
        out = R["runs"][0]
        record = os.path.join(R["dir"], "record-unwritable", "state", "enrolled")
        text = failure(out, "record-unwritable") or ""
        self.assertRegex(text, "^ks-installer enrolled the host, but its enrolment record could not be written: "
                               r"\[Errno 21\] Is a directory: .*" + re.escape(repr(record)), out[-3000:])
        self.assertIn("a later run would enrol the host again", text)
        self.assertNotIn("could not run", text)
        self.assertNotIn(API_KEY, out)
        self.assertIsNotNone(recorded("record-unwritable"), "the program did not run")
        summary = [l for l in out.splitlines() if l.strip().startswith('"failed (')]
        self.assertIn("record-unwritable (" + text + ")", summary[0] if summary else "")
        self.assertEqual(recap(out)["record-unwritable"]["failed"], 1)
        self.assertEqual(sorted(os.listdir(os.path.dirname(record))), ["enrolled"])


class RotationEnd(unittest.TestCase):
    """dnf, at the end of a key rotation: the first play with the old key and the new one, the
    second with the new one alone; the old key is then trusted no more, neither in the rpm
    database nor in dnf's keyring of the repository, and its key file is gone."""

    def setUp(self):
        if "rotation-1" not in R:
            self.skipTest("the repository plays need apt-utils, python3-apt, rpm, createrepo-c and dnf")

    def test_the_first_play_trusts_the_old_key(self):
        out = R["rotation-1"]
        self.assertIn('"enrolled (1): rotation-dnf"', out, out[-5000:])
        self.assertEqual(recorded("rotation-dnf"), {"argv": ["--", API_KEY], "api_url": None})
        self.assertIn(key_id(R["gnupg"][0]), [k.split("-")[0] for k in R["rotation-keys-1"]])
        self.assertEqual(R["rotation-checksig-1"][0], 0, R["rotation-checksig-1"][1])

    def test_a_package_signed_by_the_dropped_key_is_refused(self):
        out = R["rotation-2"]
        self.assertIsNone(recorded_in("rotation-dnf"), "the package signed by the dropped key ran: " + out[-5000:])
        self.assertRegex(failure(out, "rotation-dnf") or "", "^Install the package with dnf: .*GPG", out[-5000:])
        self.assertNotIn(key_id(R["gnupg"][0]), [k.split("-")[0] for k in R["rotation-keys-2"]])
        self.assertNotEqual(R["rotation-checksig-2"][0], 0, R["rotation-checksig-2"][1])

    def test_the_dropped_keys_file_is_removed(self):
        folder = os.path.join(R["dir"], "overlay-rotation", "etc", "upper", "pki", "rpm-gpg")
        self.assertEqual(sorted(os.listdir(folder)), ["ks-installer-release-key.asc"])
        with open(os.path.join(folder, "ks-installer-release-key.asc")) as f:
            self.assertEqual(f.read(), R["other_key"].strip() + "\n")

    def test_dnfs_keyring_of_the_repository_holds_the_dropped_key_no_more(self):
        old = fingerprint(R["gnupg"][0])
        cache = os.path.join(R["dir"], "overlay-rotation", "var", "upper", "cache", "dnf")
        for name in os.listdir(cache):
            pubring = os.path.join(cache, name, "pubring")
            if name.startswith("ks-installer-") and os.path.isdir(pubring):
                with self.subTest(name), tempfile.TemporaryDirectory(prefix="ks-role-pubring-") as t:
                    shutil.copytree(pubring, os.path.join(t, "home"))
                    out = subprocess.run(["gpg", "--batch", "--no-autostart", "--homedir", os.path.join(t, "home"),
                                          "--with-colons", "--list-keys"], capture_output=True, text=True).stdout
                    self.assertNotIn(old, out)


def fingerprint(home):
    out = subprocess.run(["gpg", "--batch", "--homedir", home, "--with-colons", "--list-keys"], check=True,
                         capture_output=True, text=True).stdout
    return [l.split(":")[9] for l in out.splitlines() if l.startswith("fpr:")][0]


class InstalledBefore(unittest.TestCase):
    """A ks-installer package that is not the release's (unsigned, a later version) is installed
    before the play: the repository's package is what runs."""

    def setUp(self):
        if "fake-deb" not in R:
            self.skipTest("the repository plays need apt-utils, python3-apt, rpm, createrepo-c and dnf")

    def test_the_repositorys_package_runs(self):
        version = {"deb": ["dpkg-query", "-W", "-f", "${Version}", "ks-installer"],
                   "rpm": ["rpm", "-q", "--qf", "%{VERSION}-%{RELEASE}", "ks-installer"]}
        for fmt, installed in (("deb", "1.2.3"), ("rpm", "1.2.3-1")):
            name = "fake-" + fmt
            with self.subTest(name):
                out = R[name]
                self.assertEqual(R[name + "-before"][1], FAKE_PROGRAM)  # the fake was in place
                self.assertEqual(recorded_in(name), {"argv": ["--", API_KEY], "api_url": None}, out[-5000:])
                self.assertIn(f'"enrolled (1): {name}"', out)
                self.assertEqual(in_root(R["dir"], "overlay-" + name, *version[fmt]), (0, installed))
                self.assertEqual(in_root(R["dir"], "overlay-" + name, "cat", "/usr/sbin/ks-installer")[1], STAND_IN)


class DownloadProxy(unittest.TestCase):
    """ks_enrol_download_proxy: the release's download, apt and dnf through squid asking for a
    password; the password in no process's command line or environment, no output, no file."""

    def setUp(self):
        if "proxied" not in R:
            self.skipTest("the proxy plays need squid-openssl and the repository plays' tools")

    def test_the_downloads_go_through_the_proxy(self):
        for play_name, name in (("apt", "proxy-apt"), ("apt", "proxy-release"), ("dnf", "proxy-dnf")):
            with self.subTest(name):
                out = R["proxied"][play_name]
                self.assertEqual(recorded_in(name), {"argv": ["--", API_KEY], "api_url": None} if name != "proxy-release"
                                 else {"argv": ["--", API_KEY], "api_url": None, "built_for": "x86_64"}, out[-5000:])
        tunnels = lambda user: [l for l in R["squid"]["log"] if "TCP_TUNNEL/200" in l
                                and f" CONNECT 127.0.0.1:{R['ports']['https']} {user} " in l]
        # SHA256SUMS and its signature for ks-preflight (which this release does not hold), then
        # again with the binary
        self.assertEqual(len(tunnels("u-release")), 5, R["squid"]["log"])
        self.assertTrue(tunnels("u-apt"), R["squid"]["log"])
        self.assertTrue(tunnels("u-dnf"), R["squid"]["log"])
        self.assertEqual([l for l in R["squid"]["log"] if " u-environment " in l], [])

    def test_the_password_shows_nowhere(self):
        self.assertEqual(R["watch"].found, [])
        self.assertTrue(R["watch"].seen, "the processes were not read during the plays")
        for out in R["proxied"].values():
            self.assertNotIn(DOWNLOAD_PROXY_PASSWORD, out)
            self.assertNotIn(PROXY_URL_PASSWORD, out)
        self.assertEqual(files_holding(DOWNLOAD_PROXY_PASSWORD), [])
        self.assertEqual(files_holding(PROXY_URL_PASSWORD), [])
        for name in ("proxy-apt", "proxy-release", "proxy-dnf"):
            self.assertEqual(os.listdir(os.path.join(R["dir"], name, "state")), ["enrolled"], name)

    def test_a_proxy_password_in_the_environment_is_refused(self):
        out = R["proxied"]["apt"]
        text = failure(out, "proxy-in-environment") or ""
        for words in ("ks_enrol_environment", "https_proxy", "password", "process list", "ks_enrol_download_proxy"):
            self.assertIn(words, text, out[-3000:])
        self.assertIsNone(recorded_in("proxy-in-environment"))
        self.assertFalse(os.path.exists(os.path.join(R["dir"], "proxy-in-environment", "state")))


class Identity(unittest.TestCase):
    """The record names the machine; a clone is refused where the operator says so, and the same
    machine is left alone."""
    def state(self, name):
        with open(os.path.join(R["dir"], name, "state", "enrolled")) as f:
            return json.load(f)

    def test_the_same_machine_is_left_alone_and_a_record_without_identity_counts_as_its_own(self):
        for run in R["identity"]:
            for name in ("same-machine", "record-without-identity"):
                with self.subTest(name):
                    self.assertEqual(recap(run)[name]["changed"], 0)
                    self.assertIsNone(recorded_in(name))
        self.assertIn('"already enrolled (2): same-machine, record-without-identity"', R["identity"][0])
        self.assertFalse(os.path.exists(os.path.join(R["dir"], "identity-tools", "calls")))

    def test_a_clone_is_refused_naming_both_machines_and_nothing_changes(self):
        text = (f"this machine is a clone of mi-0123456789abcdef0 (machine-id {IMAGE_ID}); this machine is "
                f"machine-id {OWN_ID}: refused (ks_enrol_clone_action: refuse), nothing was changed; clear its "
                f"agent's registration and remove {R['dir']}/clone-refused/state/enrolled, or set "
                "ks_enrol_clone_action: reenrol")
        for run in R["identity"]:
            self.assertEqual(failure(run, "clone-refused"), text)
            self.assertEqual(recap(run)["clone-refused"]["changed"], 0)
        self.assertIsNone(recorded_in("clone-refused"))
        self.assertEqual(self.state("clone-refused")["machine_id"], IMAGE_ID)
        self.assertFalse(os.path.exists(os.path.join(R["dir"], "identity-tools", "calls")))

    def test_the_record_names_the_machine_and_the_version(self):
        r = self.state("floor-at")
        self.assertEqual((r["machine_id"], r["version"], r["reply"]), (OWN_ID, "1.2.3", "Machine registered successfully"))
        # no product UUID and no registration file here: the members are left out
        self.assertEqual(sorted(r), ["enrolled_at", "machine_id", "reply", "version"])


class VersionFloor(unittest.TestCase):
    """A release older than ks_enrol_min_version, or than the version the host's record names,
    does not run; ks_enrol_allow_downgrade lets the second run."""
    def test_refusals_name_both_versions_and_nothing_runs(self):
        cases = {
            "floor-above": "ks-installer 1.2.3 is older than 1.2.4, the floor (ks_enrol_min_version); nothing runs",
            "floor-above-tilde": "ks-installer 0.9.0~310.gabc is older than 0.9.1, the floor (ks_enrol_min_version); "
                                 "nothing runs",
            "older-than-record": "ks-installer 1.2.3 is older than 1.3.0, the version this host already runs (its "
                                 "enrolment record; ks_enrol_allow_downgrade: true lets an older one run); nothing runs",
        }
        for name, text in cases.items():
            with self.subTest(name):
                self.assertEqual(failure(R["identity"][0], name), text)
                self.assertIsNone(recorded_in(name), "the program ran")
                self.assertEqual(os.listdir(os.path.join(R["dir"], name, "state")),
                                 ["enrolled"] if name == "older-than-record" else [])

    def test_at_or_above_the_floor_and_an_allowed_downgrade_enrol(self):
        for name in ("floor-at", "floor-below-plus", "downgrade-allowed"):
            with self.subTest(name):
                self.assertEqual(recorded_in(name)["argv"], ["--", API_KEY])
                self.assertRegex(R["identity"][0], rf'"enrolled \(\d+\): [^"]*\b{name}\b')
        with open(os.path.join(R["dir"], "downgrade-allowed", "state", "enrolled")) as f:
            self.assertEqual(json.load(f)["version"], "1.2.3")

    def test_the_roles_order_of_versions_is_dpkgs(self):
        compare = program_module().compare_versions
        versions = ["0.9.0", "0.9.0~310.gabc", "0.9.0+310.gabc", "0.9.1", "0.9.1~1.g0", "0.9.1~10.g0", "0.9.1~2.g0",
                    "0.9.1+1.gdef", "0.9.1+10.gdef", "0.9.1+2.gdef", "0.10.0", "1.0.0", "1.0.0~rc1", "1.0.0~rc1~1",
                    "1.0", "1.0.0a", "1.0.0+", "10.0.0", "1:0.1.0", "1.0.0-1", "1.0.0-1~1"]
        for a in versions:
            for b in versions:
                got = compare(a, b)
                want = next(op for op in ("lt", "eq", "gt") if subprocess.run(
                    ["dpkg", "--compare-versions", a, op, b]).returncode == 0)
                self.assertEqual({"lt": -1, "eq": 0, "gt": 1}[want], (got > 0) - (got < 0), f"{a} {b}")


def program_module():
    """library/ks_enrol_program.py as a Python module (ansible-core's module_utils stubbed)."""
    import importlib.util
    import types
    stub = types.ModuleType("ansible.module_utils.basic")
    stub.AnsibleModule = object
    for name in ("ansible", "ansible.module_utils"):
        sys.modules.setdefault(name, types.ModuleType(name))
    sys.modules.setdefault("ansible.module_utils.basic", stub)
    where = importlib.util.spec_from_file_location(
        "ks_enrol_program", os.path.join(ANSIBLE_DIR, "roles", "ks_enrol", "library", "ks_enrol_program.py"))
    module = importlib.util.module_from_spec(where)
    where.loader.exec_module(module)
    return module


class NothingLeftRunning(unittest.TestCase):
    def test_the_plays_leave_no_gpg_agent(self):
        # dnf's import of the repository's keys starts one for its keyring under /var/cache/dnf
        if "repo-dnf" not in R:
            self.skipTest("no dnf play ran")
        self.assertEqual(R["agents"], [])


def recorded_in(name):
    """The stand-in's record of its command line from the release play, or None."""
    path = os.path.join(R["dir"], name, "record.json")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


class Preflight(unittest.TestCase):
    """ks-preflight from the release, run before anything of it is placed on the host (on machines
    in private namespaces: see preflight_plays)."""

    def setUp(self):
        if "pf" not in R:
            self.skipTest("ks-preflight not built: " + repr(PREFLIGHT))

    def host_file(self, name, *rel):
        return os.path.join(R["dir"], name, *rel)

    def preflight_seen(self, name):
        """What the host's ks-preflight was given: (its arguments, its environment), or None."""
        path = self.host_file(name, "preflight.txt")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            args, _, env = f.read().partition("\n\n")
        return args.splitlines(), env.splitlines()

    def assertNothingRunOrLeft(self, name):
        self.assertFalse(os.path.exists(self.host_file(name, "record.json")), name + ": the program ran")
        state = self.host_file(name, "state")
        self.assertEqual(os.listdir(state) if os.path.isdir(state) else [], [], name)

    def test_a_failed_check_fails_the_host_before_anything_is_placed_or_run(self):
        out = R["pf"]
        msg = failure(out, "pf-service-down") or ""
        self.assertRegex(msg, r"^ks-preflight: service: .*127\.0\.0\.1.*; fix: \S", out[-3000:])
        self.assertIn(json.dumps(f"failed (1): pf-service-down ({msg})"), out)
        self.assertIsNotNone(self.preflight_seen("pf-service-down"))
        self.assertNothingRunOrLeft("pf-service-down")

    def test_a_healthy_host_passes_and_is_enrolled(self):
        out = R["pf"]
        self.assertIn('"enrolled (3): pf-healthy, pf-off, pf-old-release"', out, out[-3000:])
        with open(self.host_file("pf-healthy", "record.json")) as f:
            self.assertEqual(json.load(f)["built_for"], "x86_64")
        self.assertTrue(os.path.exists(self.host_file("pf-healthy", "state", "enrolled")))
        args, env = self.preflight_seen("pf-healthy")
        # the program's proxy flags and provider, the service's address, and no API key
        self.assertEqual(args, [f"--https-proxy=http://u:{PROXY_PASSWORD}@127.0.0.1:9", "--no-proxy=127.0.0.1",
                                "--provider=Other", "--json"])
        self.assertIn("KS_INTEGRATOR_API_URL=http://127.0.0.1:8080/prod", env)
        self.assertNotIn(API_KEY, "\n".join(args + env))

    def test_off_or_absent_from_the_release_it_is_skipped(self):
        for name in ("pf-off", "pf-old-release"):
            self.assertIsNone(self.preflight_seen(name), name)
            self.assertTrue(os.path.exists(self.host_file(name, "record.json")), name)
        self.assertIn("lists no ks-preflight-x86_64 (a release from before it): no pre-flight", R["pf"])

    def test_check_mode_lists_the_host_that_would_fail_and_changes_nothing(self):
        out = R["pf-check"]
        self.assertIn('"would enrol (1): pf-check-healthy"', out, out[-3000:])
        self.assertIn('"would fail (1): pf-check-down (ks-preflight: service)"', out)
        for name in PREFLIGHT_CHECK_HOSTS:
            self.assertIsNotNone(self.preflight_seen(name), name)
            self.assertNothingRunOrLeft(name)

    def test_no_secret_in_the_output(self):
        for out in (R["pf"], R["pf-check"]):
            self.assertNotIn(API_KEY, out)
            self.assertNotIn(PROXY_PASSWORD, out)


if __name__ == "__main__":
    unittest.main()
