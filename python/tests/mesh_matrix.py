"""The meshes every feature runs over (test_matrix.py): one small result file
per kind of mesh that modellers have, written with ``pynexolt.create`` from
float32 nodes as files store them, and the answers expected of it, worked out
here from the numbers written rather than from the library.

Each case holds a 2-D item ``water_level`` (linear in x and y, so that
interpolation has an exact answer), a 3-D item ``salinity`` (varying with x,
layer and time) and uniform 3-D velocities ``u`` and ``v`` (so that the flux
through a section is the speed times the section's wet area). A new mesh joins
the matrix with one entry in RECIPES; each gets a session fixture
``mesh_<name>``.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np
import pytest

import pynexolt
from real_meshes import jittered_grid, jittered_triangles, pinched

ITEMS = [("water_level", "2-D"), ("salinity", "3-D"), ("u", "3-D"), ("v", "3-D")]
MIN_BOTTOM_FRACTION = 0.1  # a bottom cell is at least this share of its layer (the bed deepens)
START = np.datetime64("2024-06-01T00:00", "s")
STEP = 1800.0


@dataclass(frozen=True)
class Recipe:
    name: str
    mesh: dict
    dz: tuple = (2.0, 1.5, 1.0, 1.0)
    bed: tuple = (3.2, 5.2)           # bathymetry from west to east
    projection: str = "UTM32"
    epsg: Optional[int] = 32632
    steps: int = 4
    per_file: Optional[int] = None
    dry_every: int = 0                # every k-th column dry (missing) at odd timesteps
    parts: int = 1
    holes: int = 0


def _f32(mesh: dict) -> dict:
    return dict(mesh, node_x=np.float32(mesh["node_x"]).astype(float),
                node_y=np.float32(mesh["node_y"]).astype(float))


def _lonlat(lon0: float, lat0: float, wrapped: bool) -> dict:
    """A 6 x 5 lattice of 0.02-degree cells across 180 degrees east; ``wrapped``
    writes 180 and more as lon - 360 (the -180..180 convention)."""
    mesh = jittered_grid(6, 5, size=0.02, seed=8, offset=(lon0, lat0), quads=lambda i, j: (i + j) % 2 == 0)
    lon = np.float32(mesh["node_x"]).astype(float)
    if wrapped:
        lon = np.where(lon >= 180.0, lon - 360.0, lon)
    return _f32(dict(mesh, node_x=lon))


UTM32 = (350000.0, 5900000.0)
_quads = lambda i, j: True  # noqa: E731
_checker = lambda i, j: (i + j) % 2 == 0  # noqa: E731

RECIPES = [
    Recipe("triangles", _f32(jittered_triangles(UTM32, nx=6, ny=5))),
    Recipe("quads", _f32(jittered_grid(6, 5, offset=UTM32, quads=_quads))),
    Recipe("mixed", _f32(jittered_grid(6, 5, offset=UTM32, quads=_checker))),
    Recipe("single", _f32({"node_x": np.array([0.0, 120.0, 30.0]) + UTM32[0],
                         "node_y": np.array([0.0, 10.0, 90.0]) + UTM32[1], "elements": [[0, 1, 2]]})),
    Recipe("one_layer", _f32(jittered_grid(5, 4, offset=UTM32, quads=_checker)), dz=(3.0,), bed=(2.0, 4.0)),
    Recipe("columns", _f32(jittered_grid(7, 4, offset=UTM32, quads=_checker)), dz=(1.0,) * 6, bed=(0.6, 6.4),
         dry_every=4),
    # the left block, and a right block with an island (cell 7, 2), apart by the column of cells 4
    Recipe("parts_island", _f32(jittered_grid(10, 5, offset=UTM32, quads=_checker,
                                            skip={(4, j) for j in range(5)} | {(7, 2)})), parts=2, holes=1),
    # two blocks touching at one node, and the generator's island touching a notch
    Recipe("pinched", _f32(pinched(UTM32, size=50.0)), parts=2, holes=1),
    Recipe("utm_north", _f32(jittered_grid(6, 5, offset=(500000.0, 6200000.0), quads=_checker)),
         projection="UTM33", epsg=32633),
    Recipe("utm_south", _f32(jittered_grid(6, 5, offset=(500000.0, 9100000.0), quads=_checker)),
         projection="UTM-33", epsg=32733),
    Recipe("lonlat_360", _lonlat(179.94, 40.0, wrapped=False), projection="LONLAT", epsg=4326),
    Recipe("lonlat_180", _lonlat(179.94, 40.0, wrapped=True), projection="LONLAT", epsg=4326),
    Recipe("file_set", _f32(jittered_triangles(UTM32, nx=5, ny=4)), steps=5, per_file=2),
]
MESHES = [s.name for s in RECIPES]


@dataclass
class Case:
    """A written case: its open file and what it must give."""

    recipe: Recipe
    path: str
    files: list
    rf: Any
    bottom: np.ndarray                # bottom layer of each element
    cell_e: np.ndarray
    cell_l: np.ndarray
    height: np.ndarray                # height of each cell
    elements: list                    # node lists of the elements
    values: dict = field(default_factory=dict)   # item -> (steps, length), NaN where missing

    @property
    def lonlat(self) -> bool:
        return self.recipe.projection == "LONLAT"

    def unwrap(self, lon: Any) -> np.ndarray:
        """Longitudes taken within 180 degrees of the mesh's first node (plain x elsewhere)."""
        lon = np.asarray(lon, dtype=float)
        if not self.lonlat:
            return lon
        ref = self.recipe.mesh["node_x"][0]
        return (lon - ref + 180.0) % 360.0 - 180.0 + ref

    def polygons(self) -> list:
        """shapely polygons of the elements as written (longitudes unwrapped)."""
        import shapely
        x, y = self.unwrap(self.recipe.mesh["node_x"]), self.recipe.mesh["node_y"]
        return [shapely.Polygon(np.column_stack([x[n], y[n]])) for n in self.elements]

    @property
    def extent(self) -> tuple:
        """(x_min, y_min, x_max, y_max) of the nodes as written, longitudes unwrapped."""
        x, y = self.unwrap(self.recipe.mesh["node_x"]), self.recipe.mesh["node_y"]
        return float(x.min()), float(y.min()), float(x.max()), float(y.max())

    @property
    def three_d(self) -> bool:
        """Whether 3-D items read as such: in one layer a column is one cell, so an
        item as long as the elements is taken for a 2-D item."""
        return len(self.recipe.dz) > 1

    def stored(self, item: str) -> np.ndarray:
        """An item as the layered readers give it: (steps, n_layers, n_elements) or (steps, n_elements)."""
        return self.layered(item) if self.three_d and item != "water_level" else self.values[item]

    def layered(self, item: str) -> np.ndarray:
        """(steps, n_layers, n_elements) of a 3-D item, NaN below the bed."""
        out = np.full((self.recipe.steps, len(self.recipe.dz), self.bottom.size), np.nan)
        out[:, self.cell_l, self.cell_e] = self.values[item]
        return out

    def surface(self, item: str) -> np.ndarray:
        return self.layered(item)[:, -1, :]


