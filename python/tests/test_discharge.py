"""Discharge and transport through sections, on analytic fields written by the
package's writer and checked against hand formulas and shapely geometry."""
from __future__ import annotations

import numpy as np
import pytest

import pynexolt
import real_meshes

shapely = pytest.importorskip("shapely")
xr = pytest.importorskip("xarray")
from shapely.geometry import LineString, Point, Polygon, box  # noqa: E402
from shapely.ops import unary_union  # noqa: E402


UTM = (500000.0, 6000000.0)
DZ = np.array([3.0, 2.0, 2.0, 1.0])       # bottom first; upper faces at depths 5, 3, 1, 0
UPPER = np.array([5.0, 3.0, 1.0, 0.0])
LOWER = np.array([np.inf, 5.0, 3.0, 1.0])  # the bottom cell reaches the bed
OPEN_UPPER = np.array([5.0, 3.0, 1.0, -np.inf])  # and the top cell the water level
DEPTH = 7.25                               # bottom cell 2.25 m high (exact in float32)
U0, V0 = 0.75, -0.5


def polygons(rf):
    m = rf.mesh
    return [Polygon(np.column_stack([m.node_x[n], m.node_y[n]]))
            for n in (m.element_nodes[m.element_offsets[e]:m.element_offsets[e + 1]] for e in range(m.n_elements))]


def write_uniform(path, mesh, factors=(1.0,), per_file=None):
    """Uniform flow (U0, V0) x factor[t] over a flat bed at DEPTH."""
    n = len(mesh["elements"])
    items = ["u", "v", "salt", ("u_mean", "2-D"), ("v_mean", "2-D")]
    with pynexolt.create(path, mesh=mesh, items=items, start_time="2024-03-01", timestep=600,
                         dz=DZ, bathymetry=np.full(n, DEPTH), max_timesteps_per_file=per_file) as w:
        for f in factors:
            w.write_record(np.full(w.n_cells, U0 * f), np.full(w.n_cells, V0 * f), np.full(w.n_cells, 2.5),
                           np.full(n, U0 * f), np.full(n, V0 * f))
    return pynexolt.open(path)


def normal_flux(xs, ys, u=U0, v=V0):
    """Flux per metre of height through the straight line from the first to the last point."""
    return -u * (ys[-1] - ys[0]) + v * (xs[-1] - xs[0])


@pytest.fixture(scope="module")
def uniform(tmp_path_factory):
    mesh = real_meshes.jittered_triangles(UTM)
    rf = write_uniform(tmp_path_factory.mktemp("q") / "uniform.emb", mesh, factors=(1.0, -2.0, 0.5, 3.0, 0.0),
                       per_file=2)
    yield rf
    rf.close()


X0, Y0 = UTM
# (name, polyline relative to UTM, flow): straight and zig-zag lines in every direction.
LINES = [
    ("straight, oblique", [(120, 130), (1480, 1050)], (U0, V0)),
    ("zig-zag between the same ends", [(120, 130), (700, 150), (500, 800), (1100, 600), (1480, 1050)], (U0, V0)),
    ("zig-zag with a vertex on a node row", [(120, 130), (400, 400), (300, 700), (1480, 1050)], (U0, V0)),
    ("north to south", [(810, 1150), (810, 60)], (U0, V0)),
    ("flow along a straight line", [(120, 130), (1480, 1050)], (1360 / 1000, 920 / 1000)),
    ("flow along a zig-zag's chord", [(120, 130), (900, 200), (300, 900), (1480, 1050)], (1360 / 1000, 920 / 1000)),
]


def write_flow(tmp_path, u, v):
    mesh = real_meshes.jittered_triangles(UTM)
    n = len(mesh["elements"])
    with pynexolt.create(tmp_path / "flow.emb", mesh=mesh, items=["u", "v"], start_time="2024-03-01",
                         timestep=600, dz=DZ, bathymetry=np.full(n, DEPTH)) as w:
        w.write_record(np.full(w.n_cells, u), np.full(w.n_cells, v))
    return pynexolt.open(tmp_path / "flow.emb")


