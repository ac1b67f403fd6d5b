"""Sections on meshes as projects have them (UTM offsets, float32 nodes,
islands, several parts, boundaries that meet themselves at a node), checked
against shapely's intersection of each segment with every element polygon."""
from __future__ import annotations

import zlib

import numpy as np
import pytest

import pynexolt
import real_meshes

shapely = pytest.importorskip("shapely")
from shapely.geometry import LineString, Point, Polygon  # noqa: E402
from shapely.strtree import STRtree  # noqa: E402


UTM = (500000.0, 6000000.0)
CASES = [
    ("triangles at the origin", real_meshes.jittered_triangles, (0.0, 0.0)),
    ("triangles in UTM", real_meshes.jittered_triangles, UTM),
    ("islands at the origin", real_meshes.mixed_with_islands, (0.0, 0.0)),
    ("islands in UTM", real_meshes.mixed_with_islands, UTM),
    ("islands, another zone", real_meshes.mixed_with_islands, (700000.0, 200000.0)),
    ("two parts at the origin", real_meshes.two_parts, (0.0, 0.0)),
    ("two parts in UTM", real_meshes.two_parts, UTM),
    ("pinched at the origin", real_meshes.pinched, (0.0, 0.0)),
    ("pinched in UTM", real_meshes.pinched, UTM),
    ("pinched, another zone", real_meshes.pinched, (700000.0, 200000.0)),
]
POLYLINES = 200


class Reference:
    """The mesh as read back from its file (float32 nodes) as shapely polygons."""

    def __init__(self, rf):
        m = rf.mesh
        self.x, self.y = m.node_x, m.node_y
        self.elements = [m.element_nodes[m.element_offsets[e]:m.element_offsets[e + 1]]
                         for e in range(m.n_elements)]
        self.polygons = [Polygon(np.column_stack([self.x[n], self.y[n]])) for n in self.elements]
        assert all(p.is_valid and p.exterior.is_ccw for p in self.polygons)
        self.tree = STRtree(self.polygons)

    def segment_pieces(self, a, b):
        """(element, start, end) of the segment a-b inside each element polygon,
        positions measured from a; a piece along a shared edge comes once per element."""
        seg = LineString([a, b])
        out = []
        for e in self.tree.query(seg, predicate="intersects"):
            cut = seg.intersection(self.polygons[e])
            for part in getattr(cut, "geoms", [cut]):
                if part.geom_type == "LineString" and part.length > 0:
                    ends = sorted(seg.project(Point(c)) for c in (part.coords[0], part.coords[-1]))
                    out.append((int(e), ends[0], ends[1]))
        return out

    def inside_any(self, point, tolerance):
        """Elements whose polygon holds the point, edges within ``tolerance`` included."""
        hits = self.tree.query(point.buffer(tolerance), predicate="intersects")
        return {int(e) for e in hits if self.polygons[e].distance(point) <= tolerance}


def random_polyline(ref, rng, bounds):
    """2 to 6 vertices: random points (some outside the mesh), nodes, midpoints of
    edges, runs along an edge, runs through a node parallel to an axis."""
    x0, y0, x1, y1 = bounds
    pts = []
    for _ in range(rng.integers(2, 7)):
        nodes = ref.elements[rng.integers(len(ref.elements))]
        k = rng.integers(nodes.size)
        a = np.array([ref.x[nodes[k]], ref.y[nodes[k]]])
        b = np.array([ref.x[nodes[(k + 1) % nodes.size]], ref.y[nodes[(k + 1) % nodes.size]]])
        kind = rng.integers(6)
        if kind <= 1:
            pts.append((rng.uniform(x0 - 150, x1 + 150), rng.uniform(y0 - 150, y1 + 150)))
        elif kind == 2:
            pts.append(tuple(a))
        elif kind == 3:
            pts.append(tuple((a + b) / 2))
        elif kind == 4:
            pts += [tuple(a), tuple(b)]
        else:
            pts += [(a[0], a[1] - 130.0), (a[0], a[1] + 130.0)] if rng.integers(2) else \
                   [(a[0] - 130.0, a[1]), (a[0] + 130.0, a[1])]
    return np.array(pts)


def library_runs(s):
    """(element, start, end) of the library's pieces that have a length."""
    starts = s.starts
    return [(int(e), a, b) for e, a, b in zip(s.elements, starts, s.distances) if b > a]


