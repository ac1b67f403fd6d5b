"""Small meshes as projects have them, for the tests that check the library
against independent code: jittered nodes, holes (islands), several parts,
placed at UTM-size offsets. Each generator returns a mesh mapping for
``pynexolt.create`` (node_x, node_y, elements padded with -1, counter-clockwise).
The file stores the nodes as float32, so tests take the coordinates back from
the opened file."""
from __future__ import annotations

import numpy as np


def _grid_nodes(nx: int, ny: int, size: float, jitter: float, rng: np.random.Generator):
    """(nx + 1) x (ny + 1) nodes of a grid of squares, node (i, j) at j * (nx + 1) + i;
    interior nodes move by up to ``jitter`` of a cell in x and y."""
    ii, jj = np.meshgrid(np.arange(nx + 1), np.arange(ny + 1))
    x, y = ii.ravel() * size, jj.ravel() * size
    inner = ((ii > 0) & (ii < nx) & (jj > 0) & (jj < ny)).ravel()
    x[inner] += rng.uniform(-jitter, jitter, inner.sum()) * size
    y[inner] += rng.uniform(-jitter, jitter, inner.sum()) * size
    return x, y


def _cells(nx: int, ny: int, skip=frozenset(), quads=lambda i, j: False):
    """Element node lists of a grid, cell by cell (counter-clockwise): a
    quadrilateral where ``quads(i, j)``, else two triangles; cells in ``skip`` left out."""
    elements = []
    for j in range(ny):
        for i in range(nx):
            if (i, j) in skip:
                continue
            a = j * (nx + 1) + i
            b, c, d = a + 1, a + nx + 2, a + nx + 1
            if quads(i, j):
                elements.append([a, b, c, d])
            else:
                elements += [[a, b, c, -1], [a, c, d, -1]] if (i + j) % 2 else [[a, b, d, -1], [b, c, d, -1]]
    return elements


def _mapping(x, y, elements, offset):
    used = np.unique([n for e in elements for n in e if n >= 0])
    number = np.full(x.size, -1)
    number[used] = np.arange(used.size)  # drop nodes no element uses
    table = np.array([[number[n] if n >= 0 else -1 for n in e] for e in elements])
    return {"node_x": x[used] + offset[0], "node_y": y[used] + offset[1], "elements": table}


def jittered_grid(nx, ny, *, size=100.0, jitter=0.25, seed=5, offset=(0.0, 0.0), skip=frozenset(),
                  quads=lambda i, j: False):
    """Any of the above in small: a jittered grid of nx x ny cells, each a
    quadrilateral where ``quads(i, j)`` else two triangles, the cells in
    ``skip`` left out (holes, gaps between parts, pinches)."""
    rng = np.random.default_rng(seed)
    x, y = _grid_nodes(nx, ny, size, jitter, rng)
    return _mapping(x, y, _cells(nx, ny, frozenset(skip), quads), offset)


def jittered_triangles(offset=(0.0, 0.0), nx=16, ny=12, size=100.0, jitter=0.3, seed=1):
    """Triangles over a jittered grid of ``size`` m cells, the diagonals alternating."""
    rng = np.random.default_rng(seed)
    x, y = _grid_nodes(nx, ny, size, jitter, rng)
    return _mapping(x, y, _cells(nx, ny), offset)


def mixed_with_islands(offset=(0.0, 0.0), nx=18, ny=14, size=100.0, jitter=0.25, seed=2):
    """Quadrilaterals and triangles in a checkerboard of blocks, with two
    islands: a single cell and a 3 x 2 block of cells left out."""
    rng = np.random.default_rng(seed)
    x, y = _grid_nodes(nx, ny, size, jitter, rng)
    islands = {(4, 4)} | {(i, j) for i in range(10, 13) for j in range(8, 10)}
    return _mapping(x, y, _cells(nx, ny, islands, quads=lambda i, j: (i // 3 + j // 3) % 2 == 0), offset)


def two_parts(offset=(0.0, 0.0), size=100.0, seed=3):
    """Two jittered blocks with a gap of 1.5 cells between them, in one mesh."""
    rng = np.random.default_rng(seed)
    x1, y1 = _grid_nodes(8, 10, size, 0.25, rng)
    x2, y2 = _grid_nodes(6, 7, size, 0.25, rng)
    left = _cells(8, 10, quads=lambda i, j: j % 2 == 0)
    right = [[n + x1.size if n >= 0 else -1 for n in e] for e in _cells(6, 7)]
    x = np.concatenate([x1, x2 + 9.5 * size])
    y = np.concatenate([y1, y2 + 2 * size])
    return _mapping(x, y, left + right, offset)


def pinched(offset=(0.0, 0.0), size=100.0, jitter=0.25, seed=4):
    """Boundaries that meet themselves at a node: two blocks of a 16 x 12 grid
    touching only at the corner node (8, 6), and in the lower block an island
    (cells 1-2 x 1-2) that touches a notch of the outer boundary (cell 0, 0) at node (1, 1)."""
    rng = np.random.default_rng(seed)
    x, y = _grid_nodes(16, 12, size, jitter, rng)
    gone = {(i, j) for i in range(16) for j in range(12) if (i >= 8) != (j >= 6)}
    gone |= {(0, 0), (1, 1), (1, 2), (2, 1), (2, 2)}
    return _mapping(x, y, _cells(16, 12, gone, quads=lambda i, j: (i + j) % 3 == 0), offset)
