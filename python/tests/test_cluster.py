"""Statistics and the Zarr export on a dask.distributed cluster of several
processes, each reading its own blocks from the set: equal to the serial run,
through the API (``client=``) and the commands (``--scheduler``, ``--workers``)."""
from __future__ import annotations

import json
import os
import re

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
distributed = pytest.importorskip("distributed")

from test_docs_examples import blocks_of, installed_entry_points  # noqa: E402, F401 (the xarray engine, a fixture)
from test_netcdf import ITEMS  # noqa: E402
from test_xarray import write_set  # noqa: E402

import pynexolt  # noqa: E402
from pynexolt import _lib  # noqa: E402
from pynexolt.cli import main  # noqa: E402
from pynexolt.errors import IOFailure  # noqa: E402
from pynexolt.zarr_export import convert_to_zarr  # noqa: E402

N_T, PER_FILE = 11, 4  # three files: 4 + 4 + 3 timesteps
HOW = "mean,min,max,std,p0,p50,p95,p100"


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    path = tmp_path_factory.mktemp("cluster") / "run.emb"
    write_set(path, items=ITEMS, n_t=N_T, per_file=PER_FILE)
    return path


@pytest.fixture(scope="module")
def client():
    """Three worker processes that import the package and load the library as this one does."""
    package_dir = os.path.dirname(os.path.dirname(pynexolt.__file__))
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("PYTHONPATH", os.pathsep.join([package_dir, os.environ.get("PYTHONPATH", "")]))
        mp.setenv("PYNEXOLT_LIBRARY", str(_lib.lib().path))
        with distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                      dashboard_address=":0") as cluster, distributed.Client(cluster) as c:
            yield c


def assert_same_stats(got, want):
    assert list(got) == list(want)
    for name, values in want.items():
        if name.endswith(("_mean", "_std")):  # sums added per block: equal to their rounding
            np.testing.assert_allclose(got[name], values, rtol=1e-12, atol=1e-12, err_msg=name)
        else:
            np.testing.assert_array_equal(got[name], values, err_msg=name)


@pytest.mark.parametrize("start, stop", [(None, None), (1, 10), (5, 6)])
def test_stats_on_the_cluster_equal_the_serial_run(run, client, start, stop):
    with pynexolt.open(run) as rf:
        serial = rf.stats(None, None, HOW, start=start, stop=stop, progress=False)
        with distributed.get_task_stream(client) as stream:
            spread = rf.stats(None, None, HOW, start=start, stop=stop, progress=False, client=client)
    assert_same_stats(spread, serial)
    tasks = [t for t in stream.data if t["key"].startswith(("_task_moments", "_task_quantiles"))]
    assert tasks and os.getpid() not in set(client.run(os.getpid).values())  # read by other processes
    if (start, stop) == (None, None):
        assert len({t["worker"] for t in tasks if t["key"].startswith("_task_moments")}) >= 2


def test_commands_on_a_running_scheduler_write_what_the_serial_commands_write(run, client, tmp_path, capsys):
    address = client.scheduler.address
    for name, extra in (("serial", []), ("spread", ["--scheduler", address])):
        assert main(["stats", str(run), str(tmp_path / f"{name}.emb"), "--how", "mean,max,p95", *extra]) == 0
        assert main(["convert", str(run), str(tmp_path / f"{name}.zarr"), *extra]) == 0
    capsys.readouterr()
    with pynexolt.open(tmp_path / "serial.emb") as a, pynexolt.open(tmp_path / "spread.emb") as b:
        assert a.item_names == b.item_names
        for item in a.item_names:
            np.testing.assert_allclose(b.read(item, 0), a.read(item, 0), rtol=1e-12, err_msg=item)
    with xr.open_zarr(tmp_path / "serial.zarr") as a, xr.open_zarr(tmp_path / "spread.zarr") as b:
        a.attrs.pop("history"), b.attrs.pop("history")
        xr.testing.assert_identical(a.load(), b.load())


