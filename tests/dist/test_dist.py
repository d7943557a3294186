#!/usr/bin/python3
"""What the release puts in dist/ besides the programs (scripts/package): the SPDX 2.3 document
(Spdx), the signature of SHA256SUMS (Signature), the .deb and .rpm of each architecture and the
programs themselves (Packages) and lintian's view of the .debs (Lintian); the apt and dnf
repositories (scripts/repository: Repositories) and the apt one's Valid-Until and its renewal
(scripts/resign-repository: ValidUntil); the service address compiled in (ApiUrl); the Ansible
collection ks.enrol (scripts/collection: Collection).

Environment (set by the release build's CMake configuration):
  KS_RELEASE_DIST         the dist/ folder
  KS_RELEASE_BUILD        the x86-64 release's build folder (release-components.tsv: what was
                          linked; CMakeCache.txt: the OpenSSL and libcurl folders it linked)
  KS_RELEASE_ARM64_BUILD  the arm64 release's build folder (the same, and arm64-packages.tsv:
                          the arm64 -dev packages the cross build used)
  KS_RELEASE_PUBLIC_KEY   the key that signed SHA256SUMS; unset when the release is unsigned

The SPDX project's validator (the Python package spdx-tools) is used when it can be imported;
otherwise the document is checked here against the SPDX 2.3 rules that apply to what it holds."""
import calendar
import collections
import functools
import gzip
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import arm64  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import sandbox  # noqa: E402
import elf  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DIST = os.environ.get("KS_RELEASE_DIST", "")
BUILD = os.environ.get("KS_RELEASE_BUILD", "")
ARM64_BUILD = os.environ.get("KS_RELEASE_ARM64_BUILD", "")
PUBLIC_KEY = os.environ.get("KS_RELEASE_PUBLIC_KEY", "")
LICENSE_IDS = "/usr/share/nodejs/spdx-license-ids/index.json"        # node-spdx-license-ids
DEPRECATED_IDS = "/usr/share/nodejs/spdx-license-ids/deprecated.json"
EXCEPTION_IDS = "/usr/share/nodejs/spdx-exceptions/index.json"       # node-spdx-exceptions

# One ks-installer per machine: its file in dist/, its packages' architecture names, its ELF
# machine (e_machine), its SPDX element and build folder, and the Debian -dev packages whose
# sources it links besides OpenSSL and libcurl: installed ones, or (arm64) those listed in
# arm64-packages.tsv. The machine's ks-preflight (its file in dist/ and SPDX element) is built in
# the same folder, links the same and is installed by the same packages.
Arch = collections.namedtuple(
    "Arch", "name program preflight deb rpm machine spdx_id preflight_spdx_id build installed unpacked")
X86_64 = Arch("x86_64", "ks-installer", "ks-preflight-x86_64", "amd64", "x86_64", 62, "SPDXRef-Package-ks-installer",
              "SPDXRef-Package-ks-preflight", BUILD,
              ("libc-ares-dev", "libyaml-cpp-dev", "libfmt-dev", "nlohmann-json3-dev",
               "libboost-stacktrace1.74-dev", "libc6-dev", "libstdc++-12-dev", "libgcc-12-dev"), ())
AARCH64 = Arch("aarch64", "ks-installer-aarch64", "ks-preflight-aarch64", "arm64", "aarch64", 183,
               "SPDXRef-Package-ks-installer-aarch64", "SPDXRef-Package-ks-preflight-aarch64", ARM64_BUILD,
               ("libboost-stacktrace1.74-dev", "libstdc++-12-dev-arm64-cross", "libgcc-12-dev-arm64-cross"),
               ("libc-ares-dev", "libyaml-cpp-dev", "libfmt-dev", "nlohmann-json3-dev", "libc6-dev"))
ARCHES = (X86_64, AARCH64)
Program = collections.namedtuple("Program", "name file spdx_id")


def programs(arch):
    """The programs ARCH's packages install: their names in /usr/sbin, files in dist/ and SPDX
    elements."""
    return (Program("ks-installer", arch.program, arch.spdx_id),
            Program("ks-preflight", arch.preflight, arch.preflight_spdx_id))


def setUpModule():
    if not DIST or not os.path.isfile(os.path.join(DIST, "ks-installer")):
        raise unittest.SkipTest(f"no release in KS_RELEASE_DIST ({DIST!r}): run scripts/release")


def dist(name):
    return os.path.join(DIST, name)


@functools.lru_cache(maxsize=None)
def read_bytes(path):
    """The bytes of a release file (the release does not change while the tests run)."""
    with open(path, "rb") as f:
        return f.read()


@functools.lru_cache(maxsize=None)
def sha256(path):
    return hashlib.sha256(read_bytes(path)).hexdigest()


@functools.lru_cache(maxsize=None)
def version():
    out = subprocess.run([dist("ks-installer"), "--version"], check=True, capture_output=True, text=True).stdout
    return out.split()[-1]


def packages(arch=X86_64):
    v = version()
    return dist(f"ks-installer_{v}_{arch.deb}.deb"), dist(f"ks-installer-{v}-1.{arch.rpm}.rpm")


def collection_version(program_version):
    """The Ansible collection's semantic version for the programs' version text: "~" (before the
    release) as "-" (a pre-release), "+" (after it) kept as build metadata."""
    return program_version.replace("~", "-")


def collection_file():
    return f"ks-enrol-{collection_version(version())}.tar.gz"


# The cloud-init user data of the release: its name in dist/, its file in the repository.
USER_DATA = {"ks-enrol-cloud-init.yaml": "contrib/cloud-init/ks-enrol.yaml",
             "ks-enrol-cloud-init-apt.yaml": "contrib/cloud-init/ks-enrol-apt.yaml"}
# Names the documents give that are no release file's, and what each is.
NOT_RELEASE_FILES = {
    "ks-enrol.yaml": "the source repository's contrib/cloud-init/ks-enrol.yaml (the release's ks-enrol-cloud-init.yaml)",
    "ks-enrol-apt.yaml": "the source repository's contrib/cloud-init/ks-enrol-apt.yaml",
    "ks-installer-release-key-2.asc": "a dnf host's file of the second key during a rotation (ks_enrol_rpm_key)",
}
# The documents that name release files, in the repository.
NAMING_DOCS = ("README.md", "docs/building.md", "docs/fleets.md", "docs/reference.md", "docs/troubleshooting.md",
               "contrib/ansible/roles/ks_enrol/README.md")


def named_release_files(text):
    """The release file names TEXT mentions (the programs' and packages' names with an
    architecture or a file extension, SHA256SUMS and its signature), with each as a pattern:
    VERSION, ARCH, MACHINE and the like stand for any word, "*" for anything. A name within an
    absolute path (an installed file) or a path of the source repository is left out."""
    found = {}
    for m in re.finditer(r"[\w./:~+*-]*?((?:ks-installer|ks-preflight|ks-enrol)[\w.~+*-]*|SHA256SUMS(?:\.asc)?)", text):
        whole, name = m.group(0), m.group(1).rstrip(".")
        start = m.start()
        if start and text[start - 1] in "$/=":
            continue
        if whole.startswith("/") or re.search(r"(^|/)(contrib|packaging|tests|build[\w-]*)/", whole):
            continue
        if not (name.startswith("SHA256SUMS") or
                re.search(r"(x86_64|aarch64|amd64|arm64|ARCH|MACHINE|\*)|\.(deb|rpm|tar\.gz|yaml|asc|json)$", name)):
            continue
        if name.endswith((".8", ".8.gz")):
            continue
        pattern = re.escape(name).replace(r"\*", ".*")
        pattern = re.sub(r"(?<![A-Za-z])(ARCH|MACHINE)(?![A-Za-z])", "(x86_64|aarch64)", pattern)
        if not name.startswith("SHA256SUMS"):
            pattern = re.sub(r"(?<![A-Za-z])[A-Z][A-Z_]{2,}(?![A-Za-z])", r"[^/\\s]+", pattern)
        found[name] = pattern
    return found


def release_files():
    """Every file of the release but SHA256SUMS and its signature."""
    files = ["ks-installer", "ks-installer-x86_64", "ks-installer.spdx.json", collection_file()] + list(USER_DATA)
    for arch in ARCHES:
        files += [p.file for p in programs(arch)] + [os.path.basename(p) for p in packages(arch)]
    return sorted(set(files))


def read_text(*path):
    with open(os.path.join(*path), errors="replace") as f:
        return f.read()


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


elf_machine, elf_interpreter, archive_machines = elf.machine, elf.has_interpreter, elf.archive_machines


# ---- SPDX 2.3 checks, for a machine without spdx-tools -----------------------------------------
SPDXID = re.compile(r"^SPDXRef-[A-Za-z0-9.-]+$")
CHECKSUM_LENGTHS = {"SHA1": 40, "SHA224": 56, "SHA256": 64, "SHA384": 96, "SHA512": 128, "MD5": 32,
                    "SHA3-256": 64, "SHA3-384": 96, "SHA3-512": 128, "BLAKE2b-256": 64,
                    "BLAKE2b-384": 96, "BLAKE2b-512": 128}
RELATIONSHIP_TYPES = {
    "DESCRIBES", "DESCRIBED_BY", "CONTAINS", "CONTAINED_BY", "DEPENDS_ON", "DEPENDENCY_OF",
    "DEPENDENCY_MANIFEST_OF", "BUILD_DEPENDENCY_OF", "DEV_DEPENDENCY_OF", "OPTIONAL_DEPENDENCY_OF",
    "PROVIDED_DEPENDENCY_OF", "TEST_DEPENDENCY_OF", "RUNTIME_DEPENDENCY_OF", "EXAMPLE_OF",
    "GENERATES", "GENERATED_FROM", "ANCESTOR_OF", "DESCENDANT_OF", "VARIANT_OF", "DISTRIBUTION_ARTIFACT",
    "PATCH_FOR", "PATCH_APPLIED", "COPY_OF", "FILE_ADDED", "FILE_DELETED", "FILE_MODIFIED",
    "EXPANDED_FROM_ARCHIVE", "DYNAMIC_LINK", "STATIC_LINK", "DATA_FILE_OF", "TEST_CASE_OF",
    "BUILD_TOOL_OF", "DEV_TOOL_OF", "TEST_OF", "TEST_TOOL_OF", "DOCUMENTATION_OF",
    "OPTIONAL_COMPONENT_OF", "METAFILE_OF", "PACKAGE_OF", "AMENDS", "PREREQUISITE_FOR",
    "HAS_PREREQUISITE", "REQUIREMENT_DESCRIPTION_FOR", "OTHER"}
PURPOSES = {"APPLICATION", "FRAMEWORK", "LIBRARY", "CONTAINER", "OPERATING-SYSTEM", "DEVICE",
            "FIRMWARE", "SOURCE", "ARCHIVE", "FILE", "INSTALL", "OTHER"}
# JSON schema of the members this document uses, after the SPDX 2.3 JSON schema's definitions.
CHECKSUM = {"type": "object", "required": ["algorithm", "checksumValue"], "additionalProperties": False,
            "properties": {"algorithm": {"enum": sorted(CHECKSUM_LENGTHS)}, "checksumValue": {"type": "string"}}}
