"""Publishing an output: written under a hidden name beside the target, then
put in place by one rename when complete.

Every file and folder the package writes goes through :class:`Output`. Until
the rename the target keeps its earlier contents; a failure, Ctrl-C or a kill
leaves it as it was and nothing under its name. The hidden names carry a
marker, the host and the writing process's id
(``.out.nc.nxtmp-<host>-<pid>-<token>.nc``), so that the next output in that
folder removes what a process that no longer exists left behind, and leaves
the temporaries of live processes alone.

Kinds of output:

* ``file``: one file (NetCDF, GeoPackage, CSV, a grid);
* ``folder``: a folder (a Zarr store), swapped with an earlier one in one step;
* ``set``: a result set written by the library (``run.emb``, ``run^1.emb``,
  ...): the continuation files are renamed first and the base file last, so the
  base name appears only once the set is complete; continuation files of an
  earlier, longer set are removed after it;
* ``collection``: a ``.pvd`` and the folder of its ``.vtu`` files beside it,
  written together into one hidden folder; the folder is swapped in, then the
  ``.pvd`` renamed, so the collection names only files of its own run.

A target on object storage (a URL: ``s3://bucket/runs/run.zarr``, with
``storage_options``) is a ``folder`` (a Zarr store), written under a hidden
key beside it (:attr:`Output.path` is then that URL). Object stores rename
nothing, so publishing copies on the server: the metadata of an earlier store
under the target goes first (it no longer opens as complete), then its other
objects, then the new chunks, and the new Zarr metadata last, its root last of
all. Until then no store under the target opens as complete; a failure or an
interruption leaves the earlier store or none, and the hidden key, removed by
the next output beside it once its process is gone.
"""
from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import platform
import re
import secrets
import shutil
import signal
import threading
import zlib
from collections.abc import Iterator
from typing import Any, Optional

from ._disk_errors import DISK_ERRNOS, as_disk_error

__all__ = ["Output", "remove_stale", "continuation_name"]

_MARKER = "nxtmp"
_HOST = f"{zlib.crc32(platform.node().encode()):08x}"
# .<target name>.nxtmp-<host>-<pid>-<token>[^k][.ext][.part]
_TEMP = re.compile(rf"^\..+\.{_MARKER}-(?P<host>[0-9a-f]{{8}})-(?P<pid>\d+)-[0-9a-f]+(\^\d+)?(\.[^./]*)*$")
# what earlier versions left: .<target name>.<pid>.part[.gpkg]
_LEGACY = re.compile(r"^\.(?P<name>.+)\.(?P<pid>\d+)\.part(\.gpkg)?$")
_DEFERRED = [getattr(signal, n) for n in ("SIGINT", "SIGTERM", "SIGHUP") if hasattr(signal, n)]


def continuation_name(base: str, k: int) -> str:
    """File ``k`` of the set whose base file is ``base`` (``run.emb`` -> ``run^k.emb``)."""
    if k == 0:
        return base
    folder, name = os.path.split(base)
    dot = name.rfind(".")
    if dot <= 0:
        return base
    return os.path.join(folder, f"{name[:dot]}^{k}{name[dot:]}")


def _alive(pid: int) -> bool:
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # another user's live process
    return True


def _remove(path: str) -> None:
    try:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.unlink(path)
    except FileNotFoundError:
        pass


def remove_stale(folder: str, target: Optional[str] = None) -> list[str]:
    """Remove the temporaries in ``folder`` of processes of this host that no
    longer exist, and the ones earlier versions left for ``target``; returns
    their names."""
    removed: list[str] = []
    try:
        names = os.listdir(folder)
    except OSError:
        return removed
    own = os.path.basename(target) if target else None
    for name in names:
        if name.startswith(".") and _stale(name, own):
            _remove(os.path.join(folder, name))
            removed.append(name)
    return removed


def _stale(name: str, own: Optional[str]) -> bool:
    """Whether ``name`` is a temporary of a process of this host that is gone."""
    ours = _TEMP.match(name)
    if ours:
        return ours["host"] == _HOST and not _alive(int(ours["pid"]))
    legacy = _LEGACY.match(name)
    return bool(legacy and legacy["name"] == own and not _alive(int(legacy["pid"])))


def _refuse_unusable_name(name: str) -> None:
    """A name the system would refuse at the final rename (too long, a path
    through a file) is refused before anything is written, naming it."""
    try:
        os.lstat(name)
    except FileNotFoundError:
        pass
    except OSError as err:
        raise OSError(err.errno, err.strerror, name) from None


