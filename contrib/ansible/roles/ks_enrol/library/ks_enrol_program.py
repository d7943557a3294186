#!/usr/bin/python3
# Runs ks-installer on the host (started by action_plugins/ks_enrol_run.py, never on its own),
# then, in the same visit: writes the enrolment record when the program succeeded, and removes
# the release's files. With candidate_of (tasks/repository.yml, run on its own), runs nothing:
# holds the version the release's repository offers against the same floors, before the install. One module run instead of a run, a copy and two removals: at a hundred
# hosts each visit to a host is seconds of the play.
import json
import os
import re
import tempfile
import time

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: ks_enrol_program
short_description: Run ks-installer, record the enrolment, remove the release's files
description:
  - Runs argv (no shell; no "~" or "$VAR" expanded), with the command module's result fields.
  - When the program exits with 0 and record is set, writes the record (mode 0600, root only,
    replaced whole) holding the time and the program's last output line, the service's reply.
    When that fails, the module fails with rc 0 and ks_enrol_record_error, the reason.
  - The record also names the machine (machine_id, product_uuid where it can be read), the
    agent's managed-instance id (managed_instance_id, from its registration file after the run)
    and the program's version (version, from "ks-installer --version"), each where known.
  - Before the run, the program's version ("PROGRAM --version", without the key) is held against
    min_version and recorded_version (dpkg's order); a program older than either is refused
    (failed, ks_enrol_refused the reason) and does not run; allow_downgrade lets one older than
    recorded_version run, never one older than min_version.
  - On a clone (clone_of set, the record names another machine), after the version check and
    before the run - stops the agent, clears its registration with its own "-register -clear"
    (through snap where the agent is the snap, as the installer runs it), removes the
    registration file where the agent left it and the record; ks_enrol_cloned says so. When a
    step fails, the program does not run (failed, ks_enrol_refused the reason).
  - Then removes the files named by remove, whatever the program did.
  - With unenrol, nothing is installed or run but the agent - the agent stopped and disabled
    (systemctl disable --now, or snap stop --disable), its registration cleared as on a clone,
    the registration file, the drop-ins (their folder where it is then empty; then
    systemctl daemon-reload) and the record removed; managed_instance_id names the machine for
    its removal at the service. Nothing runs where none of these files is there
    (ks_enrol_unenrolled false), nor in check mode.
  - With candidate_of (apt or dnf), nothing runs and nothing is installed - the version that the
    package manager would install from the release's repository (apt - from the source of
    repository_url, after an update of that source alone; dnf - from the repository
    "ks-installer") is held against min_version and recorded_version as above, before the
    install; a refusal has the same text, and version is the version found.
