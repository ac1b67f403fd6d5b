#pragma once
// The horizontal unstructured mesh: inputs (nodes, codes, element node lists)
// and everything buildMesh derives from them. Plain value type: copies and
// moves own their arrays.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mesh/lazy_value.h"

namespace nexolt {

// The most nodes (sides) an element of the data model has; readers refuse more.
inline constexpr int32_t maxElementNodes = 50;

// Lazily built query structures live in the spatial subsystem; the mesh only
// holds them, so the mesh code does not depend on the query code.
struct elemKdTree;
struct spatialIndex;
struct boundaryRingSet;
struct circumferencePolygon;

// Tables derived on first use (src/mesh/mesh_tables.cpp), each built once as a
// whole from the built mesh. Reading a file needs none of them.

// The faces, neighbour nodes and elements around every node, counter-clockwise,
// and the dual-cell area of every interior node.
struct nodeStarTable {
    std::vector<int32_t> nodeFaceCount, nodeFaceOffset;
    std::vector<int32_t> node2node, node2face, node2elem;
    std::vector<double> nodeArea;
};

// Per face: midpoint (given coordinates), length, vector and unit normal (metres).
struct faceGeometryTable {
    std::vector<double> faceMidX, faceMidY;
    std::vector<double> faceLength;
    std::vector<double> faceDx, faceDy;
    std::vector<double> faceNormalX, faceNormalY;
};

// Distances between the Voronoi points across every face, and their split
// between the two sides.
struct centreDistanceTable {
    std::vector<double> faceCentreDist;
    std::vector<double> faceCentreDx, faceCentreDy;
    std::vector<double> faceSideDist;  // pairs at 2f, 2f+1
    std::vector<double> elemFaceDist;  // per element side
};

// How far the Voronoi links are from perpendicular to the faces.
struct orthogonalityTable {
    std::vector<double> faceAngleDeviation;  // inner faces only
    std::vector<uint8_t> elemOrthogonal;
    bool allOrthogonal = true;
};

// UTM copies of a lon/lat mesh, in the mesh zone; empty for projected meshes.
struct projectedTable {
    std::vector<double> nodeX, nodeY;
    std::vector<double> voronoiX, voronoiY;
};

// Per element side: the element across it (minus the face code at a boundary
// side), and the sign of its face: +1 where the face's normal leaves the
// element, -1 where it enters, 1 on open and 0 on closed faces.
struct elemNeighbourTable {
    std::vector<int32_t> elem2elem;
    std::vector<int8_t> elemFaceSign;
};

// The given coordinates of every entry of elem2node.
struct elemCornerTable {
    std::vector<double> elemNodeX, elemNodeY;
};

// Everything derived from a built mesh on first use, by whichever thread asks
// first, and kept while the mesh stays as built: the tables of
// mesh_tables.cpp and the query caches of src/spatial. One object, so a build
// drops all of it by assigning a fresh one. Copies share what is built.
struct meshCaches {
    lazyValue<nodeStarTable> nodeStars;
    lazyValue<faceGeometryTable> faceGeometry;
    lazyValue<centreDistanceTable> centreDistances;
    lazyValue<orthogonalityTable> orthogonality;
    lazyValue<projectedTable> projected;
    lazyValue<elemCornerTable> elemCorners;
    lazyValue<elemNeighbourTable> elemNeighbours;
    lazyValue<elemKdTree> kdTree;
    lazyValue<spatialIndex> index;
    lazyValue<boundaryRingSet> boundaryRings;
    lazyValue<circumferencePolygon> circumference;
};

// Filled by its build functions (buildMesh, readMeshFromFile and the readers
// that fill the inputs and build), then only read: every query takes it const.
struct nxMesh {
    std::string meshFileName;
    std::string projection = "UTM32";

    int32_t nNodes = 0;
    std::vector<int32_t> nodeCode;
    std::vector<double> nodeX, nodeY;

    int32_t utmZone = 32;
    double meanX = 0, meanY = 0;
    double totalArea = 0;
    double areaCentreX = 0, areaCentreY = 0;

