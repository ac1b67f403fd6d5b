"""The coordinate reference system of a mesh as a CF grid-mapping variable.

Result files name their projection in a short text: "UTM32" (zone 32 north),
"UTM-33" or "UTM33S" (zone 33 south), or a text containing "LONLAT" for
longitude/latitude degrees on WGS 84. Those map to an EPSG code; any other
text has none, and files then carry the text alone.
"""
from __future__ import annotations

import re
from functools import lru_cache
from typing import Any, Optional

import numpy as np

__all__ = ["epsg_code", "grid_mapping"]

_UTM = re.compile(r"UTM[ _]?(-?)(\d{1,2})([NS]?)")


def epsg_code(projection: str) -> Optional[int]:
    """The EPSG code of a projection text (WGS 84 UTM zones and lon/lat), else None."""
    text = projection.strip().upper()
    if "LONLAT" in text:
        return 4326
    match = _UTM.fullmatch(text)
    if not match or not 1 <= int(match.group(2)) <= 60:
        return None
    south = match.group(1) == "-" or match.group(3) == "S"
    return (32700 if south else 32600) + int(match.group(2))


@lru_cache(maxsize=None)  # pyproj's lookup is the costly part of opening a Dataset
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
