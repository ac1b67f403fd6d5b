"""The ``pynexolt`` command: info, dump, plot, follow, convert, stats, references and demo."""
from __future__ import annotations

import argparse
import contextlib
import io
import os
import signal
import sys
import threading
import time
import warnings
from collections.abc import Iterator, Sequence
from typing import Any, Optional

import numpy as np

from ..binding._deprecate import deprecated, keyword_only
from ..binding._optional import MissingExtra, require
from ..binding._paths import refuse_overwriting_source
from ..binding._publish import Output
from ..binding._version import __version__
from ..binding.errors import NexoltError
from ..core.results import READ_FORMATS, ResultFile
from ..core.results import open as open_result
from ..core.units import item_label
from ..io.exporters import EXPORTERS, export, exporter_for
from .follow import add_follow_parser, cmd_follow
from .output import describe, write_csv

__all__ = ["main", "describe"]


def _item(text: str) -> Any:
    return int(text) if text.lstrip("-").isdigit() else text


def _timestep(text: str) -> Any:
    return int(text) if text.lstrip("-").isdigit() else text


class _OldTimestep(argparse.Action):
    """``--timestep``, the older spelling of ``--time``: it still works for one release, with a note."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: Optional[str] = None) -> None:
        print("pynexolt: --timestep is deprecated and goes in the next release; use --time (-t): "
              "timestep means seconds between steps", file=sys.stderr)
        setattr(namespace, self.dest, values)


def _add_time(s: argparse.ArgumentParser, help: str) -> None:
    s.add_argument("-t", "--time", dest="timestep", type=_timestep, help=help)
    s.add_argument("--timestep", dest="timestep", type=_timestep, action=_OldTimestep, help=argparse.SUPPRESS)


def _layer(text: str) -> Any:
    return int(text) if text.lstrip("-").isdigit() else text


def _distance_to_mesh(rf: ResultFile, x: float, y: float) -> float:
    """Distance from a point outside the mesh to the mesh's boundary faces."""
    m = rf.mesh
    nodes = m.face_nodes[m.face_code != 0]
    ax, ay = m.node_x[nodes[:, 0]], m.node_y[nodes[:, 0]]
    dx, dy = m.node_x[nodes[:, 1]] - ax, m.node_y[nodes[:, 1]] - ay
    length2 = np.maximum(dx * dx + dy * dy, 1e-300)
    f = np.clip(((x - ax) * dx + (y - ay) * dy) / length2, 0.0, 1.0)
    return float(np.hypot(ax + f * dx - x, ay + f * dy - y).min())


def _element(rf: ResultFile, args: argparse.Namespace) -> Optional[int]:
    if args.element is not None:
        return args.element
    if args.at is None:
        return None
    x, y = args.at
    where = f"point ({x:.10g}, {y:.10g})"
    e = rf.locate(x, y)
    if e >= 0:
        print(f"{where} lies in element {e}", file=sys.stderr)
        return e
    nearest = rf.nearest(x, y)
    unit = "\u00b0" if rf.mesh.is_lonlat else " m"
    away = f"{_distance_to_mesh(rf, x, y):.6g}{unit} from the mesh; its nearest element is {nearest}"
    if not args.nearest:
        raise ValueError(f"{where} lies outside the mesh, {away} (give --nearest to use it)")
    print(f"{where} lies outside the mesh, {away}: using element {nearest}", file=sys.stderr)
    return nearest


def _open(args: argparse.Namespace, name: str, **kwargs: Any) -> ResultFile:
    """The result set ``name``; a URL with the --storage-options of the command."""
    from ..binding.remote import is_url

    options = getattr(args, "storage_options", None)
    if options is not None and is_url(name):
        kwargs["storage_options"] = options
    return open_result(name, **kwargs)


