"""Every feature over every mesh of mesh_matrix.py, its answers checked
against numbers worked out from what was written and against independent
code (shapely, scipy, meshio, xugrid, geopandas).

A new feature joins with one line in FEATURES; a new mesh with one entry in
mesh_matrix.RECIPES. Cells that show a fault another change fixes are marked in
KNOWN, strict, so that the fix turns them into failures to be removed.
"""
from __future__ import annotations

import glob
import os
import warnings
from pathlib import Path

import numpy as np
import pytest

import pynexolt
from mesh_matrix import MESHES, START, STEP, Case
from mesh_matrix import *  # noqa: F401,F403  (the session fixtures mesh_<name>)
from pynexolt import cli

shapely = pytest.importorskip("shapely")


def close(a, b, **kw):
    np.testing.assert_allclose(a, b, rtol=kw.pop("rtol", 1e-6), atol=kw.pop("atol", 1e-6), **kw)


def cells_of(case: Case, elements) -> np.ndarray:
    return np.flatnonzero(np.isin(case.cell_e, elements))


def inner_points(case: Case, elements) -> tuple[np.ndarray, np.ndarray]:
    """A point inside each of the elements (shapely), longitudes in the file's own convention."""
    polys = case.polygons()
    pts = [polys[e].representative_point() for e in elements]
    x = np.array([p.x for p in pts])
    if case.lonlat:
        x = np.where(case.recipe.mesh["node_x"].min() < 0, (x + 180.0) % 360.0 - 180.0, x)
    return x, np.array([p.y for p in pts])


def located(case: Case, x, y) -> np.ndarray:
    """The element each point (longitudes unwrapped) lies within, by shapely; -1 for none."""
    hit = np.full(np.size(x), -1)
    points, elements = shapely.STRtree(case.polygons()).query(shapely.points(x, y), predicate="within")
    hit[points] = elements
    return hit


def need_layers(case: Case):
    if not case.three_d:
        pytest.skip("one layer: every item lies on the elements")


