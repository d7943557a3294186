"""Release keys for the tests of the release check (test_role.py, test_cloud_init.py): a key
that has been revoked since it signed, one that has expired, one whose signatures expire. Each key
lives in a GnuPG home of the caller's own folder; kill() ends the agents started there.

gpgv exits 0 for a good signature by a revoked key (status REVKEYSIG) and by an expired one
(EXPKEYSIG); these keys show that the check refuses them all the same."""
import os
import shutil
import subprocess

# gpg's "now" for the expired key and the expiring signature: the key (valid one day) and its
# signatures are made then, so both expired long before any run
IN_2020 = "20200101T000000"


class Key:
    """A signing key in a GnuPG home of its own (home). at: gpg's "now" while making it and
    signing with it (None: the real time); expire and sig_expire as gpg takes them ("1d",
    "never"); sig_expire makes each signature expire that long after it was made."""

    def __init__(self, home, name, at=None, expire="1d", sig_expire=None):
        os.makedirs(home, mode=0o700)
        self.home, self.at, self.sig_expire = home, at, sig_expire
        self.gpg(["--passphrase", "", "--quick-gen-key", f"ks {name} <{name}@ks.test>", "ed25519", "sign", expire])
        pub = [l.split(":") for l in self.gpg(["--with-colons", "--list-keys"]).splitlines()]
        self.keyid = next(f[4] for f in pub if f[0] == "pub")
        self.fingerprint = next(f[9] for f in pub if f[0] == "fpr")
        self.public = self.gpg(["--armor", "--export"])
        assert self.public.startswith("-----BEGIN PGP PUBLIC KEY BLOCK-----")

    def gpg(self, args, **kw):
        faked = ["--faked-system-time", self.at] if self.at else []
        return subprocess.run(["gpg", "--batch", "--homedir", self.home, *faked, *args], check=True,
                              capture_output=True, text=True, **kw).stdout

    def sign(self, path):
        """Writes path.asc, an ASCII-armoured detached signature of the file path."""
        expire = ["--default-sig-expire", self.sig_expire] if self.sig_expire else []
        self.gpg(["--yes", "--armor", *expire, "--detach-sign", path])
        return path + ".asc"

    def revoked(self, scratch):
        """The public key as a host is given it once its owner revoked it: with the revocation
        certificate gpg made with the key. The key here stays unrevoked, so it can still sign
        (a revoked key signs nothing); the revocation is joined to it in the home scratch."""
        with open(os.path.join(self.home, "openpgp-revocs.d", self.fingerprint + ".rev")) as f:
            # gpg puts a ":" before the armour so that the certificate is not imported by mistake
            certificate = f.read().replace(":-----BEGIN PGP PUBLIC KEY BLOCK-----", "-----BEGIN PGP PUBLIC KEY BLOCK-----")
        os.makedirs(scratch, mode=0o700)
        try:
            gpg = ["gpg", "--batch", "--homedir", scratch]
            subprocess.run(gpg + ["--import"], input=self.public + certificate, check=True, capture_output=True, text=True)
            text = subprocess.run(gpg + ["--armor", "--export"], check=True, capture_output=True, text=True).stdout
            status = subprocess.run(gpg + ["--with-colons", "--list-keys"], check=True, capture_output=True, text=True)
            assert any(l.startswith("pub:r:") for l in status.stdout.splitlines()), status.stdout
            return text
        finally:
            kill(scratch)
            shutil.rmtree(scratch, ignore_errors=True)


def kill(home):
    """Ends every GnuPG daemon (gpg-agent) started for the home; each test's homes are its own."""
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)