def _storage_options(text: str) -> dict[str, Any]:
    import json

    try:
        value = json.loads(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(f"not JSON: {err}") from None
    if not isinstance(value, dict):
        raise argparse.ArgumentTypeError("must be a JSON object, e.g. '{\"anon\": true}'")
    return value


def _stored(values: np.ndarray) -> np.ndarray:
    """Values read from a file back in the float32 they were stored as."""
    return values.astype(np.float32)


# --- commands
def cmd_info(args: argparse.Namespace) -> int:
    several = len(args.file) > 1  # a shell's run*.emb: each file under its name
    for k, name in enumerate(args.file):
        if several:
            print(("\n" if k else "") + f"== {name}")
        with _open(args, name) as rf:
            print(describe(rf))
    return 0


def cmd_dump(args: argparse.Namespace) -> int:
    with _open(args, args.file, mask_missing=not args.marker) as rf:
        it = rf.item(args.item)
        element = _element(rf, args)
        if element is not None:
            a, b = rf.resolve_range(args.start, args.stop)
            values = rf.timeseries(it, element, _given(args.layer, "surface"), a, b)
            write_csv(["time (UTC)", item_label(it.name)], [rf.times[a:b], _stored(values)], args.output)
        else:
            values = rf.layer(it, _given(args.timestep, -1), _given(args.layer, "surface"))
            m = rf.mesh
            x, y = ("longitude (\u00b0)", "latitude (\u00b0)") if m.is_lonlat else ("x (m)", "y (m)")
            write_csv(["element", x, y, item_label(it.name)],
                       [np.arange(m.n_elements), m.element_x, m.element_y, _stored(values)], args.output)
    if args.output:
        print(args.output)
    return 0


def _given(value: Any, default: Any) -> Any:
    return default if value is None else value


def _figure(size: Sequence[float], dpi: int) -> Any:
    matplotlib = require("matplotlib", "plot", "plotting")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=tuple(size), dpi=dpi, layout="constrained")
    return plt, fig, ax


def cmd_plot(args: argparse.Namespace) -> int:
    with _open(args, args.file) as rf:
        element = _element(rf, args) if args.item is not None else None
        is_map = element is None and not args.section
        from . import plot  # after the checks above: a refusal needs no matplotlib

        size = args.size or (plot.map_size(rf, colorbar=args.item is not None) if is_map else (8.0, 5.0))
        plt, fig, ax = _figure(size, args.dpi)
        try:
            if args.item is None:
                plot.plot_mesh(rf, ax)
            elif element is not None:
                plot.plot_timeseries(rf, args.item, element, _given(args.layer, "surface"), args.start,
                                     args.stop, ax)
            elif args.section:
                xs, ys = np.array(args.section, dtype=float).reshape(-1, 2).T
                plot.plot_section(rf.section(xs, ys), ax=ax, item=args.item, t=_given(args.timestep, -1))
            else:
                plot.plot_layer(rf, args.item, _given(args.timestep, -1), _given(args.layer, "surface"), ax)
            with Output(args.output) as out:
                fig.savefig(out.path, dpi=args.dpi)
        finally:
            plt.close(fig)
    print(args.output)
    return 0


_CLUSTER_TARGETS = ("--scheduler and --workers (a dask cluster) go with a Zarr (.zarr) target and with stats; "
                    "other formats are written by this process")
_TEXT_ROUNDING = {".emt": "EMT text keeps 4 significant digits of each value",
                  ".emf": "EMF text keeps 2 decimals of each value"}


