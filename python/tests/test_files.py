"""Reading and writing result files through the package."""
from __future__ import annotations

import gc
import os

import numpy as np
import pytest

import pynexolt
from pynexolt import BOTTOM, MISSING, SURFACE, _lib
from conftest import MISSING_BITS, needs, square_mesh, write_emb_by_hand

READS = ("readItemData", "readItemDataElems", "readTimeseries", "readTimeSeriesProfile",
         "readLayer", "readProfile")
WRITES = ("writeNXFile", "writeNXData", "writeNXDataClose", "setMaxTimestepsPerFile")


def test_missing_marker_is_the_float32_pattern():
    assert MISSING == float(MISSING_BITS) and (SURFACE, BOTTOM) == (999, -1)


# ---------------------------------------------------------------- hand-built file
HAND = dict(
    node_x=[0.0, 10.0, 20.0, 0.0, 10.0, 20.0], node_y=[0.0, 0.0, 0.0, 10.0, 10.0, 10.0],
    node_code=[99, 99, 99, 99, 99, 99], elements=[[0, 1, 4, 3], [1, 2, 5, 4]],
    dz=[1.0, 1.0, 1.0], bathymetry=[3.0, 1.5], items=[("temp", 5), ("eta", 2)],
    start_time=1_700_000_000, timestep=1800.0,
)


@pytest.fixture
def hand_file(tmp_path):
    # element 0: layers 0-2 (cells 0-2); element 1: layers 1-2 (cells 3-4)
    records = np.array([[10 * t + c for c in range(5)] + [t + 0.5, -t - 0.5] for t in range(3)],
                       dtype=np.float32)
    records[1, 2] = MISSING_BITS  # element 0's top cell has no value at t=1
    records[2, 0:3] = MISSING_BITS  # and no value at all at t=2
    path = tmp_path / "hand.emb"
    write_emb_by_hand(path, records=records, **HAND)
    return path, records.astype(np.float64)


@needs(*READS)
def test_hand_built_file_reads(hand_file):
    path, records = hand_file
    with pynexolt.open(path, mask_missing=False) as rf:  # the stored marker, as the file holds it
        assert [(i.name, i.length, i.kind) for i in rf.items] == [("temp", 5, "3-D"), ("eta", 2, "2-D")]
        assert rf.n_timesteps == 3 and rf.times[1] == np.datetime64(1_700_001_800, "s")
        assert rf.mesh.elements.tolist() == HAND["elements"]
        np.testing.assert_array_equal(rf.mesh.element_offsets, [0, 4, 8])
        np.testing.assert_array_equal(rf.layers.bottom_layer, [0, 1])
        np.testing.assert_array_equal(rf.layers.first_cell, [0, 3])
        np.testing.assert_array_equal(rf.layers.cell_layer, [0, 1, 2, 1, 2])
        np.testing.assert_array_equal(rf.read("temp", 1), records[1, :5])
        np.testing.assert_array_equal(rf.read("eta", np.datetime64(1_700_003_600, "s")), records[2, 5:])
        # surface search skips markers; a column of markers gives the marker
        np.testing.assert_array_equal(rf.layer("temp", 1, "surface"), [11.0, 14.0])
        np.testing.assert_array_equal(rf.timeseries("temp", 0, SURFACE), [2.0, 11.0, MISSING])
        np.testing.assert_array_equal(rf.layer("temp", 0, 0), [0.0, MISSING])
        np.testing.assert_array_equal(rf.layer("temp", 0, "bottom"), [0.0, 3.0])
        np.testing.assert_array_equal(rf.profile("temp", 0, 1), [MISSING, 3.0, 4.0])
        np.testing.assert_array_equal(rf.timeseries("temp", 1, "bottom", 1), [13.0, 23.0])
        np.testing.assert_array_equal(rf.column_series("temp", 1, 0, 2), [[MISSING, 3, 4], [MISSING, 13, 14]])
        np.testing.assert_array_equal(rf.read_elements("temp", 0, [1, 0]), [[MISSING, 3, 4], [0, 1, 2]])
        np.testing.assert_array_equal(rf.read_elements("eta", 2, [1]), [-2.5])
        np.testing.assert_array_equal(rf.timeseries("eta", 1, 0), [-0.5, -1.5, -2.5])  # below bottom: ignored
        masked = rf.read("temp", 2, mask_missing=True)
        assert np.isnan(masked[:3]).all() and masked[3:].tolist() == [23.0, 24.0]
    with pynexolt.open(path) as rf:  # NaN by default
        assert np.isnan(rf.profile("temp", 0, 1)[0])
        assert rf.timeseries("temp", 0)[1] == 11.0


