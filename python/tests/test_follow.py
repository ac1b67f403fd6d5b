"""Following a set while another process writes it: ResultFile.refresh and
follow, the ``pynexolt follow`` command, and new records seen by the xarray
backend on reopening. The writer pauses inside records, so a follower that
took a record before it is complete would read it short or wrong."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import pynexolt
from pynexolt.binding.errors import IOFailure

PER_FILE = 3
# A UTM-scale grid of 4 x 3 squares of 250 m, its corners float32-rounded as a model stores them.
X0, Y0 = 512_000.0, 6_001_000.0

WRITER = textwrap.dedent("""
    import sys, time
    import numpy as np
    import pynexolt
    path, records, pause, then = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    xs, ys = np.meshgrid(np.arange(5) * 250.0 + {x0}, np.arange(4) * 250.0 + {y0})
    elements = [[j * 5 + i, j * 5 + i + 1, j * 5 + i + 6, j * 5 + i + 5] for j in range(3) for i in range(4)]
    mesh = {{"node_x": xs.ravel(), "node_y": ys.ravel(), "elements": elements}}
    w = pynexolt.create(path, mesh=mesh, items=[("water_level", "2-D"), "salinity"],
                        start_time="2024-06-01", timestep=600, dz=[2.0, 2.0], bathymetry=np.full(12, 5.0),
                        max_timesteps_per_file={per_file}, atomic=False)
    print("created", flush=True)
    sys.stdin.readline()  # the follower is there
    for t in range(records):
        w.write_item(np.arange(w.n_elements) + 1000.0 * t)
        time.sleep(pause)  # the record is half written meanwhile
        w.write_item(np.arange(w.n_cells) + 1000.0 * t + 0.5)
        time.sleep(pause)
    if then == "partial":  # the first item of one more record, then wait to be killed
        w.write_item(np.arange(w.n_elements) + 1000.0 * records)
        print("partial", flush=True)
        time.sleep(600)
    w.close()
    print("closed", flush=True)