@keyword_only(3, "progress", "cells", "surface", "timestep", "layer")
def convert(source: str, target: str, items: Optional[Sequence[Any]] = None, *, progress: bool | None = None,
            layers: bool = True, surface: bool = False, t: Any = None, layer: Any = None,
            cells: Optional[bool] = None, timestep: Any = None, client: Any = None,
            storage_options: Optional[dict[str, Any]] = None) -> str:
    """Copy a result file (set) into a new file; the target's extension chooses
    the format (.emt or .emf text, .emb, .nc for UGRID NetCDF, .zarr for a Zarr
    store of the same layout, .pvd for ParaView, with ``surface`` the 2-D mesh
    only, or .gpkg for GIS: the elements with the values of ``items`` at
    timestep ``t`` (default the last) and ``layer`` (default the surface), and the
    boundary). Returns the target name. NetCDF and Zarr hold 3-D items over
    (time, layer, element), or over (time, cell) with ``layers=False``; a NetCDF target with
    ``layer`` holds that layer of 3-D items over (time, element).
    A target that is the source, or one of its files, is refused before anything is written.
    ``client``, a ``dask.distributed`` Client, has its workers write a Zarr target
    (:func:`pynexolt.zarr_export.convert_to_zarr`); other targets refuse it.
    ``storage_options`` go to the filesystem of a source or a Zarr target given
    by URL (``s3://bucket/runs/run.emb``, ``s3://bucket/runs/run.zarr``).
    ``cells`` (the inverse of ``layers``) and ``timestep`` (now ``t``) are deprecated."""
    if cells is not None:
        deprecated("convert(cells=...)", "convert(layers=not cells)", stacklevel=4)
        layers = not cells
    if timestep is not None:
        deprecated("convert(timestep=...)", "convert(t=...); timestep means seconds between steps",
                   stacklevel=4)
        t = timestep
    cells = not layers
    from ..binding.remote import is_url

    if isinstance(source, ResultFile):  # the set is open already: its path names the source
        source_name = source.path or ""
    else:
        source_name = os.fspath(source)
    exporter = exporter_for(target)
    if exporter.name != "zarr" and is_url(str(target)):
        raise ValueError(f"of the formats only Zarr (.zarr) is written to a URL, not {exporter.name} "
                         f"({str(target)!r})")
    if exporter.name not in ("zarr", "netcdf") and is_url(str(source_name)) and not isinstance(source, ResultFile):
        with open_result(source_name, storage_options=storage_options) as rf:
            return convert(rf, target, items, progress=progress, layers=layers, surface=surface, t=t,
                           layer=layer, client=client)
    refuse_overwriting_source(str(source_name), os.fspath(target))
    exporter = exporter_for(target)
    if client is not None and exporter.name != "zarr":
        raise ValueError(_CLUSTER_TARGETS)
    if exporter.name == "gpkg":
        if cells or surface:
            raise ValueError("--cells and --surface have no meaning for a GeoPackage (.gpkg) target")
        return export(source, target,
                      {"items": items, "t": _given(t, -1), "layer": _given(layer, "surface")})
    netcdf, zarr = exporter.name == "netcdf", exporter.name == "zarr"
    if t is not None or (layer is not None and not netcdf):
        raise ValueError("--time and --layer choose the values of a GeoPackage (.gpkg) target, and "
                         "--layer one layer of 3-D items in a NetCDF (.nc) target; other formats hold every "
                         "timestep and layer")
    if layer is not None and cells:
        raise ValueError("--layer and --cells are two layouts of 3-D items in a NetCDF target; choose one")
    if cells and not (netcdf or zarr):
        raise ValueError("--cells chooses the layout of NetCDF (.nc) and Zarr (.zarr) output; other formats "
                         "always hold 3-D items by cell")
    if zarr:
        if items:
            raise ValueError("--items is not supported for Zarr output; every item is written")
        zarr_options = {"progress": progress, "layers": not cells, "client": client}
        if storage_options is not None:
            zarr_options["storage_options"] = storage_options
        return export(source, target, zarr_options)
    if exporter.name == "vtk":
        return export(source, target, {"items": items, "surface": surface, "progress": progress})
    if surface:
        raise ValueError("--surface goes with a .pvd target (VTK for ParaView)")
    rounding = _TEXT_ROUNDING.get(os.path.splitext(str(target))[1].lower())
    if rounding:
        warnings.warn(f"{rounding}; {str(target)!r} is for reading by other tools: pynexolt cannot open "
                      "it, so keep the source for that", UserWarning, stacklevel=2)
    if netcdf:
        if items:
            raise ValueError("--items is not supported for NetCDF output; every item is written")
        netcdf_options = {"progress": progress, "layers": not cells, "layer": layer}
        if storage_options is not None:
            netcdf_options["storage_options"] = storage_options
        return export(source, target, netcdf_options)
    return export(source, target, {"items": items, "progress": progress})


