"""Statistics per cell over a run, read record by record.

Mean, minimum, maximum and the population standard deviation (ddof 0) are
accumulated in one pass over the records, in float64, over the records in
which a cell holds a value (a dry cell's missing marker is left out; a cell
never wet gets the marker). Memory is a few arrays of one record per item,
whatever the length of the run. Where the loaded library has ``accumulateRecord``
it reads each record and updates the sums in one pass (on several threads for a
million values or more); numpy does the same otherwise.

Percentiles (``p95``, ``p99.9``, ...) are exact, as ``numpy.nanpercentile``
gives them (linear interpolation between the two nearest ranks): a second
pass reads the records again in blocks of columns, each block holding at most
``memory`` bytes (float32 values, the precision the file stores), and sorts
each cell's values. The second pass reads each record once per block, but
only the block's cells.
"""
from __future__ import annotations

import os
import re
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Optional, overload

import numpy as np

from ..binding import _lib
from ..core.mesh import Item
from ..core.results import MISSING
from .vertical import read_into

if TYPE_CHECKING:
    from ..core.results import ResultFile, TimestepRef

__all__ = ["parse_how", "run_stats", "quantiles", "MEMORY"]

MEMORY = 256 * 2**20
"""Bytes a percentile block may hold (the values of a block of cells over the window)."""

_PLAIN = ("mean", "min", "max", "std")
_PERCENTILE = re.compile(r"^p(\d+(?:\.\d+)?)$")


def parse_how(how: Any) -> list[str]:
    """The statistics asked for, from 'mean,max' or a sequence; checked and de-duplicated."""
    names = how.split(",") if isinstance(how, str) else list(how)
    out: list[str] = []
    for raw in names:
        name = str(raw).strip().lower()
        match = _PERCENTILE.match(name)
        if name not in _PLAIN and not (match and 0 <= float(match.group(1)) <= 100):
            raise ValueError(f"unknown statistic {raw!r}: choose from mean, min, max, std and "
                             "percentiles p0 .. p100 (p95, p99.9)")
        if name not in out:
            out.append(name)
    if not out:
        raise ValueError("no statistic asked for")
    return out


def percentile_of(name: str) -> Optional[float]:
    match = _PERCENTILE.match(name)
    return float(match.group(1)) / 100 if match else None


ACCUMULATE_EXPORT: Optional[str] = "accumulateRecord"
"""The library's one-pass update of the running sums, minima and maxima; None
does the same in numpy (the reference the tests compare with)."""

_BLOCK = 1 << 18  # values per step: the block and its accumulators stay in cache