def _temp_name(target: str) -> str:
    folder, name = os.path.split(target)
    ext = os.path.splitext(name)[1]  # the library chooses the format by it
    # a name near the system's limit still leaves room for the marker
    return os.path.join(folder, f".{name[:96]}.{_MARKER}-{_HOST}-{os.getpid()}-{secrets.token_hex(4)}{ext[:16]}")


@contextlib.contextmanager
def _signals_deferred() -> Iterator[None]:
    """Ctrl-C and SIGTERM wait until the renames of a publish are done. Their
    handlers are swapped for one that takes note (blocking them would not do:
    a signal sent to the process goes to any thread that does not block it),
    and what came meanwhile is handed to the old handler afterwards."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    came: list[int] = []
    old = {}
    for sig in _DEFERRED:
        try:
            old[sig] = signal.signal(sig, lambda signum, frame: came.append(signum))
        except (OSError, ValueError):
            pass
    try:
        yield
    finally:
        for sig, handler in old.items():
            signal.signal(sig, handler)
        for sig in came:
            handler = old[sig]
            if callable(handler):
                handler(sig, None)  # Python's own SIGINT handler raises KeyboardInterrupt here
            elif handler == signal.SIG_DFL:
                signal.raise_signal(sig)


def _fsync(path: str, folder: bool = False) -> None:
    try:
        fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if folder else 0))
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError as err:
        if err.errno in DISK_ERRNOS or err.errno == errno.EIO:
            raise
    finally:
        os.close(fd)


def _fsync_tree(path: str) -> None:
    """Every file under ``path`` on the disk: one syncfs where Linux has it."""
    try:
        syncfs = ctypes.CDLL(None, use_errno=True).syncfs
    except (OSError, AttributeError):
        syncfs = None
    if syncfs is not None:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
        try:
            if syncfs(fd) == 0:
                return
        finally:
            os.close(fd)
    for root, _, files in os.walk(path):
        for f in files:
            _fsync(os.path.join(root, f))
        _fsync(root, folder=True)


_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def _exchange(a: str, b: str) -> bool:
    """Swap the names ``a`` and ``b`` in one step (Linux renameat2); False where
    the system or the file system cannot."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        renameat2 = libc.renameat2
    except (OSError, AttributeError):
        return False
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    if renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) == 0:
        return True
    err = ctypes.get_errno()
    if err in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP, errno.EOPNOTSUPP):
        return False
    raise OSError(err, os.strerror(err), b)


def _swap_in(new: str, target: str) -> Optional[str]:
    """Put the folder ``new`` under the name ``target``; returns where an earlier
    folder of that name went (a hidden name), or None when there was none."""
    if not os.path.lexists(target):
        os.rename(new, target)
        return None
    if _exchange(new, target):
        return new
    old = new + ".old"
    os.rename(target, old)  # no exchange here: two renames, signals held off
    try:
        os.rename(new, target)
    except BaseException:
        os.rename(old, target)
        raise
    return old


_ZARR_METADATA = (".zmetadata", ".zgroup", ".zattrs", ".zarray", "zarr.json")


def _in_steps(keys: list[str], root: str) -> list[list[str]]:
    """The objects of a store in the steps they are published in: chunks, the arrays'
    metadata, the root's metadata, its consolidated metadata (``.zmetadata``, or the
    root's ``zarr.json`` of format 3) last. Empty steps are left out."""
    steps: list[list[str]] = [[], [], [], []]
    for key in keys:
        folder, _, name = key.rpartition("/")
        if name not in _ZARR_METADATA:
            steps[0].append(key)
        elif folder.rstrip("/") != root.rstrip("/"):
            steps[1].append(key)
        else:
            steps[3 if name in (".zmetadata", "zarr.json") else 2].append(key)
    return [step for step in steps if step]


