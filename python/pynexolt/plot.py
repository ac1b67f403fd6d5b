"""Plots of meshes, fields, sections and time series (needs matplotlib:
``pip install pynexolt[plot]``).

Every function draws into ``ax`` when given, else into a new figure, and
returns the axes.
"""
from __future__ import annotations

from typing import Any, Optional, Union

import numpy as np

from ._optional import require

plt = require("matplotlib.pyplot", "plot", "pynexolt.plot")
from matplotlib.collections import LineCollection, PolyCollection  # noqa: E402

from ._handle import HandleView  # noqa: E402
from .mesh import Mesh  # noqa: E402
from .results import MISSING, SURFACE, ResultFile, Section  # noqa: E402

__all__ = ["plot_mesh", "plot_field", "plot_layer", "plot_section", "plot_timeseries"]

MeshSource = Union[HandleView, Mesh]


def _mesh(source: MeshSource) -> Mesh:
    return source.mesh if isinstance(source, HandleView) else source


def _axes(ax: Optional[Any], figsize: tuple[float, float] = (8.0, 5.0)) -> Any:
    if ax is not None:
        return ax
    _, ax = plt.subplots(figsize=figsize, layout="constrained")
    return ax


def _masked(values: np.ndarray) -> np.ma.MaskedArray:
    values = np.asarray(values, dtype=np.float64)
    return np.ma.masked_where(~np.isfinite(values) | (values == MISSING), values)


def _layer_text(layer: Any) -> str:
    if isinstance(layer, str):
        return layer.lower()
    return "surface" if layer >= SURFACE else "bottom" if layer == -1 else f"layer {layer}"


def _equal_aspect(ax: Any, mesh: Mesh) -> None:
    ax.set_aspect("equal" if not mesh.is_lonlat else 1.0 / max(np.cos(np.radians(np.mean(mesh.bounds[2:]))), 0.1))
    x0, x1, y0, y1 = mesh.bounds
    pad = 0.02 * max(x1 - x0, y1 - y0)
    ax.set_xlim(x0 - pad, x1 + pad)
    ax.set_ylim(y0 - pad, y1 + pad)
    ax.ticklabel_format(useOffset=False, style="plain")


def plot_mesh(source: MeshSource, ax: Optional[Any] = None, *, boundaries: bool = True,
              linewidth: float = 0.3, color: str = "0.55", title: Optional[str] = None) -> Any:
    """The mesh's elements as an outline; closed boundaries in black, each open
    boundary in a colour of its own (with a legend)."""
    mesh = _mesh(source)
    ax = _axes(ax)
    ax.add_collection(PolyCollection(mesh.polygons(), facecolors="none", edgecolors=color,
                                     linewidths=linewidth))
    if boundaries and mesh.n_faces:
        code, nodes = mesh.face_code, mesh.face_nodes
        xy = np.stack([mesh.node_x[nodes], mesh.node_y[nodes]], axis=-1)
        closed = code == 99
        ax.add_collection(LineCollection(xy[closed], colors="black", linewidths=1.4, label="closed boundary"))
        colours = plt.get_cmap("tab10")
        for k, c in enumerate(np.unique(code[(code > 0) & (code < 99)])):
            ax.add_collection(LineCollection(xy[code == c], colors=[colours(k % 10)], linewidths=3.0,
                                             label=f"open boundary {c}"))
        ax.legend(loc="best", fontsize="small")
    _equal_aspect(ax, mesh)
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    ax.set_title(title if title is not None else f"Mesh: {mesh.n_elements} elements, {mesh.n_nodes} nodes")
    return ax