# ---------------------------------------------------------------- written by the package
def _write_set(path, n_steps=5, per_file=2):
    mesh = square_mesh(3, 2, triangles_from=2)
    bathy = np.array([1.0, 4.0, 7.0, 7.0, 3.5, 2.0, 5.0, 6.0])
    with pynexolt.create(path, mesh=mesh, items=["salt", ("eta", "2-D")], start_time="2024-03-01 06:00",
                         timestep=3600, dz=[3.0, 2.0, 1.0], bathymetry=bathy,
                         max_timesteps_per_file=per_file) as w:
        assert w.n_cells == int((3 - w.layers.bottom_layer).sum())
        for t in range(n_steps):
            w.write_record(np.arange(w.n_cells) + 100.0 * t, np.arange(w.n_elements) + 0.25 * t)
        assert w.records_written == n_steps
    return mesh, bathy


@pytest.fixture
def written(tmp_path):
    path = tmp_path / "run.emb"
    _write_set(path)
    return path


@needs(*READS, *WRITES)
def test_written_file_set_reads_back(written, tmp_path):
    assert sorted(os.listdir(tmp_path)) == ["run.emb", "run^1.emb", "run^2.emb"]
    with pynexolt.open(written) as rf:
        assert rf.n_timesteps == 5 and rf.header.n_timesteps_base == 2
        assert rf.times[-1] == np.datetime64("2024-03-01T10:00:00")
        assert [i.kind for i in rf.items] == ["3-D", "2-D"]
        for t in range(5):  # every timestep, across the three files
            np.testing.assert_array_equal(rf.read("salt", t), np.arange(rf.n_cells) + 100.0 * t)
        np.testing.assert_array_equal(rf.timeseries("eta", 3), 3 + 0.25 * np.arange(5))
        np.testing.assert_array_equal(rf.timeseries(1, 3, start=1, stop=-1), 3 + 0.25 * np.arange(1, 4))
        by_time = rf.timeseries("eta", 3, start="2024-03-01 08:00", stop=np.datetime64("2024-03-01T10:00"))
        np.testing.assert_array_equal(by_time, 3 + 0.25 * np.arange(2, 4))
        top = rf.layers.first_cell + 2 - rf.layers.bottom_layer
        np.testing.assert_array_equal(rf.layer("salt", -1, "surface"), top + 400.0)
        cs = rf.column_series("salt", 0, 1, 4)  # element 0 has only the surface layer
        assert cs.shape == (3, 3) and np.isnan(cs[:, :2]).all()
        assert rf.timeseries("salt", 0, 2, 4, 4).size == 0
        # a block of timesteps across the files in one call, as the records one by one
        np.testing.assert_array_equal(rf.read_block("salt", 1, 5), np.stack([rf.read("salt", t) for t in range(1, 5)]))
        assert rf.read_block("eta", 2, 2).shape == (0, rf.n_elements)
        with pytest.raises(ValueError, match="C-contiguous float64 array of shape"):
            rf.read_block("eta", 0, 2, out=np.empty((2, rf.n_elements), dtype=np.float32))


@needs(*READS, *WRITES)
def test_create_like_writes_on_the_mesh_of_an_opened_file(written, tmp_path):
    with pynexolt.open(written) as rf:
        with rf.create_like(tmp_path / "copy.emb", items=[("speed", "2-D")]) as w:
            w.write_item(rf.read("eta", 0) * 2)
        with pynexolt.open(tmp_path / "copy.emb") as copy:
            for name in ("node_x", "node_y", "element_nodes", "voronoi_x", "element_area"):
                np.testing.assert_array_equal(getattr(copy.mesh, name), getattr(rf.mesh, name))
            np.testing.assert_array_equal(copy.layers.bottom_layer, rf.layers.bottom_layer)
            assert copy.start_time == rf.start_time and copy.timestep == rf.timestep
            np.testing.assert_array_equal(copy.read("speed", 0), rf.read("eta", 0) * 2)


