#include "result/create_file.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/file_ops.h"
#include "support/files.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

namespace {

constexpr int deleteRetries = 3;
constexpr auto deleteRetryPause = std::chrono::milliseconds(100);

void requireCount(int32_t n, const char* what) {
    if (n < 0) throw KestException(std::string("writeNXFile: the header gives ") + what + " as " + num2str(n) + ".");
}

template <class T>
void requireArray(const T* p, int32_t n, const char* what) {
    if (n > 0 && !p) throw KestException(std::string("writeNXFile: ") + what + " is NULL.");
}

template <class T, class U>
std::vector<T> copyOf(const U* p, int32_t n) {
    return n > 0 ? std::vector<T>(p, p + n) : std::vector<T>();
}

void checkInput(const headerInit& h, const newFileArrays& a) {
    requireCount(h.nNodes, "nNodes");
    requireCount(h.nElems, "nElems");
    requireCount(h.nLayers, "nLayers");
    requireCount(h.nItems, "nItems");
    requireCount(h.nElemFaces, "nElemFaces");
    requireArray(a.nodeX, h.nNodes, "the node x array");
    requireArray(a.nodeY, h.nNodes, "the node y array");
    requireArray(a.elemNodeCount, h.nElems, "the nodes-per-element array");
    requireArray(a.elem2node, h.nElemFaces, "the element node array");
    requireArray(a.dz, h.nLayers, "the layer thickness array");
    requireArray(a.elemBathy, h.nElems, "the bathymetry array");
    requireArray(a.itemLengths, h.nItems, "the item length array");
    if (!a.itemNames) throw KestException("writeNXFile: the item names are NULL.");
    int64_t elemNodes = 0;
    for (int32_t e = 0; e < h.nElems; ++e) {
        if (a.elemNodeCount[e] < 0)
            throw KestException("writeNXFile: element " + num2str(e) + " has the node count " +
                                num2str(a.elemNodeCount[e]) + ".");
        elemNodes += a.elemNodeCount[e];
    }
    if (elemNodes != h.nElemFaces)
        throw KestException("writeNXFile: nElemFaces is " + num2str(h.nElemFaces) +
                            ", but the elements have " + num2str(elemNodes) + " nodes together.");
}

}  // namespace

void deleteFileIfExists(const std::string& name) {
    if (!pathExists(name)) return;
    for (int attempt = 0;; ++attempt) {
        if (::unlink(name.c_str()) == 0 || !pathExists(name)) return;
        if (attempt == deleteRetries) break;
        std::this_thread::sleep_for(deleteRetryPause);
    }
    throw KestException("Could not delete file '" + name + "'");
}

std::unique_ptr<nxResultFile> createResultFile(const headerInit& header, const std::string& fileName,
                                               const newFileArrays& arrays, const std::string& projection) {
    deleteFileIfExists(fileName);
    const int32_t format = str2fileFmtEnum(fileExtension(fileName));
    checkInput(header, arrays);

    // The old file is gone, so the constructor reads nothing of it.
    auto f = std::make_unique<nxResultFile>(fileName, format);
    if (isBinaryFormat(format)) {
        // Continuations of an older, longer set would otherwise be read as part of the new one.
        // A writer that died while starting a file left its header under the temporary name.
        ::unlink((fileName + ".part").c_str());
        for (f->fileNo = 1;; ++f->fileNo) {
            const std::string name = f->nextFileName();
            if (name == fileName) break;
            ::unlink((name + ".part").c_str());
            if (!pathExists(name)) break;
            deleteFileIfExists(name);
        }
        f->fileNo = 0;
    }

    nxMesh& mesh = f->mesh3D.mesh;
    mesh.projection = projection;
    mesh.nNodes = header.nNodes;
    mesh.nElems = header.nElems;
    mesh.nodeX = copyOf<double>(arrays.nodeX, header.nNodes);
    mesh.nodeY = copyOf<double>(arrays.nodeY, header.nNodes);
    mesh.nodeCode = arrays.nodeCode ? copyOf<int32_t>(arrays.nodeCode, header.nNodes)
                                    : std::vector<int32_t>(size_t(header.nNodes), 99);
    mesh.elemNodeCount = copyOf<int32_t>(arrays.elemNodeCount, header.nElems);
    mesh.elem2node = copyOf<int32_t>(arrays.elem2node, header.nElemFaces);
    if (arrays.elemVoronoiX && arrays.elemVoronoiY) {
        mesh.elemVoronoiX = copyOf<double>(arrays.elemVoronoiX, header.nElems);
        mesh.elemVoronoiY = copyOf<double>(arrays.elemVoronoiY, header.nElems);
        mesh.hasVoronoiPoints = true;
    }

    nxMesh3D& m3 = f->mesh3D;
    m3.startTime = header.startTime;
    m3.timestep = header.timestep;
    m3.nLayers = header.nLayers;
    m3.topDepth = header.topDepth;
    m3.dz = copyOf<double>(arrays.dz, header.nLayers);
    m3.elemBathy = copyOf<double>(arrays.elemBathy, header.nElems);

    mesh.buildMesh();
    m3.buildLayers();

    const std::vector<std::string> names = splitString(arrays.itemNames, ";");
    for (int32_t i = 0; i < header.nItems; ++i) {
        f->itemNameVec.push_back(size_t(i) < names.size() ? names[size_t(i)] : "itm_" + num2str(i));
        f->itemLengthVec.push_back(arrays.itemLengths[i]);
    }
    f->writeHeader();
    return f;
}

}  // namespace nexolt
