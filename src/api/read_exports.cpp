/*
 * Turns C calls that carry an opaque handle into reads of a result file: single records, blocks of
 * timesteps, series, layers, profiles, depth averages and aggregates. The work of each call runs
 * in a lambda given to guarded or guardedVoid, where the handle becomes a file object and a reader
 * in nexolt fills the host's memory. The int32_t functions report failure as -1, while the void
 * ones can show it only through the error text. The float block reads follow the same path as the
 * double ones and differ in the type of the output array.
 */
#include <string>

#include "api/guard.h"
#include "api/thread_setting.h"
#include "pyNexolt.h"
#include "result/aggregate_reads.h"
#include "result/block_reads.h"
#include "result/item_reads.h"
#include "result/layer_reads.h"
#include "result/series_reads.h"

using namespace nexolt;
using namespace nexolt::api;

// Each export finds the handle's object and hands the read (src/result) its
// arguments, the host's output array and its own name, for the messages.
// Reads change nothing of the object, so calls on one reading handle run in
// parallel; file() takes the lock only on a handle that writes.
extern "C" {

int32_t readItemData(void* h, int32_t item, int32_t timestep, double* out) {
    // The first argument is what the host gets when the lambda throws: a C caller cannot receive a
    // C++ exception, so it sees -1 and asks for the error text.
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "readItemData";
        // The nexolt:: qualifier names the reader, not the export of the same name that is being
        // defined here.
        nexolt::readItemData(file(h, fn), item, timestep, out, fn);
        return 0;
    });
}

int32_t readItemBlock(void* h, int32_t item, int32_t timeStepFrom, int32_t timeStepTo, int32_t flags, double* out) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "readItemBlock";
        // std::nullopt stands for no value range, so whole records are read. The result is the
        // number of timesteps: 5 to 23 gives 18.
        return nexolt::readItemBlock(file(h, fn), item, timeStepFrom, timeStepTo, std::nullopt, flags, workerThreads(),
                                     out, fn);
    });
}

// Both ranges exclude their end, and the block is packed by timestep without gaps. Timesteps 9 to
// 12 with values 3 to 7 fill 3 * 4 = 12 doubles, and value 5 of timestep 10 lands at 1 * 4 + 2 =
// 6. An empty value range still returns the number of timesteps and needs no output array.
int32_t readItemBlockRange(void* h, int32_t item, int32_t timeStepFrom, int32_t timeStepTo, int32_t valueFrom,
                           int32_t valueTo, int32_t flags, double* out) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "readItemBlockRange";
        return nexolt::readItemBlock(file(h, fn), item, timeStepFrom, timeStepTo, valueRange{valueFrom, valueTo}, flags,
                                     workerThreads(), out, fn);
    });
}

int32_t readItemDataElems(void* h, int32_t item, int32_t timestep, const int32_t* elements, int32_t n, double* out) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "readItemDataElems";
        return int32_t(nexolt::readItemDataElems(file(h, fn), item, timestep, elements, n, out, fn));
    });
}

void readTimeseries(void* h, int32_t item, int32_t element, int32_t layer, double* out, int32_t timeStepFrom,
                    int32_t timeStepTo) {
    guardedVoid([&] {
        constexpr const char* fn = "readTimeseries";
        // The host passes the output array before the timesteps, but the reader wants it after
        // them. Item, element, layer and both timesteps are all int32_t, so the compiler would
        // accept them in a wrong order.
        nexolt::readTimeSeries(file(h, fn), item, element, layer, timeStepFrom, timeStepTo, out, fn);
    });
}

void readTimeSeriesProfile(void* h, int32_t item, int32_t element, double* out, int32_t timeStepFrom,
                           int32_t timeStepTo) {
    guardedVoid([&] {
        constexpr const char* fn = "readTimeSeriesProfile";
        nexolt::readTimeSeriesProfile(file(h, fn), item, element, timeStepFrom, timeStepTo, out, fn);
    });
}

