"""A library handle owned by a Python object, and the calls made on it."""
from __future__ import annotations

import threading
import weakref
from types import TracebackType
from typing import Any, Callable

from . import _lib


def release_handle(handle: int) -> None:
    """Release a result-file handle (the default of :class:`Handle`)."""
    _lib.lib().delNxResultFileWrapper(handle)


class Handle:
    """Owns one library handle and releases it on :meth:`close`, on leaving a
    ``with`` block, or when the object is collected.

    :meth:`call`, :meth:`call_serialised` and :attr:`lock` are the interface of
    the package's own modules to the handle, not API for users.
    """

    _kind = "handle"

    def __init__(self, handle: int, release: Callable[[int], None] = release_handle) -> None:
        if not handle:
            raise ValueError("internal: NULL handle")
        self._h: int | None = handle
        # Reads run in parallel (the library makes a shared handle safe); this
        # lock serialises what must not interleave: closing, the writer's calls
        # and a section cut with its mesh.
        self._lock = threading.RLock()
        self._finalizer = weakref.finalize(self, release, handle)
        self._closing: list[weakref.WeakMethod] = []

    # --- lifecycle
    def close(self) -> None:
        """Release the handle; later reads raise ValueError. Safe to call twice."""
        with self._lock:
            try:
                hooks, self._closing = self._closing, []
                for ref in hooks:
                    hook = ref()
                    if hook is not None and self._h is not None:
                        hook()
            finally:
                self._finalizer()
                self._h = None

    def before_close(self, hook: Callable[[], None]) -> None:
        """Call the bound method ``hook`` once when :meth:`close` is about to release the
        handle, unless its object is gone by then (the handle keeps it by weak reference)."""
        self._closing = [ref for ref in self._closing if ref() is not None] + [weakref.WeakMethod(hook)]

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has released the handle."""
        return self._h is None

    def __enter__(self) -> Any:
        return self

    def __exit__(self, kind: type[BaseException] | None, err: BaseException | None,
                 tb: TracebackType | None) -> None:
        self.close()

    def _handle(self) -> int:
        if self._h is None:
            raise ValueError(f"the {self._kind} is closed")
        return self._h

    @property
    def lock(self) -> threading.RLock:
        """The lock that serialises closing, the writer's calls and a section cut with its mesh."""
        return self._lock

    def call(self, export: str, *args: Any) -> Any:
        """Call ``export`` on this handle; calls from several threads run at once."""
        return getattr(_lib.lib(), export)(self._handle(), *args)

    def call_serialised(self, export: str, *args: Any) -> Any:
        """Call ``export`` on this handle, one such caller at a time."""
        with self._lock:
            return getattr(_lib.lib(), export)(self._handle(), *args)
