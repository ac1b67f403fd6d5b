"""Rasters of the mesh: which element holds the centre of each cell of a regular grid.

The cell centres are located in one batch call (:meth:`~pynexolt.ResultFile.locate`);
a field then takes its values by indexing, so one raster serves every item and
record. :func:`~pynexolt.interpolate.to_grid` grids values this way, and the
maps of :mod:`pynexolt.plot` draw large meshes as an image of their pixels.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from ..core.results import ResultFile

__all__ = ["ElementRaster", "cell_centres", "element_raster"]


def cell_centres(start: float, stop: float, n: int) -> np.ndarray:
    """The centres of ``n`` equal cells from ``start`` to ``stop`` (either way round)."""
    return start + (np.arange(n) + 0.5) * ((stop - start) / n)


@dataclass(frozen=True)
class ElementRaster:
    """The element under each cell of a grid: ``element[i, j]`` holds the centre
    (``x[j]``, ``y[i]``), -1 outside the mesh."""

    x: np.ndarray
    """Cell centres along a row, in the mesh's coordinates."""
    y: np.ndarray
    """Cell centres down a column (north first for a map)."""
    element: np.ndarray
    """(y.size, x.size) element numbers (int32), -1 where the centre lies in no element."""

    def fill(self, values: Any) -> np.ndarray:
        """One value per element spread over the cells: (y.size, x.size) float64, NaN outside the mesh."""
        values = np.asarray(values, dtype=np.float64)
        inside = self.element >= 0
        out = values[np.where(inside, self.element, 0)] if values.size else np.zeros(self.element.shape)
        out[~inside] = np.nan
        return out


def element_raster(rf: ResultFile, x: Any, y: Any) -> ElementRaster:
    """The elements under the grid of cell centres ``x`` (along a row) by ``y`` (down a
    column), located in one batch call; on a lon/lat mesh across 180 degrees x may
    run on past the seam, as :attr:`~pynexolt.Mesh.bounds` does."""
    xs = np.asarray(x, dtype=np.float64).reshape(-1)
    ys = np.asarray(y, dtype=np.float64).reshape(-1)
    gx, gy = np.broadcast_arrays(xs[None, :], ys[:, None])
    return ElementRaster(xs, ys, np.asarray(rf.locate(gx, gy), dtype=np.int32).reshape(ys.size, xs.size))
