"""Point queries and lon/lat projection on meshes as modellers have them, checked
against shapely, scipy and pyproj.

Meshes are written with the package's writer and opened again, so their nodes
went through float32 as the file stores them. The generators cut meshes out of
a jittered lattice: islands are cells left out, a second part is a block apart,
a pinch is two blocks that touch at one node.
"""
from __future__ import annotations

import numpy as np
import pytest

import pynexolt

shapely = pytest.importorskip("shapely", minversion="2")
pyproj = pytest.importorskip("pyproj", minversion="3.4")
cKDTree = pytest.importorskip("scipy.spatial").cKDTree

WRITES = ("writeNXFile", "writeNXData", "writeNXDataClose")


# --- generators -----------------------------------------------------------

def lattice_mesh(mask, *, size=100.0, origin=(0.0, 0.0), jitter=0.2, quads=False, seed=0):
    """Cells (j, i) of `mask` on a lattice of `size` from `origin`, every node
    moved by up to `jitter` * size (counter-clockwise elements). With `quads`
    every third cell stays a quadrilateral, the others are two triangles."""
    mask = np.asarray(mask, dtype=bool)
    ny, nx = mask.shape
    rng = np.random.default_rng(seed)
    gx, gy = np.meshgrid(np.arange(nx + 1, dtype=float), np.arange(ny + 1, dtype=float))
    gx += rng.uniform(-jitter, jitter, gx.shape)
    gy += rng.uniform(-jitter, jitter, gy.shape)
    node = lambda j, i: j * (nx + 1) + i  # noqa: E731
    elements = []
    for j, i in zip(*np.nonzero(mask)):
        a, b, c, d = node(j, i), node(j, i + 1), node(j + 1, i + 1), node(j + 1, i)
        if quads and (i + j) % 3 == 0:
            elements.append([a, b, c, d])
        elif (i + j) % 2:
            elements += [[a, b, c], [a, c, d]]
        else:
            elements += [[a, b, d], [b, c, d]]
    used = np.unique(np.concatenate(elements))
    renumber = np.full(gx.size, -1)
    renumber[used] = np.arange(used.size)
    return {"node_x": origin[0] + size * gx.ravel()[used], "node_y": origin[1] + size * gy.ravel()[used],
            "elements": [list(renumber[e]) for e in elements]}


def full(ny, nx):
    return np.ones((ny, nx), dtype=bool)


def with_islands():
    m = full(16, 24)
    m[3:6, 4:8] = False   # two islands
    m[9:13, 15:17] = False
    return m


def two_parts():
    m = full(16, 24)
    m[:, 11:14] = False
    m[:4, :11] = False    # the left part lower: the top node lies in the right one
    return m


def pinched():
    m = np.zeros((16, 16), dtype=bool)
    m[:8, :8] = True
    m[8:, 8:] = True      # touches the first block at the node (8, 8) only
    return m


MASKS = {"triangles": lambda: full(16, 24), "islands": with_islands, "two parts": two_parts,
         "pinched": pinched}
OFFSETS = [(0.0, 0.0), (500000.0, 6000000.0), (700000.0, 200000.0)]


def write_and_open(path, mesh, projection=None):
    n = len(mesh["elements"])
    with pynexolt.create(path, mesh=mesh, items=[("h", "2-D")], start_time=0, timestep=60.0,
                         dz=[1.0], bathymetry=np.full(n, 5.0), projection=projection) as w:
        w.write_record([np.zeros(n)])
    return pynexolt.open(path)


# --- references -----------------------------------------------------------

def element_polygons(mesh):
    counts, flat = mesh.element_node_count, mesh.element_nodes
    starts = mesh.element_offsets[:-1]
    return [shapely.Polygon(np.column_stack([mesh.node_x[flat[s:s + c]], mesh.node_y[flat[s:s + c]]]))
            for s, c in zip(starts, counts)]


def corner_means(mesh):
    """Element centres as numpy sees them: the mean of the corners."""
    idx = np.repeat(np.arange(mesh.n_elements), mesh.element_node_count)
    count = mesh.element_node_count
    return (np.bincount(idx, mesh.node_x[mesh.element_nodes]) / count,
            np.bincount(idx, mesh.node_y[mesh.element_nodes]) / count)


