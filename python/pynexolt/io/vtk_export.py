"""Export of a result file or file set to VTK files for ParaView.

``write_vtk`` writes one binary, zlib-compressed ``.vtu`` per timestep (with
meshio) and a ``.pvd`` collection that lists them with their times. The
``.vtu`` files go into a folder named after the ``.pvd`` (``run.pvd`` ->
``run/run_000000.vtu``, ...).

The 3-D mesh holds one VTK cell per cell of the layered mesh: a wedge for a
triangle's column layer, a hexahedron for a quadrilateral's. Heights z are
negative depths: the top of a cell lies on its layer's upper interface, the
bottom on its lower interface, except that a column's bottom cell reaches
down to the element's bed (its bathymetry). Points on the layer interfaces are
shared by every column at a node; the bed points belong to their column alone,
since neighbouring columns have beds at different depths. Each cell is thus
a prism with horizontal top and bottom, and its volume is exactly the element
area times the cell height. A cell is written at a timestep when it is wet:
when some 3-D item of the file holds a value there (every cell, for a file
without 3-D items).

Cell data: each 3-D item per cell; each 2-D item broadcast down its column
(the same value in every cell of the element); and ``cell``, ``element`` and
``layer``, the numbers of the library's cell numbering. Items with other
lengths (flux items on vertical faces) are left out with a warning. Values
are float32, as stored; cells without a value are NaN.

With ``surface=True`` the 2-D mesh alone is written (triangles and
quadrilaterals at z = -top_depth), with 2-D items and, for each 3-D item, the
surface value of each column (``ResultFile.layer(item, t, "surface")``).

Times in the ``.pvd`` are seconds since the first timestep of the set (small
numbers that ParaView's time display tells apart); a comment in the ``.pvd``
gives that time in UTC.
"""
from __future__ import annotations

import os
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Optional
from xml.sax.saxutils import quoteattr

import numpy as np

from ..binding._optional import require
from ..binding._paths import target_file
from ..binding._publish import Output

if TYPE_CHECKING:
    from ..core.mesh import Item
    from ..core.results import ResultFile

__all__ = ["write_vtk"]

_VOLUME = {3: "wedge", 4: "hexahedron"}
_SURFACE = {3: "triangle", 4: "quad"}


def _meshio() -> Any:
    return require("meshio", "vtk", "VTK export")


def _node_x(rf: ResultFile) -> np.ndarray:
    """Node x; on a lon/lat mesh across 180 degrees one run of longitudes past the
    seam (:meth:`Mesh.unwrap_x`), so that no cell reaches round the globe."""
    return rf.mesh.unwrap_x(rf.mesh.node_x)


def _corners(rf: ResultFile) -> tuple[np.ndarray, np.ndarray]:
    """Element node table (n_elements, max_nodes) counter-clockwise, and the node counts.

    VTK orders a cell's points by orientation; elements stored clockwise are
    turned round so that no cell has a negative volume.
    """
    m = rf.mesh
    counts = m.element_node_count.astype(np.int64)
    bad = np.setdiff1d(np.unique(counts), [3, 4])
    if bad.size:
        raise ValueError(f"VTK export takes triangles and quadrilaterals; the mesh has elements of "
                         f"{int(bad[0])} nodes")
    table = m.elements.astype(np.int64)
    last = table[np.arange(table.shape[0]), counts - 1] if table.size else np.zeros(0, np.int64)
    filled = np.where(table >= 0, table, last[:, None])
    # shoelace about the element's first node: no cancellation at UTM-scale coordinates
    x, y = _node_x(rf)[filled], m.node_y[filled]
    x, y = x - x[:, :1], y - y[:, :1]
    twice_area = (x * np.roll(y, -1, axis=1) - np.roll(x, -1, axis=1) * y).sum(axis=1)
    clockwise = twice_area < 0
    for k in (3, 4):
        rows = clockwise & (counts == k)
        table[rows, :k] = table[rows, :k][:, ::-1]
    return table, counts


@dataclass
class _Volume:
    """Points and cells of the layered mesh, all cells in cell-number order."""

    points: np.ndarray
    cells: dict[int, np.ndarray]
    """Per node count (3, 4) present in the mesh: the cell numbers of that shape."""
    connectivity: dict[int, np.ndarray]
    """Per node count: the VTK point lists of those cells."""


