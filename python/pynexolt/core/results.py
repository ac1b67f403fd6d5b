"""Opening result files, reading their data and querying their mesh."""
from __future__ import annotations

import builtins
import ctypes
import enum
import math
import os
import time
import warnings
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from functools import cached_property
from typing import TYPE_CHECKING, Any, Literal, Union, overload

import numpy as np

from ..binding import _lib
from ..binding._deprecate import deprecated, keyword_only
from ..binding.errors import DamagedFileError, IOFailure, MissingFileError, NexoltError, extension_refusal, refusal
from .boundary import Boundary, read_boundary
from .coords import finite_points
from .handle_view import HandleView
from .mesh import Item, extent_text, load_header
from .times import DurationLike, TimeLike, is_time_like, time_axis, to_seconds

if TYPE_CHECKING:
    import geopandas as gpd
    import pandas as pd
    import xarray as xr

    from ..analysis.select import Selection  # the result of the delegation select()
    from .writer import MeshLike, Writer

__all__ = ["SURFACE", "BOTTOM", "MISSING", "ResultFile", "Section", "SectionMesh", "Circumference", "open",
           "SetWarning", "Same"]


class SetWarning(UserWarning):
    """A file set was opened without some of its files or records.

    The set ends at the first continuation file that does not continue it, and
    a file is read up to its complete records when its count claims more; the
    message says which file and why. ``open(..., strict=True)`` raises instead.
    """

SURFACE: int = 999
"""Layer number of the surface value: the topmost cell of a column holding a value."""
BOTTOM: int = -1
"""Layer number of each element's bottom cell."""
MISSING: float = float(np.float32(-1.0e-30))
"""Marker of a cell without a value (the float32 -1e-30, widened exactly)."""

ItemRef = Union[int, str, Item]
TimestepRef = Union[int, TimeLike]
LayerRef = Union[int, str]

_INT32_MAX = 2**31 - 1


def _read_dtype(dtype: Any) -> np.dtype[Any]:
    """The dtype a read gives: float64 (the default) or float32, as the file stores values."""
    dt = np.dtype(dtype)
    if dt not in (np.dtype(np.float64), np.dtype(np.float32)):
        raise TypeError(f"reads give float64 or float32 values, not {dt}")
    return dt


