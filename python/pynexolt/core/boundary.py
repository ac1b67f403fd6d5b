"""The boundary of a mesh as rings: the outer boundary of every part and every island.

Rings are simple: a node where the boundary meets itself splits it into
separate rings, as a polygon union of the elements does (two parts touching at
a corner give two exterior rings, an island touching the coast one exterior and
one interior ring). Each ring runs with the mesh on its left: exterior rings
counter-clockwise, interior rings clockwise, the orientation shapely gives
oriented polygons.
"""
from __future__ import annotations

import ctypes
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, overload

import numpy as np

from ..binding import _lib
from ..binding._optional import require

if TYPE_CHECKING:
    import geopandas as gpd
    import shapely

    from .handle_view import HandleView

__all__ = ["EXTERIOR", "INTERIOR", "Boundary", "BoundaryRing"]

EXTERIOR = "exterior"
"""Kind of the outer boundary of a mesh part."""
INTERIOR = "interior"
"""Kind of the boundary of an island (a hole in a part)."""

_KINDS = {1: EXTERIOR, -1: INTERIOR}  # NX_RING_EXTERIOR, NX_RING_INTERIOR


def _shapely() -> Any:
    return require("shapely", "geo", "to_shapely()")


@dataclass(frozen=True, eq=False)
class BoundaryRing:
    """One closed loop of boundary faces.

    ``nodes`` holds each node once, from the ring's northernmost node (the
    lowest number among equals); the ring closes from the last node back to
    the first. ``x`` and ``y`` are the nodes' coordinates in the same open
    form, which shapely's ``LinearRing`` closes itself; :attr:`coords` is the
    closed ``(n + 1, 2)`` array that shapely's ``LinearRing.coords`` gives. On
    a lon/lat mesh across 180 degrees ``x`` runs on past the seam from the
    mesh's western edge (:meth:`Mesh.unwrap_x`), so the ring is one polygon.
    """

    nodes: np.ndarray
    """Node numbers of the ring, each once."""
    x: np.ndarray
    """Node x (m, or degrees of longitude on a lon/lat mesh)."""
    y: np.ndarray
    """Node y (m, or degrees of latitude on a lon/lat mesh)."""
    kind: str
    """:data:`~pynexolt.boundary.EXTERIOR` (counter-clockwise) or
    :data:`~pynexolt.boundary.INTERIOR` (clockwise)."""

    def __len__(self) -> int:
        return int(self.nodes.size)

    @property
    def coords(self) -> np.ndarray:
        """The ring's coordinates as ``(n + 1, 2)``, the first point repeated at the end."""
        xy = np.column_stack([self.x, self.y])
        return np.concatenate([xy, xy[:1]])

    @property
    def area(self) -> float:
        """The area the ring encloses in the units of x and y squared (m² on a projected mesh),
        positive for both kinds."""
        x, y = self.x - self.x[0], self.y - self.y[0]
        return abs(float(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1)))) / 2

    def to_shapely(self) -> shapely.LinearRing:
        """The ring as a shapely ``LinearRing`` (needs shapely)."""
        return _shapely().LinearRing(self.coords)


