"""Units of the items whose names tell them, for labels and CSV headers.

Result files carry no units, so they are known only for the usual item names
of the model; any other item is labelled by its name alone.
"""
from __future__ import annotations

from typing import Optional

__all__ = ["item_unit", "item_cf_unit", "item_label", "is_water_level", "WATER_LEVEL_NAMES"]

WATER_LEVEL_NAMES = ("water_level", "surface_elevation", "sea_surface_height", "elevation", "eta", "zeta")
"""Names of a 2-D item holding the height of the water surface."""

_UNITS = {
    **{name: "m" for name in WATER_LEVEL_NAMES},
    "depth": "m", "bathymetry": "m", "water_depth": "m", "total_depth": "m",
    "salinity": "PSU", "salt": "PSU",
    "temperature": "\u00b0C", "temp": "\u00b0C", "water_temperature": "\u00b0C",
    "current_speed": "m/s", "speed": "m/s", "u": "m/s", "v": "m/s", "w": "m/s",
    "velocity_u": "m/s", "velocity_v": "m/s", "velocity_w": "m/s",
    "oxygen": "mg/l", "dissolved_oxygen": "mg/l",
}


def item_unit(name: str) -> Optional[str]:
    """The unit of an item named ``name`` when the name tells it, else None."""
    return _UNITS.get(name.strip().lower())


# The same units as UDUNITS spells them, for the units attribute of NetCDF
# files (salinity in PSU is the dimensionless 1e-3 there).
_CF_UNITS = {"m/s": "m s-1", "\u00b0C": "degC", "PSU": "1e-3", "mg/l": "mg l-1"}


def item_cf_unit(name: str) -> Optional[str]:
    """The unit of an item named ``name`` in UDUNITS form (CF ``units``), else None."""
    unit = item_unit(name)
    return _CF_UNITS.get(unit, unit) if unit else None


def item_label(name: str) -> str:
    """'name (unit)', or the name alone when the unit is not known."""
    unit = item_unit(name)
    return f"{name} ({unit})" if unit else name


def is_water_level(name: str) -> bool:
    """True for an item name that is a water level (:data:`WATER_LEVEL_NAMES`, any case)."""
    return name.strip().lower() in WATER_LEVEL_NAMES
