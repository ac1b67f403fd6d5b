"""Boundary rings and the circumference on meshes as modellers have them,
against shapely's union of the elements.

Meshes are written with the package's writer to binary files, which keep node
coordinates as float32, and read back: at UTM offsets that rounds them to half
a metre. Every case is a grid of jittered cells (``#`` kept, ``.`` left out,
top row first), split into triangles at random, so leaving cells out gives
islands, separate parts and boundaries that touch themselves at a node.
"""
from __future__ import annotations

import sys

import numpy as np
import pytest

import pynexolt

shapely = pytest.importorskip("shapely")



def grid_mesh(mask: list[str], *, offset=(0.0, 0.0), triangles=0.5, seed=0, size=100.0, jitter=0.2):
    """The kept cells of ``mask`` as a mesh mapping (counter-clockwise
    elements, only the nodes they use); each cell becomes two triangles with
    probability ``triangles``."""
    rnd = np.random.default_rng(seed)
    ny, nx = len(mask), len(mask[0])
    gx, gy = np.meshgrid(np.arange(nx + 1.0), np.arange(ny + 1.0))
    x = offset[0] + size * (gx + rnd.uniform(-jitter, jitter, gx.shape)).ravel()
    y = offset[1] + size * (gy + rnd.uniform(-jitter, jitter, gy.shape)).ravel()
    elements = []
    for j, row in enumerate(reversed(mask)):
        for i, cell in enumerate(row):
            if cell != "#":
                continue
            a = j * (nx + 1) + i
            quad = [a, a + 1, a + nx + 2, a + nx + 1]
            if rnd.random() < triangles:
                k = int(rnd.integers(2))  # which diagonal
                elements += [[quad[k], quad[k + 1], quad[k + 2]], [quad[k + 2], quad[(k + 3) % 4], quad[k]]]
            else:
                elements.append(quad)
    used, flat = np.unique(np.concatenate(elements), return_inverse=True)
    renumbered = np.split(flat, np.cumsum([len(e) for e in elements])[:-1])
    return {"node_x": x[used], "node_y": y[used], "elements": [e.tolist() for e in renumbered]}


def random_mask(nx: int, ny: int, fill: float, seed: int) -> list[str]:
    rnd = np.random.default_rng(seed)
    return ["".join("#" if rnd.random() < fill else "." for _ in range(nx)) for _ in range(ny)]


UTM_NORTH, UTM_EAST = (500000.0, 6000000.0), (700000.0, 200000.0)

CASES = {
    "jittered triangles": dict(mask=["#" * 12] * 9, triangles=1.0),
    "jittered triangles, UTM": dict(mask=["#" * 12] * 9, triangles=1.0, offset=UTM_NORTH),
    "mixed with islands, UTM": dict(offset=UTM_EAST, mask=[
        "##########",
        "##..######",
        "##.#######",
        "#######.##",
        "######..##",
        "##########"]),
    "two parts": dict(offset=UTM_NORTH, mask=[
        "####...",
        "####..#",
        "####.##"]),
    "blocks touching at a corner": dict(offset=UTM_NORTH, mask=[
        "..##",
        "..##",
        "##..",
        "##.."]),
    "island touching the coast at a node": dict(offset=UTM_EAST, mask=[
        "###.",
        "##.#",
        "####",
        "####"]),
    "part closing a bay at two nodes": dict(offset=UTM_EAST, mask=[
        "..#..",
        ".#.#.",
        ".#.#.",
        ".###."]),
    "islands touching each other": dict(mask=[
        "#####",
        "#.###",
        "##.##",
        "#####"]),
    "bay closed at a node round a part": dict(offset=UTM_NORTH, mask=[
        "#####",
        "#...#",
        "#.#.#",
        "#...#",
        "####."]),
    "part inside a lake": dict(offset=UTM_EAST, mask=[
        "#######",
        "#.....#",
        "#.##..#",
        "#.....#",
        "#######"]),
    **{f"random mask {seed}, UTM": dict(mask=random_mask(14, 11, 0.7, seed), offset=UTM_NORTH, seed=seed)
       for seed in (1, 2, 3)},
    "random mask 4": dict(mask=random_mask(14, 11, 0.8, 4), seed=4),
}


def written(tmp_path, mesh):
    path = tmp_path / "mesh.emb"
    with pynexolt.create(path, mesh=mesh, items=[("h", "2-D")], start_time=0, timestep=60.0, dz=[1.0],
                         bathymetry=np.full(len(mesh["elements"]), 2.0)) as w:
        w.write_record([np.zeros(w.n_elements)])
    return pynexolt.open(path)


@pytest.fixture(params=list(CASES), ids=list(CASES))
def case(request, tmp_path):
    with written(tmp_path, grid_mesh(**CASES[request.param])) as rf:
        yield rf


def union_of_elements(rf):
    m = rf.mesh
    nodes = np.split(m.element_nodes, m.element_offsets[1:-1])
    return shapely.unary_union([shapely.Polygon(np.column_stack([m.node_x[e], m.node_y[e]])) for e in nodes])