def _set_files(target: str, since: float) -> list[str]:
    """The target and the continuation files ('run^1.emb', ...) written after ``since``."""
    files, (root, ext) = [target], os.path.splitext(target)
    n = 1
    while os.path.isfile(f"{root}^{n}{ext}") and os.path.getmtime(f"{root}^{n}{ext}") >= since - 1:
        files.append(f"{root}^{n}{ext}")
        n += 1
    return files


def cmd_convert(args: argparse.Namespace) -> int:
    items = [_item(s) for s in args.items.split(",")] if args.items else None
    if args.item is not None:
        if not args.target.lower().endswith(".gpkg"):
            raise ValueError("--item chooses the values of a GeoPackage (.gpkg) target; choose the items "
                             "of other formats with --items")
        items = [*(items or []), args.item]
    since = time.time()
    if _wants_cluster(args) and exporter_for(args.target).name != "zarr":
        raise ValueError(_CLUSTER_TARGETS)  # before a cluster is started
    with warnings.catch_warnings(record=True) as caught, _cluster(args) as client:
        warnings.simplefilter("always", UserWarning)
        target = convert(args.source, args.target, items, layers=not args.cells, surface=args.surface,
                         t=args.timestep, layer=args.layer, client=client, storage_options=args.storage_options)
    for w in caught:
        print(f"pynexolt: warning: {w.message}", file=sys.stderr)
    from ..binding.remote import is_url

    for path in [target] if is_url(target) else _set_files(target, since):
        print(path)
    return 0


def cmd_stats(args: argparse.Namespace) -> int:
    items = [_item(s) for s in args.items.split(",")] if args.items else None
    with _open(args, args.source) as rf, _cluster(args) as client:
        print(rf.stats(args.target, items, args.how, start=args.start, stop=args.stop, client=client))
    return 0


def _wants_cluster(args: argparse.Namespace) -> bool:
    return args.scheduler is not None or args.workers is not None


@contextlib.contextmanager
def _cluster(args: argparse.Namespace) -> Iterator[Any]:
    """The dask.distributed Client of --scheduler (a running scheduler) or --workers
    (a cluster of that many processes on this machine, stopped afterwards); None without either."""
    if not _wants_cluster(args):
        yield None
        return
    distributed = require("distributed", "cluster", "running on a dask cluster (--scheduler, --workers)")
    if args.scheduler is not None:
        try:
            client = distributed.Client(args.scheduler, timeout="20s")
        except OSError as err:
            raise OSError(f"no dask scheduler answers at {args.scheduler!r}: {err}") from None
        with client:
            yield client
        return
    with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
        yield client


def _positive(text: str) -> int:
    n = int(text)
    if n < 1:
        raise argparse.ArgumentTypeError(f"a number of workers is 1 or more, not {n}")
    return n


def _cluster_options(s: argparse.ArgumentParser, what: str) -> None:
    g = s.add_mutually_exclusive_group()
    g.add_argument("--scheduler", metavar="ADDRESS", help=f"{what} on the workers of a running dask.distributed "
                   "scheduler (tcp://host:8786); they read the source themselves, so they must see its files "
                   "at the same path")
    g.add_argument("--workers", type=_positive, metavar="N", help=f"{what} on a dask cluster of N processes on "
                   "this machine, started for the command")


def cmd_references(args: argparse.Namespace) -> int:
    from ..binding.remote import is_url
    from ..io.zarr_references import references

    options = args.storage_options if is_url(args.source) else None
    if args.storage_options is not None and options is None:
        raise ValueError("--storage-options go with a URL source (s3://..., https://...), not a local file")
    print(references(args.source, args.target, url=args.url, storage_options=options))
    return 0


