// The mesh tables a file open does not need are built by the first export
// that needs them, once, whichever threads ask at the same time.
// Built with -DNEXOLT_TSAN=ON (make test-tsan) the threaded cases also show
// that the builds race with nothing.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/handle_registry.h"
#include "api/tests/host_fixtures.h"
#include "mesh/tests/mesh_fixtures.h"
#include "pyNexolt.h"

using namespace nexolt;
using namespace nexolt::hosttest;

namespace {

// Which derived tables of a mesh exist, by name.
std::set<std::string> builtTables(const nxMesh& m) {
    // Asks the caches themselves. Calling an accessor such as nodeStars() would build the very
    // table whose absence is being checked.
    std::set<std::string> built;
    if (m.caches.nodeStars.built()) built.insert("nodeStars");
    if (m.caches.faceGeometry.built()) built.insert("faceGeometry");
    if (m.caches.centreDistances.built()) built.insert("centreDistances");
    if (m.caches.orthogonality.built()) built.insert("orthogonality");
    if (m.caches.projected.built()) built.insert("projected");
    if (m.caches.elemCorners.built()) built.insert("elemCorners");
    if (m.caches.elemNeighbours.built()) built.insert("elemNeighbours");
    return built;
}

// Goes through the handle table to the mesh the exports work on, so the tests see the tables those
// calls built. The reference is good only while the handle is open.
const nxMesh& meshOf(void* h) { return api::lookupHandle(h, "test")->file->mesh3D().mesh; }

// A closed layered grid file of 6 x 4 squares, open boundary on the left edge.
std::string writeGrid(TempDir& dir) {
    const std::string name = dir.file("grid.emb");
    // 6 x 4 squares give 24 elements, 7 * 5 = 35 nodes and 6 * 5 + 7 * 4 = 58 faces; the fixed
    // array sizes below depend on these counts.
    const GridMesh g(6, 4, 500000, 6000000);
    handlePtr w(g.write(name));
    EXPECT_NE(w.get(), nullptr) << lastError();
    writeRecord(w.get(), g, 0);
    // Finishes the file before its name is returned, since the callers open it at once. The handle
    // itself is released when w goes out of scope.
    writeNXDataClose(w.get());
    return name;
}

// One way to use the exports, with the exact set of tables it may leave behind: a table too many
// fails the test just as a missing one does.
struct exportCase {
    const char* name;
    std::function<void(void*)> call;
    std::set<std::string> builds;
};

// The calls take any open handle on the writeGrid file. The point in the pointElem case lies in
// column 2 of row 1, hence element 1 * 6 + 2 = 8.
std::vector<exportCase> exportCases() {
    return {
        {"getHeaderInit and popHeader",
         [](void* h) {
             headerInit* r = getHeaderInit(h);
             // One array serves several outputs, as the case looks only at which tables get built
             // and not at the values. 200 entries hold the longest list, two per face: 2 * 58 =
             // 116.
             std::vector<double> d(200);
             std::vector<int32_t> i(200);
             popHeader(h, d.data(), d.data(), d.data(), d.data(), i.data(), d.data(), d.data(), i.data(), i.data(),
                       d.data(), d.data(), i.data(), d.data(), i.data(), i.data(), i.data(), d.data());
             delHeaderInit(r);
         },
         {}},
        {"verticalFaces and bndInfo",
         [](void* h) {
             std::vector<int32_t> a(200), b(200), c(200);
             verticalFaces(h, a.data(), b.data(), c.data());
             bndInfo(h, a.data(), b.data(), c.data());
         },
         {}},
        {"nodeInfo",
         [](void* h) {
             std::vector<int32_t> a(200), b(200), c(200), d(200);
             nodeInfo(h, a.data(), b.data(), c.data(), d.data());
         },
         {"nodeStars"}},
        {"elemInfo",
         [](void* h) {
             // The neighbour and distance outputs are what bring in the two tables listed for this
             // case.
             std::vector<int32_t> a(200), b(200);
             std::vector<double> c(200);
             elemInfo(h, a.data(), b.data(), c.data());
         },
         {"centreDistances", "elemNeighbours"}},
        {"circumferenceNodes",
         [](void* h) {
             int32_t n = 0;
             // The returned array is handed straight back to the library to free, with the handle
             // it came from.
             circumferenceNodesFree(h, circumferenceNodes(h, &n));
         },
         {"nodeStars"}},
        {"pointElem", [](void* h) { EXPECT_EQ(pointElem(h, 500002.5, 6000001.5), 8); }, {"elemCorners"}},
        {"sectionIntersecInit",
         [](void* h) {
             // A section of two points, running from the middle of the first square to the middle
             // of the one in column 5, row 3.
             const double x[] = {500000.5, 500005.5}, y[] = {6000000.5, 6000003.5};
             EXPECT_GT(sectionIntersecInit(h, 2, x, y), 0) << lastError();
         },
         {"elemCorners"}},
    };
}

}  // namespace

