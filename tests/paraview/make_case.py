"""Writes the case that ParaView checks: a run on the sample estuary (triangles and
quadrilaterals at UTM scale, a set of two files, top cells dry at odd timesteps),
converted with `pynexolt convert` to a 3-D and a surface .pvd, and what ParaView
must find in them (expected.json): times, items, total volume and area per timestep.

    python make_case.py FOLDER
"""
from __future__ import annotations

import json
import sys
from pathlib import Path

import numpy as np

import pynexolt
from pynexolt.cli import main
from pynexolt.sample import SAMPLE_ITEMS, SAMPLE_LAYERS, estuary_bathymetry, estuary_mesh

N_T = 6


def write_run(path: Path) -> None:
    mesh = estuary_mesh(n_along=30, n_across=6)
    with pynexolt.create(path, mesh=mesh, items=SAMPLE_ITEMS, start_time="2024-06-01", timestep=1800.0,
                         dz=SAMPLE_LAYERS, bathymetry=estuary_bathymetry(mesh),
                         max_timesteps_per_file=4) as w:
        lay = w.layers
        top = lay.first_cell + lay.column_size - 1
        dry = top[(np.arange(w.mesh.n_elements) % 3 == 0) & (lay.column_size > 1)]
        for t in range(N_T):
            record = [np.cos(np.arange(w.item(name).length) * 0.01 + t + k)
                      for k, (name, _) in enumerate(SAMPLE_ITEMS)]
            if t % 2:
                for k, (_, kind) in enumerate(SAMPLE_ITEMS):
                    if kind == "3-D":
                        record[k][dry] = pynexolt.MISSING
            w.write_record(record)


def expectations(path: Path) -> dict:
    with pynexolt.open(path) as rf:
        lay, m = rf.layers, rf.mesh
        e, layer = lay.cell_element, lay.cell_layer
        lower = np.where(layer == lay.bottom_layer[e], lay.bathymetry[e], lay.interfaces[layer])
        volume = m.element_area[e] * (lower - lay.interfaces[layer + 1])
        three_d = [it for it in rf.items if it.kind == "3-D"]
        totals = []
        for t in range(rf.n_timesteps):
            wet = np.zeros(rf.n_cells, bool)
            for it in three_d:
                wet |= ~np.isnan(rf.read(it, t))
            totals.append(float(volume[wet].sum()))
        return {"times": [1800.0 * t for t in range(rf.n_timesteps)],
                "items": [it.name for it in rf.items],
                "volume": totals, "area": float(m.element_area.sum())}


if __name__ == "__main__":
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    run = folder / "run.emb"
    write_run(run)
    for target, extra in (("run.pvd", []), ("surface.pvd", ["--surface"])):
        if main(["convert", str(run), str(folder / target), *extra]):
            sys.exit(1)
    (folder / "expected.json").write_text(json.dumps(expectations(run)))
