// The host's mistakes at the C boundary: NULL handles, NULL arrays where values
// are needed, negative counts. Every export either refuses them with a message
// naming itself and returns its failure value, or (where NULL is allowed)
// accepts them without effect, and the handles involved keep working.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/tests/host_fixtures.h"
#include "pyNexolt.h"

using namespace nexolt::hosttest;

namespace {

// Output buffers far larger than any count of the small meshes below.
struct Buffers {
    std::vector<double> d = std::vector<double>(20000, 0.0);
    std::vector<int32_t> i = std::vector<int32_t>(20000, 0);
};

void popHeaderWithout(void* h, int nullArg, Buffers& b) {
    auto d = [&](int k) { return k == nullArg ? nullptr : b.d.data(); };
    auto n = [&](int k) { return k == nullArg ? nullptr : b.i.data(); };
    popHeader(h, d(0), d(1), d(2), d(3), n(4), d(5), d(6), n(7), n(8), d(9), d(10), n(11), d(12), n(13), n(14),
              n(15), d(16));
}

void* writeWithout(bool proj, const GridMesh& g, const headerInit* h, const char* name, int nullArg) {
    auto p = [&](int k, auto* v) { return k == nullArg ? nullptr : v; };
    if (proj)
        return writeNXFileProj(h, name, p(0, g.x.data()), p(1, g.y.data()), p(2, g.vx.data()), p(3, g.vy.data()),
                               p(4, g.codes.data()), p(5, g.counts.data()), p(6, g.nodes.data()),
                               p(7, g.dz.data()), p(8, g.bathy.data()), p(9, g.lengths.data()),
                               p(10, g.names.c_str()), nullptr);
    return writeNXFile(h, name, p(0, g.x.data()), p(1, g.y.data()), p(2, g.vx.data()), p(3, g.vy.data()),
                       p(4, g.codes.data()), p(5, g.counts.data()), p(6, g.nodes.data()), p(7, g.dz.data()),
                       p(8, g.bathy.data()), p(9, g.lengths.data()), p(10, g.names.c_str()));
}

struct Case {
    std::string what;
    std::function<bool()> call;  // true when the export returned its failure value (or for void exports)
    std::string message;         // "" when the call is accepted; a trailing "*" matches any rest
};

bool matches(const std::string& got, const std::string& want) {
    if (!want.empty() && want.back() == '*') return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
    return got == want;
}

}  // namespace

