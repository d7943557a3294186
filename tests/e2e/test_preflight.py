#!/usr/bin/python3
"""ks-preflight on the sandboxed machines of the end-to-end tests (sandbox.py), beside ks-installer.

Each network of the table below is set up twice from the same scenario: once for ks-preflight
--json, once for an enrolment. The pre-flight must fail exactly where the installer would fail,
name the same cause the installer's error names, and change nothing.

Environment: as test_e2e.py, and KS_E2E_PREFLIGHT_BINARY (the ks-preflight under test)."""
import json
import os
import shutil
import tempfile
import unittest

import sandbox
import squid
import test_e2e
from test_e2e import API_KEY, BINARY, DEB, TESTKEY_BINARY, TLS

PREFLIGHT = os.environ.get("KS_E2E_PREFLIGHT_BINARY", "")
READ_ONLY = ("systemctl show ", "snap info ")


def setUpModule():
    test_e2e.setUpModule()


def tearDownModule():
    test_e2e.tearDownModule()


class Preflight(test_e2e.Case):
    binary = BINARY

    @classmethod
    def setUpClass(cls):
        if not PREFLIGHT or not os.path.exists(PREFLIGHT):
            raise unittest.SkipTest("ks-preflight not built: " + repr(PREFLIGHT))
        cls.service_cert = None
        if "dir" in TLS and not squid.missing():
            cls.service_cert = squid.server_certificate(os.path.join(TLS["dir"], "ca.crt"),
                                                        os.path.join(TLS["dir"], "ca.key"), TLS["dir"])

    def machine(self, binary, **scenario):
        """A fresh case folder with the scenario run by `binary` (the pre-flight through the
        sandbox's binary_override); gives the result record."""
        case = tempfile.mkdtemp(prefix="ks-e2e-pf-")
        self.addCleanup(shutil.rmtree, case, True)
        sandbox.prepare(case, binary, **scenario)
        for name in ("server.crt", "server.key"):
            shutil.copy(os.path.join(TLS["dir"], name), case)
        shutil.copy(os.path.join(TLS["dir"], "ca.crt"), os.path.join(case, "ca-bundle.crt"))
        r = sandbox.run(case)
        r["case"] = case
        return r

    def preflight(self, args=(), **scenario):
        r = self.machine(self.binary, binary_override=os.path.abspath(PREFLIGHT), **dict(scenario, args=list(args)))
        self.assertChangedNothing(r)
        self.assertEqual(r["stderr"], "", "the pre-flight wrote to standard error")
        r["json"] = json.loads(r["stdout"])  # exactly one JSON document
        self.assertEqual(set(r["json"]), {"ok", "checks"})
        for c in r["json"]["checks"]:
            self.assertEqual(list(c), ["id", "status", "summary", "fix"])
            self.assertIn(c["status"], ("pass", "warn", "fail", "skip"))
            if c["status"] in ("warn", "fail"):
                self.assertTrue(c["fix"], c)
        self.assertEqual(r["rc"], 0 if r["json"]["ok"] else 1)
        return r

    def assertChangedNothing(self, r):
        case = r["case"]
        calls = []
        path = os.path.join(case, "calls.jsonl")
        if os.path.exists(path):
            with open(path) as f:
                calls = [" ".join(json.loads(l)["argv"]) for l in f]
        self.assertEqual([c for c in calls if not c.startswith(READ_ONLY)], [], "a call that changes state")
        self.assertEqual(os.listdir(os.path.join(case, "tmp")), [], "TMPDIR not left empty")
        self.assertEqual([d for d in os.listdir(os.path.join(case, "systemd")) if d.endswith(".d")], [],
                         "a file under /etc/systemd/system")
        for req in test_e2e.read_jsonl(case, "api"):
            self.assertNotIn("authorization", [k.lower() for k, _ in req["headers"]], req["path"])
            self.assertEqual(req["method"], "GET", req["path"])
        outputs = r["stdout"] + r["stderr"]
        for secret in (API_KEY, squid.PASSWORD, squid.quote(squid.PASSWORD)):
            self.assertNotIn(secret, outputs)

    def checks(self, r, status):
        return {c["id"]: c for c in r["json"]["checks"] if c["status"] == status}

    def test_each_network_fails_the_pre_flight_where_the_installer_fails(self):
        # name, scenario, the failing check (None: the pre-flight passes), a fragment its summary
        # and the installer's error both hold, a check that warns
        signed = {"deb": DEB, "deb.sig": test_e2e.sign(DEB)}
        missing = {"agent": {"installed": False}}
        rows = [
            ("a healthy machine, the agent installed", {}, None, "", None),
            ("the agent missing, its package there", dict(missing, package=signed), None, "", None),
            ("a firewall's page on the metadata address", {"provider": "html"}, None, "", "metadata"),
            ("an unsupported distribution, the agent missing",
             dict(missing, os_release="alpine-3.23", omit=["dpkg", "rpm"]), "os", "Unsupported Linux type", None),
            ("the package host answers 404", missing, "package-host", "the server answered with HTTP status 404", None),
            ("a service name that does not resolve", {"api_url": "http://api.unresolvable.test:8080/prod"},
             "service", "the name api.unresolvable.test does not resolve on this machine", None),
        ]
        if self.service_cert:
            s = lambda **kw: squid.scenario(*self.service_cert, **kw)
            rows += [
                ("an authenticating, inspecting proxy", s(), None, "", None),
                ("a wrong proxy password", s(proxy=squid.proxy_url(password="wrong")), "proxy",
                 "asked for authentication (407) for api.corp.test:443", None),
                ("a port the proxy's policy forbids", s(api_url=f"https://{squid.SERVICE_HOST}:8443/prod"), "proxy",
                 "refused the tunnel to api.corp.test:8443 (403)", None),
                ("an inspection CA the machine does not trust", s(trusted=False), "service",
                 "ends at \"O = Corp, CN = Corp Inspection CA\", which this machine does not trust", None),
            ]
        table = []
        for name, scenario, fails, fragment, warns in rows:
            with self.subTest(name):
                flags = [a for a in scenario.get("args", []) if a != API_KEY]
                base = {k: v for k, v in scenario.items() if k != "args"}
                pf = self.preflight(args=flags + ["--json"], **base)
                failed = self.checks(pf, "fail")
                self.assertEqual(sorted(failed), [fails] if fails else [], pf["stdout"])
                if fails:
                    self.assertIn(fragment, failed[fails]["summary"])
                if warns:
                    self.assertIn(warns, self.checks(pf, "warn"))
                installer = TESTKEY_BINARY if scenario.get("package") else self.binary
                provider = [] if "provider" in base else ["--provider", "Other"]
                run = self.machine(installer, **dict(base, args=[API_KEY] + provider + flags))
                self.assertEqual(run["rc"], 1 if fails else 0, run["stderr"])
                if fails:
                    self.assertIn(fragment, run["stderr"].splitlines()[-1])
                table.append((name, pf["rc"], fails or "-", run["rc"], round(pf["elapsed"], 1)))
        print("\nnetwork | ks-preflight exit | failing check | ks-installer exit | pre-flight seconds")
        for row in table:
            print(" | ".join(str(x) for x in row))

    def test_a_machine_the_installer_would_enrol_reports_every_check(self):
        r = self.preflight(args=["--json", "--provider", "Other"], agent={"installed": False},
                           package={"deb": DEB, "deb.sig": test_e2e.sign(DEB)})
        self.assertTrue(r["json"]["ok"])
        ids = [c["id"] for c in r["json"]["checks"]]
        self.assertEqual(ids, ["privileges", "os", "init", "agent", "disk", "proxy", "service", "clock",
                               "package-host", "metadata", "agent-endpoints"])
        status = {c["id"]: c["status"] for c in r["json"]["checks"]}
        self.assertEqual(status, {"privileges": "pass", "os": "pass", "init": "pass", "agent": "pass", "disk": "pass",
                                  "proxy": "skip", "service": "pass", "clock": "pass", "package-host": "pass",
                                  "metadata": "pass", "agent-endpoints": "skip"})

    def test_the_table_and_the_exit_status(self):
        cases = [({}, 0), ({"systemd_booted": False}, 1), ({"clock_offset": 3 * 3600}, 1)]
        for scenario, rc in cases:
            with self.subTest(scenario):
                r = self.machine(self.binary, binary_override=os.path.abspath(PREFLIGHT), args=["--provider", "Other"],
                                 **scenario)
                self.assertChangedNothing(r)
                self.assertEqual(r["rc"], rc, r["stdout"])
                lines = r["stdout"].splitlines()
                self.assertEqual(lines[0].split(), ["CHECK", "STATUS", "SUMMARY"])
                self.assertTrue(lines[-1].startswith("ready: " if rc == 0 else "not ready: "), lines[-1])
        # a bad command line: 2, and no check runs
        r = self.machine(self.binary, binary_override=os.path.abspath(PREFLIGHT), args=[API_KEY])
        self.assertEqual(r["rc"], 2)
        self.assertTrue(r["stderr"].startswith("Error: ks-preflight takes no arguments"), r["stderr"])
        self.assertEqual(r["stdout"], "")
        self.assertFalse(os.path.exists(os.path.join(r["case"], "calls.jsonl")))


if __name__ == "__main__":
    unittest.main()
