"""The xarray backend, dask and the NetCDF export, on file sets written by the package."""
from __future__ import annotations

import io
import os
import pickle

import numpy as np
import pytest

xr = pytest.importorskip("xarray")

import pynexolt  # noqa: E402
from pynexolt import MISSING, ResultFile  # noqa: E402
from pynexolt import _lib  # noqa: E402
from pynexolt.xarray_backend import PynexoltBackendEntrypoint  # noqa: E402
from conftest import square_mesh  # noqa: E402

ENGINE = PynexoltBackendEntrypoint

N_T = 10
ITEMS = [("eta", "2-D"), ("temp", "3-D"), ("salt", "3-D"), ("flux", 5)]


def write_set(path, items=ITEMS, n_t=N_T, per_file=4):
    """18 mixed elements with 1 to 3 layers, items of every kind, ``n_t`` timesteps
    in files of ``per_file``. Value = 1000 t + value number + item, except that
    element 0's top cell holds the missing marker at odd timesteps."""
    mesh = square_mesh(4, 3, triangles_from=2)
    n_elems = len(mesh["elements"])
    bathy = 0.6 + 2.7 * (np.arange(n_elems) % 5) / 4  # bottom layers 2, 1, 1, 0, 0, ...
    truth = {}
    with pynexolt.create(path, mesh=mesh, items=items, start_time="2024-01-01", timestep=600.0,
                         dz=[1.0, 1.0, 1.0], bathymetry=bathy, max_timesteps_per_file=per_file) as w:
        for name, _ in items:
            truth[name] = np.zeros((n_t, w.item(name).length))
        for t in range(n_t):
            record = []
            for k, (name, _) in enumerate(items):
                values = 1000.0 * t + np.arange(truth[name].shape[1]) + k / 4
                if w.item(name).kind == "3-D" and t % 2:
                    values[w.layers.first_cell[0] + w.layers.column_size[0] - 1] = MISSING
                truth[name][t] = values
                record.append(values)
            w.write_record(record)
    return truth


@pytest.fixture(scope="module")
def result_set(tmp_path_factory):
    path = tmp_path_factory.mktemp("set") / "run.emb"
    truth = write_set(path)
    assert os.path.exists(str(path).replace(".emb", "^2.emb"))  # three files
    return path, truth


@pytest.fixture
def ds(result_set):
    with xr.open_dataset(result_set[0], engine=ENGINE) as d:
        yield d


@pytest.fixture
def rf(result_set):
    with pynexolt.open(result_set[0], mask_missing=True) as r:
        yield r


def test_guess_can_open():
    entry = ENGINE()
    for name, expected in [("run.emb", True), ("RUN.EMB", True), ("a/b.Restart", True),
                           ("x.decoupled", True), ("run.nc", False), ("run", False),
                           ("run.emb.nc", False)]:
        assert entry.guess_can_open(name) is expected, name
    assert entry.guess_can_open(io.BytesIO(b"")) is False


