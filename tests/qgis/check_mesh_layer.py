"""QGIS's mesh layer on a NetCDF file from `pynexolt convert` (run by tests/qgis/run.py).

Runs under the Python that has QGIS (Debian's python3-qgis), headless
(QT_QPA_PLATFORM=offscreen), with the standard library only:

  python3 check_mesh_layer.py expected.json

The file must load as a mesh with the package's face and vertex counts and
CRS, and list every item as a dataset group with the file's times and the
package's values at two points: 2-D items as data on faces, 3-D items as
volume data on the layers. A QGIS whose NetCDF (UGRID) reader lists no group
for the layered items at all is reported by name and version; that alone
does not fail the check unless QGIS_STRICT=1.
"""
from __future__ import annotations

import json
import math
import os
import sys

from qgis.core import (Qgis, QgsApplication, QgsMeshDatasetGroupMetadata, QgsMeshDatasetIndex,
                       QgsMeshLayer, QgsPointXY)

from report import check, failures, summary


def same(a: float | None, b: float) -> bool:
    return (a is None and math.isnan(b)) or (a is not None and a == b)


def group_times(provider, group: int, ) -> list[float]:
    """Times of a group's datasets in seconds since 1970 (QGIS keeps hours after a reference)."""
    ref = provider.datasetGroupMetadata(group).referenceTime()
    base = ref.toMSecsSinceEpoch() / 1000.0 if ref.isValid() else 0.0
    return [base + provider.datasetMetadata(QgsMeshDatasetIndex(group, i)).time() * 3600.0
            for i in range(provider.datasetCount(group))]


def check_2d(layer, group: int, item: dict, points: list) -> None:
    meta = layer.dataProvider().datasetGroupMetadata(group)
    check(meta.dataType() == QgsMeshDatasetGroupMetadata.DataOnFaces, f"{item['name']}: data on faces")
    for p, (x, y) in enumerate(points):
        got = [layer.datasetValue(QgsMeshDatasetIndex(group, t), QgsPointXY(x, y)).scalar()
               for t in range(len(item["values"][p]))]
        check(all(same(e, g) for e, g in zip(item["values"][p], got)),
              f"{item['name']} at ({x:.1f}, {y:.1f}): every timestep equals the package's read")


def check_3d(layer, group: int, item: dict, points: list) -> None:
    meta = layer.dataProvider().datasetGroupMetadata(group)
    check(meta.dataType() == QgsMeshDatasetGroupMetadata.DataOnVolumes,
          f"{item['name']}: volume data on the layers")
    for p, (x, y) in enumerate(points):
        ok = True
        for t, column in enumerate(item["values"][p]):
            block = layer.dataset3dValue(QgsMeshDatasetIndex(group, t), QgsPointXY(x, y))
            present = [v for v in column if v is not None]  # bottom first
            got = list(block.values()) if block.isValid() else []
            ok = ok and got in (present, present[::-1])
        check(ok, f"{item['name']} at ({x:.1f}, {y:.1f}): every layer and timestep equals the package's read")


def main(path: str) -> int:
    with open(path) as f:
        expected = json.load(f)
    app = QgsApplication([], False)
    app.initQgis()
    print(f"QGIS {Qgis.QGIS_VERSION}: {expected['path']}")
    layer = QgsMeshLayer(expected["path"], "run", "mdal")
    if not check(layer.isValid(), "loads as a mesh layer"):
        return 1
    provider = layer.dataProvider()
    check(provider.faceCount() == expected["faces"], f"{provider.faceCount()} faces, {expected['faces']} elements")
    check(provider.vertexCount() == expected["vertices"], f"{provider.vertexCount()} vertices")
    check(layer.crs().authid() == expected["crs"], f"CRS {layer.crs().authid() or 'none'}")
    layer.updateTriangularMesh()
    groups = {provider.datasetGroupMetadata(g).name(): g for g in range(provider.datasetGroupCount())}
    print(f"  dataset groups: {', '.join(groups)}")
    unread = []
    for item in expected["items"]:
        group = groups.get(item["name"])
        if group is None:
            if item["kind"] == "3-D":
                unread.append(item["name"])
            else:
                check(False, f"{item['name']}: a dataset group")
            continue
        times = group_times(provider, group)
        check(len(times) == len(expected["times"]) and
              all(abs(a - b) < 0.5 for a, b in zip(times, expected["times"])),
              f"{item['name']}: {len(times)} datasets at the file's times")
        (check_3d if item["kind"] == "3-D" else check_2d)(layer, group, item, expected["points"])
    if unread:
        print(f"  NOTE QGIS {Qgis.QGIS_VERSION} lists no dataset group for the layered items "
              f"{', '.join(unread)}: its NetCDF (UGRID) reader reads no variable over layers")
        if os.environ.get("QGIS_STRICT") == "1":
            failures.append("layered items not read")
    app.exitQgis()
    return summary("test-qgis")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