TEST(LazyTables, AnOpenBuildsNoneAndEachExportOnlyWhatItNeeds) {
    TempDir dir;
    const std::string name = writeGrid(dir);
    for (const exportCase& c : exportCases()) {
        SCOPED_TRACE(c.name);
        // A new handle for each case: tables stay with their mesh once built, so a shared handle
        // would show those of earlier cases too.
        handlePtr h(nxResultFileWrapper(name.c_str()));
        ASSERT_NE(h.get(), nullptr) << lastError();
        EXPECT_EQ(builtTables(meshOf(h.get())), std::set<std::string>{});
        c.call(h.get());
        EXPECT_EQ(nxLastError(), nullptr);
        EXPECT_EQ(builtTables(meshOf(h.get())), c.builds);
    }
}

TEST(LazyTables, LonLatCopiesWaitForTheTablesThatUseThem) {
    nxMesh m = fixtures::twoTriangleSquare();
    // Shrinks the unit square to a hundredth of a degree, at 9 to 9.01 east and 56 to 56.01 north,
    // before the build reads the coordinates.
    for (double& x : m.nodeX) x = 9 + x * 0.01;
    for (double& y : m.nodeY) y = 56 + y * 0.01;
    m.projection = "LONLAT";
    m.buildMesh();
    EXPECT_EQ(builtTables(m), std::set<std::string>{});
    // On a LONLAT mesh this one request builds two tables, because the distances are worked out
    // from the projected copies. The elemInfo case above, on the grid file, gets by without them.
    m.centreDistances();
    EXPECT_EQ(builtTables(m), (std::set<std::string>{"centreDistances", "projected"}));
    // A rebuild drops what described the earlier mesh.
    m.buildMesh();
    EXPECT_EQ(builtTables(m), std::set<std::string>{});
}

TEST(LazyTables, SixteenThreadsAskingAtOnceBuildEachTableOnce) {
    constexpr int n = 16;
    for (int round = 0; round < 5; ++round) {
        // The round number is the seed, so each round has a mesh of its own. Odd rounds are in
        // degrees and rounds 3 and 4 switch the last option on, so both kinds of coordinates meet
        // both settings.
        nxMesh inputs = fixtures::generatedMesh(40, 30, 0.25, unsigned(round), true, round >= 3);
        if (round % 2) {
            inputs.projection = "LONLAT";
            for (double& x : inputs.nodeX) x = 9 + x * 1e-3;
            for (double& y : inputs.nodeY) y = 56 + y * 1e-3;
        }
        // inputs itself stays unbuilt, so that the single-threaded mesh further down starts from
        // the same data.
        nxMesh m = inputs;
        m.buildMesh();
        // Each entry returns the address of what its accessor refers to. Two threads that got
        // different addresses would have been given different tables.
        const std::vector<std::function<const void*()>> asks = {
            [&] { return &m.nodeStars(); },     [&] { return &m.faceGeometry(); }, [&] { return &m.centreDistances(); },
            [&] { return &m.orthogonality(); }, [&] { return &m.elemCorners(); },  [&] { return &m.elemNeighbours(); },
            [&] { return &m.vorProjX(); }};
        // Sized before the threads start, and each thread appends only to its own entry, so the
        // recording needs no lock.
        std::vector<std::vector<const void*>> seen(n);
        // Holds every thread until the sixteenth has arrived, so that the first requests really do
        // overlap.
        std::latch start(n);
        std::vector<std::thread> pool;
        for (int i = 0; i < n; ++i)
            pool.emplace_back([&, i] {
                start.arrive_and_wait();
                // Each thread asks in its own order, so every table is built while others ask for it.
                for (size_t k = 0; k < asks.size(); ++k)
                    seen[size_t(i)].push_back(asks[(size_t(i) + k) % asks.size()]());
            });
        // The joins must come before seen is read; they also make the threads' writes visible
        // here.
        for (std::thread& t : pool) t.join();
        for (int i = 0; i < n; ++i) {
            // Compared as sets because the orders differ: thread i starts at request i % 7, so
            // thread 8 begins with the second one.
            std::set<const void*> mine(seen[size_t(i)].begin(), seen[size_t(i)].end());
            std::set<const void*> first(seen[0].begin(), seen[0].end());
            EXPECT_EQ(mine, first) << "thread " << i;
        }
        // One thread alone builds the same tables, to the bit.
        nxMesh fresh = inputs;
        fresh.buildMesh();
        // Exact equality, for the floating-point tables as well: a build under contention may not
        // change even the last bit.
        EXPECT_EQ(fresh.nodeStars().node2elem, m.nodeStars().node2elem);
        EXPECT_EQ(fresh.nodeStars().nodeArea, m.nodeStars().nodeArea);
        EXPECT_EQ(fresh.centreDistances().elemFaceDist, m.centreDistances().elemFaceDist);
        EXPECT_EQ(fresh.faceGeometry().faceNormalX, m.faceGeometry().faceNormalX);
        EXPECT_EQ(fresh.orthogonality().elemOrthogonal, m.orthogonality().elemOrthogonal);
    }
}

