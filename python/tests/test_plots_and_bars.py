"""What the plots draw and what the progress bars say at the end, read from the
drawn artists (vertices, labels, titles, limits) rather than from pixels."""
from __future__ import annotations

import io
import re
import sys

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402

import pynexolt  # noqa: E402
from conftest import square_mesh  # noqa: E402
from pynexolt import cli, plot  # noqa: E402
from pynexolt.io.netcdf_export import convert_to_netcdf  # noqa: E402

# A row of four columns on two layers of 1 m (the stack's top at 0 m): beds and
# water levels chosen so that the water stands below the top of the stack (-0.5),
# above it (0.3), below the top layer (-1.2, that cell is dry) and over a column
# of one cell (the shallow element 1).
BEDS = [2.0, 0.7, 2.0, 1.5]
LEVELS = [-1.2, -0.2, 0.3, -0.5]
# (bottom, top) of each cell as it must be drawn, bottom cell first, by element
CELLS = [[(-2.0, -1.2), (-1.2, -1.2)], [(-0.7, -0.2)], [(-2.0, -1.0), (-1.0, 0.3)], [(-1.5, -1.0), (-1.0, -0.5)]]


@pytest.fixture(scope="module")
def row(tmp_path_factory):
    path = tmp_path_factory.mktemp("row") / "row.emb"
    with pynexolt.create(path, mesh=square_mesh(4, 1), items=[("water_level", "2-D"), "salinity"],
                         start_time="2024-06-01", timestep=600, dz=[1.0, 1.0], bathymetry=BEDS) as w:
        for t in range(3):
            w.write_record(np.array(LEVELS), np.arange(w.n_cells, dtype=float) + t)
    return path


def saved(ax, tmp_path, name="plot.png"):
    """Save the figure of ``ax``, proving that it draws; then close it."""
    ax.figure.savefig(tmp_path / name, dpi=40)
    assert (tmp_path / name).stat().st_size > 0
    plt.close(ax.figure)


def test_section_columns_reach_from_the_bed_to_their_own_water_level(row, tmp_path):
    with pynexolt.open(row) as rf:
        section = rf.section([1.0, 39.0], [5.0, 5.0])
        ax = plot.plot_section(section, item="salinity", t=0)
        edges = np.concatenate([[0.0], section.distances])
    cells = [p.vertices[:4] for p in ax.collections[0].get_paths()]
    assert len(cells) == sum(len(c) for c in CELLS)
    k = 0
    for e, column in enumerate(CELLS):
        for low, high in column:
            x, y = cells[k][:, 0], cells[k][:, 1]
            # the piece's own width: neighbouring pieces share their edge, no gap between them
            assert (x.min(), x.max()) == pytest.approx((edges[e], edges[e + 1]))
            assert (y.min(), y.max()) == pytest.approx((low, high), abs=1e-6), (e, k)
            k += 1
    y0, y1 = ax.get_ylim()
    assert y0 <= -2.0 and y1 >= max(LEVELS)
    saved(ax, tmp_path)


@pytest.mark.parametrize("item,how,where,bar", [
    ("salinity", "mean", " (surface)", "salinity (PSU)"),
    ("water_level", "max", "", "water_level (m)"),
    ("salinity", "p95", " (surface)", "salinity (PSU)"),
])
def test_a_statistics_map_says_what_over_which_window(row, tmp_path, item, how, where, bar):
    with pynexolt.open(row) as rf:
        out = rf.stats(tmp_path / "s.emb", [item], how, start=1, stop=3, progress=False)
    with pynexolt.open(out) as st:
        ax = plot.plot_layer(st, f"{item}_{how}")
    assert ax.get_title() == f"{how} of {item}{where}, 2024-06-01 00:10 \u2013 2024-06-01 00:30"
    assert ax.collections[0].colorbar.ax.get_ylabel() == bar
    saved(ax, tmp_path)


def test_the_track_plot_has_the_time_axis_of_the_others(row, tmp_path):
    with pynexolt.open(row) as rf:
        times = rf.times[0] + np.arange(0, 1201, 100).astype("timedelta64[s]")
        frame = rf.track(times, np.linspace(5.0, 35.0, times.size), np.full(times.size, 5.0), items=["salinity"],
                           output="dataset")
        series = plot.plot_timeseries(rf, "salinity", 0)
    ax = plot.plot_track(frame, "salinity")
    for a in (ax, series):
        a.figure.canvas.draw()
        assert a.get_xlabel() == "time (UTC)"
        assert all(t.get_text().startswith("2024-06-01") for t in a.get_xticklabels() if t.get_text())
    assert ax.get_ylabel() == "salinity (PSU)"
    saved(series, tmp_path, "series.png")
    saved(ax, tmp_path)


class _Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


_BAR = re.compile(r"^(?P<desc>[^:\r\n]+):\s+(?P<percent>\d+)%\|.*?\|\s*(?P<n>\d+)/(?P<total>\d+)")


@pytest.mark.parametrize("argv,needs", [
    (["convert", "{src}", "{dir}/out.nc"], "netCDF4"),
    (["convert", "{src}", "{dir}/out.zarr"], "zarr"),
    (["convert", "{src}", "{dir}/out.pvd"], "meshio"),
    (["convert", "{src}", "{dir}/out.emb"], None),
    (["convert", "{src}", "{dir}/out.emt"], None),
    (["stats", "{src}", "{dir}/s.emb", "--how", "mean,p95"], None),
])
def test_every_progress_bar_ends_at_its_total(row, tmp_path, monkeypatch, argv, needs):
    if needs:
        pytest.importorskip(needs)
    terminal = _Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)  # bars drawn as on a terminal
    assert cli.main([a.format(src=row, dir=tmp_path) for a in argv]) == 0
    last = {}
    for state in re.split(r"[\r\n]", terminal.getvalue()):
        match = _BAR.match(state)
        if match:
            last[match["desc"]] = match
    assert last, terminal.getvalue()
    for desc, state in last.items():
        assert state["n"] == state["total"] and state["percent"] == "100", (desc, state.group(0))


