"""What the command line and the demo print and write: the summary of a
result file, and CSV tables (float32 values in their shortest exact text, NaN
as an empty field) to a file or to standard output."""
from __future__ import annotations

import csv
import io
import sys
from collections.abc import Sequence
from typing import Any, Optional

import numpy as np

from ..binding._publish import Output
from ..core.results import ResultFile

__all__ = ["describe", "write_csv"]


def describe(rf: ResultFile) -> str:
    """A readable summary of a result file: header, times, mesh, layers and items."""
    m, lay = rf.mesh, rf.layers
    lines = [f"File:        {rf.path}"]
    lines.append(f"Projection:  {rf.projection}")
    if rf.n_timesteps:
        base = rf.header.n_timesteps_base
        extra = f" (file set; {base} per file)" if base and base < rf.n_timesteps else ""
        lines.append(f"Times:       {rf.times[0]} .. {rf.times[-1]}, {rf.n_timesteps} timesteps "
                     f"every {rf.timestep:g} s{extra}")
    else:
        lines.append(f"Times:       no timesteps (start {rf.start_time})")
    kinds = np.bincount(m.element_node_count, minlength=5) if m.n_elements else np.zeros(5, int)
    names = {3: "triangles", 4: "quadrilaterals"}
    shapes = ", ".join(f"{n} {names.get(k, f'{k}-gons')}" for k, n in enumerate(kinds) if n)
    lines.append(f"Mesh:        {m.n_elements} elements ({shapes or 'none'}), {m.n_nodes} nodes, "
                 f"{m.n_faces} faces")
    if m.n_nodes:
        x0, y0, x1, y1 = m.bounds
        lines.append(f"Extent:      x {x0:.1f} .. {x1:.1f}, y {y0:.1f} .. {y1:.1f}")
    if m.n_boundaries:
        codes = ", ".join(f"{c} ({n} faces)" for c, n in zip(m.boundary_code, m.boundary_face_count))
        lines.append(f"Boundaries:  {m.n_boundaries} open: {codes}")
    else:
        lines.append("Boundaries:  no open boundary")
    if lay.n_layers:
        dz = " ".join(f"{v:g}" for v in lay.dz)
        lines.append(f"Layers:      {lay.n_layers} layers, {lay.n_cells} cells; dz (bottom first) {dz}; "
                     f"top depth {lay.top_depth:g}")
        lines.append(f"Bathymetry:  {lay.bathymetry.min():.2f} .. {lay.bathymetry.max():.2f}")
    lines.append(f"Items:       {len(rf.items)}")
    width = max([len(i.name) for i in rf.items] + [4])
    for it in rf.items:
        lines.append(f"  {it.index:3d}  {it.name:<{width}}  {it.length:9d}  {it.kind}")
    return "\n".join(lines)


# --- argument parsing helpers


def _cell(value: Any, kind: str) -> str:
    if kind == "f":  # float32 values as stored: the shortest text that reads back the same
        return "" if np.isnan(value) else str(value)
    if kind == "d":
        return "" if np.isnan(value) else repr(float(value))
    return str(value)


def write_csv(header: Sequence[str], columns: Sequence[Any], output: Optional[str]) -> None:
    """CSV of ``columns``; float32 columns in their shortest exact text, NaN as an empty field."""
    if output:
        with Output(output) as out, open(out.path, "w", newline="") as handle:
            _csv_rows(handle, header, columns)
        return
    handle = io.TextIOWrapper(sys.stdout.buffer, newline="", write_through=True)
    try:
        _csv_rows(handle, header, columns)
    finally:
        handle.detach()


def _csv_rows(handle: Any, header: Sequence[str], columns: Sequence[Any]) -> None:
    writer = csv.writer(handle, lineterminator="\n")
    writer.writerow(header)
    cols = [np.asarray(c) for c in columns]
    kinds = ["f" if c.dtype == np.float32 else "d" if c.dtype.kind == "f" else "s" for c in cols]
    for row in zip(*cols):
        writer.writerow([_cell(v, k) for v, k in zip(row, kinds)])