def some_elements(case: Case) -> np.ndarray:
    n = case.bottom.size
    return np.unique([0, n // 3, n // 2, n - 1])


# --- reads --------------------------------------------------------------------------------------

def reads(case: Case, tmp):
    rf = case.rf
    folder = os.path.dirname(case.path)
    assert sorted(glob.glob(os.path.join(folder, "*.emb"))) == sorted(case.files)
    assert rf.n_timesteps == case.recipe.steps and rf.n_cells == case.cell_e.size
    np.testing.assert_array_equal(rf.times, START + np.arange(case.recipe.steps) * np.timedelta64(int(STEP), "s"))
    for name, expected in case.values.items():
        for t in range(case.recipe.steps):
            np.testing.assert_array_equal(rf.read(name, t), expected[t])
        np.testing.assert_array_equal(rf.read_block(name), expected)
    chosen = some_elements(case)
    for t in range(case.recipe.steps):
        np.testing.assert_array_equal(rf.read_elements("salinity", t, chosen), case.stored("salinity")[t][..., chosen].T)
        np.testing.assert_array_equal(rf.read_elements("water_level", t, chosen),
                                      case.values["water_level"][t, chosen])


def series(case: Case, tmp):
    need_layers(case)
    rf, layered = case.rf, case.layered("salinity")
    for e in some_elements(case):
        np.testing.assert_array_equal(rf.timeseries("water_level", e), case.values["water_level"][:, e])
        np.testing.assert_array_equal(rf.timeseries("salinity", e, "surface"), layered[:, -1, e])
        np.testing.assert_array_equal(rf.timeseries("salinity", e, "bottom"), layered[:, case.bottom[e], e])
        np.testing.assert_array_equal(rf.column_series("salinity", e), layered[:, :, e])
        np.testing.assert_array_equal(rf.timeseries("salinity", e, start=1, stop=3), layered[1:3, -1, e])


def layers(case: Case, tmp):
    need_layers(case)
    rf, layered = case.rf, case.layered("salinity")
    n = len(case.recipe.dz)
    for t in range(case.recipe.steps):
        np.testing.assert_array_equal(rf.layer("salinity", t, "surface"), layered[t, -1])
        np.testing.assert_array_equal(rf.layer("salinity", t, "bottom"),
                                      layered[t, case.bottom, np.arange(case.bottom.size)])
        np.testing.assert_array_equal(rf.layer("salinity", t, 0), layered[t, 0])
        np.testing.assert_array_equal(rf.layer("water_level", t), case.values["water_level"][t])
    assert rf.n_layers == n


def layer_gathers(case: Case, tmp):
    need_layers(case)
    rf, layered = case.rf, case.layered("salinity")  # numpy on the full records
    it, steps, n, n_el = rf.item("salinity"), case.recipe.steps, len(case.recipe.dz), case.bottom.size
    columns = np.arange(n_el)
    wet = ~np.isnan(layered)
    top = np.where(wet.any(axis=1), n - 1 - np.argmax(wet[:, ::-1], axis=1), n - 1)  # topmost wet cell, per (t, e)
    surface = np.take_along_axis(layered, top[:, None, :], axis=1)[:, 0]
    e0, e1 = n_el // 4, max(n_el // 4 + 1, 3 * n_el // 4)
    for dtype in (np.float64, np.float32):
        got = rf.layer_block(it, 0, steps, 0, n, (0, n_el), dtype=dtype)
        assert got.dtype == dtype
        np.testing.assert_array_equal(got, layered.astype(dtype))
        np.testing.assert_array_equal(rf.layer_block(it, 1, steps, 1, n, (e0, e1), dtype=dtype),
                                      layered[1:, 1:, e0:e1].astype(dtype))
        np.testing.assert_array_equal(rf.layer_block(it, 0, steps, pynexolt.SURFACE, pynexolt.SURFACE + 1,
                                                     (0, n_el), dtype=dtype)[:, 0], surface.astype(dtype))
        np.testing.assert_array_equal(rf.layer_block(it, 0, steps, pynexolt.BOTTOM, pynexolt.BOTTOM + 1,
                                                     (0, n_el), dtype=dtype)[:, 0],
                                      layered[:, case.bottom, columns].astype(dtype))
    raw = rf.layer_block(it, 0, steps, 0, n, (0, n_el), mask_missing=False)
    np.testing.assert_array_equal(raw, np.where(np.isnan(layered), pynexolt.MISSING, layered))
    xr = pytest.importorskip("xarray")
    from pynexolt.xarray_backend import PynexoltBackendEntrypoint as engine
    with xr.open_dataset(case.path, engine=engine, layers=True) as ds:
        np.testing.assert_array_equal(ds.salinity.isel(layer=-1).values, layered[:, -1].astype(np.float32))
        np.testing.assert_array_equal(ds.salinity.isel(time=-1, element=slice(e0, e1)).values,
                                      layered[-1, :, e0:e1].astype(np.float32))


def profiles(case: Case, tmp):
    need_layers(case)
    layered = case.layered("salinity")
    for e in some_elements(case):
        np.testing.assert_array_equal(case.rf.profile("salinity", -1, e), layered[-1, :, e])


def xarray_backend(case: Case, tmp):
    xr = pytest.importorskip("xarray")
    from pynexolt.xarray_backend import PynexoltBackendEntrypoint as engine
    with xr.open_dataset(case.path, engine=engine) as ds:
        np.testing.assert_array_equal(ds.salinity.values, case.values["salinity"])
        np.testing.assert_array_equal(ds.water_level.values, case.values["water_level"])
    with xr.open_dataset(case.path, engine=engine, layers=True) as ds:
        np.testing.assert_array_equal(ds.salinity.values, case.stored("salinity"))


def cli_info_dump(case: Case, tmp):
    assert cli.main(["info", case.path]) == 0
    out = str(tmp / "series.csv")
    assert cli.main(["dump", case.path, "--item", "salinity", "--element", "0", "--layer", "bottom",
                     "-o", out]) == 0
    rows = Path(out).read_text().splitlines()
    assert len(rows) == case.recipe.steps + 1


# --- the horizontal mesh ------------------------------------------------------------------------

def mesh_geometry(case: Case, tmp):
    m = case.rf.mesh
    np.testing.assert_array_equal(m.node_x, case.recipe.mesh["node_x"])
    np.testing.assert_array_equal(m.node_y, case.recipe.mesh["node_y"])
    if not case.lonlat:
        close(m.element_area, [p.area for p in case.polygons()], rtol=1e-6)
    every = np.arange(m.n_elements)
    x, y = inner_points(case, every)
    np.testing.assert_array_equal(case.rf.locate(x, y), every)
    np.testing.assert_array_equal(case.rf.nearest(x, y), every)


def boundary(case: Case, tmp):
    b = case.rf.boundary()
    assert len(b.exteriors) == case.recipe.parts and len(b.interiors) == case.recipe.holes
    union = shapely.union_all(case.polygons())
    outline = b.to_shapely()
    if case.lonlat:
        outline = shapely.transform(outline, lambda xy: np.column_stack([case.unwrap(xy[:, 0]), xy[:, 1]]))
    assert outline.is_valid
    assert outline.symmetric_difference(union).area < 1e-9 * union.area
    c = case.rf.circumference()
    assert set(c.nodes.tolist()) <= set(np.concatenate([r.nodes for r in b]).tolist())


# --- points, tracks, grids ----------------------------------------------------------------------

def at_points(case: Case, tmp):
    chosen = some_elements(case)
    x, y = inner_points(case, chosen)
    for t in (0, case.recipe.steps - 1):
        ds = case.rf.at(x, y, t)
        np.testing.assert_array_equal(ds.element.values, chosen)
        np.testing.assert_array_equal(ds.water_level.values, case.values["water_level"][t, chosen])
        np.testing.assert_array_equal(ds.salinity.values, case.layered("salinity")[t, -1, chosen])
    x0, y0, x1, y1 = case.extent
    with pytest.warns(pynexolt.OutsideWarning):
        out = case.rf.at([x1 + (x1 - x0)], [y1], 0)
    assert np.isnan(out.water_level.values).all()


def track(case: Case, tmp):
    chosen = some_elements(case)
    x, y = inner_points(case, chosen)
    times = case.rf.times[0] + (np.arange(chosen.size) * 0.5 + 0.5) * np.timedelta64(int(STEP), "s")
    frame = case.rf.track(times, x, y, items="water_level", output="frame", progress=False)
    wl = case.values["water_level"]
    expected = [np.interp(0.5 * k + 0.5, np.arange(case.recipe.steps), wl[:, e]) for k, e in enumerate(chosen)]
    close(frame["water_level"].values, expected, rtol=1e-12)


def _grid_step(case: Case) -> float:
    x0, y0, x1, y1 = case.extent
    return max(x1 - x0, y1 - y0) / 13.7


def _grid(case: Case, method: str, bbox=None):
    return case.rf.to_grid("water_level", -1, dx=_grid_step(case), method=method, bbox=bbox)


def grid_element(case: Case, tmp):
    grid = _grid(case, "element")
    x0, y0, x1, y1 = case.extent
    gx, gy, dx = case.unwrap(grid.x.values), grid.y.values, _grid_step(case)
    # cells of dx tile the mesh's extent from its west and north edges
    close([gx[0] - dx / 2, gy[0] + dx / 2], [x0, y1], rtol=1e-12)
    assert gx[-1] - dx / 2 < x1 <= gx[-1] + dx / 2 and gy[-1] - dx / 2 <= y0 < gy[-1] + dx / 2
    px, py = (a.ravel() for a in np.meshgrid(gx, grid.y.values))
    hit = located(case, px, py)
    expected = np.where(hit >= 0, case.values["water_level"][-1][hit], np.nan)
    np.testing.assert_array_equal(grid.values.ravel(), expected)
    epsg = case.recipe.epsg
    wkt = grid.spatial_ref.attrs.get("crs_wkt")
    if wkt is not None:
        assert pytest.importorskip("pyproj").CRS(wkt).to_epsg() == epsg


def grid_linear(case: Case, tmp):
    LinearNDInterpolator = pytest.importorskip("scipy.interpolate").LinearNDInterpolator
    grid = _grid(case, "linear", bbox=case.extent)   # the default extent is grid_element's
    px, py = (a.ravel() for a in np.meshgrid(grid.x.values, grid.y.values))
    # the linear field comes back exact in elements whose nodes all have a full ring of neighbours
    polys = case.polygons()
    edge = shapely.union_all(polys).boundary
    x, y = case.unwrap(case.recipe.mesh["node_x"]), case.recipe.mesh["node_y"]
    on_edge = shapely.distance(shapely.points(x, y), edge) < 1e-9 * max(1.0, abs(x).max())
    inner = [e for e, nodes in enumerate(case.elements) if not on_edge[nodes].any()]
    if not inner:
        pytest.skip("no element away from the boundary")
    tree = shapely.STRtree([polys[e] for e in inner])
    points, _ = tree.query(shapely.points(case.unwrap(px), py), predicate="within")
    assert points.size
    m = case.rf.mesh
    scipy_linear = LinearNDInterpolator(np.column_stack([case.unwrap(m.element_x), m.element_y]),
                                        case.values["water_level"][-1])
    close(grid.values.ravel()[points], scipy_linear(case.unwrap(px[points]), py[points]), rtol=1e-5, atol=1e-6)


# --- areas ------------------------------------------------------------------------------------

def _middle_box(case: Case):
    x0, y0, x1, y1 = case.extent
    return (x0 + 0.2 * (x1 - x0), y0 + 0.15 * (y1 - y0), x0 + 0.75 * (x1 - x0), y0 + 0.9 * (y1 - y0))


def _check_selection(case: Case, sel, inside: np.ndarray, tmp):
    np.testing.assert_array_equal(sel.elements, np.flatnonzero(inside))
    if not inside.any():
        return
    area = case.rf.mesh.element_area[inside]
    close(sel.area, area.sum())
    wl = case.values["water_level"][-1, inside]
    close(sel.mean("water_level", -1), (wl * area).sum() / area.sum(), rtol=1e-9)
    np.testing.assert_array_equal(sel.read("salinity", -1), case.values["salinity"][-1, cells_of(case, sel.elements)])
    out = str(tmp / "sub.emb")
    sel.to_file(out)
    with pynexolt.open(out) as sub:
        assert sub.mesh.n_elements == inside.sum() and sub.n_timesteps == case.recipe.steps
        np.testing.assert_array_equal(sub.read("water_level", -1), wl)


def select_polygon(case: Case, tmp):
    x0, y0, x1, y1 = _middle_box(case)
    polygon = shapely.Polygon([(x0, y0), (x1, y0 + 0.1 * (y1 - y0)), (x1, y1), (x0 + 0.3 * (x1 - x0), y1)])
    sel = case.rf.select(polygon=polygon)
    m = case.rf.mesh
    expected = shapely.contains_xy(polygon, case.unwrap(m.element_x), m.element_y)
    _check_selection(case, sel, expected, tmp)
    if case.lonlat:  # the same area in the other convention
        west = shapely.transform(polygon, lambda xy: xy - [360.0, 0.0])
        np.testing.assert_array_equal(case.rf.select(polygon=west).elements, sel.elements)


def select_bbox(case: Case, tmp):
    box = _middle_box(case)
    sel = case.rf.select(bbox=box)
    m = case.rf.mesh
    ex = case.unwrap(m.element_x)
    inside = (ex >= box[0]) & (ex <= box[2]) & (m.element_y >= box[1]) & (m.element_y <= box[3])
    _check_selection(case, sel, inside, tmp)
    if case.lonlat:
        west = (box[0] - 360.0, box[1], box[2] - 360.0, box[3])
        np.testing.assert_array_equal(case.rf.select(bbox=west).elements, sel.elements)


# --- sections ----------------------------------------------------------------------------------

def _line(case: Case):
    """A line from south-west of the mesh to east of it, rising a third of the
    mesh's height: across both parts and the island where a mesh has them."""
    x0, y0, x1, y1 = case.extent
    w, h = x1 - x0, y1 - y0
    return [x0 - 0.1 * w, x1 + 0.1 * w], [y0 + 0.3 * h, y0 + 0.62 * h]


def _own_x(case: Case, x):
    if case.lonlat and case.recipe.mesh["node_x"].min() < 0:
        return list((np.asarray(x) + 180.0) % 360.0 - 180.0)
    return list(x)


def _crossings(case: Case, xs, ys):
    """Length of the line in each element, by shapely."""
    line = shapely.LineString(np.column_stack([xs, ys]))
    return np.array([p.intersection(line).length for p in case.polygons()])


def sections(case: Case, tmp):
    xs, ys = _line(case)
    s = case.rf.section(_own_x(case, xs), ys)
    lengths = _crossings(case, xs, ys)
    pieces = s.distances - s.starts
    inside = (s.elements >= 0) & (pieces > 0)
    crossed = s.elements[inside]
    assert sorted(set(crossed.tolist())) == np.flatnonzero(lengths > 1e-9 * max(abs(xs[0]), 1.0)).tolist()
    if not case.lonlat:
        close(np.bincount(crossed, pieces[inside], minlength=lengths.size), lengths, rtol=1e-6, atol=1e-6)
        close(s.length, np.hypot(xs[1] - xs[0], ys[1] - ys[0]), rtol=1e-12)
    if case.lonlat:  # the polyline in either convention is the same section
        for given in (xs, [x - 360.0 if x >= 180.0 else x for x in xs]):
            other = case.rf.section(given, ys)
            np.testing.assert_array_equal(other.elements, s.elements)
            close(other.distances, s.distances, rtol=1e-12)
    expected = np.concatenate([case.values["salinity"][-1, cells_of(case, [e])] for e in crossed])
    np.testing.assert_array_equal(s.read("salinity", -1), expected)
    # the section mesh: a column per piece, the piece wide, its cells a layer high each
    vmesh = s.mesh.mesh
    n = len(case.recipe.dz)
    assert vmesh.n_elements == (n - case.bottom[crossed]).sum()
    layer = np.concatenate([np.arange(case.bottom[e], n) for e in crossed])
    widths = np.repeat(pieces[inside], n - case.bottom[crossed])
    areas = np.array([shapely.Polygon(p).area for p in vmesh.polygons()])
    close(areas, widths * np.asarray(case.recipe.dz)[layer], rtol=1e-6)


def discharge(case: Case, tmp):
    xs, ys = _line(case)
    s = case.rf.section(_own_x(case, xs), ys)
    q = s.discharge("u", "v").values
    tr = s.transport("u", "v", "salinity").values
    back = case.rf.section(_own_x(case, xs[::-1]), ys[::-1]).discharge("u", "v").values
    close(back, -q, rtol=1e-9)
    close(s.discharge("u", "v", t=-1, per="layer").sum("layer"), q[-1], rtol=1e-9)
    close(s.discharge("u", "v", t=-1, per="piece").sum("piece"), q[-1], rtol=1e-9)
    width = _crossings(case, xs, ys)[case.cell_e]
    dx, dy = xs[1] - xs[0], ys[1] - ys[0]
    nx, ny = -dy / np.hypot(dx, dy), dx / np.hypot(dx, dy)   # to the left of the direction of travel
    for t in range(case.recipe.steps):
        sal, u, v = (case.values[k][t] for k in ("salinity", "u", "v"))
        flux = np.where(np.isnan(u) | np.isnan(v), 0.0, (u * nx + v * ny) * width * case.height)
        if case.lonlat:  # metres through a projection: only the ratio is free of it
            assert np.isfinite(q[t]) and q[t] * flux.sum() > 0
            close(tr[t] / q[t], np.nansum(flux * sal) / flux.sum(), rtol=1e-5)
        else:
            close(q[t], flux.sum(), rtol=1e-5)
            close(tr[t], np.nansum(flux * sal), rtol=1e-5)


# --- columns and statistics --------------------------------------------------------------------

def _per_column(case: Case, values: np.ndarray, reduce):
    out = np.full(case.bottom.size, np.nan)
    for e in range(case.bottom.size):
        c = cells_of(case, [e])
        wet = c[~np.isnan(values[c])]
        if wet.size:
            out[e] = reduce(values, wet)
    return out


def depth_average(case: Case, tmp):
    need_layers(case)
    for t in range(case.recipe.steps):
        sal = case.values["salinity"][t]
        h = case.height
        expected = _per_column(case, sal, lambda v, c: (v[c] * h[c]).sum() / h[c].sum())
        close(case.rf.depth_average("salinity", t), expected, rtol=1e-6)
        for how, reduce in [("max", lambda v, c: v[c].max()), ("min", lambda v, c: v[c].min()),
                            ("bottom", lambda v, c: v[c[0]]), ("top", lambda v, c: v[c[-1]]),
                            ("sum", lambda v, c: v[c].sum())]:
            close(case.rf.vertical("salinity", t, how=how), _per_column(case, sal, reduce), rtol=1e-6)
    h = case.height
    expected = np.array([_per_column(case, sal, lambda v, c: (v[c] * h[c]).sum() / h[c].sum())
                         for sal in case.values["salinity"]])
    close(case.rf.depth_average("salinity", progress=False), expected, rtol=1e-6)
    xr = pytest.importorskip("xarray")
    from pynexolt.xarray_backend import PynexoltBackendEntrypoint as engine
    with xr.open_dataset(case.path, engine=engine, layers=True, chunks={"time": 2}) as ds:
        close(ds.salinity.nexolt.depth_average().values, expected, rtol=1e-6)
        close(ds.nexolt.vertical("salinity", "top").values,
              [_per_column(case, sal, lambda v, c: v[c[-1]]) for sal in case.values["salinity"]], rtol=1e-6)


def stats(case: Case, tmp):
    got = case.rf.stats(None, ["salinity", "water_level"], "mean,max,std,p90", progress=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # numpy on cells never wet
        expected = {"mean": np.nanmean, "max": np.nanmax, "std": np.nanstd,
                    "p90": lambda a, axis: np.nanpercentile(a, 90, axis=axis)}
        for item in ("salinity", "water_level"):
            for how, f in expected.items():
                close(got[f"{item}_{how}"], f(case.values[item], axis=0), rtol=1e-5, atol=1e-5)
    out = str(tmp / "stats.emb")
    assert cli.main(["stats", case.path, out, "--items", "salinity", "--how", "mean"]) == 0
    with pynexolt.open(out) as st:
        assert st.item_names == ["salinity_mean"] and st.n_timesteps == 1
        close(st.read("salinity_mean", 0), np.nanmean(case.values["salinity"], axis=0), rtol=1e-6)


# --- exports -----------------------------------------------------------------------------------

def netcdf(case: Case, tmp):
    xu = pytest.importorskip("xugrid")
    from pynexolt.netcdf_export import convert_to_netcdf
    out = convert_to_netcdf(case.path, str(tmp / "run.nc"), progress=False)
    uds = xu.open_dataset(out)
    try:
        grid = uds.ugrid.grid
        assert grid.n_face == case.bottom.size and grid.n_node == case.recipe.mesh["node_x"].size
        np.testing.assert_array_equal(grid.node_x, np.float64(case.recipe.mesh["node_x"]))
        np.testing.assert_array_equal(uds["salinity"].values, case.stored("salinity"))
        np.testing.assert_array_equal(uds["water_level"].values, case.values["water_level"])
        if not case.lonlat:
            close(grid.area, [p.area for p in case.polygons()], rtol=1e-6)
    finally:
        uds.close()
    try:
        import uxarray
    except ImportError:
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # its geometry takes projected meshes for spheres
        ux = uxarray.open_dataset(out, out)
    assert ux.uxgrid.n_face == case.bottom.size
    np.testing.assert_array_equal(ux["water_level"].values, case.values["water_level"])


def netcdf_layer(case: Case, tmp):
    xr = pytest.importorskip("xarray")
    out = str(tmp / "surface.nc")
    assert cli.main(["convert", case.path, out, "--layer", "surface"]) == 0
    with xr.open_dataset(out) as ds:
        np.testing.assert_array_equal(ds.salinity.values, case.surface("salinity"))
    out = str(tmp / "cells.nc")
    assert cli.main(["convert", case.path, out, "--cells"]) == 0
    with xr.open_dataset(out) as ds:
        np.testing.assert_array_equal(ds.salinity.values, case.values["salinity"])


def zarr(case: Case, tmp):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("zarr")
    out = cli.convert(case.path, str(tmp / "run.zarr"), progress=False)
    with xr.open_zarr(out) as z:
        np.testing.assert_array_equal(z.salinity.values, case.stored("salinity"))
        np.testing.assert_array_equal(z.water_level.values, case.values["water_level"])


def _signed_area(xy: np.ndarray) -> np.ndarray:
    """Shoelace over rings (n, k, 2) in their given order, about each first corner."""
    x, y = xy[..., 0] - xy[:, :1, 0], xy[..., 1] - xy[:, :1, 1]
    return 0.5 * (x * np.roll(y, -1, axis=1) - np.roll(x, -1, axis=1) * y).sum(axis=1)


def _vtu_files(pvd: str) -> list:
    import re
    text = Path(pvd).read_text()
    return [os.path.join(os.path.dirname(pvd), f) for f in re.findall(r'file="([^"]+)"', text)]


def vtk_volume(case: Case, tmp):
    meshio = pytest.importorskip("meshio")
    pvd = cli.convert(case.path, str(tmp / "run.pvd"), progress=False)
    files = _vtu_files(pvd)
    assert len(files) == case.recipe.steps
    areas = np.array([p.area for p in case.polygons()])
    for t, f in enumerate(files):
        m = meshio.read(f)
        assert np.ptp(m.points[:, 0]) < 180.0 or not case.lonlat  # no cell round the globe
        wet = ~np.isnan(case.values["salinity"][t])
        counts = {b.type: len(b.data) for b in m.cells}
        shapes = np.array([len(case.elements[e]) for e in case.cell_e[wet]])
        assert counts.get("wedge", 0) == (shapes == 3).sum() and counts.get("hexahedron", 0) == (shapes == 4).sum()
        volume = 0.0
        for block in m.cells:
            k = block.data.shape[1] // 2
            pts = m.points[block.data]
            pts[..., 0] = case.unwrap(pts[..., 0])
            base = _signed_area(pts[:, :k, :2])
            tall = pts[:, k:, 2].mean(axis=1) - pts[:, :k, 2].mean(axis=1)
            v = base * tall
            assert (v > 0).all(), f"{(v <= 0).sum()} cells of {block.type} with a volume <= 0"
            volume += v.sum()
        close(volume, (areas[case.cell_e[wet]] * case.height[wet]).sum(), rtol=1e-5)
        cell = np.concatenate(m.cell_data["cell"])
        np.testing.assert_array_equal(np.sort(cell), np.flatnonzero(wet))
        np.testing.assert_array_equal(np.concatenate(m.cell_data["salinity"]),
                                      np.float32(case.values["salinity"][t][cell]))


def vtk_surface(case: Case, tmp):
    meshio = pytest.importorskip("meshio")
    out = str(tmp / "surface.pvd")
    assert cli.main(["convert", case.path, out, "--surface"]) == 0
    for t, f in enumerate(_vtu_files(out)):
        m = meshio.read(f)
        element = np.concatenate(m.cell_data["element"])
        np.testing.assert_array_equal(np.sort(element), np.arange(case.bottom.size))
        for block in m.cells:
            xy = m.points[block.data][..., :2].copy()
            xy[..., 0] = case.unwrap(xy[..., 0])
            assert (_signed_area(xy) > 0).all()
        np.testing.assert_array_equal(np.concatenate(m.cell_data["salinity"]),
                                      np.float32(case.surface("salinity")[t][element]))


def geopackage(case: Case, tmp):
    gpd = pytest.importorskip("geopandas")
    out = cli.convert(case.path, str(tmp / "run.gpkg"), items=["salinity", "water_level"], progress=False)
    elements = gpd.read_file(out, layer="elements")
    assert len(elements) == case.bottom.size
    assert elements.crs is not None and elements.crs.to_epsg() == case.recipe.epsg
    np.testing.assert_array_equal(elements["salinity"].values, np.float32(case.surface("salinity")[-1]))
    outline = gpd.read_file(out, layer="boundary")
    if not case.lonlat:
        close(elements.geometry.area.values, elements["area"].values, rtol=1e-6)
        close(outline.geometry.area.sum(), elements.geometry.area.sum(), rtol=1e-9)
    assert len(outline) == case.recipe.parts


def convert_emb(case: Case, tmp):
    out = cli.convert(case.path, str(tmp / "copy.emb"), progress=False)
    with pynexolt.open(out) as copy:
        assert copy.n_timesteps == case.recipe.steps and copy.projection == case.recipe.projection
        for name, expected in case.values.items():
            np.testing.assert_array_equal(copy.read_block(name), expected)


def convert_text(case: Case, tmp):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the text is rounded
        emt = cli.convert(case.path, str(tmp / "run.emt"), progress=False)
        emf = cli.convert(case.path, str(tmp / "run.emf"), items=["salinity", "u", "v"], progress=False)
    for f in (emt, emf):
        assert os.path.getsize(f) > 0
    text = Path(emt).read_text()
    assert "salinity" in text and "water_level" in text


# --- plots -----------------------------------------------------------------------------------

def _inside_extent(case: Case, ax):
    x0, y0, x1, y1 = case.extent
    pad = 0.05 * max(x1 - x0, y1 - y0)
    (a, b), (c, d) = ax.get_xlim(), ax.get_ylim()
    a, b = case.unwrap(a), case.unwrap(b)
    assert x0 - pad <= a < b <= x1 + pad and y0 - pad <= c < d <= y1 + pad, (ax.get_xlim(), ax.get_ylim())


def _save(tmp, name, draw, size, check=None):
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=size)
    try:
        draw(ax)
        fig.savefig(tmp / f"{name}.png", dpi=40)
        if check:
            check(ax)
    finally:
        plt.close(fig)
    assert os.path.getsize(tmp / f"{name}.png") > 0


def plot_maps(case: Case, tmp):
    pytest.importorskip("matplotlib")
    from pynexolt import plot
    rf, size = case.rf, plot.map_size(case.rf)
    within = lambda ax: _inside_extent(case, ax)  # noqa: E731
    _save(tmp, "mesh", lambda ax: plot.plot_mesh(rf, ax), size, within)
    _save(tmp, "layer", lambda ax: plot.plot_layer(rf, "salinity", -1, "bottom", ax), size, within)
    _save(tmp, "level", lambda ax: plot.plot_layer(rf, "water_level", 0, ax=ax), size, within)
    _save(tmp, "field", lambda ax: plot.plot_field(rf, rf.layers.bathymetry, ax, label="depth (m)"), size, within)
    _save(tmp, "raster", lambda ax: plot.plot_field(rf, np.arange(rf.n_elements), ax, raster=True), size,
          lambda ax: (within(ax), _raster_is_located(case, ax, dpi=40)))
    assert cli.main(["plot", case.path, "--item", "salinity", "-o", str(tmp / "cli.png"), "--dpi", "40"]) == 0


def _raster_is_located(case: Case, ax, dpi):
    """The image of a raster map of element numbers, drawn at ``dpi``, has a pixel per pixel of
    the axes, each the element that holds the pixel's centre."""
    image = ax.images[0].get_array()
    scale = dpi / ax.figure.dpi
    assert abs(image.shape[1] - ax.bbox.width * scale) <= 1 and abs(image.shape[0] - ax.bbox.height * scale) <= 1
    (x0, x1), (y0, y1) = ax.get_xlim(), ax.get_ylim()
    ny, nx = image.shape
    px, py = np.meshgrid(x0 + (np.arange(nx) + 0.5) * (x1 - x0) / nx, y1 - (np.arange(ny) + 0.5) * (y1 - y0) / ny)
    hit = located(case, case.unwrap(px.ravel()), py.ravel())
    assert (hit >= 0).any()
    np.testing.assert_array_equal(np.ma.filled(image, -1).ravel(), hit)


def plot_section_series(case: Case, tmp):
    pytest.importorskip("matplotlib")
    from pynexolt import plot
    rf = case.rf
    xs, ys = _line(case)
    _save(tmp, "section", lambda ax: plot.plot_section(rf.section(_own_x(case, xs), ys), ax=ax, item="salinity"),
          (6, 3))
    _save(tmp, "series", lambda ax: plot.plot_timeseries(rf, "salinity", 0, "bottom", ax=ax), (6, 3))


FEATURES = [
    ("reads", reads), ("series", series), ("layers", layers), ("profiles", profiles),
    ("layer_gathers", layer_gathers),
    ("xarray", xarray_backend), ("cli_info_dump", cli_info_dump), ("mesh", mesh_geometry),
    ("boundary", boundary), ("at", at_points), ("track", track), ("grid_element", grid_element),
    ("grid_linear", grid_linear), ("select_polygon", select_polygon), ("select_bbox", select_bbox),
    ("sections", sections), ("discharge", discharge), ("depth_average", depth_average), ("stats", stats),
    ("netcdf", netcdf), ("netcdf_layer_cells", netcdf_layer), ("zarr", zarr), ("vtk", vtk_volume),
    ("vtk_surface", vtk_surface), ("geopackage", geopackage), ("convert_emb", convert_emb),
    ("convert_text", convert_text), ("plot_maps", plot_maps), ("plot_section_series", plot_section_series),
]

# (mesh, feature) -> the fault, for faults that changes under way elsewhere fix
KNOWN: dict[tuple[str, str], str] = {
}


def _cells():
    for mesh in MESHES:
        for name, feature in FEATURES:
            reason = KNOWN.get((mesh, name))
            marks = [pytest.mark.xfail(strict=True, reason=reason)] if reason else []
            yield pytest.param(mesh, feature, id=f"{mesh}-{name}", marks=marks)


@pytest.mark.filterwarnings("error::RuntimeWarning:pynexolt")  # numpy's complaints in our code are faults users see
@pytest.mark.parametrize("mesh, feature", list(_cells()))
def test_feature_on_mesh(mesh, feature, request, tmp_path):
    feature(request.getfixturevalue(f"mesh_{mesh}"), tmp_path)
