#!/usr/bin/python3
"""Clones of an enrolled machine enrol as themselves (scale.py's fleet lab): one host (h001, the
"image") is enrolled by the example canary play; its enrolment record and its agent's
registration file are then copied onto 20 other hosts, each with a machine-id and a product UUID
of its own, as when machines are made from an image of it. The play over all 21 then clears each
clone's registration (the agent's own "-register -clear", clearing_agent.py) and enrols it
afresh, and leaves the image alone; a third run changes nothing. At the end: 20 managed-instance
ids of the clones' own, all distinct and none the image's, and 21 registrations at the service,
one per host.

Environment: KS_FLEET_BINARY, else KS_E2E_BINARY (the binary the hosts run); KS_CLONES, the
number of clones (20). Run as root with
unshare, sshd and ansible-playbook, otherwise skipped. About a minute on 2 cores."""
import json
import os
import sys
import unittest
import uuid

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
import scale  # noqa: E402
import test_fleet  # noqa: E402

CLONES = int(os.environ.get("KS_CLONES", "20"))
R = {}


def machine_files(d, hosts):
    """Each host's own machine-id, product UUID and agent id; the agent that clears; the plays:
    the image alone, the copy of its files onto the clones, all hosts, all hosts again."""
    for i, h in enumerate(hosts):
        case = h["case"]
        h["machine_id"] = uuid.UUID(int=0x4a1f << 112 | i).hex
        h["product_uuid"] = str(uuid.UUID(int=0xec2 << 116 | 0xc10e << 64 | i))
        h["instance_id"] = f"mi-{0xc10e0000000000000 + i:017x}"
        test_fleet.write(os.path.join(case, "etc", "machine-id"), h["machine_id"] + "\n", 0o444)
        test_fleet.write(os.path.join(case, "product_uuid"), h["product_uuid"].upper() + "\n", 0o400)
        with open(os.path.join(case, "host.json")) as f:
            plan = json.load(f)
        with open(os.path.join(case, "host.json"), "w") as f:
            json.dump(dict(plan, machine_id=True), f)
        with open(os.path.join(case, "state.json")) as f:
            state = json.load(f)
        with open(os.path.join(case, "state.json"), "w") as f:
            json.dump(dict(state, new_instance_id=h["instance_id"]), f)
        agent = os.path.join(case, "bin", "amazon-ssm-agent")
        os.unlink(agent)
        os.symlink(os.path.join(HERE, "clearing_agent.py"), agent)
    inventory = os.path.join(d, "inventory", "hosts.yml")
    with open(inventory) as f:
        inv = json.load(f)
    for h in hosts:
        inv["ks_fleet"]["hosts"][h["name"]]["ks_enrol_product_uuid_path"] = os.path.join(h["case"], "product_uuid")
    test_fleet.write(inventory, json.dumps(inv, indent=1))
    with open(os.path.join(d, "lab.json")) as f:
        plan = json.load(f)
    play = plan["runs"][0]
    image = hosts[0]
    files = [os.path.join("varlib", "ks-installer", "enrolled"), os.path.join("varlib", "amazon", "ssm", "registration")]
    copy = {"copy": [[os.path.join(image["case"], f), os.path.join(h["case"], f)] for h in hosts[1:] for f in files]}
    plan["runs"] = [dict(play, argv=play["argv"] + ["--limit", image["name"]]), copy, play, play]
    with open(os.path.join(d, "lab.json"), "w") as f:
        json.dump(plan, f)
    R["hosts"] = hosts


def read_json(path):
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return json.load(f)


def findings(hosts, runs, refused, d, api_key):
    """What the lab left, read before scale.run removes its folder."""
    out = {"hosts": {}, "leaks": scale.leaks(d, [r for r in runs if "stdout" in r], api_key)}
    for h in hosts:
        case = h["case"]
        registration, record = (read_json(os.path.join(case, "varlib", *rel)) for rel in
                                (("amazon", "ssm", "registration"), ("ks-installer", "enrolled")))
        calls = test_fleet.jsonl(os.path.join(case, "calls.jsonl"))
        out["hosts"][h["name"]] = {
            "registration": registration, "record": record,
            "registrations": sum(r["path"].endswith("/register_machine") for r in scale.requests(case)),
            "agent_calls": [(c["time"], " ".join(c["argv"])) for c in calls
                            if c["argv"][0] == "amazon-ssm-agent" or c["argv"][1:2] in (["start"], ["stop"])]}
    return out


