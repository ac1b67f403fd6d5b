// Writing 2 GB of records (items of 1M values) through writeNXFile/writeNXData,
// against plain buffered writes (fwrite) of the same bytes from prepared float
// buffers. 520 records of 4 MB cross the 2 000 000 000-byte limit: the base
// file takes 499 records, the continuation file the other 21.
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNEXOLT_BUILD_BENCHMARKS=ON -DNEXOLT_BUILD_TESTS=OFF
//   cmake --build build-bench -j --target bench_writer
//   build-bench/bench_writer --benchmark_repetitions=3
//
// Files go to $NEXOLT_BENCH_DIR (default /tmp) and are removed after each run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pyNexolt.h"

namespace {

constexpr int32_t valuesPerItem = 1000000;
constexpr int recordsPerRun = 520;
constexpr int recordsInBase = 499;  // floor((2e9 - header) / 4e6)

std::string benchFile(const char* name) {
    const char* dir = std::getenv("NEXOLT_BENCH_DIR");
    return std::string(dir ? dir : "/tmp") + "/nexolt-bench-" + std::to_string(::getpid()) + "-" + name;
}

std::string continuationOf(const std::string& base) {
    const size_t dot = base.rfind('.');
    return base.substr(0, dot) + "^1" + base.substr(dot);
}

const std::vector<double>& sourceValues() {
    static const std::vector<double> values = [] {
        std::vector<double> v(valuesPerItem);
        for (int32_t i = 0; i < valuesPerItem; ++i) v[size_t(i)] = 0.001 * i - 17.25;
        return v;
    }();
    return values;
}

// A writer on one quad with two layers and one item of `values` values.
void* openOneQuadWriter(const std::string& name, int32_t values) {
    headerInit h{};
    h.nElems = 1;
    h.nNodes = 4;
    h.nLayers = 2;
    h.startTime = 1338508800;
    h.timestep = 3600;
    h.nItems = 1;
    h.nElemFaces = 4;
    const double x[] = {0, 10, 10, 0}, y[] = {0, 0, 10, 10}, dz[] = {1, 1}, bathy[] = {2};
    const int32_t counts[] = {4}, nodes[] = {0, 1, 2, 3}, lengths[] = {values};
    return writeNXFile(&h, name.c_str(), x, y, nullptr, nullptr, nullptr, counts, nodes, dz, bathy, lengths, "temp");
}

void BM_WriterRecords(benchmark::State& state) {
    const std::string name = benchFile("writer.emb");
    const std::vector<double>& values = sourceValues();
    for (auto _ : state) {
        void* f = openOneQuadWriter(name, valuesPerItem);
        if (!f) {
            state.SkipWithError(nxLastError());
            break;
        }
        for (int r = 0; r < recordsPerRun; ++r) writeNXData(f, values.data(), valuesPerItem);
        writeNXDataClose(f);
        if (nxLastError()) state.SkipWithError(nxLastError());
        delNxResultFileWrapper(f);
        state.PauseTiming();
        if (std::FILE* c = std::fopen(continuationOf(name).c_str(), "rb"))
            std::fclose(c);
        else
            state.SkipWithError("no continuation file was written");
        std::remove(name.c_str());
        std::remove(continuationOf(name).c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * recordsPerRun * valuesPerItem * 4);
}

void BM_PlainFwrite(benchmark::State& state) {
    const std::string name = benchFile("plain.emb");
    const std::vector<double>& values = sourceValues();
    const std::vector<float> floats(values.begin(), values.end());
    const std::vector<char> header(300, 0);
    for (auto _ : state) {
        const std::string names[] = {name, continuationOf(name)};
        for (int k = 0; k < 2; ++k) {
            std::FILE* out = std::fopen(names[k].c_str(), "wb");
            std::fwrite(header.data(), 1, header.size(), out);
            const int records = k == 0 ? recordsInBase : recordsPerRun - recordsInBase;
            for (int r = 0; r < records; ++r) std::fwrite(floats.data(), sizeof(float), floats.size(), out);
            std::fclose(out);
        }
        state.PauseTiming();
        for (const auto& n : names) std::remove(n.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * recordsPerRun * valuesPerItem * 4);
}

// Many small records (one item of 1000 values, 4 kB): the per-record cost of the
// writer (bringing the count word up to date after each record) shows here, not
// in the 4 MB records above. 100 000 records, 400 MB, in one file.
void BM_WriterSmallRecords(benchmark::State& state) {
    constexpr int32_t smallValues = 1000;
    constexpr int smallRecords = 100000;
    const std::string name = benchFile("small.emb");
    const std::vector<double> values(sourceValues().begin(), sourceValues().begin() + smallValues);
    for (auto _ : state) {
        void* f = openOneQuadWriter(name, smallValues);
        if (!f) {
            state.SkipWithError(nxLastError());
            break;
        }
        for (int r = 0; r < smallRecords; ++r) writeNXData(f, values.data(), smallValues);
        writeNXDataClose(f);
        if (nxLastError()) state.SkipWithError(nxLastError());
        delNxResultFileWrapper(f);
        state.PauseTiming();
        std::remove(name.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * smallRecords * smallValues * 4);
}

// The same plain writes with the double-to-float conversion that the writer must do,
// done by hand into one reused buffer: the floor for any writer taking doubles.
void BM_PlainConvertFwrite(benchmark::State& state) {
    const std::string name = benchFile("convert.emb");
    const std::vector<double>& values = sourceValues();
    std::vector<float> floats(values.size());
    const std::vector<char> header(300, 0);
    for (auto _ : state) {
        const std::string names[] = {name, continuationOf(name)};
        for (int k = 0; k < 2; ++k) {
            std::FILE* out = std::fopen(names[k].c_str(), "wb");
            std::fwrite(header.data(), 1, header.size(), out);
            const int records = k == 0 ? recordsInBase : recordsPerRun - recordsInBase;
            for (int r = 0; r < records; ++r) {
                for (size_t i = 0; i < values.size(); ++i) floats[i] = static_cast<float>(values[i]);
                std::fwrite(floats.data(), sizeof(float), floats.size(), out);
            }
            std::fclose(out);
        }
        state.PauseTiming();
        for (const auto& n : names) std::remove(n.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * recordsPerRun * valuesPerItem * 4);
}

}  // namespace

// One run of each per repetition; use --benchmark_repetitions and compare medians
// (the first run after many deleted gigabytes is often slow for any writer).
BENCHMARK(BM_PlainFwrite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WriterRecords)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PlainConvertFwrite)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_WriterSmallRecords)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