    int32_t nElems = 0;
    std::vector<double> elemCentreX, elemCentreY;
    std::vector<double> elemVoronoiX, elemVoronoiY;
    std::vector<int32_t> elemNodeCount;
    std::vector<int32_t> elem2node;
    std::vector<int32_t> elemNodeOffset;
    std::vector<double> elemArea;

    int32_t nNodeFaces = 0;  // 2 nFaces: the length of the node-star lists

    int32_t nBnds = 0;
    std::vector<int32_t> bndFaceCount;
    int32_t nBndFaces = 0;
    std::vector<int32_t> bndCode;
    std::vector<int32_t> bndFace2elem;
    std::vector<int32_t> bndFirstFace;

    int32_t nFaces = 0;
    std::vector<int32_t> faceCode;
    std::vector<int32_t> face2node;  // pairs at 2f, 2f+1
    std::vector<int32_t> face2elem;  // pairs at 2f, 2f+1

    int32_t nElemFaces = 0;
    std::vector<int32_t> elem2face;
    std::vector<int32_t> elemNInnerFaces, elemNOpenFaces;
    int32_t nInnerFaces = 0;

    double xMax = 0, xMin = 0, yMax = 0, yMin = 0;
    double typicalLength = 0;

    bool isLonLat = false;
    bool hasVoronoiPoints = false;
    // The build derived the Voronoi points (none were given).
    bool voronoiDerived = false;
    // Voronoi points the build derives are rounded to float32, as a file stores
    // them: a mesh about to be written then has the geometry its readers get.
    bool voronoiAsStored = false;
    bool isBuilt = false;
    // Threads the last build ran on, and the derived tables run on; set by buildMesh.
    int32_t buildThreads = 1;

    // What the built mesh derives on first use; buildMesh replaces it.
    meshCaches caches;

    // Each table once built is one load away, as the queries read them per element.
    const nodeStarTable& nodeStars() const { return fast(caches.nodeStars, &nxMesh::makeNodeStarTable); }
    const faceGeometryTable& faceGeometry() const { return fast(caches.faceGeometry, &nxMesh::makeFaceGeometryTable); }
    const centreDistanceTable& centreDistances() const {
        return fast(caches.centreDistances, &nxMesh::makeCentreDistanceTable);
    }
    const orthogonalityTable& orthogonality() const {
        return fast(caches.orthogonality, &nxMesh::makeOrthogonalityTable);
    }
    const elemCornerTable& elemCorners() const { return fast(caches.elemCorners, &nxMesh::makeElemCornerTable); }
    const elemNeighbourTable& elemNeighbours() const {
        return fast(caches.elemNeighbours, &nxMesh::makeElemNeighbourTable);
    }
    // Projected coordinates: the given ones for projected meshes, the UTM
    // copies (built on first use) for lon/lat meshes.
    const std::vector<double>& projX() const;
    const std::vector<double>& projY() const;
    const std::vector<double>& vorProjX() const;
    const std::vector<double>& vorProjY() const;

private:
    template <class T>
    const T& fast(const lazyValue<T>& cache, const T& (nxMesh::*make)() const) const {
        if (const T* built = cache.get()) return *built;
        return (this->*make)();
    }
    // The builds behind the accessors (src/mesh/mesh_tables.cpp).
    const nodeStarTable& makeNodeStarTable() const;
    const faceGeometryTable& makeFaceGeometryTable() const;
    const centreDistanceTable& makeCentreDistanceTable() const;
    const orthogonalityTable& makeOrthogonalityTable() const;
    const elemCornerTable& makeElemCornerTable() const;
    const elemNeighbourTable& makeElemNeighbourTable() const;
    const projectedTable& makeProjectedTable() const;

public:
    // Derives the tables a reader needs from the inputs and checks the mesh
    // (src/mesh/mesh_build.cpp), on `threads` threads (0: the cores
    // available); returns 0. The tables do not depend on the thread count.
    int32_t buildMesh(int32_t threads = 0);
    // Fills the inputs from a text mesh file and builds (src/mesh/mesh_file.cpp).
    int32_t readMeshFromFile(const std::string& fileName, int32_t threads = 0);
};

}  // namespace nexolt
