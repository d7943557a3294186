#!/usr/bin/python3
# Checks a release file on the host before anything runs it: SHA256SUMS must carry a good
# signature (SHA256SUMS.asc) by the release key, checked with gpgv, and the file must match its
# line in SHA256SUMS. Optionally downloads the three files first (HTTPS only, redirects to HTTPS
# addresses only): a file named, or from a release folder the one that the signed SHA256SUMS
# lists under the first of the given name patterns that it lists; and installs a package
# afterwards with the host's dpkg or rpm. The release key is public; no secret passes through
# this module.
import base64
import hashlib
import os
import re
import shutil
import ssl
import tempfile
import urllib.error
import urllib.request

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: ks_enrol_release
short_description: Verify (and download, install) a ks-installer release file on the host
options:
  dir: {description: "Folder that holds (or receives) SHA256SUMS and SHA256SUMS.asc; made root-only (0700) when missing", type: path, required: true}
  path: {description: "The file to check (or download to); with release_url, the folder dir/NAME when empty", type: path}
  name: {description: The file's name in SHA256SUMS (with release_url, chosen by choose when empty), type: str}
  key: {description: "The release's ASCII-armoured OpenPGP public key; several, one after the other, during a key rotation (a signature by any of them is accepted)", type: str, required: true}
  url: {description: "Download the file from this https:// address first, SHA256SUMS and SHA256SUMS.asc from its folder", type: str}
  release_url: {description: "Or the https:// release folder: SHA256SUMS and SHA256SUMS.asc from it, then the file chosen", type: str}
  choose: {description: "With release_url: regular expressions for the file's name, in order; the first that matches exactly one name that SHA256SUMS lists chooses it", type: list, elements: str}
  sha256: {description: The SHA-256 the file must also have, type: str}
  install: {description: Install the file (a .deb with dpkg -i, an .rpm with rpm -U) once it is verified, type: bool}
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


class HttpsOnlyRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if not newurl.lower().startswith("https://"):
            raise urllib.error.URLError(f"refused a redirect to {newurl}: HTTPS only")
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def download(url, dest):
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ssl.create_default_context()),
                                         HttpsOnlyRedirects())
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
        sha256=dict(type="str", default=""), install=dict(type="bool", default=False)))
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
            download(src, dest)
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
        rc, out, err = module.run_command([gpgv, "--keyring", kr, sig, sums])
    if rc != 0:
        detail = "; ".join(l.strip() for l in err.splitlines() if l.strip())
        module.fail_json(msg=f"SHA256SUMS is not signed by the release key; nothing runs (gpgv: {detail})")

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
