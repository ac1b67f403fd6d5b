"""Result sets on object storage and web servers, read in place through fsspec.

A URL (``s3://bucket/runs/run.emb``, ``gs://...``, ``https://...``, any
fsspec protocol) opens as a local name does: the library asks for files of
the set by name and for byte ranges of them, and this module fetches them
(:func:`fsspec.core.url_to_fs`, ``cat_ranges``, concurrently). The first read
of a file fetches a first block (``FIRST_BLOCK`` bytes), and the rest of the
header in one more request once its size is known, so the header and the
mesh come in two requests after the one that finds the file.

Credentials come from ``storage_options`` or from the protocol's standard
environment (``AWS_*`` with ``AWS_ENDPOINT_URL`` for S3, ...). They never
reach the library: it knows the set by its URL without user or password, and
every message is cleaned of the secrets of the options and the environment.
"""
from __future__ import annotations

import ctypes
import itertools
import json
import os
import threading
import urllib.parse
import weakref
from ctypes import POINTER, c_char_p, c_int32, c_int64, c_uint64, c_void_p
from typing import Any, Optional

from ._optional import MissingExtra, install_hint, require

__all__ = ["FIRST_BLOCK", "Target", "clean", "filesystem", "is_url", "local_path", "open_handle", "reason", "remember",
           "secrets_of", "shown_url", "stamp", "target_of", "transfer"]

FIRST_BLOCK = 1 << 20
"""Bytes the first read of a file fetches: the header words, the item table and
the small blocks, and all of a small mesh."""

WINDOW = 64 << 10
"""Bytes fetched for a small read further on while a set is opened (the block headers of a
continuation file, past its first block)."""

_OK, _MISSING, _SHORT, _DENIED, _FAILED = 0, 1, 2, 3, 4
_SECRET_WORDS = ("secret", "token", "password", "passwd", "key", "credential", "auth", "signature")
_SECRET_ENV = ("AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_ACCESS_KEY_ID", "GOOGLE_APPLICATION_CREDENTIALS",
               "AZURE_STORAGE_KEY", "AZURE_STORAGE_SAS_TOKEN")
_MESSAGE_CHARS = 600


def is_url(name: str) -> bool:
    """True for ``protocol://...`` names other than ``file://`` (those name local files)."""
    scheme, sep, _ = name.partition("://")
    return bool(sep) and scheme.replace("+", "").replace("-", "").replace(".", "").isalnum() \
        and scheme.lower() not in ("file", "local")


def local_path(name: str) -> str:
    """The local path of a ``file://`` URL; any other name unchanged."""
    if name.lower().startswith("file://"):
        return urllib.parse.unquote(urllib.parse.urlsplit(name).path)
    return name


def shown_url(url: str) -> str:
    """The URL without the user and password it may carry, as messages and reprs show it."""
    parts = urllib.parse.urlsplit(url)
    if "@" not in parts.netloc:
        return url
    return urllib.parse.urlunsplit(parts._replace(netloc=parts.netloc.rpartition("@")[2]))


def _secrets(options: dict[str, Any], url: str) -> list[str]:
    """The texts that must not appear in a message: secrets of the options, the environment and the URL."""
    found: list[str] = []

    def walk(value: Any, secret: bool) -> None:
        if isinstance(value, dict):
            for k, v in value.items():
                walk(v, secret or any(w in str(k).lower() for w in _SECRET_WORDS))
        elif isinstance(value, (list, tuple)):
            for v in value:
                walk(v, secret)
        elif secret and isinstance(value, str) and len(value) >= 4:
            found.append(value)

    walk(options, False)
    found += [os.environ[k] for k in _SECRET_ENV if len(os.environ.get(k, "")) >= 4]
    userinfo = urllib.parse.urlsplit(url).netloc.rpartition("@")[0]
    found += [p for p in (urllib.parse.unquote(s) for s in userinfo.split(":")) if len(p) >= 4]
    return sorted(set(found), key=len, reverse=True)


class _Short(Exception):
    """A range came back shorter (or longer) than asked for."""


def _reason(err: BaseException) -> str:
    """The transport's failure in a line, without its traceback."""
    if isinstance(err, _Short):
        return str(err)
    if isinstance(err, FileNotFoundError):
        return "no such key or file on the server"
    if isinstance(err, PermissionError):
        return f"access denied ({err})" if str(err) else "access denied"
    text = " ".join(str(err).split()) or type(err).__name__
    return f"{type(err).__name__}: {text}" if type(err).__name__ not in text else text


