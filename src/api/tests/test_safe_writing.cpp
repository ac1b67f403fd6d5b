// A writer handle through the C functions, as a host uses one: reads on it never
// move it, and a continuation file that cannot be started is reported by the
// next call, with the records before it complete and counted. Every file is
// checked with byte reads of its own here, not with the library's reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "api/tests/host_fixtures.h"
#include "pyNexolt.h"

using namespace nexolt::hosttest;

namespace {

std::vector<uint8_t> bytesOf(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
T at(const std::vector<uint8_t>& b, size_t pos) {
    T v{};
    if (pos + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + pos, sizeof(T));
    return v;
}

std::string continuation(const std::string& base, int k) {
    return k == 0 ? base : base.substr(0, base.size() - 4) + "^" + std::to_string(k) + ".emb";
}

// Checks file k of a set written with `perFile` records per file against the
// values of storedValue: its count word (byte 44), its start time (byte 32),
// its size and every value behind its data offset (byte 28).
void expectFileHolds(const std::string& name, const GridMesh& g, int32_t firstRecord, int32_t records) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> b = bytesOf(name);
    ASSERT_GE(b.size(), 128u);
    EXPECT_EQ(at<int32_t>(b, 44), records);
    EXPECT_EQ(at<int64_t>(b, 32), g.h.startTime + int64_t(firstRecord) * 1800);
    const size_t offset = size_t(at<int32_t>(b, 28));
    size_t recordValues = 0;
    for (int32_t len : g.lengths) recordValues += size_t(len);
    ASSERT_EQ(b.size(), offset + 4 * recordValues * size_t(records));
    size_t pos = offset;
    int wrong = 0;
    for (int32_t t = firstRecord; t < firstRecord + records; ++t)
        for (int32_t item = 0; item < 3; ++item)
            for (int32_t k = 0; k < g.lengths[size_t(item)]; ++k, pos += 4)
                wrong += at<float>(b, pos) != float(storedValue(t, item, k));
    EXPECT_EQ(wrong, 0);
}

}  // namespace

TEST(SafeWriting, ReadsOnAWriterHandleNeverMoveIt) {
    TempDir dir("safewriting");
    const GridMesh g(3, 2);
    const std::string name = dir.file("run.emb");
    handlePtr h(g.write(name));
    ASSERT_TRUE(h) << lastError();
    ASSERT_EQ(setMaxTimestepsPerFile(h.get(), 2), 2);
    std::vector<double> level(size_t(g.h.nElems)), series(16);
    // Every read either answers right or fails with a message; none moves the writer.
    auto readPartWay = [&](int32_t complete) {
        SCOPED_TRACE(std::to_string(complete) + " complete records");
        const int32_t total = totalTimesteps(h.get());
        EXPECT_TRUE(total == complete || (total == -1 && !lastError().empty())) << total;
        for (int32_t r : {0, complete / 2, complete - 1}) {
            if (readItemData(h.get(), 1, r, level.data()) == 0) {
                EXPECT_EQ(level[2], storedValue(r, 1, 2)) << "record " << r;
            } else {
                EXPECT_FALSE(lastError().empty());
            }
        }
        readTimeseries(h.get(), 1, 2, 0, series.data(), 0, complete);  // records [0, complete)
        if (lastError().empty()) {
            for (int32_t r = 0; r < complete; ++r) EXPECT_EQ(series[size_t(r)], storedValue(r, 1, 2)) << r;
        }
    };
    for (int32_t t = 0; t < 7; ++t) {
        std::vector<double> values;
        for (int32_t item = 0; item < 3; ++item) {
            values.resize(size_t(g.lengths[size_t(item)]));
            for (int32_t k = 0; k < int32_t(values.size()); ++k) values[size_t(k)] = storedValue(t, item, k);
            ASSERT_EQ(writeNXData(h.get(), values.data(), int32_t(values.size())), 0) << t << ": " << lastError();
            if (item == 0) readPartWay(t);  // a record under way
        }
        readPartWay(t + 1);
    }
    ASSERT_EQ(writeNXDataClose(h.get()), 0) << lastError();
    h.reset();

    expectFileHolds(name, g, 0, 2);
    expectFileHolds(continuation(name, 1), g, 2, 2);
    expectFileHolds(continuation(name, 2), g, 4, 2);
    expectFileHolds(continuation(name, 3), g, 6, 1);
    EXPECT_FALSE(fs::exists(continuation(name, 4)));
}

