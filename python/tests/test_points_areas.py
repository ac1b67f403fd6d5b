"""Values at points, along tracks and on grids; selections of areas with their
means, totals and sub-files. Checked against values worked out by hand, scipy's
LinearNDInterpolator, shapely, pyproj and rioxarray."""
from __future__ import annotations

import os
import warnings

import numpy as np
import pytest

import pynexolt
from conftest import square_mesh

xr = pytest.importorskip("xarray")

MISS = pynexolt.MISSING


def _write(path, mesh, records, *, dz=(1.0, 1.0), bathymetry=None, items=(("h", "2-D"), ("c", "3-D")),
           max_per_file=None, timestep=600.0, projection="UTM32"):
    """``records(writer, t)`` gives the arrays of record t; returns the opened file."""
    n = len(mesh["elements"])
    bathymetry = np.full(n, 2.0) if bathymetry is None else np.asarray(bathymetry, float)
    with pynexolt.create(path, mesh=mesh, items=list(items), start_time="2024-01-01", timestep=timestep,
                         dz=list(dz), bathymetry=bathymetry, projection=projection,
                         max_timesteps_per_file=max_per_file) as w:
        for t, rec in enumerate(records(w)):
            w.write_record(rec)
    return pynexolt.open(path)


@pytest.fixture
def quad4(tmp_path):
    """2 x 2 squares of 10 m; h = (0, 4, 8, 20) + 100 t per element; c per cell = 10 e + layer
    (+ 100 t); element 3 is one layer deep (bed 0.5 m), its top cell holds no value at t 1."""
    mesh = square_mesh(2, 2)

    def records(w):
        lay = w.layers
        for t in range(3):
            c = 10.0 * lay.cell_element + lay.cell_layer + 100 * t
            if t == 1:
                c[lay.cell(2, 1)] = MISS
            yield [np.array([0.0, 4.0, 8.0, 20.0]) + 100 * t, c]
    with _write(tmp_path / "quad.emb", mesh, records, bathymetry=[2.0, 1.5, 2.0, 0.5], max_per_file=2) as rf:
        yield rf


def test_at_by_element_and_depth(quad4):
    # (x, y, z): the element's value; its layer by depth, the bottom cell down to the bed
    cases = [
        (5, 5, None, 0, 1),    (15, 5, 0.5, 1, 11),   (15, 5, 1.2, 1, 10),  (15, 5, 1.7, 1, np.nan),
        (5, 15, 0.2, 2, 21),   (15, 15, 0.3, 3, 31),  (15, 15, 0.8, 3, np.nan), (15, 15, None, 3, 31),
        (5, 15, -0.5, 2, 21),  (5, 15, 5.0, 2, np.nan), (25, 5, 0.5, -1, np.nan),
    ]
    x, y, z, element, value = (np.array(c, dtype=float) for c in zip(*[(c[0], c[1], np.nan if c[2] is None
                                                                        else c[2], c[3], c[4]) for c in cases]))
    with pytest.warns(pynexolt.OutsideWarning, match="1 of 11 points lie outside the mesh"):
        ds = quad4.at(x, y, 0, z=z)
    assert ds.element.values.tolist() == element.astype(int).tolist()
    np.testing.assert_array_equal(ds.c.values, value)
    np.testing.assert_array_equal(ds.h.values[:4], [0, 4, 4, 4])
    assert set(ds.data_vars) == {"h", "c"} and ds.time.values == quad4.times[0]
    one = quad4.at(15.0, 15.0, 2, items="c")
    assert one.c.dims == () and float(one.c) == 231  # surface cell of a one-layer column
    # the topmost cell holding a value stands in for a surface cell without one
    assert float(quad4.at(5.0, 15.0, 1, items="c").c) == 120
    assert np.isnan(float(quad4.at(5.0, 15.0, 1, z=0.5, items="c").c))  # but not a cell asked by depth


