"""`make test-qgis`: NetCDF files and a GeoPackage from `pynexolt convert`, opened by QGIS.

Run with the project's venv: writes a small sample set, converts it, notes
what the package reads (faces, times, items, values at two points), then has
QGIS's own Python (Debian's python3-qgis, for /usr/bin/python3) load the file
as a mesh layer and compare (check_mesh_layer.py), then the GeoPackage's
layers as vector layers (check_geopackage.py). Skips, with the reason,
where that Python has no QGIS.

  python tests/qgis/run.py [FOLDER]     (default: a temporary folder)
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile

import numpy as np

import pynexolt
from pynexolt.cli import main as cli
from pynexolt.sample import estuary_mesh, write_sample

HERE = os.path.dirname(os.path.abspath(__file__))
QGIS_PYTHON = os.environ.get("QGIS_PYTHON", "/usr/bin/python3")


def _value(v: float) -> float | None:
    return None if np.isnan(v) else float(v)


def expectations(base: str, nc: str, layer: str | None = None) -> dict:
    """What the file must show, read from the result set by the package; with
    ``layer``, 3-D items as that layer's values on the faces."""
    with pynexolt.open(base) as rf:
        mesh = rf.mesh
        # a quadrilateral in the upper reach and a triangle near the mouth, off their centres
        chosen = [int(np.argmax(mesh.element_node_count == 4)), rf.n_elements - 5]
        points = [(float(mesh.element_x[e]) + 3.0, float(mesh.element_y[e]) - 2.0) for e in chosen]
        assert [int(rf.locate(x, y)) for x, y in points] == chosen
        items = []
        for item in rf.items:
            values = []
            for e in chosen:
                if item.kind == "3-D" and layer is not None:
                    per_t = [_value(rf.layer(item, t, layer)[e]) for t in range(rf.n_timesteps)]
                elif item.kind == "3-D":  # every layer, bottom first, None where there is no cell
                    per_t = [[_value(v) for v in rf.profile(item, t, e)]
                             for t in range(rf.n_timesteps)]
                else:
                    per_t = [_value(v) for v in rf.timeseries(item, e)]
                values.append(per_t)
            kind = "2-D" if layer is not None else item.kind
            items.append({"name": item.name, "kind": kind, "values": values})
        return {"path": nc, "faces": rf.n_elements, "vertices": int(mesh.node_x.size),
                "crs": "EPSG:32632", "n_layers": rf.n_layers,
                "times": [int(t) for t in rf.times.astype("datetime64[s]").astype(np.int64)],
                "points": points, "items": items}


def gpkg_expectations(base: str, gpkg: str, item: str) -> dict:
    """What the GeoPackage must show: the package's areas, and its point location
    and surface values at random points over the mesh and around it."""
    with pynexolt.open(base) as rf:
        mesh = rf.mesh
        rng = np.random.default_rng(7)
        x0, y0, x1, y1 = mesh.bounds
        x = rng.uniform(x0 - 0.05 * (x1 - x0), x1 + 0.05 * (x1 - x0), 400)
        y = rng.uniform(y0 - 0.05 * (y1 - y0), y1 + 0.05 * (y1 - y0), 400)
        located = rf.locate(x, y)
        surface = rf.layer(item, -1, "surface")
        boundary = rf.boundary()
        return {"gpkg": gpkg, "faces": rf.n_elements, "crs": "EPSG:32632",
                "fields": ["element", "area", "bathymetry", item], "areas": mesh.element_area.tolist(),
                "gpkg_item": item, "gpkg_points": np.column_stack([x, y]).tolist(),
                "located": located.tolist(),
                "gpkg_values": [_value(surface[e]) if e >= 0 else None for e in located],
                "parts": len(boundary.exteriors), "islands": len(boundary.interiors)}


def run_check(script: str, expected: dict, path: str) -> int:
    with open(path, "w") as f:
        json.dump(expected, f)
    env = {**os.environ, "QT_QPA_PLATFORM": "offscreen"}
    env.pop("PYTHONPATH", None)  # QGIS's Python must not see the venv's packages
    # QGIS's readers probe the file in turn and log each refusal: shown only on failure
    run = subprocess.run([QGIS_PYTHON, os.path.join(HERE, script), path], env=env, stderr=subprocess.PIPE,
                         text=True)
    if run.returncode:
        sys.stderr.write(run.stderr)
    return run.returncode


def main(argv: list[str]) -> int:
    folder = argv[0] if argv else tempfile.mkdtemp(prefix="pynexolt-qgis-")
    os.makedirs(folder, exist_ok=True)
    probe = subprocess.run([QGIS_PYTHON, "-c", "import qgis.core"], capture_output=True, text=True)
    if probe.returncode:
        print(f"test-qgis: skipped: {QGIS_PYTHON} cannot import qgis.core (install Debian's "
              f"python3-qgis, as tools/setup-qgis.sh does): {probe.stderr.strip().splitlines()[-1:]}")
        return 0
    base = write_sample(os.path.join(folder, "run.emb"), n_timesteps=8, max_timesteps_per_file=5,
                        mesh=estuary_mesh(30, 6))
    nc = os.path.join(folder, "run.nc")
    if cli(["convert", base, nc]) != 0:
        return 1
    failed = run_check("check_mesh_layer.py", expectations(base, nc), os.path.join(folder, "expected.json"))
    # one layer of the 3-D items as data on faces, which any QGIS shows
    surface = os.path.join(folder, "run-surface.nc")
    if cli(["convert", base, surface, "--layer", "surface"]) != 0:
        return 1
    failed |= run_check("check_mesh_layer.py", expectations(base, surface, "surface"),
                        os.path.join(folder, "expected-surface.json"))
    gpkg = os.path.join(folder, "run.gpkg")
    if cli(["convert", base, gpkg, "--item", "salinity", "--time", "-1", "--layer", "surface"]) != 0:
        return 1
    failed |= run_check("check_geopackage.py", gpkg_expectations(base, gpkg, "salinity"),
                        os.path.join(folder, "expected-gpkg.json"))
    return failed

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