def compare(ref, pts, s):
    seg_len = np.hypot(*np.diff(pts, axis=0).T)
    total = float(seg_len.sum())
    tol = 1e-6 * total
    at = np.concatenate([[0.0], np.cumsum(seg_len)])

    # No gaps: the pieces run from 0 to the polyline's length.
    assert s.n_pieces >= 1 and s.starts[0] == 0
    assert np.all(np.diff(s.distances) >= 0)
    assert s.length == pytest.approx(total, rel=1e-12, abs=1e-9)

    def where(d):  # the point at distance d along the polyline
        i = min(np.searchsorted(at, d, side="right") - 1, len(seg_len) - 1)
        t = (d - at[i]) / seg_len[i] if seg_len[i] > 0 else 0.0
        return Point(pts[i] + t * (pts[i + 1] - pts[i]))

    # The reference, cut into stretches on which the set of elements holding it
    # does not change; a stretch along a shared edge has two elements.
    stretches = []
    for i in range(len(seg_len)):
        if seg_len[i] == 0:
            continue
        pieces = [(e, at[i] + a, at[i] + b) for e, a, b in ref.segment_pieces(pts[i], pts[i + 1])]
        cuts = sorted({at[i], at[i + 1]} | {p[1] for p in pieces} | {p[2] for p in pieces})
        for a, b in zip(cuts, cuts[1:]):
            if b - a > 1e-9 * total:
                mid = 0.5 * (a + b)
                stretches.append((a, b, {e for e, p, q in pieces if p <= mid <= q} or {-1}))

    runs = library_runs(s)
    ends = np.array([r[2] for r in runs])

    def chosen(mid):
        return runs[min(int(np.searchsorted(ends, mid)), len(runs) - 1)][0]

    got, want = {}, {}
    for a, b, holders in stretches:
        e = chosen(0.5 * (a + b))
        assert e in holders, f"stretch {a:.3f}-{b:.3f}: library element {e}, shapely {holders}"
        want[e] = want.get(e, 0.0) + (b - a)
    for e, a, b in runs:
        got[e] = got.get(e, 0.0) + (b - a)
        mid = where(0.5 * (a + b))
        if e >= 0:
            assert ref.polygons[e].distance(mid) <= 1e-6, f"midpoint of a piece outside its element {e}"
        elif b - a > tol:
            assert not any(ref.polygons[k].contains_properly(mid) for k in ref.inside_any(mid, 0.0))
    for e in set(got) | set(want):
        assert got.get(e, 0.0) == pytest.approx(want.get(e, 0.0), abs=tol), f"length in element {e}"

    # Same elements in the same order along the line, short runs aside.
    def order(items):
        out = []
        for e, length in items:
            if length > 1e-7 * total and (not out or out[-1] != e):
                out.append(e)
        return out

    assert order((e, b - a) for e, a, b in runs) == order((chosen(0.5 * (a + b)), b - a) for a, b, _ in stretches)


def crosses_any(ref, pts):
    """Whether shapely finds a piece of positive length of the polyline in some element."""
    return any(b > a for p, q in zip(pts, pts[1:]) for _, a, b in ref.segment_pieces(p, q))


def written(path, mesh, dz):
    """A file of one record on ``mesh`` (its nodes rounded to float32 as stored)."""
    n = len(mesh["elements"])
    with pynexolt.create(path, mesh=mesh, items=[("h", "2-D")], start_time=0, timestep=60.0,
                         dz=dz, bathymetry=np.full(n, 3.0)) as w:
        w.write_record([np.zeros(n)])
    return path


@pytest.mark.parametrize("name,make,offset", CASES, ids=[c[0] for c in CASES])
def test_sections_match_shapely(tmp_path, name, make, offset):
    mesh = make(offset)
    path = written(tmp_path / "real.emb", mesh, dz=[1.0, 2.0])
    with pynexolt.open(path) as rf:
        assert np.array_equal(rf.mesh.node_x, mesh["node_x"].astype(np.float32))  # as the file stores them
        ref = Reference(rf)
        rng = np.random.default_rng(zlib.crc32(name.encode()))
        for k in range(POLYLINES):
            pts = random_polyline(ref, rng, rf.mesh.bounds)
            try:
                try:
                    section = rf.section(pts[:, 0], pts[:, 1])
                except ValueError as refusal:  # refused only when no element holds a piece of it
                    assert "wholly outside" in str(refusal) and not crosses_any(ref, pts), refusal
                    continue
                compare(ref, pts, section)
            except (AssertionError, pynexolt.NexoltError) as fault:
                raise AssertionError(f"polyline {k}: {pts.tolist()}: {fault}") from None


UTM_CASES = [c for c in CASES if "UTM" in c[0]]


@pytest.mark.parametrize("name,make,offset", UTM_CASES, ids=[c[0] for c in UTM_CASES])
def test_a_long_section_matches_shapely_on_any_number_of_threads(tmp_path, name, make, offset):
    # Several hundred segments of the kinds above, cut over several threads.
    mesh = make(offset)
    path = written(tmp_path / "long.emb", mesh, dz=[1.0])
    try:
        with pynexolt.open(path) as rf:
            ref = Reference(rf)
            rng = np.random.default_rng(zlib.crc32(name.encode()))
            pts = np.concatenate([random_polyline(ref, rng, rf.mesh.bounds) for _ in range(150)])
            assert len(pts) > 500
        pieces = []
        for threads in (1, 2, None):
            pynexolt.set_threads(threads)
            with pynexolt.open(path) as rf:
                section = rf.section(pts[:, 0], pts[:, 1])
                compare(ref, pts, section)
                pieces.append((section.elements.tolist(), section.distances.tolist()))
        assert pieces[1] == pieces[0] and pieces[2] == pieces[0]
    finally:
        pynexolt.set_threads(None)