""").format(x0=X0, y0=Y0, per_file=PER_FILE)


def expected(rf: pynexolt.ResultFile, t: int) -> tuple[np.ndarray, np.ndarray]:
    return np.arange(rf.n_elements) + 1000.0 * t, np.arange(rf.n_cells) + 1000.0 * t + 0.5


class Writer:
    """The writer process, started by a test; killed at the end if still running."""

    def __init__(self, tmp_path, records: int, pause: float = 0.02, then: str = "close") -> None:
        self.path = str(tmp_path / "run.emb")
        script = tmp_path / "writer.py"
        script.write_text(WRITER)
        self.proc = subprocess.Popen([sys.executable, str(script), self.path, str(records), str(pause), then],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.expect("created")

    def go(self) -> None:
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def expect(self, line: str) -> None:
        got = self.proc.stdout.readline().strip()
        assert got == line, f"writer said {got!r}, not {line!r} (exit {self.proc.poll()})"

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        self.proc.stdout.close()
        self.proc.stdin.close()


@pytest.fixture
def writer(tmp_path):
    started: list[Writer] = []

    def start(records: int, **kw) -> Writer:
        started.append(Writer(tmp_path, records, **kw))
        return started[-1]

    yield start
    for w in started:
        w.stop()


def test_follower_sees_every_record_once_in_order_through_the_continuation_files(writer):
    records = 8  # run.emb and run^1.emb full, run^2.emb with 2
    w = writer(records)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no record or file is ever left out
        with pynexolt.open(w.path, strict=True) as rf:
            assert rf.n_timesteps == 0
            seen = []
            follower = rf.follow(poll=0.005, timeout=60)
            w.go()
            for t in follower:
                seen.append(t)
                assert len(rf.times) == rf.n_timesteps > t
                assert rf.times[t] == np.datetime64("2024-06-01") + np.timedelta64(600 * t, "s")
                assert rf.header.n_timesteps_base == min(rf.n_timesteps, PER_FILE)
                level, salt = expected(rf, t)
                np.testing.assert_array_equal(rf.read("water_level", t), level)
                np.testing.assert_array_equal(rf.read("salinity", t), salt)  # the record's last item
                k, offset, count = rf.record_place("salinity", t)  # places follow the refreshed set
                assert k == t // PER_FILE
                with open(pynexolt.binding._publish.continuation_name(w.path, k) if k else w.path, "rb") as f:
                    f.seek(offset)
                    stored = np.frombuffer(f.read(4 * count), "<f4")
                np.testing.assert_array_equal(stored[stored != np.float32(pynexolt.MISSING)],
                                              salt[~np.isnan(salt)])
                if t == records - 1:
                    break
            assert seen == list(range(records))
            w.expect("closed")
            assert rf.refresh() == records
            series = rf.timeseries("water_level", 5)
            np.testing.assert_array_equal(series, 5 + 1000.0 * np.arange(records))
    assert [os.path.exists(pynexolt.binding._publish.continuation_name(w.path, k)) for k in range(4)] == \
        [True, True, True, False]


def test_a_killed_writer_leaves_its_complete_records_to_the_follower(writer):
    records = 4  # run.emb full, run^1.emb with 1 and the first item of one more
    w = writer(records, then="partial")
    with pynexolt.open(w.path) as rf:
        seen = []
        w.go()
        killer = threading.Thread(target=lambda: (w.expect("partial"), w.proc.send_signal(signal.SIGKILL)))
        killer.start()
        for t in rf.follow(poll=0.005, timeout=60):
            seen.append(t)
            if t == records - 1:
                break
        killer.join()
        assert w.proc.wait(timeout=30) == -signal.SIGKILL
        assert list(rf.follow(poll=0.005, timeout=0.2)) == []  # the half record never comes
        assert seen == list(range(records))
        assert rf.refresh() == records
        with pytest.raises(IndexError):
            rf.read("water_level", records)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the half record is no damage: the count never claimed it
        with pynexolt.open(w.path, strict=True) as again:
            assert again.n_timesteps == records
            for t in range(records):
                np.testing.assert_array_equal(again.read("salinity", t), expected(again, t)[1])


def _finished_set(path: str, records: int, start: str = "2024-06-01") -> None:
    xs, ys = np.meshgrid(np.arange(3) * 250.0 + X0, np.arange(2) * 250.0 + Y0)
    mesh = {"node_x": xs.ravel(), "node_y": ys.ravel(), "elements": [[0, 1, 4, 3], [1, 2, 5, 4]]}
    with pynexolt.create(path, mesh=mesh, items=[("water_level", "2-D")], start_time=start, timestep=600,
                         dz=[2.0], bathymetry=[5.0, 5.0], max_timesteps_per_file=2) as out:
        for t in range(records):
            out.write_item([t, t + 0.5])


def test_refresh_reports_a_replaced_file_and_warns_of_one_that_does_not_continue(tmp_path):
    run, other = str(tmp_path / "run.emb"), str(tmp_path / "other.emb")
    _finished_set(run, 4)  # two full files
    _finished_set(other, 6, start="2024-07-01")
    with pynexolt.open(run) as rf:
        os.replace(str(tmp_path / "other^2.emb"), str(tmp_path / "run^2.emb"))
        with pytest.warns(pynexolt.SetWarning, match="run\\^2.emb' does not continue the set"):
            assert rf.refresh() == 4
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # said once
            assert rf.refresh() == 4
        os.replace(other, run)  # the run started again under its name
        with pytest.raises(IOFailure, match="removed or replaced"):
            rf.refresh()
        assert rf.n_timesteps == len(rf.times) == 4


@pytest.mark.parametrize("poll, timeout", [(0, None), (-1, None), (float("nan"), None), (float("inf"), None),
                                           (True, None), ("1", None), (1, -1), (1, float("nan")), (1, "2")])
def test_follow_refuses_bad_poll_and_timeout(tmp_path, poll, timeout):
    _finished_set(str(tmp_path / "run.emb"), 1)
    with pynexolt.open(tmp_path / "run.emb") as rf, pytest.raises(ValueError):
        rf.follow(poll=poll, timeout=timeout)


def test_follow_of_a_set_nobody_writes_ends_at_its_timeout(tmp_path):
    _finished_set(str(tmp_path / "run.emb"), 3)
    with pynexolt.open(tmp_path / "run.emb") as rf:
        assert list(rf.follow(poll=0.01, timeout=0.05)) == []
        assert list(rf.follow(timeout=0)) == []


def test_follow_command_prints_each_new_record_keeps_the_plot_and_ends_on_ctrl_c(writer, tmp_path):
    pytest.importorskip("matplotlib")
    records = 5
    w = writer(records, pause=0.05)
    png = tmp_path / "level.png"
    # Element 6 holds the point: the third column of the second row.
    cli = subprocess.Popen([sys.executable, "-m", "pynexolt", "follow", w.path, "--item", "water_level",
                            "--at", str(X0 + 625), str(Y0 + 375), "--plot", str(png), "--poll", "0.01"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=dict(os.environ, MPLBACKEND="Agg"))
    try:
        while not cli.stderr.readline().startswith("following"):  # the element found, then the start
            assert cli.poll() is None, cli.stderr.read()
        w.go()
        lines = [cli.stdout.readline() for _ in range(records)]
        cli.send_signal(signal.SIGINT)
        out, err = cli.communicate(timeout=30)
    finally:
        if cli.poll() is None:
            cli.kill()
    assert cli.returncode == 0, err
    assert lines == [f"{np.datetime64('2024-06-01T00:00:00') + np.timedelta64(600 * t, 's')}  {6 + 1000 * t}.0 m\n"
                     for t in range(records)]
    assert out == ""
    assert err.strip().splitlines() == [f"stopped following {w.path} after {records} new records"]
    # The PNG shows the last record before its line is printed.
    image = pytest.importorskip("matplotlib.image").imread(png)
    assert image.shape[:2] == (500, 800)
    assert not [p for p in os.listdir(tmp_path) if "nxtmp" in p], "no temporary left beside the PNG"


def test_xarray_sees_new_records_on_reopening_through_its_kept_handles(tmp_path):
    xr = pytest.importorskip("xarray")
    from pynexolt.xarray_backend import PynexoltBackendEntrypoint as engine
    path = str(tmp_path / "run.emb")
    xs, ys = np.meshgrid(np.arange(3) * 250.0 + X0, np.arange(2) * 250.0 + Y0)
    mesh = {"node_x": xs.ravel(), "node_y": ys.ravel(), "elements": [[0, 1, 4, 3], [1, 2, 5, 4]]}
    out = pynexolt.create(path, mesh=mesh, items=[("water_level", "2-D")], start_time="2024-06-01",
                          timestep=600, dz=[2.0], bathymetry=[5.0, 5.0], max_timesteps_per_file=2, atomic=False)
    try:
        for t in range(3):  # the third record starts run^1.emb: later ones leave run.emb as it is
            out.write_item([t, t + 0.5])
        first = xr.open_dataset(path, engine=engine, cache=False)
        with ThreadPoolExecutor(max_workers=1) as worker:  # one thread, which keeps its handle
            np.testing.assert_array_equal(worker.submit(lambda: first.water_level.values[:, 1]).result(),
                                          [0.5, 1.5, 2.5])
            stamp = os.stat(path).st_mtime_ns
            out.write_item([3, 3.5])
            assert os.stat(path).st_mtime_ns == stamp
            again = xr.open_dataset(path, engine=engine, cache=False)
            assert again.sizes["time"] == 4 and first.sizes["time"] == 3
            np.testing.assert_array_equal(again.water_level.values[:, 0], [0, 1, 2, 3])
            np.testing.assert_array_equal(first.water_level.values[:, 1], [0.5, 1.5, 2.5])
            # The worker's handle, kept from the first opening, reads the new record too.
            np.testing.assert_array_equal(worker.submit(lambda: again.water_level.isel(time=-1).values).result(),
                                          [3, 3.5])
        np.testing.assert_array_equal(again.time.values[-1], np.datetime64("2024-06-01T00:30:00", "ns"))
        first.close()
        again.close()
    finally:
        out.close()
