"""Zarr references of result sets, read in a process without pynexolt through
fsspec's reference file system and xarray's Zarr engine: every value equal to
the package's reads, the mesh as xugrid sees it, the NetCDF export's variables
and attributes, chunks in the right file of a set; text files refused, the
references file published whole, and references made again after a set grew."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
pytest.importorskip("zarr")
pytest.importorskip("fsspec")

from test_netcdf import ITEMS  # noqa: E402
from test_xarray import write_set  # noqa: E402

import pynexolt  # noqa: E402
from pynexolt.cli import main  # noqa: E402
from pynexolt.netcdf_export import convert_to_netcdf  # noqa: E402

N_T, PER_FILE = 10, 4  # three files: 4 + 4 + 2 timesteps

# The reader: no pynexolt on its path, and none imported by the end.
READER = textwrap.dedent("""
    import json, sys
    import numpy as np
    import xarray as xr
    refs, out = sys.argv[1], sys.argv[2]
    remote = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {"remote_protocol": "file"}
    ds = xr.open_dataset("reference://", engine="zarr", backend_kwargs={
        "consolidated": False, "storage_options": {"fo": refs, **remote}})
    arrays = {f"var:{name}": (v.values.astype("datetime64[s]").astype(np.int64) if v.dtype.kind == "M"
                              else v.values) for name, v in ds.variables.items()}
    meta = {"attrs": {name: {k: (v.item() if hasattr(v, "item") else v) for k, v in var.attrs.items()}
                      for name, var in ds.variables.items()},
            "dims": {name: list(var.dims) for name, var in ds.variables.items()},
            "dtypes": {name: str(var.dtype) for name, var in ds.variables.items()},
            "coords": sorted(ds.coords), "global": {k: (v.item() if hasattr(v, "item") else v)
                                                   for k, v in ds.attrs.items()}}
    import xugrid
    grid = xugrid.UgridDataset(ds).ugrid.grid
    arrays.update(grid_node_x=grid.node_x, grid_node_y=grid.node_y, grid_faces=grid.face_node_connectivity)
    meta["crs"] = grid.crs.to_epsg() if grid.crs is not None else None
    assert "pynexolt" not in sys.modules, "the reader imported pynexolt"
    np.savez(out, **arrays)
    with open(out + ".json", "w") as f:
        json.dump(meta, f, default=str)
""")


def read_elsewhere(refs, tmp_path, remote=None):
    """What a process without pynexolt reads through ``refs`` (the chunks fetched
    with ``remote``, fsspec's remote_protocol and remote_options): the arrays and the metadata."""
    script, out = tmp_path / "reader.py", tmp_path / "read.npz"
    script.write_text(READER)
    package = os.path.dirname(os.path.dirname(pynexolt.__file__))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in env.get("PYTHONPATH", "").split(os.pathsep)
                                        if p and os.path.abspath(p) != package)
    extra = [json.dumps(remote)] if remote else []
    done = subprocess.run([sys.executable, str(script), str(refs), str(out), *extra], capture_output=True, text=True,
                          env=env, cwd=tmp_path, timeout=240)
    assert done.returncode == 0, done.stderr
    with np.load(out) as z:
        arrays = dict(z)
    return arrays, json.loads((tmp_path / "read.npz.json").read_text())


def lonlat_set(path):
    """One file of a lon/lat mesh (CRS EPSG:4326) with a 2-D and a 3-D item."""
    from conftest import square_mesh

    mesh = square_mesh(3, 2, size=0.01)
    mesh["node_x"] = np.asarray(mesh["node_x"]) + 8.2
    mesh["node_y"] = np.asarray(mesh["node_y"]) + 54.1
    with pynexolt.create(path, mesh=mesh, items=[("eta", "2-D"), ("salt", "3-D")], start_time="2024-03-01",
                         timestep=3600.0, dz=[2.0, 2.0], bathymetry=np.linspace(1.0, 4.0, 6),
                         projection="LONLAT") as w:
        for t in range(3):
            w.write_record([np.full(6, t + 0.5), 10.0 * t + np.arange(w.layers.n_cells)])


@pytest.fixture(scope="module")
def three_files(tmp_path_factory):
    path = tmp_path_factory.mktemp("refs") / "run.emb"
    write_set(path, items=ITEMS, n_t=N_T, per_file=PER_FILE)
    return path


@pytest.fixture(scope="module")
def lonlat(tmp_path_factory):
    path = tmp_path_factory.mktemp("lonlat") / "coast.emb"
    lonlat_set(path)
    return path


def plain(attrs):
    return {k: v.item() if isinstance(v, np.generic) else v for k, v in attrs.items()
            if k not in ("history", "coordinates")}


