"""The ``nexolt`` accessor on Datasets and DataArrays of the pynexolt backend.

On a ``layers=True`` dataset, ``ds.salinity.nexolt.depth_average()`` and
``ds.salinity.nexolt.vertical("max")`` aggregate each column over its wet
cells as :meth:`~pynexolt.ResultFile.depth_average` and :meth:`~pynexolt.ResultFile.vertical`
do; ``ds.nexolt.stats(["salinity"], "mean,max")`` gives the statistics over
time of :meth:`~pynexolt.ResultFile.stats` as a Dataset. All stay lazy on a
dask-backed dataset: nothing is read until the result is computed.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional

import numpy as np

from ..binding._optional import require

if TYPE_CHECKING:
    import xarray as xr
else:
    xr = require("xarray", "xarray", "the xarray accessor")

from ..analysis.stats import parse_how, percentile_of  # noqa: E402
from ..analysis.vertical import HOW  # noqa: E402
from ..core.results import MISSING  # noqa: E402
from ..core.times import is_time_like, to_seconds  # noqa: E402

__all__ = ["NexoltArrayAccessor", "NexoltDatasetAccessor"]

_LAYERED = ("layer_thickness", "layer_depth", "bathymetry", "bottom_layer")


def _wet(da: Any) -> Any:
    return da.notnull() & (da != MISSING)


def _columns(da: Any) -> tuple[Any, Any]:
    """Layer numbers (over 'layer') and cell heights (layer, element) of a layered item."""
    missing = [c for c in _LAYERED if c not in da.coords]
    if "layer" not in da.dims or missing:
        raise ValueError(f"{da.name!r} is not a 3-D item of a layers=True dataset of the pynexolt "
                         "engine: open it with xr.open_dataset(path, engine='pynexolt', layers=True)")
    n = da.sizes["layer"]
    layer = xr.DataArray(np.arange(n), dims="layer")
    dz = da["layer_thickness"].reset_coords(drop=True)
    upper = da["layer_depth"].reset_coords(drop=True) - dz / 2
    bottom = da["bottom_layer"].reset_coords(drop=True)
    bed = (da["bathymetry"].reset_coords(drop=True) - upper).clip(min=0.0)
    heights = xr.where(layer > bottom, dz, xr.where(layer == bottom, bed, 0.0))
    return layer, heights


def _top(layer: Any, wet: Any, lowest: bool = False) -> Any:
    where = layer.where(wet)
    return where.min("layer") if lowest else where.max("layer")


@xr.register_dataarray_accessor("nexolt")
class NexoltArrayAccessor:
    """Column aggregates of a 3-D item over (..., layer, element).

    The layer dimension must hold the whole stack (any selection of times and
    elements is fine): layer positions are taken as layer numbers, 0 at the bottom.
    """

    def __init__(self, obj: Any) -> None:
        self._obj = obj

    def depth_average(self, eta: Optional[Any] = None) -> xr.DataArray:
        """Thickness-weighted mean over the wet cells of each column; ``eta`` (a
        DataArray of the water level, e.g. ``ds.water_level``) adds to the height
        of the highest wet cell."""
        da = self._obj
        if eta is not None and not isinstance(eta, xr.DataArray):
            raise TypeError("eta must be a DataArray of the water level, e.g. ds.water_level "
                            "(or use ds.nexolt.depth_average(item, eta='water_level'))")
        layer, heights = _columns(da)
        wet = _wet(da)
        h = heights.where(wet, 0.0)
        if eta is not None:
            level = eta.fillna(0.0).where(eta != MISSING, 0.0)
            h = xr.where(layer == _top(layer, wet), (h + level).clip(min=0.0), h)
        total = h.sum("layer")
        out = (da.where(wet, 0.0) * h).sum("layer") / total.where(total > 0)
        return out.rename(da.name).assign_attrs(da.attrs, comment="depth average over the wet cells")

    def vertical(self, how: str = "max") -> xr.DataArray:
        """The max, min or sum over the wet cells of each column, or the value of the
        lowest (``"bottom"``) or highest (``"top"``) wet cell."""
        if how not in HOW:
            raise ValueError(f"how must be one of {', '.join(map(repr, HOW))}, not {how!r}")
        da = self._obj
        layer, _ = _columns(da)
        wet = _wet(da)
        values = da.where(wet).astype(np.float64)  # sums in float64, as the package's own reads
        if how == "max":
            out = values.max("layer")
        elif how == "min":
            out = values.min("layer")
        elif how == "sum":
            out = values.sum("layer", min_count=1)
        else:
            out = values.where(layer == _top(layer, wet, lowest=how == "bottom")).max("layer")
        return out.rename(da.name).assign_attrs(da.attrs, comment=f"vertical {how} over the wet cells")


def _window(ds: Any, start: Any, stop: Any) -> slice:
    n = ds.sizes.get("time", 0)

    def bound(value: Any, default: int) -> int:
        if value is None:
            return default
        if is_time_like(value):
            stamp = np.datetime64(to_seconds(value), "s")
            return int(np.searchsorted(ds["time"].values, stamp))
        v = int(value)
        return v + n if v < 0 else v
    return slice(bound(start, 0), bound(stop, n))


def statistic(da: Any, name: str) -> Any:
    """One statistic of ``da`` over 'time', over the records in which a cell has a value."""
    values = da.where(_wet(da)).astype(np.float64)  # the engine gives float32: sums in float64
    q = percentile_of(name)
    if q is None:
        method = getattr(values, name)
        return method("time", ddof=0) if name == "std" else method("time")
    if values.chunks is not None:
        values = values.chunk({"time": -1})  # a quantile needs each cell's series whole
    return values.quantile(q, dim="time").drop_vars("quantile")


@xr.register_dataset_accessor("nexolt")
class NexoltDatasetAccessor:
    """Column aggregates and statistics over time of the items of a pynexolt Dataset."""

    def __init__(self, obj: Any) -> None:
        self._obj = obj

    def _variable(self, item: Any) -> str:
        ds = self._obj
        if item in ds.data_vars:
            return str(item)
        for name, var in ds.data_vars.items():
            if var.attrs.get("item_name") == item or var.attrs.get("item_number") == item:
                return str(name)
        raise KeyError(f"no item {item!r} in the dataset")

    def depth_average(self, item: Any, eta: Optional[Any] = None) -> xr.DataArray:
        """As the DataArray's; ``eta`` may name the water-level item."""
        ds = self._obj
        level = ds[self._variable(eta)] if isinstance(eta, (str, int)) else eta
        return ds[self._variable(item)].nexolt.depth_average(eta=level)

    def vertical(self, item: Any, how: str = "max") -> xr.DataArray:
        """The column aggregate ``how`` of the 3-D item ``item``, as :meth:`NexoltArrayAccessor.vertical`."""
        return self._obj[self._variable(item)].nexolt.vertical(how)

    def stats(self, items: Any = None, how: Any = "mean,min,max", start: Any = None,
              stop: Any = None) -> xr.Dataset:
        """Statistics over time per value, variables named ``<item>_<statistic>``
        as :meth:`~pynexolt.ResultFile.stats` writes them (std with ddof 0, percentiles
        linear between ranks); lazy on a dask-backed dataset."""
        ds, want = self._obj, parse_how(how)
        if items is None:
            names = [n for n, v in ds.data_vars.items() if "time" in v.dims]
        else:
            listed = items.split(",") if isinstance(items, str) else list(items)
            names = [self._variable(i.strip() if isinstance(i, str) else i) for i in listed]
        window = ds.isel(time=_window(ds, start, stop))
        if not window.sizes.get("time", 0):
            raise ValueError("no timestep in the window")
        out = {}
        for name in names:
            da = window[name]
            label = da.attrs.get("item_name", name)
            for w in want:
                out[f"{label}_{w}"] = statistic(da, w).assign_attrs(
                    {k: v for k, v in da.attrs.items() if k != "long_name"}, long_name=f"{label} {w}")
        return xr.Dataset(out, attrs=ds.attrs)
