#include <algorithm>
#include <string>
#include <vector>

#include "api/guard.h"
#include "api/thread_setting.h"
#include "pyNexolt.h"
#include "result/aggregate_reads.h"
#include "result/block_reads.h"
#include "result/item_reads.h"
#include "result/widen.h"

using namespace nexolt;
using namespace nexolt::api;

namespace {

void copyValues(const std::vector<double>& values, double* out, const char* exportName) {
    if (values.empty()) return;
    std::copy(values.begin(), values.end(), required(out, exportName, "the output array"));
}

void requireReadFlags(int32_t flags, const char* exportName) {
    if ((flags & ~NX_READ_MISSING_AS_NAN) != 0)
        throw KestException(std::string(exportName) + ": unknown flags " + std::to_string(flags) + ".",
                            errorKind::outOfRange);
}

}  // namespace

// Reads change nothing of the object, so calls on one reading handle run in
// parallel; file() takes the lock only on a handle that writes.
extern "C" {

int32_t readItemData(void* h, int32_t item, int32_t timestep, double* out) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "readItemData";
        nxResultFile& f = file(h, fn);
        const size_t n = size_t(checkedItemReadLength(f, item));
        if (n > 0) required(out, fn, "the output array");
        readItemDataWidened(f, item, timestep, out);
        return 0;
    });
}

int32_t readItemBlock(void* h, int32_t item, int32_t timeStepFrom, int32_t timeStepTo, int32_t flags, double* out) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "readItemBlock";
        nxResultFile& f = file(h, fn);
        requireReadFlags(flags, fn);
        const int32_t n = checkedItemReadLength(f, item);
        if (n > 0 && timeStepTo > timeStepFrom) required(out, fn, "the output array");
        readItemBlockWidened(f, item, timeStepFrom, timeStepTo, (flags & NX_READ_MISSING_AS_NAN) != 0, workerThreads(),
                             out);
        return timeStepTo - timeStepFrom;
    });
}

int32_t readItemBlockRange(void* h, int32_t item, int32_t timeStepFrom, int32_t timeStepTo, int32_t valueFrom,
                           int32_t valueTo, int32_t flags, double* out) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "readItemBlockRange";
        nxResultFile& f = file(h, fn);
        requireReadFlags(flags, fn);
        checkedItemReadLength(f, item);
        const valueRange values{valueFrom, valueTo};
        requireValueRange(f, item, values, fn);
        if (valueTo > valueFrom && timeStepTo > timeStepFrom) required(out, fn, "the output array");
        readItemBlockWidened(f, item, timeStepFrom, timeStepTo, values, (flags & NX_READ_MISSING_AS_NAN) != 0,
                             workerThreads(), out, fn);
        return timeStepTo - timeStepFrom;
    });
}

int32_t readItemDataElems(void* h, int32_t item, int32_t timestep, const int32_t* elements, int32_t n, double* out) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "readItemDataElems";
        nxResultFile& f = file(h, fn);
        if (n > 0) required(elements, fn, "the element array");
        const std::vector<double> values = f.readItemDataElems(item, timestep, elements, n);
        copyValues(values, out, fn);
        return static_cast<int32_t>(values.size());
    });
}

void readTimeseries(void* h, int32_t item, int32_t element, int32_t layer, double* out, int32_t timeStepFrom,
                    int32_t timeStepTo) {
    guardedVoid([&] {
        constexpr const char* fn = "readTimeseries";
        const std::vector<double> values = file(h, fn).readTimeSeries(item, element, layer, timeStepFrom, timeStepTo);
        copyValues(values, out, fn);
    });
}

void readTimeSeriesProfile(void* h, int32_t item, int32_t element, double* out, int32_t timeStepFrom,
                           int32_t timeStepTo) {
    guardedVoid([&] {
        constexpr const char* fn = "readTimeSeriesProfile";
        const std::vector<double> values = file(h, fn).readTimeSeriesProfile(item, element, timeStepFrom, timeStepTo);
        copyValues(values, out, fn);
    });
}

void readLayer(void* h, int32_t item, int32_t timestep, int32_t layer, double* out) {
    guardedVoid([&] {
        constexpr const char* fn = "readLayer";
        nxResultFile& f = file(h, fn);
        std::vector<float> values(size_t(std::max(f.mesh3D().mesh.nElems, 0)));
        f.readLayer(item, timestep, layer, values.data());
        if (!values.empty()) widenFloats(values.data(), values.size(), required(out, fn, "the output array"));
    });
}

int32_t readProfile(void* h, int32_t item, int32_t timestep, int32_t element, double* out) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "readProfile";
        nxResultFile& f = file(h, fn);
        std::vector<float> values(size_t(std::max(f.mesh3D().nLayers, 0)));
        f.readProfile(item, timestep, element, values.data());
        if (!values.empty()) widenFloats(values.data(), values.size(), required(out, fn, "the output array"));
        return static_cast<int32_t>(values.size());
    });
}

int32_t readDepthAverage(void* h, int32_t item, int32_t timestep, int32_t etaItem, double* out) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "readDepthAverage";
        nxResultFile& f = file(h, fn);
        const int32_t n = f.mesh3D().mesh.nElems;
        if (n > 0) required(out, fn, "the output array");
        depthAverageRecord(f, item, timestep, etaItem, out, workerThreads());
        return n;
    });
}

int32_t accumulateRecord(void* h, int32_t item, int32_t timestep, const double* shift, double* sum, double* sumSq,
                         double* min, double* max, int32_t* count) {
    return guarded<int32_t>(-1, [&] {
        constexpr const char* fn = "accumulateRecord";
        const nxResultFile& f = file(h, fn);
        return nexolt::accumulateRecord(f, item, timestep, {shift, sum, sumSq, min, max, count}, workerThreads());
    });
}

}  // extern "C"
