// buildMesh + buildLayers on jittered meshes with 10 layers and a varying bed.
//
// Time: manual, per iteration, of the two builds only (making the input copy
// and destroying the built mesh are outside it). Counters give the split.
//
// Memory: this program replaces the global operator new/delete with a
// counting pair (a size header in front of every block), so it knows the bytes
// live at every moment. For the first iteration of each benchmark it records
//   held = live bytes after the build - live bytes before the inputs were copied
//   peak = highest live bytes during the build - the same base
// Both include the inputs (nodes, codes, element lists, bathymetry); held is
// everything the built nxMesh/nxMesh3D own (vector capacities), temporaries of
// the build have been freed by then. peak/held <= 2 is the target.
// layers_B_per_elem is the part of held that buildLayers adds; layers_all_B_per_elem
// the same with the tables the layered mesh builds on first use (cells, node layers),
// built after the timed part.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "mesh/mesh3d.h"
#include "mesh/tests/mesh_fixtures.h"

namespace {

size_t liveBytes = 0;
size_t peakBytes = 0;
constexpr size_t headerBytes = 16;  // keeps the alignment malloc gives

void* countedAlloc(size_t n) {
    auto* p = static_cast<unsigned char*>(std::malloc(n + headerBytes));
    if (!p) return nullptr;
    *reinterpret_cast<size_t*>(p) = n;
    liveBytes += n;
    if (liveBytes > peakBytes) peakBytes = liveBytes;
    return p + headerBytes;
}

void countedFree(void* q) {
    if (!q) return;
    auto* p = static_cast<unsigned char*>(q) - headerBytes;
    liveBytes -= *reinterpret_cast<size_t*>(p);
    std::free(p);
}

}  // namespace

void* operator new(size_t n) {
    if (void* p = countedAlloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }

namespace {

using namespace nexolt;

struct testCase {
    nxMesh mesh;
    std::vector<double> bathy;
};

// Beds from 0.5 to 12 m under a stack of 10 layers of 1 m: every bottom layer occurs.
testCase makeCase(int nx, int ny, bool allTriangles) {
    testCase c{fixtures::generatedMesh(nx, ny, 0.25, 11, true, allTriangles), {}};
    const nxMesh& m = c.mesh;
    c.bathy.resize(size_t(m.nElems));
    size_t s = 0;
    for (int32_t e = 0; e < m.nElems; ++e) {
        const double x = m.nodeX[m.elem2node[s]], y = m.nodeY[m.elem2node[s]];
        c.bathy[e] = 0.5 + 11.5 * (0.5 + 0.5 * std::sin(x / 37.0) * std::cos(y / 23.0));
        s += size_t(m.elemNodeCount[e]);
    }
    return c;
}

void BM_BuildMeshAndLayers(benchmark::State& state) {
    const testCase input = makeCase(int(state.range(0)), int(state.range(1)), state.range(2) != 0);
    const double elems = input.mesh.nElems;
    double meshSeconds = 0, layerSeconds = 0;
    size_t held = 0, peak = 0, layersHeld = 0, layersAll = 0;
    bool first = true;
    for (auto _ : state) {
        const size_t base = liveBytes;
        auto m3 = std::make_unique<nxMesh3D>();
        m3->mesh = input.mesh;
        m3->elemBathy = input.bathy;
        m3->nLayers = 10;
        m3->dz.assign(10, 1.0);
        peakBytes = liveBytes;
        const auto t0 = std::chrono::steady_clock::now();
        m3->mesh.buildMesh();
        const auto t1 = std::chrono::steady_clock::now();
        const size_t afterMesh = liveBytes;
        m3->buildLayers();
        const auto t2 = std::chrono::steady_clock::now();
        if (first) {
            held = liveBytes - base;
            layersHeld = liveBytes - afterMesh;
            peak = peakBytes - base;
            benchmark::DoNotOptimize(m3->cells().cell2top.data());
            benchmark::DoNotOptimize(m3->nodeLayers().total);
            layersAll = liveBytes - afterMesh;
            first = false;
        }
        benchmark::DoNotOptimize(m3->nCells);
        const double dm = std::chrono::duration<double>(t1 - t0).count();
        const double dl = std::chrono::duration<double>(t2 - t1).count();
        meshSeconds += dm;
        layerSeconds += dl;
        state.SetIterationTime(dm + dl);
    }
    const double n = double(state.iterations());
    state.counters["elems"] = elems;
    state.counters["ns_per_elem"] = 1e9 * (meshSeconds + layerSeconds) / n / elems;
    state.counters["mesh_ns_per_elem"] = 1e9 * meshSeconds / n / elems;
    state.counters["layers_ns_per_elem"] = 1e9 * layerSeconds / n / elems;
    state.counters["held_B_per_elem"] = double(held) / elems;
    state.counters["layers_B_per_elem"] = double(layersHeld) / elems;
    state.counters["layers_all_B_per_elem"] = double(layersAll) / elems;
    state.counters["peak_B_per_elem"] = double(peak) / elems;
    state.counters["peak_over_held"] = double(peak) / double(held);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["maxrss_MB"] = double(ru.ru_maxrss) / 1024.0;  // whole process so far
}

// Args: cells in x, cells in y, all triangles (two per cell) or mixed
// (alternating quadrilaterals and triangle pairs, 1.5 elements per cell).
BENCHMARK(BM_BuildMeshAndLayers)
    ->Args({100, 50, 1})    // 10 000 triangles
    ->Args({250, 200, 1})   // 100 000 triangles
    ->Args({1000, 500, 1})  // 1 000 000 triangles
    ->Args({816, 816, 0})   // 998 784 mixed: 332 928 quadrilaterals, 665 856 triangles
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
