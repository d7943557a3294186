#!/usr/bin/python3
"""Running the arm64 release on this x86-64 machine, under Debian's qemu-user-static.

The emulator is a private unpacked copy (scripts/install-deps puts it in
$KS_DEPS_CACHE/qemu-user-static; an installed qemu-user-static serves as well). The kernel starts
arm64 programs through it once binfmt_misc knows it: `ensure()` registers it when no handler for
arm64 programs runs them yet, with the flags Debian uses (O: the program is passed open, P: its
argv[0] is kept, F: the emulator is opened now, so it works inside mount namespaces, chroots and
containers whose files do not hold it). The registration lives until the machine restarts or
`remove()` takes it back (scripts/test does at its end); nothing is installed and nothing runs at
boot.

    python3 tests/support/arm64.py ensure [PROGRAM]   # PROGRAM: an arm64 program run with --version
    python3 tests/support/arm64.py remove
"""
import errno
import os
import subprocess
import sys

DEPS = os.environ.get("KS_DEPS_CACHE", "/var/cache/ks-installer/deps")
BINFMT = "/proc/sys/fs/binfmt_misc"
NAME = "ks-installer-aarch64"
# The ELF header of an arm64 executable (64-bit, little-endian, EM_AARCH64), as Debian's
# qemu-user-static registers it.
MAGIC = r"\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00"
MASK = r"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"


def emulator():
    """The qemu-aarch64 to register: the binfmt form (P: argv[0] kept) of the private copy, or of
    an installed package."""
    for root in (os.path.join(DEPS, "qemu-user-static"), "/"):
        path = os.path.join(root, "usr/libexec/qemu-binfmt/aarch64-binfmt-P")
        if os.path.exists(path):
            return os.path.realpath(path), path
    return None, None


def runs(program):
    """None when PROGRAM (an arm64 executable) runs here, else why not."""
    try:
        r = subprocess.run([program, "--version"], capture_output=True, text=True, timeout=60)
    except OSError as e:
        return f"{program} does not start: {e.strerror}"
    if r.returncode != 0:
        return f"{program} --version ended with {r.returncode}: {(r.stderr or r.stdout).strip()[:200]}"
    return None


def _mounted():
    if os.path.exists(os.path.join(BINFMT, "register")):
        return None
    r = subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT], capture_output=True, text=True)
    if r.returncode != 0:
        return f"binfmt_misc is not mounted and cannot be: {r.stderr.strip()}"
    return None


def ensure(program):
    """Makes arm64 PROGRAM runnable here; None on success, else the reason it cannot be."""
    if runs(program) is None:
        return None
    real, p_form = emulator()
    if real is None:
        return ("no qemu-aarch64 emulator: scripts/install-deps unpacks Debian's qemu-user-static into "
                f"{DEPS}/qemu-user-static")
    why = _mounted()
    if why:
        return why
    entry = os.path.join(BINFMT, NAME)
    if not os.path.exists(entry):
        try:
            with open(os.path.join(BINFMT, "register"), "w") as f:
                f.write(f":{NAME}:M::{MAGIC}:{MASK}:{p_form}:OPF")
        except OSError as e:
            # another test registered it at the same moment
            if e.errno != errno.EEXIST:
                return f"registering {p_form} with binfmt_misc failed: {e.strerror}"
    why = runs(program)
    return f"{why} (with {real} registered as {entry})" if why else None


def remove():
    entry = os.path.join(BINFMT, NAME)
    if os.path.exists(entry):
        with open(entry, "w") as f:
            f.write("-1")


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "remove":
        remove()
        sys.exit(0)
    if len(sys.argv) == 3 and sys.argv[1] == "ensure":
        reason = ensure(sys.argv[2])
        if reason:
            print(reason, file=sys.stderr)
            sys.exit(1)
        sys.exit(0)
    print(__doc__, file=sys.stderr)
    sys.exit(2)
