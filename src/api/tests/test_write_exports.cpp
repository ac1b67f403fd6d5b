// Writing through the C functions, as the Python host calls them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/tests/abi_helpers.h"
#include "mesh/tests/mesh_fixtures.h"
#include "pyNexolt.h"
#include "result/tests/writer_fixtures.h"

using namespace nexolt::writertest;

namespace {

using nexolt::abitest::lastError;

// The arrays of one mesh and its layers, in the form writeNXFile takes.
struct HostMesh {
    // Value-initialised, so a fixture sets just the fields it cares about; gridHost, for instance,
    // leaves projection alone.
    headerInit h{};
    std::vector<double> x, y, vx, vy, dz, bathy;
    std::vector<int32_t> codes, counts, nodes, lengths;
    std::string names;
    // The standard does not promise that data() of an empty vector is null, so an empty array is
    // turned into an explicit NULL, which the C functions take as "not given". tempHost leaves
    // codes empty and gridHost leaves vx and vy empty to use this.
    const double* vxp() const { return vx.empty() ? nullptr : vx.data(); }
    const double* vyp() const { return vy.empty() ? nullptr : vy.data(); }
    const int32_t* codep() const { return codes.empty() ? nullptr : codes.data(); }

    // Returns the handle of the new file, or NULL when the library refuses it; the caller releases
    // it with delNxResultFileWrapper. No array lengths cross the C boundary, so the counts in h
    // must agree with the vectors: nNodes for x, y and codes, nElems for counts and bathy,
    // nElemFaces for nodes, nLayers for dz and nItems for lengths.
    void* write(const std::string& file, const char* projection = nullptr) const {
        if (projection)
            return writeNXFileProj(&h, file.c_str(), x.data(), y.data(), vxp(), vyp(), codep(), counts.data(),
                                   nodes.data(), dz.data(), bathy.data(), lengths.data(), names.c_str(), projection);
        return writeNXFile(&h, file.c_str(), x.data(), y.data(), vxp(), vyp(), codep(), counts.data(), nodes.data(),
                           dz.data(), bathy.data(), lengths.data(), names.c_str());
    }
};

// The 'temp' example: one 10 m x 10.5 m quadrilateral, 2 layers reaching 4 m, item 'temp' of 100 values.
HostMesh tempHost() {
    HostMesh m;
    m.h.nElems = 1;
    m.h.nNodes = 4;
    m.h.nLayers = 2;
    // 2012-06-01 00:00:00, the start that TextFormatsFromTheHost expects in the text files.
    m.h.startTime = 1338508800;
    m.h.timestep = 3600;
    m.h.nItems = 1;
    // The length of the node list, that is the sum of counts, here one element with 4 nodes.
    m.h.nElemFaces = 4;
    m.h.nTimesteps = 7;         // not looked at
    m.h.projection = "LONLAT";  // not looked at
    m.x = {0, 10, 10, 0};
    m.y = {0, 0, 10.5, 10.5};
    // The centre of the rectangle: 10 / 2 and 10.5 / 2.
    m.vx = {5};
    m.vy = {5.25};
    m.counts = {4};
    m.nodes = {0, 1, 2, 3};
    // 1.5 + 2.5 = 4 equals the bottom depth below, so the single element has water in both layers
    // and the mesh has 2 cells.
    m.dz = {1.5, 2.5};
    m.bathy = {4};
    // An item's length need not follow the mesh: 100 values on a mesh of 2 cells.
    m.lengths = {100};
    m.names = "temp";
    return m;
}

// A jittered grid of quadrilaterals and triangles with a sloping bottom over 3 layers.
HostMesh gridHost(int nItems) {
    // Nodes, codes and connectivity are taken from the generated mesh. vx and vy stay empty, so
    // the library derives the Voronoi points itself; lengths and names are left for the caller to
    // fill in.
    nexolt::nxMesh g = nexolt::fixtures::generatedMesh(6, 4, 0.2, 7, true);
    HostMesh m;
    m.x = g.nodeX;
    m.y = g.nodeY;
    m.codes = g.nodeCode;
    m.counts = g.elemNodeCount;
    m.nodes = g.elem2node;
    m.h.nNodes = g.nNodes;
    m.h.nElems = g.nElems;
    m.h.nElemFaces = int32_t(g.elem2node.size());
    m.h.nLayers = 3;
    m.h.startTime = 1400000000;
    m.h.timestep = 600;
    m.h.topDepth = 0;
    m.dz = {4, 2, 1};
    // Depths run from 1.5 to just under 6.5, within the 4 + 2 + 1 = 7 of the layers, so elements
    // differ in how many layers they reach. The product with 5.0 comes first, which keeps the
    // division out of integer arithmetic.
    for (int32_t e = 0; e < g.nElems; ++e) m.bathy.push_back(1.5 + 5.0 * e / g.nElems);
    m.h.nItems = nItems;
    return m;
}

// readItemData is given no buffer size, so n must cover the item's length. The -99 fill makes an
// entry the call did not write show up in the caller's comparison, and the non-fatal check lets
// the vector be returned even when the read fails.
std::vector<double> readItem(void* h, int32_t item, int32_t t, size_t n) {
    std::vector<double> out(n, -99);
    EXPECT_EQ(readItemData(h, item, t, out.data()), 0) << lastError();
    return out;
}

// Binary files hold 4-byte floats, so a value read back equals the written double rounded to
// float: 0.1 returns as about 0.1000000015. Expected values go through the same rounding, which
// allows exact comparison.
std::vector<double> asFloats(std::vector<double> v) {
    for (double& x : v) x = double(float(x));
    return v;
}

}  // namespace