class _Source:
    """The files of one set under one URL, fetched for the library."""

    def __init__(self, fs: Any, base_url: str, base_path: str, secrets: list[str]) -> None:
        self.fs = fs
        shown = shown_url(base_url)
        # Library names differ from the base URL in their last part only (run^1.emb): map by folder.
        self._shown_dir = shown[: shown.rfind("/") + 1]
        self._path_dir = base_path[: base_path.rfind("/") + 1]
        self._secrets = secrets
        self._lock = threading.Lock()
        self._heads: dict[str, bytes] = {}  # the first bytes of each file, while the set is opened
        self._windows: dict[str, list[tuple[int, bytes]]] = {}  # bytes read ahead further on, likewise
        self._sizes: dict[str, tuple[int, str]] = {}
        self.opening = True
        self.target: Optional[Target] = None  # the URL and options a worker opens the set with
        self.requests = 0
        self.bytes = 0

    def path(self, name: str) -> str:
        if not name.startswith(self._shown_dir):
            raise ValueError(f"{name!r} lies outside the folder of the set")
        return self._path_dir + name[len(self._shown_dir):]

    def clean(self, text: str) -> str:
        for s in self._secrets:
            text = text.replace(s, "***")
        return text[:_MESSAGE_CHARS]

    def _count(self, requests: int, nbytes: int) -> None:
        with self._lock:
            self.requests += requests
            self.bytes += nbytes

    def probe(self, name: str) -> Optional[tuple[int, int, str]]:
        try:
            info = self.fs.info(self.path(name))
        except FileNotFoundError:
            self._count(1, 0)
            return None
        self._count(1, 0)
        if info.get("type") == "directory":
            raise IsADirectoryError("it is a folder, not a file")
        size = int(info.get("size") or 0)
        identity = str(info.get("ETag") or info.get("etag") or info.get("VersionId") or info.get("mtime") or "")
        modified = info.get("LastModified") or info.get("mtime") or info.get("last_modified")
        ns = 0
        if hasattr(modified, "timestamp"):
            ns = int(modified.timestamp() * 1e9)
        elif isinstance(modified, (int, float)):
            ns = int(modified * 1e9)
        with self._lock:
            self._sizes[name] = (size, identity)
        return size, ns, identity

    def _fetch(self, path: str, starts: list[int], ends: list[int]) -> list[bytes]:
        out = self.fs.cat_ranges([path] * len(starts), starts, ends, on_error="raise")
        for got, a, b in zip(out, starts, ends):
            if isinstance(got, BaseException):
                raise got
            if len(got) > b - a:
                raise _Short(f"the server sent {len(got)} bytes, not the {b - a} of the range {a}-{b - 1}: it "
                             "ignored the range request")
            if len(got) < b - a:
                raise _Short(f"the server sent {len(got)} of the {b - a} bytes of the range {a}-{b - 1}: the object "
                             "is shorter than when it was opened")
        self._count(len(starts), sum(len(g) for g in out))
        return list(out)

    def _head(self, name: str, path: str, end: int) -> bytes:
        """The first ``end`` bytes at least (when the file has them), read ahead while the set is opened."""
        with self._lock:
            head = self._heads.get(name, b"")
            size = self._sizes.get(name, (end, ""))[0]
        if len(head) >= end:
            return head
        want = min(max(end, FIRST_BLOCK), size) if not head else end
        head += self._fetch(path, [len(head)], [max(want, len(head) + 1)])[0]
        with self._lock:
            if self.opening:
                self._heads[name] = head
        return head

    def read(self, name: str, offsets: list[int], lengths: list[int]) -> list[tuple[bytes, int]]:
        """Where the bytes of each range are: a buffer and the offset in it (no copies of large ranges)."""
        path = self.path(name)
        out: list[Optional[tuple[bytes, int]]] = [None] * len(offsets)
        with self._lock:
            head = self._heads.get(name, b"")
            opening = self.opening
        todo = []
        for i, (a, n) in enumerate(zip(offsets, lengths)):
            if a + n <= len(head):
                out[i] = (head, a)
            elif opening and a <= len(head) and (a == 0 or head):
                head = self._head(name, path, a + n)  # the header, read on from what came first
                out[i] = (head, a)
            elif opening and n < WINDOW:
                out[i] = self._window(name, path, a, n)  # the headers of the blocks past the first block
            else:
                todo.append(i)
        if todo:
            # Neighbouring ranges go in one request; each contiguous range is one request.
            order = sorted(todo, key=lambda i: offsets[i])
            runs: list[list[int]] = []
            for i in order:
                if runs and offsets[i] <= offsets[runs[-1][-1]] + lengths[runs[-1][-1]]:
                    runs[-1].append(i)
                else:
                    runs.append([i])
            starts = [offsets[r[0]] for r in runs]
            ends = [max(offsets[i] + lengths[i] for i in r) for r in runs]
            for run, start, got in zip(runs, starts, self._fetch(path, starts, ends)):
                for i in run:
                    out[i] = (got, offsets[i] - start)
        return out  # type: ignore[return-value]

    def _window(self, name: str, path: str, a: int, n: int) -> tuple[bytes, int]:
        """n bytes at a from a window of WINDOW bytes read ahead while the set is opened: the
        few bytes of each block header of a continuation file cost a request per window, not each."""
        with self._lock:
            for start, data in self._windows.get(name, ()):
                if start <= a and a + n <= start + len(data):
                    return data, a - start
            size = self._sizes.get(name, (a + WINDOW, ""))[0]
        data = self._fetch(path, [a], [max(a + n, min(a + WINDOW, size))])[0]
        with self._lock:
            self._windows.setdefault(name, []).append((a, data))
        return data, 0

    def opened(self) -> None:
        """The set is open: no more read-ahead, and what was read ahead is let go."""
        with self._lock:
            self.opening = False
            self._heads.clear()
            self._windows.clear()

    def explain(self, name: str, err: BaseException) -> tuple[int, str]:
        """The code and reason of a failed read; a file replaced since it was opened says so."""
        code = _SHORT if isinstance(err, _Short) else _MISSING if isinstance(err, FileNotFoundError) \
            else _DENIED if isinstance(err, PermissionError) else _FAILED
        reason = _reason(err)
        before = self._sizes.get(name)
        if before is not None and code in (_SHORT, _FAILED):
            try:
                info = self.fs.info(self.path(name))
            except FileNotFoundError:
                return _MISSING, f"the object was removed after it was opened ({reason})"
            except Exception:  # the server is gone: the first reason is the one to give
                return code, reason
            size = int(info.get("size") or 0)
            identity = str(info.get("ETag") or info.get("etag") or info.get("VersionId") or info.get("mtime") or "")
            if (size, identity) != before:
                return _SHORT, (f"the object was replaced after it was opened (now {size} bytes, was "
                                f"{before[0]}); open it again")
        return code, reason


