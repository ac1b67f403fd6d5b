"""What every handle offers: its header, items, mesh and layers."""
from __future__ import annotations

from functools import cached_property
from typing import Callable

import numpy as np

from ..binding import _lib
from ..binding._handle import Handle, release_handle
from .mesh import Header, Item, Layers, Mesh, decode_name, item_kind, load_arrays, load_header


class HandleView(Handle):
    """A handle with what every handle offers: its header, items, mesh and layers."""

    def __init__(self, handle: int, release: Callable[[int], None] = release_handle) -> None:
        super().__init__(handle, release)
        self.header: Header = load_header(handle)
        """The header's counts and scalars (:class:`~pynexolt.Header`)."""
        self._arrays = load_arrays(handle, self.header)

    def _fetch(self, export: str, buffers: list[np.ndarray]) -> None:
        self.call(export, *[_lib.ptr(b) for b in buffers])

    # --- header scalars
    @property
    def projection(self) -> str:
        """The projection text (``UTM32``, ``LONLAT``, ...): coordinates are metres in a projected
        system, degrees for ``LONLAT``; see :mod:`pynexolt.crs`."""
        return self.header.projection

    @property
    def n_elements(self) -> int:
        """Elements of the horizontal mesh."""
        return self.header.n_elements

    @property
    def n_nodes(self) -> int:
        """Nodes of the horizontal mesh."""
        return self.header.n_nodes

    @property
    def n_layers(self) -> int:
        """Layers of the stack, numbered from 0 at the bottom."""
        return self.header.n_layers

    @property
    def n_cells(self) -> int:
        """Cells of the layered mesh: the values of a 3-D item per timestep."""
        return self.header.n_cells

    @property
    def top_depth(self) -> float:
        """Depth of the top of the layer stack in m, positive down (0 at the reference level)."""
        return self.header.top_depth

    @property
    def start_time(self) -> np.datetime64:
        """Time of the first timestep, numpy datetime64 (UTC, whole seconds)."""
        return np.datetime64(self.header.start_time, "s")

    @property
    def timestep(self) -> float:
        """Seconds between timesteps (-1.0 where the file has none)."""
        return self.header.timestep

    # --- item table, mesh, layers
    @cached_property
    def items(self) -> tuple[Item, ...]:
        """The items in file order."""
        h = self.header
        lengths = self._arrays["item_lengths"]
        return tuple(
            Item(i, decode_name(self.call("itemName", i)), int(lengths[i]),
                 item_kind(int(lengths[i]), h.n_elements, h.n_cells, h.n_layers))
            for i in range(h.n_items)
        )

    @property
    def item_names(self) -> list[str]:
        """The items' names in file order."""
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
