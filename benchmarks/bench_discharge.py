#!/usr/bin/env python3
"""The discharge series through a section against reading the velocity
items' section cells alone.

Writes one file with the package: a grid of --nx x --nx quadrilaterals (100 m
cells, 10^6 by default), 10 layers everywhere, items u and v (3-D), --timesteps
records. Cuts a zig-zag section of 50 vertices across it and times, in
alternation on the same handle:

  1. ``Section.discharge("u", "v")`` over every timestep (the series)
  2. ``Section.read("u", t)`` and ``Section.read("v", t)`` for every timestep
     (the section cells of both items, nothing computed)          (target <= 2)

Usage: bench_discharge.py [--workdir DIR] [--nx N] [--timesteps N] [--repeat N]
The library comes from $PYNEXOLT_LIBRARY; the file is deleted at the end.
"""
from __future__ import annotations

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import pynexolt  # noqa: E402

DZ = np.array([3.0, 3.0, 2.5, 2.0, 2.0, 1.5, 1.5, 1.0, 1.0, 1.0])


def grid(nx):
    i, j = np.meshgrid(np.arange(nx + 1), np.arange(nx + 1))
    x, y = 500_000.0 + i.ravel() * 100.0, 6_000_000.0 + j.ravel() * 100.0
    ei, ej = np.meshgrid(np.arange(nx), np.arange(nx))
    n0 = (ej * (nx + 1) + ei).ravel()
    elements = np.stack([n0, n0 + 1, n0 + nx + 2, n0 + nx + 1], axis=1).astype(np.int32)
    return {"node_x": x, "node_y": y, "elements": elements}


def write_file(path, nx, n_t):
    mesh = grid(nx)
    n = nx * nx
    with pynexolt.create(path, mesh=mesh, items=["u", "v"], start_time="2024-06-01", timestep=600.0,
                         dz=DZ, bathymetry=np.full(n, 19.0), projection="UTM32") as w:
        rng = np.random.default_rng(1)
        base = rng.random(w.n_cells)
        for t in range(n_t):
            w.write_record([base * np.cos(t / 10.0), base * np.sin(t / 10.0)])
        return w.n_cells


def zigzag(nx, vertices=50):
    side = nx * 100.0
    s = np.linspace(0.02, 0.98, vertices)
    xs = 500_000.0 + s * side
    ys = 6_000_000.0 + side * (0.5 + 0.3 * np.where(np.arange(vertices) % 2, 1, -1) * np.sin(np.pi * s))
    return xs, ys


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir")
    ap.add_argument("--nx", type=int, default=1000)
    ap.add_argument("--timesteps", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="nx-discharge-", dir=args.workdir)
    try:
        path = os.path.join(folder, "run.emb")
        t0 = time.perf_counter()
        cells = write_file(path, args.nx, args.timesteps)
        files = os.listdir(folder)  # the set continues in run^1.emb, ... near 2 GB
        size = sum(os.path.getsize(os.path.join(folder, f)) for f in files)
        print(f"wrote {args.nx * args.nx} elements, {cells} cells, {args.timesteps} timesteps "
              f"({len(files)} files, {size / 1e9:.2f} GB) in {time.perf_counter() - t0:.0f} s")
        with pynexolt.open(path) as rf:
            s = rf.section(*zigzag(args.nx))
            print(f"section: {s.xs.size} vertices, {s.n_pieces} pieces, {s.mesh().n_elements} section cells")

            def reads():
                for t in range(rf.n_timesteps):
                    s.read("u", t)
                    s.read("v", t)

            def series():
                return s.discharge("u", "v")

            q = series()  # warms the page cache and checks the result
            u = np.array([s.read("u", t) for t in range(rf.n_timesteps)])
            assert np.isfinite(q.values).all() and q.sizes["time"] == rf.n_timesteps and u.size
            t_read, t_series = [], []
            for _ in range(args.repeat):
                for fn, out in ((reads, t_read), (series, t_series)):
                    t0 = time.perf_counter()
                    fn()
                    out.append(time.perf_counter() - t0)
            r, d = statistics.median(t_read), statistics.median(t_series)
            print(f"reads of u and v on the section cells: {r:.2f} s; discharge series: {d:.2f} s; "
                  f"ratio {d / r:.2f} (target <= 2); medians of {args.repeat}, load average "
                  f"{os.getloadavg()[0]:.1f}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