# --- the C callbacks: module-level, holding no Python object beyond a call (the context is a number)
_sources: dict[int, _Source] = {}
_sources_lock = threading.RLock()  # a collection inside a callback may release a source
_numbers = itertools.count(1)


def _put(address: Any, text: str, capacity: int) -> None:
    if not address or capacity <= 0:
        return
    data = text.encode("utf-8", "replace")[: capacity - 1] + b"\0"
    ctypes.memmove(address, data, len(data))


def _source(context: Any) -> _Source:
    with _sources_lock:
        return _sources[int(context or 0)]


def _open_cb(context: Any, name: bytes, size: Any, modified: Any, identity: Any, identity_capacity: int,
             message: Any, message_capacity: int) -> int:
    src = None
    try:
        src = _source(context)
        found = src.probe(name.decode("utf-8"))
        if found is None:
            _put(message, "no such key or file on the server", message_capacity)
            return _MISSING
        size[0], modified[0] = found[0], found[1]
        _put(identity, found[2], identity_capacity)
        return _OK
    except BaseException as err:  # noqa: BLE001 - a callback must never let an exception into the library
        code = _DENIED if isinstance(err, PermissionError) else _FAILED
        text = _reason(err)
        _put(message, src.clean(text) if src else text, message_capacity)
        return code


def _read_cb(context: Any, name: bytes, count: int, offsets: Any, lengths: Any, buffers: Any,
             message: Any, message_capacity: int) -> int:
    src = None
    key = ""
    try:
        src = _source(context)
        key = name.decode("utf-8")
        starts = [int(offsets[i]) for i in range(count)]
        sizes = [int(lengths[i]) for i in range(count)]
        for i, (data, at) in enumerate(src.read(key, starts, sizes)):
            if not sizes[i]:
                continue
            # from the buffer itself: a c_char_p of bytes points at their data
            address = ctypes.cast(c_char_p(data), c_void_p).value
            if address is None:
                raise OSError(f"no bytes came for a range of {sizes[i]}")
            ctypes.memmove(int(buffers[i]), address + at, sizes[i])
        return _OK
    except BaseException as err:  # noqa: BLE001
        try:
            code, text = src.explain(key, err) if src else (_FAILED, _reason(err))
            _put(message, src.clean(text) if src else text, message_capacity)
        except BaseException:  # noqa: BLE001
            code = _FAILED
            _put(message, "the read failed", message_capacity)
        return code


def _release_cb(context: Any) -> None:
    try:
        with _sources_lock:
            _sources.pop(int(context or 0), None)
    except BaseException:  # noqa: BLE001
        pass


_OPEN = ctypes.CFUNCTYPE(c_int32, c_void_p, c_char_p, POINTER(c_int64), POINTER(c_int64), c_void_p, c_int32,
                         c_void_p, c_int32)(_open_cb)
