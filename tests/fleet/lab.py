#!/usr/bin/python3
"""A small fleet for the Ansible role: a controller and its hosts, each in its own network and
mount namespaces, joined by veth pairs on a bridge inside the controller's namespace.

    lab.py lab DIR     inside private namespaces made by the caller: the bridge 10.88.0.1/24, the
                       fake service (HTTP :8080 and the agent publisher's HTTPS :443 on
                       10.88.0.1), the hosts, then ansible-playbook as DIR/runs.json says
    lab.py host CASE   started by the lab in fresh namespaces: the case's machine files mounted,
                       eth0 configured, then exec sshd on the host's own address

A run of runs.json is a play, or {"copy": [[SRC, DST], ...]}: files copied between two plays.

Every host is an end-to-end case folder (see ../e2e/sandbox.py) with an sshd_config and a home
folder mounted over /root. The fake service answers each host from that host's scenario, chosen
by the client address. Nothing here reaches beyond the namespaces the test made."""
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import sandbox  # noqa: E402

BRIDGE = "ksfleet0"
CONTROLLER_IP = "10.88.0.1"
PREFIX = 24
SERVICE_PORT = sandbox.API_PORT
DIST_PATH = "/dist/ks-installer"  # the release folder "/dist/": ks-installer, SHA256SUMS, SHA256SUMS.asc
DIST_FILES = ("ks-installer", "ks-installer-x86_64", "ks-installer-aarch64", "SHA256SUMS", "SHA256SUMS.asc")


# scripts/install-deps keeps sshd as a private unpacked copy (never installed, so never started
# at boot); a machine that has openssh-server installed serves as well.
DEPS = os.environ.get("KS_DEPS_CACHE", "/var/cache/ks-installer/deps")


def sshd_path():
    """The sshd the hosts run: the private copy, else the machine's; None when there is none."""
    for p in (os.path.join(DEPS, "openssh-server", "usr", "sbin", "sshd"), "/usr/sbin/sshd"):
        if os.access(p, os.X_OK):
            return p
    return None


def sh(*cmd):
    subprocess.run(cmd, check=True)


# ---------------------------------------------------------------- one host

def host(case):
    """Runs in the host's fresh namespaces; becomes the host's sshd."""
    with open(os.path.join(case, "host.json")) as f:
        plan = json.load(f)
    sandbox.mount_case(case)
    # sshd wants /run/sshd; a private /run keeps that off the machine's own /run.
    sh("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run")
    os.makedirs("/run/sshd", mode=0o755)
    # what systemd makes at boot (these hosts' systemctl is the fake one): ks-preflight's init
    os.makedirs("/run/systemd/system", mode=0o755)
    sandbox.bind(os.path.join(case, "home"), "/root")
    if plan.get("machine_id"):
        # the host's own machine-id (a clone of another host's files is told by it)
        sandbox.bind(os.path.join(case, "etc", "machine-id"), "/etc/machine-id")
    if plan.get("private_tmp"):
        # the host's own /tmp, inside its case folder (which must not lie under /tmp), so that
        # what lands there can be checked
        tmp = os.path.join(case, "host-tmp")
        os.makedirs(tmp, exist_ok=True)
        os.chmod(tmp, 0o1777)
        sandbox.bind(tmp, "/tmp")
    if plan.get("accounts"):
        # the host's accounts: an ordinary login that may become root with sudo
        for f in ("passwd", "group", "shadow", "sudoers"):
            sandbox.bind(os.path.join(case, "etc", f), "/etc/" + f)
    privsep_user(case)
    sh("ip", "link", "set", "lo", "up")
    deadline = time.monotonic() + 20
    while subprocess.run(["ip", "link", "show", "eth0"], capture_output=True).returncode != 0:
        if time.monotonic() > deadline:
            raise SystemExit("eth0 never arrived")
        time.sleep(0.05)
    sh("ip", "addr", "add", f"{plan['ip']}/{PREFIX}", "dev", "eth0")
    sh("ip", "link", "set", "eth0", "up")
    sshd = sshd_path()
    os.execv(sshd, [sshd, "-D", "-e", "-f", os.path.join(case, "sshd_config")])


def privsep_user(case):
    """sshd drops privileges to the account `sshd`, which the package creates when installed: a
    machine without it gets the account in a copy of /etc/passwd mounted on this host alone."""
    with open("/etc/passwd") as f:
        passwd = f.read()
    if any(l.startswith("sshd:") for l in passwd.splitlines()):
        return
    uids = {int(l.split(":")[2]) for l in passwd.splitlines() if l.count(":") >= 6}
    uid = next(u for u in range(999, 100, -1) if u not in uids)
    path = os.path.join(case, "passwd-sshd")
    with open(path, "w") as f:
        f.write(passwd + f"sshd:x:{uid}:65534::/run/sshd:/usr/sbin/nologin\n")
    os.chmod(path, 0o644)
    sandbox.bind(path, "/etc/passwd")


# ---------------------------------------------------------------- the controller's side

def fake_service(hosts, release):
    """One service for all hosts: each request is answered by the handler of the host it came
    from, which records it in that host's case folder."""
    handlers = {}
    for h in hosts:
        with open(os.path.join(h["case"], "scenario.json")) as f:
            sc = json.load(f)
        recorders = {k: sandbox.Recorder(os.path.join(h["case"], "out", k + ".jsonl"))
                     for k in ("api", "metadata", "publisher", "proxy")}
        base = sandbox.handler_for(sc, h["case"], recorders)

        class Handler(base):
            def handle_any(self):
                # the release, for hosts that download it instead of receiving a copy
                name = self.path[len("/dist/"):] if self.path.startswith("/dist/") else None
                if self.command == "GET" and name in DIST_FILES and os.path.exists(os.path.join(release, name)):
                    with open(os.path.join(release, name), "rb") as f:
                        return self.reply(200, f.read(), "application/octet-stream")
                return super().handle_any()
            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = handle_any

        handlers[h["ip"]] = Handler

    class Service(sandbox.Server):
        def finish_request(self, request, client_address):
            handler = handlers.get(client_address[0])
            if handler:
                handler(request, client_address, self)

    servers = [Service((CONTROLLER_IP, SERVICE_PORT), None)]
    tls_dir = hosts[0]["case"]
    tls = Service((CONTROLLER_IP, 443), None)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(tls_dir, "server.crt"), os.path.join(tls_dir, "server.key"))
    tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
    servers.append(tls)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    return servers