@pytest.mark.parametrize("name,line,flow", LINES, ids=[c[0] for c in LINES])
def test_uniform_flow_through_straight_and_zigzag_lines(tmp_path, name, line, flow):
    xs, ys = (np.array(c, dtype=float) + o for c, o in zip(zip(*line), UTM))
    u, v = (float(np.float32(f)) for f in flow)
    with write_flow(tmp_path, u, v) as rf:
        s = rf.section(xs, ys)
        expected = normal_flux(xs, ys, u, v) * DEPTH  # only the ends count
        scale = np.hypot(u, v) * np.hypot(xs[-1] - xs[0], ys[-1] - ys[0]) * DEPTH
        total = s.discharge("u", "v", t=0)
        assert total.ndim == 0 and total.attrs["units"] == "m3/s"
        assert float(total) == pytest.approx(expected, rel=1e-9, abs=1e-9 * scale)
        layers = s.discharge("u", "v", t=0, per="layer")
        heights = np.append(DEPTH - UPPER[0], DZ[1:])
        np.testing.assert_allclose(layers.values, normal_flux(xs, ys, u, v) * heights, rtol=1e-9, atol=1e-9 * scale)
        assert list(layers.layer.values) == [0, 1, 2, 3]
        pieces = s.discharge("u", "v", t=0, per="piece")
        assert pieces.sizes["piece"] == s.n_pieces
        np.testing.assert_array_equal(pieces.element.values, s.elements)
        assert float(pieces.sum()) == pytest.approx(float(total), rel=1e-12, abs=1e-9 * scale)
        # each piece by its own chord, whose ends lie on the polyline, one piece after the other
        polyline = LineString(np.column_stack([xs, ys]))
        ends = np.column_stack([pieces.x_end, pieces.y_end])
        assert max(polyline.distance(Point(p)) for p in ends) < 1e-6
        np.testing.assert_allclose([polyline.project(Point(p)) for p in ends], s.distances, atol=1e-6)
        np.testing.assert_array_equal(pieces.x_start[1:], pieces.x_end[:-1])
        chord = (-u * (pieces.y_end - pieces.y_start) + v * (pieces.x_end - pieces.x_start)) * DEPTH
        np.testing.assert_allclose(pieces.values, chord.values, rtol=1e-9, atol=1e-9 * scale)


def test_sign_convention_counts_eastward_flow_through_a_southward_line_as_positive(uniform):
    s = uniform.section([X0 + 800, X0 + 800], [Y0 + 1100, Y0 + 100])
    q = s.discharge(t=0)
    assert float(q) == pytest.approx(U0 * 1000 * DEPTH, rel=1e-9)
    back = uniform.section([X0 + 800, X0 + 800], [Y0 + 100, Y0 + 1100])
    assert float(back.discharge(t=0)) == pytest.approx(-float(q), rel=1e-12)


def test_series_over_a_file_set_and_the_ways_of_naming_times(uniform):
    xs, ys = np.array([X0 + 120, X0 + 1480]), np.array([Y0 + 130, Y0 + 1050])
    s = uniform.section(xs, ys)
    factors = np.array([1.0, -2.0, 0.5, 3.0, 0.0])
    series = s.discharge()
    assert series.dims == ("time",)
    np.testing.assert_array_equal(series.time.values, uniform.times)
    np.testing.assert_allclose(series.values, factors * normal_flux(xs, ys) * DEPTH, rtol=1e-9)
    assert float(s.discharge(t=str(uniform.times[3]))) == pytest.approx(float(series[3]), rel=1e-12)
    np.testing.assert_array_equal(s.discharge(t=slice(1, 4)).values, series.values[1:4])
    np.testing.assert_array_equal(s.discharge(t=[4, 0]).values, series.values[[4, 0]])
    per_layer = s.discharge(per="layer", progress=True)
    assert per_layer.dims == ("time", "layer")
    np.testing.assert_allclose(per_layer.sum("layer").values, series.values, rtol=1e-12, atol=1e-9)
    transport = s.transport("u", "v", "salt")
    np.testing.assert_allclose(transport.values, 2.5 * series.values, rtol=1e-7)
    assert transport.name == "transport_salt" and transport.attrs["units"] == "m3/s * (PSU)"
    # depth-averaged (2-D) velocities count over the whole column
    np.testing.assert_allclose(s.discharge("u_mean", "v_mean").values, series.values, rtol=1e-12)


