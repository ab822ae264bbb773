#!/usr/bin/env python3
"""Checks a built pvn.dll without running it: the machine it is for, and
that it exports exactly the names of pvn.def, each at its ordinal.

usage: check_exports.py PVN.DLL PVN.DEF {i386|amd64}
"""
import re
import struct
import sys

MACHINES = {"i386": (0x14C, 0x10B), "amd64": (0x8664, 0x20B)}  # machine, optional-header magic


def read_exports(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise SystemExit("not a PE file")
    machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    export_rva, _ = struct.unpack_from("<II", data, directories)
    table = optional + optional_size
    spans = []
    for i in range(sections):
        _, vsize, vaddr, rsize, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
        spans.append((vaddr, max(vsize, rsize), raw))

    def offset(rva):
        for vaddr, size, raw in spans:
            if vaddr <= rva < vaddr + size:
                return raw + rva - vaddr
        raise SystemExit("address %#x is in no section" % rva)

    if export_rva == 0:
        return machine, magic, {}
    e = offset(export_rva)
    base, functions, names, functions_rva, names_rva, ordinals_rva = struct.unpack_from("<IIIIII", data, e + 16)
    exports = {}
    for i in range(names):
        name_rva = struct.unpack_from("<I", data, offset(names_rva) + 4 * i)[0]
        index = struct.unpack_from("<H", data, offset(ordinals_rva) + 2 * i)[0]
        start = offset(name_rva)
        name = data[start:data.index(b"\0", start)].decode()
        exports[name] = base + index
    return machine, magic, exports


def main():
    dll, definition, arch = sys.argv[1:4]
    with open(dll, "rb") as f:
        machine, magic, exports = read_exports(f.read())
    want_machine, want_magic = MACHINES[arch]
    failures = []
    if (machine, magic) != (want_machine, want_magic):
        failures.append("%s is for machine %#x (optional header %#x), not %s" % (dll, machine, magic, arch))
    wanted = {}
    for line in open(definition):
        m = re.match(r"\s*([A-Za-z_]\w*)\s+@(\d+)", line)
        if m:
            wanted[m.group(1)] = int(m.group(2))
    for name, ordinal in sorted(wanted.items(), key=lambda kv: kv[1]):
        if name not in exports:
            failures.append("%s (@%d) is not exported" % (name, ordinal))
        elif exports[name] != ordinal:
            failures.append("%s is at ordinal %d, not %d" % (name, exports[name], ordinal))
    for name in sorted(set(exports) - set(wanted)):
        failures.append("%s is exported but not in pvn.def" % name)
    for failure in failures:
        print("FAILED:", failure)
    print("%s: %s, %d exports, %d names of pvn.def checked" % (dll, arch, len(exports), len(wanted)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
