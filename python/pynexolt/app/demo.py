"""The demo tour: write the built-in estuary run, read it back, extract a time
series, a layer and a section, and plot them."""
from __future__ import annotations

import glob
import os
from typing import Optional

import numpy as np

from ..binding._optional import install_hint, require
from ..binding._publish import Output
from ..binding._version import __version__
from ..core.results import open as open_result
from .sample import LENGTH, ORIGIN, centre_line, write_sample

__all__ = ["run_demo"]



def run_demo(out: Optional[str] = None) -> list[str]:
    """Run the tour in folder ``out`` (default ./demo-output); returns the files written."""
    matplotlib = require("matplotlib", "plot", "the demo's plots")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from . import plot
    from .output import describe, write_csv

    folder = os.path.abspath(out or "demo-output")
    os.makedirs(folder, exist_ok=True)
    written: list[str] = []
    print(f"pynexolt {__version__} demo, writing into {folder}")

    base = os.path.join(folder, "estuary.emb")
    for old in glob.glob(os.path.join(folder, "estuary^*.emb")):
        os.remove(old)  # a set from an earlier run must not continue this one
    write_sample(base)
    run_files = [base] + sorted(glob.glob(os.path.join(folder, "estuary^*.emb")),
                                key=lambda p: int(p.rsplit("^", 1)[1].split(".")[0]))
    written += run_files
    print(f"\nSample run: {len(run_files)} files of a set ({', '.join(os.path.basename(p) for p in run_files)})\n")

    with open_result(base) as rf:
        print(describe(rf))

        # a station mid-estuary: time series of water level and salinity
        # (whole metres, so that the point printed is the point asked about)
        sx, sy = round(ORIGIN[0] + 0.6 * LENGTH), round(ORIGIN[1] + float(centre_line(np.array(0.6 * LENGTH))))
        station = rf.nearest(sx, sy)
        eta = rf.timeseries("water_level", station)
        surface = rf.timeseries("salinity", station, "surface")
        bottom = rf.timeseries("salinity", station, "bottom")
        print(f"\nStation ({sx}, {sy}) lies in element {station}:")
        print(f"  water level {eta.min():.2f} .. {eta.max():.2f} m; salinity surface "
              f"{surface.min():.1f} .. {surface.max():.1f}, bottom {bottom.min():.1f} .. {bottom.max():.1f}")
        csv_path = os.path.join(folder, "station.csv")
        write_csv(["time (UTC)", "water_level (m)", "salinity_surface (PSU)", "salinity_bottom (PSU)"],
                   [rf.times] + [v.astype(np.float32) for v in (eta, surface, bottom)], csv_path)
        written.append(csv_path)

        fig, axes = plt.subplots(2, 1, figsize=(9, 6), sharex=True, layout="constrained")
        plot.plot_timeseries(rf, "water_level", station, ax=axes[0], title=f"Station at element {station}")
        plot.plot_timeseries(rf, "salinity", station, "surface", ax=axes[1])
        plot.plot_timeseries(rf, "salinity", station, "bottom", ax=axes[1])
        written.append(_save(plt, fig, folder, "station_timeseries.png"))

        # the mesh, and the surface salinity at high water at the mouth
        fig, ax = plt.subplots(figsize=plot.map_size(rf, 10, colorbar=False), layout="constrained")
        plot.plot_mesh(rf, ax, stations={f"station (element {station})": (sx, sy)})
        written.append(_save(plt, fig, folder, "mesh.png"))

        t = int(np.argmax(rf.timeseries("water_level", rf.n_elements - 1)))
        layer = rf.layer("salinity", t, "surface")
        print(f"\nSurface salinity at {rf.times[t]}: {np.nanmin(layer):.1f} .. {np.nanmax(layer):.1f}")
        fig, axes = plt.subplots(2, 1, figsize=plot.map_size(rf, 10, rows=2), layout="constrained")
        plot.plot_layer(rf, "salinity", t, "surface", axes[0], cmap="viridis", vmin=0, vmax=32)
        plot.plot_layer(rf, "salinity", t, "bottom", axes[1], cmap="viridis", vmin=0, vmax=32)
        written.append(_save(plt, fig, folder, "salinity_layers.png"))

        # the depth-averaged salinity, the top cell following the water level
        mean = rf.depth_average("salinity", t, eta="water_level")
        print(f"Depth-averaged salinity: {np.nanmin(mean):.1f} .. {np.nanmax(mean):.1f}")
        fig, ax = plt.subplots(figsize=plot.map_size(rf, 10), layout="constrained")
        plot.plot_field(rf, mean, ax, label="salinity, depth average (PSU)", vmin=0, vmax=32,
                        title=f"depth-averaged salinity at {str(rf.times[t])[:16].replace('T', ' ')}")
        written.append(_save(plt, fig, folder, "salinity_depth_average.png"))

        # a section along the channel
        s = np.linspace(0.01, 0.99, 40) * LENGTH
        section = rf.section(ORIGIN[0] + s, ORIGIN[1] + centre_line(s))
        smesh = section.mesh
        values = section.read("salinity", t)
        print(f"\nSection along the channel: {section.n_pieces} pieces, {section.length:.0f} m, "
              f"{smesh.n_elements} cells; salinity {np.nanmin(values):.1f} .. {np.nanmax(values):.1f}")
        fig, ax = plt.subplots(figsize=(11, 4), layout="constrained")
        plot.plot_section(section, item="salinity", t=t, ax=ax, vmin=0, vmax=32)
        written.append(_save(plt, fig, folder, "section_salinity.png"))
        written += _track_and_grid(rf, folder, t, plt, plot)
        written += _discharge(rf, folder, plt, plot)

    print("\nWrote:")
    for path in written:
        print(f"  {path}")
    return written