SCHEMA = {
    "type": "object",
    "required": ["spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace", "creationInfo"],
    "additionalProperties": False,
    "properties": {
        "spdxVersion": {"const": "SPDX-2.3"},
        "dataLicense": {"const": "CC0-1.0"},
        "SPDXID": {"const": "SPDXRef-DOCUMENT"},
        "name": {"type": "string", "minLength": 1},
        "documentNamespace": {"type": "string", "pattern": r"^[a-z][a-z0-9+.-]*://[^#\s]+$"},
        "comment": {"type": "string"},
        "documentDescribes": {"type": "array", "items": {"type": "string"}},
        "creationInfo": {
            "type": "object", "required": ["created", "creators"], "additionalProperties": False,
            "properties": {
                "created": {"type": "string", "pattern": r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$"},
                "creators": {"type": "array", "minItems": 1,
                             "items": {"type": "string", "pattern": r"^(Tool|Organization|Person): \S"}},
                "licenseListVersion": {"type": "string"}, "comment": {"type": "string"}}},
        "packages": {"type": "array", "items": {
            "type": "object", "required": ["SPDXID", "name", "downloadLocation"], "additionalProperties": False,
            "properties": {
                "SPDXID": {"type": "string"}, "name": {"type": "string", "minLength": 1},
                "versionInfo": {"type": "string"}, "packageFileName": {"type": "string"},
                "supplier": {"type": "string", "pattern": r"^(NOASSERTION|(Person|Organization): \S.*)$"},
                "originator": {"type": "string", "pattern": r"^(NOASSERTION|(Person|Organization): \S.*)$"},
                "downloadLocation": {"type": "string"}, "filesAnalyzed": {"type": "boolean"},
                "checksums": {"type": "array", "items": CHECKSUM},
                "homepage": {"type": "string"}, "sourceInfo": {"type": "string"},
                "licenseConcluded": {"type": "string"}, "licenseDeclared": {"type": "string"},
                "licenseComments": {"type": "string"}, "copyrightText": {"type": "string"},
                "summary": {"type": "string"}, "description": {"type": "string"}, "comment": {"type": "string"},
                "primaryPackagePurpose": {"enum": sorted(PURPOSES)},
                "externalRefs": {"type": "array", "items": {
                    "type": "object", "required": ["referenceCategory", "referenceType", "referenceLocator"],
                    "additionalProperties": False,
                    "properties": {
                        "referenceCategory": {"enum": ["SECURITY", "PACKAGE-MANAGER", "PERSISTENT-ID", "OTHER",
                                                       "PACKAGE_MANAGER", "PERSISTENT_ID"]},
                        "referenceType": {"type": "string"},
                        "referenceLocator": {"type": "string", "pattern": r"^\S+$"},
                        "comment": {"type": "string"}}}}}}},
        "relationships": {"type": "array", "items": {
            "type": "object", "required": ["spdxElementId", "relationshipType", "relatedSpdxElement"],
            "additionalProperties": False,
            "properties": {"spdxElementId": {"type": "string"},
                           "relationshipType": {"enum": sorted(RELATIONSHIP_TYPES)},
                           "relatedSpdxElement": {"type": "string"}, "comment": {"type": "string"}}}},
    },
}
# downloadLocation: NONE, NOASSERTION or a location in the SPDX 2.3 form (a URL or VCS locator)
DOWNLOAD = re.compile(r"^(NONE|NOASSERTION|(git|hg|svn|bzr)\+\S+|(https?|ftp|sftp)://\S+)$")
PURL = re.compile(r"^pkg:[a-z][a-z0-9.+-]*/[^@\s]+@[^?#\s]+(\?[^#\s]*)?$")


def licence_ids():
    with open(LICENSE_IDS) as f:
        ids = set(json.load(f))
    with open(DEPRECATED_IDS) as f:
        deprecated = set(json.load(f))
    with open(EXCEPTION_IDS) as f:
        exceptions = set(json.load(f))
    return ids, deprecated, exceptions


def licence_problems(expr, ids, deprecated, exceptions):
    """Problems of an SPDX licence expression (SPDX 2.3 annex D): ids from the licence list (not
    deprecated ones), LicenseRef-, "+", WITH an exception from the list, AND/OR, parentheses.
    NOASSERTION and NONE stand alone."""
    if expr in ("NOASSERTION", "NONE"):
        return []
    tokens = re.findall(r"\(|\)|[^\s()]+", expr)
    problems, pos = [], 0

    def peek():
        return tokens[pos] if pos < len(tokens) else None

    def simple():
        nonlocal pos
        t = peek()
        if t is None:
            problems.append("expression ends early")
            return
        pos += 1
        if t == "(":
            compound()
            if peek() != ")":
                problems.append("missing )")
            else:
                pos += 1
            return
        ident = t[:-1] if t.endswith("+") else t
        if re.fullmatch(r"(DocumentRef-[A-Za-z0-9.-]+:)?LicenseRef-[A-Za-z0-9.-]+", ident):
            pass
        elif ident not in ids:
            problems.append(f"{ident!r} is not an SPDX licence id" +
                            (" (deprecated)" if ident in deprecated else ""))
        if peek() == "WITH":
            pos += 1
            e = peek()
            pos += 1
            if e not in exceptions:
                problems.append(f"{e!r} is not an SPDX licence exception")

    def compound():
        simple()
        while peek() in ("AND", "OR"):
            nonlocal pos
            pos += 1
            simple()

    compound()
    if pos != len(tokens):
        problems.append(f"unexpected {tokens[pos]!r}")
    return problems


def spdx_problems(doc):
    """Every way `doc` breaks the SPDX 2.3 rules checked here (empty: none)."""
    import jsonschema
    problems = [f"{'/'.join(map(str, e.path))}: {e.message}"
                for e in jsonschema.Draft7Validator(SCHEMA).iter_errors(doc)]
    ids, deprecated, exceptions = licence_ids()
    elements = ["SPDXRef-DOCUMENT"]
    for p in doc.get("packages", []):
        pid = p.get("SPDXID", "")
        elements.append(pid)
        if not SPDXID.match(pid):
            problems.append(f"{pid!r}: not an SPDX identifier")
        if not DOWNLOAD.match(p.get("downloadLocation", "")):
            problems.append(f"{pid}: downloadLocation {p.get('downloadLocation')!r}")
        if p.get("filesAnalyzed", True):
            problems.append(f"{pid}: files analysed but no verification code or files")
        for c in p.get("checksums", []):
            n = CHECKSUM_LENGTHS.get(c.get("algorithm"))
            if not n or not re.fullmatch(f"[0-9a-f]{{{n}}}", c.get("checksumValue", "")):
                problems.append(f"{pid}: checksum {c}")
        for field in ("licenseConcluded", "licenseDeclared"):
            if field in p:
                problems += [f"{pid} {field}: {x}" for x in licence_problems(p[field], ids, deprecated, exceptions)]
        for ref in p.get("externalRefs", []):
            if ref.get("referenceType") == "purl" and not PURL.match(ref.get("referenceLocator", "")):
                problems.append(f"{pid}: purl {ref.get('referenceLocator')!r}")
    for dup in {e for e in elements if elements.count(e) > 1}:
        problems.append(f"{dup}: defined more than once")
    known = set(elements)
    rels = doc.get("relationships", [])
    for r in rels:
        for end in ("spdxElementId", "relatedSpdxElement"):
            if r.get(end) not in known and r.get(end) not in ("NONE", "NOASSERTION"):
                problems.append(f"relationship {r}: {end} names no element of the document")
    if not any(r.get("spdxElementId") == "SPDXRef-DOCUMENT" and r.get("relationshipType") == "DESCRIBES"
               for r in rels) and not doc.get("documentDescribes"):
        problems.append("the document describes nothing (no DESCRIBES relationship)")
    return problems


def official_validator():
    try:
        from spdx_tools.spdx.parser.parse_anything import parse_file
        from spdx_tools.spdx.validation.document_validator import validate_full_spdx_document
    except ImportError:
        return None
    return lambda path: [m.validation_message for m in validate_full_spdx_document(parse_file(path))]


def by_spdx_id(doc):
    return {p["SPDXID"]: p for p in doc.get("packages", [])}


def file_problems(doc):
    """How the document's account of the release's files differs from dist/: every file is
    described with its checksum and the program's version; each package contains its own
    architecture's programs; ks-installer-x86_64 is a copy of ks-installer."""
    problems, elements, v = [], by_spdx_id(doc), version()
    rels = doc.get("relationships", [])
    described = {r["relatedSpdxElement"] for r in rels
                 if r["spdxElementId"] == "SPDXRef-DOCUMENT" and r["relationshipType"] == "DESCRIBES"}
    files = {elements[i].get("packageFileName"): elements[i] for i in described if i in elements}
    want = [f for f in release_files() if f != "ks-installer.spdx.json"]
    if sorted(files) != want:
        problems.append(f"the document describes {sorted(files)}, the release is {want}")
    for name, p in files.items():
        if name in want and (p.get("versionInfo") != (collection_version(v) if name == collection_file() else v) or
                             p.get("checksums") !=
                             [{"algorithm": "SHA256", "checksumValue": sha256(dist(name))}]):
            problems.append(f"{name}: version or checksum is not that of dist/{name}")
    for arch in ARCHES:
        for prog in programs(arch):
            if (elements.get(prog.spdx_id, {}).get("packageFileName"),
                    elements.get(prog.spdx_id, {}).get("name")) != (prog.file, prog.name):
                problems.append(f"{prog.spdx_id} is not {prog.file} ({prog.name})")
        held = sorted(p.spdx_id for p in programs(arch))
        for kind, path in zip(("deb", "rpm"), packages(arch)):
            pid = f"{arch.spdx_id}-{kind}"
            if elements.get(pid, {}).get("packageFileName") != os.path.basename(path):
                problems.append(f"{pid} is not {os.path.basename(path)}")
            contains = sorted(r["relatedSpdxElement"] for r in rels
                              if r["spdxElementId"] == pid and r["relationshipType"] == "CONTAINS")
            if contains != held:
                problems.append(f"{pid} contains {contains}, not {held}")
    copies = [(r["spdxElementId"], r["relatedSpdxElement"]) for r in rels if r["relationshipType"] == "COPY_OF"]
    copy = next((i for i, p in elements.items() if p.get("packageFileName") == "ks-installer-x86_64"), None)
    if copies != [(copy, X86_64.spdx_id)]:
        problems.append(f"COPY_OF relationships {copies}: only ks-installer-x86_64 is a copy, of ks-installer")
    return problems


def cmake_cache(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        return dict(re.findall(r"^(KS_OPENSSL_ROOT|KS_CURL_ROOT):PATH=(.*)$", f.read(), re.M))


@functools.lru_cache(maxsize=None)
def built_sources(arch):
    """{Debian source: version} of the -dev packages ARCH's build used, read apart from the
    document: dpkg's database, and for the arm64 packages unpacked for the cross build the list
    scripts/package kept of them."""
    out = {}
    for dev in arch.installed:
        source, v = run("dpkg-query", "-W", "-f=${source:Package} ${source:Version}", dev, check=True).stdout.split()
        out[source] = v
    if arch.unpacked:
        rows = [line.split("\t") for line in read_text(arch.build, "arm64-packages.tsv").splitlines() if line]
        listed = {r[0]: (r[2], r[3]) for r in rows}
        for dev in arch.unpacked:
            source, v = listed[dev]
            out[source] = v
    return out


def link_problems(doc, arch, prog=None):
    """How the components the document says ARCH's program PROG (default: ks-installer) links
    differ from what its build really linked (see
    test_each_program_links_the_versions_it_was_built_from)."""
    prog = prog or programs(arch)[0]
    problems, elements, linked = [], by_spdx_id(doc), {}
    for r in doc.get("relationships", []):
        if r["spdxElementId"] == prog.spdx_id and r["relationshipType"] == "STATIC_LINK":
            p = elements.get(r["relatedSpdxElement"], {})
            source = re.fullmatch(r"Debian source package (\S+) version (\S+)(;.*)?", p.get("sourceInfo", ""))
            if not source or source[2] != p.get("versionInfo"):
                problems.append(f"{arch.name}: {r['relatedSpdxElement']} names no Debian source version")
            elif source[1] in linked:
                problems.append(f"{arch.name}: links {source[1]} twice")
            else:
                linked[source[1]] = (source[2], p)
    stated = {s: v for s, (v, _) in linked.items() if s not in ("openssl", "curl")}
    if stated != built_sources(arch):
        problems.append(f"{arch.name}: the document says {prog.name} links {stated}, it was built with "
                        f"{built_sources(arch)}")
    binary = read_bytes(dist(prog.file))
    cache = cmake_cache(arch.build)
    for source, key, lib, compiled_in in (
            ("openssl", "KS_OPENSSL_ROOT", "libssl.a", lambda root, up: (b"OpenSSL %s " % up.encode()) in binary),
            ("curl", "KS_CURL_ROOT", "libcurl.a",
             lambda root, up: f'#define LIBCURL_VERSION "{up}"' in read_text(root, "include/curl/curlver.h"))):
        if source not in linked:
            problems.append(f"{arch.name}: {source} is not linked")
            continue
        v, p = linked[source]
        root = cache[key]
        upstream = re.sub(r"^\d+:", "", v).rsplit("-", 1)[0]
        if not compiled_in(root, upstream):
            problems.append(f"{arch.name}: {source} {upstream} is not what the build compiled")
        name = os.path.basename(root)
        if not (name.startswith(source + "-") and f"-{v}-" in name + "-"):
            problems.append(f"{arch.name}: the build linked {root}, not {source} {v}")
        if archive_machines(os.path.join(root, "lib", lib)) != {arch.machine}:
            problems.append(f"{arch.name}: {root}/lib/{lib} is not built for this machine")
        build = os.path.join(root, "debian-build.tsv")
        if source == "openssl" and os.path.isfile(build):
            # Debian's own build of that source: its .deb is named, with its checksum
            package, deb_version, deb_arch, file_name, digest = read_text(build).rstrip("\n").split("\t")
            if (package, deb_version, deb_arch) != ("libssl-dev", v, arch.deb):
                problems.append(f"{arch.name}: {build} is {package} {deb_version} {deb_arch}, not libssl-dev {v} {arch.deb}")
            if p.get("packageFileName") != file_name or p.get("checksums") != [
                    {"algorithm": "SHA256", "checksumValue": digest}]:
                problems.append(f"{arch.name}: {source}'s file and checksum are not those of {file_name}")
            if f"Debian's own build of it for {deb_arch}: the static archives of {file_name} " not in p.get("sourceInfo", ""):
                problems.append(f"{arch.name}: {source}'s sourceInfo does not say it is Debian's build")
            continue
        dsc = os.path.join(root, "source.dsc")
        if not os.path.isfile(dsc):
            problems.append(f"{arch.name}: {dsc} is missing (a library cache made by an older scripts/release)")
            continue
        fields = dict(re.findall(r"^(Source|Version): (\S+)$", read_text(dsc), re.M))
        if fields != {"Source": source, "Version": v}:
            problems.append(f"{arch.name}: {dsc} is {fields}, the document says {source} {v}")
        if p.get("checksums") != [{"algorithm": "SHA256", "checksumValue": sha256(dsc)}]:
            problems.append(f"{arch.name}: {source}'s checksum is not that of {dsc}")
        if p.get("downloadLocation") != f"https://snapshot.debian.org/package/{source}/{urllib.parse.quote(v, safe='')}/":
            problems.append(f"{arch.name}: {source}'s download location {p.get('downloadLocation')}")
    return problems


class Spdx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = dist("ks-installer.spdx.json")
        with open(cls.path) as f:
            cls.doc = json.load(f)

    def test_the_document_is_valid_spdx_2_3(self):
        validate = official_validator()
        if validate:
            self.assertEqual(validate(self.path), [])
        else:
            print("spdx-tools cannot be imported: checked against the rules in test_dist.py")
        self.assertEqual(spdx_problems(self.doc), [])

    def test_the_checks_find_broken_documents(self):
        """Each fault, put into the release's document, is found."""
        def broken(change):
            doc = json.loads(json.dumps(self.doc))
            change(doc)
            return spdx_problems(doc)
        lib = next(i for i, p in enumerate(self.doc["packages"]) if re.search(r"-openssl(-|$)", p["SPDXID"]))
        cases = {
            "version": lambda d: d.update(spdxVersion="SPDX-2.2"),
            "namespace": lambda d: d.update(documentNamespace="ks-installer#1"),
            "no creators": lambda d: d["creationInfo"].update(creators=[]),
            "identifier": lambda d: d["packages"][lib].update(SPDXID="SPDXRef-open_ssl"),
            "dangling relationship": lambda d: d["relationships"].append(
                {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                 "relatedSpdxElement": "SPDXRef-nothing"}),
            "relationship type": lambda d: d["relationships"][0].update(relationshipType="LINKS"),
            "checksum length": lambda d: d["packages"][0]["checksums"][0].update(checksumValue="abc"),
            "checksum algorithm": lambda d: d["packages"][0]["checksums"][0].update(algorithm="SHA-256"),
            "licence id": lambda d: d["packages"][lib].update(licenseConcluded="Apache-2"),
            "deprecated licence id": lambda d: d["packages"][lib].update(licenseConcluded="GPL-3.0+"),
            "licence exception": lambda d: d["packages"][lib].update(licenseConcluded="MIT WITH Nothing-1.0"),
            "licence syntax": lambda d: d["packages"][lib].update(licenseConcluded="(MIT AND"),
            "download location": lambda d: d["packages"][lib].update(downloadLocation="somewhere"),
            "missing name": lambda d: d["packages"][lib].pop("name"),
            "duplicate element": lambda d: d["packages"].append(dict(d["packages"][lib])),
        }
        for what, change in cases.items():
            with self.subTest(what):
                self.assertNotEqual(broken(change), [])

    def test_the_programs_and_packages_are_described_with_their_checksums(self):
        self.assertEqual(file_problems(self.doc), [])
        with open(dist("SHA256SUMS")) as f:
            sums = dict(reversed(line.split()) for line in f)
        self.assertEqual(sorted(sums), release_files())

    def test_each_program_links_the_versions_it_was_built_from(self):
        """The stated versions are those of the library folders each build linked (its CMake
        cache), of the source descriptions kept there, and of the version texts compiled in:
        OpenSSL's is in the binary; libcurl's only in the headers the program was compiled
        against (the program never asks libcurl for its version). The other components are the
        Debian sources of the -dev packages each build used."""
        for arch in ARCHES:
            for prog in programs(arch):
                with self.subTest(prog.file):
                    self.assertEqual(link_problems(self.doc, arch, prog), [])

    def test_a_wrong_entry_for_either_program_is_found(self):
        """Each fault, put into the release's document for one program, is found; the other
        program's entries stay as they are."""
        def linked_id(doc, arch, source):
            return next(r["relatedSpdxElement"] for r in doc["relationships"]
                        if r["spdxElementId"] == arch.spdx_id and r["relationshipType"] == "STATIC_LINK"
                        and re.match(rf"Debian source package {re.escape(source)} ",
                                     element(doc, r["relatedSpdxElement"])["sourceInfo"]))

        def element(doc, spdx_id):
            return next(p for p in doc["packages"] if p["SPDXID"] == spdx_id)

        def relink(arch, source, change):
            """ARCH's program links a changed copy of its SOURCE element."""
            def apply(doc):
                old = linked_id(doc, arch, source)
                p = json.loads(json.dumps(element(doc, old)))
                p["SPDXID"] = old + "-changed"
                change(p)
                doc["packages"].append(p)
                for r in doc["relationships"]:
                    if r["spdxElementId"] == arch.spdx_id and r["relatedSpdxElement"] == old:
                        r["relatedSpdxElement"] = p["SPDXID"]
            return apply

        def claim_version(v):
            def change(p):
                p["sourceInfo"] = p["sourceInfo"].replace(" version " + p["versionInfo"], " version " + v)
                p["versionInfo"] = v
            return change

        def unlink(arch, source, spdx_id=None):
            """SPDX_ID (default: ARCH's ks-installer) no longer links what ARCH's ks-installer
            links of SOURCE."""
            return lambda doc: doc["relationships"].remove(next(
                r for r in doc["relationships"] if r["spdxElementId"] == (spdx_id or arch.spdx_id)
                and r["relationshipType"] == "STATIC_LINK" and r["relatedSpdxElement"] == linked_id(doc, arch, source)))

        def release_file(spdx_id, change):
            return lambda doc: change(element(doc, spdx_id))

        def undescribe(spdx_id):
            return lambda doc: doc["relationships"].remove(
                {"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES", "relatedSpdxElement": spdx_id})

        wrong_sum = [{"algorithm": "SHA256", "checksumValue": "0" * 64}]
        cases = {}
        for arch in ARCHES:
            cases.update({
                f"{arch.name}: OpenSSL version": relink(arch, "openssl", claim_version("3.0.99-1~deb12u1")),
                f"{arch.name}: libcurl version": relink(arch, "curl", claim_version("7.99.0-1")),
                f"{arch.name}: OpenSSL source checksum": relink(arch, "openssl", lambda p: p.update(checksums=wrong_sum)),
                f"{arch.name}: libcurl download location": relink(
                    arch, "curl", lambda p: p.update(downloadLocation="https://snapshot.debian.org/package/curl/")),
                f"{arch.name}: c-ares version": relink(arch, "c-ares", claim_version("1.99.0-1")),
                f"{arch.name}: fmt missing": unlink(arch, "fmtlib"),
                f"{arch.name}: program checksum": release_file(arch.spdx_id, lambda p: p.update(checksums=wrong_sum)),
                f"{arch.name}: .rpm not described": undescribe(arch.spdx_id + "-rpm"),
                f"{arch.name}: .deb holds the other program": lambda doc, arch=arch: next(
                    r for r in doc["relationships"] if r["spdxElementId"] == arch.spdx_id + "-deb"
                    and r["relationshipType"] == "CONTAINS").update(
                        relatedSpdxElement=next(a.spdx_id for a in ARCHES if a != arch)),
                f"{arch.name}: ks-preflight checksum": release_file(
                    arch.preflight_spdx_id, lambda p: p.update(checksums=wrong_sum)),
                f"{arch.name}: ks-preflight not described": undescribe(arch.preflight_spdx_id),
                f"{arch.name}: .rpm without ks-preflight": lambda doc, arch=arch: doc["relationships"].remove(
                    {"spdxElementId": arch.spdx_id + "-rpm", "relationshipType": "CONTAINS",
                     "relatedSpdxElement": arch.preflight_spdx_id}),
                f"{arch.name}: ks-preflight links no OpenSSL": unlink(arch, "openssl", arch.preflight_spdx_id),
            })
        cases.update({
            # the link takes Debian's arm64 libc6-dev, not the cross toolchain's older glibc
            "aarch64: the cross toolchain's glibc version": relink(AARCH64, "glibc", claim_version("2.36-8")),
            "aarch64: glibc missing": unlink(AARCH64, "glibc"),
            "x86_64 copy of another program": lambda doc: next(
                r for r in doc["relationships"] if r["relationshipType"] == "COPY_OF").update(
                    relatedSpdxElement=AARCH64.spdx_id),
        })
        for what, change in cases.items():
            with self.subTest(what):
                doc = json.loads(json.dumps(self.doc))
                change(doc)
                self.assertNotEqual(file_problems(doc) + [problem for arch in ARCHES for prog in programs(arch)
                                                          for problem in link_problems(doc, arch, prog)], [])


class Signature(unittest.TestCase):
    def test_sha256sums_is_signed_by_the_release_key_and_checks_the_files(self):
        asc = dist("SHA256SUMS.asc")
        if not PUBLIC_KEY:
            # an unsigned release says so, and leaves no stale signature behind
            self.assertFalse(os.path.exists(asc), "unsigned release, yet dist/SHA256SUMS.asc exists")
            return
        with tempfile.TemporaryDirectory(prefix="ks-dist-") as d:
            keyring = os.path.join(d, "release.gpg")
            with open(PUBLIC_KEY, "rb") as f:
                key = f.read()
            with open(keyring, "wb") as f:   # what the README tells the operator to do
                f.write(subprocess.run(["gpg", "--dearmor"], input=key, capture_output=True, check=True).stdout)
            p = run("gpgv", "--keyring", keyring, asc, dist("SHA256SUMS"))
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(run("sha256sum", "-c", "SHA256SUMS", cwd=DIST).returncode, 0)
            # a changed list does not verify
            forged = os.path.join(d, "SHA256SUMS")
            with open(dist("SHA256SUMS")) as f:
                text = f.read()
            with open(forged, "w") as f:
                f.write(text.replace(text[0], "0" if text[0] != "0" else "1", 1))
            self.assertNotEqual(run("gpgv", "--keyring", keyring, asc, forged).returncode, 0)
        self.assertTrue(os.path.realpath(PUBLIC_KEY).startswith(os.path.realpath(BUILD) + os.sep))
        # the one key file in dist/ is the public key the repositories publish, and no secret one
        self.assertEqual([n for n in os.listdir(DIST) if "key" in n], ["ks-installer-release-key.asc"])
        self.assertEqual(key_fingerprints(dist("ks-installer-release-key.asc")), key_fingerprints(PUBLIC_KEY))


def key_fingerprints(path, kinds=("pub", "sec")):
    """{record kind: [fingerprints]} of the keys in an OpenPGP key file."""
    p = subprocess.run(["gpg", "--batch", "--with-colons", "--show-keys", path], capture_output=True, text=True, check=True)
    found, kind = {}, None
    for line in p.stdout.splitlines():
        fields = line.split(":")
        if fields[0] in ("pub", "sec", "sub", "ssb"):
            kind = fields[0]
        elif fields[0] == "fpr" and kind in kinds:
            found.setdefault(kind, []).append(fields[9])
    return found


def deb822(text):
    """The stanzas of a Debian control-format text, as dicts (continuation lines joined by \n)."""
    stanzas = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, key = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        stanzas.append(fields)
    return stanzas


REPODATA = "{http://linux.duke.edu/metadata/repo}"
COMMON = "{http://linux.duke.edu/metadata/common}"


class Repositories(unittest.TestCase):
    """dist/apt and dist/rpm (scripts/repository): what a static host serves; the real clients
    install from them in tests/real (real.Repositories)."""

    def keyring(self, d):
        keyring = os.path.join(d, "release.gpg")
        with open(keyring, "wb") as f:
            f.write(subprocess.run(["gpg", "--dearmor"], input=read_bytes(PUBLIC_KEY), capture_output=True,
                                   check=True).stdout)
        return keyring

    def test_the_apt_repository_indexes_the_release_s_debs_for_both_architectures(self):
        top = dist("apt")
        release = deb822(read_text(top, "dists/stable/Release"))[0]
        self.assertEqual((release["Suite"], release["Codename"], release["Components"], release["Architectures"]),
                         ("stable", "stable", "main", "amd64 arm64"))
        listed = {line.split()[2]: line.split()[0] for line in release["SHA256"].splitlines() if line.strip()}
        for arch in ARCHES:
            with self.subTest(arch.deb):
                folder = f"main/binary-{arch.deb}"
                for name in ("Packages", "Packages.gz"):
                    self.assertEqual(listed[f"{folder}/{name}"], sha256(os.path.join(top, "dists/stable", folder, name)))
                text = read_text(top, "dists/stable", folder, "Packages")
                self.assertEqual(gzip.decompress(read_bytes(os.path.join(top, "dists/stable", folder, "Packages.gz"))).decode(),
                                 text)
                (entry,) = deb822(text)
                deb = packages(arch)[0]
                self.assertEqual((entry["Package"], entry["Version"], entry["Architecture"]),
                                 ("ks-installer", version(), arch.deb))
                self.assertEqual(entry["Filename"], f"pool/main/k/ks-installer/{os.path.basename(deb)}")
                # the pool holds the release's own .deb, byte for byte
                self.assertEqual(entry["SHA256"], sha256(deb))
                self.assertEqual(sha256(os.path.join(top, entry["Filename"])), sha256(deb))

    def test_the_apt_repository_is_signed_inline_and_detached_by_the_release_key(self):
        suite = dist("apt/dists/stable")
        if not PUBLIC_KEY:
            self.assertEqual(sorted(os.listdir(suite)), ["Release", "main"])
            return
        with tempfile.TemporaryDirectory(prefix="ks-dist-") as d:
            keyring = self.keyring(d)
            p = run("gpgv", "--keyring", keyring, "--output", "-", os.path.join(suite, "InRelease"))
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(p.stdout, read_text(suite, "Release"))
            p = run("gpgv", "--keyring", keyring, os.path.join(suite, "Release.gpg"), os.path.join(suite, "Release"))
            self.assertEqual(p.returncode, 0, p.stderr)

    def test_the_dnf_repository_lists_the_release_s_rpms_signed_by_the_release_key(self):
        top = dist("rpm")
        repomd = ET.parse(os.path.join(top, "repodata/repomd.xml")).getroot()
        primary = next(d for d in repomd.iter(REPODATA + "data") if d.get("type") == "primary")
        href = primary.find(REPODATA + "location").get("href")
        self.assertEqual(primary.find(REPODATA + "checksum").text, sha256(os.path.join(top, href)))
        listed = {}
        for pkg in ET.fromstring(gzip.decompress(read_bytes(os.path.join(top, href)))).iter(COMMON + "package"):
            listed[pkg.find(COMMON + "arch").text] = (pkg.find(COMMON + "location").get("href"),
                                                      pkg.find(COMMON + "checksum").text)
        self.assertEqual(sorted(listed), ["aarch64", "x86_64"])
        with tempfile.TemporaryDirectory(prefix="ks-dist-") as d:
            db = os.path.join(d, "rpmdb")
            if PUBLIC_KEY:
                self.assertEqual(run("rpmkeys", "--dbpath", db, "--import", PUBLIC_KEY).returncode, 0)
                p = run("gpgv", "--keyring", self.keyring(d), os.path.join(top, "repodata/repomd.xml.asc"),
                        os.path.join(top, "repodata/repomd.xml"))
                self.assertEqual(p.returncode, 0, p.stderr)
            else:
                self.assertFalse(os.path.exists(os.path.join(top, "repodata/repomd.xml.asc")))
            for arch in ARCHES:
                with self.subTest(arch.rpm):
                    loose = packages(arch)[1]
                    name, checksum = listed[arch.rpm]
                    self.assertEqual(name, os.path.basename(loose))
                    self.assertEqual(checksum, sha256(os.path.join(top, name)))
                    # the same package as the loose .rpm, but for the signature
                    qf = "%{SHA256HEADER} %{PAYLOADDIGEST} %{ARCH}"
                    self.assertEqual(run("rpm", "-qp", "--nosignature", "--qf", qf, os.path.join(top, name)).stdout,
                                     run("rpm", "-qp", "--nosignature", "--qf", qf, loose).stdout)
                    p = run("rpmkeys", "--dbpath", db, "--checksig", "--verbose", os.path.join(top, name))
                    if PUBLIC_KEY:
                        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                        self.assertRegex(p.stdout, r"Header V4 \w+/SHA512 Signature, key ID \w+: OK")
                    else:
                        self.assertNotIn("Signature", p.stdout)


DAY = 86400


def release_date(t):
    """A time as the apt Release file writes it (scripts/repository, scripts/resign-repository)."""
    return time.strftime("%a, %d %b %Y %H:%M:%S UTC", time.gmtime(t))


class ValidUntil(unittest.TestCase):
    """Valid-Until in the apt Release file (scripts/repository with KS_REPO_VALID_DAYS) and its
    renewal (scripts/resign-repository), as Debian's apt-get takes them: an expired Release file
    is refused, a renewed one accepted. The repositories are made here from the release's packages
    by copies of the real scripts, signed with a throwaway key; apt-get reads them over file: with
    a configuration, state and cache of its own (APT_CONFIG: none of this machine's apt settings,
    such as an Acquire::Check-Valid-Until "false", is read, and none of its state is touched)."""

    @classmethod
    def setUpClass(cls):
        for tool in ("apt-get", "apt-ftparchive", "createrepo_c", "rpmsign", "gpg", "gpgv"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is missing (scripts/install-deps installs it)")
        cls.tmp = tempfile.mkdtemp(prefix="ks-dist-valid-")
        try:
            cls.make_keys()
            cls.make_tree()
            cls.now = int(time.time())
            # one made 2 days ago as every release is, one made 40 days ago valid for 30 days
            cls.plain = cls.repository("plain", cls.now - 2 * DAY)
            cls.dated = cls.repository("dated", cls.now - 40 * DAY, valid_days="30")
            cls.dated_again = cls.repository("dated_again", cls.now - 40 * DAY, valid_days="30")
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def make_keys(cls):
        """Two throwaway keys: the repositories' (cls.key, its public part cls.public) and another."""
        home = tempfile.mkdtemp(prefix="ks-g", dir="/tmp")  # (gpg-agent's socket path is short)
        try:
            keys = {}
            for name in ("release", "other"):
                subprocess.run(["gpg", "--batch", "--quiet", "--homedir", home, "--passphrase", "",
                                "--quick-gen-key", f"ks-installer {name} <{name}@ks.test>", "ed25519", "sign", "1d"],
                               check=True, capture_output=True)
                keys[name] = os.path.join(cls.tmp, f"{name}-secret.asc")
                with open(keys[name], "wb") as f:
                    f.write(subprocess.run(["gpg", "--batch", "--homedir", home, "--armor", "--export-secret-keys",
                                            f"{name}@ks.test"], check=True, capture_output=True).stdout)
            cls.public = os.path.join(cls.tmp, "release-public.asc")  # (.asc: signed-by takes it armoured)
            with open(cls.public, "wb") as f:
                f.write(subprocess.run(["gpg", "--batch", "--homedir", home, "--armor", "--export", "release@ks.test"],
                                       check=True, capture_output=True).stdout)
            cls.key, cls.other_key = keys["release"], keys["other"]
        finally:
            subprocess.run(["gpgconf", "--homedir", home, "--kill", "all"], capture_output=True)
            shutil.rmtree(home, ignore_errors=True)

    @classmethod
    def make_tree(cls):
        """A checkout of the scripts with a dist/ holding the release's program and packages."""
        cls.tree = os.path.join(cls.tmp, "tree")
        os.makedirs(os.path.join(cls.tree, "scripts"))
        os.makedirs(os.path.join(cls.tree, "dist"))
        for name in ("repository", "resign-repository", "signing-key.sh"):
            shutil.copy2(os.path.join(SOURCE, "scripts", name), os.path.join(cls.tree, "scripts", name))
        for path in [dist("ks-installer")] + [p for arch in ARCHES for p in packages(arch)]:
            os.symlink(os.path.realpath(path), os.path.join(cls.tree, "dist", os.path.basename(path)))

    @classmethod
    def env(cls, key, **settings):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("KS_RELEASE_", "KS_REPO_"))}
        if key:
            env["KS_RELEASE_SIGNING_KEY"] = key
        env.update(settings)
        return env

    @classmethod
    def repository(cls, name, date, **settings):
        """scripts/repository run with SOURCE_DATE_EPOCH=DATE (and KS_REPO_VALID_DAYS=valid_days);
        its dist/apt copied to a folder NAME, which is returned."""
        env = cls.env(cls.key, SOURCE_DATE_EPOCH=str(date),
                      **({"KS_REPO_VALID_DAYS": settings["valid_days"]} if "valid_days" in settings else {}))
        p = run(os.path.join(cls.tree, "scripts", "repository"), env=env)
        if p.returncode:
            raise AssertionError(f"scripts/repository failed:\n{p.stdout}{p.stderr}")
        top = os.path.join(cls.tmp, name)
        shutil.copytree(os.path.join(cls.tree, "dist", "apt"), os.path.join(top, "apt"), symlinks=True)
        setattr(cls, name + "_output", p.stdout + p.stderr)
        return top

    def copy(self, top):
        """A copy of the repository folder TOP (holding apt/) for one case."""
        d = tempfile.mkdtemp(dir=self.tmp)
        shutil.copytree(os.path.join(top, "apt"), os.path.join(d, "apt"), symlinks=True)
        return d

    def files(self, top):
        """{path: sha256} of every file under TOP."""
        found = {}
        for folder, _, names in os.walk(top):
            for n in names:
                path = os.path.join(folder, n)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, top)] = hashlib.sha256(f.read()).hexdigest()
        return found

    def resign(self, top, *args, key=None, date=None):
        settings = {} if date is None else {"KS_REPO_DATE": str(date)}
        return run(os.path.join(self.tree, "scripts", "resign-repository"), top, *args,
                   env=self.env(self.key if key is None else key, **settings))

    def apt(self, top, *args):
        """apt-get ARGS (or apt-cache, when the first is "cache") over the repository in TOP, with
        its own configuration, state and cache, and the throwaway key as signed-by."""
        d = tempfile.mkdtemp(dir=self.tmp)
        for sub in ("etc/apt.conf.d", "etc/preferences.d", "etc/sources.list.d", "state/lists/partial",
                    "cache/archives/partial", "log"):
            os.makedirs(os.path.join(d, sub))
        open(os.path.join(d, "state/status"), "w").close()
        with open(os.path.join(d, "etc/sources.list"), "w") as f:
            f.write(f"deb [signed-by={self.public}] file:{top}/apt stable main\n")
        conf = os.path.join(d, "apt.conf")
        with open(conf, "w") as f:   # read before anything of /etc/apt, and naming no file there
            f.write(f'Dir::Etc "{d}/etc"; Dir::State "{d}/state"; Dir::State::status "{d}/state/status";\n'
                    f'Dir::Cache "{d}/cache"; Dir::Log "{d}/log"; APT::Sandbox::User "root";\n')
        env = dict(os.environ, APT_CONFIG=conf, LC_ALL="C")
        p = run("apt-get", "-q", "update", env=env)
        shown = run("apt-cache", "show", "ks-installer", env=env)
        return p, shown

    def fields(self, top):
        return deb822(read_text(top, "apt/dists/stable/Release"))[0]

    def test_the_release_file_is_valid_for_ks_repo_valid_days_after_its_date(self):
        plain, dated = self.fields(self.plain), self.fields(self.dated)
        self.assertEqual(plain["Date"], release_date(self.now - 2 * DAY))
        self.assertNotIn("Valid-Until", plain)
        self.assertEqual(dated["Date"], release_date(self.now - 40 * DAY))
        self.assertEqual(dated["Valid-Until"], release_date(self.now - 10 * DAY))
        # the same Release file but for the two dates, and the same again from the same settings
        text = read_text(self.dated, "apt/dists/stable/Release").splitlines()
        self.assertEqual(read_text(self.dated_again, "apt/dists/stable/Release"),
                         read_text(self.dated, "apt/dists/stable/Release"))
        self.assertEqual([l for l in text if not l.startswith(("Date:", "Valid-Until:"))],
                         [l for l in read_text(self.plain, "apt/dists/stable/Release").splitlines()
                          if not l.startswith("Date:")])
        # signed as before, inline and detached
        with tempfile.TemporaryDirectory(prefix="ks-dist-") as d:
            keyring = os.path.join(d, "key.gpg")
            with open(keyring, "wb") as f:
                f.write(subprocess.run(["gpg", "--dearmor"], input=read_bytes(self.public), capture_output=True,
                                       check=True).stdout)
            suite = os.path.join(self.dated, "apt/dists/stable")
            p = run("gpgv", "--keyring", keyring, "--output", "-", os.path.join(suite, "InRelease"))
            self.assertEqual((p.returncode, p.stdout), (0, read_text(suite, "Release")), p.stderr)
            p = run("gpgv", "--keyring", keyring, os.path.join(suite, "Release.gpg"), os.path.join(suite, "Release"))
            self.assertEqual(p.returncode, 0, p.stderr)
        # a number of days or nothing
        for bad in ("0", "thirty", "-1", "1.5"):
            with self.subTest(KS_REPO_VALID_DAYS=bad):
                p = run(os.path.join(self.tree, "scripts", "repository"),
                        env=self.env(self.key, SOURCE_DATE_EPOCH=str(self.now), KS_REPO_VALID_DAYS=bad))
                self.assertNotEqual(p.returncode, 0)
                self.assertIn("KS_REPO_VALID_DAYS must be a whole number of days", p.stderr)
        # a Valid-Until already past is said at once
        self.assertIn("which has passed", self.dated_output)
        self.assertNotIn("which has passed", self.plain_output)
        # SHA256SUMS lists no file of the apt repository: re-signing it leaves SHA256SUMS and its signature as they are
        self.assertEqual([l for l in read_text(DIST, "SHA256SUMS").splitlines() if re.search(r"\s\*?apt/", l)], [])

    def test_apt_refuses_an_expired_release_file_and_takes_a_renewed_one(self):
        now = int(time.time())
        cases = (
            # (what, the repository, re-signed with (KS_REPO_DATE, DAYS) or not, what apt-get says or None: taken)
            ("no Valid-Until", self.plain, None, None),
            ("made 40 days ago, valid for 30", self.dated, None, "is expired"),
            ("re-signed 10 days ago for 1 day", self.dated, (now - 10 * DAY, "1"), "is expired"),
            ("re-signed now for 7 days", self.dated, (None, "7"), None),
            ("without Valid-Until, re-signed now for 30 days", self.plain, (None, "30"), None),
            ("re-signed for tomorrow", self.dated, (now + DAY, "7"), "is not valid yet"),
        )
        for what, source, resigned, refusal in cases:
            with self.subTest(what):
                top = self.copy(source)
                before = self.files(top)
                if resigned:
                    date, days = resigned
                    p = self.resign(top, days, date=date)
                    self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                    fields = self.fields(top)
                    if date is not None:
                        self.assertEqual(fields["Date"], release_date(date))
                    self.assertEqual(fields["Valid-Until"], release_date(
                        calendar.timegm(time.strptime(fields["Date"], "%a, %d %b %Y %H:%M:%S UTC")) + int(days) * DAY))
                    # only the three files of the index are new, and the Release file but for its dates
                    after = self.files(top)
                    signed = {f"apt/dists/stable/{n}" for n in ("InRelease", "Release", "Release.gpg")}
                    self.assertEqual({k: v for k, v in after.items() if k not in signed},
                                     {k: v for k, v in before.items() if k not in signed})
                    self.assertEqual(set(after), set(before))
                    self.assertNotEqual(after["apt/dists/stable/InRelease"], before["apt/dists/stable/InRelease"])
                    self.assertEqual([l for l in read_text(top, "apt/dists/stable/Release").splitlines()
                                      if not l.startswith(("Date:", "Valid-Until:"))],
                                     [l for l in read_text(source, "apt/dists/stable/Release").splitlines()
                                      if not l.startswith(("Date:", "Valid-Until:"))])
                update, shown = self.apt(top)
                out = update.stdout + update.stderr
                if refusal:
                    self.assertNotEqual(update.returncode, 0, out)
                    self.assertRegex(out, rf"E: Release file for file:\S+/InRelease {refusal}")
                    self.assertNotIn(f"Version: {version()}", shown.stdout)
                else:
                    self.assertEqual(update.returncode, 0, out)
                    self.assertEqual([l for l in out.splitlines() if l.startswith(("E:", "W:"))], [], out)
                    self.assertIn(f"Version: {version()}", shown.stdout)

    def test_resigning_refuses_what_it_cannot_renew_and_changes_nothing(self):
        def unsigned(top):
            for n in ("InRelease", "Release.gpg"):
                os.remove(os.path.join(top, "apt/dists/stable", n))

        def changed_list(top):
            with open(os.path.join(top, "apt/dists/stable/main/binary-amd64/Packages"), "a") as f:
                f.write("\n")

        def listed_indexes(top):
            with open(os.path.join(top, "SHA256SUMS"), "w") as f:
                f.write(f"{'0' * 64}  apt/dists/stable/Release\n")

        def no_repository(top):
            shutil.rmtree(os.path.join(top, "apt"))

        cases = (
            # (what, change to the copy, arguments, the key, what it says)
            ("an unsigned repository", unsigned, ["7"], self.key, "is not signed"),
            ("no signing key", None, ["7"], "", "no signing key: set KS_RELEASE_SIGNING_KEY"),
            ("a signing key file that is not there", None, ["7"], os.path.join(self.tmp, "none.asc"),
             "KS_RELEASE_SIGNING_KEY: no file"),
            ("another key than the one that signed it", None, ["7"], self.other_key, "does not verify with key"),
            ("a package list changed since signing", changed_list, ["7"], self.key, "differ from its Release file"),
            ("SHA256SUMS listing the indexes", listed_indexes, ["7"], self.key, "lists files of apt/"),
            ("no repository", no_repository, ["7"], self.key, "no apt repository"),
            ("no DAYS", None, [], self.key, "give DAYS"),
            ("DAYS not a number", None, ["a week"], self.key, "DAYS must be a whole number"),
            ("DAYS zero", None, ["0"], self.key, "DAYS must be a whole number"),
        )
        for what, change, args, key, message in cases:
            with self.subTest(what):
                top = self.copy(self.dated)
                if change:
                    change(top)
                before = self.files(top)
                p = self.resign(top, *args, key=key)
                self.assertNotEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn(message, p.stderr)
                self.assertEqual(self.files(top), before)
                self.assertEqual([n for n in os.listdir(top) if n.endswith(".new")], [])


