"""A map of 1M elements to PNG, in process: pynexolt.plot against matplotlib's
tripcolor and datashader's rasterisation.

One jittered mesh of 999 696 triangles (708 x 706 cells of 100 m at UTM
offsets, written by the package with one 2-D item to a file under /tmp, removed
after the run). Each round draws the item's values and saves the figure as PNG
into memory:

* pynexolt: ``plot.plot_field(rf, values)`` (the figure of today's maps: axes
  in m, colour bar with its label, title), drawn as an image of the axes'
  pixels located in one batch call; the element index is built by a first map,
  timed apart. The same map as polygons (``raster=False``) is timed once for
  reference.
* tripcolor: ``ax.tripcolor(triangulation, facecolors=values)`` in the same
  figure (same size, equal axes, colour bar, title).
* datashader: ``Canvas.trimesh`` of the triangles with one value per triangle
  on the pixel grid of our map's axes, shaded with viridis and saved as PNG;
  with the mesh table (``datashader.utils.mesh``) made once before, as our
  index is, and (timed apart) from the vertices and triangles each round. Its
  pixels are compared with ours: it gives each pixel the mean of the triangles
  it draws into it, ours the element holding the pixel's centre, so they agree
  where a pixel lies within one element.

With ``--threshold`` it times instead the raster and the polygon map of
smaller meshes of the same kind, around ``plot.RASTER_ABOVE``.

Usage: PYNEXOLT_LIBRARY=build/libpyNexolt.so PYTHONPATH=python python benchmarks/bench_maps.py [--rounds N]
       [--threshold]
"""
from __future__ import annotations

import io
import os
import sys
import tempfile
import time

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.tri import Triangulation  # noqa: E402

import pynexolt  # noqa: E402
from pynexolt import plot  # noqa: E402

CELLS_X, CELLS_Y = 708, 706
CELL = 100.0
ORIGIN = (400000.0, 6000000.0)
VIRIDIS = [matplotlib.colors.to_hex(c) for c in matplotlib.colormaps["viridis"].colors]
ROUNDS = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 5


def jittered_triangles(rng, nx=CELLS_X, ny=CELLS_Y):
    i, j = np.meshgrid(np.arange(nx + 1, dtype=float), np.arange(ny + 1, dtype=float))
    x, y = i.ravel().copy(), j.ravel().copy()
    inner = ((i > 0) & (i < nx) & (j > 0) & (j < ny)).ravel()
    x[inner] += rng.uniform(-0.25, 0.25, inner.sum())
    y[inner] += rng.uniform(-0.25, 0.25, inner.sum())
    a = (np.arange(ny)[:, None] * (nx + 1) + np.arange(nx)[None, :]).ravel()
    b, c, d = a + 1, a + nx + 2, a + nx + 1
    tri = np.empty((2 * a.size, 3), dtype=np.int32)
    tri[0::2] = np.stack([a, b, c], axis=1)
    tri[1::2] = np.stack([a, c, d], axis=1)
    return ORIGIN[0] + CELL * x, ORIGIN[1] + CELL * y, np.where(inner, 0, 99), tri


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def median_time(fn, rounds):
    times = []
    out = None
    for _ in range(rounds):
        out, t = timed(fn)
        times.append(t)
    return out, float(np.median(times))


