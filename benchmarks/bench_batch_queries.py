#!/usr/bin/env python3
"""Batch point queries against scipy's cKDTree, on one thread and on every core.

Writes a mesh of --cells x --cells squares split into two triangles each (2
--cells^2 triangles) at UTM coordinates with the package, then times on
--points random points in its box, in one run:

  1. ``nearest(force=True)`` (``pointElemNearestMany``, the nearest element
     centre) on 1 thread vs ``cKDTree.query`` of the element centres with
     workers=1                                                      (target <= 0.5)
  2. the same on every core vs ``cKDTree.query(workers=-1)``         (target <= 0.7)
  3. ``locate`` (``pointElemMany``) on every core vs on 1 thread     (target >= 0.6 x cores)

The answers are checked equal first (the same element, or one at the same
distance). Usage: bench_batch_queries.py [--cells N] [--points N] [--repeat N]
"""
from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import pynexolt  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402


def triangle_mesh(n):
    xs, ys = np.meshgrid(np.arange(n + 1) * 10.0 + 500_000.0, np.arange(n + 1) * 10.0 + 6_000_000.0)
    node = np.arange((n + 1) ** 2).reshape(n + 1, n + 1)
    a, b, c, d = node[:-1, :-1].ravel(), node[:-1, 1:].ravel(), node[1:, 1:].ravel(), node[1:, :-1].ravel()
    tris = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)])
    return {"node_x": xs.ravel(), "node_y": ys.ravel(), "elements": tris}


def best(fn, repeat):
    fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cells", type=int, default=707)
    ap.add_argument("--points", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench_batch_") as tmp:
        mesh = triangle_mesh(args.cells)
        n = len(mesh["elements"])
        path = os.path.join(tmp, "mesh.emb")
        with pynexolt.create(path, mesh=mesh, items=[("h", "2-D")], start_time=0, timestep=60.0,
                             dz=[1.0], bathymetry=np.full(n, 5.0)) as w:
            w.write_record([np.zeros(n)])
        rf = pynexolt.open(path)
        rng = np.random.default_rng(1)
        x0, x1, y0, y1 = mesh["node_x"].min(), mesh["node_x"].max(), mesh["node_y"].min(), mesh["node_y"].max()
        x = x0 + rng.random(args.points) * (x1 - x0)
        y = y0 + rng.random(args.points) * (y1 - y0)
        cx, cy = rf.mesh.element_x, rf.mesh.element_y
        tree = cKDTree(np.column_stack([cx, cy]))
        cores = pynexolt.set_threads(None)
        print(f"{n} triangles, {args.points} random points, {cores} cores")

        ours = rf.nearest(x, y, force=True)
        dist, theirs = tree.query(np.column_stack([x, y]), workers=-1)
        differ = ours != theirs
        mine = np.hypot(cx[ours[differ]] - x[differ], cy[ours[differ]] - y[differ])
        assert np.allclose(mine, dist[differ], rtol=1e-12, atol=1e-9), "nearest centres differ"

        def timed_ours(threads, call):
            pynexolt.set_threads(threads)
            return best(call, args.repeat)

        t1 = timed_ours(1, lambda: rf.nearest(x, y, force=True))
        k1 = best(lambda: tree.query(np.column_stack([x, y]), workers=1), args.repeat)
        tn = timed_ours(None, lambda: rf.nearest(x, y, force=True))
        kn = best(lambda: tree.query(np.column_stack([x, y]), workers=-1), args.repeat)
        l1 = timed_ours(1, lambda: rf.locate(x, y))
        ln = timed_ours(None, lambda: rf.locate(x, y))
        print(f"nearest, 1 thread: {t1 * 1e3:.0f} ms vs cKDTree workers=1 {k1 * 1e3:.0f} ms, ratio {t1 / k1:.2f} "
              f"(target <= 0.5)")
        print(f"nearest, {cores} threads: {tn * 1e3:.0f} ms vs cKDTree workers=-1 {kn * 1e3:.0f} ms, "
              f"ratio {tn / kn:.2f} (target <= 0.7)")
        print(f"locate: 1 thread {l1 * 1e3:.0f} ms, {cores} threads {ln * 1e3:.0f} ms, speed-up {l1 / ln:.1f} "
              f"= {l1 / ln / cores:.2f} x cores (target >= 0.6 x cores)")
        rf.close()


if __name__ == "__main__":
    main()