class ApiUrl(unittest.TestCase):
    """The service's address scripts/release compiles into both programs (KS_API_URL), run in the
    end-to-end sandbox (tests/e2e): a program with one uses it without KS_INTEGRATOR_API_URL, and
    in its place when that is set; a program without one reaches no service unless
    KS_INTEGRATOR_API_URL names it."""

    @staticmethod
    def compiled(build):
        m = re.search(r"^KS_API_URL:STRING=(.*)$", read_text(build, "CMakeCache.txt"), re.M)
        return m.group(1) if m else None

    def enrol(self, **env):
        """The x86-64 program with env changed (None: unset), against the sandbox's stand-in
        service at its usual address: (result, paths the service was asked for)."""
        case = tempfile.mkdtemp(prefix="ks-dist-api-")
        self.addCleanup(shutil.rmtree, case, True)
        sandbox.prepare(case, dist("ks-installer"), env=env)
        r = sandbox.run(case)
        api = os.path.join(case, "out", "api.jsonl")
        with open(api) if os.path.exists(api) else open(os.devnull) as f:
            return r, [json.loads(line)["path"] for line in f if line.strip()]

    def test_both_programs_use_the_address_the_release_compiled_in(self):
        urls = {arch.name: self.compiled(arch.build) for arch in ARCHES}
        self.assertIsNotNone(urls["x86_64"], "no KS_API_URL in the release build's CMake cache")
        self.assertEqual(urls["x86_64"], urls["aarch64"], "the two programs were built with different addresses")
        url = urls["x86_64"]
        if url:
            for arch in ARCHES:
                for prog in programs(arch):
                    self.assertIn(url.encode(), read_bytes(dist(prog.file)), prog.file)
        usual = sandbox.DEFAULT["api_url"]
        elsewhere = f"http://127.0.0.1:{sandbox.API_ALT_PORT}/elsewhere"
        if not url:
            r, paths = self.enrol(KS_INTEGRATOR_API_URL=None)
            self.assertNotEqual(r["rc"], 0, r["stdout"])
            self.assertEqual(paths, [])
            r, paths = self.enrol(KS_INTEGRATOR_API_URL=elsewhere)
            self.assertTrue(paths and all(p.startswith("/elsewhere/") for p in paths), paths)
        elif url == usual:
            for env in ({"KS_INTEGRATOR_API_URL": None}, {"KS_INTEGRATOR_API_URL": elsewhere}):
                with self.subTest(**{k: str(v) for k, v in env.items()}):
                    r, paths = self.enrol(**env)
                    self.assertEqual(r["rc"], 0, r["stdout"] + r["stderr"])
                    self.assertTrue(paths and all(p.startswith("/prod/") for p in paths), paths)
        else:
            self.skipTest(f"the release compiled in {url}, which the sandbox does not serve; "
                          f"KS_API_URL={usual} scripts/release makes a release this test runs")


