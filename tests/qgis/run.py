"""`make test-qgis`: a NetCDF file from `pynexolt convert`, opened by QGIS.

Run with the project's venv: writes a small sample set, converts it, notes
what the package reads (faces, times, items, values at two points), then has
QGIS's own Python (Debian's python3-qgis, for /usr/bin/python3) load the file
as a mesh layer and compare (check_mesh_layer.py). Skips, with the reason,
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


def expectations(base: str, nc: str) -> dict:
    """What the file must show, read from the result set by the package."""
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
                if item.kind == "3-D":  # every layer, bottom first, None where there is no cell
                    per_t = [[_value(v) for v in rf.profile(item, t, e)]
                             for t in range(rf.n_timesteps)]
                else:
                    per_t = [_value(v) for v in rf.timeseries(item, e)]
                values.append(per_t)
            items.append({"name": item.name, "kind": item.kind, "values": values})
        return {"path": nc, "faces": rf.n_elements, "vertices": int(mesh.node_x.size),
                "crs": "EPSG:32632", "n_layers": rf.n_layers,
                "times": [int(t) for t in rf.times.astype("datetime64[s]").astype(np.int64)],
                "points": points, "items": items}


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
    expected = os.path.join(folder, "expected.json")
    with open(expected, "w") as f:
        json.dump(expectations(base, nc), f)
    env = {**os.environ, "QT_QPA_PLATFORM": "offscreen"}
    env.pop("PYTHONPATH", None)  # QGIS's Python must not see the venv's packages
    # QGIS's readers probe the file in turn and log each refusal: shown only on failure
    run = subprocess.run([QGIS_PYTHON, os.path.join(HERE, "check_mesh_layer.py"), expected],
                         env=env, stderr=subprocess.PIPE, text=True)
    if run.returncode:
        sys.stderr.write(run.stderr)
    return run.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
