#!/usr/bin/python3
"""What the release puts in dist/ besides the program (scripts/package): the SPDX 2.3 document
(Spdx), the signature of SHA256SUMS (Signature), the .deb and .rpm (Packages) and lintian's view
of the .deb (Lintian).

Environment (set by the release build's CMake configuration):
  KS_RELEASE_DIST         the dist/ folder
  KS_RELEASE_BUILD        the release's build folder (release-components.tsv: what was linked)
  KS_RELEASE_PUBLIC_KEY   the key that signed SHA256SUMS; unset when the release is unsigned

The SPDX project's validator (the Python package spdx-tools) is used when it can be imported;
otherwise the document is checked here against the SPDX 2.3 rules that apply to what it holds."""
import gzip
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

DIST = os.environ.get("KS_RELEASE_DIST", "")
BUILD = os.environ.get("KS_RELEASE_BUILD", "")
PUBLIC_KEY = os.environ.get("KS_RELEASE_PUBLIC_KEY", "")
LICENSE_IDS = "/usr/share/nodejs/spdx-license-ids/index.json"        # node-spdx-license-ids
DEPRECATED_IDS = "/usr/share/nodejs/spdx-license-ids/deprecated.json"
EXCEPTION_IDS = "/usr/share/nodejs/spdx-exceptions/index.json"       # node-spdx-exceptions


def setUpModule():
    if not DIST or not os.path.isfile(os.path.join(DIST, "ks-installer")):
        raise unittest.SkipTest(f"no release in KS_RELEASE_DIST ({DIST!r}): run scripts/release")


def dist(name):
    return os.path.join(DIST, name)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def version():
    out = subprocess.run([dist("ks-installer"), "--version"], check=True, capture_output=True, text=True).stdout
    return out.split()[-1]


def packages():
    v = version()
    return dist(f"ks-installer_{v}_amd64.deb"), dist(f"ks-installer-{v}-1.x86_64.rpm")


def read_text(*path):
    with open(os.path.join(*path), errors="replace") as f:
        return f.read()


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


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


