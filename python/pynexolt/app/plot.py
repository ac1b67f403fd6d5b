"""Plots of meshes, fields, sections and time series (needs matplotlib:
``pip install pynexolt[plot]``).

Every function draws into ``ax`` when given, else into a new figure, and
returns the axes.
"""
from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Optional, Union

import numpy as np

from ..binding._optional import require

plt = require("matplotlib.pyplot", "plot", "pynexolt.plot")
import matplotlib.dates as mdates  # noqa: E402
from matplotlib.collections import LineCollection, PolyCollection  # noqa: E402
from matplotlib.image import AxesImage  # noqa: E402
from matplotlib.transforms import IdentityTransform  # noqa: E402

from ..analysis.raster import ElementRaster, cell_centres, element_raster  # noqa: E402
from ..core.handle_view import HandleView  # noqa: E402
from ..core.mesh import Mesh  # noqa: E402
from ..core.results import MISSING, SURFACE, ResultFile, Section  # noqa: E402
from ..core.units import is_water_level, item_label  # noqa: E402

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.colorbar import Colorbar

    from ..core.mesh import Item

__all__ = ["plot_mesh", "plot_field", "plot_layer", "plot_section", "plot_timeseries", "plot_track",
           "plot_path", "time_axis", "map_size", "RASTER_ABOVE"]

RASTER_ABOVE = 5000
"""Meshes of more elements are drawn by :func:`plot_field` as an image of the axes' pixels,
each pixel the value of the element holding its centre; fewer as one polygon per element."""

MeshSource = Union[HandleView, Mesh]


def _mesh(source: MeshSource) -> Mesh:
    return source.mesh if isinstance(source, HandleView) else source


def _axes(ax: Optional[Any], figsize: tuple[float, float] = (8.0, 5.0)) -> Axes:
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


def _length_unit(mesh: Mesh) -> str:
    return "\u00b0" if mesh.is_lonlat else "m"


def _unwrap(mesh: Mesh, x: Any) -> np.ndarray:
    return mesh.unwrap_x(x)


def _polygons(mesh: Mesh) -> np.ndarray:
    corners = mesh.polygons()
    if corners.size:
        corners[..., 0] = _unwrap(mesh, corners[..., 0])
    return corners


def _extent(mesh: Mesh) -> tuple[float, float, float, float]:
    """(x_min, x_max, y_min, y_max) of the nodes as drawn."""
    if not mesh.n_nodes:
        return (np.nan, np.nan, np.nan, np.nan)
    x0, y0, x1, y1 = mesh.bounds
    return x0, x1, y0, y1


def map_axes(ax: Any, mesh: Mesh) -> None:
    """Equal scales (a degree of longitude shortened by the latitude), the mesh's extent, labels with units."""
    x0, x1, y0, y1 = _extent(mesh)
    ax.set_aspect("equal" if not mesh.is_lonlat else 1.0 / max(np.cos(np.radians((y0 + y1) / 2)), 0.1))
    pad = 0.02 * max(x1 - x0, y1 - y0)
    ax.set_xlim(x0 - pad, x1 + pad)
    ax.set_ylim(y0 - pad, y1 + pad)
    ax.ticklabel_format(useOffset=False, style="plain")
    if mesh.is_lonlat:
        ax.set_xlabel("longitude (\u00b0)")
        ax.set_ylabel("latitude (\u00b0)")
    else:
        ax.set_xlabel("x (m)")
        ax.set_ylabel("y (m)")


def map_size(source: MeshSource, width: float = 8.0, *, colorbar: bool = True, rows: int = 1) -> tuple[float, float]:
    """A figure size (inches) of ``width`` whose height fits ``rows`` maps of the
    mesh stacked, so the maps fill the figure instead of floating in white space."""
    mesh = _mesh(source)
    x0, x1, y0, y1 = _extent(mesh)
    stretch = 1.0 / max(np.cos(np.radians((y0 + y1) / 2)), 0.1) if mesh.is_lonlat else 1.0
    aspect = stretch * (y1 - y0) / max(x1 - x0, 1e-12) if np.isfinite(x0) else 1.0
    map_width = width - (2.0 if colorbar else 1.3)  # room for tick labels, axis label, colour bar
    height = rows * (map_width * aspect + 1.25)    # and for the title and the x label
    return width, float(np.clip(height, 2.5, 3.0 * width))


def add_colorbar(ax: Any, mappable: Any, label: str) -> Colorbar:
    # Placed in the axes' own coordinates, the bar keeps the height of the drawn
    # axes whatever their aspect; constrained layout still makes room for it.
    cax = ax.inset_axes([1.02, 0.0, 0.03, 1.0])
    bar = ax.figure.colorbar(mappable, cax=cax)
    bar.set_label(label)
    return bar


