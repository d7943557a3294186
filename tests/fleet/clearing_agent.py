#!/usr/bin/python3
"""The agent as ../e2e/fake.py plays it, which also knows "amazon-ssm-agent -register -clear": the
call is recorded in the case's calls.jsonl as the others are, and the registration file goes, as
the agent's own clearing removes it. Placed (as a symlink) at CASE/bin/amazon-ssm-agent."""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
CASE = os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[0])))

if sys.argv[1:] == ["-register", "-clear"]:
    with open(os.path.join(CASE, "calls.jsonl"), "a") as f:
        f.write(json.dumps({"argv": ["amazon-ssm-agent"] + sys.argv[1:], "time": time.time(), "env": {}}) + "\n")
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