class Spdx(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.path = dist("ks-installer.spdx.json")
        with open(cls.path) as f:
            cls.doc = json.load(f)
        cls.by_id = {p["SPDXID"]: p for p in cls.doc["packages"]}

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
        lib = next(i for i, p in enumerate(self.doc["packages"]) if p["SPDXID"].endswith("openssl"))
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

    def test_the_program_and_packages_are_described_with_their_checksums(self):
        deb, rpm = packages()
        v = version()
        described = {r["relatedSpdxElement"] for r in self.doc["relationships"]
                     if r["spdxElementId"] == "SPDXRef-DOCUMENT" and r["relationshipType"] == "DESCRIBES"}
        files = {self.by_id[i]["packageFileName"]: self.by_id[i] for i in described}
        self.assertEqual(sorted(files), sorted(["ks-installer", os.path.basename(deb), os.path.basename(rpm)]))
        for name, p in files.items():
            self.assertEqual(p["versionInfo"], v)
            self.assertEqual(p["checksums"], [{"algorithm": "SHA256", "checksumValue": sha256(dist(name))}])
        with open(dist("SHA256SUMS")) as f:
            sums = dict(reversed(line.split()) for line in f)
        self.assertEqual(set(sums), set(files) | {"ks-installer.spdx.json"})

    def linked(self):
        """{Debian source package: (version, package)} of what the program statically links."""
        out = {}
        for r in self.doc["relationships"]:
            if r["spdxElementId"] == "SPDXRef-Package-ks-installer" and r["relationshipType"] == "STATIC_LINK":
                p = self.by_id[r["relatedSpdxElement"]]
                source = re.fullmatch(r"Debian source package (\S+) version (\S+)(;.*)?", p["sourceInfo"])
                self.assertIsNotNone(source, p["sourceInfo"])
                self.assertEqual(source[2], p["versionInfo"])
                out[source[1]] = (p["versionInfo"], p)
        return out

    def test_openssl_and_curl_are_the_versions_the_binary_was_built_from(self):
        """The stated versions are those of the library folders the release build linked (its
        CMake cache), of the source descriptions kept there, and of the version texts compiled
        in: OpenSSL's is in the binary; libcurl's only in the headers the program was compiled
        against (the program never asks libcurl for its version)."""
        linked = self.linked()
        with open(dist("ks-installer"), "rb") as f:
            binary = f.read()
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            cache = dict(re.findall(r"^(KS_OPENSSL_ROOT|KS_CURL_ROOT):PATH=(.*)$", f.read(), re.M))
        for source, root, compiled_in in (
                ("openssl", cache["KS_OPENSSL_ROOT"], lambda up: (b"OpenSSL %s " % up.encode()) in binary),
                ("curl", cache["KS_CURL_ROOT"],
                 lambda up: f'#define LIBCURL_VERSION "{up}"' in read_text(root, "include/curl/curlver.h"))):
            with self.subTest(source):
                v, p = linked[source]
                upstream = re.sub(r"^\d+:", "", v).rsplit("-", 1)[0]
                self.assertTrue(compiled_in(upstream), f"{source} {upstream} is not what the build compiled")
                self.assertTrue(os.path.basename(root).startswith(f"{source}-{v}-"), root)
                dsc = os.path.join(root, "source.dsc")
                if not os.path.isfile(dsc):
                    self.skipTest(f"{dsc} missing: the library cache predates keeping the .dsc")
                fields = dict(re.findall(r"^(Source|Version): (\S+)$", read_text(dsc), re.M))
                self.assertEqual(fields, {"Source": source, "Version": v})
                self.assertEqual(p["checksums"], [{"algorithm": "SHA256", "checksumValue": sha256(dsc)}])
                self.assertEqual(p["downloadLocation"],
                                 f"https://snapshot.debian.org/package/{source}/{urllib.parse.quote(v, safe='')}/")

    def test_the_other_components_are_the_installed_debian_sources(self):
        linked = self.linked()
        for dev in ("libc-ares-dev", "libyaml-cpp-dev", "libfmt-dev", "nlohmann-json3-dev",
                    "libboost-stacktrace1.74-dev", "libc6-dev", "libstdc++-12-dev", "libgcc-12-dev"):
            with self.subTest(dev):
                source, v = run("dpkg-query", "-W", "-f=${source:Package} ${source:Version}", dev,
                                check=True).stdout.split()
                self.assertIn(source, linked)
                self.assertEqual(linked[source][0], v)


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
        self.assertFalse([n for n in os.listdir(DIST) if "key" in n], "a key file in dist/")


class Packages(unittest.TestCase):
    def test_both_packages_install_the_release_binary_the_manual_page_and_documentation(self):
        deb, rpm = packages()
        with tempfile.TemporaryDirectory(prefix="ks-dist-") as d:
            run("dpkg-deb", "-x", deb, os.path.join(d, "deb"), check=True)
            os.makedirs(os.path.join(d, "rpm"))
            p = subprocess.run(f"rpm2cpio '{rpm}' | cpio -idm --quiet", shell=True, cwd=os.path.join(d, "rpm"))
            self.assertEqual(p.returncode, 0)
            for kind in ("deb", "rpm"):
                with self.subTest(kind):
                    r = os.path.join(d, kind)
                    self.assertEqual(sha256(os.path.join(r, "usr/sbin/ks-installer")), sha256(dist("ks-installer")))
                    man = os.path.join(r, "usr/share/man/man8/ks-installer.8.gz")
                    with gzip.open(man) as f:
                        page = f.read()
                    self.assertEqual(run("groff", "-ww", "-man", "-z", input=page.decode(), check=False).stderr, "")
                    self.assertIn(b".SH OPTIONS", page)
                    doc = os.path.join(r, "usr/share/doc/ks-installer")
                    self.assertIn("README.md", os.listdir(doc))
                    self.assertIn("copyright", os.listdir(doc))
        listing = run("dpkg-deb", "-c", deb, check=True).stdout.splitlines()
        self.assertTrue(all(l.split()[1] == "root/root" for l in listing), listing)
        self.assertIn("-rwxr-xr-x root/root", next(l for l in listing if l.endswith("./usr/sbin/ks-installer")))
        info = run("rpm", "-qp", "--qf", "%{NAME} %{VERSION} %{RELEASE} %{ARCH}\\n[%{REQUIRENAME}\\n]", rpm,
                   check=True).stdout.split("\n")
        self.assertEqual(info[0], f"ks-installer {version().replace('-', '.')} 1 x86_64")
        self.assertFalse([r for r in info[1:] if r and not r.startswith("rpmlib(")], "rpm requires more")
        files = run("rpm", "-qlvp", rpm, check=True).stdout.splitlines()
        self.assertTrue(all(l.split()[2:4] == ["root", "root"] for l in files), files)

    def test_the_copyright_file_is_machine_readable_and_names_every_component(self):
        deb, _ = packages()
        with tempfile.TemporaryDirectory(prefix="ks-dist-") as d:
            run("dpkg-deb", "-x", deb, d, check=True)
            with open(os.path.join(d, "usr/share/doc/ks-installer/copyright")) as f:
                text = f.read()
        self.assertTrue(text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        with open(dist("ks-installer.spdx.json")) as f:
            doc = json.load(f)
        for p in doc["packages"]:
            if p.get("primaryPackagePurpose") == "LIBRARY":
                self.assertIn(f"{p['versionInfo']}, {p['licenseConcluded']}", text)


class Lintian(unittest.TestCase):
    def test_the_deb_has_no_lintian_errors(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is missing (scripts/install-deps installs it)")
        deb, _ = packages()
        p = run("lintian", "--allow-root", "--tag-display-limit", "0", deb)
        print(p.stdout + p.stderr)
        self.assertEqual([l for l in p.stdout.splitlines() if l.startswith("E:")], [])
        self.assertEqual(p.returncode, 0, p.stderr)


if __name__ == "__main__":
    unittest.main()