class _Moments:
    """Count, shifted sums, minimum and maximum of one item, record by record.

    Sums are taken about each cell's value in the first record, so that the
    variance keeps its digits when the mean is large against the spread. A record
    is taken in blocks, each passing through all accumulators while in cache.
    """

    def __init__(self, want: Sequence[str], n: int, dry_is_nan: bool = False,
                 shift: Optional[np.ndarray] = None) -> None:
        self.want_sum = "mean" in want or "std" in want
        self.want_sq = "std" in want
        self.records, self.n = 0, n
        self.dry_is_nan = dry_is_nan  # else the marker means dry
        self.missed: Optional[np.ndarray] = None  # records in which each cell was dry
        self.count: Optional[np.ndarray] = None  # or the records in which it was wet
        self.sum = np.zeros(n) if self.want_sum else None
        self.sq = np.zeros(n) if self.want_sq else None
        self.shift = (np.zeros(n) if shift is None else np.array(shift, dtype=np.float64)) if self.want_sq else None
        self.shift_given = shift is not None and self.shift is not None
        self.min = np.full(n, np.nan) if "min" in want else None
        self.max = np.full(n, np.nan) if "max" in want else None
        self._dry = np.empty(min(n, _BLOCK), bool)
        self._tmp = np.empty(min(n, _BLOCK))

    def add_from_library(self, rf: ResultFile, it: Item, k: int, export: str) -> None:
        """Record ``k`` of ``it``, read and added by the library in one pass."""
        if self.records == 0 and self.shift is not None and not self.shift_given:
            first = rf.read(it, k, mask_missing=True)
            self.shift[...] = np.where(np.isnan(first), 0.0, first)
        if self.count is None:
            self.count = np.zeros(self.n, np.int32)
        arrays = [self.shift, self.sum, self.sq, self.min, self.max]
        rf.call(export, it.index, k, *[None if a is None else _lib.ptr(a) for a in arrays],
                 _lib.ptr(self.count))
        self.records += 1

    def add(self, v: np.ndarray) -> None:
        """One record; its dry cells become NaN in place."""
        for a in range(0, v.size, _BLOCK):
            self._add_block(v[a:a + _BLOCK], slice(a, a + _BLOCK))
        self.records += 1

    def _add_block(self, v: np.ndarray, at: slice) -> None:
        dry = self._dry[:v.size]
        if self.dry_is_nan:
            np.isnan(v, out=dry)
        else:
            np.equal(v, MISSING, out=dry)
        some = bool(dry.any())
        if some:
            v[dry] = np.nan
            if self.missed is None:
                self.missed = np.zeros(self.n, np.int32)
            self.missed[at] += dry
        for extreme, fn in ((self.min, np.fmin), (self.max, np.fmax)):
            if extreme is not None:
                fn(extreme[at], v, out=extreme[at])  # NaN before the first value
        if self.sum is None:
            return
        if self.shift is not None:
            if self.records == 0:
                self.shift[at] = v
                if some:
                    self.shift[at][dry] = 0.0
            d = np.subtract(v, self.shift[at], out=self._tmp[:v.size])
        elif some:
            d = self._tmp[:v.size]
            d[...] = v
        else:
            d = v
        if some:
            d[dry] = 0.0
        self.sum[at] += d
        if self.sq is not None:
            self.sq[at] += np.multiply(d, d, out=d)

    _PARTS = ("count", "sum", "sq", "min", "max")

    def partial(self) -> dict[str, Any]:
        """What the library accumulated (add_from_library), to be merged into another's."""
        return {"records": self.records, **{name: getattr(self, name) for name in self._PARTS}}

    def merge(self, part: dict[str, Any]) -> None:
        """Add the partial sums of later records, accumulated with the same shift."""
        self.records += part["records"]
        if part["count"] is not None:
            self.count = part["count"].copy() if self.count is None else self.count + part["count"]
        for name in ("sum", "sq"):
            if getattr(self, name) is not None:
                getattr(self, name)[...] += part[name]
        for name, fn in (("min", np.fmin), ("max", np.fmax)):
            if getattr(self, name) is not None:
                fn(getattr(self, name), part[name], out=getattr(self, name))

    def result(self, name: str) -> np.ndarray:
        if name in ("min", "max"):
            return getattr(self, name)
        if self.count is not None:
            count: Any = self.count
        elif self.missed is not None:
            count = self.records - self.missed
        else:
            count = float(self.records)
        with np.errstate(invalid="ignore", divide="ignore"):
            out = self.sum / count
            if name == "mean":
                if self.shift is not None:
                    out += self.shift
            else:
                out = np.sqrt(np.maximum(self.sq / count - out * out, 0.0))
        if np.ndim(count):
            out[count == 0] = np.nan
        return out


def quantiles(values: np.ndarray, qs: Sequence[float]) -> np.ndarray:
    """Quantiles of each row of ``values`` (cells, times) over its non-NaN entries,
    linear between ranks as numpy's default; (len(qs), cells). Sorts ``values`` in place."""
    values.sort(axis=1)  # NaN sort last
    n = values.shape[1] - np.isnan(values).sum(axis=1)
    out = np.full((len(qs), values.shape[0]), np.nan)
    some = n > 0
    rows = np.flatnonzero(some)
    for j, q in enumerate(qs):
        index = (n[some] - 1) * q
        lo = np.floor(index).astype(np.int64)
        hi = np.minimum(lo + 1, n[some] - 1)
        frac = index - lo
        a = values[rows, lo].astype(np.float64)
        b = values[rows, hi].astype(np.float64)
        diff = b - a
        out[j, some] = np.where(frac >= 0.5, b - diff * (1 - frac), a + diff * frac)
    return out


