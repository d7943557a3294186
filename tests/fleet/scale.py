#!/usr/bin/python3
"""A fleet of N hosts on this machine, enrolled from one control node by the example canary play,
and what it took (bench/fleet-scale prints it; test_canary runs small ones).

Each host has its own mount and network namespaces, its own sshd, its own address on a private
bridge (10.88.0.0/24, lab.py) and the end-to-end fake programs (agent, systemctl, ...); every
tenth host answers `uname -m` with aarch64 and is given the arm64 binary, which runs under
qemu-user. One stand-in service (HTTP) and one HTTPS release host, which serves the release folder
(both binaries, SHA256SUMS and its signature by a throwaway key) at
https://ec2-downloads-windows.s3.amazonaws.com/dist/. The control node runs
contrib/ansible/enrol-canary.yml (serial [1, "10%", "100%"]), the role taking the binary from that
release address (or, with copy, from the release folder on the control node).

run() makes it all in one work folder and runs the lab inside one private PID, mount and network
namespace: when it ends or is interrupted, every process, mount and link of it goes with it.

Environment: KS_FLEET_BINARY and KS_FLEET_ARM64_BINARY (default dist/ks-installer-x86_64 and
dist/ks-installer-aarch64; the arm64 one only where there is an arm64 host, N >= 10)."""
import json
import os
import random
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.realpath(os.path.join(HERE, "..", ".."))
for sub in ("e2e", "fleet", "support"):
    sys.path.insert(0, os.path.join(ROOT, "tests", sub))
import collection  # noqa: E402
import lab  # noqa: E402
import sandbox  # noqa: E402
import test_e2e  # noqa: E402
import test_fleet  # noqa: E402

ANSIBLE_DIR = os.path.join(ROOT, "contrib", "ansible")
BINARY = os.environ.get("KS_FLEET_BINARY") or os.path.join(ROOT, "dist", "ks-installer-x86_64")
ARM64_BINARY = os.environ.get("KS_FLEET_ARM64_BINARY") or os.path.join(ROOT, "dist", "ks-installer-aarch64")
RELEASE_URL = f"https://{sandbox.PUBLISHER_HOST}/dist"
SERVICE = f"http://{lab.CONTROLLER_IP}:{lab.SERVICE_PORT}/prod"
REFUSAL = "Failed to create new resource: API error: the service refuses this machine"


def use_test_binary(what):
    """For a test module that runs a fleet: the binary under test (KS_FLEET_BINARY, else the
    end-to-end tests' KS_E2E_BINARY) becomes the fleet's, or the module is skipped, naming why."""
    global BINARY
    if os.geteuid() != 0:
        raise unittest.SkipTest(f"the {what} test needs root")
    if test_fleet.missing_tools():
        raise unittest.SkipTest(f"the {what} test needs " + ", ".join(test_fleet.missing_tools()))
    binary = os.environ.get("KS_FLEET_BINARY") or os.environ.get("KS_E2E_BINARY", "")
    if not binary or not os.path.exists(binary):
        raise unittest.SkipTest("binary not built: " + repr(binary))
    BINARY = binary


def host_name(i):
    return f"h{i + 1:03d}"


def is_arm64(i):
    return i % 10 == 9


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


