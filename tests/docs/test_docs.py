#!/usr/bin/python3
"""The documentation against the program and against itself: every flag the program's help
lists is described in the manual page and in docs/reference.md, every relative link of the
Markdown files leads to a file of the repository, every example that runs the program names the
service address (a release has none built in), and the manual page renders without a warning.

Environment (set by CMake):
  KS_BINARY      the program whose --help is read
  KS_SOURCE_DIR  the repository (default: two folders up from this file)"""
import os
import re
import shutil
import subprocess
import unittest
import urllib.parse

SOURCE = os.environ.get("KS_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BINARY = os.environ.get("KS_BINARY", "")
MAN_PAGE = os.path.join(SOURCE, "packaging", "ks-installer.8")
REFERENCE = os.path.join(SOURCE, "docs", "reference.md")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def markdown_files():
    """The repository's own Markdown files (not test fixtures' notes, not build folders)."""
    found = []
    for top in ("README.md", "CONTRIBUTING.md", "docs", "contrib"):
        path = os.path.join(SOURCE, top)
        if os.path.isfile(path):
            found.append(path)
        for d, _, files in os.walk(path):
            found += [os.path.join(d, f) for f in files if f.endswith(".md")]
    return sorted(found)


def relative_links(text):
    """The targets of the Markdown links and images of TEXT that point into the repository, with
    the line of each; code spans and indented code blocks are left out."""
    links = []
    for n, line in enumerate(text.split("\n"), 1):
        if line.startswith("    "):
            continue
        line = re.sub(r"`[^`]*`", "", line)
        for target in re.findall(r"\]\(([^)\s]+)\)", line):
            if not re.match(r"^[a-z][a-z0-9+.-]*:", target) and not target.startswith("#"):
                links.append((n, target))
    return links


def headings_anchors(text):
    """The anchors GitHub makes of the headings of TEXT."""
    anchors = set()
    for line in text.split("\n"):
        m = re.match(r"^#+\s+(.*)$", line)
        if m:
            title = re.sub(r"[`*]", "", m.group(1)).strip().lower()
            anchors.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return anchors


def commands(lines):
    """The shell commands of a block of example LINES, continuation lines joined."""
    out, current = [], ""
    for line in lines:
        current += re.sub(r"(^|\s)#.*$", "", line).strip()   # without its comment
        if current.endswith("\\"):
            current = current[:-1] + " "
            continue
        out.append(current)
        current = ""
    if current:
        out.append(current)
    return out


def markdown_examples(text):
    """The commands of the indented code blocks of TEXT."""
    blocks, block = [], []
    for line in text.split("\n") + [""]:
        if line.startswith("    ") and not line.lstrip().startswith(("|", "-")):
            block.append(line)
        elif line.strip() == "" and block:
            block.append("")
        else:
            if block:
                blocks.append([l for l in block if l.strip()])
            block = []
    return [c for b in blocks for c in commands(b)]


def man_examples(page):
    """The commands of the .EX blocks of the manual page, roff escapes undone."""
    out = []
    for block in re.findall(r"^\.EX\n(.*?)^\.EE$", page, re.M | re.S):
        text = block.replace("\\-", "-").replace("\\e", "\\").replace("\\(aq", "'")
        out += commands(text.split("\n")[:-1] if text.endswith("\n") else text.split("\n"))
    return out


def runs_enrolment(command):
    """Whether COMMAND runs the program to enrol (not --help, --version or a package tool)."""
    m = re.search(r"(^|[\s;/])ks-installer(\s+(.*))?$", command)
    if not m or re.search(r"\b(apt-get|apt|dnf|dpkg|rpm|install|man|sha256sum|gpgv?)\b\s", command.split("ks-installer")[0]):
        return False
    rest = (m.group(3) or "").split()
    return bool(rest) and not any(a in ("--help", "-h", "--version", "...") for a in rest[:1])


class Documentation(unittest.TestCase):
    def test_every_flag_of_the_program_is_documented(self):
        if not BINARY:
            self.skipTest("KS_BINARY names no program")
        help_text = subprocess.run([BINARY, "--help"], capture_output=True, text=True, check=True).stdout
        flags = re.findall(r"^\s+(?:-\w, )?(--[a-z-]+)", help_text, re.M)
        self.assertGreater(len(flags), 10, help_text)
        page = read(MAN_PAGE).replace("\\-", "-")
        options = page.split(".SH OPTIONS", 1)[1].split(".SH ", 1)[0]
        tags = re.findall(r"^\.TP\n(.*)$", options, re.M)   # the line each entry starts with
        reference = read(REFERENCE).split("## Flags", 1)[1].split("\n## ", 1)[0]
        for flag in flags:
            with self.subTest(flag):
                self.assertTrue([t for t in tags if re.search(rf"(?<![\w-]){re.escape(flag)}(?![\w-])", t)],
                                f"no entry in the manual page's OPTIONS")
                self.assertIn(f"`{flag}`", reference, "docs/reference.md")

    def test_one_synopsis_everywhere(self):
        # After "--" every word is the key or a plan id: a synopsis with the flags after the key
        # has the operator send flags as plans.
        synopsis = "ks-installer [flags] -- API_KEY [PLAN_ID ...]"
        if not shutil.which("groff"):
            self.skipTest("groff is missing (scripts/install-deps installs groff-base)")
        rendered = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", MAN_PAGE], capture_output=True,
                                  text=True, check=True).stdout
        section = [l.strip() for l in rendered.split("SYNOPSIS", 1)[1].split("DESCRIPTION", 1)[0].splitlines()]
        self.assertEqual([l for l in section if l][0], "KS_INTEGRATOR_API_URL=URL " + synopsis, "the manual page")
        for name in ("README.md", "docs/reference.md"):
            with self.subTest(name):
                lines = [l.strip() for l in read(os.path.join(SOURCE, name)).splitlines()
                         if "ks-installer " in l and ("API_KEY" in l or "PLAN_ID" in l) and l.startswith("    ")]
                self.assertTrue(lines, name)
                self.assertTrue(lines[0].endswith(synopsis), lines[0])

    def test_relative_links_lead_to_files_and_headings_of_the_repository(self):
        files = markdown_files()
        self.assertIn(REFERENCE, files)
        broken = []
        for path in files:
            for n, target in relative_links(read(path)):
                file_part, _, anchor = urllib.parse.unquote(target).partition("#")
                dest = os.path.normpath(os.path.join(os.path.dirname(path), file_part))
                where = f"{os.path.relpath(path, SOURCE)}:{n}: {target}"
                if not os.path.exists(dest):
                    broken.append(where)
                elif anchor and dest.endswith(".md") and anchor not in headings_anchors(read(dest)):
                    broken.append(where + " (no such heading)")
        self.assertEqual(broken, [])

    def test_every_example_of_an_enrolment_names_the_service_address(self):
        examples = []
        for path in (os.path.join(SOURCE, "README.md"), REFERENCE,
                     os.path.join(SOURCE, "docs", "troubleshooting.md")):
            examples += [(os.path.relpath(path, SOURCE), c) for c in markdown_examples(read(path))]
        examples += [("packaging/ks-installer.8", c) for c in man_examples(read(MAN_PAGE))]
        enrolments = [(where, c) for where, c in examples if runs_enrolment(c)]
        self.assertGreaterEqual(len(enrolments), 4, examples)
        self.assertEqual([f"{where}: {c}" for where, c in enrolments if "KS_INTEGRATOR_API_URL=" not in c], [])

    def test_the_manual_page_renders_without_a_warning(self):
        if not shutil.which("groff"):
            self.skipTest("groff is missing (scripts/install-deps installs groff-base)")
        page = read(MAN_PAGE)
        for device in ("utf8", "ascii"):
            with self.subTest(device):
                p = subprocess.run(["groff", "-man", "-ww", "-z", "-T" + device], input=page,
                                   capture_output=True, text=True)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
        # the sections an operator looks for, in the usual order
        sections = re.findall(r"^\.SH (.*)$", page, re.M)
        self.assertEqual(sections, ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT",
                                    "FILES", "DIAGNOSTICS", "EXAMPLES", "SEE ALSO"])
        # SEE ALSO: by section, then by name
        refs = re.findall(r"^\.BR (\S+) \((\d)\)", page.split(".SH SEE ALSO", 1)[1], re.M)
        self.assertEqual(refs, sorted(refs, key=lambda r: (r[1], r[0].replace("\\-", "-"))))
        self.assertGreater(len(refs), 4)


if __name__ == "__main__":
    unittest.main()
