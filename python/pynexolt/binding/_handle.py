"""What every handle offers: its release, header, items, mesh and layers."""
from __future__ import annotations

import threading
import weakref
from functools import cached_property
from typing import Any, Callable

import numpy as np

from . import _lib
from ..core.mesh import Header, Item, Layers, Mesh, decode_name, item_kind, load_arrays, load_header


def _release(handle: int) -> None:
    _lib.lib().delNxResultFileWrapper(handle)


class HandleView:
    """Owns one library handle and releases it on :meth:`close`, on leaving a
    ``with`` block, or when the object is collected."""

    _kind = "handle"

    def __init__(self, handle: int, release: Callable[[int], None] = _release) -> None:
        if not handle:
            raise ValueError("internal: NULL handle")
        self._h: int | None = handle
        # Reads run in parallel (the library makes a shared handle safe); this
        # lock serialises what must not interleave: closing, the writer's calls
        # and a section cut with its mesh.
        self._lock = threading.RLock()
        self._finalizer = weakref.finalize(self, release, handle)
        self.header: Header = load_header(handle)
        self._arrays = load_arrays(handle, self.header)

    # --- lifecycle
    def close(self) -> None:
        """Release the handle; later reads raise ValueError. Safe to call twice."""
        with self._lock:
            self._finalizer()
            self._h = None

    @property
    def closed(self) -> bool:
        return self._h is None

    def __enter__(self) -> Any:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _handle(self) -> int:
        if self._h is None:
            raise ValueError(f"the {self._kind} is closed")
        return self._h

    def _call(self, export: str, *args: Any) -> Any:
        """Call ``export`` on this handle; calls from several threads run at once."""
        return getattr(_lib.lib(), export)(self._handle(), *args)

    def _call_serialised(self, export: str, *args: Any) -> Any:
        """Call ``export`` on this handle, one such caller at a time."""
        with self._lock:
            return getattr(_lib.lib(), export)(self._handle(), *args)

    def _fetch(self, export: str, buffers: list[np.ndarray]) -> None:
        self._call(export, *[_lib.ptr(b) for b in buffers])

    # --- header scalars
    @property
    def projection(self) -> str:
        return self.header.projection

    @property
    def n_elements(self) -> int:
        return self.header.n_elements

    @property
    def n_nodes(self) -> int:
        return self.header.n_nodes

    @property
    def n_layers(self) -> int:
        return self.header.n_layers

    @property
    def n_cells(self) -> int:
        return self.header.n_cells

    @property
    def top_depth(self) -> float:
        return self.header.top_depth

    @property
    def start_time(self) -> np.datetime64:
        """Time of the first timestep."""
        return np.datetime64(self.header.start_time, "s")

    @property
    def timestep(self) -> float:
        """Seconds between timesteps."""
        return self.header.timestep

    # --- item table, mesh, layers
    @cached_property
    def items(self) -> tuple[Item, ...]:
        """The items in file order."""
        h = self.header
        lengths = self._arrays["item_lengths"]
        return tuple(
            Item(i, decode_name(self._call("itemName", i)), int(lengths[i]),
                 item_kind(int(lengths[i]), h.n_elements, h.n_cells, h.n_layers))
            for i in range(h.n_items)
        )

    @property
    def item_names(self) -> list[str]:
        return [item.name for item in self.items]

    @cached_property
    def mesh(self) -> Mesh:
        """The horizontal mesh."""
        return Mesh(self.header, self._arrays, self._fetch)

    @cached_property
    def layers(self) -> Layers:
        """The layer stack and cell numbering."""
        return Layers(self.header, self._arrays)

    def item(self, item: int | str | Item) -> Item:
        """The item named by number (negative counts from the end), name or Item."""
        items = self.items
        if isinstance(item, Item):
            if item.index < len(items) and items[item.index].name == item.name:
                return items[item.index]
            item = item.name
        if isinstance(item, str):
            for candidate in items:
                if candidate.name == item:
                    return candidate
            raise KeyError(f"no item named {item!r}; the items are {[i.name for i in items]}")
        if isinstance(item, (int, np.integer)) and not isinstance(item, bool):
            n = len(items)
            if not -n <= item < n:
                raise IndexError(f"item {int(item)} does not exist; there are {n} items")
            return items[int(item) % n]
        raise TypeError(f"an item is a number, a name or an Item, not {type(item).__name__}")
