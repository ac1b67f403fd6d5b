"""Aggregates over the water column of each element: depth averages, maxima,
minima, sums and the values of the lowest and highest wet cells.

A column's cells are those of its element from the bottom layer up; a cell
is wet when it holds a value (not the missing marker, not NaN). Cell heights
are those of the layered mesh: the layer thickness, except for the bottom
cell, which reaches the bed. With a water level, the highest wet cell's
height is its height plus the water level (not below zero).

The depth average is the library's ``readDepthAverage`` where the loaded library
has it (one pass over the record); the numpy code here does the same otherwise.
"""
from __future__ import annotations

import weakref
from functools import cached_property
from typing import TYPE_CHECKING, Any, Callable, Optional

import numpy as np

from ..binding import _lib
from ..core.mesh import Item, Layers
from ..core.results import MISSING

if TYPE_CHECKING:
    from ..core.results import ItemRef, ResultFile, TimestepRef

__all__ = ["cell_heights", "HOW", "depth_average", "vertical"]

HOW = ("max", "min", "sum", "bottom", "top")
"""The aggregates :func:`vertical` computes."""


def cell_heights(layers: Layers) -> np.ndarray:
    """Height (m) of every cell of the layered mesh, in cell order: the layer's thickness, the
    bottom cell down to the bed."""
    heights = layers.dz[layers.cell_layer].astype(np.float64)
    bottom = layers.bottom_layer.astype(np.int64)
    upper = layers.centre_depth - layers.dz / 2
    bed = layers.bathymetry - upper[bottom]
    heights[layers.first_cell] = np.maximum(bed, 0.0)
    return heights


def read_into(rf: ResultFile, it: Item, t: int, out: np.ndarray) -> np.ndarray:
    """The record of ``it`` at timestep number ``t`` into ``out`` (float64, the marker
    kept): a loop over records reuses one array instead of fresh pages every time."""
    rf.call("readItemData", it.index, t, _lib.ptr(out))
    return out


class _Columns:
    """The cell numbering of one file, with the tables the aggregates share."""

    def __init__(self, layers: Layers) -> None:
        self.first = layers.first_cell.astype(np.int64)
        self.last = self.first + layers.column_size - 1
        self.n_cells = int(layers.n_cells)
        self.heights = cell_heights(layers)
        self.column_height = np.add.reduceat(self.heights, self.first) if self.first.size else np.zeros(0)

    @cached_property
    def cells(self) -> np.ndarray:
        return np.arange(self.n_cells)

    def reduce(self, ufunc: np.ufunc, values: np.ndarray) -> np.ndarray:
        return ufunc.reduceat(values, self.first) if self.first.size else np.zeros(0, values.dtype)

    def top_wet(self, wet: Optional[np.ndarray]) -> np.ndarray:
        """The highest wet cell of each column, -1 where none is wet."""
        if wet is None:
            return self.last
        return self.reduce(np.maximum, np.where(wet, self.cells, -1))

    def bottom_wet(self, wet: Optional[np.ndarray]) -> np.ndarray:
        """The lowest wet cell of each column, n_cells where none is wet."""
        if wet is None:
            return self.first
        return self.reduce(np.minimum, np.where(wet, self.cells, self.n_cells))


_CACHE: weakref.WeakKeyDictionary[Layers, _Columns] = weakref.WeakKeyDictionary()


def columns(layers: Layers) -> _Columns:
    """The column tables of ``layers``, built once per file."""
    cols = _CACHE.get(layers)
    if cols is None:
        cols = _CACHE[layers] = _Columns(layers)
    return cols


def _marked(values: np.ndarray) -> Optional[np.ndarray]:
    """Wet mask of a record read with the marker (the marker becomes NaN in place),
    or None when no cell holds the marker (the common case, kept cheap)."""
    dry = values == MISSING
    if not dry.any():
        return None
    values[dry] = np.nan
    return ~np.isnan(values)


def _wet_step(fn: Callable[..., np.ndarray]) -> Callable[..., np.ndarray]:
    """``fn(cols, values, eta, wet)`` on a record read with the marker; NaN stored in
    the file (not the marker) also counts as dry."""
    def step(cols: _Columns, values: np.ndarray, eta: Optional[np.ndarray]) -> np.ndarray:
        wet = _marked(values)
        out = fn(cols, values, eta, wet)
        if wet is None and np.isnan(out).any():
            out = fn(cols, values, eta, ~np.isnan(values))
        return out
    return step


@_wet_step
def _depth_average(cols: _Columns, values: np.ndarray, eta: Optional[np.ndarray],
                   wet: Optional[np.ndarray]) -> np.ndarray:
    if wet is None:
        total = cols.reduce(np.add, values * cols.heights)
        if eta is None:
            return total / cols.column_height
        # every column wet to its top layer: only the top cells change
        top_h = cols.heights[cols.last]
        grown = np.maximum(top_h + np.where(eta == MISSING, 0.0, np.nan_to_num(eta)), 0.0)
        top_v = values[cols.last]
        height = cols.column_height - top_h + grown
        with np.errstate(invalid="ignore", divide="ignore"):
            out = (total - top_v * top_h + top_v * grown) / height
        out[height <= 0] = np.nan
        return out
    h = np.where(wet, cols.heights, 0.0)
    if eta is not None:
        top = cols.top_wet(wet)
        has = top >= 0
        level = np.where(eta == MISSING, 0.0, np.nan_to_num(eta))
        h[top[has]] = np.maximum(h[top[has]] + level[has], 0.0)
    v = np.where(wet, values, 0.0)
    total = cols.reduce(np.add, h)
    with np.errstate(invalid="ignore", divide="ignore"):
        out = cols.reduce(np.add, v * h) / total
    out[total <= 0] = np.nan
    return out


