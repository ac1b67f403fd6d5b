"""Plots and the command-line tool, end to end on the built-in sample."""
from __future__ import annotations

import csv
import importlib.util
import os
import re
import struct
import subprocess
import sys

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.image  # noqa: E402  (pictures read back)

import pynexolt  # noqa: E402
from pynexolt import cli  # noqa: E402



def png_size(path) -> tuple[int, int]:
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def assert_picture(path, size):
    assert png_size(path) == size
    pixels = matplotlib.image.imread(path)
    assert pixels[..., :3].std() > 0.05  # something drawn, not a blank canvas


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    from pynexolt.sample import write_sample

    return write_sample(tmp_path_factory.mktemp("sample") / "estuary.emb")


def test_sample_is_a_file_set_of_mixed_elements(sample):
    with pynexolt.open(sample) as rf:
        assert rf.n_timesteps == 50 and rf.header.n_timesteps_base == 20
        assert os.path.exists(sample.replace(".emb", "^2.emb"))
        assert set(np.unique(rf.mesh.element_node_count)) == {3, 4} and rf.n_elements > 2000
        assert rf.n_layers == 8 and rf.mesh.n_boundaries == 2
        assert [i.kind for i in rf.items] == ["2-D", "3-D", "3-D", "3-D"]


def test_plots_render_with_agg(sample, tmp_path):
    import matplotlib.pyplot as plt

    from pynexolt import plot

    with pynexolt.open(sample) as rf:
        fig, axes = plt.subplots(2, 2, figsize=(8, 6), dpi=50)
        plot.plot_mesh(rf, axes[0, 0])
        ax = plot.plot_layer(rf, "salinity", 10, "bottom", axes[0, 1])
        # the colour bar carries the item name and unit
        assert ax.collections[0].colorbar.ax.get_ylabel() == "salinity (PSU)"
        plot.plot_timeseries(rf, "water_level", 100, ax=axes[1, 0])
        section = rf.section(rf.mesh.element_x[[0, -1]], rf.mesh.element_y[[0, -1]])
        plot.plot_section(section, item="temperature", t=5, ax=axes[1, 1])
        with pytest.raises(ValueError, match="one value per element"):
            plot.plot_field(rf, np.zeros(3))
        fig.savefig(tmp_path / "all.png")
        plt.close("all")
    assert_picture(tmp_path / "all.png", (400, 300))


def run(capsys, *argv):
    code = cli.main([str(a) for a in argv])
    out = capsys.readouterr()
    return code, out.out, out.err


def test_cli_info(sample, capsys):
    code, out, _ = run(capsys, "info", sample)
    assert code == 0
    assert "50 timesteps every 1800 s (file set; 20 per file)" in out
    assert "1440 triangles, 1440 quadrilaterals" in out and "salinity" in out and "3-D" in out
    # several files, as a shell's run*.emb gives them: each described under its name
    code, both, _ = run(capsys, "info", sample, sample)
    assert code == 0 and both == f"== {sample}\n{out}\n== {sample}\n{out}"


def test_cli_dump_series_and_layer(sample, tmp_path, capsys):
    code, out, _ = run(capsys, "dump", sample, "--item", "salinity", "--element", 7, "--layer", "bottom",
                       "--start", 10, "--stop", 20)
    rows = list(csv.reader(out.splitlines()))
    assert code == 0 and rows[0] == ["time (UTC)", "salinity (PSU)"] and len(rows) == 11
    with pynexolt.open(sample) as rf:
        expected = rf.timeseries("salinity", 7, "bottom", 10, 20)
        assert rows[1][0] == str(rf.times[10])
        layer = rf.layer("water_level", 3)
    # float32 as stored, in texts that read back exactly and need at most float32's 9 digits
    texts = [r[1] for r in rows[1:]]
    np.testing.assert_array_equal(np.array(texts, dtype=np.float32).astype(np.float64), expected)
    assert max(len(t.lstrip("-").replace(".", "").lstrip("0")) for t in texts) <= 9

    target = tmp_path / "layer.csv"
    for spelling in ("--time", "-t", "--timestep"):  # --timestep: the older spelling, with a note
        code, out, err = run(capsys, "dump", sample, "--item", 0, spelling, 3, "-o", target)
        rows = list(csv.reader(target.read_text().splitlines()))
        assert code == 0 and rows[0] == ["element", "x (m)", "y (m)", "water_level (m)"]
        assert len(rows) == layer.size + 1
        np.testing.assert_array_equal(np.array([r[3] for r in rows[1:]], dtype=np.float32).astype(np.float64),
                                      layer)
        assert ("--timestep is deprecated and goes in the next release; use --time" in err) == \
            (spelling == "--timestep")

    code, out, _ = run(capsys, "dump", sample, "--item", "water_level", "--at", 512000, 6001156)
    assert code == 0 and len(out.splitlines()) == 51


