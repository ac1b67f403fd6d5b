"""Zarr stores of result sets, reopened with xarray and xugrid: the values the
package reads, the NetCDF export's attributes, chunks of whole timesteps, and a
conversion on a dask cluster equal to the serial one."""
from __future__ import annotations

import inspect
import os

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
pytest.importorskip("zarr")

import pynexolt  # noqa: E402
from pynexolt import _lib, zarr_export  # noqa: E402
from pynexolt.cli import main  # noqa: E402
from pynexolt.netcdf_export import convert_to_netcdf  # noqa: E402
from pynexolt.zarr_export import convert_to_zarr, time_chunk  # noqa: E402
from test_netcdf import ITEMS, expected_layers  # noqa: E402
from test_xarray import ENGINE, write_set  # noqa: E402

# zarr's own note on writing format 3 with consolidated metadata
pytestmark = pytest.mark.filterwarnings("ignore:Consolidated metadata:UserWarning")

N_T, PER_FILE = 10, 4  # three files: 4 + 4 + 2 timesteps
FORMATS = [2, 3] if "zarr_format" in inspect.signature(xr.Dataset.to_zarr).parameters and \
    int(__import__("zarr").__version__.split(".")[0]) >= 3 else [2]


@pytest.fixture(scope="module")
def result_set(tmp_path_factory):
    path = tmp_path_factory.mktemp("zarr") / "run.emb"
    truth = write_set(path, items=ITEMS, n_t=N_T, per_file=PER_FILE)
    assert os.path.exists(str(path).replace(".emb", "^2.emb"))
    return path, truth


@pytest.fixture(scope="module")
def netcdf(result_set):
    path, _ = result_set
    return {layers: convert_to_netcdf(path, path.with_name(f"layers-{layers}.nc"), progress=False,
                                      layers=layers) for layers in (True, False)}


def record_bytes(rf, layers):
    """Stored bytes of one record of the largest item, a 3-D one."""
    return 4 * (rf.n_layers * rf.n_elements if layers else rf.layers.n_cells)


def stored(rf, name, truth, layers):
    """The values a reader should see: float32 as stored, NaN for the marker and
    below each element's bottom layer."""
    values = truth[name].astype(np.float32)
    if layers and rf.item(name).kind == "3-D":
        return expected_layers(rf, values)
    return np.where(values == np.float32(pynexolt.MISSING), np.float32(np.nan), values)


def plain(attrs):
    """Attributes as numbers and text, whatever the store kept their types as."""
    return {k: v.item() if isinstance(v, np.generic) else v for k, v in attrs.items() if k != "history"}


@pytest.mark.parametrize("layers, zarr_format", [(True, f) for f in FORMATS] + [(False, 2)])
def test_store_has_the_netcdf_layout_and_the_library_values(result_set, netcdf, tmp_path, layers,
                                                            zarr_format):
    path, truth = result_set
    with pynexolt.open(path) as rf:
        # chunks of 2 timesteps: the largest divisor of the 4 per file that fits 3 records
        store = convert_to_zarr(path, tmp_path / "run.zarr", progress=False, layers=layers,
                                chunk_bytes=3 * record_bytes(rf, layers), zarr_format=zarr_format)
        with xr.open_zarr(store) as z, xr.open_dataset(netcdf[layers]) as nc:
            assert sorted(z.variables) == sorted(nc.variables)
            assert plain(z.attrs) == plain(nc.attrs)
            assert z.attrs["history"].endswith("pynexolt convert run.emb run.zarr")
            for name, var in nc.variables.items():
                assert z[name].dims == var.dims, name
                assert plain(z[name].attrs) == plain(var.attrs), name
                assert z[name].encoding.get("dtype") == var.encoding.get("dtype"), name
                assert np.float32(z[name].encoding.get("_FillValue", 0)) == \
                    np.float32(var.encoding.get("_FillValue", 0)), name
                assert set(z[name].encoding.get("coordinates", "").split()) == \
                    set(var.encoding.get("coordinates", "").split()), name  # in any order
            np.testing.assert_array_equal(z.time.values, rf.times.astype("datetime64[ns]"))
            np.testing.assert_array_equal(z.element_nodes.values, np.where(
                rf.mesh.elements < 0, np.nan, rf.mesh.elements))
            for name, _ in ITEMS:
                assert z[name].encoding["chunks"] == (2, *z[name].shape[1:]), name
                np.testing.assert_array_equal(z[name].values, stored(rf, name, truth, layers), err_msg=name)
            assert np.isnan(z.salinity.values).any()


