#!/usr/bin/env python3
"""Sets read by URL from an S3 API server (moto's standalone server, started
here in its own process on 127.0.0.1) against the same files on disk:

  1. opening a set of --open-elements quadrilaterals and 10 layers: requests and
     bytes, local vs S3 (goal: header and mesh in at most 3 requests);
  2. the time mean of a 3-D item over --steps records of a set of
     --elements elements and 10 layers: ``xr.open_dataset(url,
     engine="pynexolt", chunks=...)`` vs ``xr.open_zarr`` of the Zarr export of
     the same data on the same server (goal: no slower than Zarr), on the S3
     server and on the HTTP server, the set as one file and as files of 5
     steps (moto's server copies a whole object for every ranged GET, so on
     it a large file costs its size per request);
  3. a one-cell series of --steps records on S3: one ``timeseries`` call (its
     ranges fetched at once) vs one call per record, one after another (goal:
     at least 5x faster); and the same from a plain HTTP server (threads, Range
     requests) whose answers wait --latency seconds, the round trip of object
     storage that the local S3 server lacks.

Requests are counted by the server's own log. Figures are the best of --repeat
runs; the files and the server's objects are deleted at the end.

Usage: bench_remote.py [--workdir DIR] [--open-elements N] [--elements N] [--steps N] [--repeat N]
The library comes from $PYNEXOLT_LIBRARY; needs moto[server], s3fs, zarr, dask.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
sys.path.insert(0, os.path.join(HERE, "..", "python", "tests"))

import xarray as xr  # noqa: E402
from object_store import RangeServer, S3Server  # noqa: E402

import pynexolt  # noqa: E402
from pynexolt.binding import remote  # noqa: E402
from pynexolt.integrations.xarray_backend import PynexoltBackendEntrypoint as ENGINE  # noqa: E402
from pynexolt.io.zarr_export import convert_to_zarr  # noqa: E402

LAYERS = [1.0] * 10


def grid(n_elems: int) -> dict:
    """A square grid of about n_elems quadrilaterals at UTM scale."""
    nx = int(round(np.sqrt(n_elems)))
    ny = max(1, n_elems // nx)
    xs, ys = np.meshgrid(np.arange(nx + 1) * 20.0 + 500000.0, np.arange(ny + 1) * 20.0 + 6000000.0)
    a = (np.arange(ny)[:, None] * (nx + 1) + np.arange(nx)[None, :]).ravel()
    elements = np.stack([a, a + 1, a + nx + 2, a + nx + 1], axis=1)
    return {"node_x": xs.ravel().astype(float), "node_y": ys.ravel().astype(float), "elements": elements}


def write_set(path: str, n_elems: int, steps: int, per_file: int | None = None) -> tuple[int, int]:
    mesh = grid(n_elems)
    n = len(mesh["elements"])
    rng = np.random.default_rng(5)
    bathymetry = rng.uniform(4.0, 10.0, n)  # from 4 to all 10 layers
    with pynexolt.create(path, mesh=mesh, items=[("level", "2-D"), ("salt", "3-D")], start_time="2024-01-01",
                         timestep=900, dz=LAYERS, bathymetry=bathymetry, max_timesteps_per_file=per_file) as w:
        base = rng.random(w.n_cells).astype(np.float32) * 30
        for t in range(steps):
            w.write_record(np.full(n, t, dtype=np.float32), base + np.float32(t))
        return n, w.n_cells


def best(fn, repeat: int) -> tuple[float, object]:
    times, out = [], None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--open-elements", type=int, default=1_000_000)
    ap.add_argument("--elements", type=int, default=200_000)
    ap.add_argument("--steps", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--latency", type=float, default=0.02, help="seconds each answer of the HTTP server waits")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="nexolt-remote-", dir=args.workdir)
    server = S3Server(__import__("pathlib").Path(work))
    rows: dict[str, object] = {}
    try:
        server.start()
        bucket = server.new_bucket()
        opts = {k: v for k, v in server.options.items() if k != "skip_instance_cache"}  # as users have it

        # 1. opening
        big = os.path.join(work, "big.emb")
        n_big, cells_big = write_set(big, args.open_elements, 1)
        size = os.path.getsize(big)
        t_local, rf = best(lambda: pynexolt.open(big), args.repeat)
        header = rf.header
        rf.close()
        url = server.put(big, "big.emb")

        def open_s3():
            server.mark()
            r = pynexolt.open(url, storage_options=opts)
            return r, server.requests(settle=0.5)

        t_s3, (rf, log) = best(open_s3, args.repeat)
        requests, fetched = remote.transfer(rf)
        own = [r for r in log if r[1].endswith("/big.emb")]
        rows["open"] = {"elements": n_big, "cells": cells_big, "file_bytes": size, "local_s": t_local,
                        "s3_s": t_s3, "s3_requests": len(log), "s3_requests_of_base": [r[0] for r in own],
                        "s3_bytes": fetched, "counted_by_source": requests,
                        "nodes": header.n_nodes}
        rf.close()
        os.remove(big)
        server.fs().rm(f"{bucket}/big.emb")
        print(json.dumps(rows["open"]), flush=True)

        # 2. the time mean, pynexolt vs Zarr on the same server; the set as one file and as files of 5 steps
        run = os.path.join(work, "one", "run.emb")
        parts = os.path.join(work, "parts", "run.emb")
        os.makedirs(os.path.dirname(run))
        os.makedirs(os.path.dirname(parts))
        n, cells = write_set(run, args.elements, args.steps)
        write_set(parts, args.elements, args.steps, per_file=5)
        store = os.path.join(work, "run.zarr")
        convert_to_zarr(run, store, layers=False, progress=False)
        with xr.open_zarr(store) as z:
            zchunks = dict(z["salt"].encoding.get("preferred_chunks", {}))
        www = os.path.join(work, "www")
        os.makedirs(www)
        http = RangeServer(__import__("pathlib").Path(www))
        for folder in ("one", "parts"):
            for f in sorted(os.listdir(os.path.join(work, folder))):
                server.put(os.path.join(work, folder, f), f"{folder}/{f}")
                http.add(os.path.join(work, folder, f), f"{folder}/{f}")
        server.put(store, "run.zarr")
        shutil.copytree(store, os.path.join(www, "run.zarr"))
        chunk_t = max(1, min(args.steps, 10))
        places = {"s3": (server.url, opts, server), "http": (http.url, None, http)}

        def gets(place, fn):
            srv = places[place][2]
            if place == "s3":
                srv.mark()
                fn()
                return len([r for r in srv.requests(settle=0.5) if r[0] == "GET"])
            mark = srv.mark()
            fn()
            return len([r for r in srv.since(mark) if r[0] == "GET"])

        means = []
        for place, (url_of, options, _) in places.items():
            kw = {"storage_options": options} if options else {}

            def mean_zarr(url_of=url_of, kw=kw):
                with xr.open_zarr(url_of("run.zarr"), **kw) as ds:
                    return ds["salt"].mean("time").values

            t_zarr, want = best(mean_zarr, args.repeat)
            zarr_gets = gets(place, mean_zarr)
            for folder in ("one", "parts"):
                def mean_pynexolt(folder=folder, url_of=url_of, kw=kw):
                    with xr.open_dataset(url_of(f"{folder}/run.emb"), engine=ENGINE, chunks={"time": chunk_t},
                                         **kw) as ds:
                        return ds["salt"].mean("time").values

                t_ours, got = best(mean_pynexolt, args.repeat)
                np.testing.assert_allclose(got, want, rtol=1e-6)
                row = {"server": place, "layout": folder, "elements": n, "cells": cells, "steps": args.steps,
                       "pynexolt_s": t_ours, "zarr_s": t_zarr, "ratio": t_ours / t_zarr,
                       "pynexolt_gets": gets(place, mean_pynexolt), "zarr_gets": zarr_gets,
                       "zarr_chunks": zchunks, "dask_time_chunk": chunk_t}
                means.append(row)
                print(json.dumps(row), flush=True)
        rows["mean"] = means

        # 3. a one-cell series: at once vs one after another, on S3 and on HTTP with a round trip of --latency
        e = n // 2
        series = []
        for place, folder, latency in (("s3", "one", 0.0), ("s3", "parts", 0.0), ("http", "one", args.latency)):
            url_of, options, srv = places[place]
            if place == "http":
                srv.delay = latency
            with pynexolt.open(url_of(f"{folder}/run.emb"), storage_options=options) as rf:
                together_t, together = best(lambda rf=rf: rf.timeseries("salt", e, "bottom"), args.repeat)

                def one_by_one(rf=rf):
                    return np.concatenate([rf.timeseries("salt", e, "bottom", t, t + 1)
                                           for t in range(args.steps)])

                apart_t, apart = best(one_by_one, args.repeat)
                np.testing.assert_array_equal(together, apart)
                n_gets = gets(place, lambda rf=rf: rf.timeseries("salt", e, "bottom"))
                if place == "http":
                    srv.most_in_flight = 0
                    rf.timeseries("salt", e, "bottom")
            row = {"server": place, "layout": folder, "latency_s": latency, "steps": args.steps,
                   "together_s": together_t, "one_by_one_s": apart_t, "speedup": apart_t / together_t,
                   "gets": n_gets, "most_in_flight": srv.most_in_flight if place == "http" else None}
            series.append(row)
            print(json.dumps(row), flush=True)
        rows["series"] = series
        http.stop()
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