CHANNEL = [500200, 6000057, 505000, 6001214, 510000, 6001427, 515000, 6000464, 519800, 5999165]


@pytest.mark.parametrize("extra,height", [
    ([], None),                                                          # the mesh
    (["--item", "salinity", "--time", "2024-06-01 12:00"], None),    # a layer map
    (["--item", "water_level", "--element", 5], 500),                    # a time series
    (["--item", "salinity", "--section", *CHANNEL], 500),
])
def test_cli_plot(sample, tmp_path, capsys, extra, height):
    target = tmp_path / "p.png"
    code, out, err = run(capsys, "plot", sample, "-o", target, *extra)
    assert code == 0, err
    assert out.strip() == str(target)
    if height is None:  # a map: as high as the estuary's shape needs, no wide white bands
        width, height = png_size(target)
        assert width == 800 and 200 < height < 400
    assert_picture(target, (800, height))


def test_cli_convert_to_text(sample, tmp_path, capsys):
    emt = tmp_path / "run.emt"
    code, out, err = run(capsys, "convert", sample, emt)
    assert code == 0 and out.strip() == str(emt)
    assert "warning: EMT text keeps 4 significant digits" in err and "for reading by other tools" in err
    lines = emt.read_text().splitlines()
    assert lines[4:6] == ["No. items: 4", "Item names: water_level,salinity,temperature,current_speed"]
    assert len(lines) == 8 + 50 * 4 and lines[-1].startswith("t=00049,i=03")
    emf = tmp_path / "run.emf"
    code, _, err = run(capsys, "convert", sample, emf, "--items", "salinity,temperature")
    assert "EMF text keeps 2 decimals" in err
    with open(emf) as f:
        title, first = f.readline(), f.readline()
    assert code == 0 and title == "DateTime           CellNo    salinity temperature\n"
    assert first.startswith("2024-06-01 00:00:00     0") and len(first) == 19 + 6 + 2 * 12 + 1
    code, _, err = run(capsys, "convert", sample, tmp_path / "mixed.emf")
    assert code == 1 and "EMF file needs items of one length" in err


def test_cli_errors(sample, tmp_path, capsys):
    cases = [
        (["info", tmp_path / "none.emb"], "no such result file"),
        (["dump", sample, "--item", "oxygen", "--element", 1], "no item named 'oxygen'"),
        (["dump", sample, "--item", "salinity", "--time", 99], "timestep 99 does not exist"),
        (["dump", sample, "--item", "salinity", "--element", 0, "--layer", 0], "is below bottom"),
    ]
    for argv, message in cases:
        code, _, err = run(capsys, *argv)
        assert code == 1 and message in err, (argv, err)


def test_cli_dump_cells_without_a_value(sample, capsys):
    # layer 0 lies below the bottom of the shallow elements: empty fields, or the marker on request
    with pynexolt.open(sample) as rf:
        below = rf.layers.bottom_layer > 0
    assert below.any() and not below.all()
    code, out, _ = run(capsys, "dump", sample, "--item", "salinity", "--time", 4, "--layer", 0)
    fields = np.array([r[3] for r in csv.reader(out.splitlines()[1:])])
    assert code == 0 and ((fields == "") == below).all()
    code, out, _ = run(capsys, "dump", sample, "--item", "salinity", "--time", 4, "--layer", 0, "--marker")
    fields = np.array([r[3] for r in csv.reader(out.splitlines()[1:])])
    assert (fields[below] == "-1e-30").all() and np.float32("-1e-30") == np.float32(pynexolt.MISSING)