def cmd_demo(args: argparse.Namespace) -> int:
    from .demo import run_demo

    run_demo(args.out)
    return 0


def _formats() -> str:
    reads = "\n".join(f"  {ext:<11} {what}" for ext, what in READ_FORMATS.items())
    writes = "\n".join(f"  {', '.join(e.extensions):<11} " + e.description.replace("\n", "\n" + " " * 14)
                       for e in EXPORTERS.values())
    return f"""formats read (the extension tells the format, in any letter case):
{reads}
  a set of files continues the base file in run^1.emb, run^2.emb, ...; name the base file

formats written by convert:
{writes}
"""


_RESULT = ("result file: the base file of a set (.emb, .restart, .decoupled, ...), or its URL (s3://..., "
           "gs://..., https://..., any fsspec protocol; needs pynexolt[cloud])")


def _url_options(s: argparse.ArgumentParser) -> None:
    s.add_argument("--storage-options", type=_storage_options, metavar="JSON",
                   help="options of the URL's filesystem as a JSON object (fsspec storage_options: "
                   "endpoint_url, anon, ...); credentials otherwise come from the protocol's standard "
                   "environment (AWS_* and AWS_ENDPOINT_URL for S3)")


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="pynexolt", description="Results of a 3-D hydrodynamic model "
                                "on an unstructured mesh: inspect, export, plot and convert them.",
                                epilog=_formats(), formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--version", action="version", version=f"pynexolt {__version__}")
    sub = p.add_subparsers(dest="command", required=True)

    s = sub.add_parser("info", help="header, times, mesh, layers and items of result files")
    s.add_argument("file", nargs="+", help=_RESULT + "; several are described one after the other")
    _url_options(s)
    s.set_defaults(run=cmd_info, parser=s)

    def where(s: argparse.ArgumentParser, item_required: bool) -> None:
        s.add_argument("--item", type=_item, required=item_required, help="item name or number")
        g = s.add_mutually_exclusive_group()
        g.add_argument("--element", type=int, help="element of a time series")
        g.add_argument("--at", type=float, nargs=2, metavar=("X", "Y"),
                       help="point of a time series: the element holding it")
        s.add_argument("--nearest", action="store_true",
                       help="with --at: use the nearest element when the point lies outside the mesh")
        s.add_argument("--layer", type=_layer, help="layer number (0 at the bottom), surface (default) or bottom")
        _add_time(s, "timestep number or time of a layer or section (default the last)")
        s.add_argument("--start", type=_timestep, help="first timestep of a time series")
        s.add_argument("--stop", type=_timestep, help="end (exclusive) of a time series")

    s = sub.add_parser("dump", help="a time series (--element/--at) or a layer as CSV",
                       description="Write a time series (--element or --at) or one layer of an item at a "
                       "timestep as CSV. Values are written as stored (float32, shortest exact text); cells "
                       "without a value are empty fields.")
    s.add_argument("file", help=_RESULT)
    where(s, item_required=True)
    s.add_argument("--marker", action="store_true",
                   help="write the stored missing marker (-1e-30) instead of empty fields")
    s.add_argument("--nan", action="store_true", help=argparse.SUPPRESS)  # empty fields: now the default
    s.add_argument("-o", "--output", help="CSV file (default: standard output)")
    _url_options(s)
    s.set_defaults(run=cmd_dump, parser=s)

    s = sub.add_parser("plot", help="a PNG of the mesh, a layer, a time series or a section",
                       description="Without --item: the mesh. With --item: a layer map at --time, a time "
                       "series with --element or --at, or a section with --section.")
    s.add_argument("file", help=_RESULT)
    where(s, item_required=False)
    s.add_argument("--section", type=float, nargs="+", metavar="XY", help="section polyline x1 y1 x2 y2 ...")
    s.add_argument("-o", "--output", required=True, help="PNG file to write")
    s.add_argument("--size", type=float, nargs=2, metavar=("W", "H"),
                   help="inches (default 8 wide; maps as high as the mesh's shape needs, other plots 5)")
    s.add_argument("--dpi", type=int, default=100)
    _url_options(s)
    s.set_defaults(run=cmd_plot, parser=s)

    s = add_follow_parser(sub, _RESULT, _item, _layer)
    s.set_defaults(run=lambda args: cmd_follow(args, _element), parser=s)

    s = sub.add_parser("convert", help="copy a result file into EMT or EMF text, EMB, UGRID NetCDF (.nc), "
                       "Zarr (.zarr), VTK for ParaView (.pvd) or a GeoPackage (.gpkg)",
                       epilog=_formats(), formatter_class=argparse.RawDescriptionHelpFormatter)
    s.add_argument("source", help=_RESULT)
    s.add_argument("target", help="file to write; its extension chooses the format (.emb, .emt, .emf, .nc, "
                   ".zarr, .pvd, .gpkg)")
    s.add_argument("--items", help="comma-separated item names or numbers (default all; for a .gpkg none)")
    s.add_argument("--cells", action="store_true",
                   help="NetCDF and Zarr: 3-D items over (time, cell) as stored, not over (time, layer, "
                   "element)")
    s.add_argument("--surface", action="store_true", help="with a .pvd target: the 2-D mesh only")
    s.add_argument("--item", type=_item, help="with a .gpkg target: item name or number of the values "
                   "(also --items for several)")
    _add_time(s, "with a .gpkg target: timestep number or time of the values (default the last)")
    s.add_argument("--layer", type=_layer, help="with a .gpkg target: layer of 3-D items, a number "
                   "(0 at the bottom), surface (default) or bottom; with a .nc target: write 3-D items "
                   "as that layer's values on the elements, for viewers that show no layered data "
                   "(QGIS 3.22)")
    _cluster_options(s, "with a .zarr target: write the blocks of timesteps")
    _url_options(s)
    s.set_defaults(run=cmd_convert, parser=s)

    s = sub.add_parser("stats", help="mean, min, max, std and percentiles per cell over a run",
                       description="Statistics of items per cell over the set (or [--start, --stop)), read "
                       "record by record, written as a result file of one timestep with items named "
                       "<item>_<statistic>. std is the population standard deviation; percentiles (p95) "
                       "are exact, from a second pass.")
    s.add_argument("source", help=_RESULT)
    s.add_argument("target", help="result file to write (.emb)")
    s.add_argument("--items", help="comma-separated item names or numbers (default all)")
    s.add_argument("--how", default="mean,min,max", help="comma-separated statistics: mean, min, max, "
                   "std, pNN (default mean,min,max)")
    s.add_argument("--start", type=_timestep, help="first timestep of the window")
    s.add_argument("--stop", type=_timestep, help="end (exclusive) of the window")
    _cluster_options(s, "read the records")
    _url_options(s)
    s.set_defaults(run=cmd_stats, parser=s)

    s = sub.add_parser("references", help="Zarr references of a set (kerchunk JSON): its files read as Zarr "
                       "in place", description="Write a Zarr reference description (kerchunk's JSON form) of a "
                       "binary result set: each chunk is one item at one timestep, the byte range of its float32 "
                       "record in the set's files, so that any Zarr reader reads the set in place: "
                       "xr.open_dataset('reference://', engine='zarr', backend_kwargs={'consolidated': False, "
                       "'storage_options': {'fo': 'refs.json', 'remote_protocol': 'file'}}). The references "
                       "describe the set as it is now: make them again when it has grown or changed.")
    s.add_argument("source", help="result file: the base file of a binary set (.emb, .restart, .decoupled), "
                   "or its URL")
    s.add_argument("target", help="JSON file to write")
    s.add_argument("--url", help="the name the references give the base file, for readers that fetch the "
                   "same files elsewhere (s3://bucket/runs/run.emb); default its absolute path, or the "
                   "source's URL")
    _url_options(s)
    s.set_defaults(run=cmd_references, parser=s)

    s = sub.add_parser("demo", help="write a sample estuary run, read it back and plot it")
    s.add_argument("--out", default="demo-output", help="folder for the files (default ./demo-output)")
    s.set_defaults(run=cmd_demo, parser=s)
    return p


