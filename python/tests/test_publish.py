"""Every output is published whole or not at all.

Each format is written by a child process that is killed (SIGKILL) or
interrupted (SIGINT) part-way, or runs into a file-size limit (RLIMIT_FSIZE,
SIGXFSZ ignored, so writes fail with EFBIG as on a full disk). Over an older
output of that name: it must stay byte for byte, nothing partial may appear
under the name, the CLI must say what happened in one line, and the next run
must remove what the killed process left while leaving a live process's
temporaries alone. The part-way moment comes from wrapping, in the child, a
function the writing path calls (a record write, a block read, a file write)."""
from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pynexolt
from pynexolt import cli

from conftest import square_mesh

STEP = 900.0


def _write_run(path, n_timesteps: int, offset: float) -> None:
    mesh = square_mesh(4, 3, size=100.0)
    mesh["node_x"] = mesh["node_x"] + 612345.0  # UTM scale
    mesh["node_y"] = mesh["node_y"] + 5812345.0
    bathymetry = np.linspace(2.0, 9.0, 12)
    with pynexolt.create(path, mesh=mesh, items=[("eta", "2-D"), ("salt", "3-D")],
                         start_time=np.datetime64("2024-06-01T00:00:00"), timestep=STEP, dz=[2.0, 2.0, 2.0],
                         bathymetry=bathymetry, projection="UTM-32") as w:
        for t in range(n_timesteps):
            w.write_record(offset + t + np.arange(12) / 100.0,
                           offset + 10.0 * t + np.arange(w.items[1].length, dtype=float))


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """The run that is written ('src.emb', 6 timesteps) and an older, longer one
    ('old.emb', 8 timesteps, other values) whose output is there before."""
    folder = tmp_path_factory.mktemp("runs")
    _write_run(folder / "src.emb", 6, 0.0)
    _write_run(folder / "old.emb", 8, 500.0)
    return folder


_TO_FILE = """
with pynexolt.open(SRC) as rf:
    x0, x1, y0, y1 = rf.mesh.node_x.min(), rf.mesh.node_x.max(), rf.mesh.node_y.min(), rf.mesh.node_y.max()
    rf.select(polygon=[(x0, y0), (x1, y0), (x1, y1), (x0, y1)]).to_file(TARGET, progress=False)
"""
_SET = """
with pynexolt.open(SRC) as rf, rf.create_like(TARGET, max_timesteps_per_file=2) as w:
    for t in range(rf.n_timesteps):
        w.write_record([rf.read(i, t) for i in rf.items])
"""
WRITE_RECORD = "pynexolt.writer:Writer.write_record"

# name, target, the command (CLI arguments after the source, or API code), the
# function whose n-th call is the moment of the signal
CASES = [
    ("emb", "out.emb", ["convert", "{src}", "{target}"], WRITE_RECORD, 3),
    ("emt", "out.emt", ["convert", "{src}", "{target}"], WRITE_RECORD, 3),
    ("emf", "out.emf", ["convert", "{src}", "{target}", "--items", "salt"], WRITE_RECORD, 3),
    ("nc", "out.nc", ["convert", "{src}", "{target}"], "pynexolt.results:ResultFile.read_block", 2),
    ("nc one layer", "out.nc", ["convert", "{src}", "{target}", "--layer", "surface"],
     "pynexolt.results:ResultFile.layer", 3),
    ("zarr", "out.zarr", ["convert", "{src}", "{target}"], "pynexolt.zarr_export:_write_block", 1),
    ("pvd", "out.pvd", ["convert", "{src}", "{target}"], "meshio:write", 3),
    ("pvd surface", "out.pvd", ["convert", "{src}", "{target}", "--surface"], "meshio:write", 3),
    ("gpkg", "out.gpkg", ["convert", "{src}", "{target}", "--item", "salt"], "geopandas:GeoDataFrame.to_file", 2),
    ("stats", "stats.emb", ["stats", "{src}", "{target}", "--how", "mean,max"], WRITE_RECORD, 1),
    ("csv", "out.csv", ["dump", "{src}", "--item", "eta", "--element", "3", "-o", "{target}"],
     "pynexolt.app.output:_cell", 4),
    ("to_file", "sub.emb", _TO_FILE, WRITE_RECORD, 3),
    ("set of files", "set.emb", _SET, WRITE_RECORD, 4),
]

