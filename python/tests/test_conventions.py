"""One convention per concept, whichever feature meets it: bounds in shapely's
order, one reading of a projection text (checked against pyproj), non-finite
coordinates refused by every entry point, lon/lat meshes across 180 degrees
in either convention, and our NetCDF and Zarr files written back by xugrid."""
from __future__ import annotations

import re
import warnings

import numpy as np
import pytest

shapely = pytest.importorskip("shapely")
import shapely.affinity  # noqa: E402
pyproj = pytest.importorskip("pyproj")
xr = pytest.importorskip("xarray")

import pynexolt  # noqa: E402
from conftest import square_mesh  # noqa: E402
import real_meshes  # noqa: E402


def write(path, mesh, projection, n_t=2):
    """A 2-layer file of the mesh, nodes float32 as files store them: a 2-D item
    'h' (x + 10 y of the element centre, so grids can be checked) and a 3-D 's'."""
    mesh = dict(mesh, elements=np.asarray(mesh["elements"]))
    n = len(mesh["elements"])
    with pynexolt.create(path, mesh=mesh, items=[("h", "2-D"), ("s", "3-D")], start_time="2024-01-01",
                         timestep=600.0, dz=[1.0, 1.0], bathymetry=np.full(n, 1.5 + 0.4 * (np.arange(n) % 2)),
                         projection=projection) as w:
        ex, ey = w.mesh.element_x, w.mesh.element_y
        if "LONLAT" in projection:
            ex = ex[0] + np.mod(ex - ex[0] + 180.0, 360.0) - 180.0  # one field in either convention
        for t in range(n_t):
            w.write_record([(ex - ex.min()) + 10 * (ey - ey.min()) + t, np.arange(w.item("s").length) + 0.5 * t])
    return path


def around(x, west):
    """Longitudes shifted by whole turns into [west, west + 360)."""
    return west + np.mod(np.asarray(x, dtype=np.float64) - west, 360.0)


def node_points(mesh):
    return shapely.MultiPoint(np.column_stack([mesh.node_x, mesh.node_y]))


# --- bounds -----------------------------------------------------------------------------------

BOUNDS_MESHES = {
    "UTM 32, two parts": (real_meshes.two_parts(offset=(512_345.0, 6_123_456.0)), "UTM32"),
    "UTM 33 south, islands": (real_meshes.mixed_with_islands(offset=(612_345.0, 7_123_456.0)), "UTM-33"),
    "lon/lat": (real_meshes.jittered_triangles(offset=(12.5, 55.0), size=0.002), "LONLAT"),
}


@pytest.mark.parametrize("name", list(BOUNDS_MESHES))
def test_bounds_are_shapely_ordered_and_every_bbox_takes_them(tmp_path, name):
    mesh, projection = BOUNDS_MESHES[name]
    with pynexolt.open(write(tmp_path / "run.emb", mesh, projection)) as rf:
        m = rf.mesh
        assert m.bounds == node_points(m).bounds
        assert rf.boundary().to_shapely().bounds == m.bounds
        assert rf.select(bbox=m.bounds).n_elements == rf.n_elements
        x0, y0, x1, y1 = m.bounds
        grid = rf.to_grid("h", 0, (x1 - x0) / 7)  # the default box is the bounds
        assert x0 < grid.x.min() < grid.x.max() < x1 and grid.y.max() < y1


# --- projection texts -------------------------------------------------------------------------

# text, pyproj's definition of what it names (None: no CRS), a (lon, lat) inside it
PROJECTIONS = [
    ("UTM32", "+proj=utm +zone=32 +datum=WGS84", (9.3, 55.2)),
    ("Utm32", "+proj=utm +zone=32 +datum=WGS84", (9.3, 55.2)),
    ("UTM-33", "+proj=utm +zone=33 +south +datum=WGS84", (15.2, -0.2)),    # just south of the equator
    ("UTM33S", "+proj=utm +zone=33 +south +datum=WGS84", (15.2, -33.9)),
    ("UTM 33", "+proj=utm +zone=33 +datum=WGS84", (15.2, 0.2)),            # just north of it
    ("UTM_1", "+proj=utm +zone=1 +datum=WGS84", (-177.5, 10.0)),
    ("UTM-60", "+proj=utm +zone=60 +south +datum=WGS84", (177.5, -40.0)),
    ("LonLat WGS84", "+proj=longlat +datum=WGS84", (10.0, 55.0)),
    ("", None, None), ("LONLA", None, None), ("UTM61", None, None), ("UTM-33N", None, None),
    ("local grid", None, None),
]


