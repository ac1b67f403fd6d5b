"""Areas of a result file: the elements whose centres lie in a polygon or a box.

``rf.select(polygon=..., bbox=...)`` gives a :class:`Selection`: a view of the
file on those elements. Its reads fetch only their columns (3-D items through
the library's element read), its ``mesh`` is the sub-mesh (nodes renumbered,
``nodes`` the original numbers) and ``create_like`` / ``to_file`` write it as
a new, smaller result file. Means and totals weight each cell by its
element's area or by its volume (area times cell height: the layer thickness,
the bottom cell down to the bed, and with ``eta`` the top wet cell raised by
the water level).
"""
from __future__ import annotations

import os
from collections.abc import Iterator, Mapping, Sequence
from functools import cached_property
from typing import TYPE_CHECKING, Any

import numpy as np

from ..binding._deprecate import keyword_only
from ..binding._optional import require
from ..core.coords import checked_bbox, finite_points
from ..core.crs import is_lonlat, unwrap_longitude
from ..core.results import Same

if TYPE_CHECKING:
    import xarray as xr

    from ..core.results import ResultFile
    from ..core.times import DurationLike, TimeLike
    from ..core.writer import MeshLike, Writer

__all__ = ["Selection", "SubMesh"]


def _in_region(x: np.ndarray, west: float, lonlat: bool) -> np.ndarray:
    """Longitudes of a lon/lat mesh taken eastwards from a region's western edge,
    so a box or polygon across 180 degrees meets the elements of either convention."""
    return unwrap_longitude(x, west) if lonlat else x


def _inside_bbox(x: np.ndarray, y: np.ndarray, bbox: Sequence[float], lonlat: bool) -> np.ndarray:
    x0, y0, x1, y1 = checked_bbox(bbox)
    x = _in_region(x, x0, lonlat)
    return (x >= x0) & (x <= x1) & (y >= y0) & (y <= y1)


def _inside_polygon(x: np.ndarray, y: np.ndarray, polygon: Any, lonlat: bool) -> np.ndarray:
    shapely = require("shapely", "geo", "selecting by polygon")
    if not isinstance(polygon, shapely.Geometry):  # a sequence of (x, y) vertices
        vertices = np.asarray(polygon, dtype=np.float64).reshape(-1, 2)
        finite_points(vertices[:, 0], vertices[:, 1], "the polygon's vertices")
        polygon = shapely.Polygon(vertices)
    if polygon.geom_type not in ("Polygon", "MultiPolygon"):
        raise TypeError(f"polygon must be a shapely Polygon or MultiPolygon, not a {polygon.geom_type}")
    vertices = shapely.get_coordinates(polygon)
    finite_points(vertices[:, 0], vertices[:, 1], "the polygon's vertices")
    shapely.prepare(polygon)
    west = float(vertices[:, 0].min()) if vertices.size else 0.0
    return shapely.contains_xy(polygon, _in_region(x, west, lonlat), y)


