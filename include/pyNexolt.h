/*
 * pyNexolt: access to the results of a 3-D hydrodynamic and water-quality
 * model on an unstructured mesh of triangles and quadrilaterals with fixed
 * z-layers. Plain C ABI; docs/example.c is a short program that uses it.
 *
 * Handles. A handle (void*) names one open result file or file set, a file
 * being written, or a section mesh. nxResultFileWrapper, nxResultFileOpen,
 * writeNXFile, writeNXFileProj and ise2VMesh make one; the caller owns it and
 * releases it with delNxResultFileWrapper, once.
 *
 * Numbering. Nodes, elements, faces, cells, layers, items and timesteps are
 * 0-based. Layers count from 0 at the bottom of the stack to nLayers - 1 at
 * the surface; element e has the layers bottomLayer[e] .. nLayers - 1, and
 * its cells are firstCell[e] .. firstCell[e] + nLayers - bottomLayer[e] - 1,
 * bottom first. Depths are positive downwards. Timesteps are global over a
 * file set (run.emb, run^1.emb, run^2.emb, ...). Times are whole seconds
 * since 1970-01-01 00:00:00 UTC.
 *
 * Arrays. Every array the library fills is allocated by the caller, with the
 * size stated at the export, in counts of the headerInit record that
 * getHeaderInit returns (nElems, nNodes, nLayers, ...) or of popHeader's
 * arrays (itemLengths, bottomLayer, ...). Value arrays are double, index
 * arrays int32_t. The library writes exactly the stated number of values and
 * keeps no pointer to a caller's array. An output array may be NULL only
 * where its stated size is 0; otherwise NULL is refused with
 * NX_ERR_HANDLE_MISUSE. When a call fails, its output arrays may be partly
 * written.
 *
 * Memory the library hands out, and how it goes back:
 *  - handles: delNxResultFileWrapper;
 *  - the headerInit record of getHeaderInit: delHeaderInit;
 *  - the node array of circumferenceNodes: circumferenceNodesFree;
 *  - the three arrays of boundaryRings: boundaryRingsFree, together;
 *  - strings (nxLastError, nxVersion, nxResultFileWarnings, itemName, the
 *    record's projection) are never freed by the caller; each export says how
 *    long its string stays valid.
 * Releasing exports accept NULL and then do nothing.
 *
 * Error channel. No export lets an error unwind into the caller. A failed
 * call stores its message in a thread-local slot, readable with nxLastError(),
 * its kind (NX_ERR_*, below) with nxLastErrorCode() and, for NX_ERR_IO, the
 * system's errno with nxLastErrno(); it returns NULL (pointer results), -1
 * (int32_t results) or nothing (void). Every export but these three clears
 * the slot on entry, so nxLastErrorCode() == NX_ERR_NONE (and nxLastError()
 * == NULL) after a call means that call succeeded. Because -1 is also a valid answer of some
 * queries (no element at a point, no item of that name), and void exports
 * return nothing, check the code rather than the return value. Branch on the
 * code, never on the message: the message is for people.
 *
 * Handle table. The library keeps a table of the handles and arrays it has
 * handed out. A handle that was deleted, a second delete, or a value that
 * never was a handle is refused with NX_ERR_HANDLE_MISUSE (handles are ids
 * that are never reused, so a deleted handle stays refused); so is a
 * headerInit record, circumferenceNodes array or boundaryRings array released
 * twice, released with another kind's export, or not made by the library.
 * (An array's address may be handed out again by a later call; a second free
 * after that frees the new array, so free each array once.)
 *
 * Threads. Every export may be called from any thread; the error slot is per
 * thread. Distinct handles share nothing. One handle may be shared:
 *  - on a reading handle (nxResultFileWrapper, nxResultFileOpen, ise2VMesh)
 *    the header and mesh exports, the data reads and the point queries
 *    (pointElem..., circumferenceNodes, boundaryRings) take no lock and run
 *    in parallel, giving the answers of a serial run; query caches are built
 *    once, by whichever call needs them first;
 *  - nxResultFileRefresh may run on a reading handle while other threads
 *    read it: each read sees the set before the refresh or after it, whole;
 *  - the section cut lives in the handle until ise2VMesh reads it: calls of
 *    sectionIntersecInit and ise2VMesh on one handle are serialised by the
 *    library, but a caller that makes cuts from several threads must pair
 *    each cut with its ise2VMesh under a lock of its own;
 *  - every call on a writer handle (writeNXFile, writeNXFileProj) is
 *    serialised; the items of the records come in call order, so one thread
 *    should write;
 *  - delNxResultFileWrapper may run while another thread's call on the same
 *    handle is under way: that call completes, the object is released when it
 *    ends, and later calls are refused.
 * pointElemMany and pointElemNearestMany split large batches over threads of
 * their own (setThreads), as do readDepthAverage and accumulateRecord for
 * large records, readItemBlock and readItemBlockRange for large blocks
 * over several files, sectionIntersecInit for long polylines and the first
 * query that builds a spatial index; their answers do not depend on the
 * number of threads.
 * Creating a set any of whose existing files (compared by device and inode,
 * so links count) is a file of a set held by a live handle is refused with
 * NX_ERR_IO and errno EBUSY before anything is touched.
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

/* ---- Special layers and the missing marker ---------------------------- */
/* Layer numbers that readTimeseries and readLayer take besides 0 .. nLayers-1:
 * NX_SURFACE_LAYER (or any number above it) asks for the surface value, the
 * topmost cell of the element's column that holds a value (the marker when
 * none does); NX_BOTTOM_LAYER (readLayer only) asks for each element's bottom
 * cell. */