def exported_crs(rf, path, tmp_path):
    """The CRS that to_grid, the NetCDF export and the GIS table each give the file:
    a pyproj CRS, or None where they carry none."""
    from pynexolt.netcdf_export import convert_to_netcdf
    gpd = pytest.importorskip("geopandas")
    grid = rf.to_grid("h", 0, np.ptp(rf.mesh.node_x) / 4)
    crss = {"to_grid": pyproj.CRS.from_cf(grid.spatial_ref.attrs) if "grid_mapping_name" in grid.spatial_ref.attrs
            else None}
    with xr.open_dataset(convert_to_netcdf(path, tmp_path / "run.nc", progress=False)) as nc:
        mapping = nc.h.attrs.get("grid_mapping")
        crss["netcdf"] = pyproj.CRS.from_cf(nc[mapping].attrs) if mapping else None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # a text without CRS says so
        frame = rf.mesh.to_geodataframe()
    assert isinstance(frame, gpd.GeoDataFrame)
    crss["gis"] = frame.crs
    return crss


@pytest.mark.parametrize("text, definition, lonlat", PROJECTIONS)
def test_every_export_reads_a_projection_text_as_pyproj_defines_it(tmp_path, text, definition, lonlat):
    expected = pyproj.CRS(definition) if definition else None
    lon, lat = lonlat or (0.0, 0.0)
    mesh = square_mesh(3, 2, size=0.01 if expected is not None and expected.is_geographic else 1000.0)
    if expected is not None and not expected.is_geographic:
        # the mesh where pyproj puts the point, so the hemisphere shows in the answer
        east, north = pyproj.Transformer.from_crs("EPSG:4326", expected, always_xy=True).transform(lon, lat)
        mesh["node_x"], mesh["node_y"] = mesh["node_x"] + east - 1500, mesh["node_y"] + north - 1000
    elif expected is not None:
        mesh["node_x"], mesh["node_y"] = mesh["node_x"] + lon - 0.015, mesh["node_y"] + lat - 0.01
    path = write(tmp_path / "run.emb", mesh, text)
    with pynexolt.open(path) as rf:
        centre = np.mean(rf.mesh.node_x), np.mean(rf.mesh.node_y)
        for where, crs in exported_crs(rf, path, tmp_path).items():
            if expected is None:
                assert crs is None, where
                continue
            assert crs is not None, where
            assert crs.to_epsg() == expected.to_epsg(), where
            back = pyproj.Transformer.from_crs(crs, "EPSG:4326", always_xy=True).transform(*centre)
            np.testing.assert_allclose(back, (lon, lat), atol=2e-5, err_msg=where)  # float32 nodes


# --- non-finite coordinates -------------------------------------------------------------------

NAN, INF = float("nan"), float("inf")
SQUARE = [(5.0, 5.0), (25.0, 5.0), (25.0, 15.0), (5.0, 15.0)]

# call, what the message names
NON_FINITE = [
    (lambda rf: rf.select(polygon=[(5.0, 5.0), (NAN, 5.0), (25.0, 15.0)]), r"point 1 is \(nan, 5.0\)"),
    (lambda rf: rf.select(polygon=shapely.Polygon([(5.0, 5.0), (INF, 5.0), (25.0, 15.0)])), r"point 1 is \(inf"),
    (lambda rf: rf.select(polygon=shapely.Polygon(SQUARE, [[(9, 9), (9, NAN), (11, 11)]])), r"\(9.0, nan\)"),
    (lambda rf: rf.select(bbox=(0.0, 0.0, NAN, 20.0)), "x_max is nan"),
    (lambda rf: rf.select(bbox=(-INF, -INF, INF, INF)), "x_min is -inf, y_min is -inf, x_max is inf"),
    (lambda rf: rf.to_grid("h", 0, 5.0, bbox=(0.0, 0.0, INF, 20.0)), "x_max is inf"),
    (lambda rf: rf.to_grid("h", 0, 5.0, bbox=(0.0, NAN, 30.0, 20.0)), "y_min is nan"),
    (lambda rf: rf.to_grid("h", 0, INF), "dx must be finite and positive, not inf"),
    (lambda rf: rf.to_grid("h", 0, 5.0, dy=NAN), "dy must be finite and positive, not nan"),
    (lambda rf: rf.at([1.0, NAN], [1.0, 2.0], 0), r"point 1 is \(nan, 2.0\)"),
    (lambda rf: rf.locate(INF, 3.0), r"point 0 is \(inf, 3.0\)"),
    (lambda rf: rf.nearest([1.0, 2.0, 3.0], [1.0, -INF, NAN]), r"point 1 is \(2.0, -inf\) \(2 points"),
    (lambda rf: rf.track([0, 600], [1.0, 2.0], [NAN, 2.0], output="frame"), r"point 0 is \(1.0, nan\)"),
    (lambda rf: rf.section([0.0, 30.0, INF], [5.0, 5.0, 5.0]), r"point 2 is \(inf, 5.0\)"),
    (lambda rf: pynexolt.create(rf.path + ".new.emb", mesh=dict(square_mesh(), node_y=[0, 0, 0, 0, NAN] + [1] * 7),
                                items=["s"], start_time=0, timestep=60, dz=[1.0], bathymetry=np.ones(6)),
     "node_y must be finite; value 4 is nan"),
]


