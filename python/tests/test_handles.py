"""Handles the way hosts and modellers misuse them: failures chosen by the
library's error code, freed and foreign handles and arrays, writing over a set
that is open, and threads sharing one ResultFile."""
from __future__ import annotations

import ctypes
import errno
import os
import shutil
import threading

import numpy as np
import pytest

import pynexolt
from pynexolt import _lib, errors
from pynexolt.cli import main as cli_main
from conftest import write_emb_by_hand

# ---------------------------------------------------------------- a set of three hand-built files
NX, NY, SIZE = 6, 4, 10.0
PER_FILE = (3, 3, 2)  # records of run.emb, run^1.emb, run^2.emb
STEP = 1800.0
START = 1_700_000_000


def _grid():
    xs, ys = np.meshgrid(np.arange(NX + 1) * SIZE + 500_000.0, np.arange(NY + 1) * SIZE + 6_000_000.0)
    elements = [[j * (NX + 1) + i, j * (NX + 1) + i + 1, (j + 1) * (NX + 1) + i + 1, (j + 1) * (NX + 1) + i]
                for j in range(NY) for i in range(NX)]
    return xs.ravel(), ys.ravel(), elements


def _record(t: int, n_elems: int) -> np.ndarray:
    salt = 1000.0 * t + np.arange(3 * n_elems)  # three cells per element, bottom first
    eta = 64.0 * t + 0.5 * np.arange(n_elems)
    return np.concatenate([salt, eta])


def _write_hand_set(base) -> list[str]:
    """run.emb and two continuation files, laid out byte by byte."""
    node_x, node_y, elements = _grid()
    n_elems = len(elements)
    names, t0 = [], 0
    for k, count in enumerate(PER_FILE):
        name = str(base) if k == 0 else str(base).replace(".emb", f"^{k}.emb")
        write_emb_by_hand(name, node_x=node_x, node_y=node_y, node_code=[99] * len(node_x),
                          elements=elements, dz=[1.0, 1.0, 1.0], bathymetry=[3.0] * n_elems,
                          items=[("salt", 3 * n_elems), ("eta", n_elems)],
                          records=[_record(t0 + t, n_elems) for t in range(count)],
                          start_time=START + int(t0 * STEP), timestep=STEP)
        names.append(name)
        t0 += count
    return names


@pytest.fixture
def hand_set(tmp_path):
    folder = tmp_path / "runs"
    folder.mkdir()
    return _write_hand_set(folder / "run.emb")


def _snapshot(names):
    return {n: open(n, "rb").read() for n in names}


# ---------------------------------------------------------------- error codes
def _open_missing(tmp_path, lib):
    pynexolt.open(tmp_path / "absent.emb")


def _series_on_missing_file_handle(tmp_path, lib):
    h = lib.nxResultFileWrapper(os.fsencode(tmp_path / "absent.emb"))
    try:
        lib.readTimeseries(h, 0, 0, 0, (ctypes.c_double * 2)(), 0, 2)
    finally:
        lib.delNxResultFileWrapper(h)


def _item_out_of_range(tmp_path, lib):
    with pynexolt.open(_write_hand_set(tmp_path / "r.emb")[0]) as rf:
        lib.itemName(rf._handle(), 99)


def _damaged_mesh_file(tmp_path, lib):
    bad = tmp_path / "bad.mesh"
    bad.write_text("3 1\n0 0 0 1\n")  # three nodes announced, one given
    pynexolt.open(bad)


def _deleted_handle(tmp_path, lib):
    h = lib.nxResultFileWrapper(os.fsencode(tmp_path / "absent.emb"))
    lib.delNxResultFileWrapper(h)
    lib.totalTimesteps(h)


def _create_with_a_mesh_the_build_refuses(tmp_path, lib):
    # The host's own mesh is an argument out of range, not a damaged file.
    mesh = {"node_x": [0.0, 1.0, 2.0], "node_y": [0.0, 0.0, 0.0], "elements": [[0, 1, 2]]}  # no area
    try:
        pynexolt.create(tmp_path / "flat.emb", mesh=mesh, items=["a"], start_time=0, timestep=1,
                        dz=[1.0], bathymetry=[2.0])
    finally:
        assert not (tmp_path / "flat.emb").exists()


def _create_over_open_set(tmp_path, lib):
    base = _write_hand_set(tmp_path / "r.emb")[0]
    with pynexolt.open(base) as rf:
        rf.create_like(base)


