"""Maps drawn as an image of the axes' pixels: the same axes, units, colour bar and
title as the polygons, the pixels located afresh when the figure's pixel grid
changes, and the choice between the two by the mesh's size. That each pixel
is the element holding its centre is checked on every mesh of the matrix
(test_matrix.py, plot_maps)."""
from __future__ import annotations

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
from conftest import square_mesh  # noqa: E402

import pynexolt  # noqa: E402
from pynexolt import plot  # noqa: E402

shapely = pytest.importorskip("shapely")


@pytest.fixture
def utm(tmp_path):
    # 6 x 4 cells of 100 m, inner nodes jittered, at UTM offsets and float32-rounded as files
    # hold them; one element dry
    mesh = square_mesh(6, 4, size=100.0, triangles_from=3)
    x, y = np.asarray(mesh["node_x"], dtype=float), np.asarray(mesh["node_y"], dtype=float)
    inner = (x > 0) & (x < 600) & (y > 0) & (y < 400)
    jitter = np.random.default_rng(5).uniform(-20.0, 20.0, (2, x.size)) * inner
    mesh["node_x"] = np.float32(x + jitter[0] + 512345.0).astype(float)
    mesh["node_y"] = np.float32(y + jitter[1] + 6012345.0).astype(float)
    n = len(mesh["elements"])
    path = tmp_path / "utm.emb"
    with pynexolt.create(path, mesh=mesh, items=[("water_level", "2-D")], start_time="2024-06-01",
                         timestep=600, dz=[1.0], bathymetry=np.full(n, 2.0), projection="UTM32") as w:
        level = np.linspace(-1.0, 1.0, n)
        level[5] = pynexolt.MISSING
        w.write_record(level)
    with pynexolt.open(path) as rf:
        yield rf


def _located(rf, x, y):
    m = rf.mesh
    polygons = [shapely.Polygon(np.column_stack([m.node_x[e[e >= 0]], m.node_y[e[e >= 0]]])) for e in m.elements]
    hit = np.full(x.size, -1)
    points, elements = shapely.STRtree(polygons).query(shapely.points(x, y), predicate="within")
    hit[points] = elements
    return hit


def _pixel_centres(ax, shape):
    (x0, x1), (y0, y1) = ax.get_xlim(), ax.get_ylim()
    ny, nx = shape
    return np.meshgrid(x0 + (np.arange(nx) + 0.5) * (x1 - x0) / nx, y1 - (np.arange(ny) + 0.5) * (y1 - y0) / ny)


def test_the_raster_map_has_the_look_of_the_polygon_map(utm, tmp_path):
    maps = [plot.plot_layer(utm, "water_level", 0, raster=r) for r in (False, True)]
    for ax in maps:
        ax.figure.savefig(tmp_path / "map.png", dpi=50)
    polygons, raster = maps
    assert not polygons.images and len(raster.images) == 1 and not raster.collections
    assert (polygons.get_xlim(), polygons.get_ylim()) == (raster.get_xlim(), raster.get_ylim())
    assert (raster.get_xlabel(), raster.get_ylabel()) == ("x (m)", "y (m)")
    assert raster.get_title() == polygons.get_title() == "water_level at 2024-06-01 00:00"
    bars = [ax.child_axes[0] for ax in maps]
    assert bars[0].get_ylabel() == bars[1].get_ylabel() == "water_level (m)"
    assert bars[0].get_ylim() == bars[1].get_ylim() == (-1.0, 1.0)
    assert polygons.collections[0].get_clim() == raster.images[0].get_clim()
    # each pixel the value of the element holding its centre; the dry element and the outside blank
    image = raster.images[0].get_array()
    px, py = _pixel_centres(raster, image.shape)
    hit = _located(utm, px.ravel(), py.ravel())
    level = utm.layer("water_level", 0)
    expected = np.where(hit >= 0, level[np.maximum(hit, 0)], np.nan)
    np.testing.assert_array_equal(np.ma.filled(image, np.nan).ravel(), expected)
    assert (hit == 5).any() and (hit < 0).any()
    for ax in maps:
        plt.close(ax.figure)