def _blocks(rf: ResultFile, it: Item, n_times: int, memory: int) -> list[tuple[int, int]]:
    """Ranges of elements (3-D) or values (others) whose window fits ``memory``."""
    per = max(1, int(memory) // (4 * max(n_times, 1)))
    if it.kind != "3-D":
        return [(a, min(a + per, it.length)) for a in range(0, it.length, per)]
    ends = np.cumsum(rf.layers.column_size)
    blocks, e = [], 0
    while e < rf.n_elements:
        start_cells = ends[e - 1] if e else 0
        stop = max(int(np.searchsorted(ends, start_cells + per, side="right")), e + 1)
        blocks.append((e, min(stop, rf.n_elements)))
        e = blocks[-1][1]
    return blocks


def _value_range(rf: ResultFile, it: Item, block: tuple[int, int]) -> tuple[int, int]:
    """The value numbers of a block of elements (3-D: their columns' cells, which follow each other)."""
    a, b = block
    if it.kind != "3-D":
        return a, b
    lay = rf.layers
    return int(lay.first_cell[a]), int(lay.first_cell[b - 1] + lay.column_size[b - 1])


_READ_BYTES = 16 << 20  # doubles read per library call of the percentile window


def _block_quantiles(rf: ResultFile, it: Item, window: tuple[int, int], qs: Sequence[float],
                     block: tuple[int, int], bar: Any = None) -> np.ndarray:
    """The quantiles of the values of one block of elements over the window, (len(qs), values)."""
    a, b = window
    v0, v1 = _value_range(rf, it, block)
    buf = np.empty((v1 - v0, b - a), dtype=np.float32)
    step = max(1, _READ_BYTES // (8 * max(v1 - v0, 1)))
    for t0 in range(a, b, step):
        # The block's values of several timesteps in one call (over the files
        # of a set on the library's threads).
        t1 = min(t0 + step, b)
        buf[:, t0 - a:t1 - a] = rf.read_block(it, t0, t1, values=(v0, v1), mask_missing=False).T
        if bar is not None:
            bar.update(t1 - t0)
    buf[buf == np.float32(MISSING)] = np.nan
    return quantiles(buf, qs)


def _percentiles(rf: ResultFile, it: Item, window: tuple[int, int], qs: Sequence[float],
                 memory: int, bar: Any) -> np.ndarray:
    out = np.empty((len(qs), it.length))
    done = 0
    for block in _blocks(rf, it, window[1] - window[0], memory):
        part = _block_quantiles(rf, it, window, qs, block, bar)
        out[:, done:done + part.shape[1]] = part
        done += part.shape[1]
    return out


# --- on a dask cluster: each task opens the set itself and reads its own
# timesteps (moments) or its own cells over the window (percentiles).
def _open_where(where: Any) -> ResultFile:
    """The set a task reads: a local path, or a URL with its storage options (remote.Target)."""
    from ..core.results import open as open_result

    if isinstance(where, str):
        return open_result(where)
    return open_result(where.url, storage_options=where.options)


def _task_moments(path: Any, items: Sequence[int], plain: Sequence[str],
                  shifts: Sequence[Optional[np.ndarray]], t0: int, t1: int) -> list[dict[str, Any]]:
    with _open_where(path) as rf:
        parts = []
        for index, shift in zip(items, shifts):
            it = rf.items[index]
            m = _Moments(plain, it.length, shift=shift)
            for k in range(t0, t1):
                m.add_from_library(rf, it, k, "accumulateRecord")
            parts.append(m.partial())
    return parts


def _task_quantiles(path: Any, index: int, window: tuple[int, int], qs: Sequence[float],
                    block: tuple[int, int]) -> np.ndarray:
    with _open_where(path) as rf:
        return _block_quantiles(rf, rf.items[index], window, qs, block)


def _time_blocks(window: tuple[int, int], pieces: int) -> list[tuple[int, int]]:
    a, b = window
    size = -(-(b - a) // max(pieces, 1))
    return [(t0, min(t0 + size, b)) for t0 in range(a, b, size)]


def _in_order(futures: list[Any]) -> Any:
    """The results of ``futures`` in their order; on a failure the others are cancelled."""
    try:
        for future in futures:
            yield future.result()
    except BaseException:
        for future in futures:
            future.cancel()
        raise


def _on_cluster(client: Any, rf: ResultFile, chosen: Sequence[Item], plain: Sequence[str],
                qs: Sequence[tuple[str, float]], window: tuple[int, int], memory: int, bar: Any,
                results: dict[str, np.ndarray]) -> None:
    """``compute``'s statistics with the reads shared among the workers of ``client``."""
    if rf.path is None:
        raise ValueError("statistics on a cluster need a result file that the workers can open")
    from ..binding.remote import target_of

    # as workers elsewhere find it: the absolute path, or the URL with its options
    path: Any = target_of(rf) or os.path.abspath(rf.path)
    a = window[0]
    workers = max(1, sum(client.nthreads().values()))
    if plain:
        moments = {it.index: _Moments(plain, it.length) for it in chosen}
        shifts = []
        for it in chosen:
            m = moments[it.index]
            if m.shift is not None:  # each cell's first value, as the serial pass takes it
                first = rf.read(it, a, mask_missing=True)
                m.shift[...] = np.where(np.isnan(first), 0.0, first)
                m.shift_given = True
            shifts.append(m.shift)
        blocks = _time_blocks(window, 2 * workers)
        futures = [client.submit(_task_moments, path, [it.index for it in chosen], list(plain), shifts, t0, t1,
                                 pure=False) for t0, t1 in blocks]
        for (t0, t1), parts in zip(blocks, _in_order(futures)):
            for it, part in zip(chosen, parts):
                moments[it.index].merge(part)
            bar.update(t1 - t0)
        for it in chosen:
            for w in plain:
                results[f"{it.name}_{w}"] = moments[it.index].result(w)
    for it in chosen if qs else ():
        blocks = _blocks(rf, it, window[1] - window[0], memory)
        futures = [client.submit(_task_quantiles, path, it.index, window, [q for _, q in qs], block, pure=False)
                   for block in blocks]
        values = np.concatenate(list(_in_order(futures)), axis=1) if futures else np.empty((len(qs), 0))
        bar.update((window[1] - window[0]) * len(blocks))
        for (w, _), v in zip(qs, values):
            results[f"{it.name}_{w}"] = v


def _items(rf: ResultFile, items: Any) -> list[Item]:
    if items is None:
        return list(rf.items)
    names = items.split(",") if isinstance(items, str) else list(items)
    chosen = [rf.item(i.strip() if isinstance(i, str) else i) for i in names]
    return list({it.index: it for it in chosen}.values())


def _restate_nan_cells(rf: ResultFile, it: Item, window: tuple[int, int], plain: Sequence[str],
                       moments: _Moments, results: dict[str, np.ndarray]) -> None:
    """Cells whose file holds NaN (not the marker) somewhere: their statistics again
    with NaN left out too. Files this package writes hold none; a second pass reads
    the records again for those cells only."""
    assert moments.sum is not None  # taken where sums are wanted
    bad = np.flatnonzero(np.isnan(moments.sum))
    if not bad.size:
        return
    again = _Moments(plain, bad.size, dry_is_nan=True)
    for k in range(*window):
        again.add(rf.read(it, k, mask_missing=True)[bad])
    for w in plain:
        results[f"{it.name}_{w}"][bad] = again.result(w)


def compute(rf: ResultFile, items: Any = None, how: Any = "mean,min,max", *,
            start: TimestepRef | None = None, stop: TimestepRef | None = None, progress: bool | None = None,
            memory: int = MEMORY, client: Any = None) -> dict[str, np.ndarray]:
    """The statistics by name ``<item>_<statistic>``, NaN where a cell was never wet;
    with ``client`` (a ``dask.distributed`` Client) read by its workers."""
    from ..binding._progress import progress_bar

    chosen, want = _items(rf, items), parse_how(how)
    a, b = rf.resolve_range(start, stop)
    if b <= a:
        raise ValueError(f"no timestep in the window (timesteps {a} to {b})")
    plain = [w for w in want if w in _PLAIN]
    # parse_how let through no other names than these and percentiles
    qs = [(w, q) for w in want if w not in _PLAIN and (q := percentile_of(w)) is not None]
    total = (b - a) * (1 if plain else 0) + sum((b - a) * len(_blocks(rf, it, b - a, memory))
                                                for it in chosen) * bool(qs)
    bar = progress_bar(total=total, desc="statistics", unit="record", progress=progress)
    results: dict[str, np.ndarray] = {}
    try:
        if client is not None:
            _on_cluster(client, rf, chosen, plain, qs, (a, b), memory, bar, results)
        if plain and client is None:
            moments = {it.index: _Moments(plain, it.length) for it in chosen}
            export = ACCUMULATE_EXPORT
            buffers = {it.index: np.empty(it.length) for it in chosen} if export is None else {}
            for k in range(a, b):
                for it in chosen:
                    if export is not None:
                        moments[it.index].add_from_library(rf, it, k, export)
                    else:
                        moments[it.index].add(read_into(rf, it, k, buffers[it.index]))
                bar.update(1)
            for it in chosen:
                m = moments[it.index]
                for w in plain:
                    results[f"{it.name}_{w}"] = m.result(w)
                if m.want_sum and export is None:  # the library leaves NaN out itself
                    _restate_nan_cells(rf, it, (a, b), plain, m, results)
        for it in chosen if qs and client is None else ():
            values = _percentiles(rf, it, (a, b), [q for _, q in qs], memory, bar)
            for (w, _), v in zip(qs, values):
                results[f"{it.name}_{w}"] = v
    finally:
        bar.close()
    order = [f"{it.name}_{w}" for it in chosen for w in want]
    return {name: results[name] for name in order}


@overload
def run_stats(rf: ResultFile, out: None, items: Any = None, how: Any = "mean,min,max",
              *, start: TimestepRef | None = None, stop: TimestepRef | None = None,
              progress: bool | None = None, memory: int = MEMORY, client: Any = None) -> dict[str, np.ndarray]: ...
@overload
def run_stats(rf: ResultFile, out: str | os.PathLike[str], items: Any = None, how: Any = "mean,min,max",
              *, start: TimestepRef | None = None, stop: TimestepRef | None = None,
              progress: bool | None = None, memory: int = MEMORY, client: Any = None) -> str: ...
def run_stats(rf: ResultFile, out: str | os.PathLike[str] | None, items: Any = None,
              how: Any = "mean,min,max", *, start: TimestepRef | None = None, stop: TimestepRef | None = None,
              progress: bool | None = None, memory: int = MEMORY, client: Any = None) -> dict[str, np.ndarray] | str:
    """The statistics of ``compute`` (each ``<item>_<statistic>``), written to
    ``out`` as a result file of one timestep on the file's mesh, whose record
    stands for the window: its time is the window's start and its timestep the
    window's length (stop - start), so that the
    window reads back as [time, time + timestep). Returns its name. With
    ``out=None`` the statistics are returned as a dict of arrays instead.

    ``client``, a ``dask.distributed`` Client, shares the reading among its
    workers: each opens the set itself (they must see its files at the same
    path) and reads its own block of timesteps (mean, min, max, std; the
    partial sums are added in block order) or its own cells over the window
    (percentiles). Minima, maxima and percentiles are those of the serial run;
    means and deviations agree with it to the rounding of the sums."""
    if out is not None:
        from ..binding._paths import refuse_overwriting_source

        refuse_overwriting_source(os.fspath(rf.path or ""), os.fspath(out), "writing statistics")
    results = compute(rf, items, how, start=start, stop=stop, progress=progress, memory=memory, client=client)
    if out is None:
        return results
    by_name = {it.name: it for it in rf.items}
    new_items = []
    for name in results:
        it = by_name[name.rsplit("_", 1)[0]]
        new_items.append((name, it.kind if it.kind != "other" else it.length))
    a, b = rf.resolve_range(start, stop)
    with rf.create_like(out, items=new_items, start_time=rf.times[a], timestep=(b - a) * rf.timestep) as w:
        w.write_record([np.where(np.isnan(v), MISSING, v) for v in results.values()])
    return os.fspath(out)


