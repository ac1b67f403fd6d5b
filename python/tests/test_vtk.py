"""The VTK export for ParaView, read back with meshio and checked against the library's reads
and against cell volumes computed here from the layer stack and the bathymetry."""
from __future__ import annotations

import os
import xml.etree.ElementTree as ET

import numpy as np
import pytest

meshio = pytest.importorskip("meshio")

import pynexolt  # noqa: E402
from pynexolt import MISSING  # noqa: E402
from pynexolt.cli import main  # noqa: E402
from conftest import needs, square_mesh  # noqa: E402

pytestmark = needs("readItemData", "readLayer", "writeNXFile", "writeNXData", "writeNXDataClose",
                   "setMaxTimestepsPerFile")

DZ = np.array([3.0, 2.0, 1.0])     # bottom layer first
TOP_DEPTH = 0.5                    # interfaces at depths 0.5, 1.5, 3.5, 6.5
# deeper than the stack, a bed on an interface, a thin bottom (deepened to 3.7),
# a one-cell column, dry land (deepened to 0.6), and the rest
BATHY = [8.0, 3.5, 3.6, 1.0, -1.0, 5.0, 2.0, 4.2, 6.5, 0.9, 2.6, 7.3, 1.6, 3.0, 5.5, 1.2, 4.8, 6.0]
N_T = 5
ITEMS = [("eta", "2-D"), ("temp", "3-D"), ("salt", "3-D"), ("flux", 7)]
# VTK's faces of its wedge and hexahedron, outward for a valid cell (vtkCell::GetFace)
WEDGE_FACES = [[0, 1, 2], [3, 5, 4], [0, 3, 4, 1], [1, 4, 5, 2], [2, 5, 3, 0]]
HEX_FACES = [[0, 4, 7, 3], [1, 2, 6, 5], [0, 1, 5, 4], [3, 7, 6, 2], [0, 3, 2, 1], [4, 5, 6, 7]]
# meshio's wedge is gmsh's prism; on writing it becomes VTK's wedge in this order
MESHIO_TO_VTK_WEDGE = [0, 2, 1, 3, 5, 4]


def expected_heights(element, layer):
    """Cell heights from the stack and the beds as given: the bottom cell reaches the
    bed, and a bottom cell thinner than a tenth of its layer is deepened to that
    (the written file holds the deepened bed, in float32)."""
    upper = np.array([TOP_DEPTH + DZ[j + 1:].sum() for j in range(DZ.size)])  # 3.5, 1.5, 0.5
    lowest = np.array([next((j for j in range(DZ.size) if upper[j] < d), DZ.size - 1) for d in BATHY])
    least = upper[layer] + 0.1 * DZ[layer]
    bed = np.asarray(BATHY, dtype=np.float32).astype(float)[element]
    bed = np.maximum(bed, least).astype(np.float32).astype(float)   # the file keeps the deepened bed
    bottom_height = np.maximum(bed, least) - upper[layer]
    return np.where(layer == lowest[element], bottom_height, DZ[layer])


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    """18 triangles and quadrilaterals at UTM scale, float32-rounded, one of them stored
    clockwise; two files; column 0 dry at its top cell at odd timesteps (in every 3-D
    item), column 5's top cell without a salinity value at t = 2 only (still wet)."""
    mesh = square_mesh(4, 3, triangles_from=2)
    mesh["node_x"] = (mesh["node_x"] * 37.0 + 512_345.0).astype(np.float32).astype(float)
    mesh["node_y"] = (mesh["node_y"] * 29.0 + 6_123_456.0).astype(np.float32).astype(float)
    elements = mesh["elements"].copy()
    elements[1] = elements[1][::-1]                      # a quadrilateral stored clockwise
    mesh["elements"] = elements
    path = tmp_path_factory.mktemp("vtk") / "run.emb"
    with pynexolt.create(path, mesh=mesh, items=ITEMS, start_time="2024-03-01", timestep=900.0,
                         dz=DZ, bathymetry=BATHY, top_depth=TOP_DEPTH, max_timesteps_per_file=3) as w:
        lay = w.layers
        top = lay.first_cell + lay.column_size - 1
        for t in range(N_T):
            record = [np.sin(np.arange(w.item(name).length) + t + k) * 10 + 20
                      for k, (name, _) in enumerate(ITEMS)]
            if t % 2:
                record[1][top[0]] = record[2][top[0]] = MISSING
            if t == 2:
                record[2][top[5]] = MISSING
            w.write_record(record)
    assert os.path.exists(str(path).replace(".emb", "^1.emb"))
    return path