@pytest.mark.parametrize("provoke, expected, builtins, message", [
    (_open_missing, errors.MissingFileError, (FileNotFoundError, OSError), "no such result file"),
    (_series_on_missing_file_handle, errors.UnsupportedFormatError, (ValueError,),
     "nxResultFile::readTimeSeries undefined format."),
    (_item_out_of_range, errors.OutOfRangeError, (IndexError, ValueError),
     "itemName: item 99 does not exist; the file has 2 items."),
    (_damaged_mesh_file, errors.DamagedFileError, (), "readMeshFromFile: "),
    (_deleted_handle, errors.HandleMisuseError, (),
     "totalTimesteps: the handle is not a live pyNexolt handle"),
    (_create_with_a_mesh_the_build_refuses, errors.OutOfRangeError, (ValueError,), "buildMesh: element 0"),
    (_create_over_open_set, errors.IOFailure, (OSError,), "writeNXFile"),
])
def test_the_error_code_chooses_the_exception(tmp_path, lib, provoke, expected, builtins, message):
    with pytest.raises(expected) as caught:
        provoke(tmp_path, lib)
    err = caught.value
    # Everything the package raised before is still a NexoltError (and a RuntimeError).
    assert isinstance(err, pynexolt.NexoltError) and isinstance(err, RuntimeError)
    for base in builtins:
        assert isinstance(err, base)
    assert str(err) == err.message and err.message.startswith(message)
    assert err.code == expected.code


@pytest.mark.parametrize("errnum, subclass", [
    (errno.EACCES, PermissionError), (errno.EISDIR, IsADirectoryError), (errno.EMFILE, OSError),
    (errno.ENAMETOOLONG, OSError), (errno.EBUSY, OSError), (0, OSError),
])
def test_io_failures_are_the_oserror_of_their_errno(errnum, subclass):
    err = errors.from_code("Could not open file 'x.emb': reason", errors.IO, errnum)
    assert type(OSError(errnum, "x")) is subclass or errnum == 0
    assert isinstance(err, subclass) and isinstance(err, pynexolt.IOFailure)
    assert isinstance(err, pynexolt.NexoltError)
    assert err.errno == (errnum or None)
    assert str(err) == "Could not open file 'x.emb': reason"  # the library's text, no "[Errno n]"
    # One class per OSError subclass, so `except` clauses and pickling see stable types.
    assert type(err) is type(errors.from_code("other", errors.IO, errnum))


# ---------------------------------------------------------------- freed and foreign handles and arrays
def test_freed_and_foreign_handles_and_arrays_are_refused(hand_set, lib):
    live = lib.nxResultFileWrapper(os.fsencode(hand_set[0]))
    dead = lib.nxResultFileWrapper(os.fsencode(hand_set[0]))
    lib.delNxResultFileWrapper(dead)
    count = ctypes.c_int32()
    record = lib.getHeaderInit(live)
    lib.delHeaderInit(record)
    nodes = lib.circumferenceNodes(live, ctypes.byref(count))
    lib.circumferenceNodesFree(live, nodes)
    host_ints = (ctypes.c_int32 * 4)()
    out = (ctypes.c_double * 200)()
    cases = [
        ("read a deleted handle", lambda: lib.readItemData(dead, 0, 0, out)),
        ("delete it twice", lambda: lib.delNxResultFileWrapper(dead)),
        ("a small number as handle", lambda: lib.totalTimesteps(12345)),
        ("a numpy buffer as handle", lambda: lib.pointElem(np.zeros(4).ctypes.data, 0.0, 0.0)),
        ("a header record freed twice", lambda: lib.delHeaderInit(record)),
        ("a circumference array freed twice", lambda: lib.circumferenceNodesFree(live, nodes)),
        ("a host array as circumference array",
         lambda: lib.circumferenceNodesFree(live, ctypes.cast(host_ints, ctypes.POINTER(ctypes.c_int32)))),
    ]
    try:
        for what, call in cases:
            with pytest.raises(pynexolt.HandleMisuseError):
                call()
        # The live handle is untouched.
        assert lib.totalTimesteps(live) == sum(PER_FILE)
    finally:
        lib.delNxResultFileWrapper(live)


def test_closed_result_file_and_its_section_mesh(hand_set):
    rf = pynexolt.open(hand_set[0])
    section = rf.section([500_005.0, 500_055.0], [6_000_015.0, 6_000_015.0])
    view = section.mesh
    rf.close()
    rf.close()  # twice is fine
    with pytest.raises(ValueError, match="closed"):
        rf.read("salt", 0)
    assert view.n_elements > 0  # a handle of its own
    view.close()


# ---------------------------------------------------------------- writing over an open set
def _names_of(base):
    folder = os.path.dirname(base)
    hard, soft, cont_link = (os.path.join(folder, n) for n in ("hard.emb", "soft.emb", "cont.emb"))
    os.link(base, hard)
    os.symlink(base, soft)
    os.link(base.replace(".emb", "^1.emb"), cont_link)
    return {
        "the same name": base,
        "a relative name": os.path.relpath(base),
        "a hard link": hard,
        "a symbolic link": soft,
        "a continuation file": base.replace(".emb", "^1.emb"),
        "the last continuation file": base.replace(".emb", "^2.emb"),
        "a link to a continuation file": cont_link,
    }


