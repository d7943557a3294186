#!/usr/bin/python3
"""End-to-end: the TLS policy of every hop, against a matrix of bad servers.

The service, the package host and an HTTPS proxy are stood in for by hosts that offer an old
protocol or a certificate that must not be trusted. Each is refused before anything is sent to it
(the service never sees the API key, nothing of a package reaches TMPDIR), with the reason in the
error. Hosts that are fine (TLS 1.2 only, TLS 1.3 only, a certificate naming the IP address) are
accepted. Same environment as test_e2e.py.

The rows test the program's own policy, not the defaults of the library or of the machine: the
program runs with an OpenSSL configuration (OPENSSL_CONF) that allows everything (TLS 1.0,
security level 0), so that only what the program asks for itself stands between it and a bad
host. (The release reads no configuration; a development build would otherwise get TLS 1.2 and
security level 2 from Debian's configuration and its OpenSSL's built-in default.) Each setting of
the policy has a row that only it refuses: the minimum version, a TLS 1.0/1.1 host whose RSA key
exchange needs no SHA-1 signature; the security level, a 1024-bit RSA leaf; the host check, a
wrong host name."""
import datetime
import os
import shutil
import subprocess
import tempfile
import unittest

import sandbox
import test_e2e
from test_e2e import API_KEY, BINARY, GNUPGHOME, TESTKEY_BINARY

CERTS = {}
HOST = sandbox.PUBLISHER_HOST
PROXY = f"https://{HOST}:{sandbox.PROXY_PORT}"


