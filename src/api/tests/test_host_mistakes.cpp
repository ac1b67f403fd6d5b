// The host's mistakes at the C boundary: NULL handles, NULL arrays where values
// are needed, negative counts. Every export either refuses them with a message
// naming itself and returns its failure value, or (where NULL is allowed)
// accepts them without effect, and the handles involved keep working.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "api/tests/host_fixtures.h"
#include "pyNexolt.h"
#include "result/result_file.h"

using namespace nexolt::hosttest;

namespace {

// Output buffers far larger than any count of the small meshes below.
struct Buffers {
    // One buffer of each type is handed to several arguments of the same call, so their contents
    // overwrite each other. The cases therefore check return values and messages, never what was
    // written here.
    std::vector<double> d = std::vector<double>(20000, 0.0);
    std::vector<int32_t> i = std::vector<int32_t>(20000, 0);
};

// Calls popHeader with one array replaced by NULL. nullArg counts the arrays from 0 to 16, leaving
// out the handle; -1 passes all of them.
void popHeaderWithout(void* h, int nullArg, Buffers& b) {
    auto d = [&](int k) { return k == nullArg ? nullptr : b.d.data(); };
    auto n = [&](int k) { return k == nullArg ? nullptr : b.i.data(); };
    popHeader(h, d(0), d(1), d(2), d(3), n(4), d(5), d(6), n(7), n(8), d(9), d(10), n(11), d(12), n(13), n(14), n(15),
              d(16));
}

// Creates a result file through one of the two writer exports with one array replaced by NULL: 0
// to 10 count from the node x array to the item names, and -1 passes everything. A non-null result
// is a live handle that the caller must release.
void* writeWithout(bool proj, const GridMesh& g, const headerInit* h, const char* name, int nullArg) {
    // The deduced pointer type lets one helper serve double, int32_t and char arrays; the NULL
    // takes the type of the argument it replaces.
    auto p = [&](int k, auto* v) { return k == nullArg ? nullptr : v; };
    // writeNXFileProj gets a NULL projection in each case, including those that expect a handle,
    // so NULL must stay acceptable there.
    if (proj)
        return writeNXFileProj(h, name, p(0, g.x.data()), p(1, g.y.data()), p(2, g.vx.data()), p(3, g.vy.data()),
                               p(4, g.codes.data()), p(5, g.counts.data()), p(6, g.nodes.data()), p(7, g.dz.data()),
                               p(8, g.bathy.data()), p(9, g.lengths.data()), p(10, g.names.c_str()), nullptr);
    return writeNXFile(h, name, p(0, g.x.data()), p(1, g.y.data()), p(2, g.vx.data()), p(3, g.vy.data()),
                       p(4, g.codes.data()), p(5, g.counts.data()), p(6, g.nodes.data()), p(7, g.dz.data()),
                       p(8, g.bathy.data()), p(9, g.lengths.data()), p(10, g.names.c_str()));
}

// One call and its expected outcome. The call is only stored when the table is built and runs
// later in the loop, so whatever it captures by reference must live until then.
struct Case {
    std::string what;
    std::function<bool()> call;  // true when the export returned its failure value (or for void exports)
    std::string message;         // "" when the call is accepted; a trailing "*" matches any rest
};

// The star form compares only the start of the text, for messages whose end the test leaves open:
// "... outside the range 1 to *" does not fix the upper limit. An empty `want` matches only an
// empty error text.
bool matches(const std::string& got, const std::string& want) {
    if (!want.empty() && want.back() == '*') return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
    return got == want;
}

}  // namespace

