#!/usr/bin/python3
"""Unenrolment with the role (ks_enrol_state: absent), on scale.py's fleet lab: two hosts, h001
with the agent as a systemd service and h002 with the agent as a snap, are enrolled by the example
canary play; then the same play with -e ks_enrol_state=absent and no API key at all (an inventory
without the vault, no vault password) runs in check mode, for real, and again. Each host's agent
is stopped and disabled, its registration cleared with its own "-register -clear"
(clearing_agent.py, which records the calls), the program's drop-in and the record removed and
systemd reloaded; the operator's own drop-in beside the program's stays. Check mode and the
second run change nothing.

Environment: KS_FLEET_BINARY, else KS_E2E_BINARY. Run as root with unshare, sshd and
ansible-playbook, otherwise skipped."""
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
import scale  # noqa: E402  (which puts ../e2e on the path)
import sandbox  # noqa: E402
import test_fleet  # noqa: E402

R = {}
DROPIN = {"h001": ("systemd", "amazon-ssm-agent.service.d"),
          "h002": ("systemd", "snap.amazon-ssm-agent.amazon-ssm-agent.service.d")}
# what the lab copies out after a play, to show what was there then (a missing source is listed)
SEEN = [("record", ("varlib", "ks-installer", "enrolled")), ("registration", ("varlib", "amazon", "ssm", "registration"))]


def snapshot(hosts, label):
    files = []
    for h in hosts:
        for what, rel in SEEN + [("dropin", DROPIN[h["name"]] + ("proxy-override.conf",))]:
            files.append([os.path.join(h["case"], *rel), os.path.join(h["case"], "seen", f"{label}-{what}")])
    return {"copy": files}


def adjust(d, hosts):
    """h002's agent becomes the snap; both hosts' agent, systemctl and snap clear and disable;
    an operator's drop-in lies beside the program's on h001; the unenrolment's plays."""
    snap = hosts[1]["case"]
    with open(os.path.join(snap, "state.json")) as f:
        state = json.load(f)
    with open(os.path.join(snap, "state.json"), "w") as f:
        json.dump(dict(state, form="snap", installed=True, running=True), f)
    os.unlink(os.path.join(snap, "bin", "amazon-ssm-agent"))
    test_fleet.write(os.path.join(snap, "etc", "os-release"), sandbox.fixture("os-release/ubuntu-24.04"))
    for h in hosts:
        for name in ("amazon-ssm-agent", "systemctl", "snap"):
            path = os.path.join(h["case"], "bin", name)
            if os.path.lexists(path):
                os.unlink(path)
                os.symlink(os.path.join(HERE, "clearing_agent.py"), path)
    own = os.path.join(hosts[0]["case"], "systemd", "amazon-ssm-agent.service.d")
    os.makedirs(own, exist_ok=True)
    test_fleet.write(os.path.join(own, "operator.conf"), "[Service]\nNice=5\n")
    # the inventory without the vault: nothing holds an API key
    nokey = os.path.join(d, "inventory-nokey")
    os.makedirs(nokey)
    with open(os.path.join(d, "inventory", "hosts.yml")) as f:
        test_fleet.write(os.path.join(nokey, "hosts.yml"), f.read())
    with open(os.path.join(d, "lab.json")) as f:
        plan = json.load(f)
    enrol = plan["runs"][0]
    argv = enrol["argv"]
    i = argv.index("--vault-password-file")
    unenrol = dict(enrol, argv=argv[:i] + argv[i + 2:] + ["-e", "ks_enrol_state=absent"])
    unenrol["argv"][unenrol["argv"].index(os.path.join(d, "inventory", "hosts.yml"))] = os.path.join(nokey, "hosts.yml")
    check = dict(unenrol, argv=unenrol["argv"] + ["--check"])
    plan["runs"] = [enrol, snapshot(hosts, "enrolled"), check, snapshot(hosts, "checked"), unenrol, unenrol]
    with open(os.path.join(d, "lab.json"), "w") as f:
        json.dump(plan, f)


def findings(hosts, runs, refused, d, api_key):
    out = {"hosts": {}, "leaks": scale.leaks(d, [r for r in runs if "stdout" in r], api_key)}
    for h in hosts:
        case = h["case"]
        calls = test_fleet.jsonl(os.path.join(case, "calls.jsonl"))
        out["hosts"][h["name"]] = {
            "left": sorted(rel[-1] for _, rel in SEEN + [("dropin", DROPIN[h["name"]] + ("proxy-override.conf",))]
                           if os.path.lexists(os.path.join(case, *rel))),
            "dropin_dir": sorted(os.listdir(os.path.join(case, *DROPIN[h["name"]])))
            if os.path.isdir(os.path.join(case, *DROPIN[h["name"]])) else None,
            "calls": [(c["time"], " ".join(c["argv"])) for c in calls
                      if c["argv"][0] in ("amazon-ssm-agent", "systemctl", "snap") and c["argv"][1:2] != ["show"]
                      and c["argv"][1:2] != ["info"]]}
    return out