options:
  argv: {description: "The program and its arguments (with candidate_of - none)", type: list, elements: str}
  record: {description: "The enrolment record's path; its folder is made (0700) when missing", type: path}
  remove: {description: Files removed after the run, type: list, elements: path}
  min_version: {description: "The oldest version allowed to run (ks_enrol_min_version); empty - none", type: str}
  recorded_version: {description: "The version the host's enrolment record names; empty - none", type: str}
  allow_downgrade: {description: Let a program older than recorded_version run, type: bool}
  machine_id_path: {description: The machine's id, type: path}
  product_uuid_path: {description: The machine's product UUID (root only; absent on many machines), type: path}
  registration_path: {description: "The agent's registration file (JSON with ManagedInstanceID)", type: path}
  clone_of: {description: "What makes the host a clone, for the messages; empty - not a clone", type: str}
  candidate_of: {description: "apt or dnf - check the version the repository offers; empty - run argv", type: str}
  repository_url: {description: "The apt source's address (with candidate_of apt)", type: str}
  reposdir: {description: "The folder of dnf's .repo files (with candidate_of dnf)", type: path}
  conf_file: {description: "The dnf.conf that dnf reads instead of the host's (with candidate_of dnf)", type: path}
  unenrol: {description: "Unenrol the machine (record, registration_path, dropins); argv unused", type: bool}
  dropins: {description: "The program's proxy drop-ins, removed with unenrol", type: list, elements: path}
"""

AGENT = "amazon-ssm-agent"

# "ks-installer version 0.9.1", "ks-installer version 0.9.0~310.gabc"
VERSION_LINE = re.compile(r"^ks-installer version (\S+)\s*$", re.M)


def _order(c):
    """dpkg's weight of one character of a version's run of non-digits: "~" before the end of the
    run, the end before letters, letters before everything else."""
    if c == "~":
        return -1
    if c.isdigit():
        return 0
    if not c:
        return 0
    if c.isalpha():
        return ord(c)
    return ord(c) + 256


def _compare_part(a, b):
    """dpkg's verrevcmp of two upstream versions (or revisions): <0, 0 or >0."""
    i = j = 0
    while i < len(a) or j < len(b):
        first_diff = 0
        while (i < len(a) and not a[i].isdigit()) or (j < len(b) and not b[j].isdigit()):
            ac = _order(a[i]) if i < len(a) else 0
            bc = _order(b[j]) if j < len(b) else 0
            if ac != bc:
                return ac - bc
            i += 1
            j += 1
        while i < len(a) and a[i] == "0":
            i += 1
        while j < len(b) and b[j] == "0":
            j += 1
        while i < len(a) and a[i].isdigit() and j < len(b) and b[j].isdigit():
            if not first_diff:
                first_diff = ord(a[i]) - ord(b[j])
            i += 1
            j += 1
        if i < len(a) and a[i].isdigit():
            return 1
        if j < len(b) and b[j].isdigit():
            return -1
        if first_diff:
            return first_diff
    return 0


def compare_versions(a, b):
    """a against b as "dpkg --compare-versions" orders them ([EPOCH:]UPSTREAM[-REVISION]): <0, 0
    or >0. rpm orders the program's versions (X.Y.Z, X.Y.Z+N.gHASH, X.Y.Z~N.gHASH) the same way."""
    def split(v):
        epoch, _, rest = v.rpartition(":") if ":" in v else ("0", "", v)
        upstream, _, revision = rest.rpartition("-") if "-" in rest else (rest, "", "")
        return int(epoch or 0), upstream, revision
    ea, ua, ra = split(a)
    eb, ub, rb = split(b)
    if ea != eb:
        return ea - eb
    return _compare_part(ua, ub) or _compare_part(ra, rb)


def program_version(module, program):
    """The version that "PROGRAM --version" prints, or None when it does not run or says none."""
    try:
        rc, out, _ = module.run_command([program, "--version"], handle_exceptions=False, expand_user_and_vars=False)
    except OSError:
        return None
    m = VERSION_LINE.search(out) if rc == 0 else None
    return m.group(1) if m else None


def floor_refusal(version, min_version, recorded_version, allow_downgrade):
    """Why the program of this version must not run, or None."""
    floors = [(min_version, "the floor (ks_enrol_min_version)")]
    if not allow_downgrade:
        floors.append((recorded_version, "the version this host already runs (its enrolment record; "
                                         "ks_enrol_allow_downgrade: true lets an older one run)"))
    floors = [(v, why) for v, why in floors if v]
    if not floors:
        return None
    if version is None:
        return (f"could not read the version of ks-installer (--version), which must be at least "
                f"{floors[0][0]}, {floors[0][1]}; nothing runs")
    for v, why in floors:
        if compare_versions(version, v) < 0:
            return f"ks-installer {version} is older than {v}, {why}; nothing runs"
    return None


def candidate_version(module, p):
    """The version of ks-installer that apt or dnf would install from the release's repository,
    or None when it offers none. Raises RuntimeError with the package manager's error."""
    if p["candidate_of"] == "apt":
        # the repository's source alone: the host's other sources are neither read nor updated
        source = ["-o", "Dir::Etc::sourcelist=sources.list.d/ks-installer.list", "-o", "Dir::Etc::sourceparts=-",
                  "-o", "APT::Get::List-Cleanup=0"]
        rc, out, err = module.run_command(["apt-get", "update", "-q"] + source)
        if rc != 0:
            raise RuntimeError(f"apt-get update of the release's repository failed (exit status {rc}): "
                               f"{(err or out).strip()}")
        rc, out, err = module.run_command(["apt-cache"] + source + ["madison", "ks-installer"])
        # "ks-installer |      1.2.3 | https://r.example/apt stable/main amd64 Packages"
        url = p["repository_url"].rstrip("/")
        versions = [f[1].strip() for f in (line.split("|") for line in out.splitlines())
                    if len(f) == 3 and f[0].strip() == "ks-installer" and f[2].strip().startswith(url + " ")]
    else:
        argv = ["dnf", "-q", "-y", "repoquery", "--disablerepo=*", "--enablerepo=ks-installer",
                "--setopt=reposdir=" + p["reposdir"], "--latest-limit", "1", "--qf", "%{version}", "ks-installer"]
        if p["conf_file"]:
            argv[1:1] = ["-c", p["conf_file"]]
        rc, out, err = module.run_command(argv)
        if rc != 0:
            raise RuntimeError(f"dnf repoquery of the release's repository failed (exit status {rc}): "
                               f"{(err or out).strip()}")
        versions = [v.strip() for v in out.splitlines() if re.fullmatch(r"[0-9][^\s]*", v.strip())]
    best = None
    for v in versions:
        if best is None or compare_versions(v, best) > 0:
            best = v
    return best


def agent_steps(module, disable=False):
    """The commands that stop the agent and clear its registration, as the installer runs them:
    through snap where the agent is the snap, else systemctl and the agent itself; with disable,
    the agent is also kept from starting at boot. Empty where there is no agent: nothing to stop
    or ask. Also says which form it found: "snap", "systemd" or ""."""
    snap = module.get_bin_path("snap")
    if snap and (lambda r: r[0] == 0 and re.search(r"^installed:", r[1], re.M))(module.run_command([snap, "info", AGENT])):
        stop = [snap, "stop", "--disable", AGENT] if disable else [snap, "stop", AGENT]
        return "snap", [stop, [snap, "run", AGENT, "-register", "-clear"]]
    agent, systemctl = module.get_bin_path(AGENT), module.get_bin_path("systemctl")
    if not agent:
        return "", []
    stop = ([systemctl, "disable", "--now", AGENT] if disable else [systemctl, "stop", AGENT]) if systemctl else None
    return "systemd", ([stop] if stop else []) + [[agent, "-register", "-clear"]]


def run_steps(module, steps, why, after):
    """Runs each argv; raises RuntimeError naming the first that failed, with "why" before and
    "after" behind it."""
    for argv in steps:
        rc, out, err = module.run_command(argv)
        if rc != 0:
            what = " ".join([os.path.basename(argv[0])] + argv[1:])
            raise RuntimeError(f"{why}{what} failed (exit status {rc}): {(err or out).strip() or 'no output'}{after}")


def clear_clone(module, p):
    """Clears a clone's registration and record: the message that says so, or raises
    RuntimeError with what failed."""
    run_steps(module, agent_steps(module)[1], f"{p['clone_of']}, but ", "; its enrolment record stays, nothing ran")
    for path in (p["registration_path"], p["record"]):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        except OSError as e:
            raise RuntimeError(f"{p['clone_of']}, but {path} could not be removed: {e}; nothing ran")
    return f"{p['clone_of']}: its agent's registration was cleared; enrolling it afresh"


def unenrol(module, p):
    """The machine's side of leaving the service: the agent stopped and disabled, its registration
    cleared (its own "-register -clear", the file removed where it stays), the program's proxy
    drop-ins removed (their folder too when it is then empty, and systemd reloaded), the record
    removed. A host with none of the record, the registration and the drop-ins is not enrolled
    and nothing runs there; in check mode nothing runs either, and the result says what would be
    done. Exits the module."""
    dropins = [d for d in p["dropins"] if os.path.lexists(d)]
    there = [f for f in (p["record"], p["registration_path"]) if f and os.path.lexists(f)] + dropins
    # the id the service knows the machine by, for its removal there: the record's, else the agent's
    instance_id = ""
    for path, member in ((p["record"], "managed_instance_id"), (p["registration_path"], "ManagedInstanceID")):
        try:
            with open(path, encoding="utf-8") as f:
                instance_id = instance_id or str(json.load(f).get(member) or "")
        except (OSError, ValueError, AttributeError):
            pass
    if not there:
        module.exit_json(changed=False, ks_enrol_unenrolled=False, managed_instance_id="")
    form, steps = agent_steps(module, disable=True)
    done = [" ".join([os.path.basename(a[0])] + a[1:]) for a in steps]
    if module.check_mode:
        module.exit_json(changed=True, ks_enrol_unenrolled=True, managed_instance_id=instance_id, agent=form,
                         would=done + [f"remove {f}" for f in there])
    try:
        run_steps(module, steps, "", "; nothing more was changed")
        removed = []
        for path in [p["registration_path"]] + dropins + [p["record"]]:
            try:
                os.unlink(path)
                removed.append(path)
            except FileNotFoundError:
                pass
        for folder in sorted({os.path.dirname(d) for d in dropins}):
            try:
                os.rmdir(folder)
            except OSError:
                pass  # not empty: the operator's own drop-ins stay
        systemctl = module.get_bin_path("systemctl")
        if dropins and systemctl:
            run_steps(module, [[systemctl, "daemon-reload"]], "", "")
            done.append("systemctl daemon-reload")
    except (RuntimeError, OSError) as e:
        module.fail_json(msg=str(e), ks_enrol_unenrol_error=str(e), managed_instance_id=instance_id)
    module.exit_json(changed=True, ks_enrol_unenrolled=True, managed_instance_id=instance_id, agent=form,
                     ran=done, removed=removed)


def read_text(path):
    """The file's first line, stripped; "" when it cannot be read."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.readline().strip()
    except OSError:
        return ""


def identity(p):
    """What names this machine and its agent's registration, for the record: the members known."""
    found = {"machine_id": read_text(p["machine_id_path"]) if p["machine_id_path"] else "",
             "product_uuid": read_text(p["product_uuid_path"]).lower() if p["product_uuid_path"] else ""}
    if p["registration_path"]:
        try:
            with open(p["registration_path"], encoding="utf-8") as f:
                found["managed_instance_id"] = str(json.load(f).get("ManagedInstanceID") or "")
        except (OSError, ValueError, AttributeError):
            pass
    return {k: v for k, v in found.items() if v}


def write_record(path, stdout, more=None):
    """The record: {"enrolled_at": UTC time, "reply": the last line of the program's output} and
    the members of more, written to a file beside it and renamed over it, so that it is never
    half written."""
    lines = stdout.splitlines()
    data = dict(more or {}, enrolled_at=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                reply=lines[-1] if lines else "")
    folder = os.path.dirname(path)
    if not os.path.isdir(folder):
        os.makedirs(folder)
        os.chmod(folder, 0o700)
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".enrolled-")
    try:
        with os.fdopen(fd, "w") as f:
            f.write(json.dumps(data, indent=4, sort_keys=True, separators=(",", ": ")) + "\n")
        os.chmod(tmp, 0o600)
        os.rename(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def remove(paths):
    for p in paths:
        try:
            os.unlink(p)
        except FileNotFoundError:
            pass


def main():
    module = AnsibleModule(argument_spec=dict(
        argv=dict(type="list", elements="str", default=[]),
        record=dict(type="path", default=""), remove=dict(type="list", elements="path", default=[]),
        min_version=dict(type="str", default=""), recorded_version=dict(type="str", default=""),
        allow_downgrade=dict(type="bool", default=False), machine_id_path=dict(type="path", default=""),
        product_uuid_path=dict(type="path", default=""), registration_path=dict(type="path", default=""),
        clone_of=dict(type="str", default=""), candidate_of=dict(type="str", default="", choices=["", "apt", "dnf"]),
        repository_url=dict(type="str", default=""), reposdir=dict(type="path", default=""),
        conf_file=dict(type="path", default=""), unenrol=dict(type="bool", default=False),
        dropins=dict(type="list", elements="path", default=[])), supports_check_mode=True)
    p = module.params
    if p["unenrol"]:
        unenrol(module, p)
    if module.check_mode:
        # only the unenrolment has a check mode: the run and the version checks never run in it
        module.exit_json(changed=False, skipped=True, msg="not run in check mode")
    if p["candidate_of"]:
        try:
            version = candidate_version(module, p)
        except RuntimeError as e:
            module.fail_json(msg=str(e))
        refusal = floor_refusal(version, p["min_version"], p["recorded_version"], p["allow_downgrade"])
        if refusal:
            module.fail_json(msg=refusal, ks_enrol_refused=refusal, version=version)
        module.exit_json(changed=False, version=version)
    version = program_version(module, p["argv"][0])
    refusal = floor_refusal(version, p["min_version"], p["recorded_version"], p["allow_downgrade"])
    cloned = None
    if not refusal and p["clone_of"]:
        try:
            cloned = clear_clone(module, p)
        except RuntimeError as e:
            refusal = str(e)
    if refusal:
        remove(p["remove"])
        module.fail_json(msg=refusal, ks_enrol_refused=refusal, ks_enrol_cleaned=True)
    start = time.time()
    try:
        try:
            # each argument as it is: no "~" or "$VAR" expanded in a description or a key
            rc, out, err = module.run_command(p["argv"], handle_exceptions=False, expand_user_and_vars=False)
        except OSError as e:
            # as the command module reports a program that could not start
            module.fail_json(rc=e.errno, stdout="", stderr="", ks_enrol_cleaned=True,
                             msg=f"[Errno {e.errno}] {e.strerror}: {p['argv'][0]!r}")
        record_error = None
        if rc == 0 and p["record"]:
            try:
                write_record(p["record"], out, dict(identity(p), **({"version": version} if version else {})))
            except OSError as e:
                # The host is enrolled: this is no failure of the program, and a later run would
                # enrol the host again; the text names the path and the reason only.
                record_error = (f"ks-installer enrolled the host, but its enrolment record could not be written: {e}; "
                                "a later run would enrol the host again (mend the record's folder, then write "
                                "the record or leave the host out)")
    finally:
        remove(p["remove"])
    end = time.time()
    result = dict(rc=rc, stdout=out.rstrip("\r\n"), stderr=err.rstrip("\r\n"), changed=True,
                  start=time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(start)),
                  end=time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(end)),
                  delta=f"{end - start:.6f}", ks_enrol_cleaned=True, **({"ks_enrol_cloned": cloned} if cloned else {}))
    if rc != 0:
        module.fail_json(msg="non-zero return code", **result)
    if record_error:
        module.fail_json(msg=record_error, ks_enrol_record_error=record_error, **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