@needs(*READS, *WRITES)
def test_incomplete_record_is_not_counted(tmp_path):
    mesh = square_mesh(2, 1)
    path = tmp_path / "part.emb"
    w = pynexolt.create(path, mesh=mesh, items=[("a", "2-D"), ("b", "2-D")], start_time=0,
                        timestep=60, dz=[1.0], bathymetry=[1.0, 1.0])
    w.write_record([1, 2], [3, 4])
    w.write_item([5, 6])
    assert w.next_item.name == "b"
    with pytest.raises(ValueError, match="record is under way"):
        w.write_record([1, 2], [3, 4])
    w.close()
    w.close()  # twice is harmless
    with pynexolt.open(path) as rf:
        assert rf.n_timesteps == 1


@needs(*WRITES)
def test_writer_released_when_collected_still_finishes_the_file(tmp_path):
    path = tmp_path / "gc.emb"
    w = pynexolt.create(path, mesh=square_mesh(1, 1), items=[("a", "2-D")], start_time=0,
                        timestep=60, dz=[1.0], bathymetry=[1.0])
    w.write_item([7.0])
    finalizer = w._finalizer
    del w
    gc.collect()
    assert not finalizer.alive
    if pynexolt._lib.available("readItemData"):
        with pynexolt.open(path) as rf:
            assert rf.n_timesteps == 1 and rf.read(0, 0).tolist() == [7.0]


@needs(*WRITES)
def test_closed_handles_refuse_reads(tmp_path):
    path = tmp_path / "c.emb"
    pynexolt.create(path, mesh=square_mesh(1, 1), items=[("a", "2-D")], start_time=0,
                    timestep=60, dz=[1.0], bathymetry=[1.0]).close()
    rf = pynexolt.open(path)
    finalizer = rf._finalizer
    with rf:
        mesh = rf.mesh
    assert rf.closed and not finalizer.alive
    with pytest.raises(ValueError, match="closed"):
        rf.read(0, 0)
    with pytest.raises(ValueError, match="closed"):
        mesh.face_code  # fetched on first use, which needs the open handle
    rf2 = pynexolt.open(path)
    finalizer = rf2._finalizer
    del rf2
    gc.collect()
    assert not finalizer.alive


# ---------------------------------------------------------------- bad input
def _bad_reads():
    return [
        (lambda rf: rf.read("nope", 0), KeyError, "no item named 'nope'"),
        (lambda rf: rf.read(2, 0), IndexError, "item 2 does not exist"),
        (lambda rf: rf.read(1.0, 0), TypeError, "an item is a number"),
        (lambda rf: rf.read(0, 5), IndexError, "timestep 5 does not exist"),
        (lambda rf: rf.read(0, "2024-03-01 06:30"), ValueError, "no timestep at"),
        (lambda rf: rf.read(0, "yesterday"), ValueError, "not a time"),
        (lambda rf: rf.timeseries(0, 8), IndexError, "element 8 does not exist"),
        (lambda rf: rf.timeseries(0, 1, 3), IndexError, "layer 3 does not exist"),
        (lambda rf: rf.timeseries(0, 1, "middle"), ValueError, "layer must be"),
        (lambda rf: rf.timeseries(0, 1, start=4, stop=2), ValueError, "starts after it ends"),
        (lambda rf: rf.timeseries(0, 1, stop=6), IndexError, "outside the file set"),
        (lambda rf: rf.read_elements(0, 0, [0, -1]), IndexError, "element -1 .position 1."),
        (lambda rf: rf.read_elements(0, 0, [0.5]), TypeError, "must be integers"),
        (lambda rf: rf.profile("eta", 0, 0), ValueError, "needs a 3-D item"),
        (lambda rf: rf.layer(0, 0, -2), IndexError, "layer -2 does not exist"),
    ]