def test_layout_coordinates_and_ugrid_mesh(ds, rf):
    lay, mesh = rf.layers, rf.mesh
    assert dict(ds.sizes) == {"time": N_T, "element": 18, "cell": rf.n_cells, "node": 20,
                              "max_element_nodes": 4, "layer": 3, "bounds": 2, "flux_value": 5}
    assert {k: ds[k].dims for k, _ in ITEMS} == {
        "eta": ("time", "element"), "temp": ("time", "cell"), "salt": ("time", "cell"),
        "flux": ("time", "flux_value")}
    np.testing.assert_array_equal(ds.time.values, rf.times)
    assert ds.time.values[-1] == np.datetime64("2024-01-01T01:30:00")  # over the whole set
    for coord, expected in [("node_x", mesh.node_x), ("element_y", mesh.element_y),
                            ("element_nodes", mesh.elements), ("layer_depth", lay.centre_depth),
                            ("layer_thickness", lay.dz), ("bottom_layer", lay.bottom_layer),
                            ("first_cell", lay.first_cell), ("bathymetry", lay.bathymetry),
                            ("layer_depth_bounds", np.stack([lay.interfaces[:-1], lay.interfaces[1:]], 1))]:
        np.testing.assert_array_equal(ds[coord].values, expected, err_msg=coord)
    assert set(np.unique(ds.bottom_layer)) == {0, 1, 2} and lay.column_size[3] == 3
    # cell_element / cell_layer number the cells as first_cell and bottom_layer do
    e, layer = ds.cell_element.values, ds.cell_layer.values
    np.testing.assert_array_equal(lay.first_cell[e] + layer - lay.bottom_layer[e], np.arange(rf.n_cells))
    assert (layer >= lay.bottom_layer[e]).all() and (layer < 3).all()
    assert (ds.element_nodes.values[:, 3] == -1).sum() == 12  # the triangles' padding
    topo = ds.mesh.attrs
    assert topo["cf_role"] == "mesh_topology" and topo["topology_dimension"] == 2
    for role in ("node_coordinates", "face_coordinates"):
        assert all(name in ds.coords for name in topo[role].split())
    assert topo["face_node_connectivity"] == "element_nodes" and topo["face_dimension"] == "element"
    assert ds.element_nodes.attrs["start_index"] == 0 and ds.element_nodes.encoding["_FillValue"] == -1
    assert ds.eta.attrs["mesh"] == "mesh" and ds.eta.attrs["location"] == "face"
    assert ds.eta.attrs["grid_mapping"] == "projected_coordinate_system"
    assert ds.projected_coordinate_system.attrs["epsg"] == 32632
    # the per-element tables describe the mesh: coordinates, not data beside the items; the
    # connectivity is a variable of the mesh, as xugrid holds it
    assert set(ds.data_vars) == {"eta", "temp", "salt", "flux", "mesh", "projected_coordinate_system",
                                 "element_nodes"}
    assert {"bathymetry", "bottom_layer", "first_cell", "cells_per_element"} <= set(ds.coords)


def _cells_of(rf, element):
    lay = rf.layers
    return np.arange(lay.first_cell[element], lay.first_cell[element] + lay.column_size[element])


def _layer_selection(rf, layer):
    reached = np.flatnonzero(rf.layers.bottom_layer <= layer)
    return reached, rf.layers.cell(reached, layer)


# (what, item, isel, the package's read of the same values)
LAZY = [
    ("one cell, all times", "temp", lambda rf: {"cell": 9},
     lambda rf: rf.timeseries("temp", rf.layers.cell_element[9], rf.layers.cell_layer[9])),
    ("top cell with markers", "temp", lambda rf: {"cell": int(_cells_of(rf, 0)[-1])},
     lambda rf: rf.timeseries("temp", 0, "surface")),
    ("one element of a 2-D item, a time range", "eta", lambda rf: {"element": 4, "time": slice(3, 9)},
     lambda rf: rf.timeseries("eta", 4, start=3, stop=9)),
    ("a column, reversed, over strided times", "salt",
     lambda rf: {"cell": _cells_of(rf, 3)[::-1], "time": slice(1, 8, 3)},
     lambda rf: rf.column_series("salt", 3, 1, 8)[::3, ::-1]),
    ("one cell at unsorted, repeated times", "temp", lambda rf: {"cell": 9, "time": [7, 2, 2]},
     lambda rf: rf.timeseries("temp", rf.layers.cell_element[9], rf.layers.cell_layer[9])[[7, 2, 2]]),
    ("a layer", "temp", lambda rf: {"time": 5, "cell": _layer_selection(rf, 1)[1]},
     lambda rf: rf.layer("temp", 5, 1)[_layer_selection(rf, 1)[0]]),
    ("a record", "salt", lambda rf: {"time": 7}, lambda rf: rf.read("salt", 7)),
    ("the last record, by negative index", "eta", lambda rf: {"time": -1}, lambda rf: rf.read("eta", 9)),
    ("an item of another length", "flux", lambda rf: {"time": slice(None, None, -4)},
     lambda rf: np.stack([rf.read("flux", t) for t in (9, 5, 1)])),
    ("scattered, unsorted, repeated", "temp", lambda rf: {"time": [9, 0, 4, 4], "cell": [5, 0, 5, -1]},
     lambda rf: np.stack([rf.read("temp", t)[[5, 0, 5, -1]] for t in (9, 0, 4, 4)])),
    ("one value", "salt", lambda rf: {"time": 3, "cell": 2}, lambda rf: rf.read("salt", 3)[2]),
]


