/*
 * Answers point location, mesh outline and section calls on the mesh of an open handle. Point
 * queries write into arrays the host owns, whereas outlines come back in arrays allocated here,
 * which the host returns through the matching release export. Sections depend on call order:
 * sectionIntersecInit stores a cut in the handle, and ise2VMesh and sectionPieces then work from
 * that cut. These three take the handle through exclusiveHandle because they share the stored cut.
 */
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "api/guard.h"
#include "api/thread_setting.h"
#include "pyNexolt.h"
#include "spatial/batch_queries.h"
#include "spatial/boundary_rings.h"
#include "spatial/circumference.h"
#include "spatial/point_location.h"
#include "spatial/section.h"
#include "spatial/section_mesh.h"
#include "support/strings.h"

using namespace nexolt;
using namespace nexolt::api;

namespace {

// Zero passes, so an empty batch is a valid call; only a negative count throws.
void requireCount(int32_t n, const char* exportName) {
    if (n < 0)
        throw KestException(std::string(exportName) + ": the count is negative (" + num2str(n) + ").",
                            errorKind::outOfRange);
}

// The point arrays of a batch query: a count of at least 0, and arrays wherever there are points.
void requirePoints(int32_t n, const double* x, const double* y, const int32_t* out, const char* exportName) {
    requireCount(n, exportName);
    if (n == 0) return;
    required(x, exportName, "x");
    required(y, exportName, "y");
    required(out, exportName, "the output array");
}

// An array the library hands to the host: allocated with malloc so that its
// release export can free it whoever's allocator the host uses.
int32_t* mallocCopy(const std::vector<int32_t>& values) {
    // Room for at least one value is requested because malloc(0) may return null, which the next
    // line would take for lack of memory. An empty list therefore still gives a non-null array.
    auto* out = static_cast<int32_t*>(std::malloc(std::max<size_t>(values.size(), 1) * sizeof(int32_t)));
    if (!out) throw std::bad_alloc();
    std::copy(values.begin(), values.end(), out);
    return out;
}

// Memory from malloc must go back through free, so a unique_ptr holding it cannot use its default
// delete.
struct mallocFree {
    void operator()(int32_t* p) const { std::free(p); }
};

// The rings flattened as the export hands them out.
struct flatRings {
    // The offsets start with 0 and gain the end of each ring, so ring i covers nodes from
    // offsets[i] up to but not including offsets[i + 1]. Rings of 4 and 3 nodes give offsets 0, 4,
    // 7 and two kinds. There is always one more offset than there are rings, even when there are
    // none.
    std::vector<int32_t> offsets{0}, nodes, kinds;
    explicit flatRings(const boundaryRingSet& set) {
        for (const boundaryRing& r : set.rings) {
            nodes.insert(nodes.end(), r.nodes.begin(), r.nodes.end());
            offsets.push_back(static_cast<int32_t>(nodes.size()));
            kinds.push_back(r.exterior ? NX_RING_EXTERIOR : NX_RING_INTERIOR);
        }
    }
};

}  // namespace

