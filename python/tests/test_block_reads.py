"""Blocks of timesteps over the files of a set, whole records and ranges of
each record, checked against numpy reading the stored bytes, on one thread and
on many."""
from __future__ import annotations

import os
import shutil
import struct

import numpy as np
import pytest

import pynexolt
from pynexolt import MISSING
from pynexolt.errors import DamagedFileError, IOFailure
from conftest import square_mesh

N_T, PER_FILE = 11, 4
WIDE = 600_000  # an item of its own length: blocks read on threads, each record split among them


def write_set(path):
    mesh = square_mesh(4, 3, triangles_from=2)
    bathy = 0.6 + 2.7 * (np.arange(len(mesh["elements"])) % 5) / 4
    rng = np.random.default_rng(7)
    with pynexolt.create(path, mesh=mesh, items=[("eta", "2-D"), ("temp", "3-D"), ("wide", WIDE)],
                         start_time="2024-01-01", timestep=600.0, dz=[1.0, 1.0, 1.0], bathymetry=bathy,
                         max_timesteps_per_file=PER_FILE) as w:
        for t in range(N_T):
            temp = rng.random(w.n_cells) * 30
            temp[t % w.n_cells] = MISSING
            w.write_record([rng.random(w.n_elements), temp, rng.standard_normal(WIDE)])


