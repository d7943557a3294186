#!/usr/bin/python3
"""One fake for every program the installer runs: systemctl, snap, dpkg, rpm, hostname and the
agent itself. The program is chosen by the name it was started under. Each call appends one JSON
line {"argv": [...], "env": {...}} to calls.jsonl in the case folder and acts on state.json there
(the case folder is the parent of the folder holding this program)."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

CASE = os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[0])))
STATE = os.path.join(CASE, "state.json")
ENV_KEYS = ("HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "no_proxy")
REGISTRATION = "/var/lib/amazon/ssm/registration"


def load():
    with open(STATE) as f:
        return json.load(f)


def save(state):
    # whole or not at all: a signal the installer passes on may end this program mid-write
    with open(STATE + ".new", "w") as f:
        json.dump(state, f)
    os.replace(STATE + ".new", STATE)


def processes():
    """Every process's command line as it reads now, with its network namespace: a test checks
    that no secret shows in any of them."""
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read().decode("utf-8", "replace")
                found.append({"cmdline": cmdline, "net": os.readlink(f"/proc/{pid}/ns/net")})
            except OSError:
                pass
    return found


def open_fds():
    """The descriptors this program was started with beyond standard input, output and error."""
    found = []
    for fd in range(3, 1024):
        try:
            os.fstat(fd)
            found.append(fd)
        except OSError:
            pass
    return found


def record(argv):
    entry = {"argv": argv, "time": time.time(), "env": {k: os.environ[k] for k in ENV_KEYS if k in os.environ},
             "stdin_tty": os.isatty(0), "fds": open_fds()}
    if load().get("snapshot_processes"):
        entry["net"] = os.readlink("/proc/self/ns/net")
        entry["processes"] = processes()
    with open(os.path.join(CASE, "calls.jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def fixture(rel):
    with open(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "fixtures", rel)) as f:
        return f.read()


def fail_if_asked(state, key):
    code = state.get("fail", {}).get(key)
    if code:
        sys.stderr.write(f"{key}: failed as the test asked\n")
        sys.exit(code)


def register(state, args):
    fail_if_asked(state, "register")
    opts = dict(zip(args[1::2], args[2::2])) if args and args[0] == "-register" else {}
    if args[:1] != ["-register"] or "-id" not in opts or "-code" not in opts:
        sys.stderr.write("usage: amazon-ssm-agent -register -id ID -region REGION -code CODE\n")
        sys.exit(2)
    if state.get("register_writes", True):
        os.makedirs(os.path.dirname(REGISTRATION), exist_ok=True)
        with open(REGISTRATION, "w") as f:
            json.dump({"ManagedInstanceID": state.get("new_instance_id", "mi-0123456789abcdef0"),
                       "Region": opts.get("-region", "")}, f)
    print("Instance registered successfully")


def snap(state, args):
    if args[:2] == ["info", "amazon-ssm-agent"]:
        if state.get("form") != "snap" or not state.get("installed"):
            sys.stderr.write('error: no snap found for "amazon-ssm-agent"\n')
            sys.exit(1)
        name = "info-installed-active.stdout" if state.get("running") else "info-installed-stopped.stdout"
        sys.stdout.write(fixture("snap/" + name))
        return
    if args[:2] == ["run", "amazon-ssm-agent"]:
        register(state, args[2:])
        return
    if len(args) == 2 and args[0] in ("start", "stop") and args[1] == "amazon-ssm-agent":
        fail_if_asked(state, "snap " + args[0])
        state["running"] = args[0] == "start"
        save(state)
        return
    sys.stderr.write("snap: unexpected arguments\n")
    sys.exit(64)


def systemctl(state, args):
    if args and args[0] == "show":
        installed = state.get("form") == "systemd" and state.get("installed")
        if installed:
            sys.stdout.write("LoadState=loaded\nActiveState=%s\n" % ("active" if state.get("running") else "inactive"))
        else:
            sys.stdout.write("LoadState=not-found\nActiveState=inactive\n")
        return
    if args == ["daemon-reload"]:
        fail_if_asked(state, "systemctl daemon-reload")
        return
    if len(args) == 2 and args[0] in ("start", "stop") and args[1] == "amazon-ssm-agent":
        fail_if_asked(state, "systemctl " + args[0])
        state["running"] = args[0] == "start"
        save(state)
        return
    sys.stderr.write("systemctl: unexpected arguments\n")
    sys.exit(64)


def install_package(state, kind, args):
    fail_if_asked(state, kind)
    if len(args) != 2 or args[0] != "-i" or not os.path.isfile(args[1]):
        sys.stderr.write(f"{kind}: expected -i FILE\n")
        sys.exit(2)
    shutil.copyfile(args[1], os.path.join(CASE, "installed-package"))
    state["installed"] = True
    state["form"] = "systemd"
    state["running"] = False
    save(state)
    agent = os.path.join(CASE, "bin", "amazon-ssm-agent")
    if not os.path.exists(agent):
        os.symlink(os.path.abspath(sys.argv[0]), agent)


def signal_if_asked(name, args):
    """Ends the installer's run from here when the scenario asks: after this call's work, the
    installer (this program's parent) receives the signal, once."""
    state = load()
    key = " ".join([name] + args[:1])
    sig = state.get("signal_at", {}).get(key)
    if not sig or state.get("signalled"):
        return
    state["signalled"] = True
    save(state)
    sys.stdout.flush()
    os.kill(os.getppid(), getattr(signal, "SIG" + sig))
    os._exit(0)


def hangup_if_asked(name, args):
    """A dropped SSH session: the installer and this program receive SIGHUP before its work, once.
    Where SIGHUP is ignored (nohup), this program goes on."""
    state = load()
    key = " ".join([name] + args[:1])
    if key not in state.get("hangup_at", []) or state.get("hung_up"):
        return
    state["hung_up"] = True
    save(state)
    os.kill(os.getppid(), signal.SIGHUP)
    os.kill(os.getpid(), signal.SIGHUP)


def flood_if_asked(name, args):
    """A child that outlives the signal the installer passes on, and goes on writing into the
    pipe the installer captured: more than the pipe holds."""
    state = load()
    key = " ".join([name] + args[:1])
    sig = state.get("flood_at", {}).get(key)
    if not sig or state.get("signalled"):
        return
    state["signalled"] = True
    save(state)
    sig = getattr(signal, "SIG" + sig)
    signal.signal(sig, signal.SIG_IGN)
    sys.stdout.flush()
    os.kill(os.getppid(), sig)
    for _ in range(16):
        os.write(1, b"x" * 65536)
    os._exit(0)


def send_installer(steps):
    """Sends the installer (this program's parent) the signals STEPS names, in order: a number is
    a pause in seconds; "EXPIRE" makes the GNU timeout the installer runs under (its parent) expire
    now, as its time limit would (timeout takes SIGALRM for that)."""
    installer = os.getppid()
    for step in steps:
        if isinstance(step, (int, float)):
            time.sleep(step)
        elif step == "EXPIRE":
            with open(f"/proc/{installer}/stat") as f:
                wrapper = int(f.read().rsplit(")", 1)[1].split()[1])
            os.kill(wrapper, signal.SIGALRM)
        else:
            os.kill(installer, getattr(signal, "SIG" + step))


def asked_once(field, flag, name, args):
    """What the scenario's FIELD lists for this program ("NAME FIRST-ARG"), the first time only:
    FLAG in the saved state marks that it was taken. None when it lists nothing or was taken."""
    state = load()
    sigs = state.get(field, {}).get(" ".join([name] + args[:1]))
    if sigs is None or state.get(flag):
        return None
    state[flag] = True
    save(state)
    return sigs


def hang_if_asked(name, args):
    """A program that hangs after its work and ignores SIGTERM and SIGINT (a systemctl waiting on a
    job, a snap waiting on its daemon): it sends the installer what the scenario lists (see
    send_installer), then waits until it is killed."""
    sigs = asked_once("hang_at", "hanging", name, args)
    if sigs is None:
        return
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sys.stdout.flush()
    send_installer(sigs)
    time.sleep(600)
    os._exit(0)


def linger_if_asked(name, args):
    """A program that, after its work, takes 1.5 s to end in good order once it gets SIGTERM or
    SIGINT (a systemctl stop whose unit stops cleanly, a package manager finishing its
    transaction): it sends the installer what the scenario lists (see send_installer), and on the
    first of those signals it receives, ends 1.5 s later and notes "KEY ended" in the case's
    "lingered" file. Killed half-way, it notes nothing."""
    sigs = asked_once("linger_at", "lingering", name, args)
    if sigs is None:
        return
    asked = []
    signal.signal(signal.SIGTERM, lambda s, f: asked.append(s))
    signal.signal(signal.SIGINT, lambda s, f: asked.append(s))
    sys.stdout.flush()
    send_installer(sigs)
    deadline = time.monotonic() + 600
    while not asked and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(1.5)
    with open(os.path.join(CASE, "lingered"), "a") as f:
        f.write(" ".join([name] + args[:1]) + " ended\n")
    os._exit(0)


def kick_if_asked():
    """The N-th call asked for by the scenario's "kick": a forked helper sends the installer the
    signal a few milliseconds after this program has ended (it watches for its own adoption), as
    the installer starts its next step. The helper notes its process id in "kickers": it is no
    program of the installer's."""
    state = load()
    kick = state.get("kick")
    if not kick:
        return
    state["calls"] = state.get("calls", 0) + 1
    save(state)
    if state["calls"] != kick["call"]:
        return
    installer = os.getppid()
    sys.stdout.flush()
    if os.fork() == 0:
        with open(os.path.join(CASE, "kickers"), "a") as f:
            f.write(f"{os.getpid()}\n")
        caller = os.getppid()
        deadline = time.monotonic() + 5
        while os.getppid() == caller and time.monotonic() < deadline:
            pass
        time.sleep(kick["delay"])
        try:
            os.kill(installer, getattr(signal, "SIG" + kick["signal"]))
        finally:
            os._exit(0)


def real_tool(name, args):
    """A system tool this program stands in front of: the real one runs, with the same output."""
    rc = subprocess.run([os.path.join(CASE, "sysbin", name)] + args).returncode
    signal_if_asked(name, args)
    sys.exit(rc)


def main():
    name = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    record([name] + args)
    hangup_if_asked(name, args)
    state = load()
    if name == "gpgv":
        real_tool(name, args)
    if name == "hostname":
        if state.get("hostname") is None:
            sys.stderr.write("hostname: failed\n")
            sys.exit(1)
        sys.stdout.write(state["hostname"])
    elif name == "snap":
        snap(state, args)
    elif name == "systemctl":
        systemctl(state, args)
    elif name in ("dpkg", "rpm"):
        install_package(state, name, args)
    elif name == "amazon-ssm-agent":
        register(state, args)
    else:
        sys.exit(127)
    signal_if_asked(name, args)
    flood_if_asked(name, args)
    hang_if_asked(name, args)
    linger_if_asked(name, args)
    kick_if_asked()


main()
