#!/usr/bin/env python3
"""Column aggregates and run statistics against the reads they rest on.

Writes a set of several files through the package (a square mesh of
--elements quadrilaterals, 10 layers, columns of 1 to 10 cells), then times:

  1. rf.depth_average(item, t)            vs one rf.read(item, t) (and the bare readItemData)
  2. the same with eta="water_level"      vs the same read
  3. rf.stats(None, item, "mean,max")     vs reading every record of the set once (rf.read,
                                           and the bare readItemData into one array)
  4. ds.nexolt.stats(item, "mean,max") through the xarray backend on a
     dask.distributed LocalCluster of 1, 2 and 4 worker processes (one thread each)

Each pair is timed in alternation, warm page cache, median of --repeat.

Usage: PYNEXOLT_LIBRARY=build/libpyNexolt.so PYTHONPATH=python \
       .venv/bin/python benchmarks/bench_aggregates.py [--elements N] [--timesteps T]
"""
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

DZ = np.array([3.0, 2.5, 2.0, 2.0, 1.5, 1.5, 1.0, 1.0, 0.75, 0.75])  # 16 m, bottom first


def square(n_side):
    xs, ys = np.meshgrid(np.arange(n_side + 1) * 50.0, np.arange(n_side + 1) * 50.0)
    node = np.arange((n_side + 1) ** 2).reshape(n_side + 1, n_side + 1)
    a, b = node[:-1, :-1], node[:-1, 1:]
    c, d = node[1:, 1:], node[1:, :-1]
    elements = np.stack([a, b, c, d], -1).reshape(-1, 4)
    return {"node_x": 500_000.0 + xs.ravel(), "node_y": 6_000_000.0 + ys.ravel(), "elements": elements}


def write_set(path, n_elements, n_t, per_file):
    n_side = int(round(np.sqrt(n_elements)))
    mesh = square(n_side)
    rng = np.random.default_rng(3)
    bathy = 0.5 + 16.0 * rng.random(n_side * n_side)
    items = [("water_level", "2-D"), ("salinity", "3-D")]
    with pynexolt.create(path, mesh=mesh, items=items, start_time="2024-06-01", timestep=600.0,
                         dz=DZ, bathymetry=bathy, projection="UTM32", max_timesteps_per_file=per_file) as w:
        base = 30.0 * rng.random(w.n_cells)
        eta = rng.uniform(-0.5, 0.5, w.n_elements)
        for t in range(n_t):
            w.write_record([eta * np.cos(t / 5.0), base + np.sin(t / 7.0)])
        return w.n_elements, w.n_cells


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def compare(a, b, repeat):
    ta, tb = [], []
    a(), b()  # warm-up
    for _ in range(repeat):
        ta.append(timed(a))
        tb.append(timed(b))
    return statistics.median(ta), statistics.median(tb)


def distributed_stats(path, n_workers, chunk, repeat):
    import xarray as xr
    from dask.distributed import Client, LocalCluster
    from pynexolt.xarray_backend import PynexoltBackendEntrypoint

    with LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster):
        with xr.open_dataset(path, engine=PynexoltBackendEntrypoint, chunks={"time": chunk}) as ds:
            lazy = ds.nexolt.stats(["salinity"], "mean,max")
            out = {}

            def run():
                out["values"] = lazy.compute()

            run()  # warm-up: workers open their handles
            seconds = statistics.median(timed(run) for _ in range(repeat))
    return seconds, out["values"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir", help="folder of the set, kept (and reused) afterwards")
    ap.add_argument("--elements", type=int, default=1_000_000)
    ap.add_argument("--timesteps", type=int, default=24)
    ap.add_argument("--per-file", type=int, default=8)
    ap.add_argument("--chunk", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--workers", default="1,2,4")
    args = ap.parse_args()
    os.environ["PYTHONPATH"] = os.pathsep.join([os.path.join(HERE, "..", "python"),
                                                os.environ.get("PYTHONPATH", "")])  # for the workers
    os.environ["PYNEXOLT_LIBRARY"] = str(_lib.lib().path)
    workdir = args.workdir or tempfile.mkdtemp(prefix="bench_aggregates_")
    os.makedirs(workdir, exist_ok=True)
    path = os.path.join(workdir, "set.emb")
    try:
        t0 = time.perf_counter()
        if args.workdir and os.path.exists(path):  # a set left by an earlier run with --workdir
            with pynexolt.open(path) as rf:
                n_elems, n_cells = rf.n_elements, rf.n_cells
        else:
            n_elems, n_cells = write_set(path, args.elements, args.timesteps, args.per_file)
        files = sorted(f for f in os.listdir(workdir) if f.endswith(".emb"))
        size = sum(os.path.getsize(os.path.join(workdir, f)) for f in files)
        print(f"set: {len(files)} files, {size / 1e9:.2f} GB, {args.timesteps} timesteps, {n_elems} elements, "
              f"{n_cells} cells, {len(DZ)} layers (written in {time.perf_counter() - t0:.1f} s)")

        with pynexolt.open(path) as rf:
            t = args.timesteps // 2
            it = rf.item("salinity")
            buf = np.empty(it.length)
            bare = lambda: rf._call("readItemData", it.index, t, _lib.ptr(buf))  # noqa: E731
            t_avg, t_read = compare(lambda: rf.depth_average("salinity", t), lambda: rf.read("salinity", t),
                                    args.repeat)
            t_eta, _ = compare(lambda: rf.depth_average("salinity", t, eta="water_level"), lambda: None,
                               args.repeat)
            _, t_bare = compare(lambda: None, bare, args.repeat)
            print(f"depth average {t_avg * 1e3:.1f} ms, with eta {t_eta * 1e3:.1f} ms; rf.read "
                  f"{t_read * 1e3:.1f} ms, bare readItemData {t_bare * 1e3:.1f} ms; ratios to rf.read "
                  f"{t_avg / t_read:.2f} / {t_eta / t_read:.2f}, to readItemData "
                  f"{t_avg / t_bare:.2f} / {t_eta / t_bare:.2f} (target <= 2)")

            def read_set():
                for k in range(rf.n_timesteps):
                    rf.read("salinity", k)

            def bare_set():
                for k in range(rf.n_timesteps):
                    rf._call("readItemData", it.index, k, _lib.ptr(buf))

            reps = max(3, args.repeat // 2)
            t_stats, t_set = compare(lambda: rf.stats(None, "salinity", "mean,max", progress=False), read_set,
                                     reps)
            _, t_bare_set = compare(lambda: None, bare_set, reps)
            print(f"stats mean+max {t_stats:.2f} s, reading the set once {t_set:.2f} s (rf.read), "
                  f"{t_bare_set:.2f} s (bare readItemData into one array); ratios {t_stats / t_set:.2f} / "
                  f"{t_stats / t_bare_set:.2f} (target <= 1.5)")
            streamed = rf.stats(None, "salinity", "mean,max", progress=False)

        times = {}
        for n in (int(w) for w in args.workers.split(",")):
            times[n], result = distributed_stats(path, n, args.chunk, reps)
            for name, values in streamed.items():
                np.testing.assert_allclose(result[name].values, values, rtol=1e-12)
            print(f"dask stats mean+max, {n} worker(s): {times[n]:.2f} s, speed-up "
                  f"{times[min(times)] / times[n]:.2f} (same numbers as rf.stats)")
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