TEST(WriteExports, TempExampleBytesAndRoundTrip) {
    TempDir dir;
    const std::string name = dir.file("run.emb");
    HostMesh m = tempHost();
    void* h = m.write(name);
    ASSERT_NE(h, nullptr) << lastError();
    headerInit* rec = getHeaderInit(h);
    // The record describes the file being written, not the one passed in: 0 steps instead of the 7
    // given, and UTM32 instead of LONLAT because writeNXFile takes no projection argument.
    EXPECT_EQ(rec->nTimesteps, 0);
    EXPECT_STREQ(rec->projection, "UTM32");
    EXPECT_EQ(rec->nCells, 2);
    delHeaderInit(rec);

    // Two distinct records, one small and rising from 0 to 9.9, the other negative and running
    // from -100000 to -1000, so swapped or repeated records cannot match.
    std::vector<double> r0(100), r1(100);
    for (int i = 0; i < 100; ++i) {
        r0[size_t(i)] = 0.1 * i;
        r1[size_t(i)] = -1e5 / (i + 1);
    }
    EXPECT_EQ(writeNXData(h, r0.data(), 100), 0);
    EXPECT_EQ(writeNXData(h, r1.data(), 100), 0);
    writeNXDataClose(h);
    EXPECT_EQ(lastError(), "");
    delNxResultFileWrapper(h);

    // Documented header (codes 99 from the NULL code array), count word 2, records at 369 + 400 t.
    Bytes want = tempExampleHeader({99, 99, 99, 99});
    // The template's count is 0, and 2 fits in the low byte of the little-endian word, so one byte
    // is enough. With both records the file is 369 + 2 * 400 = 1169 bytes long.
    want.b[44] = 2;
    for (double v : r0) want.f32(float(v));
    for (double v : r1) want.f32(float(v));
    EXPECT_EQ(fileBytes(name), want.b);

    void* r = nxResultFileWrapper(name.c_str());
    ASSERT_NE(r, nullptr) << lastError();
    EXPECT_EQ(totalTimesteps(r), 2);
    EXPECT_STREQ(itemName(r, 0), "temp");
    EXPECT_EQ(readItem(r, 0, 0, 100), asFloats(r0));
    EXPECT_EQ(readItem(r, 0, 1, 100), asFloats(r1));
    delNxResultFileWrapper(r);
}