def plot_mesh(source: MeshSource, ax: Optional[Any] = None, *, boundaries: bool = True,
              linewidth: float = 0.3, color: str = "0.55", title: Optional[str] = None,
              stations: Optional[Mapping[str, Sequence[float]]] = None) -> Axes:
    """The mesh's elements as an outline; closed boundaries in black, each open
    boundary in a colour of its own, and ``stations`` ({label: (x, y)}) as
    stars, all named in the legend."""
    mesh = _mesh(source)
    ax = _axes(ax)
    # an (n, k, 2) array of corners, which matplotlib takes whole though its stubs ask for a sequence
    ax.add_collection(PolyCollection(_polygons(mesh), facecolors="none", edgecolors=color,  # type: ignore[arg-type]
                                     linewidths=linewidth))
    if boundaries and mesh.n_faces:
        code, nodes = mesh.face_code, mesh.face_nodes
        xy = np.stack([_unwrap(mesh, mesh.node_x[nodes]), mesh.node_y[nodes]], axis=-1)
        closed = code == 99
        ax.add_collection(LineCollection(xy[closed], colors="black", linewidths=1.4, label="closed boundary"))
        colours = plt.get_cmap("tab10")
        for k, c in enumerate(np.unique(code[(code > 0) & (code < 99)])):
            ax.add_collection(LineCollection(xy[code == c], colors=[colours(k % 10)], linewidths=3.0,
                                             label=f"open boundary {c}"))
    for k, (name, (x, y)) in enumerate((stations or {}).items()):
        ax.plot(_unwrap(mesh, [x]), [y], "*", color=("red", "magenta", "darkorange")[k % 3], markersize=13,
                markeredgecolor="black", markeredgewidth=0.5, linestyle="none", label=name)
    if ax.get_legend_handles_labels()[0]:
        ax.legend(loc="best", fontsize="small")
    map_axes(ax, mesh)
    ax.set_title(title if title is not None else f"Mesh: {mesh.n_elements} elements, {mesh.n_nodes} nodes")
    return ax


class ElementImage(AxesImage):
    """One value per element drawn as an image at the pixels of its axes: each pixel
    takes the value of the element holding its centre, all centres located in one
    batch call when the figure is drawn. The pixels are located again when the axes'
    size in pixels or their limits change (a figure saved at another dpi, a zoom), as
    long as the file is open; a file closed before the figure is drawn locates them
    at the axes' size of that moment, and the last image is kept and scaled."""

    def __init__(self, ax: Any, rf: ResultFile, values: np.ndarray, **kwargs: Any) -> None:
        super().__init__(ax, interpolation="nearest", origin="upper", **kwargs)
        self.rf = rf
        self.element_values = values
        """The values, one per element, NaN where blank."""
        self.raster: Optional[ElementRaster] = None
        """The elements under the pixels, once located."""
        self._grid: Optional[tuple[Any, ...]] = None
        self.set_data(np.ma.masked_all((1, 1)))  # until the first draw
        rf.before_close(self._before_close)

    def _before_close(self) -> None:
        if self._grid is None and self.axes is not None:
            self.axes.apply_aspect()
            self.rasterise()

    def _pixel_grid(self, magnification: float) -> tuple[Any, ...]:
        """(columns, rows, x limits, y limits) of the axes' pixels now."""
        ax = self.axes
        box = ax.bbox
        nx = max(int(round(box.width * magnification)), 1)
        ny = max(int(round(box.height * magnification)), 1)
        return (nx, ny, *ax.get_xlim(), *ax.get_ylim())

    def rasterise(self, magnification: float = 1.0) -> None:
        """Locate the centres of the axes' pixels over their current limits, unless done already;
        ``magnification`` is the renderer's pixels per display pixel (above 1 for a PDF or SVG
        saved at a dpi above 72)."""
        grid = self._pixel_grid(magnification)
        if grid == self._grid or (self._grid is not None and self.rf.closed):
            return
        nx, ny, x0, x1, y0, y1 = grid
        # rows from the top of the axes down, as the image is laid out (origin "upper")
        self.raster = element_raster(self.rf, cell_centres(x0, x1, nx), cell_centres(y1, y0, ny))
        self.set_data(np.ma.masked_invalid(self.raster.fill(self.element_values)))
        self.set_extent((x0, x1, y0, y1))
        self._grid = grid

    def make_image(self, renderer: Any, magnification: float = 1.0, unsampled: bool = False) -> Any:
        # An image of the axes' own pixels needs no resampling: its colours are drawn as they are.
        if unsampled or magnification != 1.0 or self._grid is None or self._pixel_grid(1.0) != self._grid:
            return super().make_image(renderer, magnification, unsampled)
        box = self.axes.bbox
        data: np.ma.MaskedArray = np.ma.asarray(self.get_array())
        # rows bottom first, as the renderer lays them out from (x0, y0)
        return self.to_rgba(data[::-1], bytes=True), box.x0, box.y0, IdentityTransform()

    def draw(self, renderer: Any) -> None:
        self.rasterise(renderer.get_image_magnification())
        super().draw(renderer)


