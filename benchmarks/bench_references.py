#!/usr/bin/env python3
"""Zarr references against the package's engine, on a 3-D item of about a
million cells (the estuary mesh refined), --timesteps records in files of
--per-file, all on the local disk (warm page cache):

  1. making the references (``pynexolt.references``) and their size;
  2. opening: ``xr.open_dataset("reference://", engine="zarr", ...)`` vs
     ``xr.open_dataset(path, engine=ENGINE)``;
  3. the time mean of salinity over every timestep, dask chunks of --chunk
     timesteps, the threaded scheduler: through the references vs the engine
                                                                     (target <= 1.5)
  4. one record (``isel(time=-1).values``) without dask: the same pair.

Each pair is timed in alternation, --repeat times, and the medians shown.

Usage: bench_references.py [--workdir DIR] [--timesteps N] [--per-file N] [--chunk N] [--repeat N]
The library comes from $PYNEXOLT_LIBRARY; the files are deleted at the end.
"""
from __future__ import annotations

import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import pynexolt  # noqa: E402
import xarray as xr  # noqa: E402
from bench_xarray import compare  # noqa: E402
from bench_xarray_reads import write_file  # noqa: E402
from pynexolt.xarray_backend import PynexoltBackendEntrypoint as ENGINE  # noqa: E402

TARGET = 1.5


def by_references(refs, chunks=None):
    return xr.open_dataset("reference://", engine="zarr", chunks=chunks, backend_kwargs={
        "consolidated": False, "storage_options": {"fo": refs, "remote_protocol": "file"}})


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--workdir", default=None)
    p.add_argument("--timesteps", type=int, default=50)
    p.add_argument("--per-file", type=int, default=20)
    p.add_argument("--chunk", type=int, default=10)
    p.add_argument("--repeat", type=int, default=5)
    args = p.parse_args()
    work = tempfile.mkdtemp(dir=args.workdir)
    try:
        path = os.path.join(work, "run.emb")
        n_cells = write_file(path, args.timesteps, args.per_file)
        t0 = time.perf_counter()
        refs = pynexolt.references(path, os.path.join(work, "refs.json"))
        made = time.perf_counter() - t0
        print(f"{n_cells} cells, {args.timesteps} timesteps in files of {args.per_file}")
        print(f"references made in {made * 1000:.0f} ms, {os.path.getsize(refs) / 1e6:.1f} MB of JSON")

        opened = compare(lambda: by_references(refs).close(),
                         lambda: xr.open_dataset(path, engine=ENGINE).close(), args.repeat)
        chunks = {"time": args.chunk}
        a, b = by_references(refs, chunks), xr.open_dataset(path, engine=ENGINE, chunks=chunks)
        np.testing.assert_allclose(a.salinity.mean("time").values, b.salinity.mean("time").values, rtol=1e-6)
        mean = compare(lambda: a.salinity.mean("time").compute(scheduler="threads"),
                       lambda: b.salinity.mean("time").compute(scheduler="threads"), args.repeat)
        a.close(), b.close()
        a, b = by_references(refs), xr.open_dataset(path, engine=ENGINE)
        np.testing.assert_array_equal(a.salinity.isel(time=-1).values, b.salinity.isel(time=-1).values)
        record = compare(lambda: a.salinity.isel(time=-1).values, lambda: b.salinity.isel(time=-1).values,
                         args.repeat)
        a.close(), b.close()
        print(f"{'measure':<46} {'references':>11} {'engine':>9} {'ratio':>7}  target")
        for name, (ra, rb), target in (("open", opened, None),
                                       (f"time mean, chunks of {args.chunk} timesteps, threads", mean, TARGET),
                                       ("one record, no dask", record, None)):
            goal = f"<= {target}" if target else ""
            print(f"{name:<46} {ra * 1000:>8.1f} ms {rb * 1000:>6.1f} ms {ra / rb:>7.2f}  {goal}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
