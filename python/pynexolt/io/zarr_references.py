"""Zarr references of a result set: its native files read as Zarr in place.

A reference description (the JSON form, version 1, of fsspec's reference file
system, as kerchunk writes it) lists the keys of a Zarr (format 2) store.
Metadata and the small mesh arrays are held in it; every chunk of an item is
the byte range of one record of that item in the native files: one item at one
timestep, a run of little-endian float32 values with no compression, in the
file of the set that holds that timestep. Any Zarr reader then reads the set
without a copy and without pynexolt::

    import xarray as xr
    ds = xr.open_dataset("reference://", engine="zarr", backend_kwargs={
        "consolidated": False,
        "storage_options": {"fo": "refs.json", "remote_protocol": "file"}})

The store has the variables and attributes of the NetCDF export
(:mod:`pynexolt.netcdf_export`) with 3-D items over (time, cell), as stored,
and the cells' ``cell_element`` and ``cell_layer`` as coordinates: the UGRID
mesh topology (node coordinates, the element table with its fill value, the
CRS), times with CF units, and the missing marker as ``_FillValue`` and
``missing_value`` (NaN when read). xugrid opens the mesh from it.

References describe the set as it is when they are made: its files, the
records they hold then and where they lie. A set that grows by new records
needs new references to show them (the old ones stay valid for the records they
name); a file rewritten or replaced makes them wrong. Make them again after
every change of the set.
"""
from __future__ import annotations

import base64
import inspect
import json
import os
import time
from collections.abc import Iterator
from typing import Any, Optional, Union

from ..binding._optional import require
from ..binding._paths import target_file
from ..binding._publish import Output, continuation_name
from ..core.results import MISSING, READ_FORMATS, ResultFile

__all__ = ["references", "set_references", "BINARY_EXTENSIONS"]

BINARY_EXTENSIONS = (".emb", ".restart", ".decoupled")
"""The formats whose records Zarr reads in place."""

_NOT_RECORDS = {
    ".mesh": "a .mesh file holds a mesh and no records",
    ".text0d": "a .text0d file is text (item names only), with no float32 records to read in place",
    ".text1d": "a .text1d file is text (item names only), with no float32 records to read in place",
}


def refuse_unreferencable(name: str) -> None:
    """Refuse a file whose records Zarr cannot read in place, saying why."""
    ext = os.path.splitext(os.path.basename(name))[1].lower()
    if ext in BINARY_EXTENSIONS or ext not in READ_FORMATS:
        return  # binary, or a name the opening refuses with its own words
    raise ValueError(f"cannot make Zarr references of {name!r}: {_NOT_RECORDS.get(ext, 'no binary records')}; "
                     f"only binary result files ({', '.join(BINARY_EXTENSIONS)}) store values that Zarr reads "
                     "in place (convert others: pynexolt convert in.emb out.zarr)")


def _zarr_major() -> int:
    return int(require("zarr", "zarr", "Zarr references").__version__.split(".")[0])


def _memory_store() -> tuple[Any, dict[str, Any]]:
    """A Zarr store in memory and the dict of its keys."""
    keys: dict[str, Any] = {}
    if _zarr_major() >= 3:
        import zarr.storage

        return zarr.storage.MemoryStore(keys), keys
    return keys, keys  # zarr 2 writes into any mutable mapping


def _as_bytes(value: Any) -> bytes:
    return value.to_bytes() if hasattr(value, "to_bytes") else bytes(value)


def _layout(rf: ResultFile, opener: Any) -> tuple[dict[str, Any], dict[str, Any]]:
    """The store's keys as xarray writes them (metadata, the mesh arrays and
    other small variables; no item chunks), and the items by variable name."""
    from .dataset import build_dataset, item_variables

    items = {name: item for name, (item, _) in item_variables(rf, opener, mask_missing=False).items()}
    ds = build_dataset(rf, opener, mask_missing=False)
    ds.attrs["history"] = (f"{time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime())} pynexolt references "
                           f"{os.path.basename(rf.path or '')}")
    plain = {"filters": None, ("compressors" if _zarr_major() >= 3 else "compressor"): None}
    for name, item in items.items():
        # A dask stand-in, never computed, lets the layout of one chunk per
        # record be written without the values.
        ds[name] = ds[name].chunk(-1)
        ds.variables[name].encoding.update(chunks=(1, max(item.length, 1)), **plain)
    store, keys = _memory_store()
    parameters = inspect.signature(ds.to_zarr).parameters
    options: dict[str, Any] = {"zarr_format": 2} if "zarr_format" in parameters else {}
    if "write_empty_chunks" in parameters:
        options["write_empty_chunks"] = True  # a scalar equal to its fill value is a chunk too
    ds.to_zarr(store, mode="w", compute=False, consolidated=False, **options)
    return keys, items


