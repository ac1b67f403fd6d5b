// nxMesh::buildMesh alone on jittered meshes: all triangles at three sizes
// (linear scaling), the mixed triangle/quadrilateral mesh, and the same
// triangles as longitude/latitude, where every node, Voronoi point and face
// end is projected to UTM as well. Time is manual, of buildMesh only (the
// copy of the inputs and the destruction are outside it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "mesh/mesh.h"
#include "mesh/tests/mesh_fixtures.h"

namespace {

using namespace nexolt;

void BM_BuildMesh(benchmark::State& state) {
    nxMesh input =
        fixtures::generatedMesh(int(state.range(0)), int(state.range(1)), 0.25, 11, true, state.range(2) != 0);
    if (state.range(3) != 0) {
        // About 9 km cells near longitude 9, latitude 56.
        for (double& x : input.nodeX) x = 8 + x * 0.002;
        for (double& y : input.nodeY) y = 55 + y * 0.002;
        input.projection = "LONLAT";
    }
    double seconds = 0;
    for (auto _ : state) {
        auto m = std::make_unique<nxMesh>(input);
        const auto t0 = std::chrono::steady_clock::now();
        m->buildMesh();
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(m->nFaces);
        const double d = std::chrono::duration<double>(t1 - t0).count();
        seconds += d;
        state.SetIterationTime(d);
    }
    state.counters["elems"] = input.nElems;
    state.counters["ns_per_elem"] = 1e9 * seconds / double(state.iterations()) / input.nElems;
}

// Args: cells in x, cells in y, all triangles, longitude/latitude.
BENCHMARK(BM_BuildMesh)
    ->Args({100, 50, 1, 0})    // 10 000 triangles
    ->Args({250, 200, 1, 0})   // 100 000 triangles
    ->Args({1000, 500, 1, 0})  // 1 000 000 triangles
    ->Args({816, 816, 0, 0})   // 998 784 mixed elements
    ->Args({1000, 500, 1, 1})  // 1 000 000 triangles, longitude/latitude
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
