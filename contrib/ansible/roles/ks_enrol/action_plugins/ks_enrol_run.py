# Runs ks-installer on the host (library/ks_enrol_program.py: the program, then the enrolment
# record "record" when it succeeded and the removal of the files "remove", in one visit), or
# (check_only) only checks that it could run there safely. ks-preflight runs the same way
# ("program" names it in the error text), without a record.
#
# The API key and proxy URLs travel in the module's arguments. ansible-core hands a module its
# arguments on standard input only when it pipelines the module; otherwise it writes the module,
# arguments and all, to AnsiballZ_*.py in the host's temporary folder (and keeps it there with
# keep_remote_files). Pipelining is silently off with become_method su, keep_remote_files, async
# and connection plugins that have none, so this step refuses each of them, naming it, before the
# key leaves the controller.
#
# The result holds what the command module would report of the program's run (rc, its output,
# the times), "ks_enrol_cleaned" (the files are removed), "ks_enrol_ran" (the program started and
# exited with "rc"; not when its version was below a floor, which ks_enrol_error names),
# "ks_enrol_record_error" (the program enrolled the host but its record could
# not be written, and why) and, when it did not run, "ks_enrol_error": what failed, with the
# secrets blanked. Nothing that can hold the command line or the module's arguments ("cmd", "invocation",
# a module failure's raw output) is kept: a registered result shown later with debug would show
# the key.
from urllib.parse import urlsplit

from ansible import constants as C
from ansible.errors import AnsibleActionFail, AnsibleConnectionFailure, AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase

# The command module's result fields that hold no argument of the program.
KEPT = ("rc", "stdout", "stdout_lines", "stderr", "stderr_lines", "start", "end", "delta", "changed", "failed",
        "ks_enrol_cleaned", "ks_enrol_record_error", "ks_enrol_cloned")

WHY = ("ansible-core would write the module, with the API key in its arguments, to a file on the "
       "host")


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    # (the floor and the identity: see library/ks_enrol_program.py)
    FORWARDED = ("min_version", "recorded_version", "allow_downgrade", "machine_id_path", "product_uuid_path",
                 "registration_path", "clone_of")
    _VALID_ARGS = frozenset(("argv", "check_only", "program", "record", "remove") + FORWARDED)

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._supports_check_mode = True
        # async is refused below with its name, not with ansible-core's generic refusal
        self._supports_async = True

    def refusal(self):
        """Why pipelining would be off for this host and task, or None."""
        conn = self._connection
        become = conn.become.name if conn.become else ""
        if become == "su":
            return (f"become_method su is refused: {WHY}; become root with sudo (or a method "
                    "other than su) for these hosts")
        if C.DEFAULT_KEEP_REMOTE_FILES:
            return (f"ANSIBLE_KEEP_REMOTE_FILES (keep_remote_files) is on and refused: {WHY} and "
                    "keep it; turn it off for this play")
        if self._task.async_val and not conn.always_pipeline_modules:
            return (f"async is refused: {WHY} to run it in the background; run the role without "
                    "async")
        if not conn.has_pipelining:
            name = getattr(conn, "ansible_name", None) or conn.transport
            return (f"connection plugin {name} is refused: it has no pipelining, so "
                    f"{WHY}; use the ssh connection")
        if not self._is_pipelining_enabled("new", wrap_async=bool(self._task.async_val)):
            return f"pipelining is off for this host and refused: {WHY}; set ansible_pipelining: true"
        return None

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        why = self.refusal()
        if why:
            raise AnsibleActionFail(why)
        if self._task.args.get("check_only"):
            return dict(result, changed=False, msg="pipelining is on: the API key stays off the host's disk")
        argv = self._task.args.get("argv")
        if not isinstance(argv, list) or not argv:
            raise AnsibleActionFail("argv must be a non-empty list")
        argv = [to_text(a) for a in argv]
        try:
            # the program, then its record and the removal of the release's files, in one visit
            res = self._execute_module(module_name="ks_enrol_program", task_vars=task_vars, module_args={
                "argv": argv, "record": self._task.args.get("record") or "",
                "remove": [to_text(p) for p in self._task.args.get("remove") or []],
                **{k: self._task.args[k] for k in self.FORWARDED if k in self._task.args}})
        except AnsibleConnectionFailure:
            raise  # the host is unreachable: reported as such
        except AnsibleError as e:
            res = {"failed": True, "msg": to_text(e)}
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        result.update({k: res[k] for k in KEPT if k in res})
        if "msg" in res:
            result["msg"] = blank(to_text(res["msg"]), argv)
        # The command module says "non-zero return code" when the program ran and failed, and
        # the module sets ks_enrol_record_error when the program enrolled the host and the record
        # could not be written; any other failure (no such file, exec format error, sudo refusing
        # without a tty, a module failure) happened before the program ran.
        ran = "rc" in res and (not res.get("failed") or res.get("msg") == "non-zero return code"
                               or bool(res.get("ks_enrol_record_error")))
        result["ks_enrol_ran"] = ran
        if res.get("ks_enrol_record_error"):
            result["ks_enrol_record_error"] = blank(to_text(res["ks_enrol_record_error"]), argv)
        if res.get("ks_enrol_refused"):
            # the program's version is below a floor, or a clone's registration could not be
            # cleared: it did not run (the text names versions, paths and identities only)
            result["ks_enrol_error"] = blank(to_text(res["ks_enrol_refused"]), argv)
        elif not ran:
            what = to_text(res.get("msg") or "failed")
            detail = [l for l in to_text(res.get("module_stderr", "")).splitlines() if l.strip()] + \
                     [l for l in to_text(res.get("module_stdout", "")).splitlines() if l.strip()]
            if what.startswith("MODULE FAILURE") and detail:
                what = detail[-1] if len(detail) == 1 else detail[0]
            program = to_text(self._task.args.get("program") or "ks-installer")
            result["ks_enrol_error"] = f"could not run {program} on the host: " + blank(what, argv)
        return result


def blank(text, argv):
    """text without the key (the argument after "--") or the proxy URLs and their passwords."""
    secrets = []
    if "--" in argv and argv.index("--") + 1 < len(argv):
        secrets.append(argv[argv.index("--") + 1])
    for a in argv[:argv.index("--")] if "--" in argv else argv:
        for flag in ("--http-proxy=", "--https-proxy="):
            if a.startswith(flag):
                secrets.append(a[len(flag):])
                try:
                    password = urlsplit(a[len(flag):]).password
                except ValueError:
                    password = None
                if password:
                    secrets.append(password)
    for s in sorted(set(secrets), key=len, reverse=True):
        if s:
            text = text.replace(s, "********")
    return text
