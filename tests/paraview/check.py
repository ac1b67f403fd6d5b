"""Opens the .pvd files of make_case.py in ParaView and checks them against
expected.json: every timestep and every item, the total of the Cell Size filter's
volumes (and areas of the surface mesh), no cell of negative volume and none that
VTK's cell validator finds wrongly oriented.

    pvpython check.py FOLDER
"""
import json
import os
import sys

import numpy as np
from paraview import servermanager
from paraview.simple import CellSize, PVDReader
from vtkmodules.numpy_interface import dataset_adapter as dsa
from vtkmodules.vtkFiltersGeneral import vtkCellValidator

ORIENTED_WRONGLY, WRONG_POINT_COUNT = 32, 1   # vtkCellValidator's state bits


def quietly(run):
    """Runs ``run`` with the standard output of the C++ side sent to /dev/null:
    the validator prints every cell it finds fault with, and VTK 9.1 finds some
    thin, wide prisms nonconvex that are not (only orientation is checked here)."""
    sys.stdout.flush()
    saved, devnull = os.dup(1), os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        run()
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


def fetch(proxy, t):
    proxy.UpdatePipeline(t)
    return servermanager.Fetch(proxy)


def check(folder):
    expected = json.load(open(f"{folder}/expected.json"))
    failures = []

    def expect(condition, what):
        if not condition:
            failures.append(what)

    for name, measure in (("run", "Volume"), ("surface", "Area")):
        reader = PVDReader(FileName=f"{folder}/{name}.pvd")
        times = list(reader.TimestepValues)
        expect(times == expected["times"], f"{name}: timesteps {times}")
        arrays = set(reader.CellData.keys())
        expect(set(expected["items"]) <= arrays, f"{name}: items {sorted(arrays)}")
        sizes = CellSize(Input=reader, ComputeVolume=measure == "Volume", ComputeArea=measure == "Area",
                         ComputeLength=0, ComputeVertexCount=0)
        for k, t in enumerate(times):
            values = dsa.WrapDataObject(fetch(sizes, t)).CellData[measure]
            want = expected["volume"][k] if measure == "Volume" else expected["area"]
            expect(np.min(values) > 0, f"{name} t={t}: smallest {measure.lower()} {np.min(values)}")
            expect(abs(np.sum(values) - want) <= 1e-9 * want,
                   f"{name} t={t}: total {measure.lower()} {np.sum(values)!r}, expected {want!r}")
            validator = vtkCellValidator()
            validator.SetInputData(fetch(reader, t))
            quietly(validator.Update)
            state = dsa.WrapDataObject(validator.GetOutput()).CellData["ValidityState"]
            wrong = int(np.count_nonzero(state & (ORIENTED_WRONGLY | WRONG_POINT_COUNT)))
            expect(wrong == 0, f"{name} t={t}: {wrong} cells oriented wrongly or of wrong point counts")
        print(f"paraview: {name}.pvd: {len(times)} timesteps, {len(arrays)} cell arrays, "
              f"{measure.lower()} totals checked")
    for f in failures:
        print(f"paraview: FAILED: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(check(sys.argv[1]))
