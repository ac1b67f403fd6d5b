"""QGIS's vector layers on a GeoPackage from `pynexolt convert` (run by tests/qgis/run.py).

Runs under the Python that has QGIS (Debian's python3-qgis), headless, with
the standard library only:

  python3 check_geopackage.py expected.json

The elements layer must load with one feature per element, the CRS, the
columns, the library's areas (and QGIS's own polygon areas equal to them), and
at each point QGIS's own point-in-polygon must find the element that the
package locates there, with the package's value; the boundary layer must hold
the mesh's parts and islands.
"""
from __future__ import annotations

import json
import math
import sys

from qgis.core import (NULL, Qgis, QgsApplication, QgsFeatureRequest, QgsGeometry, QgsPointXY, QgsRectangle,
                       QgsVectorLayer)

from report import check, summary


def plain(v):
    """A field's value as a float, None for NULL (NaN in the frame that was written)."""
    if v is None or v == NULL or math.isnan(v):
        return None
    return float(v)


def containing(layer, x: float, y: float) -> list:
    """The features whose polygon contains (x, y), by QGIS's own geometry test."""
    point = QgsGeometry.fromPointXY(QgsPointXY(x, y))
    request = QgsFeatureRequest().setFilterRect(QgsRectangle(x, y, x, y))
    return [f for f in layer.getFeatures(request) if f.geometry().contains(point)]


def check_elements(path: str, expected: dict) -> None:
    layer = QgsVectorLayer(f"{path}|layername=elements", "elements", "ogr")
    if not check(layer.isValid(), "the elements layer loads"):
        return
    check(layer.featureCount() == expected["faces"], f"{layer.featureCount()} element polygons")
    check(layer.crs().authid() == expected["crs"], f"elements: CRS {layer.crs().authid() or 'none'}")
    names = [f.name() for f in layer.fields() if f.name() != "fid"]
    check(names == expected["fields"], f"elements: fields {names}")
    worst = 0.0
    for feature in layer.getFeatures():
        area = expected["areas"][feature["element"]]
        worst = max(worst, abs(feature["area"] - area), abs(feature.geometry().area() - area) / area)
    check(worst < 1e-9, "elements: the library's areas, and QGIS's polygon areas equal to them")
    item, points = expected["gpkg_item"], expected["gpkg_points"]
    wrong = []
    for (x, y), element, value in zip(points, expected["located"], expected["gpkg_values"]):
        got = [(f["element"], plain(f[item])) for f in containing(layer, x, y)]
        want = [(element, value)] if element >= 0 else []
        if got != want:
            wrong.append(f"({x:.1f}, {y:.1f}): QGIS finds {got or 'no element'}, the package {want or 'none'}")
    inside = sum(e >= 0 for e in expected["located"])
    check(not wrong, f"{len(points)} points ({inside} in the mesh): QGIS's point in polygon finds the "
          f"element the package locates, with its {item}" + "".join(f"\n       {w}" for w in wrong[:10]))

def check_boundary(path: str, expected: dict) -> None:
    layer = QgsVectorLayer(f"{path}|layername=boundary", "boundary", "ogr")
    if not check(layer.isValid(), "the boundary layer loads"):
        return
    check(layer.crs().authid() == expected["crs"], f"boundary: CRS {layer.crs().authid() or 'none'}")
    holes = [f.geometry().constGet().numInteriorRings() for f in layer.getFeatures()]
    check(len(holes) == expected["parts"] and sum(holes) == expected["islands"],
          f"boundary: {len(holes)} parts with {sum(holes)} islands")


def main(path: str) -> int:
    with open(path) as f:
        expected = json.load(f)
    app = QgsApplication([], False)
    app.initQgis()
    print(f"QGIS {Qgis.QGIS_VERSION}: {expected['gpkg']}")
    check_elements(expected["gpkg"], expected)
    check_boundary(expected["gpkg"], expected)
    app.exitQgis()
    return summary("test-qgis (GeoPackage)")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