_READ = ctypes.CFUNCTYPE(c_int32, c_void_p, c_char_p, c_int32, POINTER(c_int64), POINTER(c_int64), POINTER(c_uint64),
                         c_void_p, c_int32)(_read_cb)
_RELEASE = ctypes.CFUNCTYPE(None, c_void_p)(_release_cb)


class ByteSourceRecord(ctypes.Structure):
    """The ``nxByteSource`` record of ``pyNexolt.h``."""

    _fields_ = [("context", c_void_p), ("open", c_void_p), ("read", c_void_p), ("release", c_void_p)]


def filesystem(url: str, storage_options: Optional[dict[str, Any]]) -> tuple[Any, str]:
    """The fsspec filesystem and path of ``url``."""
    fsspec = require("fsspec", "cloud", "reading result sets by URL")
    try:
        return fsspec.core.url_to_fs(url, **(storage_options or {}))
    except ImportError as err:
        protocol = url.partition("://")[0]
        raise MissingExtra(f"reading {protocol}:// URLs needs a package that fsspec lacks ({err}): install "
                           f"pynexolt[cloud], e.g. {install_hint('cloud')}") from None


class Target:
    """A URL with its storage options: hashable and picklable (a dask worker
    opens the set itself), shown without user, password or options."""

    __slots__ = ("url", "_options", "_text")

    def __init__(self, url: str, options: Optional[dict[str, Any]] = None) -> None:
        self.url = url
        self._options = dict(options or {})
        try:
            self._text = json.dumps(self._options, sort_keys=True)
        except TypeError:  # objects among the options: this very mapping is the key
            self._text = f"<options {id(self._options)}>"

    @property
    def options(self) -> dict[str, Any]:
        return dict(self._options)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Target) and (self.url, self._text) == (other.url, other._text)

    def __hash__(self) -> int:
        return hash((self.url, self._text))

    def __repr__(self) -> str:
        return f"Target({shown_url(self.url)!r})"

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        return (Target, (self.url, self._options))


def stamp(url: str, storage_options: Optional[dict[str, Any]]) -> tuple[str, str, int]:
    """The URL as shown, and the identity and size of the object under it now (FileNotFoundError if none)."""
    fs, path = filesystem(url, storage_options)
    info = fs.info(path)
    identity = str(info.get("ETag") or info.get("etag") or info.get("VersionId") or info.get("mtime") or "")
    return shown_url(url), identity, int(info.get("size") or 0)


def open_handle(lib: Any, url: str, storage_options: Optional[dict[str, Any]], flags: int) -> tuple[int, str, _Source]:
    """A library handle of the set under ``url``, the URL as shown, and its source."""
    options = dict(storage_options or {})
    fs, path = filesystem(url, options)
    src = _Source(fs, url, path, _secrets(options, url))
    src.target = Target(url, options)
    number = next(_numbers)
    with _sources_lock:
        _sources[number] = src
    record = ByteSourceRecord(number, ctypes.cast(_OPEN, c_void_p), ctypes.cast(_READ, c_void_p),
                              ctypes.cast(_RELEASE, c_void_p))
    shown = shown_url(url)
    # The library releases the source (the _release_cb) whether the open succeeds or not.
    handle = lib.nxResultFileOpenSource(shown.encode("utf-8"), ctypes.addressof(record), flags)
    src.opened()
    return handle, shown, src


_opened: weakref.WeakKeyDictionary[Any, _Source] = weakref.WeakKeyDictionary()


def remember(rf: Any, source: _Source) -> None:
    """Keeps ``source`` beside the ResultFile it was opened for, for :func:`transfer`."""
    _opened[rf] = source


def target_of(rf: Any) -> Optional[Target]:
    """The URL and storage options of a ResultFile opened by URL (None for a local one)."""
    src = _opened.get(rf)
    return src.target if src is not None else None


def secrets_of(url: str, storage_options: Optional[dict[str, Any]]) -> list[str]:
    """The texts a message about ``url`` must not show (see :func:`clean`)."""
    return _secrets(dict(storage_options or {}), url)


def clean(text: str, secrets: list[str]) -> str:
    """``text`` with each of ``secrets`` replaced by ``***``."""
    for s in secrets:
        text = text.replace(s, "***")
    return text


def reason(err: BaseException) -> str:
    """The transport's failure in a line, without its traceback."""
    return _reason(err)


def transfer(rf: Any) -> tuple[int, int]:
    """Requests made and bytes fetched so far for a ResultFile opened by URL ((0, 0) for a local one)."""
    src = _opened.get(rf)
    return (src.requests, src.bytes) if src is not None else (0, 0)
