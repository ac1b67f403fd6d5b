"""The C ABI as the host sees it: handles, the error channel, NULL arguments."""
from __future__ import annotations

import ctypes
import os
import subprocess
import sys
import threading

import pytest

import pynexolt
from pynexolt import _lib
from conftest import needs


def test_handle_on_missing_file(lib, tmp_path):
    name = tmp_path / "absent.emb"
    h = lib.nxResultFileWrapper(os.fsencode(name))
    try:
        assert h
        rec = lib.getHeaderInit(h)
        r = rec.contents
        counts = [r.nElems, r.nNodes, r.nFaces, r.nNodeFaces, r.nLayers, r.nCells, r.nTimesteps,
                  r.nItems, r.nElemFaces, r.nBnds, r.nBndFaces, r.padding]
        assert counts == [0] * len(counts)
        assert (r.timestep, r.startTime, r.topDepth) == (-1.0, 0, 0.0)
        assert r.projection == b"UTM32"
        lib.delHeaderInit(rec)
        assert lib.findItem(h, b"anything") == -1
        assert not name.exists()
    finally:
        lib.delNxResultFileWrapper(h)


@needs("readItemData")
def test_missing_file_has_undetermined_format(lib, tmp_path):
    h = lib.nxResultFileWrapper(os.fsencode(tmp_path / "absent.emb"))
    try:
        out = (ctypes.c_double * 1)()
        with pytest.raises(pynexolt.NexoltError, match=r"^nxResultFile::readItemData undefined format\.$"):
            lib.readItemData(h, 0, 0, out)
    finally:
        lib.delNxResultFileWrapper(h)


def test_unknown_extension(lib, tmp_path):
    existing = tmp_path / "x.dat"
    existing.write_bytes(b"not a result file")
    with pytest.raises(pynexolt.NexoltError) as err:
        lib.nxResultFileWrapper(os.fsencode(existing))
    assert err.value.message == "str2fileFmtEnum: invalid format definition (DAT)."
    # the package says what it reads, keeping the library's text as the detail
    with pytest.raises(pynexolt.NexoltError, match=r"^unsupported extension '\.dat'") as err:
        pynexolt.open(existing)
    assert err.value.detail == "str2fileFmtEnum: invalid format definition (DAT)."
    with pytest.raises(FileNotFoundError):
        pynexolt.open(tmp_path / "y.dat")
    h = lib.nxResultFileWrapper(os.fsencode(tmp_path / "y.dat"))
    assert h
    lib.delNxResultFileWrapper(h)


def _unchecked(lib, name):
    """The export without the package's error check, to look at the slot itself."""
    func = lib._dll[name]
    func.restype, func.argtypes = _lib._SIGNATURES[name]
    return func


def test_error_channel_is_cleared_by_next_success(lib, tmp_path):
    bad = tmp_path / "x.dat"
    bad.write_text("x")
    assert _unchecked(lib, "nxResultFileWrapper")(os.fsencode(bad)) is None  # NULL
    assert lib.last_error() == "str2fileFmtEnum: invalid format definition (DAT)."
    assert lib.last_error() is not None  # reading the slot does not clear it
    _unchecked(lib, "testStringArr")(None)
    assert lib.last_error() is None


def test_errors_of_two_threads_do_not_mix(lib, tmp_path):
    names = {}
    for ext in ("dat", "xyz"):
        p = tmp_path / f"f.{ext}"
        p.write_text("x")
        names[ext.upper()] = os.fsencode(p)
    raw_open = _unchecked(lib, "nxResultFileWrapper")
    barrier = threading.Barrier(2)
    seen: dict[str, list] = {k: [] for k in names}

    def worker(ext: str) -> None:
        for _ in range(200):
            raw_open(names[ext])
            barrier.wait()  # the other thread has failed too before we read our slot
            seen[ext].append(lib.last_error())
            barrier.wait()

    threads = [threading.Thread(target=worker, args=(ext,)) for ext in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for ext, messages in seen.items():
        assert set(messages) == {f"str2fileFmtEnum: invalid format definition ({ext})."}


def test_null_arguments_that_do_nothing(lib):
    lib.delNxResultFileWrapper(None)
    lib.delHeaderInit(None)
    lib.testStringArr(None)
    assert lib.last_error() is None


_HANDLE_EXPORTS = [name for name, (_, args) in _lib._SIGNATURES.items()
                   if args and args[0] is ctypes.c_void_p
                   and name not in ("delNxResultFileWrapper", "testStringArr", "circumferenceNodesFree",
                                    "boundaryRingsFree")]


@pytest.mark.parametrize("name", _HANDLE_EXPORTS)
def test_null_handle_is_refused(lib, name):
    if not _lib.available(name):
        pytest.skip(f"library lacks {name}")
    func = getattr(lib, name)
    args = [0 if t in (ctypes.c_int32, ctypes.c_double) else None for t in func.argtypes]
    with pytest.raises(pynexolt.NexoltError) as err:
        func(*args)
    assert name in err.value.message


def test_null_file_name_is_refused(lib):
    with pytest.raises(pynexolt.NexoltError, match="nxResultFileWrapper"):
        lib.nxResultFileWrapper(None)


def test_library_variable_naming_nothing_fails_clearly(tmp_path):
    env = dict(os.environ, PYNEXOLT_LIBRARY=str(tmp_path / "nope.so"))
    code = "import pynexolt\ntry:\n    pynexolt.open(__file__)\nexcept OSError as e:\n    print(e)\n"
    script = tmp_path / "probe.py"
    script.write_text(code)
    out = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True)
    assert "PYNEXOLT_LIBRARY names" in out.stdout, out.stderr
