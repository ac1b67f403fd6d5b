"""What a failed write of an output was: the system's reason when the disk is
full, the file would be too large or a quota is used up.

Backends do not always pass the reason on (netCDF-C says "NetCDF: HDF error",
GDAL's SQLite driver "no such table"), so when the exception's chain holds no
OSError of that kind the system is asked again, by writing a few MiB where the
output was being written."""
from __future__ import annotations

import errno
import os
from typing import Any, Optional

__all__ = ["DiskError", "DISK_ERRNOS", "disk_reason", "disk_error", "as_disk_error"]

DISK_ERRNOS = (errno.ENOSPC, errno.EFBIG, errno.EDQUOT)
_PROBE_BYTES = 8 << 20  # enough to cross the block the failed write wanted


class DiskError(OSError):
    """An output could not be written: the disk is full, the file would be too
    large, or a quota is used up. ``errno`` and ``strerror`` give the system's
    reason and ``filename`` the target."""

    def __str__(self) -> str:
        return f"could not write {self.filename!r}: {self.strerror}"


def disk_reason(probe: str) -> Optional[OSError]:
    """Why writing fails where ``probe`` lies, asked of the system by writing
    there: appended to ``probe`` when it is a file, else written as a new file
    of that name and removed. An OSError with the errno of a full disk, a file
    too large or a used-up quota, or None when the write succeeds."""
    created = not os.path.lexists(probe)
    try:
        fd = os.open(probe, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    except OSError as err:
        return err if err.errno in DISK_ERRNOS else None
    try:
        left, block = _PROBE_BYTES, bytes(1 << 16)
        while left > 0:
            left -= os.write(fd, block[:left])
        os.fsync(fd)
    except OSError as err:
        return err if err.errno in DISK_ERRNOS else None
    finally:
        os.close(fd)
        if created:
            os.unlink(probe)
    return None


def disk_error(err: BaseException, target: str, probe: str) -> Optional[DiskError]:
    """``err`` as the DiskError it is, when it or a probe write at ``probe``
    (see :func:`disk_reason`) shows a full disk (ENOSPC), a file too large
    (EFBIG) or a used-up quota (EDQUOT)."""
    found: Any = err
    while found is not None and not (isinstance(found, OSError) and found.errno in DISK_ERRNOS):
        found = found.__cause__ or found.__context__
    reason = found if found is not None else disk_reason(probe)
    if reason is None or reason.errno is None:
        return None
    return DiskError(reason.errno, os.strerror(reason.errno), target)


# failures of the caller's arguments, never of the disk
_NOT_WRITES = (ValueError, TypeError, KeyError, IndexError, AttributeError, NotImplementedError)


def as_disk_error(err: BaseException, target: str, probe: str) -> Optional[DiskError]:
    """:func:`disk_error` for a failure while writing; None for interruptions,
    refused arguments and errors that are DiskErrors already."""
    if not isinstance(err, Exception) or isinstance(err, _NOT_WRITES) and not isinstance(err, OSError):
        return None
    if isinstance(err, DiskError):
        return None
    return disk_error(err, target, probe)
