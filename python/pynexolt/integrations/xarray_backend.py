"""An xarray backend: result files and file sets as lazily loaded Datasets.

``xr.open_dataset("run.emb", engine="pynexolt")`` gives one variable per item
over (time, cell) for 3-D items, (time, element) for 2-D items and
(time, <item>_value) for any other length; with ``layers=True`` 3-D items
are over (time, layer, element) instead. Nothing is read until values are
asked for; each request is served by the library read that touches the least
data (whole records, a range of consecutive cells or elements of each record,
one layer, or per-cell / per-column time series), so dask chunks along the
cells read only their own cells. The
horizontal mesh is described by UGRID conventions, so ``ds.to_netcdf(...)``
writes a file that mesh-aware tools open as a mesh.

The Dataset pickles as the file's path: every process (a dask worker, say)
opens its own handle, shared by its threads, on first use.

New records of a set that a model is writing: a Dataset shows the set as it
was when it was opened. Open it again to see the records written since (in
the loop of :meth:`~pynexolt.ResultFile.follow`, say); the handle the process kept
from the first opening is refreshed (:meth:`~pynexolt.ResultFile.refresh`), not
reopened, and the earlier Dataset keeps reading as it was::

    for t in rf.follow():
        ds = xr.open_dataset("run.emb", engine="pynexolt")  # ds.time now ends at rf.times[t]
"""
from __future__ import annotations

import os
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

import numpy as np

from ..binding._optional import require

if TYPE_CHECKING:
    import xarray as xr
else:
    xr = require("xarray", "xarray", "the xarray backend")
from xarray.backends import BackendEntrypoint  # noqa: E402

from ..binding.remote import is_url, local_path, shown_url  # noqa: E402
from ..io.dataset import (  # noqa: E402
    EXTENSIONS,
    ItemArray,
    LayeredItemArray,
    Opener,
    build_dataset,
    file_stamp,
    url_stamp,
    variable_name,
)

__all__ = ["PynexoltBackendEntrypoint", "ItemArray", "LayeredItemArray", "EXTENSIONS", "open_dataset",
           "variable_name"]


def _path(filename_or_obj: Any) -> str:
    try:
        name = os.fspath(filename_or_obj)
    except TypeError:
        raise TypeError("the pynexolt engine opens result files by path, not "
                        f"{type(filename_or_obj).__name__} objects") from None
    return os.fsdecode(name) if isinstance(name, bytes) else name


def open_dataset(filename_or_obj: Any, *, drop_variables: Iterable[str] | None = None,
                 mask_missing: bool = True, layers: bool = False,
                 storage_options: dict[str, Any] | None = None) -> xr.Dataset:
    """The result set ``filename_or_obj`` as a lazily loaded Dataset (see the module).
    ``layers=True`` gives 3-D items over (time, layer, element). A URL of any
    fsspec protocol (``s3://...``, ``https://...``) is read in place, with
    ``storage_options`` for its filesystem (see :func:`pynexolt.open`)."""
    if not isinstance(layers, (bool, np.bool_)):
        raise TypeError(f"layers must be True or False, not {layers!r}")
    name = _path(filename_or_obj)
    if is_url(name):
        try:
            key: tuple[Any, ...] = url_stamp(name, storage_options)
        except FileNotFoundError:
            raise FileNotFoundError(f"no such result file: {shown_url(name)!r}") from None
    else:
        if storage_options:
            raise ValueError("storage_options go with a URL (s3://..., https://...), not a local file name")
        path = os.path.abspath(local_path(name))
        try:
            key = file_stamp(path)
        except FileNotFoundError:
            raise FileNotFoundError(f"no such result file: {path!r}") from None
    opener = Opener(key)
    ds = build_dataset(opener(fresh=True), opener, mask_missing, drop_variables, bool(layers))
    ds.set_close(opener.close)
    return ds


class PynexoltBackendEntrypoint(BackendEntrypoint):
    """xarray engine ``pynexolt``: binary result files and file sets (.emb,
    .restart, .decoupled). ``mask_missing=True`` (the default) turns the
    missing marker into NaN; ``layers=True`` lays 3-D items out over
    (time, layer, element) instead of (time, cell)."""

    description = "Result files of the layered unstructured-mesh model, through pynexolt"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "mask_missing", "layers", "storage_options")

    def open_dataset(self, filename_or_obj: Any, *, drop_variables: Iterable[str] | None = None,
                     mask_missing: bool = True, layers: bool = False,
                     storage_options: dict[str, Any] | None = None) -> xr.Dataset:
        """The set as :func:`open_dataset` opens it; xarray calls this for ``engine="pynexolt"``."""
        return open_dataset(filename_or_obj, drop_variables=drop_variables,
                            mask_missing=mask_missing, layers=layers, storage_options=storage_options)

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        """True for a name with an extension of :data:`EXTENSIONS` (any letter case)."""
        try:
            name = _path(filename_or_obj)
        except TypeError:
            return False
        return os.path.splitext(name)[1].lower() in EXTENSIONS


_MOVED = {"item_variables", "DerivedArray"}  # to pynexolt.io.dataset, with the Dataset they build


def __getattr__(name: str) -> Any:
    if name in _MOVED:
        import warnings

        from ..io import dataset

        warnings.warn(f"pynexolt.xarray_backend.{name} is now pynexolt.io.dataset.{name}", DeprecationWarning,
                      stacklevel=2)
        return getattr(dataset, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


from . import xarray_accessor  # noqa: E402,F401  (the ds.nexolt accessor comes with the engine)