def _check(args: argparse.Namespace) -> None:
    """Refuse options that have no meaning together, as argparse errors."""
    if args.command == "follow" and args.nearest and args.at is None:
        args.parser.error("--nearest goes with --at")
    if args.command not in ("dump", "plot"):
        return
    error = args.parser.error
    series = args.element is not None or args.at is not None
    section = getattr(args, "section", None)
    if args.item is None and (series or section or args.layer is not None or args.timestep is not None):
        error("--item is required with --element, --at, --section, --layer or --time "
              "(without them the mesh is drawn)")
    if series and args.timestep is not None:
        error("--time has no meaning for a time series (--element/--at); choose its range "
              "with --start and --stop")
    if not series and (args.start is not None or args.stop is not None):
        error("--start and --stop choose the range of a time series: give --element or --at")
    if args.nearest and args.at is None:
        error("--nearest goes with --at")
    if section:
        if series:
            error("--section draws a section, not a time series: leave out --element and --at")
        if args.layer is not None:
            error("--layer has no meaning for a section, which shows every layer")
        if len(section) % 2 or len(section) < 4:
            error("--section needs pairs of x and y, at least two points")


def _quiet_stdout() -> None:
    # The reader of our output went away (`| head`): send what is left to
    # /dev/null so that the interpreter's last flush does not fail again.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError, AttributeError, io.UnsupportedOperation):
        pass


