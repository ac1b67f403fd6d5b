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
 * its kind (NX_ERR_*, below) with nxLastErrorCode() and, for NX_ERR_IO, the
 * system's errno with nxLastErrno(); it returns NULL (pointer results), -1
 * (int32_t results) or nothing (void). Every export clears the slot on entry,
 * so nxLastError() == NULL (and nxLastErrorCode() == NX_ERR_NONE) after a call
 * means that call succeeded. Because -1 is also a valid answer of some queries
 * (no element at a point), check the error rather than the return value.
 * Branch on the code, never on the message: message texts may be reworded.
 *
 * Handles and arrays: the library keeps a table of the handles and arrays it
 * has handed out. A handle that was deleted, a second delete, or a value that
 * never was a handle is refused with NX_ERR_HANDLE_MISUSE (handles are ids
 * that are never reused, so a deleted handle stays refused); so is a
 * headerInit record or circumferenceNodes array released twice, released
 * with the other kind's export, or not made by the library. NULL is accepted
 * by the releasing exports and does nothing. (An array's address may be
 * handed out again by a later call; a second free after that frees the new
 * array, so free each array once.)
 *
 * Threads: every export may be called from any thread; the error slot is per
 * thread. Distinct handles share nothing. One handle may be shared:
 *  - the header and mesh exports, the point queries (pointElem...,
 *    circumferenceNodes) and the data reads run in parallel on one reading
 *    handle and give the answers of a serial run; query caches are built once,
 *    by whichever call needs them first;
 *  - the section cut lives in the handle until ise2VMesh reads it: calls of
 *    sectionIntersecInit and ise2VMesh on one handle are serialised by the
 *    library, but a host that makes cuts from several threads must pair each
 *    cut with its ise2VMesh under a lock of its own;
 *  - every call on a writer handle (writeNXFile...) is serialised; the
 *    records of one file come in call order, so one thread should write;
 *  - delNxResultFileWrapper may run while another thread's call on the same
 *    handle is under way: that call completes, the object is released when it
 *    ends, and later calls are refused.
 * Creating a set (writeNXFile...) any of whose existing files (compared by
 * device and inode, so links count) is a file of a set held by a live handle
 * is refused with NX_ERR_IO and errno EBUSY before anything is touched.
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
/* Kinds of failure returned by nxLastErrorCode(); the numbers are fixed. */
#define NX_ERR_NONE 0               /* the last call succeeded */
#define NX_ERR_MISSING_FILE 1       /* the file does not exist */
#define NX_ERR_IO 2                 /* the system refused a file operation: see nxLastErrno() */
#define NX_ERR_DAMAGED_FILE 3       /* the file's contents are inconsistent or cut short */
#define NX_ERR_OUT_OF_RANGE 4       /* an item, timestep, element, layer or count is outside its range */
#define NX_ERR_UNSUPPORTED_FORMAT 5 /* a format or variant the library does not read or write */
#define NX_ERR_HANDLE_MISUSE 6      /* a NULL, deleted or foreign handle or array */
#define NX_ERR_OUT_OF_MEMORY 7
#define NX_ERR_INTERNAL 8           /* a fault of the library itself */

NX_API const char* nxLastError(void);
NX_API int32_t nxLastErrorCode(void);
NX_API int32_t nxLastErrno(void); /* errno of an NX_ERR_IO failure, else 0 */

/* ---- Version ------------------------------------------------------------ */
/* The library's release ("major.minor.patch"), a static string the caller
 * must not free; the Python package refuses a library of another release. */
NX_API const char* nxVersion(void);

/* ---- Handle lifecycle ------------------------------------------------- */
NX_API void* nxResultFileWrapper(const char* fileName);
NX_API void delNxResultFileWrapper(void* h);
NX_API void testStringArr(void* ignored);

/* Opening with a choice. A set ends at the first continuation file that does
 * not continue it (another header, mesh or items, a start time that does not
 * follow the file before, a file before it that holds fewer timesteps than
 * the base file), and a file is read up to its complete records when its
 * count claims more. nxResultFileWrapper opens so, and leaves why in the
 * handle's warnings; NX_OPEN_STRICT makes each of these an error instead.
 * NX_OPEN_EXISTING makes a name with no file under it an error (by default
 * it gives a handle without header, as nxResultFileWrapper does). Names are
 * made absolute when the handle is made, and the set's files stay open until
 * the handle is deleted; a file replaced or rewritten under its name after
 * that fails the read that meets it. */
#define NX_OPEN_STRICT 1
#define NX_OPEN_EXISTING 2
NX_API void* nxResultFileOpen(const char* fileName, int32_t flags);
/* The handle's warnings, one per line, or NULL when its set was read whole;
 * valid until the handle is deleted. */
NX_API const char* nxResultFileWarnings(void* h);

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
/* Thickness-weighted mean of 3-D item `item` at `timestep` over the wet cells
   (neither the missing marker nor NaN) of each element's column; with
   `etaItem` >= 0, a 2-D water-level item, the highest wet cell's height grows
   by the element's level (not below zero). nElems values, the marker where no
   cell is wet; returns nElems, or -1 on failure. A record of a million cells
   or more is read and summed on several threads of the library's own. */
NX_API int32_t readDepthAverage(void* h, int32_t item, int32_t timestep,
                                int32_t etaItem, double* out);
/* Adds the wet values of record `timestep` of item `item` (neither the missing
   marker nor NaN) to running statistics of each value k: count[k] += 1,
   sum[k] += v - shift[k], sumSq[k] += (v - shift[k])^2, min[k] and max[k]
   (NaN there means no value yet). Any array may be NULL and is then neither
   read nor kept (no shift: sums of v). Returns the item's number of values per
   timestep, or -1 on failure. A record of a million values or more is read and
   added on several threads of the library's own. */
NX_API int32_t accumulateRecord(void* h, int32_t item, int32_t timestep,
                                const double* shift, double* sum, double* sumSq,
                                double* min, double* max, int32_t* count);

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
NX_API int32_t sectionIntersecInit(void* h, int32_t n, const double* x,
                                   const double* y);
NX_API void* ise2VMesh(void* h, int32_t count, int32_t* sectionElems,
                       double* sectionDist);

#ifdef __cplusplus
}
#endif

#endif /* PYNEXOLT_H */
