/*
 * A short tour of the pyNexolt C interface: write a small result file, open
 * it, read its header, a layer and a time series, find the element at a
 * point, see how a failure is reported, and follow a set while it is written.
 *
 * Build against an installed pyNexolt, with CMake:
 *     find_package(pyNexolt REQUIRED)
 *     target_link_libraries(example PRIVATE pyNexolt::pyNexolt)
 * or by hand:
 *     cc example.c -I$PREFIX/include -L$PREFIX/lib -lpyNexolt -o example
 *
 * Run:  ./example             writes example.emb in the current folder and reads it,
 *                             then writes follow.emb while following it
 *       ./example run.emb     reads a file of your own (the demo's estuary.emb, say)
 *       ./example --follow run.emb
 *                             prints each new record of a set a model is writing,
 *                             until none has come for 10 s
 */
#define _POSIX_C_SOURCE 200809L /* sleep */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pyNexolt.h"

/* Every export clears the error slot on entry: a code other than
 * NX_ERR_NONE afterwards means that call failed. */
static int failed(const char* what) {
    if (nxLastErrorCode() == NX_ERR_NONE) return 0;
    fprintf(stderr, "%s failed (code %d): %s\n", what, (int)nxLastErrorCode(), nxLastError());
    return 1;
}

/* Caller-allocated arrays of n values (at least one, so that malloc gives memory). */
static double* doubles(int32_t n) { return malloc(sizeof(double) * (size_t)(n > 0 ? n : 1)); }
static int32_t* ints(int32_t n) { return malloc(sizeof(int32_t) * (size_t)(n > 0 ? n : 1)); }

/* Two square elements, three layers of 1 m on a bed 5 m deep (so every
 * element has every layer: 2 x 3 cells), and two items; returns the writer. */
enum { nElems = 2, nLayers = 3, nCells = nElems * nLayers };
static void* createExample(const char* name) {
    const double nodeX[] = {0, 100, 200, 0, 100, 200};
    const double nodeY[] = {0, 0, 0, 100, 100, 100};
    const int32_t elemNodeCount[] = {4, 4};
    const int32_t elem2node[] = {0, 1, 4, 3, 1, 2, 5, 4}; /* counter-clockwise */
    const double dz[] = {1, 1, 1};                        /* bottom layer first */
    const double bathymetry[] = {5, 5};
    const int32_t itemLengths[] = {nElems, nCells}; /* a 2-D and a 3-D item */

    headerInit header = {0};
    header.nNodes = 6;
    header.nElems = nElems;
    header.nElemFaces = 8;
    header.nLayers = nLayers;
    header.nItems = 2;
    header.startTime = 1717200000; /* 2024-06-01 00:00:00 UTC */
    header.timestep = 1800;
    header.topDepth = 0;

    void* w = writeNXFile(&header, name, nodeX, nodeY, NULL, NULL, NULL, elemNodeCount, elem2node, dz, bathymetry,
                          itemLengths, "water_level;salinity");
    return failed("writeNXFile") ? NULL : w;
}

/* Record t: the items in order. */
static int writeExampleRecord(void* w, int t) {
    double level[nElems], salt[nCells];
    for (int e = 0; e < nElems; ++e) level[e] = 0.1 * t + e;
    for (int c = 0; c < nCells; ++c) salt[c] = 30.0 + t + 0.1 * c;
    writeNXData(w, level, nElems);
    if (failed("writeNXData")) return 1;
    writeNXData(w, salt, nCells);
    return failed("writeNXData");
}

static int writeExample(const char* name) {
    void* w = createExample(name);
    if (!w) return 1;
    int bad = 0;
    for (int t = 0; t < 4 && !bad; ++t) bad = writeExampleRecord(w, t);
    writeNXDataClose(w);
    bad |= failed("writeNXDataClose");
    delNxResultFileWrapper(w);
    return bad;
}

/* Prints records seen .. n - 1 of item 0 at element 0; returns n, or -1. */
static int32_t printNewRecords(void* h, int32_t seen, int32_t n) {
    headerInit* rec = getHeaderInit(h);
    if (failed("getHeaderInit")) return -1;
    double* values = doubles(rec->nElems);
    for (; seen < n; ++seen) {
        readItemData(h, 0, seen, values); /* item 0: water_level in follow.emb */
        if (failed("readItemData")) break;
        printf("  record %d at %lld s: %s %g at element 0\n", seen,
               (long long)(rec->startTime + (int64_t)(seen * rec->timestep)), itemName(h, 0), values[0]);
    }
    free(values);
    delHeaderInit(rec);
    return seen == n ? n : -1;
}

/* Following a set while it is written: a loop on nxResultFileRefresh, which
 * gives the set's new timestep count once the writer has completed records,
 * in its last file or in continuation files that appeared. Here the writer
 * is in this program and writes two records per file (follow.emb,
 * follow^1.emb, follow^2.emb); a model writing in another process is
 * followed the same way, with a pause between refreshes. */
static int followExample(const char* name) {
    void* w = createExample(name);
    if (!w) return 1;
    setMaxTimestepsPerFile(w, 2);
    void* h = nxResultFileOpen(name, NX_OPEN_EXISTING);
    int bad = failed("nxResultFileOpen") || failed("setMaxTimestepsPerFile");
    printf("following %s while it is written:\n", name);
    int32_t seen = h ? totalTimesteps(h) : 0;
    for (int t = 0; t < 5 && !bad; ++t) {
        bad = writeExampleRecord(w, t);
        const int32_t n = bad ? -1 : nxResultFileRefresh(h);
        bad = bad || failed("nxResultFileRefresh") || (seen = printNewRecords(h, seen, n)) < 0;
    }
    writeNXDataClose(w);
    delNxResultFileWrapper(w);
    delNxResultFileWrapper(h);
    return bad;
}