@needs(*READS, *WRITES)
@pytest.mark.parametrize("call,error,message", _bad_reads())
def test_bad_read_arguments(written, call, error, message):
    with pynexolt.open(written) as rf:
        with pytest.raises(error, match=message):
            call(rf)


@needs(*READS, *WRITES)
def test_library_refusals_surface_as_nexolt_error(written):
    with pynexolt.open(written) as rf:
        with pytest.raises(pynexolt.NexoltError, match=r"^Layer 0 is below bottom\. There are 1 layers in element 0"):
            rf.timeseries("salt", 0, 0)
        with pytest.raises(pynexolt.NexoltError, match="only supports 3D items"):
            rf.column_series("eta", 0)


@needs(*READS, *WRITES)
def test_package_and_library_number_layers_alike(written):
    # The package refuses a layer before the library would; both explain the numbering in the same words.
    clause = ("numbered (bottom) 0 to 2 (surface); 999 or above asks for the surface value, "
              "-1 for each element's bottom")
    with pynexolt.open(written) as rf:
        with pytest.raises(IndexError) as package:
            rf.layer("salt", 0, 3)
        out = np.empty(rf.n_elements)
        with pytest.raises(pynexolt.NexoltError) as library:
            _lib.lib().readLayer(rf._handle(), 0, 0, 3, _lib.ptr(out))
    assert clause in str(package.value) and clause in str(library.value)


def _create_args(**changes):
    args = dict(mesh=square_mesh(2, 1), items=["a"], start_time=0, timestep=60.0, dz=[1.0, 1.0],
                bathymetry=[2.0, 2.0])
    args.update(changes)
    return args


BAD_CREATE = [
    (dict(items=[]), ValueError, "at least one item"),
    (dict(items=["a", "a"]), ValueError, "distinct"),
    (dict(items=["a;b"]), ValueError, "must not contain"),
    (dict(items=[("a", "4d")]), ValueError, "kind must be"),
    (dict(items="ab"), TypeError, "items must be"),
    (dict(dz=[1.0, 0.0]), ValueError, "every thickness above 0"),
    (dict(dz=[[1.0]]), ValueError, "dz must be 1-D"),
    (dict(bathymetry=[1.0]), ValueError, "bathymetry must hold 2 values"),
    (dict(bathymetry=["a", "b"]), TypeError, "bathymetry must be real numbers"),
    (dict(bathymetry=[1.0, np.nan]), ValueError, "bathymetry must be finite"),
    (dict(timestep=0), ValueError, "positive number of seconds"),
    (dict(start_time=1.5), TypeError, "a time must be"),
    (dict(max_timesteps_per_file=0), ValueError, "at least 1"),
    (dict(mesh={"node_x": [0, 1, 1], "node_y": [0, 0, 1]}), ValueError, "mesh lacks elements"),
    (dict(mesh={"node_x": [0, 1, 1], "node_y": [0, 0, 1], "elements": [[0, 1, 3]]}), ValueError,
     "must lie in 0 .. 2"),
    (dict(mesh={"node_x": [0, 1, 1, 0], "node_y": [0, 0, 1, 1], "elements": [[0, -1, 1, 2]]}), ValueError,
     "padding may only follow"),
    (dict(mesh={"node_x": [0, 1, 1], "node_y": [0, 0, 1], "elements": [[0, 1]]}), ValueError, "3 to 50 nodes"),
    (dict(mesh={"node_x": [0, 1, 1], "node_y": [0, 0], "elements": [[0, 1, 2]]}), ValueError,
     "node_y must hold 3"),
    (dict(mesh=[1, 2, 3]), TypeError, "mesh must be"),
]


@pytest.mark.parametrize("changes,error,message", BAD_CREATE)
def test_bad_create_arguments_touch_nothing(tmp_path, changes, error, message):
    path = tmp_path / "keep.emb"
    path.write_bytes(b"old")
    with pytest.raises(error, match=message):
        pynexolt.create(path, **_create_args(**changes))
    assert path.read_bytes() == b"old"  # refused before the library removes the old file


