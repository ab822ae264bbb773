#!/usr/bin/env python3
"""The Python binding's group read of 10,000 float items against the same
group read called straight through the library, measured in one run: the
binding's overhead on the read path is a constant (two calls), not a cost
per item. Also reports what taking every value out costs per item.

    PVN_LIBRARY=build/lib/libpvn.so.1 python3 bench/python_group_read.py
"""
import os
import sys
import tempfile
import time

BLOCKS = 10000
ROUNDS = 50

work = tempfile.mkdtemp(prefix="pvn-python-bench-")
with open(os.path.join(work, "plant.pdb"), "w") as f:
    f.write("[types.AI]\nentries = 32767\n")
    for i in range(BLOCKS):
        f.write(f'[[block]]\ntag = "FT{100000 + i}"\ntype = "AI"\n')
with open(os.path.join(work, "pvn.toml"), "w") as f:
    f.write('[node]\nname = "BENCH"\n[nodes.BENCH]\nlocal = true\ndatabase = "plant.pdb"\n')
os.environ["PVN_CONFIG"] = os.path.join(work, "pvn.toml")
if os.environ.get("PVN_LIBRARY"):
    os.environ["PVN_LIBRARY"] = os.path.abspath(os.environ["PVN_LIBRARY"])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import pvn  # noqa: E402
from pvn._lib import lib  # noqa: E402


def best(fn):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


with pvn.Group(1) as g:
    items = [g.add(f"BENCH:FT{100000 + (i * 7919) % BLOCKS}.F_CV") for i in range(BLOCKS)]
    g.read()
    assert all(item.status == 0 for item in items)
    handle = g._group

    def direct():
        lib.pvn_read(handle)
        lib.pvn_wait(handle)

    binding = best(g.read)
    library = best(direct)
    values = best(g.values)

print(f"group read of {BLOCKS} items, best of {ROUNDS}:")
print(f"  library (pvn_read + pvn_wait) {library * 1e3:8.3f} ms")
print(f"  binding (Group.read)          {binding * 1e3:8.3f} ms  ratio {binding / library:.3f}")
print(f"  every value out (Group.values) {values * 1e3:7.3f} ms  {values / BLOCKS * 1e9:.0f} ns per item")