TEST(SafeWriting, ContinuationStartsWithItsFirstRecordWhichReportsAFailureToStartIt) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const GridMesh g(3, 2);
    const std::string noSpace = "': No space left on device";
    const std::string isDir = "': Is a directory";
    struct Case {
        const char* what;
        std::function<void(const std::string& next)> block;  // makes the next file fail to start
        std::string reason;
        bool moreData;  // true: a data call follows the full file; false: the close does
    };
    const Case cases[] = {
        {"disk full, next data call", [](const std::string& next) { fs::create_symlink("/dev/full", next); },
         "Could not flush file '{next}" + noSpace, true},
        {"a folder in the way, next data call", [](const std::string& next) { fs::create_directory(next); },
         "Could not create file '{next}" + isDir, true},
        // A set that ends on a full file never needs the next one.
        {"disk full, close", [](const std::string& next) { fs::create_symlink("/dev/full", next); }, "", false},
        {"a folder in the way, close", [](const std::string& next) { fs::create_directory(next); }, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("safewriting");
        const std::string name = dir.file("run.emb"), next = continuation(name, 1);
        handlePtr h(g.write(name));
        ASSERT_TRUE(h) << lastError();
        ASSERT_EQ(setMaxTimestepsPerFile(h.get(), 2), 2);
        c.block(next);
        // The record that fills the base file is complete, and its call succeeds.
        ASSERT_TRUE(writeRecord(h.get(), g, 0));
        ASSERT_TRUE(writeRecord(h.get(), g, 1)) << lastError();
        if (c.moreData) {
            std::string reason = c.reason;
            reason.replace(reason.find("{next}"), 6, next);
            EXPECT_FALSE(writeRecord(h.get(), g, 2));
            EXPECT_EQ(lastError(), "The set '" + name + "' could not be continued in '" + next +
                                       "' after its 2 complete records: " + reason);
            EXPECT_FALSE(writeRecord(h.get(), g, 2));
            EXPECT_EQ(lastError(), "writeNXData: '" + name + "' is closed; no more data can be written.");
        }
        EXPECT_EQ(writeNXDataClose(h.get()), 0) << lastError();
        h.reset();
        expectFileHolds(name, g, 0, 2);
        EXPECT_FALSE(fs::exists(next + ".part"));
        EXPECT_TRUE(fs::is_symlink(next) || fs::is_directory(next)) << "what stood in the way is left alone";
    }
}

TEST(SafeWriting, RefusedCreateLeavesTheOldSetAndASuccessfulOneRemovesItsStaleFiles) {
    TempDir dir("safewriting");
    const std::string name = dir.file("run.emb");
    const std::vector<std::string> old = {name, continuation(name, 1), continuation(name, 2), continuation(name, 3)};
    auto writeOldSet = [&] {
        for (size_t k = 0; k < old.size(); ++k) std::ofstream(old[k]) << "old file " << k;
        std::ofstream(continuation(name, 4) + ".part") << "left by a writer that died";
    };
    writeOldSet();
    GridMesh bad(3, 2);
    bad.nodes[4] = bad.nodes[0];  // element 1 becomes element 0 again
    bad.nodes[5] = bad.nodes[1];
    bad.nodes[6] = bad.nodes[2];
    bad.nodes[7] = bad.nodes[3];
    EXPECT_EQ(bad.write(name), nullptr);
    EXPECT_EQ(lastError(), "buildMesh: elements 0 and 1 have the same nodes (0, 1, 5, 4).");
    for (size_t k = 0; k < old.size(); ++k) {
        std::ifstream in(old[k]);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "old file " + std::to_string(k));
    }

    const GridMesh g(3, 2);
    handlePtr h(g.write(name));
    ASSERT_TRUE(h) << lastError();
    for (size_t k = 1; k < old.size(); ++k) EXPECT_FALSE(fs::exists(old[k])) << old[k];
    EXPECT_FALSE(fs::exists(continuation(name, 4) + ".part"));
    ASSERT_TRUE(writeRecord(h.get(), g, 0));
    ASSERT_EQ(writeNXDataClose(h.get()), 0);
    h.reset();
    expectFileHolds(name, g, 0, 1);

    // A link under the name is replaced by the new file; what it points to stays.
    const std::string target = dir.file("elsewhere.emb"), link = dir.file("link.emb");
    std::ofstream(target) << "someone else's file";
    fs::create_symlink(target, link);
    handlePtr l(g.write(link));
    ASSERT_TRUE(l) << lastError();
    ASSERT_EQ(writeNXDataClose(l.get()), 0);
    EXPECT_FALSE(fs::is_symlink(link));
    expectFileHolds(link, g, 0, 0);
    std::ifstream in(target);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "someone else's file");
}
