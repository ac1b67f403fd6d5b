"""The xarray Dataset of a result file or file set, lazily loaded.

One variable per item over (time, cell) for 3-D items, (time, element) for 2-D
items and (time, <item>_value) for any other length; with ``layers=True`` 3-D
items are over (time, layer, element) instead. Nothing is read until values are
asked for; each request is served by the library read that touches the least
data (whole records, a range of consecutive cells or elements of each record,
one layer, or per-cell / per-column time series), so dask chunks along the
cells read only their own cells. The horizontal mesh is described by UGRID
conventions, so ``ds.to_netcdf(...)`` writes a file that mesh-aware tools open
as a mesh. The xarray backend (:mod:`pynexolt.xarray_backend`) and the NetCDF
and Zarr exports build on it.

The Dataset pickles as the file's path: every process (a dask worker, say)
opens its own handle, shared by its threads, on first use (:class:`Opener`).

A set that a model is still writing is seen as it was when the Dataset was
opened; open it again to see the records written since. The handle the process
keeps from before is refreshed then (:meth:`~pynexolt.ResultFile.refresh`), also
in other workers, on their first read of a new record, so the new Dataset is
the set as it is now, and the earlier one still reads as it was.
"""
from __future__ import annotations

import contextlib
import os
import threading
import weakref
from collections import OrderedDict
from collections.abc import Container, Iterable
from typing import TYPE_CHECKING, Any

import numpy as np

from ..binding._optional import require

if TYPE_CHECKING:
    import xarray as xr
else:
    xr = require("xarray", "xarray", "the xarray backend")
from xarray.backends import BackendArray  # noqa: E402
from xarray.core import indexing  # noqa: E402

from ..binding.errors import NexoltError, UnsupportedFormatError  # noqa: E402
from ..core.crs import grid_mapping  # noqa: E402
from ..core.mesh import Item  # noqa: E402
from ..core.results import MISSING, SURFACE, ResultFile  # noqa: E402
from ..core.results import open as open_result  # noqa: E402
from ..core.units import item_cf_unit  # noqa: E402

__all__ = ["ItemArray", "LayeredItemArray", "EXTENSIONS", "Opener", "file_stamp", "source_key", "url_stamp",
           "build_dataset", "item_variables", "variable_name"]

EXTENSIONS = (".emb", ".restart", ".decoupled")
"""File extensions the backend claims (compared case-insensitively)."""

# Relative costs, in values of a whole-record read (which streams about one
# value per unit). Measured on a warm page cache: one timestep of a series
# (a seek and a 4-byte read) costs as much as ~300 record values, a
# Python-level library call ~2000, and readLayer ~1.7 per element.
_SERIES_STEP = 300.0
_CALL = 2000.0
_LAYER_ELEMENT = 1.7
_SPAN_BUFFER = 32 << 20  # bytes of records read at a time for values scattered over them
# Values per timestep of the chunks dask takes where a chunking names only the
# time (16 MB of float32): xarray takes a backend's preferred chunks there.
_CHUNK_VALUES = 1 << 22


# ------------------------------------------------------------------ handles
# One handle per set and process, shared by its threads (reads on one handle
# run in parallel): a handle of a large mesh holds hundreds of MB, and dask's
# threads would each open and build their own.
_registry_lock = threading.Lock()
_open_lock = threading.Lock()  # one open at a time: the threads of a chunked read wait for the first
_handles: OrderedDict[tuple[int, tuple[Any, ...]], ResultFile] = OrderedDict()
_registry: dict[tuple[int, tuple[str, int, int]], weakref.WeakSet[ResultFile]] = {}
_PER_PROCESS = 8  # handles a process keeps open (least recently used go first)
# Large reads of a process run one at a time: each already spreads over the
# library's threads, and dask's threads reading at once would only hold more
# chunks in memory and crowd the cores.
_large_reads = threading.Lock()
_LARGE = 1 << 20  # values of a read that counts as large
# Openers of a set in use in this process (datasets, exports): its handles are
# released when the last one closes, never under another's reads.
_users: dict[tuple[int, tuple[str, int, int]], int] = {}


def file_stamp(path: str) -> tuple[str, int, int]:
    st = os.stat(path)
    return (path, st.st_mtime_ns, st.st_size)


def url_stamp(url: str, storage_options: dict[str, Any] | None) -> tuple[Any, ...]:
    """The key of :class:`Opener` for a set by URL: the URL as shown, the base
    object's identity and size, and the URL with its options (FileNotFoundError if none)."""
    from ..binding.remote import Target, stamp

    return (*stamp(url, storage_options), Target(url, storage_options))