TEST(WriteExports, ItemNamesAndDefaults) {
    TempDir dir;
    // Three items are declared in each case. Names are split at ';', an empty piece stays an empty
    // name, missing ones become itm_ plus the item's index, and surplus ones are dropped. An empty
    // string counts as one empty piece, so item 0 gets "" and not itm_0.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"salt;temp", {"salt", "temp", "itm_2"}},
        {"a;;b", {"a", "", "b"}},
        {"", {"", "itm_1", "itm_2"}},
        {"a;b;c;d", {"a", "b", "c"}},
    };
    for (const auto& [names, want] : cases) {
        HostMesh m = tempHost();
        m.h.nItems = 3;
        m.lengths = {1, 2, 3};
        m.names = names;
        void* h = m.write(dir.file("names.emb"));
        ASSERT_NE(h, nullptr) << lastError();
        // Names are checked on the writing handle and again after reopening, which shows that the
        // defaults are stored in the file and not made up by the reader.
        for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(itemName(h, i), want[size_t(i)]) << names;
        delNxResultFileWrapper(h);
        void* r = nxResultFileWrapper(dir.file("names.emb").c_str());
        for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(itemName(r, i), want[size_t(i)]) << names;
        delNxResultFileWrapper(r);
    }
}

TEST(WriteExports, NullArgumentsAndHandles) {
    HostMesh m = tempHost();
    const double v[1] = {1};
    // Each case makes its call, checks the failure value (NULL from the creating functions, -1
    // from the others) and gives the message expected afterwards. The NULL Voronoi and code arrays
    // in these calls are not what is reported, since those arrays are optional.
    const struct {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[&] {
             EXPECT_EQ(writeNXFile(nullptr, "x.emb", m.x.data(), m.y.data(), nullptr, nullptr, nullptr, m.counts.data(),
                                   m.nodes.data(), m.dz.data(), m.bathy.data(), m.lengths.data(), "t"),
                       nullptr);
         },
         "writeNXFile: the header record is NULL."},
        {[&] {
             EXPECT_EQ(writeNXFile(&m.h, nullptr, m.x.data(), m.y.data(), nullptr, nullptr, nullptr, m.counts.data(),
                                   m.nodes.data(), m.dz.data(), m.bathy.data(), m.lengths.data(), "t"),
                       nullptr);
         },
         "writeNXFile: the file name is NULL."},
        {[&] {
             // The folder does not exist, so getting the message about the x array, and not one
             // about the folder, shows that arguments are checked before the file system is used.
             EXPECT_EQ(writeNXFileProj(&m.h, "/nonexistent-x/x.emb", nullptr, m.y.data(), nullptr, nullptr, nullptr,
                                       m.counts.data(), m.nodes.data(), m.dz.data(), m.bathy.data(), m.lengths.data(),
                                       "t", nullptr),
                       nullptr);
         },
         "writeNXFileProj: the node x array is NULL."},
        {[&] {
             EXPECT_EQ(
                 writeNXFile(&m.h, "/nonexistent-x/x.emb", m.x.data(), m.y.data(), nullptr, nullptr, nullptr,
                             m.counts.data(), m.nodes.data(), m.dz.data(), m.bathy.data(), m.lengths.data(), nullptr),
                 nullptr);
         },
         "writeNXFile: the item names are NULL."},
        {[&] { EXPECT_EQ(writeNXData(nullptr, v, 1), -1); }, "writeNXData: the handle is NULL."},
        {[&] { EXPECT_EQ(writeNXDataClose(nullptr), -1); }, "writeNXDataClose: the handle is NULL."},
        {[&] { EXPECT_EQ(setMaxTimestepsPerFile(nullptr, 2), -1); }, "setMaxTimestepsPerFile: the handle is NULL."},
    };
    for (const auto& c : cases) {
        c.call();
        // The message has to be read right after its call, since it belongs to the latest call
        // into the library.
        EXPECT_EQ(lastError(), c.message);
    }

    TempDir dir;
    void* h = m.write(dir.file("run.emb"));
    ASSERT_NE(h, nullptr) << lastError();
    // This needs a real handle, because a NULL one is reported with its own message instead of the
    // one for the value array.
    EXPECT_EQ(writeNXData(h, nullptr, 100), -1);
    EXPECT_EQ(lastError(), "writeNXData: the value array is NULL.");
    delNxResultFileWrapper(h);
}

