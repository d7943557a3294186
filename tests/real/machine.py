"""Real machines for the real-system tests: a Debian 12 root made by debootstrap, layers on top
of it (rpm with an RPM database; snapd), and a container that boots systemd as its PID 1 with
systemd-nspawn on an overlay of those, so that systemctl, dpkg, rpm and snap are the real ones.

The root and the layers are kept in a cache folder (KS_REAL_CACHE; default
/var/cache/ks-installer/real), each under a name keyed by what went into it, so that a second
run reuses them. The Debian mirror is the one this machine's own apt sources name.

The machine's PID 1 need not be systemd: the container is started with --register=no
--keep-unit, in cgroups of its own under the hierarchies the machine mounts, and with a private
network (only its own loopback)."""
import contextlib
import ctypes
import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import packages

HERE = os.path.dirname(os.path.realpath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
SUITE = "bookworm"
BASE_PACKAGES = ("systemd", "dbus")
CGROUP_ROOTS = ("/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified")
CONTAINER_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Unavailable(Exception):
    """This machine cannot make or boot the real machine; the text says why."""


def cache_dir():
    return os.environ.get("KS_REAL_CACHE") or "/var/cache/ks-installer/real"


def run(*cmd, check=True, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    p = subprocess.run(cmd, **kw)
    if check and p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({p.returncode}):\n{p.stdout}\n{p.stderr}")
    return p


# ---------------------------------------------------------------- the Debian mirror

def _one_line_sources(text):
    for line in text.splitlines():
        words = re.sub(r"\[[^]]*\]", " ", line.split("#", 1)[0]).split()
        if len(words) >= 4 and words[0] == "deb":
            yield [words[1]], [words[2]], words[3:]


def _deb822_sources(text):
    for stanza in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and key:
                fields[key] += " " + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                key = key.strip().lower()
                fields[key] = value.strip()
        if "deb" in fields.get("types", "").split() and fields.get("enabled", "yes") != "no":
            yield fields.get("uris", "").split(), fields.get("suites", "").split(), fields.get("components", "").split()


def apt_mirror():
    """The first mirror in this machine's apt sources that carries SUITE's main component."""
    paths = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")) + \
        sorted(glob.glob("/etc/apt/sources.list.d/*.sources"))
    for path in paths:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        entries = _deb822_sources(text) if path.endswith(".sources") else _one_line_sources(text)
        for uris, suites, components in entries:
            if SUITE in suites and "main" in components:
                for uri in uris:
                    if uri.startswith(("http://", "https://")):
                        return uri
    raise Unavailable(f"no apt source of this machine carries {SUITE} main over http(s)")


# ---------------------------------------------------------------- cached roots and layers

def _key(*parts):
    return hashlib.sha256(json.dumps(parts, sort_keys=True).encode()).hexdigest()[:12]


def _tool_version(package):
    return run("dpkg-query", "-W", "-f=${Version}", package, check=False).stdout


@contextlib.contextmanager
def _locked(cache):
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, ".lock"), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def _cached(name, key, build):
    """The folder CACHE/NAME-KEY, made by build(folder) unless a complete one is there."""
    cache = cache_dir()
    path = os.path.join(cache, f"{name}-{key}")
    done = os.path.join(path, ".complete")
    if os.path.exists(done):
        return path
    with _locked(cache):
        if os.path.exists(done):
            return path
        for old in glob.glob(os.path.join(cache, f"{name}-*")):  # what older inputs made
            shutil.rmtree(old, ignore_errors=True)
        started = time.monotonic()
        os.makedirs(path)
        try:
            build(path)
        except BaseException:
            shutil.rmtree(path, ignore_errors=True)
            raise
        with open(done, "w") as f:
            f.write(f"{time.monotonic() - started:.1f}\n")
    return path


class Root:
    """A read-only stack of folders (top first) that a container mounts as its overlay's lower layers."""

    def __init__(self, layers, key):
        self.layers = layers
        self.key = key


def _require_tools():
    for tool in ("debootstrap", "systemd-nspawn", "nsenter", "unshare"):
        if not shutil.which(tool):
            raise Unavailable(f"{tool} is missing (scripts/install-deps installs it)")


def _debootstrap(root, what, *steps):
    """Runs each step (a command list) in turn; the first that fails ends the root with its
    message and the tail of debootstrap's log. Then the root gets an empty machine id (the
    container's own is made at its first boot)."""
    for step in steps:
        p = run(*step, check=False)
        if p.returncode != 0:
            log = os.path.join(root, "debootstrap/debootstrap.log")
            tail = open(log).read()[-3000:] if os.path.exists(log) else ""
            raise Unavailable(f"{what} failed ({p.returncode}): {p.stderr.strip()[-2000:]}\n{tail}")
    with open(os.path.join(root, "etc/machine-id"), "w"):
        pass


def base_root():
    _require_tools()
    mirror = apt_mirror()
    key = _key("base", SUITE, "minbase", BASE_PACKAGES, mirror, _tool_version("debootstrap"))

    def build(path):
        root = os.path.join(path, "root")
        _debootstrap(root, "debootstrap",
                     ["debootstrap", "--variant=minbase", "--include=" + ",".join(BASE_PACKAGES), SUITE, root, mirror])
    path = _cached("base", key, build)
    return Root([os.path.join(path, "root")], key)


def arm64_root():
    """The same Debian 12 root for arm64: debootstrap unpacks it (--foreign) and its own arm64
    programs, run through the emulator registered with binfmt_misc (flag F: it works in the
    chroot), finish it. Cached apart from the x86-64 root."""
    _require_tools()
    mirror = apt_mirror()
    key = _key("base-arm64", SUITE, "minbase", BASE_PACKAGES, mirror, _tool_version("debootstrap"))

    def build(path):
        root = os.path.join(path, "root")
        _debootstrap(root, "debootstrap --arch=arm64",
                     ["debootstrap", "--arch=arm64", "--foreign", "--variant=minbase",
                      "--include=" + ",".join(BASE_PACKAGES), SUITE, root, mirror],
                     ["chroot", root, "/debootstrap/debootstrap", "--second-stage"])
    # not "base-...": making the x86-64 root removes what older inputs left under that name
    path = _cached("bookworm-arm64", key, build)
    return Root([os.path.join(path, "root")], key)


def _overlay_opts(lower, upper, work):
    return f"lowerdir={':'.join(lower)},upperdir={upper},workdir={work}"


def _layer(name, parent, inputs, script, files=None, made_files=None):
    """A layer on parent made by running `script` (sh) chrooted into the overlay of both, after
    `files` ({path in root: bytes}) and what made_files() gives (the same, for files made only
    when the layer is; `inputs` must then describe them) are put in place; apt reaches the
    mirror through the machine's own name resolution."""
    key = _key(name, parent.key, inputs, script, {k: hashlib.sha256(v).hexdigest() for k, v in (files or {}).items()})

    def build(path):
        upper, work, merged = (os.path.join(path, d) for d in ("upper", "work", "merged"))
        for d in (upper, work, merged):
            os.makedirs(d)
        staged = os.path.join(path, "staged")
        os.makedirs(staged)
        for rel, data in dict(files or {}, **(made_files() if made_files else {})).items():
            dst = os.path.join(staged, rel.lstrip("/"))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            with open(dst, "wb") as f:
                f.write(data)
        inner = f"""set -e
mount -t overlay overlay -o {_overlay_opts(parent.layers, upper, work)} {merged}
cp -a {staged}/. {merged}/
mount -t proc proc {merged}/proc
mount --rbind /dev {merged}/dev
mount -t tmpfs tmpfs {merged}/tmp
cp /etc/resolv.conf {merged}/etc/resolv.conf
chroot {merged} /usr/bin/env -i PATH={CONTAINER_PATH} DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 /bin/sh -ec '{script}'
rm -f {merged}/etc/resolv.conf
"""
        p = run("unshare", "--mount", "--propagation", "private", "--", "sh", "-c", inner, check=False)
        if p.returncode != 0:
            raise RuntimeError(f"making the {name} layer failed ({p.returncode}):\n{p.stdout[-3000:]}\n{p.stderr[-3000:]}")
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(staged)
        os.rmdir(merged)
    path = _cached(name, key, build)
    return Root([os.path.join(path, "upper")] + parent.layers, key)


APT_INSTALL = ("apt-get update -qq && apt-get install -y -qq --no-install-recommends {} >/dev/null "
               "&& apt-get clean && rm -rf /var/lib/apt/lists/*")


def rpm_root():
    """Debian's rpm with the database where RPM-family systems keep it, the shell declared to it,
    and the os-release of RHEL 9."""
    with open(os.path.join(FIXTURES, "os-release", "rhel-9"), "rb") as f:
        os_release = f.read()

    def provider():
        with tempfile.TemporaryDirectory() as d, open(packages.build_sh_provider(d), "rb") as f:
            return {"/root/ks-real-shell.rpm": f.read()}
    script = (APT_INSTALL.format("rpm") + " && rm -f /etc/os-release && mv /etc/os-release.rhel /etc/os-release"
              " && rpm --initdb && rpm -i /root/ks-real-shell.rpm && rm /root/ks-real-shell.rpm"
              " && test -e /var/lib/rpm/rpmdb.sqlite")
    files = {"/etc/rpm/macros.dbpath": b"%_dbpath /var/lib/rpm\n", "/etc/os-release.rhel": os_release}
    return _layer("rpm", base_root(), [_tool_version("rpm"), packages.SH_PROVIDER_SPEC], script, files, provider)


SNAP_STORE_PORT = 8090
# snapd asks the store whenever snap info runs; with no store reachable each question waits
# about 32 s, so it is pointed at a local stand-in that answers 404 at once.
SNAPD_DROPIN = f"""[Service]
Environment=SNAPPY_FORCE_API_URL=http://127.0.0.1:{SNAP_STORE_PORT}/
Environment=SNAP_REEXEC=0
""".encode()


def loop_devices():
    """nspawn options that give a container this machine's loop devices, for squashfs mounts."""
    nodes = ["/dev/loop-control"] + sorted(glob.glob("/dev/loop[0-9]*"))
    if len(nodes) < 4:
        raise Unavailable("this machine has too few loop devices for snapd: " + " ".join(nodes))
    if "squashfs" not in open("/proc/filesystems").read():
        raise Unavailable("this kernel cannot mount squashfs, which snapd needs")
    return [f"--bind={n}" for n in nodes]


# udevd cannot run in a container (its /sys is read-only), and snapd fails a snap's install when
# it cannot reload udev's rules: without udevd, udevadm's control, trigger and settle do nothing.
UDEVADM = b"""#!/bin/sh
if [ ! -S /run/udev/control ]; then
  case "$1" in control|trigger|settle) exit 0 ;; esac
fi
exec /usr/bin/udevadm.real "$@"
"""


def snap_root():
    script = (APT_INSTALL.format("snapd squashfs-tools") +
              " && dpkg-divert --quiet --local --rename --divert /usr/bin/udevadm.real --add /usr/bin/udevadm"
              " && mv /root/udevadm /usr/bin/udevadm && chmod 0755 /usr/bin/udevadm")
    files = {"/etc/systemd/system/snapd.service.d/ks-real-store.conf": SNAPD_DROPIN, "/root/udevadm": UDEVADM}
    return _layer("snap", base_root(), [], script, files)


# ---------------------------------------------------------------- the container

def _die_with_parent():
    """For a child process: SIGTERM when the test that started it ends, however it ends, so
    that no container outlives its test (nspawn then powers it off)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _cgroup_remove(path):
    """Removes a cgroup folder and those under it, deepest first (only empty cgroups go)."""
    for dirpath, dirnames, _ in sorted(os.walk(path), key=lambda e: -e[0].count("/")):
        try:
            os.rmdir(dirpath)
        except OSError:
            pass


def _cgroup_empty(path):
    for dirpath, _, files in os.walk(path):
        if "cgroup.procs" in files:
            with open(os.path.join(dirpath, "cgroup.procs")) as f:
                if f.read().strip():
                    return False
    return True


def _remove_stale_runs():
    """What a test that was killed left: run folders whose machine no longer runs (a folder
    younger than a minute may belong to a machine about to boot)."""
    for run_dir in glob.glob(os.path.join(cache_dir(), "run-*")):
        if time.time() - os.stat(run_dir).st_mtime < 60:
            continue
        cgroups = [os.path.join(b, "ks-real-" + os.path.basename(run_dir)) for b in CGROUP_ROOTS]
        if all(_cgroup_empty(c) for c in cgroups if os.path.isdir(c)):
            for c in cgroups:
                if os.path.isdir(c):
                    _cgroup_remove(c)
            shutil.rmtree(run_dir, ignore_errors=True)


class Container:
    """One booted machine on a throwaway overlay of a Root. Files put with put() before boot()
    land in the machine; run() executes a command inside all its namespaces."""

    def __init__(self, root, name, nspawn_args=()):
        self.root = root
        self.name = name
        self.nspawn_args = list(nspawn_args)
        _remove_stale_runs()
        self.dir = tempfile.mkdtemp(prefix=f"run-{name}-", dir=cache_dir())
        self.upper = os.path.join(self.dir, "upper")
        for d in ("upper", "work", "merged"):
            os.makedirs(os.path.join(self.dir, d))
        os.chmod(self.upper, 0o755)
        self.cgroup = f"ks-real-{os.path.basename(self.dir)}"
        self.proc = None
        self.leader = None
        self.console = os.path.join(self.dir, "console.log")

    def put(self, path, data, mode=0o644):
        dst = os.path.join(self.upper, path.lstrip("/"))
        parent = os.path.dirname(dst)
        rel = os.path.dirname(path.lstrip("/"))
        # folders made here must look like the root's own (an upper folder's mode wins)
        made = []
        while not os.path.isdir(parent):
            made.append((parent, rel))
            parent, rel = os.path.dirname(parent), os.path.dirname(rel)
        for folder, r in reversed(made):
            os.mkdir(folder)
            below = next((os.path.join(l, r) for l in self.root.layers if os.path.isdir(os.path.join(l, r))), None)
            os.chmod(folder, os.stat(below).st_mode & 0o7777 if below else 0o755)
        if isinstance(data, str):
            data = data.encode()
        with open(dst, "wb") as f:
            f.write(data)
        os.chmod(dst, mode)

    def put_file(self, path, src, mode=None):
        with open(src, "rb") as f:
            self.put(path, f.read(), mode if mode is not None else os.stat(src).st_mode & 0o7777)

    def boot(self, timeout=90, started=None):
        """Boots the machine and waits until systemd reports it running; started(), when given,
        runs as soon as the machine's init exists (its network is there from then on)."""
        for base in CGROUP_ROOTS:
            if not os.path.isdir(base):
                raise Unavailable(f"{base} is not mounted; the container's systemd needs it")
            os.makedirs(os.path.join(base, self.cgroup))
        merged = os.path.join(self.dir, "merged")
        opts = _overlay_opts(self.root.layers, self.upper, os.path.join(self.dir, "work"))
        script = "set -e\n" + "".join(f"echo $$ > {b}/{self.cgroup}/cgroup.procs\n" for b in CGROUP_ROOTS) + \
            f"mount -t overlay overlay -o {opts} {merged}\n" \
            f"exec systemd-nspawn --quiet --register=no --keep-unit --private-network --console=pipe " \
            f"--machine={self.name} --directory={merged} {' '.join(self.nspawn_args)} --boot\n"
        with open(self.console, "wb") as log:
            self.proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         preexec_fn=_die_with_parent)
        deadline = time.monotonic() + timeout
        while self.leader is None:
            if self.proc.poll() is not None:
                raise Unavailable(f"systemd-nspawn ended at once ({self.proc.returncode}): {self.console_text()[-2000:]}")
            if time.monotonic() > deadline:
                raise RuntimeError("the container's init did not appear:\n" + self.console_text()[-2000:])
            self.leader = self._find_leader()
            time.sleep(0.05)
        if started:
            started()
        while True:
            state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
            if state in ("running", "degraded"):
                break
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError(f"the container did not finish booting (state {state!r}):\n" + self.console_text()[-3000:])
            time.sleep(0.1)
        self.state = state

    def _find_leader(self):
        """The container's init: the process of this container's cgroups that is PID 1 in its own namespace."""
        for dirpath, _, files in os.walk(os.path.join(CGROUP_ROOTS[0], self.cgroup)):
            if "cgroup.procs" not in files:
                continue
            with open(os.path.join(dirpath, "cgroup.procs")) as f:
                pids = f.read().split()
            for pid in pids:
                try:
                    with open(f"/proc/{pid}/status") as f:
                        nspid = next((l.split()[1:] for l in f if l.startswith("NSpid:")), [])
                except OSError:
                    continue
                if len(nspid) >= 2 and nspid[-1] == "1":
                    return int(pid)
        return None

    def console_text(self):
        with open(self.console, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def run(self, *cmd, env=None, check=True, timeout=120, **kw):
        """cmd inside the container, with a clean environment (PATH, LANG, and env)."""
        environ = {"PATH": CONTAINER_PATH, "LANG": "C.UTF-8"}
        environ.update(env or {})
        argv = ["nsenter", "-t", str(self.leader), "-a", "--", "/usr/bin/env", "-i"] + \
            [f"{k}={v}" for k, v in environ.items()] + list(cmd)
        return run(*argv, check=check, timeout=timeout, **kw)

    def read(self, path):
        return self.run("cat", path, text=False).stdout

    def exists(self, path):
        return self.run("test", "-e", path, check=False).returncode == 0

    def unit(self, name, *props):
        out = self.run("systemctl", "show", *[a for p in props for a in ("-p", p)], name).stdout
        return dict(l.split("=", 1) for l in out.splitlines() if "=" in l)

    def environ(self, pid):
        raw = self.read(f"/proc/{pid}/environ")
        return dict(e.decode().split("=", 1) for e in raw.split(b"\0") if e)

    def spawn_in_net(self, argv, **kw):
        """A program of this machine (not the container) inside the container's network only."""
        return subprocess.Popen(["nsenter", "-t", str(self.leader), "-n", "--"] + argv, preexec_fn=_die_with_parent, **kw)

    def shutdown(self, timeout=30):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # nspawn asks the container's systemd to power off
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        for base in CGROUP_ROOTS:
            path = os.path.join(base, self.cgroup)
            if os.path.isdir(path):
                # what the container left behind (its own processes are gone with its PID namespace)
                _cgroup_remove(path)
        shutil.rmtree(self.dir, ignore_errors=True)
