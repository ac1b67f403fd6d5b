#include "result/create_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "support/dates.h"
#include "support/file_ops.h"
#include "support/files.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

namespace {

constexpr int deleteRetries = 3;
constexpr auto deleteRetryPause = std::chrono::milliseconds(100);

void requireCount(int32_t n, const char* what) {
    if (n < 0)
        throw KestException(std::string("writeNXFile: the header gives ") + what + " as " + num2str(n) + ".",
                            errorKind::outOfRange);
}

template <class T>
void requireArray(const T* p, int32_t n, const char* what) {
    if (n > 0 && !p) throw KestException(std::string("writeNXFile: ") + what + " is NULL.", errorKind::handleMisuse);
}

// Coordinates as the file stores them (float32): the mesh built here is then
// the mesh every reader of the file builds, so a mesh that reader would refuse
// (two Voronoi points that coincide once rounded, say) is refused now, before
// a file is written that cannot be opened.
std::vector<double> storedCoordinates(const double* p, int32_t n) {
    std::vector<double> out(p, p + std::max(n, 0));
    for (double& v : out) v = static_cast<double>(static_cast<float>(v));
    return out;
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
    // A file whose timesteps lie beyond any date would be refused by every reader.
    if (!std::isfinite(h.timestep) || !(std::fabs(double(h.startTime) + h.timestep) < 9.2e18))
        throw KestException(
            "writeNXFile: the timestep of " + num2str(h.timestep) + " s puts the file's timesteps beyond any date.",
            errorKind::outOfRange);
    requireArray(a.nodeX, h.nNodes, "the node x array");
    requireArray(a.nodeY, h.nNodes, "the node y array");
    requireArray(a.elemNodeCount, h.nElems, "the nodes-per-element array");
    requireArray(a.elem2node, h.nElemFaces, "the element node array");
    requireArray(a.dz, h.nLayers, "the layer thickness array");
    requireArray(a.elemBathy, h.nElems, "the bathymetry array");
    requireArray(a.itemLengths, h.nItems, "the item length array");
    if (!a.itemNames) throw KestException("writeNXFile: the item names are NULL.", errorKind::handleMisuse);
    int64_t elemNodes = 0;
    for (int32_t e = 0; e < h.nElems; ++e) {
        if (a.elemNodeCount[e] < 0)
            throw KestException(
                "writeNXFile: element " + num2str(e) + " has the node count " + num2str(a.elemNodeCount[e]) + ".",
                errorKind::outOfRange);
        elemNodes += a.elemNodeCount[e];
    }
    if (elemNodes != h.nElemFaces)
        throw KestException("writeNXFile: nElemFaces is " + num2str(h.nElemFaces) + ", but the elements have " +
                                num2str(elemNodes) + " nodes together.",
                            errorKind::outOfRange);
}

// The format of a new file's extension; a name the library cannot write is refused here.
int32_t newFileFormat(const std::string& fileName) {
    try {
        return str2fileFmtEnum(fileExtension(fileName));
    } catch (KestException& e) {
        e.kind = errorKind::unsupportedFormat;
        throw;
    }
}

// Continuation files of an older, longer set would otherwise be read as part of
// the new one; a writer that died while starting one left it under the temporary name.
void removeStaleContinuations(const std::string& fileName) {
    for (int32_t k = 1; hasContinuationNames(fileName); ++k) {
        const std::string name = continuationFileName(fileName, k);
        ::unlink((name + ".part").c_str());
        if (!pathExists(name)) break;
        deleteFileIfExists(name);
    }
}

}  // namespace

void deleteFileIfExists(const std::string& name) {
    if (!pathExists(name)) return;
    int err = 0;
    for (int attempt = 0;; ++attempt) {
        if (::unlink(name.c_str()) == 0) return;
        err = errno;
        if (!pathExists(name)) return;
        if (attempt == deleteRetries) break;
        std::this_thread::sleep_for(deleteRetryPause);
    }
    throw KestException("Could not delete file '" + name + "'", errorKind::io, err);
}

nxResultFile::nxResultFile(newFileTag, std::string name, int32_t format)
    : fileFmt(format), fileName(std::move(name)), versionCutoffTime(date2sec("2012-06-01")) {}

std::unique_ptr<nxResultFile> createResultFile(const headerInit& header, const std::string& fileName,
                                               const newFileArrays& arrays, const std::string& projection,
                                               int32_t buildThreads) {
    // Everything is checked and built before any file is touched: a refused
    // call leaves an older file or set of that name as it was.
    checkInput(header, arrays);
    const int32_t format = newFileFormat(fileName);
    auto f = std::make_unique<nxResultFile>(nxResultFile::newFileTag{}, fileName, format);

    nxMesh& mesh = f->meshToBuild().mesh;
    mesh.projection = projection;
    mesh.nNodes = header.nNodes;
    mesh.nElems = header.nElems;
    mesh.voronoiAsStored = true;
    mesh.nodeX = storedCoordinates(arrays.nodeX, header.nNodes);
    mesh.nodeY = storedCoordinates(arrays.nodeY, header.nNodes);
    mesh.nodeCode = arrays.nodeCode ? copyOf<int32_t>(arrays.nodeCode, header.nNodes)
                                    : std::vector<int32_t>(size_t(header.nNodes), 99);
    mesh.elemNodeCount = copyOf<int32_t>(arrays.elemNodeCount, header.nElems);
    mesh.elem2node = copyOf<int32_t>(arrays.elem2node, header.nElemFaces);
    if (arrays.elemVoronoiX && arrays.elemVoronoiY) {
        mesh.elemVoronoiX = storedCoordinates(arrays.elemVoronoiX, header.nElems);
        mesh.elemVoronoiY = storedCoordinates(arrays.elemVoronoiY, header.nElems);
        mesh.hasVoronoiPoints = true;
    }

    f->headerScalars.startTime = header.startTime;
    f->headerScalars.timestep = header.timestep;
    nxMesh3D& m3 = f->meshToBuild();
    m3.nLayers = header.nLayers;
    m3.topDepth = header.topDepth;
    m3.dz = copyOf<double>(arrays.dz, header.nLayers);
    m3.elemBathy = copyOf<double>(arrays.elemBathy, header.nElems);

    mesh.buildMesh(buildThreads);
    m3.buildLayers();

    const std::vector<std::string> names = splitString(arrays.itemNames, ";");
    for (int32_t i = 0; i < header.nItems; ++i) {
        f->itemNameVec.push_back(size_t(i) < names.size() ? names[size_t(i)] : "itm_" + num2str(i));
        f->itemLengthVec.push_back(arrays.itemLengths[i]);
    }
    // The new base file replaces an older one by rename, complete with its header;
    // only then does the older set lose its continuation files.
    f->writeHeader();
    if (isBinaryFormat(format)) removeStaleContinuations(fileName);
    return f;
}

}  // namespace nexolt
