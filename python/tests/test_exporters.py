"""The registry of formats written: what chooses an exporter, what it refuses,
and the docs' list of formats, which must say what the registry holds."""
import os
import re
from pathlib import Path

import pytest

from conftest import write_emb_by_hand
from pynexolt.io.exporters import EXPORTERS, export, exporter_for

ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("target,name", [
    ("run.emb", "emb"), ("RUN.EMT", "text"), ("run.emf", "text"), ("run.nc", "netcdf"), ("run.NC", "netcdf"),
    ("store.zarr", "zarr"), (f"store.zarr{os.sep}", "zarr"), ("run.pvd", "vtk"), ("mesh.gpkg", "gpkg"),
    # the library's own writer names and refuses every other extension
    ("run.txt", "emb"), ("run", "emb"), (f"run.nc{os.sep}", "emb"),
])
def test_the_extension_chooses_the_exporter(target, name):
    assert exporter_for(target).name == name


def test_an_option_the_exporter_does_not_take_is_refused_before_anything_is_written(tmp_path):
    source = tmp_path / "run.emb"
    write_emb_by_hand(source, node_x=[0.0, 10.0, 10.0, 0.0], node_y=[0.0, 0.0, 10.0, 10.0],
                      node_code=[1, 1, 1, 1], elements=[[0, 1, 2, 3]], dz=[1.0],
                      bathymetry=[1.0], items=[("eta", 1)], records=[[0.5], [1.5]])
    with pytest.raises(TypeError, match="takes no option cells"):
        export(source, tmp_path / "out.pvd", {"cells": True})
    assert os.listdir(tmp_path) == ["run.emb"]


def test_the_docs_list_the_formats_the_registry_holds():
    text = (ROOT / "docs" / "usage.md").read_text(encoding="utf-8")
    rows = re.findall(r"^\| ((?:`\.\w+`(?:, )?)+) \| (.+) \|$", text, re.M)
    listed = [(tuple(re.findall(r"`(\.\w+)`", exts)), what) for exts, what in rows]
    assert listed == [(e.extensions, " ".join(e.description.split())) for e in EXPORTERS.values()]