@pytest.fixture(scope="module")
def grid_file(tmp_path_factory):
    return write(tmp_path_factory.mktemp("finite") / "run.emb", square_mesh(3, 2, triangles_from=2), "UTM32")


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")  # shapely, building them
@pytest.mark.parametrize("call, named", NON_FINITE)
def test_non_finite_coordinates_are_refused_by_name(grid_file, call, named):
    with pynexolt.open(grid_file) as rf, pytest.raises(ValueError, match="must be finite") as err:
        call(rf)
    assert err.match(named)


# --- lon/lat across 180 degrees ---------------------------------------------------------------

def across(west, convention):
    """Mixed triangles and quadrilaterals with an island, 0.1 x 0.075 degrees from
    longitude ``west``, its longitudes written in ``convention``."""
    mesh = real_meshes.mixed_with_islands(size=0.005)
    span = np.ptp(mesh["node_x"])
    lon = west + 0.1 * (mesh["node_x"] - mesh["node_x"].min()) / span
    low = -180.0 if convention == "-180..180" else 0.0
    lon = np.where(lon >= low + 360.0, lon - 360.0, np.where(lon < low, lon + 360.0, lon))
    return dict(mesh, node_x=lon, node_y=-12.0 + 0.1 * (mesh["node_y"] - mesh["node_y"].min()) / span)


SEAMS = {  # (west, the conventions to write it in)
    "across 180": (179.95, ("0..360", "-180..180")),
    "across 0": (-0.04, ("-180..180", "0..360")),
}


@pytest.mark.parametrize("name", list(SEAMS))
def test_lonlat_mesh_across_the_seam_is_one_piece_in_either_convention(tmp_path, name):
    gpd = pytest.importorskip("geopandas")
    west, conventions = SEAMS[name]
    seen = {}
    for convention in conventions:
        path = write(tmp_path / f"{convention[0]}.emb", across(west, convention), "LONLAT")
        with pynexolt.open(path) as rf:
            m = rf.mesh
            run = around(m.node_x, m.bounds[0])
            # the nodes as one run from the western edge, which shapely takes for the bounds
            assert m.bounds == shapely.MultiPoint(np.column_stack([run, m.node_y])).bounds
            assert m.bounds[2] - m.bounds[0] == pytest.approx(0.1, abs=1e-5)
            area = rf.boundary().to_shapely()
            gpkg = rf.to_geopackage(tmp_path / f"{convention[0]}.gpkg", items="h")
            elements = gpd.read_file(gpkg, layer="elements")
            assert gpd.read_file(gpkg, layer="boundary").geometry[0].equals(area)
            assert area.is_valid and len(area.interiors) == 2
            assert area.bounds == pytest.approx(m.bounds, abs=1e-12)
            # the elements tile the boundary's polygon exactly
            assert shapely.union_all(elements.geometry.values).symmetric_difference(area).area < 1e-12
            x0, y0, x1, y1 = m.bounds
            box = (x0 + 0.03, y0, x1 - 0.03, y1)
            ex = around(m.element_x, box[0])
            inside = (ex >= box[0]) & (ex <= box[2])
            strip = shapely.box(*box)
            sel = {"bbox": rf.select(bbox=box).elements.tolist(),
                   "polygon": rf.select(polygon=strip).elements.tolist()}
            assert sel["bbox"] == sel["polygon"] == np.flatnonzero(inside).tolist()
            assert 0 < inside.sum() < m.n_elements
            assert rf.select(bbox=m.bounds).n_elements == m.n_elements
            grid = rf.to_grid("h", 0, 0.01)
            assert x0 < grid.x.min() and grid.x.max() < x1
            seen[convention] = (m.bounds, area, grid.values, sel)
            # the helper the plots take their longitudes from
            np.testing.assert_allclose(m.unwrap_x(m.node_x), run, rtol=0, atol=1e-12)
        shown = re.search(r"; x (\S+) \.\. (\S+), y", repr(m))
        np.testing.assert_allclose([float(v) for v in shown.groups()], m.bounds[::2], atol=1e-4)
    # the same mesh in both conventions: bounds a whole turn apart at most, the same
    # area, grid and selections (up to the float32 rounding of either form)
    (a_bounds, a_area, a_grid, a_sel), (b_bounds, b_area, b_grid, b_sel) = seen.values()
    turn = 360.0 * np.round((b_bounds[0] - a_bounds[0]) / 360.0)
    np.testing.assert_allclose(np.subtract(b_bounds, (turn, 0, turn, 0)), a_bounds, atol=1e-4)
    moved = shapely.affinity.translate(b_area, xoff=-turn)
    assert moved.symmetric_difference(a_area).area < 1e-3 * a_area.area
    both = np.isfinite(a_grid) & np.isfinite(b_grid)
    assert both.sum() > 0.98 * np.isfinite(a_grid).sum()
    assert np.isclose(a_grid, b_grid, atol=1e-3)[both].mean() > 0.98
    assert a_sel == b_sel


