"""Writing as modellers do it, with their mistakes: a refused create leaves an
older set as it was, reads on a writer never disturb it, and a continuation
file that cannot be started is reported without losing the records before it.
Every file is checked with numpy reads of its bytes, not with the library."""
from __future__ import annotations

import os

import numpy as np
import pytest

import pynexolt
from pynexolt import _lib

from conftest import square_mesh

STEP = 600.0
START = np.datetime64("2024-03-01T06:00:00", "s")


def _args(**changes):
    mesh = square_mesh(3, 2, size=50.0)
    mesh["node_x"] = mesh["node_x"] + 612345.5  # UTM scale
    mesh["node_y"] = mesh["node_y"] + 5812345.25
    args = dict(mesh=mesh, items=[("eta", "2-D"), ("probe", 3)], start_time=START, timestep=STEP,
                dz=[1.0, 2.0], bathymetry=np.full(6, 5.0))
    args.update(changes)
    return args


def _record(t: int) -> list[np.ndarray]:
    """Record t: values that follow from timestep, item and index, exact in float32."""
    return [t * 100.0 + np.arange(6), -(t * 100.0 + np.arange(3))]


def _continuation(path, k: int) -> str:
    base, ext = os.path.splitext(os.fspath(path))
    return base + (f"^{k}" if k else "") + ext


def _file_records(name: str) -> tuple[int, np.datetime64, np.ndarray]:
    """Count word, start time and the stored records of one file, read with numpy."""
    raw = np.fromfile(name, dtype=np.uint8)
    count = int(raw[44:48].view("<i4")[0])
    start = np.datetime64(int(raw[32:40].view("<i8")[0]), "s")
    offset = int(raw[28:32].view("<i4")[0])
    data = raw[offset:].view("<f4")
    assert data.size == count * 9, f"{name}: {data.size} values behind the header for {count} records"
    return count, start, data.reshape(count, 9)


def _dup_element(mesh):
    mesh = dict(mesh)
    elements = mesh["elements"].copy()
    elements[5] = elements[0][[2, 3, 0, 1]]  # element 0 again, rotated
    mesh["elements"] = elements
    return mesh


def _flat_element(mesh):
    mesh = dict(mesh)
    y = mesh["node_y"].copy()
    y[[4, 5]] = y[0]  # element 0's upper nodes come down onto its lower edge
    mesh["node_y"] = y
    return mesh


REFUSALS = [
    ("precious.dat", {}, r"unsupported extension '\.dat' of .*: pynexolt writes \.emb"),
    ("run.text0d", {}, r"unsupported extension '\.text0d' of .*: pynexolt writes \.emb"),
    ("run.emb", {"mesh": "dup"}, r"buildMesh: elements 0 and 5 have the same nodes \(0, 1, 5, 4\)"),
    ("run.emb", {"mesh": "flat"}, r"buildMesh: element 0 \(nodes 0, 1, 5, 4\) has zero area"),
    ("run.emb", {"items": []}, "at least one item"),
    ("run.emb", {"bathymetry": np.full(5, 5.0)}, "bathymetry must hold 6 values"),
]


@pytest.mark.parametrize("name,changes,message", REFUSALS)
def test_refused_create_leaves_the_older_set(tmp_path, name, changes, message):
    path = tmp_path / name
    old = [_continuation(path, k) for k in range(3)]
    for k, n in enumerate(old):
        with open(n, "wb") as f:
            f.write(f"days of computing, file {k}".encode())
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    if changes.get("mesh") in ("dup", "flat"):
        fix = _dup_element if changes["mesh"] == "dup" else _flat_element
        changes = dict(changes, mesh=fix(_args()["mesh"]))
    with pytest.raises((pynexolt.NexoltError, ValueError), match=message):
        pynexolt.create(path, **_args(**changes))
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_create_over_a_longer_set_removes_its_stale_files(tmp_path):
    path = tmp_path / "run.emb"
    for k in range(5):
        with open(_continuation(path, k), "wb") as f:
            f.write(b"an older, longer run")
    with pynexolt.create(path, **_args(), max_timesteps_per_file=2) as w:
        for t in range(3):
            w.write_record(*_record(t))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.emb", "run^1.emb"]
    with pynexolt.open(path) as rf:
        assert rf.n_timesteps == 3


def _answers(writer, export, *args) -> bool:
    """One C call on the writer's own handle, as a host would make it: True when
    it answers, False when it fails with the library's message."""
    try:
        writer.call(export, *args)
    except pynexolt.NexoltError as e:
        assert e.message
        return False
    return True


def _read_part_way(w) -> None:
    """Reads on the writer handle answer right or fail; they never move it."""
    complete = w.records_written
    level, series = np.zeros(6), np.zeros(16)
    try:
        total = w.call("totalTimesteps")
    except pynexolt.NexoltError:
        total = -1
    assert total in (-1, complete)
    for r in sorted({0, complete // 2, complete - 1} - {-1}):
        if _answers(w, "readItemData", 0, r, _lib.ptr(level)):
            np.testing.assert_array_equal(level, _record(r)[0])
    if complete and _answers(w, "readTimeseries", 0, 2, 0, _lib.ptr(series), 0, complete):
        np.testing.assert_array_equal(series[:complete], [_record(r)[0][2] for r in range(complete)])


def test_reads_on_a_writer_never_move_it(tmp_path):
    path = tmp_path / "run.emb"
    with pynexolt.create(path, **_args(), max_timesteps_per_file=2) as w:
        for t in range(7):
            eta, probe = _record(t)
            w.write_item(eta)
            _read_part_way(w)  # a record under way
            w.write_item(probe)
            _read_part_way(w)
    assert w.records_written == 7

    want = [(0, 2), (2, 2), (4, 2), (6, 1)]
    for k, (first, n) in enumerate(want):
        count, start, data = _file_records(_continuation(path, k))
        assert count == n
        assert start == START + np.timedelta64(int(first * STEP), "s")
        np.testing.assert_array_equal(data, [np.concatenate(_record(t)) for t in range(first, first + n)])
    assert not os.path.exists(_continuation(path, 4))


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("more_data", [True, False])
def test_full_disk_when_the_next_file_starts(tmp_path, more_data):
    path = tmp_path / "run.emb"
    # written in place, as a model run writes: the records before the full disk stay
    w = pynexolt.create(path, **_args(), max_timesteps_per_file=2, atomic=False)
    os.symlink("/dev/full", _continuation(path, 1))  # the disk is full when the set continues
    w.write_record(*_record(0))
    w.write_record(*_record(1))  # fills the base file: this call succeeds
    assert w.records_written == 2
    report = r"could not be continued in '.*run\^1\.emb' after its 2 complete records: .*No space left on device"
    if more_data:
        # The next file starts with its first record, whose call reports the failure.
        with pytest.raises(pynexolt.NexoltError, match=report):
            w.write_record(*_record(2))
        assert w.records_written == 2
    w.close()  # a set that ends on its full base file never needs the next one
    assert os.readlink(_continuation(path, 1)) == "/dev/full"
    count, _, data = _file_records(os.fspath(path))
    assert count == 2
    np.testing.assert_array_equal(data, [np.concatenate(_record(t)) for t in range(2)])
    assert not os.path.exists(_continuation(path, 1) + ".part")


def test_writer_handle_header_keeps_the_start_of_the_set(tmp_path):
    path = tmp_path / "run.emb"
    with pynexolt.create(path, **_args(), max_timesteps_per_file=2) as w:
        for t in range(5):
            w.write_record(*_record(t))
        assert w.start_time == START
    with pynexolt.open(path) as rf:
        assert rf.start_time == START