def source_key(src: str | os.PathLike[str], storage_options: dict[str, Any] | None) -> tuple[Any, ...]:
    """The :class:`Opener` key of the source: a local set by its path, or a set by URL."""
    from ..binding.remote import is_url

    name = os.fsdecode(os.fspath(src))
    if not is_url(name):
        path = os.path.abspath(name)
        if not os.path.isfile(path):
            raise FileNotFoundError(f"no such result file: {path!r}")
        return file_stamp(path)
    from ..core.results import open as open_result

    try:
        return url_stamp(name, storage_options)
    except Exception:
        open_result(name, storage_options=storage_options).close()  # the words of an open by URL
        raise


class Opener:
    """Hands out a handle of one result set to the calling process and thread.

    Pickles as the path and the base file's modification stamp, never as a
    handle; a worker process opens the set on first use and keeps it open for
    later reads, one handle for all its threads (a file rewritten since gets a
    handle of its own).
    """

    __slots__ = ("key", "_open")

    def __init__(self, key: tuple[Any, ...], counted: bool = True) -> None:
        self.key = key
        self._open = counted  # a copy unpickled on a worker is no user to count
        if counted:
            with _registry_lock:
                _users[(os.getpid(), key)] = _users.get((os.getpid(), key), 0) + 1

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        return (Opener, (self.key, False))

    @property
    def path(self) -> str:
        return self.key[0]

    def __call__(self, fresh: bool = False) -> ResultFile:
        """This process's handle of the set, shared by its threads; with ``fresh``, a
        handle kept from before is refreshed first (:meth:`~pynexolt.ResultFile.refresh`),
        so that it has every record written since."""
        own = (os.getpid(), self.key)  # a forked child opens its own
        rf = self._cached(own)
        if rf is not None and not fresh:
            return rf
        with _open_lock:
            rf = self._cached(own)
            if rf is not None:
                if not fresh:
                    return rf
                try:
                    rf.refresh()
                    return rf
                except (NexoltError, ValueError):
                    pass  # a file of the set replaced since, or the handle closed meanwhile: a new one
            rf = self._open_set()
            with _registry_lock:
                _handles[own] = rf
                _registry.setdefault(own, weakref.WeakSet()).add(rf)
                while len(_handles) > _PER_PROCESS:
                    _handles.popitem(last=False)  # readers still holding it keep it open
        return rf

    def _open_set(self) -> ResultFile:
        if len(self.key) > 3:  # a set by URL: its remote.Target holds the URL and its options
            target = self.key[3]
            return open_result(target.url, storage_options=target.options)
        return open_result(self.path)

    @staticmethod
    def _cached(own: tuple[int, tuple[Any, ...]]) -> ResultFile | None:
        with _registry_lock:  # a close of the set's last user cannot slip in between
            rf = _handles.get(own)
            if rf is None or rf.closed:
                return None
            _handles.move_to_end(own)
            return rf

    def close(self) -> None:
        """Done with the set: once no other opener of it is open in this process,
        its handles are released (a later read reopens)."""
        own = (os.getpid(), self.key)
        with _registry_lock:
            if not self._open:
                return
            self._open = False
            left = _users.get(own, 1) - 1
            if left > 0:
                _users[own] = left
                return
            _users.pop(own, None)
            _handles.pop(own, None)
            for rf in list(_registry.pop(own, ())):
                rf.close()


# ------------------------------------------------------------------ lazy item data
def _positions(key: Any, n: int) -> tuple[np.ndarray, bool]:
    """Indices selected by one outer-indexing key, and whether the axis drops."""
    if isinstance(key, (int, np.integer)):
        k = int(key)
        return np.array([k + n if k < 0 else k], dtype=np.int64), True
    if isinstance(key, slice):
        return np.arange(*key.indices(n), dtype=np.int64), False
    arr = np.asarray(key, dtype=np.int64).reshape(-1)
    return np.where(arr < 0, arr + n, arr), False


def _span(key: Any, n: int, item: Item, what: str) -> tuple[int, int, slice, bool] | None:
    """An integer or slice key as the range [lo, hi) that covers it, the slice of
    that range it selects and whether the axis drops; None for an index array.
    O(1) whatever the length of the axis."""
    if isinstance(key, (int, np.integer)):
        k = int(key) + (n if key < 0 else 0)
        if not 0 <= k < n:
            raise IndexError(f"{what} {int(key)} is out of range 0..{n - 1} of item {item.name!r}")
        return k, k + 1, slice(None), True
    if not isinstance(key, slice):
        return None
    r = range(*key.indices(n))
    if not r:
        return 0, 0, slice(None), False
    if r.step == 1:
        return r.start, r.stop, slice(None), False
    lo, hi = min(r[0], r[-1]), max(r[0], r[-1]) + 1
    stop = r[-1] - lo + (1 if r.step > 0 else -1)
    return lo, hi, slice(r[0] - lo, stop if stop >= 0 else None, r.step), False


