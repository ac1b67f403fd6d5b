#!/usr/bin/env python3
"""The xarray path against the package's own reads, on a 3-D item of about a
million cells.

Writes one file of --timesteps records with the package (the estuary mesh,
refined to about 10^6 cells), opens it once with the package and once with the
backend, and times in alternation:

  1. the time mean of salinity over every timestep: xarray with dask chunks of
     --chunk timesteps (``mean("time")`` as a user writes it, NaN skipped; the
     threaded scheduler and the synchronous one) vs the package's loop of
     ``ResultFile.read`` summed into one array                          (target <= 1.3)
  2. a one-cell series over every timestep: ``ds.salinity.isel(cell=c).values``
     on the backend opened without dask chunks vs ``ResultFile.timeseries``                                       (target <= 2)

Usage: bench_xarray_reads.py [--workdir DIR] [--timesteps N] [--chunk N] [--repeat N]
The library comes from $PYNEXOLT_LIBRARY; the file is deleted at the end.
"""
from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import pynexolt  # noqa: E402
import xarray as xr  # noqa: E402
from bench_xarray import compare  # noqa: E402
from pynexolt.sample import SAMPLE_LAYERS, estuary_bathymetry, estuary_mesh  # noqa: E402
from pynexolt.xarray_backend import PynexoltBackendEntrypoint as ENGINE  # noqa: E402


def write_file(path, n_t):
    mesh = estuary_mesh(1200, 128)
    with pynexolt.create(path, mesh=mesh, items=[("water_level", "2-D"), ("salinity", "3-D")],
                         start_time="2024-06-01", timestep=600.0, dz=SAMPLE_LAYERS,
                         bathymetry=estuary_bathymetry(mesh), projection="UTM32") as w:
        rng = np.random.default_rng(1)
        base = rng.random(w.n_cells) * 30.0
        for t in range(n_t):
            w.write_record([rng.random(w.n_elements), base + np.sin(t / 20.0)])
    return w.n_cells


def report(what, t_x, t_p, target):
    print(f"{what}: xarray {t_x * 1e3:.3f} ms, package {t_p * 1e3:.3f} ms, ratio {t_x / t_p:.2f} "
          f"(target <= {target})")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir")
    ap.add_argument("--timesteps", type=int, default=50)
    ap.add_argument("--chunk", type=int, default=10)
    ap.add_argument("--repeat", type=int, default=9)
    args = ap.parse_args()
    workdir = args.workdir or tempfile.mkdtemp(prefix="bench_xarray_reads_")
    path = os.path.join(workdir, "big.emb")
    try:
        n_cells = write_file(path, args.timesteps)
        print(f"file: {n_cells} cells x {args.timesteps} timesteps of salinity")
        rf = pynexolt.open(path)
        ds = xr.open_dataset(path, engine=ENGINE, chunks={"time": args.chunk})

        def package_mean():
            total = np.zeros(n_cells)
            for t in range(rf.n_timesteps):
                total += rf.read("salinity", t)
            return total / rf.n_timesteps

        def xarray_mean(scheduler=None):
            return ds.salinity.mean("time").compute(scheduler=scheduler).values

        np.testing.assert_allclose(xarray_mean(), package_mean(), rtol=1e-12)
        for scheduler in ("threads", "synchronous"):
            t_x, t_p = compare(lambda: xarray_mean(scheduler), package_mean, args.repeat)
            report(f"time mean, chunks of {args.chunk} timesteps, {scheduler} scheduler", t_x, t_p, 1.3)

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

        t_x, t_p = compare(xarray_series, package_series, args.repeat * 5)
        report(f"one-cell series of {args.timesteps} timesteps", t_x, t_p, 2)
        ds.close()
        rf.close()
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