/* Follows a set that another program writes, until no record has come for `idle` seconds. */
static int followRun(const char* name, int idle) {
    void* h = nxResultFileOpen(name, NX_OPEN_EXISTING);
    if (failed("nxResultFileOpen")) return 1;
    int32_t seen = totalTimesteps(h);
    printf("following %s from timestep %d\n", name, seen);
    for (int quiet = 0; quiet < idle; ++quiet) {
        const int32_t n = nxResultFileRefresh(h);
        if (failed("nxResultFileRefresh")) break; /* a file replaced under the handle, say */
        if (n > seen) quiet = 0;
        if ((seen = printNewRecords(h, seen, n)) < 0) break;
        sleep(1);
    }
    const int bad = nxLastErrorCode() != NX_ERR_NONE;
    delNxResultFileWrapper(h);
    return bad;
}

int main(int argc, char** argv) {
    if (argc > 2 && strcmp(argv[1], "--follow") == 0) return followRun(argv[2], 10);
    const char* name = argc > 1 ? argv[1] : "example.emb";
    if (argc <= 1 && writeExample(name) != 0) return 1;
    printf("pyNexolt %s, reading %s\n", nxVersion(), name);

    void* h = nxResultFileOpen(name, NX_OPEN_EXISTING);
    if (failed("nxResultFileOpen")) return 1;
    const char* warnings = nxResultFileWarnings(h);
    if (warnings) printf("warnings:\n%s\n", warnings);

    /* The counts size every array the library fills. */
    headerInit* rec = getHeaderInit(h);
    if (failed("getHeaderInit")) return 1;
    const int32_t nElems = rec->nElems, nLayers = rec->nLayers, total = totalTimesteps(h);
    printf("%d elements, %d nodes, %d layers, %d cells, %d items, %d timesteps, projection %s\n", nElems, rec->nNodes,
           nLayers, rec->nCells, rec->nItems, total, rec->projection);
    for (int32_t i = 0; i < rec->nItems; ++i) printf("  item %d: %s\n", i, itemName(h, i));

    int32_t item = findItem(h, "salinity"); /* -1 when there is none: not an error */
    if (item < 0) item = 0;

    /* The surface value of every element at the last timestep. */
    int bad = 0;
    double* layer = doubles(nElems);
    readLayer(h, item, total - 1, NX_SURFACE_LAYER, layer);
    if (!(bad |= failed("readLayer"))) {
        int missing = 0;
        for (int32_t e = 0; e < nElems; ++e) missing += layer[e] == NX_MISSING;
        printf("%s at the surface, last timestep: element 0 holds %g; %d elements without a value\n", itemName(h, item),
               layer[0], missing);
    }

    /* A time series over [from, to): the end is exclusive, so [0, total) is the whole set. */
    double* series = doubles(total);
    readTimeseries(h, item, 0, NX_SURFACE_LAYER, series, 0, total);
    if (!(bad |= failed("readTimeseries")))
        printf("element 0 at the surface: %g at the first timestep, %g at the last\n", series[0], series[total - 1]);

    /* The mesh: popHeader fills 17 arrays, each sized from the record. */
    double* centreX = doubles(nElems);
    double* centreY = doubles(nElems);
    double *nodeX = doubles(rec->nNodes), *nodeY = doubles(rec->nNodes);
    double *voronoiX = doubles(nElems), *voronoiY = doubles(nElems), *area = doubles(nElems);
    double *layerDepth = doubles(nLayers), *dz = doubles(nLayers), *bathymetry = doubles(nElems);
    int32_t *nodeCode = ints(rec->nNodes), *elemNodeCount = ints(nElems), *elem2node = ints(rec->nElemFaces);
    int32_t *itemLengths = ints(rec->nItems), *enol = ints(nElems), *bottomLayer = ints(nElems);
    int32_t* firstCell = ints(nElems);
    popHeader(h, centreX, centreY, nodeX, nodeY, nodeCode, voronoiX, voronoiY, elemNodeCount, elem2node, layerDepth, dz,
              itemLengths, bathymetry, enol, bottomLayer, firstCell, area);
    if (!(bad |= failed("popHeader")) && nElems > 0) {
        /* The element at a point; -1 outside the mesh, which is no error. */
        const int32_t e = pointElem(h, centreX[nElems - 1], centreY[nElems - 1]);
        printf("the centre of element %d lies in element %d; element 0 has layers %d to %d, %g m^2\n", nElems - 1, e,
               bottomLayer[0], nLayers - 1, area[0]);
    }
    free(centreX), free(centreY), free(nodeX), free(nodeY), free(voronoiX), free(voronoiY), free(area);
    free(layerDepth), free(dz), free(bathymetry), free(nodeCode), free(elemNodeCount), free(elem2node);
    free(itemLengths), free(enol), free(bottomLayer), free(firstCell);

    /* A failure: a layer that does not exist. Branch on the code; the message is for people. */
    readLayer(h, item, 0, nLayers, layer);
    if (nxLastErrorCode() == NX_ERR_OUT_OF_RANGE)
        printf("layer %d is refused: %s\n", nLayers, nxLastError());
    else
        bad = 1;

    free(series);
    free(layer);
    delHeaderInit(rec);
    delNxResultFileWrapper(h);
    if (argc <= 1) bad |= followExample("follow.emb");
    return bad;
}
