"""Sets read by URL from servers the tests start: an S3 API server (moto's, in
its own process) and a plain HTTP server honouring Range requests. Values are
checked against the records as written (numpy) and against a local open of
the same files; requests are counted by the servers."""
from __future__ import annotations

import ctypes
import json
import logging
import sys

import numpy as np
import pytest
from conftest import square_mesh
from object_store import S3_SECRET  # the servers are fixtures of conftest

import pynexolt
from pynexolt.binding import errors, remote
from pynexolt.binding._optional import MissingExtra


def _engine():
    """The engine as xarray finds it once the package is installed (by its class here: no entry point)."""
    pytest.importorskip("xarray")
    from pynexolt.integrations.xarray_backend import PynexoltBackendEntrypoint

    return PynexoltBackendEntrypoint


PER_FILE = 4
STEPS = 10  # three files: 4, 4 and 2 records


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """A set of three files on a UTM-scale mesh with float32-rounded nodes and
    squares and triangles, with the records as written."""
    folder = tmp_path_factory.mktemp("set")
    m = square_mesh(12, 6, size=37.5, triangles_from=8)
    m["node_x"] = (m["node_x"] + 512345.678).astype(np.float32).astype(float)
    m["node_y"] = (m["node_y"] + 6012345.678).astype(np.float32).astype(float)
    n_elems = len(m["elements"])
    bathymetry = np.linspace(0.6, 4.4, n_elems)
    rng = np.random.default_rng(24)
    records = []
    with pynexolt.create(folder / "run.emb", mesh=m, items=[("salt", "3-D"), ("level", "2-D")],
                         start_time="2021-06-01", timestep=900, dz=[1.0, 1.0, 1.0, 1.5],
                         bathymetry=bathymetry, max_timesteps_per_file=PER_FILE) as w:
        for _ in range(STEPS):
            rec = (rng.normal(30, 2, w.n_cells).astype(np.float32), rng.normal(0, 1, n_elems).astype(np.float32))
            w.write_record(*rec)
            records.append(rec)
    files = sorted(folder.glob("run*.emb"))
    assert len(files) == 3
    return folder, files, records


def _s3_url(server, files):
    for f in files:
        server.put(f, f"runs/v1/{f.name}")
    return server.url("runs/v1/run.emb"), server.options


def _http_url(server, files):
    for f in files:
        server.add(f, f"runs/{f.name}")
    return server.url("runs/run.emb"), None


@pytest.fixture(params=["s3", "http"])
def served(request, written):
    """(url, storage_options, server) of the set on either server."""
    folder, files, records = written
    if request.param == "s3":
        server = request.getfixturevalue("s3_server")
        url, options = _s3_url(server, files)
    else:
        server = request.getfixturevalue("http_server")
        url, options = _http_url(server, files)
    return url, options, server


def test_url_open_gives_the_local_answers(served, written):
    folder, _, records = written
    url, options, _ = served
    with pynexolt.open(folder / "run.emb") as loc, pynexolt.open(url, storage_options=options) as rf:
        assert rf.path == url and url in repr(rf)
        assert rf.n_timesteps == STEPS and np.array_equal(rf.times, loc.times)
        assert [i.name for i in rf.items] == ["salt", "level"]
        for name in ("node_x", "node_y", "element_x", "element_area"):
            assert np.array_equal(getattr(rf.mesh, name), getattr(loc.mesh, name)), name
        # every read path against the records as written
        for t in (0, 3, 4, 9):  # the first and last of each file
            assert np.array_equal(rf.read("salt", t), records[t][0].astype(float))
            assert np.array_equal(rf.read("level", t), records[t][1].astype(float))
        block = rf.read_block("salt", 2, 9)
        assert np.array_equal(block, np.stack([r[0] for r in records[2:9]]).astype(float))
        assert np.array_equal(rf.read_elements("level", 6, [3, 40, 2]), records[6][1][[3, 40, 2]].astype(float))
        # series, layers, profiles, point queries and sections as the local open gives them
        e = loc.locate(512345.678 + 100.0, 6012345.678 + 200.0)
        assert e >= 0 and rf.locate(512345.678 + 100.0, 6012345.678 + 200.0) == e
        assert rf.nearest(512000.0, 6012000.0) == loc.nearest(512000.0, 6012000.0)
        for layer in ("surface", "bottom", 2):
            np.testing.assert_array_equal(rf.timeseries("salt", e, layer), loc.timeseries("salt", e, layer))
            np.testing.assert_array_equal(rf.layer("salt", 5, layer), loc.layer("salt", 5, layer))
        np.testing.assert_array_equal(rf.profile("salt", 6, e), loc.profile("salt", 6, e))
        np.testing.assert_array_equal(rf.column_series("salt", e, 2, 7), loc.column_series("salt", e, 2, 7))
        xs, ys = [512345.678 + 5, 512345.678 + 400], [6012345.678 + 100, 6012345.678 + 130]
        a, b = rf.section(xs, ys), loc.section(xs, ys)
        np.testing.assert_array_equal(a.starts, b.starts)
        np.testing.assert_array_equal(a.read("salt", 7), b.read("salt", 7))


