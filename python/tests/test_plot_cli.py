"""Plots and the command-line tool, end to end on the built-in sample."""
from __future__ import annotations

import csv
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

import pynexolt  # noqa: E402
from pynexolt import cli  # noqa: E402
from conftest import needs  # noqa: E402

pytestmark = needs("writeNXFile", "writeNXData", "writeNXDataClose", "setMaxTimestepsPerFile",
                   "readItemData", "readTimeseries", "readLayer", "readItemDataElems",
                   "pointElemNearestMany", "sectionIntersecInit", "ise2VMesh")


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
    code, out, _ = run(capsys, "dump", sample, "--item", 0, "--timestep", 3, "-o", target)
    rows = list(csv.reader(target.read_text().splitlines()))
    assert code == 0 and rows[0] == ["element", "x (m)", "y (m)", "water_level (m)"] and len(rows) == layer.size + 1
    np.testing.assert_array_equal(np.array([r[3] for r in rows[1:]], dtype=np.float32).astype(np.float64), layer)

    code, out, _ = run(capsys, "dump", sample, "--item", "water_level", "--at", 512000, 6001156)
    assert code == 0 and len(out.splitlines()) == 51


CHANNEL = [500200, 6000057, 505000, 6001214, 510000, 6001427, 515000, 6000464, 519800, 5999165]


@pytest.mark.parametrize("extra,height", [
    ([], None),                                                          # the mesh
    (["--item", "salinity", "--timestep", "2024-06-01 12:00"], None),    # a layer map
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
    code, out, _ = run(capsys, "convert", sample, emt)
    assert code == 0 and out.strip() == str(emt)
    lines = emt.read_text().splitlines()
    assert lines[4:6] == ["No. items: 4", "Item names: water_level,salinity,temperature,current_speed"]
    assert len(lines) == 8 + 50 * 4 and lines[-1].startswith("t=00049,i=03")
    emf = tmp_path / "run.emf"
    code, _, _ = run(capsys, "convert", sample, emf, "--items", "salinity,temperature")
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
        (["dump", sample, "--item", "salinity", "--timestep", 99], "timestep 99 does not exist"),
        (["dump", sample, "--item", "salinity", "--element", 0, "--layer", 0], "is below bottom"),
    ]
    for argv, message in cases:
        code, _, err = run(capsys, *argv)
        assert code == 1 and message in err, (argv, err)


def test_demo_end_to_end(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-m", "pynexolt", "demo", "--out", tmp_path / "demo"],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr
    listed = [line.strip() for line in done.stdout.split("Wrote:")[1].splitlines() if line.strip()]
    names = sorted(os.path.basename(p) for p in listed)
    assert names == ["estuary.emb", "estuary^1.emb", "estuary^2.emb", "mesh.png", "salinity_layers.png",
                     "section_salinity.png", "station.csv", "station_timeseries.png"]
    for path in listed:
        assert os.path.getsize(path) > 0
        if path.endswith(".png"):
            assert_picture(path, png_size(path))
    assert "Section along the channel" in done.stdout and "Station" in done.stdout