def _volume(rf: ResultFile) -> _Volume:
    m, lay = rf.mesh, rf.layers
    n = lay.n_layers
    table, counts = _corners(rf)
    bottom = lay.bottom_layer.astype(np.int64)
    z_interface = -lay.interfaces           # interface j: bottom of layer j; j = n is the top
    # interface points: node i carries those above the lowest bottom layer around it
    lowest = np.full(m.n_nodes, n, dtype=np.int64)
    np.minimum.at(lowest, m.element_nodes.astype(np.int64), np.repeat(bottom, counts))
    per_node = n - lowest
    node_start = np.concatenate([[0], np.cumsum(per_node)])
    n_shared = int(node_start[-1])
    node_of = np.repeat(np.arange(m.n_nodes), per_node)
    level = np.arange(n_shared) - node_start[node_of] + lowest[node_of] + 1
    # bed points: one per element corner (element e's corner c is point n_shared +
    # offsets[e] + c), at the element's own bed
    corner_nodes = table[table >= 0]
    offsets = m.element_offsets
    node_x = _node_x(rf)
    points = np.concatenate([
        np.column_stack([node_x[node_of], m.node_y[node_of], z_interface[level]]),
        np.column_stack([node_x[corner_nodes], m.node_y[corner_nodes], np.repeat(-lay.bathymetry, counts)]),
    ])

    cell_e = lay.cell_element.astype(np.int64)
    cell_l = lay.cell_layer.astype(np.int64)
    cells, connectivity = {}, {}
    for k in (3, 4):
        chosen = np.flatnonzero(counts[cell_e] == k)
        if not chosen.size:
            continue  # the table of an all-triangle mesh has no fourth corner
        e, layer = cell_e[chosen], cell_l[chosen]
        ring = table[e, :k]
        # point of node i on interface j: node_start[i] + j - lowest[i] - 1
        top = node_start[ring] + layer[:, None] - lowest[ring]
        lower = top - 1
        bed = n_shared + offsets[e][:, None] + np.arange(k)
        low = np.where((layer == bottom[e])[:, None], bed, lower)
        # the bottom ring counter-clockwise seen from above, then the top ring over it:
        # meshio's order for both shapes (its wedge is gmsh's prism), which meshio turns
        # into VTK's (first triangle clockwise) when it writes the file
        cells[k], connectivity[k] = chosen, np.concatenate([low, top], axis=1)
    return _Volume(points, cells, connectivity)


def _chosen_items(rf: ResultFile, items: Optional[Sequence[Any]]) -> list[Item]:
    chosen = [rf.item(i) for i in items] if items else list(rf.items)
    if items:
        other = [i.name for i in chosen if i.kind == "other"]
        if other:
            raise ValueError(f"VTK export writes 2-D and 3-D items; {other} have other lengths "
                             "(values on vertical faces, for example)")
    left_out = [i.name for i in chosen if i.kind == "other"]
    if left_out:
        warnings.warn(f"VTK export leaves out items that lie neither on elements nor on cells: {left_out}",
                      UserWarning, stacklevel=3)
    return [i for i in chosen if i.kind != "other"]


def _pvd(entries: Sequence[tuple[float, str]], start: Optional[str]) -> str:
    rows = "\n".join(f'    <DataSet timestep="{t!r}" group="" part="0" file={quoteattr(f)}/>'
                     for t, f in entries)
    origin = f"seconds since {start} UTC" if start else "none (the file has no timesteps)"
    return ('<?xml version="1.0"?>\n'
            f"<!-- times: {origin} -->\n"
            '<VTKFile type="Collection" version="0.1" byte_order="LittleEndian">\n'
            f"  <Collection>\n{rows}\n  </Collection>\n</VTKFile>\n")


