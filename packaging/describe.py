#!/usr/bin/python3
"""What the release is made of, written two ways from one list (scripts/package writes it to
$BUILD_DIR/release-components.tsv; one line per component linked into the program: name, Debian
source package, source version, licence as an SPDX expression, path of the source package's .dsc
or empty):

  describe.py copyright COMPONENTS
      the Debian package's machine-readable copyright file
  describe.py spdx COMPONENTS --version V --created EPOCH --program FILE --deb FILE --rpm FILE
      an SPDX 2.3 JSON document: the program, every component, both packages, with checksums

Both outputs depend only on their inputs (no clock, no random identifiers), so a rebuilt release
gives the same bytes."""
import argparse
import datetime
import hashlib
import json
import os
import re
import sys
import urllib.parse
import uuid

PROGRAM_LICENCE_NOTE = ("The source repository of ks-installer states no licence for the program "
                        "itself.")


def read_components(path):
    out = []
    with open(path) as f:
        for line in f:
            if not line.strip():
                continue
            name, source, version, licence, dsc = line.rstrip("\n").split("\t")
            out.append({"name": name, "source": source, "version": version, "licence": licence,
                        "dsc": dsc if dsc and os.path.isfile(dsc) else ""})
    return out


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def dsc_files(path):
    """The (sha256, size, name) lines of a .dsc's Checksums-Sha256 field: the source's tarballs."""
    files, inside = [], False
    with open(path, errors="replace") as f:
        for line in f:
            if re.match(r"^Checksums-Sha256:", line):
                inside = True
            elif inside and line.startswith(" "):
                digest, size, name = line.split()
                files.append((digest, int(size), name))
            else:
                inside = False
    return files


def copyright_text(components):
    lines = [
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
        "Upstream-Name: ks-installer",
        "Comment: " + PROGRAM_LICENCE_NOTE,
        " .",
        " /usr/sbin/ks-installer is one statically linked executable. It contains these",
        " components, built from Debian's source packages; the licence of each is that of",
        " the Debian source package named:",
    ]
    for c in components:
        lines.append(f"  {c['name']}: source package {c['source']} {c['version']}, {c['licence']}")
    lines += [
        "",
        "Files: *",
        "Copyright: ks-installer developers",
        "License: NOASSERTION",
        " " + PROGRAM_LICENCE_NOTE,
        "",
    ]
    return "\n".join(lines)


def spdx_id(text):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]+", "-", text).strip("-")


def purl(source, version):
    return f"pkg:deb/debian/{source}@{urllib.parse.quote(version, safe='')}?arch=source"


def spdx_document(components, version, created, program, deb, rpm):
    program_sha = sha256(program)
    # The namespace must be unique per document; deriving it from the program's bytes keeps it
    # the same for the same release.
    namespace = ("https://spdx.org/spdxdocs/ks-installer-" + version + "-" +
                 str(uuid.uuid5(uuid.NAMESPACE_URL, "ks-installer:" + program_sha)))
    noassert = "NOASSERTION"
    prog_id = "SPDXRef-Package-ks-installer"
    packages = [{
        "SPDXID": prog_id,
        "name": "ks-installer",
        "versionInfo": version,
        "packageFileName": os.path.basename(program),
        "primaryPackagePurpose": "APPLICATION",
        "downloadLocation": noassert,
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": program_sha}],
        "licenseConcluded": noassert,
        "licenseDeclared": noassert,
        "copyrightText": noassert,
        "comment": PROGRAM_LICENCE_NOTE + " A static x86-64 executable; the packages listed as "
                   "its static links are compiled into it.",
    }]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": prog_id}]
    for kind, path in (("deb", deb), ("rpm", rpm)):
        pid = "SPDXRef-Package-ks-installer-" + kind
        packages.append({
            "SPDXID": pid,
            "name": "ks-installer-" + kind,
            "versionInfo": version,
            "packageFileName": os.path.basename(path),
            "primaryPackagePurpose": "INSTALL",
            "downloadLocation": noassert,
            "filesAnalyzed": False,
            "checksums": [{"algorithm": "SHA256", "checksumValue": sha256(path)}],
            "licenseConcluded": noassert,
            "licenseDeclared": noassert,
            "copyrightText": noassert,
            "comment": f"The program packaged for {'dpkg' if kind == 'deb' else 'rpm'}: "
                       "/usr/sbin/ks-installer, its manual page and documentation.",
        })
        relationships.append({"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                              "relatedSpdxElement": pid})
        relationships.append({"spdxElementId": pid, "relationshipType": "CONTAINS",
                              "relatedSpdxElement": prog_id})
    for c in components:
        cid = spdx_id("Package-" + c["source"])
        p = {
            "SPDXID": cid,
            "name": c["name"],
            "versionInfo": c["version"],
            "supplier": "Organization: Debian",
            "primaryPackagePurpose": "LIBRARY",
            # snapshot.debian.org keeps every source version Debian ever published
            "downloadLocation": f"https://snapshot.debian.org/package/{c['source']}/"
                                f"{urllib.parse.quote(c['version'], safe='')}/",
            "filesAnalyzed": False,
            "licenseConcluded": c["licence"],
            "licenseDeclared": c["licence"],
            "copyrightText": noassert,
            "sourceInfo": f"Debian source package {c['source']} version {c['version']}",
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": purl(c["source"], c["version"])}],
        }
        if c["dsc"]:
            # The checksum is that of the source package's description, which in turn holds the
            # checksums of the source tarballs (listed in sourceInfo).
            name = f"{c['source']}_{re.sub(r'^[0-9]+:', '', c['version'])}.dsc"
            p["packageFileName"] = name
            p["checksums"] = [{"algorithm": "SHA256", "checksumValue": sha256(c["dsc"])}]
            p["sourceInfo"] += "; " + name + " lists " + ", ".join(
                f"{n} (SHA256 {d})" for d, _, n in dsc_files(c["dsc"]))
        packages.append(p)
        relationships.append({"spdxElementId": prog_id, "relationshipType": "STATIC_LINK",
                              "relatedSpdxElement": cid})
    return {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": "ks-installer-" + version,
        "documentNamespace": namespace,
        "creationInfo": {
            "created": datetime.datetime.fromtimestamp(int(created), datetime.timezone.utc)
                                        .strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": ["Tool: ks-installer-scripts-package"],
        },
        "packages": packages,
        "relationships": relationships,
    }


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("copyright", "spdx"))
    ap.add_argument("components")
    for opt in ("--version", "--created", "--program", "--deb", "--rpm"):
        ap.add_argument(opt)
    a = ap.parse_args(argv)
    components = read_components(a.components)
    if a.what == "copyright":
        sys.stdout.write(copyright_text(components))
        return 0
    doc = spdx_document(components, a.version, a.created, a.program, a.deb, a.rpm)
    json.dump(doc, sys.stdout, indent=2, sort_keys=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
