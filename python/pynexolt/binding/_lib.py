"""Loading of ``libpyNexolt.so`` and the one declaration of its C ABI.

Everything that touches ctypes lives here. Every export is declared once in
``_SIGNATURES``; every call goes through :func:`_check`, which turns a failure
on the library's thread-local error channel into the :class:`NexoltError`
subclass of its error code (see :mod:`pynexolt.errors`).
"""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from ctypes import POINTER, c_char_p, c_double, c_float, c_int32, c_int64, c_void_p
from pathlib import Path
from typing import Any

import numpy as np

from . import errors
from ._version import __version__

__all__ = ["HeaderInit", "lib", "library_path", "ptr"]

# Flag of readItemBlock and readItemBlockRange.
READ_MISSING_AS_NAN = 1

# Flags of nxResultFileOpen.
OPEN_STRICT = 1
OPEN_EXISTING = 2

i32p = POINTER(c_int32)
_f64p = POINTER(c_double)
_f32p = POINTER(c_float)


class HeaderInit(ctypes.Structure):
    """The 80-byte ``headerInit`` record of ``pyNexolt.h``."""

    _fields_ = [
        ("nElems", c_int32),
        ("nNodes", c_int32),
        ("nFaces", c_int32),
        ("nNodeFaces", c_int32),
        ("projection", c_char_p),
        ("nLayers", c_int32),
        ("nCells", c_int32),
        ("startTime", c_int64),
        ("timestep", c_double),
        ("nTimesteps", c_int32),
        ("nItems", c_int32),
        ("nElemFaces", c_int32),
        ("padding", c_int32),
        ("topDepth", c_double),
        ("nBnds", c_int32),
        ("nBndFaces", c_int32),
    ]


assert ctypes.sizeof(HeaderInit) == 80, "headerInit must be 80 bytes"
assert HeaderInit.startTime.offset == 32 and HeaderInit.topDepth.offset == 64

_hdrp = POINTER(HeaderInit)

# name: (restype, argtypes). The one table of the ABI.
_SIGNATURES: dict[str, tuple[Any, list[Any]]] = {
    "nxVersion": (c_char_p, []),
    # handle lifecycle
    "nxResultFileWrapper": (c_void_p, [c_char_p]),
    "delNxResultFileWrapper": (None, [c_void_p]),
    "testStringArr": (None, [c_void_p]),
    "nxResultFileOpen": (c_void_p, [c_char_p, c_int32]),
    "nxResultFileWarnings": (c_char_p, [c_void_p]),
    "nxResultFileRefresh": (c_int32, [c_void_p]),
    "nxResultFileOpenSource": (c_void_p, [c_char_p, c_void_p, c_int32]),
    # header and mesh
    "getHeaderInit": (_hdrp, [c_void_p]),
    "delHeaderInit": (None, [_hdrp]),
    "popHeader": (None, [c_void_p, _f64p, _f64p, _f64p, _f64p, i32p, _f64p, _f64p,
                         i32p, i32p, _f64p, _f64p, i32p, _f64p, i32p, i32p,
                         i32p, _f64p]),
    "verticalFaces": (None, [c_void_p, i32p, i32p, i32p]),
    "elemInfo": (None, [c_void_p, i32p, i32p, _f64p]),
    "nodeInfo": (None, [c_void_p, i32p, i32p, i32p, i32p]),
    "bndInfo": (None, [c_void_p, i32p, i32p, i32p]),
    "itemName": (c_char_p, [c_void_p, c_int32]),
    "findItem": (c_int32, [c_void_p, c_char_p]),
    "totalTimesteps": (c_int32, [c_void_p]),
    # data reads
    "readItemData": (c_int32, [c_void_p, c_int32, c_int32, _f64p]),
    "readItemDataElems": (c_int32, [c_void_p, c_int32, c_int32, i32p, c_int32, _f64p]),
    "readItemBlock": (c_int32, [c_void_p, c_int32, c_int32, c_int32, c_int32, _f64p]),
    "readItemBlockRange": (c_int32, [c_void_p, c_int32, c_int32, c_int32, c_int32, c_int32, c_int32, _f64p]),
    "readTimeseries": (None, [c_void_p, c_int32, c_int32, c_int32, _f64p, c_int32, c_int32]),
    "readTimeSeriesProfile": (None, [c_void_p, c_int32, c_int32, _f64p, c_int32, c_int32]),
    "readLayer": (None, [c_void_p, c_int32, c_int32, c_int32, _f64p]),
    "readDepthAverage": (c_int32, [c_void_p, c_int32, c_int32, c_int32, _f64p]),
    "accumulateRecord": (c_int32, [c_void_p, c_int32, c_int32, _f64p, _f64p, _f64p, _f64p, _f64p, i32p]),
    "readProfile": (c_int32, [c_void_p, c_int32, c_int32, c_int32, _f64p]),
    "itemDataPlace": (c_int32, [c_void_p, c_int32, c_int32, POINTER(c_int64), i32p]),
    # writing
    "writeNXFile": (c_void_p, [_hdrp, c_char_p, _f64p, _f64p, _f64p, _f64p, i32p, i32p,
                               i32p, _f64p, _f64p, i32p, c_char_p]),
    "writeNXFileProj": (c_void_p, [_hdrp, c_char_p, _f64p, _f64p, _f64p, _f64p, i32p,
                                   i32p, i32p, _f64p, _f64p, i32p, c_char_p, c_char_p]),
    "setMaxTimestepsPerFile": (c_int32, [c_void_p, c_int32]),
    "writeNXData": (c_int32, [c_void_p, _f64p, c_int32]),
    "writeNXDataClose": (c_int32, [c_void_p]),
    # spatial queries
    "pointElem": (c_int32, [c_void_p, c_double, c_double]),
    "pointElemNearest": (c_int32, [c_void_p, c_double, c_double, c_int32]),
    "pointElemMany": (c_int32, [c_void_p, c_int32, _f64p, _f64p, i32p]),
    "pointElemNearestMany": (c_int32, [c_void_p, c_int32, _f64p, _f64p, c_int32, i32p]),
    "setThreads": (c_int32, [c_int32]),
    "circumferenceNodes": (i32p, [c_void_p, i32p]),
    "circumferenceNodesFree": (None, [c_void_p, i32p]),
    "boundaryRings": (c_int32, [c_void_p, i32p, POINTER(i32p), POINTER(i32p), POINTER(i32p)]),
    "boundaryRingsFree": (None, [c_void_p, i32p, i32p, i32p]),
    "sectionIntersecInit": (c_int32, [c_void_p, c_int32, _f64p, _f64p]),
    "ise2VMesh": (c_void_p, [c_void_p, c_int32, i32p, _f64p]),
    "sectionPieces": (c_int32, [c_void_p, c_int32, i32p, _f64p]),
    # reads in the file's float32, layers gathered in one pass
    "readItemBlockRangeFloat": (c_int32, [c_void_p, c_int32, c_int32, c_int32, c_int32, c_int32, c_int32, _f32p]),
    "readLayerBlock": (c_int32, [c_void_p] + [c_int32] * 8 + [_f64p]),
    "readLayerBlockFloat": (c_int32, [c_void_p] + [c_int32] * 8 + [_f32p]),
}

