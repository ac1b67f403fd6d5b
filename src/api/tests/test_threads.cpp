// Separate handles share nothing: eight threads at once, each writing, opening,
// reading and querying files of its own, get exactly what a serial run gets.
// One handle is safe to share: sixteen threads reading and querying one set
// through one handle get what a serial run gets too.
// Built with -DNEXOLT_TSAN=ON (make test-tsan) the same run shows that no two
// threads touch the same memory unguarded.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "api/tests/host_fixtures.h"
#include "pyNexolt.h"

using namespace nexolt::hosttest;

namespace {

constexpr int threads = 8;
constexpr int32_t records = 7;

struct Digest {
    std::vector<double> values;
    std::string errors;
    bool operator==(const Digest&) const = default;
};

GridMesh gridOf(int index) { return GridMesh(6 + index, 4, 100.0 * index, -50.0 * index); }

// Writes the set of job `index` (7 records, 3 per file); errors go to d.
void writeSetOf(int index, const std::string& name, Digest& d) {
    auto ok = [&](const char* what) {
        if (const char* e = nxLastError()) d.errors += std::string(what) + ": " + e + "\n";
    };
    const GridMesh g = gridOf(index);
    handlePtr w(g.write(name));
    ok("writeNXFile");
    if (!w) return;
    setMaxTimestepsPerFile(w.get(), 3);
    ok("setMaxTimestepsPerFile");
    for (int32_t t = 0; t < records; ++t) writeRecord(w.get(), g, t, index);
    ok("writeNXData");
    writeNXDataClose(w.get());
    ok("writeNXDataClose");
}

// Everything a host reads from the open set of job `index`, recorded as
// numbers. `rotation` shifts the order of the record reads, so that threads
// sharing a handle read different files of the set at the same moment.
Digest readAll(void* h, int index, int rotation = 0) {
    Digest d;
    auto ok = [&](const char* what) {
        if (const char* e = nxLastError()) d.errors += std::string(what) + ": " + e + "\n";
    };
    auto put = [&](const auto& values) { d.values.insert(d.values.end(), values.begin(), values.end()); };
    const GridMesh g = gridOf(index);
    headerInit* hdr = getHeaderInit(h);
    ok("getHeaderInit");
    const int32_t nElems = hdr->nElems, nNodes = hdr->nNodes, nCells = hdr->nCells;
    d.values.insert(d.values.end(), {double(nElems), double(nNodes), double(nCells), double(hdr->nFaces),
                                     double(hdr->nTimesteps), double(hdr->startTime)});
    delHeaderInit(hdr);
    d.values.push_back(totalTimesteps(h));
    ok("totalTimesteps");

    const size_t ne = static_cast<size_t>(nElems);
    std::vector<double> cx(ne), cy(ne), area(ne);
    std::vector<double> buf(10000);
    std::vector<int32_t> ibuf(10000);
    popHeader(h, cx.data(), cy.data(), buf.data(), buf.data(), ibuf.data(), buf.data(), buf.data(), ibuf.data(),
              ibuf.data(), buf.data(), buf.data(), ibuf.data(), buf.data(), ibuf.data(), ibuf.data(), ibuf.data(),
              area.data());
    ok("popHeader");
    put(cx), put(cy), put(area);

    for (int32_t k = 0; k < records; ++k)
        for (int32_t item = 0, t = (k + 2 * rotation) % records; item < 3; ++item) {
            std::vector<double> v(size_t(g.lengths[size_t(item)]));
            readItemData(h, item, t, v.data());
            put(v);
        }
    ok("readItemData");
    const int32_t elems[] = {0, 2, -1, 5};
    const int32_t n = readItemDataElems(h, 0, 4, elems, 4, buf.data());
    ok("readItemDataElems");
    d.values.insert(d.values.end(), buf.begin(), buf.begin() + std::max(n, 0));
    std::vector<double> series(records * 3);
    readTimeseries(h, 0, 3, 1, series.data(), 0, -1);
    ok("readTimeseries");
    put(series);
    readTimeSeriesProfile(h, 0, 2, series.data(), 1, records);
    ok("readTimeSeriesProfile");
    put(series);
    std::vector<double> layer(ne), profile(3);
    readLayer(h, 0, 5, 2, layer.data());
    ok("readLayer");
    put(layer);
    readProfile(h, 0, 6, 1, profile.data());
    ok("readProfile");
    put(profile);

    // Points over the mesh and around it.
    std::vector<double> px, py;
    for (int k = 0; k < 400; ++k) {
        px.push_back(100.0 * index - 1 + (k % 20) * (8.0 + index) / 19.0 * 1.2);
        py.push_back(-50.0 * index - 1 + (k / 20) * 6.0 / 19.0);
    }
    std::vector<int32_t> inside(px.size()), nearest(px.size());
    pointElemMany(h, int32_t(px.size()), px.data(), py.data(), inside.data());
    ok("pointElemMany");
    pointElemNearestMany(h, int32_t(px.size()), px.data(), py.data(), 1, nearest.data());
    ok("pointElemNearestMany");
    put(inside), put(nearest);
    d.values.push_back(pointElem(h, px[77], py[77]));
    d.values.push_back(pointElemNearest(h, px[3], py[3], 0));
    ok("pointElem");

    int32_t count = 0;
    int32_t* ring = circumferenceNodes(h, &count);
    ok("circumferenceNodes");
    if (ring) d.values.insert(d.values.end(), ring, ring + count);
    circumferenceNodesFree(h, ring);

    const double sx[] = {100.0 * index + 0.3, 100.0 * index + 5.6}, sy[] = {-50.0 * index + 0.2, -50.0 * index + 3.7};
    const int32_t pieces = sectionIntersecInit(h, 2, sx, sy);
    ok("sectionIntersecInit");
    d.values.push_back(pieces);
    if (pieces > 0) {
        std::vector<int32_t> se(static_cast<size_t>(pieces));
        std::vector<double> sd(static_cast<size_t>(pieces));
        handlePtr v(ise2VMesh(h, pieces, se.data(), sd.data()));
        ok("ise2VMesh");
        put(se), put(sd);
        if (v) {
            headerInit* vh = getHeaderInit(v.get());
            d.values.insert(d.values.end(), {double(vh->nElems), double(vh->nNodes)});
            delHeaderInit(vh);
        }
    }

    // The error channel is the calling thread's own.
    if (itemName(h, 99) != nullptr) d.errors += "itemName(99) answered\n";
    const char* e = nxLastError();
    d.errors += e && std::string(e) == "itemName: item 99 does not exist; the file has 3 items." ? "" : "no error\n";
    d.values.push_back(findItem(h, "level"));
    ok("findItem");
    return d;
}

// Everything a host would do with a file of its own: write it, open it, read it.
Digest workOn(int index, const std::string& name) {
    Digest d;
    writeSetOf(index, name, d);
    if (!d.errors.empty()) return d;
    handlePtr h(nxResultFileWrapper(name.c_str()));
    if (!h) return {{}, "nxResultFileWrapper: " + lastError()};
    return readAll(h.get(), index);
}

}  // namespace