@pytest.mark.parametrize("what,item,isel,expected", LAZY, ids=[c[0] for c in LAZY])
def test_lazy_indexing_equals_the_package_reads(ds, rf, result_set, what, item, isel, expected):
    key = isel(rf)
    got = ds[item].isel(key)
    want = expected(rf)
    assert got.shape == np.shape(want)
    np.testing.assert_array_equal(got.values, want)
    # and the values written, the marker as NaN
    truth = result_set[1][item]
    truth = xr.DataArray(np.where(truth == MISSING, np.nan, truth), dims=ds[item].dims)
    np.testing.assert_array_equal(got.values, truth.isel(key).values)


def test_series_and_cell_ranges_never_read_whole_records(ds, monkeypatch):
    calls = []
    real = ResultFile.read_block
    monkeypatch.setattr(ResultFile, "read_block",
                        lambda self, *a, **k: calls.append((*a[1:], k.get("values"))) or real(self, *a, **k))
    ds.temp.isel(cell=11).values
    ds.eta.isel(element=3, time=slice(2, 10)).values
    assert calls == []  # series reads
    ds.salt.isel(cell=[0, 1, 2]).values  # the columns of elements 0 and 1: one range of each record
    ds.temp.isel(cell=[9, 4], time=[7, 1, 2]).values  # the range the cells span, in two runs
    assert calls == [(0, 10, (0, 3)), (1, 3, (4, 10)), (7, 8, (4, 10))]
    ds.salt.isel(time=2).values
    assert calls[-1] == (2, 3, None)


def test_scattered_values_are_read_a_bounded_block_at_a_time(ds, result_set, monkeypatch):
    calls = []
    real = ResultFile.read_block
    monkeypatch.setattr(ResultFile, "read_block",
                        lambda self, *a, **k: calls.append((*a[1:], k.get("values"))) or real(self, *a, **k))
    # The dataset module the engine builds from (another test may import the package afresh).
    dataset_globals = ENGINE.open_dataset.__globals__["build_dataset"].__globals__
    monkeypatch.setitem(dataset_globals, "_SPAN_BUFFER", 8 * 6 * 2)  # two timesteps of 6 values
    got = ds.temp.isel(cell=[9, 4], time=slice(0, 5)).values
    assert calls == [(0, 2, (4, 10)), (2, 4, (4, 10)), (4, 5, (4, 10))]
    truth = result_set[1]["temp"][:5][:, [9, 4]]
    np.testing.assert_array_equal(got, np.where(truth == MISSING, np.nan, truth))


@pytest.mark.parametrize("layers", [False, True])
@pytest.mark.parametrize("mask", [True, False])
def test_items_come_as_the_files_float32_with_the_marker_as_nan(result_set, rf, layers, mask):
    path, truth = result_set
    with xr.open_dataset(path, engine=ENGINE, layers=layers, mask_missing=mask) as d, \
            xr.open_dataset(path, engine=ENGINE, layers=layers, mask_missing=mask, chunks={"time": 3}) as c:
        for name in ("eta", "temp", "flux"):
            assert d[name].dtype == np.float32 and c[name].dtype == np.float32
            want = truth[name].astype(np.float32)
            if name == "temp" and layers:
                want = _by_layer(rf, truth[name]).astype(np.float32)
            if mask:
                want = np.where(want == np.float32(MISSING), np.float32(np.nan), want)
            for got in (d[name].values, c[name].values, d[name][2].values, d[name][1:8:3].values):
                assert got.dtype == np.float32
            np.testing.assert_array_equal(d[name].values, want)
            np.testing.assert_array_equal(c[name].values, want)
            np.testing.assert_array_equal(d[name][1:8:3].values, want[1:8:3])


