"""The package's error types.

Every failure of the library is raised as a subclass of
:class:`~pynexolt.NexoltError` chosen by the library's error code (never by
its message), and most also derive from the built-in exception a Python user
would expect:

=====================  ==========================================  ============================
library code           raised                                      also an instance of
=====================  ==========================================  ============================
missing file           :class:`~pynexolt.MissingFileError`         FileNotFoundError
I/O error (errno)      an :class:`~pynexolt.IOFailure` subclass    the OSError subclass of the
                                                                   errno (PermissionError,
                                                                   IsADirectoryError, ...)
damaged file           :class:`~pynexolt.DamagedFileError`         -
argument out of range  :class:`~pynexolt.OutOfRangeError`          IndexError and ValueError
unsupported format     :class:`~pynexolt.UnsupportedFormatError`   ValueError
misuse of a handle     :class:`~pynexolt.HandleMisuseError`        -
out of memory          :class:`~pynexolt.NexoltMemoryError`        MemoryError
internal               :class:`~pynexolt.NexoltError`              RuntimeError
=====================  ==========================================  ============================

An argument out of range is both an IndexError (an item, timestep, element or
layer number outside its range) and a ValueError (a count or a range that
cannot be), since the library's code does not tell them apart: catch either.
``str(err)`` is the library's message; ``err.code`` its code, and I/O errors
carry ``errno`` and ``strerror`` as OSError does (and ``filename`` where the
package opened the file by name). Where the package says in its own words
why a name is refused (an extension it does not read or write), the library's
message is kept in ``err.detail``.
"""
from __future__ import annotations

import errno as _errno
import os

# The library's codes (NX_ERR_* in pyNexolt.h).
NONE, MISSING_FILE, IO, DAMAGED_FILE, OUT_OF_RANGE, UNSUPPORTED_FORMAT, HANDLE_MISUSE, \
    OUT_OF_MEMORY, INTERNAL = range(9)


class NexoltError(RuntimeError):
    """A call into libpyNexolt failed; ``message`` is the library's own text."""

    code = INTERNAL

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message

    def __str__(self) -> str:
        # The library's text, also where OSError would format errno and strerror.
        return self.message


class MissingFileError(NexoltError, FileNotFoundError):
    """The file does not exist."""

    code = MISSING_FILE

    def __init__(self, message: str, filename: str | None = None) -> None:
        super().__init__(message)
        self.errno = _errno.ENOENT
        self.strerror = os.strerror(_errno.ENOENT)
        self.filename = filename


class IOFailure(NexoltError, OSError):
    """The system refused a file operation; ``errno`` holds the reason."""

    code = IO


class DamagedFileError(NexoltError):
    """A file's contents are inconsistent or cut short."""

    code = DAMAGED_FILE


class OutOfRangeError(NexoltError, IndexError, ValueError):
    """An item, timestep, element, layer or count is outside its range."""

    code = OUT_OF_RANGE


class UnsupportedFormatError(NexoltError, ValueError):
    """A format or variant the library does not read or write."""

    code = UNSUPPORTED_FORMAT


class HandleMisuseError(NexoltError):
    """A NULL, closed or foreign handle or array reached the library."""

    code = HANDLE_MISUSE


class NexoltMemoryError(NexoltError, MemoryError):
    """The library ran out of memory."""

    code = OUT_OF_MEMORY


_BY_CODE: dict[int, type[NexoltError]] = {
    MISSING_FILE: MissingFileError, DAMAGED_FILE: DamagedFileError, OUT_OF_RANGE: OutOfRangeError,
    UNSUPPORTED_FORMAT: UnsupportedFormatError, HANDLE_MISUSE: HandleMisuseError,
    OUT_OF_MEMORY: NexoltMemoryError,
}
_IO_CLASSES: dict[type[OSError], type[IOFailure]] = {OSError: IOFailure}


def _io_class(errnum: int) -> type[IOFailure]:
    """IOFailure combined with the OSError subclass Python itself picks for errnum."""
    base = type(OSError(errnum, "")) if errnum else OSError
    cls = _IO_CLASSES.get(base)
    if cls is None:
        cls = type(f"IOFailure{base.__name__}", (IOFailure, base),
                   {"__module__": __name__, "__doc__": f"An I/O failure that is a {base.__name__}."})
        _IO_CLASSES[base] = cls
    return cls


def refusal(text: str, detail: str | None, kind: type[NexoltError] = UnsupportedFormatError) -> NexoltError:
    """A refused open or create: ``text`` says what to do, ``detail`` is the
    library's own message (None when the library was not asked)."""
    err = kind(text)
    err.detail = detail  # type: ignore[attr-defined]
    return err


def extension_refusal(name: str, detail: str | None, does: str, formats: str, hint: str = "") -> NexoltError:
    """The refusal of a name whose extension is missing or not among ``formats``,
    saying what pynexolt ``does`` ("reads", "writes") with which."""
    ext = os.path.splitext(os.path.basename(name))[1]
    if not ext:
        return refusal(f"{name!r} has no extension, so its format is unknown: pynexolt {does} {formats}", detail)
    return refusal(f"unsupported extension {ext!r} of {name!r}: pynexolt {does} {formats}{hint}", detail)


def from_code(message: str, code: int, errnum: int = 0) -> NexoltError:
    """The exception for a failure the library reported with ``code``."""
    if code == IO:
        err = _io_class(errnum)(message)
        err.errno = errnum or None
        err.strerror = os.strerror(errnum) if errnum else None
        return err
    return _BY_CODE.get(code, NexoltError)(message)
