"""NetCDF files as other tools read them: xugrid, a UGRID checker, a CF checker
and pyproj, on sets written by the package and converted by ``convert``."""
from __future__ import annotations

import json
import os
import sys

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
netCDF4 = pytest.importorskip("netCDF4")

import pynexolt  # noqa: E402
from pynexolt import MISSING  # noqa: E402
from pynexolt.cli import main  # noqa: E402
from pynexolt import crs  # noqa: E402
from pynexolt.crs import epsg_code, grid_mapping  # noqa: E402
from pynexolt.netcdf_export import convert_to_netcdf  # noqa: E402
from conftest import square_mesh  # noqa: E402
from test_xarray import write_set  # noqa: E402


ITEMS = [("water_level", "2-D"), ("temperature", "3-D"), ("salinity", "3-D"), ("flux", 5)]
UNITS = {"water_level": "m", "temperature": "degC", "salinity": "1e-3", "flux": None}


@pytest.fixture(scope="module")
def result_set(tmp_path_factory):
    path = tmp_path_factory.mktemp("nc") / "run.emb"
    return path, write_set(path, items=ITEMS)


@pytest.fixture(scope="module")
def layered(result_set):
    """The default conversion, in blocks of 3 timesteps (several writes an item)."""
    path, _ = result_set
    out = path.with_name("layered.nc")
    with pynexolt.open(path) as rf:
        block = 3 * 4 * rf.n_layers * rf.n_elements
    convert_to_netcdf(path, out, progress=False, block_bytes=block)
    return out


def expected_layers(rf, cells):
    """(time, layer, element) from (time, cell): the column of each element
    follows the one before it, bottom layer first; NaN where there is no cell
    and where the file holds the missing marker."""
    n_layers, n_elements = rf.n_layers, rf.n_elements
    sizes = rf.layers.cells_per_element.astype(int)
    out = np.full((cells.shape[0], n_layers, n_elements), np.nan, dtype=np.float32)
    start = 0
    for e, size in enumerate(sizes):
        out[:, n_layers - size:, e] = cells[:, start:start + size]
        start += size
    out[out == np.float32(MISSING)] = np.nan
    return out


def test_xugrid_attaches_every_mesh_item_with_equal_values(result_set, layered):
    xu = pytest.importorskip("xugrid")
    path, truth = result_set
    with pynexolt.open(path) as rf, xu.open_dataset(layered) as uds:
        grid = uds.ugrid.grid
        assert (grid.n_face, grid.n_node) == (rf.n_elements, rf.mesh.node_x.size)
        np.testing.assert_array_equal(grid.face_node_connectivity, rf.mesh.elements)
        np.testing.assert_array_equal(grid.node_x, rf.mesh.node_x)
        for name, kind in ITEMS[:3]:
            assert isinstance(uds[name], xu.UgridDataArray), name
            expected = truth[name].astype(np.float32)
            if kind == "3-D":
                assert uds[name].dims == ("time", "layer", "element")
                expected = expected_layers(rf, expected)
            np.testing.assert_array_equal(uds[name].values, expected, err_msg=name)
        assert np.isnan(uds["salinity"].values).any()  # below the bottom and the marker


def test_cf_attributes_and_stored_types(result_set, layered):
    path, _ = result_set
    with pynexolt.open(path) as rf, netCDF4.Dataset(layered) as nc:
        nc.set_auto_mask(False)
        assert nc.Conventions == "CF-1.8 UGRID-1.0"
        z = nc["layer_depth"]
        assert {k: z.getncattr(k) for k in ("standard_name", "units", "positive", "axis")} == \
            {"standard_name": "depth", "units": "m", "positive": "down", "axis": "Z"}
        bounds = nc[z.bounds][:]
        np.testing.assert_allclose(bounds[:, 0] - bounds[:, 1], rf.layers.dz)  # each layer's thickness
        np.testing.assert_allclose(z[:], bounds.mean(axis=1))
        assert bounds[-1, 1] == rf.top_depth
        for name, var in nc.variables.items():
            assert "long_name" in var.ncattrs() or name == z.bounds, name
        for name, unit in UNITS.items():
            assert getattr(nc[name], "units", None) == unit, name
        for name in ("water_level", "temperature"):
            assert nc[name].grid_mapping == "projected_coordinate_system"
            assert nc[name]._FillValue == np.float32(MISSING) and nc[name].dtype == np.float32
            assert "layer_depth" in nc[name].coordinates.split() or name == "water_level"
        nodes = nc["element_nodes"]
        assert nodes.dtype == np.int32 and nodes._FillValue == -1 and nodes.start_index == 0
        assert nc["time"].dtype == np.float64 and "_FillValue" not in nc["time"].ncattrs()
        np.testing.assert_array_equal(nc["time"][:], rf.times.astype("datetime64[s]").astype(np.int64))