# Every export of the library: the error channel (bound in _Library) and the table above.
# The header and src/api/exports.map list the same names (python/tests/test_export_lists.py).
EXPORTS = ("nxLastError", "nxLastErrorCode", "nxLastErrno") + tuple(_SIGNATURES)


def _candidates() -> list[Path]:
    here = Path(__file__).resolve().parents[1]  # the package's folder, where a wheel puts the library
    # An editable install may keep the built library apart from the sources.
    package = sys.modules.get("pynexolt")
    folders = [here] + [Path(p) for p in getattr(package, "__path__", []) if Path(p) != here]
    found = [lib for folder in folders
             for lib in sorted(folder.glob("libpyNexolt.so*"), key=lambda p: len(p.name))]
    return found + [here.parents[1] / "build" / "libpyNexolt.so"]


def library_path() -> Path:
    """The library that the package loads.

    ``PYNEXOLT_LIBRARY`` names it when set; otherwise the copy installed inside
    the package, otherwise the development build ``build/libpyNexolt.so`` of
    the source tree.
    """
    env = os.environ.get("PYNEXOLT_LIBRARY")
    if env:
        path = Path(env)
        if not path.is_file():
            raise OSError(f"PYNEXOLT_LIBRARY names {env!r}, which is not a file")
        return path
    for path in _candidates():
        if path.is_file():
            return path
    raise OSError(
        "libpyNexolt.so not found: install the package with 'pip install .', build it "
        "into build/ with CMake, or set PYNEXOLT_LIBRARY to its path"
    )


class _Library:
    """The loaded library: one attribute per export, each checked after the call."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self._dll = ctypes.CDLL(str(path))
        self._check_release()
        last = self._dll.nxLastError
        last.restype = c_char_p
        last.argtypes = []
        self._last_error = last
        self._last_code = self._dll.nxLastErrorCode
        self._last_code.restype = c_int32
        self._last_code.argtypes = []
        self._last_errno = self._dll.nxLastErrno
        self._last_errno.restype = c_int32
        self._last_errno.argtypes = []
        for name, (restype, argtypes) in _SIGNATURES.items():
            func = getattr(self._dll, name)
            func.restype = restype
            func.argtypes = argtypes
            func.errcheck = self._check
            setattr(self, name, func)

    def _check_release(self) -> None:
        """Refuses a library of another release than the package: the ABI tables
        of the two would not agree."""
        try:
            query = self._dll.nxVersion
        except AttributeError:
            release = "of an older release (it has no nxVersion export)"
        else:
            query.restype, query.argtypes = c_char_p, []
            release = query().decode("utf-8", "replace")
        if release != __version__:
            raise OSError(f"{self.path} is libpyNexolt {release}, but the package is pynexolt "
                          f"{__version__}: build the library of the same release (make build), or "
                          "point PYNEXOLT_LIBRARY at one")

    def _check(self, result: Any, func: Any, args: Any) -> Any:
        # Runs on the calling thread, so it reads that thread's slot.
        code = self._last_code()
        if code != errors.NONE:
            message = self._last_error()
            text = "" if message is None else message.decode("utf-8", "replace")
            raise errors.from_code(text, code, self._last_errno())
        return result

    def last_error(self) -> str | None:
        """The message of this thread's last failed call, or None."""
        message = self._last_error()
        return None if message is None else message.decode("utf-8", "replace")


_loaded: _Library | None = None
_lock = threading.Lock()


def lib() -> Any:
    """The loaded library (loaded on first use)."""
    global _loaded
    if _loaded is None:
        with _lock:
            if _loaded is None:
                _loaded = _Library(library_path())
    return _loaded

    return True


_CTYPE: dict[np.dtype[Any], type[c_double] | type[c_float] | type[c_int32]] = {
    np.dtype(np.float64): c_double, np.dtype(np.float32): c_float, np.dtype(np.int32): c_int32}


def ptr(array: np.ndarray) -> Any:
    """A typed pointer to the data of a C-contiguous float64, float32 or int32 array."""
    ctype = _CTYPE.get(array.dtype)
    if ctype is None or not array.flags.c_contiguous:
        raise TypeError(f"internal: expected a contiguous float64/float32/int32 array, got {array.dtype}")
    return array.ctypes.data_as(POINTER(ctype))