def test_at_every_layer(quad4):
    ds = quad4.at([15.0, 15.0, 5.0], [5.0, 15.0, 5.0], 0, per="layer")
    assert ds.c.dims == ("point", "layer") and ds.h.dims == ("point",)
    np.testing.assert_array_equal(ds.c.values, [[10, 11], [np.nan, 31], [0, 1]])
    assert ds.layer_depth.values.tolist() == [1.5, 0.5]
    linear = quad4.at([7.0, 12.0], [8.0, 6.0], 0, method="linear", per="layer", items="c").c.values
    for k, depth in enumerate([1.5, 0.5]):   # the same as asking each layer's centre depth
        np.testing.assert_allclose(linear[:, k], quad4.at([7.0, 12.0], [8.0, 6.0], 0, z=depth, method="linear",
                                                          items="c").c.values)


def test_at_linear_by_hand(quad4):
    # nodes: the inner node (10, 10) takes the plane through the four centres, 8; the edge
    # node (10, 0) the area-weighted mean of its two elements, 2; a corner its element's value
    x = np.array([5.0, 7.5, 10.0, 10.0, 10.0, 0.0, 12.5])
    y = np.array([5.0, 7.5, 5.0, 10.0, 0.0, 0.0, 2.5])
    expected = [0.0, 4.0, 5.0, 8.0, 2.0, 0.0, 0.5 * 4 + 0.5 * 2]
    ds = quad4.at(x, y, 0, method="linear", items="h")
    np.testing.assert_allclose(ds.h.values, expected, atol=1e-12)
    # on a side shared by two elements, both give the same value
    left = quad4.at(9.999999, 5.0, 0, method="linear", items="h").h
    right = quad4.at(10.000001, 5.0, 0, method="linear", items="h").h
    assert abs(float(left) - float(right)) < 1e-5
    # no new extremes: every value lies within the elements' range
    rng = np.random.default_rng(1)
    vals = quad4.at(rng.uniform(0, 20, 500), rng.uniform(0, 20, 500), 0, method="linear", items="h").h.values
    assert vals.min() >= 0 and vals.max() <= 20