class Packages(unittest.TestCase):
    # The operator's documentation, as in the repository (not CONTRIBUTING.md or docs/building.md)
    DOCS = ["README.md", "docs/fleets.md", "docs/reference.md", "docs/troubleshooting.md", "docs/building.md"]
    FILES = ["/usr/sbin/ks-installer", "/usr/sbin/ks-preflight", "/usr/share/doc/ks-installer",
             "/usr/share/doc/ks-installer/README.md",
             "/usr/share/doc/ks-installer/changelog.gz", "/usr/share/doc/ks-installer/copyright",
             "/usr/share/doc/ks-installer/docs", "/usr/share/doc/ks-installer/docs/building.md",
             "/usr/share/doc/ks-installer/docs/fleets.md",
             "/usr/share/doc/ks-installer/docs/reference.md", "/usr/share/doc/ks-installer/docs/troubleshooting.md",
             "/usr/share/man/man8/ks-installer.8.gz", "/usr/share/man/man8/ks-preflight.8.gz"]
    # A line of each program's own manual page, which the other's lacks
    PAGES = {"ks-installer": b".SH DIAGNOSTICS", "ks-preflight": b".B agent\-endpoints"}

    def test_each_program_is_a_static_executable_for_its_machine(self):
        self.assertEqual(sha256(dist("ks-installer-x86_64")), sha256(dist("ks-installer")))
        for arch in ARCHES:
            for prog in programs(arch):
                with self.subTest(prog.file):
                    data = read_bytes(dist(prog.file))
                    self.assertEqual(elf_machine(data), arch.machine)
                    self.assertFalse(elf_interpreter(data), "asks for a program loader")
                    self.assertNotIn("(NEEDED)", run("readelf", "-dW", dist(prog.file), check=True).stdout)
        # and each says the release's version (the arm64 ones emulated here): the same release
        why = arm64.ensure(dist(AARCH64.program))
        for arch in ARCHES:
            for prog in programs(arch):
                with self.subTest(prog.file + " --version"):
                    if arch == AARCH64 and why:
                        self.skipTest(f"arm64 programs do not run here: {why}")
                    out = run(dist(prog.file), "--version", check=True).stdout
                    self.assertEqual(out.strip(), f"{prog.name} version {version()}")

    def test_the_installed_documents_links_lead_to_files_of_the_package(self):
        """Each relative link of each installed .md, followed from the document's own folder,
        leads to a file the .deb installs (the source repository's files are named as text)."""
        for arch in ARCHES:
            with self.subTest(arch.name), tempfile.TemporaryDirectory(prefix="ks-docs-") as d:
                deb, _ = packages(arch)
                self.assertEqual(run("dpkg-deb", "-x", deb, d).returncode, 0)
                doc = os.path.join(d, "usr", "share", "doc", "ks-installer")
                found, broken = 0, []
                for top, _, names in os.walk(doc):
                    for name in (n for n in names if n.endswith(".md")):
                        path = os.path.join(top, name)
                        for n, line in enumerate(read_text(path).split("\n"), 1):
                            if line.startswith("    "):
                                continue
                            for target in re.findall(r"\]\(([^)\s]+)\)", re.sub(r"`[^`]*`(?!\])", "", line)):
                                if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
                                    continue
                                found += 1
                                dest = os.path.normpath(os.path.join(top, urllib.parse.unquote(target).partition("#")[0]))
                                if not dest.startswith(doc + os.sep) or not os.path.isfile(dest):
                                    broken.append(f"{os.path.relpath(path, doc)}:{n}: {target}")
                self.assertGreater(found, 10)
                self.assertEqual(broken, [])

    def test_every_release_file_the_documents_name_is_one_the_release_makes(self):
        files = sorted(os.listdir(DIST))
        table, unmatched = [], []
        for doc in NAMING_DOCS:
            for name, pattern in sorted(named_release_files(read_text(SOURCE, doc)).items()):
                if name in NOT_RELEASE_FILES:
                    table.append(f"{doc}: {name} -> ({NOT_RELEASE_FILES[name]})")
                    continue
                matched = [f for f in files if re.fullmatch(pattern, f)]
                table.append(f"{doc}: {name} -> {matched[0] if matched else 'NONE'}")
                if not matched:
                    unmatched.append(f"{doc}: {name}")
        self.assertGreater(len(table), 20)
        for want in ("ks-installer-release-key.asc", "SHA256SUMS.asc", collection_file(), *USER_DATA):
            self.assertIn(want, "\n".join(table), "\n".join(table))
        self.assertEqual(unmatched, [], "\n".join(table))

    def test_the_cloud_init_user_data_are_the_repository_s_files(self):
        with open(dist("SHA256SUMS")) as f:
            sums = {l.split()[1].lstrip("*"): l.split()[0] for l in f if l.strip()}
        for name, source in USER_DATA.items():
            with self.subTest(name):
                self.assertEqual(read_bytes(dist(name)), read_bytes(os.path.join(SOURCE, source)))
                self.assertEqual(os.stat(dist(name)).st_mode & 0o7777, 0o644)
                self.assertEqual(sums.get(name), sha256(dist(name)))

    def test_the_packages_install_their_machine_s_program_the_manual_page_and_documentation(self):
        for arch in ARCHES:
            with self.subTest(arch.name):
                self.check_packages(arch)

    # cmake/Version.cmake's texts: the release X.Y.Z, a build N commits after it, a pre-release of
    # the VERSION file's line, outside a checkout; ".dirty" for a changed work tree
    RELEASE_VERSION = re.compile(r"^(\d+\.\d+\.\d+)(?:([+~])\d+\.g[0-9a-f]+(?:\.dirty)?|(~)0\.unknown)?$")

    def test_the_version_is_the_same_everywhere_and_orders_against_the_release_line(self):
        v = version()
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            given = re.search(r"^KS_VERSION:STRING=(.*)$", f.read(), re.M)[1]
        self.assertRegex(v, r"^[0-9][A-Za-z0-9.+~]*$")   # what dpkg and rpm both take, no "-"
        with open(dist("SHA256SUMS")) as f:
            listed = sorted(line.split()[1] for line in f if line.split()[1].startswith("ks-installer") and
                            line.split()[1].endswith((".deb", ".rpm")))
        self.assertEqual(listed, sorted([f"ks-installer_{v}_{a.deb}.deb" for a in ARCHES] +
                                        [f"ks-installer-{v}-1.{a.rpm}.rpm" for a in ARCHES]))
        for arch in ARCHES:
            deb, rpm = packages(arch)
            with self.subTest(arch.name):
                self.assertEqual(run("dpkg-deb", "-f", deb, "Version", check=True).stdout.strip(), v)
                # the .rpm's own name for itself is its file name
                self.assertEqual(run("rpm", "-qp", "--qf", "%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}.rpm", rpm,
                                     check=True).stdout, os.path.basename(rpm))
                fsys = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
                with tarfile.open(fileobj=io.BytesIO(fsys)) as tar:
                    changelog = gzip.decompress(tar.extractfile("./usr/share/doc/ks-installer/changelog.gz").read())
                self.assertTrue(changelog.startswith(f"ks-installer ({v}) unstable;".encode()), changelog)
        if given:
            return   # a packager's own version: no release line to order against
        m = self.RELEASE_VERSION.match(v)
        self.assertIsNotNone(m, v)
        with open(os.path.join(SOURCE, "VERSION")) as f:
            line = f.read().strip()
        # before the line's release ("~"), the release itself, or after a release ("+")
        sign = m[2] or m[3]
        want = {"~": ("lt", -1), None: ("eq", 0), "+": ("gt", 1)}[sign]
        if sign == "+":   # after the tag m[1]; VERSION names that release or the next one
            self.assertLessEqual(tuple(map(int, m[1].split("."))), tuple(map(int, line.split("."))), line)
        else:
            self.assertEqual(m[1], line, f"{v} and VERSION {line}")
        dpkg = next(op for op in ("lt", "eq", "gt") if run("dpkg", "--compare-versions", v, op, m[1]).returncode == 0)
        rpm = run("rpm", "--eval", f"%{{lua: print(rpm.vercmp('{v}', '{m[1]}'))}}", check=True).stdout.strip()
        self.assertEqual((dpkg, int(rpm)), want)

    def test_installed_size_is_counted_as_dpkg_gencontrol_counts(self):
        # each file rounded up to a KiB, one for each folder and link: the same on any file system
        # the release was built on (folder sizes differ between ext4, tmpfs, btrfs and overlayfs)
        for arch in ARCHES:
            with self.subTest(arch.name):
                deb = packages(arch)[0]
                fsys = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
                kib = 0
                with tarfile.open(fileobj=io.BytesIO(fsys)) as tar:
                    for m in tar.getmembers():
                        kib += -(-m.size // 1024) if m.isfile() else 0 if m.islnk() else 1
                field = run("dpkg-deb", "--field", deb, "Installed-Size", check=True).stdout.strip()
                self.assertEqual(field, str(kib))

    def check_packages(self, arch):
        deb, rpm = packages(arch)
        with tempfile.TemporaryDirectory(prefix="ks-dist-") as d:
            run("dpkg-deb", "-x", deb, os.path.join(d, "deb"), check=True)
            os.makedirs(os.path.join(d, "rpm"))
            p = subprocess.run(f"rpm2cpio '{rpm}' | cpio -idm --quiet", shell=True, cwd=os.path.join(d, "rpm"))
            self.assertEqual(p.returncode, 0)
            for kind in ("deb", "rpm"):
                r = os.path.join(d, kind)
                for prog in programs(arch):
                    with self.subTest(f"{kind}: {prog.name}"):
                        self.check_program(r, prog, arch, self.release_day(deb))
                doc = os.path.join(r, "usr/share/doc/ks-installer")
                self.assertIn("copyright", os.listdir(doc))
                for name in self.DOCS:
                    # the repository's file, but a link to what only the source repository holds made text
                    installed = read_text(doc, name).split("\n")
                    source = read_text(SOURCE, name).split("\n")
                    self.assertEqual(len(installed), len(source), name)
                    changed = [(a, b) for a, b in zip(source, installed) if a != b]
                    self.assertEqual([a for a, b in changed if not re.search(r"\]\((\.\./)*(CONTRIBUTING\.md|contrib/)", a)
                                      or "](" in re.sub(r"\]\([a-z]+:", "", b).replace(a, "")], [], name)
        self.assertEqual(run("dpkg-deb", "-f", deb, "Package", "Architecture", check=True).stdout,
                         f"Package: ks-installer\nArchitecture: {arch.deb}\n")
        listing = run("dpkg-deb", "-c", deb, check=True).stdout.splitlines()
        self.assertTrue(all(l.split()[1] == "root/root" for l in listing), listing)
        # the programs and their manual pages, under the same names as in the .rpm
        listed = {l.split()[-1].lstrip(".") for l in listing}
        self.assertEqual([f for f in self.FILES if f.startswith(("/usr/sbin/", "/usr/share/man/")) and f not in listed],
                         [])
        installed = [f"./usr/sbin/{prog.name}" for prog in programs(arch)]
        for name in installed:
            self.assertIn("-rwxr-xr-x root/root", next(l for l in listing if l.endswith(name)))
        # every mode is set by the packaging, not left to the builder's umask
        def mode_wanted(name):
            return "drwxr-xr-x" if name.endswith("/") else "-rwxr-xr-x" if name in installed else "-rw-r--r--"
        self.assertEqual([l for l in listing if l.split()[0] != mode_wanted(l.split()[-1])], [])
        info = run("rpm", "-qp", "--qf", "%{NAME} %{VERSION} %{RELEASE} %{ARCH}\\n[%{REQUIRENAME}\\n]", rpm,
                   check=True).stdout.split("\n")
        self.assertEqual(info[0], f"ks-installer {version()} 1 {arch.rpm}")
        self.assertFalse([r for r in info[1:] if r and not r.startswith("rpmlib(")], "rpm requires more")
        self.assertEqual(run("rpm", "-qlp", rpm, check=True).stdout.split(), self.FILES)
        files = run("rpm", "-qlvp", rpm, check=True).stdout.splitlines()
        self.assertTrue(all(l.split()[2:4] == ["root", "root"] for l in files), files)
        sums = run("rpm", "-qp", "--qf", "[%{FILENAMES} %{FILEDIGESTS}\\n]", rpm, check=True).stdout
        for prog in programs(arch):
            self.assertIn(f"/usr/sbin/{prog.name} {sha256(dist(prog.file))}\n", sums)

    def check_program(self, root, prog, arch, day):
        """PROG as a package unpacked in ROOT installs it: the release's bytes, and its manual page
        with the release's DAY and version."""
        installed = os.path.join(root, "usr/sbin", prog.name)
        self.assertEqual(sha256(installed), sha256(dist(prog.file)))
        if arch == X86_64:
            # the installed program runs here (only --help: its checks would reach the network)
            p = run(installed, "--help")
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertTrue(p.stdout.startswith(f"Usage:\n  {prog.name} "), p.stdout)
            self.assertIn(f"help for {prog.name}\n", p.stdout)
        with gzip.open(os.path.join(root, f"usr/share/man/man8/{prog.name}.8.gz")) as f:
            page = f.read()
        self.assertEqual(run("groff", "-ww", "-man", "-z", input=page.decode(), check=False).stderr, "")
        for section in (b".SH OPTIONS", b".SH EXIT STATUS", self.PAGES[prog.name]):
            self.assertIn(section, page)
        # the page carries the release's day and the program's version (roff's "\(ti" for "~")
        roff = prog.name.replace("-", "\\-").encode()
        self.assertEqual(re.findall(rb'^\.TH .*$', page, re.M),
                         [b'.TH ' + roff.upper() + b' 8 "' + day.encode() + b'" "' + roff + b" " +
                          version().replace("~", "\\(ti").encode() + b'" "System Administration"'])

    @staticmethod
    def release_day(deb):
        """The day (UTC) of the release's SOURCE_DATE_EPOCH, which every file of the .deb carries."""
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
        with tempfile.TemporaryFile() as f:
            f.write(data)
            f.seek(0)
            with tarfile.open(fileobj=f) as tar:
                mtime = tar.getmember("./usr/share/man/man8/ks-installer.8.gz").mtime
        return time.strftime("%Y-%m-%d", time.gmtime(mtime))

    def test_the_copyright_files_are_machine_readable_and_name_every_component(self):
        with open(dist("ks-installer.spdx.json")) as f:
            doc = json.load(f)
        elements = by_spdx_id(doc)
        for arch in ARCHES:
            with self.subTest(arch.name):
                deb, rpm = packages(arch)
                with tempfile.TemporaryDirectory(prefix="ks-dist-") as d:
                    run("dpkg-deb", "-x", deb, d, check=True)
                    with open(os.path.join(d, "usr/share/doc/ks-installer/copyright")) as f:
                        text = f.read()
                    rpm_text = subprocess.run(
                        f"rpm2cpio '{rpm}' | cpio -i --quiet --to-stdout ./usr/share/doc/ks-installer/copyright",
                        shell=True, capture_output=True, text=True, check=True).stdout
                self.assertEqual(rpm_text, text)
                self.assertTrue(text.startswith(
                    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
                # the one list names what each program links, ks-preflight as ks-installer
                linked = {}
                for prog in programs(arch):
                    self.assertIn(f" /usr/sbin/{prog.name} ", text.replace("\n", " "))
                    linked[prog.name] = sorted(r["relatedSpdxElement"] for r in doc["relationships"]
                                               if r["spdxElementId"] == prog.spdx_id
                                               and r["relationshipType"] == "STATIC_LINK")
                self.assertEqual(linked["ks-preflight"], linked["ks-installer"])
                linked = [elements[i] for i in linked["ks-installer"]]
                self.assertGreater(len(linked), 5)
                named = re.findall(r"^  .*: source package (\S+) (\S+), ", text, re.M)
                self.assertEqual(sorted(named),
                                 sorted(re.fullmatch(r"Debian source package (\S+) version (\S+)(;.*)?",
                                                     p["sourceInfo"]).group(1, 2) for p in linked))
                for p in linked:
                    self.assertIn(f"{p['versionInfo']}, {p['licenseConcluded']}", text)


class Lintian(unittest.TestCase):
    def test_the_debs_have_no_lintian_errors(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is missing (scripts/install-deps installs it)")
        for arch in ARCHES:
            with self.subTest(arch.name):
                deb, _ = packages(arch)
                p = run("lintian", "--allow-root", "--tag-display-limit", "0", deb)
                print(p.stdout + p.stderr)
                self.assertEqual([l for l in p.stdout.splitlines() if l.startswith("E:")], [])
                self.assertEqual(p.returncode, 0, p.stderr)


# ---- the Ansible collection ---------------------------------------------------------------------
def collection_build(out_dir, program_version, epoch):
    """scripts/collection OUT_DIR VERSION with SOURCE_DATE_EPOCH=epoch: the tarball's path."""
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    p = run(os.path.join(SOURCE, "scripts", "collection"), out_dir, program_version, env=env)
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    return p.stdout.strip()


def offline(*argv):
    """argv without a network (a namespace of its own when this runs as root)."""
    if os.geteuid() == 0 and shutil.which("unshare"):
        return ["unshare", "--net", "--", *argv]
    return list(argv)


MODULES = ("ks_enrol_dnf_keys", "ks_enrol_program", "ks_enrol_proxy_conf", "ks_enrol_release")


class Collection(unittest.TestCase):
    """dist/ks-enrol-VERSION.tar.gz: what ansible-galaxy installs offline, the role and its
    plugins found by their fully qualified names, its version that of the programs, and bytes that
    depend only on the sources and SOURCE_DATE_EPOCH."""

    @classmethod
    def setUpClass(cls):
        if not all(shutil.which(t) for t in ("ansible-galaxy", "ansible-doc", "ansible-playbook")):
            raise unittest.SkipTest("the collection's tests need ansible-core (scripts/install-deps installs it)")
        cls.path = dist(collection_file())
        with tarfile.open(cls.path) as t:
            cls.manifest = json.load(t.extractfile("MANIFEST.json"))
            cls.files = json.load(t.extractfile("FILES.json"))
            cls.members = t.getmembers()

    def env(self, home, collections):
        return {"PATH": os.environ["PATH"], "HOME": home, "LANG": "C.UTF-8", "ANSIBLE_NOCOLOR": "1",
                "ANSIBLE_LOCAL_TEMP": os.path.join(home, "tmp"), "ANSIBLE_COLLECTIONS_PATH": collections}

    def test_its_version_is_the_programs_version_as_a_semantic_version(self):
        info = self.manifest["collection_info"]
        self.assertEqual((info["namespace"], info["name"], info["version"]),
                         ("ks", "enrol", collection_version(version())))
        with open(dist("SHA256SUMS")) as f:
            sums = dict(reversed(line.split()) for line in f)
        self.assertEqual(sums.get(collection_file()), sha256(self.path))
        with open(dist("ks-installer.spdx.json")) as f:
            elements = by_spdx_id(json.load(f))
        entry = elements["SPDXRef-Package-ks-enrol-collection"]
        self.assertEqual((entry["name"], entry["versionInfo"], entry["packageFileName"], entry["primaryPackagePurpose"],
                          entry["checksums"]),
                         ("ks.enrol", collection_version(version()), collection_file(), "ARCHIVE",
                          [{"algorithm": "SHA256", "checksumValue": sha256(self.path)}]))

    def test_the_versions_order_as_the_programs_versions_do(self):
        """Each version text scripts/collection maps to the semantic version the tests expect;
        ansible-core orders the mapped ones as dpkg orders the texts, but for build metadata
        ("+N.gHASH", after the release), which semantic versions leave out of the order: such a
        collection counts as the release it follows. Texts with no semantic version are refused."""
        texts = ["0.9.0~0.unknown", "0.9.0~9.gabc1234", "0.9.0~310.gabc1234", "0.9.0~310.gabc1234.dirty",
                 "0.9.0", "0.9.0+3.gabc1234", "0.9.0+3.gabc1234.dirty", "0.9.1~2.g0123abc", "0.9.1", "0.10.0",
                 "1.0.0"]
        with tempfile.TemporaryDirectory(prefix="ks-collection-") as d:
            mapped = {}
            for t in texts:
                out = os.path.join(d, t)
                os.mkdir(out)
                path = collection_build(out, t, 0)
                self.assertEqual(os.path.basename(path), f"ks-enrol-{collection_version(t)}.tar.gz")
                with tarfile.open(path) as tar:
                    mapped[t] = json.load(tar.extractfile("MANIFEST.json"))["collection_info"]["version"]
                self.assertEqual(mapped[t], collection_version(t))
            for bad in ("0.9", "0.9.0~01.gabc", "0.9.0~1~2", "v0.9.0"):
                with self.subTest(bad):
                    p = run(os.path.join(SOURCE, "scripts", "collection"), d, bad)
                    self.assertEqual(p.returncode, 1, p.stderr)
                    self.assertIn("no semantic version", p.stderr)
        # ansible-core's own order, in the Python that runs ansible-galaxy (its first line names it)
        with open(shutil.which("ansible-galaxy")) as f:
            python = f.readline()[2:].split()
        p = run(*python, "-c", "import json, sys\nfrom ansible.utils.version import SemanticVersion as V\n"
                "vs = json.loads(sys.argv[1])\n"
                "print(json.dumps([[[V(a) < V(b), V(a) == V(b), V(a) > V(b)] for b in vs] for a in vs]))",
                json.dumps([mapped[t] for t in texts]))
        self.assertEqual(p.returncode, 0, p.stderr)
        order = json.loads(p.stdout)
        for i, a in enumerate(texts):
            for j, b in enumerate(texts):
                dpkg = [run("dpkg", "--compare-versions", a, op, b).returncode == 0 for op in ("lt", "eq", "gt")]
                semver = order[i][j]
                if "+" in a or "+" in b:
                    # the build metadata left out: the order of the releases they follow
                    ra, rb = a.split("+")[0], b.split("+")[0]
                    dpkg = [run("dpkg", "--compare-versions", ra, op, rb).returncode == 0 for op in ("lt", "eq", "gt")]
                self.assertEqual(semver, dpkg, f"{a} ({mapped[a]}) and {b} ({mapped[b]})")

    def test_it_installs_offline_and_its_names_find_the_role_and_the_plugins(self):
        """ansible-galaxy installs the file without a network; ansible-doc finds the role and each
        module by its fully qualified name, and a play that calls them so passes
        ansible-playbook's syntax check, which looks up every action, the role's own tasks too
        (which call the modules and the action plugin by their short names)."""
        with tempfile.TemporaryDirectory(prefix="ks-collection-") as home:
            collections = os.path.join(home, "collections")
            env = self.env(home, collections)
            p = run(*offline("ansible-galaxy", "collection", "install", "-p", collections, self.path), env=env)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            top = os.path.join(collections, "ansible_collections", "ks", "enrol")
            installed = sorted(os.path.relpath(os.path.join(r, f), top) for r, _, fs in os.walk(top) for f in fs)
            self.assertIn("roles/ks_enrol/tasks/main.yml", installed)
            self.assertIn("plugins/action/ks_enrol_run.py", installed)
            self.assertEqual([f for f in installed if f.startswith("plugins/modules/")],
                             [f"plugins/modules/{m}.py" for m in MODULES])
            self.assertEqual([f for f in installed if "library/" in f or "action_plugins/" in f or "__pycache__" in f], [])
            p = run("ansible-doc", "-t", "role", "ks.enrol.ks_enrol", env=env)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("ks_enrol_api_key", p.stdout)
            p = run("ansible-doc", "-l", "ks.enrol", env=env)
            self.assertEqual(sorted(line.split()[0] for line in p.stdout.splitlines() if line.strip()),
                             [f"ks.enrol.{m}" for m in MODULES], p.stderr)
            for m in MODULES:
                p = run("ansible-doc", f"ks.enrol.{m}", env=env)
                self.assertEqual(p.returncode, 0, f"{m}: {p.stderr}")
                self.assertIn(f"ks.enrol.{m}".upper(), p.stdout)
            play = os.path.join(home, "play.yml")
            tasks = "".join(f"    - name: {m}\n      ks.enrol.{m}: {{}}\n" for m in MODULES + ("ks_enrol_run",))
            for text, ok in ((f"- name: Enrol\n  hosts: localhost\n  gather_facts: false\n  roles:\n"
                              f"    - role: ks.enrol.ks_enrol\n  tasks:\n{tasks}", True),
                             ("- name: Enrol\n  hosts: localhost\n  roles:\n    - role: ks.other.ks_enrol\n", False),
                             ("- name: Enrol\n  hosts: localhost\n  tasks:\n    - name: A short name\n"
                              "      ks_enrol_release: {}\n", False)):
                with self.subTest(text):
                    with open(play, "w") as f:
                        f.write(text)
                    p = run("ansible-playbook", "--syntax-check", "-i", "localhost,", play, env=env, cwd=home)
                    self.assertEqual(p.returncode == 0, ok, p.stdout + p.stderr)

    def test_the_build_is_reproducible_and_laid_out_as_ansible_galaxy_lays_it_out(self):
        """Two builds give the same bytes, every time stamp SOURCE_DATE_EPOCH's; ansible-galaxy's
        own build of the same files gives the same MANIFEST.json and the same FILES.json but for
        the order of the files (the file system's, in its build), and ansible-galaxy installs the
        tarball, checking each file against FILES.json."""
        epoch = 1700000000
        with tempfile.TemporaryDirectory(prefix="ks-collection-") as d:
            built = []
            for n in ("a", "b"):
                os.mkdir(os.path.join(d, n))
                built.append(collection_build(os.path.join(d, n), version(), epoch))
            self.assertEqual(read_bytes(built[0]), read_bytes(built[1]))
            with open(built[0], "rb") as f:
                self.assertEqual(f.read(10)[4:8], b"\0\0\0\0", "the gzip header has a time")
            with tarfile.open(built[0]) as t:
                members = t.getmembers()
                self.assertEqual({(m.mtime, m.uid, m.gid, m.uname, m.gname) for m in members}, {(epoch, 0, 0, "", "")})
                self.assertEqual([m.name for m in members[:2]], ["MANIFEST.json", "FILES.json"])
                ours = {"MANIFEST.json": json.load(t.extractfile("MANIFEST.json")),
                        "FILES.json": json.load(t.extractfile("FILES.json"))}
                tree = os.path.join(d, "tree")
                t.extractall(tree, members=members[2:])
            self.assertEqual([m.name for m in members[2:]], [e["name"] for e in ours["FILES.json"]["files"][1:]])
            with open(os.path.join(SOURCE, "contrib", "ansible", "ansible_collections", "ks", "enrol", "galaxy.yml")) as f:
                galaxy = f.read()
            with open(os.path.join(tree, "galaxy.yml"), "w") as f:
                f.write(re.sub(r"(?m)^version: .*$", "version: " + collection_version(version()), galaxy))
            env = self.env(d, os.path.join(d, "collections"))
            p = run(*offline("ansible-galaxy", "collection", "build", "--output-path", os.path.join(d, "galaxy"), tree),
                    env=env)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            theirs_path = os.path.join(d, "galaxy", os.path.basename(built[0]))
            with tarfile.open(theirs_path) as t:
                theirs = {"MANIFEST.json": json.load(t.extractfile("MANIFEST.json")),
                          "FILES.json": json.load(t.extractfile("FILES.json"))}
                self.assertEqual(sorted(m.name for m in t.getmembers()), sorted(m.name for m in members))
            order = lambda files: sorted(files["files"], key=lambda e: e["name"])  # noqa: E731
            self.assertEqual(order(ours["FILES.json"]), order(theirs["FILES.json"]))
            for m in (ours, theirs):
                del m["MANIFEST.json"]["file_manifest_file"]["chksum_sha256"]
            self.assertEqual(ours["MANIFEST.json"], theirs["MANIFEST.json"])
            p = run(*offline("ansible-galaxy", "collection", "install", "-p", os.path.join(d, "collections"), built[0]),
                    env=env)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertIn("installed successfully", p.stdout)


if __name__ == "__main__":
    unittest.main()