@pytest.mark.parametrize("n_t, per_file, record, budget, expected", [
    (10, 4, 100, 10_000, 10),      # 100 fit: the three files in one chunk
    (100, 4, 100, 1_000, 8),       # 10 fit: two files a chunk
    (100, 12, 100, 1_000, 6),      # 10 fit, fewer than a file: the largest divisor of 12 below 10
    (100, 7, 100, 500, 1),         # a file of a prime number of steps and fewer fit: one a chunk
    (100, 100, 100, 1_000, 10),    # one file: as many as fit
    (5, 5, 100, 1_000_000, 5),     # one file, all fit
    (100, 4, 1_000, 10, 1),        # a record larger than the budget: one a chunk
    (0, 0, 100, 1_000, 1),         # no timesteps
])
def test_time_chunks_are_whole_records_on_file_boundaries(n_t, per_file, record, budget, expected):
    k = time_chunk(n_t, per_file, record, budget)
    assert k == expected
    if per_file and n_t > per_file:
        assert k % per_file == 0 or per_file % k == 0 or k == n_t


def test_xugrid_reads_the_store_as_a_mesh(result_set, tmp_path):
    xu = pytest.importorskip("xugrid")
    if not hasattr(xu, "open_zarr"):
        pytest.skip("this xugrid reads no Zarr")
    path, truth = result_set
    store = convert_to_zarr(path, tmp_path / "run.zarr", progress=False)
    with pynexolt.open(path) as rf:
        uds = xu.open_zarr(store)
        grid = uds.ugrid.grid
        assert (grid.n_face, grid.n_node) == (rf.n_elements, rf.mesh.node_x.size)
        np.testing.assert_array_equal(grid.face_node_connectivity, rf.mesh.elements)
        np.testing.assert_array_equal(grid.node_y, rf.mesh.node_y)
        for name, _ in ITEMS[:3]:
            assert isinstance(uds[name], xu.UgridDataArray), name
            np.testing.assert_array_equal(uds[name].values, stored(rf, name, truth, True), err_msg=name)


def test_backend_dataset_to_zarr_equals_the_conversion(result_set, tmp_path):
    path, truth = result_set
    converted = convert_to_zarr(path, tmp_path / "converted.zarr", progress=False, time_chunk_size=4)
    # chunks of whole records, one file each; NaN written as the fill value
    with xr.open_dataset(path, engine=ENGINE, layers=True, chunks={"time": PER_FILE}) as ds:
        ds.to_zarr(tmp_path / "direct.zarr")
    with xr.open_zarr(converted) as a, xr.open_zarr(tmp_path / "direct.zarr") as b:
        a.attrs.pop("history")
        xr.testing.assert_identical(a, b)
        assert b.salinity.encoding["chunks"] == (PER_FILE, *b.salinity.shape[1:])
        with pynexolt.open(path) as rf:
            np.testing.assert_array_equal(b.temperature.values, stored(rf, "temperature", truth, True))


