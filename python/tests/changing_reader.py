"""The child process of test_changing_files.py: reads a result set through the
package and its xarray backend on several threads, over and over, while the
parent cuts or rewrites one of its files. Every read must either give the
stored values (as first written, or as rewritten: 0.5 more) or raise a clear
NexoltError; the counts per read go to stdout as JSON once the parent says
"stop" on stdin. A read that faulted would end this process by a signal."""
from __future__ import annotations

import json
import random
import sys
import threading
import warnings
from collections import Counter

import numpy as np
import xarray as xr

import pynexolt
from pynexolt.errors import DamagedFileError, IOFailure
from pynexolt.xarray_backend import PynexoltBackendEntrypoint

ITEMS = {"eta": 0, "temp": 1}  # item index and what the parent wrote at (t, item, k)
READERS = 3


def stored(t, item, k):
    """The value written at timestep t, item, value k (the rewritten file holds 0.5 more)."""
    return np.asarray(t) * 4096.0 + item * 1024.0 + np.asarray(k) % 1024


def right(values, t, item, k):
    return bool(np.isin(np.asarray(values) - stored(t, item, k), (0.0, 0.5)).all())


def paths(rf, base):
    n_t, n_e = rf.n_timesteps, rf.mesh.n_elements
    times, cells = np.arange(n_t), np.arange(3 * n_e)
    col = np.arange(3)

    def read(r):
        t, name = r.randrange(n_t), r.choice(list(ITEMS))
        v = rf.read(name, t)
        return right(v, t, ITEMS[name], np.arange(v.size))

    def block(r):
        return right(rf.read_block("temp"), times[:, None], 1, cells[None, :])

    def elements(r):
        t, e = r.randrange(n_t), np.array([r.randrange(n_e) for _ in range(3)])
        return right(rf.read_elements("temp", t, e), t, 1, 3 * e[:, None] + col)

    def timeseries(r):
        e = r.randrange(n_e)
        return right(rf.timeseries("temp", e, 1), times, 1, 3 * e + 1) and \
            right(rf.timeseries("eta", e), times, 0, e)

    def column_series(r):
        e = r.randrange(n_e)
        return right(rf.column_series("temp", e), times[:, None], 1, 3 * e + col)

    def layer(r):
        t = r.randrange(n_t)
        return right(rf.layer("temp", t, 1), t, 1, 3 * np.arange(n_e) + 1)

    def profile(r):
        t, e = r.randrange(n_t), r.randrange(n_e)
        return right(rf.profile("temp", t, e), t, 1, 3 * e + col)

    def depth_average(r):
        t = r.randrange(n_t)
        column = stored(t, 1, 3 * np.arange(n_e)[:, None] + col)  # a mean of cells as written or rewritten
        v = rf.depth_average("temp", t)
        return bool(((v >= column.min(axis=1)) & (v <= column.max(axis=1) + 0.5)).all())

    def xarray_load(r):
        # Opened while a file is cut, the set may end before it (with a SetWarning).
        with xr.open_dataset(base, engine=PynexoltBackendEntrypoint) as ds:
            ds.load()
            t = times[:ds.sizes["time"], None]
            return right(ds["temp"].values, t, 1, cells[None, :]) and right(ds["eta"].values, t, 0, cells[None, :n_e])

    return [read, block, elements, timeseries, column_series, layer, profile, depth_average], xarray_load


def main():
    base, folder = sys.argv[1], sys.argv[2]
    warnings.simplefilter("ignore", pynexolt.SetWarning)
    rf = pynexolt.open(base)
    calls, load = paths(rf, base)
    counts = {f.__name__: Counter() for f in calls + [load]}
    wrong, lock, stop = [], threading.Lock(), threading.Event()

    def run(seed):
        r = random.Random(seed)
        # One thread opens the set with xarray: the backend's handles of a set are
        # closed for all threads at once when one closes its dataset.
        mine = calls + [load] if seed == 0 else calls
        while not stop.is_set():
            for f in mine:
                try:
                    outcome = "right" if f(r) else "wrong"
                except (DamagedFileError, IOFailure) as e:
                    outcome = "failed" if folder in str(e) else "wrong"
                    if outcome == "wrong":
                        wrong.append(f"{f.__name__}: {e!r}")
                except Exception as e:  # anything else is no clear failure
                    outcome = "wrong"
                    wrong.append(f"{f.__name__}: {e!r}")
                with lock:
                    counts[f.__name__][outcome] += 1

    threads = [threading.Thread(target=run, args=(k,)) for k in range(READERS)]
    for th in threads:
        th.start()
    print("ready", flush=True)
    sys.stdin.readline()
    stop.set()
    for th in threads:
        th.join()
    rf.close()
    print(json.dumps({"counts": {k: dict(v) for k, v in counts.items()}, "wrong": wrong[:5]}), flush=True)


if __name__ == "__main__":
    main()