void readLayer(void* h, int32_t item, int32_t timestep, int32_t layer, double* out) {
    guardedVoid([&] {
        constexpr const char* fn = "readLayer";
        nexolt::readLayer(file(h, fn), item, timestep, layer, out, fn, workerThreads());
    });
}

int32_t readProfile(void* h, int32_t item, int32_t timestep, int32_t element, double* out) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "readProfile";
        return int32_t(nexolt::readProfile(file(h, fn), item, timestep, element, out, fn));
    });
}

int32_t readDepthAverage(void* h, int32_t item, int32_t timestep, int32_t etaItem, double* out) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "readDepthAverage";
        // The eta item and the thread number are neighbouring integers here; swapping them would
        // still compile.
        return int32_t(nexolt::readDepthAverage(file(h, fn), item, timestep, etaItem, workerThreads(), out, fn));
    });
}

int32_t accumulateRecord(void* h, int32_t item, int32_t timestep, const double* shift, double* sum, double* sumSq,
                         double* min, double* max, int32_t* count) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "accumulateRecord";
        // The braces fill the reader's argument by position. The four arrays sum, sumSq, min and
        // max share one type, so their order here must stay that of its members.
        return nexolt::accumulateRecord(file(h, fn), item, timestep, {shift, sum, sumSq, min, max, count},
                                        workerThreads());
    });
}

int32_t itemDataPlace(void* h, int32_t item, int32_t timestep, int64_t* byteOffset, int32_t* valueCount) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "itemDataPlace";
        // Both pointers are checked before the handle is looked up, and written only after the
        // reader has returned, so a failed call leaves the host's two variables as they were.
        required(byteOffset, fn, "the byte offset");
        required(valueCount, fn, "the value count");
        const recordPlace p = nexolt::itemDataPlace(file(h, fn), item, timestep);
        *byteOffset = p.offset;
        *valueCount = p.count;
        // The third part of the place travels as the return value, beside the offset and the
        // count.
        return int32_t(p.file);
    });
}

int32_t readItemBlockRangeFloat(void* h, int32_t item, int32_t timeStepFrom, int32_t timeStepTo, int32_t valueFrom,
                                int32_t valueTo, int32_t flags, float* out) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "readItemBlockRangeFloat";
        // The float array selects the float form of the reader; the host must size it in floats,
        // with the same number of values as for readItemBlockRange.
        return nexolt::readItemBlock(file(h, fn), item, timeStepFrom, timeStepTo, valueRange{valueFrom, valueTo}, flags,
                                     workerThreads(), out, fn);
    });
}

int32_t readLayerBlock(void* h, int32_t item, int32_t timeStepFrom, int32_t timeStepTo, int32_t layerFrom,
                       int32_t layerTo, int32_t elemFrom, int32_t elemTo, int32_t flags, double* out) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "readLayerBlock";
        // Six integers fill the selection by position: timesteps, then layers, then elements, each
        // as from and to. A change in the order of its members would compile and select other
        // data.
        const layerSelection s{timeStepFrom, timeStepTo, layerFrom, layerTo, elemFrom, elemTo};
        return nexolt::readLayerBlock(file(h, fn), item, s, flags, workerThreads(), out, fn);
    });
}

int32_t readLayerBlockFloat(void* h, int32_t item, int32_t timeStepFrom, int32_t timeStepTo, int32_t layerFrom,
                            int32_t layerTo, int32_t elemFrom, int32_t elemTo, int32_t flags, float* out) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "readLayerBlockFloat";
        // This must list the bounds in the same order as readLayerBlock, so that both forms select
        // the same values.
        const layerSelection s{timeStepFrom, timeStepTo, layerFrom, layerTo, elemFrom, elemTo};
        return nexolt::readLayerBlock(file(h, fn), item, s, flags, workerThreads(), out, fn);
    });
}

}  // extern "C"