def test_unwrap_longitude_is_the_run_from_the_western_edge():
    from pynexolt.crs import unwrap_longitude
    lon = np.array([179.9, 180.0, -180.0, -179.95, 0.0, 540.0])
    np.testing.assert_allclose(unwrap_longitude(lon, 179.9), around(lon, 179.9), rtol=0, atol=1e-12)
    assert unwrap_longitude(12.345678, 10.0) == 12.345678  # away from the seam to the bit


# --- files written back by others -------------------------------------------------------------

@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    from pynexolt.netcdf_export import convert_to_netcdf
    from pynexolt.zarr_export import convert_to_zarr
    folder = tmp_path_factory.mktemp("exports")
    src = write(folder / "run.emb", real_meshes.mixed_with_islands(offset=(612_345.0, 7_123_456.0)), "UTM-33")
    return src, {"netcdf": convert_to_netcdf(src, folder / "run.nc", progress=False),
                 "netcdf --layer surface": convert_to_netcdf(src, folder / "surface.nc", progress=False,
                                                             layer="surface"),
                 "zarr": convert_to_zarr(src, folder / "run.zarr", progress=False)}


@pytest.mark.parametrize("kind", ["netcdf", "netcdf --layer surface", "zarr"])
def test_xugrid_opens_selects_writes_back_and_reopens_equal(exported, kind, tmp_path):
    xugrid = pytest.importorskip("xugrid")
    src, files = exported
    path = files[kind]
    uds = xugrid.open_zarr(path) if kind == "zarr" else xugrid.open_dataset(path)
    with pynexolt.open(src) as rf:
        assert uds.ugrid.grid.n_face == rf.n_elements
        np.testing.assert_array_equal(uds.h.values, np.stack([rf.read("h", t) for t in range(rf.n_timesteps)]))
        x0, y0, x1, y1 = rf.mesh.bounds
    part = uds.ugrid.sel(x=slice(x0, (x0 + x1) / 2))
    assert 0 < part.ugrid.grid.n_face < uds.ugrid.grid.n_face
    part.ugrid.to_netcdf(tmp_path / "part.nc")
    uds.ugrid.to_netcdf(tmp_path / "all.nc")
    for written, original in (("part.nc", part), ("all.nc", uds)):
        back = xugrid.open_dataset(tmp_path / written)
        np.testing.assert_array_equal(back.ugrid.grid.face_node_connectivity,
                                      original.ugrid.grid.face_node_connectivity)
        np.testing.assert_array_equal(back.ugrid.grid.node_x, original.ugrid.grid.node_x)
        assert set(back.data_vars) == set(original.data_vars)
        for name in original.data_vars:
            got, want = back[name].ugrid.obj, original[name].ugrid.obj
            xr.testing.assert_equal(got.drop_vars(list(got.coords)), want.drop_vars(list(want.coords)))
        back.close()


def test_uxarray_opens_the_netcdf_file(exported):
    ux = pytest.importorskip("uxarray", reason="uxarray is in requirements-dev.txt")
    src, files = exported
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        uxds = ux.open_dataset(files["netcdf"], files["netcdf"])
    with pynexolt.open(src) as rf:
        assert uxds.uxgrid.n_face == rf.n_elements and uxds.uxgrid.n_node == rf.n_nodes
        ours, theirs = rf.mesh.elements, uxds.uxgrid.face_node_connectivity.values[:, :rf.mesh.max_nodes]
        np.testing.assert_array_equal(np.where(ours >= 0, theirs, -1), ours)
        assert ((theirs[ours < 0] < 0) | (theirs[ours < 0] >= rf.n_nodes)).all()  # its own fill value
        np.testing.assert_array_equal(uxds["h"].values[-1], rf.read("h", -1))