def test_xarray_engine_by_url(served, written):
    xr = pytest.importorskip("xarray")
    folder, _, _ = written
    url, options, _ = served
    kwargs = {"storage_options": options} if options else {}
    with xr.open_dataset(folder / "run.emb", engine=_engine()) as loc, \
            xr.open_dataset(url, engine=_engine(), **kwargs) as ds:
        xr.testing.assert_identical(ds.load(), loc.load())
    with xr.open_dataset(url, engine=_engine(), layers=True, chunks={"time": 3}, **kwargs) as ds:
        mean = ds["salt"].mean("time").compute()
    with xr.open_dataset(folder / "run.emb", engine=_engine(), layers=True) as loc:
        xr.testing.assert_allclose(mean, loc["salt"].mean("time"))


def test_requests_of_an_open_and_of_series(s3_server, http_server, tmp_path):
    """The header and mesh of a set larger than the first block come in two
    GETs after one HEAD; a one-cell series sends its ranges at once."""
    m = square_mesh(220, 160, size=10.0)  # 35 200 elements: a header of about 1.7 MB
    n_elems = len(m["elements"])
    with pynexolt.create(tmp_path / "big.emb", mesh=m, items=[("level", "2-D")], start_time=0, timestep=60,
                         dz=[1.0], bathymetry=np.full(n_elems, 2.0)) as w:
        for t in range(12):
            w.write_record(np.full(n_elems, t, dtype=np.float32))
    size = (tmp_path / "big.emb").stat().st_size
    url = s3_server.put(tmp_path / "big.emb", "big.emb")
    s3_server.mark()
    with pynexolt.open(url, storage_options=s3_server.options) as rf:
        opened = s3_server.requests()
        own = [r for r in opened if r[1].endswith("/big.emb")]
        assert [r[0] for r in own] == ["HEAD", "GET", "GET"], opened
        requests, fetched = remote.transfer(rf)
        assert fetched < size and requests == len(opened) - sum(1 for r in opened if "list-type" in r[1])
        s3_server.mark()
        np.testing.assert_array_equal(rf.timeseries("level", 123), np.arange(12.0))
        gets = [r for r in s3_server.requests() if r[0] == "GET"]
        assert len(gets) == 12  # one request per contiguous range
        s3_server.mark()
        np.testing.assert_array_equal(rf.read_block("level", 0, 12)[:, 5], np.arange(12.0))
        assert len([r for r in s3_server.requests() if r[0] == "GET"]) == 1  # records back to back: one range

    http_server.add(tmp_path / "big.emb")
    http_server.delay = 0.2
    with pynexolt.open(http_server.url("big.emb")) as rf:
        http_server.most_in_flight = 0
        mark = http_server.mark()
        np.testing.assert_array_equal(rf.timeseries("level", 30000), np.arange(12.0))
        assert len(http_server.since(mark)) == 12
        assert http_server.most_in_flight > 1  # sent at once, not one after another


def _no_transport_traces(err: BaseException, url: str) -> str:
    text = str(err)
    assert url in text, text
    assert "Traceback" not in text and "File \"" not in text and S3_SECRET not in text, text
    return text