def setUpModule():
    scale.use_test_binary("clone")
    R.update(scale.run(CLONES + 1, arm64=False, adjust=machine_files, checks=findings, say=lambda line: None))
    R["image"], R["clones"] = R["hosts"][0], R["hosts"][1:]
    found = R["checks"]["hosts"]
    ids = {found[h["name"]]["registration"].get("ManagedInstanceID") for h in R["clones"]}
    sys.stderr.write(f"fleet clone: {len(R['hosts'])} hosts (the image and {CLONES} clones), {len(ids)} distinct "
                     f"clone ids, {sum(f['registrations'] for f in found.values())} registrations at the service; "
                     "plays " + ", ".join(f"{r['elapsed']:.0f} s" for r in R["runs"] if "elapsed" in r) + "\n")


class Clones(unittest.TestCase):
    def test_the_image_enrolled_first(self):
        first = R["runs"][0]
        self.assertEqual(first["rc"], 0, first["stdout"][-3000:])
        self.assertEqual(scale.summary(first["stdout"])[0].get("enrolled"), [R["image"]["name"]])
        image = R["checks"]["hosts"][R["image"]["name"]]
        self.assertEqual(image["registration"]["ManagedInstanceID"], R["image"]["instance_id"])

    def test_every_clone_enrols_as_itself_and_none_fails(self):
        run = R["runs"][2]
        self.assertEqual(run["rc"], 0, run["stdout"][-3000:])
        by, _ = scale.summary(run["stdout"])
        self.assertEqual(sorted(by.get("enrolled", [])), sorted(h["name"] for h in R["clones"]), by)
        self.assertEqual(by.get("already enrolled"), [R["image"]["name"]])
        self.assertNotIn("failed", by)
        image = R["image"]
        said = (f"this machine is a clone of {image['instance_id']} (machine-id {image['machine_id']}, "
                f"product_uuid {image['product_uuid']}): its agent's registration was cleared; enrolling it afresh")
        self.assertEqual(run["stdout"].count(f'"msg": "{said}"'), CLONES, run["stdout"][-3000:])
        ids = set()
        for h in R["clones"]:
            with self.subTest(h["name"]):
                found = R["checks"]["hosts"][h["name"]]
                self.assertEqual(found["registration"]["ManagedInstanceID"], h["instance_id"])
                ids.add(found["registration"]["ManagedInstanceID"])
                self.assertEqual({k: found["record"].get(k) for k in ("machine_id", "product_uuid", "managed_instance_id")},
                                 {"machine_id": h["machine_id"], "product_uuid": h["product_uuid"],
                                  "managed_instance_id": h["instance_id"]})
                self.assertRegex(found["record"].get("version", ""), r"^\d+\.\d+\.\d+")
                self.assertEqual(found["record"]["reply"], "Machine registered successfully")
                calls = [c for _, c in found["agent_calls"]]
                self.assertEqual(calls[:2], ["systemctl stop amazon-ssm-agent", "amazon-ssm-agent -register -clear"])
                self.assertEqual(calls.count("amazon-ssm-agent -register -clear"), 1)
        self.assertEqual(len(ids), CLONES)
        self.assertNotIn(R["image"]["instance_id"], ids)

    def test_one_registration_at_the_service_per_host(self):
        regs = {name: found["registrations"] for name, found in R["checks"]["hosts"].items()}
        self.assertEqual(regs, {h["name"]: 1 for h in R["hosts"]})

    def test_the_next_run_changes_nothing(self):
        again = R["runs"][3]
        self.assertEqual(again["rc"], 0, again["stdout"][-3000:])
        changed = {h: c["changed"] for h, c in test_fleet.recap(again["stdout"]).items() if c["changed"]}
        self.assertEqual(changed, {})
        self.assertEqual(scale.summary(again["stdout"])[0].get("already enrolled"), [h["name"] for h in R["hosts"]])
        late = {name: [c for t, c in found["agent_calls"] if t >= again["started"]]
                for name, found in R["checks"]["hosts"].items()}
        self.assertEqual({k: v for k, v in late.items() if v}, {})

    def test_the_api_key_shows_nowhere(self):
        self.assertEqual(R["checks"]["leaks"], [])


if __name__ == "__main__":
    unittest.main()