def prepare(d, n, refused, api_key, copy=False, again=True, arm64=True):
    """The hosts' case folders, the release folder, the inventory and the plays (d/lab.json)."""
    gnupg = os.path.join(d, "release-gnupg")
    os.makedirs(gnupg, mode=0o700)
    sh("gpg", "--batch", "--homedir", gnupg, "--passphrase", "", "--quick-gen-key",
        "ks fleet bench release <release@ks.test>", "ed25519", "sign", "1d")
    release_key = sh("gpg", "--batch", "--homedir", gnupg, "--armor", "--export").stdout.decode()
    release = test_fleet.signed_release(os.path.join(d, "release"), dict(
        {"ks-installer-x86_64": BINARY}, **({"ks-installer-aarch64": ARM64_BINARY} if n >= 10 and arm64 else {})), gnupg)
    sh("gpgconf", "--homedir", gnupg, "--kill", "all")
    sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ks fleet bench controller", "-f",
        os.path.join(d, "id_ed25519"))
    sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, "ssh_host_ed25519_key"))
    with open(os.path.join(d, "id_ed25519.pub")) as f:
        client_key = f.read()
    hosts, inventory = [], {}
    for i in range(n):
        name, ip = host_name(i), f"10.88.0.{11 + i}"
        case = os.path.join(d, "hosts", name)
        scenario = {"os_release": "debian-12"}
        if name in refused:
            scenario.update(register_statuses=[403], register_error_body="the service refuses this machine")
        sandbox.prepare(case, ARM64_BINARY if is_arm64(i) and arm64 else BINARY, **scenario)
        if is_arm64(i) and arm64:
            test_fleet.fake_uname(case, "aarch64")
        test_fleet.write(os.path.join(case, "etc", "hosts"),
                         f"127.0.0.1 localhost\n{lab.CONTROLLER_IP} {sandbox.PUBLISHER_HOST}\n")
        for f in ("server.crt", "server.key"):
            shutil.copy(os.path.join(test_e2e.TLS["dir"], f), case)
        shutil.copy(os.path.join(test_e2e.TLS["dir"], "ca.crt"), os.path.join(case, "ca-bundle.crt"))
        os.makedirs(os.path.join(case, "home"), mode=0o700)
        for f in ("ssh_host_ed25519_key", "ssh_host_ed25519_key.pub"):
            shutil.copy(os.path.join(d, f), case)
        test_fleet.write(os.path.join(case, "authorized_keys"), client_key, 0o600)
        test_fleet.write(os.path.join(case, "sshd_config"), test_fleet.sshd_config(case, ip))
        with open(os.path.join(case, "host.json"), "w") as f:
            json.dump({"ip": ip, "accounts": False, "private_tmp": True}, f)
        hosts.append({"name": name, "ip": ip, "case": case})
        # (a host's own variable: the example's group_vars/all.yml names dist/ for every host)
        inventory[name] = dict({"ansible_host": ip}, **({"ks_enrol_release_dir": release} if copy else {}))

    inv = os.path.join(d, "inventory")
    os.makedirs(os.path.join(inv, "group_vars", "ks_fleet"))
    group = {"vars": {"ansible_user": "root", "ansible_python_interpreter": "/usr/bin/python3",
                      "ansible_ssh_private_key_file": os.path.join(d, "id_ed25519"),
                      "ks_enrol_release_key": release_key,
                      **({} if copy else {"ks_enrol_release_url": RELEASE_URL}),
                      "ks_enrol_api_url": SERVICE, "ks_enrol_plan_ids": ["plan-a"]},
             "hosts": inventory}
    test_fleet.write(os.path.join(inv, "hosts.yml"), json.dumps({"ks_fleet": group}, indent=1))
    vault = os.path.join(inv, "group_vars", "ks_fleet", "vault.yml")
    test_fleet.write(vault, f"ks_enrol_api_key: {api_key}\n", 0o600)
    test_fleet.write(os.path.join(d, "vault-password"), secrets.token_hex(16) + "\n", 0o600)
    sh("ansible-vault", "encrypt", "--vault-password-file", os.path.join(d, "vault-password"), vault,
        env={"PATH": os.environ["PATH"], "HOME": d, "LANG": "C.UTF-8"})

    controller = os.path.join(d, "controller")
    os.makedirs(os.path.join(controller, "tmp"))
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "HOME": controller, "LANG": "C.UTF-8",
           "TMPDIR": os.path.join(controller, "tmp"),
           "ANSIBLE_CONFIG": os.path.join(ANSIBLE_DIR, "ansible.cfg"), "ANSIBLE_NOCOLOR": "1",
           "ANSIBLE_LOCAL_TEMP": os.path.join(controller, "tmp"), "ANSIBLE_HOST_KEY_CHECKING": "False",
           "ANSIBLE_SSH_CONTROL_PATH_DIR": os.path.join(d, "cp"),
           "ANSIBLE_CALLBACK_PLUGINS": os.path.join(HERE, "callbacks"),
           "ANSIBLE_CALLBACKS_ENABLED": "ks_task_times", "KS_TASK_TIMES": os.path.join(d, "task-times.json"),
           "ANSIBLE_SSH_ARGS": "-o ControlMaster=auto -o ControlPersist=120s -o UserKnownHostsFile=/dev/null",
           **{k: v for k, v in os.environ.items() if k.startswith("ANSIBLE_") and k != "ANSIBLE_CONFIG"},
           # the role from the collection as the release ships it
           **collection.environment(collection.install(os.path.join(d, "collections")))}
    # -v shows every step's result (a registered one included) in the output checked below
    playbook = ["ansible-playbook", "-v", "-i", os.path.join(inv, "hosts.yml"), "--vault-password-file",
                os.path.join(d, "vault-password"), os.path.join(ANSIBLE_DIR, "enrol-canary.yml")]
    one = {"argv": playbook, "env": env, "cwd": ANSIBLE_DIR, "measure": True, "timeout": 3600}
    with open(os.path.join(d, "lab.json"), "w") as f:
        json.dump({"hosts": hosts, "release": release, "runs": [one, one] if again else [one],
                   "control_path_dir": os.path.join(d, "cp")}, f)
    return hosts


