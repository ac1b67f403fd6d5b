// Sets opened from a byte source (the bytes of a host, in memory here): the
// same files, checks and values as on disk, with every read's ranges asked for
// in one call of the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "result/item_reads.h"
#include "result/result_file.h"
#include "result/series_reads.h"
#include "result/tests/binary_builder.h"
#include "support/kest_exception.h"

using namespace nexolt;
using namespace nexolt::testing;

namespace {

class memorySource : public ByteSource {
public:
    std::map<std::string, std::vector<uint8_t>> files;
    mutable std::mutex mutex;
    mutable std::vector<std::pair<std::string, size_t>> reads;  // file and ranges of each call

    std::optional<sourceObject> probe(const std::string& name) const override {
        const auto it = files.find(name);
        if (it == files.end()) return std::nullopt;
        return sourceObject{int64_t(it->second.size()), 0, "etag-" + name};
    }
    void read(const std::string& name, std::span<const byteRange> ranges) const override {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            reads.emplace_back(name, ranges.size());
        }
        const std::vector<uint8_t>& bytes = files.at(name);
        for (const byteRange& r : ranges) {
            if (r.offset + int64_t(r.n) > int64_t(bytes.size()))  // the host's own check: the object got shorter
                throw KestException("Could not read file '" + name + "': shorter now", errorKind::damagedFile);
            std::memcpy(r.dst, bytes.data() + r.offset, r.n);
        }
    }
};

// A set of files of 10, 10 and 4 timesteps, on disk and in a source under "mem/".
struct twoPlaces {
    tempDir dir;
    std::shared_ptr<memorySource> source = std::make_shared<memorySource>();
    std::string base;
    explicit twoPlaces(const std::vector<testFile>& parts) {
        const char* names[] = {"run.emb", "run^1.emb", "run^2.emb"};
        for (size_t k = 0; k < parts.size(); ++k) {
            const std::vector<uint8_t> bytes = parts[k].bytes();
            const std::string onDisk = dir.write(names[k], bytes);
            if (k == 0) base = onDisk;
            source->files["mem/" + std::string(names[k])] = bytes;
        }
    }
};

}  // namespace

TEST(SourceSets, ReadsAndSeriesAsOnDisk) {
    const testFile grid = gridFile(8, {{"e2", 4}});
    twoPlaces p({setPart(grid, 0, 10, 4), setPart(grid, 10, 10, 4), setPart(grid, 20, 4, 4)});
    const nxResultFile local(p.base);
    const nxResultFile remote(p.source, "mem/run.emb", openMode::strict, 1);
    EXPECT_EQ(remote.fileName, "mem/run.emb");
    EXPECT_EQ(remote.totalTimesteps(), 24);
    int32_t t = 23;
    EXPECT_EQ(remote.timestepFile(t), "mem/run^2.emb");
    EXPECT_EQ(t, 3);

    std::vector<double> a(4), b(4);
    for (int32_t step : {0, 9, 10, 23}) {
        readItemData(remote, 0, step, a.data(), "test");
        readItemData(local, 0, step, b.data(), "test");
        EXPECT_EQ(a, b) << step;
        EXPECT_EQ(a[2], countingValue(step, 2));
    }
    p.source->reads.clear();
    std::vector<double> series(24), expected(24);
    readTimeSeries(remote, 0, 0, 0, 0, 24, series.data(), "test");
    readTimeSeries(local, 0, 0, 0, 0, 24, expected.data(), "test");
    EXPECT_EQ(series, expected);
    EXPECT_EQ(series[17], countingValue(17, 0));
    // one call per file, with every timestep's range in it (the files at once, so in any order)
    const std::vector<std::pair<std::string, size_t>> calls{
        {"mem/run.emb", 10}, {"mem/run^1.emb", 10}, {"mem/run^2.emb", 4}};
    std::sort(p.source->reads.begin(), p.source->reads.end());
    EXPECT_EQ(p.source->reads, calls);
}

TEST(SourceSets, ContinuationChecksAsOnDisk) {
    // A third file with another item table ends the set, with the warning a local set gives.
    const testFile grid = gridFile(8, {{"e2", 4}});
    const testFile other = gridFile(8, {{"x2", 4}});
    twoPlaces p({setPart(grid, 0, 10, 4), setPart(grid, 10, 10, 4), setPart(other, 20, 4, 4)});
    const nxResultFile local(p.base);
    const nxResultFile remote(p.source, "mem/run.emb", openMode::lenient, 1);
    EXPECT_EQ(remote.totalTimesteps(), 20);
    std::string expected = local.warnings();
    const std::string folder = p.base.substr(0, p.base.size() - std::string("run.emb").size());
    for (size_t at; (at = expected.find(folder)) != std::string::npos;) expected.replace(at, folder.size(), "mem/");
    EXPECT_EQ(remote.warnings(), expected);
    EXPECT_NE(expected.find("another item table"), std::string::npos) << expected;
    EXPECT_THROW(nxResultFile(p.source, "mem/run.emb", openMode::strict, 1), KestException);
}

TEST(SourceSets, MissingAndShortenedFiles) {
    const testFile grid = gridFile(8, {{"e2", 4}});
    twoPlaces p({setPart(grid, 0, 10, 4)});
    const nxResultFile none(p.source, "mem/none.emb", openMode::lenient, 1);
    EXPECT_EQ(none.fileFmt, fileFmtEnum::UNDETERMINED);

    const nxResultFile f(p.source, "mem/run.emb", openMode::lenient, 1);
    std::vector<uint8_t>& bytes = p.source->files["mem/run.emb"];
    bytes.resize(bytes.size() - 20);  // the last record lost its end on the server
    std::vector<double> out(4);
    readItemData(f, 0, 0, out.data(), "test");
    EXPECT_EQ(messageOf([&] { readItemData(f, 0, 9, out.data(), "test"); }),
              "Could not read file 'mem/run.emb': shorter now");
    // The library itself never asks for bytes beyond the size the source gave.
    const std::optional<InputFile> in = InputFile::openIfExists(p.source, "mem/run.emb");
    ASSERT_TRUE(in);
    std::vector<uint8_t> buffer(16);
    const byteRange past{int64_t(bytes.size()) - 6, 16, buffer.data()};
    EXPECT_EQ(messageOf([&] { in->readRanges(std::span<const byteRange>(&past, 1)); }),
              "Unexpected end of file 'mem/run.emb': 16 bytes needed at byte " + std::to_string(bytes.size() - 6) +
                  ", 6 available.");
}
