// The spatial exports, called as the Python host calls them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/tests/abi_helpers.h"
#include "pyNexolt.h"
#include "support/tests/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using nexolt::testutil::TempDir;

using nexolt::abitest::lastError;

using nexolt::abitest::handlePtr;

// Four unit squares in a row (elements 0..3 over x = 0..4), as a text mesh file.
const std::string stripMesh =
    "10 4\n0 0\n1 0\n2 0\n3 0\n4 0\n0 1\n1 1\n2 1\n3 1\n4 1\n0 1 6 5\n1 2 7 6\n2 3 8 7\n3 4 9 8\n";

// The temporary stream closes at the end of its statement, so the text is on disk before the
// library opens the file. The name's ending tells the library to read it as a text mesh.
handlePtr openMesh(const TempDir& dir, const std::string& text) {
    const std::string name = dir.file("strip.mesh");
    std::ofstream(name, std::ios::binary) << text;
    return handlePtr(nxResultFileWrapper(name.c_str()));
}

// The same strip written as a result file with three 1 m layers; bottoms at layers 0, 1, 2, 0.
handlePtr writeLayeredStrip(const TempDir& dir) {
    headerInit h{};
    h.nElems = 4;
    h.nNodes = 10;
    h.nLayers = 3;
    // Four elements with four faces each; a face shared by two elements counts twice.
    h.nElemFaces = 16;
    h.timestep = 3600;
    h.nItems = 1;
    const std::vector<double> x{0, 1, 2, 3, 4, 0, 1, 2, 3, 4}, y{0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
    const std::vector<int32_t> counts{4, 4, 4, 4}, nodes{0, 1, 6, 5, 1, 2, 7, 6, 2, 3, 8, 7, 3, 4, 9, 8};
    // Depths of 2.5, 1.5 and 0.5 fall into the third, second and first metre below the surface.
    // Layer 0 is the deepest, so these are bottoms at layers 0, 1 and 2.
    const std::vector<double> dz{1, 1, 1}, bathy{2.5, 1.5, 0.5, 2.5};
    // The one item holds a value per cell: 3 + 2 + 1 + 3 = 9 for water columns of these heights.
    const int32_t itemLengths[] = {9};
    const std::string name = dir.file("strip.emb");
    return handlePtr(writeNXFile(&h, name.c_str(), x.data(), y.data(), nullptr, nullptr, nullptr, counts.data(),
                                 nodes.data(), dz.data(), bathy.data(), itemLengths, "temp"));
}

}  // namespace