def test_workers_start_a_cluster_of_their_own(run, tmp_path, monkeypatch, capsys):
    package_dir = os.path.dirname(os.path.dirname(pynexolt.__file__))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([package_dir, os.environ.get("PYTHONPATH", "")]))
    monkeypatch.setenv("PYNEXOLT_LIBRARY", str(_lib.lib().path))
    out = tmp_path / "stats.emb"
    assert main(["stats", str(run), str(out), "--items", "salinity", "--how", "min,p50", "--workers", "2"]) == 0
    assert capsys.readouterr().out.strip() == str(out)
    with pynexolt.open(run) as rf, pynexolt.open(out) as s:
        want = rf.stats(None, "salinity", "min,p50", progress=False)
        np.testing.assert_array_equal(s.read("salinity_min", 0), want["salinity_min"].astype(np.float32))
        np.testing.assert_array_equal(s.read("salinity_p50", 0), want["salinity_p50"].astype(np.float32))


@pytest.mark.parametrize("args, message", [
    (["convert", "{run}", "{tmp}/run.nc", "--workers", "2"], "go with a Zarr (.zarr) target"),
    (["convert", "{run}", "{tmp}/copy.emb", "--scheduler", "tcp://127.0.0.1:1"], "go with a Zarr (.zarr) target"),
])
def test_a_cluster_for_a_target_written_here_is_refused_before_it_starts(run, tmp_path, capsys, args, message):
    argv = [a.format(run=run, tmp=tmp_path) for a in args]
    assert main(argv) == 1
    assert message in capsys.readouterr().err
    assert os.listdir(tmp_path) == []


def test_a_number_of_workers_below_one_and_both_options_are_refused(run, tmp_path, capsys):
    for extra in (["--workers", "0"], ["--workers", "2", "--scheduler", "tcp://127.0.0.1:1"]):
        with pytest.raises(SystemExit) as exit:
            main(["stats", str(run), str(tmp_path / "s.emb"), *extra])
        assert exit.value.code == 2
    err = capsys.readouterr().err
    assert "a number of workers is 1 or more, not 0" in err and "not allowed with argument" in err


# --- a set on the S3 test server, the workers opening it by URL with the same options
@pytest.fixture
def on_s3(run, s3_server):
    """(URL of the set's base file, storage options, server): the set uploaded file by file."""
    for f in sorted(run.parent.glob("run*.emb")):
        s3_server.put(f, f"runs/{f.name}")
    return s3_server.url("runs/run.emb"), s3_server.options, s3_server


def open_store(url, options):
    return xr.open_zarr(url, storage_options=options, consolidated=True)


def assert_same_store(got, want):
    got.attrs.pop("history"), want.attrs.pop("history")
    xr.testing.assert_identical(got.load(), want.load())


def test_stats_and_zarr_export_from_s3_on_the_cluster_equal_local_and_serial(run, on_s3, client, tmp_path):
    from object_store import S3_SECRET

    url, options, server = on_s3
    with pynexolt.open(run) as rf:
        local = rf.stats(None, None, HOW, progress=False)
    with pynexolt.open(url, storage_options=options) as rf:
        assert_same_stats(rf.stats(None, None, HOW, progress=False, client=client), local)
    convert_to_zarr(run, tmp_path / "serial.zarr", progress=False)
    target = server.url("out/run.zarr")
    assert convert_to_zarr(url, target, progress=False, client=client, storage_options=options) == target
    assert convert_to_zarr(url, tmp_path / "here.zarr", progress=False, client=client,
                           storage_options=options) == str(tmp_path / "here.zarr")
    with xr.open_zarr(tmp_path / "serial.zarr") as serial:
        for store in (open_store(target, options), xr.open_zarr(tmp_path / "here.zarr")):
            with store:
                assert_same_store(store, serial.copy())
    assert server.fs().ls(f"{server.bucket}/out", detail=False) == [f"{server.bucket}/out/run.zarr"]  # no hidden key
    logs = str(client.get_worker_logs()) + str(client.get_scheduler_logs())
    assert S3_SECRET not in logs


