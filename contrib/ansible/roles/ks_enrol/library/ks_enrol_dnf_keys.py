#!/usr/bin/python3
# Places the release keys for dnf, one to a file, and takes back the trust in every key that the
# role placed before and that is no longer listed (the old key at the end of a rotation). dnf
# checks a package against the keys imported into the rpm database (gpg-pubkey-VERSION-RELEASE
# packages) and the repository's metadata against its own keyring under its cache folder
# (CACHEDIR/ks-installer-HASH/pubring); both keep a key after its file is gone. So a key that was
# in one of the role's key files (the first one and its "-N" siblings, as the role names them)
# and is in none of the new ones is removed from the rpm database, and the repository's cache
# folder is removed (dnf downloads the metadata again and imports the listed keys afresh). Only
# keys of the role's own files are removed: the distribution's keys are never in them.
import base64
import hashlib
import os
import re
import shutil

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: ks_enrol_dnf_keys
short_description: Place the release keys for dnf; drop the trust in keys no longer listed
description: ["Place the release keys for dnf; drop the trust in keys no longer listed"]
options:
  keys: {description: "The ASCII-armoured public key blocks, one per file", type: list, elements: str, required: true}
  files: {description: "The key files, one per key; the first names the others (NAME.asc, NAME-2.asc, ...)", type: list, elements: path, required: true}
  repo: {description: The repository's id, type: str, default: ks-installer}
  cachedir: {description: dnf's cache folder, type: path, default: /var/cache/dnf}
"""

BEGIN, END = "-----BEGIN PGP PUBLIC KEY BLOCK-----", "-----END PGP PUBLIC KEY BLOCK-----"


def dearmor(text):
    """The binary packets of every armoured public key block in text (b"" when there is none or
    one does not decode)."""
    out = b""
    for block in re.findall(re.escape(BEGIN) + "(.*?)" + re.escape(END), text.replace("\r", ""), re.S):
        lines = [l.strip() for l in block.split("\n")]
        # lines[0] is the rest of the BEGIN line; the armour headers end with an empty line
        body = lines[lines.index("", 1) + 1:] if "" in lines[1:] else lines[1:]
        try:
            out += base64.b64decode("".join(l for l in body if l and not l.startswith("=")), validate=True)
        except ValueError:
            return b""
    return out


def primary_keys(data):
    """(fingerprint hex, rpm's VERSION-RELEASE of its gpg-pubkey package) of each v4 primary key
    in the packets: VERSION is the key id's last 8 digits, RELEASE the key's creation time."""
    keys, i = [], 0
    while i < len(data):
        head = data[i]
        i += 1
        if not head & 0x80:
            break
        if head & 0x40:  # new format
            tag, first = head & 0x3F, data[i]
            if first < 192:
                n, i = first, i + 1
            elif first < 224:
                n, i = ((first - 192) << 8) + data[i + 1] + 192, i + 2
            elif first == 255:
                n, i = int.from_bytes(data[i + 1:i + 5], "big"), i + 5
            else:
                break  # partial lengths: not in a key
        else:
            tag, size = (head >> 2) & 0x0F, head & 3
            if size == 3:
                break
            size = 1 << size
            n, i = int.from_bytes(data[i:i + size], "big"), i + size
        body = data[i:i + n]
        i += n
        if tag == 6 and body[:1] == b"\x04":
            fpr = hashlib.sha1(b"\x99" + len(body).to_bytes(2, "big") + body).hexdigest()
            keys.append((fpr, f"{fpr[-8:]}-{int.from_bytes(body[1:5], 'big'):08x}"))
    return keys


def role_files(first):
    """The key files that the role writes beside the first one: NAME.asc and NAME-N.asc."""
    folder, name = os.path.split(first)
    stem = name[:-4] if name.endswith(".asc") else name
    pattern = re.compile(re.escape(name) + "|" + re.escape(stem) + r"-[0-9]+\.asc")
    try:
        return [os.path.join(folder, n) for n in os.listdir(folder) if pattern.fullmatch(n)]
    except FileNotFoundError:
        return []


def main():
    module = AnsibleModule(argument_spec=dict(
        keys=dict(type="list", elements="str", required=True, no_log=False),
        files=dict(type="list", elements="path", required=True),
        repo=dict(type="str", default="ks-installer"), cachedir=dict(type="path", default="/var/cache/dnf")))
    p = module.params
    if not p["files"] or len(p["keys"]) != len(p["files"]):
        module.fail_json(msg="one key file is needed for each key")
    new = {fpr for k in p["keys"] for fpr, _ in primary_keys(dearmor(k))}
    old = {}
    for path in role_files(p["files"][0]):
        with open(path, encoding="utf-8", errors="replace") as f:
            old.update(primary_keys(dearmor(f.read())))
    dropped = {fpr: rel for fpr, rel in old.items() if fpr not in new}

    changed = False
    for key, path in zip(p["keys"], p["files"]):
        content = key.strip() + "\n"
        try:
            with open(path, encoding="utf-8") as f:
                same = f.read() == content
        except (FileNotFoundError, UnicodeDecodeError):
            same = False
        if not same:
            tmp = path + ".ks-enrol-new"
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(content)
            os.chmod(tmp, 0o644)
            os.rename(tmp, path)
            changed = True
    removed_files = sorted(set(role_files(p["files"][0])) - set(p["files"]))
    for path in removed_files:
        os.unlink(path)
        changed = True

    removed_keys = []
    if dropped:
        rpm = module.get_bin_path("rpm", required=True)
        rc, out, err = module.run_command([rpm, "-q", "gpg-pubkey", "--qf", "%{VERSION}-%{RELEASE}\n"])
        installed = set(out.split()) if rc == 0 else set()
        for fpr, rel in sorted(dropped.items()):
            if rel in installed:
                rc, out, err = module.run_command([rpm, "-e", "--allmatches", "gpg-pubkey-" + rel])
                if rc != 0:
                    module.fail_json(msg=f"could not remove the dropped release key {fpr} from the rpm database: "
                                         f"{(err or out).strip()}", changed=changed)
                removed_keys.append(fpr)
        # dnf's keyring for the repository's metadata, with the metadata it checked: the agent
        # that dnf's key import started for the keyring ends first
        gpgconf = module.get_bin_path("gpgconf")
        pattern = re.compile(re.escape(p["repo"]) + "-[0-9a-f]{16}")
        for name in os.listdir(p["cachedir"]) if os.path.isdir(p["cachedir"]) else []:
            folder = os.path.join(p["cachedir"], name)
            if pattern.fullmatch(name) and os.path.isdir(folder) and not os.path.islink(folder):
                if gpgconf and os.path.isdir(os.path.join(folder, "pubring")):
                    module.run_command([gpgconf, "--homedir", os.path.join(folder, "pubring"), "--kill", "all"])
                shutil.rmtree(folder)
                changed = True
    module.exit_json(changed=changed or bool(removed_keys), dropped=sorted(dropped), removed_keys=removed_keys,
                     removed_files=removed_files)


if __name__ == "__main__":
    main()
