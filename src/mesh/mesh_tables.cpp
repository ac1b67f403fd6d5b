// The derived tables of nxMesh, each made on first use from the built mesh.
#include "mesh/geometry.h"
#include "mesh/mesh.h"
#include "mesh/topology.h"

namespace nexolt {

namespace {

// A table of a mesh that is not built is empty, and not kept: the build may still come.
template <class T, class Make>
const T& tableOf(const nxMesh& m, const lazyValue<T>& cache, Make make) {
    static const T empty{};
    if (!m.isBuilt) return empty;
    return cache.build([&] { return make(m); });
}

}  // namespace

const nodeStarTable& nxMesh::makeNodeStarTable() const { return tableOf(*this, caches.nodeStars, makeNodeStars); }
const faceGeometryTable& nxMesh::makeFaceGeometryTable() const {
    return tableOf(*this, caches.faceGeometry, makeFaceGeometry);
}
const centreDistanceTable& nxMesh::makeCentreDistanceTable() const {
    return tableOf(*this, caches.centreDistances, makeCentreDistances);
}
const orthogonalityTable& nxMesh::makeOrthogonalityTable() const {
    return tableOf(*this, caches.orthogonality, makeOrthogonality);
}
const elemCornerTable& nxMesh::makeElemCornerTable() const {
    return tableOf(*this, caches.elemCorners, makeElemCorners);
}
const elemNeighbourTable& nxMesh::makeElemNeighbourTable() const {
    return tableOf(*this, caches.elemNeighbours, makeElemNeighbours);
}
const projectedTable& nxMesh::makeProjectedTable() const { return tableOf(*this, caches.projected, makeProjected); }

const std::vector<double>& nxMesh::projX() const {
    return isLonLat ? fast(caches.projected, &nxMesh::makeProjectedTable).nodeX : nodeX;
}
const std::vector<double>& nxMesh::projY() const {
    return isLonLat ? fast(caches.projected, &nxMesh::makeProjectedTable).nodeY : nodeY;
}
const std::vector<double>& nxMesh::vorProjX() const {
    return isLonLat ? fast(caches.projected, &nxMesh::makeProjectedTable).voronoiX : elemVoronoiX;
}
const std::vector<double>& nxMesh::vorProjY() const {
    return isLonLat ? fast(caches.projected, &nxMesh::makeProjectedTable).voronoiY : elemVoronoiY;
}

}  // namespace nexolt
