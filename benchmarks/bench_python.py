"""Overhead of the Python package over the C exports it wraps.

    PYNEXOLT_LIBRARY=build/libpyNexolt.so PYTHONPATH=python python3 benchmarks/bench_python.py

Compares, best of --repeat runs each (interleaved):
  * ResultFile.locate of 1M points with pointElemMany called directly through ctypes;
  * ResultFile.read of a 10M-value item with readItemData called directly.
The direct calls get their input arrays ready-made and allocate a fresh output
array per call, as any host must for a new result; the figure with a reused
output array is printed as well. Targets: locate within 1.2x, read within 1.1x.
"""
from __future__ import annotations

import argparse
import ctypes
import os
import sys
import tempfile
import time
from typing import Callable

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import pynexolt  # noqa: E402
from pynexolt import _lib  # noqa: E402
from pynexolt.sample import write_sample  # noqa: E402


def raw(name: str):
    """The export as a bare ctypes function: no error check, no argument handling."""
    func = _lib.lib()._dll[name]
    func.restype, func.argtypes = _lib._SIGNATURES[name]
    return func


def best(funcs: dict[str, Callable[[], object]], repeat: int) -> dict[str, float]:
    times = {k: float("inf") for k in funcs}
    keys = list(funcs)
    for r in range(repeat):
        for k in keys[r % len(keys):] + keys[: r % len(keys)]:  # rotate so no variant always goes first
            t = time.perf_counter()
            result = funcs[k]()
            times[k] = min(times[k], time.perf_counter() - t)
            del result
    return times


def bench_locate(folder: str, n: int, repeat: int) -> dict[str, float]:
    rf = pynexolt.open(write_sample(os.path.join(folder, "estuary.emb"), n_timesteps=1))
    x0, y0, x1, y1 = rf.mesh.bounds
    rng = np.random.default_rng(7)
    x, y = rng.uniform(x0, x1, n), rng.uniform(y0, y1, n)
    func, h = raw("pointElemMany"), rf._handle()
    px, py = x.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), y.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
    reused = np.empty(n, dtype=np.int32)
    reused_p = reused.ctypes.data_as(ctypes.POINTER(ctypes.c_int32))

    def direct() -> np.ndarray:
        out = np.empty(n, dtype=np.int32)
        func(h, n, px, py, out.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)))
        return out

    assert (rf.locate(x, y) == direct()).all()
    t = best({"package": lambda: rf.locate(x, y), "direct": direct,
              "direct, reused output": lambda: func(h, n, px, py, reused_p)}, repeat)
    rf.close()
    return t


def bench_read(folder: str, n: int, repeat: int) -> dict[str, float]:
    path = os.path.join(folder, "big.emb")
    mesh = {"node_x": [0.0, 1.0, 1.0, 0.0], "node_y": [0.0, 0.0, 1.0, 1.0], "elements": [[0, 1, 2, 3]]}
    values = np.random.default_rng(3).standard_normal(n).astype(np.float32).astype(np.float64)
    with pynexolt.create(path, mesh=mesh, items=[("big", n)], start_time=0, timestep=1.0,
                         dz=[1.0], bathymetry=[1.0]) as w:
        w.write_item(values)
    rf = pynexolt.open(path)
    func, h = raw("readItemData"), rf._handle()
    reused = np.empty(n)
    reused_p = reused.ctypes.data_as(ctypes.POINTER(ctypes.c_double))

    def direct() -> np.ndarray:
        out = np.empty(n)
        func(h, 0, 0, out.ctypes.data_as(ctypes.POINTER(ctypes.c_double)))
        return out

    assert (rf.read("big", 0) == values).all() and (direct() == values).all()
    t = best({"package": lambda: rf.read("big", 0), "direct": direct,
              "direct, reused output": lambda: func(h, 0, 0, reused_p)}, repeat)
    rf.close()
    return t


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--repeat", type=int, default=30)
    p.add_argument("--points", type=int, default=1_000_000)
    p.add_argument("--values", type=int, default=10_000_000)
    args = p.parse_args()
    print(f"library: {_lib.library_path()}")
    ok = True
    with tempfile.TemporaryDirectory() as folder:
        for title, run, size, target in (
                (f"locate, {args.points:,} points", bench_locate, args.points, 1.2),
                (f"read, {args.values:,} values", bench_read, args.values, 1.1)):
            t = run(folder, size, args.repeat)
            ratio = t["package"] / t["direct"]
            ok &= ratio <= target
            print(f"{title}: package {t['package'] * 1e3:.2f} ms, direct {t['direct'] * 1e3:.2f} ms, "
                  f"ratio {ratio:.3f} (target <= {target}); direct with reused output "
                  f"{t['direct, reused output'] * 1e3:.2f} ms")
    print("targets met" if ok else "TARGET MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