def plot_field(source: MeshSource, values: Any, ax: Optional[Any] = None, *, label: str = "",
               cmap: str = "viridis", vmin: Optional[float] = None, vmax: Optional[float] = None,
               edges: bool = False, title: Optional[str] = None, colorbar: bool = True) -> Any:
    """One value per element drawn on the mesh, with a colour bar labelled
    ``label``. NaN and the missing marker stay blank."""
    mesh = _mesh(source)
    values = np.asarray(values)
    if values.shape != (mesh.n_elements,):
        raise ValueError(f"plot_field needs one value per element ({mesh.n_elements}), got shape {values.shape}")
    ax = _axes(ax)
    coll = PolyCollection(mesh.polygons(), cmap=cmap, edgecolors="0.3" if edges else "face",
                          linewidths=0.2 if edges else 0.05)
    coll.set_array(_masked(values))
    coll.set_clim(vmin, vmax)
    ax.add_collection(coll)
    if colorbar:
        ax.figure.colorbar(coll, ax=ax, label=label, shrink=0.85)
    _equal_aspect(ax, mesh)
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    if title is not None:
        ax.set_title(title)
    return ax


def plot_layer(rf: ResultFile, item: Any, t: Any = -1, layer: Any = SURFACE, ax: Optional[Any] = None,
               **options: Any) -> Any:
    """A layer (``'surface'``, ``'bottom'`` or a number) of an item at timestep ``t``
    on the mesh; the colour bar carries the item's name."""
    it, t_no = rf.item(item), rf._timestep(t)
    values = rf.layer(it, t_no, layer, mask_missing=True)
    where = "" if it.kind == "2-D" else f" ({_layer_text(layer)})"
    options.setdefault("label", it.name)
    options.setdefault("title", f"{it.name}{where} at {rf.times[t_no]}")
    return plot_field(rf, values, ax, **options)


def plot_section(section: Section, values: Any = None, ax: Optional[Any] = None, *, item: Any = None,
                 t: Any = -1, label: Optional[str] = None, cmap: str = "viridis",
                 vmin: Optional[float] = None, vmax: Optional[float] = None,
                 title: Optional[str] = None) -> Any:
    """A field on the vertical section mesh: distance along the section against
    height. Give ``values`` (one per section-mesh element) or ``item`` and ``t``."""
    smesh = section.mesh()
    if values is None:
        if item is None:
            raise ValueError("plot_section needs values or an item")
        parent = section._parent
        it, t_no = parent.item(item), parent._timestep(t)
        values = section.read(it, t_no, mask_missing=True)
        label = it.name if label is None else label
        title = f"{it.name} along the section at {parent.times[t_no]}" if title is None else title
    values = np.asarray(values)
    m = smesh.mesh
    if values.shape != (m.n_elements,):
        raise ValueError(f"plot_section needs one value per section cell ({m.n_elements}), got {values.shape}")
    ax = _axes(ax, figsize=(10.0, 4.0))
    coll = PolyCollection(m.polygons(), cmap=cmap, edgecolors="face", linewidths=0.1)
    coll.set_array(_masked(values))
    coll.set_clim(vmin, vmax)
    ax.add_collection(coll)
    ax.figure.colorbar(coll, ax=ax, label=label or "", shrink=0.9)
    x0, x1, y0, y1 = m.bounds
    ax.set_xlim(x0, x1)
    ax.set_ylim(y0, y1)
    ax.set_xlabel("distance along section")
    ax.set_ylabel("height")
    if title is not None:
        ax.set_title(title)
    return ax


def plot_timeseries(rf: ResultFile, item: Any, element: int, layer: Any = SURFACE,
                    start: Any = None, stop: Any = None, ax: Optional[Any] = None, *,
                    label: Optional[str] = None, title: Optional[str] = None, **line: Any) -> Any:
    """The time series of one cell (element and layer) against time."""
    it = rf.item(item)
    a, b = rf._range(start, stop)
    values = rf.timeseries(it, element, layer, a, b, mask_missing=True)
    ax = _axes(ax, figsize=(9.0, 3.5))
    where = "" if it.kind == "2-D" else f" ({_layer_text(layer)})"
    ax.plot(rf.times[a:b], values, label=label or f"{it.name}{where}, element {element}", **line)
    ax.set_xlabel("time")
    ax.set_ylabel(it.name)
    ax.grid(True, alpha=0.3)
    ax.legend(loc="best", fontsize="small")
    if title is not None:
        ax.set_title(title)
    ax.figure.autofmt_xdate()
    return ax