def stored(path, item):
    """Every record of ``item`` as the files hold it: after the header words
    (the data offset is the int32 at byte 28 of a version-8 header), records of
    the items back to back as little-endian float32."""
    with pynexolt.open(path) as rf:
        lengths = [it.length for it in rf.items]
        index = rf.item(item).index
    stem, ext = os.path.splitext(str(path))
    parts = []
    for k in range(1 + (N_T - 1) // PER_FILE):
        name = str(path) if k == 0 else f"{stem}^{k}{ext}"
        with open(name, "rb") as f:
            offset = struct.unpack_from("<i", f.read(32), 28)[0]
        n = min(PER_FILE, N_T - PER_FILE * k)
        records = np.fromfile(name, "<f4", n * sum(lengths), offset=offset).reshape(n, sum(lengths))
        first = sum(lengths[:index])
        parts.append(records[:, first:first + lengths[index]])
    return np.concatenate(parts).astype(np.float64)


@pytest.fixture(scope="module")
def result_set(tmp_path_factory):
    path = tmp_path_factory.mktemp("blocks") / "run.emb"
    write_set(path)
    return path


@pytest.fixture
def threads():
    yield pynexolt.set_threads
    pynexolt.set_threads(None)


@pytest.mark.parametrize("item,start,stop,values", [
    ("wide", None, None, None),          # the whole set, every file
    ("wide", 1, 11, (123, 99999)),       # inside the first file to the end, on threads
    ("wide", 8, 11, (WIDE - 1, WIDE)),   # the last value, the short last file
    ("temp", 0, 11, (5, 30)),            # cells of a 3-D item, the marker in some
    ("eta", 2, 6, (3, 4)),               # one element
    ("wide", 0, 11, (50, 50)),           # no values
])
def test_blocks_equal_the_stored_values_on_one_and_many_threads(result_set, threads, item, start, stop, values):
    want = stored(result_set, item)[slice(start, stop)]
    if values is not None:
        want = want[:, values[0]:values[1]]
    with pynexolt.open(result_set, mask_missing=False) as rf:
        for n in (1, 2, 8):
            threads(n)
            got = rf.read_block(item, start, stop, values=values)
            np.testing.assert_array_equal(got, want, err_msg=f"{n} threads")
            masked = rf.read_block(item, start, stop, values=values, mask_missing=True)
            np.testing.assert_array_equal(masked, np.where(want == MISSING, np.nan, want))
            # float32 as stored, the marker as a float32 NaN when masked
            single = rf.read_block(item, start, stop, values=values, dtype=np.float32)
            assert single.dtype == np.float32
            np.testing.assert_array_equal(single, want.astype(np.float32))
            masked = rf.read_block(item, start, stop, values=values, mask_missing=True, dtype=np.float32)
            np.testing.assert_array_equal(masked, np.where(want == MISSING, np.nan, want).astype(np.float32))
        # the range equals the same part of the whole records
        whole = rf.read_block(item, start, stop)
        v = values or (0, whole.shape[1])
        np.testing.assert_array_equal(rf.read_block(item, start, stop, values=v), whole[:, v[0]:v[1]])


@pytest.mark.parametrize("item", ["wide", "temp", "eta"])
def test_read_gives_float64_by_default_and_float32_as_stored(result_set, threads, item):
    want = stored(result_set, item)
    with pynexolt.open(result_set) as rf:
        for n in (1, 8):
            threads(n)
            for t in (0, 5, 10):
                got = rf.read(item, t)
                assert got.dtype == np.float64
                np.testing.assert_array_equal(got, np.where(want[t] == MISSING, np.nan, want[t]))
                single = rf.read(item, t, mask_missing=False, dtype="float32")
                assert single.dtype == np.float32
                np.testing.assert_array_equal(single, want[t].astype(np.float32))
        for bad in (np.int32, np.float16, complex):
            with pytest.raises(TypeError, match="float64 or float32"):
                rf.read(item, 0, dtype=bad)
        with pytest.raises(ValueError, match="float32 array of shape"):
            rf.read_block(item, 0, 2, out=np.empty((2, want.shape[1])), dtype=np.float32)


def test_value_ranges_outside_the_item_are_refused(result_set):
    with pynexolt.open(result_set) as rf:
        for bad in [(-1, 3), (0, WIDE + 1), (5, 4)]:
            with pytest.raises(IndexError, match="no range of the 600000 values"):
                rf.read_block("wide", 0, 2, values=bad)
        with pytest.raises(TypeError, match="pair"):
            rf.read_block("wide", 0, 2, values=3)
        with pytest.raises(ValueError, match="shape"):
            rf.read_block("wide", 0, 2, values=(0, 5), out=np.empty((2, 6)))
        with pytest.raises(IndexError, match="outside the file set's 11 timesteps"):
            rf.read_block("wide", 9, 12, values=(0, 5))


def test_files_cut_or_replaced_after_opening_fail_at_their_first_timestep(result_set, tmp_path, threads):
    for k, name in enumerate(["run.emb", "run^1.emb", "run^2.emb"]):
        shutil.copy(os.path.join(os.path.dirname(result_set), name), tmp_path / name.replace("run", "copy"))
    base = tmp_path / "copy.emb"
    want = stored(result_set, "wide")
    with pynexolt.open(base, mask_missing=False) as rf:
        threads(8)
        np.testing.assert_array_equal(rf.read_block("wide"), want)  # a copied, renamed set reads the same
        last = tmp_path / "copy^2.emb"
        os.truncate(last, os.path.getsize(last) - 4 * (WIDE - 100))  # timestep 10 keeps 100 values of "wide"
        messages = set()
        for n in (1, 8):
            threads(n)
            with pytest.raises(DamagedFileError, match="Timestep 2 lies beyond the end") as e:
                rf.read_block("wide")
            messages.add(str(e.value))
        assert len(messages) == 1
        np.testing.assert_array_equal(rf.read_block("wide", 0, 11, values=(0, 100)), want[:, :100])
        shutil.copy(tmp_path / "copy.emb", tmp_path / "other.emb")
        os.replace(tmp_path / "other.emb", tmp_path / "copy^1.emb")  # the middle file replaced
        for n in (1, 8):
            threads(n)
            with pytest.raises(IOFailure, match=r"copy\^1.emb' was removed or replaced"):
                rf.read_block("wide")  # before the cut file's failure
        np.testing.assert_array_equal(rf.read_block("wide", 0, 4), want[:4])
