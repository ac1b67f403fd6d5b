"""The mesh and its values as GeoDataFrames, and GeoPackage files of them (geopandas).

Two tables, each with the coordinate reference system of the file's
projection (a WGS 84 UTM zone's EPSG code, or EPSG:4326 for a lon/lat mesh;
none, with a warning, for a projection text that names no EPSG code):

* elements (:meth:`~pynexolt.Mesh.to_geodataframe`, :meth:`~pynexolt.ResultFile.to_geodataframe`):
  one polygon per element, its corners in node order turned counter-clockwise,
  with the columns ``element`` (its number), ``area`` (the library's element
  area in square metres; for a lon/lat mesh measured in the UTM zone the
  library projects it to), ``bathymetry`` (bed depth, positive down; only for
  a file with a layer stack) and one column of values per item asked for, as
  stored (float32 widened), NaN where an element has none (dry, or not
  reaching the layer);
* boundary (:meth:`~pynexolt.Boundary.to_geodataframe`): one polygon per part of the
  mesh, its islands as holes, with ``part`` (0 the largest) and ``islands``.

:func:`write_geopackage` writes both as the layers ``elements`` and
``boundary`` of one GeoPackage; the elements layer's description names the
items, the time and the layer of its values.
"""
from __future__ import annotations

import os
import warnings
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, Optional, Union

import numpy as np

from ..binding._optional import require
from ..binding._paths import target_file
from ..binding._publish import Output
from ..core.crs import epsg_code

if TYPE_CHECKING:
    import geopandas as gpd

    from ..core.boundary import Boundary
    from ..core.mesh import Item, Mesh
    from ..core.results import ResultFile

__all__ = ["mesh_frame", "boundary_frame", "values_frame", "write_geopackage"]

ELEMENTS = "elements"
BOUNDARY = "boundary"


def _geopandas() -> Any:
    return require("geopandas", "gis", "GIS export")


def crs_of(projection: str) -> Optional[str]:
    """'EPSG:n' for a projection text, or None (with a warning) where it names no EPSG code."""
    code = epsg_code(projection)
    if code is None:
        warnings.warn(f"the projection {projection!r} names no EPSG code; the GIS data has no "
                      "coordinate reference system", UserWarning, stacklevel=4)
        return None
    return f"EPSG:{code}"


def _element_polygons(mesh: Mesh) -> np.ndarray:
    shapely = require("shapely", "gis", "GIS export")
    if not mesh.n_elements:
        return np.empty(0, dtype=object)
    nodes = mesh.element_nodes
    owner = np.repeat(np.arange(mesh.n_elements), mesh.element_node_count)
    # lon/lat across 180 degrees as one run, so the elements meet the boundary's polygon
    rings = shapely.linearrings(np.column_stack([mesh.unwrap_x(mesh.node_x)[nodes], mesh.node_y[nodes]]),
                                indices=owner)
    clockwise = ~shapely.is_ccw(rings)
    rings[clockwise] = shapely.reverse(rings[clockwise])
    return shapely.polygons(rings)


def mesh_frame(mesh: Mesh, values: Optional[Mapping[str, Any]] = None,
               bathymetry: Optional[np.ndarray] = None) -> gpd.GeoDataFrame:
    """The elements of ``mesh`` as a GeoDataFrame (see the module's text);
    ``values`` maps column names to one value per element."""
    gpd = _geopandas()
    n = mesh.n_elements
    columns: dict[str, Any] = {"element": np.arange(n, dtype=np.int32), "area": mesh.element_area}
    if bathymetry is not None and bathymetry.size == n:
        columns["bathymetry"] = bathymetry
    for name, v in (values or {}).items():
        if name in columns or name == "geometry":
            raise ValueError(f"a column of values may not be called {name!r}: the table has that column")
        v = np.asarray(v, dtype=np.float64)
        if v.shape != (n,):
            raise ValueError(f"values {name!r} have the shape {v.shape}; the mesh has {n} elements")
        columns[name] = v
    return gpd.GeoDataFrame(columns, geometry=_element_polygons(mesh), crs=crs_of(mesh.projection))