def test_what_is_drawn_is_the_raster_pixel_for_pixel(utm):
    fig = plt.figure(figsize=(4, 3), dpi=100)
    ax = fig.add_axes((0.1, 0.1, 0.7, 0.8))  # 280 x 240 pixels from (40, 30): whole pixels
    plot.plot_field(utm, np.arange(utm.n_elements), ax, raster=True, colorbar=False)
    ax.set_aspect("auto")
    fig.canvas.draw()
    canvas = np.asarray(fig.canvas.buffer_rgba())
    image = ax.images[0]
    colours = image.to_rgba(image.get_array(), bytes=True)
    assert colours.shape[:2] == (240, 280)
    drawn = canvas[canvas.shape[0] - 30 - 240:canvas.shape[0] - 30, 40:320]
    inside = colours[..., 3] == 255  # outside the mesh the image is transparent
    assert inside.mean() > 0.5
    np.testing.assert_array_equal(drawn[inside], colours[inside])
    plt.close(fig)


def test_the_pixels_follow_the_figure_and_stay_once_the_file_is_closed(utm, tmp_path):
    fig, ax = plt.subplots(figsize=(6, 4))
    plot.plot_field(utm, np.arange(utm.n_elements), ax, raster=True)
    shapes = {}
    for fmt, dpi in (("png", 30), ("png", 90), ("pdf", 90)):  # a PDF's image at its dpi, not at 72
        fig.savefig(tmp_path / f"map{dpi}.{fmt}", dpi=dpi)
        shapes[fmt, dpi] = np.array(ax.images[0].get_array().shape)
    assert shapes["png", 90][1] == pytest.approx(3 * shapes["png", 30][1], abs=3)
    assert np.abs(shapes["pdf", 90] - shapes["png", 90]).max() <= 1
    ax.set_xlim(512345.0 + 50.0, 512345.0 + 250.0)  # a zoom locates the pixels of the new view
    fig.savefig(tmp_path / "zoom.png", dpi=30)
    image = ax.images[0].get_array()
    px, py = _pixel_centres(ax, image.shape)
    np.testing.assert_array_equal(np.ma.filled(image, -1).ravel(), _located(utm, px.ravel(), py.ravel()))
    utm.close()
    fig.savefig(tmp_path / "closed.png", dpi=90)  # the last image, scaled
    assert ax.images[0].get_array().shape == image.shape
    plt.close(fig)


def test_a_map_of_a_file_closed_before_it_is_drawn(utm, tmp_path):
    with pynexolt.open(utm.path) as rf:
        ax = plot.plot_field(rf, np.arange(rf.n_elements), raster=True)
    ax.figure.savefig(tmp_path / "map.png", dpi=40)
    image = ax.images[0].get_array()
    assert image.shape[0] > 50 and np.isin(np.arange(utm.n_elements), image.compressed()).all()
    plt.close(ax.figure)


def test_large_meshes_are_drawn_as_images_and_small_ones_as_polygons(utm, monkeypatch):
    values = np.zeros(utm.n_elements)

    def drawn(*args, **kwargs):
        ax = plot.plot_field(*args, **kwargs)
        plt.close(ax.figure)
        return "image" if ax.images else "polygons"
    assert drawn(utm, values) == "polygons"
    monkeypatch.setattr(plot, "RASTER_ABOVE", utm.n_elements - 1)
    assert drawn(utm, values) == "image"
    assert drawn(utm, values, edges=True) == "polygons"   # outlines need the polygons
    assert drawn(utm.mesh, values) == "polygons"          # a Mesh alone cannot locate points
    assert drawn(utm, values, raster=False) == "polygons"
    for bad in ({"edges": True}, {"source": utm.mesh}):
        with pytest.raises(ValueError, match="raster map needs the open file"):
            drawn(bad.get("source", utm), values, raster=True, edges=bad.get("edges", False))
