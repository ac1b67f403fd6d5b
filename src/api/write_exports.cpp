/*
 * Gives a C host the calls that create a result file, append values to it and close it. Both
 * creating exports pack their pointers into a newFileArrays and go through createFile, which
 * checks the arguments, refuses names of open sets and registers the new writer as a handle. The
 * later calls turn that handle back into an nxResultFile through file() and pass the work to the
 * writer functions. Each body runs inside guarded, with nullptr or -1 as its failure value.
 */
#include <memory>

#include "api/guard.h"
#include "api/open_sets.h"
#include "api/thread_setting.h"
#include "pyNexolt.h"
#include "result/create_file.h"
#include "result/data_writer.h"
#include "result/header_writer.h"
#include "support/strings.h"

using namespace nexolt;
using namespace nexolt::api;

namespace {

// Zero passes, so an empty mesh or a header without items is not refused here. The other arguments
// only shape the message: nNodes = -3 reads "writeNXFile: the header gives nNodes as -3."
void requireCount(int32_t n, const char* exportName, const char* what) {
    if (n < 0)
        throw KestException(std::string(exportName) + ": the header gives " + what + " as " + num2str(n) + ".",
                            errorKind::outOfRange);
}

template <class T>
void requireArray(const T* p, int32_t n, const char* exportName, const char* what) {
    // With a count of 0 a null pointer is accepted. A negative count would skip the test too, so
    // requireCount has to run first.
    if (n > 0) required(p, exportName, what);
}

// The host's mistakes, named with the export, before an older file of the name is removed.
void checkHostInput(const char* exportName, const headerInit& h, const newFileArrays& a) {
    requireCount(h.nNodes, exportName, "nNodes");
    requireCount(h.nElems, exportName, "nElems");
    requireCount(h.nLayers, exportName, "nLayers");
    requireCount(h.nItems, exportName, "nItems");
    requireCount(h.nElemFaces, exportName, "nElemFaces");
    // The element node array goes with nElemFaces, not nElems, because elements differ in their
    // number of nodes. The Voronoi arrays and nodeCode are not tested here, so a null there
    // travels on to createResultFile.
    requireArray(a.nodeX, h.nNodes, exportName, "the node x array");
    requireArray(a.nodeY, h.nNodes, exportName, "the node y array");
    requireArray(a.elemNodeCount, h.nElems, exportName, "the nodes-per-element array");
    requireArray(a.elem2node, h.nElemFaces, exportName, "the element node array");
    requireArray(a.dz, h.nLayers, exportName, "the layer thickness array");
    requireArray(a.elemBathy, h.nElems, exportName, "the bathymetry array");
    requireArray(a.itemLengths, h.nItems, exportName, "the item length array");
    // Needed whatever nItems is, unlike the arrays above, which may be null when their count is 0.
    if (!a.itemNames)
        throw KestException(std::string(exportName) + ": the item names are NULL.", errorKind::handleMisuse);
}

void* createFile(const char* exportName, const headerInit* header, const char* fileName, const newFileArrays& arrays,
                 const char* projection) {
    // These two tests come before checkHostInput dereferences the header and before std::string is
    // built from the name; neither may see a null.
    required(header, exportName, "the header record");
    required(fileName, exportName, "the file name");
    checkHostInput(exportName, *header, arrays);
    // Has to precede createResultFile, which replaces an older file of that name.
    refuseOverwritingOpenSets(exportName, fileName);
    try {
        return registerHandle(
            createResultFile(*header, std::string(fileName), arrays,
                             projection ? std::string(projection) : std::string("UTM32"), workerThreads()),
            handleRole::writing);
    } catch (KestException& e) {
        // The mesh build calls an inconsistent mesh damage; here the mesh is the host's arguments.
        if (e.kind == errorKind::damagedFile) e.kind = errorKind::outOfRange;
        // A bare throw passes on the same exception object, caught by reference, so the changed
        // kind goes with it.
        throw;
    }
}

newFileArrays arraysOf(const double* nodeX, const double* nodeY, const double* elemVoronoiX, const double* elemVoronoiY,
                       const int32_t* nodeCode, const int32_t* elemNodeCount, const int32_t* elem2node,
                       const double* dz, const double* elemBathy, const int32_t* itemLengths, const char* itemNames) {
    // The initialisers follow the field order of newFileArrays. Neighbours share a type, so two
    // swapped names would still compile. Only pointers are gathered; the host's data is not
    // copied.
    return newFileArrays{nodeX,     nodeY, elemVoronoiX, elemVoronoiY, nodeCode, elemNodeCount,
                         elem2node, dz,    elemBathy,    itemLengths,  itemNames};
}

}  // namespace

extern "C" {

// Passes no projection, so createFile falls back to "UTM32".
void* writeNXFile(const headerInit* header, const char* fileName, const double* nodeX, const double* nodeY,
                  const double* elemVoronoiX, const double* elemVoronoiY, const int32_t* nodeCode,
                  const int32_t* elemNodeCount, const int32_t* elem2node, const double* dz, const double* elemBathy,
                  const int32_t* itemLengths, const char* itemNames) {
    return guarded<void*>(nullptr, [&] {
        return createFile("writeNXFile", header, fileName,
                          arraysOf(nodeX, nodeY, elemVoronoiX, elemVoronoiY, nodeCode, elemNodeCount, elem2node, dz,
                                   elemBathy, itemLengths, itemNames),
                          nullptr);
    });
}

// A null projection is allowed and gives the same file settings as writeNXFile; just the export
// name in messages differs.
void* writeNXFileProj(const headerInit* header, const char* fileName, const double* nodeX, const double* nodeY,
                      const double* elemVoronoiX, const double* elemVoronoiY, const int32_t* nodeCode,
                      const int32_t* elemNodeCount, const int32_t* elem2node, const double* dz, const double* elemBathy,
                      const int32_t* itemLengths, const char* itemNames, const char* projection) {
    return guarded<void*>(nullptr, [&] {
        return createFile("writeNXFileProj", header, fileName,
                          arraysOf(nodeX, nodeY, elemVoronoiX, elemVoronoiY, nodeCode, elemNodeCount, elem2node, dz,
                                   elemBathy, itemLengths, itemNames),
                          projection);
    });
}

int32_t setMaxTimestepsPerFile(void* h, int32_t n) {
    return guarded<int32_t>(-1, [&] { return setRecordLimit(file(h, "setMaxTimestepsPerFile"), n); });
}

int32_t writeNXData(void* h, const double* values, int32_t count) {
    return guarded<int32_t>(-1, [&] {
        nxResultFile& f = file(h, "writeNXData");
        // A null array is accepted for an empty append. The count itself is not judged here but
        // handed to appendItemValues.
        if (count > 0) required(values, "writeNXData", "the value array");
        return appendItemValues(f, values, count);
    });
}

int32_t writeNXDataClose(void* h) {
    return guarded<int32_t>(-1, [&] { return closeWriter(file(h, "writeNXDataClose")); });
}

}  // extern "C"