def test_slices_stay_slices_down_to_the_library(result_set, rf, monkeypatch):
    path, truth = result_set
    calls, keyed = [], []
    for name in ("read_block", "layer_block", "timeseries"):
        real = getattr(ResultFile, name)
        monkeypatch.setattr(ResultFile, name, lambda self, *a, _n=name, _r=real, **k:
                            calls.append((_n, *a[1:], k.get("values"))) or _r(self, *a, **k))
    # The dataset module the engine builds from (another test may import the package afresh).
    dataset_globals = ENGINE.open_dataset.__globals__["build_dataset"].__globals__
    positions = dataset_globals["_positions"]
    monkeypatch.setitem(dataset_globals, "_positions", lambda key, n: keyed.append((key, n)) or positions(key, n))
    with xr.open_dataset(path, engine=ENGINE) as d, xr.open_dataset(path, engine=ENGINE, layers=True) as lay:
        want = np.where(truth["temp"] == MISSING, np.nan, truth["temp"]).astype(np.float32)
        np.testing.assert_array_equal(d.temp[:, 2:9].values, want[:, 2:9])
        np.testing.assert_array_equal(d.temp[3:5, 30:1:-4].values, want[3:5, 30:1:-4])
        np.testing.assert_array_equal(d.temp[4].values, want[4])
        assert calls == [("read_block", 0, 10, (2, 9)), ("read_block", 3, 5, (2, 31)), ("read_block", 4, 5, None)]
        calls.clear()
        surface = lay.temp.isel(time=3, layer=-1).values
        columns = lay.temp.isel(element=slice(2, 7), layer=slice(1, 3)).values
        assert calls == [("layer_block", 3, 4, 2, 3, (0, 18), None), ("layer_block", 0, 10, 1, 3, (2, 7), None)]
        assert keyed and all(n == N_T for _, n in keyed)  # index arrays over the times only, never the values
        by_layer = _by_layer(rf, truth["temp"])
        by_layer = np.where(by_layer == MISSING, np.nan, by_layer).astype(np.float32)
        np.testing.assert_array_equal(surface, by_layer[3, 2])
        np.testing.assert_array_equal(columns, by_layer[:, 1:3, 2:7])


@pytest.mark.parametrize("layers", [False, True])
def test_chunks_of_the_time_only_split_long_records(result_set, rf, monkeypatch, layers):
    pytest.importorskip("dask")
    import warnings

    path, truth = result_set
    # The dataset module the engine builds from (another test may import the package afresh).
    dataset_globals = ENGINE.open_dataset.__globals__["build_dataset"].__globals__
    monkeypatch.setitem(dataset_globals, "_CHUNK_VALUES", 20)  # the records of temp are longer, of eta not
    with warnings.catch_warnings():
        # xarray's note that the chunks asked for split the stored ones (older releases of
        # xarray and dask have other notes of their own)
        warnings.filterwarnings("error", ".*chunks separate the stored chunks", UserWarning)
        with xr.open_dataset(path, engine=ENGINE, chunks={"time": 4}, layers=layers) as d, \
                xr.open_dataset(path, engine=ENGINE, layers=layers) as serial:
            last = d.temp.chunks[-1]
            assert len(last) > 1 and max(last) * (rf.n_layers if layers else 1) <= 20
            assert d.eta.chunks[-1] == (rf.n_elements,)  # records of 18 values: left whole
            np.testing.assert_array_equal(d.temp.values, serial.temp.values)
            np.testing.assert_array_equal(d.temp.mean("time").values, serial.temp.mean("time").values)


def test_mask_missing_and_drop_variables(result_set):
    path, truth = result_set
    with xr.open_dataset(path, engine=ENGINE, mask_missing=False, drop_variables=["salt", "bathymetry"]) as d:
        assert "salt" not in d and "bathymetry" not in d and "temp" in d
        np.testing.assert_array_equal(d.temp.values, truth["temp"])
        assert (d.temp.values == MISSING).sum() == N_T // 2
    with xr.open_dataset(path, engine=ENGINE, drop_variables="temp") as d:
        assert "temp" not in d and np.isnan(d.salt.values).sum() == N_T // 2


@pytest.mark.parametrize("name,first", [("r.restart", "temp"), ("recognised.emb", "hdrst_u")])
def test_sets_without_series_reads_are_read_by_records(tmp_path, name, first):
    # RESTART sets (by extension or by their first item) refuse the series and layer reads
    path = tmp_path / name
    truth = write_set(path, items=[(first, "3-D"), ("eta", "2-D")], n_t=5, per_file=2)
    with xr.open_dataset(path, engine=ENGINE, mask_missing=False) as d:
        np.testing.assert_array_equal(d[first].isel(cell=4).values, truth[first][:, 4])
        np.testing.assert_array_equal(d.eta.isel(element=1, time=slice(1, 4)).values, truth["eta"][1:4, 1])