// Builds a table of calls, runs them in order on the same reader and writer, and then checks that
// both handles still do their work. A refused call that changed either handle would show in those
// last checks.
TEST(HostMistakes, EveryExportRefusesNullHandlesNullArraysAndNegativeCounts) {
    TempDir dir("mistakes");
    const GridMesh g(3, 2);
    const int32_t nCells = g.cells(), nElems = g.h.nElems;
    {
        // This scope releases the writer before the file is opened for reading below.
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
    // Supplies only the first of the record's three items (nCells, nElems and 5 values). The
    // record is completed after all the cases have run, which reveals whether a refused
    // writeNXData left anything in it.
    ASSERT_EQ(writeNXData(w.get(), salt0.data(), nCells), 0);

    const std::vector<double> px{0.5, 2.5}, py{0.5, 1.5};
    // Gives the reader a section before the ise2VMesh cases run on it, so that those cases are
    // about their arrays and counts.
    ASSERT_GT(sectionIntersecInit(h.get(), 2, px.data(), py.data()), 0) << lastError();
    Buffers b;
    double* out = b.d.data();
    int32_t* iout = b.i.data();
    // Two element numbers that exist in the mesh, so in the readItemDataElems cases the NULL or
    // the negative count is the only mistake.
    const int32_t elems[] = {0, 5};
    int32_t count = 0;
    // Short names for the raw handles. The cases capture them by reference, while `h` and `w` keep
    // ownership for the whole test.
    void* const H = h.get();
    void* const W = w.get();

    // Void exports return nothing to check, so their lambdas use the comma operator to yield true
    // and only the message decides. Order matters too: the accepted NULL calls follow directly
    // after refused ones and expect "", which shows that a successful call clears the previous
    // error.
    std::vector<Case> cases = {
        // NULL handles.
        {"getHeaderInit", [&] { return getHeaderInit(nullptr) == nullptr; }, "getHeaderInit: the handle is NULL."},
        {"popHeader", [&] { return popHeaderWithout(nullptr, -1, b), true; }, "popHeader: the handle is NULL."},
        {"verticalFaces", [&] { return verticalFaces(nullptr, iout, iout, iout), true; },
         "verticalFaces: the handle is NULL."},
        {"elemInfo", [&] { return elemInfo(nullptr, iout, iout, out), true; }, "elemInfo: the handle is NULL."},
        {"nodeInfo", [&] { return nodeInfo(nullptr, iout, iout, iout, iout), true; }, "nodeInfo: the handle is NULL."},
        {"bndInfo", [&] { return bndInfo(nullptr, iout, iout, iout), true; }, "bndInfo: the handle is NULL."},
        {"itemName", [&] { return itemName(nullptr, 0) == nullptr; }, "itemName: the handle is NULL."},
        {"findItem", [&] { return findItem(nullptr, "salt") == -1; }, "findItem: the handle is NULL."},
        {"totalTimesteps", [&] { return totalTimesteps(nullptr) == -1; }, "totalTimesteps: the handle is NULL."},
        {"readItemData", [&] { return readItemData(nullptr, 0, 0, out) == -1; }, "readItemData: the handle is NULL."},
        {"readItemDataElems", [&] { return readItemDataElems(nullptr, 0, 0, elems, 2, out) == -1; },
         "readItemDataElems: the handle is NULL."},
        {"readTimeseries", [&] { return readTimeseries(nullptr, 0, 0, 0, out, 0, 2), true; },
         "readTimeseries: the handle is NULL."},
        {"readTimeSeriesProfile", [&] { return readTimeSeriesProfile(nullptr, 0, 0, out, 0, 2), true; },
         "readTimeSeriesProfile: the handle is NULL."},
        {"readLayer", [&] { return readLayer(nullptr, 0, 0, 0, out), true; }, "readLayer: the handle is NULL."},
        {"readProfile", [&] { return readProfile(nullptr, 0, 0, 0, out) == -1; }, "readProfile: the handle is NULL."},
        {"setMaxTimestepsPerFile", [&] { return setMaxTimestepsPerFile(nullptr, 2) == -1; },
         "setMaxTimestepsPerFile: the handle is NULL."},
        {"writeNXData", [&] { return writeNXData(nullptr, out, 1) == -1; }, "writeNXData: the handle is NULL."},
        {"writeNXDataClose", [&] { return writeNXDataClose(nullptr) == -1; }, "writeNXDataClose: the handle is NULL."},
        {"pointElem", [&] { return pointElem(nullptr, 0.5, 0.5) == -1; }, "pointElem: the handle is NULL."},
        {"pointElemNearest", [&] { return pointElemNearest(nullptr, 0.5, 0.5, 1) == -1; },
         "pointElemNearest: the handle is NULL."},
        {"pointElemMany", [&] { return pointElemMany(nullptr, 2, px.data(), py.data(), iout) == -1; },
         "pointElemMany: the handle is NULL."},
        {"pointElemNearestMany", [&] { return pointElemNearestMany(nullptr, 2, px.data(), py.data(), 1, iout) == -1; },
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
        {"readItemDataElems of no elements", [&] { return readItemDataElems(H, 0, 0, nullptr, 0, nullptr) == 0; }, ""},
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
        {"pointElemNearestMany out", [&] { return pointElemNearestMany(H, 2, px.data(), py.data(), 1, nullptr) == -1; },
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
    const char* arrayNames[] = {"the node x array",
                                "the node y array",
                                "",
                                "",
                                "",
                                "the nodes-per-element array",
                                "the element node array",
                                "the layer thickness array",
                                "the bathymetry array",
                                "the item length array",
                                "the item names are NULL."};
    // Both writer exports must refuse the same mistakes, each under its own name, so the whole set
    // is generated twice with `fn` as the message prefix.
    for (const bool proj : {false, true}) {
        const std::string fn = proj ? "writeNXFileProj" : "writeNXFile";
        const std::string target = dir.file(proj ? "new-proj.emb" : "new.emb");
        // `proj` and `target` are captured by value because they end with this loop pass, long
        // before the case runs. `g` lives for the whole test and can be captured by reference.
        cases.push_back({fn + " record",
                         [&g, proj, target] { return writeWithout(proj, g, nullptr, target.c_str(), -1) == nullptr; },
                         fn + ": the header record is NULL."});
        cases.push_back({fn + " name", [&g, proj] { return writeWithout(proj, g, &g.h, nullptr, -1) == nullptr; },
                         fn + ": the file name is NULL."});
        for (int k = 0; k < 11; ++k) {
            // An empty entry marks an optional array. The last entry is a full sentence and is
            // used as it is, while the others get " is NULL." appended.
            const std::string a = arrayNames[k];
            const bool optional = a.empty();  // Voronoi points and node codes may be left out
            // The header and the file name are arguments 1 and 2, so array k is argument k + 3.
            cases.push_back({fn + " argument " + std::to_string(k + 3),
                             [&g, proj, target, k, optional] {
                                 // Owns the handle in the cases where the call succeeds, so the
                                 // new file is released at once and the next case can write to the
                                 // same target.
                                 handlePtr made(writeWithout(proj, g, &g.h, target.c_str(), k));
                                 return optional ? made != nullptr : made == nullptr;
                             },
                             optional ? "" : fn + ": " + (k == 10 ? a : a + " is NULL.")});
        }
        for (const char* field : {"nNodes", "nElems", "nLayers", "nItems", "nElemFaces"}) {
            // Each negative count is tried alone, with all arrays present, so the message has to
            // name exactly the field that was changed.
            cases.push_back({fn + " negative " + field,
                             [&g, proj, target, field = std::string(field)] {
                                 // Works on a copy: g.h is shared by the other cases and by the
                                 // checks at the end.
                                 headerInit bad = g.h;
                                 // `field` was captured as a std::string, so these comparisons
                                 // look at the characters. Anything that matches none of the first
                                 // four names falls through to nElemFaces, so a new name in the
                                 // list needs a branch here.
                                 int32_t* slot = field == "nNodes"    ? &bad.nNodes
                                                 : field == "nElems"  ? &bad.nElems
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
    const char* popNames[] = {"the element centre x array", "the element centre y array",   "the node x array",
                              "the node y array",           "the node code array",          "the Voronoi x array",
                              "the Voronoi y array",        "the nodes-per-element array",  "the element node array",
                              "the layer depth array",      "the layer thickness array",    "the item length array",
                              "the bathymetry array",       "the layers-per-element array", "the bottom layer array",
                              "the first cell array",       "the element area array"};
    // The file has layers and three items, so none of the 17 arrays may be missing, unlike in a
    // plain mesh file, where the item length array can be NULL. The handle is argument 1, hence k
    // + 2 in the label.
    for (int k = 0; k < 17; ++k)
        cases.push_back({"popHeader argument " + std::to_string(k + 2),
                         [&, k] { return popHeaderWithout(H, k, b), true; },
                         std::string("popHeader: ") + popNames[k] + " is NULL."});
    // Returns NULL for the array at position i when it is the one to leave out (k), otherwise the
    // buffer. The lambdas below use it by reference, so it must stay in scope until the cases have
    // run.
    auto without = [](int k, int i, auto* p) { return k == i ? nullptr : p; };
    const char* faceNames[] = {"the face code array", "the face element array", "the face node array"};
    const char* elemNames[] = {"the element face array", "the element neighbour array",
                               "the element face distance array"};
    const char* nodeNames[] = {"the node face count array", "the node neighbour array", "the node face array",
                               "the node element array"};
    const char* bndNames[] = {"the boundary face count array", "the boundary code array", "the boundary element array"};
    // nodeInfo has four arrays and the other three exports have three, so the last pass adds a
    // case for nodeInfo alone.
    for (int k = 0; k < 4; ++k) {
        if (k < 3) {
            cases.push_back({"verticalFaces argument " + std::to_string(k + 2),
                             [&, k] {
                                 return verticalFaces(H, without(k, 0, iout), without(k, 1, iout), without(k, 2, iout)),
                                        true;
                             },
                             std::string("verticalFaces: ") + faceNames[k] + " is NULL."});
            cases.push_back(
                {"elemInfo argument " + std::to_string(k + 2),
                 [&, k] { return elemInfo(H, without(k, 0, iout), without(k, 1, iout), without(k, 2, out)), true; },
                 std::string("elemInfo: ") + elemNames[k] + " is NULL."});
            cases.push_back(
                {"bndInfo argument " + std::to_string(k + 2),
                 [&, k] { return bndInfo(H, without(k, 0, iout), without(k, 1, iout), without(k, 2, iout)), true; },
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
    // The temporary handle is released at the end of the statement, which leaves a finished file
    // that no handle holds open.
    ASSERT_TRUE(handlePtr(g.write(keep))) << lastError();
    // Leaves out the node x array. The arguments have to be checked before the target is touched,
    // otherwise the existing file would be lost to a call that fails anyway.
    EXPECT_EQ(writeWithout(false, g, &g.h, keep.c_str(), 0), nullptr);
    EXPECT_TRUE(fs::exists(keep));

    // Puts the number of generated cases in the test report, so a table that shrinks by accident
    // can be noticed.
    RecordProperty("cases", int(cases.size()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The call comes first and the error state is read directly afterwards, with no other
        // library call in between that could replace it.
        EXPECT_TRUE(c.call());
        EXPECT_TRUE(matches(lastError(), c.message)) << lastError();
        // A refusal always carries a kind; an accepted call none.
        EXPECT_EQ(nxLastErrorCode() == NX_ERR_NONE, c.message.empty()) << nxLastErrorCode();
    }

    // None of it disturbed the handles: the reader reads, the writer finishes its record.
    std::vector<double> level(static_cast<size_t>(nElems));
    // Reads a different item and timestep from those used in the cases, and compares every element
    // with the value writeRecord stored.
    ASSERT_EQ(readItemData(H, 1, 1, level.data()), 0) << lastError();
    for (int32_t k = 0; k < nElems; ++k) EXPECT_EQ(level[size_t(k)], storedValue(1, 1, k));
    std::vector<double> rest(size_t(nElems), 2.0);
    // Item 0 went in before the cases, so this is item 1 and the five values below are item 2.
    // Together they complete exactly one record.
    ASSERT_EQ(writeNXData(W, rest.data(), nElems), 0) << lastError();
    rest.assign(5, 3.0);
    ASSERT_EQ(writeNXData(W, rest.data(), 5), 0) << lastError();
    ASSERT_EQ(writeNXDataClose(W), 0) << lastError();
    handlePtr reread(nxResultFileWrapper(dir.file("open.emb").c_str()));
    ASSERT_TRUE(reread) << lastError();
    // One complete record means that the refused writes contributed no values. Had any slipped in,
    // item 2 would also be shifted and would not read back as five times 3.0.
    EXPECT_EQ(totalTimesteps(reread.get()), 1);
    std::vector<double> probe(5);
    ASSERT_EQ(readItemData(reread.get(), 2, 0, probe.data()), 0) << lastError();
    EXPECT_EQ(probe, std::vector<double>(5, 3.0));
}

// Handles and arrays the library no longer (or never) handed out: each use is
// refused as a misuse, naming the export, and nothing live is disturbed.
TEST(HostMistakes, DeletedForeignAndDoublyFreedHandlesAndArraysAreRefused) {
    TempDir dir("misuse");
    const GridMesh g(3, 2);
    const std::string name = dir.file("read.emb");
    {
        // Writes two records and releases the writer, so the handles opened below see a finished
        // file.
        handlePtr w(g.write(name));
        ASSERT_TRUE(w) << lastError();
        for (int32_t t = 0; t < 2; ++t) ASSERT_TRUE(writeRecord(w.get(), g, t)) << lastError();
        ASSERT_EQ(writeNXDataClose(w.get()), 0) << lastError();
    }
    // A raw pointer on purpose: the value is kept after deletion so that it can be passed in
    // again.
    void* dead = nxResultFileWrapper(name.c_str());
    ASSERT_TRUE(dead) << lastError();
    delNxResultFileWrapper(dead);
    // A writer deleted without writeNXDataClose, so that the dead handles cover the writing role
    // as well as the reading one.
    void* deadWriter = g.write(dir.file("gone.emb"));
    ASSERT_TRUE(deadWriter) << lastError();
    delNxResultFileWrapper(deadWriter);
    // Made after the deletions, perhaps at the same address: the old handles stay dead.
    handlePtr h(nxResultFileWrapper(name.c_str()));
    ASSERT_TRUE(h) << lastError();
    // Kept as a plain pointer for the calls below; `h` still owns the handle and deletes it once
    // at the end.
    void* const H = h.get();

    int onStack = 0;
    auto unregistered = std::make_unique<nexolt::nxResultFile>(name);  // a real object the library never handed out
    // These can only be refused by looking the value up, not by reading what it points to: address
    // 1 is not readable memory. `unregistered` stays owned by its unique_ptr, so a delete export
    // that accepted it would cause a double free.
    const std::vector<void*> foreign = {&onStack, unregistered.get(), reinterpret_cast<void*>(uintptr_t(1)),
                                        static_cast<char*>(H) + 16};  // the id after H, never issued

    int32_t count = 0;
    // `record` and `nodes` keep their old addresses after release. Apart from the live arrays, the
    // table below uses them to try a second release of something the library did once hand out.
    headerInit* record = getHeaderInit(H);
    ASSERT_TRUE(record) << lastError();
    delHeaderInit(record);  // `record` is now freed
    int32_t* nodes = circumferenceNodes(H, &count);
    ASSERT_TRUE(nodes) << lastError();
    circumferenceNodesFree(H, nodes);  // `nodes` is now freed
    // Live arrays handed to the other kind's release export. (They are made
    // after the double frees below: an array the library hands out later may
    // sit at a freed one's address, and is then that address's live array.)
    headerInit* liveRecord = nullptr;
    int32_t* liveNodes = nullptr;
    // Produces one live array of each kind and reports whether both exist. It is called from
    // inside one array case, and the cases after it as well as the final checks use these two
    // pointers.
    auto makeLive = [&] {
        liveRecord = getHeaderInit(H);
        liveNodes = circumferenceNodes(H, &count);
        return liveRecord && liveNodes;
    };
    // Memory of the host's own, with the right types but never handed out by the library.
    headerInit hostRecord{};
    std::vector<int32_t> hostNodes(4, 0);

    // Big enough to be valid arguments, so the handle is the only thing wrong with each call.
    std::vector<double> out(1000);
    std::vector<int32_t> iout(1000);
    const double px[] = {0.5, 2.5}, py[] = {0.5, 1.5};
    // Shared tail of the message. Each case puts its export's name in front, so the test also
    // proves that the error names the function the host called.
    const std::string notLive =
        ": the handle is not a live pyNexolt handle (it was deleted already, or was never "
        "made by pyNexolt).";
    // Unlike the case type of the previous test, the call takes the handle as a parameter, so one
    // table serves the deleted handles and the foreign pointers alike.
    struct Case {
        std::string what;
        std::function<bool(void*)> call;  // true when the export returned its failure value
        std::string exportName;
    };
    const std::vector<Case> handleCases = {
        {"getHeaderInit", [](void* x) { return getHeaderInit(x) == nullptr; }, "getHeaderInit"},
        {"popHeader",
         [&](void* x) {
             // All double arrays share one buffer and all integer arrays the other. That does no
             // harm here, since the call is expected to stop at the handle.
             double* d = out.data();
             int32_t* i = iout.data();
             popHeader(x, d, d, d, d, i, d, d, i, i, d, d, i, d, i, i, i, d);
             return true;
         },
         "popHeader"},
        {"itemName", [](void* x) { return itemName(x, 0) == nullptr; }, "itemName"},
        {"totalTimesteps", [](void* x) { return totalTimesteps(x) == -1; }, "totalTimesteps"},
        {"readItemData", [&](void* x) { return readItemData(x, 0, 0, out.data()) == -1; }, "readItemData"},
        {"readTimeseries", [&](void* x) { return readTimeseries(x, 0, 0, 0, out.data(), 0, 2), true; },
         "readTimeseries"},
        {"readLayer", [&](void* x) { return readLayer(x, 0, 0, 0, out.data()), true; }, "readLayer"},
        {"pointElem", [](void* x) { return pointElem(x, 0.5, 0.5) == -1; }, "pointElem"},
        {"pointElemNearestMany", [&](void* x) { return pointElemNearestMany(x, 2, px, py, 1, iout.data()) == -1; },
         "pointElemNearestMany"},
        {"circumferenceNodes", [&](void* x) { return circumferenceNodes(x, &count) == nullptr; }, "circumferenceNodes"},
        {"sectionIntersecInit", [&](void* x) { return sectionIntersecInit(x, 2, px, py) == -1; },
         "sectionIntersecInit"},
        {"ise2VMesh", [&](void* x) { return ise2VMesh(x, 1, iout.data(), out.data()) == nullptr; }, "ise2VMesh"},
        {"setMaxTimestepsPerFile", [](void* x) { return setMaxTimestepsPerFile(x, 2) == -1; },
         "setMaxTimestepsPerFile"},
        {"writeNXData", [&](void* x) { return writeNXData(x, out.data(), 1) == -1; }, "writeNXData"},
        {"writeNXDataClose", [](void* x) { return writeNXDataClose(x) == -1; }, "writeNXDataClose"},
        {"delNxResultFileWrapper (deleted twice)", [](void* x) { return delNxResultFileWrapper(x), true; },
         "delNxResultFileWrapper"},
    };
    // Counts the calls tried: 16 handle cases on 2 deleted and 4 foreign pointers make 96, and the
    // 7 array cases bring it to 103.
    int tried = 0;
    // The last case deletes the already deleted handle once more. Its refusal must leave the table
    // as it was, because the foreign pointers go through the same cases next.
    for (void* bad : std::vector<void*>{dead, deadWriter}) {
        for (const Case& c : handleCases) {
            SCOPED_TRACE(c.what + (bad == dead ? " on a deleted handle" : " on a deleted writer"));
            EXPECT_TRUE(c.call(bad));
            EXPECT_EQ(lastError(), c.exportName + notLive);
            EXPECT_EQ(nxLastErrorCode(), NX_ERR_HANDLE_MISUSE);
            ++tried;
        }
    }
    // The index in the trace follows the order of `foreign`: 0 the stack variable, 1 the
    // unregistered object, 2 address 1, 3 the handle value after H.
    for (size_t k = 0; k < foreign.size(); ++k)
        for (const Case& c : handleCases) {
            SCOPED_TRACE(c.what + " on foreign pointer " + std::to_string(k));
            EXPECT_TRUE(c.call(foreign[k]));
            EXPECT_EQ(lastError(), c.exportName + notLive);
            EXPECT_EQ(nxLastErrorCode(), NX_ERR_HANDLE_MISUSE);
            ++tried;
        }

    // Release exports return nothing, so these cases have only a call and a message, and the error
    // code is the same for all of them.
    struct ArrayCase {
        std::string what;
        std::function<void()> call;
        std::string message;
    };
    const std::string headerOut =
        "delHeaderInit: the array was not handed out by getHeaderInit (it was freed "
        "already, or is foreign).";
    const std::string nodesOut =
        "circumferenceNodesFree: the array was not handed out by circumferenceNodes (it "
        "was freed already, or is foreign).";
    // The order is part of the test. Both double frees come before makeLive, and the two cases
    // that swap the release exports come after it, because they need the live arrays.
    const std::vector<ArrayCase> arrayCases = {
        {"headerInit freed twice", [&] { delHeaderInit(record); }, headerOut},
        {"headerInit of the host", [&] { delHeaderInit(&hostRecord); }, headerOut},
        {"circumference array freed twice", [&] { circumferenceNodesFree(H, nodes); }, nodesOut},
        {"circumference array of the host", [&] { circumferenceNodesFree(H, hostNodes.data()); }, nodesOut},
        {"circumference array inside a live one",
         [&] {
             // The live arrays are created here, after the last double free. The pointer then
             // passed lies one element inside a live array: only the exact address handed out
             // counts, so it is refused like a foreign one.
             ASSERT_TRUE(makeLive()) << lastError();
             circumferenceNodesFree(H, liveNodes + 1);
         },
         nodesOut},
        {"headerInit to circumferenceNodesFree",
         [&] { circumferenceNodesFree(H, reinterpret_cast<int32_t*>(liveRecord)); },
         "circumferenceNodesFree: the array was handed out by getHeaderInit, not by circumferenceNodes; release it "
         "with its own export."},
        {"circumference array to delHeaderInit", [&] { delHeaderInit(reinterpret_cast<headerInit*>(liveNodes)); },
         "delHeaderInit: the array was handed out by circumferenceNodes, not by getHeaderInit; release it with its "
         "own export."},
    };
    for (const ArrayCase& c : arrayCases) {
        SCOPED_TRACE(c.what);
        c.call();
        // The text tells an unknown address from a live array of the other kind; the latter names
        // the export that did hand it out.
        EXPECT_EQ(lastError(), c.message);
        EXPECT_EQ(nxLastErrorCode(), NX_ERR_HANDLE_MISUSE);
        ++tried;
    }
    RecordProperty("cases", tried);

    // The live arrays survived the wrong release calls and go back the right way.
    EXPECT_EQ(liveRecord->nElems, g.h.nElems);
    EXPECT_EQ(liveNodes[0] >= 0 && liveNodes[0] < g.h.nNodes, true);
    // No error after this call shows that the record was still registered as live: the wrong
    // release had neither freed it nor dropped it from the table.
    delHeaderInit(liveRecord);
    EXPECT_EQ(nxLastError(), nullptr) << lastError();
    circumferenceNodesFree(H, liveNodes);
    EXPECT_EQ(nxLastError(), nullptr) << lastError();
    // The live handle still reads.
    std::vector<double> level(static_cast<size_t>(g.h.nElems));
    // Everything refused above happened while H was open, so a correct read of the second record
    // shows that none of it reached the live handle.
    ASSERT_EQ(readItemData(H, 1, 1, level.data()), 0) << lastError();
    for (int32_t k = 0; k < g.h.nElems; ++k) EXPECT_EQ(level[size_t(k)], storedValue(1, 1, k));
}

// A host thread deletes a handle while others read through it: the calls under
// way finish with the right values, later ones are refused, nothing crashes
// (the sanitizer builds check that no freed memory is touched).
TEST(HostMistakes, DeletingAHandleWhileOtherThreadsReadLetsTheirCallsFinish) {
    // Several threads read through one handle in a loop until the main thread deletes it. Each
    // reader checks its own values and notes the first fault as text, and the main thread
    // evaluates those notes only after joining.
    TempDir dir("delete-in-use");
    const GridMesh g(8, 6);
    const std::string name = dir.file("run.emb");
    {
        handlePtr w(g.write(name));
        ASSERT_TRUE(w) << lastError();
        // With two records per file, five records spread over three files (2 + 2 + 1), so the
        // readers keep moving between the files of the set while the handle is deleted.
        setMaxTimestepsPerFile(w.get(), 2);
        for (int32_t t = 0; t < 5; ++t) ASSERT_TRUE(writeRecord(w.get(), g, t)) << lastError();
        ASSERT_EQ(writeNXDataClose(w.get()), 0) << lastError();
    }
    // Held raw because the test itself deletes it at a chosen moment; an owning handlePtr would
    // delete it a second time.
    void* h = nxResultFileWrapper(name.c_str());
    ASSERT_TRUE(h) << lastError();
    constexpr int readers = 6;
    std::atomic<int> started{0};
    // Sized before the threads start and never resized, so each reader can write its own element
    // without a lock.
    std::vector<std::string> faults(readers);
    std::vector<int> reads(readers, 0);
    std::vector<std::thread> pool;
    for (int r = 0; r < readers; ++r)
        pool.emplace_back([&, r] {
            std::vector<double> values(size_t(g.cells()));
            // Signals that this thread is running and its buffer is ready. The main thread waits
            // for all six before it goes on, so no reader is still starting up when the handle is
            // deleted.
            started.fetch_add(1);
            // Has no end condition: the loop ends when a read is refused or a wrong value turns
            // up. Without the deletion it would run forever.
            for (int32_t k = 0;; ++k) {
                // Cycles through timesteps 0 to 4, so each file of the set is visited again and
                // again.
                const int32_t t = k % 5;
                if (readItemData(h, 0, t, values.data()) != 0) {
                    // The only acceptable reason for a failure is the deleted handle. This relies
                    // on the error state belonging to the calling thread; otherwise a successful
                    // read elsewhere could clear it before it is looked at.
                    if (nxLastErrorCode() != NX_ERR_HANDLE_MISUSE) faults[size_t(r)] = lastError();
                    // Once refused, refused for good.
                    if (readItemData(h, 0, t, values.data()) != -1 || nxLastErrorCode() != NX_ERR_HANDLE_MISUSE)
                        faults[size_t(r)] += " a deleted handle read again";
                    return;
                }
                // Checks every cell of a read that reported success. A call that was under way
                // during the deletion must deliver the complete values, not part of them.
                for (int32_t i = 0; i < g.cells(); ++i)
                    if (values[size_t(i)] != storedValue(t, 0, i)) {
                        faults[size_t(r)] = "wrong value at timestep " + std::to_string(t);
                        return;
                    }
                // Counts only reads whose values were all right.
                ++reads[size_t(r)];
            }
        });
    while (started.load() < readers) std::this_thread::yield();
    // Gives the readers time to get into their loops, so that the deletion is likely to fall in
    // the middle of a read. The outcome does not depend on hitting one exactly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Deleting while other threads are inside a read is allowed and must succeed without an error.
    delNxResultFileWrapper(h);
    EXPECT_EQ(nxLastError(), nullptr) << lastError();
    // After the joins the main thread may read `faults` and `reads` without synchronization.
    for (auto& t : pool) t.join();
    for (int r = 0; r < readers; ++r) EXPECT_EQ(faults[size_t(r)], "") << "reader " << r;
    // Guards against an empty success: if every reader had been refused from the start, the loop
    // above would find no fault although nothing had been read.
    EXPECT_GT(std::accumulate(reads.begin(), reads.end(), 0), 0);
}
