"""The GIS export: GeoPackages reopened with geopandas and checked against the
library's areas and point location, against shapely's union of the elements,
and against pyproj's CRS and projection."""
from __future__ import annotations

import os
import re

import numpy as np
import pytest

gpd = pytest.importorskip("geopandas")
pyogrio = pytest.importorskip("pyogrio")
shapely = pytest.importorskip("shapely")

import pynexolt  # noqa: E402
from pynexolt import MISSING  # noqa: E402
from pynexolt.cli import main  # noqa: E402
import real_meshes  # noqa: E402


DZ = [2.0, 1.5, 1.0, 0.5]
N_T = 3
ITEMS = [("eta", "2-D"), ("salt", "3-D"), ("flux", 5)]

# name: (mesh mapping, projection text, EPSG code, parts, islands)
MESHES = {
    "islands, UTM 33 south": (real_meshes.mixed_with_islands(offset=(612_345.0, 7_123_456.0)),
                              "UTM-33", 32733, 1, 2),
    "two parts, UTM 32": (real_meshes.two_parts(offset=(512_345.0, 6_123_456.0)), "UTM32", 32632, 2, 0),
    "island, lon/lat": (real_meshes.mixed_with_islands(offset=(12.5, 55.0), size=0.002),
                        "LONLAT", 4326, 1, 2),
}


def write_run(path, mesh, projection):
    """The mesh with a depth that varies (some columns miss the bottom layers), and
    at the last timestep element 7 dry (its column without values); element 3 is
    stored clockwise."""
    mesh = dict(mesh, elements=np.array(mesh["elements"]))
    corners = mesh["elements"][3]
    corners[corners >= 0] = corners[corners >= 0][::-1]
    n = len(mesh["elements"])
    bathymetry = 1.2 + 4.0 * (np.arange(n) % 5) / 4
    with pynexolt.create(path, mesh=mesh, items=ITEMS, start_time="2024-05-01", timestep=600.0, dz=DZ,
                         bathymetry=bathymetry, projection=projection) as w:
        lay = w.layers
        dry = slice(lay.first_cell[7], lay.first_cell[7] + lay.column_size[7])
        for t in range(N_T):
            record = [np.cos(np.arange(w.item(name).length) * 0.37 + t) * 5 + 30 for name, _ in ITEMS]
            if t == N_T - 1:
                record[1][dry] = MISSING
            w.write_record(record)
    return path


@pytest.fixture(scope="module", params=list(MESHES))
def case(request, tmp_path_factory):
    mesh, projection, epsg, parts, islands = MESHES[request.param]
    path = write_run(tmp_path_factory.mktemp("gis") / "run.emb", mesh, projection)
    return path, epsg, parts, islands