def columns(dz: np.ndarray, bathymetry: np.ndarray, top: float = 0.0):
    """Bottom layer per element and the height of each cell, column after column."""
    n = dz.size
    upper = top + np.array([dz[k + 1:].sum() for k in range(n)])   # upper interface depth of each layer
    bottom = np.minimum((upper[None, :] >= bathymetry[:, None]).sum(axis=1), n - 1)
    cell_e = np.repeat(np.arange(bathymetry.size), n - bottom)
    cell_l = np.concatenate([np.arange(b, n) for b in bottom])
    height = dz[cell_l].copy()
    first = cell_l == bottom[cell_e]
    height[first] = np.maximum(bathymetry[cell_e[first]] - upper[cell_l[first]],
                               MIN_BOTTOM_FRACTION * dz[cell_l[first]])
    return bottom, cell_e, cell_l, height


def write_case(recipe: Recipe, folder) -> Case:
    mesh = recipe.mesh
    x, y = np.asarray(mesh["node_x"]), np.asarray(mesh["node_y"])
    elements = [[n for n in e if n >= 0] for e in np.asarray(mesh["elements"]).tolist()]
    lon_ref = x[0]
    ux = (x - lon_ref + 180.0) % 360.0 - 180.0 + lon_ref if recipe.projection == "LONLAT" else x
    centre_x = np.array([ux[e].mean() for e in elements])
    west, span = ux.min(), max(np.ptp(ux), np.ptp(y))
    share = (centre_x - west) / max(np.ptp(ux), 1e-12)
    bathymetry = recipe.bed[0] + share * (recipe.bed[1] - recipe.bed[0])
    dz = np.asarray(recipe.dz, dtype=float)
    bottom, cell_e, cell_l, height = columns(dz, bathymetry)
    path = str(folder / f"{recipe.name}.emb")
    with pynexolt.create(path, mesh=mesh, items=ITEMS, start_time=START, timestep=STEP, dz=dz,
                         bathymetry=bathymetry, projection=recipe.projection,
                         max_timesteps_per_file=recipe.per_file) as w:
        np.testing.assert_array_equal(w.layers.bottom_layer, bottom)
        # the linear field at the library's own centres, longitudes unwrapped as above
        ex = (w.mesh.element_x - lon_ref + 180.0) % 360.0 - 180.0 + lon_ref if recipe.projection == "LONLAT" \
            else w.mesh.element_x
        X, Y = (ex - west) / span, (w.mesh.element_y - y.min()) / span
        values = {name: [] for name, _ in ITEMS}
        for t in range(recipe.steps):
            dry = np.zeros(cell_e.size, dtype=bool)
            if recipe.dry_every and t % 2:
                dry = cell_e % recipe.dry_every == 0
            record = {"water_level": 0.3 * X + 0.2 * Y + 0.05 * t,
                      "salinity": 30.0 + 2.0 * X[cell_e] + 0.5 * cell_l + 0.25 * t,
                      "u": np.full(cell_e.size, 1.0 + 0.1 * t), "v": np.full(cell_e.size, 0.5)}
            for name in ("salinity", "u", "v"):
                record[name] = np.where(dry, float(pynexolt.MISSING), record[name])
            w.write_record(**record)
            for name, v in record.items():
                stored = np.float32(v).astype(float)
                values[name].append(np.where(stored == np.float32(pynexolt.MISSING), np.nan, stored))
    files = [path] + [str(folder / f"{recipe.name}^{k}.emb")
                      for k in range(1, -(-recipe.steps // recipe.per_file))] if recipe.per_file else [path]
    rf = pynexolt.open(path)
    return Case(recipe, path, files, rf, bottom, cell_e, cell_l, height, elements,
                {k: np.array(v) for k, v in values.items()})


def _fixture(recipe: Recipe):
    @pytest.fixture(scope="session", name=f"mesh_{recipe.name}")
    def case(tmp_path_factory):
        c = write_case(recipe, tmp_path_factory.mktemp(recipe.name))
        yield c
        c.rf.close()
    return case


for _recipe in RECIPES:
    globals()[f"mesh_{_recipe.name}"] = _fixture(_recipe)