def _track_and_grid(rf: object, folder: str, t: int, plt: object, plot: object) -> list[str]:
    """A boat's track up the channel over a day, and the surface salinity on a 100 m grid."""
    try:
        import xarray  # noqa: F401  (tracks and grids come as pandas / xarray objects)
    except ImportError:
        print(f"\nTrack and grid: skipped, they need xarray ({install_hint('xarray')})")
        return []
    written = []
    times = rf.times[0] + np.arange(0, 24 * 3600, 600).astype("timedelta64[s]")  # type: ignore[attr-defined]
    s = np.linspace(0.95, 0.05, times.size) * LENGTH
    x, y = ORIGIN[0] + s, ORIGIN[1] + centre_line(s)
    frame = rf.track(times, x, y, z=2.0, method="linear", items=["salinity"],  # type: ignore[attr-defined]
                     output="dataset")
    print(f"\nTrack up the channel at 2 m depth: {frame.sizes['time']} points over a day; salinity "
          f"{frame.salinity.min():.1f} .. {frame.salinity.max():.1f}")
    fig, axes = plt.subplots(2, 1, figsize=(10, 6), layout="constrained",  # type: ignore[attr-defined]
                             gridspec_kw={"height_ratios": [3, 2]})
    plot.plot_layer(rf, "salinity", t, "surface", axes[0], cmap="viridis", vmin=0, vmax=32)  # type: ignore
    plot.plot_path(rf, x, y, axes[0], color="white", lw=2.5)  # type: ignore[attr-defined]
    plot.plot_path(rf, x, y, axes[0], color="crimson", lw=1.2, label="track (seaward end first)")  # type: ignore
    axes[0].legend(loc="lower right")
    plot.plot_track(frame, "salinity", axes[1], label="salinity at 2 m (PSU)", color="crimson",  # type: ignore
                    title="salinity along the track, linear in space and time")
    written.append(_save(plt, fig, folder, "track_salinity.png"))

    grid = rf.to_grid("salinity", t, dx=100.0, method="linear")  # type: ignore[attr-defined]
    nc = os.path.join(folder, "salinity_grid.nc")
    with Output(nc) as out:
        grid.to_netcdf(out.path)
    written.append(nc)
    try:
        import rioxarray  # noqa: F401
        tif = os.path.join(folder, "salinity_grid.tif")
        with Output(tif) as out:
            grid.rio.to_raster(out.path)
        written.append(tif)
    except ImportError:
        pass
    print(f"Surface salinity on a {grid.sizes['x']} x {grid.sizes['y']} grid of 100 m cells: "
          f"{', '.join(os.path.basename(p) for p in written[1:])}")
    fig, ax = plt.subplots(figsize=plot.map_size(rf, 10), layout="constrained")  # type: ignore
    cells = ax.pcolormesh(grid.x, grid.y, grid.values, cmap="viridis", vmin=0, vmax=32, shading="nearest")
    plot.map_axes(ax, rf.mesh)  # type: ignore[attr-defined]
    plot.add_colorbar(ax, cells, "salinity (PSU)")  # type: ignore[attr-defined]
    ax.set_title(f"surface salinity on a 100 m grid at {str(grid.time.values)[:16].replace('T', ' ')}")
    written.append(_save(plt, fig, folder, "salinity_grid.png"))
    return written


