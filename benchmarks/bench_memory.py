#!/usr/bin/env python3
"""Memory a handle holds per element: after the open, and with every derived
table built (circumference, boundary rings, point-location caches, a section,
node stars and element sides).

For each size (elements of a triangle mesh, 10 layers) a file is written with
the package, then a fresh process opens it and reports its resident memory
(VmRSS) and peak (VmHWM) above what it held before the open, per element.

Usage: bench_memory.py [--sizes 100000,1000000,4000000]
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import pynexolt  # noqa: E402
from bench_batch_queries import triangle_mesh  # noqa: E402

CHILD = r"""
import sys, numpy as np
sys.path.insert(0, sys.argv[2])
import pynexolt

def status():
    fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return int(fields["VmRSS"].split()[0]) * 1024, int(fields["VmHWM"].split()[0]) * 1024

pynexolt._lib.lib()
rss0, _ = status()
rf = pynexolt.open(sys.argv[1])
rss1, peak1 = status()
x0, y0, x1, y1 = rf.mesh.bounds
rf.circumference(); rf.boundary()
rng = np.random.default_rng(0)
rf.locate(x0 + rng.random(1000) * (x1 - x0), y0 + rng.random(1000) * (y1 - y0))
rf.nearest(x0 + rng.random(1000) * (x1 - x0), y0 + rng.random(1000) * (y1 - y0), force=True)
rf.section([x0 + 0.1 * (x1 - x0), x0 + 0.9 * (x1 - x0)], [y0 + 0.5 * (y1 - y0)] * 2)
# The node stars and element sides (made by the library on first use), without
# the package's own copies of them.
rf.mesh.node_elements, rf.mesh.element_face_distance
for copy in ("_stars", "_sides", "node_offsets"):
    rf.mesh.__dict__.pop(copy, None)
rss2, peak2 = status()
print(rf.n_elements, rss1 - rss0, peak1 - rss0, rss2 - rss0, peak2 - rss0)
"""



def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="100000,1000000,4000000")
    args = ap.parse_args()
    print("| elements | held after open | peak during open | held with every derived table | peak |")
    print("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory(prefix="bench_memory_") as tmp:
        for size in (int(s) for s in args.sizes.split(",")):
            mesh = triangle_mesh(int(round((size / 2) ** 0.5)))  # squares split in two
            n = len(mesh["elements"])
            path = os.path.join(tmp, f"m{size}.emb")
            with pynexolt.create(path, mesh=mesh, items=[("h", "2-D")], start_time=0, timestep=60.0,
                                 dz=[1.0] * 10, bathymetry=np.full(n, 20.0)) as w:
                w.write_record([np.zeros(n)])
            out = subprocess.run([sys.executable, "-c", CHILD, path, os.path.join(HERE, "..", "python")],
                                 capture_output=True, text=True, check=True).stdout.split()
            elems, held, peak, held_all, peak_all = (int(v) for v in out)
            print(f"| {elems} | {held / elems:.0f} B | {peak / elems:.0f} B | {held_all / elems:.0f} B | "
                  f"{peak_all / elems:.0f} B |")
            os.remove(path)


if __name__ == "__main__":
    main()