def png(fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    plt.close(fig)
    return buf.getbuffer().nbytes


def ours(rf, values, raster=None):
    ax = plot.plot_field(rf, values, label="h (m)", title="h at the last timestep", raster=raster)
    image = ax.images[0] if ax.images else None
    size = png(ax.figure)
    return image, size


def tripcolor(triangulation, values, mesh):
    fig, ax = plt.subplots(figsize=(8.0, 5.0), layout="constrained")
    mappable = ax.tripcolor(triangulation, facecolors=values, cmap="viridis")
    plot.map_axes(ax, mesh)
    plot.add_colorbar(ax, mappable, "h (m)")
    ax.set_title("h at the last timestep")
    return png(fig)


def datashader_png(ds, tf, cvs, verts, tris, mesh_table):
    agg = cvs.trimesh(verts, tris, mesh=mesh_table, interpolate="nearest")
    image = tf.shade(agg, cmap=VIRIDIS, how="linear")
    buf = io.BytesIO()
    image.to_pil().save(buf, format="png")
    return agg


def write_map_file(path, x, y, code, tri, values):
    with pynexolt.create(path, mesh={"node_x": x, "node_y": y, "node_code": code, "elements": tri},
                         items=[("h", "2-D")], start_time=0, timestep=60.0, dz=[1.0],
                         bathymetry=np.full(tri.shape[0], 5.0), projection="UTM32") as w:
        w.write_record([values])


def threshold():
    print(f"load average {os.getloadavg()[0]:.1f}; raster above {plot.RASTER_ABOVE} elements; medians of {ROUNDS}")
    rng = np.random.default_rng(7)
    with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
        for cells in (25, 35, 50, 71, 100, 158):
            x, y, code, tri = jittered_triangles(rng, cells, cells)
            path = os.path.join(tmp, f"m{cells}.emb")
            write_map_file(path, x, y, code, tri, rng.standard_normal(tri.shape[0]))
            with pynexolt.open(path) as rf:
                values = rf.read("h", 0)
                ours(rf, values, raster=True)  # builds the index
                _, t_raster = median_time(lambda rf=rf, v=values: ours(rf, v, raster=True), ROUNDS)
                _, t_poly = median_time(lambda rf=rf, v=values: ours(rf, v, raster=False), ROUNDS)
            print(f"  {tri.shape[0]:6d} elements: raster {t_raster:.3f} s, polygons {t_poly:.3f} s")


def main():
    if "--threshold" in sys.argv:
        threshold()
        return
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; rounds {ROUNDS}")
    rng = np.random.default_rng(7)
    x, y, code, tri = jittered_triangles(rng)
    n = tri.shape[0]
    centre_x, centre_y = x[tri].mean(axis=1), y[tri].mean(axis=1)
    values = np.sin(centre_x / 7000.0) * np.cos(centre_y / 5000.0) + 0.05 * rng.standard_normal(n)
    with tempfile.TemporaryDirectory(dir="/tmp") as tmp:
        path = os.path.join(tmp, "map.emb")
        write_map_file(path, x, y, code, tri, values)
        with pynexolt.open(path) as rf:
            values = rf.read("h", 0)  # as stored (float32)
            print(f"mesh: {rf.n_elements} triangles, {rf.n_nodes} nodes")
            _, t_first = timed(lambda: ours(rf, values))
            (image, size), t_ours = median_time(lambda: ours(rf, values), ROUNDS)
            _, t_poly = timed(lambda: ours(rf, values, raster=False))
            ax = image.axes
            ny, nx = image.get_array().shape
            (x0, x1), (y0, y1) = ax.get_xlim(), ax.get_ylim()
            our_pixels = image.raster.fill(values)
            mesh = rf.mesh
            print(f"pynexolt plot_field, raster {nx} x {ny} px  {t_ours:.3f} s  (PNG {size // 1024} kB; "
                  f"first map on the handle {t_first:.3f} s, index built in it)")
            print(f"pynexolt plot_field as polygons    {t_poly:.3f} s  (once)")
            triangulation = Triangulation(x, y, tri)
            _, t_tri = median_time(lambda: tripcolor(triangulation, values, mesh), max(1, ROUNDS // 3))
            print(f"matplotlib tripcolor               {t_tri:.3f} s")
            print(f"  ratio ours/tripcolor             {t_ours / t_tri:.3f}  ({t_tri / t_ours:.1f}x faster)")
    try:
        import datashader as ds
        import datashader.transfer_functions as tf
        import datashader.utils as du
        import pandas as pd
    except ImportError as err:
        print(f"datashader: not installed ({err}); the peer is skipped")
        return
    verts = pd.DataFrame({"x": x, "y": y})
    tris = pd.DataFrame({"v0": tri[:, 0], "v1": tri[:, 1], "v2": tri[:, 2], "h": values})
    cvs = ds.Canvas(plot_width=nx, plot_height=ny, x_range=(x0, x1), y_range=(y0, y1))
    mesh_table, t_table = timed(lambda: du.mesh(verts, tris))
    datashader_png(ds, tf, cvs, verts, tris, mesh_table)  # compiles its kernels
    agg, t_ds = median_time(lambda: datashader_png(ds, tf, cvs, verts, tris, mesh_table), ROUNDS)
    _, t_ds_full = median_time(lambda: datashader_png(ds, tf, cvs, verts, tris, None), max(1, ROUNDS // 2))
    theirs = np.asarray(agg.values)[::-1]  # datashader's rows run south to north
    both = np.isfinite(theirs) & np.isfinite(our_pixels)
    same = np.isclose(theirs[both], our_pixels[both], rtol=0, atol=1e-6).mean() if both.any() else float("nan")
    print(f"datashader trimesh + shade + PNG   {t_ds:.3f} s  (mesh table made once in {t_table:.3f} s)")
    print(f"  from vertices and triangles      {t_ds_full:.3f} s")
    print(f"  ratio ours/datashader            {t_ours / t_ds:.2f}  (against the full path {t_ours / t_ds_full:.2f})")
    print(f"  pixels: {int(both.sum())} in the mesh on both, {100 * same:.2f} % of them the same value "
          "(theirs the mean of the triangles drawn into a pixel, ours the element at its centre)")


if __name__ == "__main__":
    main()