def _as_index(value: Any, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    return int(value)


@dataclass(frozen=True, repr=False)
class Circumference:
    """The outer boundary of the mesh as a closed polygon of nodes; on a lon/lat
    mesh across 180 degrees ``x`` runs on past the seam (:meth:`Mesh.unwrap_x`)."""

    nodes: np.ndarray
    """Node numbers of the polygon, from the northernmost node round the outside."""
    x: np.ndarray
    """Node x (m, or degrees of longitude on a lon/lat mesh)."""
    y: np.ndarray
    """Node y (m, or degrees of latitude on a lon/lat mesh)."""

    def __repr__(self) -> str:
        bounds = (self.x.min(), self.y.min(), self.x.max(), self.y.max()) if self.x.size else (np.nan,) * 4
        return f"<pynexolt.Circumference {self.nodes.size} nodes, {extent_text(bounds)}>"


class Same(enum.Enum):
    """The default of an override that keeps the source's value where None is a value of its own
    (``create_like(projection=...)``, where None means no projection)."""
    SAME = "same"
    """Keep the source's value."""


class ResultFile(HandleView):
    """An open result file or file set (see :func:`open`).

    A context manager; the handle is also released when the object is
    collected. Cells without a value read as NaN; ``mask_missing=False``
    keeps the stored marker :data:`MISSING` instead, in every read (each read
    also takes ``mask_missing=`` itself). Threads may share one ResultFile:
    reads and point queries run in parallel; section cuts are taken one at a time.
    """

    _kind = "result file"

    def __init__(self, handle: int, path: str | None, *, mask_missing: bool = True) -> None:
        super().__init__(handle)
        self.path = path
        """The name of the base file of the set, absolute."""
        self.mask_missing = mask_missing
        """Whether reads give NaN (True) or the stored marker :data:`MISSING` for cells without a value."""
        self.n_timesteps: int = _lib.lib().totalTimesteps(handle) if path is not None else 0
        """Timesteps of the whole file set."""
        self._set_warnings: bytes | None = None  # the set's warnings as last given (a SetWarning)
        self._cuts = 0  # section cuts made on the handle: the last one is the handle's cut

    def __repr__(self) -> str:
        name = repr(self.path) if self.path is not None else "(section mesh)"
        if self.closed:
            return f"<pynexolt.ResultFile {name} (closed)>"
        lines = [f"<pynexolt.ResultFile {name}"]
        if self.n_timesteps:
            lines.append(f"  times:  {self.n_timesteps} timesteps, {self.times[0]} .. {self.times[-1]}, "
                         f"every {self.timestep:g} s")
        m = self.mesh
        lines.append(f"  mesh:   {m.n_elements} elements, {m.n_nodes} nodes; "
                     f"{m.extent_summary()}")
        lines.append(f"  layers: {self.n_layers} layers, {self.n_cells} cells")
        shown = [f"{i.name} ({i.kind})" for i in self.items[:8]]
        more = f", ... ({len(self.items)} in all)" if len(self.items) > 8 else ""
        lines.append(f"  items:  {', '.join(shown) or 'none'}{more}>")
        return "\n".join(lines)

    @cached_property
    def times(self) -> np.ndarray:
        """Times of all timesteps of the file set, numpy datetime64 (UTC)."""
        return time_axis(self.header.start_time, self.header.timestep, self.n_timesteps)

    # --- a set being written
    def refresh(self) -> int:
        """Look at the set again while a model writes it; returns the new :attr:`n_timesteps`.

        Takes the records completed since (a record counts once all its items
        are written, so one being written, or left half written by a writer
        that died, is not counted) and the continuation files that appeared
        and continue the set, checked as :func:`open` checks them (under
        ``strict=True`` a file that does not continue the set raises). Updates
        :attr:`n_timesteps`, :attr:`times` and :attr:`header` together; the
        mesh and items stay. New warnings of the set come as a
        :class:`SetWarning`, as from :func:`open`. Reads of earlier timesteps, on any thread, are
        unaffected. A file of the set replaced, rewritten or cut since it was
        read raises :class:`~pynexolt.IOFailure` (open the set again).
        """
        if self.path is None:  # a section mesh has no timesteps of its own
            return self.n_timesteps
        with self.lock:
            n = int(self.call("nxResultFileRefresh"))
            header = load_header(self._handle())
            if n != self.n_timesteps or header != self.header:
                # The longer axis first: a reader that sees the new count finds its times.
                self.__dict__["times"] = time_axis(header.start_time, header.timestep, n)
                self.header = header
                self.n_timesteps = n
            text = self.call("nxResultFileWarnings")
            news, self._set_warnings = text and text != self._set_warnings, text
        if news:  # said once, as open() says it: a file that appeared and does not continue the set
            warnings.warn(text.decode("utf-8", "replace"), SetWarning, stacklevel=2)
        return n

    def follow(self, poll: float = 1.0, timeout: float | None = None) -> Iterator[int]:
        """Yield each timestep the writer completes after the call, in order, as it completes it.

        A generator for loops over a run being computed::

            for t in rf.follow():
                plot(rf.read("salinity", t))

        The set is refreshed (:meth:`refresh`) every ``poll`` seconds while no
        new record is there, and at once after new ones were yielded. It stops
        when no record has come for ``timeout`` seconds (None: never; leave
        the loop with ``break``), because the files do not tell when their
        writer has closed them or died; a writer that died leaves its complete
        records, and they are all yielded. A file of the set replaced under
        the handle raises as :meth:`refresh` does.
        """
        if isinstance(poll, bool) or not isinstance(poll, (int, float)) or not 0 < poll < math.inf:
            raise ValueError(f"poll must be a positive number of seconds, not {poll!r}")
        if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, (int, float))
                                    or not timeout >= 0):
            raise ValueError(f"timeout must be None or seconds (0 or more), not {timeout!r}")
        # The records there at the call are not yielded, whenever the loop starts.
        return self._follow(self.refresh(), float(poll), None if timeout is None else float(timeout))

    def _follow(self, seen: int, poll: float, timeout: float | None) -> Iterator[int]:
        quiet_since = time.monotonic()
        while True:
            n = self.refresh()
            if n > seen:
                for t in range(seen, n):
                    seen = t + 1
                    yield t
                quiet_since = time.monotonic()
                continue
            left = None if timeout is None else timeout - (time.monotonic() - quiet_since)
            if left is not None and left <= 0:
                return
            time.sleep(poll if left is None else min(poll, left))

    # --- argument resolution: with resolve_points, apply_mask, read_columns and read_block, the
    # interface of the package's analysis and io modules to the reader (docs/architecture.md)
    def resolve_timestep(self, t: TimestepRef) -> int:
        """The timestep number of ``t`` (a number, negative from the end, or a time of the set)."""
        n = self.n_timesteps
        if is_time_like(t):
            hits = np.flatnonzero(self.times == np.datetime64(to_seconds(t), "s"))
            if not hits.size:
                span = f"{self.times[0]} to {self.times[-1]}" if n else "none"
                raise ValueError(f"no timestep at {t}; the file's times run {span} "
                                 f"every {self.timestep:g} s")
            return int(hits[0])
        t = _as_index(t, "a timestep")
        if not -n <= t < n:
            raise IndexError(f"timestep {t} does not exist; the file set has {n} timesteps")
        return t % n

    def _bound(self, value: TimestepRef | None, default: int) -> int:
        n = self.n_timesteps
        if value is None:
            return default
        if is_time_like(value):
            return int(np.searchsorted(self.times, np.datetime64(to_seconds(value), "s")))
        v = _as_index(value, "a timestep")
        if v < 0:
            v += n
        if not 0 <= v <= n:
            raise IndexError(f"timestep {value} is outside the file set's {n} timesteps")
        return v

    def resolve_range(self, start: TimestepRef | None, stop: TimestepRef | None) -> tuple[int, int]:
        """The timestep numbers [a, b) of ``start`` and ``stop`` (numbers or times; None for the ends)."""
        a, b = self._bound(start, 0), self._bound(stop, self.n_timesteps)
        if a > b:
            raise ValueError(f"the range starts after it ends (timesteps {a} to {b})")
        return a, b

    def _element(self, element: Any) -> int:
        e = _as_index(element, "an element")
        if not 0 <= e < self.n_elements:
            raise IndexError(f"element {e} does not exist; the mesh has {self.n_elements} elements")
        return e

    def _elements(self, elements: Any) -> np.ndarray:
        arr = np.asarray(elements)
        if arr.dtype.kind not in "iu" and not (arr.dtype.kind == "b" and arr.size == 0) and arr.size:
            raise TypeError(f"elements must be integers, not {arr.dtype}")
        arr = np.ascontiguousarray(arr.reshape(-1), dtype=np.int64)
        bad = np.flatnonzero((arr < 0) | (arr >= self.n_elements))
        if bad.size:
            raise IndexError(f"element {arr[bad[0]]} (position {bad[0]}) does not exist; "
                             f"the mesh has {self.n_elements} elements")
        return arr.astype(np.int32)

    def resolve_layer(self, layer: LayerRef) -> int:
        """The library's layer number of ``layer`` (a number, ``'surface'`` or ``'bottom'``)."""
        if isinstance(layer, str):
            key = layer.lower()
            if key in ("surface", "top"):
                return SURFACE
            if key == "bottom":
                return BOTTOM
            raise ValueError(f"layer must be 'surface', 'bottom' or a number, not {layer!r}")
        layer = _as_index(layer, "a layer")
        if layer >= SURFACE:
            return SURFACE
        if layer == BOTTOM:
            return BOTTOM
        if not 0 <= layer < self.n_layers:
            # The numbering in the library's own words (its readLayer message).
            raise IndexError(f"layer {layer} does not exist; there are {self.n_layers} layers, numbered "
                             f"(bottom) 0 to {self.n_layers - 1} (surface); {SURFACE} or above asks for the "
                             f"surface value, {BOTTOM} for each element's bottom (pynexolt.SURFACE and "
                             "pynexolt.BOTTOM, or 'surface' and 'bottom')")
        return layer

    def apply_mask(self, values: np.ndarray, mask_missing: bool | None) -> np.ndarray:
        """``values`` with the missing marker as NaN when masking (``mask_missing``, else the file's)."""
        if self.mask_missing if mask_missing is None else mask_missing:
            values[values == MISSING] = np.nan
        return values

    def _require_3d(self, item: Item, what: str) -> None:
        if item.kind != "3-D":
            raise ValueError(f"{what} needs a 3-D item; {item.name!r} is {item.kind}")

    # --- reads
    def read(self, item: ItemRef, t: TimestepRef, *, mask_missing: bool | None = None,
             dtype: Any = np.float64) -> np.ndarray:
        """All values of ``item`` at timestep ``t`` (number or time): per element
        for a 2-D item, per cell for a 3-D item. ``dtype=np.float32`` gives the
        values as the file stores them, without widening."""
        it, t = self.item(item), self.resolve_timestep(t)
        out = np.empty(it.length, dtype=_read_dtype(dtype))
        if out.size:
            self._read_into(it, t, t + 1, (0, it.length), mask_missing, out)
        return out

    def _read_into(self, it: Item, a: int, b: int, values: tuple[int, int], mask_missing: bool | None,
                   out: np.ndarray) -> None:
        # The library widens (or keeps float32) and masks in one pass, on its
        # threads for large blocks.
        masked = self.mask_missing if mask_missing is None else mask_missing
        flags = _lib.READ_MISSING_AS_NAN if masked else 0
        if out.dtype == np.float32:
            self.call("readItemBlockRangeFloat", it.index, a, b, values[0], values[1], flags, _lib.ptr(out))
        elif values == (0, it.length):
            self.call("readItemBlock", it.index, a, b, flags, _lib.ptr(out))
        else:
            self.call("readItemBlockRange", it.index, a, b, values[0], values[1], flags, _lib.ptr(out))

    def read_block(self, item: ItemRef, start: TimestepRef | None = None, stop: TimestepRef | None = None, *,
                   values: tuple[int, int] | None = None, mask_missing: bool | None = None,
                   out: np.ndarray | None = None, dtype: Any = np.float64) -> np.ndarray:
        """The values of ``item`` at the timesteps [start, stop) in one library
        call: an array (time, values per timestep). ``values=(first, end)``
        reads only the value numbers [first, end) of each record (cells of a
        3-D item, elements of a 2-D one), as ``read_block(...)[:, first:end]``
        without reading the rest. ``out``, a C-contiguous array of the
        result's shape and ``dtype`` (float64, or float32 as the file stores
        the values), is filled instead of a new one. A block over several
        files of a set, or of a million values or more, reads on the
        library's threads (:func:`set_threads`)."""
        it = self.item(item)
        dt = _read_dtype(dtype)
        a, b = self.resolve_range(start, stop)
        v0, v1 = (0, it.length) if values is None else self._value_range(it, values)
        shape = (b - a, v1 - v0)
        if out is None:
            out = np.empty(shape, dtype=dt)
        elif out.shape != shape or out.dtype != dt or not out.flags.c_contiguous:
            raise ValueError(f"out must be a C-contiguous {dt} array of shape {shape}")
        if out.size:
            self._read_into(it, a, b, (v0, v1), mask_missing, out)
        return out

    def record_place(self, item: ItemRef, t: TimestepRef) -> tuple[int, int, int]:
        """Where the values that :meth:`read` gives for ``item`` at ``t`` are
        stored: ``(file, offset, count)``, ``count`` little-endian float32 values
        back to back from byte ``offset`` of file ``file`` of the set (0 the base
        file, k its continuation ``run^k.emb``). Binary files only."""
        it, t = self.item(item), self.resolve_timestep(t)
        offset, count = ctypes.c_int64(), ctypes.c_int32()
        k = self.call("itemDataPlace", it.index, t, ctypes.byref(offset), ctypes.byref(count))
        return int(k), int(offset.value), int(count.value)

    @staticmethod
    def _value_range(it: Item, values: Any) -> tuple[int, int]:
        try:
            v0, v1 = (_as_index(v, "a value number") for v in values)
        except (TypeError, ValueError):
            raise TypeError(f"values must be a pair (first, end) of value numbers, not {values!r}") from None
        if not 0 <= v0 <= v1 <= it.length:
            raise IndexError(f"values {v0} to {v1} are no range of the {it.length} values of item "
                             f"{it.name!r} (the end is exclusive)")
        return v0, v1

    def read_columns(self, it: Item, t: int, elements: np.ndarray) -> np.ndarray:
        """The cells of the columns of ``elements`` at timestep ``t``, flat, each column bottom first."""
        sizes = self.n_layers - self.layers.bottom_layer[elements[elements >= 0]]
        out = np.empty(int(sizes.sum()), dtype=np.float64)
        elems = np.ascontiguousarray(elements, dtype=np.int32)
        self.call("readItemDataElems", it.index, t, _lib.ptr(elems), elems.size,
                                     _lib.ptr(out))
        return out

    def _pad_columns(self, flat: np.ndarray, bottoms: np.ndarray) -> np.ndarray:
        layers = np.arange(self.n_layers)
        present = layers[None, :] >= bottoms[:, None]
        out = np.full(present.shape, MISSING)
        out[present] = flat
        return out

    def read_elements(self, item: ItemRef, t: TimestepRef, elements: Any, *,
                      mask_missing: bool | None = None) -> np.ndarray:
        """Values of ``item`` at ``t`` for a list of elements.

        A 2-D item gives one value per element; a 3-D item an array
        (len(elements), n_layers) indexed by layer, NaN (:data:`MISSING` with
        ``mask_missing=False``) below each element's bottom.
        """
        it, t, elems = self.item(item), self.resolve_timestep(t), self._elements(elements)
        if it.kind == "3-D":
            if elems.size * self.n_layers > _INT32_MAX:
                raise ValueError("too many elements for one read")
            flat = self.read_columns(it, t, elems)
            out = self._pad_columns(flat, self.layers.bottom_layer[elems])
        else:
            out = self.read(it, t, mask_missing=False)[elems]
        return self.apply_mask(out, mask_missing)

    def timeseries(self, item: ItemRef, element: int, layer: LayerRef = SURFACE,
                   start: TimestepRef | None = None, stop: TimestepRef | None = None, *,
                   mask_missing: bool | None = None) -> np.ndarray:
        """Values of one cell over the timesteps [start, stop) (numbers or times;
        default the whole set). ``layer`` is a number, ``'surface'`` (default) or
        ``'bottom'``; a 2-D item ignores it."""
        it, e = self.item(item), self._element(element)
        layer_no = self.resolve_layer(layer)
        if it.kind == "2-D":
            layer_no = SURFACE  # one value per element, at any layer of its column
        elif layer_no == BOTTOM:
            layer_no = int(self.layers.bottom_layer[e])
        a, b = self.resolve_range(start, stop)
        out = np.empty(b - a, dtype=np.float64)
        if b > a:
            self.call("readTimeseries", it.index, e, layer_no, _lib.ptr(out), a, b)
        return self.apply_mask(out, mask_missing)

    def column_series(self, item: ItemRef, element: int, start: TimestepRef | None = None,
                      stop: TimestepRef | None = None, *,
                      mask_missing: bool | None = None) -> np.ndarray:
        """The column of ``element`` over [start, stop): an array (time, n_layers),
        NaN (or :data:`MISSING`) below the element's bottom."""
        it, e = self.item(item), self._element(element)
        a, b = self.resolve_range(start, stop)
        bottom = int(self.layers.bottom_layer[e])
        size = self.n_layers - bottom
        flat = np.empty((b - a) * size, dtype=np.float64)
        if b > a:
            self.call("readTimeSeriesProfile", it.index, e, _lib.ptr(flat), a, b)
        out = np.full((b - a, self.n_layers), MISSING)
        out[:, bottom:] = flat.reshape(b - a, size)
        return self.apply_mask(out, mask_missing)

    def layer(self, item: ItemRef, t: TimestepRef, layer: LayerRef = SURFACE, *,
              mask_missing: bool | None = None, dtype: Any = np.float64) -> np.ndarray:
        """One value per element: layer ``layer`` (number, ``'surface'`` or
        ``'bottom'``) of ``item`` at ``t``; NaN (or :data:`MISSING`) where an element does
        not reach the layer. A 2-D item gives its values. ``dtype=np.float32``
        keeps the file's float32."""
        it, t = self.item(item), self.resolve_timestep(t)
        layer_no = self.resolve_layer(layer)
        return self.layer_block(it, t, t + 1, layer_no, layer_no + 1, (0, self.n_elements),
                                mask_missing=mask_missing, dtype=dtype)[0, 0]

    def layer_block(self, it: Item, a: int, b: int, first: int, end: int, elements: tuple[int, int], *,
                    mask_missing: bool | None = None, dtype: Any = np.float64,
                    out: np.ndarray | None = None) -> np.ndarray:
        """Layers [first, end) (or one of :data:`BOTTOM` and :data:`SURFACE`, with
        end = first + 1) of the elements [e0, e1) at the timesteps [a, b), gathered
        by the library in one pass over each record: (time, layer, element), NaN (or
        :data:`MISSING`) where an element does not reach a layer. Numbers as the
        library takes them (see :meth:`resolve_layer`); ``out`` is filled if given."""
        dt = _read_dtype(dtype)
        shape = (b - a, end - first, elements[1] - elements[0])
        if out is None:
            out = np.empty(shape, dtype=dt)
        elif out.shape != shape or out.dtype != dt or not out.flags.c_contiguous:
            raise ValueError(f"out must be a C-contiguous {dt} array of shape {shape}")
        masked = self.mask_missing if mask_missing is None else mask_missing
        flags = _lib.READ_MISSING_AS_NAN if masked else 0
        export = "readLayerBlockFloat" if dt == np.float32 else "readLayerBlock"
        if out.size:
            self.call(export, it.index, a, b, first, end, elements[0], elements[1], flags, _lib.ptr(out))
        return out

    def profile(self, item: ItemRef, t: TimestepRef, element: int, *,
                mask_missing: bool | None = None) -> np.ndarray:
        """The column of ``element`` at ``t``, indexed by layer (n_layers values),
        NaN (or :data:`MISSING`) below the element's bottom."""
        it, t, e = self.item(item), self.resolve_timestep(t), self._element(element)
        self._require_3d(it, "profile")
        out = np.empty(self.n_layers, dtype=np.float64)
        self.call("readProfile", it.index, t, e, _lib.ptr(out))
        out[: int(self.layers.bottom_layer[e])] = MISSING
        return self.apply_mask(out, mask_missing)

    # --- spatial queries
    def resolve_points(self, x: Any, y: Any) -> tuple[np.ndarray, np.ndarray, tuple[int, ...]]:
        """Points (x, y) checked and flattened as float64, with the shape they broadcast to."""
        try:
            bx, by = np.broadcast_arrays(np.asarray(x), np.asarray(y))
        except ValueError:
            raise ValueError(f"x and y do not match: shapes {np.shape(x)} and {np.shape(y)}") from None
        for name, arr in (("x", bx), ("y", by)):
            if arr.dtype.kind not in "iuf":
                raise TypeError(f"{name} must be real numbers, not {arr.dtype}")
        px = np.ascontiguousarray(bx, dtype=np.float64).reshape(-1)
        py = np.ascontiguousarray(by, dtype=np.float64).reshape(-1)
        if px.size > _INT32_MAX:
            raise ValueError("too many points for one call")
        finite_points(px, py)
        return px, py, bx.shape

    @overload
    def locate(self, x: float, y: float) -> int: ...
    @overload
    def locate(self, x: Any, y: Any) -> int | np.ndarray: ...
    def locate(self, x: Any, y: Any) -> int | np.ndarray:
        """Element containing each point (x, y), in the mesh's coordinates (m, or degrees
        on a lon/lat mesh), -1 outside the mesh; vectorised (arrays broadcast;
        scalars give an int)."""
        px, py, shape = self.resolve_points(x, y)
        out = np.empty(px.size, dtype=np.int32)
        self.call("pointElemMany", px.size, _lib.ptr(px), _lib.ptr(py), _lib.ptr(out))
        return int(out[0]) if shape == () else out.reshape(shape)

    @overload
    def nearest(self, x: float, y: float, *, force: bool = False) -> int: ...
    @overload
    def nearest(self, x: Any, y: Any, *, force: bool = False) -> int | np.ndarray: ...
    @keyword_only(3, "force")
    def nearest(self, x: Any, y: Any, *, force: bool = False) -> int | np.ndarray:
        """The containing element of each point, or else the element with the nearest
        centre (measured in the mesh's coordinates, as :meth:`locate` takes them);
        with ``force=True`` always the nearest centre."""
        px, py, shape = self.resolve_points(x, y)
        out = np.empty(px.size, dtype=np.int32)
        self.call("pointElemNearestMany", px.size, _lib.ptr(px), _lib.ptr(py),
                                        1 if force else 0, _lib.ptr(out))
        return int(out[0]) if shape == () else out.reshape(shape)

    def circumference(self) -> Circumference:
        """The outer boundary's nodes, starting at the northernmost node, and their coordinates."""
        count = np.zeros(1, dtype=np.int32)
        nodes_ptr = self.call("circumferenceNodes", _lib.ptr(count))
        try:
            nodes = np.ctypeslib.as_array(nodes_ptr, shape=(int(count[0]),)).copy() \
                if count[0] > 0 else np.zeros(0, dtype=np.int32)
        finally:
            self.call("circumferenceNodesFree", nodes_ptr)
        m = self.mesh
        return Circumference(nodes, m.unwrap_x(m.node_x[nodes]), m.node_y[nodes])

    def boundary(self) -> Boundary:
        """Every boundary ring of the mesh, islands and separate parts included
        (see :class:`~pynexolt.Boundary`; ``to_shapely()`` gives the
        mesh's area as a polygon)."""
        return read_boundary(self)

    def section(self, xs: Sequence[float], ys: Sequence[float]) -> Section:
        """The pieces of the polyline (xs, ys), in the mesh's coordinates, through the
        mesh and the vertical mesh along it (a :class:`~pynexolt.Section`)."""
        px, py, shape = self.resolve_points(xs, ys)
        if len(shape) != 1 or px.size < 2:
            raise ValueError("a section needs at least two points given as 1-D x and y arrays")
        m = self.mesh
        if m.is_lonlat and m.n_nodes:
            # one run of longitudes around the first node's, as the library cuts it:
            # either convention gives the same section, measured the short way
            far = np.abs(px - m.node_x[0]) > 180.0
            px = np.where(far, px - 360.0 * np.floor((px - m.node_x[0] + 180.0) / 360.0), px)
        with self.lock:  # the cut lives in the handle until ise2VMesh takes it
            count = self.call_serialised("sectionIntersecInit", px.size, _lib.ptr(px), _lib.ptr(py))
            elems = np.empty(count, dtype=np.int32)
            dist = np.empty(count, dtype=np.float64)
            if count > 0:
                self.call_serialised("sectionPieces", count, _lib.ptr(elems), _lib.ptr(dist))
            self._cuts = cut = self._cuts + 1
        if not (elems >= 0).any():
            raise ValueError(f"the section lies wholly outside the mesh ({self.mesh.extent_summary()})")
        return Section(self, px, py, elems, dist, cut)

    def _section_mesh(self, section: Section, cut: int) -> SectionMesh:
        """The vertical mesh of ``section``, made from the handle's last cut when that is
        still the section's (cut number ``cut``), else from a new cut of its polyline."""
        px, py = section.xs, section.ys
        count = section.n_pieces
        elems, dist = np.empty(count, dtype=np.int32), np.empty(count, dtype=np.float64)
        with self.lock:
            if self._cuts != cut:
                again = self.call_serialised("sectionIntersecInit", px.size, _lib.ptr(px), _lib.ptr(py))
                self._cuts += 1
                if again != count:
                    raise NexoltError(f"internal: the section's polyline cut into {again} pieces, "
                                      f"not {count} as before")
            vh = self.call_serialised("ise2VMesh", count, _lib.ptr(elems), _lib.ptr(dist))
        view = SectionMesh(vh, None, mask_missing=self.mask_missing)
        if not (np.array_equal(elems, section.elements) and np.array_equal(dist, section.distances)):
            view.close()
            raise NexoltError("internal: the section's polyline cut into other pieces than before")
        return view

    # --- aggregates over columns and over time (vertical.py, stats.py)
    def depth_average(self, item: ItemRef, t: TimestepRef | None = None, *, eta: ItemRef | None = None,
                      start: TimestepRef | None = None, stop: TimestepRef | None = None, progress: bool | None = None,
                      mask_missing: bool | None = None) -> np.ndarray:
        """Thickness-weighted mean of a 3-D item over the wet cells of each column, one
        value per element; ``t=None`` gives (time, element) over [start, stop).
        ``eta="water_level"`` lets the highest wet cell follow the water level."""
        from ..analysis.vertical import depth_average
        return depth_average(self, item, t, eta=eta, start=start, stop=stop, progress=progress,
                             mask_missing=mask_missing)

    def vertical(self, item: ItemRef, t: TimestepRef | None = None, how: str = "max", *,
                 start: TimestepRef | None = None, stop: TimestepRef | None = None, progress: bool | None = None,
                 mask_missing: bool | None = None) -> np.ndarray:
        """Per element, the max, min or sum over the wet cells of each column, or the
        value of its lowest (``"bottom"``) or highest (``"top"``) wet cell."""
        from ..analysis.vertical import vertical
        return vertical(self, item, t, how, start=start, stop=stop, progress=progress, mask_missing=mask_missing)

    @overload
    def stats(self, out: None, items: Any = None, how: Any = "mean,min,max",
              *, start: TimestepRef | None = None, stop: TimestepRef | None = None,
              progress: bool | None = None, memory: int | None = None, client: Any = None) -> dict[str, np.ndarray]: ...
    @overload
    def stats(self, out: str | os.PathLike[str], items: Any = None, how: Any = "mean,min,max",
              *, start: TimestepRef | None = None, stop: TimestepRef | None = None,
              progress: bool | None = None, memory: int | None = None, client: Any = None) -> str: ...
    def stats(self, out: str | os.PathLike[str] | None, items: Any = None, how: Any = "mean,min,max",
              *, start: TimestepRef | None = None, stop: TimestepRef | None = None,
              progress: bool | None = None, memory: int | None = None,
              client: Any = None) -> dict[str, np.ndarray] | str:
        """Statistics per cell over the set or [start, stop), read record by record,
        written to ``out`` as one timestep of items ``<item>_<statistic>``; ``memory``
        caps the bytes a percentile holds at once (the module's default when None).
        ``client``, a ``dask.distributed`` Client, has its workers read the set
        (see :func:`pynexolt.stats.run_stats`)."""
        from ..analysis.stats import MEMORY, run_stats
        return run_stats(self, out, items, how, start=start, stop=stop, progress=progress,
                         memory=MEMORY if memory is None else memory, client=client)
    def to_vtk(self, path: str | os.PathLike[str], items: Sequence[Any] | None = None, *,
               surface: bool = False, progress: bool | None = None) -> str:
        """Write the run for ParaView: a ``.pvd`` collection ``path`` and one
        ``.vtu`` per timestep, the layered mesh as wedges and hexahedra (or the
        2-D mesh with ``surface=True``); see :mod:`pynexolt.vtk_export`.
        Needs meshio (``pynexolt[vtk]``)."""
        from ..io.exporters import export
        return export(self, path, {"items": items, "surface": surface, "progress": progress}, format="vtk")

    # --- values at points and over areas (pynexolt.interpolate, pynexolt.select)
    def at(self, x: Any, y: Any, t: TimestepRef, z: Any = None, method: str = "element",
           items: Any = None, per: str | None = None) -> xr.Dataset:
        """Values at points (x, y[, z]) at ``t``, one variable per item; see :mod:`pynexolt.interpolate`."""
        from ..analysis.interpolate import at
        return at(self, x, y, t, z=z, method=method, items=items, per=per)

    @overload
    def track(self, times: Any, x: Any, y: Any, z: Any = None, method: str = "element", items: Any = None,
              output: Literal["frame"] | None = None, progress: bool | None = None) -> pd.DataFrame: ...
    @overload
    def track(self, times: Any, x: Any, y: Any, z: Any = None, method: str = "element", items: Any = None, *,
              output: Literal["dataset"], progress: bool | None = None) -> xr.Dataset: ...
    @overload
    def track(self, times: Any, x: Any, y: Any, z: Any = None, method: str = "element", items: Any = None,
              output: str | None = None, progress: bool | None = None) -> pd.DataFrame | xr.Dataset: ...
    def track(self, times: Any, x: Any, y: Any, z: Any = None, method: str = "element",
              items: Any = None, output: str | None = None, progress: bool | None = None) -> pd.DataFrame | xr.Dataset:
        """Values along a track, linear in time; see :func:`pynexolt.interpolate.track`."""
        from ..analysis.interpolate import track
        return track(self, times, x, y, z=z, method=method, items=items, output=output, progress=progress)

    def to_grid(self, item: ItemRef, t: TimestepRef, dx: float, bbox: Sequence[float] | None = None,
                z: Any = None, method: str = "element", dy: float | None = None) -> xr.DataArray:
        """``item`` on a regular grid; see :func:`pynexolt.interpolate.to_grid`."""
        from ..analysis.interpolate import to_grid
        return to_grid(self, item, t, dx, bbox=bbox, z=z, method=method, dy=dy)

    def select(self, polygon: Any = None, bbox: Sequence[float] | None = None) -> Selection:
        """The elements whose centres lie inside ``polygon`` and/or ``bbox``; see
        :class:`~pynexolt.Selection`."""
        from ..analysis.select import Selection
        return Selection(self, polygon=polygon, bbox=bbox)

    def to_geodataframe(self, items: Any = None, t: TimestepRef = -1,
                        layer: LayerRef = SURFACE) -> gpd.GeoDataFrame:
        """One polygon per element as a geopandas GeoDataFrame, as
        :meth:`Mesh.to_geodataframe` gives it, with a column of values per item
        of ``items`` (one or a list; names or numbers) at timestep ``t``: a 2-D
        item's values, or layer ``layer`` of a 3-D item (NaN where an element
        has none). See :mod:`pynexolt.gis`; needs geopandas (``pynexolt[gis]``)."""
        from ..io.gis import values_frame
        return values_frame(self, items, t, layer)

    def to_geopackage(self, path: str | os.PathLike[str], items: Any = None, t: TimestepRef = -1,
                      layer: LayerRef = SURFACE) -> str:
        """Write a GeoPackage ``path`` with the layers ``elements`` (as
        :meth:`to_geodataframe` gives them) and ``boundary`` (as
        ``boundary().to_geodataframe()``); returns ``path``. Needs geopandas."""
        from ..io.exporters import export
        return export(self, path, {"items": items, "t": t, "layer": layer}, format="gpkg")

    # --- writing on this mesh
    def create_like(self, path: str | os.PathLike[str], *, mesh: MeshLike | None = None, items: Any = None,
                    start_time: TimeLike | None = None, timestep: DurationLike | None = None, dz: Any = None,
                    bathymetry: Any = None, projection: str | None | Same = Same.SAME,
                    top_depth: float | None = None, max_timesteps_per_file: int | None = None,
                    atomic: bool = True) -> Writer:
        """A new result file on this file's mesh, layers, projection, times and
        items; each argument of :func:`pynexolt.create` given overrides this
        file's (None, or :attr:`~pynexolt.Same.SAME` for ``projection``, keeps it)."""
        from .writer import create
        return create(path, mesh=self.mesh if mesh is None else mesh,
                      items=list(self.items) if items is None else items,
                      start_time=int(self.header.start_time) if start_time is None else start_time,
                      timestep=self.timestep if timestep is None else timestep,
                      dz=self.layers.dz if dz is None else dz,
                      bathymetry=self.layers.bathymetry if bathymetry is None else bathymetry,
                      projection=self.projection if projection is Same.SAME else projection,
                      top_depth=self.top_depth if top_depth is None else top_depth,
                      max_timesteps_per_file=max_timesteps_per_file, atomic=atomic)


