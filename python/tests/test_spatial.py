"""Point location, nearest element, circumference and sections through the package."""
from __future__ import annotations

import numpy as np
import pytest

import pynexolt
from conftest import square_mesh



def _file(path, mesh, dz=(1.0, 1.0), bathymetry=None, items=(("v", "3-D"), ("h", "2-D"))):
    n = len(mesh["elements"])
    bathymetry = np.full(n, 2.0) if bathymetry is None else bathymetry
    with pynexolt.create(path, mesh=mesh, items=list(items), start_time=0, timestep=60.0,
                         dz=list(dz), bathymetry=bathymetry) as w:
        w.write_record([np.arange(w.n_cells, dtype=float) if it.kind == "3-D" else np.arange(w.n_elements) * 10.0
                        for it in w.items])
    return pynexolt.open(path)


@pytest.fixture
def grid(tmp_path):
    # 3 x 2 squares of 10 m; the third column split into triangles:
    # row 0 holds elements 0, 1 and the triangles 2 (below the diagonal), 3
    with _file(tmp_path / "grid.emb", square_mesh(3, 2, triangles_from=2),
               bathymetry=[0.5, 2, 2, 2, 2, 2, 2, 2]) as rf:
        yield rf


def test_locate_is_vectorised(grid):
    xs = np.array([[5.0, 15.0, 25.0], [22.0, 5.0, -5.0]])
    ys = np.array([[5.0, 5.0, 2.0], [8.0, 15.0, 5.0]])
    found = grid.locate(xs, ys)
    assert found.shape == (2, 3) and found.dtype == np.int32
    assert found.tolist() == [[0, 1, 2], [3, 4, -1]]
    assert grid.locate(15.0, 15.0) == 5 and isinstance(grid.locate(15.0, 15.0), int)
    assert grid.locate(np.arange(3) * 10 + 4.0, 5.0).tolist() == [0, 1, 3]  # broadcast


def test_nearest_and_force(tmp_path):
    # a long thin element next to a small one: inside the long one near its end,
    # the nearest centre is the small element's
    mesh = {"node_x": [0.0, 100.0, 101.0, 0.0, 100.0, 101.0], "node_y": [0.0, 0, 0, 1, 1, 1],
            "elements": [[0, 1, 4, 3], [1, 2, 5, 4]]}
    with _file(tmp_path / "thin.emb", mesh) as rf:
        assert rf.nearest([95.0, -50.0], [0.5, 0.5]).tolist() == [0, 0]
        assert rf.nearest(95.0, 0.5, force=True) == 1
        assert rf.nearest(200.0, 0.5) == 1


@pytest.mark.parametrize("x,y,error,message", [
    ([1.0, 2.0], [1.0, 2.0, 3.0], ValueError, "x and y do not match"),
    ([1.0, np.nan], [1.0, 2.0], ValueError, "finite"),
    (["a"], [1.0], TypeError, "real numbers"),
])
def test_bad_points(grid, x, y, error, message):
    for query in (grid.locate, grid.nearest):
        with pytest.raises(error, match=message):
            query(x, y)


def test_circumference(tmp_path, grid):
    with _file(tmp_path / "one.emb", square_mesh(1, 1, size=1.0), dz=(1.0,), items=(("h", "2-D"),)) as rf:
        c = rf.circumference()
        assert c.nodes.tolist() == [2, 0, 1, 3]  # from the top node down the steeper side
        assert c.x.tolist() == [0.0, 0.0, 1.0, 1.0] and c.y.tolist() == [1.0, 0.0, 0.0, 1.0]
    c = grid.circumference()
    assert c.nodes.size == 10 and len(set(c.nodes.tolist())) == 10  # the whole outer ring, once
    again = grid.circumference()
    assert again.nodes.tolist() == c.nodes.tolist()


def test_section_through_the_grid(grid):
    s = grid.section([-5.0, 35.0], [5.0, 5.0])
    assert s.elements.tolist() == [-1, 0, 1, 3, 2, -1]
    np.testing.assert_allclose(s.distances, [5, 15, 25, 30, 35, 40])
    np.testing.assert_allclose(s.starts, [0, 5, 15, 25, 30, 35])
    m = s.mesh
    # element 0 has one layer (bed at 0.5 m), the others two: 1 + 2 + 2 + 2 cells
    assert m.n_elements == 7 and m.n_layers == 1 and m.path is None
    assert m.mesh.bounds[::2] == (0.0, 40.0) and m.mesh.bounds[3] == 0.0
    cells = s.read("v", 0)
    inside = np.array([0, 1, 3, 2])
    expected = np.concatenate([np.arange(grid.layers.first_cell[e],
                                         grid.layers.first_cell[e] + grid.layers.column_size[e])
                               for e in inside])
    np.testing.assert_array_equal(cells, expected)
    np.testing.assert_array_equal(s.read("h", 0), np.repeat(inside * 10.0, [1, 2, 2, 2]))
    later = grid.section([2.0, 18.0], [3.0, 3.0])  # a new cut leaves the earlier Section as it was
    assert later.elements.tolist() == [0, 1] and s.n_pieces == 6 and s.mesh.n_elements == 7


