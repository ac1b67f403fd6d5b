/*
 * pyNexolt: access to the results of a 3-D hydrodynamic and water-quality
 * model on an unstructured mesh with fixed z-layers.
 *
 * Plain C ABI. A handle (void*) names one open result file or file set; it is
 * created by nxResultFileWrapper, writeNXFile(Proj) or ise2VMesh and released
 * only by delNxResultFileWrapper.
 *
 * Error channel: no export ever lets an error unwind into the caller. A failed
 * call stores its message in a thread-local slot, readable with nxLastError(),
 * and returns NULL (pointer results), -1 (int32_t results) or nothing (void).
 * Every export clears the slot on entry, so nxLastError() == NULL after a call
 * means that call succeeded. Because -1 is also a valid answer of some queries
 * (no element at a point), check nxLastError() rather than the return value.
 *
 * Arrays that the library fills are allocated by the caller, sized from the
 * counts of getHeaderInit. Value arrays are double, index arrays int32_t.
 */
#ifndef PYNEXOLT_H
#define PYNEXOLT_H

#include <stddef.h>
#include <stdint.h>

#if defined(PYNEXOLT_BUILDING)
#define NX_API __attribute__((visibility("default")))
#else
#define NX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Counts and scalars of an open file; also the input record of writeNXFile. */
typedef struct headerInit {
    int32_t nElems;          /*  0 */
    int32_t nNodes;          /*  4 */
    int32_t nFaces;          /*  8 */
    int32_t nNodeFaces;      /* 12 */
    const char* projection;  /* 16: points into the handle */
    int32_t nLayers;         /* 24 */
    int32_t nCells;          /* 28 */
    int64_t startTime;       /* 32: seconds since 1970-01-01 UTC */
    double timestep;         /* 40: seconds */
    int32_t nTimesteps;      /* 48: of the base file */
    int32_t nItems;          /* 52 */
    int32_t nElemFaces;      /* 56 */
    int32_t padding;         /* 60: always 0 */
    double topDepth;         /* 64 */
    int32_t nBnds;           /* 72 */
    int32_t nBndFaces;       /* 76 */
} headerInit;

#ifdef __cplusplus
static_assert(sizeof(headerInit) == 80, "headerInit must be 80 bytes");
static_assert(offsetof(headerInit, projection) == 16, "headerInit layout");
static_assert(offsetof(headerInit, nLayers) == 24, "headerInit layout");
static_assert(offsetof(headerInit, startTime) == 32, "headerInit layout");
static_assert(offsetof(headerInit, timestep) == 40, "headerInit layout");
static_assert(offsetof(headerInit, nTimesteps) == 48, "headerInit layout");
static_assert(offsetof(headerInit, nElemFaces) == 56, "headerInit layout");
static_assert(offsetof(headerInit, topDepth) == 64, "headerInit layout");
static_assert(offsetof(headerInit, nBnds) == 72, "headerInit layout");
static_assert(offsetof(headerInit, nBndFaces) == 76, "headerInit layout");
#else
_Static_assert(sizeof(headerInit) == 80, "headerInit must be 80 bytes");
_Static_assert(offsetof(headerInit, startTime) == 32, "headerInit layout");
_Static_assert(offsetof(headerInit, topDepth) == 64, "headerInit layout");
_Static_assert(offsetof(headerInit, nBndFaces) == 76, "headerInit layout");
#endif

/* ---- Error channel ---------------------------------------------------- */
NX_API const char* nxLastError(void);

/* ---- Handle lifecycle ------------------------------------------------- */
NX_API void* nxResultFileWrapper(const char* fileName);
NX_API void delNxResultFileWrapper(void* h);
NX_API void testStringArr(void* ignored);

/* ---- Header and mesh -------------------------------------------------- */
NX_API headerInit* getHeaderInit(void* h);
NX_API void delHeaderInit(headerInit* record);
NX_API void popHeader(void* h, double* elemCentreX, double* elemCentreY,
                      double* nodeX, double* nodeY, int32_t* nodeCode,
                      double* elemVoronoiX, double* elemVoronoiY,
                      int32_t* elemNodeCount, int32_t* elem2node,
                      double* layerCentreDepth, double* dz, int32_t* itemLengths,
                      double* elemBathy, int32_t* enol, int32_t* bottomLayer,
                      int32_t* firstCell, double* elemArea);
NX_API void verticalFaces(void* h, int32_t* faceCode, int32_t* face2elem,
                          int32_t* face2node);
NX_API void elemInfo(void* h, int32_t* elem2face, int32_t* elem2elem,
                     double* elemFaceDist);
NX_API void nodeInfo(void* h, int32_t* nodeFaceCount, int32_t* node2node,
                     int32_t* node2face, int32_t* node2elem);
NX_API void bndInfo(void* h, int32_t* bndFaceCount, int32_t* bndCode,
                    int32_t* bndFace2elem);
NX_API const char* itemName(void* h, int32_t item);
NX_API int32_t findItem(void* h, const char* name);
NX_API int32_t totalTimesteps(void* h);

