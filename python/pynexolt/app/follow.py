"""``pynexolt follow``: one line per new record of a set a model is writing, and
with ``--plot`` a PNG of the series kept up to date."""
from __future__ import annotations

import argparse
import sys
from typing import Any, Optional

import numpy as np

from ..binding._optional import require
from ..binding._publish import Output
from ..core.results import ResultFile
from ..core.results import open as open_result
from ..core.units import item_unit

__all__ = ["cmd_follow", "add_follow_parser"]


def _value_text(value: float) -> str:
    # As stored: the float32's shortest exact text.
    return "no value" if np.isnan(value) else str(np.float32(value))


class _SeriesPlot:
    """The PNG of the series from the first timestep to the last one read, saved
    whole each time (through the package's publishing) so that a viewer never
    finds it half written."""

    def __init__(self, rf: ResultFile, args: argparse.Namespace, item: Any, element: int) -> None:
        matplotlib = require("matplotlib", "plot", "plotting")
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        from . import plot

        self._plot, self._plt = plot, plt
        self._rf, self._item, self._element, self._layer = rf, item, element, args.layer
        self._path, self._dpi = args.plot, args.dpi
        self._fig, self._ax = plt.subplots(figsize=tuple(args.size or (8.0, 5.0)), dpi=args.dpi,
                                           layout="constrained")

    def update(self) -> None:
        if not self._rf.n_timesteps:
            return
        self._ax.clear()
        self._plot.plot_timeseries(self._rf, self._item, self._element, self._layer, ax=self._ax)
        with Output(self._path) as out:
            self._fig.savefig(out.path, dpi=self._dpi)

    def close(self) -> None:
        self._plt.close(self._fig)


def cmd_follow(args: argparse.Namespace, element_of: Any) -> int:
    """Follow ``args.file``; ``element_of(rf, args)`` resolves --element or --at."""
    with open_result(args.file) as rf:
        it = rf.item(args.item)
        element = element_of(rf, args)
        unit = item_unit(it.name)
        follower = rf.follow(poll=args.poll, timeout=args.timeout)
        figure: Optional[_SeriesPlot] = _SeriesPlot(rf, args, it, element) if args.plot else None
        new = 0
        try:
            print(f"following {args.file} from its {rf.n_timesteps} timesteps: {it.name} at element {element}; "
                  "Ctrl-C ends", file=sys.stderr, flush=True)
            if figure:
                figure.update()
            for t in follower:
                value = rf.timeseries(it, element, args.layer, t, t + 1)[0]
                if figure and t == rf.n_timesteps - 1:  # once per batch, before its last line
                    figure.update()
                new += 1  # counted before its line: a Ctrl-C right after the line still counts it
                print(f"{rf.times[t]}  {_value_text(value)}{' ' + unit if unit else ''}", flush=True)
        except KeyboardInterrupt:
            print(f"stopped following {args.file} after {new} new records", file=sys.stderr)
            return 0
        finally:
            if figure:
                figure.close()
    print(f"no new record of {args.file} for {args.timeout:g} s: stopped after {new} new records",
          file=sys.stderr)
    return 0


def _seconds(text: str) -> float:
    value = float(text)
    if not 0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"{text!r} is no number of seconds")
    return value


def add_follow_parser(sub: Any, result_help: str, item: Any, layer: Any) -> argparse.ArgumentParser:
    s: argparse.ArgumentParser = sub.add_parser(
        "follow", help="print each new record of a set a model is writing (and keep a PNG of it)",
        description="Follow a result set while a model writes it: one line per record completed from now on "
        "(time, value, unit) of --item at --element or --at; --plot keeps a PNG of the series up to date. "
        "Ctrl-C ends it; so does --timeout seconds without a new record.")
    s.add_argument("file", help=result_help)
    s.add_argument("--item", type=item, required=True, help="item name or number")
    g = s.add_mutually_exclusive_group(required=True)
    g.add_argument("--element", type=int, help="element of the series")
    g.add_argument("--at", type=float, nargs=2, metavar=("X", "Y"), help="point of the series: the element "
                   "holding it")
    s.add_argument("--nearest", action="store_true",
                   help="with --at: use the nearest element when the point lies outside the mesh")
    s.add_argument("--layer", type=layer, default="surface",
                   help="layer number (0 at the bottom), surface (default) or bottom")
    s.add_argument("--plot", metavar="PNG", help="PNG of the series from the first timestep, rewritten whole "
                   "after each new record")
    s.add_argument("--size", type=float, nargs=2, metavar=("W", "H"), help="inches of the PNG (default 8 5)")
    s.add_argument("--dpi", type=int, default=100)
    s.add_argument("--poll", type=_seconds, default=1.0, help="seconds between looks at the set (default 1)")
    s.add_argument("--timeout", type=_seconds, help="stop after this many seconds without a new record "
                   "(default: never)")
    return s