class SectionMesh(ResultFile):
    """The vertical mesh along a section: a result-file object of its own
    (:attr:`Section.mesh`)."""

    def __call__(self) -> SectionMesh:
        """Deprecated: ``Section.mesh`` is a property now; calling it returns the section mesh itself."""
        deprecated("Section.mesh()", "Section.mesh (a property)")
        return self


class Section:
    """A section polyline cut through the mesh.

    ``elements`` holds the element of each piece (-1 outside the mesh) and
    ``distances`` the distance along the section at which each piece ends
    (``starts`` where it begins). :attr:`mesh` is the vertical mesh along the
    section: one quadrilateral per layer cell crossed, x the distance, y the
    height (negative below the reference level).
    """

    def __init__(self, parent: ResultFile, xs: np.ndarray, ys: np.ndarray, elements: np.ndarray,
                 distances: np.ndarray, cut: int) -> None:
        self.parent = parent
        """The file the section was cut from."""
        self.xs, self.ys = xs, ys
        """The polyline's vertices, x and y (m, or degrees on a lon/lat mesh, its longitudes within
        180 degrees of the mesh's first node)."""
        self.elements = elements
        """The element of each piece, -1 where the piece lies outside the mesh."""
        self.distances = distances
        """Distance along the polyline from its first vertex to the end of each piece, in the mesh's
        coordinate units."""
        self._cut = cut
        self._view: SectionMesh | None = None  # built on first use: pieces and lengths do without it

    def __repr__(self) -> str:
        inside = int((self.elements >= 0).sum())
        cells = f"; section mesh {self._n_cells()} cells" if self.parent.n_layers else ""
        return (f"<pynexolt.Section {self.xs.size} points, {self.n_pieces} pieces ({inside} in the mesh), "
                f"length {self.length:.0f}{cells}>")

    def _inside(self) -> np.ndarray:
        """The elements of the pieces that have cells in the section mesh: inside, of some length."""
        return self.elements[(self.elements >= 0) & (self.distances > self.starts)]

    def _n_cells(self) -> int:
        """Cells of the section mesh, counted from the pieces without building it."""
        return int((self.parent.n_layers - self.parent.layers.bottom_layer[self._inside()]).sum())

    @property
    def n_pieces(self) -> int:
        """Pieces of the polyline, one per element crossed (or run outside the mesh)."""
        return int(self.elements.size)

    @property
    def starts(self) -> np.ndarray:
        """Distance along the polyline where each piece starts, in the mesh's units (m, or degrees
        on a lon/lat mesh)."""
        return np.concatenate([[0.0], self.distances[:-1]]) if self.n_pieces else np.zeros(0)

    @property
    def length(self) -> float:
        """Length of the polyline, in the units of ``distances``."""
        return float(self.distances[-1]) if self.n_pieces else 0.0

    @property
    def mesh(self) -> SectionMesh:
        """The vertical section mesh as a result-file object of its own, built on first use."""
        with self.parent.lock:
            if self._view is None:
                self._view = self.parent._section_mesh(self, self._cut)
            return self._view

    def read(self, item: ItemRef, t: TimestepRef, *, mask_missing: bool | None = None) -> np.ndarray:
        """Values of ``item`` at ``t`` on the elements of the section mesh (one per cell
        crossed, piece after piece, bottom first)."""
        parent = self.parent
        it, t = parent.item(item), parent.resolve_timestep(t)
        inside = self._inside()
        if it.kind == "3-D":
            out = parent.read_columns(it, t, inside)
        else:
            sizes = parent.n_layers - parent.layers.bottom_layer[inside]
            out = np.repeat(parent.read(it, t, mask_missing=False)[inside], sizes)
        return parent.apply_mask(out, mask_missing)

    def discharge(self, u: ItemRef = "u", v: ItemRef = "v", *, t: Any = None, eta: ItemRef | None = None,
                  per: str | None = None, progress: bool | None = None) -> xr.DataArray:
        """Volume flux through the section (m3/s) as an xarray DataArray, positive
        to the left of the direction of travel along the polyline: over the set
        (``t=None``), a slice or list of timesteps, or at one timestep or time.
        ``eta`` names a water-level item that the top wet cell follows;
        ``per="layer"`` or ``"piece"`` breaks it down. See :mod:`pynexolt.discharge`."""
        from ..analysis.discharge import section_flux
        return section_flux(self, u, v, t=t, eta=eta, per=per, progress=progress)

    def transport(self, u: ItemRef, v: ItemRef, c: ItemRef, *, t: Any = None, eta: ItemRef | None = None,
                  per: str | None = None, progress: bool | None = None) -> xr.DataArray:
        """Flux of the concentration ``c`` through the section (m3/s times c's
        unit), as :meth:`discharge` gives the volume flux."""
        from ..analysis.discharge import section_flux
        return section_flux(self, u, v, c, t=t, eta=eta, per=per, progress=progress)


