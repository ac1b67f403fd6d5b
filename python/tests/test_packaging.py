"""What an installation must get right: one release for the package and the
library, and optional dependencies refused with the extra that brings them."""
from __future__ import annotations

import importlib
import sys
from pathlib import Path

import pytest

import pynexolt
from pynexolt import _lib
from conftest import write_emb_by_hand

ROOT = Path(__file__).resolve().parents[2]


def test_package_and_library_are_one_release(monkeypatch):
    release = (ROOT / "VERSION").read_text().strip()
    assert pynexolt.__version__ == release
    assert _lib.lib().nxVersion().decode() == release
    # a library of another release is refused at load, naming both
    monkeypatch.setattr(_lib, "__version__", "0.0.1")
    with pytest.raises(OSError, match=rf"libpyNexolt {release}\b.*pynexolt 0\.0\.1"):
        _lib._Library(_lib.library_path())


@pytest.fixture
def small_run(tmp_path):
    path = tmp_path / "run.emb"
    write_emb_by_hand(path, node_x=[0.0, 10.0, 10.0, 0.0], node_y=[0.0, 0.0, 10.0, 10.0],
                      node_code=[1, 1, 1, 1], elements=[[0, 1, 2, 3]], dz=[1.0],
                      bathymetry=[1.0], items=[("eta", 1)], records=[[0.5], [1.5]])
    return path


class _Broken:
    """An import hook: the module is installed but fails to import."""

    def __init__(self, name):
        self.name = name

    def find_spec(self, name, path=None, target=None):
        if name == self.name:
            raise ImportError(f"{name} was built for another numpy")
        return None


def _without(monkeypatch, module, broken=False):
    for name in [m for m in sys.modules if m == module or m.startswith(module + ".")]:
        monkeypatch.delitem(sys.modules, name)
    for name in ("pynexolt.plot", "pynexolt.xarray_backend", "pynexolt.netcdf_export", "pynexolt.vtk_export",
                 "pynexolt.zarr_export", "pynexolt.app.plot", "pynexolt.integrations.xarray_backend",
                 "pynexolt.io.netcdf_export", "pynexolt.io.vtk_export", "pynexolt.io.zarr_export",
                 "pynexolt.io.dataset"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    if broken:
        monkeypatch.setattr(sys, "meta_path", [_Broken(module)] + sys.meta_path)
    else:
        monkeypatch.setitem(sys.modules, module, None)


def _cli(*argv):
    from pynexolt.cli import main

    return main(list(argv))


def _module(name):
    return lambda run: importlib.import_module(name)


MISSING = [
    # module hidden, what the modeller does, whether it is the command line, the extra named
    ("xarray", _module("pynexolt.xarray_backend"), False, "xarray"),
    ("xarray", lambda run: _cli("convert", str(run), str(run.with_suffix(".nc"))), True, "xarray"),
    ("netCDF4", lambda run: _cli("convert", str(run), str(run.with_suffix(".nc"))), True, "xarray"),
    ("matplotlib", lambda run: _cli("plot", str(run), "-o", str(run.with_suffix(".png"))), True,
     "plot"),
    ("matplotlib", _module("pynexolt.plot"), False, "plot"),
    ("meshio", lambda run: _cli("convert", str(run), str(run.with_suffix(".pvd"))), True, "vtk"),
    ("meshio", lambda run: pynexolt.open(run).to_vtk(run.with_suffix(".pvd")), False, "vtk"),
    ("geopandas", lambda run: _cli("convert", str(run), str(run.with_suffix(".gpkg"))), True, "gis"),
    ("geopandas", lambda run: pynexolt.open(run).mesh.to_geodataframe(), False, "gis"),
    ("zarr", lambda run: _cli("convert", str(run), str(run.with_suffix(".zarr"))), True, "zarr"),
    ("zarr", lambda run: importlib.import_module("pynexolt.zarr_export").convert_to_zarr(
        run, run.with_suffix(".zarr"), progress=False), False, "zarr"),
    ("matplotlib", lambda run: importlib.import_module("pynexolt.demo").run_demo(str(run.parent)),
     False, "plot"),
    ("shapely", lambda run: pynexolt.open(run).select(polygon=[(0, 0), (9, 0), (9, 9)]), False, "geo"),
    ("shapely", lambda run: pynexolt.open(run).boundary().to_shapely(), False, "geo"),
    ("xarray", lambda run: pynexolt.open(run).at(5.0, 5.0, 0), False, "xarray"),
]


@pytest.mark.parametrize("broken", [False, True], ids=["absent", "broken"])
@pytest.mark.parametrize("module,action,cli,extra", MISSING,
                         ids=[f"{m}-{i}" for i, (m, *_) in enumerate(MISSING)])
def test_missing_optional_dependency_names_the_extra(small_run, monkeypatch, capsys, module, action,
                                                     cli, extra, broken):
    if module != "xarray":
        pytest.importorskip("xarray")  # the NetCDF path goes through the backend
    _without(monkeypatch, module, broken)
    if cli:  # the command line reports it and fails, without a traceback
        assert action(small_run) == 1
        message = capsys.readouterr().err
        assert message.startswith("pynexolt: error: ") and "Traceback" not in message
    else:
        with pytest.raises(ImportError) as err:
            action(small_run)
        message = str(err.value)
    assert f"pynexolt[{extra}]" in message
    # an installed package that fails to import is not reported as absent
    assert ("another numpy" in message) is broken


def test_install_hint_fits_where_it_is_printed(monkeypatch):
    # from this checkout: its own extra into the interpreter running now; installed: the published extra
    import shlex
    from pathlib import Path

    from pynexolt.binding import _optional

    words = shlex.split(_optional.install_hint("xarray"))
    root = Path(__file__).resolve().parents[2]
    assert words[:5] == [sys.executable, "-m", "pip", "install", "-e"] and words[5] == f"{root}[xarray]"
    monkeypatch.setattr(_optional, "_checkout", lambda: None)
    assert _optional.install_hint("xarray") == "pip install 'pynexolt[xarray]'"
