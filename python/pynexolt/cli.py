"""The ``pynexolt`` command: info, dump, plot, convert and demo."""
from __future__ import annotations

import argparse
import csv
import io
import os
import sys
from typing import Any, Optional, Sequence

import numpy as np

from . import __version__
from .errors import NexoltError
from .results import ResultFile, open as open_result

__all__ = ["main", "describe"]


def describe(rf: ResultFile) -> str:
    """A readable summary of a result file: header, times, mesh, layers and items."""
    m, lay = rf.mesh, rf.layers
    lines = [f"File:        {rf.path}"]
    lines.append(f"Projection:  {rf.projection}")
    if rf.n_timesteps:
        base = rf.header.n_timesteps_base
        extra = f" (file set; {base} per file)" if base and base < rf.n_timesteps else ""
        lines.append(f"Times:       {rf.times[0]} .. {rf.times[-1]}, {rf.n_timesteps} timesteps "
                     f"every {rf.timestep:g} s{extra}")
    else:
        lines.append(f"Times:       no timesteps (start {rf.start_time})")
    kinds = np.bincount(m.element_node_count, minlength=5) if m.n_elements else np.zeros(5, int)
    names = {3: "triangles", 4: "quadrilaterals"}
    shapes = ", ".join(f"{n} {names.get(k, f'{k}-gons')}" for k, n in enumerate(kinds) if n)
    lines.append(f"Mesh:        {m.n_elements} elements ({shapes or 'none'}), {m.n_nodes} nodes, "
                 f"{m.n_faces} faces")
    if m.n_nodes:
        x0, x1, y0, y1 = m.bounds
        lines.append(f"Extent:      x {x0:.1f} .. {x1:.1f}, y {y0:.1f} .. {y1:.1f}")
    if m.n_boundaries:
        codes = ", ".join(f"{c} ({n} faces)" for c, n in zip(m.boundary_code, m.boundary_face_count))
        lines.append(f"Boundaries:  {m.n_boundaries} open: {codes}")
    else:
        lines.append("Boundaries:  no open boundary")
    if lay.n_layers:
        dz = " ".join(f"{v:g}" for v in lay.dz)
        lines.append(f"Layers:      {lay.n_layers} layers, {lay.n_cells} cells; dz (bottom first) {dz}; "
                     f"top depth {lay.top_depth:g}")
        lines.append(f"Bathymetry:  {lay.bathymetry.min():.2f} .. {lay.bathymetry.max():.2f}")
    lines.append(f"Items:       {len(rf.items)}")
    width = max([len(i.name) for i in rf.items] + [4])
    for it in rf.items:
        lines.append(f"  {it.index:3d}  {it.name:<{width}}  {it.length:9d}  {it.kind}")
    return "\n".join(lines)


# --- argument parsing helpers
def _item(text: str) -> Any:
    return int(text) if text.lstrip("-").isdigit() else text


def _timestep(text: str) -> Any:
    return int(text) if text.lstrip("-").isdigit() else text


def _layer(text: str) -> Any:
    return int(text) if text.lstrip("-").isdigit() else text


def _element(rf: ResultFile, args: argparse.Namespace) -> Optional[int]:
    if args.element is not None:
        return args.element
    if args.at is not None:
        e = rf.nearest(args.at[0], args.at[1])
        print(f"point ({args.at[0]:g}, {args.at[1]:g}) -> element {e}", file=sys.stderr)
        return e
    return None


def _write_csv(header: Sequence[str], columns: Sequence[Any], output: Optional[str]) -> None:
    handle = open(output, "w", newline="") if output else io.TextIOWrapper(sys.stdout.buffer, newline="",
                                                                        write_through=True)
    try:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(header)
        cols = [np.asarray(c) for c in columns]
        fmt = [(lambda v: str(v)) if c.dtype.kind in "Mi" else (lambda v: "" if np.isnan(v) else repr(float(v)))
               for c in cols]
        for row in zip(*cols):
            writer.writerow([f(v) for f, v in zip(fmt, row)])
    finally:
        if output:
            handle.close()
        else:
            handle.detach()


# --- commands
def cmd_info(args: argparse.Namespace) -> int:
    with open_result(args.file) as rf:
        print(describe(rf))
    return 0


def cmd_dump(args: argparse.Namespace) -> int:
    with open_result(args.file, mask_missing=args.nan) as rf:
        it = rf.item(args.item)
        element = _element(rf, args)
        if element is not None:
            a, b = rf._range(args.start, args.stop)
            values = rf.timeseries(it, element, args.layer, a, b)
            _write_csv(["time", it.name], [rf.times[a:b], values], args.output)
        else:
            values = rf.layer(it, args.timestep, args.layer)
            m = rf.mesh
            _write_csv(["element", "x", "y", it.name],
                       [np.arange(m.n_elements), m.element_x, m.element_y, values], args.output)
    if args.output:
        print(args.output)
    return 0


def _figure(args: argparse.Namespace) -> Any:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=tuple(args.size), dpi=args.dpi, layout="constrained")
    return plt, fig, ax


def cmd_plot(args: argparse.Namespace) -> int:
    plt, fig, ax = _figure(args)
    from . import plot

    with open_result(args.file) as rf:
        if args.item is None:
            plot.plot_mesh(rf, ax)
        else:
            element = _element(rf, args)
            if element is not None:
                plot.plot_timeseries(rf, args.item, element, args.layer, args.start, args.stop, ax)
            elif args.section:
                xs, ys = np.array(args.section, dtype=float).reshape(-1, 2).T
                plot.plot_section(rf.section(xs, ys), ax=ax, item=args.item, t=args.timestep)
            else:
                plot.plot_layer(rf, args.item, args.timestep, args.layer, ax)
        fig.savefig(args.output, dpi=args.dpi)
    plt.close(fig)
    print(args.output)
    return 0