TEST(WriteExports, ContinuationSetThroughSmallRecordLimit) {
    TempDir dir;
    const std::string base = dir.file("run.emb");
    HostMesh m = gridHost(2);
    m.lengths = {-1, 4};
    m.names = "salt;flux";
    void* probe = m.write(dir.file("probe.emb"));  // learn nCells from a first file
    EXPECT_EQ(probe, nullptr);                     // a negative length is refused
    m.lengths[0] = 1;
    probe = m.write(dir.file("probe.emb"));
    ASSERT_NE(probe, nullptr) << lastError();
    headerInit* rec = getHeaderInit(probe);
    const int32_t nCells = rec->nCells;
    delHeaderInit(rec);
    delNxResultFileWrapper(probe);
    // salt gets one value per cell and flux a fixed 4. The cell count depends on which layers each
    // element reaches, so it is taken from the probe file and not worked out here.
    m.lengths = {nCells, 4};

    void* h = m.write(base);
    ASSERT_NE(h, nullptr) << lastError();
    // A limit of 0 is refused with -1 and a message; an accepted limit is returned as the one in
    // effect.
    EXPECT_EQ(setMaxTimestepsPerFile(h, 0), -1);
    EXPECT_NE(lastError(), "");
    EXPECT_EQ(setMaxTimestepsPerFile(h, 2), 2);
    // Values encode step, item and position, so a misplaced one is noticed: step 3, cell 2 of salt
    // is 3002.25, and step 3, entry 1 of flux is -3.1.
    auto record = [&](int t) {
        std::vector<double> a(static_cast<size_t>(nCells)), b(4);
        for (int32_t c = 0; c < nCells; ++c) a[size_t(c)] = t * 1000 + c + 0.25;
        for (int k = 0; k < 4; ++k) b[size_t(k)] = -t - 0.1 * k;
        return std::pair{a, b};
    };
    // One record takes one call per item, in item order. Five records at 2 per file fill the base
    // file and run^1.emb and leave one for run^2.emb.
    for (int t = 0; t < 5; ++t) {
        auto [a, b] = record(t);
        ASSERT_EQ(writeNXData(h, a.data(), nCells), 0) << lastError();
        ASSERT_EQ(writeNXData(h, b.data(), 4), 0) << lastError();
    }
    writeNXDataClose(h);
    delNxResultFileWrapper(h);

    const std::string files[] = {base, dir.file("run^1.emb"), dir.file("run^2.emb")};
    EXPECT_FALSE(fs::exists(dir.file("run^3.emb")));
    for (int k = 0; k < 3; ++k) {
        void* f = nxResultFileWrapper(files[k].c_str());
        ASSERT_NE(f, nullptr) << lastError();
        headerInit* r = getHeaderInit(f);
        EXPECT_EQ(r->nTimesteps, k < 2 ? 2 : 1) << files[k];
        // Each full file covers 2 steps of 600 s, so the start moves on by 1200 s per file;
        // run^2.emb starts at 1400002400.
        EXPECT_EQ(r->startTime, 1400000000 + 1200 * k) << files[k];
        delHeaderInit(r);
        delNxResultFileWrapper(f);
    }
    void* r = nxResultFileWrapper(base.c_str());
    // Opened through its base name, the set reads as one series of 5 steps, although the header
    // record of the base file alone counts 2.
    EXPECT_EQ(totalTimesteps(r), 5);
    for (int t = 0; t < 5; ++t) {
        auto [a, b] = record(t);
        EXPECT_EQ(readItem(r, 0, t, size_t(nCells)), asFloats(a)) << t;
        EXPECT_EQ(readItem(r, 1, t, 4), asFloats(b)) << t;
    }
    // A handle opened for reading has no writer to limit.
    EXPECT_EQ(setMaxTimestepsPerFile(r, 1), -1);
    EXPECT_EQ(lastError(), "setMaxTimestepsPerFile: the handle is not a binary result file being written.");
    delNxResultFileWrapper(r);

    // A new, shorter set under the same name leaves none of the old continuations behind.
    h = m.write(base);
    ASSERT_NE(h, nullptr) << lastError();
    // The old continuations are gone as soon as the new base file is created, before any record is
    // written. Left in place, they would be read as further steps of the new set.
    EXPECT_FALSE(fs::exists(files[1]));
    EXPECT_FALSE(fs::exists(files[2]));
    auto [a, b] = record(9);
    writeNXData(h, a.data(), nCells);
    writeNXData(h, b.data(), 4);
    writeNXDataClose(h);
    delNxResultFileWrapper(h);
    r = nxResultFileWrapper(base.c_str());
    EXPECT_EQ(totalTimesteps(r), 1);
    delNxResultFileWrapper(r);
}

