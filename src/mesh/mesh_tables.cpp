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

const nodeStarTable& nxMesh::nodeStars() const { return tableOf(*this, nodeStarCache, makeNodeStars); }
const faceGeometryTable& nxMesh::faceGeometry() const { return tableOf(*this, faceGeometryCache, makeFaceGeometry); }
const centreDistanceTable& nxMesh::centreDistances() const {
    return tableOf(*this, centreDistanceCache, makeCentreDistances);
}
const orthogonalityTable& nxMesh::orthogonality() const {
    return tableOf(*this, orthogonalityCache, makeOrthogonality);
}
const elemCornerTable& nxMesh::elemCorners() const { return tableOf(*this, elemCornerCache, makeElemCorners); }
const elemNeighbourTable& nxMesh::elemNeighbours() const {
    return tableOf(*this, elemNeighbourCache, makeElemNeighbours);
}

const std::vector<double>& nxMesh::projX() const {
    return isLonLat ? tableOf(*this, projectedCache, makeProjected).nodeX : nodeX;
}
const std::vector<double>& nxMesh::projY() const {
    return isLonLat ? tableOf(*this, projectedCache, makeProjected).nodeY : nodeY;
}
const std::vector<double>& nxMesh::vorProjX() const {
    return isLonLat ? tableOf(*this, projectedCache, makeProjected).voronoiX : elemVoronoiX;
}
const std::vector<double>& nxMesh::vorProjY() const {
    return isLonLat ? tableOf(*this, projectedCache, makeProjected).voronoiY : elemVoronoiY;
}

}  // namespace nexolt
