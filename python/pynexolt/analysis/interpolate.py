"""Values at any point, along tracks and on regular grids.

Two ways to take a value at a point (x, y):

``method="element"``
    the value of the element that contains the point (values are constant
    over an element, as the model holds them).
``method="linear"``
    linear interpolation over the triangles that join the element's centre to
    each of its sides: the centre carries the element's value, each node a value
    reconstructed from the elements around it by a least-squares plane through
    their centres, evaluated at the node and limited to the range of those
    elements' values. The plane fit makes a field that is linear in x and y
    come back exact (to the float32 rounding of the stored values) wherever a
    node has at least three surrounding centres that are not in a line, which
    holds at every inner node; an area-weighted mean of the surrounding
    elements would not. Where the fit is not possible (a node at a corner or
    along a straight boundary edge with one or two elements, or too few of its
    neighbours hold a value in that layer) the node takes the area-weighted
    mean of the elements that hold one, and where none does, the element's own
    value.

Points are in the mesh's coordinates (m, or degrees on a lon/lat mesh).
Depth ``z`` (in m below the still surface, positive down, as
``rf.layers.centre_depth``) picks each point's layer from the layer
interfaces; a depth in the bottom cell down to the element's bed takes the
bottom cell, a depth below the bed gives NaN, a depth above the top of the
stack takes the surface layer. Without ``z`` a 3-D item gives its surface value
(the topmost cell holding one). The neighbours of a node are taken in the
same layer as the point.

Points are located with the library's batch point query (``rf.locate``); a
point outside the mesh, or outside the set's time span for a track, gives NaN
and a :class:`~pynexolt.OutsideWarning` saying how many.
"""
from __future__ import annotations

import warnings
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np

from ..binding._optional import require
from ..core.coords import checked_bbox, positive_length
from ..core.crs import grid_mapping_attributes as grid_mapping  # kept importable from here
from .raster import element_raster

if TYPE_CHECKING:
    import pandas as pd
    import xarray as xr

    from ..core.results import ResultFile

__all__ = ["OutsideWarning", "at", "track", "to_grid", "grid_mapping"]

_METHODS = ("element", "linear")


class OutsideWarning(UserWarning):
    """Some points lie outside the mesh (or a track outside the set's times); their values are NaN."""


# --- point sets -------------------------------------------------------------------------------

def _item_list(rf: ResultFile, items: Any) -> list:
    if items is None:
        chosen = [it for it in rf.items if it.kind in ("2-D", "3-D")]
    elif isinstance(items, (str, int, np.integer)) or hasattr(items, "kind"):
        chosen = [rf.item(items)]
    else:
        chosen = [rf.item(i) for i in items]
    bad = [it.name for it in chosen if it.kind not in ("2-D", "3-D")]
    if bad:
        raise ValueError(f"values at points need 2-D or 3-D items; {bad} have other lengths")
    if not chosen:
        raise ValueError("the file has no 2-D or 3-D items")
    return chosen


def _depths(z: Any, n: int) -> np.ndarray | None:
    if z is None:
        return None
    arr = np.asarray(z, dtype=np.float64).reshape(-1)
    if arr.size == 1:
        arr = np.full(n, arr[0])
    if arr.size != n:
        raise ValueError(f"z must be one depth or one per point: {arr.size} depths for {n} points")
    if np.isinf(arr).any():
        raise ValueError("depths must be finite (NaN for the surface value)")
    return arr


def _east(mesh: Any, dx: np.ndarray) -> np.ndarray:
    """Differences of x; on a lon/lat mesh the short way round, so that points
    and nodes on either side of 180 degrees lie next to each other."""
    return (dx + 180.0) % 360.0 - 180.0 if mesh.is_lonlat else dx


