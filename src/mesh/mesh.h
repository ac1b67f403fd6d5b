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

// Lazily built query structures live in the spatial subsystem; the mesh only
// holds them, so the mesh code does not depend on the query code.
struct elemKdTree;
struct spatialIndex;
struct boundaryRingSet;

struct nxMesh {
    std::string meshFileName;
    std::string projection = "UTM32";

    int32_t nNodes = 0;
    std::vector<int32_t> nodeCode;
    std::vector<double> nodeX, nodeY;

    int32_t utmZone = 32;
    // Projected coordinates; empty for projected meshes, where nodeX/nodeY serve
    // (use projX()/projY()).
    std::vector<double> nodeXUtm, nodeYUtm;
    double meanX = 0, meanY = 0;
    double totalArea = 0;
    double areaCentreX = 0, areaCentreY = 0;

    int32_t nElems = 0;
    std::vector<double> elemCentreX, elemCentreY;
    std::vector<double> elemVoronoiX, elemVoronoiY;
    // Projected Voronoi points; empty for projected meshes (use vorProjX()/vorProjY()).
    std::vector<double> elemVoronoiXUtm, elemVoronoiYUtm;
    std::vector<int32_t> elemNodeCount;
    std::vector<int32_t> elem2node;
    std::vector<double> elemNodeX, elemNodeY;
    std::vector<int32_t> elemNodeOffset;
    std::vector<double> elemArea, elemAreaInv;
    std::vector<uint8_t> elemOrthogonal;

    std::vector<double> faceCentreDist, faceCentreDistInv;
    std::vector<double> faceCentreDx, faceCentreDy;
    std::vector<double> faceNormalX, faceNormalY;

    std::vector<int32_t> nodeFaceCount;
    int32_t nNodeFaces = 0;
    std::vector<int32_t> nodeFaceOffset;
    std::vector<int32_t> node2node, node2face, node2elem;
    std::vector<double> nodeArea;

    int32_t nBnds = 0;
    std::vector<int32_t> bndFaceCount;
    int32_t nBndFaces = 0;
    std::vector<int32_t> bndCode;
    std::vector<int32_t> bndFace2elem;
    std::vector<int32_t> bndFirstFace;

    int32_t nFaces = 0;
    std::vector<int32_t> faceCode;
    std::vector<int32_t> face2node;    // pairs at 2f, 2f+1
    std::vector<int32_t> face2elem;    // pairs at 2f, 2f+1
    std::vector<double> faceSideDist;  // pairs at 2f, 2f+1
    std::vector<double> faceLength;
    std::vector<double> faceMidX, faceMidY;

    int32_t nElemFaces = 0;
    std::vector<int32_t> elem2face, elem2elem;
    std::vector<double> elemFaceDist;
    std::vector<int32_t> elemNInnerFaces, elemNOpenFaces;
    std::vector<int8_t> elemFaceSign;
    int32_t nInnerFaces = 0;

    onceFlag circumferenceBuilt;  // raised once the fields below hold the polygon
    double xMax = 0, xMin = 0, yMax = 0, yMin = 0;
    double typicalLength = 0;
    int32_t nCircumferenceNodes = 0;
    std::vector<double> circumferenceX, circumferenceY;

    std::vector<double> faceDx, faceDy;
    bool isLonLat = false;
    bool allOrthogonal = false;
    bool hasVoronoiPoints = false;
    // Voronoi points the build derives are rounded to float32, as a file stores
    // them: a mesh about to be written then has the geometry its readers get.
    bool voronoiAsStored = false;
    std::vector<double> faceAngleDeviation;  // inner faces only
    bool isBuilt = false;

    // Query caches, built once on first use by src/spatial (whichever thread
    // asks first) and kept for the life of the mesh, which never changes once
    // built. Copies share what is built.
    lazyValue<elemKdTree> kdTree;
    lazyValue<spatialIndex> index;
    lazyValue<boundaryRingSet> boundaryRings;

    const std::vector<double>& projX() const { return isLonLat ? nodeXUtm : nodeX; }
    const std::vector<double>& projY() const { return isLonLat ? nodeYUtm : nodeY; }
    const std::vector<double>& vorProjX() const { return isLonLat ? elemVoronoiXUtm : elemVoronoiX; }
    const std::vector<double>& vorProjY() const { return isLonLat ? elemVoronoiYUtm : elemVoronoiY; }

    // Derives every field from the inputs (src/mesh/mesh_build.cpp); returns 0.
    int32_t buildMesh();
    // Fills the inputs from a text mesh file and builds (src/mesh/mesh_file.cpp).
    int32_t readMeshFromFile(const std::string& fileName);
};

}  // namespace nexolt
