"""Export of a result file or file set to a CF/UGRID NetCDF file.

The file has the layout of the xarray backend's Dataset (``ds.to_netcdf``
writes the same variables and attributes), but is written item by item and a
block of timesteps at a time, so a set of any size converts in bounded memory.
By default 3-D items lie over (time, layer, element), the layered layout that
mesh tools (xugrid, QGIS) attach to the horizontal mesh; ``layers=False``
keeps the result file's (time, cell). With ``layer`` each 3-D item is written
as one layer of values per element over (time, element), for readers that
show data on faces only (QGIS 3.22's mesh layer reads no layered variable).
"""
from __future__ import annotations

import os
import time
from typing import Any, Optional

import numpy as np

from ..binding._deprecate import keyword_only
from ..binding._optional import require
from ..binding._paths import target_file
from ..binding._publish import Output
from ..core.results import BOTTOM, MISSING, SURFACE
from .dataset import Opener, build_dataset, item_variables, source_key

__all__ = ["convert_to_netcdf"]

_BLOCK_BYTES = 64 << 20  # bytes of values held per write


def _netcdf4() -> Any:
    return require("netCDF4", "xarray", "NetCDF export")


def check_layers(layers: Any) -> None:
    if not isinstance(layers, (bool, np.bool_)):
        raise TypeError(f"layers must be True or False, not {layers!r}")


def export_paths(src: str | os.PathLike[str], dst: str | os.PathLike[str]) -> tuple[str, str, str]:
    """The source's absolute path, the target's and the target's folder; a
    source or folder that does not exist is refused."""
    src_path = os.path.abspath(os.fsdecode(os.fspath(src)))
    if not os.path.isfile(src_path):
        raise FileNotFoundError(f"no such result file: {src_path!r}")
    dst_path, folder = target_file(dst)
    return src_path, dst_path, folder


def export_dataset(rf: Any, opener: Opener, layers: bool, dst_path: str
                   ) -> tuple[dict[str, tuple[Any, Any]], Any]:
    """What a conversion writes: the lazily loaded variable of every item by name,
    and the backend's Dataset of them with the missing marker kept as stored
    (the fill value) and a ``history`` line naming the conversion."""
    items = item_variables(rf, opener, mask_missing=False, layered=layers)
    ds = build_dataset(rf, opener, mask_missing=False, layered=layers)
    ds.attrs["history"] = (f"{time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime())} "
                           f"pynexolt convert {os.path.basename(rf.path or '')} "
                           f"{os.path.basename(os.path.normpath(dst_path))}")
    return items, ds


def _coordinate_names(ds: Any, dims: tuple[str, ...]) -> list[str]:
    """Auxiliary coordinates of a variable over ``dims``, as xarray lists them."""
    return sorted(str(c) for c, v in ds.coords.items()
                  if c not in ds.dims and v.dims and set(v.dims) <= set(dims))


def _one_layer(item: Any, var: Any, layer: Any) -> tuple[tuple[str, ...], tuple[int, ...], dict[str, Any]]:
    """Dimensions, shape and attributes of a 3-D item written as one layer."""
    dims = (var.dims[0], var.dims[-1])
    attrs = dict(var.attrs)
    which = {"surface": "the surface layer (each element's top cell)",
             "bottom": "the bottom layer (each element's bottom cell)"}.get(layer, f"layer {layer} (0 at the bottom)")
    attrs["comment"] = f"values of {which}; missing where an element does not reach the layer"
    attrs["layer"] = str(layer)
    return dims, (var.shape[0], var.shape[-1]), attrs