def write_vtk(rf: ResultFile, path: str | os.PathLike[str], items: Optional[Sequence[Any]] = None, *,
              surface: bool = False, progress: bool | None = None) -> str:
    """Write ``rf`` as a ParaView collection ``path`` (``.pvd``) with one
    ``.vtu`` per timestep (see the module's text for the layout); returns ``path``.

    ``items`` chooses items by name or number (default all 2-D and 3-D items);
    ``surface`` writes the 2-D mesh alone. A tqdm bar counts the timesteps
    unless ``progress`` is false. The collection and its folder replace an
    earlier export whole once every file is written (files of others in the
    folder stay); a failed or interrupted export leaves the earlier one as it was.
    """
    meshio = _meshio()
    from ..binding._progress import progress_bar

    target, root = target_file(path, ".pvd", "VTK collection")
    chosen = _chosen_items(rf, items)
    stem = os.path.splitext(os.path.basename(target))[0]
    folder = os.path.join(root, stem)
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise FileExistsError(f"{folder!r} is a file; the .vtu files of {target!r} go into a folder "
                              "of that name")
    build = _Surface(rf) if surface else _Layered(rf)

    # a file without timesteps (a mesh) still gives its mesh, at time 0
    steps: Sequence[Optional[int]] = range(rf.n_timesteps) if rf.n_timesteps else [None]
    seconds = (rf.times - rf.times[0]).astype("timedelta64[s]").astype(np.float64) if rf.n_timesteps \
        else np.zeros(1)
    entries = []
    # the .vtu files and the .pvd are written together under a hidden name, and
    # put in place of an earlier collection when all are complete
    with Output(target, "collection") as out:
        for k, t in enumerate(progress_bar(steps, desc=f"converting to {os.path.basename(target)}",
                                           unit="step", progress=progress, leave=True)):
            mesh = build.mesh(meshio, chosen if t is not None else [], t)
            name = f"{stem}_{k:06d}.vtu"
            meshio.write(os.path.join(out.collection_folder, name), mesh, file_format="vtu", binary=True,
                         compression="zlib")
            entries.append((float(seconds[k]), f"{stem}/{name}"))
        start = str(np.datetime64(rf.times[0], "s")) if rf.n_timesteps else None
        with open(out.collection_file, "w", encoding="utf-8") as f:
            f.write(_pvd(entries, start))
    return target


class _Layered:
    """Builds the 3-D mesh of one timestep: the wet cells and their values."""

    def __init__(self, rf: ResultFile) -> None:
        if rf.n_layers < 1:
            raise ValueError("the file has no layer stack, so no 3-D mesh: write its 2-D mesh with "
                             "surface=True (--surface)")
        self.rf = rf
        self.geometry = _volume(rf)
        self.cells_3d = [i for i in rf.items if i.kind == "3-D"]

    def _wet(self, t: Optional[int], read: dict[int, np.ndarray]) -> np.ndarray:
        if t is None or not self.cells_3d:
            return np.ones(self.rf.n_cells, dtype=bool)
        wet = np.zeros(self.rf.n_cells, dtype=bool)
        for it in self.cells_3d:
            if it.index not in read:
                read[it.index] = self.rf.read(it, t, mask_missing=True)
            wet |= ~np.isnan(read[it.index])
        return wet

    def mesh(self, meshio: Any, items: Sequence[Item], t: Optional[int]) -> Any:
        rf, g = self.rf, self.geometry
        read: dict[int, np.ndarray] = {}
        wet = self._wet(t, read)
        values = {it.name: read[it.index] if it.index in read else rf.read(it, t, mask_missing=True)
                  for it in items} if t is not None else {}  # items come with a timestep only
        cell_e, cell_l = rf.layers.cell_element, rf.layers.cell_layer
        blocks = []
        data: dict[str, list[np.ndarray]] = {name: [] for name in ["cell", "element", "layer", *values]}
        for k in g.cells:
            keep = wet[g.cells[k]]
            cells = g.cells[k][keep]
            if not cells.size:
                continue
            blocks.append((_VOLUME[k], g.connectivity[k][keep]))
            data["cell"].append(cells.astype(np.int32))
            data["element"].append(cell_e[cells].astype(np.int32))
            data["layer"].append(cell_l[cells].astype(np.int32))
            for it in items:
                v = values[it.name]
                data[it.name].append((v[cells] if it.kind == "3-D" else v[cell_e[cells]])
                                     .astype(np.float32))
        return meshio.Mesh(g.points, blocks, cell_data=data if blocks else {})


class _Surface:
    """Builds the 2-D mesh of one timestep with 2-D values and the surface of 3-D ones."""

    def __init__(self, rf: ResultFile) -> None:
        self.rf = rf
        m = rf.mesh
        self.table, self.counts = _corners(rf)
        z = np.full(m.n_nodes, -rf.top_depth)
        self.points = np.column_stack([_node_x(rf), m.node_y, z])

    def mesh(self, meshio: Any, items: Sequence[Item], t: Optional[int]) -> Any:
        rf = self.rf
        values = {it.name: rf.read(it, t, mask_missing=True) if it.kind == "2-D"
                  else rf.layer(it, t, "surface", mask_missing=True)
                  for it in items} if t is not None else {}  # items come with a timestep only
        blocks = []
        data: dict[str, list[np.ndarray]] = {name: [] for name in ["element", *values]}
        for k in (3, 4):
            elements = np.flatnonzero(self.counts == k)
            if not elements.size:
                continue
            blocks.append((_SURFACE[k], self.table[elements, :k]))
            data["element"].append(elements.astype(np.int32))
            for name, v in values.items():
                data[name].append(v[elements].astype(np.float32))
        return meshio.Mesh(self.points, blocks, cell_data=data if blocks else {})