def test_commands_from_s3_to_s3_on_a_scheduler(run, on_s3, client, tmp_path, capsys):
    url, options, server = on_s3
    given = ["--storage-options", json.dumps(options)]
    target = server.url("out/run.zarr")
    for _ in range(2):  # the second replaces the first store
        server.mark()
        assert main(["convert", url, target, *given, "--scheduler", client.scheduler.address]) == 0
        assert capsys.readouterr().out.strip() == target
        # under the target's name: copies only, the chunks first and the consolidated metadata last
        puts = [path.rsplit("/", 1)[-1] for method, path, _ in server.requests()
                if method == "PUT" and f"/{server.bucket}/out/run.zarr/" in path]
        metadata = [k for k, name in enumerate(puts) if name.startswith(".z")]
        assert puts[-1] == ".zmetadata" and metadata == list(range(metadata[0], len(puts))), puts
    assert main(["stats", url, str(tmp_path / "spread.emb"), "--how", "mean,max,p95", *given,
                 "--scheduler", client.scheduler.address]) == 0
    assert main(["convert", str(run), str(tmp_path / "serial.zarr")]) == 0
    with pynexolt.open(run) as rf, pynexolt.open(tmp_path / "spread.emb") as s:
        want = rf.stats(None, None, "mean,max,p95", progress=False)
        for name, values in want.items():
            np.testing.assert_allclose(s.read(name, 0), values.astype(np.float32), rtol=1e-6, err_msg=name)
    with open_store(target, options) as got, xr.open_zarr(tmp_path / "serial.zarr") as want:
        assert_same_store(got, want)
    assert main(["references", url, str(tmp_path / "refs.json"), *given]) == 0
    # the other formats from the URL, written here: those of the local set
    for name in ("run.nc", "copy.emb"):
        assert main(["convert", url, str(tmp_path / f"s3-{name}"), *given]) == 0
        assert main(["convert", str(run), str(tmp_path / name)]) == 0
    with xr.open_dataset(tmp_path / "s3-run.nc") as got, xr.open_dataset(tmp_path / "run.nc") as want:
        assert_same_store(got, want)
    with pynexolt.open(tmp_path / "s3-copy.emb") as got, pynexolt.open(tmp_path / "copy.emb") as want:
        np.testing.assert_array_equal(got.read_block("salinity"), want.read_block("salinity"))


def _interrupt_after_first_block(monkeypatch, fault):
    from pynexolt.io import zarr_export

    write = zarr_export._write_block
    done = []

    def once_then_fault(*args):
        if done:
            fault()
        done.append(write(*args))
        return done[-1]

    monkeypatch.setattr(zarr_export, "_write_block", once_then_fault)


@pytest.mark.parametrize("fault", ["a block fails", "the server stops"])
def test_an_export_to_s3_that_fails_leaves_the_earlier_store_or_none(run, on_s3, tmp_path, monkeypatch, fault):
    from object_store import S3_SECRET

    url, options, server = on_s3
    target = server.url("out/run.zarr")
    convert = convert_to_zarr
    convert(run, target, progress=False, storage_options=options, time_chunk_size=4)
    with open_store(target, options) as before:
        before = before.load()

    def stop():
        if fault == "the server stops":
            server.stop()
        else:
            raise RuntimeError("a worker was lost")

    _interrupt_after_first_block(monkeypatch, stop)
    with pytest.raises((OSError, RuntimeError)) as info:
        convert(run, target, progress=False, storage_options=options, time_chunk_size=2)
    assert S3_SECRET not in str(info.value)
    if fault == "the server stops":
        assert isinstance(info.value, IOFailure) and target in str(info.value)
        assert "Traceback" not in str(info.value)
        return  # the server's objects went with it
    assert server.fs().ls(f"{server.bucket}/out", detail=False) == [f"{server.bucket}/out/run.zarr"]
    with open_store(target, options) as after:
        xr.testing.assert_identical(after.load(), before)
        assert after.salinity.encoding["chunks"][0] == 4  # the earlier store's chunks


def test_a_missing_key_and_a_target_that_is_no_store_are_named(run, on_s3, capsys):
    url, options, server = on_s3
    given = ["--storage-options", json.dumps(options)]
    gone = url.replace("run.emb", "gone.emb")
    assert main(["convert", gone, server.url("out/gone.zarr"), *given]) == 1
    err = capsys.readouterr().err
    assert gone in err and "Traceback" not in err
    server.fs().pipe(f"{server.bucket}/out/notes.zarr/readme.txt", b"not a store")
    assert main(["convert", url, server.url("out/notes.zarr"), *given]) == 1
    assert "is not a Zarr store; not replacing it" in capsys.readouterr().err
    assert sorted(server.fs().find(f"{server.bucket}/out")) == [f"{server.bucket}/out/notes.zarr/readme.txt"]