def test_known_vertical_profile_with_water_level_and_dry_top_cells(tmp_path):
    """Columns of three depths, a sheared profile, and a water level that lifts the top
    cell in some columns and leaves it dry (no value) in others; the expected flux per
    layer slices the water between surface and bed at the layer faces, by hand."""
    mesh = real_meshes.mixed_with_islands(UTM, nx=10, ny=6, jitter=0.2)
    n = len(mesh["elements"])
    cx = np.array([np.mean(mesh["node_x"][e[e >= 0]]) for e in mesh["elements"]]) - X0
    bed = np.where(cx < 300, 2.4, np.where(cx < 650, 4.2, 8.5))   # bottom layers 2, 1 and 0
    eta = np.where(cx < 450, 0.6, np.where(cx < 800, -0.4, -1.5))  # -1.5: the top layer is dry
    profile = np.array([0.2, 0.5, 0.9, 1.2])                       # u per layer, bottom first
    conc = np.array([4.0, 3.0, 2.0, 1.0])
    with pynexolt.create(tmp_path / "profile.emb", mesh=mesh, items=[("eta", "2-D"), "u", "v", "c"],
                         start_time="2024-03-01", timestep=600, dz=DZ, bathymetry=bed) as w:
        e, layer = w.layers.cell_element, w.layers.cell_layer
        dry = LOWER[layer] <= -eta[e]
        u = np.where(dry, pynexolt.MISSING, profile[layer])
        v = np.where(dry, pynexolt.MISSING, 0.35)
        w.write_record(eta, u, v, np.where(dry, pynexolt.MISSING, conc[layer]))
    rf0 = pynexolt.open(tmp_path / "profile.emb")
    with rf0 as rf:
        bed = rf.layers.bathymetry  # as the layered mesh holds it
        a, b = (X0 + 60.0, Y0 + 30.0), (X0 + 960.0, Y0 + 570.0)   # across all three kinds of column
        s = rf.section([a[0], b[0]], [a[1], b[1]])
        line = LineString([a, b])
        across = (-(b[1] - a[1]) * profile + (b[0] - a[0]) * 0.35) / line.length  # per metre of line
        expected, kinds = np.zeros(4), set()
        for e, poly in enumerate(polygons(rf)):
            length = line.intersection(poly).length
            if length > 0:
                top = np.maximum(OPEN_UPPER, -eta[e])
                h = np.clip(np.minimum(LOWER, bed[e]) - top, 0, None)
                expected += across * length * h
                kinds.add((rf.layers.bottom_layer[e], eta[e]))
        assert len(kinds) >= 4
        got = s.discharge("u", "v", t=0, eta="eta", per="layer")
        np.testing.assert_allclose(got.values, expected, rtol=1e-6)
        assert got.attrs["water_level"] == "eta"
        np.testing.assert_allclose(s.transport("u", "v", "c", t=0, eta="eta", per="layer").values,
                                   conc * expected, rtol=1e-6)
        # without a water level the layered mesh's heights count, dry cells still not
        plain = s.discharge("u", "v", t=0, per="layer")
        assert float(plain.sum()) != pytest.approx(float(got.sum()), rel=1e-3)


def test_a_section_across_an_island_gets_nothing_from_the_island(tmp_path):
    mesh = real_meshes.mixed_with_islands(UTM)
    with write_uniform(tmp_path / "island.emb", mesh) as rf:
        water = unary_union(polygons(rf))
        xs, ys = np.array([X0 + 1150, X0 + 1160]), np.array([Y0 + 50, Y0 + 1350])
        line = LineString(np.column_stack([xs, ys]))
        crossed = line.intersection(water)
        assert crossed.length < line.length - 150            # the island's 200 m are dry
        s = rf.section(xs, ys)
        assert (s.elements == -1).any()
        expected = normal_flux(xs, ys) / line.length * crossed.length * DEPTH
        assert float(s.discharge(t=0)) == pytest.approx(expected, rel=1e-9)
        pieces = s.discharge(t=0, per="piece")
        assert (pieces.values[s.elements < 0] == 0).all()