def test_errors_and_empty_sets(tmp_path):
    with pytest.raises(FileNotFoundError):
        xr.open_dataset(tmp_path / "none.emb", engine=ENGINE)
    with pytest.raises(TypeError, match="by path"):
        xr.open_dataset(io.BytesIO(b"xx"), engine=ENGINE)
    write_set(tmp_path / "empty.emb", n_t=0)
    with xr.open_dataset(tmp_path / "empty.emb", engine=ENGINE) as d:
        assert d.temp.shape == (0, d.sizes["cell"]) and d.temp.values.size == 0


def _by_layer(rf, values):
    """(time, cell) values as (time, layer, element), MISSING below the bottom."""
    lay = rf.layers
    out = np.full((values.shape[0], rf.n_layers, rf.n_elements), MISSING)
    for e in range(rf.n_elements):
        b = lay.bottom_layer[e]
        out[:, b:, e] = values[:, lay.first_cell[e]:lay.first_cell[e] + rf.n_layers - b]
    return out


LAYERED = [{}, {"layer": 2}, {"layer": -1, "time": slice(2, 9, 3)}, {"element": 3},
           {"element": [0, 4, 0], "time": 5}, {"time": 3, "layer": 1, "element": 0},
           {"layer": [0, 2], "element": slice(1, 6)}]


@pytest.mark.parametrize("mask", [True, False])
def test_layers_layout_places_cells_by_layer(result_set, rf, monkeypatch, mask):
    path, truth = result_set
    with xr.open_dataset(path, engine=ENGINE, layers=True, mask_missing=mask) as d:
        assert d.salt.dims == ("time", "layer", "element") and d.eta.dims == ("time", "element")
        assert "cell" not in d.sizes and "cell_element" not in d
        assert d.salt.attrs["location"] == "face"
        np.testing.assert_array_equal(d.eta.values, truth["eta"])
        want = xr.DataArray(_by_layer(rf, truth["salt"]), dims=d.salt.dims)
        if mask:
            want = want.where(want != MISSING)
        for key in LAYERED:
            np.testing.assert_array_equal(d.salt.isel(key).values, want.isel(key).values,
                                          err_msg=str(key))
        # one column over time is one series read, never whole records
        calls = []
        real = ResultFile.read
        monkeypatch.setattr(ResultFile, "read", lambda self, *a, **k: calls.append(a) or real(self, *a, **k))
        d.temp.isel(element=4).values
        assert calls == []
        with pytest.raises(IndexError):
            d.salt.isel(element=[18]).values
    with pytest.raises(TypeError, match="layers must be True or False"):
        xr.open_dataset(path, engine=ENGINE, layers="yes")


def test_layers_layout_with_dask_and_netcdf(result_set, tmp_path):
    pytest.importorskip("dask")
    pytest.importorskip("netCDF4")
    path, _ = result_set
    with xr.open_dataset(path, engine=ENGINE, layers=True) as serial, \
            xr.open_dataset(path, engine=ENGINE, layers=True, chunks={"time": 4}) as chunked:
        np.testing.assert_array_equal(chunked.salt.mean("time").values,
                                      serial.salt.mean("time").values)
        serial.to_netcdf(tmp_path / "layers.nc")
        with xr.open_dataset(tmp_path / "layers.nc") as back:
            xr.testing.assert_identical(back.salt.load(), serial.salt.load())


def test_pickled_dataset_reopens_after_close(result_set):
    path, truth = result_set
    d = xr.open_dataset(path, engine=ENGINE, mask_missing=False)
    blob = pickle.dumps(d)
    d.close()  # the handles are gone; the copy holds the path only
    copy = pickle.loads(blob)
    np.testing.assert_array_equal(copy.salt.isel(time=[2, 8]).values, truth["salt"][[2, 8]])
    copy.close()