_CHILD = """
import os, resource, signal, sys, importlib
import pynexolt
from pynexolt import cli

SRC, TARGET = {src!r}, {target!r}
module, _, path = {hook!r}.partition(":")
owner = importlib.import_module(module)
*outer, name = path.split(".")
for part in outer:
    owner = getattr(owner, part)
original, calls = getattr(owner, name), [0]

def hooked(*args, **kwargs):
    calls[0] += 1
    if calls[0] == {nth} and {sig} != 0:
        os.kill(os.getpid(), {sig})
    return original(*args, **kwargs)

setattr(owner, name, hooked)
if {limit}:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
"""


def _command(case, src, target):
    _, _, command, _, _ = case
    if isinstance(command, str):
        return command.replace("SRC", repr(str(src))).replace("TARGET", repr(target))
    argv = [a.format(src=src, target=target) for a in command]
    return f"sys.exit(cli.main({argv!r}))"


def _write_in_process(case, src, folder, monkeypatch):
    """The case's output of ``src`` in ``folder``, written by this process."""
    monkeypatch.chdir(folder)
    command = case[2]
    if isinstance(command, str):
        exec(compile(_command(case, src, case[1]), "<case>", "exec"), {"pynexolt": pynexolt})
    else:
        assert cli.main([a.format(src=src, target=case[1]) for a in command]) == 0


def _run(case, src, folder, sig=0, limit=0):
    name, target, _, hook, nth = case
    script = _CHILD.format(src=str(src), target=target, hook=hook, nth=nth, sig=int(sig), limit=int(limit))
    script += textwrap.dedent(_command(case, src, target))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", script], cwd=folder, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def _visible(folder) -> dict[str, bytes]:
    """Every file under ``folder`` that is not hidden, with its bytes."""
    found = {}
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for f in files:
            if not f.startswith("."):
                path = os.path.join(root, f)
                found[os.path.relpath(path, folder)] = open(path, "rb").read()
    return found


def _said(stderr: str) -> list[str]:
    """The lines of ``stderr`` but those of progress bars."""
    return [line for line in re.split(r"[\r\n]", stderr) if line.strip() and "%|" not in line]


def _hidden(folder) -> list[str]:
    return sorted(n for n in os.listdir(folder) if n.startswith("."))


def _largest_file(folder, names) -> int:
    sizes = [os.path.getsize(os.path.join(root, f)) for root, _, files in os.walk(folder)
             for f in files if any(os.path.relpath(os.path.join(root, f), folder).startswith(n) for n in names)]
    return max(sizes)


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_killed_interrupted_or_out_of_space_leaves_the_older_output(runs, tmp_path, case, monkeypatch):
    name, target = case[0], case[1]
    old = tmp_path / "old"
    old.mkdir()
    _write_in_process(case, runs / "old.emb", old, monkeypatch)
    before = _visible(old)
    assert before, "the older output was written"
    limit = _largest_file(old, [os.path.splitext(target)[0]]) // 2
    cli_case = isinstance(case[2], list)
    modes = ("kill", "interrupt", "full") + (("terminate",) if cli_case else ())
    folders = {mode: tmp_path / mode for mode in modes}
    for folder in folders.values():
        shutil.copytree(old, folder, symlinks=True)
    children = {"kill": _run(case, runs / "src.emb", folders["kill"], signal.SIGKILL),
                "interrupt": _run(case, runs / "src.emb", folders["interrupt"], signal.SIGINT),
                "full": _run(case, runs / "src.emb", folders["full"], limit=limit)}
    if cli_case:
        children["terminate"] = _run(case, runs / "src.emb", folders["terminate"], signal.SIGTERM)
    done = {mode: (p.wait(timeout=120), *p.communicate()) for mode, p in children.items()}

    for mode, folder in folders.items():
        assert _visible(folder) == before, f"{name}, {mode}: the older output changed"
    code, _, err = done["kill"]
    assert code == -signal.SIGKILL, err
    left = _hidden(folders["kill"])
    assert left and all(re.search(r"\.nxtmp-[0-9a-f]{8}-\d+-[0-9a-f]+", n) for n in left), left
    code, _, err = done["interrupt"]
    assert _hidden(folders["interrupt"]) == []
    if cli_case:
        assert (code, _said(err)) == (130, [f"interrupted; nothing written to {target}"])
        code, _, err = done["terminate"]
        assert (code, _said(err)) == (128 + signal.SIGTERM, [f"terminated; nothing written to {target}"])
        assert _hidden(folders["terminate"]) == []
    else:
        assert code != 0 and "KeyboardInterrupt" in err
    code, _, err = done["full"]
    assert _hidden(folders["full"]) == []
    assert code != 0
    if cli_case:
        said = _said(err)
        assert len(said) == 1 and said[0].startswith("pynexolt: error: ") and "File too large" in said[0], err
    else:
        assert "File too large" in err

    # The next run removes what the killed one left, but not a live process's temporaries.
    with subprocess.Popen(["sleep", "60"]) as sleeper:
        kill_pid = re.search(r"\.nxtmp-[0-9a-f]{8}-(\d+)-", left[0]).group(1)
        live = left[0].replace(f"-{kill_pid}-", f"-{sleeper.pid}-")
        (folders["kill"] / live).write_bytes(b"a live writer's")
        _write_in_process(case, runs / "src.emb", folders["kill"], monkeypatch)
        assert _hidden(folders["kill"]) == [live]
        sleeper.kill()
    new = tmp_path / "new"
    new.mkdir()
    _write_in_process(case, runs / "src.emb", new, monkeypatch)
    assert _comparable(folders["kill"], name, target) == _comparable(new, name, target)
    assert _comparable(new, name, target) != _comparable(old, name, target)


