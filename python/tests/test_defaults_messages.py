"""What a modeller meets first: NaN for cells without a value, refusals of
files that say what to do, and short summaries of the objects."""
from __future__ import annotations

import os
import re
import shutil

import numpy as np
import pytest

import pynexolt
from pynexolt import MISSING
from pynexolt.results import READ_FORMATS
from conftest import MISSING_BITS, square_mesh, write_emb_by_hand

NAN = np.nan

# Two squares of 10 m side by side; element 0 holds layers 0-2 (cells 0-2),
# element 1 layers 1-2 (cells 3-4). Values are 10 t + cell for temp.
HAND = dict(
    node_x=[500000.0, 500010.0, 500020.0, 500000.0, 500010.0, 500020.0],
    node_y=[6e6, 6e6, 6e6, 6e6 + 10, 6e6 + 10, 6e6 + 10], node_code=[99] * 6,
    elements=[[0, 1, 4, 3], [1, 2, 5, 4]], dz=[1.0, 1.0, 1.0], bathymetry=[3.0, 1.5],
    items=[("temp", 5), ("eta", 2)], start_time=1_700_000_000, timestep=1800.0,
)


@pytest.fixture(scope="module")
def hand_file(tmp_path_factory):
    records = np.array([[10 * t + c for c in range(5)] + [t + 0.5, -t - 0.5] for t in range(3)],
                       dtype=np.float32)
    records[1, 2] = MISSING_BITS  # element 0's top cell has no value at t=1
    records[2, 0:3] = MISSING_BITS  # and no value at all at t=2
    path = tmp_path_factory.mktemp("hand") / "hand.emb"
    write_emb_by_hand(path, records=records, **HAND)
    return path


# Each read with what it gives by default (NaN where a cell has no value or an
# element does not reach a layer), worked out by hand from the records above.
DEFAULT_READS = [
    ("read", lambda rf, **kw: rf.read("temp", 2, **kw), [NAN, NAN, NAN, 23, 24]),
    ("layer surface", lambda rf, **kw: rf.layer("temp", 2, "surface", **kw), [NAN, 24]),
    ("layer below a bottom", lambda rf, **kw: rf.layer("temp", 0, 0, **kw), [0, NAN]),
    ("profile", lambda rf, **kw: rf.profile("temp", 0, 1, **kw), [NAN, 3, 4]),
    ("column_series", lambda rf, **kw: rf.column_series("temp", 0, **kw),
     [[0, 1, 2], [10, 11, NAN], [NAN, NAN, NAN]]),
    ("timeseries", lambda rf, **kw: rf.timeseries("temp", 0, **kw), [2, 11, NAN]),
    ("read_elements", lambda rf, **kw: rf.read_elements("temp", 2, [1, 0], **kw),
     [[NAN, 23, 24], [NAN, NAN, NAN]]),
    ("read_elements 2-D", lambda rf, **kw: rf.read_elements("eta", 2, [1, 0], **kw), [-2.5, 2.5]),
]


@pytest.mark.parametrize("name,call,expected", DEFAULT_READS, ids=[c[0] for c in DEFAULT_READS])
def test_missing_cells_are_nan_by_default(hand_file, name, call, expected):
    expected = np.array(expected, dtype=float)
    stored = np.where(np.isnan(expected), MISSING, expected)
    with pynexolt.open(hand_file) as rf:
        np.testing.assert_array_equal(call(rf), expected)
        np.testing.assert_array_equal(call(rf, mask_missing=False), stored)
    with pynexolt.open(hand_file, mask_missing=False) as rf:
        np.testing.assert_array_equal(call(rf), stored)
        np.testing.assert_array_equal(call(rf, mask_missing=True), expected)


def test_section_reads_nan_by_default(hand_file):
    with pynexolt.open(hand_file) as rf:
        section = rf.section([500001.0, 500019.0], [6e6 + 5, 6e6 + 5])
        np.testing.assert_array_equal(section.read("temp", 2), [NAN, NAN, NAN, 23, 24])
        np.testing.assert_array_equal(section.read("temp", 2, mask_missing=False), [MISSING] * 3 + [23, 24])
        with pytest.raises(ValueError, match="wholly outside the mesh"):
            rf.section([400000.0, 400100.0, 400100.0], [6e6, 6e6, 6.1e6])


# ---------------------------------------------------------------- refusals of open()
def _write_run(path, n_steps=2):
    with pynexolt.create(path, mesh=square_mesh(2, 1), items=["salt", ("eta", "2-D")], start_time=0,
                         timestep=60, dz=[1.0, 1.0], bathymetry=[2.0, 1.0]) as w:
        for t in range(n_steps):
            w.write_record(np.arange(w.n_cells) + 0.125 * t, np.arange(w.n_elements) + 0.5)