def test_create_like_refuses_every_name_of_its_own_files(hand_set):
    base = hand_set[0]
    before = _snapshot(hand_set)
    with pynexolt.open(base) as rf:
        for what, target in _names_of(base).items():
            with pytest.raises(OSError) as caught:
                rf.create_like(target)
            assert caught.value.errno == errno.EBUSY, what
            assert isinstance(caught.value, pynexolt.NexoltError)
            assert "which is open in this process" in str(caught.value)
        assert _snapshot(hand_set) == before
        # The set still reads, across its three files.
        for t in range(sum(PER_FILE)):
            np.testing.assert_array_equal(rf.read("salt", t), _record(t, rf.n_elements)[:rf.n_cells])
        rf.create_like(os.path.join(os.path.dirname(base), "other.emb")).close()  # another name is fine


def test_convert_refuses_its_own_source(hand_set, capsys):
    base = hand_set[0]
    links = _names_of(base)
    before = _snapshot(hand_set)
    targets = [base, links["a relative name"], links["a symbolic link"], links["a hard link"],
               links["a continuation file"], links["a link to a continuation file"]]
    nc_link = os.path.join(os.path.dirname(base), "same.nc")
    os.symlink(base, nc_link)  # a NetCDF target that is the source under another name
    for target in targets + [nc_link]:
        assert cli_main(["convert", base, target]) == 1, target
        assert "converting onto it would destroy it" in capsys.readouterr().err
    assert _snapshot(hand_set) == before
    copy = os.path.join(os.path.dirname(base), "copy.emb")
    assert cli_main(["convert", base, copy]) == 0
    with pynexolt.open(copy) as rf:
        assert rf.n_timesteps == sum(PER_FILE)


def test_a_copied_set_is_not_the_open_set(hand_set, tmp_path):
    # Copies are other files: writing over a copy is allowed while the original is open.
    folder = tmp_path / "copy"
    folder.mkdir()
    for name in hand_set:
        shutil.copy(name, folder / os.path.basename(name))
    with pynexolt.open(hand_set[0]) as rf:
        rf.create_like(folder / "run.emb").close()
        assert not (folder / "run^1.emb").exists()  # the copy's continuations went with it
        assert rf.n_timesteps == sum(PER_FILE)


# ---------------------------------------------------------------- threads on one ResultFile
def test_threads_on_one_result_file_get_the_serial_answers(hand_set):
    rng = np.random.default_rng(5)
    x0, y0 = 500_000.0, 6_000_000.0
    px = x0 + rng.uniform(-15, NX * SIZE + 15, 300)
    py = y0 + rng.uniform(-15, NY * SIZE + 15, 300)
    # Independent answers: the grid's own arithmetic and a brute-force nearest centre.
    i, j = np.floor((px - x0) / SIZE).astype(int), np.floor((py - y0) / SIZE).astype(int)
    inside = (i >= 0) & (i < NX) & (j >= 0) & (j < NY)
    expected_locate = np.where(inside, j * NX + i, -1)
    cx = x0 + (np.arange(NX * NY) % NX + 0.5) * SIZE
    cy = y0 + (np.arange(NX * NY) // NX + 0.5) * SIZE
    expected_nearest = np.argmin((px[:, None] - cx) ** 2 + (py[:, None] - cy) ** 2, axis=1)
    n_t = sum(PER_FILE)

    with pynexolt.open(hand_set[0]) as rf:
        n_e = rf.n_elements
        records = [_record(t, n_e) for t in range(n_t)]
        failures: list[str] = []
        start = threading.Barrier(12)

        def worker(k: int) -> None:
            try:
                start.wait()
                for r in range(6):
                    t = (k + 3 * r) % n_t
                    np.testing.assert_array_equal(rf.read("salt", t), records[t][:3 * n_e])
                    e = (k * 7 + r) % n_e
                    np.testing.assert_array_equal(rf.timeseries("eta", e), [rec[3 * n_e + e] for rec in records])
                    np.testing.assert_array_equal(rf.column_series("salt", e)[:, 2],
                                                  [rec[3 * e + 2] for rec in records])
                    np.testing.assert_array_equal(rf.locate(px, py), expected_locate)
                    np.testing.assert_array_equal(rf.nearest(px, py, force=True), expected_nearest)
            except Exception as err:  # noqa: BLE001 - reported below
                failures.append(f"thread {k}: {err!r}")

        pool = [threading.Thread(target=worker, args=(k,)) for k in range(12)]
        for th in pool:
            th.start()
        for th in pool:
            th.join()
        assert failures == []


def test_reads_do_not_wait_for_the_objects_lock(hand_set):
    # Only closing, writers and section cuts take the object's lock; a read
    # proceeds while another thread holds it.
    with pynexolt.open(hand_set[0]) as rf:
        done = threading.Event()
        with rf._lock:
            reader = threading.Thread(target=lambda: (rf.read("eta", 4), rf.locate(500_001.0, 6_000_001.0),
                                                      done.set()))
            reader.start()
            reader.join(timeout=30)
            assert done.is_set()