# The extensions the library opens, with what each holds, in the order messages list them.
READ_FORMATS: dict[str, str] = {
    ".emb": "binary results", ".restart": "binary restart state", ".decoupled": "binary decoupled fluxes",
    ".mesh": "text mesh", ".text0d": "text series (item names only)", ".text1d": "text profiles (item names only)",
}
_BINARY = (".emb", ".restart", ".decoupled")
# Formats pynexolt writes for other programs but cannot read back.
WRITE_ONLY_FORMATS: dict[str, str] = {
    ".emt": "EMT text is written for other tools and cannot be read back; open the binary file it "
            "was converted from",
    ".emf": "EMF text is written for other tools (values rounded to 2 decimals) and cannot be read back; "
            "open the binary file it was converted from",
    ".nc": "NetCDF, as 'pynexolt convert' writes it, is for xarray and other tools; read it with xarray: "
           "xarray.open_dataset(path)",
}


def _looks_like_text(name: str) -> str | None:
    """The first line of a file that holds text (or '' when it is empty), else None."""
    with builtins.open(name, "rb") as f:
        head = f.read(512)
    if b"\0" in head:
        return None
    text = head.decode("utf-8", "ignore")
    if any(not (c.isprintable() or c in "\t\r\n") for c in text):
        return None
    return text.splitlines()[0][:40] if text.strip() else ""


