"""The horizontal mesh and the layer stack of an open handle, as numpy arrays."""
from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from functools import cached_property
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

from ..binding import _lib
from .crs import is_lonlat, longitude_range, unwrap_longitude

if TYPE_CHECKING:
    import geopandas as gpd

__all__ = ["Header", "Item", "Mesh", "Layers"]


@dataclass(frozen=True)
class Header:
    """Counts and scalars of a handle, a copy of its ``headerInit`` record."""

    n_elements: int
    """Elements."""
    n_nodes: int
    """Nodes."""
    n_faces: int
    """Faces."""
    n_node_faces: int
    """Entries of the node stars (faces summed over nodes)."""
    projection: str
    """The projection text."""
    n_layers: int
    """Layers."""
    n_cells: int
    """Cells of the layered mesh."""
    start_time: int
    """Seconds since 1970-01-01 UTC of the first timestep."""
    timestep: float
    """Seconds between timesteps (-1.0 when the handle has none)."""
    n_timesteps_base: int
    """Timesteps in the base file of a set (not the whole set)."""
    n_items: int
    """Items."""
    n_element_sides: int
    """Element sides (nodes summed over elements)."""
    top_depth: float
    """Depth of the top of the layer stack, m, positive down."""
    n_boundaries: int
    """Open boundaries."""
    n_boundary_faces: int
    """Faces on the open boundaries."""


@dataclass(frozen=True)
class Item:
    """One item of a result file: its number, name, values per timestep and kind.

    ``kind`` is ``"2-D"`` (one value per element), ``"3-D"`` (one value per
    cell of the layered mesh) or ``"other"`` (for example a flux item with one
    value per vertical face).
    """

    index: int
    """Number of the item in the file, from 0."""
    name: str
    """The item's name as stored (its unit follows from it: :mod:`pynexolt.units`)."""
    length: int
    """Values per timestep: n_elements for 2-D, n_cells for 3-D items."""
    kind: str
    """``"2-D"``, ``"3-D"`` or ``"other"``."""


def item_kind(length: int, n_elements: int, n_cells: int, n_layers: int) -> str:
    if length == n_cells and n_cells > 0 and (n_layers > 1 or length != n_elements):
        return "3-D"
    if length == n_elements and n_elements > 0:
        return "2-D"
    return "other"


def decode_name(raw: bytes) -> str:
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return raw.decode("latin-1")


def extent_text(bounds: tuple[float, float, float, float], unit: str = "") -> str:
    """'x a .. b, y c .. d' of (x_min, y_min, x_max, y_max) with as many decimals as the span needs."""
    x0, y0, x1, y1 = bounds
    if not np.isfinite(x0):
        return "no extent"
    span = max(x1 - x0, y1 - y0, 1e-9)
    digits = int(min(6, max(0, 3 - np.floor(np.log10(span)))))

    def num(v: float) -> str:
        text = f"{v:.{digits}f}"
        return text.lstrip("-") if float(text) == 0 else text
    return f"x {num(x0)} .. {num(x1)}, y {num(y0)} .. {num(y1)}{unit}"


def mesh_bounds(node_x: np.ndarray, node_y: np.ndarray, element_nodes: np.ndarray,
                element_offsets: np.ndarray, lonlat: bool) -> tuple[float, float, float, float]:
    """(x_min, y_min, x_max, y_max) of a mesh's nodes, as shapely orders bounds.

    On a lon/lat mesh that lies across the end of its longitude convention
    (180 in -180..180, 0 in 0..360), x runs eastwards from the mesh's western
    edge: x_min is that edge's longitude as stored and x_max the eastern edge
    unwrapped from it, so it passes the convention's end (179.9 .. 180.05 for
    nodes at 179.9 .. -179.95, in either convention alike). The mesh's longitudes
    as that run are :meth:`Mesh.unwrap_x`.
    """
    if not node_x.size:
        return (np.nan, np.nan, np.nan, np.nan)
    x0, x1 = float(node_x.min()), float(node_x.max())
    if lonlat and x1 - x0 >= 180.0:
        # every element a run of its own, so no gap is taken inside one; unused nodes alone
        lon = np.concatenate([node_x[element_nodes], node_x])
        offsets = np.concatenate([element_offsets, element_offsets[-1] + np.arange(1, node_x.size + 1)])
        x0, x1 = longitude_range(lon, offsets)
    return (x0, float(node_y.min()), x1, float(node_y.max()))


