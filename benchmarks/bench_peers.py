#!/usr/bin/env python3
"""The xarray path and the reads against the tools users would pick instead,
on one set and its NetCDF and Zarr copies made by the package.

Writes with the package a grid of --nx x --nx quadrilaterals (1 000 000 by
default, 100 m cells, UTM), 10 layers in every column (10 000 000 cells) and
--timesteps records (50) of a 3-D item ``salinity`` (about 1 % of the cells
hold the missing marker in each record) and a 2-D item ``water_level``;
converts it with ``pynexolt convert`` to NetCDF and to Zarr; checks that the
engine, the netcdf4 engine and the Zarr store give the same values at every
timestep; then prints each goal's two times and their ratio, and the machine's
load before and after:

  1. ``xr.open_dataset(..., chunks={"time": 1}).salinity.mean("time")``:
     the engine on the set vs the netcdf4 engine on the NetCDF copy, each run
     in a fresh process of its own, one at a time, time and peak memory
     (``ru_maxrss``); medians of --rounds, alternating      (time <= 0.8x, peak <= 1x)
  2. open + a surface map, ``isel(time=t, layer=-1)`` with ``layers=True``,
     vs netcdf4 (in one process, alternating, median)       (<= 1x)
  3. open + a one-cell series, ``isel(layer=l, element=e)``, vs netcdf4  (<= 0.5x)
  4. ``ResultFile.read`` of a whole record vs ``numpy.fromfile`` +
     ``astype(float64)`` of the same bytes (and ``dtype=float32`` vs
     ``fromfile`` alone, for information)                   (<= 1x)
  5. ``ResultFile.read_block`` of --block records into a caller's float64
     array vs the in-memory float32 -> float64 copy of the same values into it
                                                            (speed >= 0.9x)

Usage: bench_peers.py [--workdir DIR] [--nx N] [--timesteps N] [--rounds N] [--block N]
                      [--keep] [--reuse DIR]
The library comes from $PYNEXOLT_LIBRARY; the files (about 7 GB, in a fresh
folder inside --workdir, /tmp by default) are deleted at the end unless --keep;
--reuse measures again in a folder a --keep run left.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(HERE, "..", "python")
sys.path.insert(0, PACKAGE)

import pynexolt  # noqa: E402
import xarray as xr  # noqa: E402
from pynexolt.xarray_backend import PynexoltBackendEntrypoint as ENGINE  # noqa: E402

DZ = np.full(10, 1.5)
CELL_CHUNK = 1 << 22  # cells of a chunk in the row that also chunks along the cells (16 MB of float32)
GOALS = {"mean": ("<=", 0.8), "mean_peak": ("<=", 1.0), "surface": ("<=", 1.0), "series": ("<=", 0.5),
         "read": ("<=", 1.0), "block": (">=", 0.9)}


def grid(nx):
    i, j = np.meshgrid(np.arange(nx + 1), np.arange(nx + 1))
    x, y = 500_000.0 + i.ravel() * 100.0, 6_000_000.0 + j.ravel() * 100.0
    ei, ej = np.meshgrid(np.arange(nx), np.arange(nx))
    n0 = (ej * (nx + 1) + ei).ravel()
    elements = np.stack([n0, n0 + 1, n0 + nx + 2, n0 + nx + 1], axis=1).astype(np.int32)
    return {"node_x": x, "node_y": y, "elements": elements}


def write_set(path, nx, n_t):
    mesh = grid(nx)
    with pynexolt.create(path, mesh=mesh, items=[("water_level", "2-D"), ("salinity", "3-D")],
                         start_time="2024-06-01", timestep=600.0, dz=DZ, bathymetry=np.full(nx * nx, 19.0),
                         projection="UTM32") as w:
        rng = np.random.default_rng(1)
        base = (rng.random(w.n_cells) * 30.0).astype(np.float32)
        for t in range(n_t):
            salt = base + np.float32(np.sin(t / 7.0))
            salt[rng.random(w.n_cells) < 0.01] = pynexolt.MISSING
            w.write_record([np.full(w.n_elements, 0.1 * t), salt])


def convert(src, dst):
    env = dict(os.environ, PYTHONPATH=PACKAGE)
    subprocess.run([sys.executable, "-m", "pynexolt", "convert", src, dst], check=True, env=env,
                   stdout=subprocess.DEVNULL)


def check_stores(emb, nc, zarr_path):
    """Every timestep of salinity equal (NaN where missing) in the three stores."""
    ours = xr.open_dataset(emb, engine=ENGINE, layers=True)
    ncd = xr.open_dataset(nc, engine="netcdf4")
    zar = xr.open_zarr(zarr_path)
    assert ours.salinity.dtype == np.float32 and ours.salinity.shape == ncd.salinity.shape
    for t in range(ours.sizes["time"]):
        a = ours.salinity.isel(time=t).values
        np.testing.assert_array_equal(a, ncd.salinity.isel(time=t).values)
        np.testing.assert_array_equal(a, zar.salinity.isel(time=t).values)
    np.testing.assert_array_equal(ours.water_level.values, ncd.water_level.values)
    for ds in (ours, ncd, zar):
        ds.close()


MEAN = r"""
import json, resource, sys, time
import numpy as np, xarray as xr
path, engine, out = sys.argv[1], sys.argv[2], sys.argv[3]
if engine == "pynexolt":
    from pynexolt.xarray_backend import PynexoltBackendEntrypoint as engine
