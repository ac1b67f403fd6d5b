"""A built-in sample: an estuary-like mesh and a tidal run written on it.

The estuary runs west to east from a river (open boundary 2) to the sea (open
boundary 1), meandering and widening towards the mouth. Its upper reach is
meshed with quadrilaterals, the mouth with triangles. The run carries a tide,
a salt wedge that moves with it, temperature and current speed.
"""
from __future__ import annotations

import os
from typing import Any

import numpy as np

from ..core.writer import Writer, create

__all__ = ["estuary_mesh", "estuary_bathymetry", "write_sample", "SAMPLE_LAYERS", "SAMPLE_ITEMS"]

LENGTH = 20_000.0
ORIGIN = (500_000.0, 6_000_000.0)
SAMPLE_LAYERS = np.array([4.0, 3.0, 3.0, 2.0, 2.0, 2.0, 1.0, 1.0])
"""Layer thicknesses, bottom layer first (18 m in all)."""
SAMPLE_ITEMS = [("water_level", "2-D"), ("salinity", "3-D"), ("temperature", "3-D"),
                ("current_speed", "3-D")]
"""The sample run's items and kinds: water level (m), salinity (PSU), temperature (°C), current
speed (m/s)."""
M2 = 2 * np.pi / (12.42 * 3600.0)


def _width(s: np.ndarray) -> np.ndarray:
    return 300.0 + 3700.0 * (s / LENGTH) ** 2


def centre_line(s: np.ndarray) -> np.ndarray:
    return 1500.0 * np.sin(1.2 * np.pi * s / LENGTH)


def estuary_mesh(n_along: int = 120, n_across: int = 18, triangles_from: float = 2 / 3) -> dict[str, Any]:
    """The estuary mesh as a mapping for :func:`pynexolt.create`.

    Quadrilaterals up to ``triangles_from`` of the length, two triangles per
    cell beyond; n_along x n_across cells (2880 elements by default).
    """
    s = np.linspace(0.0, LENGTH, n_along + 1)
    n = np.linspace(-1.0, 1.0, n_across + 1)
    ss, nn = np.meshgrid(s, n, indexing="ij")
    x = ORIGIN[0] + ss
    y = ORIGIN[1] + centre_line(ss) + nn * _width(ss) / 2
    node = np.arange((n_along + 1) * (n_across + 1)).reshape(n_along + 1, n_across + 1)
    code = np.zeros(node.shape, dtype=np.int32)
    code[:, 0] = code[:, -1] = 99          # banks
    code[-1, :] = 1                        # sea
    code[0, :] = 2                         # river
    a, b = node[:-1, :-1], node[1:, :-1]   # counter-clockwise: (i,j) (i+1,j) (i+1,j+1) (i,j+1)
    c, d = node[1:, 1:], node[:-1, 1:]
    split = np.arange(n_along) >= int(round(triangles_from * n_along))
    quads = np.stack([a[~split], b[~split], c[~split], d[~split]], -1).reshape(-1, 4)
    tri1 = np.stack([a[split], b[split], c[split]], -1).reshape(-1, 3)
    tri2 = np.stack([a[split], c[split], d[split]], -1).reshape(-1, 3)
    tris = np.stack([tri1, tri2], 1).reshape(-1, 3)
    elements = np.full((quads.shape[0] + tris.shape[0], 4), -1, dtype=np.int32)
    elements[: quads.shape[0]] = quads
    elements[quads.shape[0]:, :3] = tris
    return {"node_x": x.ravel(), "node_y": y.ravel(), "node_code": code.ravel(), "elements": elements}


def _along_across(x: np.ndarray, y: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    s = np.clip(x - ORIGIN[0], 0.0, LENGTH)
    return s, (y - ORIGIN[1] - centre_line(s)) / (_width(s) / 2)


def estuary_bathymetry(mesh: dict[str, Any]) -> np.ndarray:
    """Bed depth per element (m, positive down): a channel deepening seawards with shallow banks."""
    el = mesh["elements"]
    valid = el >= 0
    cx = np.where(valid, mesh["node_x"][np.maximum(el, 0)], 0).sum(1) / valid.sum(1)
    cy = np.where(valid, mesh["node_y"][np.maximum(el, 0)], 0).sum(1) / valid.sum(1)
    s, n = _along_across(cx, cy)
    return 1.0 + (2.0 + 15.0 * s / LENGTH) * (1.0 - 0.8 * n**2)


def _fields(w: Writer, t_seconds: float) -> list[np.ndarray]:
    m, lay = w.mesh, w.layers
    s, n = _along_across(m.element_x, m.element_y)
    phase = M2 * t_seconds - 2 * np.pi * (LENGTH - s) / 60_000.0
    eta = (0.9 + 0.4 * s / LENGTH) * np.cos(phase)
    cell_e, cell_l = lay.cell_element, lay.cell_layer
    depth = lay.centre_depth[cell_l] / max(float(lay.bathymetry.max()), 1.0)
    sc = s[cell_e]
    front = 0.45 * LENGTH + 3000.0 * np.cos(M2 * t_seconds) - 2500.0 * depth
    salinity = 32.0 / (1.0 + np.exp(-(sc - front) / 1500.0))
    day = 2 * np.pi * (t_seconds / 86400.0 - 0.25)
    temperature = (14.0 + 6.0 * (1.0 - salinity / 32.0)
                   + 1.5 * np.exp(-lay.centre_depth[cell_l] / 3.0) * (np.sin(day) + 1.0) / 2.0)
    height = np.clip(lay.bathymetry[cell_e] - lay.centre_depth[cell_l], 0.05, None) / lay.bathymetry[cell_e]
    speed = (0.3 + 1.0 * np.abs(np.sin(phase[cell_e])) * (1 - 0.6 * n[cell_e] ** 2)) * height ** (1 / 7)
    return [eta, salinity, temperature, speed]


def write_sample(path: str | os.PathLike[str], *, n_timesteps: int = 50, timestep: float = 1800.0,
                 max_timesteps_per_file: int = 20, start_time: str = "2024-06-01 00:00:00",
                 mesh: dict[str, Any] | None = None, progress: bool | None = None) -> str:
    """Write the sample run (a file set when n_timesteps > max_timesteps_per_file);
    returns the base file name."""
    mesh = estuary_mesh() if mesh is None else mesh
    bathy = estuary_bathymetry(mesh)
    with create(path, mesh=mesh, items=SAMPLE_ITEMS, start_time=start_time, timestep=timestep,
                dz=SAMPLE_LAYERS, bathymetry=bathy, projection="UTM32",
                max_timesteps_per_file=max_timesteps_per_file) as w:
        steps = range(n_timesteps)
        if progress is not False:
            from ..binding._progress import progress_bar
            steps = progress_bar(steps, desc="writing sample", unit="step", progress=progress)
        for t in steps:
            w.write_record(_fields(w, t * timestep))
    return os.fspath(path)