def _comparable(folder, name: str, target: str) -> object:
    """What two writes of the same data share: the values, read back with
    xarray or geopandas, for formats that stamp the time of writing; the
    names of the files for VTK; the bytes otherwise."""
    path = os.path.join(folder, target)
    if name.startswith(("nc", "zarr")):
        import xarray as xr

        with (xr.open_zarr(path) if name == "zarr" else xr.open_dataset(path)) as ds:
            return {k: np.nan_to_num(ds[k].values, nan=-1.0).tolist() for k in ("eta", "salt")}
    if name == "gpkg":
        import geopandas

        return geopandas.read_file(path, layer="elements")["salt"].tolist()
    if name.startswith("pvd"):
        return sorted(_visible(folder))
    return _visible(folder)


def test_set_appears_under_its_name_only_when_complete(runs, tmp_path):
    """A set is written under a hidden name; its base name appears when the writer
    closes, the continuation files of an older, longer set are gone then, and a
    writer left by an exception publishes nothing."""
    target = tmp_path / "run.emb"
    with pynexolt.open(runs / "old.emb") as rf:
        with rf.create_like(target, max_timesteps_per_file=2) as w:
            for t in range(rf.n_timesteps):
                w.write_record([rf.read(i, t) for i in rf.items])
                assert not target.exists() and len(_hidden(tmp_path)) >= 1
    assert {"run.emb", "run^1.emb", "run^2.emb", "run^3.emb"} <= set(os.listdir(tmp_path))
    assert _hidden(tmp_path) == []
    older = _visible(tmp_path)
    with pynexolt.open(runs / "src.emb") as rf:
        with pytest.raises(RuntimeError, match="stopped"):
            with rf.create_like(target, max_timesteps_per_file=2) as w:
                for t in range(4):
                    w.write_record([rf.read(i, t) for i in rf.items])
                raise RuntimeError("stopped")
        assert _visible(tmp_path) == older and _hidden(tmp_path) == []
        with rf.create_like(target, max_timesteps_per_file=4) as w:
            for t in range(rf.n_timesteps):
                w.write_record([rf.read(i, t) for i in rf.items])
    assert sorted(os.listdir(tmp_path)) == ["run.emb", "run^1.emb"]
    with pynexolt.open(target) as rf, pynexolt.open(runs / "src.emb") as src:
        assert rf.n_timesteps == 6
        np.testing.assert_array_equal(rf.read_block("salt"), src.read_block("salt"))


def test_collection_keeps_other_files_of_its_folder(runs, tmp_path, monkeypatch):
    """The .vtu folder is swapped whole; files that others put there stay."""
    monkeypatch.chdir(tmp_path)
    assert cli.main(["convert", str(runs / "old.emb"), "run.pvd", "--surface"]) == 0
    (tmp_path / "run" / "notes.txt").write_text("kept")
    (tmp_path / "run" / "figures").mkdir()
    (tmp_path / "run" / "figures" / "a.png").write_bytes(b"png")
    assert cli.main(["convert", str(runs / "src.emb"), "run.pvd", "--surface"]) == 0
    names = sorted(os.listdir(tmp_path / "run"))
    assert names == ["figures", "notes.txt"] + [f"run_{k:06d}.vtu" for k in range(6)]
    assert (tmp_path / "run" / "figures" / "a.png").read_bytes() == b"png"
    listed = re.findall(r'file="([^"]+)"', (tmp_path / "run.pvd").read_text())
    assert listed == [f"run/run_{k:06d}.vtu" for k in range(6)]
    assert _hidden(tmp_path) == []


