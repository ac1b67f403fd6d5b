#!/usr/bin/env python3
"""Read speed of pyNexolt against numpy on the same bytes.

Writes binary result files (version 8 layout) with numpy, byte by byte, then
times through ctypes:

  1. readItemData of a 10M-value item   vs numpy.fromfile(...).astype(float64)
  2. readTimeseries of one cell over 20k timesteps of a multi-file set
                                         vs numpy.memmap indexing
  3. readTimeSeriesProfile of a column   vs numpy.memmap indexing
  4. readTimeseries of one cell over 40 timesteps, many calls on one handle
                                         vs numpy.memmap opened once and kept
     (2-4 optionally also against another build of the library, --against)
  5. opening a file whose mesh has 1M elements and 10 layers (target < 0.4 s),
     optionally against another build of the library (--against)
  6. readItemBlock of every timestep of a 4-file set, 1 thread vs all
     (setThreads), against numpy memmaps converted into the same array, and
     against another build of the library (--against); readItemBlockRange of
     1000 values of each record against the whole records sliced

Usage: bench_reads.py [path/to/libpyNexolt.so] [--workdir DIR] [--set-gb GB] [--against LIB]
The library is taken from the argument or from $PYNEXOLT_LIBRARY. The files
go to a fresh directory in --workdir (default /tmp), which is deleted at the end.
"""
import argparse
import ctypes
import os
import shutil
import statistics
import struct
import sys
import tempfile
import time

import numpy as np


# ---------------------------------------------------------------- the library
def load_library(path):
    lib = ctypes.CDLL(path)
    vp, i32, dp = ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(ctypes.c_double)
    lib.nxLastError.restype = ctypes.c_char_p
    lib.nxLastError.argtypes = []
    lib.nxResultFileWrapper.restype = vp
    lib.nxResultFileWrapper.argtypes = [ctypes.c_char_p]
    lib.delNxResultFileWrapper.restype = None
    lib.delNxResultFileWrapper.argtypes = [vp]
    lib.totalTimesteps.restype = i32
    lib.totalTimesteps.argtypes = [vp]
    lib.readItemData.restype = i32
    lib.readItemData.argtypes = [vp, i32, i32, dp]
    lib.readTimeseries.restype = None
    lib.readTimeseries.argtypes = [vp, i32, i32, i32, dp, i32, i32]
    lib.readTimeSeriesProfile.restype = None
    lib.readTimeSeriesProfile.argtypes = [vp, i32, i32, dp, i32, i32]
    lib.readItemBlock.restype = i32
    lib.readItemBlock.argtypes = [vp, i32, i32, i32, i32, dp]
    lib.setThreads.restype = i32
    lib.setThreads.argtypes = [i32]
    if hasattr(lib, "readItemBlockRange"):  # not in builds before it
        lib.readItemBlockRange.restype = i32
        lib.readItemBlockRange.argtypes = [vp, i32, i32, i32, i32, i32, i32, dp]
    return lib


def check(lib):
    err = lib.nxLastError()
    if err is not None:
        raise RuntimeError(err.decode())


def dptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


# ---------------------------------------------------------- the file layout
def grid_mesh(nx, ny):
    """nx x ny unit squares (100 m): node arrays, element node lists, Voronoi points."""
    i, j = np.meshgrid(np.arange(nx + 1), np.arange(ny + 1))
    x = (i.ravel() * 100.0).astype(np.float32)
    y = (j.ravel() * 100.0).astype(np.float32)
    ei, ej = np.meshgrid(np.arange(nx), np.arange(ny))
    ei, ej = ei.ravel(), ej.ravel()
    n0 = ej * (nx + 1) + ei
    elems = np.stack([n0, n0 + 1, n0 + nx + 2, n0 + nx + 1], axis=1).astype(np.int32)
    vx = ((ei + 0.5) * 100.0).astype(np.float32)
    vy = ((ej + 0.5) * 100.0).astype(np.float32)
    return x, y, elems, vx, vy


def mesh_block(x, y, elems, vx, vy):
    n_nodes, n_elems = x.size, elems.shape[0]
    return b"".join([
        struct.pack("<ii", n_nodes, n_elems),
        x.tobytes(), y.tobytes(), np.zeros(n_nodes, np.int32).tobytes(),
        np.full(n_elems, 4, np.int32).tobytes(), elems.ravel().tobytes(),
        vx.tobytes(), vy.tobytes()])