class SubMesh(Mapping):
    """The mesh of a selection: its own node numbering, usable as ``mesh=`` of
    :func:`pynexolt.create` (a mapping of node_x, node_y, elements, node_code,
    voronoi_x, voronoi_y). ``nodes`` are the parent's node numbers; nodes that
    the cut put on the boundary get the closed-boundary code 99."""

    _KEYS = ("node_x", "node_y", "elements", "node_code", "voronoi_x", "voronoi_y")

    def __init__(self, parent: Any, elements: np.ndarray) -> None:
        m = parent.mesh
        table = m.elements[elements]
        used = np.unique(table[table >= 0])
        renumber = np.full(m.n_nodes, -1, dtype=np.int32)
        renumber[used] = np.arange(used.size, dtype=np.int32)
        self.nodes = used
        """The parent's node numbers of the sub-mesh's nodes."""
        self.node_x, self.node_y = m.node_x[used], m.node_y[used]
        self.elements = np.where(table >= 0, renumber[np.maximum(table, 0)], -1).astype(np.int32)
        self.element_node_count = m.element_node_count[elements]
        self.element_x, self.element_y = m.element_x[elements], m.element_y[elements]
        self.voronoi_x, self.voronoi_y = m.voronoi_x[elements], m.voronoi_y[elements]
        self.element_area = m.element_area[elements]
        self.projection = m.projection
        self.n_nodes, self.n_elements = int(used.size), int(elements.size)
        code = m.node_code[used].copy()
        code[(code == 0) & self._on_boundary()] = 99
        self.node_code = code

    def _on_boundary(self) -> np.ndarray:
        """Nodes on a side that only one element of the sub-mesh has."""
        t, count = self.elements, self.element_node_count
        k = t.shape[1]
        nxt = np.arange(k)[None, :] + 1
        nxt = np.where(nxt >= count[:, None], 0, nxt)
        a, b = t, np.take_along_axis(t, nxt, axis=1)
        real = np.arange(k)[None, :] < count[:, None]
        a, b = a[real], b[real]
        key = np.minimum(a, b).astype(np.int64) * self.n_nodes + np.maximum(a, b)
        uniq, times = np.unique(key, return_counts=True)
        once = uniq[times == 1]
        flags = np.zeros(self.n_nodes, dtype=bool)
        flags[once // self.n_nodes] = flags[once % self.n_nodes] = True
        return flags

    def __getitem__(self, key: str) -> np.ndarray:
        if key not in self._KEYS:
            raise KeyError(key)
        return getattr(self, key)

    def __iter__(self) -> Iterator[str]:
        return iter(self._KEYS)

    def __len__(self) -> int:
        return len(self._KEYS)

    @property
    def bounds(self) -> tuple[float, float, float, float]:
        """(x_min, y_min, x_max, y_max) of the nodes, as :attr:`Mesh.bounds`."""
        from ..core.mesh import mesh_bounds
        offsets = np.concatenate([[0], np.cumsum(self.element_node_count)])
        return mesh_bounds(self.node_x, self.node_y, self.elements[self.elements >= 0], offsets,
                           is_lonlat(self.projection))

    def __repr__(self) -> str:
        from ..core.mesh import extent_text
        return (f"<pynexolt.SubMesh {self.n_elements} elements, {self.n_nodes} nodes; "
                f"{extent_text(self.bounds)}>")


class Selection:
    """The elements of a result file whose centres lie inside an area (see
    :meth:`ResultFile.select`), with reads, means and totals over them."""

    def __init__(self, rf: ResultFile, polygon: Any = None, bbox: Sequence[float] | None = None) -> None:
        if polygon is None and bbox is None:
            raise ValueError("select needs a polygon, a bbox or both")
        m = rf.mesh
        keep = np.ones(m.n_elements, dtype=bool)
        if bbox is not None:
            keep &= _inside_bbox(m.element_x, m.element_y, bbox, m.is_lonlat)
        if polygon is not None:
            keep &= _inside_polygon(m.element_x, m.element_y, polygon, m.is_lonlat)
        self.parent = rf
        """The file the selection was taken from."""
        self.elements: np.ndarray = np.flatnonzero(keep).astype(np.int32)
        """Element numbers in the parent file, ascending."""
        lay = rf.layers
        e = self.elements
        self.bottom_layer = lay.bottom_layer[e] if rf.n_layers else np.zeros(0, np.int32)
        """Bottom layer of each selected element's column (0 is the deepest layer)."""
        sizes = rf.n_layers - self.bottom_layer.astype(np.int64)
        self.first_cell = np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(np.int64) if e.size else sizes
        """Position of each column's bottom cell in the selection's reads."""
        self.n_cells = int(sizes.sum())
        """Cells of the selected columns: the length of a 3-D :meth:`read`."""
        self.cell_element = np.repeat(np.arange(e.size), sizes)
        """Position in :attr:`elements` of each cell of the selection's reads."""
        starts = np.repeat(self.first_cell, sizes)
        self.cell_layer = (np.arange(self.n_cells) - starts + np.repeat(self.bottom_layer, sizes)).astype(np.int32)
        """Layer of each cell of the selection's reads."""

    def __repr__(self) -> str:
        return (f"<pynexolt.Selection {self.n_elements} of {self.parent.n_elements} elements, "
                f"{self.n_cells} cells, area {self.area:.6g}>")

    def __len__(self) -> int:
        return int(self.elements.size)

    @property
    def n_elements(self) -> int:
        """Elements selected."""
        return int(self.elements.size)

    @property
    def n_timesteps(self) -> int:
        """Timesteps of the file set the selection reads."""
        return self.parent.n_timesteps

    @property
    def times(self) -> np.ndarray:
        """The set's times, numpy datetime64 (UTC)."""
        return self.parent.times

    @property
    def items(self) -> tuple:
        """The set's items, as :attr:`pynexolt.ResultFile.items`."""
        return self.parent.items

    @cached_property
    def mesh(self) -> SubMesh:
        """The sub-mesh of the selected elements."""
        return SubMesh(self.parent, self.elements)

    @property
    def area(self) -> float:
        """Area of the selected elements (m2)."""
        return float(self.parent.mesh.element_area[self.elements].sum())

    # --- reads
    def read(self, item: Any, t: Any, *, mask_missing: bool | None = None) -> np.ndarray:
        """Values of ``item`` at ``t`` on the selection: one per element (2-D) or per
        cell of the sub-mesh's numbering (3-D: each column bottom first, element
        after element), the layout a result file on :attr:`mesh` has."""
        rf = self.parent
        it, tt = rf.item(item), rf.resolve_timestep(t)
        if it.kind == "3-D":
            out = rf.read_columns(it, tt, self.elements) if self.n_elements else np.zeros(0)
        elif it.kind == "2-D":
            out = rf.read(it, tt, mask_missing=False)[self.elements]
        else:
            raise ValueError(f"a selection reads 2-D and 3-D items; {it.name!r} is {it.kind}")
        return rf.apply_mask(out, mask_missing)

    # --- weights
    def _base_heights(self) -> np.ndarray:
        cached = self.__dict__.get("_heights")
        if cached is None:
            lay = self.parent.layers
            upper = lay.interfaces[1:]                   # upper depth of each layer
            cached = lay.dz[self.cell_layer].astype(np.float64)
            bed = lay.bathymetry[self.elements]
            cached[self.first_cell] = bed - upper[self.bottom_layer]
            cached = self.__dict__["_heights"] = np.maximum(cached, 0.0)
        return cached

    def _level(self, t: Any, eta: Any) -> np.ndarray:
        if t is None:
            raise ValueError("a water level eta needs the timestep t it is read at")
        if self.parent.item(eta).kind != "2-D":
            raise ValueError("eta must be a 2-D item (a water level per element)")
        return np.nan_to_num(self.read(eta, t))

    def cell_heights(self, t: Any = None, eta: Any = None) -> np.ndarray:
        """Height of every cell of the selection (m): the layer thickness, the bottom cell
        down to the bed, and with ``eta`` (a 2-D item, at ``t``) the top cell raised
        by the water level (never below 0)."""
        height = self._base_heights().copy()
        if eta is not None:
            top = self.first_cell + (self.parent.n_layers - self.bottom_layer) - 1
            height[top] = np.maximum(height[top] + self._level(t, eta), 0.0)
        return height

    def _static_weights(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Element areas, cell areas and cell volumes without a water level."""
        cached = self.__dict__.get("_static")
        if cached is None:
            area = self.parent.mesh.element_area[self.elements]
            cell_area = area[self.cell_element]
            cached = self.__dict__["_static"] = (area, cell_area, cell_area * self._base_heights())
        return cached

    def _weights(self, kind: str, weight: str, t: int, eta: Any, values: np.ndarray) -> np.ndarray:
        area, cell_area, cell_volume = self._static_weights()
        if kind == "2-D":
            if weight == "area":
                return area
            depth = np.bincount(self.cell_element, self._base_heights(), self.n_elements)
            if eta is not None:
                depth = np.maximum(depth + self._level(t, eta), 0.0)
            return area * depth
        if weight == "area":
            return cell_area
        if eta is None:
            return cell_volume
        return cell_area * self._wet_heights(t, eta, values)

    def _wet_heights(self, t: int, eta: Any, values: np.ndarray) -> np.ndarray:
        """Cell heights with the water level added to the topmost cell holding a value."""
        heights = self._base_heights().copy()
        level = self._level(t, eta)
        first = self.first_cell
        cur = first + (self.parent.n_layers - self.bottom_layer) - 1
        # walk down from the top while a cell holds no value (few columns, few steps)
        dry = np.flatnonzero(np.isnan(values[cur])) if values.size else cur[:0]
        while dry.size:
            cur[dry] -= 1
            dry = dry[cur[dry] >= first[dry]]
            dry = dry[np.isnan(values[cur[dry]])]
        wet = cur >= first
        heights[cur[wet]] = np.maximum(heights[cur[wet]] + level[wet], 0.0)
        return heights

    def _reduce(self, item: Any, t: Any, weight: str, eta: Any, per: str | None,
                mean: bool, progress: bool | None) -> xr.DataArray:
        rf = self.parent
        it = rf.item(item)
        if it.kind not in ("2-D", "3-D"):
            raise ValueError(f"means and totals need a 2-D or 3-D item; {it.name!r} is {it.kind}")
        if weight not in ("area", "volume"):
            raise ValueError(f"weight must be 'area' or 'volume', not {weight!r}")
        if per not in (None, "layer"):
            raise ValueError(f"per must be None or 'layer', not {per!r}")
        if per == "layer" and it.kind != "3-D":
            raise ValueError(f"per='layer' needs a 3-D item; {it.name!r} is 2-D")
        if eta is not None and rf.item(eta).kind != "2-D":
            raise ValueError("eta must be a 2-D item (a water level per element)")
        steps = range(rf.n_timesteps) if t is None else [rf.resolve_timestep(t)]
        times = rf.times.astype("datetime64[ns]")
        n_groups = rf.n_layers if per == "layer" else 1
        rows = np.empty((len(steps), n_groups))
        from ..binding._progress import progress_bar
        for row, tt in enumerate(progress_bar(steps, desc="mean" if mean else "total", unit="record",
                                              progress=progress)):
            values = self.read(it, tt, mask_missing=True)
            w = self._weights(it.kind, weight, tt, eta, values)
            gaps = np.flatnonzero(np.isnan(values))      # few, as a rule
            values[gaps] = 0.0
            if per == "layer":
                num = np.bincount(self.cell_layer, w * values, n_groups)
                den = np.bincount(self.cell_layer, w, n_groups) - np.bincount(self.cell_layer[gaps], w[gaps],
                                                                               n_groups)
            else:
                # einsum: a plain loop, where a BLAS dot can be slower on some builds
                num, den = np.array([np.einsum("i,i->", w, values)]), np.array([w.sum() - w[gaps].sum()])
            if mean:
                with np.errstate(invalid="ignore", divide="ignore"):
                    num = np.where(den > 0, num / den, np.nan)
            rows[row] = num
        data = rows
        xr = require("xarray", "xarray", "means and totals")
        name = f"{it.name}_{'mean' if mean else 'total'}"
        attrs = {"weight": weight, "elements": self.n_elements}
        if per is None and t is not None:  # 0-d: float(), formatting and arithmetic work as on a float
            return xr.DataArray(data[0, 0], coords={"time": times[steps[0]]}, name=name, attrs=attrs)
        if per is None:
            return xr.DataArray(data[:, 0], dims=("time",), coords={"time": times}, name=name, attrs=attrs)
        layer = xr.DataArray(np.arange(rf.n_layers), dims=("layer",))
        if t is not None:
            return xr.DataArray(data[0], dims=("layer",), coords={"layer": layer, "time": times[steps[0]]},
                                name=name, attrs=attrs)
        return xr.DataArray(data, dims=("time", "layer"), coords={"time": times, "layer": layer},
                            name=name, attrs=attrs)

    def mean(self, item: Any, t: Any = None, weight: str = "area", eta: Any = None,
             per: str | None = None, progress: bool | None = None) -> xr.DataArray:
        """Weighted mean of ``item`` over the selection at ``t`` (a DataArray of no
        dimension, labelled with its time; ``float()`` gives the number), or over the
        whole set with ``t=None`` (a DataArray over time). Cells without a value are left
        out. ``weight="area"`` weights each value by its element's area, ``"volume"`` by
        area times cell height (for a 2-D item, times the column's depth); ``eta`` names
        the water-level item that raises the top cell. ``per="layer"`` gives one mean
        per layer."""
        return self._reduce(item, t, weight, eta, per, True, progress)

    def total(self, item: Any, t: Any = None, weight: str = "volume", eta: Any = None,
              per: str | None = None, progress: bool | None = None) -> xr.DataArray:
        """Sum of value times weight (a concentration's mass, with ``weight="volume"``;
        ``"area"`` for per-area quantities); arguments as :meth:`mean`."""
        return self._reduce(item, t, weight, eta, per, False, progress)

    def volume(self, t: Any = None, eta: Any = None) -> float:
        """Water volume of the selection (m3): areas times cell heights, with the water
        level ``eta`` at ``t`` added on top when given."""
        area = self.parent.mesh.element_area[self.elements]
        return float((area[self.cell_element] * self.cell_heights(t, eta)).sum())

    # --- writing
    def create_like(self, path: str | os.PathLike[str], *, mesh: MeshLike | None = None, items: Any = None,
                    start_time: TimeLike | None = None, timestep: DurationLike | None = None, dz: Any = None,
                    bathymetry: Any = None, projection: str | None | Same = Same.SAME,
                    top_depth: float | None = None, max_timesteps_per_file: int | None = None,
                    atomic: bool = True) -> Writer:
        """A new result file on the sub-mesh, with the parent's layers, projection,
        times and 2-D / 3-D items; each argument of :func:`pynexolt.create` given
        overrides them (None, or :attr:`~pynexolt.Same.SAME` for
        ``projection``, keeps them)."""
        from ..core.writer import create
        rf = self.parent
        if not self.n_elements:
            raise ValueError("the selection holds no element")
        own_mesh = mesh is None
        w = create(path, mesh=self.mesh if mesh is None else mesh,
                   items=[it for it in rf.items if it.kind in ("2-D", "3-D")] if items is None else items,
                   start_time=int(rf.header.start_time) if start_time is None else start_time,
                   timestep=rf.timestep if timestep is None else timestep,
                   dz=rf.layers.dz if dz is None else dz,
                   bathymetry=rf.layers.bathymetry[self.elements] if bathymetry is None else bathymetry,
                   projection=rf.projection if projection is Same.SAME else projection,
                   top_depth=rf.top_depth if top_depth is None else top_depth,
                   max_timesteps_per_file=max_timesteps_per_file, atomic=atomic)
        if (own_mesh or mesh is self.mesh) and w.n_cells != self.n_cells:
            w.close()
            raise ValueError(f"the new file's layers hold {w.n_cells} cells, the selection {self.n_cells}")
        return w

    @keyword_only(5, "progress")
    def to_file(self, path: str | os.PathLike[str], items: Any = None, start: Any = None, stop: Any = None, *,
                progress: bool | None = None, start_time: TimeLike | None = None,
                timestep: DurationLike | None = None, projection: str | None | Same = Same.SAME,
                top_depth: float | None = None, max_timesteps_per_file: int | None = None,
                atomic: bool = True) -> str:
        """Write the selection's values of ``items`` (default every 2-D and 3-D item) over
        the timesteps [start, stop) to a new result file; returns its name. The new file
        starts at the time of ``start`` unless ``start_time`` says otherwise; the other
        arguments are :meth:`create_like`'s."""
        rf = self.parent
        its = [it for it in rf.items if it.kind in ("2-D", "3-D")] if items is None else \
            [rf.item(i) for i in ([items] if isinstance(items, (str, int)) else items)]
        a, b = rf.resolve_range(start, stop)
        if start_time is None:
            start_time = int(rf.header.start_time + a * rf.timestep)
        from ..binding._progress import progress_bar
        with self.create_like(path, items=its, start_time=start_time, timestep=timestep, projection=projection,
                              top_depth=top_depth, max_timesteps_per_file=max_timesteps_per_file,
                              atomic=atomic) as w:
            for tt in progress_bar(range(a, b), desc="writing selection", unit="record", progress=progress):
                w.write_record([self.read(it, tt, mask_missing=False) for it in its])
        return os.fspath(path)