@pytest.fixture
def folder(tmp_path):
    _write_run(tmp_path / "run.emb")
    return tmp_path


def _text(name, text="station,salinity\n1,30.5\n"):
    return lambda folder: (folder / name).write_text(text)


def _copy_of_run(name):
    return lambda folder: shutil.copy(folder / "run.emb", folder / name)


def _converted(name):
    def make(folder):
        with pynexolt.open(folder / "run.emb") as rf, rf.create_like(folder / name, items=["salt"]) as w:
            w.write_record([rf.read("salt", 0)])
    return make


READ_LIST = ".emb, .restart, .decoupled, .mesh, .text0d, .text1d"
REFUSED = [
    # (file, how it is made, message, whether the library's own message is the detail)
    ("x.dat", _text("x.dat"), r"^unsupported extension '\.dat' of '.*x\.dat': pynexolt reads " + READ_LIST + "$",
     r"invalid format definition \(DAT\)"),
    ("run.emb.bak", _copy_of_run("run.emb.bak"), r"unsupported extension '\.bak' of '.*run\.emb\.bak'",
     r"\(BAK\)"),
    ("results", _text("results"), r"^'.*/results' has no extension, so its format is unknown: pynexolt reads "
     + READ_LIST + "$", r"RESULTS\)\.$"),
    ("old.runs/data", lambda f: (os.mkdir(f / "old.runs"), _text("old.runs/data")(f)),
     r"^'.*/old\.runs/data' has no extension", r"\(RUNS/DATA\)"),
    ("notes.emb", _text("notes.emb"), r"'.*notes\.emb' is not a result file: it holds text "
     r"\(starting 'station,salinity'\), while a \.emb file is binary", r"."),
    ("blank.restart", _text("blank.restart", ""), r"'.*blank\.restart' is not a result file: it is empty", "."),
    ("run.emt", _converted("run.emt"), r"cannot open '.*run\.emt': EMT text is written for other tools "
     r"and cannot be read back", None),
    ("run.emf", _converted("run.emf"), r"EMF text .* cannot be read back", None),
    ("run.NC", _text("run.NC", "CDF"), r"cannot open '.*run\.NC': NetCDF.* read it with xarray: "
     r"xarray\.open_dataset\(path\)", None),
]


@pytest.mark.parametrize("name,make,message,detail", REFUSED, ids=[c[0] for c in REFUSED])
def test_open_refusals_say_what_to_do(folder, name, make, message, detail):
    make(folder)
    with pytest.raises(pynexolt.NexoltError, match=message) as err:
        pynexolt.open(folder / name)
    if detail is None:
        assert err.value.detail is None  # refused before the library is asked
    else:
        assert err.value.detail and err.value.detail != str(err.value)
        assert err.value.__cause__ is not None and err.value.__cause__.message == err.value.detail
        assert re.search(detail, err.value.detail)


def test_damaged_binary_file_keeps_the_library_message(folder):
    data = (folder / "run.emb").read_bytes()
    (folder / "cut.emb").write_bytes(data[:60])
    with pytest.raises(pynexolt.NexoltError) as err:
        pynexolt.open(folder / "cut.emb")
    assert "not a result file" not in str(err.value) and "extension" not in str(err.value)
    assert str(err.value) == err.value.message and not hasattr(err.value, "detail")


def test_every_listed_extension_passes_the_library_format_check(lib, tmp_path):
    # The list in the messages is what the library opens: none of its
    # extensions is refused for the extension (whatever the content).
    for ext in READ_FORMATS:
        for name in (f"f{ext}", f"F{ext.upper()}"):
            (tmp_path / name).write_text("1 2\n")
            try:
                handle = lib.nxResultFileWrapper(os.fsencode(tmp_path / name))
            except pynexolt.NexoltError as err:
                assert "invalid format definition" not in err.message, name
            else:
                lib.delNxResultFileWrapper(handle)
    (tmp_path / "f.txt").write_text("1 2\n")
    with pytest.raises(pynexolt.NexoltError, match="invalid format definition"):
        lib.nxResultFileWrapper(os.fsencode(tmp_path / "f.txt"))