def block(name, type_name, count, data):
    return struct.pack("<iiii", len(data), count, len(name), len(type_name)) + \
        name.encode() + type_name.encode() + data


def header(items, n_timesteps, n_layers, dz, bathy, mesh, start_time=1700000000):
    """Version-8 header bytes; returns (bytes, dataOffset)."""
    item_table = b"".join(struct.pack("<ii", length, len(name)) + name.encode()
                          for name, length in items)
    blocks = b"".join([
        block("proj", "char", 5, b"UTM32"),
        block("dz", "float", n_layers, np.asarray(dz, np.float32).tobytes()),
        block("elemBathy", "float", bathy.size, bathy.astype(np.float32).tobytes()),
        block("mesh", "char", len(mesh), mesh)])
    item_offset = 128
    block_offset = item_offset + len(item_table)
    data_offset = block_offset + len(blocks)
    words = struct.pack("<iiiiffiiqfiiiiii", 8, 0, -1, 1, 3.14159274, 0.0, 0, data_offset,
                        start_time, 3600.0, n_timesteps, len(items), item_offset, 4,
                        block_offset, n_layers)
    assert len(words) == 68
    return words + bytes(128 - 68) + item_table + blocks, data_offset


def continuation_name(base, k):
    stem, ext = os.path.splitext(base)
    return base if k == 0 else f"{stem}^{k}{ext}"


# ------------------------------------------------------------------ timing
def timed(fn, repeats):
    fn()  # warm the page cache and the code
    runs = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        runs.append(time.perf_counter() - t0)
    return min(runs), statistics.median(runs)


def report(title, ours, theirs, limit):
    ratio = ours[1] / theirs[1]
    verdict = "met" if ratio <= limit else "MISSED"
    print(f"{title}\n  pyNexolt  min {ours[0]*1e3:9.2f} ms  median {ours[1]*1e3:9.2f} ms\n"
          f"  numpy     min {theirs[0]*1e3:9.2f} ms  median {theirs[1]*1e3:9.2f} ms\n"
          f"  ratio (median) {ratio:.2f}  target <= {limit}  {verdict}")
    return ratio


def report_peer(ours, theirs, numpy_side, rounds=6):
    """This build, the peer build and numpy in turn, `rounds` times (medians of
    15 each), so that a change of the machine's load falls on every side alike;
    the order turns each round, so that no side always follows numpy's work."""
    sides = [("this build", ours), ("peer build", theirs), ("numpy", numpy_side)]
    runs = {what: [] for what, _ in sides}
    for r in range(rounds):
        for what, fn in sides[r % 3:] + sides[:r % 3]:
            runs[what].append(timed(fn, 15)[1])
    med = {what: statistics.median(v) for what, v in runs.items()}
    print(f"  in turn, {rounds} rounds (load {os.getloadavg()[0]:.1f}): "
          + ", ".join(f"{what} {t * 1e3:.3f} ms" for what, t in med.items())
          + f"; this / numpy {med['this build'] / med['numpy']:.2f}, peer / numpy "
          f"{med['peer build'] / med['numpy']:.2f}, this / peer {med['this build'] / med['peer build']:.2f}")


# -------------------------------------------------------------- benchmarks
def bench_item(lib, workdir):
    n_values = 10_000_000
    x, y, elems, vx, vy = grid_mesh(2, 2)
    hdr, offset = header([("big", n_values)], 2, 1, [1.0], np.full(4, 0.5), mesh_block(x, y, elems, vx, vy))
    path = os.path.join(workdir, "item.emb")
    rng = np.random.default_rng(1)
    with open(path, "wb") as f:
        f.write(hdr)
        for _ in range(2):
            rng.standard_normal(n_values, dtype=np.float32).tofile(f)
    h = lib.nxResultFileWrapper(path.encode())
    check(lib)
    t = 1
    pos = offset + 4 * n_values * t

    def ours():
        out = np.empty(n_values)
        lib.readItemData(h, 0, t, dptr(out))
        return out

    def theirs():
        return np.fromfile(path, np.float32, n_values, offset=pos).astype(np.float64)

    assert np.array_equal(ours(), theirs())
    check(lib)
    r = report("readItemData, 10M values (80 MB out)", timed(ours, 15), timed(theirs, 15), 1.3)
    lib.delNxResultFileWrapper(h)
    os.remove(path)
    return r