def _jittered_with_island(nx=14, ny=10, size=100.0, origin=(512_345.0, 6_123_456.0)):
    """Quadrilaterals then triangles at UTM coordinates, inner nodes jittered, a block of
    elements removed (an island)."""
    rng = np.random.default_rng(7)
    mesh = square_mesh(nx, ny, size, triangles_from=nx // 2)
    x, y = mesh["node_x"].copy(), mesh["node_y"].copy()
    inner = (x > 0) & (x < nx * size) & (y > 0) & (y < ny * size)
    x[inner] += rng.uniform(-0.2, 0.2, inner.sum()) * size
    y[inner] += rng.uniform(-0.2, 0.2, inner.sum()) * size
    elements = mesh["elements"]
    cx = np.array([x[e[e >= 0]].mean() for e in elements])
    cy = np.array([y[e[e >= 0]].mean() for e in elements])
    island = (abs(cx - 3.5 * size) < 1.2 * size) & (abs(cy - 5 * size) < 1.2 * size)
    kept = elements[~island]
    used = np.unique(kept[kept >= 0])
    renumber = np.full(x.size, -1)
    renumber[used] = np.arange(used.size)
    # nodes as the file stores them (float32), so that centres read back are those written
    return {"node_x": (x[used] + origin[0]).astype(np.float32).astype(float),
            "node_y": (y[used] + origin[1]).astype(np.float32).astype(float),
            "elements": np.where(kept >= 0, renumber[np.maximum(kept, 0)], -1)}


def _boundary_nodes(elements):
    sides = []
    for e in elements:
        e = e[e >= 0]
        sides += [tuple(sorted((a, b))) for a, b in zip(e, np.roll(e, -1))]
    sides, counts = np.unique(np.array(sides), axis=0, return_counts=True)
    return set(sides[counts == 1].ravel().tolist())


def test_linear_field_is_exact_and_matches_scipy(tmp_path):
    LinearNDInterpolator = pytest.importorskip("scipy.interpolate").LinearNDInterpolator

    x0, y0 = 512_345.0, 6_123_456.0
    field = lambda x, y: 7.0 + 0.004 * (x - x0) - 0.0025 * (y - y0)  # noqa: E731

    def records(w):
        m = w.mesh
        h = field(m.element_x, m.element_y)
        yield [h, np.repeat(h, w.layers.column_size)]
    with _write(tmp_path / "lin.emb", _jittered_with_island(), records) as rf:
        m = rf.mesh
        rng = np.random.default_rng(3)
        px = rng.uniform(m.node_x.min(), m.node_x.max(), 4000)
        py = rng.uniform(m.node_y.min(), m.node_y.max(), 4000)
        elem = rf.locate(px, py)
        edge = _boundary_nodes(m.elements)
        inner = np.array([e >= 0 and not (set(m.elements[e][m.elements[e] >= 0].tolist()) & edge) for e in elem])
        stored = rf.read("h", 0)
        scipy_vals = LinearNDInterpolator(np.column_stack([m.element_x, m.element_y]), stored)(px, py)
        assert inner.sum() > 1500
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", pynexolt.OutsideWarning)
            ds = rf.at(px, py, 0, method="linear")
        ours = ds.h.values
        # exact to the float32 rounding of the stored values, in elements with inner nodes only
        np.testing.assert_allclose(ours[inner], field(px, py)[inner], atol=2e-5, rtol=0)
        np.testing.assert_allclose(ours[inner], scipy_vals[inner], atol=2e-5, rtol=0)
        np.testing.assert_allclose(ds.c.values[inner], ours[inner], atol=1e-12)
        # elsewhere in the mesh every point has a value; outside, none
        assert np.isfinite(ours[elem >= 0]).all() and np.isnan(ours[elem < 0]).all()
        assert (elem < 0).sum() > 50  # the island


def test_track_interpolates_in_time_across_files(quad4):
    t0 = quad4.times[0]
    step = np.timedelta64(600, "s")
    times = np.array([t0, t0 + step // 2, t0 + step, t0 + 3 * step // 2, t0 + 2 * step, t0 - step, t0 + 3 * step,
                      t0 + step // 4])
    x = np.array([5.0, 5.0, 15.0, 15.0, 5.0, 5.0, 5.0, 30.0])
    y = np.full(times.size, 5.0)
    with pytest.warns(pynexolt.OutsideWarning) as caught:
        frame = quad4.track(times, x, y, z=0.5, output="frame")
    messages = sorted(str(w.message) for w in caught)
    assert "1 of 8 points lie outside the mesh" in messages[0]
    assert "2 of 8 points lie outside the set's times" in messages[1]
    assert frame.index.name == "time" and list(frame.index) == list(times.astype("datetime64[ns]"))
    # h: element value + 100 per record, linear between records across the file boundary
    np.testing.assert_allclose(frame.h.values, [0, 50, 104, 154, 200, np.nan, np.nan, np.nan])
    np.testing.assert_allclose(frame.c.values, [1, 51, 111, 161, 201, np.nan, np.nan, np.nan])
    assert frame.element.tolist() == [0, 0, 1, 1, 0, 0, 0, -1]
    ds = quad4.track(times[:5], x[:5], y[:5], output="dataset", method="linear", items=["h"])
    assert list(ds.data_vars) == ["h"] and ds.h.dims == ("time",)
    # at a stored time the track is the record itself
    at = quad4.at(x[:5], y[:5], 0, method="linear", items="h").h.values
    assert ds.h.values[0] == at[0]
    # zoned times count by their UTC instant, texts and datetimes as UTC
    pd = pytest.importorskip("pandas")
    berlin = pd.DatetimeIndex([t0 + step]).tz_localize("UTC").tz_convert("Europe/Berlin")
    assert quad4.track(berlin, [5.0], [5.0], items="h", output="frame").h.tolist() == [100.0]
    assert quad4.track(["2024-01-01 00:05"], [5.0], [5.0], items="h", output="frame").h.tolist() == [50.0]
    # a missing value in either record around a time leaves it without one
    gap = quad4.track([t0 + step // 2], [5.0], [15.0], z=0.5, items="c", output="frame")
    assert np.isnan(gap.c.values[0])


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # rioxarray's own use of affine
@pytest.mark.parametrize("method", ["element", "linear"])
def test_grid_values_crs_and_files(quad4, tmp_path, method):
    pyproj = pytest.importorskip("pyproj")
    grid = quad4.to_grid("h", 0, 5.0, bbox=(0.0, 0.0, 25.0, 20.0), method=method)
    assert grid.dims == ("y", "x") and grid.shape == (4, 5)
    assert grid.x.values.tolist() == [2.5, 7.5, 12.5, 17.5, 22.5]
    assert grid.y.values.tolist() == [17.5, 12.5, 7.5, 2.5]          # north up
    if method == "element":
        assert grid.values[:, :4].tolist() == [[8, 8, 20, 20]] * 2 + [[0, 0, 4, 4]] * 2
    assert np.isnan(grid.values[:, 4]).all()                          # outside the mesh
    crs = pyproj.CRS.from_cf(grid.spatial_ref.attrs)
    assert crs.to_epsg() == 32632 and grid.attrs["grid_mapping"] == "spatial_ref"
    grid.to_netcdf(tmp_path / "g.nc")
    back = xr.open_dataset(tmp_path / "g.nc", decode_coords="all")
    np.testing.assert_array_equal(back.h.values, grid.values)
    assert pyproj.CRS.from_wkt(back.spatial_ref.attrs["crs_wkt"]).to_epsg() == 32632
    rioxarray = pytest.importorskip("rioxarray")
    grid.rio.to_raster(tmp_path / "g.tif")
    tif = rioxarray.open_rasterio(tmp_path / "g.tif")
    assert tif.rio.crs.to_epsg() == 32632
    np.testing.assert_array_equal(tif.values[0], grid.values)
    assert tuple(tif.rio.transform())[:6] == (5.0, 0.0, 0.0, 0.0, -5.0, 20.0)


def test_grid_mapping_texts():
    from pynexolt.interpolate import grid_mapping

    assert grid_mapping("UTM33S")["false_northing"] == 10_000_000.0
    assert grid_mapping("UTM33S")["longitude_of_central_meridian"] == 15.0
    assert grid_mapping("LONLAT")["grid_mapping_name"] == "latitude_longitude"
    assert grid_mapping("NON-UTM") == {"projection": "NON-UTM"}


@pytest.mark.parametrize("call,error,message", [
    (lambda rf: rf.at(5.0, 5.0, 0, method="cubic"), ValueError, "method must be"),
    (lambda rf: rf.at([5.0, 6.0], [5.0, 6.0], 0, z=[1.0, 2.0, 3.0]), ValueError, "one depth or one per point"),
    (lambda rf: rf.at(5.0, 5.0, 9), IndexError, "timestep 9"),
    (lambda rf: rf.at(5.0, 5.0, 0, z=1.0, per="layer"), ValueError, "takes no z"),
    (lambda rf: rf.track(["2024-01-01"] * 3, [1.0, 2.0], [1.0, 2.0], output="frame"), ValueError, "one time per point"),
    (lambda rf: rf.to_grid("c", 0, 0.0), ValueError, "positive"),
    (lambda rf: rf.to_grid("c", 0, 1.0, bbox=(5, 5, 0, 0)), ValueError, "bbox"),
    (lambda rf: rf.select(), ValueError, "a polygon, a bbox or both"),
    (lambda rf: rf.select(bbox=(0, 0, 20, 20)).mean("h", 0, weight="mass"), ValueError, "weight"),
    (lambda rf: rf.select(bbox=(0, 0, 20, 20)).mean("h", 0, per="layer"), ValueError, "3-D item"),
])
def test_refusals(quad4, call, error, message):
    with pytest.raises(error, match=message):
        call(quad4)


# --- areas ------------------------------------------------------------------------------------

@pytest.fixture
def grid5(tmp_path):
    """5 x 4 squares of 10 m, 2 layers of 1 m, beds 0.5 .. 2.875 m; h = element number + t,
    c = 100 element + layer + 1000 t."""
    mesh = square_mesh(5, 4)
    bathymetry = 0.5 + 0.125 * np.arange(20)  # exact in float32

    def records(w):
        lay = w.layers
        for t in range(3):
            yield [np.arange(20.0) + t, 100.0 * lay.cell_element + lay.cell_layer + 1000 * t]
    with _write(tmp_path / "grid.emb", mesh, records, bathymetry=bathymetry, max_per_file=2) as rf:
        yield rf


def test_select_polygon_with_hole_and_bbox(grid5):
    shapely = pytest.importorskip("shapely")
    outer = [(1, 1), (49, 1), (49, 39), (1, 39)]
    hole = [(12, 12), (28, 12), (28, 28), (12, 28)]
    cx, cy = grid5.mesh.element_x, grid5.mesh.element_y
    in_hole = (cx > 12) & (cx < 28) & (cy > 12) & (cy < 28)
    sel = grid5.select(polygon=shapely.Polygon(outer, [hole]))
    assert sel.elements.tolist() == np.flatnonzero(~in_hole).tolist()  # centres 5 .. 45 all in the outer
    both = grid5.select(polygon=shapely.Polygon(outer, [hole]), bbox=(0, 0, 25, 15))
    assert both.elements.tolist() == [0, 1, 2, 5]
    assert grid5.select(bbox=(15, 5, 25, 15)).elements.tolist() == [1, 2, 6, 7]  # closed box
    below = (cy - 1) * 48 < 38 * (cx - 1)                         # under the triangle's diagonal
    assert grid5.select(polygon=outer[:3]).elements.tolist() == np.flatnonzero(below).tolist()
    assert grid5.select(polygon=shapely.MultiPolygon([shapely.box(0, 0, 10, 10), shapely.box(40, 30, 50, 40)])
                        ).elements.tolist() == [0, 19]
    assert grid5.select(bbox=(100, 100, 200, 200)).n_elements == 0


def test_a_ring_writes_as_a_file_with_an_island(grid5, tmp_path):
    shapely = pytest.importorskip("shapely")
    ring = grid5.select(polygon=shapely.Polygon([(0, 0), (30, 0), (30, 30), (0, 30)],
                                                [[(8, 8), (22, 8), (22, 22), (8, 22)]]))
    assert ring.elements.tolist() == [0, 1, 2, 5, 7, 10, 11, 12]    # 3 x 3 around the hole's element 6
    with pynexolt.open(ring.to_file(tmp_path / "ring.emb")) as small:
        assert small.n_timesteps == 3 and small.n_elements == 8
        assert small.locate(15.0, 15.0) == -1                        # the hole is outside
        np.testing.assert_array_equal(small.read("c", 2), ring.read("c", 2))
        assert len(small.circumference().nodes) == 12


def test_selection_reads_and_sub_file(grid5, tmp_path, monkeypatch):
    sel = grid5.select(bbox=(12, 12, 38, 28))                      # elements 6, 7, 8, 11, 12, 13
    assert sel.elements.tolist() == [6, 7, 8, 11, 12, 13]
    padded = grid5.read_elements("c", 1, sel.elements)
    with monkeypatch.context() as m:                               # 3-D reads fetch the selection only
        m.setattr(pynexolt.ResultFile, "read", lambda *a, **k: pytest.fail("read the whole record"))
        flat = sel.read("c", 1)
        assert np.isfinite(sel.mean("c", 1, weight="volume"))
    np.testing.assert_array_equal(flat, padded[~np.isnan(padded)])
    assert sel.read("h", 2).tolist() == [8, 9, 10, 13, 14, 15]
    sub = sel.mesh
    assert sub.n_elements == 6 and sub.n_nodes == 12
    corners = {(x, y) for x in (10, 20, 30, 40) for y in (10, 20, 30)}
    assert set(zip(sub.node_x.tolist(), sub.node_y.tolist())) == corners
    assert (sub.node_code == 99).sum() == 10  # the cut's outer ring is closed boundary
    path = sel.to_file(tmp_path / "sub.emb", start=1)
    with pynexolt.open(path) as small:
        assert small.n_elements == 6 and small.n_timesteps == 2 and small.times[0] == grid5.times[1]
        np.testing.assert_array_equal(small.read("c", 0), sel.read("c", 1))
        np.testing.assert_array_equal(small.read("h", 1), sel.read("h", 2))
        np.testing.assert_array_equal(small.mesh.element_area, grid5.mesh.element_area[sel.elements])
        assert small.locate(25.0, 15.0) == 1
    split = sel.to_file(tmp_path / "split.emb", start=1, max_timesteps_per_file=1, start_time="2030-01-01")
    with pynexolt.open(split) as small:  # create_like's arguments reach the writer
        assert small.n_timesteps == 2 and str(small.times[0]) == "2030-01-01T00:00:00"
    assert os.path.exists(str(split).replace(".emb", "^1.emb"))
    with sel.create_like(tmp_path / "one.emb", items=[("h", "2-D")]) as w:
        w.write_record([np.zeros(6)])


def test_means_and_totals_against_numpy(grid5):
    sel = grid5.select(bbox=(0, 0, 30, 20))                       # elements 0, 1, 2, 5, 6, 7
    e = np.array([0, 1, 2, 5, 6, 7])
    bed = 0.5 + 0.125 * e
    # layers: 0 from 2 to 1 m, 1 from 1 to 0 m; beds under 1 m keep only layer 1, down to the bed
    two = bed > 1.0
    h0 = np.where(two, bed - 1.0, 0.0)                            # bottom cell of a two-layer column
    h1 = np.where(two, 1.0, bed)
    area = 100.0
    c0, c1 = 100.0 * e + 1000, 100.0 * e + 1 + 1000
    vol_mean = ((c0 * h0).sum() + (c1 * h1).sum()) / (h0.sum() + h1.sum())
    assert sel.mean("c", 1, weight="volume") == pytest.approx(vol_mean, rel=1e-12)
    area_mean = (c0[two].sum() + c1.sum()) / (two.sum() + e.size)
    assert sel.mean("c", 1, weight="area") == pytest.approx(area_mean, rel=1e-12)
    assert sel.total("c", 1) == pytest.approx(area * ((c0 * h0).sum() + (c1 * h1).sum()), rel=1e-12)
    assert sel.volume() == pytest.approx(area * bed.sum(), rel=1e-12)
    assert sel.area == 600.0
    # with the water level h (= element + t) raising the top cell
    eta = e + 1.0
    raised = ((c0 * h0).sum() + (c1 * (h1 + eta)).sum()) / (h0.sum() + (h1 + eta).sum())
    assert sel.mean("c", 1, weight="volume", eta="h") == pytest.approx(raised, rel=1e-12)
    assert sel.volume(1, eta="h") == pytest.approx(area * (bed + eta).sum(), rel=1e-12)
    # a 2-D item by area, and by the column's volume
    assert sel.mean("h", 2) == pytest.approx((e + 2).mean(), rel=1e-12)
    assert sel.mean("h", 0, weight="volume") == pytest.approx((e * bed).sum() / bed.sum(), rel=1e-12)
    # per layer, and a series over the whole set of files
    per = sel.mean("c", 1, weight="volume", per="layer")
    assert per.dims == ("layer",)
    np.testing.assert_allclose(per.values, [(c0 * h0).sum() / h0.sum(), (c1 * h1).sum() / h1.sum()], rtol=1e-12)
    series = sel.total("h", weight="area", progress=False)
    assert series.dims == ("time",) and series.name == "h_total"
    np.testing.assert_allclose(series.values, [area * (e + t).sum() for t in range(3)], rtol=1e-12)


def test_lonlat_mesh_points_grid_and_area(tmp_path):
    pyproj = pytest.importorskip("pyproj")
    mesh = square_mesh(3, 2, size=0.01)
    mesh["node_x"] = mesh["node_x"] + 8.0
    mesh["node_y"] = mesh["node_y"] + 54.0

    def records(w):
        yield [np.arange(6.0), np.repeat(np.arange(6.0), w.layers.column_size)]
    with _write(tmp_path / "lonlat.emb", mesh, records, projection="LONLAT") as rf:
        assert rf.at([8.005, 8.025], [54.015, 54.005], 0, items="h").h.values.tolist() == [3.0, 2.0]
        grid = rf.to_grid("h", 0, 0.01)
        assert grid.x.attrs["standard_name"] == "longitude" and grid.shape == (2, 3)
        assert pyproj.CRS.from_cf(grid.spatial_ref.attrs).to_epsg() == 4326
        assert grid.values.tolist() == [[3, 4, 5], [0, 1, 2]]
        sel = rf.select(bbox=(8.0, 54.0, 8.02, 54.02))                # elements 0, 1, 3, 4
        lon = [8.0, 8.02, 8.02, 8.0]
        lat = [54.0, 54.0, 54.02, 54.02]
        geodesic, _ = pyproj.Geod(ellps="WGS84").polygon_area_perimeter(lon, lat)
        assert sel.elements.tolist() == [0, 1, 3, 4]
        assert sel.area == pytest.approx(abs(geodesic), rel=2e-3)    # areas in metres, from UTM