def _explained(name: str, err: NexoltError) -> NexoltError:
    """The library's refusal of ``name`` in words that say what to do (or ``err`` unchanged)."""
    ext = os.path.splitext(os.path.basename(name))[1]
    if not ext or ext.lower() not in READ_FORMATS:
        return extension_refusal(name, err.message, "reads", ", ".join(READ_FORMATS))
    first = _looks_like_text(name) if ext.lower() in _BINARY else None
    if first == "" and os.path.getsize(name) == 0:
        return refusal(f"{name!r} is not a result file: it is empty", err.message, DamagedFileError)
    if first is not None:
        return refusal(f"{name!r} is not a result file: it holds text (starting {first!r}), while a "
                        f"{ext} file is binary", err.message, DamagedFileError)
    return err


def open(path: str | os.PathLike[str], *, mask_missing: bool = True, strict: bool = False,
         storage_options: dict[str, Any] | None = None) -> ResultFile:
    """Open a result file (the base file of a set) for reading.

    ``path`` may be a URL of any fsspec protocol (``s3://bucket/runs/run.emb``,
    ``gs://...``, ``https://...``; needs pynexolt[cloud]): the set is read in
    place, with the same header, mesh, items and values as a local open, its
    continuation files found by name beside it. ``storage_options`` go to the
    protocol's filesystem (credentials, ``endpoint_url``, ...); without them
    the protocol's standard environment applies (``AWS_*`` and
    ``AWS_ENDPOINT_URL`` for S3). Credentials never appear in messages or the
    repr: the set is known by its URL without user or password.

    Cells without a value read as NaN; ``mask_missing=False`` keeps the stored
    marker :data:`MISSING`. The name is made absolute and the set's files are
    kept open until the file is closed. A set is read up to the first
    continuation file that does not continue it, and each file up to its
    complete records, with a :class:`SetWarning` saying what was left out;
    ``strict=True`` raises :class:`NexoltError` instead.

    >>> with pynexolt.open("run.emb") as rf:
    ...     salt = rf.layer("salinity", -1, "surface")
    """
    name = os.fspath(path)
    if not isinstance(name, str):
        name = os.fsdecode(name)
    from ..binding import remote

    if remote.is_url(name):
        return _open_url(name, mask_missing, strict, storage_options)
    if storage_options:
        raise ValueError("storage_options go with a URL (s3://..., https://...), not a local file name")
    name = remote.local_path(name)
    try:
        os.lstat(name)
    except FileNotFoundError:
        raise MissingFileError(f"no such result file: {name!r}", name) from None
    except OSError:
        pass  # a name too long, a file where a folder should be, ...: the library names the reason
    ext = os.path.splitext(os.path.basename(name))[1].lower()
    if ext in WRITE_ONLY_FORMATS:
        raise refusal(f"cannot open {name!r}: {WRITE_ONLY_FORMATS[ext]}", None)
    flags = _lib.OPEN_EXISTING | (_lib.OPEN_STRICT if strict else 0)
    try:
        handle = _lib.lib().nxResultFileOpen(os.fsencode(name), flags)
    except IOFailure as err:
        err.filename = name  # as OSError names the file the system refused
        raise
    except NexoltError as err:
        raise _explained(name, err) from err
    try:
        text = _lib.lib().nxResultFileWarnings(handle)
    except BaseException:
        _lib.lib().delNxResultFileWrapper(handle)
        raise
    rf = ResultFile(handle, name, mask_missing=mask_missing)  # releases the handle if it fails
    rf._set_warnings = text
    if text:
        warnings.warn(text.decode("utf-8", "replace"), SetWarning, stacklevel=2)
    return rf