KILLED_EXPORT = """
import json, sys, time
from pynexolt.io import zarr_export
run, target, options, flag = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), sys.argv[4]
write = zarr_export._write_block
def then_wait(*args):
    n = write(*args)
    open(flag, "w").close()  # one block is on the server: the parent kills this process now
    time.sleep(120)
    return n
zarr_export._write_block = then_wait
zarr_export.convert_to_zarr(run, target, progress=False, storage_options=options, time_chunk_size=2)
"""


def test_a_killed_export_to_s3_leaves_the_earlier_store_and_the_next_removes_its_key(run, on_s3, tmp_path):
    import signal
    import subprocess
    import sys
    import time

    url, options, server = on_s3
    target = server.url("out/run.zarr")
    convert_to_zarr(run, target, progress=False, storage_options=options, time_chunk_size=4)
    with open_store(target, options) as before:
        before = before.load()
    flag = tmp_path / "one-block-written"
    package_dir = os.path.dirname(os.path.dirname(pynexolt.__file__))
    env = dict(os.environ, PYTHONPATH=package_dir, PYNEXOLT_LIBRARY=str(_lib.lib().path))
    child = subprocess.Popen([sys.executable, "-c", KILLED_EXPORT, str(run), target, json.dumps(options), str(flag)],
                             env=env, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 120
    while not flag.exists() and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert flag.exists(), child.communicate()[1]
    child.send_signal(signal.SIGKILL)
    child.wait()
    fs = server.fs()
    left = [p for p in fs.ls(f"{server.bucket}/out", detail=False) if not p.endswith("/run.zarr")]
    assert len(left) == 1 and f"-{child.pid}-" in left[0], left  # the hidden key of the killed writer
    with open_store(target, options) as after:
        xr.testing.assert_identical(after.load(), before)
    convert_to_zarr(run, target, progress=False, storage_options=options)  # beside it: the key goes
    assert fs.ls(f"{server.bucket}/out", detail=False) == [f"{server.bucket}/out/run.zarr"]


@pytest.mark.usefixtures("installed_entry_points")
def test_the_documented_team_path_on_s3(run, s3_server, client, tmp_path, monkeypatch):
    """docs/usage.md's team path as written, on the test server and cluster."""

    for f in sorted(run.parent.glob("run*.emb")):  # the set under the name the text gives it
        s3_server.put(f, f"runs/{f.name.replace('run', 'estuary')}")
    block = next(b for b in blocks_of("docs/usage.md") if b.source.startswith("# The team's path: a run on S3"))
    source = block.source.replace('"s3://bucket/runs"', repr(s3_server.url("runs")))
    source = source.replace('Client("tcp://scheduler:8786")', f"Client({client.scheduler.address!r})")
    source, n = re.subn(r"^options = \{.*$", f"options = {s3_server.options!r}", source, flags=re.M)
    assert n == 1 and s3_server.url("runs") in source
    monkeypatch.chdir(tmp_path)
    space = {"pynexolt": pynexolt}
    exec(compile(source, str(block), "exec"), space)
    with pynexolt.open(run) as rf:
        want = rf.stats(None, "salinity", "mean,max,p95", progress=False)
    np.testing.assert_allclose(space["mean"].values, want["salinity_mean"], rtol=1e-6)
    np.testing.assert_allclose(space["same"].values, want["salinity_mean"], rtol=1e-6)
    assert_same_stats(space["stats"], want)
    convert_to_zarr(run, tmp_path / "local.zarr", progress=False)
    with space["team"] as team, xr.open_zarr(tmp_path / "local.zarr") as local:
        for name in ("title", "source_file"):  # the set's name: estuary.emb there, run.emb here
            assert team.attrs.pop(name) == local.attrs.pop(name).replace("run", "estuary")
        assert_same_store(team, local)
    space["ds"].close(), space["by_refs"].close()