@pytest.mark.parametrize("case", [c for c in CASES if c[0] in ("pvd", "set of files")], ids=["pvd", "set"])
def test_ctrl_c_while_an_output_is_put_in_place_lets_it_finish(runs, tmp_path, case, monkeypatch):
    """Ctrl-C waits for the renames of a publish: the output is put in place
    whole (the .vtu folder and its .pvd; every file of a set), then the command stops."""
    name, target = case[0], case[1]
    work = tmp_path / "work"
    work.mkdir()
    _write_in_process(case, runs / "old.emb", work, monkeypatch)
    hooked = (case[0], target, case[2], "os:replace", 1)
    child = _run(hooked, runs / "src.emb", work, signal.SIGINT)
    code, (_, err) = child.wait(timeout=120), child.communicate()
    if name == "pvd":
        assert (code, _said(err)) == (130, [f"interrupted; {target} was written whole"])
    else:
        assert code != 0 and "KeyboardInterrupt" in err
    assert _hidden(work) == []
    new = tmp_path / "new"
    new.mkdir()
    _write_in_process(case, runs / "src.emb", new, monkeypatch)
    assert sorted(_visible(work)) == sorted(_visible(new))
    if name != "pvd":
        assert _visible(work) == _visible(new)


_SMALL_DISK = """
import json, os, shutil, subprocess, sys
disk, old, room, argv = sys.argv[1], sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4])
work = os.path.join(disk, "work")
shutil.copytree(old, work, symlinks=True)
filler, filled = os.path.join(disk, "filler"), 0
with open(filler, "wb", buffering=0) as f:  # the disk full but for `room` bytes
    try:
        while True:
            filled += f.write(bytes(1 << 16))
    except OSError:
        pass
os.truncate(filler, max(0, filled - room))
run = subprocess.run([sys.executable, "-c", "import sys; from pynexolt import cli; sys.exit(cli.main(sys.argv[1:]))",
                      *argv], cwd=work, capture_output=True, text=True)
files = {}
for root, dirs, names in os.walk(work):
    dirs[:] = [d for d in dirs if not d.startswith(".")]
    for n in names:
        if not n.startswith("."):
                files[os.path.relpath(os.path.join(root, n), work)] = open(os.path.join(root, n), "rb").read().hex()
print(json.dumps({"code": run.returncode, "stderr": run.stderr, "files": files, "top": os.listdir(work)}))
"""


def _small_disk_works() -> bool:
    if not sys.platform.startswith("linux") or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /tmp"],
                           capture_output=True)
    return probe.returncode == 0


@pytest.mark.skipif(not _small_disk_works(), reason="no user and mount namespaces for a small tmpfs")
@pytest.mark.parametrize("case", [c for c in CASES if isinstance(c[2], list)],
                         ids=[c[0] for c in CASES if isinstance(c[2], list)])
def test_full_disk_names_its_reason_and_leaves_the_older_output(runs, tmp_path, case, monkeypatch):
    """A full disk (a small tmpfs, filled up but for half the older output's largest
    file) gives ENOSPC's "No space left on device" in one line, for every format."""
    import json

    name, target = case[0], case[1]
    old = tmp_path / "old"
    old.mkdir()
    _write_in_process(case, runs / "old.emb", old, monkeypatch)
    room = _largest_file(old, [os.path.splitext(target)[0]]) // 2
    argv = [a.format(src=runs / "src.emb", target=target) for a in case[2]]
    disk = tmp_path / "disk"
    disk.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o size=64m tmpfs "$1" && shift && exec "$@"',
                           "sh", str(disk), sys.executable, "-c", _SMALL_DISK, str(disk), str(old), str(room),
                           json.dumps(argv)], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    said = _said(report["stderr"])
    assert report["code"] == 1 and len(said) == 1, report["stderr"]
    assert said[0].startswith("pynexolt: error: ") and "No space left on device" in said[0], said
    before = {k: v.hex() for k, v in _visible(old).items()}
    assert report["files"] == before
    assert [n for n in report["top"] if n.startswith(".")] == [], "a temporary was left"


def test_a_writer_open_when_the_program_ends_publishes_nothing(runs, tmp_path):
    target = tmp_path / "run.emb"
    target.write_bytes(b"an older run")
    script = """
import sys, pynexolt
rf = pynexolt.open(sys.argv[1])
w = rf.create_like(sys.argv[2])
w.write_record([rf.read(i, 0) for i in rf.items])
"""  # no close: the program ends with the writer open
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script, str(runs / "src.emb"), str(target)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert target.read_bytes() == b"an older run"
    assert len(_hidden(tmp_path)) == 1  # the dead writer's, for the next output to remove