TEST(Threads, EightThreadsWithTheirOwnHandlesMatchASerialRun) {
    TempDir dir("threads");
    std::vector<Digest> serial;
    for (int i = 0; i < threads; ++i) {
        serial.push_back(workOn(i, dir.file("serial-" + std::to_string(i) + ".emb")));
        ASSERT_EQ(serial.back().errors, "");
        ASSERT_GT(serial.back().values.size(), 1000u);
    }
    for (int round = 0; round < 3; ++round) {
        std::vector<Digest> parallel(threads);
        std::latch start(threads);
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i)
            pool.emplace_back([&, i] {
                std::string base = std::to_string(round);
                base += '-';
                base += std::to_string(i);
                const std::string name = dir.file(base + ".emb");
                start.arrive_and_wait();  // all eight at once
                parallel[size_t(i)] = workOn(i, name);
            });
        for (std::thread& t : pool) t.join();
        for (int i = 0; i < threads; ++i) {
            EXPECT_EQ(parallel[size_t(i)].errors, "") << "round " << round << ", thread " << i;
            EXPECT_TRUE(parallel[size_t(i)] == serial[size_t(i)]) << "round " << round << ", thread " << i;
        }
    }
}

TEST(Threads, SixteenThreadsOnOneHandleMatchASerialRun) {
    constexpr int sharing = 16, rotations = 4, index = 3;
    TempDir dir("one-handle");
    const std::string name = dir.file("run.emb");
    Digest written;
    writeSetOf(index, name, written);
    ASSERT_EQ(written.errors, "");
    std::vector<Digest> serial;
    {
        handlePtr h(nxResultFileWrapper(name.c_str()));
        ASSERT_TRUE(h) << lastError();
        for (int r = 0; r < rotations; ++r) {
            serial.push_back(readAll(h.get(), index, r));
            ASSERT_EQ(serial.back().errors, "");
        }
    }
    for (int round = 0; round < 3; ++round) {
        // A fresh handle each round: its caches are built by whichever thread comes first.
        handlePtr h(nxResultFileWrapper(name.c_str()));
        ASSERT_TRUE(h) << lastError();
        std::vector<Digest> parallel(sharing);
        std::latch start(sharing);
        std::vector<std::thread> pool;
        for (int i = 0; i < sharing; ++i)
            pool.emplace_back([&, i] {
                start.arrive_and_wait();
                parallel[size_t(i)] = readAll(h.get(), index, i % rotations);
            });
        for (std::thread& t : pool) t.join();
        for (int i = 0; i < sharing; ++i) {
            EXPECT_EQ(parallel[size_t(i)].errors, "") << "round " << round << ", thread " << i;
            EXPECT_TRUE(parallel[size_t(i)] == serial[size_t(i % rotations)]) << "round " << round << ", thread " << i;
        }
    }
}