@pytest.mark.parametrize("fault, kind, words", [
    ("missing", errors.MissingFileError, "no such key"),
    ("stopped", errors.IOFailure, "run^1.emb"),
    ("shorter", errors.DamagedFileError, "replaced after it was opened"),
])
def test_s3_faults(fault, kind, words, s3_server, written, caplog):
    _, files, _ = written
    url, options = _s3_url(s3_server, files)
    caplog.set_level(logging.DEBUG)
    if fault == "missing":
        with pytest.raises(kind) as info:
            pynexolt.open(url.replace("run.emb", "lost.emb"), storage_options=options)
        _no_transport_traces(info.value, url.replace("run.emb", "lost.emb"))
    else:
        rf = pynexolt.open(url, storage_options=options)
        if fault == "stopped":
            s3_server.stop()
        else:
            cut = files[1].read_bytes()[:-5000]
            s3_server.fs().pipe(f"{s3_server.bucket}/runs/v1/run^1.emb", cut)
        with pytest.raises(kind) as info:
            rf.read("salt", 7)
        _no_transport_traces(info.value, url.replace("run.emb", "run^1.emb"))
        rf.close()
    assert words in str(info.value)
    assert S3_SECRET not in caplog.text


@pytest.mark.parametrize("fault, kind, words", [
    ("refused", errors.IOFailure, "416"),
    ("ignored", errors.DamagedFileError, "ignored the range request"),
    ("cut", errors.NexoltError, "run.emb"),
])
def test_http_faults(fault, kind, words, http_server, written):
    _, files, _ = written
    url, _ = _http_url(http_server, files)
    rf = pynexolt.open(url)
    if fault == "refused":
        http_server.ranges = "refuse"
    elif fault == "ignored":
        http_server.ranges = "ignore"
    else:
        http_server.cut_after = 100
    with pytest.raises(kind) as info:
        rf.read("salt", 1)
    assert words in _no_transport_traces(info.value, url)
    rf.close()


def test_credentials_stay_out_of_messages_reprs_and_pickles(s3_server, written):
    import pickle

    xr = pytest.importorskip("xarray")
    _, files, _ = written
    url, options = _s3_url(s3_server, files)
    with pynexolt.open(url, storage_options=options) as rf:
        assert S3_SECRET not in repr(rf) + str(rf.mesh)
    ds = xr.open_dataset(url, engine=_engine(), storage_options=options)
    assert S3_SECRET not in repr(ds) + repr(ds["salt"].variable._data)
    # a worker opens the set itself, with the options
    again = pickle.loads(pickle.dumps(ds))
    np.testing.assert_array_equal(again["salt"][3].values, ds["salt"][3].values)
    ds.close()
    # a wrong secret: refused, and named without the secret given
    wrong = dict(options, secret="another-s3cr3t-value")
    s3_server.stop()  # moto accepts any key; a server that is gone refuses every one alike
    with pytest.raises(errors.IOFailure) as info:
        pynexolt.open(url, storage_options=wrong)
    assert "another-s3cr3t-value" not in str(info.value) and url in str(info.value)


def test_cli_takes_storage_options_and_the_environment(s3_server, written, monkeypatch, capsys, tmp_path):
    from pynexolt.app.cli import main

    _, files, records = written
    url, options = _s3_url(s3_server, files)
    assert main(["info", url, "--storage-options", json.dumps(options)]) == 0
    assert "10 timesteps" in capsys.readouterr().out
    out = tmp_path / "stats.emb"
    assert main(["stats", url, str(out), "--items", "level", "--how", "mean,max",
                 "--storage-options", json.dumps(options)]) == 0
    levels = np.stack([r[1] for r in records]).astype(float)
    with pynexolt.open(out) as st:
        np.testing.assert_allclose(st.read("level_mean", 0), levels.mean(axis=0), rtol=1e-6)
        np.testing.assert_array_equal(st.read("level_max", 0), levels.max(axis=0))
    capsys.readouterr()
    for k, v in (("AWS_ACCESS_KEY_ID", "k"), ("AWS_SECRET_ACCESS_KEY", S3_SECRET),
                 ("AWS_ENDPOINT_URL", s3_server.endpoint), ("AWS_DEFAULT_REGION", "us-east-1")):
        monkeypatch.setenv(k, v)
    assert main(["dump", url, "--item", "level", "--element", "3"]) == 0
    out = capsys.readouterr().out.splitlines()
    assert len(out) == STEPS + 1 and np.float32(out[5].split(",")[1]) == records[4][1][3]
    assert main(["info", url.replace("run.emb", "gone.emb")]) != 0
    err = capsys.readouterr().err
    assert "gone.emb" in err and "Traceback" not in err and S3_SECRET not in err


def test_missing_fsspec_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "fsspec", None)
    with pytest.raises(MissingExtra, match=r"pynexolt\[cloud\]"):
        pynexolt.open("s3://bucket/run.emb")