@pytest.mark.parametrize("which", ["three_files", "lonlat"])
def test_a_reader_without_pynexolt_sees_the_package_values_and_the_netcdf_layout(which, request, tmp_path):
    path = request.getfixturevalue(which)
    refs = pynexolt.references(path, tmp_path / "refs.json")
    arrays, meta = read_elsewhere(refs, tmp_path)
    nc_path = convert_to_netcdf(path, tmp_path / "run.nc", progress=False, layers=False)
    with pynexolt.open(path) as rf, xr.open_dataset(nc_path) as nc:
        for item in rf.items:
            got = arrays[f"var:{item.name}"]
            assert got.dtype == np.float32, item.name
            np.testing.assert_array_equal(got.astype(np.float64), rf.read_block(item), err_msg=item.name)
        if which == "three_files":
            assert np.isnan(arrays["var:salinity"]).any()  # the marker reads as missing
        np.testing.assert_array_equal(arrays["var:time"], rf.times.astype(np.int64))
        np.testing.assert_array_equal(arrays["grid_node_x"], rf.mesh.node_x)
        np.testing.assert_array_equal(arrays["grid_node_y"], rf.mesh.node_y)
        np.testing.assert_array_equal(arrays["grid_faces"], rf.mesh.elements)
        np.testing.assert_array_equal(arrays["var:cell_element"], rf.layers.cell_element)
        np.testing.assert_array_equal(arrays["var:cell_layer"], rf.layers.cell_layer)
        assert meta["crs"] == (4326 if which == "lonlat" else 32632)
        # the variables, dimensions and attributes of the NetCDF export (cells as stored)
        assert sorted(meta["attrs"]) == sorted(nc.variables)
        assert plain(meta["global"]) == json.loads(json.dumps(plain(nc.attrs), default=str))
        for name, var in nc.variables.items():
            assert meta["dims"][name] == list(var.dims), name
            assert plain(meta["attrs"][name]) == json.loads(json.dumps(plain(var.attrs), default=str)), name
            if name not in (i.name for i in rf.items):
                want = var.values.astype("datetime64[s]").astype(np.int64) if var.dtype.kind == "M" else var.values
                np.testing.assert_array_equal(arrays[f"var:{name}"], want, err_msg=name)
        assert {"cell_element", "cell_layer"} <= set(meta["coords"])