def summary(stdout):
    """The last summary the role printed: {status: [host, ...]} and {host: error}."""
    blocks = re.findall(r'"msg": \[\n(.*?)\n\s*\]', stdout, re.S)
    by, errors = {}, {}
    for line in (blocks[-1].splitlines() if blocks else []):
        m = re.match(r'\s*"([a-z ,]+) \((\d+)\): (.*)",?$', line)
        if not m:
            continue
        names = re.findall(r"(h\d{3})(?: \((.*?)\))?(?:, |$)", m.group(3))
        by[m.group(1)] = [h for h, _ in names]
        errors.update({h: e for h, e in names if e})
    return by, errors


def human(n, units=("B", "KB", "MB", "GB")):
    for u in units[:-1]:
        if n < 1000:
            return f"{n:.0f} {u}" if u == "B" else f"{n:.1f} {u}"
        n /= 1000
    return f"{n:.1f} {units[-1]}"


def gib(n):
    return f"{n / 2**30:.2f} GiB" if n >= 2**30 else f"{n / 2**20:.0f} MiB"


def figures(n, r, label=""):
    by, _ = summary(r["stdout"])
    c = lambda k: len(by.get(k, []))
    return (f"fleet N={n}{label}: {r['elapsed']:.0f} s wall, {r['elapsed'] / n:.2f} s/host, enrolled {c('enrolled')}, "
            f"already {c('already enrolled')}, failed {c('failed')}, control peak {gib(r['peak_pss'])}, "
            f"sent {human(r['sent'])}")


def requests(case):
    return test_fleet.jsonl(os.path.join(case, "out", "api.jsonl"))


def leaks(d, runs, api_key):
    """Where the key shows, the service's own record of what it received aside."""
    found = [f"play run {i + 1} output" for i, r in enumerate(runs) if api_key in r["stdout"] + r["stderr"]]
    key = api_key.encode()
    for top, dirs, files in os.walk(d):
        for f in files:
            path = os.path.join(top, f)
            if f in ("api.jsonl", "results.json") or os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as fh:
                if key in fh.read():
                    found.append(os.path.relpath(path, d))
    return found


def check(hosts, runs, refused, d, api_key):
    """[(what was checked, None or why it failed)]."""
    out = []
    first = runs[0]
    by, errors = summary(first["stdout"])
    names = [h["name"] for h in hosts]
    regs = {h["name"]: sum(r["path"].endswith("/register_machine") for r in requests(h["case"])) for h in hosts}
    if refused and len(refused) == len(names):
        canary, rest = names[0], names[1:]
        touched = [h["name"] for h in hosts[1:] if requests(h["case"]) or
                   os.path.exists(os.path.join(h["case"], "calls.jsonl")) or
                   os.listdir(os.path.join(h["case"], "varlib")) != ["amazon"]]
        out.append(("the play stops after the canary",
                    None if by.get("failed") == [canary] and not by.get("enrolled") else f"summary {by}"))
        out.append((f"no host after the canary touched ({len(rest)} hosts)", ", ".join(touched) or None))
    else:
        enrolled = [h for h in names if h not in refused]
        out.append((f"every host but the {len(refused)} refused enrolled",
                    None if sorted(by.get("enrolled", [])) == enrolled else f"enrolled {by.get('enrolled')}"))
        out.append(("the summary names exactly the refused hosts with the program's error line",
                    None if sorted(by.get("failed", [])) == sorted(refused) and
                    all(errors.get(h) == REFUSAL for h in refused) else f"failed {by.get('failed')} errors {errors}"))
        once = [f"{h} {regs[h]}" for h in enrolled if regs[h] != 1]
        out.append(("each enrolled host registered exactly once" + (" (over both runs)" if len(runs) > 1 else ""),
                    ", ".join(once) or None))
    if len(runs) > 1:
        second = runs[1]
        # (a refused host is tried again)
        changed = {h: c["changed"] for h, c in test_fleet.recap(second["stdout"]).items()
                   if c["changed"] and h not in refused}
        out.append(("the second run changes nothing on the enrolled hosts", None if not changed else f"changed: {changed}"))
        out.append((f"the second run takes at most a third of the first "
                    f"({second['elapsed']:.0f} s of {first['elapsed']:.0f} s)",
                    None if second["elapsed"] * 3 <= first["elapsed"] else "slower"))
    where = leaks(d, runs, api_key)
    out.append(("the API key is in no output, file or registered result", ", ".join(where[:20]) or None))
    return out