def read_pvd(path):
    """(time, .vtu path) of each dataset of a .pvd."""
    root = ET.parse(path).getroot()
    return [(float(d.get("timestep")), os.path.join(os.path.dirname(path), d.get("file")))
            for d in root.iter("DataSet")]


def signed_volumes(points, cells, faces):
    """Volume of each cell by the divergence theorem over its faces (fan triangles)."""
    p = points[cells]
    p = p - p.mean(axis=1, keepdims=True)
    total = np.zeros(len(cells))
    for face in faces:
        for a, b in zip(face[1:-1], face[2:]):
            total += np.einsum("ij,ij->i", p[:, face[0]], np.cross(p[:, a], p[:, b])) / 6
    return total


def same(a, b):
    np.testing.assert_array_equal(np.asarray(a, np.float32), np.asarray(b, np.float32))


def test_layered_mesh_cells_volumes_and_values(run, tmp_path):
    target = tmp_path / "run.pvd"
    with pynexolt.open(run) as rf, pytest.warns(UserWarning, match=r"leaves out .*'flux'"):
        assert rf.to_vtk(target) == str(target)
    with pynexolt.open(run) as rf:
        lay, m = rf.layers, rf.mesh
        datasets = read_pvd(target)
        assert [t for t, _ in datasets] == [900.0 * t for t in range(N_T)]
        assert len(set(f for _, f in datasets)) == N_T
        assert "seconds since 2024-03-01T00:00:00 UTC" in target.read_text()
        temp_read = [rf.read("temp", t) for t in range(N_T)]
        for t, (_, vtu) in enumerate(datasets):
            out = meshio.read(vtu)
            salt, temp, eta = rf.read("salt", t), temp_read[t], rf.read("eta", t)
            wet = ~(np.isnan(salt) & np.isnan(temp))
            assert wet.sum() == lay.n_cells - (t % 2)         # column 0's top cell when dry
            by_type = {b.type: b.data for b in out.cells}
            assert set(by_type) == {"wedge", "hexahedron"}
            shapes = m.element_node_count[lay.cell_element]
            for kind, corners in (("wedge", 3), ("hexahedron", 4)):
                assert len(by_type[kind]) == (wet & (shapes == corners)).sum()
            volumes, expected, written = [], [], []
            for k, block in enumerate(out.cells):
                name, cells = block.type, out.cell_data["cell"][k]
                conn = block.data[:, MESHIO_TO_VTK_WEDGE] if name == "wedge" else block.data
                v = signed_volumes(out.points, conn, WEDGE_FACES if name == "wedge" else HEX_FACES)
                volumes.append(v)
                e, layer = lay.cell_element[cells], lay.cell_layer[cells]
                expected.append(m.element_area[e] * expected_heights(e, layer))
                np.testing.assert_array_equal(out.cell_data["element"][k], e)
                np.testing.assert_array_equal(out.cell_data["layer"][k], layer)
                same(out.cell_data["temp"][k], temp[cells])
                same(out.cell_data["salt"][k], salt[cells])
                same(out.cell_data["eta"][k], eta[e])             # broadcast down the column
                written.append(cells)
                assert out.cell_data["temp"][k].dtype == np.float32
            volumes, expected = np.concatenate(volumes), np.concatenate(expected)
            assert (volumes > 0).all()
            np.testing.assert_allclose(volumes, expected, rtol=1e-9)
            np.testing.assert_array_equal(np.sort(np.concatenate(written)), np.flatnonzero(wet))
            assert "flux" not in out.cell_data
            assert out.points[:, 2].max() == -TOP_DEPTH
            if t == 2:  # a wet cell without a value in one item keeps its place, as NaN
                assert np.isnan(salt[lay.first_cell[5] + lay.column_size[5] - 1])


