// Indexed spatial queries against the plain scans they replace, on a jittered
// mesh of about 1M triangles (708 x 706 cells, two triangles each).
//
//   PointElemIndexed     1M pointElem queries of random points (most inside)
//   PointElemPlainScan   the same query by scanning all elements, on a sample
//                        of 64 points; scale per point to compare
//   NearestForced        1M forced nearest-centre queries (k-d tree)
//   NearestContainingFirst  1M pointElemNearest queries with forceNearest 0
//   PointElemLonLat, NearestContainingFirstLonLat  the same two on the mesh
//                        given in degrees (0.001 degree cells near 9 E, 56 N)
//   SectionIndexed       a 100-vertex zig-zag polyline across the mesh
//   SectionEveryFace     the same polyline testing every face
//   SectionLong/threads  a 20000-vertex zig-zag polyline on 1 thread and on every core
//   BuildKdTree/threads, BuildElementGrid/threads, BuildFaceGrid/threads
//                        the index builds (boxes included) on 1 thread and on every core
//
// Run: cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNEXOLT_BUILD_BENCHMARKS=ON
//      cmake --build build-bench -j8 --target bench_spatial && build-bench/bench_spatial
// Compare the per-item times (items_per_second) of the pairs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "mesh/mesh.h"
#include "mesh/tests/mesh_fixtures.h"
#include "spatial/kd_tree.h"
#include "spatial/plain_scan.h"
#include "spatial/point_location.h"
#include "spatial/section.h"
#include "spatial/spatial_index.h"
#include "support/parallel.h"

namespace {

using namespace nexolt;

constexpr int cellsX = 708, cellsY = 706;

nxMesh& bigMesh() {
    static nxMesh m = [] {
        nxMesh g = fixtures::generatedMesh(cellsX, cellsY, 0.25, 42, true, true);
        g.buildMesh();
        // Build the caches outside the timed loops, as a host's first query would.
        elemAtPoint(g, 1.5, 1.5);
        meshKdTree(g);
        sectionSegment(g, 1.5, 1.5, 2.5, 2.5);
        return g;
    }();
    return m;
}

// Longitude/latitude of a point of bigMesh's plane.
constexpr double lonOf(double x) { return 9.0 + 0.001 * x; }
constexpr double latOf(double y) { return 56.0 + 0.001 * y; }

nxMesh& lonLatMesh() {
    static nxMesh m = [] {
        nxMesh g = fixtures::generatedMesh(cellsX, cellsY, 0.25, 42, true, true);
        for (double& x : g.nodeX) x = lonOf(x);
        for (double& y : g.nodeY) y = latOf(y);
        g.projection = "LONLAT";
        g.buildMesh();
        elemAtPoint(g, lonOf(1.5), latOf(1.5));
        meshKdTree(g);
        return g;
    }();
    return m;
}

struct points {
    std::vector<double> x, y;
};

// Random points over the mesh's box widened by 1 %, so a few fall outside.
points randomPoints(size_t n, unsigned seed) {
    fixtures::fixtureRandom rnd(seed);
    points p;
    p.x.resize(n);
    p.y.resize(n);
    for (size_t k = 0; k < n; ++k) {
        p.x[k] = cellsX * (0.5 + 0.505 * rnd.next());
        p.y[k] = cellsY * (0.5 + 0.505 * rnd.next());
    }
    return p;
}

void PointElemIndexed(benchmark::State& state) {
    nxMesh& m = bigMesh();
    const points p = randomPoints(1000000, 1);
    std::vector<int32_t> out(p.x.size());
    for (auto _ : state) {
        for (size_t k = 0; k < p.x.size(); ++k) out[k] = pointElemQuery(m, p.x[k], p.y[k]);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(p.x.size()));
}

void PointElemPlainScan(benchmark::State& state) {
    nxMesh& m = bigMesh();
    const points p = randomPoints(64, 1);
    int64_t sum = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < p.x.size(); ++k) sum += elemAtPointScan(m, p.x[k], p.y[k]);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(p.x.size()));
}

void nearest(benchmark::State& state, int32_t force) {
    nxMesh& m = bigMesh();
    const points p = randomPoints(1000000, 2);
    std::vector<int32_t> out(p.x.size());
    for (auto _ : state) {
        for (size_t k = 0; k < p.x.size(); ++k) out[k] = pointElemNearestQuery(m, p.x[k], p.y[k], force);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(p.x.size()));
}