def utm_epsg(lon, lat):
    return (32600 if lat >= 0 else 32700) + int((lon + 180) // 6) + 1


def test_geopackage_reopened_with_geopandas(case, tmp_path, capsys):
    path, epsg, parts, islands = case
    target = tmp_path / "mesh.gpkg"
    assert main(["convert", str(path), str(target), "--item", "salt", "--time", "-1",
                 "--layer", "surface"]) == 0
    assert capsys.readouterr().out.split() == [str(target)]
    assert sorted(pyogrio.list_layers(target)[:, 0]) == ["boundary", "elements"]
    elements = gpd.read_file(target, layer="elements")
    boundary = gpd.read_file(target, layer="boundary")
    with pynexolt.open(path) as rf:
        m = rf.mesh
        for frame in (elements, boundary):
            assert frame.crs.to_epsg() == epsg
        assert list(elements.columns) == ["element", "area", "bathymetry", "salt", "geometry"]
        np.testing.assert_array_equal(elements["element"], np.arange(m.n_elements))
        np.testing.assert_array_equal(elements["area"], m.element_area)
        np.testing.assert_array_equal(elements["bathymetry"], rf.layers.bathymetry)
        surface = rf.layer("salt", -1, "surface")
        assert np.isnan(surface[7]) and np.isnan(elements["salt"][7])
        np.testing.assert_array_equal(elements["salt"], surface)

        # the polygons: valid, counter-clockwise, the file's nodes, and the library's areas
        geometry = elements.geometry.values
        assert shapely.is_valid(geometry).all()
        assert shapely.is_ccw(shapely.get_exterior_ring(geometry)).all()
        assert (shapely.get_num_coordinates(geometry) == m.element_node_count + 1).all()
        if epsg == 4326:
            zone = utm_epsg(float(m.node_x.mean()), float(m.node_y.mean()))
            np.testing.assert_allclose(elements.to_crs(epsg=zone).area, m.element_area, rtol=1e-6)
        else:
            np.testing.assert_allclose(elements.area, m.element_area, rtol=1e-12)
        corners = shapely.get_coordinates(geometry)
        assert set(map(tuple, corners)) <= set(zip(m.node_x, m.node_y))

        # the boundary: the union of the elements, as polygons with their islands as holes
        assert len(boundary) == parts and boundary["islands"].sum() == islands
        np.testing.assert_array_equal(boundary["islands"], [len(p.interiors) for p in boundary.geometry])
        union = shapely.union_all(geometry)
        assert shapely.symmetric_difference(union, boundary.geometry.union_all()).area <= 1e-9 * union.area
        assert sum(len(p.interiors) for p in getattr(union, "geoms", [union])) == islands

        # geopandas' point in polygon against locate, on random points over the mesh and around it
        rng = np.random.default_rng(5)
        x0, y0, x1, y1 = m.bounds
        px = rng.uniform(x0 - 0.05 * (x1 - x0), x1 + 0.05 * (x1 - x0), 3000)
        py = rng.uniform(y0 - 0.05 * (y1 - y0), y1 + 0.05 * (y1 - y0), 3000)
        points = gpd.GeoDataFrame(geometry=gpd.points_from_xy(px, py), crs=elements.crs)
        joined = gpd.sjoin(points, elements, how="left", predicate="within")
        assert joined.index.is_unique  # no point on two elements
        found = joined["element"].fillna(-1).to_numpy(dtype=int)
        located = rf.locate(px, py)
        assert (found >= 0).sum() > 1000 and (found < 0).sum() > 100
        np.testing.assert_array_equal(found, located)
        inside = gpd.sjoin(points, boundary, how="left", predicate="within")["part"].notna().to_numpy()
        np.testing.assert_array_equal(inside, located >= 0)


def test_values_of_items_times_and_layers(tmp_path):
    mesh, projection, *_ = MESHES["islands, UTM 33 south"]
    path = write_run(tmp_path / "run.emb", mesh, projection)
    with pynexolt.open(path) as rf:
        t = rf.times[1]
        frame = rf.to_geodataframe(["eta", "salt"], t=t, layer=0)
        np.testing.assert_array_equal(frame["eta"], rf.read("eta", 1))
        deep = rf.layers.bottom_layer == 0
        assert 0 < deep.sum() < rf.n_elements
        salt = frame["salt"].to_numpy()
        assert np.isnan(salt[~deep]).all()
        np.testing.assert_array_equal(salt[deep], rf.read("salt", 1)[rf.layers.first_cell[deep]])
        bottom = rf.to_geodataframe("salt", t=0, layer="bottom")["salt"].to_numpy()
        np.testing.assert_array_equal(bottom, rf.read("salt", 0)[rf.layers.first_cell])
        # the mesh alone, and values of the modeller's own
        own = rf.mesh.to_geodataframe({"depth x 2": 2 * rf.layers.bathymetry})
        assert list(own.columns) == ["element", "area", "bathymetry", "depth x 2", "geometry"]
        assert own.crs.to_epsg() == 32733 and own.geom_equals(frame.geometry).all()
        assert rf.boundary().to_geodataframe().crs.to_epsg() == 32733

        # the time, the layer and the items of the values in the layer's description
        target = rf.to_geopackage(tmp_path / "values.gpkg", ["eta", "salt"], t, 2)
        text = pyogrio.read_info(target, layer="elements")["layer_metadata"]["DESCRIPTION"]
        assert text == f"eta, salt at {t} UTC, layer 2 of 3-D items"


def test_an_earlier_geopackage_is_replaced_whole(tmp_path):
    mesh, projection, *_ = MESHES["two parts, UTM 32"]
    path = write_run(tmp_path / "run.emb", mesh, projection)
    target = tmp_path / "out.gpkg"
    gpd.GeoDataFrame({"a": [1]}, geometry=gpd.points_from_xy([0], [0]), crs="EPSG:4326").to_file(
        target, layer="stations")
    with pynexolt.open(path) as rf:
        assert rf.to_geopackage(target) == str(target)
    assert sorted(pyogrio.list_layers(target)[:, 0]) == ["boundary", "elements"]
    assert list(gpd.read_file(target, layer="elements").columns) == ["element", "area", "bathymetry",
                                                                      "geometry"]
    assert [f for f in os.listdir(tmp_path) if f.startswith(".")] == []


@pytest.mark.parametrize("argv,message", [
    (["--item", "flux"], r"\['flux'\] have other lengths"),
    (["--item", "nothing"], r"no item named 'nothing'"),
    (["--item", "salt", "--time", "9"], r"timestep 9 does not exist"),
    (["--item", "salt", "--layer", "7"], r"layer"),
], ids=["flux item", "unknown item", "timestep", "layer"])
def test_refusals_leave_no_file(tmp_path, capsys, argv, message):
    mesh, projection, *_ = MESHES["two parts, UTM 32"]
    path = write_run(tmp_path / "run.emb", mesh, projection)
    target = tmp_path / "out.gpkg"
    assert main(["convert", str(path), str(target), *argv]) == 1
    err = capsys.readouterr().err
    assert err.startswith("pynexolt: error: ")
    assert re.search(message, err)
    assert not target.exists() and sorted(os.listdir(tmp_path)) == ["run.emb"]


def test_options_of_other_targets_and_a_projection_without_crs(tmp_path, capsys):
    mesh, *_ = MESHES["two parts, UTM 32"]
    path = write_run(tmp_path / "run.emb", mesh, "local grid")
    for option in (["--time", "0"], ["--layer", "bottom"], ["--item", "salt"]):
        assert main(["convert", str(path), str(tmp_path / "copy.emb"), *option]) == 1
        assert "the values of a GeoPackage (.gpkg) target" in capsys.readouterr().err
    assert not (tmp_path / "copy.emb").exists()
    assert main(["convert", str(path), str(tmp_path / "out.gpkg")]) == 0
    err = capsys.readouterr().err
    assert err.count("warning:") == 1 and "warning: the projection 'local grid' names no EPSG code" in err
    crs = gpd.read_file(tmp_path / "out.gpkg", layer="elements").crs
    # GDAL before 3.8 stores a layer without CRS as its "Undefined geographic SRS"
    assert crs is None or (crs.to_epsg() is None and crs.name.startswith("Undefined"))
    with pynexolt.open(path) as rf, pytest.raises(ValueError, match=r"shape \(3,\)"):
        rf.mesh.to_geodataframe({"v": [1.0, 2.0, 3.0]})