def test_cluster_conversion_equals_the_serial_one(result_set, tmp_path, monkeypatch):
    distributed = pytest.importorskip("distributed")
    path, _ = result_set
    serial = convert_to_zarr(path, tmp_path / "serial.zarr", progress=False, time_chunk_size=2)
    # worker processes import the package and load the library the way this one does
    package_dir = os.path.dirname(os.path.dirname(pynexolt.__file__))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([package_dir, os.environ.get("PYTHONPATH", "")]))
    monkeypatch.setenv("PYNEXOLT_LIBRARY", str(_lib.lib().path))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        with distributed.get_task_stream(client) as stream:
            parallel = convert_to_zarr(path, tmp_path / "parallel.zarr", progress=False, time_chunk_size=2,
                                       client=client)
        workers = set(client.scheduler_info()["workers"])
    writes = [t for t in stream.data if t["key"].startswith("_write_block")]
    assert len(writes) == N_T // 2 and {t["worker"] for t in writes} <= workers  # each block by a worker
    with xr.open_zarr(serial) as a, xr.open_zarr(parallel) as b:
        a.attrs.pop("history"), b.attrs.pop("history")
        xr.testing.assert_identical(a.load(), b.load())
    assert sorted(os.listdir(tmp_path)) == ["parallel.zarr", "serial.zarr"]


def failing_late(write):
    def fail_late(key, layers, store, t0, t1, options):
        if t0 >= 4:
            raise OSError("disk full")
        return write(key, layers, store, t0, t1, options)
    return fail_late


def test_a_block_failing_on_a_cluster_leaves_the_earlier_store(result_set, tmp_path, monkeypatch):
    distributed = pytest.importorskip("distributed")
    path, _ = result_set
    store = convert_to_zarr(path, tmp_path / "run.zarr", progress=False, layers=False)
    monkeypatch.setattr(zarr_export, "_write_block", failing_late(zarr_export._write_block))
    # workers in this process, so that they run the failing write
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        with pytest.raises(OSError, match="disk full"):
            convert_to_zarr(path, store, progress=False, time_chunk_size=1, client=client)
    assert os.listdir(tmp_path) == ["run.zarr"]
    with xr.open_zarr(store) as z:
        assert z.salinity.dims == ("time", "cell")


def test_refusals_and_failures_leave_the_folder_as_it_was(result_set, tmp_path, monkeypatch, capsys):
    path, _ = result_set
    store = convert_to_zarr(path, tmp_path / "run.zarr", progress=False, layers=False)
    (tmp_path / "notes.zarr").mkdir()
    (tmp_path / "notes.zarr" / "mine.txt").write_text("keep")
    (tmp_path / "file.zarr").write_text("keep")
    before = sorted(os.listdir(tmp_path))
    for target, kwargs, error, match in [
        ("notes.zarr", {}, ValueError, "is not a Zarr store; not replacing it"),
        ("file.zarr", {}, ValueError, "is not a Zarr store"),
        ("x.zarr", {"layers": "cells"}, TypeError, "layers must be True or False"),
        ("x.zarr", {"time_chunk_size": 0}, ValueError, "time_chunk_size must be a positive"),
        ("x.zarr", {"chunk_bytes": True}, ValueError, "chunk_bytes must be a positive"),
        ("x.zarr", {"zarr_format": 4}, ValueError, "zarr_format must be 2 or 3"),
        ("no/x.zarr", {}, FileNotFoundError, "no such folder"),
    ]:
        with pytest.raises(error, match=match):
            convert_to_zarr(path, tmp_path / target, progress=False, **kwargs)
    with pytest.raises(FileNotFoundError, match="no such result file"):
        convert_to_zarr(tmp_path / "none.emb", tmp_path / "x.zarr", progress=False)

    monkeypatch.setattr(zarr_export, "_write_block", failing_late(zarr_export._write_block))
    with pytest.raises(OSError, match="disk full"):
        convert_to_zarr(path, store, progress=False, time_chunk_size=2)  # the earlier store stays
    monkeypatch.undo()
    assert sorted(os.listdir(tmp_path)) == before
    with xr.open_zarr(store) as z:
        assert z.salinity.dims == ("time", "cell")

    assert main(["convert", str(path), store]) == 0  # replaced, now layered
    with xr.open_zarr(store) as z:
        assert z.salinity.dims == ("time", "layer", "element")
    assert main(["convert", str(path), store, "--cells"]) == 0
    assert main(["convert", str(path), str(tmp_path / "x.zarr"), "--items", "salinity"]) == 1
    assert "--items is not supported for Zarr output" in capsys.readouterr().err
    assert sorted(os.listdir(tmp_path)) == before