def _runs(times: np.ndarray) -> list[tuple[int, int, int]]:
    """Runs of consecutive timesteps: (first row, first timestep, count)."""
    if not times.size:
        return []
    breaks = np.flatnonzero(times[1:] - times[:-1] != 1) + 1
    starts = np.concatenate([[0], breaks])
    ends = np.concatenate([breaks, [times.size]])
    return [(int(a), int(times[a]), int(b - a)) for a, b in zip(starts, ends)]


def _check_range(item: Item, positions: np.ndarray, n: int, what: str) -> None:
    bad = (positions < 0) | (positions >= n)
    if bad.any():
        raise IndexError(f"{what} {positions[bad][0]} is out of range 0..{n - 1} of item {item.name!r}")


class ItemArray(BackendArray):
    """The values of one item over (time, values per timestep), read on demand.

    Holds the opener and the item's number only, so it pickles small.
    """

    def __init__(self, opener: Opener, item: Item, n_timesteps: int, mask_missing: bool,
                 series: bool) -> None:
        self.opener = opener
        self.item = item
        self.shape = (int(n_timesteps), int(item.length))
        self.dtype = np.dtype(np.float32)  # as the file stores the values
        self.mask_missing = bool(mask_missing)
        self.series = series  # False where the set's format refuses series and layer reads

    def __getitem__(self, key: indexing.ExplicitIndexer) -> np.ndarray:
        return indexing.explicit_indexing_adapter(
            key, self.shape, indexing.IndexingSupport.OUTER, self._raw_getitem)

    def _raw_getitem(self, key: tuple[Any, ...]) -> np.ndarray:
        times, drop_t = _positions(key[0], self.shape[0])
        _check_range(self.item, times, self.shape[0], "timestep")
        span = _span(key[1], self.shape[1], self.item, "value")
        if span is None:
            space, drop_s = _positions(key[1], self.shape[1])
            out = self.read(times, space)
        else:
            lo, hi, inner, drop_s = span
            out = self.read_range(times, lo, hi)[:, inner]
        if drop_t:
            out = out[0]
        if drop_s:
            out = out[..., 0]
        return np.asarray(out)

    # --- reading
    def read_range(self, times: np.ndarray, lo: int, hi: int) -> np.ndarray:
        """Values at the timesteps ``times`` (checked) of the value numbers [lo, hi),
        (times, hi - lo) float32: a range stays a range down to the library."""
        out = np.empty((times.size, hi - lo), dtype=self.dtype)
        if not out.size:
            return out
        rf = self.opener()
        ordered = times.size < 2 or bool(np.all(times[1:] > times[:-1]))
        uniq_t, inv_t = (times, None) if ordered else np.unique(times, return_inverse=True)
        if self._series_wins(rf, uniq_t, lo, hi):
            try:
                block = self._read_series(rf, uniq_t, np.arange(lo, hi, dtype=np.int64)).astype(self.dtype)
                return block if inv_t is None else block[inv_t.reshape(-1)]
            except UnsupportedFormatError:
                self.series = False  # a RESTART or DECOUPLED set: records only
        target = out if inv_t is None else np.empty((uniq_t.size, hi - lo), dtype=self.dtype)
        values = None if (lo, hi) == (0, self.shape[1]) else (lo, hi)
        with _large_reads if target.size >= _LARGE else contextlib.nullcontext():
            for row, t, k in _runs(uniq_t):  # one call per run of consecutive timesteps
                rf.read_block(self.item, t, t + k, values=values, mask_missing=self.mask_missing,
                              out=target[row:row + k], dtype=self.dtype)
        if inv_t is not None:
            np.take(target, inv_t.reshape(-1), axis=0, out=out)
        return out

    def _series_wins(self, rf: ResultFile, uniq_t: np.ndarray, lo: int, hi: int) -> bool:
        """Whether series reads of the elements of [lo, hi) cost less than the records' range."""
        kind = self.item.kind
        if not self.series or kind == "other" or uniq_t.size < 2:
            return False
        runs = 1 + int(np.count_nonzero(uniq_t[1:] - uniq_t[:-1] != 1))
        records = runs * _CALL + uniq_t.size * ((hi - lo) + _SERIES_STEP)
        series_call = int(uniq_t[-1] - uniq_t[0] + 1) * _SERIES_STEP + _CALL
        if series_call >= records:
            return False
        cell_element = rf.layers.cell_element if kind == "3-D" else None
        elements = hi - lo if cell_element is None else int(cell_element[hi - 1]) - int(cell_element[lo]) + 1
        return elements * series_call < records

    def read(self, times: np.ndarray, space: np.ndarray) -> np.ndarray:
        """Values at the timesteps ``times`` for the value numbers ``space``, (times, space)."""
        return self._read_any(times, space).astype(self.dtype, copy=False)

    def _read_any(self, times: np.ndarray, space: np.ndarray) -> np.ndarray:
        out = np.empty((times.size, space.size), dtype=np.float64)
        if not out.size:
            return out
        _check_range(self.item, times, self.shape[0], "timestep")
        _check_range(self.item, space, self.shape[1], "value")
        rf = self.opener()
        if int(times.max()) >= rf.n_timesteps:
            rf.refresh()  # the process's handle was kept from before the set grew to the Dataset's length
        # Ascending distinct timesteps (a slice, as nearly always) need no sorting
        # and no reordering copy of the block.
        ordered = times.size < 2 or bool(np.all(times[1:] > times[:-1]))
        uniq_t, inv_t = (times, None) if ordered else np.unique(times, return_inverse=True)

        def arranged(block: np.ndarray) -> np.ndarray:
            return block if inv_t is None else block[inv_t.reshape(-1)]

        plan = self._plan(rf, uniq_t, space)
        if plan != "records":
            try:
                return arranged(self._read_series(rf, uniq_t, space) if plan == "series"
                                else self._read_layer(rf, uniq_t, space))
            except UnsupportedFormatError:
                # The series and layer reads refuse RESTART and DECOUPLED sets.
                self.series = False  # a RESTART or DECOUPLED set: records only
        return arranged(self._read_records(rf, uniq_t, space))

    def _plan(self, rf: ResultFile, uniq_t: np.ndarray, space: np.ndarray) -> str:
        kind = self.item.kind
        # Records are read as the range of value numbers the selection spans: one
        # call per run of consecutive timesteps, a positioned read per timestep.
        runs = 1 + int(np.count_nonzero(uniq_t[1:] - uniq_t[:-1] != 1))
        span = int(space.max() - space.min()) + 1
        records = runs * _CALL + uniq_t.size * (span + _SERIES_STEP)
        if not self.series or kind == "other" or span == self.shape[1]:
            return "records"
        # The other plans are priced only when they can win: the counts they
        # need take a sort of the selection, which a large chunk would feel.
        lay = rf.layers
        series_call = int(uniq_t[-1] - uniq_t[0] + 1) * _SERIES_STEP + _CALL
        costs = {"records": records}
        fewest = 1  # series reads: one per element touched, at least
        if space.size < 2 or bool(np.all(space[1:] > space[:-1])):  # distinct values
            fewest = space.size if kind == "2-D" else -(-space.size // max(rf.n_layers, 1))
        if fewest * series_call < records:
            elements = lay.cell_element[space] if kind == "3-D" else space
            costs["series"] = (1 if space.size == 1 else np.unique(elements).size) * series_call
        layer = uniq_t.size * (rf.n_elements * _LAYER_ELEMENT + _CALL)
        if kind == "3-D" and layer < min(costs.values()) and \
                (space.size == 1 or np.unique(lay.cell_layer[space]).size == 1):
            costs["layer"] = layer
        return min(costs, key=costs.__getitem__)

    def _read_records(self, rf: ResultFile, uniq_t: np.ndarray, space: np.ndarray) -> np.ndarray:
        """The range of value numbers that ``space`` spans (whole records when it
        spans them all), one library call per run of consecutive timesteps,
        straight into the block, the marker turned into NaN on the way; a
        selection that is not that whole range is taken from it."""
        lo, hi = int(space.min()), int(space.max()) + 1
        whole = hi - lo == space.size and (space.size < 2 or bool(np.all(space[1:] - space[:-1] == 1)))
        values = None if lo == 0 and hi == self.shape[1] else (lo, hi)
        m = self.mask_missing
        block = np.empty((uniq_t.size, space.size), dtype=np.float64)
        starts = np.flatnonzero(np.diff(uniq_t, prepend=uniq_t[0] - 2) != 1)
        runs = list(zip(starts, np.append(starts[1:], uniq_t.size)))
        if whole:
            for i, j in runs:
                rf.read_block(self.item, int(uniq_t[i]), int(uniq_t[j - 1]) + 1, values=values,
                              mask_missing=m, out=block[i:j])
            return block
        # Scattered values: the range they span, a bounded number of timesteps at a time.
        per = max(1, _SPAN_BUFFER // (8 * (hi - lo)))
        buffer = np.empty((min(per, uniq_t.size), hi - lo), dtype=np.float64)
        columns = space - lo
        for i, j in runs:
            for a in range(int(i), int(j), per):
                b = min(a + per, int(j))
                part = rf.read_block(self.item, int(uniq_t[a]), int(uniq_t[b - 1]) + 1, values=values,
                                     mask_missing=m, out=buffer[:b - a])
                block[a:b] = part[:, columns]
        return block

    def _read_layer(self, rf: ResultFile, uniq_t: np.ndarray, space: np.ndarray) -> np.ndarray:
        layer = int(rf.layers.cell_layer[space[0]])
        elements = rf.layers.cell_element[space]
        block = np.empty((uniq_t.size, space.size), dtype=np.float64)
        for j, t in enumerate(uniq_t):
            block[j] = rf.layer(self.item, int(t), layer, mask_missing=self.mask_missing)[elements]
        return block

    def _read_series(self, rf: ResultFile, uniq_t: np.ndarray, space: np.ndarray) -> np.ndarray:
        """One library series read per element touched, over the span of the timesteps."""
        a, b = int(uniq_t[0]), int(uniq_t[-1]) + 1
        rows = uniq_t - a
        block = np.empty((uniq_t.size, space.size), dtype=np.float64)
        three_d = self.item.kind == "3-D"
        lay = rf.layers
        m = self.mask_missing
        if space.size == 1:  # one cell or element: one series read
            c = int(space[0])
            e, layer = (int(lay.cell_element[c]), int(lay.cell_layer[c])) if three_d else (c, SURFACE)
            block[:, 0] = rf.timeseries(self.item, e, layer, a, b, mask_missing=m)[rows]
            return block
        elements = lay.cell_element[space] if three_d else space
        uniq_e, inv_e = np.unique(elements, return_inverse=True)
        order = np.argsort(inv_e, kind="stable")
        groups = np.split(order, np.cumsum(np.bincount(inv_e, minlength=uniq_e.size))[:-1])
        for e, cols in zip(uniq_e, groups):
            e = int(e)
            if not three_d:
                block[:, cols] = rf.timeseries(self.item, e, SURFACE, a, b, mask_missing=m)[rows, None]
                continue
            layers = lay.cell_layer[space[cols]]
            if np.unique(layers).size == 1:
                series = rf.timeseries(self.item, e, int(layers[0]), a, b, mask_missing=m)
                block[:, cols] = series[rows, None]
            else:
                column = rf.column_series(self.item, e, a, b, mask_missing=m)
                block[:, cols] = column[rows][:, layers]
        return block


class LayeredItemArray(BackendArray):
    """A 3-D item over (time, layer, element): its cells placed by layer (0 at
    the bottom), the missing marker (NaN when masked) below each element's
    bottom. Reads go through the item's own array, so they touch the same
    records, layers or series as the selection does by cells."""

    def __init__(self, cells: ItemArray, n_layers: int, n_elements: int) -> None:
        self.cells = cells
        self.shape = (cells.shape[0], int(n_layers), int(n_elements))
        self.dtype = cells.dtype

    def __getitem__(self, key: indexing.ExplicitIndexer) -> np.ndarray:
        return indexing.explicit_indexing_adapter(
            key, self.shape, indexing.IndexingSupport.OUTER, self._raw_getitem)

    def _raw_getitem(self, key: tuple[Any, ...]) -> np.ndarray:
        item = self.cells.item
        elements = _span(key[2], self.shape[2], item, "element")
        if elements is None:  # a list of elements: their cells, by number
            return self._by_cells(key)
        times, drop_t = _positions(key[0], self.shape[0])
        _check_range(item, times, self.shape[0], "timestep")
        layers = _span(key[1], self.shape[1], item, "layer")
        if layers is None:  # a list of layers: the range they span, then those
            picked, _ = _positions(key[1], self.shape[1])
            _check_range(item, picked, self.shape[1], "layer")
            lo = int(picked.min()) if picked.size else 0
            layers = (lo, int(picked.max()) + 1 if picked.size else 0, picked - lo, False)
        l0, l1, l_inner, drop_l = layers
        e0, e1, e_inner, drop_e = elements
        out = self.gather(times, (l0, l1), (e0, e1))[:, l_inner][:, :, e_inner]
        index = tuple(0 if drop else slice(None) for drop in (drop_t, drop_l, drop_e))
        return np.asarray(out[index])

    def gather(self, times: np.ndarray, layers: tuple[int, int], elements: tuple[int, int]) -> np.ndarray:
        """(times, layers, elements) of the layer and element ranges, float32: one
        library gather per run of consecutive timesteps, or a series for one cell."""
        cells = self.cells
        out = np.empty((times.size, layers[1] - layers[0], elements[1] - elements[0]), dtype=cells.dtype)
        if not out.size:
            return out
        rf = cells.opener()
        ordered = times.size < 2 or bool(np.all(times[1:] > times[:-1]))
        uniq_t, inv_t = (times, None) if ordered else np.unique(times, return_inverse=True)
        target = out if inv_t is None else np.empty((uniq_t.size, *out.shape[1:]), dtype=cells.dtype)
        if out.shape[1:] == (1, 1) and cells.series and uniq_t.size > 1:
            e, layer = elements[0], layers[0]
            if layer < int(rf.layers.bottom_layer[e]):
                target.fill(np.nan if cells.mask_missing else MISSING)
            else:
                a, b = int(uniq_t[0]), int(uniq_t[-1]) + 1
                try:
                    series = rf.timeseries(cells.item, e, layer, a, b, mask_missing=cells.mask_missing)
                    target[:, 0, 0] = series[uniq_t - a]
                    return target if inv_t is None else target[inv_t.reshape(-1)]
                except UnsupportedFormatError:
                    cells.series = False  # a RESTART or DECOUPLED set: records only
        with _large_reads if target.size >= _LARGE else contextlib.nullcontext():
            for row, t, k in _runs(uniq_t):
                rf.layer_block(cells.item, t, t + k, layers[0], layers[1], elements,
                               mask_missing=cells.mask_missing, dtype=cells.dtype, out=target[row:row + k])
        if inv_t is not None:
            np.take(target, inv_t.reshape(-1), axis=0, out=out)
        return out

    def _by_cells(self, key: tuple[Any, ...]) -> np.ndarray:
        (times, drop_t), (layers, drop_l), (elements, drop_e) = (
            _positions(k, n) for k, n in zip(key, self.shape))
        _check_range(self.cells.item, layers, self.shape[1], "layer")
        _check_range(self.cells.item, elements, self.shape[2], "element")
        fill = np.nan if self.cells.mask_missing else MISSING
        out = np.full((times.size, layers.size, elements.size), fill, dtype=self.dtype)
        if out.size:
            lay = self.cells.opener().layers
            bottom = lay.bottom_layer[elements].astype(np.int64)
            present = layers[:, None] >= bottom[None, :]
            cells = (lay.first_cell[elements] - bottom)[None, :] + layers[:, None]
            if present.any():
                out[:, present] = self.cells.read(times, cells[present])
        index = tuple(0 if drop else slice(None) for drop in (drop_t, drop_l, drop_e))
        return out[index]


class DerivedArray(BackendArray):
    """A mesh table the package derives from the header (the padded element node
    table, the cell numbering), computed on first use from the handle of the
    process that reads it, so that opening a Dataset does not build it."""

    def __init__(self, opener: Opener, part: str, name: str, shape: tuple[int, ...],
                 dtype: Any) -> None:
        self.opener = opener
        self.part, self.name = part, name  # e.g. ("layers", "cell_element")
        self.shape = tuple(int(n) for n in shape)
        self.dtype = np.dtype(dtype)

    def __getitem__(self, key: indexing.ExplicitIndexer) -> np.ndarray:
        return indexing.explicit_indexing_adapter(
            key, self.shape, indexing.IndexingSupport.BASIC, self._raw_getitem)

    def _raw_getitem(self, key: tuple[Any, ...]) -> np.ndarray:
        table = getattr(getattr(self.opener(), self.part), self.name)
        if table.shape != self.shape:
            raise ValueError(f"{self.opener.path!r} changed since it was opened")
        return np.asarray(table[key])


def _derived(opener: Opener, part: str, name: str, shape: tuple[int, ...], dtype: Any) -> Any:
    return indexing.LazilyIndexedArray(DerivedArray(opener, part, name, shape, dtype))


# ------------------------------------------------------------------ the Dataset
_RESERVED = {"time", "node", "element", "cell", "layer", "max_element_nodes", "mesh", "node_x",
             "node_y", "element_x", "element_y", "element_nodes", "layer_depth",
             "layer_thickness", "bathymetry", "bottom_layer", "first_cell", "cells_per_element",
             "cell_element", "cell_layer", "layer_depth_bounds", "projected_coordinate_system", "wgs84"}


def variable_name(item_name: str, taken: Iterable[str] = ()) -> str:
    """The Dataset (and NetCDF) name of an item: its name with '/' replaced, and
    '_item' appended while it clashes with the mesh variables or another item."""
    name = item_name.replace("/", "_").strip() or "item"
    taken = set(taken)
    while name in _RESERVED or name in taken:
        name += "_item"
    return name


def _time_encoding(times: np.ndarray) -> dict[str, Any]:
    # Doubles, not 64-bit integers, which QGIS's mesh reader cannot read; they
    # hold whole seconds or milliseconds exactly for far longer than any run.
    unit = "seconds" if times.dtype == np.dtype("datetime64[s]") else "milliseconds"
    return {"units": f"{unit} since 1970-01-01 00:00:00", "calendar": "proleptic_gregorian",
            "dtype": "float64", "_FillValue": None}


def _var(dims: Any, data: Any, attrs: dict[str, Any], encoding: dict[str, Any] | None = None) -> xr.Variable:
    return xr.Variable(dims, data, attrs, encoding)


def _coordinates(rf: ResultFile, opener: Opener, with_cells: bool) -> dict[str, xr.Variable]:
    m, lay = rf.mesh, rf.layers
    if m.is_lonlat:
        xa = {"standard_name": "longitude", "units": "degrees_east"}
        ya = {"standard_name": "latitude", "units": "degrees_north"}
    else:
        xa = {"standard_name": "projection_x_coordinate", "units": "m"}
        ya = {"standard_name": "projection_y_coordinate", "units": "m"}
    node = {"mesh": "mesh", "location": "node"}
    face = {"mesh": "mesh", "location": "face"}
    times = rf.times
    c: dict[str, xr.Variable] = {
        "time": xr.Variable("time", times, {"standard_name": "time", "long_name": "time"},
                            _time_encoding(times)),
        "node_x": _var("node", m.node_x, {**xa, **node, "long_name": "x of the mesh nodes"}),
        "node_y": _var("node", m.node_y, {**ya, **node, "long_name": "y of the mesh nodes"}),
        "element_x": _var("element", m.element_x,
                          {**xa, **face, "long_name": "x of the element centres"}),
        "element_y": _var("element", m.element_y,
                          {**ya, **face, "long_name": "y of the element centres"}),
        "element_nodes": _var(
            ("element", "max_element_nodes"),
            _derived(opener, "mesh", "elements", (m.n_elements, m.max_nodes), np.int32),
            {"cf_role": "face_node_connectivity", "start_index": np.int32(0),
             "long_name": "nodes of each element, counter-clockwise, padded with the fill value"},
            {"_FillValue": np.int32(-1)}),
    }
    crs = grid_mapping(rf.projection)
    if lay.n_layers:
        # Fixed z-layers: the vertical coordinate is the depth of each layer's
        # centre below the reference level, its interfaces the bounds.
        c["layer_depth"] = _var("layer", lay.centre_depth, {
            "standard_name": "depth", "long_name": "depth of the layer centre", "units": "m",
            "positive": "down", "axis": "Z", "bounds": "layer_depth_bounds"})
        interfaces = lay.interfaces
        c["layer_depth_bounds"] = _var(("layer", "bounds"),
                                       np.stack([interfaces[:-1], interfaces[1:]], axis=1), {})
        c["layer_thickness"] = _var("layer", lay.dz, {"long_name": "layer thickness",
                                                     "units": "m"})
        c["bathymetry"] = _var("element", lay.bathymetry, {
            **face, "long_name": "bed depth", "units": "m", "positive": "down",
            **({"grid_mapping": crs[0]} if crs else {})})
        c["bottom_layer"] = _var("element", lay.bottom_layer, {
            **face, "long_name": "bottom layer of each element's column"})
        c["first_cell"] = _var("element", lay.first_cell, {
            **face, "long_name": "cell of each element's bottom layer"})
        c["cells_per_element"] = _var("element", lay.cells_per_element, {
            **face, "long_name": "cells in each element's column"})
        if with_cells:
            n = (lay.n_cells,)
            c["cell_element"] = _var("cell", _derived(opener, "layers", "cell_element", n, np.int32),
                                     {"long_name": "element of each 3-D cell"})
            c["cell_layer"] = _var("cell", _derived(opener, "layers", "cell_layer", n, np.int32),
                                   {"long_name": "layer of each 3-D cell, 0 at the bottom"})
    for var in c.values():
        if var.dtype.kind == "f":
            var.encoding["_FillValue"] = None  # coordinates have no missing values
    return c


def _mesh_variable(rf: ResultFile) -> xr.Variable:
    return xr.Variable((), np.int32(0), {
        "cf_role": "mesh_topology",
        "long_name": "Topology of the horizontal mesh",
        "topology_dimension": np.int32(2),
        "node_coordinates": "node_x node_y",
        "face_node_connectivity": "element_nodes",
        "face_dimension": "element",
        "max_face_nodes_dimension": "max_element_nodes",
        "face_coordinates": "element_x element_y",
        "projection": rf.projection,
    })


def _dims(item: Item, name: str, layered: bool) -> tuple[str, ...]:
    if item.kind == "3-D" and layered:
        return ("time", "layer", "element")
    return ("time", {"3-D": "cell", "2-D": "element"}.get(item.kind, f"{name}_value"))


def _item_attrs(item: Item, layered: bool, crs: str | None) -> dict[str, Any]:
    attrs: dict[str, Any] = {"long_name": item.name, "item_name": item.name,
                             "item_number": np.int32(item.index), "kind": item.kind}
    unit = item_cf_unit(item.name)
    if unit:
        attrs["units"] = unit
    if crs and item.kind in ("2-D", "3-D"):
        attrs["grid_mapping"] = crs
    if item.kind == "2-D":
        attrs.update(mesh="mesh", location="face")
    elif item.kind == "3-D" and layered:
        attrs.update(mesh="mesh", location="face",
                     comment="by layer, 0 at the bottom; missing below each element's bottom layer")
    elif item.kind == "3-D":
        attrs["comment"] = ("one value per cell of the layered mesh; cell_element and "
                            "cell_layer give each cell's element and layer")
    return attrs


def item_variables(rf: ResultFile, opener: Opener, mask_missing: bool,
                   drop: Container[str] = frozenset(), layered: bool = False
                   ) -> dict[str, tuple[Item, xr.Variable]]:
    """The lazily loaded variable of every item not dropped, by Dataset name;
    with ``layered``, 3-D items over (time, layer, element) instead of (time, cell)."""
    series = os.path.splitext(rf.path or "")[1].lower() == ".emb"
    crs = grid_mapping(rf.projection)
    out: dict[str, tuple[Item, xr.Variable]] = {}
    for item in rf.items:
        name = variable_name(item.name, out)
        if name in drop or item.name in drop:
            continue
        flat = ItemArray(opener, item, rf.n_timesteps, mask_missing, series)
        array: ItemArray | LayeredItemArray = LayeredItemArray(flat, rf.n_layers, rf.n_elements) \
            if layered and item.kind == "3-D" else flat
        dims = _dims(item, name, layered)
        encoding = {"dtype": "float32", "_FillValue": np.float32(MISSING)}
        encoding.update(_preferred_chunks(dims, array.shape))
        out[name] = (item, _var(dims, indexing.LazilyIndexedArray(array),
                                _item_attrs(item, layered, crs[0] if crs else None), encoding))
    return out


def _preferred_chunks(dims: tuple[str, ...], shape: tuple[int, ...]) -> dict[str, Any]:
    """Chunks of at most _CHUNK_VALUES values per timestep along the last axis, for
    dims a chunking leaves out (``chunks={"time": 1}``): dask's reductions of
    smaller chunks stay in cache and hold less memory at a time."""
    per_step = int(np.prod(shape[1:], dtype=np.int64))
    if per_step <= _CHUNK_VALUES:
        return {}
    rest = int(np.prod(shape[1:-1], dtype=np.int64))
    return {"preferred_chunks": {dims[-1]: max(1, _CHUNK_VALUES // max(rest, 1))}}


def build_dataset(rf: ResultFile, opener: Opener, mask_missing: bool = True,
                  drop_variables: Iterable[str] | None = None, layered: bool = False) -> xr.Dataset:
    drop = {drop_variables} if isinstance(drop_variables, str) else set(drop_variables or ())
    items = item_variables(rf, opener, mask_missing, drop, layered)
    with_cells = not layered and any(item.kind == "3-D" for item, _ in items.values())
    coords = {k: v for k, v in _coordinates(rf, opener, with_cells).items() if k not in drop}
    data_vars = {name: var for name, (_, var) in items.items()}
    # The connectivity is a variable of the mesh, as UGRID tools (xugrid) hold it,
    # not a coordinate: one listed among the coordinates of a file makes xugrid's
    # merge of mesh and data fail on writing it back.
    if "element_nodes" in coords:
        nodes = data_vars["element_nodes"] = coords.pop("element_nodes")
        nodes.encoding["coordinates"] = None  # the element tables are the items' coordinates, not its
    if "mesh" not in drop:
        data_vars["mesh"] = _mesh_variable(rf)
    crs = grid_mapping(rf.projection)
    if crs and crs[0] not in drop:  # a variable of its own, as CF readers expect it
        data_vars[crs[0]] = xr.Variable((), np.int32(0), crs[1])
    h = rf.header
    attrs = {
        "Conventions": "CF-1.8 UGRID-1.0",
        "title": f"results of {os.path.basename(rf.path or '')}",
        "source": "pynexolt",
        "source_file": os.path.basename(rf.path or ""),
        "projection": rf.projection,
        "start_time": str(rf.start_time),
        "timestep_seconds": rf.timestep,
        "top_depth": rf.top_depth,
        "timesteps_per_file": np.int32(h.n_timesteps_base),
        "missing_marker": MISSING,
    }
    return xr.Dataset(data_vars, coords, attrs)