def test_cells_layout_keeps_the_stored_values(result_set, tmp_path, capsys):
    path, truth = result_set
    out = tmp_path / "cells.nc"
    assert main(["convert", str(path), str(out), "--cells"]) == 0
    with netCDF4.Dataset(out) as nc:
        nc.set_auto_mask(False)
        assert nc["salinity"].dimensions == ("time", "cell")
        np.testing.assert_array_equal(nc["salinity"][:], truth["salinity"].astype(np.float32))
    assert main(["convert", str(path), str(tmp_path / "x.emt"), "--cells"]) == 1
    assert "--cells chooses the layout of NetCDF" in capsys.readouterr().err
    with pytest.raises(TypeError, match="layers must be True or False"):
        convert_to_netcdf(path, tmp_path / "y.nc", progress=False, layers="cells")
    assert sorted(os.listdir(tmp_path)) == ["cells.nc"]


@pytest.mark.parametrize("layer", ["surface", "bottom", "1"])
def test_one_layer_layout_puts_each_3d_item_on_the_faces(result_set, tmp_path, layer):
    """For viewers that read data on faces only: the layer's values per element,
    NaN where the column does not reach it, 2-D items as they are."""
    path, truth = result_set
    out = tmp_path / f"{layer}.nc"
    assert main(["convert", str(path), str(out), "--layer", layer]) == 0
    with pynexolt.open(path) as rf, xr.open_dataset(out) as ds:
        sizes = rf.layers.cells_per_element.astype(int)
        for name, kind in ITEMS[:3]:
            stored = truth[name].astype(np.float32)
            if kind == "3-D":
                full = expected_layers(rf, stored)
                if layer == "surface":
                    stored = full[:, -1, :]
                elif layer == "bottom":
                    stored = full[:, rf.n_layers - sizes, np.arange(rf.n_elements)]
                else:
                    stored = full[:, int(layer), :]
                assert ds[name].attrs["layer"] == layer
            else:
                stored = np.where(stored == np.float32(MISSING), np.nan, stored)
            assert ds[name].dims == ("time", "element"), name
            np.testing.assert_array_equal(ds[name].values, stored, err_msg=name)
        if layer == "1":
            assert np.isnan(ds["salinity"].values).any()  # shallow columns do not reach layer 1


def test_one_layer_layout_refusals(result_set, tmp_path, capsys):
    path, _ = result_set
    cases = [(["--layer", "surface", "--cells"], "t.nc", "--layer and --cells"),
             (["--layer", "99"], "t.nc", "layer 99 does not exist"),
             (["--layer", "surface"], "t.zarr", "--layer one layer of 3-D items in a NetCDF")]
    for extra, target, message in cases:
        assert main(["convert", str(path), str(tmp_path / target), *extra]) == 1
        assert message in capsys.readouterr().err
    assert os.listdir(tmp_path) == []


def test_ugrid_checker_finds_no_problem(result_set, layered, tmp_path):
    check = pytest.importorskip("ugrid_checks.check")
    path, _ = result_set
    cells = convert_to_netcdf(path, tmp_path / "cells.nc", progress=False, layers=False)
    for nc in (layered, cells):
        checker = check.check_dataset(str(nc), print_summary=False)
        assert [r.getMessage() for r in checker.logger.report_statement_logrecords()] == [], nc


# What a CF checker that knows no UGRID says of UGRID's own roles: the
# cf_role values of the mesh, two x and y coordinates (nodes and element
# centres) under one grid mapping, and the element dimension's unknown axis.
UGRID_UNAWARE = ("is not a valid cf_role value", "requires exactly one variable with standard_name",
                 "element (I)")


