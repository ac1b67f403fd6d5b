#!/usr/bin/env python3
"""Cost of the xarray backend against the package's own calls, and dask scaling.

Writes a file set with the package (the built-in estuary mesh, refined), then times:

  1. opening the set with the backend (``xr.open_dataset(engine=...)``)
     vs ``pynexolt.open`` plus building the same coordinate arrays   (no target: reported as it is)
  2. a one-cell time series through xarray (``ds[item].isel(cell=c).values``)
     vs ``ResultFile.timeseries``                                     (target <= 1.5)
  3. the time mean of a 3-D item over the set, dask chunks of --chunk
     timesteps, on a LocalCluster of 2 worker processes vs 1           (target >= 1.6)

Usage: bench_xarray.py [--workdir DIR] [--timesteps N] [--per-file N] [--chunk N]
The library comes from $PYNEXOLT_LIBRARY (or the package's default); files go
to --workdir (default: a fresh directory in /tmp) and are deleted at the end.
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
from pynexolt import _lib  # noqa: E402
import xarray as xr  # noqa: E402
from pynexolt.sample import SAMPLE_LAYERS, estuary_bathymetry, estuary_mesh  # noqa: E402
from pynexolt.xarray_backend import PynexoltBackendEntrypoint as ENGINE  # noqa: E402


def median_time(fn, repeat):
    fn()  # warm-up
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def compare(fa, fb, repeat):
    """Medians of fa and fb, timed in alternation so that drift hits both alike."""
    fa(), fb()
    ta, tb = [], []
    for _ in range(repeat):
        for fn, out in ((fa, ta), (fb, tb)):
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
    return statistics.median(ta), statistics.median(tb)


def write_set(path, n_t, per_file):
    mesh = estuary_mesh(400, 50)
    bathy = estuary_bathymetry(mesh)
    items = [("water_level", "2-D"), ("salinity", "3-D"), ("temperature", "3-D")]
    with pynexolt.create(path, mesh=mesh, items=items, start_time="2024-06-01", timestep=600.0,
                         dz=SAMPLE_LAYERS, bathymetry=bathy, projection="UTM32",
                         max_timesteps_per_file=per_file) as w:
        rng = np.random.default_rng(1)
        base = rng.random(w.n_cells) * 30.0
        eta = rng.random(w.n_elements)
        for t in range(n_t):
            w.write_record([eta + t * 1e-3, base + np.sin(t / 20.0), 10.0 + base / 3.0 - t * 1e-3])
    return w.n_cells, w.n_elements


def open_and_coordinates(path):
    """What the backend needs before it can hand out a Dataset."""
    with pynexolt.open(path) as rf:
        m, lay = rf.mesh, rf.layers
        coords = [rf.times, m.node_x, m.node_y, m.element_x, m.element_y, m.elements,
                  lay.centre_depth, lay.dz, lay.bathymetry, lay.bottom_layer, lay.first_cell,
                  lay.cells_per_element, lay.cell_element, lay.cell_layer]
        _ = rf.items
        return coords


def open_backend(path, load_coordinates=False):
    ds = xr.open_dataset(path, engine=ENGINE)
    if load_coordinates:  # the tables the Dataset derives on first use
        for name in ds.coords:
            ds[name].values
    ds.close()


def distributed_mean(path, chunk, n_workers, repeat):
    from dask.distributed import Client, LocalCluster

    with LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster):
        with xr.open_dataset(path, engine=ENGINE, chunks={"time": chunk}) as ds:
            mean = ds.salinity.mean("time")
            result = {}

            def run():
                result["values"] = mean.compute().values

            seconds = median_time(run, repeat)
    return seconds, result["values"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir")
    ap.add_argument("--timesteps", type=int, default=1200)
    ap.add_argument("--per-file", type=int, default=320)
    ap.add_argument("--chunk", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=15)
    args = ap.parse_args()
    os.environ.setdefault("PYTHONPATH", os.path.join(HERE, "..", "python"))  # for the workers
    os.environ["PYNEXOLT_LIBRARY"] = str(_lib.lib().path)

    workdir = args.workdir or tempfile.mkdtemp(prefix="bench_xarray_")
    os.makedirs(workdir, exist_ok=True)
    path = os.path.join(workdir, "set.emb")
    try:
        t0 = time.perf_counter()
        n_cells, n_elems = write_set(path, args.timesteps, args.per_file)
        files = sorted(f for f in os.listdir(workdir) if f.endswith(".emb"))
        size = sum(os.path.getsize(os.path.join(workdir, f)) for f in files)
        print(f"set: {len(files)} files, {size / 1e9:.2f} GB, {args.timesteps} timesteps, "
              f"{n_elems} elements, {n_cells} cells (written in {time.perf_counter() - t0:.1f} s)")

        # 1. opening
        t_backend, t_package = compare(lambda: open_backend(path), lambda: open_and_coordinates(path),
                                       args.repeat * 3)
        t_loaded, _ = compare(lambda: open_backend(path, True), lambda: None, args.repeat * 3)
        t_open, _ = compare(lambda: pynexolt.open(path).close(), lambda: None, args.repeat * 3)
        print(f"open: backend {t_backend * 1e3:.1f} ms, pynexolt.open + coordinates "
              f"{t_package * 1e3:.1f} ms, ratio {t_backend / t_package:.2f}; "
              f"backend with every coordinate loaded {t_loaded * 1e3:.1f} ms; pynexolt.open alone "
              f"{t_open * 1e3:.1f} ms")

        # 2. one-cell series, different cells in turn
        rf = pynexolt.open(path, mask_missing=True)
        ds = xr.open_dataset(path, engine=ENGINE)
        cells = np.linspace(0, n_cells - 1, 25).astype(int)
        lay = rf.layers
        for c in cells:  # same values both ways
            e, layer = int(lay.cell_element[c]), int(lay.cell_layer[c])
            np.testing.assert_array_equal(ds.salinity.isel(cell=int(c)).values,
                                          rf.timeseries("salinity", e, layer))
        it = iter(range(10**9))

        def via_xarray():
            c = int(cells[next(it) % cells.size])
            ds.salinity.isel(cell=c).values

        def via_package():
            c = int(cells[next(it) % cells.size])
            rf.timeseries("salinity", int(lay.cell_element[c]), int(lay.cell_layer[c]))

        t_x, t_p = compare(via_xarray, via_package, args.repeat * 4)
        print(f"series of one cell, {args.timesteps} timesteps: xarray {t_x * 1e3:.2f} ms, "
              f"ResultFile.timeseries {t_p * 1e3:.2f} ms, ratio {t_x / t_p:.2f} (target <= 1.5)")
        ds.close()
        rf.close()

        # 3. distributed time mean
        repeat = max(3, args.repeat // 5)
        t1, m1 = distributed_mean(path, args.chunk, 1, repeat)
        t2, m2 = distributed_mean(path, args.chunk, 2, repeat)
        np.testing.assert_array_equal(m1, m2)
        with xr.open_dataset(path, engine=ENGINE, chunks={"time": args.chunk}) as d:
            np.testing.assert_array_equal(d.salinity.mean("time").compute(scheduler="synchronous").values, m1)
        print(f"time mean of salinity ({args.timesteps} x {n_cells} values, chunks of {args.chunk} "
              f"timesteps): 1 worker {t1:.2f} s, 2 workers {t2:.2f} s, speed-up {t1 / t2:.2f} "
              f"(target >= 1.6)")
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