class Terminated(BaseException):
    """SIGTERM (or SIGHUP) during a command: unwound as Ctrl-C is, so that no
    partial output is left."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _raise_terminated(signum: int, frame: Any) -> None:
    raise Terminated(signum)


def _unwind_on_termination() -> list[int]:
    """Have SIGTERM and SIGHUP unwind the command where nobody handles them; returns those."""
    if threading.current_thread() is not threading.main_thread():
        return []
    taken = []
    for sig in (signal.SIGTERM, getattr(signal, "SIGHUP", None)):
        if sig is not None and signal.getsignal(sig) is signal.SIG_DFL:
            signal.signal(sig, _raise_terminated)
            taken.append(sig)
    return taken


def _output_name(args: argparse.Namespace) -> Optional[str]:
    """The file or folder a command writes, as the user gave it."""
    for key in ("target", "output"):
        value = getattr(args, key, None)
        if value:
            return str(value)
    return None


def _interrupted(args: argparse.Namespace, err: BaseException) -> int:
    what = "interrupted" if isinstance(err, KeyboardInterrupt) else "terminated"
    name = _output_name(args)
    if getattr(err, "published", None):
        print(f"{what}; {name} was written whole", file=sys.stderr)
    elif name:
        print(f"{what}; nothing written to {name}", file=sys.stderr)
    else:
        print(what, file=sys.stderr)
    return 128 + (err.signum if isinstance(err, Terminated) else signal.SIGINT)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the ``pynexolt`` command with ``argv`` (default the process's arguments); returns the
    exit status."""
    args = _parser().parse_args(argv)
    _check(args)
    taken = _unwind_on_termination()
    try:
        code = int(args.run(args) or 0)
        sys.stdout.flush()
        return code
    except BrokenPipeError:
        _quiet_stdout()
        return 1
    except (KeyboardInterrupt, Terminated) as err:
        return _interrupted(args, err)
    except (NexoltError, KeyError, IndexError, ValueError, TypeError, OSError, MissingExtra) as err:
        message = err.args[0] if isinstance(err, KeyError) and err.args else err
        print(f"pynexolt: error: {message}", file=sys.stderr)
        return 1
    finally:
        for sig in taken:
            signal.signal(sig, signal.SIG_DFL)


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