TEST(WriteExports, NextFileOfASetStartsWithItsFirstRecord) {
    // Per file 2 records of one 'temp' item; each count of records gives its files.
    struct Case {
        int32_t records;
        std::vector<int32_t> perFile;  // records in run.emb, run^1.emb, ...
    };
    // The cases with 2, 4 and 6 records end exactly on a full file. They expect no empty file
    // after it, as a continuation is created when its first record arrives and not when the
    // previous file fills up.
    const Case cases[] = {{0, {0}}, {1, {1}}, {2, {2}}, {3, {2, 1}}, {4, {2, 2}}, {6, {2, 2, 2}}};
    const HostMesh m = tempHost();
    const std::vector<double> values(100, 1.5);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.records) + " records");
        // A fresh folder per case, so continuations of one case cannot affect the existence checks
        // of the next.
        TempDir dir;
        const std::string base = dir.file("run.emb");
        void* h = m.write(base);
        ASSERT_NE(h, nullptr) << lastError();
        ASSERT_EQ(setMaxTimestepsPerFile(h, 2), 2);
        for (int32_t t = 0; t < c.records; ++t) ASSERT_EQ(writeNXData(h, values.data(), 100), 0) << lastError();
        EXPECT_EQ(writeNXDataClose(h), 0) << lastError();
        delNxResultFileWrapper(h);
        for (size_t k = 0; k < c.perFile.size(); ++k) {
            const std::string name = k == 0 ? base : dir.file("run^" + std::to_string(k) + ".emb");
            void* f = nxResultFileWrapper(name.c_str());
            ASSERT_NE(f, nullptr) << lastError();
            headerInit* r = getHeaderInit(f);
            EXPECT_EQ(r->nTimesteps, c.perFile[k]) << name;
            delHeaderInit(r);
            delNxResultFileWrapper(f);
        }
        // The first index past the expected files: 4 records give run.emb and run^1.emb, so
        // run^2.emb must be absent.
        EXPECT_FALSE(fs::exists(dir.file("run^" + std::to_string(c.perFile.size()) + ".emb")));
        void* r = nxResultFileWrapper(base.c_str());
        EXPECT_EQ(totalTimesteps(r), c.records);
        delNxResultFileWrapper(r);
    }
}