def probe_points(mesh, n, seed):
    """Random points over the mesh's box widened by a tenth, plus the
    midpoints of inner faces and the nodes (points on shared edges)."""
    rng = np.random.default_rng(seed)
    x0, y0, x1, y1 = mesh.bounds
    wx, wy = 0.1 * (x1 - x0), 0.1 * (y1 - y0)
    px = rng.uniform(x0 - wx, x1 + wx, n)
    py = rng.uniform(y0 - wy, y1 + wy, n)
    inner = mesh.face_nodes[mesh.face_code == 0]
    mx = (mesh.node_x[inner[:, 0]] + mesh.node_x[inner[:, 1]]) / 2
    my = (mesh.node_y[inner[:, 0]] + mesh.node_y[inner[:, 1]]) / 2
    return np.concatenate([px, mx, mesh.node_x]), np.concatenate([py, my, mesh.node_y])


def check_point_queries(rf, px, py):
    mesh = rf.mesh
    polygons = element_polygons(mesh)
    tree = shapely.STRtree(polygons)
    pts = shapely.points(px, py)
    point_idx, elem_idx = tree.query(pts, predicate="covered_by")
    covering = [set() for _ in range(px.size)]
    for p, e in zip(point_idx, elem_idx):
        covering[p].add(int(e))
    cx, cy = corner_means(mesh)
    np.testing.assert_allclose(mesh.element_x, cx, rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(mesh.element_y, cy, rtol=1e-12, atol=1e-9)
    best, _ = cKDTree(np.column_stack([cx, cy])).query(np.column_stack([px, py]))

    located, nearest, forced = rf.locate(px, py), rf.nearest(px, py), rf.nearest(px, py, force=True)
    scale = max(np.abs(mesh.bounds).max(), 1.0)
    dist = lambda e: np.hypot(cx[e] - px, cy[e] - py)  # noqa: E731
    assert np.allclose(dist(forced), best, rtol=0, atol=1e-12 * scale), "forced nearest is not nearest"
    interior = shapely.contains_xy(shapely.unary_union(polygons), px, py)
    for k in range(px.size):
        where = f"point {k} ({px[k]!r}, {py[k]!r}) covered by {sorted(covering[k])}"
        if covering[k]:
            # A point inside the mesh, also on an edge or node that elements
            # share, gets one of the elements that hold it; on the mesh's
            # boundary the half-open rule may leave it to none.
            if interior[k]:
                assert located[k] in covering[k], f"locate gave {located[k]} for {where}"
            assert located[k] < 0 or located[k] in covering[k], f"locate gave {located[k]} for {where}"
            if located[k] >= 0:
                assert nearest[k] == located[k], f"nearest gave {nearest[k]} for {where}"
        else:
            assert located[k] == -1, f"locate gave {located[k]} for {where}"
        if located[k] < 0:
            assert abs(dist(nearest)[k] - best[k]) <= 1e-12 * scale, f"nearest {nearest[k]} for {where}"
    return covering


# --- point location and nearest --------------------------------------------

@pytest.mark.parametrize("offset", OFFSETS, ids=["origin", "utm-north", "utm-east"])
@pytest.mark.parametrize("quads", [False, True], ids=["triangles", "mixed"])
@pytest.mark.parametrize("shape", list(MASKS))
def test_point_queries_match_shapely_and_scipy(tmp_path, shape, quads, offset):
    mesh = lattice_mesh(MASKS[shape](), origin=offset, quads=quads, seed=len(shape))
    with write_and_open(tmp_path / "m.emb", mesh) as rf:
        assert rf.mesh.node_x.dtype == np.float64
        assert np.array_equal(rf.mesh.node_x, rf.mesh.node_x.astype(np.float32))  # as stored
        px, py = probe_points(rf.mesh, 4000, seed=7)
        covering = check_point_queries(rf, px, py)
        inside = sum(bool(c) for c in covering[:4000])
        assert 1000 < inside < 3900  # the random points hit the mesh, its holes and the outside


def test_nearest_in_a_second_part_and_at_a_pinch_gives_the_containing_element(tmp_path):
    # A long thin element in a second, lower part: near its end the nearest
    # centre is its neighbour's, yet the point lies in it.
    mesh = {"node_x": [0.0, 1, 1, 0, 0, 100, 101, 101, 100, 0],
            "node_y": [10.0, 10, 11, 11, 0, 0, 0, 1, 1, 1],
            "elements": [[0, 1, 2, 3], [4, 5, 8, 9], [5, 6, 7, 8]]}
    with write_and_open(tmp_path / "parts.emb", mesh) as rf:
        assert rf.nearest([95.0, 100.5, 0.5], [0.5, 0.5, 10.5]).tolist() == [1, 2, 0]
        assert rf.nearest(95.0, 0.5, force=True) == 2
    # Two squares touching at (1, 1): the boundary passes that node twice.
    mesh = {"node_x": [0.0, 1, 1, 0, 2, 2, 1], "node_y": [0.0, 0, 1, 1, 1, 2, 2],
            "elements": [[0, 1, 2, 3], [2, 4, 5, 6]]}
    with write_and_open(tmp_path / "pinch.emb", mesh) as rf:
        assert rf.nearest([0.2, 1.8, 1.6, 0.4], [0.2, 1.8, 0.5, 1.6]).tolist() == [0, 1, 1, 0]


# --- lon/lat meshes ---------------------------------------------------------

def lonlat_mesh(lon0, lat0, *, cells=(8, 12), size=0.05, wrapped=False, quads=True):
    """A jittered lattice of `size`-degree cells from (lon0, lat0), in float32
    as a file stores it; `wrapped` writes longitudes of 180 and more as
    lon - 360 (the -180..180 convention), exactly the same positions."""
    mesh = lattice_mesh(full(*cells), size=size, origin=(lon0, lat0), quads=quads, seed=3)
    lon = np.float32(mesh["node_x"]).astype(float)
    if wrapped:
        lon = np.where(lon >= 180.0, lon - 360.0, lon)
    lon = np.where(lon < -180.0, lon + 360.0, lon)
    return dict(mesh, node_x=lon, node_y=np.float32(mesh["node_y"]).astype(float))


def expected_zone(lon, lat):
    """The zone of the circular mean longitude (independent of the convention)."""
    mean = np.degrees(np.angle(np.exp(1j * np.radians(lon)).mean()))
    zone = int(np.floor((mean + 180.0) / 6.0)) % 60 + 1
    return zone if lat.mean() > 0 else -zone


def utm(zone):
    return pyproj.Transformer.from_crs("EPSG:4326", f"EPSG:{32600 + zone if zone > 0 else 32700 - zone}",
                                       always_xy=True)


LONLAT_CASES = {
    # name: (lon0, lat0, wrapped)
    "across 180, 0..360": (179.8, 40.0, False),
    "across 180, -180..180": (179.8, 40.0, True),
    "across 180 south, -180..180": (179.8, -30.0, True),
    "across 180 in zone 60, -180..180": (179.55, 10.0, True),
    "zone edge at 6": (5.8, 56.0, False),
    "zone edge at the equator": (-0.2, -0.3, False),
    "zone edge at -174, far north": (-174.2, 70.0, False),
}


@pytest.mark.parametrize("case", list(LONLAT_CASES))
def test_lonlat_areas_and_centres_match_pyproj(tmp_path, case):
    lon0, lat0, wrapped = LONLAT_CASES[case]
    with write_and_open(tmp_path / "ll.emb", lonlat_mesh(lon0, lat0, wrapped=wrapped), "LONLAT") as rf:
        mesh = rf.mesh
        assert mesh.is_lonlat
        zone = expected_zone(mesh.node_x, mesh.node_y)
        ex, ny = utm(zone).transform(mesh.node_x, mesh.node_y)
        # The library puts every point of a southern zone in the southern
        # false northing; areas do not depend on it.
        projected = [shapely.Polygon(np.column_stack([ex[n], ny[n]])) for n in _node_lists(mesh)]
        areas = np.array([p.area for p in projected])
        np.testing.assert_allclose(mesh.element_area, areas, rtol=1e-5)
        # The fit pins the zone down: in either neighbouring zone the areas
        # are off by far more than 1e-5, so this is the zone the library chose.
        for step in (-1, 1):
            other = (abs(zone) - 1 + step) % 60 + 1
            assert np.abs(mesh.element_area / _areas(mesh, other if zone > 0 else -other) - 1).max() > 1e-4
        # Centres: the circular mean of the corners, in the file's own convention,
        # and inside the element once projected.
        idx = np.repeat(np.arange(mesh.n_elements), mesh.element_node_count)
        mean = np.degrees(np.angle(np.bincount(idx, np.cos(np.radians(mesh.node_x[mesh.element_nodes])))
                                   + 1j * np.bincount(idx, np.sin(np.radians(mesh.node_x[mesh.element_nodes])))))
        np.testing.assert_allclose(np.remainder(mesh.element_x - mean + 180.0, 360.0) - 180.0, 0.0, atol=1e-6)
        assert mesh.element_x.min() >= mesh.node_x.min() and mesh.element_x.max() <= mesh.node_x.max()
        cx, cy = utm(zone).transform(mesh.element_x, mesh.element_y)
        assert all(p.contains(shapely.Point(x, y)) for p, x, y in zip(projected, cx, cy))
        # Distances from Voronoi points to faces are measured in the mesh zone.
        vx, vy = utm(zone).transform(mesh.voronoi_x, mesh.voronoi_y)
        sides = mesh.element_faces
        a, b = mesh.face_nodes[sides, 0], mesh.face_nodes[sides, 1]
        owner = np.repeat(np.arange(mesh.n_elements), mesh.element_node_count)
        cross = (ex[b] - ex[a]) * (vy[owner] - ny[a]) - (ny[b] - ny[a]) * (vx[owner] - ex[a])
        line = np.abs(cross) / np.hypot(ex[b] - ex[a], ny[b] - ny[a])
        boundary = mesh.face_code[sides] != 0
        np.testing.assert_allclose(mesh.element_face_distance[boundary], line[boundary], rtol=1e-5)


def _areas(mesh, zone):
    ex, ny = utm(zone).transform(mesh.node_x, mesh.node_y)
    return np.array([shapely.Polygon(np.column_stack([ex[n], ny[n]])).area for n in _node_lists(mesh)])


def _node_lists(mesh):
    starts = mesh.element_offsets[:-1]
    return [mesh.element_nodes[s:s + c] for s, c in zip(starts, mesh.element_node_count)]


@pytest.mark.parametrize("lat0", [40.0, -30.0])
def test_both_longitude_conventions_give_the_same_mesh(tmp_path, lat0):
    opened = []
    for wrapped in (False, True):
        rf = write_and_open(tmp_path / f"ll{int(wrapped)}.emb", lonlat_mesh(179.8, lat0, wrapped=wrapped),
                            "LONLAT")
        opened.append(rf)
    east, west = opened
    try:
        assert west.mesh.node_x.min() < 0 < east.mesh.node_x.min()
        np.testing.assert_allclose(west.mesh.element_area, east.mesh.element_area, rtol=1e-12)
        np.testing.assert_allclose(west.mesh.element_face_distance, east.mesh.element_face_distance, rtol=1e-9)
        shift = west.mesh.element_x - east.mesh.element_x
        assert (np.isclose(shift, 0.0, atol=1e-9) | np.isclose(shift, -360.0, atol=1e-9)).all()
        assert (shift != 0).any()
    finally:
        for rf in opened:
            rf.close()


def test_point_queries_on_a_lonlat_mesh_across_180(tmp_path):
    # In the 0..360 convention the mesh is one continuous run of longitudes,
    # which shapely can take as it is; in the -180..180 convention the same
    # mesh must give the same answers, for points given in either convention.
    east = write_and_open(tmp_path / "east.emb", lonlat_mesh(179.6, -20.0, cells=(10, 16)), "LONLAT")
    west = write_and_open(tmp_path / "west.emb", lonlat_mesh(179.6, -20.0, cells=(10, 16), wrapped=True),
                          "LONLAT")
    try:
        px, py = probe_points(east.mesh, 3000, seed=11)
        check_point_queries(east, px, py)
        other = np.where(px >= 180.0, px - 360.0, px)
        for qx in (other, px):
            assert np.array_equal(west.locate(qx, py), east.locate(px, py))
            assert np.array_equal(west.nearest(qx, py), east.nearest(px, py))
            assert np.array_equal(west.nearest(qx, py, force=True), east.nearest(px, py, force=True))
            assert np.array_equal(east.locate(qx, py), east.locate(px, py))
    finally:
        east.close()
        west.close()


# --- large batches on any number of threads -----------------------------------

def large_with_islands_and_parts():
    m = full(120, 160)
    m[20:35, 30:50] = False    # islands
    m[70:90, 100:104] = False
    m[:, 78:81] = False        # a channel of no cells: two parts
    return m


def expected_nearest(cx, cy, px, py):
    """The nearest centre as the library defines it: least dx*dx + dy*dy in
    doubles, ties to the lowest element. scipy gives the few nearest; the
    exact rule is applied among them."""
    _, near = cKDTree(np.column_stack([cx, cy])).query(np.column_stack([px, py]), k=8)
    dx, dy = cx[near] - px[:, None], cy[near] - py[:, None]
    d2 = dx * dx + dy * dy
    tied = d2 == d2.min(axis=1, keepdims=True)
    return np.where(tied, near, np.iinfo(np.int64).max).min(axis=1)


def covering_pairs(mesh, px, py):
    """Keys point * n_elements + element of every element polygon covering a point (shapely)."""
    tree = shapely.STRtree(element_polygons(mesh))
    point_idx, elem_idx = tree.query(shapely.points(px, py), predicate="covered_by")
    return point_idx.astype(np.int64) * mesh.n_elements + elem_idx


def check_batch(mesh, px, py, answers, reference):
    located, nearest, forced = answers
    pairs, interior, best = reference
    n = mesh.n_elements
    covered = np.zeros(px.size, dtype=bool)
    covered[pairs // n] = True
    ok = np.isin(np.arange(px.size) * n + located, pairs)
    assert np.all(ok[interior]), "locate missed the element holding a point"
    assert np.all((located == -1) | ok), "locate gave an element not holding the point"
    assert np.all(located[~covered] == -1), "locate gave an element for a point outside the mesh"
    assert np.array_equal(forced, best), "forced nearest differs from the nearest centre"
    assert np.array_equal(nearest, np.where(located >= 0, located, best))


LARGE_CASES = {
    # name: (mesh, projection, the convention of the queries on it)
    "utm islands and two parts": (lambda: lattice_mesh(large_with_islands_and_parts(), origin=(500000.0, 6000000.0),
                                                       quads=True, seed=5), None),
    "lonlat across 180": (lambda: lonlat_mesh(179.0, -20.0, cells=(110, 160), size=0.0125), "LONLAT"),
}


@pytest.mark.parametrize("case", list(LARGE_CASES))
def test_large_batches_match_scipy_and_shapely_on_any_number_of_threads(tmp_path, case):
    # Meshes large enough that the indexes are built over several threads;
    # every handle is opened afresh so each thread count builds its own.
    make, projection = LARGE_CASES[case]
    mesh = make()
    path = tmp_path / "large.emb"
    write_and_open(path, mesh, projection).close()
    paths = [path]
    if projection:  # the same mesh in the -180..180 convention
        paths.append(tmp_path / "wrapped.emb")
        write_and_open(paths[1], dict(mesh, node_x=np.where(mesh["node_x"] >= 180.0, mesh["node_x"] - 360.0,
                                                              mesh["node_x"])), projection).close()
    with pynexolt.open(path) as rf:
        m = rf.mesh
        assert m.n_elements > 25000
        px, py = probe_points(m, 60000, seed=5)
        cx, cy = corner_means(m)
        np.testing.assert_allclose(m.element_x, cx, rtol=1e-12, atol=1e-9)
        reference = (covering_pairs(m, px, py), shapely.contains_xy(shapely.unary_union(element_polygons(m)), px, py),
                     expected_nearest(m.element_x, m.element_y, px, py))
    queries = [px]
    if projection:
        queries.append(np.where(px >= 180.0, px - 360.0, px))
    try:
        for threads in (1, 2, None):
            pynexolt.set_threads(threads)
            for p in paths:
                for qx in queries:
                    with pynexolt.open(p) as rf:
                        answers = rf.locate(qx, py), rf.nearest(qx, py), rf.nearest(qx, py, force=True)
                    check_batch(m, px, py, answers, reference)
    finally:
        pynexolt.set_threads(None)
