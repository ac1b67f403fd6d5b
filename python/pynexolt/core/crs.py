"""The coordinate reference system of a mesh, and longitudes across 180 degrees.

Result files name their projection in a short text: "UTM32" (zone 32 north),
"UTM-33" or "UTM33S" (zone 33 south: a negative zone is the southern
hemisphere, as the library numbers zones), or a text containing "LONLAT" for
longitude/latitude degrees on WGS 84. Those map to an EPSG code; any other
text has none, and files then carry the text alone. Every export and grid
takes its CRS from here.

A lon/lat mesh may lie across 180 degrees in either convention (0..360 or
-180..180). Its longitudes are then taken as one run eastwards from the
mesh's western edge (:func:`longitude_range`, :func:`unwrap_longitude`), as
the library's geometry does.
"""
from __future__ import annotations

import re
from functools import cache
from typing import Any, Optional

import numpy as np

__all__ = ["epsg_code", "is_lonlat", "grid_mapping", "grid_mapping_attributes", "longitude_range",
           "unwrap_longitude"]

_UTM = re.compile(r"UTM[ _]?(-?) ?(\d{1,2}) ?([NS]?)")


def is_lonlat(projection: str) -> bool:
    """True for a longitude/latitude projection text (one containing "LONLAT"), as the library decides."""
    return "LONLAT" in (projection or "").upper()


def epsg_code(projection: str) -> Optional[int]:
    """The EPSG code of a projection text (WGS 84 UTM zones and lon/lat), else None."""
    text = (projection or "").strip().upper()
    if is_lonlat(text):
        return 4326
    match = _UTM.fullmatch(text)
    if not match or not 1 <= int(match.group(2)) <= 60:
        return None
    if match.group(1) == "-" and match.group(3) == "N":
        return None  # a southern zone said to be northern
    south = match.group(1) == "-" or match.group(3) == "S"
    return (32700 if south else 32600) + int(match.group(2))


@cache  # pyproj's lookup is the costly part of opening a Dataset
def _cf_parameters(epsg: int) -> tuple[tuple[str, Any], ...]:
    return tuple(_cf_parameters_uncached(epsg).items())


def _cf_parameters_uncached(epsg: int) -> dict[str, Any]:
    """CF grid-mapping attributes of a WGS 84 UTM zone or of lon/lat, with the
    WKT when pyproj is installed (its CF export is the authority for both)."""
    try:
        from pyproj import CRS
    except ImportError:
        pass
    else:
        return dict(CRS.from_epsg(epsg).to_cf())
    ellipsoid = {"semi_major_axis": 6378137.0, "inverse_flattening": 298.257223563,
                 "longitude_of_prime_meridian": 0.0}
    if epsg == 4326:
        return {"grid_mapping_name": "latitude_longitude", **ellipsoid}
    zone = epsg % 100
    return {"grid_mapping_name": "transverse_mercator", **ellipsoid,
            "longitude_of_central_meridian": 6.0 * zone - 183.0,
            "latitude_of_projection_origin": 0.0,
            "scale_factor_at_central_meridian": 0.9996,
            "false_easting": 500000.0,
            "false_northing": 10000000.0 if epsg >= 32700 else 0.0}


def grid_mapping(projection: str) -> Optional[tuple[str, dict[str, Any]]]:
    """(variable name, attributes) of the CF grid-mapping variable for a
    projection text, or None where the text names no EPSG code.

    The names 'projected_coordinate_system' and 'wgs84' and the 'epsg' and
    'EPSG_code' attributes are the ones QGIS's mesh reader looks for; CF
    readers go by the ``grid_mapping`` attribute of each variable instead.
    """
    epsg = epsg_code(projection)
    if epsg is None:
        return None
    attrs = dict(_cf_parameters(epsg))
    attrs.update(long_name=f"coordinate reference system (EPSG:{epsg})", epsg=np.int32(epsg),
                 EPSG_code=f"EPSG:{epsg}")
    return ("wgs84" if epsg == 4326 else "projected_coordinate_system"), attrs


