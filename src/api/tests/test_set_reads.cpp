// Opening and reading sets through the C ABI as hosts do: warnings and strict
// opening, failures to open that are not a missing file, and reads on a
// handle that is still writing its set.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "api/tests/host_fixtures.h"

using namespace nexolt::hosttest;

namespace {

// A set of 7 records, 3 per file (files of 3, 3 and 1), written by the library.
std::string writeSet(TempDir& dir, const GridMesh& g, const std::string& file = "run.emb") {
    // The steps here use EXPECT because ASSERT returns without a value and cannot stand in a
    // function that returns a string. A failed step marks the calling test as failed, and the name
    // still comes back.
    const std::string name = dir.file(file);
    handlePtr w(g.write(name));
    EXPECT_TRUE(w) << lastError();
    // The limit is set before the first record. Records 0 to 2 go to the base file, 3 to 5 to the
    // file with ^1, and record 6 alone to the one with ^2.
    EXPECT_EQ(setMaxTimestepsPerFile(w.get(), 3), 3);
    for (int32_t t = 0; t < 7; ++t) EXPECT_TRUE(writeRecord(w.get(), g, t)) << lastError();
    EXPECT_EQ(writeNXDataClose(w.get()), 0) << lastError();
    return name;
}

// Turns a NULL answer into an empty string, since building a std::string from NULL is undefined.
// Tests can then compare with "" or search the text directly.
std::string warningsOf(void* h) {
    const char* w = nxResultFileWarnings(h);
    return w ? w : "";
}

}  // namespace

// Opens the same base name before and after its second file is swapped. The lenient open must keep
// the part that still fits and carry a warning; the strict open must fail with the same finding.
TEST(SetReads, WarningsAndStrictOpeningThroughTheAbi) {
    TempDir dir;
    const GridMesh g(3, 2), other(4, 2);
    const std::string base = writeSet(dir, g);
    {
        handlePtr h(nxResultFileOpen(base.c_str(), NX_OPEN_STRICT | NX_OPEN_EXISTING));
        ASSERT_TRUE(h) << lastError();
        // 3 + 3 + 1 records, so the count covers the whole set and not just the file that was
        // named.
        EXPECT_EQ(totalTimesteps(h.get()), 7);
        EXPECT_EQ(warningsOf(h.get()), "");
    }
    // The second file of another run on another mesh takes the place of run^1.
    writeSet(dir, other, "other.emb");
    // run^2.emb stays in place, yet the count expected below is 3 and not 4: the set ends at the
    // first file that does not fit, and what lies behind it is not joined on.
    fs::copy_file(dir.file("other^1.emb"), dir.file("run^1.emb"), fs::copy_options::overwrite_existing);
    handlePtr h(nxResultFileWrapper(base.c_str()));
    ASSERT_TRUE(h) << lastError();
    EXPECT_EQ(totalTimesteps(h.get()), 3);
    EXPECT_NE(warningsOf(h.get()).find("run^1.emb' does not continue the set"), std::string::npos)
        << warningsOf(h.get());
    std::vector<double> level(size_t(g.h.nElems));
    // Records count from 0, so 2 is the last one left. Record 3 was the first of the replaced file
    // and must now be refused, not read from the other mesh's data.
    EXPECT_EQ(readItemData(h.get(), 1, 3, level.data()), -1);
    EXPECT_NE(lastError().find("Not that many timesteps"), std::string::npos) << lastError();

    EXPECT_EQ(nxResultFileOpen(base.c_str(), NX_OPEN_STRICT), nullptr);
    EXPECT_NE(lastError().find("run^1.emb' does not continue the set"), std::string::npos) << lastError();
    // A NULL handle also gives NULL, but with an error message set. The return value alone does
    // not tell this failure apart; lastError does.
    EXPECT_EQ(nxResultFileWarnings(nullptr), nullptr);
    EXPECT_EQ(lastError(), "nxResultFileWarnings: the handle is NULL.");
}

// The lenient open forgives one condition, a name with no file behind it, and gives a handle with
// 0 records. Other reasons for a failed open must give NULL and a message, or a host would take an
// unreadable file for an absent one.
TEST(SetReads, OnlyAMissingFileGivesTheHandleWithoutHeader) {
    TempDir dir;
    const std::string missing = dir.file("none.emb");
    handlePtr h(nxResultFileWrapper(missing.c_str()));
    ASSERT_TRUE(h) << lastError();
    EXPECT_EQ(totalTimesteps(h.get()), 0);
    // With NX_OPEN_EXISTING the same missing name becomes an error, worded with the system's own
    // reason.
    EXPECT_EQ(nxResultFileOpen(missing.c_str(), NX_OPEN_EXISTING), nullptr);
    EXPECT_EQ(lastError(), "Could not open file '" + missing + "': No such file or directory");

    // A folder exists under the name, so this is not the missing-file case although there is
    // nothing to read as a file.
    fs::create_directory(dir.file("folder.emb"));
    struct Case {
        std::string name;
        std::string message;
    };
    const Case cases[] = {
        {dir.file("folder.emb"), "Could not open file '" + dir.file("folder.emb") + "': " + std::strerror(EISDIR)},
        {"", "nxResultFileWrapper: the file name is empty."},
        {dir.file(std::string(5000, 'n') + ".emb"), std::strerror(ENAMETOOLONG)},
    };
    for (const Case& c : cases) {
        // The label is cut to 60 characters so that a failure does not print the name of 5000
        // letters in full.
        EXPECT_EQ(nxResultFileWrapper(c.name.c_str()), nullptr) << c.name.substr(0, 60);
        EXPECT_NE(lastError().find(c.message), std::string::npos) << lastError();
    }
    EXPECT_EQ(nxResultFileOpen("", 0), nullptr);
    EXPECT_EQ(lastError(), "nxResultFileOpen: the file name is empty.");
    // An unknown flag value is refused before the missing file matters: without any flags this
    // name would have given a handle.
    EXPECT_EQ(nxResultFileOpen(missing.c_str(), 8), nullptr);
    EXPECT_EQ(lastError(), "nxResultFileOpen: unknown flags 8.");
}