extern "C" {

int32_t pointElem(void* h, double x, double y) {
    return guarded<int32_t>(-1,
                            [&] { return pointElemQuery(file(h, "pointElem").mesh3D().mesh, x, y, workerThreads()); });
}

int32_t pointElemNearest(void* h, double x, double y, int32_t forceNearest) {
    return guarded<int32_t>(-1, [&] {
        return pointElemNearestQuery(file(h, "pointElemNearest").mesh3D().mesh, x, y, forceNearest, workerThreads());
    });
}

int32_t pointElemMany(void* h, int32_t n, const double* x, const double* y, int32_t* out) {
    return guarded<int32_t>(-1, [&] {
        const nxMesh& m = file(h, "pointElemMany").mesh3D().mesh;
        // The handle is resolved first, so a call with no points still needs a valid one.
        requirePoints(n, x, y, out, "pointElemMany");
        // Read once, so that the batch and the queries inside it are given the same number.
        const int threads = workerThreads();
        // Each answer comes from the query that pointElem uses, so a change there reaches both
        // exports.
        answerBatch(n, x, y, out, threads, [&](double px, double py) { return pointElemQuery(m, px, py, threads); });
        return n;
    });
}

int32_t pointElemNearestMany(void* h, int32_t n, const double* x, const double* y, int32_t forceNearest, int32_t* out) {
    return guarded<int32_t>(-1, [&] {
        const nxMesh& m = file(h, "pointElemNearestMany").mesh3D().mesh;
        requirePoints(n, x, y, out, "pointElemNearestMany");
        const int threads = workerThreads();
        answerBatch(n, x, y, out, threads,
                    [&](double px, double py) { return pointElemNearestQuery(m, px, py, forceNearest, threads); });
        return n;
    });
}

// The array belongs to the host until circumferenceNodesFree. Null means failure, since a result
// without nodes is still a non-null array with a count of 0.
int32_t* circumferenceNodes(void* h, int32_t* count) {
    return guarded<int32_t*>(nullptr, [&] {
        const nxMesh& m = file(h, "circumferenceNodes").mesh3D().mesh;
        required(count, "circumferenceNodes", "the count pointer");
        const std::vector<int32_t> nodes = circumferenceNodeList(m, circumferenceFaces(m));
        std::unique_ptr<int32_t, mallocFree> out(mallocCopy(nodes));
        // The unique_ptr still owns the array here: if this throws, the memory is freed and the
        // count stays unwritten. Ownership passes to the host only at release.
        handOut(out.get(), "circumferenceNodes");
        *count = static_cast<int32_t>(nodes.size());
        return out.release();
    });
}

void circumferenceNodesFree(void*, int32_t* nodes) {
    guardedVoid([&] {
        if (!nodes) return;
        // This comes before free and throws for an array that is not out, so such a pointer never
        // reaches free.
        takeBackArray(nodes, "circumferenceNodes", "circumferenceNodesFree");
        std::free(nodes);
    });
}

int32_t boundaryRings(void* h, int32_t* nRings, int32_t** ringOffsets, int32_t** nodes, int32_t** kinds) {
    return guarded<int32_t>(-1, [&] {
        // A failed call leaves nothing to free.
        if (nRings) *nRings = 0;
        // The outputs are cleared before the handle and the pointers are checked, so a null
        // pointer has to be skipped here; required refuses it further down.
        for (int32_t** out : {ringOffsets, nodes, kinds})
            if (out) *out = nullptr;
        const nxMesh& m = file(h, "boundaryRings").mesh3D().mesh;
        required(nRings, "boundaryRings", "the ring count pointer");
        required(ringOffsets, "boundaryRings", "the ring offsets pointer");
        required(nodes, "boundaryRings", "the nodes pointer");
        required(kinds, "boundaryRings", "the kinds pointer");
        const flatRings flat(meshBoundaryRings(m));
        // Released again unless the export completes.
        std::unique_ptr<int32_t, mallocFree> offsetsOut(mallocCopy(flat.offsets)), nodesOut(mallocCopy(flat.nodes)),
            kindsOut(mallocCopy(flat.kinds));
        for (const int32_t* array : {offsetsOut.get(), nodesOut.get(), kindsOut.get()}) handOut(array, "boundaryRings");
        *ringOffsets = offsetsOut.release();
        *nodes = nodesOut.release();
        *kinds = kindsOut.release();
        *nRings = static_cast<int32_t>(flat.kinds.size());
        return *nRings;
    });
}

void boundaryRingsFree(void*, int32_t* ringOffsets, int32_t* nodes, int32_t* kinds) {
    guardedVoid([&] {
        // Each array that is out is released; the first that is not is reported.
        std::optional<KestException> refused;
        for (int32_t* array : {ringOffsets, nodes, kinds}) {
            if (!array) continue;
            // The try sits inside the loop so that one refused array does not keep the others from
            // being released. If nodes is refused, ringOffsets and kinds are still freed.
            try {
                takeBackArray(array, "boundaryRings", "boundaryRingsFree");
                std::free(array);
            } catch (const KestException& e) {
                if (!refused) refused = e;
            }
        }
        // Thrown only after the loop, so the host learns of the first refusal once every array has
        // had its turn.
        if (refused) throw *refused;
    });
}

int32_t setThreads(int32_t n) {
    return guarded<int32_t>(-1, [&] { return setWorkerThreads(n); });
}

int32_t sectionIntersecInit(void* h, int32_t n, const double* x, const double* y) {
    return guarded<int32_t>(-1, [&] {
        // The cut is stored in the handle until ise2VMesh: one cut at a time.
        liveHandle& handle = exclusiveHandle(h, "sectionIntersecInit");
        requireCount(n, "sectionIntersecInit");
        // Without points the arrays may be null, but the call still goes on to the cut with n = 0.
        if (n > 0) {
            required(x, "sectionIntersecInit", "x");
            required(y, "sectionIntersecInit", "y");
        }
        return nexolt::sectionIntersecInit(handle.file->mesh3D().mesh, n, x, y, handle.lastCut, workerThreads());
    });
}

// Builds a layered mesh from the stored cut and returns it as a new handle of its own.
// sectionIntersecInit must have run on h before.
void* ise2VMesh(void* h, int32_t count, int32_t* sectionElems, double* sectionDist) {
    return guarded<void*>(nullptr, [&]() -> void* {
        const liveHandle& source = exclusiveHandle(h, "ise2VMesh");
        required(sectionElems, "ise2VMesh", "sectionElems");
        required(sectionDist, "ise2VMesh", "sectionDist");
        // A handle without a file: the empty name reads nothing.
        auto result = std::make_unique<nxResultFile>(std::string());
        // The new object is still owned locally while its mesh is built, so a failure here
        // destroys it and no handle is registered.
        sectionToLayeredMesh(source.file->mesh3D(), source.lastCut, count, sectionElems, sectionDist,
                             result->meshToBuild());
        return registerHandle(std::move(result), handleRole::sectionMesh);
    });
}

// Copies the stored cut into the host's two arrays without building a mesh. The cut is only read,
// so it stays in the handle for further calls.
int32_t sectionPieces(void* h, int32_t count, int32_t* sectionElems, double* sectionDist) {
    return guarded<int32_t>(-1, [&] {
        const liveHandle& source = exclusiveHandle(h, "sectionPieces");
        required(sectionElems, "sectionPieces", "sectionElems");
        required(sectionDist, "sectionPieces", "sectionDist");
        copySectionPieces(source.lastCut, count, sectionElems, sectionDist, "sectionPieces");
        return count;
    });
}

}  // extern "C"