def grid_mapping_attributes(projection: str) -> dict[str, Any]:
    """The attributes of a raster's ``spatial_ref`` coordinate: the projection
    text (as ``projection``), and where it names an EPSG code the CF
    grid-mapping parameters, with pyproj installed also the WKT as
    ``crs_wkt`` and ``spatial_ref`` (which rioxarray reads)."""
    attrs: dict[str, Any] = {"projection": projection}
    mapping = grid_mapping(projection)
    if mapping is not None:
        attrs.update(mapping[1])
        if "crs_wkt" in attrs:
            attrs["spatial_ref"] = attrs["crs_wkt"]
    return attrs


def longitude_range(lon: Any, offsets: Any = None) -> tuple[float, float]:
    """(west, east) of longitudes in degrees: the narrowest run eastwards that
    holds them all. ``west`` is a longitude as given and ``east`` the largest
    of them unwrapped from it (:func:`unwrap_longitude`), so a run across the
    convention's end passes it: 179.9 .. 180.05 for nodes at 179.9 .. -179.95,
    359.9 .. 360.05 for nodes at 359.9 .. 0.05.

    ``offsets`` groups the values, all of them in order (each element's corners:
    ``lon[offsets[k]:offsets[k + 1]]``); a group spans the run along its
    values, each within 180 degrees of the one before, so the gap is never
    taken inside an element. Without it each value stands alone. Longitudes
    that span less than 180 degrees keep their plain minimum and maximum, as
    do groups that cover the whole circle.
    """
    lon = np.asarray(lon, dtype=np.float64).reshape(-1)
    if not lon.size:
        return (np.nan, np.nan)
    lo, hi = float(lon.min()), float(lon.max())
    if hi - lo < 180.0 or not np.isfinite(hi - lo):
        return lo, hi  # no run can be narrower than the plain one
    offsets = np.arange(lon.size + 1) if offsets is None else np.asarray(offsets, dtype=np.int64)
    counts = np.diff(offsets)
    firsts, counts = offsets[:-1][counts > 0], counts[counts > 0]
    group = np.repeat(np.arange(firsts.size), counts)
    # each group's values as one run from its first value
    step = np.diff(lon, prepend=lon[:1])
    step -= 360.0 * np.round(step / 360.0)
    step[firsts] = 0.0
    run = np.cumsum(step)
    run -= np.repeat(run[firsts], counts)
    west_of = np.lexsort((run, group))[firsts]     # the westernmost value of each group
    width = np.maximum.reduceat(run, firsts) - run[west_of]
    start = np.mod(lon[west_of] - lo, 360.0)       # east of the plain minimum
    order = np.argsort(start, kind="stable")
    start, end = start[order], start[order] + width[order]
    reach = np.maximum.accumulate(end)
    gaps = np.append(start[1:] - reach[:-1], start[0] + 360.0 - reach[-1])  # after each group
    k = int(np.argmax(gaps))
    if gaps[k] <= 0 or (start[0] == 0.0 and gaps[-1] >= gaps[k]):
        return lo, hi  # the whole circle, or the plain run is as narrow as any
    west = float(lon[west_of[order[(k + 1) % order.size]]])
    return west, float(unwrap_longitude(lon, west).max())


def unwrap_longitude(lon: Any, west: float) -> np.ndarray:
    """``lon`` shifted by whole turns into [west, west + 360): the longitudes
    of a mesh as one run from its western edge (``west`` of
    :func:`longitude_range`, the first of a lon/lat mesh's bounds). Values
    already there are returned unchanged, to the bit."""
    lon = np.asarray(lon, dtype=np.float64)
    out = lon - 360.0 * np.floor((lon - west) / 360.0)
    return np.where((lon >= west) & (lon < west + 360.0), lon, out)
