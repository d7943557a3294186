#!/usr/bin/python3
"""What the release is made of, written two ways from the lists of what each program links
(scripts/package writes one per build folder, release-components.tsv; one line per component
linked into that program: name, Debian source package, source version, licence as an SPDX
expression, path of the source package's .dsc, or of debian-build.tsv where the program links
Debian's own build of that source (package, version, architecture, file name, SHA-256 of the .deb
whose static archives were linked), or empty):

  describe.py copyright COMPONENTS
      the Debian package's machine-readable copyright file
  describe.py spdx --version V --created EPOCH
                   --program ARCH FILE COMPONENTS DEB RPM   (once per architecture)
                   [--also ARCH NAME FILE] [--copy FILE OF] [--collection FILE VERSION]
                   [--user-data FILE]...
      an SPDX 2.3 JSON document: each program with its packages and the components it links,
      each further program NAME (FILE) that ARCH's packages install beside it, linking the same
      components, and FILE as a copy of the program file OF, all with checksums. The first
      --program keeps the identifiers of a release with a single program
      (SPDXRef-Package-ks-installer, -deb, -rpm); a later one's carry its ARCH, and so do those
      of its further programs (SPDXRef-Package-NAME, SPDXRef-Package-NAME-ARCH). --collection
      describes FILE, the Ansible collection ks.enrol (scripts/collection) of version VERSION
      (its own semantic version), as SPDXRef-Package-ks-enrol-collection. Each --user-data
      FILE is cloud-init user data of the release (contrib/cloud-init), described as
      SPDXRef-Package-NAME (NAME: the file's name without .yaml).

A component built from the same Debian source version for several programs is one element that
each of them links (OpenSSL and libcurl are rebuilt from one source for both architectures);
Debian's own builds are one element per architecture, each with its .deb's checksum.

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
            c = {"name": name, "source": source, "version": version, "licence": licence, "dsc": "", "deb": None}
            if dsc.endswith("/debian-build.tsv") and os.path.isfile(dsc):
                with open(dsc) as b:
                    package, deb_version, arch, file_name, digest = b.read().rstrip("\n").split("\t")
                c["deb"] = {"package": package, "version": deb_version, "arch": arch, "file": file_name,
                            "sha256": digest}
            elif dsc and os.path.isfile(dsc):
                c["dsc"] = dsc
            out.append(c)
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
        " /usr/sbin/ks-installer and /usr/sbin/ks-preflight are each one statically linked",
        " executable. Each contains these components, built from Debian's source packages;",
        " the licence of each is that of the Debian source package named:",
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


# How each architecture's program is described: its machines, and its names in the packages.
MACHINES = {"x86_64": "x86-64", "aarch64": "arm64 (aarch64)"}


def component_elements(programs):
    """One SPDX element per Debian source package version that some program links, and for each
    program the ids of those it links. A source linked in two versions (an arm64 -dev package
    newer than the installed one, say) has the version in both elements' ids."""
    versions = {}
    for prog in programs:
        for c in prog["components"]:
            versions.setdefault(c["source"], set()).add(c["version"])
    elements, links = {}, []
    for prog in programs:
        ids = []
        for c in prog["components"]:
            name = "Package-" + c["source"]
            if len(versions[c["source"]]) > 1:
                name += "-" + c["version"]
            if c["deb"]:
                name += "-" + c["deb"]["arch"]
            cid = spdx_id(name)
            elements.setdefault(cid, c)
            ids.append(cid)
        links.append(ids)
    return elements, links


def component_package(cid, c):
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
        "copyrightText": "NOASSERTION",
        "sourceInfo": f"Debian source package {c['source']} version {c['version']}",
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": purl(c["source"], c["version"])}],
    }
    if c["deb"]:
        # Debian's own build of the source: the checksum is that of the binary package whose
        # static archives were linked
        d = c["deb"]
        p["packageFileName"] = d["file"]
        p["checksums"] = [{"algorithm": "SHA256", "checksumValue": d["sha256"]}]
        p["sourceInfo"] += (f"; Debian's own build of it for {d['arch']}: the static archives of "
                            f"{d['file']} ({d['package']} {d['version']}, SHA256 {d['sha256']})")
    if c["dsc"]:
        # The checksum is that of the source package's description, which in turn holds the
        # checksums of the source tarballs (listed in sourceInfo).
        name = f"{c['source']}_{re.sub(r'^[0-9]+:', '', c['version'])}.dsc"
        p["packageFileName"] = name
        p["checksums"] = [{"algorithm": "SHA256", "checksumValue": sha256(c["dsc"])}]
        p["sourceInfo"] += "; " + name + " lists " + ", ".join(
            f"{n} (SHA256 {d})" for d, _, n in dsc_files(c["dsc"]))
    return p