def plot_field(source: MeshSource, values: Any, ax: Optional[Any] = None, *, label: str = "",
               cmap: str = "viridis", vmin: Optional[float] = None, vmax: Optional[float] = None,
               edges: bool = False, title: Optional[str] = None, colorbar: bool = True,
               raster: Optional[bool] = None) -> Axes:
    """One value per element drawn on the mesh, with a colour bar labelled
    ``label``. NaN and the missing marker stay blank. A mesh of more than
    :data:`RASTER_ABOVE` elements of an open file is drawn as an image of the
    axes' pixels (located again when the figure is saved at another size or
    zoomed while the file is open), others as polygons; ``raster`` True or
    False chooses. ``edges`` outlines the elements, as polygons."""
    mesh = _mesh(source)
    values = np.asarray(values)
    if values.shape != (mesh.n_elements,):
        raise ValueError(f"plot_field needs one value per element ({mesh.n_elements}), got shape {values.shape}")
    if raster is None:
        raster = isinstance(source, ResultFile) and not edges and mesh.n_elements > RASTER_ABOVE
    elif raster and (edges or not isinstance(source, ResultFile)):
        raise ValueError("a raster map needs the open file (a ResultFile), not its Mesh, and no edges")
    ax = _axes(ax)
    masked = _masked(values)
    if raster:
        assert isinstance(source, ResultFile)
        mappable: Any = ElementImage(ax, source, masked.filled(np.nan), cmap=cmap)
        mappable.norm.autoscale_None(masked)  # the colours of all elements, as the polygons take them
        ax.add_image(mappable)
    else:
        mappable = PolyCollection(_polygons(mesh), cmap=cmap,  # type: ignore[arg-type]
                                  edgecolors="0.3" if edges else "face", linewidths=0.2 if edges else 0.05)
        mappable.set_array(masked)
        ax.add_collection(mappable)
    mappable.set_clim(vmin, vmax)
    map_axes(ax, mesh)
    if raster:
        mappable.set_extent((*ax.get_xlim(), *ax.get_ylim()))  # the image covers the axes; pixels come at drawing
    if colorbar:
        add_colorbar(ax, mappable, label)
    if title is not None:
        ax.set_title(title)
    return ax


def plot_layer(rf: ResultFile, item: Any, t: Any = -1, layer: Any = SURFACE, ax: Optional[Any] = None,
               **options: Any) -> Axes:
    """A layer (``'surface'``, ``'bottom'`` or a number) of an item at timestep ``t``
    on the mesh; the colour bar carries the item's name and unit."""
    it, t_no = rf.item(item), rf.resolve_timestep(t)
    values = rf.layer(it, t_no, layer, mask_missing=True)
    where = "" if it.kind == "2-D" else f" ({_layer_text(layer)})"
    statistic = _statistic(rf, it.name)
    if statistic is None:
        options.setdefault("label", item_label(it.name))
        options.setdefault("title", f"{it.name}{where} at {_when(rf.times[t_no])}")
    else:  # a file of statistics: its one record stands for the window [time, time + timestep)
        how, of = statistic
        start = rf.times[0]
        stop = start + np.timedelta64(int(round(rf.timestep)), "s")
        options.setdefault("label", item_label(of))
        options.setdefault("title", f"{how} of {of}{where}, {_when(start)} \u2013 {_when(stop)}")
    return plot_field(rf, values, ax, **options)


def _statistic(rf: ResultFile, name: str) -> Optional[tuple[str, str]]:
    """(statistic, item) for an item of a statistics file ('<item>_<statistic>' in a file of one record)."""
    from ..analysis.stats import parse_how

    of, _, how = name.rpartition("_")
    if rf.n_timesteps != 1 or not of:
        return None
    try:
        parse_how(how)
    except ValueError:
        return None
    return how.lower(), of


def _when(time: np.datetime64) -> str:
    return str(time.astype("datetime64[m]")).replace("T", " ")


