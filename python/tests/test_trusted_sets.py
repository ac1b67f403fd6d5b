"""Sets as modellers have them: files copied, renamed, swapped, cut, replaced
or left over from an earlier run. Each case reads the right values (checked
against the bytes with numpy) or says clearly what it left out."""
from __future__ import annotations

import errno
import os
import shutil
import struct

import numpy as np
import pytest

import pynexolt
from pynexolt import NexoltError, SetWarning

from conftest import square_mesh, write_emb_by_hand

STEPS, PER_FILE = 7, 2  # files of 2, 2, 2 and 1 records


def _write(path, steps=STEPS, per_file=PER_FILE, nx=3, start="2024-03-01 06:00"):
    mesh = square_mesh(nx, 2)
    n_elems = len(mesh["elements"])
    with pynexolt.create(path, mesh=mesh, items=["salt", ("eta", "2-D")], start_time=start, timestep=3600,
                         dz=[3.0, 2.0, 1.0], bathymetry=np.full(n_elems, 7.0),
                         max_timesteps_per_file=per_file) as w:
        for t in range(steps):
            w.write_record(np.arange(w.n_cells) + 100.0 * t, np.arange(w.n_elements) + 0.25 * t)


def _name(base, k):
    stem, ext = os.path.splitext(str(base))
    return str(base) if k == 0 else f"{stem}^{k}{ext}"