TEST(LazyTables, ThreadsSharingAHandleGetOneStarTable) {
    TempDir dir;
    const std::string name = writeGrid(dir);
    handlePtr h(nxResultFileWrapper(name.c_str()));
    ASSERT_NE(h.get(), nullptr) << lastError();
    constexpr int n = 16;
    // Each face is listed at both of its end nodes, so a star array has two entries per face, here
    // 2 * 58 = 116.
    const int32_t entries = 2 * meshOf(h.get()).nFaces;
    std::vector<std::vector<int32_t>> got(n, std::vector<int32_t>(size_t(entries)));
    std::latch start(n);
    std::vector<std::thread> pool;
    for (int i = 0; i < n; ++i)
        pool.emplace_back([&, i] {
            // Private arrays for the outputs that are not compared; 100 counts are ample for 35
            // nodes. Only the element lists go to got, one row per thread.
            std::vector<int32_t> count(100), nodes(static_cast<size_t>(entries)), faces(static_cast<size_t>(entries));
            start.arrive_and_wait();
            nodeInfo(h.get(), count.data(), nodes.data(), faces.data(), got[size_t(i)].data());
        });
    for (std::thread& t : pool) t.join();
    for (int i = 1; i < n; ++i) EXPECT_EQ(got[size_t(i)], got[0]);
    // The copies are also held against the mesh's own table, since sixteen equal but wrong copies
    // would pass the loop above.
    EXPECT_EQ(got[0], meshOf(h.get()).nodeStars().node2elem);
}

// The build runs on the host's thread count, and its tables do not depend on it.
TEST(LazyTables, TheBuildTakesTheHostsThreadCount) {
    TempDir dir;
    const std::string name = writeGrid(dir);
    for (int32_t n : {1, 3}) {
        // Must come before the open, because the mesh is built there and records the count it was
        // built with.
        setThreads(n);
        handlePtr h(nxResultFileWrapper(name.c_str()));
        ASSERT_NE(h.get(), nullptr) << lastError();
        EXPECT_EQ(meshOf(h.get()).buildThreads, n);
    }
    // The setting belongs to no handle, so without this the 3 from the last pass would stay in
    // force for later tests in the process.
    setThreads(0);

    // Large enough that every loop is split into several parts.
    nxMesh inputs = fixtures::generatedMesh(260, 260, 0.25, 7, true, true);
    nxMesh one = inputs, four = inputs;
    one.buildMesh(1);
    four.buildMesh(4);
    EXPECT_EQ(one.buildThreads, 1);
    EXPECT_EQ(four.buildThreads, 4);
    // Compared exactly, the face numbering included: how a loop is split among threads may affect
    // neither the order of discovery nor the rounding of a sum.
    EXPECT_EQ(one.face2node, four.face2node);
    EXPECT_EQ(one.face2elem, four.face2elem);
    EXPECT_EQ(one.elem2face, four.elem2face);
    EXPECT_EQ(one.elemNeighbours().elem2elem, four.elemNeighbours().elem2elem);
    EXPECT_EQ(one.elemVoronoiX, four.elemVoronoiX);
    EXPECT_EQ(one.elemArea, four.elemArea);
    EXPECT_EQ(one.nodeCode, four.nodeCode);
    // From here on the tables are built on demand, so these comparisons cover the later builds as
    // well as buildMesh itself.
    EXPECT_EQ(one.nodeStars().node2face, four.nodeStars().node2face);
    EXPECT_EQ(one.nodeStars().nodeArea, four.nodeStars().nodeArea);
    EXPECT_EQ(one.centreDistances().elemFaceDist, four.centreDistances().elemFaceDist);
    EXPECT_EQ(one.faceGeometry().faceNormalY, four.faceGeometry().faceNormalY);
    EXPECT_EQ(one.orthogonality().faceAngleDeviation, four.orthogonality().faceAngleDeviation);
}
