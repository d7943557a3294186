#!/usr/bin/python3
"""The agent as ../e2e/fake.py plays it, which also knows "amazon-ssm-agent -register -clear": the
call is recorded in the case's calls.jsonl as the others are, and the registration file goes, as
the agent's own clearing removes it. Placed (as a symlink) at CASE/bin/amazon-ssm-agent; at
CASE/bin/snap and CASE/bin/systemctl it also knows the unenrolment's "snap run amazon-ssm-agent
-register -clear", "snap stop --disable amazon-ssm-agent" and "systemctl disable --now
amazon-ssm-agent" (the agent stopped, as fake.py's state says)."""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
CASE = os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[0])))

NAME = os.path.basename(sys.argv[0])
ARGS = sys.argv[1:]


def record():
    with open(os.path.join(CASE, "calls.jsonl"), "a") as f:
        f.write(json.dumps({"argv": [NAME] + ARGS, "time": time.time(), "env": {}}) + "\n")


if (NAME, ARGS) in (("systemctl", ["disable", "--now", "amazon-ssm-agent"]),
                    ("snap", ["stop", "--disable", "amazon-ssm-agent"])):
    record()
    with open(os.path.join(CASE, "state.json")) as f:
        state = json.load(f)
    with open(os.path.join(CASE, "state.json"), "w") as f:
        json.dump(dict(state, running=False, disabled=True), f)
    sys.exit(0)
if (NAME, ARGS) in (("amazon-ssm-agent", ["-register", "-clear"]),
                    ("snap", ["run", "amazon-ssm-agent", "-register", "-clear"])):
    record()
    try:
        os.unlink("/var/lib/amazon/ssm/registration")
    except FileNotFoundError:
        pass
    print("Registration cleared")
    sys.exit(0)
# fake.py as it is, with this program's own name (runpy would put its path in sys.argv[0], and
# fake.py finds the case by that name)
fake = os.path.join(HERE, "..", "e2e", "fake.py")
with open(fake) as f:
    exec(compile(f.read(), fake, "exec"), {"__name__": "__main__", "__file__": fake})
