"""The stand-in agent (agent/) packed as the machine would receive it: a Debian package built
with dpkg-deb, an RPM package built with rpmbuild, and a classic snap; and the small RPM package
that declares /bin/sh, which Debian's rpm needs before it installs a package with scriptlets."""
import os
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
AGENT = os.path.join(HERE, "agent")
VERSION = "3.3.0.0"


def _run(*cmd, cwd=None):
    p = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({p.returncode}): {p.stderr.strip()}")
    return p


def _install(src, dst, mode):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copyfile(src, dst)
    os.chmod(dst, mode)


def build_deb(out, arch="amd64"):
    """out: the .deb to write; arch: its Debian architecture (the stand-in is a shell script, so
    the same files serve every architecture, but dpkg installs only its machine's)."""
    with tempfile.TemporaryDirectory(prefix="ks-real-deb-") as d:
        root = os.path.join(d, "root")
        _install(os.path.join(AGENT, "amazon-ssm-agent"), os.path.join(root, "usr/bin/amazon-ssm-agent"), 0o755)
        _install(os.path.join(AGENT, "amazon-ssm-agent.service"),
                 os.path.join(root, "lib/systemd/system/amazon-ssm-agent.service"), 0o644)
        _install(os.path.join(AGENT, "postinst"), os.path.join(root, "DEBIAN/postinst"), 0o755)
        with open(os.path.join(root, "DEBIAN/control"), "w") as f:
            f.write(f"Package: amazon-ssm-agent\nVersion: {VERSION}-1\nArchitecture: {arch}\n"
                    "Maintainer: ks-installer tests <tests@ks.test>\nSection: admin\nPriority: optional\n"
                    "Description: stand-in agent for the real-system enrolment tests\n")
        for dirpath, dirnames, _ in os.walk(root):
            for n in dirnames:
                os.chmod(os.path.join(dirpath, n), 0o755)
        _run("dpkg-deb", "--root-owner-group", "--build", root, out)
    return out


def _rpmbuild(recipe_text, out_dir, src=AGENT):
    with tempfile.TemporaryDirectory(prefix="ks-real-rpm-") as d:
        recipe = os.path.join(d, "package.rpmbuild")
        with open(recipe, "w") as f:
            f.write(recipe_text)
        _run("rpmbuild", "--quiet", "--define", f"_topdir {d}", "--define", f"standin {src}",
             "--define", "_build_id_links none", "--dbpath", os.path.join(d, "db"), "-bb", recipe)
        built = []
        for dirpath, _, files in os.walk(os.path.join(d, "RPMS")):
            built += [os.path.join(dirpath, n) for n in files if n.endswith(".rpm")]
        if len(built) != 1:
            raise RuntimeError(f"rpmbuild made {built}")
        dst = os.path.join(out_dir, os.path.basename(built[0]))
        shutil.copyfile(built[0], dst)
        return dst


def _postinst_text():
    with open(os.path.join(AGENT, "postinst")) as f:
        return "".join(l for l in f if not l.startswith("#!"))


def build_rpm(out_dir):
    recipe = f"""Name: amazon-ssm-agent
Version: {VERSION}
Release: 1
Summary: stand-in agent for the real-system enrolment tests
License: none
BuildArch: x86_64

%description
Stand-in agent for the real-system enrolment tests.

%install
install -D -m0755 %{{standin}}/amazon-ssm-agent %{{buildroot}}/usr/bin/amazon-ssm-agent
install -D -m0644 %{{standin}}/amazon-ssm-agent.service %{{buildroot}}/usr/lib/systemd/system/amazon-ssm-agent.service

%files
/usr/bin/amazon-ssm-agent
/usr/lib/systemd/system/amazon-ssm-agent.service

%post
{_postinst_text()}
"""
    return _rpmbuild(recipe, out_dir)


# An RPM root on a Debian system has no package that provides the shell; rpm refuses scriptlets
# without one.
SH_PROVIDER_SPEC = """Name: ks-real-shell
Version: 1
Release: 1
Summary: declares the system shell of this Debian root to rpm
License: none
BuildArch: noarch
Provides: /bin/sh

%description
Declares the system shell of this Debian root to rpm.

%files
"""


def build_sh_provider(out_dir):
    return _rpmbuild(SH_PROVIDER_SPEC, out_dir)


def _squash(src, out):
    _run("mksquashfs", src, out, "-noappend", "-comp", "xz", "-no-fragments", "-no-progress", "-all-root")
    return out


def _snap_dir(d, yaml, files=()):
    os.makedirs(os.path.join(d, "meta"))
    with open(os.path.join(d, "meta", "snap.yaml"), "w") as f:
        f.write(yaml)
    for src, rel, mode in files:
        _install(src, os.path.join(d, rel), mode)


def build_snaps(out_dir):
    """The agent as a classic snap, and the empty base and snapd snaps that snapd wants in place
    before it installs one; gives {name: path}."""
    snaps = {
        "core22": ("name: core22\nversion: '1'\ntype: base\nsummary: empty stand-in base\n"
                   "description: empty stand-in base\ngrade: stable\n", []),
        "snapd": ("name: snapd\nversion: '1'\ntype: snapd\nsummary: empty stand-in\n"
                  "description: empty stand-in\ngrade: stable\n", []),
        "amazon-ssm-agent": (
            f"name: amazon-ssm-agent\nversion: '{VERSION}'\nsummary: stand-in agent\n"
            "description: stand-in agent for the real-system enrolment tests\n"
            "base: core22\nconfinement: classic\ngrade: stable\n"
            "apps:\n  amazon-ssm-agent:\n    command: amazon-ssm-agent\n    daemon: simple\n",
            [(os.path.join(AGENT, "amazon-ssm-agent"), "amazon-ssm-agent", 0o755)]),
    }
    paths = {}
    with tempfile.TemporaryDirectory(prefix="ks-real-snap-") as d:
        for name, (yaml, files) in snaps.items():
            src = os.path.join(d, name)
            _snap_dir(src, yaml, files)
            paths[name] = _squash(src, os.path.join(out_dir, name + ".snap"))
    return paths