_PROGRESS_CALLS = {
    "netcdf": lambda rf, src, d, p: convert_to_netcdf(src, d / "o.nc", progress=p),
    "vtk": lambda rf, src, d, p: rf.to_vtk(d / "o.pvd", progress=p),
    "stats": lambda rf, src, d, p: rf.stats(d / "s.emb", ["salinity"], "mean", progress=p),
    "depth_average": lambda rf, src, d, p: rf.depth_average("salinity", None, progress=p),
    "track": lambda rf, src, d, p: rf.track(rf.times, np.full(3, 5.0), np.full(3, 5.0), output="frame", progress=p),
}


@pytest.mark.parametrize("call", sorted(_PROGRESS_CALLS))
@pytest.mark.parametrize("terminal,progress,drawn", [
    (True, None, True), (False, None, False), (False, True, True), (True, False, False)])
def test_progress_means_the_same_everywhere(row, tmp_path, monkeypatch, call, terminal, progress, drawn):
    """None: a bar on a terminal only; True: a bar wherever it goes, a log too; False: none."""
    pytest.importorskip({"netcdf": "netCDF4", "vtk": "meshio"}.get(call, "numpy"))
    stream = _Terminal() if terminal else io.StringIO()
    monkeypatch.setattr(sys, "stderr", stream)
    with pynexolt.open(row) as rf:
        _PROGRESS_CALLS[call](rf, row, tmp_path, progress)
    assert any(_BAR.match(state) for state in re.split(r"[\r\n]", stream.getvalue())) == drawn, stream.getvalue()


def _public_callables():
    import importlib
    import inspect
    import pkgutil

    seen = {}
    for info in pkgutil.walk_packages(pynexolt.__path__, "pynexolt."):
        if "._" in info.name:
            continue
        try:
            module = importlib.import_module(info.name)
        except ImportError:  # an optional package is missing
            continue
        seen.update({f"{info.name}.{n}": getattr(module, n) for n in getattr(module, "__all__", ())})
    for name, obj in seen.items():
        if inspect.isclass(obj):
            yield from ((f"{name}.{m}", f) for m, f in vars(obj).items()
                        if not m.startswith("_") and callable(f))
        elif callable(obj):
            yield name, obj


def test_every_progress_argument_defaults_to_a_bar_on_terminals_only():
    import inspect

    wrong = {}
    for name, f in _public_callables():
        try:
            parameter = inspect.signature(f).parameters.get("progress")
        except (TypeError, ValueError):
            continue
        if parameter is not None and parameter.default is not None:
            wrong[name] = parameter.default
    assert not wrong


def _across_180(path, convention):
    mesh = square_mesh(3, 2, size=0.05)  # nodes 179.9, 179.95, 180.0, 180.05 east
    x = mesh["node_x"] + 179.9
    mesh["node_x"] = np.where(x > 179.999, x - 360.0, x) if convention == "-180..180" else x
    mesh["node_y"] = mesh["node_y"] + 54.0
    with pynexolt.create(path, mesh=mesh, items=["salinity"], start_time="2024-06-01", timestep=600,
                         dz=[1.0], bathymetry=np.full(6, 2.0), projection="LONLAT") as w:
        w.write_record(np.arange(w.n_cells, dtype=float))
    return path


@pytest.mark.parametrize("convention", ["-180..180", "0..360"])
@pytest.mark.parametrize("draw", ["mesh", "layer"])
def test_lonlat_maps_across_180_degrees_are_drawn_in_one_piece(tmp_path, convention, draw):
    with pynexolt.open(_across_180(tmp_path / "ll.emb", convention)) as rf:
        if draw == "mesh":
            ax = plot.plot_mesh(rf, stations={"buoy": (-179.97 if convention == "-180..180" else 180.03, 54.07)})
        else:
            ax = plot.plot_layer(rf, "salinity", 0)
        plot.plot_path(rf, [179.92, -179.97], [54.02, 54.02], ax)
        width, height = plot.map_size(rf)
    drawn = [p.vertices for c in ax.collections for p in c.get_paths()] + [ln.get_xydata() for ln in ax.get_lines()]
    assert len(drawn) >= 7
    for xy in drawn:  # no element, boundary face, station or line spans the globe
        assert np.ptp(xy[:, 0]) < 0.2, xy
    x0, x1 = ax.get_xlim()
    pad = 0.02 * 0.15
    # the map shows the mesh: its 0.15 degrees of longitude, with every drawn vertex inside
    assert x1 - x0 == pytest.approx(0.15 + 2 * pad, rel=1e-3)
    assert (x0 + pad - 179.9 + 180.0) % 360.0 - 180.0 == pytest.approx(0.0, abs=1e-4)
    every = np.concatenate(drawn)
    assert x0 <= every[:, 0].min() and every[:, 0].max() <= x1
    assert ax.get_ylim() == pytest.approx((54.0 - pad, 54.1 + pad), abs=1e-5)
    assert 2.5 < height < 3 * width
    saved(ax, tmp_path)
