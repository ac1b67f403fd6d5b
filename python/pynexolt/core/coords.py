"""The checks of coordinates that every entry point shares: points, boxes and cell sizes.

A non-finite coordinate is refused with a ValueError that names it (which
point, which side of a box), never taken on: a NaN compares false with
everything, so a box or polygon with one would select nothing, an infinite
one everything, and a grid over one has no size.
"""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

__all__ = ["finite_points", "checked_bbox", "positive_length"]

_BBOX = ("x_min", "y_min", "x_max", "y_max")


def finite_points(x: np.ndarray, y: np.ndarray, what: str = "point coordinates") -> None:
    """Refuses points with a non-finite x or y, naming the first of them."""
    if np.isfinite(x).all() and np.isfinite(y).all():
        return  # the common case, at the cost of the plain test
    bad = np.flatnonzero(~(np.isfinite(x) & np.isfinite(y)))
    if bad.size:
        i = int(bad[0])
        more = f" ({bad.size} points are not)" if bad.size > 1 else ""
        raise ValueError(f"{what} must be finite; point {i} is ({float(x[i])!r}, {float(y[i])!r}){more}")


def checked_bbox(bbox: Sequence[float], *, empty: bool = True) -> tuple[float, float, float, float]:
    """``bbox`` as four finite floats (x_min, y_min, x_max, y_max) with max >= min
    (max > min where ``empty`` is false, for a box that must have an area)."""
    try:
        values = tuple(float(v) for v in bbox)
    except (TypeError, ValueError):
        raise ValueError(f"bbox must be (x_min, y_min, x_max, y_max), not {bbox!r}") from None
    if len(values) != 4:
        raise ValueError(f"bbox must be (x_min, y_min, x_max, y_max): four numbers, not {len(values)}")
    bad = [f"{name} is {v!r}" for name, v in zip(_BBOX, values) if not np.isfinite(v)]
    if bad:
        raise ValueError(f"bbox must be finite; {', '.join(bad)}")
    x0, y0, x1, y1 = values
    if not ((x1 >= x0 and y1 >= y0) if empty else (x1 > x0 and y1 > y0)):
        raise ValueError(f"bbox must be (x_min, y_min, x_max, y_max) with max {'>=' if empty else '>'} min, "
                         f"not {values}")
    return values


def positive_length(value: Any, name: str) -> float:
    """A cell size or distance: a finite number above 0."""
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number, not {value!r}") from None
    if not (np.isfinite(v) and v > 0):
        raise ValueError(f"{name} must be finite and positive, not {v!r}")
    return v
