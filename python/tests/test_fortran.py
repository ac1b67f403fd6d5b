"""The Fortran module pynexolt (fortran/), through the programs the CMake build
makes beside the library: the example model writes a set of several files that
the package writes byte for byte alike from the same data and reads back as
written, and wrong calls come back as the library's errors, not as crashes.

Without a Fortran build these tests are skipped, unless NEXOLT_FORTRAN=ON (as
CI sets it) says that there must be one."""
from __future__ import annotations

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import pynexolt
from pynexolt import _lib, errors


def fortran_program(name: str) -> Path:
    path = _lib.library_path().parent / "fortran" / name
    if not path.exists():
        if os.environ.get("NEXOLT_FORTRAN", "").upper() == "ON":
            pytest.fail(f"NEXOLT_FORTRAN=ON but the Fortran build made no {path}")
        pytest.skip(f"no Fortran build beside the library ({path})")
    return path


def run(program: Path, *args: str | Path) -> subprocess.CompletedProcess:
    return subprocess.run([str(program), *map(str, args)], capture_output=True, text=True, timeout=120)


def example_mesh():
    """fortran/example_model.f90's mesh: 4 x 3 cells of 100 m at UTM scale, the
    last column split into two triangles each."""
    nx, ny = 4, 3
    node_x = np.tile(500000.0 + 100.0 * np.arange(nx + 1), ny + 1)
    node_y = np.repeat(6000000.0 + 100.0 * np.arange(ny + 1), nx + 1)
    elements = []
    for j in range(ny):
        for i in range(nx):
            a = j * (nx + 1) + i
            b = a + nx + 1
            elements += [[a, a + 1, b + 1, b]] if i < nx - 1 else [[a, a + 1, b + 1], [a, b + 1, b]]
    return {"node_x": node_x, "node_y": node_y, "elements": elements}


def example_values(t: int, n_elems: int, n_cells: int) -> tuple[np.ndarray, np.ndarray]:
    """The example's water level (single precision) and salinity at timestep t."""
    level = np.float32(0.25) * np.float32(t) - np.float32(0.125) * np.arange(n_elems, dtype=np.float32)
    return level, 30.0 + 0.5 * t + 0.125 * np.arange(n_cells)


SET = ["model_run.emb", "model_run^1.emb", "model_run^2.emb"]


def test_example_model_writes_the_set_the_package_writes(tmp_path):
    program = fortran_program("example_model")
    (tmp_path / "fortran").mkdir()
    (tmp_path / "python").mkdir()
    done = run(program, tmp_path / "fortran" / "model_run.emb")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "48 values at timestep 6 of 10" in done.stdout

    mesh = example_mesh()
    n_elems = len(mesh["elements"])
    with pynexolt.create(tmp_path / "python" / "model_run.emb", mesh=mesh,
                         items=[("water_level", "2-D"), ("salinity", "3-D")], start_time="2024-06-01",
                         timestep=1800, dz=[2.0] * 4, bathymetry=2.0 + 0.5 * np.arange(1, n_elems + 1),
                         projection="UTM32", max_timesteps_per_file=4) as writer:
        for t in range(10):
            writer.write_record(*example_values(t, n_elems, writer.n_cells))
    assert sorted(p.name for p in (tmp_path / "fortran").iterdir()) == SET
    for name in SET:
        assert (tmp_path / "fortran" / name).read_bytes() == (tmp_path / "python" / name).read_bytes(), name

    with pynexolt.open(tmp_path / "fortran" / "model_run.emb") as rf:
        assert [i.name for i in rf.items] == ["water_level", "salinity"]
        assert rf.n_timesteps == 10 and rf.n_cells == 48 and rf.projection == "UTM32"
        np.testing.assert_array_equal(rf.times, np.datetime64("2024-06-01") + np.arange(10) * np.timedelta64(1800, "s"))
        np.testing.assert_array_equal(rf.mesh.node_x, mesh["node_x"])
        for t in range(10):
            level, salinity = example_values(t, n_elems, 48)
            np.testing.assert_array_equal(rf.read("water_level", t), level)
            np.testing.assert_array_equal(rf.read("salinity", t), salinity)


