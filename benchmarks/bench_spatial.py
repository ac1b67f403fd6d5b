"""Point location and nearest element of libpyNexolt against matplotlib and scipy.

On one jittered mesh of about 1M triangles (written as a text mesh file and
opened through nxResultFileWrapper), in one run:

* pointElemMany for 1M random points against matplotlib's
  TrapezoidMapTriFinder on the same triangles; the answers must be identical
  wherever the finder gives an element.
* pointElemNearestMany with forceNearest against scipy.spatial.cKDTree.query
  (k=1) over the same element centres and points.

* ResultFile.section of a 100-vertex zig-zag polyline (pieces and lengths;
  the vertical mesh is built on first use of Section.mesh, timed apart)
  against xugrid's edge intersection (Ugrid2d.intersect_edges) of the same
  99 segments, on the same mesh written with 10 layers by the package.

Both sides are timed after their structures exist (our index and tree are
built by a warm-up call); the build times are printed apart.

Usage: python3 benchmarks/bench_spatial.py [path/to/libpyNexolt.so] [--only points|section]
       (or set PYNEXOLT_LIBRARY); needs numpy, scipy and matplotlib, and xugrid for the section.
"""
import ctypes
import os
import sys
import tempfile
import time

import numpy as np
from matplotlib.tri import TrapezoidMapTriFinder, Triangulation
from scipy.spatial import cKDTree

CELLS_X, CELLS_Y = 708, 706  # two triangles per cell: 999,696 elements
N_POINTS = 1_000_000


ONLY = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else None
ARGS = [a for k, a in enumerate(sys.argv[1:], 1) if a != "--only" and sys.argv[k - 1] != "--only"]


def library_path():
    return ARGS[0] if ARGS else os.environ.get("PYNEXOLT_LIBRARY")


def load_library():
    path = library_path()
    if not path:
        sys.exit("give the library path as an argument or in PYNEXOLT_LIBRARY")
    lib = ctypes.CDLL(path)
    dp = ctypes.POINTER(ctypes.c_double)
    ip = ctypes.POINTER(ctypes.c_int32)
    lib.nxLastError.restype = ctypes.c_char_p
    lib.nxLastError.argtypes = []
    lib.nxResultFileWrapper.restype = ctypes.c_void_p
    lib.nxResultFileWrapper.argtypes = [ctypes.c_char_p]
    lib.delNxResultFileWrapper.restype = None
    lib.delNxResultFileWrapper.argtypes = [ctypes.c_void_p]
    lib.pointElemMany.restype = ctypes.c_int32
    lib.pointElemMany.argtypes = [ctypes.c_void_p, ctypes.c_int32, dp, dp, ip]
    lib.pointElemNearestMany.restype = ctypes.c_int32
    lib.pointElemNearestMany.argtypes = [ctypes.c_void_p, ctypes.c_int32, dp, dp, ctypes.c_int32, ip]
    return lib


def check(lib, ok):
    err = lib.nxLastError()
    if not ok or err:
        sys.exit(f"library error: {err.decode() if err else 'unknown'}")


def jittered_triangles(rng):
    nx, ny = CELLS_X, CELLS_Y
    i, j = np.meshgrid(np.arange(nx + 1, dtype=float), np.arange(ny + 1, dtype=float))
    x, y = i.ravel().copy(), j.ravel().copy()
    inner = ((i > 0) & (i < nx) & (j > 0) & (j < ny)).ravel()
    x[inner] += rng.uniform(-0.25, 0.25, inner.sum())
    y[inner] += rng.uniform(-0.25, 0.25, inner.sum())
    code = np.where(inner, 0, 99)
    a = (np.arange(ny)[:, None] * (nx + 1) + np.arange(nx)[None, :]).ravel()
    b, c, d = a + 1, a + nx + 2, a + nx + 1
    tri = np.empty((2 * a.size, 3), dtype=np.int32)
    tri[0::2] = np.stack([a, b, c], axis=1)
    tri[1::2] = np.stack([a, c, d], axis=1)
    return x, y, code, tri