t0 = time.perf_counter()
chunks = {{"time": 1, "cell": int(sys.argv[5])}} if len(sys.argv) > 5 else {{"time": 1}}
ds = xr.open_dataset(path, chunks=chunks, engine=engine, **({{"layers": True}} if sys.argv[4] == "1" else {{}}))
t1 = time.perf_counter()
opened_kb = int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize() // 1024
mean = ds.salinity.mean("time").values
seconds = time.perf_counter() - t0
opened = t1 - t0
if out != "-":
    np.save(out, mean)
print(json.dumps({{"seconds": seconds, "open": opened, "opened_kb": opened_kb, "peak_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}}))
"""


def warm(folder):
    """Every file of the stores read once, so that no run reads from the disk."""
    for root, _, names in os.walk(folder):
        for name in names:
            if not name.endswith(".npy"):
                with open(os.path.join(root, name), "rb") as f:
                    while f.read(64 << 20):
                        pass


def run_mean(path, engine, out="-", layers=False, cells=None):
    env = dict(os.environ, PYTHONPATH=PACKAGE)
    extra = [] if cells is None else [str(cells)]
    done = subprocess.run([sys.executable, "-c", MEAN.format(), path, engine, out, str(int(layers))] + extra,
                          check=True, env=env, capture_output=True, text=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def timed(fn, n):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return times


def alternate(a, b, n):
    ta, tb = [], []
    for k in range(n):
        for fn, acc in ((a, ta), (b, tb)) if k % 2 == 0 else ((b, tb), (a, ta)):
            acc.extend(timed(fn, 1))
    return statistics.median(ta), statistics.median(tb)


def report(rows):
    print()
    print("| goal | pyNexolt | peer | ratio | goal |")
    print("|---|---|---|---|---|")
    for key, label, ours, peer, ratio, unit in rows:
        op, limit = GOALS.get(key, ("", None))
        met = "" if limit is None else (" met" if (ratio <= limit if op == "<=" else ratio >= limit) else " MISSED")
        aim = "" if limit is None else f"{op} {limit}{met}"
        print(f"| {label} | {ours:.4g} {unit} | {peer:.4g} {unit} | {ratio:.3f} | {aim} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir", default="/tmp")
    ap.add_argument("--nx", type=int, default=1000)
    ap.add_argument("--timesteps", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--block", type=int, default=5)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--reuse", help="a folder a --keep run left: its set and copies, not written again")
    args = ap.parse_args()
    print("load average at the start:", " ".join(f"{v:.2f}" for v in os.getloadavg()), "on", os.cpu_count(), "cores")
    if args.workdir and not args.reuse:
        os.makedirs(args.workdir, exist_ok=True)
    folder = args.reuse or tempfile.mkdtemp(prefix="nx-peers-", dir=args.workdir)
    try:
        emb, nc, zr = (os.path.join(folder, f"run.{ext}") for ext in ("emb", "nc", "zarr"))
        if not args.reuse:
            t0 = time.perf_counter()
            write_set(emb, args.nx, args.timesteps)
            t1 = time.perf_counter()
            convert(emb, nc)
            t2 = time.perf_counter()
            convert(emb, zr)
            t3 = time.perf_counter()
            print(f"written in {t1 - t0:.1f} s; converted to NetCDF in {t2 - t1:.1f} s, to Zarr in {t3 - t2:.1f} s")
        check_stores(emb, nc, zr)
        print("the engine, netcdf4 and Zarr give the same values at every timestep")
        rows = []

        # 1. the time mean, each run in a process of its own, one at a time
        ours_mean, nc_mean = os.path.join(folder, "ours.npy"), os.path.join(folder, "nc.npy")
        mine, peer, layered, split = [], [], [], []
        for k in range(args.rounds):
            warm(folder)
            order = [("pynexolt", emb, mine, ours_mean, False, None), ("netcdf4", nc, peer, nc_mean, False, None),
                     ("pynexolt", emb, layered, "-", True, None), ("pynexolt", emb, split, "-", False, CELL_CHUNK)]
            for engine, path, acc, out, lay, cells in order if k % 2 == 0 else order[::-1]:
                acc.append(run_mean(path, engine, out if k == 0 else "-", lay, cells))
        with pynexolt.open(emb) as rf:
            lay = rf.layers
            placed = np.full((rf.n_layers, rf.n_elements), np.nan, dtype=np.float32)
            placed[lay.cell_layer, lay.cell_element] = np.load(ours_mean)
        np.testing.assert_array_equal(placed, np.load(nc_mean))
        zarr_run = run_mean(zr, "zarr")
        s_ours = statistics.median(r["seconds"] for r in mine)
        s_peer = statistics.median(r["seconds"] for r in peer)
        p_ours = statistics.median(r["peak_kb"] for r in mine) / 2**20
        p_peer = statistics.median(r["peak_kb"] for r in peer) / 2**20
        rows.append(("mean_open", "open + time mean, chunks of 1 timestep (fresh process), for information",
                     s_ours, s_peer, s_ours / s_peer, "s"))
        o_ours = statistics.median(r["seconds"] - r["open"] for r in mine)
        o_peer = statistics.median(r["seconds"] - r["open"] for r in peer)
        rows.append(("mean", "time mean, chunks of 1 timestep (fresh process; the open apart)", o_ours, o_peer,
                     o_ours / o_peer, "s"))
        l_alone = statistics.median(r["seconds"] - r["open"] for r in layered)
        rows.append(("mean_layers", "the same with layers=True (the NetCDF copy's layout), without the open",
                     l_alone, o_peer, l_alone / o_peer, "s"))
        x_alone = statistics.median(r["seconds"] - r["open"] for r in split)
        x_peak = statistics.median(r["peak_kb"] for r in split) / 2**20
        rows.append(("mean_split", f'the same with chunks={{"time": 1, "cell": {CELL_CHUNK}}}, for information',
                     x_alone, o_peer, x_alone / o_peer, "s"))
        rows.append(("mean_split_peak", "its peak memory, for information", x_peak,
                     statistics.median(r["peak_kb"] for r in peer) / 2**20,
                     x_peak / (statistics.median(r["peak_kb"] for r in peer) / 2**20), "GB"))
        rows.append(("mean_peak", "the same, peak memory (median of the runs' ru_maxrss)", p_ours, p_peer,
                     p_ours / p_peer, "GB"))
        b_ours = statistics.median(r["opened_kb"] for r in mine) / 2**20
        b_peer = statistics.median(r["opened_kb"] for r in peer) / 2**20
        rows.append(("mean_base", "the same, memory after the open (the engine's handle holds the built mesh)",
                     b_ours, b_peer, b_ours / b_peer, "GB"))
        rows.append(("mean_rise", "the same, peak less the memory after the open", p_ours - b_ours, p_peer - b_peer,
                     (p_ours - b_ours) / (p_peer - b_peer), "GB"))
        rows.append(("zarr", "open + time mean against the Zarr copy (zarr engine), for information", s_ours,
                     zarr_run["seconds"], s_ours / zarr_run["seconds"], "s"))
        print("time means equal (the engine's cells placed by layer and element against netcdf4)")

        # 2. and 3. open + a surface map, open + a one-cell series, in this process
        rng = np.random.default_rng(2)
        n_el = args.nx * args.nx
        ts = iter(rng.integers(0, args.timesteps, 10_000))
        es = iter(rng.integers(0, n_el, 10_000))

        def surface(path, engine, **kw):
            def run():
                ds = xr.open_dataset(path, engine=engine, **kw)
                ds.salinity.isel(time=next(ts), layer=-1).values
            return run

        def series(path, engine, **kw):
            def run():
                ds = xr.open_dataset(path, engine=engine, **kw)
                ds.salinity.isel(layer=5, element=next(es)).values
            return run

        a = xr.open_dataset(emb, engine=ENGINE, layers=True).salinity.isel(time=3, layer=-1).values
        b = xr.open_dataset(nc, engine="netcdf4").salinity.isel(time=3, layer=-1).values
        np.testing.assert_array_equal(a, b)
        n = 9 * args.rounds
        m_ours, m_peer = alternate(surface(emb, ENGINE, layers=True), surface(nc, "netcdf4"), n)
        rows.append(("surface", "open + surface map, layers=True (warm, median)", m_ours * 1e3, m_peer * 1e3,
                     m_ours / m_peer, "ms"))
        a = xr.open_dataset(emb, engine=ENGINE, layers=True).salinity.isel(layer=5, element=n_el // 3).values
        b = xr.open_dataset(nc, engine="netcdf4").salinity.isel(layer=5, element=n_el // 3).values
        np.testing.assert_array_equal(a, b)
        s_ours, s_peer = alternate(series(emb, ENGINE, layers=True), series(nc, "netcdf4"), n)
        rows.append(("series", "open + one-cell series, layers=True (warm, median)", s_ours * 1e3,
                     s_peer * 1e3, s_ours / s_peer, "ms"))

        # 4. whole records against numpy, 5. a block into the caller's array
        with pynexolt.open(emb) as rf:
            item = rf.item("salinity")
            # The set's files, each with its data offset (the int32 at byte 28 of a version-8 header).
            per_file = rf.header.n_timesteps_base
            names = [emb] + [emb.replace(".emb", f"^{k}.emb") for k in range(1, -(-args.timesteps // per_file))]
            offsets = []
            for name in names:
                with open(name, "rb") as f:
                    offsets.append(struct.unpack_from("<i", f.read(32), 28)[0] + 4 * rf.n_elements)
            stride = 4 * (rf.n_elements + rf.n_cells)

            def numpy_read(t, dtype=np.float64):
                k, local = divmod(int(t), per_file)
                raw = np.fromfile(names[k], dtype="<f4", count=item.length, offset=offsets[k] + local * stride)
                return raw.astype(np.float64) if dtype == np.float64 else raw

            want = numpy_read(4)
            np.testing.assert_array_equal(rf.read(item, 4, mask_missing=False), want)
            np.testing.assert_array_equal(rf.read(item, 4), np.where(want == pynexolt.MISSING, np.nan, want))
            np.testing.assert_array_equal(rf.read(item, 4, mask_missing=False, dtype=np.float32),
                                          numpy_read(4, np.float32))
            tt = iter(rng.integers(0, args.timesteps, 10_000))
            r_ours, r_peer = alternate(lambda: rf.read(item, next(tt)), lambda: numpy_read(next(tt)), 5 * n)
            rows.append(("read", "ResultFile.read of a record (NaN masked) vs fromfile + astype(float64)",
                         r_ours * 1e3, r_peer * 1e3, r_ours / r_peer, "ms"))
            f_ours, f_peer = alternate(lambda: rf.read(item, next(tt), dtype=np.float32),
                                       lambda: numpy_read(next(tt), np.float32), 5 * n)
            rows.append(("read32", "read(dtype=float32) vs fromfile, for information", f_ours * 1e3,
                         f_peer * 1e3, f_ours / f_peer, "ms"))
            k = args.block
            buf = np.empty((k, item.length))
            src = np.stack([numpy_read(t, np.float32) for t in range(k)])
            rf.read_block(item, 0, k, out=buf, mask_missing=False)
            np.testing.assert_array_equal(buf, src)

            def copy():
                buf[...] = src

            b_ours, b_peer = alternate(lambda: rf.read_block(item, 0, k, out=buf), copy, 5 * n)
            rows.append(("block", f"read_block of {k} records into the caller's array vs the in-memory copy "
                         "(speed ratio: copy time / read time)", b_ours * 1e3, b_peer * 1e3, b_peer / b_ours, "ms"))
        report(rows)
        print()
        print("load average at the end:", " ".join(f"{v:.2f}" for v in os.getloadavg()))
    finally:
        if args.keep or args.reuse:
            print("kept", folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
