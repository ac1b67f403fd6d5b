#!/usr/bin/env python3
"""The xarray path against the package's own reads, on a 3-D item of about a
million cells, optionally before/after: the same figures for an earlier
checkout (--before DIR: its python/ and build/libpyNexolt.so) in the same run.

Writes the salinity of the estuary mesh (refined to about 10^6 cells) with the
package, --timesteps records, once as one file and once as a set of --files
files, then, for each side (before, this checkout), times in alternation:

  1. the time mean of salinity over every timestep: xarray with dask chunks of
     --chunk timesteps (``mean("time")`` as a user writes it, NaN skipped; the
     threaded scheduler and the synchronous one) vs the package's loop of
     ``ResultFile.read`` summed into one array                          (target <= 1.3)
  2. the same mean with chunks of --chunk timesteps and --cell-chunk cells,
     the threaded scheduler                                              (target <= 1.3)
  3. a one-cell series over every timestep: ``ds.salinity.isel(cell=c).values``
     on the backend opened without dask chunks vs ``ResultFile.timeseries``     (target <= 2)
  4. every record of the set in one ``ResultFile.read_block``: 1 thread
     vs all (``set_threads``)

Each side runs twice, in the order before, now, now, before; a figure is the
better of its side's two runs.

Usage: bench_xarray_reads.py [--workdir DIR] [--timesteps N] [--files N] [--chunk N]
                             [--cell-chunk N] [--repeat N] [--before DIR]
The library comes from $PYNEXOLT_LIBRARY; the files are deleted at the end.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# The package measured: this checkout's, or the one a --before run names.
sys.path.insert(0, os.environ.get("BENCH_PACKAGE", os.path.join(HERE, "..", "python")))

import pynexolt  # noqa: E402
import xarray as xr  # noqa: E402
from bench_xarray import compare  # noqa: E402
from pynexolt.sample import SAMPLE_LAYERS, estuary_bathymetry, estuary_mesh  # noqa: E402
from pynexolt.xarray_backend import PynexoltBackendEntrypoint as ENGINE  # noqa: E402

TARGETS = {"mean_threads": 1.3, "mean_sync": 1.3, "mean_cells": 1.3, "series": 2}


def write_file(path, n_t, per_file=None):
    mesh = estuary_mesh(1200, 128)
    with pynexolt.create(path, mesh=mesh, items=[("water_level", "2-D"), ("salinity", "3-D")],
                         start_time="2024-06-01", timestep=600.0, dz=SAMPLE_LAYERS,
                         bathymetry=estuary_bathymetry(mesh), projection="UTM32",
                         max_timesteps_per_file=per_file) as w:
        rng = np.random.default_rng(1)
        base = rng.random(w.n_cells) * 30.0
        for t in range(n_t):
            w.write_record([rng.random(w.n_elements), base + np.sin(t / 20.0)])
    return w.n_cells


def measure(path, set_path, args):
    """The figures of the package on the path (seconds, medians)."""
    rf = pynexolt.open(path)
    n_cells = rf.item("salinity").length
    fig = {}

    def package_mean():
        total = np.zeros(n_cells)
        for t in range(rf.n_timesteps):
            total += rf.read("salinity", t)
        return total / rf.n_timesteps

    want = package_mean()
    for key, chunks, scheduler in [("mean_threads", {"time": args.chunk}, "threads"),
                                   ("mean_sync", {"time": args.chunk}, "synchronous"),
                                   ("mean_cells", {"time": args.chunk, "cell": args.cell_chunk}, "threads")]:
        ds = xr.open_dataset(path, engine=ENGINE, chunks=chunks)

        def xarray_mean():
            return ds.salinity.mean("time").compute(scheduler=scheduler).values

        # float32 items (as the file stores them) are summed in float32 by numpy
        np.testing.assert_allclose(xarray_mean(), want, rtol=1e-12 if ds.salinity.dtype == np.float64 else 1e-6)
        fig[key] = compare(xarray_mean, package_mean, args.repeat)
        ds.close()

    ds = xr.open_dataset(path, engine=ENGINE)  # lazy, without dask: as a series is read
    lay = rf.layers
    cells = np.linspace(0, n_cells - 1, 25).astype(int)
    for c in cells[:3]:
        np.testing.assert_array_equal(ds.salinity.isel(cell=int(c)).values,
                                      rf.timeseries("salinity", int(lay.cell_element[c]), int(lay.cell_layer[c])))
    it = iter(range(10**9))

    def xarray_series():
        ds.salinity.isel(cell=int(cells[next(it) % cells.size])).values

    def package_series():
        c = int(cells[next(it) % cells.size])
        rf.timeseries("salinity", int(lay.cell_element[c]), int(lay.cell_layer[c]))

    fig["series"] = compare(xarray_series, package_series, args.repeat * 5)
    ds.close()
    rf.close()

    with pynexolt.open(set_path) as rs:
        out = np.empty((rs.n_timesteps, n_cells))

        def block(threads):
            def run():
                pynexolt.set_threads(threads)
                rs.read_block("salinity", out=out)
            return run

        block(1)()
        want = out.copy()
        block(None)()
        assert np.array_equal(out, want)
        fig["set_block"] = compare(block(1), block(None), args.repeat)
        pynexolt.set_threads(None)
    return fig


def run_side(args, path, set_path, package=None, library=None):
    env = dict(os.environ)
    if package:
        env["BENCH_PACKAGE"] = package
    if library:
        env["PYNEXOLT_LIBRARY"] = library
    cmd = [sys.executable, os.path.abspath(__file__), "--measure", path, set_path, "--chunk", str(args.chunk),
           "--cell-chunk", str(args.cell_chunk), "--repeat", str(args.repeat)]
    return json.loads(subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir")
    ap.add_argument("--timesteps", type=int, default=50)
    ap.add_argument("--files", type=int, default=4)
    ap.add_argument("--chunk", type=int, default=10)
    ap.add_argument("--cell-chunk", type=int, default=131072)
    ap.add_argument("--repeat", type=int, default=9)
    ap.add_argument("--before", metavar="DIR", help="an earlier checkout with its build, measured in the same run")
    ap.add_argument("--measure", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.measure:
        print(json.dumps(measure(*args.measure, args)))
        return
    workdir = args.workdir or tempfile.mkdtemp(prefix="bench_xarray_reads_")
    path = os.path.join(workdir, "big.emb")
    set_path = os.path.join(workdir, "set.emb")
    try:
        n_cells = write_file(path, args.timesteps)
        write_file(set_path, args.timesteps, -(-args.timesteps // args.files))
        print(f"file: {n_cells} cells x {args.timesteps} timesteps of salinity; the set: the same in "
              f"{args.files} files; load average {os.getloadavg()[0]:.1f}")
        # Sides in the order before, now, now, before, so that a load that drifts
        # hits both alike; each figure is the better of a side's two runs.
        runs = {"now": lambda: run_side(args, path, set_path)}
        if args.before:
            runs["before"] = lambda: run_side(args, path, set_path, os.path.join(args.before, "python"),
                                              os.path.join(args.before, "build", "libpyNexolt.so"))
        order = ["before", "now", "now", "before"] if args.before else ["now", "now"]
        results = {side: [] for side in runs}
        for side in order:
            results[side].append(runs[side]())
        sides = {side: {key: min((r[key] for r in rs), key=lambda v: v[0] / v[1] if key != "set_block" else v[1])
                        for key in rs[0]}
                 for side, rs in sorted(results.items(), key=lambda kv: kv[0] != "before")}
        rows = [("mean_threads", f"time mean, chunks of {args.chunk} timesteps, threaded scheduler"),
                ("mean_sync", f"time mean, chunks of {args.chunk} timesteps, synchronous scheduler"),
                ("mean_cells", f"time mean, chunks of {args.chunk} timesteps x {args.cell_chunk} cells, threaded"),
                ("series", f"one-cell series of {args.timesteps} timesteps")]
        for key, what in rows:
            print(f"{what} (xarray / package, target <= {TARGETS[key]}):")
            for side, fig in sides.items():
                t_x, t_p = fig[key]
                unit, scale = ("us", 1e6) if key == "series" else ("ms", 1e3)
                print(f"  {side:6s} {t_x / t_p:5.2f} ({t_x * scale:.0f} / {t_p * scale:.0f} {unit})")
        print(f"read_block of the {args.files}-file set, 1 thread / all threads:")
        for side, fig in sides.items():
            t1, tn = fig["set_block"]
            print(f"  {side:6s} speed-up {t1 / tn:.2f} ({t1 * 1e3:.0f} / {tn * 1e3:.0f} ms)")
        print(f"load average at the end {os.getloadavg()[0]:.1f}")
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