def test_create_in_missing_folder(tmp_path):
    with pytest.raises(FileNotFoundError, match="no such folder"):
        pynexolt.create(tmp_path / "no" / "run.emb", **_create_args())


@needs(*WRITES)
def test_bad_record_values(tmp_path):
    with pynexolt.create(tmp_path / "v.emb", **_create_args(items=["a", ("b", "2-D")])) as w:
        with pytest.raises(ValueError, match=r"item 'a' takes 4 values per timestep, got an array of shape \(3,\)"):
            w.write_item([1.0, 2.0, 3.0])
        with pytest.raises(ValueError, match="a record holds 2 items, got 1"):
            w.write_record(np.zeros(4))
        with pytest.raises(ValueError, match=r"missing \['b'\]"):
            w.write_record(a=np.zeros(4))
        with pytest.raises(ValueError, match="'b' takes 2 values"):
            w.write_record(np.zeros(4), np.zeros(3))
        assert w.records_written == 0 and w.next_item.name == "a"  # nothing written by refusals
        with pytest.raises(TypeError, match="real numbers"):
            w.write_item(["x"] * 4)
        w.write_record({"b": [1, 2], "a": [1, 2, 3, 4]})
        assert w.records_written == 1


@needs(*WRITES)
def test_library_cell_count_decides_item_lengths(tmp_path, monkeypatch):
    # Should the estimate of the cell count ever differ from the library's,
    # the file is created again with the library's count.
    import pynexolt.writer as writer
    monkeypatch.setattr(writer, "estimate_cells", lambda *a: 1)
    with pynexolt.create(tmp_path / "n.emb", **_create_args()) as w:
        assert w.items[0].length == w.n_cells == 4


@needs(*READS, *WRITES)
def test_one_file_shared_by_threads(written):
    import threading

    errors = []
    with pynexolt.open(written) as rf:
        expected = [rf.read("salt", t) for t in range(5)]
        series = rf.timeseries("eta", 2)

        def worker(k):
            try:
                for i in range(40):
                    t = (i + k) % 5
                    assert (rf.read("salt", t) == expected[t]).all()
                    assert (rf.timeseries("eta", 2) == series).all()
            except Exception as err:  # noqa: BLE001 - reported below
                errors.append(err)

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not errors


@pytest.mark.parametrize("seed", range(4))
def test_a_file_written_opens_whatever_its_float32_rounding(tmp_path, seed):
    # Squares split into right triangles at UTM coordinates: the two circumcentres
    # of a square differ by rounding in doubles but may coincide once stored as
    # float32. The writer builds from what the file stores, so what it accepts
    # every reader opens, with the writer's own geometry.
    n, size = 40, 13.7
    rng = np.random.default_rng(seed)
    xs, ys = np.meshgrid(np.arange(n + 1) * size + 512345.678 + 0.37 * seed,
                         np.arange(n + 1) * size + 6123456.789 + 0.61 * seed)
    xs, ys = xs + rng.random(xs.shape) * 1e-7, ys + rng.random(ys.shape) * 1e-7
    node = np.arange((n + 1) ** 2).reshape(n + 1, n + 1)
    a, b, c, d = node[:-1, :-1].ravel(), node[:-1, 1:].ravel(), node[1:, 1:].ravel(), node[1:, :-1].ravel()
    mesh = {"node_x": xs.ravel(), "node_y": ys.ravel(),
            "elements": np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)])}
    path = tmp_path / "split.emb"
    with pynexolt.create(path, mesh=mesh, items=[("h", "2-D")], start_time=0, timestep=60.0, dz=[1.0],
                         bathymetry=np.full(2 * n * n, 2.0)) as w:
        w.write_record([np.zeros(2 * n * n)])
        written = w.mesh.voronoi_x.copy(), w.mesh.voronoi_y.copy(), w.mesh.element_area.copy()
    with pynexolt.open(path) as rf:
        for got, want in zip((rf.mesh.voronoi_x, rf.mesh.voronoi_y, rf.mesh.element_area), written):
            np.testing.assert_array_equal(got, want)