def _discharge(rf: object, folder: str, plt: object, plot: object) -> list[str]:
    """The discharge through a section across the channel over the run. The sample
    run has no velocity items, so a small file on its mesh gets some: the current
    speed, up the estuary (west) while the water rises and down it after."""
    try:
        import xarray  # noqa: F401  (discharge series come as xarray DataArrays)
    except ImportError:
        print(f"\nDischarge: skipped, it needs xarray ({install_hint('xarray')})")
        return []
    path = os.path.join(folder, "flow.emb")
    n = rf.n_timesteps  # type: ignore[attr-defined]
    with rf.create_like(path, items=[("water_level", "2-D"), "u", "v"]) as w:  # type: ignore[attr-defined]
        for t in range(n):
            level = rf.read("water_level", t)  # type: ignore[attr-defined]
            rising = rf.read("water_level", min(t + 1, n - 1)) - rf.read("water_level", max(t - 1, 0))  # type: ignore
            sign = np.where(rising > 0, -1.0, 1.0)[rf.layers.cell_element]  # type: ignore[attr-defined]
            w.write_record(level, sign * rf.read("current_speed", t), np.zeros(rf.n_cells))  # type: ignore
    x = ORIGIN[0] + 0.5 * LENGTH + 100.0
    y = ORIGIN[1] + float(centre_line(np.array(0.5 * LENGTH + 100.0)))
    with open_result(path) as flow:
        q = flow.section([x, x], [y + 2500.0, y - 2500.0]).discharge("u", "v", eta="water_level")
    print(f"\nDischarge across the channel at x = {x:.0f}: {float(q.min()):.0f} .. {float(q.max()):.0f} m3/s "
          "(seaward positive)")
    fig, ax = plt.subplots(figsize=(9, 3.5), layout="constrained")  # type: ignore[attr-defined]
    ax.plot(q.time, q, color="tab:blue")
    ax.axhline(0.0, color="0.6", lw=0.8)
    plot.time_axis(ax)  # type: ignore[attr-defined]
    ax.set_ylabel("discharge (m3/s)")
    ax.set_title(f"discharge through a section across the channel at x = {x:.0f} m (seaward positive)")
    return [path, _save(plt, fig, folder, "discharge.png")]


def _save(plt: object, fig: object, folder: str, name: str) -> str:
    path = os.path.join(folder, name)
    with Output(path) as out:
        fig.savefig(out.path, dpi=100)  # type: ignore[attr-defined]
    plt.close(fig)  # type: ignore[attr-defined]
    return path
