"""What the tests read from ELF files: the machine a program is for, whether it asks for a
program loader, and the machines of the objects in a static archive. One reader for the
end-to-end, release and real-system tests.

    machine(data)          e_machine of the ELF header at the start of DATA (bytes), or None
    file_machine(path)     the same for a file
    debian_arch(m)         "amd64", "arm64" or "unknown" for an e_machine
    has_interpreter(data)  whether the program in DATA (the whole file) has a PT_INTERP header
    archive_machines(path) the e_machine of every ELF member of an ar archive
"""

EM_X86_64 = 0x3E
EM_AARCH64 = 0xB7
PT_INTERP = 3
HEADER_SIZE = 64  # the largest ELF header (64-bit); machine() needs its first 20 bytes

_ARCHES = {EM_X86_64: "amd64", EM_AARCH64: "arm64"}


def _order(data):
    """The byte order of the ELF object at the start of DATA ("little" or "big"), or None when
    DATA does not start with an ELF header."""
    if len(data) < 20 or data[:4] != b"\x7fELF":
        return None
    return {1: "little", 2: "big"}.get(data[5])


def machine(data):
    order = _order(data)
    return int.from_bytes(data[18:20], order) if order else None


def file_machine(path):
    with open(path, "rb") as f:
        return machine(f.read(HEADER_SIZE))


def debian_arch(m):
    return _ARCHES.get(m, "unknown")


def has_interpreter(data):
    order = _order(data)
    if order is None:
        return False
    if data[4] == 2:  # 64-bit: e_phoff at 32, e_phentsize at 54, e_phnum at 56
        phoff, phentsize, phnum = (int.from_bytes(data[32:40], order), int.from_bytes(data[54:56], order),
                                   int.from_bytes(data[56:58], order))
    else:  # 32-bit: e_phoff at 28, e_phentsize at 42, e_phnum at 44
        phoff, phentsize, phnum = (int.from_bytes(data[28:32], order), int.from_bytes(data[42:44], order),
                                   int.from_bytes(data[44:46], order))
    return any(int.from_bytes(data[phoff + i * phentsize:phoff + i * phentsize + 4], order) == PT_INTERP
               for i in range(phnum))


def archive_machines(path):
    with open(path, "rb") as f:
        data = f.read()
    machines, pos = set(), 8  # after "!<arch>\n"; each member: a 60-byte header, then its data
    while pos + 60 <= len(data):
        size = int(data[pos + 48:pos + 58])
        m = machine(data[pos + 60:pos + 60 + min(size, HEADER_SIZE)])
        if m is not None:
            machines.add(m)
        pos += 60 + size + size % 2
    return machines


if __name__ == "__main__":
    import sys
    for p in sys.argv[1:]:
        print(p, debian_arch(file_machine(p)))
