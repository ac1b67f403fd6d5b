#!/usr/bin/env python3
"""A track of 100k points against the work it cannot avoid.

On a result set with a jittered mesh of about 1M triangles, 10 layers and 100
timesteps (three files of a set), one 3-D item:

  peer: rf.locate of the track's points, plus rf.read of every record the
        track's times fall between (each once)
  ours: rf.track(times, x, y, items=...) with method "element" and "linear",
        at the surface and at a depth z

and, for information, Selection.mean over the whole set of a third of the mesh
against reading the selection's cells of every record.

The track runs across the mesh in a smooth meander over the whole time span,
so it touches every record. The point index and the node stars are built by
a warm-up call before timing, as the first query on a handle builds them.
Medians of --repeat interleaved rounds.

Usage: PYNEXOLT_LIBRARY=build/libpyNexolt.so PYTHONPATH=python \
       python3 benchmarks/bench_points.py [--timesteps 100] [--points 100000] [--workdir DIR]
"""
from __future__ import annotations

import argparse
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

import pynexolt
from bench_spatial import jittered_triangles  # the same 999,696 jittered triangles

SIZE = 20.0                  # metres per cell
ORIGIN = (400_000.0, 6_100_000.0)


def jittered_mesh(rng):
    x, y, _, tri = jittered_triangles(rng)
    # nodes as the file stores them (float32), so the mesh read back is the one written
    f32 = lambda v: v.astype(np.float32).astype(np.float64)  # noqa: E731
    return {"node_x": f32(ORIGIN[0] + SIZE * x), "node_y": f32(ORIGIN[1] + SIZE * y), "elements": tri}


def write_set(path, n_timesteps):
    rng = np.random.default_rng(5)
    mesh = jittered_mesh(rng)
    cx = mesh["node_x"][mesh["elements"]].mean(axis=1)
    cy = mesh["node_y"][mesh["elements"]].mean(axis=1)
    bed = 2.0 + 10.0 * (0.5 + 0.5 * np.sin(cx / 3000.0) * np.cos(cy / 2500.0))
    dz = np.full(10, 1.2)
    with pynexolt.create(path, mesh=mesh, items=[("water_level", "2-D"), ("salinity", "3-D")],
                         start_time="2024-06-01", timestep=1800, dz=dz, bathymetry=bed,
                         projection="UTM32", max_timesteps_per_file=40) as w:
        lay = w.layers
        base = 30.0 - lay.centre_depth[lay.cell_layer] * 0.5 + np.sin(w.mesh.element_x / 500.0)[lay.cell_element]
        eta = np.cos(w.mesh.element_y / 1000.0)
        for t in range(n_timesteps):
            w.write_record([eta * np.cos(t / 5.0), base + 0.01 * t])


def track_points(rf, n):
    m = rf.mesh
    x0, x1 = m.node_x.min(), m.node_x.max()
    y0, y1 = m.node_y.min(), m.node_y.max()
    s = np.linspace(0.0, 1.0, n)
    x = x0 + (x1 - x0) * (0.02 + 0.96 * s)
    y = y0 + (y1 - y0) * (0.5 + 0.4 * np.sin(6 * np.pi * s))
    span = (rf.n_timesteps - 1) * rf.timestep
    times = rf.times[0] + (s * span * 1e9).astype("timedelta64[ns]")
    return times, x, y


def peer(rf, times, x, y):
    t0 = time.perf_counter()
    rf.locate(x, y)
    frac = (times - rf.times[0]) / np.timedelta64(1, "s") / rf.timestep
    lo = np.floor(frac).astype(int)
    touched = np.unique(np.concatenate([lo, np.minimum(lo + 1, rf.n_timesteps - 1)]))
    for r in touched:
        rf.read("salinity", int(r))
    return time.perf_counter() - t0, touched.size


def ours(rf, times, x, y, method, z):
    t0 = time.perf_counter()
    frame = rf.track(times, x, y, z=z, method=method, items="salinity", progress=False)
    elapsed = time.perf_counter() - t0
    assert frame.salinity.notna().mean() > (0.99 if z is None else 0.5)
    return elapsed


def areas(rf, repeat):
    """Means over a selection of a third of the mesh, against reading its elements."""
    m = rf.mesh
    x0, y0, x1, y1 = m.bounds
    sel = rf.select(bbox=(x0 + 0.2 * (x1 - x0), y0 + 0.2 * (y1 - y0), x0 + 0.78 * (x1 - x0), y0 + 0.78 * (y1 - y0)))
    cases = [dict(weight="area"), dict(weight="volume"), dict(weight="volume", eta="water_level"),
             dict(weight="volume", per="layer")]
    reads, runs = [], {i: [] for i in range(len(cases))}
    for _ in range(repeat):
        t0 = time.perf_counter()
        for t in range(rf.n_timesteps):
            sel.read("salinity", t)
        reads.append(time.perf_counter() - t0)
        for i, kw in enumerate(cases):
            t0 = time.perf_counter()
            sel.mean("salinity", None, progress=False, **kw)
            runs[i].append(time.perf_counter() - t0)
    r = statistics.median(reads)
    print(f"\nselection of {sel.n_elements} elements ({sel.n_cells} cells), mean over {rf.n_timesteps} records")
    print("| case | time | reads of its cells | ratio |\n|---|---|---|---|")
    for i, kw in enumerate(cases):
        v = statistics.median(runs[i])
        text = ", ".join(f"{k}={val!r}" for k, val in kw.items())
        print(f"| mean, {text} | {v:.2f} s | {r:.2f} s | {v / r:.2f} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--timesteps", type=int, default=100)
    ap.add_argument("--points", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--workdir")
    args = ap.parse_args()
    work = args.workdir or tempfile.mkdtemp(prefix="bench_points_")
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "track.emb")
    try:
        t0 = time.perf_counter()
        write_set(path, args.timesteps)
        print(f"wrote the set in {time.perf_counter() - t0:.1f} s")
        with pynexolt.open(path) as rf:
            print(rf)
            times, x, y = track_points(rf, args.points)
            t0 = time.perf_counter()
            rf.locate(x[:10], y[:10])
            rf.track(times[:10], x[:10], y[:10], method="linear", items="salinity", progress=False)
            print(f"indexes and node stars built in {time.perf_counter() - t0:.2f} s")
            cases = [("element", None), ("element", 4.0), ("linear", None), ("linear", 4.0)]
            peers, runs = [], {c: [] for c in cases}
            for _ in range(args.repeat):
                elapsed, touched = peer(rf, times, x, y)
                peers.append(elapsed)
                for method, z in cases:
                    runs[(method, z)].append(ours(rf, times, x, y, method, z))
            p = statistics.median(peers)
            print(f"\n{args.points} points, {touched} records touched; medians of {args.repeat}")
            print("| case | time | locate + reads | ratio |\n|---|---|---|---|")
            for (method, z), values in runs.items():
                v = statistics.median(values)
                where = "surface" if z is None else f"z = {z:g} m"
                print(f"| track, {method}, {where} | {v:.2f} s | {p:.2f} s | {v / p:.2f} |")
            areas(rf, args.repeat)
    finally:
        if not args.workdir:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
