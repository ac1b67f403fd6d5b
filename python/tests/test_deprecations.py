"""Names and call styles renamed for the package's conventions keep working for
one release: each old form warns, naming the new one, and answers as the new does."""
from __future__ import annotations

import numpy as np
import pytest
from conftest import square_mesh

import pynexolt
from pynexolt import cli
from pynexolt.netcdf_export import convert_to_netcdf
from pynexolt.zarr_export import convert_to_zarr

xr = pytest.importorskip("xarray")


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    path = tmp_path_factory.mktemp("dep") / "run.emb"
    with pynexolt.create(path, mesh=square_mesh(3, 2, triangles_from=2), items=[("v", "3-D"), ("h", "2-D")],
                         start_time=0, timestep=60.0, dz=[1.0, 1.0], bathymetry=np.full(8, 2.0)) as w:
        for k in range(3):
            w.write_record([np.arange(w.n_cells, dtype=float) + k, np.arange(w.n_elements) * 10.0 + k])
    return str(path)


def _section_mesh(rf, call):
    mesh = rf.section([-5.0, 35.0], [5.0, 5.0]).mesh
    return (mesh() if call else mesh).n_elements


def _converted(run, tmp, name, positional):
    convert = {"nc": convert_to_netcdf, "zarr": convert_to_zarr}[name]
    target = tmp / f"{'old' if positional else 'new'}.{name}"
    out = convert(run, target, False) if positional else convert(run, target, progress=False)
    with (xr.open_dataset(out) if name == "nc" else xr.open_zarr(out)) as ds:
        return sorted(ds.data_vars)


def _cli(run, tmp, target, **kwargs):
    out = cli.convert(run, str(tmp / target), progress=False, **kwargs)
    if out.endswith(".nc"):
        with xr.open_dataset(out) as ds:
            return dict(ds.sizes)
    gpd = pytest.importorskip("geopandas")
    return gpd.read_file(out, layer="elements")["h"].tolist()


def _selection_file(rf, tmp, positional):
    sel = rf.select(bbox=rf.mesh.bounds)
    target = tmp / f"{'old' if positional else 'new'}.emb"
    out = sel.to_file(target, None, 1, None, False) if positional else sel.to_file(target, None, 1, progress=False)
    with pynexolt.open(out) as small:
        return small.n_timesteps, small.read("v", 0).tolist()


CASES = [
    ("Section.mesh()", "Section.mesh (a property)",
     lambda rf, run, tmp: _section_mesh(rf, True), lambda rf, run, tmp: _section_mesh(rf, False)),
    ("force of ResultFile.nearest() by position", "force=",
     lambda rf, run, tmp: rf.nearest(25.0, 2.0, True), lambda rf, run, tmp: rf.nearest(25.0, 2.0, force=True)),
    ("progress of convert_to_netcdf() by position", "progress=",
     lambda rf, run, tmp: _converted(run, tmp, "nc", True), lambda rf, run, tmp: _converted(run, tmp, "nc", False)),
    ("progress of convert_to_zarr() by position", "progress=",
     lambda rf, run, tmp: _converted(run, tmp, "zarr", True),
     lambda rf, run, tmp: _converted(run, tmp, "zarr", False)),
    ("convert(cells=...)", "convert(layers=not cells)",
     lambda rf, run, tmp: _cli(run, tmp, "old.nc", cells=True),
     lambda rf, run, tmp: _cli(run, tmp, "new.nc", layers=False)),
    ("convert(timestep=...)", "convert(t=...)",
     lambda rf, run, tmp: _cli(run, tmp, "old.gpkg", items=["h"], timestep=1),
     lambda rf, run, tmp: _cli(run, tmp, "new.gpkg", items=["h"], t=1)),
    ("track() without output=", "output='dataset'",
     lambda rf, run, tmp: rf.track(rf.times, [5.0] * 3, [5.0] * 3, items="h")["h"].tolist(),
     lambda rf, run, tmp: rf.track(rf.times, [5.0] * 3, [5.0] * 3, items="h", output="frame")["h"].tolist()),
    ("progress of Selection.to_file() by position", "progress=",
     lambda rf, run, tmp: _selection_file(rf, tmp, True), lambda rf, run, tmp: _selection_file(rf, tmp, False)),
]


@pytest.mark.parametrize("old_name,new_name,old,new", CASES, ids=[c[0] for c in CASES])
def test_old_form_warns_and_answers_as_the_new(run, tmp_path, old_name, new_name, old, new):
    with pynexolt.open(run) as rf:
        with pytest.warns(DeprecationWarning) as caught:
            was = old(rf, run, tmp_path)
        message = str(caught[0].message)
        assert new_name in message and "deprecated" in message
        assert caught[0].filename == __file__  # the warning points at the caller
        assert was == new(rf, run, tmp_path)


def test_positional_flags_beyond_the_old_ones_are_refused(run):
    with pynexolt.open(run) as rf, pytest.raises(TypeError, match="positional"):
        rf.nearest(1.0, 1.0, True, True)
    with pynexolt.open(run) as rf, pytest.raises(TypeError, match="multiple"):
        rf.nearest(1.0, 1.0, True, force=False)
