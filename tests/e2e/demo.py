#!/usr/bin/python3
"""Runs one enrolment in the sandbox with built-in defaults and shows what happened."""
import json
import os
import shutil
import sys
import tempfile

import sandbox


def shown(argv):
    """The command line as the installer's own "Running:" line shows it: the activation code that
    follows -code is masked."""
    out = list(argv)
    for i, arg in enumerate(out[:-1]):
        if arg == "-code":
            out[i + 1] = "********"
    return " ".join(out)


def main():
    binary = sys.argv[1]
    case = tempfile.mkdtemp(prefix="ks-demo-")
    try:
        args = ["--metadata", "team=platform", "--reboot-policy", "IF_NEEDED", "--", "demo-api-key", "plan-weekly"]
        sandbox.prepare(case, binary, args=args, stream=True)
        print("$ ks-installer " + " ".join(args) + "\n", flush=True)
        result = sandbox.run(case)
        print(f"\n[exit status {result['rc']}]\n")
        print("Programs the installer ran (fakes):")
        with open(os.path.join(case, "calls.jsonl")) as f:
            for line in f:
                print("  " + shown(json.loads(line)["argv"]))
        print("\nRequests the stand-in service received:")
        with open(os.path.join(case, "out", "api.jsonl")) as f:
            for line in f:
                req = json.loads(line)
                print(f"  {req['method']} {req['path']} {req['body']}")
        return result["rc"]
    finally:
        shutil.rmtree(case, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
