"""The formats pynexolt writes, one registry for all of them.

Each :class:`Exporter` names its extensions, the options it takes, a
description (the text ``pynexolt convert --help`` shows) and its writer. Every
writer has one signature, ``write(source, target, options)``: ``source`` is the
name of a result file (set) or an open :class:`~pynexolt.ResultFile`, ``target``
the name to write, ``options`` a mapping of the options it takes; it returns the
name written. Each publishes its output in one step (``_publish.Output``), so a
failure leaves no partial target. The command line's ``convert``, the
ResultFile methods (``to_vtk``, ``to_geopackage``) and the docs' list of formats
all read this registry.
"""
from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from typing import Any, Callable, Optional

from ..core.results import ResultFile
from ..core.results import open as open_result

__all__ = ["Exporter", "EXPORTERS", "exporter_for", "export"]


@dataclass(frozen=True)
class Exporter:
    """One output format: its name, extensions, options, description and writer."""

    name: str
    extensions: tuple[str, ...]
    options: tuple[str, ...]
    description: str
    write: Callable[[Any, Any, Mapping[str, Any]], str]
    folder: bool = False
    """The target is a folder: a name ending in a separator is the same target."""


@contextlib.contextmanager
def _opened(source: Any) -> Iterator[ResultFile]:
    """``source`` as an open ResultFile: itself, or the file it names, closed afterwards."""
    if isinstance(source, ResultFile):
        yield source
        return
    with open_result(source) as rf:
        yield rf


def _path(source: Any) -> Any:
    return source.path if isinstance(source, ResultFile) else source


def _native(source: Any, target: Any, options: Mapping[str, Any]) -> str:
    from ..binding._progress import progress_bar

    with _opened(source) as rf:
        items = options.get("items")
        chosen = [rf.item(i) for i in items] if items else list(rf.items)
        if os.fsdecode(os.fspath(target)).lower().endswith(".emf") and len({i.length for i in chosen}) > 1:
            raise ValueError("an EMF file needs items of one length (all 2-D or all 3-D); "
                             f"choose some with --items: {[(i.name, i.kind) for i in chosen]}")
        with rf.create_like(target, items=chosen) as w:
            for t in progress_bar(range(rf.n_timesteps), desc=f"converting to {os.path.basename(target)}",
                                  unit="step", progress=options.get("progress"),
                                  leave=True):
                # the stored marker, not NaN: dry cells stay dry in the copy
                w.write_record([rf.read(i, t, mask_missing=False) for i in chosen])
    return target


def _netcdf(source: Any, target: Any, options: Mapping[str, Any]) -> str:
    from .netcdf_export import convert_to_netcdf

    return str(convert_to_netcdf(_path(source), target, **options))


def _zarr(source: Any, target: Any, options: Mapping[str, Any]) -> str:
    from .zarr_export import convert_to_zarr

    return convert_to_zarr(_path(source), target, **options)


def _vtk(source: Any, target: Any, options: Mapping[str, Any]) -> str:
    from .vtk_export import write_vtk

    with _opened(source) as rf:
        return write_vtk(rf, target, **options)


def _geopackage(source: Any, target: Any, options: Mapping[str, Any]) -> str:
    from .gis import write_geopackage

    with _opened(source) as rf:
        return write_geopackage(rf, target, options.get("items"), options.get("t", -1),
                                options.get("layer", "surface"))


_LIST = [
    Exporter("emb", (".emb",), ("items", "progress"), "binary, values exact", _native),
    Exporter("text", (".emt", ".emf"), ("items", "progress"),
             "text for other tools, values rounded (EMT 4 significant digits, EMF 2 decimals);\n"
             "pynexolt cannot read them back", _native),
    Exporter("netcdf", (".nc",), ("progress", "layers", "layer", "storage_options"),
             "CF/UGRID NetCDF for xarray, xugrid, QGIS and other tools (read it with\n"
             "xarray.open_dataset); 3-D items over (time, layer, element), with --cells\n"
             "over (time, cell) as stored, or with --layer as one layer over (time, element)", _netcdf),
    Exporter("zarr", (".zarr",), ("progress", "layers", "client", "storage_options"),
             "a Zarr store (a folder) of the NetCDF layout, chunked along time into whole\n"
             "timesteps (read it with xarray.open_zarr); --cells as for .nc", _zarr, folder=True),
    Exporter("vtk", (".pvd",), ("items", "surface", "progress"),
             "VTK for ParaView: a collection of one .vtu per timestep in a folder beside it\n"
             "(the layered mesh as wedges and hexahedra; --surface for the 2-D mesh only)", _vtk),
    Exporter("gpkg", (".gpkg",), ("items", "t", "layer"),
             "GeoPackage for GIS: the elements as polygons with their number, area and\n"
             "bathymetry and the values of --item at --time and --layer, and the\n"
             "mesh's boundary as polygons with holes", _geopackage),
]
EXPORTERS: dict[str, Exporter] = {e.name: e for e in _LIST}
"""The exporters by name, in the order the help lists them."""


def exporter_for(target: str | os.PathLike[str]) -> Exporter:
    """The exporter of ``target``'s extension (any letter case); any other
    extension goes to the library's own writer, which names what it writes and
    refuses the rest."""
    name = os.fsdecode(os.fspath(target)).lower()
    for exporter in _LIST:
        if (os.path.normpath(name) if exporter.folder else name).endswith(exporter.extensions):
            return exporter
    return EXPORTERS["emb"]


def export(source: Any, target: str | os.PathLike[str], options: Optional[Mapping[str, Any]] = None, *,
           format: Optional[str] = None) -> str:
    """Write ``source`` (a result file's name or an open ResultFile) to ``target``
    in the format ``format`` names (default: the one of ``target``'s extension),
    with ``options`` (those the exporter takes); returns the name written."""
    exporter = EXPORTERS[format] if format is not None else exporter_for(target)
    options = dict(options or {})
    unknown = sorted(set(options) - set(exporter.options))
    if unknown:
        raise TypeError(f"the {exporter.name} exporter takes no option {', '.join(unknown)}; "
                        f"it takes {', '.join(exporter.options)}")
    return exporter.write(source, target, options)