/* ---- Data reads ------------------------------------------------------- */
NX_API int32_t readItemData(void* h, int32_t item, int32_t timestep, double* out);
NX_API int32_t readItemDataElems(void* h, int32_t item, int32_t timestep,
                                 const int32_t* elements, int32_t n, double* out);
NX_API void readTimeseries(void* h, int32_t item, int32_t element, int32_t layer,
                           double* out, int32_t timeStepFrom, int32_t timeStepTo);
NX_API void readTimeSeriesProfile(void* h, int32_t item, int32_t element,
                                  double* out, int32_t timeStepFrom,
                                  int32_t timeStepTo);
NX_API void readLayer(void* h, int32_t item, int32_t timestep, int32_t layer,
                      double* out);
NX_API int32_t readProfile(void* h, int32_t item, int32_t timestep,
                           int32_t element, double* out);

/* ---- Writing ---------------------------------------------------------- */
NX_API void* writeNXFile(const headerInit* header, const char* fileName,
                         const double* nodeX, const double* nodeY,
                         const double* elemVoronoiX, const double* elemVoronoiY,
                         const int32_t* nodeCode, const int32_t* elemNodeCount,
                         const int32_t* elem2node, const double* dz,
                         const double* elemBathy, const int32_t* itemLengths,
                         const char* itemNames);
NX_API void* writeNXFileProj(const headerInit* header, const char* fileName,
                             const double* nodeX, const double* nodeY,
                             const double* elemVoronoiX, const double* elemVoronoiY,
                             const int32_t* nodeCode, const int32_t* elemNodeCount,
                             const int32_t* elem2node, const double* dz,
                             const double* elemBathy, const int32_t* itemLengths,
                             const char* itemNames, const char* projection);
NX_API int32_t setMaxTimestepsPerFile(void* h, int32_t n);
NX_API int32_t writeNXData(void* h, const double* values, int32_t count);
NX_API int32_t writeNXDataClose(void* h);

/* ---- Spatial queries -------------------------------------------------- */
NX_API int32_t pointElem(void* h, double x, double y);
NX_API int32_t pointElemNearest(void* h, double x, double y, int32_t forceNearest);
NX_API int32_t pointElemMany(void* h, int32_t n, const double* x, const double* y,
                             int32_t* out);
NX_API int32_t pointElemNearestMany(void* h, int32_t n, const double* x,
                                    const double* y, int32_t forceNearest,
                                    int32_t* out);
NX_API int32_t* circumferenceNodes(void* h, int32_t* count);
NX_API void circumferenceNodesFree(void* h, int32_t* nodes);

/* Kinds of boundary rings: the sign of the ring's turn. */
#define NX_RING_EXTERIOR 1  /* outer boundary of a mesh part, counter-clockwise */
#define NX_RING_INTERIOR -1 /* an island (hole) in a part, clockwise */

/* Every closed loop of boundary faces of the mesh of handle h.
 *
 * Rings are simple: each node occurs once per ring, and a node where the
 * boundary meets itself starts or ends separate rings (two parts touching at
 * a corner give two exterior rings; an island touching the outer boundary one
 * exterior and one interior ring), as a polygon union of the elements does.
 * Each ring is walked with the mesh on its left, starts at its northernmost
 * node (the lowest node number among equals) and closes from its last node
 * back to the first without repeating it. Exterior rings come first, then
 * interior rings, each kind by decreasing area.
 *
 *   nRings       receives the number of rings R (0 for a mesh without
 *                elements).
 *   ringOffsets  receives a new array of R + 1 int32: ring r is
 *                nodes[ringOffsets[r]] .. nodes[ringOffsets[r + 1] - 1];
 *                ringOffsets[0] is 0, ringOffsets[R] the length of nodes.
 *   nodes        receives a new array of ringOffsets[R] 0-based node numbers.
 *   kinds        receives a new array of R int32, NX_RING_EXTERIOR or
 *                NX_RING_INTERIOR.
 *
 * The three arrays belong to the caller, who releases them together with
 * boundaryRingsFree (not free()). The rings are found once per handle and
 * kept; every call hands out new arrays. Returns R, or -1 on failure (a NULL
 * handle or pointer, or boundary faces that do not close into rings); then
 * the given pointers hold NULL and the count 0, and nothing is to be freed.
 */
NX_API int32_t boundaryRings(void* h, int32_t* nRings, int32_t** ringOffsets,
                             int32_t** nodes, int32_t** kinds);
/* Releases the arrays of one boundaryRings call; NULL pointers are ignored
 * and the handle is not used. */
NX_API void boundaryRingsFree(void* h, int32_t* ringOffsets, int32_t* nodes,
                              int32_t* kinds);
NX_API int32_t sectionIntersecInit(void* h, int32_t n, const double* x,
                                   const double* y);
NX_API void* ise2VMesh(void* h, int32_t count, int32_t* sectionElems,
                       double* sectionDist);

#ifdef __cplusplus
}
#endif

#endif /* PYNEXOLT_H */