@pytest.mark.parametrize("argv,message", [
    (["dump", "--element", 3], "the following arguments are required: --item"),
    (["plot", "-o", "x.png", "--element", 3], "--item is required with --element"),
    (["plot", "-o", "x.png", "--time", 3], "--item is required"),
    (["dump", "--item", "salinity", "--element", 3, "--time", 2], "--time has no meaning for a time series"),
    (["plot", "-o", "x.png", "--item", "salinity", "--at", 512000, 6001156, "--time", 2],
     "--time has no meaning"),
    (["dump", "--item", "salinity", "--start", 3], "--start and --stop choose the range of a time series"),
    (["dump", "--item", "salinity", "--nearest"], "--nearest goes with --at"),
    (["plot", "-o", "x.png", "--item", "salinity", "--section", 1, 2, 3], "pairs of x and y"),
    (["plot", "-o", "x.png", "--item", "salinity", "--section", 1, 2, 3, 4, "--layer", 0],
     "--layer has no meaning for a section"),
    (["plot", "-o", "x.png", "--item", "salinity", "--section", 1, 2, 3, 4, "--element", 1],
     "not a time series"),
])
def test_cli_refuses_options_without_meaning(sample, tmp_path, capsys, argv, message):
    with pytest.raises(SystemExit) as done:
        cli.main([str(a) for a in [argv[0], sample, *argv[1:]]])
    err = capsys.readouterr().err
    assert done.value.code == 2 and message in err, err
    assert not (tmp_path / "x.png").exists()


def test_cli_point_outside_the_mesh(sample, capsys):
    # 1 km west of the river boundary, which runs along x = 500000 at y 5999850 .. 6000150
    code, out, err = run(capsys, "dump", sample, "--item", "water_level", "--at", 499000, 6000000)
    assert code == 1 and out == ""
    assert "point (499000, 6000000) lies outside the mesh, 1000 m from the mesh" in err and "--nearest" in err
    code, out, err = run(capsys, "dump", sample, "--item", "water_level", "--at", 499000, 6000000, "--nearest")
    with pynexolt.open(sample) as rf:
        element = rf.nearest(499000.0, 6000000.0)
        expected = rf.timeseries("water_level", element)
    assert code == 0 and f"using element {element}" in err
    values = np.array([r[1] for r in csv.reader(out.splitlines()[1:])], dtype=np.float32)
    np.testing.assert_array_equal(values.astype(np.float64), expected)
    code, _, err = run(capsys, "plot", sample, "-o", "never.png", "--item", "salinity",
                       "--section", 400000, 6e6, 410000, 6e6)
    assert code == 1 and "wholly outside the mesh" in err and not os.path.exists("never.png")


def test_cli_help_explains_arguments_and_formats(capsys):
    from pynexolt.results import READ_FORMATS

    for command in ("info", "dump", "plot", "convert"):
        with pytest.raises(SystemExit):
            cli.main([command, "--help"])
        text = capsys.readouterr().out
        block = text.split("positional arguments:\n")[1].split("\n\n")[0].splitlines()
        names = [line for line in block if line[2] != " "]  # continuation lines are indented further
        assert names and all(len(line.split()) > 1 for line in names), (command, block)  # name, then help
    with pytest.raises(SystemExit):
        cli.main(["--help"])
    text = capsys.readouterr().out
    assert all(ext in text for ext in [*READ_FORMATS, ".emt", ".emf", ".nc"])
    assert "EMF 2 decimals" in text and "xarray" in text