class Boundary(Sequence[BoundaryRing]):
    """Every boundary ring of a mesh: exterior rings first, then interior
    rings, each kind by decreasing area."""

    def __init__(self, rings: Sequence[BoundaryRing], projection: str = "") -> None:
        self._rings = tuple(rings)
        self.projection = projection
        """The mesh's projection text, for the CRS of :meth:`to_geodataframe`."""

    @overload
    def __getitem__(self, i: int) -> BoundaryRing: ...
    @overload
    def __getitem__(self, i: slice) -> Sequence[BoundaryRing]: ...
    def __getitem__(self, i: Any) -> Any:
        return self._rings[i]

    def __len__(self) -> int:
        return len(self._rings)

    def __iter__(self) -> Iterator[BoundaryRing]:
        return iter(self._rings)

    def __repr__(self) -> str:
        return f"<Boundary: {len(self.exteriors)} exterior, {len(self.interiors)} interior rings>"

    @property
    def exteriors(self) -> list[BoundaryRing]:
        """The outer rings, one per part of the mesh, counter-clockwise."""
        return [r for r in self._rings if r.kind == EXTERIOR]

    @property
    def interiors(self) -> list[BoundaryRing]:
        """The rings round islands, clockwise."""
        return [r for r in self._rings if r.kind == INTERIOR]

    def to_shapely(self) -> shapely.Polygon | shapely.MultiPolygon:
        """The mesh's area as a shapely ``Polygon`` (one part) or ``MultiPolygon``
        (several), islands as holes; an empty ``Polygon`` for a mesh without
        elements. Needs shapely."""
        shapely = _shapely()
        # Smallest first, so that each island goes to the innermost part around it.
        shells = sorted(self.exteriors, key=lambda r: r.area)
        islands = self.interiors
        # The middle of an island's first edge lies inside its part, off every other ring.
        mx = np.array([(r.x[0] + r.x[1]) / 2 for r in islands])
        my = np.array([(r.y[0] + r.y[1]) / 2 for r in islands])
        owner = np.full(len(islands), -1)
        for k, shell in enumerate(shells):
            if not (owner < 0).any():
                break
            free = owner < 0
            inside = shapely.contains_xy(shapely.Polygon(shell.coords), mx[free], my[free])
            owner[np.flatnonzero(free)[inside]] = k
        if (owner < 0).any():
            lost = islands[int(np.flatnonzero(owner < 0)[0])]
            raise ValueError(f"internal: island at node {int(lost.nodes[0])} lies in no part of the mesh")
        holes: list[list[np.ndarray]] = [[] for _ in shells]
        for ring, k in zip(islands, owner):
            holes[int(k)].append(ring.coords)
        polygons = [shapely.Polygon(r.coords, h) for r, h in zip(shells, holes)]
        if not polygons:
            return shapely.Polygon()
        if len(polygons) == 1:
            return polygons[0]
        # Largest part first, as the rings are ordered.
        return shapely.MultiPolygon(polygons[::-1])

    def to_geodataframe(self) -> gpd.GeoDataFrame:
        """The parts of :meth:`to_shapely` as a geopandas GeoDataFrame, one
        polygon (islands as holes) per row, largest first, with ``part`` and
        ``islands`` (the number of holes) and the CRS of the mesh's projection.
        Needs geopandas (``pynexolt[gis]``)."""
        from ..io.gis import boundary_frame
        return boundary_frame(self, self.projection)


def read_boundary(view: HandleView) -> Boundary:
    """The boundary rings of a handle's mesh, through ``boundaryRings``."""
    count = np.zeros(1, dtype=np.int32)
    offsets_p, nodes_p, kinds_p = _lib.i32p(), _lib.i32p(), _lib.i32p()
    with view.lock:
        view.call("boundaryRings", _lib.ptr(count), ctypes.byref(offsets_p), ctypes.byref(nodes_p),
                   ctypes.byref(kinds_p))
        try:
            n = int(count[0])
            offsets = np.ctypeslib.as_array(offsets_p, shape=(n + 1,)).copy()
            nodes = np.ctypeslib.as_array(nodes_p, shape=(int(offsets[-1]),)).copy() if offsets[-1] > 0 \
                else np.zeros(0, dtype=np.int32)
            kinds = np.ctypeslib.as_array(kinds_p, shape=(n,)).copy() if n > 0 else np.zeros(0, dtype=np.int32)
        finally:
            view.call("boundaryRingsFree", offsets_p, nodes_p, kinds_p)
    node_x, node_y = view.mesh.unwrap_x(view.mesh.node_x), view.mesh.node_y
    rings = []
    for r in range(n):
        ring_nodes = nodes[offsets[r]:offsets[r + 1]]
        rings.append(BoundaryRing(ring_nodes, node_x[ring_nodes], node_y[ring_nodes], _KINDS[int(kinds[r])]))
    return Boundary(rings, view.projection)