def _f64(n: int) -> np.ndarray:
    return np.empty(max(int(n), 0), dtype=np.float64)


def _i32(n: int) -> np.ndarray:
    return np.empty(max(int(n), 0), dtype=np.int32)


class Mesh:
    """The horizontal unstructured mesh of a result file.

    Element node lists are stored flat (``element_nodes``) and indexed with
    ``element_offsets`` (n_elements + 1 entries); ``elements`` is the same table
    padded to (n_elements, max_nodes) with -1. Per-side arrays
    (``element_faces``, ``element_neighbours``, ``element_face_distance``)
    use the same offsets, the node-star arrays use ``node_offsets``. Face,
    side, node-star and boundary tables are fetched on first use, while the
    file is open.
    """

    def __init__(self, header: Header, arrays: dict[str, np.ndarray],
                 fetch: Callable[[str, list[np.ndarray]], None]) -> None:
        self._header = header
        self._fetch = fetch
        self.projection: str = header.projection
        """The projection text of the file (``UTM32``, ``LONLAT``, ...); see :mod:`pynexolt.crs`."""
        self.n_nodes: int = header.n_nodes
        """Nodes of the mesh."""
        self.n_elements: int = header.n_elements
        """Elements (triangles and quadrilaterals)."""
        self.n_faces: int = header.n_faces
        """Faces (element sides, each once)."""
        self.n_boundaries: int = header.n_boundaries
        """Open boundaries."""
        self.n_boundary_faces: int = header.n_boundary_faces
        """Faces on the open boundaries."""
        self.node_x: np.ndarray = arrays["node_x"]
        """Node x: metres east on a projected mesh, degrees of longitude on a lon/lat mesh."""
        self.node_y: np.ndarray = arrays["node_y"]
        """Node y: metres north, or degrees of latitude."""
        self.node_code: np.ndarray = arrays["node_code"]
        """0 inner node, 1..98 open boundary number, 99 closed boundary."""
        self.element_x: np.ndarray = arrays["element_x"]
        """Element centres (mean of the element's nodes)."""
        self.element_y: np.ndarray = arrays["element_y"]
        """Element centres, y."""
        self.voronoi_x: np.ndarray = arrays["voronoi_x"]
        """The elements' Voronoi points, x: a triangle's circumcentre where that lies inside it,
        else the centre."""
        self.voronoi_y: np.ndarray = arrays["voronoi_y"]
        """The elements' Voronoi points, y."""
        self.element_node_count: np.ndarray = arrays["element_node_count"]
        """Nodes of each element (3 or 4)."""
        self.element_nodes: np.ndarray = arrays["element_nodes"]
        """The elements' nodes, flat, indexed with ``element_offsets``."""
        self.element_area: np.ndarray = arrays["element_area"]
        """Element areas in m² (on a lon/lat mesh measured in the UTM zone the library projects it to)."""
        offsets = np.zeros(self.n_elements + 1, dtype=np.int64)
        np.cumsum(self.element_node_count, out=offsets[1:])
        self.element_offsets: np.ndarray = offsets
        """Start of each element's nodes in ``element_nodes`` (n_elements + 1 entries)."""
        self._bathymetry: np.ndarray = arrays.get("bathymetry", np.zeros(0))

    def __repr__(self) -> str:
        counts = np.bincount(self.element_node_count, minlength=5) if self.n_elements else np.zeros(5, int)
        names = {3: "triangles", 4: "quadrilaterals"}
        shapes = ", ".join(f"{n} {names.get(k, f'{k}-gons')}" for k, n in enumerate(counts) if n)
        return (f"<pynexolt.Mesh {self.n_elements} elements ({shapes or 'none'}), {self.n_nodes} nodes, "
                f"{self.n_faces} faces; {self.extent_summary()}>")

    def extent_summary(self) -> str:
        """The node extent and projection in words, for summaries."""
        unit = "\u00b0" if self.is_lonlat else " m"
        return f"{extent_text(self.bounds, unit)} ({self.projection})"

    @property
    def is_lonlat(self) -> bool:
        """True for a longitude/latitude mesh."""
        return is_lonlat(self.projection)

    def unwrap_x(self, x: Any) -> np.ndarray:
        """x (node or element x, a point's, a ring's) as the mesh's run: on a
        lon/lat mesh longitudes shifted by whole turns to within half a turn of
        the middle of :attr:`bounds` (the mesh itself stays in [x_min, x_max]; a
        point just west of it is not sent round the globe), so a mesh across 180
        degrees draws and measures as one piece; on other meshes unchanged."""
        x = np.asarray(x, dtype=np.float64)
        if not self.is_lonlat or not self.n_nodes:
            return x
        x0, _, x1, _ = self.bounds
        return np.where((x >= x0) & (x <= x1), x, unwrap_longitude(x, 0.5 * (x0 + x1) - 180.0))

    @property
    def max_nodes(self) -> int:
        """The most nodes of any element (3 for triangles only, 4 with quadrilaterals)."""
        return int(self.element_node_count.max()) if self.n_elements else 0

    @cached_property
    def elements(self) -> np.ndarray:
        """Element node table padded to (n_elements, max_nodes) with -1."""
        k = self.max_nodes
        table = np.full((self.n_elements, k), -1, dtype=np.int32)
        if self.n_elements:
            rows = np.repeat(np.arange(self.n_elements), self.element_node_count)
            cols = np.arange(self.element_nodes.size) - np.repeat(self.element_offsets[:-1],
                                                                   self.element_node_count)
            table[rows, cols] = self.element_nodes
        return table

    @cached_property
    def bounds(self) -> tuple[float, float, float, float]:
        """(x_min, y_min, x_max, y_max) of the nodes, the order of shapely and of
        every ``bbox`` argument; on a lon/lat mesh across 180 degrees x runs
        eastwards from the mesh's western edge, so x_max may pass the longitude
        convention's end (179.9 .. 180.05 for nodes at 179.9 .. -179.95)."""
        return mesh_bounds(self.node_x, self.node_y, self.element_nodes, self.element_offsets, self.is_lonlat)

    def polygons(self) -> np.ndarray:
        """Corner coordinates (n_elements, max_nodes, 2); short elements repeat their last node."""
        table = self.elements
        if not table.size:
            return np.zeros((0, 0, 2))
        last = self.element_nodes[self.element_offsets[1:] - 1]
        filled = np.where(table >= 0, table, last[:, None])
        return np.stack([self.node_x[filled], self.node_y[filled]], axis=-1)

    def to_geodataframe(self, values: Mapping[str, Any] | None = None) -> gpd.GeoDataFrame:
        """One polygon per element as a geopandas GeoDataFrame: its number
        (``element``), ``area`` (m\u00b2) and ``bathymetry`` (where the file has
        a layer stack), a column per entry of ``values`` (name -> one value per
        element) and the CRS of the projection; see :mod:`pynexolt.gis`.
        ``ResultFile.to_geodataframe`` adds the values of items. Needs geopandas
        (``pynexolt[gis]``)."""
        from ..io.gis import mesh_frame
        return mesh_frame(self, values, self._bathymetry)

    # --- faces (verticalFaces)
    @cached_property
    def _faces(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        code, f2e, f2n = _i32(self.n_faces), _i32(2 * self.n_faces), _i32(2 * self.n_faces)
        self._fetch("verticalFaces", [code, f2e, f2n])
        return code, f2e.reshape(-1, 2), f2n.reshape(-1, 2)

    @property
    def face_code(self) -> np.ndarray:
        """0 inner face, 1..98 open boundary number, 99 closed boundary."""
        return self._faces[0]

    @property
    def face_elements(self) -> np.ndarray:
        """(n_faces, 2): first and second element of each face (ghost or negative code outside)."""
        return self._faces[1]

    @property
    def face_nodes(self) -> np.ndarray:
        """(n_faces, 2): the two nodes of each face."""
        return self._faces[2]

    # --- element sides (elemInfo)
    @cached_property
    def _sides(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        n = self._header.n_element_sides
        faces, neigh, dist = _i32(n), _i32(n), _f64(n)
        self._fetch("elemInfo", [faces, neigh, dist])
        return faces, neigh, dist

    @property
    def element_faces(self) -> np.ndarray:
        """Face of each element side, indexed with ``element_offsets``."""
        return self._sides[0]

    @property
    def element_neighbours(self) -> np.ndarray:
        """Element across each side, or minus the face code at a boundary side."""
        return self._sides[1]

    @property
    def element_face_distance(self) -> np.ndarray:
        """Distance from the element's Voronoi point to the line of each of its sides, indexed with
        ``element_offsets``."""
        return self._sides[2]

    # --- node stars (nodeInfo)
    @cached_property
    def _stars(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        p = self._header.n_node_faces
        count, nodes, faces, elems = _i32(self.n_nodes), _i32(p), _i32(p), _i32(p)
        self._fetch("nodeInfo", [count, nodes, faces, elems])
        return count, nodes, faces, elems

    @property
    def node_face_count(self) -> np.ndarray:
        """Faces meeting at each node."""
        return self._stars[0]

    @cached_property
    def node_offsets(self) -> np.ndarray:
        """Start of each node's star in ``node_nodes``, ``node_faces`` and ``node_elements``
        (n_nodes + 1 entries)."""
        offsets = np.zeros(self.n_nodes + 1, dtype=np.int64)
        np.cumsum(self.node_face_count, out=offsets[1:])
        return offsets

    @property
    def node_nodes(self) -> np.ndarray:
        """Neighbouring node along each face of each node's star, indexed with ``node_offsets``."""
        return self._stars[1]

    @property
    def node_faces(self) -> np.ndarray:
        """Faces of each node's star, indexed with ``node_offsets``."""
        return self._stars[2]

    @property
    def node_elements(self) -> np.ndarray:
        """Element of each face of each node's star, indexed with ``node_offsets``."""
        return self._stars[3]

    # --- open boundaries (bndInfo)
    @cached_property
    def _boundaries(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        count, code, f2e = _i32(self.n_boundaries), _i32(self.n_boundaries), _i32(self.n_boundary_faces)
        self._fetch("bndInfo", [count, code, f2e])
        return count, code, f2e

    @property
    def boundary_face_count(self) -> np.ndarray:
        """Faces of each open boundary."""
        return self._boundaries[0]

    @property
    def boundary_code(self) -> np.ndarray:
        """Code of each open boundary (1..98, as in ``face_code``)."""
        return self._boundaries[1]

    @property
    def boundary_face_elements(self) -> np.ndarray:
        """The inner element of each face of the open boundaries, boundary after boundary."""
        return self._boundaries[2]


class Layers:
    """The layer stack and 3-D cell numbering of a result file.

    Layers are numbered from the bottom (0, deepest) to the surface
    (``n_layers - 1``); depths are positive downwards. The column of element e
    holds the cells ``first_cell[e]`` .. ``first_cell[e] + column_size[e] - 1``,
    its bottom layer ``bottom_layer[e]`` first.
    """

    def __init__(self, header: Header, arrays: dict[str, np.ndarray]) -> None:
        self.n_layers: int = header.n_layers
        """Layers of the stack (1 for a 2-D file)."""
        self.n_cells: int = header.n_cells
        """Cells of the layered mesh (3-D values per timestep)."""
        self.top_depth: float = header.top_depth
        """Depth (m, positive down) of the top of the layer stack; 0 at the reference level."""
        self.dz: np.ndarray = arrays["dz"]
        """Layer thickness in m, bottom layer first."""
        self.centre_depth: np.ndarray = arrays["layer_centre_depth"]
        """Depth of each layer's centre in m, positive down, bottom layer first."""
        self.bathymetry: np.ndarray = arrays["bathymetry"]
        """Bed depth of each element in m, positive down."""
        self.cells_per_element: np.ndarray = arrays["enol"]
        """Cells in each element's column, as the header stores them (see :attr:`column_size`)."""
        self.bottom_layer: np.ndarray = arrays["bottom_layer"]
        """Lowest layer of each element's column (0 where the column reaches the deepest layer)."""
        self.first_cell: np.ndarray = arrays["first_cell"]
        """Cell number of each column's bottom cell."""

    def __repr__(self) -> str:
        return f"<pynexolt.Layers {self.n_layers} layers, {self.n_cells} cells>"

    @property
    def column_size(self) -> np.ndarray:
        """Cells in each element's column: n_layers - bottom_layer."""
        return (self.n_layers - self.bottom_layer).astype(np.int64)

    @cached_property
    def cell_element(self) -> np.ndarray:
        """Element of each cell."""
        return np.repeat(np.arange(self.bottom_layer.size, dtype=np.int32), self.column_size)

    @cached_property
    def cell_layer(self) -> np.ndarray:
        """Layer of each cell."""
        sizes = self.column_size
        starts = np.repeat(np.cumsum(sizes) - sizes, sizes)
        return (np.arange(int(sizes.sum())) - starts + np.repeat(self.bottom_layer, sizes)).astype(np.int32)

    def cell(self, element: Any, layer: Any) -> np.ndarray:
        """Cell number of (element, layer); -1 where the layer is below the element's bottom."""
        e = np.asarray(element, dtype=np.int64)
        layer = np.asarray(layer, dtype=np.int64)
        cell = self.first_cell[e] + layer - self.bottom_layer[e]
        return np.where((layer >= self.bottom_layer[e]) & (layer < self.n_layers), cell, -1)

    @property
    def interfaces(self) -> np.ndarray:
        """Depths of the layer interfaces, bottom of layer 0 first, top of the stack last."""
        if not self.n_layers:
            return np.zeros(0)
        lower = self.centre_depth + self.dz / 2
        return np.append(lower, self.top_depth)


def load_header(handle: int) -> Header:
    """The header of ``handle``; the library's record is released at once."""
    lib = _lib.lib()
    record = lib.getHeaderInit(handle)
    try:
        r = record.contents
        projection = decode_name(r.projection) if r.projection is not None else ""
        return Header(
            n_elements=r.nElems, n_nodes=r.nNodes, n_faces=r.nFaces, n_node_faces=r.nNodeFaces,
            projection=projection, n_layers=r.nLayers, n_cells=r.nCells,
            start_time=int(r.startTime), timestep=float(r.timestep),
            n_timesteps_base=r.nTimesteps, n_items=r.nItems, n_element_sides=r.nElemFaces,
            top_depth=float(r.topDepth), n_boundaries=r.nBnds, n_boundary_faces=r.nBndFaces,
        )
    finally:
        lib.delHeaderInit(record)


def load_arrays(handle: int, h: Header) -> dict[str, np.ndarray]:
    """The header and mesh arrays of ``handle`` (one ``popHeader`` call)."""
    e, n, layers = h.n_elements, h.n_nodes, h.n_layers
    a = {
        "element_x": _f64(e), "element_y": _f64(e), "node_x": _f64(n), "node_y": _f64(n),
        "node_code": _i32(n), "voronoi_x": _f64(e), "voronoi_y": _f64(e),
        "element_node_count": _i32(e), "element_nodes": _i32(h.n_element_sides),
        "layer_centre_depth": _f64(layers), "dz": _f64(layers), "item_lengths": _i32(h.n_items),
        "bathymetry": _f64(e if layers > 0 else 0), "enol": _i32(e if layers > 0 else 0),
        "bottom_layer": _i32(e if layers > 0 else 0), "first_cell": _i32(e if layers > 0 else 0),
        "element_area": _f64(e),
    }
    order = ["element_x", "element_y", "node_x", "node_y", "node_code", "voronoi_x", "voronoi_y",
             "element_node_count", "element_nodes", "layer_centre_depth", "dz", "item_lengths",
             "bathymetry", "enol", "bottom_layer", "first_cell", "element_area"]
    _lib.lib().popHeader(handle, *[_lib.ptr(a[k]) for k in order])
    return a
