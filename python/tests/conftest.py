"""Shared helpers: the loaded library, and small meshes and result files
written through the package."""
from __future__ import annotations

import numpy as np
import pytest
from object_store import _s3_process, http_server, s3_server  # noqa: F401 (the servers of sets by URL, as fixtures)

from pynexolt import _lib


@pytest.fixture
def lib():
    return _lib.lib()


def square_mesh(nx: int = 3, ny: int = 2, size: float = 10.0, triangles_from: int | None = None):
    """A rectangle of nx x ny squares (counter-clockwise); columns from
    ``triangles_from`` on are split into two triangles each. Returns the mesh
    mapping and the element centres."""
    xs, ys = np.meshgrid(np.arange(nx + 1) * size, np.arange(ny + 1) * size)
    node_x, node_y = xs.ravel().astype(float), ys.ravel().astype(float)
    elements = []
    for j in range(ny):
        for i in range(nx):
            a = j * (nx + 1) + i
            b, c, d = a + 1, a + nx + 2, a + nx + 1
            if triangles_from is not None and i >= triangles_from:
                elements += [[a, b, c, -1], [a, c, d, -1]]
            else:
                elements.append([a, b, c, d])
    return {"node_x": node_x, "node_y": node_y, "elements": np.array(elements)}


MISSING_BITS = np.array([0x8DA24260], dtype="<u4").view("<f4")[0]


def write_emb_by_hand(path, *, node_x, node_y, node_code, elements, dz, bathymetry, items,
                      records, start_time=0, timestep=3600.0, projection=b"UTM32", top_depth=0.0):
    """A version-8 binary result file laid out byte by byte, independent of the
    library's writer. ``elements`` is a list of node lists, ``items`` a list of
    (name, length), ``records`` an array (timesteps, sum of lengths)."""
    import struct

    def block(name: bytes, type_name: bytes, count: int, data: bytes) -> bytes:
        return struct.pack("<4i", len(data), count, len(name), len(type_name)) + name + type_name + data

    n_nodes, n_elems = len(node_x), len(elements)
    f32 = lambda a: np.asarray(a, dtype="<f4").tobytes()  # noqa: E731
    i32 = lambda a: np.asarray(a, dtype="<i4").tobytes()  # noqa: E731
    centres_x = [np.mean([node_x[n] for n in e]) for e in elements]
    centres_y = [np.mean([node_y[n] for n in e]) for e in elements]
    mesh = (struct.pack("<2i", n_nodes, n_elems) + f32(node_x) + f32(node_y) + i32(node_code)
            + i32([len(e) for e in elements]) + i32([n for e in elements for n in e])
            + f32(centres_x) + f32(centres_y))
    blocks = [block(b"proj", b"char", len(projection), projection),
              block(b"dz", b"float", len(dz), f32(dz)),
              block(b"elemBathy", b"float", n_elems, f32(bathymetry)),
              block(b"mesh", b"char", len(mesh), mesh)]
    table = b"".join(struct.pack("<2i", length, len(name)) + name.encode() for name, length in items)
    item_table_offset = 68
    block_offset = item_table_offset + len(table)
    data_offset = block_offset + sum(len(b) for b in blocks)
    records = np.asarray(records, dtype="<f4")
    head = struct.pack("<4iff", 8, 0, -1, 1, np.pi, top_depth)
    head += struct.pack("<2iqf6i", 0, data_offset, start_time, timestep, records.shape[0],
                        len(items), item_table_offset, len(blocks), block_offset, len(dz))
    assert len(head) == 68
    with open(path, "wb") as f:
        f.write(head + table + b"".join(blocks) + records.tobytes())
