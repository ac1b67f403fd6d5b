"""Export of a result file or file set to a UGRID NetCDF file.

The file has the layout of the xarray backend's Dataset (``ds.to_netcdf``
writes the same variables and attributes), but is written item by item and a
block of timesteps at a time, so a set of any size converts in bounded memory.
"""
from __future__ import annotations

import os
from typing import Any

import numpy as np

from ._optional import require
from .results import MISSING
from .xarray_backend import _Opener, _stamp, build_dataset, item_variables

__all__ = ["convert_to_netcdf"]

_BLOCK_BYTES = 64 << 20  # float32 values held per write


def _netcdf4() -> Any:
    return require("netCDF4", "xarray", "NetCDF export")


def _coordinate_names(ds: Any, dims: tuple[str, ...]) -> list[str]:
    """Auxiliary coordinates of a variable over ``dims``, as xarray lists them."""
    return sorted(str(c) for c, v in ds.coords.items()
                  if c not in ds.dims and v.dims and set(v.dims) <= set(dims))


def convert_to_netcdf(src: str | os.PathLike[str], dst: str | os.PathLike[str],
                      progress: bool = True, *, complevel: int = 0,
                      block_bytes: int = _BLOCK_BYTES) -> str:
    """Write the result set ``src`` (the base file of a set) as the UGRID NetCDF
    file ``dst``, replacing it; returns ``dst``.

    Items are stored as float32 (the precision of the result file) with the
    missing marker as ``_FillValue``, so readers see missing cells as NaN.
    ``complevel`` 1-9 compresses the items with zlib. A tqdm progress bar
    counts the records written unless ``progress`` is false. A failed
    conversion leaves no partial ``dst`` behind.
    """
    if isinstance(complevel, bool) or not isinstance(complevel, (int, np.integer)) \
            or not 0 <= complevel <= 9:
        raise ValueError(f"complevel must be 0 (no compression) to 9, not {complevel!r}")
    if isinstance(block_bytes, bool) or not isinstance(block_bytes, (int, np.integer)) or block_bytes < 1:
        raise ValueError("block_bytes must be a positive number of bytes")
    src_path = os.path.abspath(os.fsdecode(os.fspath(src)))
    dst_path = os.fsdecode(os.fspath(dst))
    if not os.path.isfile(src_path):
        raise FileNotFoundError(f"no such result file: {src_path!r}")
    folder = os.path.dirname(os.path.abspath(dst_path))
    if not os.path.isdir(folder):
        raise FileNotFoundError(f"no such folder: {folder!r}")
    netCDF4 = _netcdf4()

    from tqdm import tqdm

    opener = _Opener(_stamp(src_path))
    rf = opener()
    try:
        items = item_variables(rf, opener, mask_missing=False)
        ds = build_dataset(rf, opener, mask_missing=False).drop_vars(list(items))
        n_t = rf.n_timesteps
        tmp = os.path.join(folder, f".{os.path.basename(dst_path)}.{os.getpid()}.part")
        try:
            ds.to_netcdf(tmp, engine="netcdf4")  # mesh, coordinates and attributes
            nc = netCDF4.Dataset(tmp, "a")
            try:
                referenced: set[str] = set()
                bar = tqdm(total=len(items) * n_t, unit="record", desc="converting",
                           disable=not progress, leave=False)
                with bar:
                    for name, (item, var) in items.items():
                        bar.set_postfix_str(name)
                        for dim, size in zip(var.dims, var.shape):
                            if dim not in nc.dimensions:  # the values of an 'other' item
                                nc.createDimension(dim, size)
                        out = nc.createVariable(name, "f4", var.dims, zlib=complevel > 0,
                                                complevel=max(int(complevel), 1),
                                                fill_value=np.float32(MISSING))
                        coords = _coordinate_names(ds, var.dims)
                        referenced.update(coords)
                        for key, value in var.attrs.items():
                            out.setncattr(key, value)
                        if coords:
                            out.setncattr("coordinates", " ".join(coords))
                        step = max(1, min(n_t, int(block_bytes) // max(4 * item.length, 1)))
                        block = np.empty((step, item.length), dtype=np.float32)
                        for t0 in range(0, n_t, step):
                            t1 = min(t0 + step, n_t)
                            for j, t in enumerate(range(t0, t1)):
                                block[j] = rf.read(item, t, mask_missing=False)
                            out[t0:t1, :] = block[: t1 - t0]
                            bar.update(t1 - t0)
                # coordinates that no item lists stay coordinates through the global list
                loose = sorted(set(_coordinate_names(ds, tuple(ds.dims))) - referenced)
                if loose:
                    nc.setncattr("coordinates", " ".join(loose))
                elif "coordinates" in nc.ncattrs():
                    nc.delncattr("coordinates")
            finally:
                nc.close()
            os.replace(tmp, dst_path)
        except BaseException:
            if os.path.exists(tmp):
                os.remove(tmp)
            raise
    finally:
        opener.close()
    return dst_path