def _inline(key: str, value: bytes) -> Union[str, bytes]:
    if key.rsplit("/", 1)[-1].startswith(".z"):
        return value.decode("utf-8")
    return "base64:" + base64.b64encode(value).decode("ascii")


def set_references(rf: ResultFile, base_url: str, key: Optional[tuple[Any, ...]] = None) -> dict[str, Any]:
    """The references of the open set ``rf`` whose base file readers fetch at
    ``base_url`` (a path or URL), its continuation files at the names
    continuing it (``run^1.emb``, ...); ``key`` is the key of the opener of a
    set opened by URL."""
    from .dataset import Opener, file_stamp

    refuse_unreferencable(rf.path or "")
    opener = Opener(key if key is not None else file_stamp(rf.path or ""))
    try:
        keys, items = _layout(rf, opener)
    finally:
        opener.close()
    refs: dict[str, Any] = {k: _inline(k, _as_bytes(v)) for k, v in sorted(keys.items())}
    for name, item in items.items():
        meta = json.loads(refs[f"{name}/.zarray"])
        if meta.get("compressor") is not None or meta.get("filters"):
            raise RuntimeError(f"internal: the layout of {name!r} compresses its chunks")
        attrs = json.loads(refs[f"{name}/.zattrs"])
        attrs["missing_value"] = MISSING
        refs[f"{name}/.zattrs"] = json.dumps(attrs)
        if item.length:
            refs.update(_chunks(rf, item, name, base_url))
    return {"version": 1, "refs": refs}


def _chunks(rf: ResultFile, item: Any, name: str, base_url: str) -> Iterator[tuple[str, list[Any]]]:
    urls: dict[int, str] = {}
    for t in range(rf.n_timesteps):
        k, offset, count = rf.record_place(item, t)
        url = urls.get(k)
        if url is None:
            url = urls[k] = continuation_name(base_url, k)
        yield f"{name}/{t}.0", [url, offset, 4 * count]


def references(source: Union[str, os.PathLike[str], ResultFile], target: Optional[Union[str, os.PathLike[str]]] = None,
               *, url: Optional[str] = None,
               storage_options: Optional[dict[str, Any]] = None) -> Union[dict[str, Any], str]:
    """Zarr references of the result set ``source`` (its base file's name, or
    an open :class:`~pynexolt.ResultFile`): a dict in the JSON form of
    kerchunk's references (version 1), or, with ``target``, that JSON written
    to the file ``target`` (replacing it in one step), whose name is returned.

    Each chunk names a file of the set by the base file's absolute path, or by
    ``url`` when readers fetch the same files elsewhere (a server, object
    storage: ``url`` names the base file there, its continuation files follow
    its name). ``source`` may be a URL (``s3://bucket/runs/run.emb``, with
    ``storage_options`` as for :func:`pynexolt.open`): the chunks then name
    the objects by that URL, without user or password (give readers
    ``remote_protocol`` and ``remote_options``). Text files (.text0d, .text1d) and meshes are refused: they
    store no float32 records. See the module's text for what the store holds,
    and for when references must be made again (they describe the set as it
    is when they are made)."""
    from ..binding.remote import is_url, shown_url, target_of
    from ..core.results import open as open_result
    from .dataset import Opener, file_stamp, url_stamp

    opener = None
    key: Optional[tuple[Any, ...]] = None
    if isinstance(source, ResultFile):
        rf = source
        if rf.path is None:
            raise ValueError("a section mesh has no records to reference")
        there = target_of(rf)
        if there is not None:
            key = url_stamp(there.url, there.options)
    elif isinstance(source, str) and is_url(source):
        refuse_unreferencable(shown_url(source))
        try:
            key = url_stamp(source, storage_options)
        except Exception:
            open_result(source, storage_options=storage_options).close()  # the words of an open by URL
            raise
        opener = Opener(key)
        rf = opener()
        if url is None:
            url = shown_url(source)
    else:
        if storage_options:
            raise ValueError("storage_options go with a URL (s3://..., https://...), not a local file name")
        name = os.fsdecode(os.fspath(source))
        refuse_unreferencable(name)
        try:
            key = file_stamp(os.path.abspath(name))
        except OSError:
            open_result(name).close()  # the package's own words for a name it cannot open
            raise
        # the handle the layout's opener finds again: the set is opened once
        opener = Opener(key)
        rf = opener()
    try:
        refuse_unreferencable(rf.path or "")
        if target is not None:
            target_file(target)
        refs = set_references(rf, url if url is not None else os.path.abspath(rf.path or ""), key)
    finally:
        if opener is not None:
            opener.close()
    if target is None:
        return refs
    name = os.fsdecode(os.fspath(target))
    with Output(name) as out, open(out.path, "w", encoding="utf-8") as f:
        json.dump(refs, f, separators=(",", ":"))
    return name

