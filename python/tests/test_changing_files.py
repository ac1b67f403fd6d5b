"""The package's reads and its xarray backend on a set whose middle file is cut
or rewritten while a child process reads it on several threads: each read
gives the stored values or raises a clear error (DamagedFileError, or an
IOFailure naming the file), and the child lives (a read that faulted would end
it by SIGBUS)."""
from __future__ import annotations

import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("xarray")

import pynexolt  # noqa: E402
from conftest import square_mesh  # noqa: E402

N_T, PER_FILE = 12, 4
CHILD = Path(__file__).with_name("changing_reader.py")


def write_set(path, salt):
    """Records of 1600 + 4800 values (25 KB: gathered value by value), the value k of
    item i at timestep t being t * 4096 + i * 1024 + k % 1024 (+ salt)."""
    mesh = square_mesh(40, 40)
    with pynexolt.create(path, mesh=mesh, items=[("eta", "2-D"), ("temp", "3-D")], start_time="2024-01-01",
                         timestep=600.0, dz=[1.0, 1.0, 1.0], bathymetry=np.full(1600, 5.0),
                         max_timesteps_per_file=PER_FILE) as w:
        for t in range(N_T):
            w.write_record([t * 4096.0 + np.arange(w.n_elements) % 1024 + salt,
                            t * 4096.0 + 1024 + np.arange(w.n_cells) % 1024 + salt])
    return Path(str(path).replace("run.emb", "run^1.emb")).read_bytes()


def write_at(path, data, truncate=False):
    fd = os.open(path, os.O_WRONLY | (os.O_TRUNC if truncate else 0))
    try:
        os.pwrite(fd, data, 0)
    finally:
        os.close(fd)


FAULTS = {  # (do it, some reads cannot but fail)
    "cut to zero": (lambda f, old, new: os.truncate(f, 0), True),
    "cut to half": (lambda f, old, new: os.truncate(f, len(old) // 2), True),
    "rewritten in place with other values": (lambda f, old, new: write_at(f, new), False),
    "rewritten shorter": (lambda f, old, new: write_at(f, new[:len(new) * 2 // 3], truncate=True), True),
}


@pytest.mark.parametrize("fault", list(FAULTS))
def test_reads_of_a_file_cut_or_rewritten_under_threads_fail_clearly_or_read_the_file(tmp_path, fault):
    base = tmp_path / "run.emb"
    old = write_set(base, 0.0)
    (tmp_path / "other").mkdir()
    new = write_set(tmp_path / "other" / "run.emb", 0.5)
    middle = tmp_path / "run^1.emb"
    do, must_fail = FAULTS[fault]
    child = subprocess.Popen([sys.executable, str(CHILD), str(base), str(tmp_path)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        rng = random.Random(3)
        for _ in range(150):  # done and undone while the child reads
            time.sleep(rng.uniform(0.0005, 0.003))
            do(middle, old, new)
            time.sleep(rng.uniform(0.0005, 0.003))
            write_at(middle, old)
        do(middle, old, new)
        time.sleep(0.2)
        out, _ = child.communicate("stop\n", timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, f"the reading process ended with {child.returncode}"
    report = json.loads(out.splitlines()[-1])
    assert report["wrong"] == []
    for path, counts in report["counts"].items():
        assert counts.get("wrong", 0) == 0, path
        assert sum(counts.values()) > 0, path
    assert sum(c.get("right", 0) for c in report["counts"].values()) > 0
    failed = sum(c.get("failed", 0) for c in report["counts"].values())
    assert failed > 0 or not must_fail
