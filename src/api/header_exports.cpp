/*
 * Copies a result file's mesh header, connectivity tables and item names out to the host. The
 * counts in the header record tell the host how large to make its arrays; the copying exports then
 * fill those arrays and cannot check their real size. Each body runs inside guarded() or
 * guardedVoid(), so a failure reaches the host through the thread's error slot and the failure
 * value, not as an exception crossing the C ABI.
 */
#include <algorithm>
#include <cstring>
#include <memory>

#include "api/guard.h"
#include "pyNexolt.h"
#include "support/strings.h"

using namespace nexolt;
using namespace nexolt::api;

namespace {

// Copies `count` values into a host array; a NULL array is refused when there is something to copy.
template <class T, class U>
void copyOut(U* dst, const std::vector<T>& src, int64_t count, const char* exportName, const char* what) {
    if (count <= 0) return;
    required(dst, exportName, what);
    // The smaller size wins: with a count of 10 and a vector of 6, six values are written and the
    // last four places of dst keep what the host had there.
    const size_t n = std::min<size_t>(size_t(count), src.size());
    std::copy_n(src.data(), n, dst);
}

}  // namespace

extern "C" {

headerInit* getHeaderInit(void* h) {
    return guarded<headerInit*>(nullptr, [&] {
        const nxResultFile& f = file(h, "getHeaderInit");
        const nxMesh3D& m3 = f.mesh3D();
        const nxMesh& m = m3.mesh;
        auto rec = std::make_unique<headerInit>();
        std::memset(rec.get(), 0, sizeof(headerInit));
        rec->nElems = m.nElems;
        rec->nNodes = m.nNodes;
        rec->nFaces = m.nFaces;
        rec->nNodeFaces = m.nNodeFaces;
        // A pointer to the mesh's own string, not a copy: releasing the record does not free the
        // text, and the pointer is of no use once that string is changed or destroyed.
        rec->projection = m.projection.c_str();
        // Until layers are built both counts are reported as 0; popHeader tests the same flag, so
        // the record and the arrays agree.
        rec->nLayers = m3.layersBuilt ? m3.nLayers : 0;
        rec->nCells = m3.layersBuilt ? m3.nCells : 0;
        rec->startTime = f.headerScalars.startTime;
        rec->timestep = f.headerScalars.timestep;
        rec->nTimesteps = f.baseTimesteps();
        rec->nItems = static_cast<int32_t>(f.itemLengthVec.size());
        // A mesh without elements reports 0 here, and popHeader and elemInfo make the same test
        // before they copy.
        rec->nElemFaces = m.nElems > 0 ? m.nElemFaces : 0;
        rec->topDepth = m3.topDepth;
        rec->nBnds = m.nBnds;
        rec->nBndFaces = m.nBndFaces;
        // Ownership passes to the host. The maker name must stay equal to the one delHeaderInit
        // gives, because takeBackArray compares the two and refuses a mismatch.
        return handOut(rec.release(), "getHeaderInit");
    });
}

void delHeaderInit(headerInit* record) {
    guardedVoid([&] {
        if (!record) return;
        // Has to come before the record is owned again: a second release or a foreign pointer
        // throws here, and nothing is deleted.
        takeBackArray(record, "getHeaderInit", "delHeaderInit");
        std::unique_ptr<headerInit> owned(record);
    });
}

// The arrays are filled one after another, so when one is refused as NULL, those before it are
// already written and those after it are untouched.
void popHeader(void* h, double* elemCentreX, double* elemCentreY, double* nodeX, double* nodeY, int32_t* nodeCode,
               double* elemVoronoiX, double* elemVoronoiY, int32_t* elemNodeCount, int32_t* elem2node,
               double* layerCentreDepth, double* dz, int32_t* itemLengths, double* elemBathy, int32_t* enol,
               int32_t* bottomLayer, int32_t* firstCell, double* elemArea) {
    guardedVoid([&] {
        constexpr const char* fn = "popHeader";
        const nxResultFile& f = file(h, fn);
        const nxMesh3D& m3 = f.mesh3D();
        const nxMesh& m = m3.mesh;
        const int32_t nE = m.nElems, nN = m.nNodes;
        copyOut(elemCentreX, m.elemCentreX, nE, fn, "the element centre x array");
        copyOut(elemCentreY, m.elemCentreY, nE, fn, "the element centre y array");
        copyOut(nodeX, m.nodeX, nN, fn, "the node x array");
        copyOut(nodeY, m.nodeY, nN, fn, "the node y array");
        copyOut(nodeCode, m.nodeCode, nN, fn, "the node code array");
        copyOut(elemVoronoiX, m.elemVoronoiX, nE, fn, "the Voronoi x array");
        copyOut(elemVoronoiY, m.elemVoronoiY, nE, fn, "the Voronoi y array");
        copyOut(elemNodeCount, m.elemNodeCount, nE, fn, "the nodes-per-element array");
        copyOut(elemArea, m.elemArea, nE, fn, "the element area array");
        copyOut(elem2node, m.elem2node, nE > 0 ? m.nElemFaces : 0, fn, "the element node array");
        // Without layers these six arrays are neither checked nor written, so the host may pass
        // NULL for them. That includes elemBathy, although its length is the element count.
        if (m3.layersBuilt && m3.nLayers > 0) {
            copyOut(layerCentreDepth, m3.layerCentreDepth, m3.nLayers, fn, "the layer depth array");
            copyOut(dz, m3.dz, m3.nLayers, fn, "the layer thickness array");
            copyOut(elemBathy, m3.elemBathy, nE, fn, "the bathymetry array");
            copyOut(enol, m3.enol, nE, fn, "the layers-per-element array");
            copyOut(bottomLayer, m3.bottomLayer, nE, fn, "the bottom layer array");
            copyOut(firstCell, m3.firstCell, nE, fn, "the first cell array");
        }
        // Outside the layer test, so it is filled for a file without layers too; the length is the
        // nItems of the header record.
        copyOut(itemLengths, f.itemLengthVec, int64_t(f.itemLengthVec.size()), fn, "the item length array");
    });
}

void verticalFaces(void* h, int32_t* faceCode, int32_t* face2elem, int32_t* face2node) {
    guardedVoid([&] {
        constexpr const char* fn = "verticalFaces";
        const nxMesh& m = file(h, fn).mesh3D().mesh;
        copyOut(faceCode, m.faceCode, m.nFaces, fn, "the face code array");
        // Two entries per face: 5 faces need room for 10. The count is widened to 64 bits before
        // doubling, which could overflow an int32.
        copyOut(face2elem, m.face2elem, 2 * int64_t(m.nFaces), fn, "the face element array");
        copyOut(face2node, m.face2node, 2 * int64_t(m.nFaces), fn, "the face node array");
    });
}

void elemInfo(void* h, int32_t* elem2face, int32_t* elem2elem, double* elemFaceDist) {
    guardedVoid([&] {
        constexpr const char* fn = "elemInfo";
        const nxMesh& m = file(h, fn).mesh3D().mesh;
        // One length serves all three tables, the same value getHeaderInit reports as nElemFaces.
        const int32_t n = m.nElems > 0 ? m.nElemFaces : 0;
        copyOut(elem2face, m.elem2face, n, fn, "the element face array");
        copyOut(elem2elem, m.elemNeighbours().elem2elem, n, fn, "the element neighbour array");
        copyOut(elemFaceDist, m.centreDistances().elemFaceDist, n, fn, "the element face distance array");
    });
}

void nodeInfo(void* h, int32_t* nodeFaceCount, int32_t* node2node, int32_t* node2face, int32_t* node2elem) {
    guardedVoid([&] {
        constexpr const char* fn = "nodeInfo";
        const nxMesh& m = file(h, fn).mesh3D().mesh;
        const nodeStarTable& stars = m.nodeStars();
        // Only this array has one entry per node; the other three run to nNodeFaces.
        copyOut(nodeFaceCount, stars.nodeFaceCount, m.nNodes, fn, "the node face count array");
        copyOut(node2node, stars.node2node, m.nNodeFaces, fn, "the node neighbour array");
        copyOut(node2face, stars.node2face, m.nNodeFaces, fn, "the node face array");
        copyOut(node2elem, stars.node2elem, m.nNodeFaces, fn, "the node element array");
    });
}

void bndInfo(void* h, int32_t* bndFaceCount, int32_t* bndCode, int32_t* bndFace2elem) {
    guardedVoid([&] {
        constexpr const char* fn = "bndInfo";
        const nxMesh& m = file(h, fn).mesh3D().mesh;
        // Counts and codes have one entry per boundary, while the element array below has one per
        // boundary face.
        copyOut(bndFaceCount, m.bndFaceCount, m.nBnds, fn, "the boundary face count array");
        copyOut(bndCode, m.bndCode, m.nBnds, fn, "the boundary code array");
        copyOut(bndFace2elem, m.bndFace2elem, m.nBndFaces, fn, "the boundary element array");
    });
}

const char* itemName(void* h, int32_t item) {
    return guarded<const char*>(nullptr, [&] {
        const nxResultFile& f = file(h, "itemName");
        // Items count from 0: in a file with 3 items, 0 to 2 are accepted, and -1 and 3 are
        // refused.
        if (item < 0 || item >= f.nItems())
            throw KestException(
                "itemName: item " + num2str(item) + " does not exist; the file has " + num2str(f.nItems()) + " items.",
                errorKind::outOfRange);
        // Points into the file object's own name list, so the host must not free it or use it
        // after the object is gone.
        return f.itemNameVec[size_t(item)].c_str();
    });
}

int32_t findItem(void* h, const char* name) {
    return guarded<int32_t>(-1, [&] {
        const nxResultFile& f = file(h, "findItem");
        required(name, "findItem", "the item name");
        // An exact, case-sensitive comparison from the front, so the first of several items with
        // the same name is returned.
        const auto it = std::find(f.itemNameVec.begin(), f.itemNameVec.end(), std::string(name));
        // No match gives -1, as a failure does; only a failure also fills the error slot.
        return it == f.itemNameVec.end() ? -1 : int32_t(it - f.itemNameVec.begin());
    });
}

// Gives -1 on failure. The header record's nTimesteps comes from another call, baseTimesteps().
int32_t totalTimesteps(void* h) {
    // The set is walked with the object's file cursor.
    return guarded<int32_t>(-1, [&] { return file(h, "totalTimesteps").totalTimesteps(); });
}

}  // extern "C"