def assert_same_rings(ours, theirs, what):
    """One-to-one: each of our rings encloses the same region as one of theirs."""
    ours = [shapely.Polygon(r.coords) for r in ours]
    theirs = [shapely.Polygon(r) for r in theirs]
    assert len(ours) == len(theirs), what
    left = list(range(len(theirs)))
    for k, ring in enumerate(ours):
        match = [t for t in left if shapely.equals(ring, theirs[t])]
        assert match, f"{what} {k} is none of shapely's"
        left.remove(match[0])


def test_boundary_rings_are_the_union_of_the_elements(case):
    union = union_of_elements(case)
    parts = list(getattr(union, "geoms", [union]))
    b = case.boundary()
    assert_same_rings(b.exteriors, [p.exterior for p in parts], "exterior")
    assert_same_rings(b.interiors, [h for p in parts for h in p.interiors], "interior")
    m = case.mesh
    for ring in b:
        # Simple, made of mesh nodes, turning the way its kind says, with the mesh on its left.
        lr = ring.to_shapely()
        assert lr.is_simple and len(set(ring.nodes.tolist())) == len(ring)
        assert lr.is_ccw == (ring.kind == "exterior")
        np.testing.assert_array_equal(ring.x, m.node_x[ring.nodes])
        np.testing.assert_array_equal(ring.coords[-1], ring.coords[0])
    shape = b.to_shapely()
    assert shape.is_valid and shapely.equals(shape, union)
    assert shape.area == pytest.approx(union.area, rel=1e-9)
    assert sum(r.area for r in b.exteriors) - sum(r.area for r in b.interiors) == pytest.approx(union.area, rel=1e-9)
    assert len(getattr(shape, "geoms", [shape])) == len(parts)


def outer_boundary(union, top):
    """The boundary of the empty region around the mesh, as far as it hangs
    together with the point ``top``: the holes of (a box less the union) that
    reach it through shared points."""
    x0, y0, x1, y1 = union.bounds
    box = shapely.box(x0 - 1000, y0 - 1000, x1 + 1000, y1 + 1000)
    empty = box.difference(union)
    outside = next(p for p in getattr(empty, "geoms", [empty]) if p.exterior.intersects(box.exterior))
    holes = list(outside.interiors)
    reached = [h for h in holes if h.intersects(top)]
    while more := [h for h in holes if not any(h is r for r in reached) and any(h.intersects(r) for r in reached)]:
        reached += more
    return shapely.MultiLineString(reached)


def test_circumference_walks_the_outside_through_pinch_nodes(case):
    # From the northernmost node, every face of the outer boundary once, across
    # pinch nodes to parts touching there, and round no island or enclosed bay.
    c = case.circumference()
    assert c.y[0] == case.mesh.node_y.max()
    nodes = c.nodes.tolist()
    faces = [frozenset(f) for f in zip(nodes, nodes[1:] + nodes[:1])]
    assert len(set(faces)) == len(faces)
    walked = shapely.MultiLineString([[(c.x[k], c.y[k]), (c.x[k - 1], c.y[k - 1])] for k in range(len(nodes))])
    union = union_of_elements(case)
    assert shapely.equals(walked, outer_boundary(union, shapely.Point(c.x[0], c.y[0])))


def test_circumference_through_a_corner(tmp_path):
    # Two unit squares touching at node 2: down from the top node 5 and round
    # both, through node 2 once per pass.
    mesh = {"node_x": [0.0, 1, 1, 0, 2, 2, 1], "node_y": [0.0, 0, 1, 1, 1, 2, 2],
            "elements": [[0, 1, 2, 3], [2, 4, 5, 6]]}
    with written(tmp_path, mesh) as rf:
        assert rf.circumference().nodes.tolist() == [5, 4, 2, 1, 0, 3, 2, 6]
        b = rf.boundary()
        assert [(r.kind, r.nodes.tolist()) for r in b] in (
            [("exterior", [2, 3, 0, 1]), ("exterior", [5, 6, 2, 4])],
            [("exterior", [5, 6, 2, 4]), ("exterior", [2, 3, 0, 1])])
        assert repr(b) == "<Boundary: 2 exterior, 0 interior rings>"
        assert b.to_shapely().geom_type == "MultiPolygon"


def test_to_shapely_without_shapely_says_what_to_install(tmp_path, monkeypatch):
    mesh = {"node_x": [0.0, 1, 1, 0], "node_y": [0.0, 0, 1, 1], "elements": [[0, 1, 2, 3]]}
    with written(tmp_path, mesh) as rf:
        b = rf.boundary()
    assert b[0].nodes.tolist() == [2, 3, 0, 1] and b[0].area == 1.0  # usable after the file is closed
    monkeypatch.setitem(sys.modules, "shapely", None)
    for call in (b.to_shapely, b[0].to_shapely):
        with pytest.raises(ImportError, match=r"install pynexolt\[geo\]"):
            call()