def test_cf_checker_complains_only_of_ugrid_roles(layered, tmp_path):
    pytest.importorskip("compliance_checker")
    report = tmp_path / "cf.json"
    from compliance_checker.runner import CheckSuite, ComplianceChecker

    CheckSuite.load_all_available_checkers()
    ComplianceChecker.run_checker(str(layered), ["cf:1.8"], verbose=0, criteria="lenient",
                                  output_filename=str(report), output_format="json")
    results = json.loads(report.read_text())["cf:1.8"]
    complaints = [msg for check in results["all_priorities"] if check["value"][0] < check["value"][1]
                  for msg in check["msgs"]]
    assert complaints and all(any(k in msg for k in UGRID_UNAWARE) for msg in complaints), complaints


PROJECTIONS = [("UTM32", 32632), ("utm 5", 32605), ("UTM-33", 32733), ("UTM33S", 32733),
               ("LONLAT", 4326), ("WGS84 LonLat", 4326), ("UTM61", None), ("local grid", None),
               ("", None)]


@pytest.mark.parametrize("text, code", PROJECTIONS)
def test_projection_text_to_epsg(text, code):
    assert epsg_code(text) == code
    mapping = grid_mapping(text)
    if code is None:
        assert mapping is None
        return
    pyproj = pytest.importorskip("pyproj")
    name, attrs = mapping
    assert name == ("wgs84" if code == 4326 else "projected_coordinate_system")
    assert pyproj.CRS.from_wkt(attrs["crs_wkt"]).to_epsg() == code
    assert attrs["epsg"] == code and attrs["EPSG_code"] == f"EPSG:{code}"


@pytest.mark.parametrize("code", [32632, 32733, 4326])
def test_grid_mapping_without_pyproj_has_the_cf_parameters(code, monkeypatch):
    pyproj = pytest.importorskip("pyproj")
    reference = pyproj.CRS.from_epsg(code).to_cf()
    text = {32632: "UTM32", 32733: "UTM-33", 4326: "LONLAT"}[code]
    monkeypatch.setitem(sys.modules, "pyproj", None)  # as if it were not installed
    monkeypatch.setattr(crs, "_cf_parameters", crs._cf_parameters_uncached)
    _, attrs = grid_mapping(text)
    assert "crs_wkt" not in attrs and attrs["epsg"] == code
    for key, value in attrs.items():
        if key in reference and key != "long_name":
            assert value == pytest.approx(reference[key]) if isinstance(value, float) \
                else value == reference[key], key
    # the parameters alone project a point where the EPSG definition does
    point = (18.4, -33.9) if code == 32733 else (9.7, 55.1)  # lon, lat
    ours, theirs = (pyproj.Transformer.from_crs(4326, crs, always_xy=True).transform(*point)
                    for crs in (pyproj.CRS.from_cf(attrs), pyproj.CRS.from_epsg(code)))
    np.testing.assert_allclose(ours, theirs, atol=1e-3)


def test_lonlat_mesh_gets_the_wgs84_mapping(tmp_path):
    mesh = square_mesh(3, 2, size=0.01)
    mesh["node_x"] = mesh["node_x"] + 10.0
    mesh["node_y"] = mesh["node_y"] + 55.0
    path = tmp_path / "geo.emb"
    with pynexolt.create(path, mesh=mesh, items=[("salinity", "3-D")], start_time="2024-01-01",
                         timestep=60.0, dz=[1.0, 1.0], bathymetry=np.full(6, 1.5),
                         projection="LONLAT") as w:
        w.write_record([np.arange(w.item("salinity").length, dtype=float)])
    out = convert_to_netcdf(path, tmp_path / "geo.nc", progress=False)
    with netCDF4.Dataset(out) as nc:
        assert nc["salinity"].grid_mapping == "wgs84" and nc["wgs84"].epsg == 4326
        assert nc["wgs84"].grid_mapping_name == "latitude_longitude"
        assert nc["node_x"].standard_name == "longitude" and nc["node_y"].units == "degrees_north"