def time_axis(ax: Any) -> None:
    """Dates with the year on the x axis of ``ax``, labelled as UTC: the time axis of every plot."""
    ax.xaxis.set_major_locator(mdates.AutoDateLocator(minticks=3, maxticks=8))
    ax.xaxis.set_major_formatter(mdates.DateFormatter("%Y-%m-%d\n%H:%M"))
    ax.set_xlabel("time (UTC)")
    ax.margins(x=0)
    ax.grid(True, alpha=0.3)


def plot_path(source: MeshSource, x: Any, y: Any, ax: Any, **line: Any) -> Axes:
    """A track or section line drawn on a map of the mesh (``ax`` from
    :func:`plot_mesh`, :func:`plot_field` or :func:`plot_layer`), longitudes
    taken around the mesh's own, as the map draws them."""
    ax.plot(_unwrap(_mesh(source), x), np.asarray(y, dtype=np.float64), **line)
    return ax


def plot_track(frame: Any, item: str, ax: Optional[Any] = None, *, label: Optional[str] = None,
               title: Optional[str] = None, **line: Any) -> Axes:
    """The values of ``item`` along a track (the Dataset or DataFrame of
    :meth:`~pynexolt.ResultFile.track`) against time; ``label`` names the y axis (default
    the item and its unit)."""
    ax = _axes(ax, figsize=(9.0, 3.5))
    times = frame["time"] if hasattr(frame, "data_vars") else frame.index
    ax.plot(np.asarray(times, dtype="datetime64[ns]"), np.asarray(frame[item], dtype=np.float64), **line)
    time_axis(ax)
    ax.set_ylabel(item_label(item) if label is None else label)
    ax.set_title(f"{item} along the track" if title is None else title)
    return ax


def _water_level_item(rf: ResultFile) -> Item | None:
    return next((i for i in rf.items if i.kind == "2-D" and is_water_level(i.name)), None)


def _water_levels(section: Section, t_no: Optional[int]) -> tuple[Any, np.ndarray]:
    """The water-level item and its value over each piece (NaN outside the mesh or
    dry), or (None, NaN everywhere) without a timestep or such an item."""
    parent = section.parent
    level = None if t_no is None else _water_level_item(parent)
    eta = np.full(section.n_pieces, np.nan)
    if level is not None and t_no is not None:
        inside = section.elements >= 0
        eta[inside] = parent.read(level, t_no, mask_missing=True)[section.elements[inside]]
    return level, eta


def _section_cells(section: Section, eta: np.ndarray) -> np.ndarray:
    """The corners of the section mesh's cells as drawn, in its order (piece after
    piece, bottom first): each column from its element's bed up to its own water
    level (the top of the stack where it has none), its pieces side by side."""
    parent = section.parent
    lay = parent.layers
    inside = (section.elements >= 0) & (section.distances > section.starts)
    elements = section.elements[inside]
    bottom = lay.bottom_layer[elements].astype(np.int64)
    sizes = parent.n_layers - bottom
    piece = np.repeat(np.arange(elements.size), sizes)
    first = np.cumsum(sizes) - sizes
    layer = bottom[piece] + np.arange(piece.size) - first[piece]
    depth = lay.interfaces
    top = np.where(np.isfinite(eta[inside]), eta[inside], -lay.top_depth)[piece]
    low, high = -depth[layer], -depth[layer + 1]
    low[first] = -lay.bathymetry[elements]             # the bottom cell reaches the bed
    high[first + sizes - 1] = top[first + sizes - 1]   # the top cell the water level
    low, high = np.minimum(low, top), np.minimum(high, top)  # cells above the water have no height
    x0, x1 = section.starts[inside][piece], section.distances[inside][piece]
    return np.stack([np.column_stack([x0, low]), np.column_stack([x1, low]),
                     np.column_stack([x1, high]), np.column_stack([x0, high])], axis=1)


def _section_surface(ax: Any, section: Section, level: Any, eta: np.ndarray) -> None:
    """The water level of each piece in the mesh as a line over the section."""
    x = np.column_stack([section.starts, section.distances]).ravel()
    ax.plot(x, np.repeat(eta, 2), color="tab:blue", linewidth=1.6, label=f"water surface ({level.name})")
    ax.legend(loc="upper center", fontsize="small")  # in the band above the water, between the ends