def test_dask_chunks_equal_serial(result_set):
    pytest.importorskip("dask")
    path, _ = result_set
    with xr.open_dataset(path, engine=ENGINE) as serial, \
            xr.open_dataset(path, engine=ENGINE, chunks={"time": 3}) as chunked:
        assert chunked.temp.chunks == ((3, 3, 3, 1), (serial.sizes["cell"],))
        for name, _ in ITEMS:
            np.testing.assert_array_equal(chunked[name].values, serial[name].values)
        np.testing.assert_allclose(chunked.salt.mean("time").values,
                                   np.nanmean(serial.salt.values, axis=0), rtol=1e-13)
        np.testing.assert_array_equal(chunked.temp.isel(cell=3, time=slice(2, 8)).values,
                                      serial.temp.values[2:8, 3])


def test_dask_chunks_over_cells_read_only_their_cells(result_set, monkeypatch):
    pytest.importorskip("dask")
    path, truth = result_set
    calls = []
    real = ResultFile.read_block
    monkeypatch.setattr(ResultFile, "read_block",
                        lambda self, *a, **k: calls.append(k.get("values")) or real(self, *a, **k))
    with xr.open_dataset(path, engine=ENGINE, chunks={"time": 4, "cell": 7, "element": 5}) as chunked:
        for name in ("temp", "eta"):
            got = chunked[name].compute(scheduler="synchronous").values
            np.testing.assert_array_equal(got, np.where(truth[name] == MISSING, np.nan, truth[name]))
        np.testing.assert_allclose(chunked.salt.mean("time").values,
                                   np.nanmean(np.where(truth["salt"] == MISSING, np.nan, truth["salt"]), axis=0),
                                   rtol=1e-13)
    assert calls and None not in calls  # never a whole record
    assert {hi - lo for lo, hi in calls} <= {7, 5, 38 % 7, 18 % 5}


def _ugrid_checks(back, original, path):
    assert back.mesh.attrs["cf_role"] == "mesh_topology"
    assert {k: back.mesh.attrs[k] for k in ("node_coordinates", "face_node_connectivity",
                                            "face_coordinates", "face_dimension")} == \
        {k: original.mesh.attrs[k] for k in ("node_coordinates", "face_node_connectivity",
                                             "face_coordinates", "face_dimension")}
    assert back.element_nodes.attrs["cf_role"] == "face_node_connectivity"
    assert back.element_nodes.attrs["start_index"] == 0
    import netCDF4

    with netCDF4.Dataset(path) as raw:  # the stored integers, as other tools see them
        raw.set_auto_mask(False)
        nodes = raw["element_nodes"]
        assert nodes.dtype == np.int32 and nodes.getncattr("_FillValue") == -1
        np.testing.assert_array_equal(nodes[:], original.element_nodes.values)
    np.testing.assert_array_equal(back.time.values, original.time.values)
    for name in ("eta", "temp", "salt", "flux", "cell_element", "node_x", "layer_depth"):
        np.testing.assert_array_equal(back[name].values, original[name].values, err_msg=name)
    assert back.eta.attrs["mesh"] == "mesh" and back.eta.attrs["location"] == "face"


def test_to_netcdf_round_trip_keeps_the_ugrid_mesh(ds, tmp_path):
    pytest.importorskip("netCDF4")
    out = tmp_path / "run.nc"
    ds.to_netcdf(out)
    with xr.open_dataset(out) as back:
        _ugrid_checks(back, ds, out)
        assert back.temp.dtype == np.float32 and np.isnan(back.temp.values).sum() == N_T // 2


def test_convert_to_netcdf_in_blocks(result_set, ds, tmp_path, capsys):
    netCDF4 = pytest.importorskip("netCDF4")
    from pynexolt.netcdf_export import convert_to_netcdf
    path, truth = result_set
    out = tmp_path / "conv.nc"
    # blocks of 3 timesteps for the 3-D items: several writes per item
    assert convert_to_netcdf(path, out, progress=True, layers=False,
                             block_bytes=3 * 4 * ds.sizes["cell"]) == str(out)
    assert "converting" in capsys.readouterr().err
    with xr.open_dataset(out) as back:
        _ugrid_checks(back, ds, out)
        assert back.attrs["Conventions"] == ds.attrs["Conventions"]
        assert set(back.coords) == set(ds.coords)
    with netCDF4.Dataset(out) as raw:
        raw.set_auto_mask(False)
        np.testing.assert_array_equal(raw["temp"][:], truth["temp"].astype(np.float32))
        assert raw["temp"].getncattr("_FillValue") == np.float32(MISSING)
    assert sorted(os.listdir(tmp_path)) == ["conv.nc"]
    with pytest.raises(FileNotFoundError):
        convert_to_netcdf(tmp_path / "none.emb", tmp_path / "x.nc", progress=False)
    with pytest.raises(ValueError, match="complevel"):
        convert_to_netcdf(path, tmp_path / "x.nc", progress=False, complevel=12)
    assert sorted(os.listdir(tmp_path)) == ["conv.nc"]


