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

from ..io.dataset import EXTENSIONS, ItemArray, LayeredItemArray, Opener, build_dataset, file_stamp, variable_name  # noqa: E402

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
                 mask_missing: bool = True, layers: bool = False) -> xr.Dataset:
    """The result set ``filename_or_obj`` as a lazily loaded Dataset (see the module).
    ``layers=True`` gives 3-D items over (time, layer, element)."""
    if not isinstance(layers, (bool, np.bool_)):
        raise TypeError(f"layers must be True or False, not {layers!r}")
    path = os.path.abspath(_path(filename_or_obj))
    try:
        key = file_stamp(path)
    except FileNotFoundError:
        raise FileNotFoundError(f"no such result file: {path!r}") from None
    opener = Opener(key)
    ds = build_dataset(opener(), opener, mask_missing, drop_variables, bool(layers))
    ds.set_close(opener.close)
    return ds


class PynexoltBackendEntrypoint(BackendEntrypoint):
    """xarray engine ``pynexolt``: binary result files and file sets (.emb,
    .restart, .decoupled). ``mask_missing=True`` (the default) turns the
    missing marker into NaN; ``layers=True`` lays 3-D items out over
    (time, layer, element) instead of (time, cell)."""

    description = "Result files of the layered unstructured-mesh model, through pynexolt"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "mask_missing", "layers")

    def open_dataset(self, filename_or_obj: Any, *, drop_variables: Iterable[str] | None = None,
                     mask_missing: bool = True, layers: bool = False) -> xr.Dataset:
        """The set as :func:`open_dataset` opens it; xarray calls this for ``engine="pynexolt"``."""
        return open_dataset(filename_or_obj, drop_variables=drop_variables,
                            mask_missing=mask_missing, layers=layers)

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