class Points:
    """Where a set of points lies: the element, the layer and the interpolation weights.

    Built once per set of points and used for every record and item.
    """

    def __init__(self, rf: ResultFile, x: np.ndarray, y: np.ndarray, z: np.ndarray | None,
                 method: str, element: np.ndarray | None = None) -> None:
        if method not in _METHODS:
            raise ValueError(f"method must be 'element' or 'linear', not {method!r}")
        self.rf, self.method = rf, method
        self.x, self.y = x, y
        # the points' elements, when the caller located them already (a raster)
        self.element = np.asarray(rf.locate(x, y) if element is None else element).reshape(-1)
        self.inside = self.element >= 0
        self.n = x.size
        self.layer = self._layers(z) if rf.n_layers else None
        if method == "linear":
            self._fan_weights()

    # layer of each point (the cell's layer in its element), -1 where none
    def _layers(self, z: np.ndarray | None) -> np.ndarray:
        rf, e = self.rf, self.element
        lay = rf.layers
        out = np.full(self.n, -1, dtype=np.int64)
        ok = self.inside
        bottom = lay.bottom_layer[np.where(ok, e, 0)].astype(np.int64)
        if z is None:
            out[ok] = rf.n_layers - 1  # surface; refined per record to the topmost wet cell
            self.surface = np.ones(self.n, dtype=bool)
            return out
        self.surface = np.isnan(z)
        interfaces = lay.interfaces  # deepest first
        # layer L spans depths interfaces[L + 1] .. interfaces[L]
        below = np.searchsorted(-interfaces, -z, side="left") - 1
        layer = np.clip(below, 0, rf.n_layers - 1)
        bed = lay.bathymetry[np.where(ok, e, 0)]
        wet = ok & ((z <= bed) | self.surface)
        out[wet] = np.maximum(layer[wet], bottom[wet])
        out[ok & self.surface] = rf.n_layers - 1
        return out

    # barycentric weights in the triangle (centre, node a, node b) holding each point
    def _fan_weights(self) -> None:
        m = self.rf.mesh
        e = np.where(self.inside, self.element, 0)
        table = m.elements[e]                                 # (n, max_nodes), -1 padded
        count = m.element_node_count[e]
        k = table.shape[1]
        nxt = np.arange(k)[None, :] + 1
        nxt = np.where(nxt >= count[:, None], 0, nxt)
        a = table
        b = np.take_along_axis(table, nxt, axis=1)
        cx, cy = m.element_x[e][:, None], m.element_y[e][:, None]
        ax, ay = m.node_x[np.maximum(a, 0)], m.node_y[np.maximum(a, 0)]
        bx, by = m.node_x[np.maximum(b, 0)], m.node_y[np.maximum(b, 0)]
        px, py = _east(m, self.x[:, None] - cx), self.y[:, None] - cy
        ax, ay, bx, by = _east(m, ax - cx), ay - cy, _east(m, bx - cx), by - cy
        det = ax * by - ay * bx
        with np.errstate(divide="ignore", invalid="ignore"):  # padding corners give det 0
            la = (px * by - py * bx) / det
            lb = (ax * py - ay * px) / det
            lc = 1.0 - la - lb
            worst = np.minimum(np.minimum(la, lb), lc)
        worst[(np.arange(k)[None, :] >= count[:, None]) | ~np.isfinite(worst)] = -np.inf
        side = np.argmax(worst, axis=1)[:, None]
        pick = lambda arr: np.take_along_axis(arr, side, axis=1)[:, 0]  # noqa: E731
        self.node_a, self.node_b = pick(a), pick(b)
        w = np.stack([pick(lc), pick(la), pick(lb)], axis=1)
        self.weights = np.clip(w, 0.0, 1.0)  # a point on a side may round just outside
        self.weights /= self.weights.sum(axis=1, keepdims=True)

    # --- values from one record
    def cell_of(self, elements: np.ndarray, layer: np.ndarray) -> np.ndarray:
        """Cell of (element, layer), -1 where the layer is below the element's bottom."""
        lay = self.rf.layers
        bottom = lay.bottom_layer[elements]
        cell = lay.first_cell[elements] + layer - bottom
        return np.where((layer >= bottom) & (elements >= 0), cell, -1)

    def _point_layers(self, kind: str, values: np.ndarray) -> np.ndarray:
        """The layer of each point for this record: the topmost wet cell where no depth was given."""
        layer = self.layer
        assert layer is not None  # a 3-D item comes with a layer stack
        if kind != "3-D" or not self.surface.any():
            return layer
        lay = self.rf.layers
        e = np.where(self.inside, self.element, 0)
        want = self.surface & self.inside
        top = lay.first_cell[e] + lay.column_size[e] - 1
        layer = layer.copy()
        # walk down from the surface while a cell holds no value
        cur = np.where(want, top, -1)
        first = lay.first_cell[e]
        for _ in range(self.rf.n_layers):
            dry = want & (cur >= first) & np.isnan(values[np.maximum(cur, 0)])
            if not dry.any():
                break
            cur = np.where(dry, cur - 1, cur)
        layer[want] = (cur - first + lay.bottom_layer[e])[want]
        return layer

    def element_values(self, kind: str, values: np.ndarray, elements: np.ndarray,
                       layer: np.ndarray | None) -> np.ndarray:
        if kind == "2-D":
            out = values[np.maximum(elements, 0)]
            return np.where(elements >= 0, out, np.nan)
        assert layer is not None  # a 3-D item comes with a layer stack
        cell = self.cell_of(np.maximum(elements, 0), layer)
        ok = (cell >= 0) & (elements >= 0) & (layer >= 0)
        return np.where(ok, values[np.where(ok, cell, 0)], np.nan)

    def evaluate(self, kind: str, values: np.ndarray) -> np.ndarray:
        """Values of one record of an item (2-D per element, 3-D per cell, NaN where missing)."""
        layer = self._point_layers(kind, values) if kind == "3-D" else self.layer
        own = self.element_values(kind, values, self.element, layer)
        if self.method == "element":
            return own
        ok = np.flatnonzero(~np.isnan(own))
        nodes = np.concatenate([self.node_a[ok], self.node_b[ok]])
        lays = None if layer is None else np.concatenate([layer[ok], layer[ok]])
        node_val = _node_values(self, kind, values, nodes, lays)
        va, vb = node_val[: ok.size], node_val[ok.size:]
        mine = own[ok]
        va = np.where(np.isnan(va), mine, va)
        vb = np.where(np.isnan(vb), mine, vb)
        w = self.weights[ok]
        out = np.full(self.n, np.nan)
        out[ok] = w[:, 0] * mine + w[:, 1] * va + w[:, 2] * vb
        return out