def wait_for_ssh(ip, deadline):
    while True:
        try:
            with socket.create_connection((ip, 22), timeout=1) as s:
                if s.recv(4).startswith(b"SSH-"):
                    return
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise SystemExit(f"sshd on {ip} did not come up")
        time.sleep(0.1)


def sent_bytes(veths):
    """Bytes the bridge has passed to the hosts: what every host received, from the controller's
    SSH, the service and the release host alike."""
    links = json.loads(subprocess.run(["ip", "-j", "-s", "link", "show"], check=True, capture_output=True).stdout)
    wanted = set(veths)
    return sum(l["stats64"]["tx"]["bytes"] for l in links if l["ifname"] in wanted)


def tree_pss(root):
    """The proportional set size of process ROOT and all its descendants, in bytes (shared pages
    counted once in all): what the control node's processes hold together."""
    parents = {}
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    parents[int(pid)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    tree, grew = {root}, True
    while grew:
        more = {p for p, pp in parents.items() if pp in tree and p not in tree}
        tree |= more
        grew = bool(more)
    total = 0
    for pid in tree:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                total += sum(int(l.split()[1]) * 1024 for l in f if l.startswith("Pss:"))
        except OSError:
            pass
    return total


def play(run, veths):
    """Runs one ansible-playbook; with run["measure"], also its control node's peak memory and
    the bytes sent to the hosts."""
    before = sent_bytes(veths) if run.get("measure") else 0
    wall, started = time.time(), time.monotonic()
    p = subprocess.Popen(run["argv"], env=run["env"], cwd=run["cwd"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.wait(0.25):
            peak[0] = max(peak[0], tree_pss(p.pid))
    sampler = threading.Thread(target=sample, daemon=True)
    if run.get("measure"):
        sampler.start()
    try:
        out, err = p.communicate(timeout=run.get("timeout", 150))
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        err += b"\nlab: the play ran out of its time and was killed\n"
    finally:
        done.set()
    result = {"rc": p.returncode, "elapsed": time.monotonic() - started, "started": wall,
              "stdout": out.decode("utf-8", "replace"), "stderr": err.decode("utf-8", "replace")}
    if run.get("measure"):
        sampler.join()
        result.update(peak_pss=peak[0], sent=sent_bytes(veths) - before)
    return result


def lab(d):
    with open(os.path.join(d, "lab.json")) as f:
        plan = json.load(f)
    hosts = plan["hosts"]
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "link", "add", BRIDGE, "type", "bridge")
    sh("ip", "addr", "add", f"{CONTROLLER_IP}/{PREFIX}", "dev", BRIDGE)
    sh("ip", "link", "set", BRIDGE, "up")
    servers = fake_service(hosts, plan["release"])

    procs = []
    results = {"runs": []}
    try:
        for i, h in enumerate(hosts):
            p = subprocess.Popen(["unshare", "--mount", "--net", "--propagation", "private", "--",
                                  sys.executable, os.path.realpath(__file__), "host", h["case"]],
                                 stdout=open(os.path.join(h["case"], "sshd.log"), "wb"), stderr=subprocess.STDOUT)
            procs.append(p)
            # the veth's far end must land in the host's namespace, not in this one: wait until
            # unshare has made it
            own = os.readlink("/proc/self/ns/net")
            deadline = time.monotonic() + 20
            while os.readlink(f"/proc/{p.pid}/ns/net") == own:
                if time.monotonic() > deadline or p.poll() is not None:
                    raise SystemExit(f"host {h['case']} did not start")
                time.sleep(0.02)
            veth = f"ksfleet-h{i}"
            sh("ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", str(p.pid))
            sh("ip", "link", "set", veth, "master", BRIDGE, "up")
        deadline = time.monotonic() + 30
        for h in hosts:
            wait_for_ssh(h["ip"], deadline)

        veths = [f"ksfleet-h{i}" for i in range(len(hosts))]
        for run in plan["runs"]:
            if "copy" in run:
                # between two plays, files of one host copied onto others (an image's clones)
                missing = [src for src, _ in run["copy"] if not os.path.exists(src)]
                for src, dst in run["copy"]:
                    if src not in missing:
                        os.makedirs(os.path.dirname(dst), exist_ok=True)
                        shutil.copy2(src, dst)
                results["runs"].append({"copied": len(run["copy"]) - len(missing), "missing": missing})
                continue
            results["runs"].append(play(run, veths))
    finally:
        # ssh connection masters the controller left behind, then the hosts' sshd
        cp = plan.get("control_path_dir")
        if cp and os.path.isdir(cp):
            for sock in os.listdir(cp):
                subprocess.run(["ssh", "-o", "ControlPath=" + os.path.join(cp, sock), "-O", "exit", "host"],
                               capture_output=True, timeout=10)
        for p in procs:
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for s in servers:
            s.shutdown()
        with open(os.path.join(d, "results.json"), "w") as f:
            json.dump(results, f)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "host":
        host(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "lab":
        lab(sys.argv[2])
    else:
        sys.exit("usage: lab.py lab DIR | lab.py host CASE")