class _RemoteFolder:
    """The objects under a prefix of an fsspec filesystem, as :class:`Output` writes them."""

    def __init__(self, target: str, storage_options: Optional[dict[str, Any]]) -> None:
        from .remote import filesystem, secrets_of, shown_url

        self.url = target.rstrip("/")
        self.options = dict(storage_options or {})
        self.fs, self.target = filesystem(self.url, self.options)
        self.target = self.target.rstrip("/")
        self.shown = shown_url(self.url)
        self.secrets = secrets_of(self.url, self.options)
        self.folder = self.target.rpartition("/")[0]

    def url_of(self, path: str) -> str:
        """The URL of ``path`` on this filesystem, as to_zarr and readers take it."""
        return self.url[: len(self.url) - len(self.target)] + path

    def remove_stale(self) -> None:
        try:
            names = [p.rstrip("/").rsplit("/", 1)[-1] for p in self.fs.ls(self.folder, detail=False)]
        except OSError:
            return
        for name in names:
            if name.startswith(".") and _stale(name, None):
                self.remove(f"{self.folder}/{name}")

    def remove(self, path: str) -> None:
        try:
            if self.fs.exists(path):
                self.fs.rm(path, recursive=True)
        except FileNotFoundError:
            pass

    def keys(self, path: str) -> list[str]:
        return sorted(self.fs.find(path)) if self.fs.exists(path) else []

    def publish(self, new: str) -> None:
        # The earlier store stops opening as complete before any of it goes: its
        # steps in reverse; then the new one's, each step's copies at once.
        for step in reversed(_in_steps(self.keys(self.target), self.target)):
            self.fs.rm(step)
        for step in _in_steps(self.keys(new), new):
            self.fs.copy(step, [self.target + key[len(new):] for key in step])

    def failure(self, err: BaseException, doing: str) -> OSError:
        """``err`` of the transport as an error naming the target, without secrets."""
        from .errors import IOFailure
        from .remote import clean, reason

        failed = IOFailure(clean(f"{doing} {self.shown!r} failed: {reason(err)}", self.secrets))
        failed.filename = self.shown
        return failed