# --- the C ABI as a host calls it: a source of bytes in memory
_OPEN = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int64),
                         ctypes.POINTER(ctypes.c_int64), ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p,
                         ctypes.c_int32)
_READ = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                         ctypes.POINTER(ctypes.c_int64), ctypes.POINTER(ctypes.c_int64),
                         ctypes.POINTER(ctypes.c_uint64), ctypes.c_void_p, ctypes.c_int32)
_RELEASE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


def test_abi_source_callbacks(lib, written):
    """Ranges asked for in one call, a callback that raises or fails reported as
    the library's error, and release called once, on success and on failure."""
    _, files, steps = written
    blobs = {f"mem/{f.name}": f.read_bytes() for f in files}
    calls, released, failing = [], [], set()

    def open_cb(ctx, name, size, mtime, ident, icap, msg, mcap):
        data = blobs.get(name.decode())
        if data is None:
            return 1
        size[0], mtime[0] = len(data), 0
        return 0

    def read_cb(ctx, name, count, offsets, lengths, buffers, msg, mcap):
        key = name.decode()
        calls.append((key, count))
        if key in failing:
            ctypes.memmove(msg, b"the disk went away\0", 19)
            return 4
        for i in range(count):
            ctypes.memmove(int(buffers[i]), blobs[key][offsets[i]:offsets[i] + lengths[i]], lengths[i])
        return 0

    cbs = (_OPEN(open_cb), _READ(read_cb), _RELEASE(lambda ctx: released.append(ctx)))

    class Record(ctypes.Structure):
        _fields_ = [("context", ctypes.c_void_p), ("open", _OPEN), ("read", _READ), ("release", _RELEASE)]

    rec7, rec8 = Record(7, *cbs), Record(8, *cbs)  # alive across the calls that read them
    handle = lib.nxResultFileOpenSource(b"mem/run.emb", ctypes.addressof(rec7), 0)
    assert lib.totalTimesteps(handle) == STEPS
    calls.clear()
    out = np.zeros((2, len(steps[0][0])))
    lib.readItemBlock(handle, 0, 2, 4, 0, out.ctypes.data_as(ctypes.POINTER(ctypes.c_double)))
    assert calls == [("mem/run.emb", 2)] or calls == [("mem/run.emb", 1), ("mem/run.emb", 1)]
    np.testing.assert_array_equal(out, np.stack([steps[2][0], steps[3][0]]))
    failing.add("mem/run^1.emb")
    with pytest.raises(errors.IOFailure, match=r"Could not read file 'mem/run\^1.emb': the disk went away"):
        lib.readItemData(handle, 0, 5, out.ctypes.data_as(ctypes.POINTER(ctypes.c_double)))
    assert released == []
    lib.delNxResultFileWrapper(handle)
    assert released == [7]

    released.clear()
    with pytest.raises(errors.MissingFileError, match="mem/none.emb"):
        lib.nxResultFileOpenSource(b"mem/none.emb", ctypes.addressof(rec8), 2)
    assert released == [8]
    missing_read = Record(9, cbs[0], _READ(0), cbs[2])
    with pytest.raises(errors.NexoltError, match="lacks its open or read callback"):
        lib.nxResultFileOpenSource(b"mem/run.emb", ctypes.addressof(missing_read), 0)
    assert released == [8, 9]


def test_credentials_in_a_url_are_not_shown(http_server, written):
    _, files, records = written
    url, _ = _http_url(http_server, files)
    secret = "pw-s3cr3t-in-the-url"
    with_user = url.replace("http://", f"http://reader:{secret}@")
    with pynexolt.open(with_user) as rf:
        assert rf.path == url and secret not in repr(rf)
        assert np.array_equal(rf.read("level", 5), records[5][1].astype(float))
        http_server.ranges = "refuse"
        with pytest.raises(errors.IOFailure) as info:
            rf.read("level", 6)
    assert secret not in str(info.value) and "reader@" not in str(info.value)


def test_a_series_over_the_files_of_a_set_is_fetched_at_once(http_server, written):
    _, files, records = written
    url, _ = _http_url(http_server, files)
    with pynexolt.open(url) as rf:
        http_server.delay = 0.2
        http_server.most_in_flight = 0
        np.testing.assert_array_equal(rf.timeseries("level", 7), [float(r[1][7]) for r in records])
    assert http_server.most_in_flight > PER_FILE  # the ranges of several files at one time