def _write_item(rf: Any, item: Any, out: Any, shape: tuple[int, ...], block_bytes: int,
                bar: Any, one_layer: Any = None) -> None:
    """Copy one item into the NetCDF variable ``out`` of ``shape`` (time first),
    a block of records at a time; records of a layered 3-D item are placed by
    (layer, element), the rest of the block keeping the fill value; with
    ``one_layer``, a 3-D item's values in that layer over (time, element)."""
    n_t, per_step = shape[0], int(np.prod(shape[1:], dtype=np.int64))
    length = rf.item(item).length
    # The float32 block and the records it is made of, read in one call per
    # block (over the files of a set on the library's threads).
    step = max(1, min(n_t, block_bytes // max(4 * per_step + 8 * length, 1)))
    block = np.full((step, *shape[1:]), MISSING, dtype=np.float32)
    records = np.empty((0 if one_layer is not None else step, length), dtype=np.float64)
    layered = len(shape) == 3
    if layered and one_layer is not None:
        raise ValueError("one layer is written over (time, element)")
    if layered:
        layer, element = rf.layers.cell_layer, rf.layers.cell_element
    for t0 in range(0, n_t, step):
        k = min(t0 + step, n_t) - t0
        if one_layer is not None:
            for j in range(k):
                block[j] = rf.layer(item, t0 + j, one_layer, mask_missing=False)
        else:
            got = rf.read_block(item, t0, t0 + k, mask_missing=False, out=records[:k])
            if layered:
                block[:k, layer, element] = got
            else:
                block[:k] = got
        out[t0:t0 + k] = block[:k]
        bar.update(k)


@keyword_only(2, "progress")
def convert_to_netcdf(src: str | os.PathLike[str], dst: str | os.PathLike[str],
                      *, progress: bool | None = None, layers: bool = True, layer: Any = None,
                      complevel: int = 0, block_bytes: int = _BLOCK_BYTES,
                      storage_options: Optional[dict[str, Any]] = None) -> str:
    """Write the result set ``src`` (the base file of a set, or its URL with
    ``storage_options`` as for :func:`pynexolt.open`) as the UGRID NetCDF
    file ``dst``, replacing it; returns ``dst``.

    Items are stored as float32 (the precision of the result file) with the
    missing marker as ``_FillValue``, so readers see missing cells as NaN.
    With ``layers`` (the default) 3-D items are over (time, layer, element),
    layer 0 at the bottom and the fill value below each element's bottom
    layer; without, over (time, cell) as in the result file. ``layer`` (a layer
    number, 0 at the bottom, ``'surface'`` or ``'bottom'``) writes instead each
    3-D item's values in that layer over (time, element), data on faces that
    any UGRID reader shows (QGIS 3.22 lists no layered variable).
    ``complevel`` 1-9 compresses the items with zlib. A tqdm progress bar
    counts the records written unless ``progress`` is false. The file is
    written under a hidden name and put in place when complete: a failed or
    interrupted conversion leaves an earlier ``dst`` as it was (a full disk
    raises :class:`~pynexolt.DiskError` naming the system's reason).
    """
    if isinstance(complevel, bool) or not isinstance(complevel, (int, np.integer)) \
            or not 0 <= complevel <= 9:
        raise ValueError(f"complevel must be 0 (no compression) to 9, not {complevel!r}")
    check_layers(layers)
    if layer is not None and not layers:
        raise ValueError("layer= writes one layer per element; it cannot be combined with layers=False")
    if isinstance(block_bytes, bool) or not isinstance(block_bytes, (int, np.integer)) or block_bytes < 1:
        raise ValueError("block_bytes must be a positive number of bytes")
    from ..binding.remote import is_url

    if is_url(os.fsdecode(os.fspath(src))):
        dst_path = target_file(dst)[0]
    else:
        if storage_options:
            raise ValueError("storage_options go with a URL (s3://..., https://...), not a local file name")
        dst_path = export_paths(src, dst)[1]
    key = source_key(src, storage_options)
    netCDF4 = _netcdf4()

    from ..binding._progress import progress_bar

    opener = Opener(key)
    rf = opener()
    try:
        if layer is not None:  # a layer the stack does not have is refused before anything is written
            number = rf.resolve_layer(layer)
            layer = {SURFACE: "surface", BOTTOM: "bottom"}.get(number, number)
        items, ds = export_dataset(rf, opener, bool(layers), dst_path)
        ds = ds.drop_vars(list(items))
        n_t = rf.n_timesteps
        with Output(dst_path) as out:
            ds.to_netcdf(out.path, engine="netcdf4")  # mesh, coordinates and attributes
            nc = netCDF4.Dataset(out.path, "a")
            try:
                referenced: set[str] = set()
                bar = progress_bar(total=len(items) * n_t, unit="record", desc="converting",
                                   progress=progress)
                with bar:
                    for name, (item, var) in items.items():
                        bar.set_postfix_str(name)
                        dims, shape, attrs = var.dims, var.shape, var.attrs
                        if layer is not None and item.kind == "3-D":
                            dims, shape, attrs = _one_layer(item, var, layer)
                        for dim, size in zip(dims, shape):
                            if dim not in nc.dimensions:  # the values of an 'other' item
                                nc.createDimension(dim, size)
                        out = nc.createVariable(name, "f4", dims, zlib=complevel > 0,
                                                complevel=max(int(complevel), 1),
                                                fill_value=np.float32(MISSING))
                        coords = _coordinate_names(ds, dims)
                        referenced.update(coords)
                        for key, value in attrs.items():
                            out.setncattr(key, value)
                        if coords:
                            out.setncattr("coordinates", " ".join(coords))
                        _write_item(rf, item, out, shape, int(block_bytes), bar,
                                    layer if item.kind == "3-D" else None)
                # coordinates that no item lists stay coordinates through the global list
                loose = sorted(set(_coordinate_names(ds, tuple(ds.dims))) - referenced)
                if loose:
                    nc.setncattr("coordinates", " ".join(loose))
                elif "coordinates" in nc.ncattrs():
                    nc.delncattr("coordinates")
            finally:
                nc.close()
    finally:
        opener.close()
    return dst_path