def _records(path):
    """The complete records of one file, from its bytes (version-8 layout)."""
    raw = open(path, "rb").read()
    data_offset, count = struct.unpack_from("<i", raw, 28)[0], struct.unpack_from("<i", raw, 44)[0]
    n_items, table = struct.unpack_from("<i", raw, 48)[0], struct.unpack_from("<i", raw, 52)[0]
    length, pos = 0, table
    for _ in range(n_items):
        item_length, name_length = struct.unpack_from("<2i", raw, pos)
        length, pos = length + item_length, pos + 8 + name_length
    complete = min(count, (len(raw) - data_offset) // (4 * length))
    return np.frombuffer(raw, "<f4", complete * length, data_offset).reshape(complete, length)


def _expected_eta(base, n):
    """eta of element 3 for the first n timesteps of the set, from the files' bytes."""
    n_cells = 18
    out = []
    for k in range(4):
        out += list(_records(_name(base, k))[:, n_cells + 3])
    return np.array(out[:n], dtype=np.float64)


def _swap(a, b):
    tmp = a + ".tmp"
    os.replace(a, tmp)
    os.replace(b, a)
    os.replace(tmp, b)


def _cut(path, size):
    with open(path, "r+b") as f:
        f.truncate(size)


def _damage_cases():
    def random_bytes(base, tmp):
        with open(_name(base, 1), "wb") as f:
            f.write(np.random.default_rng(3).bytes(3000))

    def another_run(base, tmp):
        _write(tmp / "other.emb", nx=4)
        shutil.copy(_name(tmp / "other.emb", 1), _name(base, 1))

    def swapped(base, tmp):
        _swap(_name(base, 1), _name(base, 2))

    def stale(base, tmp):
        _write(tmp / "long.emb", steps=11)
        shutil.copy(_name(tmp / "long.emb", 4), _name(base, 4))

    def middle_cut(base, tmp):
        size = os.path.getsize(_name(base, 1))
        record = 4 * (18 + 6)
        _cut(_name(base, 1), size - record // 2)  # 1 of its 2 records and a half

    return [
        ("random bytes as ^1", random_bytes, 2, "run^1.emb' does not continue the set"),
        ("the ^1 of another run", another_run, 2, "run^1.emb' does not continue the set"),
        ("^1 and ^2 swapped", swapped, 2, "does not continue the set (starts at"),
        ("a stale ^4 of a longer run", stale, 7, "holds 1 of the 2 timesteps per file"),
        ("^1 cut inside its second record", middle_cut, 3, "holds 1 complete records"),
    ]


@pytest.mark.parametrize("what,damage,n,warning", _damage_cases(), ids=[c[0] for c in _damage_cases()])
def test_damaged_sets_read_what_belongs_to_them_and_warn(tmp_path, what, damage, n, warning):
    base = tmp_path / "run.emb"
    _write(base)
    expected = _expected_eta(base, n)  # what the set held before the damage
    damage(base, tmp_path)
    with pytest.warns(SetWarning, match=warning.replace("^", r"\^").replace("(", r"\(")):
        rf = pynexolt.open(base)
    with rf:
        assert rf.n_timesteps == n and rf.times.size == n
        np.testing.assert_array_equal(rf.timeseries("eta", 3), expected)
        np.testing.assert_array_equal(rf.read("eta", n - 1)[3], expected[-1])
        with pytest.raises((IndexError, NexoltError)):
            rf.read("eta", n)
    with pytest.raises(NexoltError, match=warning.replace("^", r"\^").replace("(", r"\(")):
        pynexolt.open(base, strict=True)


def test_a_whole_set_opens_strictly_and_copies_keep_reading(tmp_path, recwarn):
    base = tmp_path / "run.emb"
    _write(base)
    with pynexolt.open(base, strict=True) as rf:
        assert rf.n_timesteps == STEPS
        np.testing.assert_array_equal(rf.timeseries("eta", 3), _expected_eta(base, STEPS))
    # A copy whose files all got a date before 2012 (an archive with epoch times).
    copy = tmp_path / "copy"
    copy.mkdir()
    for k in range(4):
        shutil.copy(_name(base, k), _name(copy / "run.emb", k))
        os.utime(_name(copy / "run.emb", k), (0, 0))
    with pynexolt.open(copy / "run.emb", strict=True) as rf:
        assert rf.n_timesteps == STEPS
        np.testing.assert_array_equal(rf.timeseries("eta", 3), _expected_eta(base, STEPS))
    assert not [w for w in recwarn if issubclass(w.category, SetWarning)]


def test_a_handle_reads_its_own_files_after_chdir_and_notices_them_replaced(tmp_path, monkeypatch):
    base = tmp_path / "run.emb"
    _write(base)
    expected = _expected_eta(base, STEPS)
    monkeypatch.chdir(tmp_path)
    rf = pynexolt.open("run.emb")
    other = tmp_path / "elsewhere"
    other.mkdir()
    monkeypatch.chdir(other)
    with rf:
        np.testing.assert_array_equal(rf.timeseries("eta", 3), expected)
        # A new run is written under the same names.
        _write(tmp_path / "new.emb", start="2025-01-01")
        os.replace(_name(tmp_path / "new.emb", 1), _name(base, 1))
        assert rf.read("eta", 1)[3] == expected[1]
        with pytest.raises((NexoltError, OSError), match="was removed or replaced after it was opened"):
            rf.read("eta", 2)


def test_only_a_missing_name_is_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError):
        pynexolt.open(tmp_path / "none.emb")
    (tmp_path / "folder.emb").mkdir()
    with pytest.raises((NexoltError, OSError)) as err:
        pynexolt.open(tmp_path / "folder.emb")
    assert not isinstance(err.value, FileNotFoundError)
    assert "Is a directory" in str(err.value)


def _hand(path, **changes):
    mesh = square_mesh(2, 1)
    elements = [list(e[e >= 0]) for e in mesh["elements"]]
    args = dict(node_x=mesh["node_x"], node_y=mesh["node_y"], node_code=np.zeros(6, np.int32), elements=elements,
                dz=[1.0], bathymetry=[2.0, 2.0], items=[("eta", 2)],
                records=np.arange(6, dtype=np.float32).reshape(3, 2), timestep=60.0)
    args.update(changes)
    write_emb_by_hand(path, **args)
    return path


def test_headers_that_claim_too_much(tmp_path):
    # A count of 2^24 timesteps in a file that holds 3 records.
    path = _hand(tmp_path / "count.emb")
    raw = bytearray(open(path, "rb").read())
    struct.pack_into("<i", raw, 44, 1 << 24)
    open(path, "wb").write(bytes(raw))
    with pytest.warns(SetWarning, match="states 16777216 timesteps but holds 3 complete records"):
        rf = pynexolt.open(path)
    with rf:
        assert rf.n_timesteps == 3 and rf.times.size == 3
        np.testing.assert_array_equal(rf.timeseries("eta", 1, 0), [1.0, 3.0, 5.0])
    # A timestep that puts the timesteps beyond any date.
    with pytest.raises(NexoltError, match="beyond any date"):
        pynexolt.open(_hand(tmp_path / "time.emb", timestep=1e30))


def test_an_element_of_more_nodes_than_the_format_allows(tmp_path):
    angles = np.linspace(0, 2 * np.pi, 51, endpoint=False)
    x, y = 1000 * np.cos(angles), 1000 * np.sin(angles)
    path = tmp_path / "poly.emb"
    write_emb_by_hand(path, node_x=x, node_y=y, node_code=np.zeros(51, np.int32), elements=[list(range(51))],
                      dz=[1.0], bathymetry=[2.0], items=[("eta", 1)], records=np.zeros((1, 1), np.float32))
    with pytest.raises(NexoltError, match="has 51 nodes; an element has at most 50"):
        pynexolt.open(path)


def _shift_data_offset(by):
    def damage(path):
        raw = bytearray(open(path, "rb").read())
        struct.pack_into("<i", raw, 28, struct.unpack_from("<i", raw, 28)[0] + by)
        open(path, "wb").write(bytes(raw))
    return damage


def _one_element_of(n_nodes):
    def make(folder):
        # n nodes round a circle and one element on all of them: 3 MB of text for 50 000.
        angles = np.linspace(0, 2 * np.pi, n_nodes, endpoint=False)
        lines = [f"{n_nodes} 1"] + [f"{500000 + 1000 * np.cos(a):.3f} {6e6 + 1000 * np.sin(a):.3f}" for a in angles]
        lines.append(" ".join(str(i) for i in range(n_nodes)))
        path = folder / "one.mesh"
        path.write_text("\n".join(lines) + "\n")
        return path
    return make


def _with(damage):
    def make(folder):
        path = _hand(folder / "run.emb")
        damage(path)
        return path
    return make


def _random_bytes(folder):
    path = folder / "noise.emb"
    path.write_bytes(np.random.default_rng(7).bytes(4096))
    return path


NO_RESULT_FILES = [
    ("random bytes", _random_bytes, r"its header version -?\d+ was never written \(versions 0 to 8 exist\)"),
    ("data offset one value on", _with(_shift_data_offset(4)), r"its data offset \d+ is not where its header ends"),
    ("a mesh element of 50 000 nodes", _one_element_of(50000),
     r"line 50002 of mesh file .* gives 50000 nodes for element 0; an element has at most 50\.$"),
]


@pytest.mark.parametrize("what,make,message", NO_RESULT_FILES, ids=[c[0] for c in NO_RESULT_FILES])
def test_files_that_hold_no_readable_results_are_damaged(tmp_path, what, make, message):
    # Damage, not a format of its own, nor a shifted read, nor a build that runs out of memory.
    path = make(tmp_path)
    with pytest.raises(pynexolt.DamagedFileError, match=message) as err:
        pynexolt.open(path)
    assert not isinstance(err.value, (ValueError, MemoryError))


def test_a_shifted_data_offset_names_both_numbers(tmp_path):
    path = _hand(tmp_path / "run.emb")
    end = struct.unpack_from("<i", open(path, "rb").read(), 28)[0]
    _shift_data_offset(1)(path)
    with pytest.raises(pynexolt.DamagedFileError,
                       match=rf"its data offset {end + 1} is not where its header ends \(byte {end}\)"):
        pynexolt.open(path)


@pytest.mark.parametrize("what,name,errnum,kind", [
    ("a name too long", lambda tmp: tmp / ("n" * 300 + ".emb"), errno.ENAMETOOLONG, OSError),
    ("a file where a folder should be", lambda tmp: tmp / "plain.emb" / "run.emb", errno.ENOTDIR,
     NotADirectoryError),
])
def test_names_the_system_refuses_are_oserrors_naming_the_file(tmp_path, what, name, errnum, kind):
    (tmp_path / "plain.emb").write_bytes(b"")
    path = str(name(tmp_path))
    with pytest.raises(kind) as err:
        pynexolt.open(path)
    assert not isinstance(err.value, FileNotFoundError)
    assert err.value.errno == errnum and err.value.filename == path
    assert os.strerror(errnum) in str(err.value)


def test_a_new_file_of_a_name_too_long_is_an_oserror_naming_it(tmp_path):
    path = str(tmp_path / ("n" * 300 + ".emb"))
    with pytest.raises(OSError) as err:
        _write(path)
    assert err.value.errno == errno.ENAMETOOLONG and err.value.filename == path


@pytest.mark.parametrize("steps,files", [(2, 1), (3, 2), (4, 2), (6, 3)])
def test_a_set_that_ends_on_a_full_file_has_no_empty_continuation(tmp_path, steps, files):
    base = tmp_path / "run.emb"
    _write(base, steps=steps, per_file=2)
    assert [os.path.exists(_name(base, k)) for k in range(files + 1)] == [True] * files + [False]
    for k in range(files):
        assert len(_records(_name(base, k))) == min(2, steps - 2 * k)
    with pynexolt.open(base, strict=True) as rf:
        assert rf.n_timesteps == steps
        eta = np.concatenate([_records(_name(base, k))[:, 18 + 3] for k in range(files)])
        np.testing.assert_array_equal(rf.timeseries("eta", 3), eta)