# ---------------------------------------------------------------- refusals of create()
WRITE_LIST = ".emb, .restart, .decoupled, .emt, .emf"
WRITE_REFUSED = [
    # (target, message, the library's own message kept as the detail)
    ("x.nc", r"^unsupported extension '\.nc' of '.*x\.nc': pynexolt writes " + re.escape(WRITE_LIST)
     + r"; NetCDF is written by 'pynexolt convert' from a result file$", r"^nxResultFile::writeHeader undefined"),
    ("x.XYZ", r"^unsupported extension '\.XYZ' of '.*x\.XYZ': pynexolt writes " + re.escape(WRITE_LIST) + "$",
     r"invalid format definition \(XYZ\)"),
    ("x.text0d", r"^unsupported extension '\.text0d' of '.*x\.text0d': pynexolt writes", r"writeHeader undefined"),
    ("results", r"^'.*results' has no extension, so its format is unknown: pynexolt writes " + re.escape(WRITE_LIST)
     + "$", r"RESULTS\)\.$"),
]


@pytest.mark.parametrize("target,message,detail", WRITE_REFUSED, ids=[c[0] for c in WRITE_REFUSED])
def test_create_refusals_name_the_formats_written(folder, target, message, detail):
    with pynexolt.open(folder / "run.emb") as rf:
        with pytest.raises(pynexolt.UnsupportedFormatError, match=message) as err:
            rf.create_like(folder / target)
    assert re.search(detail, err.value.detail) and err.value.detail != str(err.value)
    assert err.value.__cause__.message == err.value.detail
    assert not (folder / target).exists()


def test_stats_to_an_unwritten_format_says_which_formats_it_writes(folder, capsys):
    from pynexolt.cli import main
    (folder / "out").mkdir()
    assert main(["stats", str(folder / "run.emb"), str(folder / "out" / "s.nc")]) == 1
    err = capsys.readouterr().err
    assert "pynexolt writes " + WRITE_LIST in err and "writeHeader" not in err and "str2fileFmtEnum" not in err
    assert os.listdir(folder / "out") == []


# ---------------------------------------------------------------- reprs
@pytest.mark.parametrize("projection,x0,y0,size,extent", [
    ("UTM33", 612000.0, 5_880_000.0, 250.0, "x 612000 .. 625000, y 5880000 .. 5882500 m"),
    ("LONLAT", 12.5, 55.0, 0.001, "x 12.50000 .. 12.55200, y 55.00000 .. 55.01000\u00b0"),
])
def test_reprs_are_short_summaries(tmp_path, projection, x0, y0, size, extent):
    # 52 x 10 squares: enough that whole arrays would show in a careless repr
    mesh = square_mesh(52, 10, size=size)
    mesh["node_x"] = x0 + mesh["node_x"]
    mesh["node_y"] = y0 + mesh["node_y"]
    path = tmp_path / "big.emb"
    with pynexolt.create(path, mesh=mesh, items=["salt", ("eta", "2-D")], start_time="2024-06-01",
                         timestep=3600, dz=[1.0, 1.0], bathymetry=np.full(520, 2.0),
                         projection=projection) as w:
        for t in range(3):
            w.write_record(np.zeros(w.n_cells), np.zeros(w.n_elements))
    rf = pynexolt.open(path)
    xs = x0 + np.array([-1.0, 26.3, 53.0]) * size
    ys = y0 + np.array([5.5, 5.7, 5.5]) * size
    texts = {"file": repr(rf), "mesh": repr(rf.mesh), "circumference": repr(rf.circumference()),
             "section": repr(rf.section(xs, ys))}
    for what, text in texts.items():
        assert "[" not in text and "array" not in text and len(text) < 400, (what, text)
    assert texts["file"].splitlines() == [
        f"<pynexolt.ResultFile {str(path)!r}",
        "  times:  3 timesteps, 2024-06-01T00:00:00 .. 2024-06-01T02:00:00, every 3600 s",
        f"  mesh:   520 elements, 583 nodes; {extent} ({projection})",
        "  layers: 2 layers, 1040 cells",
        "  items:  salt (3-D), eta (2-D)>"]
    assert texts["mesh"] == f"<pynexolt.Mesh 520 elements (520 quadrilaterals), 583 nodes, 1102 faces; " \
                            f"{extent} ({projection})>"
    assert texts["circumference"].startswith("<pynexolt.Circumference 124 nodes, x ")
    assert texts["section"].startswith("<pynexolt.Section 3 points, ")
    assert "pieces (52 in the mesh)" in texts["section"] and "section mesh 104 cells>" in texts["section"]
    rf.close()
    assert repr(rf) == f"<pynexolt.ResultFile {str(path)!r} (closed)>"  # without the handle
