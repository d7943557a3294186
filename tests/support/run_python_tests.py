#!/usr/bin/python3
"""Runs unittest names (python3 run_python_tests.py test_e2e.Proxy ...) as `python3 -m unittest -v`
does, and does not let a test that did not run pass as one that did.

A skipped test (a skipTest, or a SkipTest raised while a module or class sets itself up) or a run
of no tests at all ends with status 77, which ctest shows as "Not Run"; with
KS_REQUIRE_ALL_TESTS=1 (what CI sets) it is a failure. Either way the reasons are printed."""
import os
import sys
import unittest

SKIPPED = 77


def main(names):
    sys.path.insert(0, os.getcwd())
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    reasons = [f"{test}: {reason}" for test, reason in result.skipped]
    if result.testsRun == 0 and not reasons:
        reasons = ["no test ran"]
    if not reasons:
        return 0
    print("\nnot run:", *reasons, sep="\n  ", file=sys.stderr)
    if os.environ.get("KS_REQUIRE_ALL_TESTS") == "1":
        print("with KS_REQUIRE_ALL_TESTS=1 a test that did not run fails", file=sys.stderr)
        return 1
    return SKIPPED


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