def _open_url(url: str, mask_missing: bool, strict: bool, storage_options: dict[str, Any] | None) -> ResultFile:
    """:func:`open` of a set by URL, through the byte source of :mod:`pynexolt.binding.remote`."""
    from ..binding import remote

    shown = remote.shown_url(url)
    ext = os.path.splitext(shown.rpartition("/")[2])[1].lower()
    if ext in WRITE_ONLY_FORMATS:
        raise refusal(f"cannot open {shown!r}: {WRITE_ONLY_FORMATS[ext]}", None)
    if ext not in READ_FORMATS or ext == ".mesh":
        raise extension_refusal(shown, None, "reads by URL", ", ".join(e for e in READ_FORMATS if e != ".mesh"))
    flags = _lib.OPEN_EXISTING | (_lib.OPEN_STRICT if strict else 0)
    try:
        handle, shown, source = remote.open_handle(_lib.lib(), url, storage_options, flags)
    except MissingFileError as err:
        if shown in err.message and "byte source" in err.message:  # the base file: said as for a local name
            raise MissingFileError(f"no such result file: {shown!r} (no such key or file on the server)",
                                   shown) from None
        err.filename = shown
        raise
    try:
        text = _lib.lib().nxResultFileWarnings(handle)
    except BaseException:
        _lib.lib().delNxResultFileWrapper(handle)
        raise
    rf = ResultFile(handle, shown, mask_missing=mask_missing)
    remote.remember(rf, source)
    if text:
        warnings.warn(text.decode("utf-8", "replace"), SetWarning, stacklevel=3)
    return rf