def choose_refused(n, refuse, draw):
    """The hosts the service refuses: none, all, or 1 in 20 drawn at random among the hosts after
    the canary (a refused canary stops the play by design: that is the case "all")."""
    names = [host_name(i) for i in range(n)]
    if refuse == "all":
        return names
    if refuse == "some":
        return sorted(random.Random(draw).sample(names[1:], max(1, n // 20)))
    return []


def run(n, refuse=None, draw=20261218, again=True, copy=False, keep=False, say=print, refused=None, arm64=True,
        adjust=None, checks=check):
    """Makes the fleet, runs the play (twice with again), checks; refused names the hosts the
    service refuses instead of refuse ("all", "some": see choose_refused). arm64 False: no host
    is an arm64 one. adjust(d, hosts), when given, changes the fleet (d/lab.json and the hosts'
    files) before the lab starts; checks(hosts, runs, refused, d, api_key) checks it. Returns
    {"runs": [...], "checks": [(what, why)], "figures": [line per run], "refused": [...],
    "task_times": [...]}. The work folder lies under $KS_FLEET_SCALE_DIR (default /var/tmp) and
    is removed at the end unless keep."""
    base = os.environ.get("KS_FLEET_SCALE_DIR", "/var/tmp")
    d = tempfile.mkdtemp(prefix=f"ks-fleet-scale-{n}-", dir=base)
    tempfile.tempdir = d  # the throwaway CA and everything else made with tempfile land here
    api_key = "FleetKey-" + secrets.token_hex(16)
    refused = choose_refused(n, refuse, draw) if refused is None else refused
    try:
        test_e2e.setUpModule()
        started = time.monotonic()
        hosts = prepare(d, n, set(refused), api_key, copy=copy, again=again and len(refused) < n, arm64=arm64)
        if adjust:
            adjust(d, hosts)
        say(f"fleet N={n}: {n} hosts made in {time.monotonic() - started:.0f} s"
            + (f"; refused by the service: {', '.join(refused) if len(refused) < n else 'all'}" if refused else ""))
        load = os.getloadavg()
        # PID 1 of the private PID namespace is the lab: when it ends, the kernel ends the rest
        subprocess.run(["unshare", "--mount", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
                        "--propagation", "private", "--", sys.executable, os.path.join(lab.HERE, "lab.py"), "lab", d],
                       check=True)
        with open(os.path.join(d, "results.json")) as f:
            runs = json.load(f)["runs"]
        for i, r in enumerate(runs):
            if "stdout" not in r:  # files copied between two plays
                continue
            with open(os.path.join(d, f"play-{i + 1}.out"), "w") as f:
                f.write(r["stdout"] + r["stderr"])
            r["load"] = (load[0], os.getloadavg()[0])
        times = []
        if os.path.exists(os.path.join(d, "task-times.json")):
            with open(os.path.join(d, "task-times.json")) as f:
                times = json.load(f)
        return {"runs": runs, "refused": refused, "task_times": times,
                "checks": checks(hosts, runs, refused, d, api_key),
                "figures": [figures(n, r, "" if i == 0 else " again") for i, r in enumerate(runs) if "stdout" in r]}
    finally:
        test_e2e.tearDownModule()
        tempfile.tempdir = None
        if keep:
            say(f"fleet N={n}: kept {d}")
        else:
            shutil.rmtree(d, ignore_errors=True)
