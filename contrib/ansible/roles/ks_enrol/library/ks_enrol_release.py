#!/usr/bin/python3
# Checks a release file on the host before anything runs it: SHA256SUMS must carry a good
# signature (SHA256SUMS.asc) by the release key, checked with gpgv, and the file must match its
# line in SHA256SUMS. gpgv's status lines decide, not its exit status: it exits 0 for a good
# signature by a key that has been revoked or has expired, and such a release is refused, as is
# a signature that has expired. Optionally downloads the three files first (HTTPS only,
# redirects to HTTPS addresses only): a file named, or from a release folder the one that the
# signed SHA256SUMS lists under the first of the given name patterns that it lists; and installs
# a package afterwards with the host's dpkg or rpm. The release key is public; the one secret is
# the downloads' proxy (its password), an argument marked no_log, never in a message.
import base64
import hashlib
import os
import re
import shutil
import ssl
import tempfile
import urllib.error
import urllib.parse
import urllib.request

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: ks_enrol_release
short_description: Verify (and download, install) a ks-installer release file on the host
description: ["Verify (and download, install) a ks-installer release file on the host"]
options:
  dir: {description: "Folder that holds (or receives) SHA256SUMS and SHA256SUMS.asc; made root-only (0700) when missing", type: path, required: true}
  path: {description: "The file to check (or download to); with release_url, the folder dir/NAME when empty", type: path}
  name: {description: The file's name in SHA256SUMS (with release_url, chosen by choose when empty), type: str}
  key: {description: "The release's ASCII-armoured OpenPGP public key; several, one after the other, during a key rotation (a signature by any of them is accepted, unless that key has been revoked or has expired)", type: str, required: true}
  url: {description: "Download the file from this https:// address first, SHA256SUMS and SHA256SUMS.asc from its folder", type: str}
  release_url: {description: "Or the https:// release folder: SHA256SUMS and SHA256SUMS.asc from it, then the file chosen", type: str}
  choose: {description: "With release_url: regular expressions for the file's name, in order; the first that matches exactly one name that SHA256SUMS lists chooses it", type: list, elements: str}
  sha256: {description: The SHA-256 the file must also have, type: str}
  install: {description: Install the file (a .deb with dpkg -i, an .rpm with rpm -U) once it is verified, type: bool}
  proxy: {description: "The downloads' proxy, http://[USER:PASSWORD@]HOST:PORT (percent-encoded); never shown", type: str}
  optional: {description: "With release_url and name: when the signed SHA256SUMS lists no such file (a release from before it), nothing is downloaded and the result has missing true", type: bool}
"""


def dearmor(text):
    """The binary key packets of every ASCII-armoured public key block in text, one after the
    other (a keyring of several keys, as during a key rotation), or None when text holds no such
    block or one that does not decode. gpgv 2.2 reads no armoured keyring."""
    # a block's markers on lines of their own, also where files were joined without a newline
    text = text.replace("\r", "").replace("-----BEGIN PGP PUBLIC KEY BLOCK-----", "\n-----BEGIN PGP PUBLIC KEY BLOCK-----")
    text = text.replace("-----END PGP PUBLIC KEY BLOCK-----", "-----END PGP PUBLIC KEY BLOCK-----\n")
    lines = [l.strip() for l in text.split("\n")]
    keys = []
    start = 0
    while "-----BEGIN PGP PUBLIC KEY BLOCK-----" in lines[start:]:
        try:
            begin = lines.index("-----BEGIN PGP PUBLIC KEY BLOCK-----", start)
            end = lines.index("-----END PGP PUBLIC KEY BLOCK-----", begin)
            body = lines[begin + 1:end]
            body = body[body.index("") + 1:]  # the armour headers end with an empty line
            keys.append(base64.b64decode("".join(l for l in body if not l.startswith("=")), validate=True))
        except (ValueError, TypeError):
            return None
        start = end + 1
    return b"".join(keys) or None


# gpgv's status lines (--status-fd) of a signature that is refused, each "[GNUPG:] WORD KEYID ...".
# gpgv exits 0 for the first two: a good signature by a key revoked since, or expired since.
REFUSED_SIGNATURES = ("REVKEYSIG", "EXPKEYSIG", "EXPSIG", "BADSIG", "ERRSIG")


def signature_refusal(rc, status):
    """Why gpgv's run (exit status rc, status lines status) does not show SHA256SUMS signed by a
    release key, as (the refusal, its reason or ""); None when it does: exit status 0, a good
    (GOODSIG) and valid (VALIDSIG) signature and no line of a refused one. A signature names one
    key; a file of several signatures is refused when any of them is.

        [GNUPG:] NEWSIG
        [GNUPG:] KEY_CONSIDERED 02308A4CE393C1B505DF6F581B19ACF17E8A03C3 0
        [GNUPG:] REVKEYSIG 1B19ACF17E8A03C3 ks release <release@example.com>
        [GNUPG:] VALIDSIG 02308A4CE393C1B505DF6F581B19ACF17E8A03C3 2026-12-18 1797573962 0 4 0 22 8 00 02308A...
    """
    lines = [l.split()[1:] for l in status.splitlines() if l.startswith("[GNUPG:] ")]
    words = {l[0] for l in lines if l}
    unsigned = "SHA256SUMS is not signed by the release key; nothing runs"
    for word, *rest in (l for l in lines if l and l[0] in REFUSED_SIGNATURES):
        keyid = rest[0] if rest else "?"
        if word == "REVKEYSIG":
            return f"SHA256SUMS is signed by a revoked release key ({keyid}); nothing runs", ""
        if word == "EXPKEYSIG":
            return f"SHA256SUMS is signed by an expired release key ({keyid}); nothing runs", ""
        if word == "EXPSIG":
            return f"the signature of SHA256SUMS has expired ({keyid}); nothing runs", ""
        if word == "BADSIG":
            return unsigned, f"the signature by {keyid} does not match it"
        if "NO_PUBKEY" in words:
            return unsigned, f"no release key matches the signature's key {keyid}"
        return unsigned, f"gpgv could not check the signature by {keyid}"
    if rc == 0 and "GOODSIG" in words and "VALIDSIG" in words:
        return None
    return unsigned, ""


class HttpsOnlyRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if not newurl.lower().startswith("https://"):
            raise urllib.error.URLError(f"refused a redirect to {newurl}: HTTPS only")
        return super().redirect_request(req, fp, code, msg, headers, newurl)


class Proxy(urllib.request.ProxyHandler):
    """The proxy of the module's argument for http and https: urllib would take "user:password"
    from the URL as it is, not percent-decoded, so the credentials are taken out of it here and
    sent (Proxy-Authorization, on the CONNECT of a tunnel) only to the proxy, for the requests
    that go through it (no_proxy in the environment still leaves a host out)."""

    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        self.auth = None
        if u.username is not None:
            pair = f"{urllib.parse.unquote(u.username)}:{urllib.parse.unquote(u.password or '')}"
            self.auth = "Basic " + base64.b64encode(pair.encode()).decode()
        bare = f"{u.scheme}://{u.netloc.rsplit('@', 1)[-1]}"
        super().__init__({"http": bare, "https": bare})

    def proxy_open(self, req, proxy, type):
        if req.host and urllib.request.proxy_bypass(req.host):
            return None
        if self.auth:
            req.add_unredirected_header("Proxy-Authorization", self.auth)
        return super().proxy_open(req, proxy, type)


def download(url, dest, proxy=""):
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ssl.create_default_context()),
                                         HttpsOnlyRedirects(), *([Proxy(proxy)] if proxy else []))
    with opener.open(url, timeout=60) as rsp, open(dest, "wb") as f:
        shutil.copyfileobj(rsp, f)


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def root_only(folder):
    """The folder the release lands in: made when missing, root's alone (0700)."""
    os.makedirs(folder, exist_ok=True)
    if os.geteuid() == 0:
        os.chown(folder, 0, 0)
    os.chmod(folder, 0o700)


def main():
    module = AnsibleModule(argument_spec=dict(
        dir=dict(type="path", required=True), path=dict(type="path", default=""),
        name=dict(type="str", default=""),
        key=dict(type="str", required=True, no_log=False), url=dict(type="str", default=""),
        release_url=dict(type="str", default=""), choose=dict(type="list", elements="str", default=[]),
        sha256=dict(type="str", default=""), install=dict(type="bool", default=False),
        proxy=dict(type="str", default="", no_log=True), optional=dict(type="bool", default=False)))
    p = module.params
    folder, path, name = p["dir"], p["path"], p["name"]
    if not p["release_url"] and not path:
        module.fail_json(msg="path is needed without release_url")
    if name and ("/" in name or name in (".", "..", "SHA256SUMS", "SHA256SUMS.asc")) or \
            not name and not p["release_url"]:
        module.fail_json(msg=f"{name!r} is not a release file name")
    sums, sig = (os.path.join(folder, n) for n in ("SHA256SUMS", "SHA256SUMS.asc"))
    root_only(folder)

    keyring = dearmor(p["key"] or "")
    if keyring is None:
        module.fail_json(msg="ks_enrol_release_key holds no ASCII-armoured OpenPGP public key "
                             "(gpg --armor --export KEYID); nothing runs")
    gpgv = module.get_bin_path("gpgv")
    if not gpgv:
        module.fail_json(msg="gpgv is needed on the host to check the release's signature "
                             "(Debian: gpgv, RHEL: gnupg2); nothing runs")

    def fetch(src, dest):
        try:
            download(src, dest, p["proxy"])
        except (OSError, urllib.error.URLError, ValueError) as e:
            if os.path.isfile(dest):
                os.unlink(dest)
            module.fail_json(msg=f"could not download {src}: {getattr(e, 'reason', None) or e}")
        os.chmod(dest, 0o700 if dest == path and not p["install"] else 0o600)

    url = p["url"] or p["release_url"]
    if url and not url.lower().startswith("https://"):
        module.fail_json(msg=f"{url} is not an https:// address; the release is downloaded over HTTPS only")
    if p["url"]:
        base = url.split("?", 1)[0].split("#", 1)[0].rsplit("/", 1)[0]
        for src, dest in ((url, path), (base + "/SHA256SUMS", sums), (base + "/SHA256SUMS.asc", sig)):
            fetch(src, dest)
    elif p["release_url"]:
        base = url.rstrip("/")
        for src, dest in ((base + "/SHA256SUMS", sums), (base + "/SHA256SUMS.asc", sig)):
            fetch(src, dest)

    with tempfile.TemporaryDirectory(prefix="ks-enrol-key-") as t:
        kr = os.path.join(t, "release-key.gpg")
        with open(kr, "wb") as f:
            f.write(keyring)
        # the status lines on standard output, gpgv's words for a person on standard error
        rc, out, err = module.run_command([gpgv, "--status-fd", "1", "--keyring", kr, sig, sums])
    refusal = signature_refusal(rc, out)
    if refusal:
        detail = "; ".join(" ".join(re.sub(r"^gpgv:", "", l.strip()).split()) for l in err.splitlines() if l.strip())
        why = "; ".join(w for w in (refusal[1], detail and "gpgv: " + detail) if w)
        module.fail_json(msg=refusal[0] + (f" ({why})" if why else ""))

    if p["release_url"]:
        # the file for this host, as the signed SHA256SUMS names it
        with open(sums, encoding="utf-8", errors="replace") as f:
            names = [m.group(1) for m in (re.match(r"^[0-9A-Fa-f]{64} [ *](.*)$", l.rstrip("\n")) for l in f) if m]
        if not name:
            for pattern in p["choose"]:
                found = [n for n in names if re.fullmatch(pattern, n) and "/" not in n]
                if len(found) > 1:
                    module.fail_json(msg=f"SHA256SUMS at {base} lists {len(found)} files for this host, not one: "
                                         f"{', '.join(found)}; nothing runs")
                if found:
                    name = found[0]
                    break
            else:
                module.fail_json(msg=f"SHA256SUMS at {base} lists no file for this host "
                                     f"({' or '.join(p['choose'])}); nothing runs")
        elif p["optional"] and name not in names:
            module.exit_json(changed=True, missing=True, name=name, msg=f"SHA256SUMS at {base} lists no {name}")
        path = path or os.path.join(folder, name)
        fetch(base + "/" + name, path)

    got = sha256_of(path)
    with open(sums, encoding="utf-8", errors="replace") as f:
        listed = [m.group(1).lower() for m in
                  (re.match(r"^([0-9A-Fa-f]{64}) [ *](.*)$", l.rstrip("\n")) for l in f) if m and m.group(2) == name]
    if got not in listed:
        module.fail_json(msg=f"{name} does not match SHA256SUMS (got {got}); nothing runs")
    if p["sha256"] and p["sha256"].lower() != got:
        module.fail_json(msg=f"checksum mismatch: {name} does not match ks_enrol_binary_sha256 (got {got}); nothing runs")

    result = dict(changed=bool(url), sha256=got, name=name, path=path,
                  msg=f"{name} matches SHA256SUMS, signed by the release key")
    if p["install"]:
        if name.endswith(".deb"):
            tool, argv = "dpkg", ["-i", path]
        elif name.endswith(".rpm"):
            tool, argv = "rpm", ["-U", "--replacepkgs", path]
        else:
            module.fail_json(msg=f"{name} is neither a .deb nor an .rpm package")
        exe = module.get_bin_path(tool)
        if not exe:
            module.fail_json(msg=f"{tool} is needed on the host to install {name}")
        rc, out, err = module.run_command([exe] + argv)
        if rc != 0:
            module.fail_json(msg=f"{tool} could not install {name}: {(err or out).strip()}", rc=rc)
        result.update(changed=True, installed=name)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