def write_mesh(path, x, y, code, tri):
    with open(path, "w") as f:
        f.write(f"{x.size} {tri.shape[0]}\n")
        # Full precision: both sides must see the very same coordinates.
        np.savetxt(f, np.column_stack([x, y, code]), fmt=["%.17g", "%.17g", "%d"])
        np.savetxt(f, tri, fmt="%d")


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def median_time(fn, rounds, spread=None):
    times = []
    for _ in range(rounds):
        out, t = timed(fn)
        times.append(t)
    if spread is not None:
        spread.extend([min(times), max(times)])
    return out, float(np.median(times))


def zig_zag(rng):
    """100 vertices from the left edge to the right, between 10 % and 90 % of the height."""
    k = np.arange(100)
    xs = 0.5 + (CELLS_X - 1.0) * k / 99.0 + 0.01 * rng.random(100)
    ys = CELLS_Y * np.where(k % 2, 0.9, 0.1) + 0.01 * rng.random(100)
    return xs, ys


def section_against_xugrid(x, y, code, tri, rng, rounds=20):
    os.environ["PYNEXOLT_LIBRARY"] = os.path.abspath(library_path())
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
    import pynexolt
    try:
        import numba
        import xugrid
    except ImportError:
        print("section: xugrid (with numba_celltree) is not installed; the peer is skipped")
        xugrid = None
    xs, ys = zig_zag(rng)
    cores = os.cpu_count() or 1
    print(f"section of {xs.size} vertices; load average {os.getloadavg()[0]:.1f} on {cores} cores; "
          f"medians of {rounds}")
    grid = edges = None
    if xugrid is not None:
        grid = xugrid.Ugrid2d(x, y, -1, tri)
        edges = np.stack([np.column_stack([xs[:-1], ys[:-1]]), np.column_stack([xs[1:], ys[1:]])], axis=1)
        _, t_tree = timed(lambda: grid.intersect_edges(edges[:1]))  # builds the cell tree, compiles
        print(f"  xugrid cell tree built (its code compiled) in {t_tree:.1f} s")
    with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
        path = os.path.join(tmp, "section.emb")
        mesh = {"node_x": x, "node_y": y, "node_code": code, "elements": tri}
        n = tri.shape[0]
        with pynexolt.create(path, mesh=mesh, items=[("h", "2-D")], start_time=0, timestep=60.0,
                             dz=[1.0] * 10, bathymetry=np.linspace(2.0, 10.0, n)) as w:
            w.write_record([np.zeros(n)])
        with pynexolt.open(path) as rf:
            _, t_index = timed(lambda: rf.section(xs[:2], ys[:2]))  # builds the face and element grids
            print(f"  libpyNexolt face and element grids built in {1e3 * t_index:.0f} ms")
            for threads in (1, cores):
                pynexolt.set_threads(threads)
                spread = []
                s, t_ours = median_time(lambda: rf.section(xs, ys), rounds, spread)
                cells, t_mesh = median_time(lambda: rf.section(xs, ys).mesh.n_elements, max(3, rounds // 4))
                print(f"  {threads:2d} thread(s): libpyNexolt section()  {1e3 * t_ours:7.2f} ms  "
                      f"({s.n_pieces} pieces; {1e3 * spread[0]:.2f} .. {1e3 * spread[1]:.2f})")
                print(f"              section() + its .mesh  {1e3 * t_mesh:7.2f} ms  ({cells} section cells)")
                if grid is None:
                    continue
                numba.set_num_threads(min(threads, numba.config.NUMBA_NUM_THREADS))
                spread = []
                (_, faces, _), t_xu = median_time(lambda: grid.intersect_edges(edges), rounds, spread)
                print(f"              xugrid intersect_edges {1e3 * t_xu:7.2f} ms  ({faces.size} face crossings; "
                      f"{1e3 * spread[0]:.2f} .. {1e3 * spread[1]:.2f})")
                print(f"              ratio ours/xugrid      {t_ours / t_xu:7.2f}  (with the mesh {t_mesh / t_xu:.2f})")
            pynexolt.set_threads(None)
            ours = set(s.elements[(s.elements >= 0) & (s.distances > s.starts)].tolist())
    if grid is not None:
        theirs = set(faces.tolist())
        print(f"  elements crossed: ours {len(ours)}, xugrid {len(theirs)}, in one only {len(ours ^ theirs)}")


def main():
    rng = np.random.default_rng(42)
    x, y, code, tri = jittered_triangles(rng)
    if ONLY in (None, "section"):
        section_against_xugrid(x, y, code, tri, np.random.default_rng(3))
    if ONLY == "section":
        return
    lib = load_library()
    px = rng.uniform(-0.01 * CELLS_X, 1.01 * CELLS_X, N_POINTS)
    py = rng.uniform(-0.01 * CELLS_Y, 1.01 * CELLS_Y, N_POINTS)
    dp = ctypes.POINTER(ctypes.c_double)
    ip = ctypes.POINTER(ctypes.c_int32)

    with tempfile.TemporaryDirectory() as tmp:
        mesh_file = os.path.join(tmp, "bench.mesh")
        write_mesh(mesh_file, x, y, code, tri)
        h, t_open = timed(lambda: lib.nxResultFileWrapper(mesh_file.encode()))
        check(lib, h)
    print(f"mesh: {x.size} nodes, {tri.shape[0]} triangles; opened and built in {t_open:.2f} s")

    out = np.empty(N_POINTS, dtype=np.int32)
    cx, cy = px.ctypes.data_as(dp), py.ctypes.data_as(dp)
    co = out.ctypes.data_as(ip)

    # --- containing element
    _, t_index = timed(lambda: lib.pointElemMany(h, 1, cx, cy, co))  # builds the grid
    n, t_ours = timed(lambda: lib.pointElemMany(h, N_POINTS, cx, cy, co))
    check(lib, n == N_POINTS)
    ours = out.copy()

    triang = Triangulation(x, y, tri)
    finder, t_fbuild = timed(lambda: TrapezoidMapTriFinder(triang))
    theirs, t_finder = timed(lambda: finder(px, py))
    found = theirs >= 0
    mismatches = int(np.count_nonzero(ours[found] != theirs[found]))
    only_ours = int(np.count_nonzero((theirs < 0) & (ours >= 0)))
    print("pointElemMany, 1M random points:")
    print(f"  libpyNexolt            {t_ours:.3f} s   (grid built in {t_index:.3f} s)")
    print(f"  TrapezoidMapTriFinder  {t_finder:.3f} s   (built in {t_fbuild:.3f} s)")
    print(f"  ratio ours/finder      {t_ours / t_finder:.2f}")
    print(f"  points the finder places: {int(found.sum())}; different answers there: {mismatches}; "
          f"placed only by us: {only_ours}")

    # --- nearest centre
    centres = np.column_stack([x[tri].sum(axis=1) / 3, y[tri].sum(axis=1) / 3])
    _, t_tree = timed(lambda: lib.pointElemNearestMany(h, 1, cx, cy, 1, co))  # builds the tree
    n, t_near = timed(lambda: lib.pointElemNearestMany(h, N_POINTS, cx, cy, 1, co))
    check(lib, n == N_POINTS)
    kd, t_kbuild = timed(lambda: cKDTree(centres))
    (_, idx), t_kquery = timed(lambda: kd.query(np.column_stack([px, py]), k=1))
    differ = int(np.count_nonzero(out != idx))
    print("pointElemNearestMany (forceNearest), 1M random points:")
    print(f"  libpyNexolt            {t_near:.3f} s   (tree built in {t_tree:.3f} s)")
    print(f"  cKDTree.query k=1      {t_kquery:.3f} s   (built in {t_kbuild:.3f} s)")
    print(f"  ratio ours/cKDTree     {t_near / t_kquery:.2f}")
    print(f"  different answers: {differ}")

    lib.delNxResultFileWrapper(h)


if __name__ == "__main__":
    main()