TEST(HostMistakes, EveryExportRefusesNullHandlesNullArraysAndNegativeCounts) {
    TempDir dir("mistakes");
    const GridMesh g(3, 2);
    const int32_t nCells = g.cells(), nElems = g.h.nElems;
    {
        handlePtr w(g.write(dir.file("read.emb")));
        ASSERT_TRUE(w) << lastError();
        for (int32_t t = 0; t < 2; ++t) ASSERT_TRUE(writeRecord(w.get(), g, t)) << lastError();
        ASSERT_EQ(writeNXDataClose(w.get()), 0) << lastError();
    }
    handlePtr h(nxResultFileWrapper(dir.file("read.emb").c_str()));
    ASSERT_TRUE(h) << lastError();
    handlePtr w(g.write(dir.file("open.emb")));  // a writer with a record under way
    ASSERT_TRUE(w) << lastError();
    const std::vector<double> salt0(size_t(nCells), 1.0);
    ASSERT_EQ(writeNXData(w.get(), salt0.data(), nCells), 0);

    const std::vector<double> px{0.5, 2.5}, py{0.5, 1.5};
    ASSERT_GT(sectionIntersecInit(h.get(), 2, px.data(), py.data()), 0) << lastError();
    Buffers b;
    double* out = b.d.data();
    int32_t* iout = b.i.data();
    const int32_t elems[] = {0, 5};
    int32_t count = 0;
    void* const H = h.get();
    void* const W = w.get();

    std::vector<Case> cases = {
        // NULL handles.
        {"getHeaderInit", [&] { return getHeaderInit(nullptr) == nullptr; }, "getHeaderInit: the handle is NULL."},
        {"popHeader", [&] { return popHeaderWithout(nullptr, -1, b), true; }, "popHeader: the handle is NULL."},
        {"verticalFaces", [&] { return verticalFaces(nullptr, iout, iout, iout), true; },
         "verticalFaces: the handle is NULL."},
        {"elemInfo", [&] { return elemInfo(nullptr, iout, iout, out), true; }, "elemInfo: the handle is NULL."},
        {"nodeInfo", [&] { return nodeInfo(nullptr, iout, iout, iout, iout), true; },
         "nodeInfo: the handle is NULL."},
        {"bndInfo", [&] { return bndInfo(nullptr, iout, iout, iout), true; }, "bndInfo: the handle is NULL."},
        {"itemName", [&] { return itemName(nullptr, 0) == nullptr; }, "itemName: the handle is NULL."},
        {"findItem", [&] { return findItem(nullptr, "salt") == -1; }, "findItem: the handle is NULL."},
        {"totalTimesteps", [&] { return totalTimesteps(nullptr) == -1; }, "totalTimesteps: the handle is NULL."},
        {"readItemData", [&] { return readItemData(nullptr, 0, 0, out) == -1; },
         "readItemData: the handle is NULL."},
        {"readItemDataElems", [&] { return readItemDataElems(nullptr, 0, 0, elems, 2, out) == -1; },
         "readItemDataElems: the handle is NULL."},
        {"readTimeseries", [&] { return readTimeseries(nullptr, 0, 0, 0, out, 0, 2), true; },
         "readTimeseries: the handle is NULL."},
        {"readTimeSeriesProfile", [&] { return readTimeSeriesProfile(nullptr, 0, 0, out, 0, 2), true; },
         "readTimeSeriesProfile: the handle is NULL."},
        {"readLayer", [&] { return readLayer(nullptr, 0, 0, 0, out), true; }, "readLayer: the handle is NULL."},
        {"readProfile", [&] { return readProfile(nullptr, 0, 0, 0, out) == -1; },
         "readProfile: the handle is NULL."},
        {"setMaxTimestepsPerFile", [&] { return setMaxTimestepsPerFile(nullptr, 2) == -1; },
         "setMaxTimestepsPerFile: the handle is NULL."},
        {"writeNXData", [&] { return writeNXData(nullptr, out, 1) == -1; }, "writeNXData: the handle is NULL."},
        {"writeNXDataClose", [&] { return writeNXDataClose(nullptr) == -1; },
         "writeNXDataClose: the handle is NULL."},
        {"pointElem", [&] { return pointElem(nullptr, 0.5, 0.5) == -1; }, "pointElem: the handle is NULL."},
        {"pointElemNearest", [&] { return pointElemNearest(nullptr, 0.5, 0.5, 1) == -1; },
         "pointElemNearest: the handle is NULL."},
        {"pointElemMany", [&] { return pointElemMany(nullptr, 2, px.data(), py.data(), iout) == -1; },
         "pointElemMany: the handle is NULL."},
        {"pointElemNearestMany",
         [&] { return pointElemNearestMany(nullptr, 2, px.data(), py.data(), 1, iout) == -1; },
         "pointElemNearestMany: the handle is NULL."},
        {"circumferenceNodes", [&] { return circumferenceNodes(nullptr, &count) == nullptr; },
         "circumferenceNodes: the handle is NULL."},
        {"sectionIntersecInit", [&] { return sectionIntersecInit(nullptr, 2, px.data(), py.data()) == -1; },
         "sectionIntersecInit: the handle is NULL."},
        {"ise2VMesh", [&] { return ise2VMesh(nullptr, 1, iout, out) == nullptr; }, "ise2VMesh: the handle is NULL."},
        // NULL where the library allows it: no effect, no error.
        {"delNxResultFileWrapper(NULL)", [&] { return delNxResultFileWrapper(nullptr), true; }, ""},
        {"testStringArr(NULL)", [&] { return testStringArr(nullptr), true; }, ""},
        {"delHeaderInit(NULL)", [&] { return delHeaderInit(nullptr), true; }, ""},
        {"circumferenceNodesFree(NULL, NULL)", [&] { return circumferenceNodesFree(nullptr, nullptr), true; }, ""},
        {"readItemDataElems of no elements", [&] { return readItemDataElems(H, 0, 0, nullptr, 0, nullptr) == 0; },
         ""},
        {"pointElemMany of no points", [&] { return pointElemMany(H, 0, nullptr, nullptr, nullptr) == 0; }, ""},
        {"pointElemNearestMany of no points",
         [&] { return pointElemNearestMany(H, 0, nullptr, nullptr, 0, nullptr) == 0; }, ""},
        // NULL arrays and names.
        {"nxResultFileWrapper(NULL)", [&] { return nxResultFileWrapper(nullptr) == nullptr; },
         "nxResultFileWrapper: the file name is NULL."},
        {"findItem name", [&] { return findItem(H, nullptr) == -1; }, "findItem: the item name is NULL."},
        {"readItemData out", [&] { return readItemData(H, 0, 0, nullptr) == -1; },
         "readItemData: the output array is NULL."},
        {"readItemDataElems elements", [&] { return readItemDataElems(H, 0, 0, nullptr, 2, out) == -1; },
         "readItemDataElems: the element array is NULL."},
        {"readItemDataElems out", [&] { return readItemDataElems(H, 0, 0, elems, 2, nullptr) == -1; },
         "readItemDataElems: the output array is NULL."},
        {"readTimeseries out", [&] { return readTimeseries(H, 0, 0, 0, nullptr, 0, 2), true; },
         "readTimeseries: the output array is NULL."},
        {"readTimeSeriesProfile out", [&] { return readTimeSeriesProfile(H, 0, 0, nullptr, 0, 2), true; },
         "readTimeSeriesProfile: the output array is NULL."},
        {"readLayer out", [&] { return readLayer(H, 0, 0, 0, nullptr), true; }, "readLayer: the output array is NULL."},
        {"readProfile out", [&] { return readProfile(H, 0, 0, 0, nullptr) == -1; },
         "readProfile: the output array is NULL."},
        {"writeNXData values", [&] { return writeNXData(W, nullptr, nElems) == -1; },
         "writeNXData: the value array is NULL."},
        {"pointElemMany x", [&] { return pointElemMany(H, 2, nullptr, py.data(), iout) == -1; },
         "pointElemMany: x is NULL."},
        {"pointElemMany y", [&] { return pointElemMany(H, 2, px.data(), nullptr, iout) == -1; },
         "pointElemMany: y is NULL."},
        {"pointElemMany out", [&] { return pointElemMany(H, 2, px.data(), py.data(), nullptr) == -1; },
         "pointElemMany: the output array is NULL."},
        {"pointElemNearestMany x", [&] { return pointElemNearestMany(H, 2, nullptr, py.data(), 1, iout) == -1; },
         "pointElemNearestMany: x is NULL."},
        {"pointElemNearestMany y", [&] { return pointElemNearestMany(H, 2, px.data(), nullptr, 1, iout) == -1; },
         "pointElemNearestMany: y is NULL."},
        {"pointElemNearestMany out",
         [&] { return pointElemNearestMany(H, 2, px.data(), py.data(), 1, nullptr) == -1; },
         "pointElemNearestMany: the output array is NULL."},
        {"circumferenceNodes count", [&] { return circumferenceNodes(H, nullptr) == nullptr; },
         "circumferenceNodes: the count pointer is NULL."},
        {"sectionIntersecInit x", [&] { return sectionIntersecInit(H, 2, nullptr, py.data()) == -1; },
         "sectionIntersecInit: x is NULL."},
        {"sectionIntersecInit y", [&] { return sectionIntersecInit(H, 2, px.data(), nullptr) == -1; },
         "sectionIntersecInit: y is NULL."},
        {"ise2VMesh elements", [&] { return ise2VMesh(H, 1, nullptr, out) == nullptr; },
         "ise2VMesh: sectionElems is NULL."},
        {"ise2VMesh distances", [&] { return ise2VMesh(H, 1, iout, nullptr) == nullptr; },
         "ise2VMesh: sectionDist is NULL."},
        // Negative counts and indices.
        {"readItemDataElems n", [&] { return readItemDataElems(H, 0, 0, elems, -1, out) == -1; },
         "nxResultFile::readItemDataElems negative element count -1."},
        {"pointElemMany n", [&] { return pointElemMany(H, -1, px.data(), py.data(), iout) == -1; },
         "pointElemMany: the count is negative (-1)."},
        {"pointElemNearestMany n", [&] { return pointElemNearestMany(H, -1, px.data(), py.data(), 1, iout) == -1; },
         "pointElemNearestMany: the count is negative (-1)."},
        {"sectionIntersecInit n", [&] { return sectionIntersecInit(H, -1, px.data(), py.data()) == -1; },
         "sectionIntersecInit: the count is negative (-1)."},
        {"ise2VMesh count", [&] { return ise2VMesh(H, -1, iout, out) == nullptr; },
         "ise2VMesh: the number of section pieces must be at least 1, not -1."},
        {"writeNXData count", [&] { return writeNXData(W, out, -1) == -1; },
         "writeNXData: the value count -1 is negative."},
        {"setMaxTimestepsPerFile n", [&] { return setMaxTimestepsPerFile(W, -1) == -1; },
         "setMaxTimestepsPerFile: -1 is outside the range 1 to *"},
        {"itemName item", [&] { return itemName(H, -1) == nullptr; },
         "itemName: item -1 does not exist; the file has 3 items."},
        {"readItemData timestep", [&] { return readItemData(H, 0, -1, out) == -1; },
         "Negative timestep requested from  (" + dir.file("read.emb") + "). *"},
        {"readTimeseries from", [&] { return readTimeseries(H, 1, 0, 0, out, -1, 2), true; },
         "nxResultFile::readTimeSeries negative timeStepFrom (-1)."},
    };

    // writeNXFile and writeNXFileProj: NULL record, name and arrays, negative counts.
    const char* arrayNames[] = {"the node x array", "the node y array", "", "", "",
                                "the nodes-per-element array", "the element node array",
                                "the layer thickness array", "the bathymetry array", "the item length array",
                                "the item names are NULL."};
    for (const bool proj : {false, true}) {
        const std::string fn = proj ? "writeNXFileProj" : "writeNXFile";
        const std::string target = dir.file(proj ? "new-proj.emb" : "new.emb");
        cases.push_back({fn + " record", [&g, proj, target] {
                             return writeWithout(proj, g, nullptr, target.c_str(), -1) == nullptr;
                         },
                         fn + ": the header record is NULL."});
        cases.push_back({fn + " name",
                         [&g, proj] { return writeWithout(proj, g, &g.h, nullptr, -1) == nullptr; },
                         fn + ": the file name is NULL."});
        for (int k = 0; k < 11; ++k) {
            const std::string a = arrayNames[k];
            const bool optional = a.empty();  // Voronoi points and node codes may be left out
            cases.push_back({fn + " argument " + std::to_string(k + 3),
                             [&g, proj, target, k, optional] {
                                 handlePtr made(writeWithout(proj, g, &g.h, target.c_str(), k));
                                 return optional ? made != nullptr : made == nullptr;
                             },
                             optional ? "" : fn + ": " + (k == 10 ? a : a + " is NULL.")});
        }
        for (const char* field : {"nNodes", "nElems", "nLayers", "nItems", "nElemFaces"}) {
            cases.push_back({fn + " negative " + field,
                             [&g, proj, target, field = std::string(field)] {
                                 headerInit bad = g.h;
                                 int32_t* slot = field == "nNodes"   ? &bad.nNodes
                                                 : field == "nElems" ? &bad.nElems
                                                 : field == "nLayers" ? &bad.nLayers
                                                 : field == "nItems"  ? &bad.nItems
                                                                      : &bad.nElemFaces;
                                 *slot = -1;
                                 return writeWithout(proj, g, &bad, target.c_str(), -1) == nullptr;
                             },
                             fn + ": the header gives " + field + " as -1."});
        }
    }
    // popHeader and the topology exports: each array left out in turn.
    const char* popNames[] = {"the element centre x array", "the element centre y array", "the node x array",
                              "the node y array", "the node code array", "the Voronoi x array",
                              "the Voronoi y array", "the nodes-per-element array", "the element node array",
                              "the layer depth array", "the layer thickness array", "the item length array",
                              "the bathymetry array", "the layers-per-element array", "the bottom layer array",
                              "the first cell array", "the element area array"};
    for (int k = 0; k < 17; ++k)
        cases.push_back({"popHeader argument " + std::to_string(k + 2),
                         [&, k] { return popHeaderWithout(H, k, b), true; },
                         std::string("popHeader: ") + popNames[k] + " is NULL."});
    auto without = [](int k, int i, auto* p) { return k == i ? nullptr : p; };
    const char* faceNames[] = {"the face code array", "the face element array", "the face node array"};
    const char* elemNames[] = {"the element face array", "the element neighbour array",
                               "the element face distance array"};
    const char* nodeNames[] = {"the node face count array", "the node neighbour array", "the node face array",
                               "the node element array"};
    const char* bndNames[] = {"the boundary face count array", "the boundary code array",
                              "the boundary element array"};
    for (int k = 0; k < 4; ++k) {
        if (k < 3) {
            cases.push_back({"verticalFaces argument " + std::to_string(k + 2),
                             [&, k] {
                                 return verticalFaces(H, without(k, 0, iout), without(k, 1, iout), without(k, 2, iout)),
                                        true;
                             },
                             std::string("verticalFaces: ") + faceNames[k] + " is NULL."});
            cases.push_back({"elemInfo argument " + std::to_string(k + 2),
                             [&, k] {
                                 return elemInfo(H, without(k, 0, iout), without(k, 1, iout), without(k, 2, out)),
                                        true;
                             },
                             std::string("elemInfo: ") + elemNames[k] + " is NULL."});
            cases.push_back({"bndInfo argument " + std::to_string(k + 2),
                             [&, k] {
                                 return bndInfo(H, without(k, 0, iout), without(k, 1, iout), without(k, 2, iout)),
                                        true;
                             },
                             std::string("bndInfo: ") + bndNames[k] + " is NULL."});
        }
        cases.push_back({"nodeInfo argument " + std::to_string(k + 2),
                         [&, k] {
                             return nodeInfo(H, without(k, 0, iout), without(k, 1, iout), without(k, 2, iout),
                                             without(k, 3, iout)),
                                    true;
                         },
                         std::string("nodeInfo: ") + nodeNames[k] + " is NULL."});
    }

    // An older file is not removed for a call the host got wrong.
    const std::string keep = dir.file("keep.emb");
    ASSERT_TRUE(handlePtr(g.write(keep))) << lastError();
    EXPECT_EQ(writeWithout(false, g, &g.h, keep.c_str(), 0), nullptr);
    EXPECT_TRUE(fs::exists(keep));

    RecordProperty("cases", int(cases.size()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.call());
        EXPECT_TRUE(matches(lastError(), c.message)) << lastError();
    }

    // None of it disturbed the handles: the reader reads, the writer finishes its record.
    std::vector<double> level(static_cast<size_t>(nElems));
    ASSERT_EQ(readItemData(H, 1, 1, level.data()), 0) << lastError();
    for (int32_t k = 0; k < nElems; ++k) EXPECT_EQ(level[size_t(k)], storedValue(1, 1, k));
    std::vector<double> rest(size_t(nElems), 2.0);
    ASSERT_EQ(writeNXData(W, rest.data(), nElems), 0) << lastError();
    rest.assign(5, 3.0);
    ASSERT_EQ(writeNXData(W, rest.data(), 5), 0) << lastError();
    ASSERT_EQ(writeNXDataClose(W), 0) << lastError();
    handlePtr reread(nxResultFileWrapper(dir.file("open.emb").c_str()));
    ASSERT_TRUE(reread) << lastError();
    EXPECT_EQ(totalTimesteps(reread.get()), 1);
    std::vector<double> probe(5);
    ASSERT_EQ(readItemData(reread.get(), 2, 0, probe.data()), 0) << lastError();
    EXPECT_EQ(probe, std::vector<double>(5, 3.0));
}