def setUpModule():
    if os.geteuid() != 0:
        raise unittest.SkipTest("the unenrolment test needs root")
    if test_fleet.missing_tools():
        raise unittest.SkipTest("the unenrolment test needs " + ", ".join(test_fleet.missing_tools()))
    binary = os.environ.get("KS_FLEET_BINARY") or os.environ.get("KS_E2E_BINARY", "")
    if not binary or not os.path.exists(binary):
        raise unittest.SkipTest("binary not built: " + repr(binary))
    scale.BINARY = binary
    R.update(scale.run(2, arm64=False, adjust=adjust, checks=findings, say=lambda line: None))
    R["enrol"], R["seen_enrolled"], R["check"], R["seen_checked"], R["unenrol"], R["again"] = R["runs"]


def after(name, started):
    return [c for t, c in R["checks"]["hosts"][name]["calls"] if t >= started]


class Unenrol(unittest.TestCase):
    def test_both_hosts_were_enrolled_with_drop_in_and_record(self):
        self.assertEqual(R["enrol"]["rc"], 0, R["enrol"]["stdout"][-3000:])
        self.assertEqual(sorted(scale.summary(R["enrol"]["stdout"])[0].get("enrolled", [])), ["h001", "h002"])
        self.assertEqual(R["seen_enrolled"]["missing"], [])

    def test_check_mode_says_what_it_would_do_and_changes_nothing(self):
        run = R["check"]
        self.assertEqual(run["rc"], 0, run["stdout"][-3000:])
        by, ids = scale.summary(run["stdout"])
        self.assertEqual(sorted(by.get("would unenrol", [])), ["h001", "h002"], by)
        self.assertTrue(all(ids.get(h, "").startswith("mi-") for h in ("h001", "h002")), ids)
        self.assertEqual(R["seen_checked"]["missing"], [])
        between = {h: [c for t, c in R["checks"]["hosts"][h]["calls"] if run["started"] <= t < R["unenrol"]["started"]]
                   for h in ("h001", "h002")}
        self.assertEqual(between, {"h001": [], "h002": []})

    def test_unenrols_each_host_without_an_api_key(self):
        run = R["unenrol"]
        self.assertEqual(run["rc"], 0, run["stdout"][-3000:])
        self.assertNotIn("ks_enrol_api_key is empty", run["stdout"])
        by, ids = scale.summary(run["stdout"])
        self.assertEqual(sorted(by.get("unenrolled", [])), ["h001", "h002"], by)
        self.assertTrue(all(ids.get(h, "").startswith("mi-") for h in ("h001", "h002")), ids)
        calls = {h: [c for t, c in R["checks"]["hosts"][h]["calls"] if R["unenrol"]["started"] <= t < R["again"]["started"]]
                 for h in ("h001", "h002")}
        self.assertEqual(calls["h001"], ["systemctl disable --now amazon-ssm-agent", "amazon-ssm-agent -register -clear",
                                         "systemctl daemon-reload"])
        self.assertEqual(calls["h002"], ["snap stop --disable amazon-ssm-agent",
                                         "snap run amazon-ssm-agent -register -clear", "systemctl daemon-reload"])

    def test_the_drop_ins_record_and_registration_are_gone_and_the_operators_drop_in_stays(self):
        found = R["checks"]["hosts"]
        self.assertEqual({h: f["left"] for h, f in found.items()}, {"h001": [], "h002": []})
        self.assertEqual(found["h001"]["dropin_dir"], ["operator.conf"])
        self.assertIsNone(found["h002"]["dropin_dir"], "the snap's drop-in folder, then empty, was left")

    def test_a_second_run_changes_nothing(self):
        run = R["again"]
        self.assertEqual(run["rc"], 0, run["stdout"][-3000:])
        self.assertEqual({h: c["changed"] for h, c in test_fleet.recap(run["stdout"]).items() if c["changed"]}, {})
        self.assertEqual(sorted(scale.summary(run["stdout"])[0].get("not enrolled", [])), ["h001", "h002"])
        self.assertEqual({h: after(h, run["started"]) for h in ("h001", "h002")}, {"h001": [], "h002": []})

    def test_the_api_key_shows_nowhere(self):
        self.assertEqual(R["checks"]["leaks"], [])


if __name__ == "__main__":
    unittest.main()