TEST(WriteExports, HostWritesOnTheMeshOfAFileItRead) {
    TempDir dir;
    for (const char* projection : {"UTM32", "LONLAT"}) {
        HostMesh m = gridHost(1);
        if (std::string(projection) == "LONLAT")
            for (size_t i = 0; i < m.x.size(); ++i) {
                // Scales the grid into plausible degrees, near 8 east and 54 north, before the
                // file is written as LONLAT.
                m.x[i] = 8 + 0.01 * m.x[i];
                m.y[i] = 54 + 0.01 * m.y[i];
            }
        m.lengths = {3};
        m.names = "a";
        void* w = m.write(dir.file("first.emb"), projection);
        ASSERT_NE(w, nullptr) << lastError();
        writeNXDataClose(w);
        delNxResultFileWrapper(w);

        // Read it back as a host does, then write a new file from what it handed out.
        void* r = nxResultFileWrapper(dir.file("first.emb").c_str());
        ASSERT_NE(r, nullptr) << lastError();
        headerInit* rec = getHeaderInit(r);
        EXPECT_STREQ(rec->projection, projection);
        const size_t nE = size_t(rec->nElems), nN = size_t(rec->nNodes), nL = size_t(rec->nLayers);
        HostMesh n;
        // Takes over the counts, times and projection as handed out; nItems is replaced below. rec
        // is released last, because its counts and projection are still used for the second file
        // and the comparisons.
        n.h = *rec;
        // popHeader receives bare pointers without sizes, so each array must first be sized from
        // the header record.
        n.x.resize(nN), n.y.resize(nN), n.codes.resize(nN), n.vx.resize(nE), n.vy.resize(nE);
        n.counts.resize(nE), n.nodes.resize(size_t(rec->nElemFaces)), n.dz.resize(nL), n.bathy.resize(nE);
        std::vector<double> cx(nE), cy(nE), depth(nL), area(nE);
        std::vector<int32_t> lengths(2), enol(nE), bottom(nE), first(nE);  // room for the second file's items
        popHeader(r, cx.data(), cy.data(), n.x.data(), n.y.data(), n.codes.data(), n.vx.data(), n.vy.data(),
                  n.counts.data(), n.nodes.data(), depth.data(), n.dz.data(), lengths.data(), n.bathy.data(),
                  enol.data(), bottom.data(), first.data(), area.data());
        ASSERT_EQ(lastError(), "");
        n.h.nItems = 2;
        // temp gets one value per cell, level a single value for the whole step.
        n.lengths = {rec->nCells, 1};
        n.names = "temp;level";
        void* w2 = n.write(dir.file("second.emb"), rec->projection);
        ASSERT_NE(w2, nullptr) << lastError();
        std::vector<double> values(size_t(rec->nCells));
        for (size_t c = 0; c < values.size(); ++c) values[c] = 10 + 0.001 * double(c);
        const double level = 0.3;
        writeNXData(w2, values.data(), rec->nCells);
        writeNXData(w2, &level, 1);
        writeNXDataClose(w2);
        delNxResultFileWrapper(w2);

        void* r2 = nxResultFileWrapper(dir.file("second.emb").c_str());
        ASSERT_NE(r2, nullptr) << lastError();
        headerInit* rec2 = getHeaderInit(r2);
        EXPECT_STREQ(rec2->projection, projection);
        // Cells, faces and boundaries are not among the arrays passed to write, so equal counts
        // show that the library derives the same mesh again from what it handed out.
        EXPECT_EQ(rec2->nCells, rec->nCells);
        EXPECT_EQ(rec2->nFaces, rec->nFaces);
        EXPECT_EQ(rec2->nBnds, rec->nBnds);
        std::vector<double> x2(nN), y2(nN), vx2(nE), vy2(nE), bathy2(nE), area2(nE);
        std::vector<int32_t> codes2(nN), enol2(nE);
        // cx, cy, depth, lengths, bottom, first and the counts, nodes and dz of n are reused as
        // scratch here and lose their first contents. The arrays compared below have separate
        // copies for the second file.
        popHeader(r2, cx.data(), cy.data(), x2.data(), y2.data(), codes2.data(), vx2.data(), vy2.data(),
                  n.counts.data(), n.nodes.data(), depth.data(), n.dz.data(), lengths.data(), bathy2.data(),
                  enol2.data(), bottom.data(), first.data(), area2.data());
        // Exact comparison is intended: these values have already been through one file, and a
        // second trip must not change them.
        EXPECT_EQ(x2, n.x);
        EXPECT_EQ(y2, n.y);
        EXPECT_EQ(codes2, n.codes);
        // gridHost gave no Voronoi points, so the first file holds derived ones. Here they were
        // passed in explicitly and must come back unchanged.
        EXPECT_EQ(vx2, n.vx);
        EXPECT_EQ(vy2, n.vy);
        EXPECT_EQ(bathy2, n.bathy);
        EXPECT_EQ(enol2, enol);
        EXPECT_EQ(area2, area);
        EXPECT_EQ(readItem(r2, 0, 0, values.size()), asFloats(values));
        EXPECT_EQ(readItem(r2, 1, 0, 1), asFloats({level}));
        delHeaderInit(rec2);
        delNxResultFileWrapper(r2);
        delHeaderInit(rec);
        delNxResultFileWrapper(r);
    }
}