def test_cli_closed_pipe_ends_quietly(sample, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for argv in (["dump", sample, "--item", "salinity", "--time", 0], ["info", sample]):
        proc = subprocess.Popen([sys.executable, "-m", "pynexolt", *map(str, argv)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, cwd=tmp_path)
        first = proc.stdout.readline()
        proc.stdout.close()  # as `| head -1` does
        err = proc.stderr.read().decode()
        code = proc.wait(timeout=60)
        assert first and err == "", err
        assert code in (0, 1)  # 1 when the write met the closed pipe, as Python does


def _cli_figure(monkeypatch, *argv):
    """The figure the CLI draws, kept open for inspection."""
    import matplotlib.pyplot as plt

    kept = []
    monkeypatch.setattr(plt, "close", kept.append)
    assert cli.main([str(a) for a in argv]) == 0
    fig = kept[0]
    fig.canvas.draw()
    return fig, fig.axes[0]


@pytest.mark.parametrize("extra,xlabel,ylabel,bar,legend", [
    ([], "x (m)", "y (m)", None, ["closed boundary", "open boundary 1", "open boundary 2"]),
    (["--item", "salinity", "--layer", "bottom"], "x (m)", "y (m)", "salinity (PSU)", None),
    (["--item", "temperature", "--at", 512000, 6001156], "time (UTC)", "temperature (\u00b0C)", None, None),
    (["--item", "salinity", "--section", *CHANNEL], "distance along the section (m)", "height (m)",
     "salinity (PSU)", ["water surface (water_level)"]),
])
def test_cli_plots_explain_themselves(sample, tmp_path, monkeypatch, capsys, extra, xlabel, ylabel, bar, legend):
    fig, ax = _cli_figure(monkeypatch, "plot", sample, "-o", tmp_path / "p.png", *extra)
    assert ax.get_title() and (ax.get_xlabel(), ax.get_ylabel()) == (xlabel, ylabel)
    shown = ax.get_legend()
    assert (None if shown is None else [t.get_text() for t in shown.get_texts()]) == legend
    bars = [c.colorbar for c in ax.collections if getattr(c, "colorbar", None) is not None]
    assert [b.ax.get_ylabel() for b in bars] == ([bar] if bar else [])
    for b in bars:  # no taller than the axes it belongs to
        inner, outer = b.ax.get_position(), ax.get_position()
        assert outer.y0 - 1e-6 <= inner.y0 and inner.y1 <= outer.y1 + 1e-6
    if xlabel.startswith("time"):
        assert any("2024-06-0" in t.get_text() for t in ax.get_xticklabels())  # dates with the year
    if xlabel.startswith("distance"):
        assert any(t.get_text().startswith("start (500200, 6000057)") for t in ax.texts)


def test_plots_of_a_lonlat_mesh_and_a_file_without_water_level(tmp_path):
    import matplotlib.pyplot as plt

    from conftest import square_mesh
    from pynexolt import plot

    mesh = square_mesh(4, 2, size=0.01)
    mesh["node_x"] = mesh["node_x"] + 8.0
    mesh["node_y"] = mesh["node_y"] + 54.0
    path = tmp_path / "ll.emb"
    with pynexolt.create(path, mesh=mesh, items=["salinity"], start_time="2024-01-01", timestep=600,
                         dz=[1.0, 1.0], bathymetry=np.full(8, 2.0), projection="LONLAT") as w:
        w.write_record(np.arange(w.n_cells, dtype=float))
    with pynexolt.open(path) as rf:
        ax = plot.plot_mesh(rf, stations={"buoy": (8.015, 54.005)})
        assert (ax.get_xlabel(), ax.get_ylabel()) == ("longitude (\u00b0)", "latitude (\u00b0)")
        assert "buoy" in [t.get_text() for t in ax.get_legend().get_texts()]
        ax = plot.plot_section(rf.section([8.001, 8.039], [54.005, 54.005]), item="salinity", t=0)
        assert ax.get_xlabel() == "distance along the section (\u00b0)"
        assert ax.get_legend() is None and not ax.get_lines()  # no water-level item: no surface
    plt.close("all")


def test_demo_end_to_end(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-m", "pynexolt", "demo", "--out", tmp_path / "demo"],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr
    listed = [line.strip() for line in done.stdout.split("Wrote:")[1].splitlines() if line.strip()]
    names = sorted(os.path.basename(p) for p in listed)
    expected = ["estuary.emb", "estuary^1.emb", "estuary^2.emb", "mesh.png", "salinity_depth_average.png",
                "salinity_layers.png", "section_salinity.png", "station.csv", "station_timeseries.png"]
    if importlib.util.find_spec("xarray"):
        expected += ["discharge.png", "flow.emb", "salinity_grid.nc", "salinity_grid.png", "track_salinity.png"]
        if importlib.util.find_spec("rioxarray"):
            expected.append("salinity_grid.tif")
    assert names == sorted(expected)
    for path in listed:
        assert os.path.getsize(path) > 0
        if path.endswith(".png"):
            assert_picture(path, png_size(path))
    assert "Section along the channel" in done.stdout and "Station" in done.stdout
    # the station printed is the point asked about: locate and dump --at name its element
    x, y, element = map(int, re.search(r"Station \((\d+), (\d+)\) lies in element (\d+)", done.stdout).groups())
    with pynexolt.open(tmp_path / "demo" / "estuary.emb") as rf:
        assert rf.locate(x, y) == element
    dumped = subprocess.run([sys.executable, "-m", "pynexolt", "dump", str(tmp_path / "demo" / "estuary.emb"),
                             "--item", "water_level", "--at", str(x), str(y)], capture_output=True, text=True, env=env)
    assert dumped.returncode == 0, dumped.stderr
    assert f"element {element}" in dumped.stdout + dumped.stderr
