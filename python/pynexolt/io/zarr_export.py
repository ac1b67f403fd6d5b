"""Export of a result file or file set to a Zarr store.

The store holds the NetCDF export's Dataset (the same variables, CF/UGRID
attributes and encodings), with every item chunked along time into blocks of
whole timesteps; in a set of several files a block never straddles two files
when it can be helped. The mesh, coordinates and metadata are written first,
then each block of timesteps is read and written as a region of its own, in
this process or by the workers of a dask cluster, each reading its own
timesteps from the set and writing its own chunks.
"""
from __future__ import annotations

import inspect
import os
from collections.abc import Iterator
from typing import Any, Optional

import numpy as np

from ..binding._deprecate import keyword_only
from ..binding._optional import require
from ..binding._publish import Output
from .dataset import Opener, item_variables, source_key
from .netcdf_export import check_layers, export_dataset, export_paths

__all__ = ["convert_to_zarr", "time_chunk"]

_CHUNK_BYTES = 32 << 20  # stored bytes of one chunk of the largest item


def _zarr() -> Any:
    return require("zarr", "zarr", "Zarr export")


def _divisors(n: int) -> Iterator[int]:
    for d in range(1, int(n ** 0.5) + 1):
        if n % d == 0:
            yield d
            yield n // d


def time_chunk(n_timesteps: int, per_file: int, record_bytes: int,
               chunk_bytes: int = _CHUNK_BYTES) -> int:
    """Timesteps in one chunk: as many whole records of ``record_bytes`` as fit
    into ``chunk_bytes`` (one at least). In a set whose files hold ``per_file``
    timesteps each, a multiple of them when that many fit, else the largest
    divisor of them that does, so that chunk boundaries fall on file boundaries."""
    n_timesteps = max(int(n_timesteps), 1)
    fit = max(1, int(chunk_bytes) // max(int(record_bytes), 1))
    if per_file <= 0 or n_timesteps <= per_file:  # one file
        return min(fit, n_timesteps)
    if fit >= per_file:
        return min(per_file * (fit // per_file), n_timesteps)
    return max(d for d in _divisors(per_file) if d <= fit)


def _to_zarr_options(zarr_format: Optional[int]) -> dict[str, Any]:
    import xarray as xr

    if zarr_format not in (None, 2, 3):
        raise ValueError(f"zarr_format must be 2 or 3, not {zarr_format!r}")
    if "zarr_format" not in inspect.signature(xr.Dataset.to_zarr).parameters:
        if zarr_format == 3:
            raise ValueError("this xarray writes Zarr format 2 only; zarr_format=3 needs a newer one")
        return {}  # xarray and zarr of before format 3, which write format 2
    return {"zarr_format": zarr_format}


def _is_store(path: str) -> bool:
    return os.path.isdir(path) and any(
        os.path.isfile(os.path.join(path, name)) for name in (".zgroup", ".zmetadata", "zarr.json"))


def _local_target(src: str | os.PathLike[str], dst: str | os.PathLike[str],
                  storage_options: Optional[dict[str, Any]]) -> str:
    """The path of a local target; a folder there that is no Zarr store is refused."""
    from ..binding._paths import target_file
    from ..binding.remote import is_url

    from_url = is_url(os.fsdecode(os.fspath(src)))
    if storage_options and not from_url:
        raise ValueError("storage_options go with a URL (s3://..., https://...), not a local file name")
    dst_path = os.path.normpath(target_file(dst)[0] if from_url else export_paths(src, dst)[1])
    if os.path.lexists(dst_path) and not _is_store(dst_path):
        raise ValueError(f"{dst_path!r} exists and is not a Zarr store; not replacing it")
    return dst_path


def _refuse_remote_non_store(out: Output) -> None:
    """An object, or objects, under the target that are no Zarr store stay."""
    remote = out.remote
    assert remote is not None
    try:
        if not remote.fs.exists(remote.target) or any(
                remote.fs.exists(f"{remote.target}/{name}") for name in (".zgroup", ".zmetadata", "zarr.json")):
            return
    except Exception as err:
        raise remote.failure(err, "writing") from None
    out.discard()
    raise ValueError(f"{remote.shown!r} exists and is not a Zarr store; not replacing it")


def _item_dataset(key: tuple[str, int, int], layers: bool) -> Any:
    """The lazily loaded items of the set, as the export lays them out."""
    import xarray as xr

    opener = Opener(key)
    items = item_variables(opener(), opener, mask_missing=False, layered=layers)
    return xr.Dataset({name: var for name, (_, var) in items.items()})


def _write_block(key: tuple[str, int, int], layers: bool, store: Any, t0: int, t1: int,
                 options: dict[str, Any]) -> int:
    """Read timesteps t0..t1 of every item and write them as that region of the
    store (a path, or a remote.Target: a URL with its storage options, which
    its repr in a worker's log leaves out), whose chunks they fill whole;
    returns the number of timesteps."""
    block = _item_dataset(key, layers).isel(time=slice(t0, t1))
    if not isinstance(store, str):
        options = dict(options, storage_options=store.options)
        store = store.url
    # no consolidated metadata: it was written with the layout and stays as it is
    block.to_zarr(store, region={"time": slice(t0, t1)}, consolidated=False, **options)
    return t1 - t0


@keyword_only(2, "progress")
def convert_to_zarr(src: str | os.PathLike[str], dst: str | os.PathLike[str], *, progress: bool | None = None,
                    layers: bool = True, time_chunk_size: Optional[int] = None,
                    chunk_bytes: int = _CHUNK_BYTES, client: Any = None,
                    zarr_format: Optional[int] = 2, storage_options: Optional[dict[str, Any]] = None,
                    target_options: Optional[dict[str, Any]] = None) -> str:
    """Write the result set ``src`` (the base file of a set) as the Zarr store
    (a folder) ``dst``, replacing a store there; returns ``dst``.

    The store has the layout of :func:`~pynexolt.netcdf_export.convert_to_netcdf`:
    items as float32 with the missing marker as ``_FillValue`` (NaN when
    read), 3-D items over (time, layer, element) with ``layers``, else over
    (time, cell). Items are chunked along time only, ``time_chunk_size``
    timesteps a chunk; by default as many as fit into ``chunk_bytes`` (32 MiB)
    of the largest item, aligned with the files of a set (see :func:`time_chunk`).

    ``client``, a ``dask.distributed`` Client, has its workers read and write
    the blocks of timesteps in parallel; each opens the set itself, so the
    workers must see the files and the store at the same paths.
    ``zarr_format`` 2 (the default, which every Zarr reader opens, with
    consolidated metadata) or 3. A tqdm progress bar counts the timesteps
    written unless ``progress`` is false. The store is written under a hidden
    name and swapped in when complete: a failed or interrupted conversion
    leaves no partial ``dst`` behind, and an earlier store there as it was.

    ``src`` and ``dst`` may be URLs (``s3://bucket/runs/run.emb``,
    ``s3://bucket/runs/run.zarr``): ``storage_options`` go to the filesystem
    of either (``target_options``, when given, to the target's). A store on
    object storage is written under a hidden key beside ``dst`` and copied
    there on the server once complete, the Zarr metadata last, so that no
    store under ``dst`` opens as complete before it is; workers of ``client``
    open a source and write a target by URL with the same options.
    """
    check_layers(layers)
    if time_chunk_size is not None and (isinstance(time_chunk_size, bool) or
                                        not isinstance(time_chunk_size, (int, np.integer)) or
                                        time_chunk_size < 1):
        raise ValueError(f"time_chunk_size must be a positive number of timesteps, not {time_chunk_size!r}")
    if isinstance(chunk_bytes, bool) or not isinstance(chunk_bytes, (int, np.integer)) or chunk_bytes < 1:
        raise ValueError(f"chunk_bytes must be a positive number of bytes, not {chunk_bytes!r}")
    from ..binding.remote import Target, is_url

    dst_path = os.fsdecode(os.fspath(dst)).rstrip("/")
    remote = is_url(dst_path)
    if remote:
        target_options = dict(storage_options or {}) if target_options is None else dict(target_options)
    else:
        if target_options:
            raise ValueError("target_options go with a URL target (s3://..., https://...), not a local folder")
        dst_path = _local_target(src, dst, storage_options)
    key = source_key(src, storage_options)
    _zarr()
    options = _to_zarr_options(zarr_format)

    from ..binding._progress import progress_bar

    opener = Opener(key)
    rf = opener()
    name = os.path.basename(dst_path)
    try:
        with Output(dst_path, "folder", target_options if remote else None) as out:
            if remote:
                _refuse_remote_non_store(out)
                dst_path = out.name  # shown without user or password
            tmp = out.path
            # each worker writes its chunks with the target's options
            store: Any = Target(tmp, target_options) if remote else tmp
            items, ds = export_dataset(rf, opener, bool(layers), dst_path)
            n_t = rf.n_timesteps
            record = max((4 * int(np.prod(v.shape[1:], dtype=np.int64)) for _, v in items.values()), default=4)
            k = int(time_chunk_size or time_chunk(n_t, rf.header.n_timesteps_base, record, int(chunk_bytes)))
            k = max(1, min(k, n_t))
            # The layout: every variable but the items is written now; the items'
            # dask stand-ins fix their chunks, and are never computed.
            layout = ds.assign({n: ds[n].chunk({"time": k}) for n in items})
            layout.to_zarr(tmp, mode="w", compute=False, consolidated=True,
                           **(dict(options, storage_options=target_options) if remote else options))
            blocks = [(t0, min(t0 + k, n_t)) for t0 in range(0, n_t, k)] if items else []
            with progress_bar(total=n_t if blocks else 0, unit="step", desc=f"converting to {name}",
                              progress=progress) as bar:
                if client is None:
                    for t0, t1 in blocks:
                        bar.update(_write_block(key, bool(layers), store, t0, t1, options))
                else:
                    _write_on_cluster(client, key, bool(layers), store, blocks, options, bar)
    finally:
        opener.close()
    return dst_path


def _write_on_cluster(client: Any, key: tuple[str, int, int], layers: bool, store: Any,
                      blocks: list[tuple[int, int]], options: dict[str, Any], bar: Any) -> None:
    from distributed import as_completed, wait  # the client's own package

    futures = [client.submit(_write_block, key, layers, store, t0, t1, options, pure=False)
               for t0, t1 in blocks]
    try:
        for future in as_completed(futures):
            bar.update(future.result())
    except Exception:
        # A block failed: let the others finish (a worker cannot be stopped in
        # the middle of a write), so none writes into the store once it is removed.
        wait(futures)
        raise
    except BaseException:
        client.cancel(futures)
        raise
