"""Discharge and transport through a vertical section.

For every wet cell that a section crosses, the velocity component normal to
the section piece times the piece's length times the cell's height, summed
over layers and pieces (a concentration item multiplies each cell's volume
flux for a transport). Conventions, so that numbers compare across tools:

- positive to the left of the direction of travel along the polyline: a
  section drawn from north to south counts eastward flow as positive;
- values are constant over an element, so a piece's normal and length are
  those of its chord, from its start point to its end point, also where the
  polyline bends inside the element;
- cell heights are those of the layered mesh, the bottom cell reaching the
  bed; a cell is wet where both velocity components have a value;
- with a water-level item (``eta``) the top wet cell of each column reaches
  from its lower face up to the water level: with the stack's top at the
  reference level and the top layer wet, that is its thickness plus eta.
"""
from __future__ import annotations

import weakref
from collections.abc import Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from ..binding._optional import require
from ..core.times import is_time_like

if TYPE_CHECKING:
    import xarray as xr

    from ..core.results import ItemRef, Section

__all__ = ["SectionGeometry", "section_flux", "piece_chords"]

_PER = (None, "layer", "piece")
SIGN_CONVENTION = "positive to the left of the direction of travel along the section"


def piece_chords(xs: np.ndarray, ys: np.ndarray, starts: np.ndarray,
                 ends: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Start and end points (x0, y0, x1, y1) of the pieces of the polyline
    (xs, ys) that run from distance ``starts`` to ``ends`` along it."""
    seg = np.hypot(np.diff(xs), np.diff(ys))
    vertex = np.concatenate([[0.0], np.cumsum(seg)])

    def at(s: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        i = np.clip(np.searchsorted(vertex, s, side="right") - 1, 0, seg.size - 1)
        frac = np.divide(s - vertex[i], seg[i], out=np.zeros_like(s), where=seg[i] > 0)
        frac = np.clip(frac, 0.0, 1.0)
        return xs[i] + frac * (xs[i + 1] - xs[i]), ys[i] + frac * (ys[i + 1] - ys[i])

    x0, y0 = at(np.asarray(starts, dtype=np.float64))
    x1, y1 = at(np.asarray(ends, dtype=np.float64))
    return x0, y0, x1, y1


@dataclass(frozen=True)
class SectionGeometry:
    """Per cell of the section mesh (piece after piece, bottom first): the
    piece it belongs to, its layer, the factors that turn (u, v) into the
    flux per metre of height, and its height in the layered mesh."""

    piece: np.ndarray        # index into the section's pieces
    layer: np.ndarray
    fu: np.ndarray           # -dy of the piece's chord
    fv: np.ndarray           # +dx of the piece's chord
    height: np.ndarray
    upper_depth: np.ndarray  # depth of the cell's upper face
    column_start: np.ndarray  # first cell of each column
    n_pieces: int
    n_layers: int

    @classmethod
    def of(cls, section: Section) -> SectionGeometry:
        """The pieces of ``section`` inside the mesh, their chords and the cells they cross."""
        lay = section.parent.layers
        n = lay.n_layers
        lengths = section.distances - section.starts
        pieces = np.flatnonzero((section.elements >= 0) & (lengths > 0))
        elems = section.elements[pieces]
        bottoms = lay.bottom_layer[elems].astype(np.int64)
        sizes = n - bottoms
        x0, y0, x1, y1 = piece_chords(section.xs, section.ys, section.starts[pieces], section.distances[pieces])
        cell_piece = np.repeat(np.arange(pieces.size), sizes)
        column_start = np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(np.int64)
        layer = np.arange(int(sizes.sum())) - np.repeat(column_start, sizes) + np.repeat(bottoms, sizes)
        upper = lay.centre_depth - lay.dz / 2     # depth of each layer's upper face
        height = lay.dz[layer].astype(np.float64)
        is_bottom = layer == np.repeat(bottoms, sizes)
        cell_elem = np.repeat(elems, sizes)
        height[is_bottom] = lay.bathymetry[cell_elem[is_bottom]] - upper[layer[is_bottom]]
        return cls(piece=pieces[cell_piece], layer=layer.astype(np.int64),
                   fu=-(y1 - y0)[cell_piece], fv=(x1 - x0)[cell_piece], height=height,
                   upper_depth=upper[layer], column_start=column_start,
                   n_pieces=section.n_pieces, n_layers=n)

    def flux(self, u: np.ndarray, v: np.ndarray, c: np.ndarray | None = None,
             eta: np.ndarray | None = None) -> np.ndarray:
        """The flux through each cell: normal velocity x chord length x height
        (x concentration); 0 in dry cells and where the concentration is missing."""
        wet = np.isfinite(u) & np.isfinite(v)
        height = self.height
        if eta is not None and height.size:
            height = height.copy()
            # The highest wet cell of each column (cells run bottom first).
            marks = np.where(wet, np.arange(1, wet.size + 1), 0)
            top = np.maximum.reduceat(marks, self.column_start) - 1
            top = top[top >= 0]
            level = np.nan_to_num(eta[top])  # a column without a water level keeps its height
            height[top] = np.maximum(height[top] + self.upper_depth[top] + level, 0.0)
        flux = (np.where(wet, u, 0.0) * self.fu + np.where(wet, v, 0.0) * self.fv) * height
        if c is not None:
            flux *= np.where(np.isfinite(c), c, 0.0)
        return flux

    def totals(self, flux: np.ndarray, per: str | None) -> float | np.ndarray:
        """The sum of ``flux`` (one value per crossed cell, m³/s): a float, or by ``per``
        (``"layer"`` or ``"piece"``) an array."""
        if per is None:
            return float(flux.sum())
        if per == "layer":
            return np.bincount(self.layer, weights=flux, minlength=self.n_layers)
        return np.bincount(self.piece, weights=flux, minlength=self.n_pieces)


_GEOMETRY: weakref.WeakKeyDictionary[Section, SectionGeometry] = weakref.WeakKeyDictionary()


def geometry(section: Section) -> SectionGeometry:
    """The cell geometry of ``section``, worked out once per section."""
    geo = _GEOMETRY.get(section)
    if geo is None:
        geo = _GEOMETRY[section] = SectionGeometry.of(section)
    return geo


def _timesteps(section: Section, t: Any) -> tuple[list[int], bool]:
    """Timestep numbers of ``t`` and whether the result is a series."""
    parent = section.parent
    if t is None:
        return list(range(parent.n_timesteps)), True
    if isinstance(t, slice):
        if t.step is not None:
            return list(range(*parent.resolve_range(t.start, t.stop), t.step)), True
        return list(range(*parent.resolve_range(t.start, t.stop))), True
    if is_time_like(t) or np.ndim(t) == 0:
        return [parent.resolve_timestep(t)], False
    return [parent.resolve_timestep(x) for x in _as_list(t)], True


def _as_list(t: Any) -> Iterable[Any]:
    arr = np.asarray(t)
    return list(arr) if arr.dtype.kind == "M" else list(t)


def section_flux(section: Section, u: ItemRef, v: ItemRef, c: ItemRef | None = None, *,
                 t: Any = None, eta: ItemRef | None = None, per: str | None = None,
                 progress: bool | None = None) -> xr.DataArray:
    """The volume flux (or, with ``c``, the transport of c) through ``section``
    as an xarray DataArray; see :meth:`pynexolt.Section.discharge`."""
    xr = require("xarray", "xarray", "discharge through a section")
    if per not in _PER:
        raise ValueError(f"per must be None, 'layer' or 'piece', not {per!r}")
    parent = section.parent
    items = {"u": parent.item(u), "v": parent.item(v)}
    if c is not None:
        items["c"] = parent.item(c)
    if eta is not None:
        items["eta"] = parent.item(eta)
        if items["eta"].kind != "2-D":
            raise ValueError(f"eta needs a 2-D water-level item; {items['eta'].name!r} is {items['eta'].kind}")
    for key in ("u", "v", "c"):
        if key in items and items[key].kind == "other":
            raise ValueError(f"{key} needs a 2-D or 3-D item; {items[key].name!r} has "
                             f"{items[key].length} values per timestep")
    steps, series = _timesteps(section, t)
    geo = geometry(section)
    from ..binding._progress import progress_bar
    rows = []
    for step in progress_bar(steps, desc="section flux", unit="step", progress=progress):
        values = {k: section.read(it, step, mask_missing=True) for k, it in items.items()}
        flux = geo.flux(values["u"], values["v"], values.get("c"), values.get("eta"))
        rows.append(geo.totals(flux, per))
    data = np.asarray(rows, dtype=np.float64).reshape((len(steps),) + ((geo.n_layers,) if per == "layer" else
                                                                      (geo.n_pieces,) if per == "piece" else ()))
    return _data_array(xr, section, data if series else data[0], parent.times[steps] if series else
                       parent.times[steps[0]], per, items)


def _data_array(xr: Any, section: Section, data: np.ndarray, times: Any, per: str | None,
                items: dict[str, Any]) -> Any:
    parent = section.parent
    dims: list[str] = ["time"] if np.ndim(times) else []
    coords: dict[str, Any] = {"time": ("time", times) if dims else times}
    if per == "layer":
        dims.append("layer")
        coords["layer"] = ("layer", np.arange(parent.n_layers))
        coords["depth"] = ("layer", parent.layers.centre_depth.copy(), {"units": "m", "positive": "down"})
    elif per == "piece":
        dims.append("piece")
        x0, y0, x1, y1 = piece_chords(section.xs, section.ys, section.starts, section.distances)
        coords.update({"piece": ("piece", np.arange(section.n_pieces)),
                       "element": ("piece", section.elements.copy()),
                       "start": ("piece", section.starts.copy()), "end": ("piece", section.distances.copy()),
                       "x_start": ("piece", x0), "y_start": ("piece", y0),
                       "x_end": ("piece", x1), "y_end": ("piece", y1)})
    names = {k: it.name for k, it in items.items()}
    if "c" in items:
        name, long_name = f"transport_{names['c']}", f"transport of {names['c']} through the section"
        units = f"m3/s * ({_unit(names['c'])})"
    else:
        name, long_name, units = "discharge", "discharge through the section", "m3/s"
    attrs = {"long_name": long_name, "units": units, "sign": SIGN_CONVENTION,
             "velocity": f"{names['u']}, {names['v']}"}
    if "eta" in items:
        attrs["water_level"] = names["eta"]
    return xr.DataArray(data, dims=dims, coords=coords, name=name, attrs=attrs)


def _unit(name: str) -> str:
    from ..core.units import item_unit
    return item_unit(name) or f"unit of {name}"