def write_set(workdir, set_gb, n_total=20000, n_files=4):
    """A set of n_files files, n_total timesteps, records of nCells values of one 3-D item."""
    # 10 layers everywhere; the element count sets the record size.
    n_layers = 10
    record_bytes = set_gb * 1e9 / n_total
    n_elems_target = int(record_bytes / 4 / n_layers)
    nx = 100
    ny = max(1, n_elems_target // nx)
    x, y, elems, vx, vy = grid_mesh(nx, ny)
    n_elems = elems.shape[0]
    n_cells = n_elems * n_layers
    per_file = n_total // n_files
    bathy = np.full(n_elems, 100.0)
    dz = [10.0] * n_layers
    mesh = mesh_block(x, y, elems, vx, vy)
    base = os.path.join(workdir, "set.emb")
    offset = None
    for k in range(n_files):
        hdr, offset = header([("temp", n_cells)], per_file, n_layers, dz, bathy, mesh,
                             1700000000 + 3600 * per_file * k)
        with open(continuation_name(base, k), "wb") as f:
            f.write(hdr)
            rec = np.arange(n_cells, dtype=np.float32)
            for t in range(per_file):
                (rec + np.float32(per_file * k + t)).tofile(f)
    return base, per_file, n_files, n_cells, offset, n_layers, n_elems


def bench_series(lib, workdir, set_gb, peer=None):
    """The series reads; with peer, another build of the library reads the same
    series on its own handle in the same run, and the ratio is printed."""
    base, per_file, n_files, n_cells, offset, n_layers, n_elems = write_set(workdir, set_gb)
    total_bytes = sum(os.path.getsize(continuation_name(base, k)) for k in range(n_files))
    print(f"set: {n_files} files, {per_file * n_files} timesteps, records of {n_cells} values, "
          f"{total_bytes / 1e9:.2f} GB")
    h = lib.nxResultFileWrapper(base.encode())
    check(lib)
    h_peer = None
    if peer is not None:
        h_peer = peer.nxResultFileWrapper(base.encode())
        check(peer)
    n_total = lib.totalTimesteps(h)
    assert n_total == per_file * n_files
    elem = n_elems // 2 + 37
    cell = elem * n_layers + 4          # layer 4 of a full column: first cell e * n_layers
    names = [continuation_name(base, k) for k in range(n_files)]

    def ours_series(library=lib, handle=h):
        out = np.empty(n_total)
        library.readTimeseries(handle, 0, elem, 4, dptr(out), 0, -1)
        return out

    def numpy_series():
        parts = [np.memmap(p, np.float32, "r", offset=offset, shape=(per_file, n_cells))[:, cell]
                 for p in names]
        return np.concatenate(parts).astype(np.float64)

    def ours_profile(library=lib, handle=h):
        out = np.empty(n_total * n_layers)
        library.readTimeSeriesProfile(handle, 0, elem, dptr(out), 0, -1)
        return out

    first = elem * n_layers

    def numpy_profile():
        parts = [np.memmap(p, np.float32, "r", offset=offset, shape=(per_file, n_cells))[:, first:first + n_layers]
                 for p in names]
        return np.concatenate(parts).astype(np.float64).ravel()

    assert np.array_equal(ours_series(), numpy_series())
    assert np.array_equal(ours_profile(), numpy_profile())
    check(lib)
    if peer is not None:
        assert np.array_equal(ours_series(peer, h_peer), numpy_series())
        assert np.array_equal(ours_profile(peer, h_peer), numpy_profile())
        check(peer)
    r1 = report(f"readTimeseries, one cell over {n_total} timesteps",
                timed(ours_series, 15), timed(numpy_series, 15), 1.5)
    if peer is not None:
        report_peer(ours_series, lambda: ours_series(peer, h_peer), numpy_series)
    r2 = report(f"readTimeSeriesProfile, a {n_layers}-cell column over {n_total} timesteps",
                timed(ours_profile, 15), timed(numpy_profile, 15), 1.5)
    if peer is not None:
        report_peer(ours_profile, lambda: ours_profile(peer, h_peer), numpy_profile)

    # A short series, as a dashboard or an xarray chunk asks for it: what a call
    # costs besides the values themselves. The maps stay open, as a handle's files do.
    steps, calls = 40, 200
    maps = [np.memmap(p, np.float32, "r", offset=offset, shape=(per_file, n_cells)) for p in names]
    starts = [(i * 97) % (per_file - steps) for i in range(calls)]
    short = np.empty(steps)
    short_ptr = dptr(short)  # a host converts its buffer once, not per call

    def ours_short(library=lib, handle=h):
        for a in starts:
            library.readTimeseries(handle, 0, elem, 4, short_ptr, a, a + steps)
        return short

    def numpy_short():
        for a in starts:
            out = maps[0][a:a + steps, cell].astype(np.float64)
        return out

    assert np.array_equal(ours_short(), numpy_short())
    check(lib)
    r3 = report(f"readTimeseries, one cell over {steps} timesteps ({calls} calls timed together)",
                timed(ours_short, 15), timed(numpy_short, 15), 1.5)
    if peer is not None:
        assert np.array_equal(ours_short(peer, h_peer), numpy_short())
        report_peer(ours_short, lambda: ours_short(peer, h_peer), numpy_short)
    del maps
    lib.delNxResultFileWrapper(h)
    if peer is not None:
        peer.delNxResultFileWrapper(h_peer)
    for p in names:
        os.remove(p)
    return r1, r2, r3


def bench_open(lib, workdir, peer=None):
    """Opening (and closing) the file; with peer, another build of the library
    opens the same file in turn, in the same process, and the ratio is printed."""
    nx = ny = 1000
    x, y, elems, vx, vy = grid_mesh(nx, ny)
    n_layers = 10
    # Depths from 5 m to 100 m across the grid, so that columns hold 1 to 10 cells.
    bathy = np.linspace(5.0, 100.0, elems.shape[0])
    hdr, _ = header([("temp", 1)], 0, n_layers, [10.0] * n_layers, bathy, mesh_block(x, y, elems, vx, vy))
    path = os.path.join(workdir, "big_mesh.emb")
    with open(path, "wb") as f:
        f.write(hdr)

    def open_close(library):
        t0 = time.perf_counter()
        h = library.nxResultFileWrapper(path.encode())
        t1 = time.perf_counter()
        check(library)
        library.delNxResultFileWrapper(h)
        return t1 - t0

    libs = [lib] + ([peer] if peer is not None else [])
    runs = [[] for _ in libs]
    for _ in range(5 if peer is not None else 3):
        for k, library in enumerate(libs):
            runs[k].append(open_close(library))
    best, med = min(runs[0]), statistics.median(runs[0])
    verdict = "met" if med < 0.4 else "MISSED"
    print(f"open, {elems.shape[0]} elements, {x.size} nodes, {n_layers} layers "
          f"({os.path.getsize(path) / 1e6:.0f} MB header)\n"
          f"  min {best:.3f} s  median {med:.3f} s  target < 0.4 s  {verdict}")
    if peer is not None:
        peer_med = statistics.median(runs[1])
        print(f"  peer build: min {min(runs[1]):.3f} s  median {peer_med:.3f} s  "
              f"ratio {med / peer_med:.2f} (this / peer)")
    os.remove(path)
    return med

def bench_block(lib, workdir, peer=None, n_files=4, per_file=25, n_values=1_000_000):
    """Every record of a set of n_files files, in one readItemBlock call."""
    x, y, elems, vx, vy = grid_mesh(2, 2)
    mesh = mesh_block(x, y, elems, vx, vy)
    base = os.path.join(workdir, "block.emb")
    names = [continuation_name(base, k) for k in range(n_files)]
    rng = np.random.default_rng(3)
    offset = None
    for k, name in enumerate(names):
        hdr, offset = header([("big", n_values)], per_file, 1, [1.0], np.full(4, 0.5), mesh,
                             1700000000 + 3600 * per_file * k)
        with open(name, "wb") as f:
            f.write(hdr)
            rng.standard_normal(per_file * n_values, dtype=np.float32).tofile(f)
    n_total = n_files * per_file
    print(f"set: {n_files} files, {n_total} timesteps, records of {n_values} values, "
          f"{sum(os.path.getsize(p) for p in names) / 1e9:.2f} GB; out {n_total * n_values * 8 / 1e9:.1f} GB")
    out = np.empty((n_total, n_values))  # one array for every side: the reads, not the page faults, are timed
    out_ptr = dptr(out)
    maps = [np.memmap(p, np.float32, "r", offset=offset, shape=(per_file, n_values)) for p in names]
    handles = {}
    for name, library in [("this", lib)] + ([("peer", peer)] if peer is not None else []):
        handles[name] = library.nxResultFileWrapper(base.encode())
        check(library)

    def block(library, h, threads):
        def run():
            library.setThreads(threads)
            library.readItemBlock(h, 0, 0, n_total, 0, out_ptr)
            return out
        return run

    def numpy_block():
        for k, m in enumerate(maps):
            out[k * per_file:(k + 1) * per_file] = m
        return out

    want = numpy_block().copy()
    sides = {"1 thread": block(lib, handles["this"], 1), "all threads": block(lib, handles["this"], 0)}
    if peer is not None:
        sides["peer build"] = block(peer, handles["peer"], 0)
    for what, run in sides.items():
        run()
        assert np.array_equal(out, want), what
    check(lib)
    times = {what: timed(run, 7) for what, run in sides.items()}
    theirs = timed(numpy_block, 7)
    lib.setThreads(0)
    print(f"readItemBlock, {n_total} timesteps over {n_files} files (median of 7; load: {os.getloadavg()[0]:.1f})")
    for what, t in times.items():
        print(f"  {what:12s} min {t[0]*1e3:8.1f} ms  median {t[1]*1e3:8.1f} ms  "
              f"ratio to numpy {t[1] / theirs[1]:.2f}")
    print(f"  {'numpy':12s} min {theirs[0]*1e3:8.1f} ms  median {theirs[1]*1e3:8.1f} ms")
    print(f"  speed-up all threads / 1 thread: {times['1 thread'][1] / times['all threads'][1]:.2f}")
    if peer is not None:
        print(f"  this build / peer build (all threads): {times['all threads'][1] / times['peer build'][1]:.2f}")

    # A thousand values of each record, as a dask chunk along the cells asks for them.
    c0, c1 = n_values // 3, n_values // 3 + 1000
    part = np.empty((n_total, c1 - c0))
    one = np.empty((1, n_values))

    def ours_part():
        lib.readItemBlockRange(handles["this"], 0, 0, n_total, c0, c1, 0, dptr(part))
        return part

    def sliced_records():  # what a reader without ranges does: whole records, sliced
        for t in range(n_total):
            lib.readItemBlock(handles["this"], 0, t, t + 1, 0, dptr(one))
            part[t] = one[0, c0:c1]
        return part

    def numpy_part():
        return np.concatenate([m[:, c0:c1] for m in maps]).astype(np.float64)

    assert np.array_equal(ours_part(), want[:, c0:c1])
    assert np.array_equal(sliced_records(), want[:, c0:c1])
    check(lib)
    report(f"readItemBlockRange, 1000 values of each of {n_total} records",
           timed(ours_part, 15), timed(numpy_part, 15), 1.5)
    t_sliced = timed(sliced_records, 5)
    print(f"  whole records sliced: median {t_sliced[1]*1e3:.2f} ms")
    del maps
    for name, h in handles.items():
        (lib if name == "this" else peer).delNxResultFileWrapper(h)
    for p in names:
        os.remove(p)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("library", nargs="?", default=os.environ.get("PYNEXOLT_LIBRARY"))
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--set-gb", type=float, default=4.0, help="size of the file set of the series benchmarks")
    ap.add_argument("--only", choices=["item", "series", "open", "block"], default=None)
    ap.add_argument("--against", "--open-against", dest="against", default=None, metavar="LIB",
                    help="another build of the library to time the series, the open and the block read against, "
                         "in the same run")
    args = ap.parse_args()
    if not args.library:
        sys.exit("give the library path or set PYNEXOLT_LIBRARY")
    lib = load_library(args.library)
    # A fresh folder of its own, inside --workdir when given: only it is removed at the end.
    if args.workdir:
        os.makedirs(args.workdir, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="nexolt-bench-", dir=args.workdir or "/tmp")
    free = shutil.disk_usage(workdir).free / 1e9
    if args.set_gb * 1.1 > free:
        args.set_gb = max(0.2, free / 2)
        print(f"only {free:.1f} GB free: the set is scaled down to {args.set_gb:.1f} GB")
    try:
        if args.only in (None, "item"):
            bench_item(lib, workdir)
        peer = load_library(args.against) if args.against else None
        if args.only in (None, "series"):
            bench_series(lib, workdir, args.set_gb, peer)
        if args.only in (None, "open"):
            bench_open(lib, workdir, peer)
        if args.only in (None, "block"):
            bench_block(lib, workdir, peer)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