void NearestForced(benchmark::State& state) { nearest(state, 1); }
// Containment first: the element grid, then the tree for the points no
// element holds.
void NearestContainingFirst(benchmark::State& state) { nearest(state, 0); }

void lonLatQueries(benchmark::State& state, bool nearest) {
    nxMesh& m = lonLatMesh();
    points p = randomPoints(1000000, nearest ? 2 : 1);
    for (double& x : p.x) x = lonOf(x);
    for (double& y : p.y) y = latOf(y);
    std::vector<int32_t> out(p.x.size());
    for (auto _ : state) {
        for (size_t k = 0; k < p.x.size(); ++k)
            out[k] = nearest ? pointElemNearestQuery(m, p.x[k], p.y[k], 0) : pointElemQuery(m, p.x[k], p.y[k]);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(p.x.size()));
}

void PointElemLonLat(benchmark::State& state) { lonLatQueries(state, false); }
void NearestContainingFirstLonLat(benchmark::State& state) { lonLatQueries(state, true); }

// 100 vertices from the left edge to the right edge, zig-zagging between
// 10 % and 90 % of the height; all inside the mesh.
points zigZag() {
    points p;
    fixtures::fixtureRandom rnd(3);
    for (int k = 0; k < 100; ++k) {
        p.x.push_back(0.5 + (cellsX - 1.0) * k / 99.0 + 0.01 * rnd.next());
        p.y.push_back(cellsY * (k % 2 ? 0.9 : 0.1) + 0.01 * rnd.next());
    }
    return p;
}

void section(benchmark::State& state, faceSearch search) {
    nxMesh& m = bigMesh();
    const points p = zigZag();
    size_t pieces = 0;
    for (auto _ : state) {
        const sectionPieces s = sectionPolyline(m, int32_t(p.x.size()), p.x.data(), p.y.data(), search);
        pieces = s.elems.size();
        benchmark::DoNotOptimize(pieces);
    }
    state.counters["pieces"] = double(pieces);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void SectionIndexed(benchmark::State& state) { section(state, faceSearch::indexed); }
void SectionEveryFace(benchmark::State& state) { section(state, faceSearch::everyFace); }

void SectionLong(benchmark::State& state) {
    nxMesh& m = bigMesh();
    points p;
    fixtures::fixtureRandom rnd(4);
    for (int k = 0; k < 20000; ++k) {
        p.x.push_back(0.5 + (cellsX - 1.0) * (0.5 + 0.5 * rnd.next()));
        p.y.push_back(0.5 + (cellsY - 1.0) * k / 19999.0);
    }
    const int threads = static_cast<int>(state.range(0));
    size_t pieces = 0;
    for (auto _ : state) {
        const sectionPieces s =
            sectionPolyline(m, int32_t(p.x.size()), p.x.data(), p.y.data(), faceSearch::indexed, threads);
        pieces = s.elems.size();
        benchmark::DoNotOptimize(pieces);
    }
    state.counters["pieces"] = double(pieces);
}

// Builds one index afresh in each round; the mesh's other caches stay.
template <class Build>
void indexBuild(benchmark::State& state, Build build) {
    nxMesh& m = bigMesh();
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        m.caches.kdTree = {};
        m.caches.index = {};
        state.ResumeTiming();
        build(m, threads);
    }
}

void BuildKdTree(benchmark::State& state) {
    indexBuild(state, [](nxMesh& m, int threads) { benchmark::DoNotOptimize(&meshKdTree(m, threads)); });
}
void BuildElementGrid(benchmark::State& state) {
    indexBuild(state, [](nxMesh& m, int threads) { benchmark::DoNotOptimize(&elementGrid(m, threads)); });
}
void BuildFaceGrid(benchmark::State& state) {
    indexBuild(state, [](nxMesh& m, int threads) { benchmark::DoNotOptimize(&faceGrid(m, threads)); });
}

}  // namespace

BENCHMARK(PointElemIndexed)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PointElemPlainScan)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(NearestForced)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(NearestContainingFirst)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(PointElemLonLat)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(NearestContainingFirstLonLat)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SectionIndexed)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(SectionEveryFace)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(SectionLong)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(1)->Arg(nexolt::availableCores());
// Last: they leave the indexes to be built again.
BENCHMARK(BuildKdTree)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(1)->Arg(nexolt::availableCores());
BENCHMARK(BuildElementGrid)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(1)->Arg(nexolt::availableCores());
BENCHMARK(BuildFaceGrid)->Unit(benchmark::kMillisecond)->Iterations(5)->Arg(1)->Arg(nexolt::availableCores());

BENCHMARK_MAIN();