def test_mass_is_conserved_between_two_sections_of_a_closed_channel(tmp_path):
    """A closed channel sloshing: a tilting water level and the flux that continuity
    asks for, over a file set. The net discharge into the reach between two sections,
    integrated over time, equals the change of the reach's volume, which shapely's
    clipped element areas give."""
    nx, ny, dx = 20, 4, 100.0
    length, width = nx * dx, ny * dx
    xs_, ys_ = np.meshgrid(np.arange(nx + 1) * dx, np.arange(ny + 1) * dx)
    elements = [[j * (nx + 1) + i, j * (nx + 1) + i + 1, (j + 1) * (nx + 1) + i + 1, (j + 1) * (nx + 1) + i]
                for j in range(ny) for i in range(nx)]
    mesh = {"node_x": xs_.ravel() + X0, "node_y": ys_.ravel() + Y0, "elements": np.array(elements)}
    cx = (np.arange(nx * ny) % nx + 0.5) * dx
    row = np.arange(nx * ny) // nx
    bed = np.array([2.5, 6.0, 8.2, 4.4])[row]                 # bottom layers differ across the channel
    amp, steps, dt = 2.0, 13, 900.0
    period = (steps - 1) * dt

    def eta(x, t):
        tau = t / period
        return amp * (x - length / 2) / length * tau * (1 - tau)

    def flux_per_width(x, t):  # continuity: dq/dx = -d eta/dt, q = 0 at both ends
        return amp * (1 - 2 * t / period) / period * x * (length - x) / (2 * length)

    with pynexolt.create(tmp_path / "channel.emb", mesh=mesh, items=[("water_level", "2-D"), "u", "v"],
                         start_time="2024-03-01", timestep=dt, dz=DZ, bathymetry=bed,
                         max_timesteps_per_file=5) as w:
        e = w.layers.cell_element
        for k in range(steps):
            level = eta(cx, k * dt)
            u = flux_per_width(cx, k * dt) / (w.layers.bathymetry + level)
            w.write_record(level, u[e], np.zeros(w.n_cells))
    with pynexolt.open(tmp_path / "channel.emb") as rf:
        assert rf.n_timesteps == steps
        a, b = 2.5 * dx, 14.5 * dx                            # through the element centres
        qa = rf.section([X0 + a, X0 + a], [Y0 + width + 50, Y0 - 50]).discharge(eta="water_level")
        qb = rf.section([X0 + b, X0 + b], [Y0 + width + 50, Y0 - 50]).discharge(eta="water_level")
        seconds = (rf.times - rf.times[0]) / np.timedelta64(1, "s")
        net = (qa - qb).values
        inflow = np.concatenate([[0.0], np.cumsum((net[1:] + net[:-1]) / 2 * np.diff(seconds))])
        reach = box(X0 + a, Y0, X0 + b, Y0 + width)
        volume = np.zeros(steps)
        for poly, depth in zip(polygons(rf), rf.layers.bathymetry):
            part = poly.intersection(reach)
            if part.area:  # eta is linear in x, so its mean over the part is its value at the centroid
                volume += part.area * (depth + eta(part.centroid.x - X0, seconds))
        np.testing.assert_allclose(inflow, volume - volume[0], rtol=1e-5, atol=1e-4 * abs(volume - volume[0]).max())
        assert abs(volume - volume[0]).max() > 1000                # the test moves water


@pytest.mark.parametrize("kwargs,error", [
    ({"per": "element"}, ValueError),
    ({"eta": "u"}, ValueError),
    ({"u": "speed"}, KeyError),
    ({"t": 9}, IndexError),
])
def test_refusals(uniform, kwargs, error):
    s = uniform.section([X0 + 120, X0 + 1480], [Y0 + 130, Y0 + 1050])
    with pytest.raises(error):
        s.discharge(**kwargs)