def test_each_chunk_is_one_record_in_the_file_of_its_timestep(three_files, tmp_path):
    refs = pynexolt.references(three_files)["refs"]
    files = [str(three_files)] + [str(three_files).replace(".emb", f"^{k}.emb") for k in (1, 2)]
    with pynexolt.open(three_files) as rf:
        for item in rf.items:
            meta = json.loads(refs[f"{item.name}/.zarray"])
            assert meta["chunks"] == [1, item.length] and meta["compressor"] is None and meta["dtype"] == "<f4"
            assert np.float32(meta["fill_value"]) == np.float32(pynexolt.MISSING)
            assert json.loads(refs[f"{item.name}/.zattrs"])["missing_value"] == pynexolt.MISSING
            for t in range(N_T):
                url, offset, length = refs[f"{item.name}/{t}.0"]
                assert url == files[t // PER_FILE] and length == 4 * item.length
                with open(url, "rb") as f:  # the bytes there, independently of the library's reads
                    f.seek(offset)
                    raw = np.frombuffer(f.read(length), "<f4")
                np.testing.assert_array_equal(raw, rf.read(item, t, mask_missing=False).astype(np.float32))
    # readers that fetch the same files elsewhere: continuation files follow the base file's name
    other = pynexolt.references(three_files, url="s3://bucket/runs/run.emb")["refs"]
    assert [other[f"flux/{t}.0"][0] for t in (0, 4, 9)] == \
        ["s3://bucket/runs/run.emb", "s3://bucket/runs/run^1.emb", "s3://bucket/runs/run^2.emb"]
    assert [v[1:] for k, v in other.items() if isinstance(v, list)] == \
        [v[1:] for k, v in refs.items() if isinstance(v, list)]


def test_a_cut_last_file_is_referenced_up_to_its_complete_records(three_files, tmp_path):
    for name in os.listdir(three_files.parent):
        if name.startswith("run"):
            shutil.copy(three_files.parent / name, tmp_path / name)
    last = tmp_path / "run^2.emb"
    with open(last, "r+b") as f:
        f.truncate(os.path.getsize(last) - 8)  # the last record loses its end
    with pytest.warns(pynexolt.SetWarning):
        refs = pynexolt.references(tmp_path / "run.emb")["refs"]
    assert "flux/8.0" in refs and "flux/9.0" not in refs
    assert json.loads(refs["flux/.zarray"])["shape"] == [N_T - 1, 5]


def test_references_describe_the_set_as_it_was_until_made_again(tmp_path):
    """A set that grows by a new file: the old references still read their
    records; new ones read the grown set."""
    fs = pytest.importorskip("fsspec")
    grown, now = tmp_path / "grown", tmp_path / "now"
    grown.mkdir()
    now.mkdir()
    write_set(grown / "run.emb", items=ITEMS, n_t=N_T, per_file=PER_FILE)
    write_set(now / "run.emb", items=ITEMS, n_t=2 * PER_FILE, per_file=PER_FILE)
    before = pynexolt.references(now / "run.emb", now / "refs.json")
    shutil.copy(grown / "run^2.emb", now / "run^2.emb")  # the run goes on
    after = pynexolt.references(now / "run.emb", now / "refs2.json")

    def opened(refs):
        mapper = fs.filesystem("reference", fo=str(refs), remote_protocol="file").get_mapper("")
        return xr.open_zarr(mapper, consolidated=False)

    with pynexolt.open(now / "run.emb") as rf, opened(before) as old, opened(after) as new:
        assert (old.sizes["time"], new.sizes["time"]) == (2 * PER_FILE, N_T)
        full = rf.read_block("salinity")
        np.testing.assert_array_equal(old.salinity.values, full[:2 * PER_FILE].astype(np.float32))
        np.testing.assert_array_equal(new.salinity.values, full.astype(np.float32))


@pytest.mark.parametrize("name, content, reason", [
    ("series.text0d", "time\tlevel\n", "is text"),
    ("profile.text1d", "depth\tsalt\n", "is text"),
    ("grid.mesh", "0 0\n", "holds a mesh and no records"),
])
def test_text_files_are_refused_with_the_reason(tmp_path, capsys, name, content, reason):
    path = tmp_path / name
    path.write_text(content)
    with pytest.raises(ValueError, match=f"cannot make Zarr references of .*{reason}.*only binary result files"):
        pynexolt.references(path)
    assert main(["references", str(path), str(tmp_path / "refs.json")]) == 1
    assert "only binary result files (.emb, .restart, .decoupled)" in capsys.readouterr().err
    assert not (tmp_path / "refs.json").exists()


def test_the_command_writes_the_references_whole_or_not_at_all(three_files, tmp_path, capsys, monkeypatch):
    target = tmp_path / "refs.json"
    assert main(["references", str(three_files), str(target)]) == 0
    assert capsys.readouterr().out.strip() == str(target)
    written = target.read_bytes()
    assert json.loads(written)["version"] == 1

    def failing_dump(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(json, "dump", failing_dump)
    assert main(["references", str(three_files), str(target), "--url", "s3://b/run.emb"]) == 1
    assert "No space left" in capsys.readouterr().err
    assert target.read_bytes() == written  # the earlier references as they were
    assert sorted(os.listdir(tmp_path)) == ["refs.json"]  # and no temporary left


def test_references_on_an_s3_server(three_files, s3_server, tmp_path, capsys):
    from object_store import S3_SECRET

    for f in sorted(three_files.parent.glob("run*.emb")):
        s3_server.put(f, f"runs/{f.name}")
    url, options = s3_server.url("runs/run.emb"), s3_server.options
    refs = pynexolt.references(url, tmp_path / "refs.json", storage_options=options)
    text = (tmp_path / "refs.json").read_text()
    assert S3_SECRET not in text
    named = {v[0] for k, v in json.loads(text)["refs"].items() if k.startswith("salinity/") and isinstance(v, list)}
    assert named == {url, url.replace("run.emb", "run^1.emb"), url.replace("run.emb", "run^2.emb")}
    # zarr 3 reads through an asynchronous reference file system: so must the S3 one be
    remote = {"remote_protocol": "s3", "remote_options": dict(options, asynchronous=True)}
    arrays, _ = read_elsewhere(refs, tmp_path, remote)
    with pynexolt.open(three_files) as rf:
        for item in rf.items:
            np.testing.assert_array_equal(arrays[f"var:{item.name}"].astype(np.float64), rf.read_block(item),
                                          err_msg=item.name)
        np.testing.assert_array_equal(arrays["var:time"], rf.times.astype(np.int64))
    # the command: the same references; a missing key named, and nothing written
    assert main(["references", url, str(tmp_path / "cli.json"), "--storage-options", json.dumps(options)]) == 0
    got = json.loads((tmp_path / "cli.json").read_text())["refs"]
    assert {k: v for k, v in got.items() if k != ".zattrs"} == \
        {k: v for k, v in json.loads(text)["refs"].items() if k != ".zattrs"}
    capsys.readouterr()
    gone = url.replace("run.emb", "gone.emb")
    assert main(["references", gone, str(tmp_path / "gone.json"), "--storage-options", json.dumps(options)]) == 1
    err = capsys.readouterr().err
    assert gone in err and "Traceback" not in err and S3_SECRET not in err
    assert not (tmp_path / "gone.json").exists()