// Checks the three parts of an error together: the code, the errno and the text. Contents that
// make no sense give NX_ERR_DAMAGED_FILE with errno 0, as no system call failed; a name the system
// rejects gives NX_ERR_IO with the errno it set.
TEST(SetReads, RefusedFilesReportTheirKindAndReason) {
    TempDir dir;
    const GridMesh g(3, 2);
    const std::string good = writeSet(dir, g, "good.emb");
    std::ifstream in(good, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of a vector.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int32_t dataOffset;
    // The data offset is the four-byte integer at byte 28. Two cases below shift it, and their
    // messages must quote both the shifted and the right value.
    std::memcpy(&dataOffset, bytes.data() + 28, 4);
    // Changes a copy of the good file's bytes, so a case differs from a readable file by its one
    // edit and can be refused for nothing else. The temporary stream closes at the end of its
    // statement, so the file is complete before it is opened.
    const auto variant = [&](const std::string& name, auto&& change) {
        std::vector<char> b = bytes;
        change(b);
        std::ofstream(dir.file(name), std::ios::binary).write(b.data(), std::streamsize(b.size()));
        return dir.file(name);
    };
    const auto word = [](std::vector<char>& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); };
    std::string noise(4096, '\0');
    uint32_t state = 12345;
    // A generator with a fixed start value gives the same noise on every run. The unsigned product
    // wraps modulo 2^32 by definition, and the top eight bits become the byte; the first one is 5.
    for (char& c : noise) c = char((state = state * 1664525u + 1013904223u) >> 24);
    // A well-formed text mesh apart from its element size: 50000 nodes on a grid 200 wide, so node
    // 201 lies at (1, 1), and one element that lists them all.
    std::string bigElement = "50000 1\n";
    for (int32_t i = 0; i < 50000; ++i) bigElement += std::to_string(i % 200) + " " + std::to_string(i / 200) + "\n";
    for (int32_t i = 0; i < 50000; ++i) bigElement += std::to_string(i) + " ";
    // 304 characters in one path component, above the 255 bytes that common Linux file systems
    // allow.
    const std::string longName = dir.file(std::string(300, 'n') + ".emb");

    struct Case {
        const char* what;
        std::string name;
        int32_t code;
        int errnum;
        std::string message;
    };
    const Case cases[] = {
        {"random bytes", dir.write("noise.emb", noise), NX_ERR_DAMAGED_FILE, 0, "was never written (versions 0 to 8"},
        {"version 9", variant("v9.emb", [&](std::vector<char>& b) { word(b, 0, 9); }), NX_ERR_DAMAGED_FILE, 0,
         "its header version 9 was never written"},
        {"data offset one byte on", variant("byte.emb", [&](std::vector<char>& b) { word(b, 28, dataOffset + 1); }),
         NX_ERR_DAMAGED_FILE, 0,
         "its data offset " + std::to_string(dataOffset + 1) + " is not where its header ends (byte " +
             std::to_string(dataOffset) + ")"},
        {"data offset one value on", variant("value.emb", [&](std::vector<char>& b) { word(b, 28, dataOffset + 4); }),
         NX_ERR_DAMAGED_FILE, 0,
         "its data offset " + std::to_string(dataOffset + 4) + " is not where its header ends (byte " +
             std::to_string(dataOffset) + ")"},
        {"an element of 50000 nodes", dir.write("big.mesh", bigElement), NX_ERR_DAMAGED_FILE, 0,
         "gives 50000 nodes for element 0; an element has at most 50."},
        {"a name too long", longName, NX_ERR_IO, ENAMETOOLONG,
         "Could not open file '" + longName + "': " + std::strerror(ENAMETOOLONG)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both ways of opening must refuse these files alike, since the lenient one makes an
        // exception just for missing files.
        for (int32_t flags : {0, NX_OPEN_EXISTING}) {
            EXPECT_EQ(nxResultFileOpen(c.name.c_str(), flags), nullptr);
            EXPECT_EQ(nxLastErrorCode(), c.code);
            EXPECT_EQ(nxLastErrno(), c.errnum);
            EXPECT_NE(lastError().find(c.message), std::string::npos) << lastError();
        }
    }
}

// The format is taken from the text the host passes. If the name were first made a full path, its
// last dot would be the one in the folder's name and the format would be read from there.
TEST(SetReads, TheFormatComesFromTheNameAsGiven) {
    // Names without a dot in a folder whose own name has one.
    TempDir dir;
    const fs::path folder = dir.path / "runs.2024";
    fs::create_directory(folder);
    std::ofstream(folder / "EMT") << "any text\n";
    // One square element with sides of 10: four nodes with a third value each, then the element's
    // node numbers.
    std::ofstream(folder / "mesh") << "4 1\n0 0 1\n10 0 1\n10 10 1\n0 10 1\n0 1 2 3\n";
    std::ofstream(folder / "data") << "any text\n";
    // The working directory belongs to the whole process, so it is remembered here and put back
    // after the loop, before the temporary folder goes away.
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    struct Case {
        const char* name;
        int32_t nElems;  // as read: an EMT file holds no mesh; -1: refused
    };
    for (const Case c : {Case{"EMT", 0}, Case{"mesh", 1}, Case{"data", -1}}) {
        SCOPED_TRACE(c.name);
        handlePtr h(nxResultFileOpen(c.name, NX_OPEN_EXISTING));
        if (c.nElems < 0) {
            EXPECT_FALSE(h);
            EXPECT_EQ(nxLastErrorCode(), NX_ERR_UNSUPPORTED_FORMAT);
            // Without a dot the whole name serves as the format, and the message shows it in
            // capitals.
            EXPECT_EQ(lastError(), "str2fileFmtEnum: invalid format definition (DATA).");
            continue;
        }
        ASSERT_TRUE(h) << lastError();
        headerInit* r = getHeaderInit(h.get());
        ASSERT_NE(r, nullptr) << lastError();
        EXPECT_EQ(r->nElems, c.nElems);
        // The header from getHeaderInit is the caller's to release, and delHeaderInit does it.
        delHeaderInit(r);
    }
    fs::current_path(before);
}

TEST(SetReads, AHandleThatWritesReadsWhatItHasWrittenAndKeepsWriting) {
    // Reads between the records of a writer see the records written so far and
    // leave the writer where it was: the set still gets files of 3, 3 and 1.
    TempDir dir;
    const GridMesh g(3, 2);
    const std::string name = dir.file("run.emb");
    handlePtr w(g.write(name));
    ASSERT_TRUE(w) << lastError();
    ASSERT_EQ(setMaxTimestepsPerFile(w.get(), 3), 3);
    std::vector<double> level(size_t(g.h.nElems)), series(8);
    for (int32_t t = 0; t < 7; ++t) {
        ASSERT_TRUE(writeRecord(w.get(), g, t)) << lastError();
        ASSERT_EQ(totalTimesteps(w.get()), t + 1) << lastError();
        // Record t is the one just written, so it must be readable at once, without closing the
        // writer. This holds for t = 2 and t = 5 too, where it fills a file.
        ASSERT_EQ(readItemData(w.get(), 1, t, level.data()), 0) << lastError();
        EXPECT_EQ(level[2], storedValue(t, 1, 2));
        // The closing -1 asks for records up to the last one, so t + 1 values arrive, at most 7 in
        // the 8 places of series. The call's success is judged by the empty error text on the next
        // line.
        readTimeseries(w.get(), 1, 2, 0, series.data(), 0, -1);
        ASSERT_EQ(lastError(), "");
        for (int32_t k = 0; k <= t; ++k) EXPECT_EQ(series[size_t(k)], storedValue(k, 1, 2)) << t;
        // This read has to fail, and the next round's writeRecord shows that a failed read does
        // not disturb the writer either.
        EXPECT_EQ(readItemData(w.get(), 1, t + 1, level.data()), -1);  // not written yet
    }
    ASSERT_EQ(writeNXDataClose(w.get()), 0) << lastError();
    // Strict opening would refuse a set whose files do not continue one another, so success here
    // shows that the reads left the chain of files whole.
    handlePtr r(nxResultFileOpen(name.c_str(), NX_OPEN_STRICT));
    ASSERT_TRUE(r) << lastError();
    EXPECT_EQ(totalTimesteps(r.get()), 7);
    for (const char* file : {"run.emb", "run^1.emb", "run^2.emb"}) {
        handlePtr one(nxResultFileOpen(dir.file(file).c_str(), NX_OPEN_STRICT));
        ASSERT_TRUE(one) << lastError();
        headerInit* hi = getHeaderInit(one.get());
        ASSERT_NE(hi, nullptr);
        // The header's count is that of the named file alone: run.emb gives 3 here, while
        // totalTimesteps gave 7 for the set. Comparing with a std::string compares the text, not
        // two pointers.
        EXPECT_EQ(hi->nTimesteps, file == std::string("run^2.emb") ? 1 : 3) << file;
        delHeaderInit(hi);
    }
}