def boundary_frame(boundary: Boundary, projection: str) -> gpd.GeoDataFrame:
    """The parts of the mesh as a GeoDataFrame of polygons with their islands as holes."""
    gpd = _geopandas()
    area = boundary.to_shapely()
    parts = [] if area.is_empty else list(getattr(area, "geoms", [area]))
    return gpd.GeoDataFrame({"part": np.arange(len(parts), dtype=np.int32),
                             "islands": np.array([len(p.interiors) for p in parts], dtype=np.int32)},
                            geometry=np.array(parts, dtype=object), crs=crs_of(projection))


def _items(rf: ResultFile, items: Any) -> list[Item]:
    if items is None:
        return []
    if isinstance(items, (str, int, np.integer)) or not isinstance(items, Sequence):
        items = [items]
    chosen = [rf.item(i) for i in items]
    other = [i.name for i in chosen if i.kind == "other"]
    if other:
        raise ValueError(f"GIS export writes values per element (2-D items, or a layer of 3-D items); "
                         f"{other} have other lengths (values on vertical faces, for example)")
    return chosen


ItemsRef = Union[None, int, str, "Item", Sequence[Any]]


def values_frame(rf: ResultFile, items: ItemsRef = None, t: Any = -1, layer: Any = "surface") -> gpd.GeoDataFrame:
    """The elements of ``rf`` with a column of values per item at timestep
    ``t`` (number or time): a 2-D item's values, or layer ``layer`` (number,
    ``'surface'`` or ``'bottom'``) of a 3-D item."""
    chosen = _items(rf, items)
    if chosen and not rf.n_timesteps:
        raise ValueError("the file has no timesteps, so no values; leave out the items for its mesh alone")
    values = {it.name: rf.layer(it, t, layer, mask_missing=True) for it in chosen}
    bathymetry = rf.layers.bathymetry if rf.n_layers > 0 else None
    return mesh_frame(rf.mesh, values, bathymetry)


def _description(rf: ResultFile, items: list[Item], t: Any, layer: Any) -> str:
    if not items:
        return "elements of the mesh"
    when = str(rf.times[rf.resolve_timestep(t)])
    where = "" if all(i.kind == "2-D" for i in items) else f", layer {layer} of 3-D items"
    return f"{', '.join(i.name for i in items)} at {when} UTC{where}"


def write_geopackage(rf: ResultFile, path: Union[str, os.PathLike[str]], items: ItemsRef = None,
                     t: Any = -1, layer: Any = "surface") -> str:
    """Write the layers ``elements`` (with the values of ``items`` at ``t`` and
    ``layer``, see :func:`values_frame`) and ``boundary`` into the GeoPackage
    ``path``, replacing a file of that name whole once both are written; returns
    ``path``. A failed or interrupted write leaves an earlier file as it was."""
    target, _ = target_file(path, ".gpkg", "GeoPackage")
    chosen = _items(rf, items)
    with warnings.catch_warnings():
        # one warning about a missing CRS is enough for two layers
        elements = values_frame(rf, chosen, t, layer)
        warnings.simplefilter("ignore", UserWarning)
        boundary = boundary_frame(rf.boundary(), rf.projection)
    with Output(target) as out:
        _write_layers(out.path, [(ELEMENTS, elements, _description(rf, chosen, t, layer)),
                                 (BOUNDARY, boundary, "the mesh's parts, islands as holes")])
    return target


def _write_layers(path: str, layers: Sequence[tuple[str, Any, str]]) -> None:
    with warnings.catch_warnings():
        # pyogrio's own warning of a missing CRS repeats the one given when the frame was made
        warnings.filterwarnings("ignore", message="'crs' was not provided", category=UserWarning)
        for name, frame, description in layers:
            frame.to_file(path, layer=name, driver="GPKG", engine="pyogrio",
                          layer_options={"DESCRIPTION": description})
