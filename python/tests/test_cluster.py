"""Statistics and the Zarr export on a dask.distributed cluster of several
processes, each reading its own blocks from the set: equal to the serial run,
through the API (``client=``) and the commands (``--scheduler``, ``--workers``)."""
from __future__ import annotations

import os

import numpy as np
import pytest

xr = pytest.importorskip("xarray")
distributed = pytest.importorskip("distributed")

import pynexolt  # noqa: E402
from pynexolt import _lib  # noqa: E402
from pynexolt.cli import main  # noqa: E402
from test_netcdf import ITEMS  # noqa: E402
from test_xarray import write_set  # noqa: E402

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