def _set_files(base: str) -> list[str]:
    """The files of the set named ``base`` that exist: base, base^1, base^2, ..."""
    stem, dot, ext = base.rpartition(".")
    files = [base] if os.path.exists(base) else []
    if not dot or not stem or stem.endswith(os.sep):
        return files
    k = 1
    while files and os.path.exists(f"{stem}^{k}.{ext}"):
        files.append(f"{stem}^{k}.{ext}")
        k += 1
    return files


def _refuse_overwriting_source(source: str, target: str) -> None:
    if not os.path.exists(target):
        return
    for name in _set_files(source):
        if os.path.samefile(name, target):
            what = "the source" if name == source else f"a file of the source set ({name!r})"
            raise ValueError(f"the target {target!r} is {what}; converting onto it would destroy it")


def convert(source: str, target: str, items: Optional[Sequence[Any]] = None, progress: bool = True) -> str:
    """Copy a result file (set) into a new file; the target's extension chooses
    the format (.emt or .emf text, .emb, or .nc for UGRID NetCDF). Returns the target name.
    A target that is the source, or one of its files, is refused before anything is written."""
    from tqdm import tqdm

    _refuse_overwriting_source(os.fspath(source), os.fspath(target))

    if str(target).lower().endswith(".nc"):
        if items:
            raise ValueError("--items is not supported for NetCDF output; every item is written")
        from .netcdf_export import convert_to_netcdf

        return str(convert_to_netcdf(source, target, progress=progress))
    with open_result(source) as rf:
        chosen = [rf.item(i) for i in items] if items else list(rf.items)
        if target.lower().endswith(".emf") and len({i.length for i in chosen}) > 1:
            raise ValueError("an EMF file needs items of one length (all 2-D or all 3-D); "
                             f"choose some with --items: {[(i.name, i.kind) for i in chosen]}")
        with rf.create_like(target, items=chosen) as w:
            for t in tqdm(range(rf.n_timesteps), desc=f"converting to {os.path.basename(target)}",
                          unit="step", disable=None if progress else True):
                w.write_record([rf.read(i, t) for i in chosen])
    return target


def cmd_convert(args: argparse.Namespace) -> int:
    items = [_item(s) for s in args.items.split(",")] if args.items else None
    print(convert(args.source, args.target, items))
    return 0


def cmd_demo(args: argparse.Namespace) -> int:
    from .demo import run_demo

    run_demo(args.out)
    return 0


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="pynexolt", description="Results of a 3-D hydrodynamic model "
                                "on an unstructured mesh: inspect, export, plot and convert them.")
    p.add_argument("--version", action="version", version=f"pynexolt {__version__}")
    sub = p.add_subparsers(dest="command", required=True)

    s = sub.add_parser("info", help="header, times, mesh, layers and items of a result file")
    s.add_argument("file")
    s.set_defaults(run=cmd_info)

    def where(s: argparse.ArgumentParser) -> None:
        s.add_argument("--item", type=_item, help="item name or number")
        g = s.add_mutually_exclusive_group()
        g.add_argument("--element", type=int, help="element of a time series")
        g.add_argument("--at", type=float, nargs=2, metavar=("X", "Y"), help="point of a time series")
        s.add_argument("--layer", type=_layer, default="surface", help="layer number, surface or bottom")
        s.add_argument("--timestep", type=_timestep, default=-1, help="timestep number or time (default last)")
        s.add_argument("--start", type=_timestep, help="first timestep of a series")
        s.add_argument("--stop", type=_timestep, help="end (exclusive) of a series")

    s = sub.add_parser("dump", help="a time series (--element/--at) or a layer as CSV")
    s.add_argument("file")
    where(s)
    s.add_argument("--nan", action="store_true", help="write cells without a value as empty fields")
    s.add_argument("-o", "--output", help="CSV file (default: standard output)")
    s.set_defaults(run=cmd_dump)

    s = sub.add_parser("plot", help="a PNG of the mesh, a layer, a time series or a section")
    s.add_argument("file")
    where(s)
    s.add_argument("--section", type=float, nargs="+", metavar="XY", help="section polyline x1 y1 x2 y2 ...")
    s.add_argument("-o", "--output", required=True, help="PNG file to write")
    s.add_argument("--size", type=float, nargs=2, default=(8.0, 5.0), metavar=("W", "H"), help="inches")
    s.add_argument("--dpi", type=int, default=100)
    s.set_defaults(run=cmd_plot)

    s = sub.add_parser("convert", help="copy a result file into EMT or EMF text, EMB, or UGRID NetCDF (.nc)")
    s.add_argument("source")
    s.add_argument("target")
    s.add_argument("--items", help="comma-separated item names or numbers (default all)")
    s.set_defaults(run=cmd_convert)

    s = sub.add_parser("demo", help="write a sample estuary run, read it back and plot it")
    s.add_argument("--out", default="demo-output", help="folder for the files (default ./demo-output)")
    s.set_defaults(run=cmd_demo)
    return p


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    if getattr(args, "section", None) and len(args.section) % 2:
        print("pynexolt: error: --section needs pairs of x and y", file=sys.stderr)
        return 2
    try:
        return int(args.run(args) or 0)
    except (NexoltError, KeyError, IndexError, ValueError, TypeError, OSError) as err:
        message = err.args[0] if isinstance(err, KeyError) and err.args else err
        print(f"pynexolt: error: {message}", file=sys.stderr)
        return 1


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