class Output:
    """One output on its way to ``target``: write it at :attr:`path` (a file,
    or a folder for ``folder`` and ``collection``), then :meth:`publish`; or
    use it as a context manager, which publishes on success and otherwise
    removes what was written. ``kind`` is ``file``, ``folder``, ``set`` or
    ``collection`` (see the module's text). For a ``collection``, ``target``
    is the ``.pvd`` and :attr:`path` a hidden folder: write the ``.pvd`` at
    :attr:`collection_file` and the ``.vtu`` files into :attr:`collection_folder`."""

    def __init__(self, target: str | os.PathLike[str], kind: str = "file",
                 storage_options: Optional[dict[str, Any]] = None) -> None:
        if kind not in ("file", "folder", "set", "collection"):
            raise ValueError(f"internal: no output kind {kind!r}")
        from .remote import is_url

        self.remote: Optional[_RemoteFolder] = None
        name = os.fsdecode(os.fspath(target))
        if is_url(name):
            if kind != "folder":
                raise ValueError(f"internal: a {kind} is written to local files only, not to a URL")
            self.kind, self.remote = kind, _RemoteFolder(name, storage_options)
            self.done = self.abandoned = False
            self.name, self.target = self.remote.shown, self.remote.target
            try:
                self.remote.remove_stale()
            except Exception as err:
                raise self.remote.failure(err, "writing") from None
            hidden = os.path.basename(_temp_name("/" + os.path.basename(self.target)))
            self.temp = f"{self.remote.folder}/{hidden}"
            self.path = self.remote.url_of(self.temp)
            return
        if storage_options:
            raise ValueError("storage_options go with a URL (s3://..., https://...), not a local file name")
        self.name = name  # as the caller gave it, for messages
        self.target = os.path.abspath(self.name)
        self.kind = kind
        self.folder = os.path.dirname(self.target)
        _refuse_unusable_name(self.name)
        remove_stale(self.folder, self.target)
        self.path = _temp_name(self.target)
        self.done = False
        self.abandoned = False
        """Set when what was written must not be published (a write failed)."""
        if kind == "collection":
            os.mkdir(self.path)
            self.real_folder = os.path.splitext(self.target)[0]
            self.collection_folder = os.path.join(self.path, os.path.basename(self.real_folder))
            self.collection_file = os.path.join(self.path, os.path.basename(self.target))
            os.mkdir(self.collection_folder)

    # --- the steps
    def _files(self) -> list[str]:
        """The files of a set written so far, base first."""
        files, k = [self.path], 1
        while os.path.lexists(continuation_name(self.path, k)):
            files.append(continuation_name(self.path, k))
            k += 1
        return files

    def publish(self) -> str:
        """Put the output in place; returns the target's name as given."""
        if self.done:
            return self.name
        if self.remote is not None:
            return self._publish_remote()
        try:
            getattr(self, f"_sync_{self.kind}")()
            with _signals_deferred():
                getattr(self, f"_publish_{self.kind}")()
                self.done = True
                _fsync(self.folder, folder=True)
        except BaseException as err:
            if self.done:  # Ctrl-C held off while the output was put in place
                err.published = self.name  # type: ignore[attr-defined]
            else:
                self.discard()
                found = as_disk_error(err, self.name, self._probe())
                if found is not None:
                    raise found from err
            raise
        finally:
            if self.done and self.kind in ("folder", "collection"):
                for left in (self.path, self.path + ".old"):  # the earlier folder, or nothing
                    _remove(left)
        return self.name

    def _publish_remote(self) -> str:
        assert self.remote is not None
        try:
            with _signals_deferred():
                self.remote.publish(self.temp)
                self.done = True
        except Exception as err:
            raise self.remote.failure(err, "publishing") from err
        finally:
            self._discard_remote()
        return self.name

    def _discard_remote(self) -> None:
        assert self.remote is not None
        try:
            self.remote.remove(self.temp)
        except Exception:  # the server is gone: the hidden key stays, for the next output to remove
            pass

    def _sync_file(self) -> None:
        _fsync(self.path)

    def _sync_set(self) -> None:
        for f in self._files():
            _fsync(f)

    def _sync_folder(self) -> None:
        _fsync_tree(self.path)

    _sync_collection = _sync_folder

    def _publish_file(self) -> None:
        os.replace(self.path, self.target)

    def _publish_set(self) -> None:
        files = self._files()
        for k in range(len(files) - 1, 0, -1):
            os.replace(files[k], continuation_name(self.target, k))
        os.replace(files[0], self.target)
        k = len(files)  # an earlier, longer set's files would read as part of this one
        while True:
            stale = continuation_name(self.target, k)
            _remove(stale + ".part")
            if stale == self.target or not os.path.lexists(stale):
                break
            _remove(stale)
            k += 1

    def _publish_folder(self) -> None:
        if os.path.lexists(self.target) and not os.path.isdir(self.target):
            raise FileExistsError(errno.EEXIST, f"{self.target!r} is a file, not a folder", self.target)
        _swap_in(self.path, self.target)

    def _publish_collection(self) -> None:
        new, real = self.collection_folder, self.real_folder
        if os.path.lexists(real) and not os.path.isdir(real):
            raise FileExistsError(errno.EEXIST, f"{real!r} is a file; the .vtu files of {self.target!r} "
                                  "go into a folder of that name", real)
        moved = self._keep_foreign(real, new) if os.path.isdir(real) else []
        old = _swap_in(new, real)  # the earlier folder goes into the hidden one
        if old is not None:  # files are moved only out of an earlier folder
            for name in moved:
                os.rename(os.path.join(old, name), os.path.join(real, name))
        os.replace(self.collection_file, self.target)

    @staticmethod
    def _keep_foreign(real: str, new: str) -> list[str]:
        """Files in the folder that the export did not write (notes, say) stay:
        linked into the new folder before the swap; folders, to be moved after
        it, are returned."""
        ours = re.compile(rf"{re.escape(os.path.basename(real))}_\d{{6,}}\.vtu")
        folders = []
        for name in os.listdir(real):
            if ours.fullmatch(name) or os.path.lexists(os.path.join(new, name)):
                continue
            src = os.path.join(real, name)
            if os.path.isdir(src) and not os.path.islink(src):
                folders.append(name)
                continue
            try:
                os.link(src, os.path.join(new, name), follow_symlinks=False)
            except OSError:
                shutil.copy2(src, os.path.join(new, name), follow_symlinks=False)
        return folders

    def discard(self) -> None:
        """Remove what was written; the target stays as it was."""
        if self.done:
            return
        if self.remote is not None:
            self._discard_remote()
            return
        if self.kind == "set":
            for f in self._files():
                _remove(f)
                _remove(f + ".part")
            _remove(self.path + ".part")
        _remove(self.path)
        # what a backend keeps beside the file it writes (SQLite's -journal, say)
        own = os.path.basename(self.path)
        for name in os.listdir(self.folder):
            if name.startswith(own):
                _remove(os.path.join(self.folder, name))

    def _probe(self) -> str:
        """Where to ask the system why writing failed: the file being written,
        or a new hidden file beside the target."""
        if self.kind in ("file", "set") and os.path.isfile(self.path):
            return self.path
        return _temp_name(os.path.join(self.folder, "probe"))

    # --- as a context manager
    def __enter__(self) -> Output:
        return self

    def __exit__(self, kind: Any, err: Any, tb: Any) -> None:
        if kind is None:
            self.publish()
            return
        if self.remote is not None:
            self.discard()
            from .errors import NexoltError

            if isinstance(err, Exception) and not isinstance(err, (ValueError, TypeError, NexoltError)):
                raise self.remote.failure(err, "writing") from err
            return
        found = as_disk_error(err, self.name, self._probe())
        self.discard()
        if found is not None:
            raise found from err