def setUpModule():
    test_e2e.setUpModule()
    try:
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec, rsa
        from cryptography.x509.oid import NameOID
    except ImportError as e:
        raise unittest.SkipTest(f"python3-cryptography is needed to make the test certificates: {e}")
    import ipaddress

    d = tempfile.mkdtemp(prefix="ks-e2e-badtls-")
    CERTS["dir"] = d
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)

    def name(cn):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])

    def p256():
        return ec.generate_private_key(ec.SECP256R1())

    def ca(cn):
        key = p256()
        cert = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(name(cn))
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - day).not_valid_after(now + 2 * day)
                .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                             content_commitment=False, key_encipherment=False,
                                             data_encipherment=False, key_agreement=False,
                                             encipher_only=False, decipher_only=False), critical=True)
                .sign(key, hashes.SHA256()))
        return key, cert

    trusted = ca("ks e2e TLS matrix CA")
    with open(os.path.join(d, "ca.crt"), "wb") as f:
        f.write(trusted[1].public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(d, "ca.key"), "wb") as f:
        f.write(trusted[0].private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()))
    unknown = ca("ks e2e unknown CA")

    def leaf(label, issuer=trusted, key=None, hash_=hashes.SHA256(), before=-1, after=2,
             san=(x509.DNSName(HOST),), self_signed=False):
        key = key or p256()
        subject = name(HOST)
        b = (x509.CertificateBuilder().subject_name(subject)
             .issuer_name(subject if self_signed else issuer[1].subject)
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(now + before * day).not_valid_after(now + after * day)
             .add_extension(x509.SubjectAlternativeName(list(san)), critical=False))
        paths = {"cert": os.path.join(d, label + ".crt"), "key": os.path.join(d, label + ".key")}
        with open(paths["key"], "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        if hash_ is None:
            # SHA-1: newer cryptography releases refuse to sign with it; the openssl program does.
            run = lambda *c: subprocess.run(c, check=True, capture_output=True, cwd=d)
            run("openssl", "req", "-new", "-key", paths["key"], "-subj", "/CN=" + HOST, "-out", label + ".csr")
            with open(os.path.join(d, label + ".ext"), "w") as f:
                f.write(f"subjectAltName=DNS:{HOST}\n")
            run("openssl", "x509", "-req", "-sha1", "-in", label + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-set_serial", "7", "-days", "2", "-extfile", label + ".ext", "-out", paths["cert"])
        else:
            cert = b.sign(key if self_signed else issuer[0], hash_)
            with open(paths["cert"], "wb") as f:
                f.write(cert.public_bytes(serialization.Encoding.PEM))
        CERTS[label] = paths

    leaf("good")
    leaf("sha1", hash_=None)
    leaf("rsa1024", key=rsa.generate_private_key(public_exponent=65537, key_size=1024))
    leaf("rsa2048", key=rsa.generate_private_key(public_exponent=65537, key_size=2048))
    with open(os.path.join(d, "permissive-openssl.cnf"), "w") as f:
        f.write("openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = everything\n"
                "[everything]\nMinProtocol = TLSv1\nCipherString = DEFAULT:@SECLEVEL=0\n")
    leaf("expired", before=-3, after=-1)
    leaf("not-yet-valid", before=1, after=3)
    leaf("wrong-host", san=(x509.DNSName("elsewhere.ks.test"),))
    leaf("unknown-authority", issuer=unknown)
    leaf("self-signed", self_signed=True)
    leaf("ip", san=(x509.IPAddress(ipaddress.ip_address("127.0.0.1")),))


def tearDownModule():
    test_e2e.tearDownModule()
    if "dir" in CERTS:
        shutil.rmtree(CERTS["dir"], ignore_errors=True)


def host(cert, **opts):
    """A TLS host that serves `cert` (a name above, made by setUpModule), with tls_context options."""
    return dict(opts, made=cert)


def resolved(tls):
    """The host with its certificate's paths, as sandbox.tls_context takes it."""
    if not tls or "made" not in tls:
        return tls
    opts = {k: v for k, v in tls.items() if k != "made"}
    return dict(CERTS[tls["made"]], **opts)


# Hosts that must be refused, with what the error names. (OpenSSL's wording, as libcurl gives it.)
REFUSED = [
    ("TLS 1.0 and 1.1 only", host("good", min="TLSv1", max="TLSv1_1", weak=True), "protocol version"),
    ("TLS 1.0 and 1.1 only, RSA key exchange",
     host("rsa2048", min="TLSv1", max="TLSv1_1", ciphers="AES128-SHA:AES256-SHA:@SECLEVEL=0"), "protocol version"),
    ("a leaf signed with SHA-1", host("sha1", weak=True), "SSL certificate problem: CA signature digest algorithm too weak"),
    ("a 1024-bit RSA leaf", host("rsa1024", weak=True), "SSL certificate problem: EE certificate key too weak"),
    ("an expired leaf", host("expired"), "SSL certificate problem: certificate has expired"),
    ("a leaf not yet valid", host("not-yet-valid"), "SSL certificate problem: certificate is not yet valid"),
    ("a wrong host name", host("wrong-host"),
     f"SSL: no alternative certificate subject name matches target host name '{HOST}'"),
    ("an unknown authority", host("unknown-authority"), "SSL certificate problem: unable to get local issuer certificate"),
    ("a self-signed leaf", host("self-signed"), "SSL certificate problem: self-signed certificate"),
]
ACCEPTED = [
    ("TLS 1.2 only", host("good", min="TLSv1_2", max="TLSv1_2"), f"https://{HOST}/prod"),
    ("TLS 1.3 only", host("good", min="TLSv1_3"), f"https://{HOST}/prod"),
    ("a certificate for the IP address", host("ip"), "https://127.0.0.1/prod"),
]


class Tls(test_e2e.Case):
    def setUp(self):
        if not CERTS:
            self.skipTest("no test certificates")
        super().setUp()

    def fresh(self, i):
        if i > 0:
            self.tearDown()
            self.setUp()

    def run_case(self, **scenario):
        for k in ("tls_server", "tls_proxy"):
            if k in scenario:
                scenario[k] = resolved(scenario[k])
        scenario["env"] = dict(scenario.get("env", {}), OPENSSL_CONF=os.path.join(CERTS["dir"], "permissive-openssl.cnf"))
        sandbox.prepare(self.case, self.binary, **scenario)
        shutil.copy(os.path.join(CERTS["dir"], "ca.crt"), os.path.join(self.case, "ca-bundle.crt"))
        self.r = sandbox.run(self.case, timeout=150)
        self.lines = self.r["stdout"].splitlines()
        self.assertEqual(os.listdir(os.path.join(self.case, "tmp")), [], "TMPDIR not left empty")
        return self.r

    def assertRefusedFor(self, why):
        self.assertEqual(self.r["rc"], 1, self.r["stdout"] + self.r["stderr"])
        self.assertIn(why, self.r["stderr"])
        self.assertNotIn(API_KEY, self.r["stdout"] + self.r["stderr"])

    def test_service_refused_before_the_key_is_sent(self):
        for i, (label, tls, why) in enumerate(REFUSED):
            with self.subTest(label):
                self.fresh(i)
                self.run_case(api_url=f"https://{HOST}/prod", tls_server=tls, args=[API_KEY, "--provider", "Other"])
                self.assertRefusedFor(why)
                self.assertEqual(self.jsonl("api"), [], "a request reached the service")
                self.assertEqual(self.calls(), [])

    def test_service_accepted(self):
        for i, (label, tls, url) in enumerate(ACCEPTED):
            with self.subTest(label):
                self.fresh(i)
                self.run_case(api_url=url, tls_server=tls, args=[API_KEY, "--provider", "Other"])
                self.assertSucceeded()
                self.assertEqual(dict(self.api("/machine_config")[0]["headers"]).get("Authorization"), API_KEY)

    def test_package_host_refused_before_anything_is_written(self):
        if not GNUPGHOME or not TESTKEY_BINARY:
            self.skipTest("no throwaway signing key")
        self.binary = TESTKEY_BINARY
        deb = test_e2e.DEB
        package = {"deb": deb, "deb.sig": test_e2e.sign(deb)}
        for i, (label, tls, why) in enumerate(REFUSED):
            with self.subTest(label):
                self.fresh(i)
                self.run_case(agent={"installed": False}, package=package, tls_server=tls)
                self.assertRefusedFor(why)
                self.assertEqual(self.jsonl("publisher"), [], "a request reached the package host")
                self.assertFalse([c for c in self.commands() if c.startswith("dpkg")])
                self.assertEqual(self.api("/register_machine"), [])

    def test_https_proxy_refused(self):
        # The service behind the proxy is fine; the proxy is not.
        rows = [r for r in REFUSED if r[0] in ("TLS 1.0 and 1.1 only, RSA key exchange", "a 1024-bit RSA leaf",
                                              "an expired leaf", "a wrong host name")]
        for i, (label, tls, why) in enumerate(rows):
            with self.subTest(label):
                self.fresh(i)
                self.run_case(api_url=f"https://{HOST}/prod", tls_server=host("good"), proxy=True, tls_proxy=tls,
                              args=[API_KEY, "--https-proxy", PROXY, "--provider", "Other"])
                self.assertRefusedFor(why)
                self.assertEqual(self.jsonl("proxy"), [], "a request reached the proxy")
                self.assertEqual(self.jsonl("api"), [])

    def test_https_proxy_accepted(self):
        self.run_case(api_url=f"https://{HOST}/prod", tls_server=host("good"), proxy=True,
                      tls_proxy=host("good", min="TLSv1_3"),
                      args=[API_KEY, "--https-proxy", PROXY, "--provider", "Other"])
        self.assertSucceeded()
        methods = [p["method"] for p in self.jsonl("proxy")]
        self.assertTrue(methods and set(methods) == {"CONNECT"}, methods)

    def test_package_host_that_never_completes_the_handshake_is_left(self):
        if not TESTKEY_BINARY:
            self.skipTest("no test-key binary")
        self.binary = TESTKEY_BINARY
        self.run_case(agent={"installed": False}, package={"deb": b"x"}, tls_server={"stall": True})
        self.assertEqual(self.r["rc"], 1, self.r["stderr"])
        self.assertRegex(self.r["stderr"], r"(?i)time(d)? ?out")
        self.assertFalse([c for c in self.commands() if c.startswith("dpkg")])


if __name__ == "__main__":
    unittest.main()
