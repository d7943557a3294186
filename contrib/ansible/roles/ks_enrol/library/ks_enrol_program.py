#!/usr/bin/python3
# Runs ks-installer on the host (started by action_plugins/ks_enrol_run.py, never on its own),
# then, in the same visit: writes the enrolment record when the program succeeded, and removes
# the release's files. One module run instead of a run, a copy and two removals: at a hundred
# hosts each visit to a host is seconds of the play.
import json
import os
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
  - Then removes the files named by remove, whatever the program did.
options:
  argv: {description: The program and its arguments, type: list, elements: str, required: true}
  record: {description: "The enrolment record's path; its folder is made (0700) when missing", type: path}
  remove: {description: Files removed after the run, type: list, elements: path}
"""


def write_record(path, stdout):
    """The record: {"enrolled_at": UTC time, "reply": the last line of the program's output},
    written to a file beside it and renamed over it, so that it is never half written."""
    lines = stdout.splitlines()
    data = {"enrolled_at": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "reply": lines[-1] if lines else ""}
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
        argv=dict(type="list", elements="str", required=True),
        record=dict(type="path", default=""), remove=dict(type="list", elements="path", default=[])))
    p = module.params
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
                write_record(p["record"], out)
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
                  delta=f"{end - start:.6f}", ks_enrol_cleaned=True)
    if rc != 0:
        module.fail_json(msg="non-zero return code", **result)
    if record_error:
        module.fail_json(msg=record_error, ks_enrol_record_error=record_error, **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