TEST(WriteExports, OldFilesAndCreationFailures) {
    TempDir dir;
    HostMesh m = tempHost();
    // An existing file of the name is replaced; nothing of it is read.
    const std::string run = dir.file("run.emb");
    // The temporary stream closes at the end of the statement, so the old text is on disk before
    // the library replaces the file.
    std::ofstream(run) << "not a result file";
    void* h = m.write(run);
    ASSERT_NE(h, nullptr) << lastError();
    writeNXDataClose(h);
    delNxResultFileWrapper(h);
    // With no record written, the file is the bare header with its count still 0.
    EXPECT_EQ(fileBytes(run), tempExampleHeader({99, 99, 99, 99}).b);

    const std::string xyz = dir.file("run.xyz");
    std::ofstream(xyz) << "x";
    // The format comes from the file extension, and an unknown one is refused before the existing
    // file is replaced.
    EXPECT_EQ(m.write(xyz), nullptr);
    EXPECT_EQ(lastError(), "str2fileFmtEnum: invalid format definition (XYZ).");
    EXPECT_EQ(fileText(xyz), "x");  // refused before anything is touched

    // Refusals that must leave no file behind: no items, formats that are known but cannot be
    // written through this path, and a missing folder. In the last case the folder in the message
    // ends at the final backslash, so a backslash separates folders just as a slash does.
    const struct {
        std::string file;
        int32_t nItems;
        std::string message;
    } cases[] = {
        {dir.file("none.emb"), 0, "nxResultFile::writeHeader: itemNameVec is empty."},
        {dir.file("run.text0d"), 1, "nxResultFile::writeHeader undefined format."},
        {dir.file("run.mesh"), 1, "nxResultFile::writeHeader undefined format."},
        {dir.file("missing/run.emb"), 1, "No such folder: '" + dir.file("missing") + "'"},
        {dir.file("C:\\missing\\run.emb"), 1, "No such folder: '" + dir.file("C:\\missing") + "'"},
    };
    for (const auto& c : cases) {
        HostMesh k = tempHost();
        k.h.nItems = c.nItems;
        EXPECT_EQ(k.write(c.file), nullptr) << c.file;
        EXPECT_EQ(lastError(), c.message);
        EXPECT_FALSE(fs::exists(c.file)) << c.file;
    }

    // A name that cannot be replaced (a folder with contents) is reported, and left alone.
    const std::string locked = dir.file("locked.emb");
    // The inner folder matters: an empty directory could simply be removed to make way for the
    // file, one with contents cannot.
    fs::create_directories(fs::path(locked) / "inside");
    EXPECT_EQ(m.write(locked), nullptr);
    EXPECT_EQ(lastError(), "Could not create file '" + locked + "': Is a directory");
    EXPECT_TRUE(fs::exists(fs::path(locked) / "inside"));
}

TEST(WriteExports, TextFormatsFromTheHost) {
    TempDir dir;
    HostMesh m = tempHost();
    m.h.nItems = 2;
    m.lengths = {1, 1};
    m.names = "a;b";
    void* h = m.write(dir.file("run.emt"));
    ASSERT_NE(h, nullptr) << lastError();
    // The second value shows the rounding of the text format: 0.000123456 is printed with four
    // significant digits as 0.0001235.
    const double v[2] = {1.5, 0.000123456};
    // Each call becomes one line of the EMT file, the first for item 0 and the second for item 1
    // of step 0. Two values are accepted although the declared length is 1, and the step count in
    // the header stays 0.
    writeNXData(h, v, 2);
    writeNXData(h, v, 1);
    writeNXDataClose(h);
    EXPECT_EQ(lastError(), "");
    delNxResultFileWrapper(h);
    EXPECT_EQ(fileText(dir.file("run.emt")),
              "ModelType: water\nStartDT: 2012-06-01 00:00:00\nTimestep: 3600\nNo. timesteps: 0\n"
              "No. items: 2\nItem names: a,b\nNo. Layers: 2\nData: \n"
              "t=00000,i=00\t1.5\t0.0001235\t\nt=00000,i=01\t1.5\t\n");

    h = m.write(dir.file("run.emf"));
    ASSERT_NE(h, nullptr) << lastError();
    const double cells[3] = {1, 2, 3};
    // The refused call does not use up an item's turn: the next two calls still supply a and b of
    // the first step.
    EXPECT_EQ(writeNXData(h, cells, 3), -1);  // two cells only
    EXPECT_EQ(lastError(),
              "writeNXData: 3 values given, but the EMF file '" + dir.file("run.emf") + "' has only 2 cells.");
    writeNXData(h, cells, 2);
    // Item b gets {2, 3} after {1, 2} for item a. The EMF file has one row per cell and one column
    // per item, so cell 0 reads 1.00 and 2.00, and cell 1 reads 2.00 and 3.00.
    writeNXData(h, cells + 1, 2);
    writeNXDataClose(h);
    delNxResultFileWrapper(h);
    EXPECT_EQ(fileText(dir.file("run.emf")),
              "DateTime           CellNo           a           b\n"
              "2012-06-01 00:00:00     0        1.00        2.00\n"
              "2012-06-01 00:00:00     1        2.00        3.00\n");
}