@pytest.fixture(scope="module")
def wrong_calls(tmp_path_factory):
    """Each case of fortran/tests/wrong_calls.f90: (stat, errmsg, code, message)."""
    program = fortran_program("wrong_calls")
    folder = tmp_path_factory.mktemp("wrong_calls")
    done = run(program, folder)
    assert done.returncode == 0, done.stdout + done.stderr
    cases = {}
    for line in done.stdout.splitlines():
        name, *fields = line.split("|")
        cases[name] = fields
    return folder, cases


def library_refusal(call) -> errors.NexoltError:
    with pytest.raises(errors.NexoltError) as caught:
        call(_lib.lib())
    return caught.value


def deleted_handle(lib):
    handle = lib.nxResultFileWrapper(b"no such file.emb")
    lib.delNxResultFileWrapper(handle)
    return handle


def read_opened(lib, folder, item, timestep):
    handle = lib.nxResultFileOpen(os.fsencode(folder / "wrong.emb"), _lib.OPEN_EXISTING)
    try:
        lib.readItemData(handle, item, timestep, _lib.ptr(TWO))
    finally:
        lib.delNxResultFileWrapper(handle)


TWO = np.array([1.0, 2.0])
ONE = TWO[:1]
TWO_SQUARES = {"node_x": [0, 10, 20, 0, 10, 20.0], "node_y": [0, 0, 0, 10, 10, 10.0],
               "elements": [[0, 1, 4, 3], [1, 2, 5, 4]]}


def create(path):
    return pynexolt.create(path, mesh=TWO_SQUARES, items=[("level", "2-D")], start_time=0, timestep=60, dz=[1.0],
                           bathymetry=[5.0, 5.0])


# Each wrong call of the Fortran program, and the same call straight into the library.
@pytest.mark.parametrize("case, same_call", [
    ("released_write", lambda lib, folder: lib.writeNXData(deleted_handle(lib), _lib.ptr(TWO), 2)),
    ("closed_write", lambda lib, folder: lib.writeNXData(None, _lib.ptr(TWO), 2)),
    ("released_read", lambda lib, folder: lib.readItemData(deleted_handle(lib), 0, 0, _lib.ptr(TWO))),
    ("read_past_end", lambda lib, folder: read_opened(lib, folder, 0, 1)),
    ("read_no_item", lambda lib, folder: read_opened(lib, folder, 1, 0)),
    ("open_missing", lambda lib, folder: lib.nxResultFileOpen(os.fsencode(folder / "missing.emb"),
                                                              _lib.OPEN_EXISTING)),
    ("create_format", lambda lib, folder: create(folder / "run.xyz")),
])
def test_a_wrong_call_gives_the_library_error(wrong_calls, case, same_call):
    folder, cases = wrong_calls
    stat, errmsg, code, message = cases[case]
    expected = library_refusal(lambda lib: same_call(lib, folder))
    assert int(stat) == int(code) == expected.code != errors.NONE
    # the package refuses an extension in its own words and keeps the library's in detail
    library_message = getattr(expected, "detail", None) or expected.message
    assert errmsg == message == library_message


def test_a_too_short_array_is_refused_by_the_library(wrong_calls, tmp_path):
    _, cases = wrong_calls
    stat, errmsg, code, message = cases["short_write"]
    with create(tmp_path / "short.emb") as writer:
        with pytest.raises(errors.OutOfRangeError) as caught:
            writer.call("writeNXData", _lib.ptr(ONE), 1)
    assert (int(stat), errmsg) == (int(code), message) == (errors.OUT_OF_RANGE, caught.value.message)
    # nothing was written: the next call, of the right size, is the record's first item
    assert cases["write"] == ["0", "", "0", ""] and cases["read"] == ["0", "", "0", ""]
    assert cases["close"] == ["0", "", "0", ""]


def test_the_module_checks_what_the_library_cannot(wrong_calls):
    _, cases = wrong_calls
    stat, errmsg, _, _ = cases["create_bathymetry_size"]
    assert int(stat) == errors.OUT_OF_RANGE and errmsg.startswith("nx_create: bathymetry")
    # closing a closed set does nothing; the record type is the C one
    assert cases["closed_close"][:2] == ["0", ""]
    assert cases["record"] == ["80"]


def test_a_wrong_call_without_stat_stops_with_the_message(tmp_path):
    done = run(fortran_program("wrong_calls"), tmp_path, "unchecked")
    assert done.returncode == 1, (done.returncode, done.stderr)  # a stop, not a signal
    assert "pyNexolt: writeNXData: item 0 ('level') takes 2 values per record, 1 were given." in done.stderr
    assert "not stopped" not in done.stdout