def spdx_document(programs, copies, version, created, collection=None, user_data=()):
    """programs: dicts of arch, program, components, deb, rpm and also, the (name, file) of each
    further program its packages install; copies: (file, program file); collection: (file,
    version) of the Ansible collection, or None; user_data: the cloud-init user data files."""
    noassert = "NOASSERTION"
    # The namespace must be unique per document; deriving it from the programs' bytes keeps it
    # the same for the same release.
    digest = ":".join(sha256(path) for prog in programs
                      for path in [prog["program"]] + [file for _, file in prog["also"]])
    namespace = ("https://spdx.org/spdxdocs/ks-installer-" + version + "-" +
                 str(uuid.uuid5(uuid.NAMESPACE_URL, "ks-installer:" + digest)))

    def release_file(pid, path, purpose, comment, name="ks-installer", file_version=version):
        return {
            "SPDXID": pid,
            "name": name,
            "versionInfo": file_version,
            "packageFileName": os.path.basename(path),
            "primaryPackagePurpose": purpose,
            "downloadLocation": noassert,
            "filesAnalyzed": False,
            "checksums": [{"algorithm": "SHA256", "checksumValue": sha256(path)}],
            "licenseConcluded": noassert,
            "licenseDeclared": noassert,
            "copyrightText": noassert,
            "comment": comment,
        }

    def describes(pid):
        return {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                "relatedSpdxElement": pid}

    elements, links = component_elements(programs)
    packages, relationships, by_file = [], [], {}
    for n, (prog, linked) in enumerate(zip(programs, links)):
        suffix = "" if n == 0 else "-" + prog["arch"]
        prog_id = "SPDXRef-Package-ks-installer" + suffix
        machine = MACHINES.get(prog["arch"], prog["arch"])
        # the program and those its packages install beside it, each linking the same components
        installed = [("ks-installer", prog["program"], prog_id)] + [
            (name, file, spdx_id("Package-" + name) + suffix) for name, file in prog["also"]]
        for name, file, pid in installed:
            by_file[os.path.realpath(file)] = pid
            packages.append(release_file(
                pid, file, "APPLICATION",
                PROGRAM_LICENCE_NOTE + f" A static {machine} executable; the packages listed as its "
                "static links are compiled into it.", name))
            relationships.append(describes(pid))
        paths = " and ".join("/usr/sbin/" + name for name, _, _ in installed)
        held = (f"program packaged for {{}}: {paths}, its manual page and documentation." if len(installed) == 1 else
                f"programs packaged for {{}}: {paths}, their manual pages and documentation.")
        for kind in ("deb", "rpm"):
            pid = f"{prog_id}-{kind}"
            packages.append(release_file(
                pid, prog[kind], "INSTALL",
                f"The {machine} " + held.format("dpkg" if kind == "deb" else "rpm")))
            relationships.append(describes(pid))
            relationships += [{"spdxElementId": pid, "relationshipType": "CONTAINS",
                               "relatedSpdxElement": i} for _, _, i in installed]
        relationships += [{"spdxElementId": i, "relationshipType": "STATIC_LINK",
                           "relatedSpdxElement": cid} for _, _, i in installed for cid in linked]
    for path, of in copies:
        original = by_file[os.path.realpath(of)]
        pid = spdx_id("Package-" + os.path.basename(path))
        packages.append(release_file(pid, path, "APPLICATION",
                                     f"The same bytes as {os.path.basename(of)}, under a name that "
                                     "says its machine."))
        relationships.append(describes(pid))
        relationships.append({"spdxElementId": pid, "relationshipType": "COPY_OF",
                              "relatedSpdxElement": original})
    if collection:
        path, collection_version = collection
        pid = "SPDXRef-Package-ks-enrol-collection"
        packages.append(release_file(
            pid, path, "ARCHIVE",
            "The Ansible collection ks.enrol (for ansible-galaxy collection install): the role "
            "ks.enrol.ks_enrol, which enrols machines with the programs of this release, and its "
            f"modules and action plugin, in Python and YAML. Its version is the release's {version} "
            "as a semantic version.", "ks.enrol", collection_version))
        relationships.append(describes(pid))
    for path in user_data:
        name = os.path.basename(path)
        pid = spdx_id("Package-" + re.sub(r"\.yaml$", "", name))
        packages.append(release_file(
            pid, path, "FILE",
            "cloud-init user data that enrols a new machine at its first boot with the programs of "
            "this release (a POSIX sh script and its settings, in YAML).", name))
        relationships.append(describes(pid))
    packages += [component_package(cid, c) for cid, c in elements.items()]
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
    ap.add_argument("components", nargs="?")
    ap.add_argument("--version")
    ap.add_argument("--created")
    ap.add_argument("--program", nargs=5, action="append", default=[],
                    metavar=("ARCH", "FILE", "COMPONENTS", "DEB", "RPM"))
    ap.add_argument("--also", nargs=3, action="append", default=[], metavar=("ARCH", "NAME", "FILE"))
    ap.add_argument("--copy", nargs=2, action="append", default=[], metavar=("FILE", "OF"))
    ap.add_argument("--collection", nargs=2, metavar=("FILE", "VERSION"))
    ap.add_argument("--user-data", action="append", default=[], metavar="FILE")
    a = ap.parse_args(argv)
    if a.what == "copyright":
        if not a.components:
            ap.error("copyright needs the COMPONENTS file")
        sys.stdout.write(copyright_text(read_components(a.components)))
        return 0
    if not a.program or not a.version or not a.created:
        ap.error("spdx needs --version, --created and one --program at least")
    programs = [{"arch": arch, "program": program, "components": read_components(components),
                 "deb": deb, "rpm": rpm,
                 "also": [(name, file) for also_arch, name, file in a.also if also_arch == arch]}
                for arch, program, components, deb, rpm in a.program]
    arches = [p["arch"] for p in programs]
    for arch, _, _ in a.also:
        if arch not in arches:
            ap.error(f"--also: no --program for {arch}")
    known = {os.path.realpath(p["program"]) for p in programs}
    for _, of in a.copy:
        if os.path.realpath(of) not in known:
            ap.error(f"--copy: {of} is none of the programs")
    doc = spdx_document(programs, a.copy, a.version, a.created, a.collection, a.user_data)
    json.dump(doc, sys.stdout, indent=2, sort_keys=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