class _Stars:
    """The elements around each node, as pairs sorted by node."""

    def __init__(self, rf: ResultFile) -> None:
        m = rf.mesh
        pair_elem = np.repeat(np.arange(m.n_elements, dtype=np.int64), m.element_node_count)
        pair_node = m.element_nodes.astype(np.int64)
        order = np.argsort(pair_node, kind="stable")
        self.elem = pair_elem[order]
        self.offsets = np.zeros(m.n_nodes + 1, dtype=np.int64)
        np.cumsum(np.bincount(pair_node, minlength=m.n_nodes), out=self.offsets[1:])

    def gather(self, nodes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """(key of each pair, element of each pair) for the given nodes."""
        start, stop = self.offsets[nodes], self.offsets[nodes + 1]
        count = stop - start
        key = np.repeat(np.arange(nodes.size), count)
        pos = np.arange(int(count.sum())) - np.repeat(np.cumsum(count) - count, count) + np.repeat(start, count)
        return key, self.elem[pos]


def _stars(rf: ResultFile) -> _Stars:
    stars = rf.__dict__.get("_point_stars")
    if stars is None:
        stars = rf.__dict__["_point_stars"] = _Stars(rf)
    return stars


def _node_values(points: Points, kind: str, values: np.ndarray, nodes: np.ndarray,
                 layers: np.ndarray | None) -> np.ndarray:
    """Least-squares plane values at the nodes (each in its layer), limited to the star's range."""
    rf = points.rf
    m = rf.mesh
    if kind == "3-D":
        assert layers is not None  # a 3-D item comes with a layer stack
        span = rf.n_layers + 1
        keys, inverse = np.unique(nodes.astype(np.int64) * span + layers, return_inverse=True)
        knode, klayer = keys // span, keys % span
    else:
        knode, inverse = np.unique(nodes, return_inverse=True)
        klayer = None
    inverse = np.asarray(inverse).reshape(-1)
    key, elem = _stars(rf).gather(knode)
    if kind == "3-D":
        cell = points.cell_of(elem, klayer[key])
        v = np.where(cell >= 0, values[np.maximum(cell, 0)], np.nan)
    else:
        v = values[elem]
    ok = ~np.isnan(v)
    key, elem, v = key[ok], elem[ok], v[ok]
    nk = knode.size
    dx = _east(m, m.element_x[elem] - m.node_x[knode[key]])
    dy = m.element_y[elem] - m.node_y[knode[key]]
    h = np.sqrt(np.bincount(key, dx * dx + dy * dy, nk) / np.maximum(np.bincount(key, None, nk), 1))
    h = np.where(h > 0, h, 1.0)
    dx, dy = dx / h[key], dy / h[key]

    def total(w: np.ndarray | None) -> np.ndarray:
        return np.bincount(key, w, nk)
    s1, sx, sy = total(None), total(dx), total(dy)
    sxx, sxy, syy = total(dx * dx), total(dx * dy), total(dy * dy)
    b0, bx, by = total(v), total(v * dx), total(v * dy)
    # first component of A^-1 b, A = sum of (1, dx, dy)(1, dx, dy)^T (Cramer's rule)
    det = s1 * (sxx * syy - sxy * sxy) - sx * (sx * syy - sxy * sy) + sy * (sx * sxy - sxx * sy)
    num = b0 * (sxx * syy - sxy * sxy) - sx * (bx * syy - sxy * by) + sy * (bx * sxy - sxx * by)
    fit_ok = (s1 >= 3) & (det > 1e-6 * np.maximum(s1, 1) ** 3)
    with np.errstate(divide="ignore", invalid="ignore"):
        plane = num / det
        area = m.element_area[elem]
        mean = total(area * v) / total(area)
    out = np.where(fit_ok, plane, mean)
    # pairs come grouped by key, so each star's range is one reduceat
    if v.size:
        starts = np.minimum(np.searchsorted(key, np.arange(nk)), v.size - 1)
        lo, hi = np.minimum.reduceat(v, starts), np.maximum.reduceat(v, starts)
        out = np.where(s1 > 0, np.clip(out, lo, hi), np.nan)
    else:
        out = np.full(nk, np.nan)
    return out[inverse]


# --- reading ----------------------------------------------------------------------------------

def _read(rf: ResultFile, item: Any, t: int) -> np.ndarray:
    return rf.read(item, t, mask_missing=True)


def _bar(total: int, progress: bool | None, desc: str) -> Any:
    from ..binding._progress import progress_bar
    return progress_bar(total=total, desc=desc, unit="record", progress=progress)


def _warn_outside(count: int, total: int, what: str) -> None:
    if count:
        warnings.warn(f"{count} of {total} points lie outside {what}; their values are NaN",
                      OutsideWarning, stacklevel=4)


def at(rf: ResultFile, x: Any, y: Any, t: Any, z: Any = None, method: str = "element",
       items: Any = None, per: str | None = None) -> xr.Dataset:
    """Values of ``items`` at the points (x, y[, z]) at timestep ``t``: an xarray Dataset
    over a ``point`` dimension (no dimension for a single point), one variable per item.
    ``per="layer"`` gives 3-D items at every layer instead (a ``layer`` dimension, NaN
    below each element's bottom) and takes no ``z``."""
    xr = require("xarray", "xarray", "values at points")
    if per not in (None, "layer"):
        raise ValueError(f"per must be None or 'layer', not {per!r}")
    if per == "layer" and z is not None:
        raise ValueError("per='layer' gives every layer; it takes no z")
    its = _item_list(rf, items)
    tt = rf.resolve_timestep(t)
    px, py, shape = rf.resolve_points(x, y)
    depth = _depths(z, px.size)
    pts = Points(rf, px, py, depth, method)
    _warn_outside(int((~pts.inside).sum()), px.size, "the mesh")
    scalar = shape == ()
    dims: tuple[str, ...] = () if scalar else ("point",)
    data = {}
    for it in its:
        values = _read(rf, it, tt)
        if per == "layer" and it.kind == "3-D":
            stack = np.stack([_in_layer(pts, k).evaluate(it.kind, values) for k in range(rf.n_layers)], -1)
            data[it.name] = (dims + ("layer",), stack[0] if scalar else stack)
        else:
            v = pts.evaluate(it.kind, values)
            data[it.name] = (dims, v[0] if scalar else v)

    def shaped(a: np.ndarray) -> Any:
        return a[0] if scalar else a
    coords = {"x": (dims, shaped(px)), "y": (dims, shaped(py)), "element": (dims, shaped(pts.element)),
              "time": rf.times[tt].astype("datetime64[ns]")}
    if depth is not None:
        coords["z"] = (dims, shaped(depth))
    if per == "layer":
        coords["layer"] = ("layer", np.arange(rf.n_layers))
        coords["layer_depth"] = ("layer", rf.layers.centre_depth)
    ds = xr.Dataset(data, coords=coords)
    ds.attrs["method"] = method
    return ds


def _track_times(rf: ResultFile, times: Any) -> tuple[np.ndarray, np.ndarray]:
    arr = np.asarray(times)
    if arr.dtype.kind in "US":  # ISO texts, taken as UTC
        arr = np.asarray(np.ravel(arr).astype(str), dtype="datetime64[ns]")
    elif arr.dtype.kind == "O" or getattr(getattr(times, "dt", times), "tz", None) is not None:
        # datetimes and zoned pandas times; naive ones taken as UTC
        pd = require("pandas", "xarray", "track times given as datetimes")
        utc = pd.to_datetime(pd.Series(np.ravel(arr) if arr.dtype.kind == "O" else times), utc=True)
        arr = utc.dt.tz_convert(None).to_numpy(dtype="datetime64[ns]")
    if arr.dtype.kind == "M":
        stamps = arr.astype("datetime64[ns]")
        if np.isnat(stamps).any():
            raise ValueError("track times must not be NaT")
        seconds = stamps.astype(np.int64) / 1e9
    elif arr.dtype.kind in "iuf":
        seconds = arr.astype(np.float64)
        stamps = (seconds * 1e9).astype("datetime64[ns]")
    else:
        raise TypeError(f"track times must be datetimes or seconds since 1970, not {arr.dtype}")
    return seconds.reshape(-1), stamps.reshape(-1)


@overload
def track(rf: ResultFile, times: Any, x: Any, y: Any, z: Any = None, method: str = "element",
          items: Any = None, output: Literal["frame"] | None = None, progress: bool | None = None) -> pd.DataFrame: ...
@overload
def track(rf: ResultFile, times: Any, x: Any, y: Any, z: Any = None, method: str = "element",
          items: Any = None, *, output: Literal["dataset"], progress: bool | None = None) -> xr.Dataset: ...
@overload
def track(rf: ResultFile, times: Any, x: Any, y: Any, z: Any = None, method: str = "element",
          items: Any = None, output: str | None = None, progress: bool | None = None) -> pd.DataFrame | xr.Dataset: ...
def track(rf: ResultFile, times: Any, x: Any, y: Any, z: Any = None, method: str = "element",
          items: Any = None, output: str | None = None, progress: bool | None = None) -> pd.DataFrame | xr.Dataset:
    """Values along a track: linear in time between the stored records around each time,
    in space as :func:`at`. An xarray Dataset (``output="dataset"``) or a pandas
    DataFrame (``output="frame"``) indexed by the track's times. Without ``output`` it is
    a DataFrame, with a DeprecationWarning: the default becomes the Dataset, as for
    every labelled result, in the next release."""
    if output is None:
        from ..binding._deprecate import deprecated
        deprecated("track() without output= (a DataFrame today)",
                   "output='dataset' (the default from the next release) or output='frame'", stacklevel=4)
        output = "frame"
    if output not in ("frame", "dataset"):
        raise ValueError(f"output must be 'frame' or 'dataset', not {output!r}")
    its = _item_list(rf, items)
    seconds, stamps = _track_times(rf, times)
    px, py, _ = rf.resolve_points(x, y)
    if px.size == 1 and seconds.size > 1:
        px, py = np.full(seconds.size, px[0]), np.full(seconds.size, py[0])
    if px.size != seconds.size:
        raise ValueError(f"a track needs one time per point: {seconds.size} times, {px.size} points")
    depth = _depths(z, px.size)
    n_t = rf.n_timesteps
    frac = (seconds - float(rf.header.start_time)) / rf.timestep if n_t else np.full(px.size, np.nan)
    eps = 1e-9 * max(n_t, 1)
    in_time = (frac >= -eps) & (frac <= n_t - 1 + eps)
    frac = np.clip(frac, 0, max(n_t - 1, 0))
    lo = np.where(in_time, np.minimum(np.floor(frac).astype(np.int64), max(n_t - 2, 0)), -1)
    w = np.where(in_time, frac - lo, 0.0)
    pts = Points(rf, px, py, depth, method)
    _warn_outside(int((~pts.inside).sum()), px.size, "the mesh")
    _warn_outside(int((~in_time).sum()), px.size, f"the set's times ({rf.times[0]} .. {rf.times[-1]})"
                  if n_t else "the set's times (none)")
    out = {it.name: np.full(px.size, np.nan) for it in its}
    ids = np.flatnonzero(in_time & pts.inside)
    ids = ids[np.argsort(lo[ids], kind="stable")]
    groups, starts = np.unique(lo[ids], return_index=True)
    ends = np.append(starts[1:], ids.size)
    cached: dict[tuple[int, int], np.ndarray] = {}
    with _bar(int(groups.size), progress, "track") as bar:
        for r, a0, a1 in zip(groups.tolist(), starts, ends):
            idx = ids[a0:a1]
            sub = _subset(pts, idx)
            r_next = min(r + 1, n_t - 1)
            wi = w[idx]
            for it in its:
                a = sub.evaluate(it.kind, _cached_read(rf, it, r, cached))
                if r_next == r:
                    out[it.name][idx] = a
                    continue
                b = sub.evaluate(it.kind, _cached_read(rf, it, r_next, cached))
                out[it.name][idx] = np.where(wi <= 0, a, np.where(wi >= 1, b, (1 - wi) * a + wi * b))
            for key in [k for k in cached if k[1] < r_next]:
                del cached[key]
            bar.update(1)
    return _track_output(rf, out, stamps, px, py, depth, pts.element, output)


def _cached_read(rf: ResultFile, it: Any, t: int, cache: dict[tuple[int, int], np.ndarray]) -> np.ndarray:
    key = (it.index, t)
    if key not in cache:
        cache[key] = _read(rf, it, t)
    return cache[key]


def _subset(pts: Points, idx: np.ndarray) -> Points:
    sub = Points.__new__(Points)
    sub.rf, sub.method, sub.n = pts.rf, pts.method, idx.size
    sub.x, sub.y, sub.element, sub.inside = pts.x[idx], pts.y[idx], pts.element[idx], pts.inside[idx]
    sub.layer = None if pts.layer is None else pts.layer[idx]
    sub.surface = pts.surface[idx] if hasattr(pts, "surface") else np.zeros(idx.size, bool)
    if pts.method == "linear":
        sub.node_a, sub.node_b, sub.weights = pts.node_a[idx], pts.node_b[idx], pts.weights[idx]
    return sub


def _in_layer(pts: Points, layer: int) -> Points:
    """The same points, each in ``layer`` of its element (none where that is below its bottom)."""
    one = _subset(pts, np.arange(pts.n))
    bottom = pts.rf.layers.bottom_layer[np.where(pts.inside, pts.element, 0)]
    one.layer = np.where(pts.inside & (bottom <= layer), layer, -1)
    one.surface = np.zeros(pts.n, dtype=bool)
    return one


def _track_output(rf: ResultFile, out: dict, stamps: np.ndarray, px: np.ndarray, py: np.ndarray,
                  depth: np.ndarray | None, element: np.ndarray, output: str) -> pd.DataFrame | xr.Dataset:
    columns = {"x": px, "y": py}
    if depth is not None:
        columns["z"] = depth
    if output == "frame":
        pd = require("pandas", "xarray", "a track as a DataFrame")
        frame = pd.DataFrame({**columns, "element": element, **out}, index=pd.DatetimeIndex(stamps, name="time"))
        return frame
    xr = require("xarray", "xarray", "a track as a Dataset")
    coords = {"time": stamps, **{k: ("time", v) for k, v in columns.items()}, "element": ("time", element)}
    return xr.Dataset({k: ("time", v) for k, v in out.items()}, coords=coords)


# --- grids ------------------------------------------------------------------------------------

def _grid_axes(rf: ResultFile, dx: float, dy: float | None,
               bbox: Sequence[float] | None) -> tuple[np.ndarray, np.ndarray]:
    dx = positive_length(dx, "dx")
    dy = dx if dy is None else positive_length(dy, "dy")
    # the mesh's bounds, on a lon/lat mesh across 180 degrees running on past the seam,
    # where locate finds the elements of either convention
    x0, y0, x1, y1 = checked_bbox(rf.mesh.bounds if bbox is None else bbox, empty=False)
    # the float32 rounding of stored nodes is not worth a row of cells of its own
    f32 = 2 * float(np.finfo(np.float32).eps)
    tx = max(1e-6, f32 * max(abs(x0), abs(x1)) / dx)
    ty = max(1e-6, f32 * max(abs(y0), abs(y1)) / dy)
    nx, ny = max(int(np.ceil((x1 - x0) / dx - tx)), 1), max(int(np.ceil((y1 - y0) / dy - ty)), 1)
    if nx * ny > 2**31 - 1:
        raise ValueError(f"a grid of {nx} x {ny} cells is too large")
    xs = x0 + (np.arange(nx) + 0.5) * dx
    ys = y1 - (np.arange(ny) + 0.5) * dy  # north up, as rasters are laid out
    return xs, ys


def to_grid(rf: ResultFile, item: Any, t: Any, dx: float, bbox: Sequence[float] | None = None,
            z: Any = None, method: str = "element", dy: float | None = None) -> xr.DataArray:
    """``item`` at timestep ``t`` on a regular grid of cells dx (by dy; in the mesh's
    coordinate units, m or degrees) over ``bbox = (x_min, y_min, x_max, y_max)``
    (default the mesh's extent), each cell the value at its centre: an xarray
    DataArray over (y, x), y descending, with a CF grid mapping in ``spatial_ref``."""
    xr = require("xarray", "xarray", "gridded values")
    it = _item_list(rf, item)[0]
    tt = rf.resolve_timestep(t)
    xs, ys = _grid_axes(rf, dx, dy, bbox)
    if z is not None and np.ndim(z) != 0:
        raise ValueError("a grid takes one depth z")
    raster = element_raster(rf, xs, ys)
    gx, gy = np.meshgrid(xs, ys)
    px, py = gx.reshape(-1), gy.reshape(-1)
    pts = Points(rf, px, py, _depths(z, px.size), method, element=raster.element)
    values = pts.evaluate(it.kind, _read(rf, it, tt)).reshape(ys.size, xs.size)
    lonlat = rf.mesh.is_lonlat
    xa = ({"standard_name": "longitude", "units": "degrees_east"} if lonlat
          else {"standard_name": "projection_x_coordinate", "units": "m"})
    ya = ({"standard_name": "latitude", "units": "degrees_north"} if lonlat
          else {"standard_name": "projection_y_coordinate", "units": "m"})
    da = xr.DataArray(values, dims=("y", "x"), name=it.name,
                      coords={"x": ("x", xs, xa), "y": ("y", ys, ya),
                              "time": rf.times[tt].astype("datetime64[ns]"),
                              "spatial_ref": ((), np.int32(0), grid_mapping(rf.projection))})
    da.attrs.update(grid_mapping="spatial_ref", method=method, cell_size=f"{float(dx):g} x {float(dy or dx):g}")
    if z is not None:
        da = da.assign_coords(z=float(z))
    return da