def test_section_needs_two_points(grid):
    with pytest.raises(ValueError, match="at least two points"):
        grid.section([1.0], [1.0])


def test_section_from_a_mesh_node(grid):
    # Starting on a node, the section crosses every face there at distance 0: those
    # pieces have no length and get no cells, so the section mesh still builds.
    s = grid.section([0.0, 10.0], [0.0, 10.0])
    lengths = s.distances - s.starts
    assert (lengths == 0).any()
    cells = s.read("v", 0)
    assert s.mesh.n_elements == cells.size > 0


def test_batches_on_threads_answer_as_one_thread(tmp_path):
    # A UTM-sized grid of 60 x 40 squares and a batch large enough to be split.
    mesh = square_mesh(60, 40, size=25.0, triangles_from=30)
    mesh["node_x"] = mesh["node_x"] + 500_000.0
    mesh["node_y"] = mesh["node_y"] + 6_000_000.0
    rng = np.random.default_rng(3)
    x = 500_000.0 - 100 + rng.random(50_000) * 1700
    y = 6_000_000.0 - 100 + rng.random(50_000) * 1200
    with _file(tmp_path / "utm.emb", mesh) as rf:
        try:
            assert pynexolt.set_threads(1) == 1
            one = rf.locate(x, y), rf.nearest(x, y), rf.nearest(x, y, force=True)
            assert pynexolt.set_threads(None) >= 1
            many = rf.locate(x, y), rf.nearest(x, y), rf.nearest(x, y, force=True)
        finally:
            pynexolt.set_threads(None)
    assert (one[0] == -1).sum() > 1000
    for a, b in zip(one, many):
        np.testing.assert_array_equal(a, b)
    with pytest.raises(ValueError, match="must be positive"):
        pynexolt.set_threads(-2)


def _cut_with_vertical_mesh(rf, xs, ys):
    """The pieces and vertical mesh as ise2VMesh hands them out right after the cut (the C ABI)."""
    from pynexolt.binding import _lib
    px, py = np.asarray(xs, dtype=float), np.asarray(ys, dtype=float)
    count = rf.call("sectionIntersecInit", px.size, _lib.ptr(px), _lib.ptr(py))
    elems, dist = np.empty(count, dtype=np.int32), np.empty(count)
    with pynexolt.ResultFile(rf.call("ise2VMesh", count, _lib.ptr(elems), _lib.ptr(dist)), None) as view:
        nodes = np.column_stack([view.mesh.node_x, view.mesh.node_y])
        return elems, dist, nodes, view.mesh.element_nodes.copy()


@pytest.mark.parametrize("xs,ys", [
    ([-5.0, 35.0], [5.0, 5.0]),                       # in and out through boundary faces
    ([0.0, 10.0], [0.0, 10.0]),                       # from a node: pieces without length
    ([-5.0, 12.0, 25.0, 40.0], [12.0, 3.0, 18.0, 9.0]),  # several segments, leaving and entering
])
def test_pieces_without_the_vertical_mesh_equal_those_with_it(grid, xs, ys, monkeypatch):
    from pynexolt.binding import _lib
    elems, dist, nodes, cells = _cut_with_vertical_mesh(grid, xs, ys)
    built = []
    library = _lib.lib()
    monkeypatch.setattr(library, "ise2VMesh", lambda *a, make=library.ise2VMesh: built.append(1) or make(*a))
    s = grid.section(xs, ys)
    assert not built  # pieces and lengths did not build it
    np.testing.assert_array_equal(s.elements, elems)
    np.testing.assert_array_equal(s.distances, dist)
    other = grid.section([2.0, 28.0], [15.0, 15.0])  # the handle's cut is another section's now
    m = s.mesh
    assert m is s.mesh and len(built) == 1  # built once, on first use
    assert f"section mesh {m.n_elements} cells" in repr(s)
    np.testing.assert_array_equal(np.column_stack([m.mesh.node_x, m.mesh.node_y]), nodes)
    np.testing.assert_array_equal(m.mesh.element_nodes, cells)
    assert other.mesh.n_elements == 2 * other.n_pieces  # two layers in every element of the upper row


def test_pieces_of_a_mesh_without_layers(tmp_path):
    path = tmp_path / "strip.mesh"
    path.write_text("6 2\n0 0 99\n1 0 99\n2 0 99\n0 1 99\n1 1 99\n2 1 99\n0 1 4 3\n1 2 5 4\n")
    with pynexolt.open(path) as rf:
        s = rf.section([-1.0, 1.5], [0.5, 0.5])
        assert s.elements.tolist() == [-1, 0, 1] and s.distances.tolist() == [1.0, 2.0, 2.5]
        with pytest.raises(pynexolt.NexoltError, match="no layered mesh to cut"):
            _ = s.mesh
