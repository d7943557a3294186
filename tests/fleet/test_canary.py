#!/usr/bin/python3
"""The example canary play (contrib/ansible/enrol-canary.yml) on small fleets of namespaced hosts
(scale.py, as bench/fleet-scale at a hundred hosts):

  refused   the service refuses every registration: the play stops after the first host, and no
            other host is touched (no request, no program run, no file placed)
  scattered the service refuses one host of the last batch: the play finishes, the summary names
            exactly that host with the program's error line, every other host is enrolled once,
            and a second run changes nothing

and in both, the API key is in no output, file or registered result. The times the bench judges
are not judged here.

Environment: KS_FLEET_BINARY, else KS_E2E_BINARY (the binary the hosts run). Run as root with
unshare, sshd and ansible-playbook, otherwise skipped."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
import scale  # noqa: E402

R = {}


def setUpModule():
    scale.use_test_binary("canary")
    quiet = lambda line: None
    # N < 10: no arm64 host
    R["refused"] = scale.run(6, refuse="all", again=False, say=quiet)
    # batches of 1, 1 and 7 hosts: one refusal in the last is a seventh of it
    R["scattered"] = scale.run(9, refused=["h006"], say=quiet)


class Canary(unittest.TestCase):
    def assertChecks(self, result):
        # (the bench's time check is the bench's)
        checks = [(what, why) for what, why in result["checks"] if "takes at most" not in what]
        self.assertGreater(len(checks), 2)
        for what, why in checks:
            with self.subTest(what):
                self.assertIsNone(why, result["runs"][0]["stdout"][-3000:])

    def test_a_refusal_of_every_host_stops_at_the_canary(self):
        self.assertChecks(R["refused"])
        self.assertEqual(len(R["refused"]["runs"]), 1)

    def test_a_scattered_refusal_lets_the_play_finish(self):
        self.assertChecks(R["scattered"])
        self.assertEqual(len(R["scattered"]["runs"]), 2)


if __name__ == "__main__":
    unittest.main()