// Asks about the same six points in batches and one by one, and expects equal answers. The points
// cover the inside, a shared face, and places right of, left of and above the strip.
TEST(SpatialExports, PointQueriesSingleAndMany) {
    TempDir dir;
    handlePtr h = openMesh(dir, stripMesh);
    ASSERT_TRUE(h) << lastError();
    const std::vector<double> x{0.5, 1.0, 3.9, 4.5, -3, 2.5}, y{0.5, 0.5, 0.1, 0.5, 0.5, 1.2};
    // (1, 0.5) lies on the face between elements 0 and 1, equally far from both centres.
    const std::vector<int32_t> containing{0, 1, 3, -1, -1, -1};
    // The two rows differ just for (1, 0.5), which is 0.5 from the centres of elements 0 and 1.
    // With force 0 the answer is element 1, the one reported as containing the point; with force 1
    // the centres decide, and the tie goes to element 0.
    const std::vector<std::vector<int32_t>> nearest{{0, 1, 3, 3, 0, 2}, {0, 0, 3, 3, 0, 2}};
    // -7 is no possible answer, so an entry the call leaves unwritten shows up in the comparison.
    std::vector<int32_t> out(x.size(), -7);
    ASSERT_EQ(pointElemMany(h.get(), int32_t(x.size()), x.data(), y.data(), out.data()), int32_t(x.size()));
    EXPECT_EQ(out, containing);
    // A point outside the mesh is a normal answer of -1 and sets no error.
    EXPECT_EQ(nxLastError(), nullptr);
    for (int32_t force : {0, 1}) {
        ASSERT_EQ(pointElemNearestMany(h.get(), int32_t(x.size()), x.data(), y.data(), force, out.data()),
                  int32_t(x.size()));
        EXPECT_EQ(out, nearest[force]);
    }
    for (size_t k = 0; k < x.size(); ++k) {
        EXPECT_EQ(pointElem(h.get(), x[k], y[k]), containing[k]);
        EXPECT_EQ(pointElemNearest(h.get(), x[k], y[k], 0), nearest[0][k]);
        EXPECT_EQ(pointElemNearest(h.get(), x[k], y[k], 1), nearest[1][k]);
    }
    // With a count of 0 there is nothing to read or write, so NULL arrays are accepted.
    EXPECT_EQ(pointElemMany(h.get(), 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(nxLastError(), nullptr);
}

// setThreads returns the number in force, which is how the default can be learned and compared.
// The second half checks that splitting a batch does not change its answers or their order.
TEST(SpatialExports, ThreadCountOfTheBatches) {
    EXPECT_EQ(setThreads(3), 3);
    const int32_t cores = setThreads(0);
    EXPECT_GE(cores, 1);
    EXPECT_EQ(setThreads(-4), cores);  // any n <= 0 is the default
    EXPECT_EQ(nxLastError(), nullptr);
    // A batch of thousands split over threads answers as one point at a time.
    TempDir dir;
    handlePtr h = openMesh(dir, stripMesh);
    ASSERT_TRUE(h) << lastError();
    const int32_t n = 20000;
    std::vector<double> x(n), y(n);
    // x runs evenly from -0.5 to just below 4.5. 7919 shares no factor with 20000, so the
    // remainders visit each value once and spread y from 0.01 to below 1.51, inside and above the
    // strip. The largest product, about 158 million, fits in 32 bits.
    for (int32_t k = 0; k < n; ++k) x[k] = -0.5 + 5.0 * k / n, y[k] = 0.01 + 1.5 * ((k * 7919) % n) / n;
    std::vector<int32_t> out(n);
    for (int32_t threads : {1, 4}) {
        setThreads(threads);
        ASSERT_EQ(pointElemNearestMany(h.get(), n, x.data(), y.data(), 0, out.data()), n);
        // A step of 97 compares 207 points spread over the whole batch, so parts handled by
        // different threads are sampled.
        for (int32_t k = 0; k < n; k += 97) ASSERT_EQ(out[k], pointElemNearest(h.get(), x[k], y[k], 0)) << k;
    }
    // The setting belongs to no handle and would outlast this test, so the default is restored.
    setThreads(0);
}

// Two calls must give two arrays with equal contents, so that a host can free one and go on using
// the other.
TEST(SpatialExports, CircumferenceArraysAreIndependent) {
    TempDir dir;
    handlePtr h = openMesh(dir, stripMesh);
    int32_t count = -1, again = -1;
    int32_t* first = circumferenceNodes(h.get(), &count);
    int32_t* second = circumferenceNodes(h.get(), &again);
    ASSERT_NE(first, nullptr) << lastError();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // All ten nodes of the strip lie on its edge. The ring names each of them once and does not
    // repeat the first at the end.
    ASSERT_EQ(count, 10);
    ASSERT_EQ(again, 10);
    // Top node 5 (0, 1); its vertical face is the steeper, so the walk goes down first.
    EXPECT_EQ(std::vector<int32_t>(first, first + count), (std::vector<int32_t>{5, 0, 1, 2, 3, 4, 9, 8, 7, 6}));
    EXPECT_EQ(std::vector<int32_t>(first, first + count), std::vector<int32_t>(second, second + again));
    circumferenceNodesFree(h.get(), first);
    // An array can be released without its handle, so a host may free it after the handle is gone.
    circumferenceNodesFree(nullptr, second);
    EXPECT_EQ(nxLastError(), nullptr);
}

// Follows the order a host must keep: sectionIntersecInit makes the cut and stores it in the
// handle, then sectionPieces and ise2VMesh draw on it. Both refuse to work before there is a cut.
TEST(SpatialExports, SectionAndVerticalMesh) {
    TempDir dir;
    handlePtr h = writeLayeredStrip(dir);
    ASSERT_TRUE(h) << lastError();
    int32_t elems[8];
    double dists[8];
    EXPECT_EQ(ise2VMesh(h.get(), 1, elems, dists), nullptr);
    EXPECT_EQ(lastError(), "ise2VMesh: this handle has no section; call sectionIntersecInit first.");
    EXPECT_EQ(sectionPieces(h.get(), 1, elems, dists), -1);
    EXPECT_EQ(lastError(), "sectionPieces: this handle has no section; call sectionIntersecInit first.");

    const double x[] = {-1, 1.5, 3.5}, y[] = {0.5, 0.5, 0.5};
    // The line runs from x = -1 to 3.5 and is split where it crosses a face: 1 m outside the mesh
    // (element -1), then elements 0 to 3. The bend point at 1.5 lies inside element 1 and adds no
    // piece, so there are 5. The distances are the ends of the pieces, measured from the start: 1,
    // 2, 3, 4, 4.5.
    ASSERT_EQ(sectionIntersecInit(h.get(), 3, x, y), 5) << lastError();
    // The pieces alone, as often as asked: the cut stays in the handle for ise2VMesh.
    for (int round = 0; round < 2; ++round) {
        // Clearing the array each round keeps the second round from passing on values left by the
        // first.
        std::fill_n(elems, 8, -7);
        ASSERT_EQ(sectionPieces(h.get(), 5, elems, dists), 5) << lastError();
        EXPECT_EQ(std::vector<int32_t>(elems, elems + 5), (std::vector<int32_t>{-1, 0, 1, 2, 3}));
        EXPECT_EQ(std::vector<double>(dists, dists + 5), (std::vector<double>{1, 2, 3, 4, 4.5}));
        // The sixth place must stay untouched: the call writes no more than the number of pieces
        // asked for.
        EXPECT_EQ(elems[5], -7);
    }
    // A wrong count is refused, not cut down to fit. These failed calls leave the stored section
    // usable, as the successful ise2VMesh further down shows.
    EXPECT_EQ(sectionPieces(h.get(), 6, elems, dists), -1);
    EXPECT_EQ(lastError(), "sectionPieces: 6 section pieces requested, but the last section has 5.");
    EXPECT_EQ(sectionPieces(h.get(), 0, elems, dists), -1);
    EXPECT_EQ(lastError(), "sectionPieces: the number of section pieces must be at least 1, not 0.");
    EXPECT_EQ(ise2VMesh(h.get(), 6, elems, dists), nullptr);
    EXPECT_EQ(lastError(), "ise2VMesh: 6 section pieces requested, but the last section has 5.");
    EXPECT_EQ(ise2VMesh(h.get(), 0, elems, dists), nullptr);
    EXPECT_EQ(lastError(), "ise2VMesh: the number of section pieces must be at least 1, not 0.");

    handlePtr v(ise2VMesh(h.get(), 5, elems, dists));
    ASSERT_TRUE(v) << lastError();
    EXPECT_EQ(std::vector<int32_t>(elems, elems + 5), (std::vector<int32_t>{-1, 0, 1, 2, 3}));
    EXPECT_EQ(std::vector<double>(dists, dists + 5), (std::vector<double>{1, 2, 3, 4, 4.5}));
    headerInit* info = getHeaderInit(v.get());
    ASSERT_NE(info, nullptr) << lastError();
    EXPECT_EQ(info->nElems, 3 + 2 + 1 + 3);  // cells below the section in elements 0..3
    // The cut is a flat mesh of its own: cells of the layered mesh have become its elements, so no
    // layers are left to count.
    EXPECT_EQ(info->nLayers, 1);
    delHeaderInit(info);
    // The new handle answers queries in (distance, height) coordinates.
    EXPECT_EQ(pointElem(v.get(), 1.5, -2.5), 0);
    // Distance 0.5 is still on the piece outside the mesh, which has no cells.
    EXPECT_EQ(pointElem(v.get(), 0.5, -0.5), -1);
}

TEST(SpatialExports, BadArgumentsAreRefused) {
    TempDir dir;
    handlePtr h = openMesh(dir, stripMesh);
    const double x[] = {0.5, 1.5}, y[] = {0.5, 0.5};
    int32_t out[2], count = 0;
    double d[2];
    void* hp = h.get();
    // Maps a NULL pointer to -1, so that exports returning pointers and those returning counts fit
    // in one table with one expected result.
    const auto failed = [](const void* p) { return p ? 0 : -1; };
    struct call {
        std::function<int32_t()> run;
        const char* message;
    };
    const call calls[] = {
        {[&] { return pointElem(nullptr, 0.5, 0.5); }, "pointElem: the handle is NULL."},
        {[&] { return pointElemNearest(nullptr, 0.5, 0.5, 0); }, "pointElemNearest: the handle is NULL."},
        {[&] { return pointElemMany(hp, -1, x, y, out); }, "pointElemMany: the count is negative (-1)."},
        {[&] { return pointElemMany(hp, 1, x, y, nullptr); }, "pointElemMany: the output array is NULL."},
        {[&] { return pointElemNearestMany(hp, 1, nullptr, y, 1, out); }, "pointElemNearestMany: x is NULL."},
        {[&] { return sectionIntersecInit(hp, -2, x, y); }, "sectionIntersecInit: the count is negative (-2)."},
        {[&] { return sectionIntersecInit(hp, 2, x, nullptr); }, "sectionIntersecInit: y is NULL."},
        {[&] { return failed(circumferenceNodes(nullptr, &count)); }, "circumferenceNodes: the handle is NULL."},
        {[&] { return failed(circumferenceNodes(hp, nullptr)); }, "circumferenceNodes: the count pointer is NULL."},
        {[&] { return failed(ise2VMesh(hp, 1, nullptr, d)); }, "ise2VMesh: sectionElems is NULL."},
        {[&] { return failed(ise2VMesh(nullptr, 1, out, d)); }, "ise2VMesh: the handle is NULL."},
        {[&] { return sectionPieces(nullptr, 1, out, d); }, "sectionPieces: the handle is NULL."},
        {[&] { return sectionPieces(hp, 1, out, nullptr); }, "sectionPieces: sectionDist is NULL."},
    };
    // The message is read straight after its call, since a later call to the library may replace
    // it.
    for (const call& c : calls) {
        EXPECT_EQ(c.run(), -1) << c.message;
        EXPECT_EQ(lastError(), c.message);
    }

    // A section on a handle without layers is kept and gives its pieces, but cannot become a vertical mesh.
    ASSERT_EQ(sectionIntersecInit(hp, 2, x, y), 2);
    EXPECT_EQ(sectionPieces(hp, 2, out, d), 2) << lastError();
    EXPECT_EQ(ise2VMesh(hp, 2, out, d), nullptr);
    EXPECT_EQ(lastError(), "ise2VMesh: the handle has no layered mesh to cut.");

    // A handle without a mesh has no circumference.
    handlePtr empty(nxResultFileWrapper(dir.file("missing.mesh").c_str()));
    ASSERT_TRUE(empty) << lastError();
    EXPECT_EQ(circumferenceNodes(empty.get(), &count), nullptr);
    const std::string expected = "Could not determine first face in cirmumference faces - something wrong with mesh. ";
    // Just the start of the message is compared, so the library may add details after it.
    EXPECT_EQ(lastError().substr(0, expected.size()), expected);
    EXPECT_EQ(pointElemNearest(empty.get(), 0.5, 0.5, 0), -1);
    // With no elements, -1 is a plain answer and not an error. The error left by
    // circumferenceNodes is gone as well, so a successful call clears the one before it.
    EXPECT_EQ(nxLastError(), nullptr);
}
