"""Reading ansible-playbook's default output."""
import json
import re


def recap(output):
    """PLAY RECAP counters per host: {"deb-01": {"ok": 7, "changed": 4, ...}}."""
    out = {}
    for m in re.finditer(r"^(\S+)\s+:\s+(ok=.*)$", output, re.M):
        out[m.group(1)] = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", m.group(2))}
    return out


def failure(output, host):
    """The message of the host's last failure ("fatal: [HOST]: FAILED! => {...}"), or None. A step
    with no_log fails with its message censored; the role then fails the host with the message."""
    msgs = [json.loads(m.group(1)).get("msg") for m in
            re.finditer(r"^fatal: \[" + re.escape(host) + r"\]: FAILED! => (\{.*?^\})$", output, re.M | re.S)]
    return msgs[-1] if msgs else None