def test_distributed_time_mean_on_two_worker_processes(result_set, monkeypatch):
    pytest.importorskip("dask")
    distributed = pytest.importorskip("distributed")
    path, _ = result_set
    # worker processes import the package and load the library the way this one does
    package_dir = os.path.dirname(os.path.dirname(pynexolt.__file__))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([package_dir, os.environ.get("PYTHONPATH", "")]))
    monkeypatch.setenv("PYNEXOLT_LIBRARY", str(_lib.lib().path))
    with xr.open_dataset(path, engine=ENGINE, chunks={"time": 4}) as d:
        mean = d.temp.mean("time")
        serial = mean.compute(scheduler="synchronous")
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            distributed_mean = mean.compute()
            worker_pids = set(client.run(os.getpid).values())
        assert len(worker_pids) == 2 and os.getpid() not in worker_pids
    np.testing.assert_array_equal(distributed_mean.values, serial.values)
    with pynexolt.open(path, mask_missing=True) as r:
        records = np.stack([r.read("temp", t) for t in range(N_T)])
    np.testing.assert_allclose(serial.values, np.nanmean(records, axis=0), rtol=1e-13)


@pytest.fixture
def registered_engine(tmp_path, monkeypatch):
    """The engine as an installed package registers it: through an entry point in
    the ``xarray.backends`` group (made here for a source checkout)."""
    from xarray.backends import plugins

    if "pynexolt" not in plugins.list_engines():
        dist = tmp_path / "site" / "pynexolt_entry-0.dist-info"
        dist.mkdir(parents=True)
        (dist / "METADATA").write_text("Metadata-Version: 2.1\nName: pynexolt-entry\nVersion: 0\n")
        (dist / "entry_points.txt").write_text(
            "[xarray.backends]\npynexolt = pynexolt.xarray_backend:PynexoltBackendEntrypoint\n")
        monkeypatch.syspath_prepend(str(tmp_path / "site"))
        plugins.list_engines.cache_clear()
    yield
    plugins.list_engines.cache_clear()


def test_engine_by_name_and_by_extension(result_set, registered_engine):
    path, truth = result_set
    for kwargs in ({"engine": "pynexolt"}, {}):
        with xr.open_dataset(path, mask_missing=False, **kwargs) as d:
            np.testing.assert_array_equal(d.eta.values, truth["eta"])


def test_cli_convert_to_netcdf(result_set, tmp_path, capsys):
    from pynexolt.cli import main

    path, truth = result_set
    out = tmp_path / "cli.nc"
    assert main(["convert", str(path), str(out)]) == 0
    assert capsys.readouterr().out.strip() == str(out)
    with xr.open_dataset(out) as back:
        np.testing.assert_array_equal(back.eta.values, truth["eta"].astype(np.float32))
        assert back.temp.dims == ("time", "layer", "element")  # the layered layout by default
    assert main(["convert", str(path), str(tmp_path / "x.nc"), "--items", "eta"]) != 0
    assert "--items is not supported" in capsys.readouterr().err


def test_datasets_of_one_set_on_several_threads_close_only_their_own(result_set, rf):
    # a dataset closed on one thread must not close the handles another thread reads with
    import threading

    expected = rf.read_block("temp")
    errors, start = [], threading.Barrier(3)

    def job():
        start.wait()
        try:
            for _ in range(15):
                with xr.open_dataset(result_set[0], engine=ENGINE) as ds:
                    values = ds["temp"].values
                np.testing.assert_array_equal(values, expected)
        except Exception as err:  # noqa: BLE001  (reported below, from the main thread)
            errors.append(err)

    threads = [threading.Thread(target=job) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[0]