#define NX_SURFACE_LAYER 999
#define NX_BOTTOM_LAYER (-1)
/* Cells without a value hold the float -1.0e-30; reads widen it exactly, so
 * compare with ==. readLayer also gives it for elements whose bottom lies
 * above the layer asked for. */
#define NX_MISSING ((double)-1.0e-30f)

/* ---- The header record ------------------------------------------------ */
/* Counts and scalars of an open file, from getHeaderInit; also the input
 * record of writeNXFile, which reads the fields marked "in". The layout is
 * fixed (80 bytes, natural alignment). */
typedef struct headerInit {
    int32_t nElems;         /*  0, in: elements */
    int32_t nNodes;         /*  4, in: nodes */
    int32_t nFaces;         /*  8: faces (element sides, each once) */
    int32_t nNodeFaces;     /* 12: length of the node-star lists of nodeInfo */
    const char* projection; /* 16: projection text; points into the handle,
                               valid until the handle is deleted */
    int32_t nLayers;        /* 24, in: layers of the stack; 0 without a layered mesh */
    int32_t nCells;         /* 28: 3-D cells of the layered mesh */
    int64_t startTime;      /* 32, in: time of the first timestep, seconds since 1970-01-01 UTC */
    double timestep;        /* 40, in: seconds between timesteps */
    int32_t nTimesteps;     /* 48: timesteps of the base file only; totalTimesteps gives the set's */
    int32_t nItems;         /* 52, in: items */
    int32_t nElemFaces;     /* 56, in: element sides, the sum of elemNodeCount */
    int32_t padding;        /* 60: always 0 */
    double topDepth;        /* 64, in: depth of the top of the layer stack */
    int32_t nBnds;          /* 72: open boundaries */
    int32_t nBndFaces;      /* 76: open-boundary faces */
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
/* NX_ERR_HANDLE_MISUSE: a NULL, deleted or foreign handle or array, or a call
 * the handle does not take (data to a closed writer). */
#define NX_ERR_HANDLE_MISUSE 6
#define NX_ERR_OUT_OF_MEMORY 7
#define NX_ERR_INTERNAL 8 /* a fault of the library itself */

/* The message of this thread's last failed call, or NULL when the last call
 * succeeded. Valid until this thread's next call of an export. */
NX_API const char* nxLastError(void);
/* The kind of this thread's last failure (NX_ERR_*), NX_ERR_NONE after a success. */
NX_API int32_t nxLastErrorCode(void);
/* errno of an NX_ERR_IO failure (EBUSY, ENOSPC, EACCES, ...), else 0. */
NX_API int32_t nxLastErrno(void);

/* ---- Version ---------------------------------------------------------- */
/* The library's release ("major.minor.patch"), a static string the caller
 * must not free; the Python package refuses a library of another release. */
NX_API const char* nxVersion(void);

/* ---- Handle lifecycle ------------------------------------------------- */
/* Opens a result file or set by the name of its base file; the format comes
 * from the extension (.emb, .restart, .decoupled, .mesh, .text0d, .text1d,
 * any letter case). A name with no file under it gives a handle without
 * header (all counts 0, timestep -1, projection "UTM32"); an existing file
 * that is not readable fails (NX_ERR_UNSUPPORTED_FORMAT for an unknown
 * extension, NX_ERR_DAMAGED_FILE, NX_ERR_IO). Same as nxResultFileOpen with
 * flags 0. */
NX_API void* nxResultFileWrapper(const char* fileName);

/* Releases a handle of any kind (NULL does nothing); a writer should be
 * closed with writeNXDataClose first. */
NX_API void delNxResultFileWrapper(void* h);

/* Does nothing; kept for hosts that call it. */
NX_API void testStringArr(void* ignored);

/* Opening with a choice. A set ends at the first continuation file that does
 * not continue it (another header, mesh or items, a start time that does not
 * follow the file before, a file before it that holds fewer timesteps than
 * the base file), and a file is read up to its complete records when its
 * count claims more. nxResultFileWrapper opens so, and leaves why in the
 * handle's warnings; NX_OPEN_STRICT makes each of these an error instead.
 * NX_OPEN_EXISTING makes a name with no file under it an error
 * (NX_ERR_MISSING_FILE; by default it gives a handle without header, as
 * nxResultFileWrapper does). Other flag bits are refused (NX_ERR_OUT_OF_RANGE).
 * Names are made absolute when the handle is made, and the set's files stay
 * open until the handle is deleted; a file replaced or rewritten under its
 * name after that fails the read that meets it. */
#define NX_OPEN_STRICT 1
#define NX_OPEN_EXISTING 2
NX_API void* nxResultFileOpen(const char* fileName, int32_t flags);

/* The handle's warnings, one per line, or NULL when its set was read whole
 * (check nxLastErrorCode() to tell NULL from a failure); valid until the
 * handle is deleted. */
NX_API const char* nxResultFileWarnings(void* h);

/* Following a set while it is written. Looks at the set of a reading handle
 * again and returns its new timestep count (what totalTimesteps gives from
 * then on), or -1 with the error channel. It takes the records the writer has
 * completed since in the set's last file (a writer raises each file's count
 * after every complete record, so a record being written, or left half
 * written by a writer that died, is never counted), and the continuation
 * files that appeared and continue the set, checked as at opening
 * (NX_OPEN_STRICT applies). Nothing else of the handle changes: its header,
 * mesh and items stay; headerInit.nTimesteps follows the base file while it
 * is the set's only file. Reads of the timesteps counted before are
 * unaffected. A file of the set that was replaced, rewritten with another
 * header, or cut below the records already counted fails the call
 * (NX_ERR_IO, errno ESTALE; NX_ERR_DAMAGED_FILE for a cut header) and leaves
 * the handle as it was; open the set again. Safe while other threads read
 * the handle: each read sees the set as it was before the refresh or after
 * it, whole. On a writer handle it gives the records written so far; on
 * other handles their timestep count.
 *
 *     int32_t seen = totalTimesteps(h);
 *     for (;;) {
 *         int32_t n = nxResultFileRefresh(h);
 *         if (n < 0) break;                   // nxLastError() says why
 *         for (; seen < n; ++seen) use(seen);  // readItemData(h, item, seen, ...)
 *         sleep(1);
 *     }
 */
NX_API int32_t nxResultFileRefresh(void* h);

/* Opening from a byte source: a set whose bytes the caller fetches (objects
 * on a server, say). The library asks for files by name and for byte ranges
 * of them through the callbacks, and reads them as it reads files on disk:
 * every read, series, section and point query gives the same answers.
 *  - open(context, name, &size, &modifiedNs, identity, identityCapacity,
 *    message, messageCapacity): looks up the file `name`; sets its size in
 *    bytes, its modification time in nanoseconds since 1970 (0 when unknown:
 *    the header layout is then taken as of a file written from 2012-06-01
 *    on, with the same fallback as on disk) and a zero-terminated identity
 *    that changes when the file is replaced (an ETag; may be empty).
 *  - read(context, name, count, offsets, lengths, buffers, message,
 *    messageCapacity): fills buffers[i] with lengths[i] bytes of `name` from
 *    byte offsets[i], for every i < count, or fails. The library asks for
 *    all ranges of one read in one call so that the caller can fetch them at
 *    once; it never asks for bytes beyond the size that open gave.
 *  - release(context), may be NULL: called once, when the library needs the
 *    source no more (after the handle is deleted, or when the open fails).
 * Each callback returns NX_SOURCE_OK, or one of the other NX_SOURCE_* codes
 * with a zero-terminated reason in message (at most messageCapacity bytes
 * with the zero): NX_SOURCE_MISSING (from open: no such file, which ends a
 * set or, with NX_OPEN_EXISTING, fails the open; from read: the file is gone,
 * NX_ERR_MISSING_FILE), NX_SOURCE_SHORT (the file holds fewer bytes than
 * asked for, NX_ERR_DAMAGED_FILE), NX_SOURCE_DENIED (NX_ERR_IO, errno
 * EACCES), NX_SOURCE_FAILED (any other failure, NX_ERR_IO, errno EIO). The
 * library's message is "Could not open file '<name>': <reason>" or "Could not
 * read file '<name>': <reason>". The callbacks may be called from several
 * threads at once, from any call on the handle; they must not call back into
 * the library with this handle.
 * The name is kept as given (not made absolute); the format comes from the
 * extension of its part after the last '/', and continuation files are the
 * names with "^1", "^2", ... before that part's last '.', looked up through
 * the same open callback and checked against the base file as on disk.
 * flags as for nxResultFileOpen. The library copies the nxByteSource record. */
#define NX_SOURCE_OK 0
#define NX_SOURCE_MISSING 1
#define NX_SOURCE_SHORT 2
#define NX_SOURCE_DENIED 3
#define NX_SOURCE_FAILED 4
typedef struct nxByteSource {
    void* context;
    int32_t (*open)(void* context, const char* name, int64_t* size, int64_t* modifiedNs, char* identity,
                    int32_t identityCapacity, char* message, int32_t messageCapacity);
    int32_t (*read)(void* context, const char* name, int32_t count, const int64_t* offsets, const int64_t* lengths,
                    void* const* buffers, char* message, int32_t messageCapacity);
    void (*release)(void* context);
} nxByteSource;
NX_API void* nxResultFileOpenSource(const char* fileName, const nxByteSource* source, int32_t flags);

/* ---- Header and mesh -------------------------------------------------- */
/* A new record of the handle's counts and scalars; the caller owns it and
 * releases it with delHeaderInit. Its projection points into the handle. A
 * handle without a layered mesh (a .mesh file, a missing file) reports
 * nLayers and nCells 0. */
NX_API headerInit* getHeaderInit(void* h);
/* Releases a record of getHeaderInit, once (NULL does nothing). */
NX_API void delHeaderInit(headerInit* record);

/* Copies the header arrays and the mesh. Sizes, from getHeaderInit:
 *   elemCentreX, elemCentreY      nElems doubles   element centres (mean of the corners)
 *   nodeX, nodeY                  nNodes doubles
 *   nodeCode                      nNodes int32     0 inner, 99 closed boundary, else the
 *                                                  code of an open boundary through the node
 *   elemVoronoiX, elemVoronoiY    nElems doubles
 *   elemNodeCount                 nElems int32     nodes of each element (3 or 4)
 *   elem2node                     nElemFaces int32 each element's nodes, counter-clockwise,
 *                                                  element after element (running offsets
 *                                                  from elemNodeCount)
 *   layerCentreDepth, dz          nLayers doubles  bottom layer first
 *   itemLengths                   nItems int32     values per timestep of each item:
 *                                                  nElems for a 2-D item, nCells for a 3-D
 *                                                  one, another count for others (fluxes)
 *   elemBathy                     nElems doubles   bed depth
 *   enol                          nElems int32     layers of each element
 *   bottomLayer                   nElems int32     lowest layer of each element
 *   firstCell                     nElems int32     cell of each element's bottom layer
 *   elemArea                      nElems doubles   m^2 (lon/lat meshes are projected to UTM)
 * The layer arrays (layerCentreDepth, dz, elemBathy, enol, bottomLayer,
 * firstCell) are written only when nLayers > 0 and may be NULL otherwise. */
NX_API void popHeader(void* h, double* elemCentreX, double* elemCentreY, double* nodeX, double* nodeY,
                      int32_t* nodeCode, double* elemVoronoiX, double* elemVoronoiY, int32_t* elemNodeCount,
                      int32_t* elem2node, double* layerCentreDepth, double* dz, int32_t* itemLengths, double* elemBathy,
                      int32_t* enol, int32_t* bottomLayer, int32_t* firstCell, double* elemArea);

/* The faces: faceCode (nFaces int32: 0 inner, 99 closed boundary, else the
 * open boundary's code), face2elem and face2node (2 * nFaces int32 each, the
 * pair of face f at 2f and 2f + 1; the second entry of a boundary face is no
 * element of the mesh: below 0 or from nElems on). */
NX_API void verticalFaces(void* h, int32_t* faceCode, int32_t* face2elem, int32_t* face2node);

/* The element sides, in elem2node order: elem2face and elem2elem (nElemFaces
 * int32 each; elem2elem is the neighbour across each side, minus the face
 * code on the boundary) and elemFaceDist (nElemFaces doubles). */
NX_API void elemInfo(void* h, int32_t* elem2face, int32_t* elem2elem, double* elemFaceDist);

/* The node stars: nodeFaceCount (nNodes int32), then node2node, node2face and
 * node2elem (nNodeFaces int32 each; node after node, nodeFaceCount[n] entries
 * for node n). */
NX_API void nodeInfo(void* h, int32_t* nodeFaceCount, int32_t* node2node, int32_t* node2face, int32_t* node2elem);

/* The open boundaries: bndFaceCount and bndCode (nBnds int32 each) and
 * bndFace2elem (nBndFaces int32, boundary after boundary). */
NX_API void bndInfo(void* h, int32_t* bndFaceCount, int32_t* bndCode, int32_t* bndFace2elem);

/* The name of item 0 .. nItems - 1 (NULL and NX_ERR_OUT_OF_RANGE for any
 * other); points into the handle, valid until the handle is deleted. */
NX_API const char* itemName(void* h, int32_t item);
/* The first item whose name equals `name` exactly (case-sensitive), or -1
 * when there is none; that -1 is not an error (nxLastErrorCode() is
 * NX_ERR_NONE). */
NX_API int32_t findItem(void* h, const char* name);
/* Timesteps of the whole set (headerInit.nTimesteps counts the base file's). */
NX_API int32_t totalTimesteps(void* h);

/* ---- Data reads ------------------------------------------------------- */
/* Item numbers run 0 .. nItems - 1, timesteps 0 .. totalTimesteps - 1 over
 * the set, elements 0 .. nElems - 1; anything else fails with
 * NX_ERR_OUT_OF_RANGE. A 3-D item is one whose length (itemLengths) is
 * nCells, a 2-D item one of length nElems. */

/* All values of `item` at `timestep` into out (itemLengths[item] doubles).
 * Returns 0. Reads .emb, .restart and .decoupled files. */
NX_API int32_t readItemData(void* h, int32_t item, int32_t timestep, double* out);

/* The values of `item` at `timestep` for the n elements listed in `elements`
 * (negative entries are skipped), in list order: a 3-D item gives each
 * element's column, bottom first (nLayers - bottomLayer[e] values), a 2-D
 * item one value per element. Returns the number written; out needs room
 * for n * nLayers doubles (n for a 2-D item), or exactly the sum above. */
NX_API int32_t readItemDataElems(void* h, int32_t item, int32_t timestep, const int32_t* elements, int32_t n,
                                 double* out);

/* The values of `item` at the timesteps [timeStepFrom, timeStepTo) in one
 * call: the end is exclusive, and the range must lie in the set (no negative
 * end here: pass totalTimesteps). out holds (timeStepTo - timeStepFrom) *
 * itemLengths[item] doubles, timestep after timestep. flags is 0 or
 * NX_READ_MISSING_AS_NAN, with which the missing marker arrives as NaN
 * instead of NX_MISSING. Returns the number of timesteps read. Reads .emb,
 * .restart and .decoupled files. A block of 1 048 576 values or more is read
 * on threads of the library's own (setThreads), the files of a set and the
 * values of long records shared among them; the block, and the error of a
 * read that fails (that of its first failing timestep), do not depend on the
 * number of threads. */
#define NX_READ_MISSING_AS_NAN 1
NX_API int32_t readItemBlock(void* h, int32_t item, int32_t timeStepFrom, int32_t timeStepTo, int32_t flags,
                             double* out);

/* Part of each record of `item` at the timesteps [timeStepFrom, timeStepTo):
 * the value numbers [valueFrom, valueTo) (cells of a 3-D item, elements of a
 * 2-D one), both ranges half-open. Requires 0 <= valueFrom <= valueTo <=
 * itemLengths[item] and the timesteps as for readItemBlock; a range outside
 * fails with NX_ERR_OUT_OF_RANGE before anything is written. out, allocated
 * by the caller, holds (timeStepTo - timeStepFrom) * (valueTo - valueFrom)
 * doubles, timestep after timestep; it may be NULL when that is 0. The values
 * equal those of readItemBlock at the same places. flags as for
 * readItemBlock. Returns the number of timesteps read. */
NX_API int32_t readItemBlockRange(void* h, int32_t item, int32_t timeStepFrom, int32_t timeStepTo, int32_t valueFrom,
                                  int32_t valueTo, int32_t flags, double* out);

/* The value of one cell over the half-open range of timesteps
 * [timeStepFrom, timeStepTo): timeStepTo is exclusive, and a negative
 * timeStepTo means the end of the set (totalTimesteps). out holds
 * timeStepTo - timeStepFrom doubles (after resolving a negative end); an
 * empty range writes nothing. `layer` is bottomLayer[element] .. nLayers - 1
 * or NX_SURFACE_LAYER; a layer below the element's bottom fails with
 * NX_ERR_OUT_OF_RANGE (NX_BOTTOM_LAYER is not taken here: pass
 * bottomLayer[element]). A 2-D item has one value per element and does not
 * use the layer, which must still be valid: pass NX_SURFACE_LAYER.
 * .emb files only. */
NX_API void readTimeseries(void* h, int32_t item, int32_t element, int32_t layer, double* out, int32_t timeStepFrom,
                           int32_t timeStepTo);

/* The column of `element` over [timeStepFrom, timeStepTo) (the end exclusive,
 * negative for the end of the set), timestep after timestep, each column
 * bottom first: out holds (nLayers - bottomLayer[element]) *
 * (timeStepTo - timeStepFrom) doubles. 3-D items and .emb files only. */
NX_API void readTimeSeriesProfile(void* h, int32_t item, int32_t element, double* out, int32_t timeStepFrom,
                                  int32_t timeStepTo);

/* One value per element (out: nElems doubles) of `layer` at `timestep`:
 * 0 .. nLayers - 1, NX_BOTTOM_LAYER for each element's bottom cell or
 * NX_SURFACE_LAYER for its surface value. Elements whose bottom lies above
 * the layer give NX_MISSING. A 2-D item gives its values whatever the (valid)
 * layer. A record of a million cells or more is read on threads of the
 * library's own (setThreads). .emb files only. */
NX_API void readLayer(void* h, int32_t item, int32_t timestep, int32_t layer, double* out);

/* The column of `element` at `timestep`, indexed by layer: out holds nLayers
 * doubles, layers below the element's bottom set to 0. Returns nLayers.
 * For 3-D items of .emb files. */
NX_API int32_t readProfile(void* h, int32_t item, int32_t timestep, int32_t element, double* out);

/* Thickness-weighted mean of 3-D item `item` at `timestep` over the wet cells
 * (neither NX_MISSING nor NaN) of each element's column, each cell weighted by
 * its height in the layered mesh (the bottom cell reaches the bed). With
 * etaItem >= 0, a 2-D water-level item, the highest wet cell's height grows
 * by the element's level, not below zero (a missing level counts as 0). out
 * holds nElems doubles, NX_MISSING where no cell is wet. Returns nElems. A
 * record of a million cells or more is read and summed on threads of the
 * library's own (setThreads). Reads .emb, .restart and .decoupled files. */
NX_API int32_t readDepthAverage(void* h, int32_t item, int32_t timestep, int32_t etaItem, double* out);

/* Adds the wet values (neither NX_MISSING nor NaN) of `item` at `timestep` to
 * running statistics of each value k: count[k] += 1, sum[k] += v - shift[k],
 * sumSq[k] += (v - shift[k])^2, min[k] and max[k] (a NaN there means no value
 * yet). Every array holds itemLengths[item] values; any may be NULL and is
 * then neither read nor kept (no shift: sums of v). Returns
 * itemLengths[item]. A record of a million values or more is read and added
 * on threads of the library's own (setThreads). Reads .emb, .restart and
 * .decoupled files. */
NX_API int32_t accumulateRecord(void* h, int32_t item, int32_t timestep, const double* shift, double* sum,
                                double* sumSq, double* min, double* max, int32_t* count);

/* Where the values that readItemData gives for `item` at `timestep` are
 * stored, for hosts that fetch the bytes themselves (a reader of byte ranges,
 * a Zarr reference): *valueCount (itemLengths[item]) little-endian float32
 * values, back to back and uncompressed, from byte *byteOffset of one file of
 * the set. Returns that file's number: 0 for the base file, k for its
 * continuation k (run^k.emb). The place is that of the set as the handle
 * last saw it (at opening or its last nxResultFileRefresh), and the file is
 * checked to be that file still and to hold the values. Arguments as for readItemData; .emb, .restart and .decoupled
 * files only (others fail with NX_ERR_UNSUPPORTED_FORMAT). */
NX_API int32_t itemDataPlace(void* h, int32_t item, int32_t timestep, int64_t* byteOffset, int32_t* valueCount);

/* As readItemBlockRange, the values kept as the file's float32 (out holds
 * floats; with NX_READ_MISSING_AS_NAN the marker arrives as a float NaN). */
NX_API int32_t readItemBlockRangeFloat(void* h, int32_t item, int32_t timeStepFrom, int32_t timeStepTo,
                                       int32_t valueFrom, int32_t valueTo, int32_t flags, float* out);

/* Layers of the elements [elemFrom, elemTo) at the timesteps [timeStepFrom,
 * timeStepTo), in one pass over each record: out holds (timeStepTo -
 * timeStepFrom) x (layerTo - layerFrom) x (elemTo - elemFrom) doubles,
 * timestep, then layer, then element. The layers are a range of 0 .. nLayers
 * (the end exclusive), or one of NX_BOTTOM_LAYER and NX_SURFACE_LAYER with
 * layerTo = layerFrom + 1; as in readLayer, an element whose bottom lies
 * above a layer gives NX_MISSING there, and a 2-D item its values in every
 * layer. flags as for readItemBlock (with NX_READ_MISSING_AS_NAN, NaN for
 * both). Returns the number of timesteps read. A block of a million cells or
 * more is read on threads of the library's own (setThreads). Reads .emb,
 * .restart and .decoupled files. */
NX_API int32_t readLayerBlock(void* h, int32_t item, int32_t timeStepFrom, int32_t timeStepTo, int32_t layerFrom,
                              int32_t layerTo, int32_t elemFrom, int32_t elemTo, int32_t flags, double* out);
/* As readLayerBlock, the values kept as float32 (out holds floats). */
NX_API int32_t readLayerBlockFloat(void* h, int32_t item, int32_t timeStepFrom, int32_t timeStepTo, int32_t layerFrom,
                                   int32_t layerTo, int32_t elemFrom, int32_t elemTo, int32_t flags, float* out);

/* ---- Writing ---------------------------------------------------------- */
/* Creates a result file and returns its writer handle; the extension chooses
 * the format: .emb, .restart, .decoupled (binary, continued in numbered files
 * near 2 GB or after setMaxTimestepsPerFile records), .emt or .emf (text, for
 * other tools; not read back). An existing file of the name, and the
 * continuation files of an older set, are replaced once the new header is
 * written; a refused call leaves them as they were.
 *   header        the fields marked "in" above; nItems >= 1
 *   nodeX, nodeY  nNodes doubles (metres, or degrees with a lon/lat projection)
 *   elemVoronoiX, elemVoronoiY  nElems doubles, or both NULL to compute them
 *   nodeCode      nNodes int32, or NULL for 99 (closed boundary) everywhere
 *   elemNodeCount nElems int32
 *   elem2node     nElemFaces int32 (= the sum of elemNodeCount), counter-clockwise
 *   dz            nLayers doubles, bottom layer first
 *   elemBathy     nElems doubles, bed depth positive down
 *   itemLengths   nItems int32: nElems for a 2-D item, nCells for a 3-D one
 *   itemNames     the names joined by ';' ("water_level;salinity"); missing
 *                 names become itm_<i>
 * nCells: element e gets every layer whose top lies above its bed (and at
 * least the top layer), so a bed at or below topDepth + the sum of dz gives
 * nElems * nLayers cells. getHeaderInit on the new handle gives the count the
 * library built; a caller that cannot know it beforehand deletes the handle
 * and creates the file again with that count. writeNXFile writes the
 * projection "UTM32"; writeNXFileProj the given one (NULL for "UTM32"). */
NX_API void* writeNXFile(const headerInit* header, const char* fileName, const double* nodeX, const double* nodeY,
                         const double* elemVoronoiX, const double* elemVoronoiY, const int32_t* nodeCode,
                         const int32_t* elemNodeCount, const int32_t* elem2node, const double* dz,
                         const double* elemBathy, const int32_t* itemLengths, const char* itemNames);
NX_API void* writeNXFileProj(const headerInit* header, const char* fileName, const double* nodeX, const double* nodeY,
                             const double* elemVoronoiX, const double* elemVoronoiY, const int32_t* nodeCode,
                             const int32_t* elemNodeCount, const int32_t* elem2node, const double* dz,
                             const double* elemBathy, const int32_t* itemLengths, const char* itemNames,
                             const char* projection);

/* Records per file of a binary set (default: as many as fit into
 * 2 000 000 000 bytes); before the set is continued, and above the records
 * already written. Returns n. */
NX_API int32_t setMaxTimestepsPerFile(void* h, int32_t n);

/* Writes the next item of the current record: item 0, 1, ..., nItems - 1 of
 * timestep 0, then of timestep 1, and so on (values: count doubles, stored
 * as float). In a binary file count must be the item's length (itemLengths)
 * and a wrong count is refused (NX_ERR_OUT_OF_RANGE) with nothing written;
 * an EMF record takes at most nCells values per item, the same number for
 * each. A binary file counts each record once it is complete, so a writer
 * that stops early leaves a file that reads up to its last complete record.
 * The next file of a binary set starts with the first item of its first
 * record, so a set that ends on a full file has no continuation without
 * records. After a write that failed, or a continuation file that could not
 * be started (reported by that call), the writer is stopped: later calls fail
 * with NX_ERR_HANDLE_MISUSE. Returns 0. */
NX_API int32_t writeNXData(void* h, const double* values, int32_t count);

/* Finishes the file (the final record count; what text formats still
 * buffer). It does not release the handle: delete it afterwards. A record
 * left incomplete is not counted. Returns 0. */
NX_API int32_t writeNXDataClose(void* h);

/* ---- Spatial queries -------------------------------------------------- */
/* Coordinates are the mesh's own (nodeX/nodeY: metres, or degrees for a
 * lon/lat mesh). */

/* The element containing (x, y), or -1 outside the mesh (not an error). */
NX_API int32_t pointElem(void* h, double x, double y);
/* With forceNearest 0: the containing element, else the element whose centre
 * is nearest; otherwise always the nearest centre. -1 only for a mesh without
 * elements. */
NX_API int32_t pointElemNearest(void* h, double x, double y, int32_t forceNearest);
/* pointElem and pointElemNearest for n points (x, y: n doubles each) into
 * out (n int32). Return n. */
NX_API int32_t pointElemMany(void* h, int32_t n, const double* x, const double* y, int32_t* out);
NX_API int32_t pointElemNearestMany(void* h, int32_t n, const double* x, const double* y, int32_t forceNearest,
                                    int32_t* out);

/* The threads pointElemMany and pointElemNearestMany split a batch over
 * (batches of a few thousand points or more), readDepthAverage,
 * accumulateRecord, readItemBlock and readItemBlockRange their large reads,
 * sectionIntersecInit a polyline and the spatial indexes their build; the
 * answers do not depend on it.
 * n > 0 fixes the number for the process, n <= 0 returns to the default, the
 * cores the process may run on. Returns the number in effect. */
NX_API int32_t setThreads(int32_t n);

/* The nodes of the mesh's outer boundary as a closed polygon, walked from its
 * northernmost node (the first node not repeated at the end); *count
 * receives their number. Islands are not part of it; where the boundary
 * passes a node twice (parts touching at a corner) the walk keeps to the
 * outside and lists the node once per pass: boundaryRings gives simple rings
 * instead. The array is new on every call and belongs to the caller, who
 * releases it with circumferenceNodesFree (h is not used there). */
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
NX_API int32_t boundaryRings(void* h, int32_t* nRings, int32_t** ringOffsets, int32_t** nodes, int32_t** kinds);
/* Releases the arrays of one boundaryRings call; NULL pointers are ignored
 * and the handle is not used. */
NX_API void boundaryRingsFree(void* h, int32_t* ringOffsets, int32_t* nodes, int32_t* kinds);

/* Cuts the polyline of n points (x, y: n doubles each) at every face it
 * crosses and keeps the pieces in the handle for ise2VMesh. Returns the number
 * of pieces (0 for fewer than 2 points). */
NX_API int32_t sectionIntersecInit(void* h, int32_t n, const double* x, const double* y);
/* Copies the pieces of the last cut on h into sectionElems (count int32: the
 * element of each piece, -1 outside the mesh) and sectionDist (count doubles:
 * where each piece ends, along the polyline), count being 1 .. the number
 * sectionIntersecInit returned, and returns a new handle: the vertical mesh
 * along the section, one quadrilateral per layer cell crossed, x the distance
 * along the section and y the height (negative below the reference level).
 * It answers the header, mesh and point exports; it has no data. Release it
 * with delNxResultFileWrapper. */
NX_API void* ise2VMesh(void* h, int32_t count, int32_t* sectionElems, double* sectionDist);
/* Copies the pieces of the last cut on h into sectionElems and sectionDist as
 * ise2VMesh does, without building the section mesh; the cut stays in the
 * handle for a later ise2VMesh. Returns count, or -1 on failure. */
NX_API int32_t sectionPieces(void* h, int32_t count, int32_t* sectionElems, double* sectionDist);

#ifdef __cplusplus
}
#endif

#endif /* PYNEXOLT_H */