def test_written_file_is_binary_and_compressed(run, tmp_path):
    with pynexolt.open(run) as rf:
        rf.to_vtk(tmp_path / "run.pvd", items=["temp"])
    head = (tmp_path / "run" / "run_000000.vtu").read_bytes()[:400].decode("latin-1")
    assert 'compressor="vtkZLibDataCompressor"' in head and 'format="binary"' in head


def test_surface_mesh(run, tmp_path, capsys):
    target = tmp_path / "surface.pvd"
    assert main(["convert", str(run), str(target), "--surface", "--items", "eta,temp"]) == 0
    assert capsys.readouterr().out.split() == [str(target)]
    with pynexolt.open(run) as rf:
        m = rf.mesh
        for t, (_, vtu) in enumerate(read_pvd(target)):
            out = meshio.read(vtu)
            assert {b.type: len(b.data) for b in out.cells} == {
                "quad": int((m.element_node_count == 4).sum()),
                "triangle": int((m.element_node_count == 3).sum())}
            assert set(out.cell_data) == {"element", "eta", "temp"}
            np.testing.assert_array_equal(out.points[:, 2], -TOP_DEPTH)
            for k, block in enumerate(out.cells):
                e = out.cell_data["element"][k]
                same(out.cell_data["eta"][k], rf.read("eta", t)[e])
                same(out.cell_data["temp"][k], rf.layer("temp", t, "surface")[e])
                p = out.points[block.data] - out.points[block.data][:, :1]
                x, y = p[..., 0], p[..., 1]
                area = 0.5 * (x * np.roll(y, -1, axis=1) - np.roll(x, -1, axis=1) * y).sum(axis=1)
                np.testing.assert_allclose(area, m.element_area[e], rtol=1e-9)   # counter-clockwise


def test_convert_again_replaces_the_collection(run, tmp_path):
    """A second export of fewer timesteps leaves no .vtu of the first behind."""
    target = tmp_path / "run.pvd"
    with pynexolt.open(run) as rf:
        rf.to_vtk(target, items=["eta"])
    (tmp_path / "run" / "notes.txt").write_text("kept")
    short = tmp_path / "short.emb"
    with pynexolt.open(run) as rf, rf.create_like(short) as w:
        w.write_record([rf.read(i, 0) for i in rf.items])
    with pynexolt.open(short) as rf:
        rf.to_vtk(target, items=["eta"])
    assert sorted(os.listdir(tmp_path / "run")) == ["notes.txt", "run_000000.vtu"]
    assert len(read_pvd(target)) == 1


@pytest.mark.parametrize("argv,message", [
    (["--surface"], "--surface goes with a .pvd target"),
    (["--items", "flux"], "have other lengths"),
])
def test_convert_refusals(run, tmp_path, capsys, argv, message):
    target = tmp_path / ("run.nc" if "--surface" in argv else "run.pvd")
    assert main(["convert", str(run), str(target), *argv]) == 1
    assert message in capsys.readouterr().err
    assert not target.exists()


def test_mesh_file_gives_its_mesh_once(tmp_path):
    """A mesh file has no timesteps and no layers: its 2-D mesh at time 0, and a clear
    refusal of the 3-D mesh."""
    path = tmp_path / "square.mesh"
    path.write_text("4 1\n0 0 1\n1 0 1\n1 1 1\n0 1 1\n0 3 2 1\n")   # stored clockwise
    with pynexolt.open(path) as rf:
        rf.to_vtk(tmp_path / "square.pvd", surface=True)
        with pytest.raises(ValueError, match="no layer stack.*surface=True"):
            rf.to_vtk(tmp_path / "volume.pvd")
    (time, vtu), = read_pvd(tmp_path / "square.pvd")
    out = meshio.read(vtu)
    assert time == 0.0 and [b.type for b in out.cells] == ["quad"]
    np.testing.assert_array_equal(out.cells[0].data, [[1, 2, 3, 0]])   # turned round
    assert not (tmp_path / "volume").exists()