def _section_ends(ax: Any, section: Section) -> None:
    """The start and the end of the section with their coordinates, so the plot can be read on the map."""
    digits = 4 if section.parent.mesh.is_lonlat else 0
    for x, (px, py), ha, name, dx in ((0.0, (section.xs[0], section.ys[0]), "left", "start", 3),
                                      (section.length, (section.xs[-1], section.ys[-1]), "right", "end", -3)):
        ax.annotate(f"{name} ({px:.{digits}f}, {py:.{digits}f})" + (" \u2192" if name == "start" else ""),
                    xy=(x, 1.0), xycoords=("data", "axes fraction"),
                    xytext=(dx, -4), textcoords="offset points", ha=ha, va="top", fontsize="small",
                    bbox=dict(boxstyle="round,pad=0.2", facecolor="white", edgecolor="0.6", alpha=0.85))


def plot_section(section: Section, values: Any = None, ax: Optional[Any] = None, *, item: Any = None,
                 t: Any = -1, label: Optional[str] = None, cmap: str = "viridis",
                 vmin: Optional[float] = None, vmax: Optional[float] = None,
                 title: Optional[str] = None) -> Axes:
    """A field on the vertical section mesh: distance along the section against
    height, the start of the section marked. Give ``values`` (one per
    section-mesh element) or ``item`` and ``t``; with an item, the water surface
    is drawn when the file has a water-level item."""
    smesh = section.mesh
    parent = section.parent
    t_no = None
    if values is None:
        if item is None:
            raise ValueError("plot_section needs values or an item")
        it, t_no = parent.item(item), parent.resolve_timestep(t)
        values = section.read(it, t_no, mask_missing=True)
        label = item_label(it.name) if label is None else label
        title = f"{it.name} along the section at {_when(parent.times[t_no])}" if title is None else title
    values = np.asarray(values)
    m = smesh.mesh
    if values.shape != (m.n_elements,):
        raise ValueError(f"plot_section needs one value per section cell ({m.n_elements}), got {values.shape}")
    level, eta = _water_levels(section, t_no)
    cells = _section_cells(section, eta)
    if len(cells) != m.n_elements:
        raise ValueError(f"the section mesh has {m.n_elements} cells, its pieces {len(cells)}")
    ax = _axes(ax, figsize=(10.0, 4.0))
    coll = PolyCollection(cells, cmap=cmap, edgecolors="face", linewidths=0.1)  # type: ignore[arg-type]
    coll.set_array(_masked(values))
    coll.set_clim(vmin, vmax)
    ax.add_collection(coll)
    add_colorbar(ax, coll, label or "")
    y0, y1 = (float(cells[..., 1].min()), float(cells[..., 1].max())) if len(cells) else (-1.0, 0.0)
    if level is not None:
        _section_surface(ax, section, level, eta)
        if np.isfinite(eta).any():
            y1 = max(y1, float(np.nanmax(eta)))
    y1 = y1 if y1 > y0 else y0 + 1.0
    ax.set_xlim(0.0, section.length)
    ax.set_ylim(y0, y1 + 0.15 * (y1 - y0))  # room for the labels of the ends and the legend
    _section_ends(ax, section)
    ax.set_xlabel(f"distance along the section ({_length_unit(parent.mesh)})")
    ax.set_ylabel("height (m)")
    if title is not None:
        ax.set_title(title)
    return ax


def plot_timeseries(rf: ResultFile, item: Any, element: int, layer: Any = SURFACE,
                    start: Any = None, stop: Any = None, ax: Optional[Any] = None, *,
                    label: Optional[str] = None, title: Optional[str] = None, **line: Any) -> Axes:
    """The time series of one cell (element and layer) against time. Several
    series drawn into one ``ax`` get a legend."""
    it = rf.item(item)
    a, b = rf.resolve_range(start, stop)
    values = rf.timeseries(it, element, layer, a, b, mask_missing=True)
    ax = _axes(ax, figsize=(9.0, 3.5))
    where = "" if it.kind == "2-D" else f" ({_layer_text(layer)})"
    ax.plot(rf.times[a:b], values, label=label or f"{it.name}{where}, element {element}", **line)
    time_axis(ax)
    ax.set_ylabel(item_label(it.name))
    if len(ax.get_lines()) > 1:  # one line needs no legend: the title and the axis say what it is
        ax.legend(loc="best", fontsize="small")
    if title is not None:
        ax.set_title(title)
    elif not ax.get_title():
        ax.set_title(f"{it.name}{where} at element {element}")
    elif len(ax.get_lines()) == 2 and ax.get_title().startswith(f"{it.name} (") \
            and ax.get_title().endswith(f") at element {element}"):
        ax.set_title(f"{it.name} at element {element}")  # the legend now tells the layers apart
    if len(ax.get_shared_x_axes().get_siblings(ax)) > 1:
        ax.label_outer()  # one time axis under stacked plots
    return ax