def _vertical(how: str) -> Callable[..., np.ndarray]:
    @_wet_step
    def step(cols: _Columns, values: np.ndarray, eta: Any, wet: Optional[np.ndarray]) -> np.ndarray:
        if how in ("max", "min"):
            return cols.reduce(np.fmax if how == "max" else np.fmin, values)
        if how == "sum":
            if wet is None:
                return cols.reduce(np.add, values)
            out = cols.reduce(np.add, np.where(wet, values, 0.0))
            out[cols.reduce(np.add, wet.astype(np.int32)) == 0] = np.nan
            return out
        cell = cols.bottom_wet(wet) if how == "bottom" else cols.top_wet(wet)
        some = (cell >= 0) & (cell < cols.n_cells)
        out = np.full(cell.size, np.nan)
        out[some] = values[cell[some]]
        return out
    return step


def _item_3d(rf: ResultFile, item: ItemRef, what: str) -> Item:
    it = rf.item(item)
    if it.kind != "3-D":
        raise ValueError(f"{what} needs a 3-D item; {it.name!r} is {it.kind}")
    return it


def _eta_item(rf: ResultFile, eta: ItemRef | None) -> Optional[Item]:
    if eta is None:
        return None
    it = rf.item(eta)
    if it.kind != "2-D":
        raise ValueError(f"the water level must be a 2-D item; {it.name!r} is {it.kind}")
    return it


def _over_time(rf: ResultFile, t: TimestepRef | None, one: Callable[[int], np.ndarray], *,
               start: TimestepRef | None = None, stop: TimestepRef | None = None,
               progress: bool | None = None, mask_missing: Optional[bool] = None,
               desc: str = "aggregating") -> np.ndarray:
    """``one(k)`` (NaN where a column has no wet cell) at timestep ``t``, or over
    [start, stop) as (time, element) when ``t`` is None."""
    if t is not None:
        if start is not None or stop is not None:
            raise ValueError("give either a timestep t or a range start/stop (with t=None)")
        out = one(rf.resolve_timestep(t))
    else:
        a, b = rf.resolve_range(start, stop)
        out = np.empty((b - a, rf.n_elements))
        steps: Any = range(a, b)
        if progress is not False:
            from ..binding._progress import progress_bar
            steps = progress_bar(steps, desc=desc, unit="step", progress=progress)
        for j, k in enumerate(steps):
            out[j] = one(k)
    if not (rf.mask_missing if mask_missing is None else mask_missing):
        out[np.isnan(out)] = MISSING
    return out


def _in_numpy(rf: ResultFile, it: Item, eta_it: Optional[Item],
              step: Callable[[_Columns, np.ndarray, Optional[np.ndarray]], np.ndarray]
              ) -> Callable[[int], np.ndarray]:
    cols = columns(rf.layers)
    values = np.empty(it.length)  # reused over a series
    level = np.empty(eta_it.length) if eta_it is not None else None

    def one(k: int) -> np.ndarray:
        if level is not None:
            read_into(rf, eta_it, k, level)  # type: ignore[arg-type]
        return step(cols, read_into(rf, it, k, values), level)
    return one


DEPTH_AVERAGE_EXPORT: Optional[str] = "readDepthAverage"
"""The library's depth average (one pass over the record); None computes it in
numpy instead (the reference the tests compare with)."""


def depth_average(rf: ResultFile, item: ItemRef, t: TimestepRef | None = None, *,
                  eta: ItemRef | None = None, start: TimestepRef | None = None, stop: TimestepRef | None = None,
                  progress: bool | None = None, mask_missing: Optional[bool] = None) -> np.ndarray:
    """Thickness-weighted mean of ``item`` over the wet cells of each column: one value
    per element at ``t``, (time, element) over [start, stop) with ``t=None``. ``eta``
    names a 2-D water-level item (m) whose value the highest wet cell's height gains.
    ``start`` and ``stop`` bound the timesteps with ``t=None``, ``progress`` draws
    a bar over them and ``mask_missing`` is as for :meth:`pynexolt.ResultFile.read`."""
    it = _item_3d(rf, item, "depth average")
    eta_it = _eta_item(rf, eta)
    export = DEPTH_AVERAGE_EXPORT
    if export is None:
        return _over_time(rf, t, _in_numpy(rf, it, eta_it, _depth_average), desc="depth average",
                          start=start, stop=stop, progress=progress, mask_missing=mask_missing)

    def one(k: int) -> np.ndarray:
        out = np.empty(rf.n_elements)
        rf.call(export, it.index, k, -1 if eta_it is None else eta_it.index, _lib.ptr(out))
        out[out == MISSING] = np.nan
        return out
    return _over_time(rf, t, one, desc="depth average", start=start, stop=stop,
                      progress=progress, mask_missing=mask_missing)


def vertical(rf: ResultFile, item: ItemRef, t: TimestepRef | None = None, how: str = "max", *,
             start: TimestepRef | None = None, stop: TimestepRef | None = None, progress: bool | None = None,
             mask_missing: Optional[bool] = None) -> np.ndarray:
    """The ``how`` aggregate (one of :data:`HOW`) of ``item`` over the wet cells of each
    column: one value per element at ``t``, (time, element) over [start, stop) with
    ``t=None``; ``progress`` and ``mask_missing`` as for :func:`depth_average`."""
    if how not in HOW:
        raise ValueError(f"how must be one of {', '.join(map(repr, HOW))}, not {how!r}")
    it = _item_3d(rf, item, f"vertical {how}")
    return _over_time(rf, t, _in_numpy(rf, it, None, _vertical(how)), desc=f"vertical {how}",
                      start=start, stop=stop, progress=progress, mask_missing=mask_missing)
