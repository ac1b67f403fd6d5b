// Sets and files as users have them: continuation files from elsewhere,
// copies that lost their dates, files cut, replaced or unreadable, and
// headers that claim more than the file holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "result/item_reads.h"
#include "result/result_file.h"
#include "result/series_reads.h"
#include "result/tests/binary_builder.h"
#include "support/kest_exception.h"

using namespace nexolt;
using namespace nexolt::testing;
namespace fs = std::filesystem;

namespace {

// Timesteps in a full file of the set. The base file's count sets where ^1 and ^2 must start, so
// the case totals below (10, 24, 30) follow from this number.
constexpr int32_t perFile = 10;
constexpr int32_t record = 4;  // the grid's 4 element values

// Builds one file of the set: `count` records that begin at timestep `first` of the whole run. The
// start time follows from `first` in steps of 1800 s, so part(10, ...) starts at 1700018000 s and
// part(30, ...) at 1700054000 s. The default item has as many values as `record`; a case that
// passes other items must keep that size or the records no longer fit.
testFile part(int32_t first, int32_t count, std::vector<std::pair<std::string, int32_t>> items = {{"e2", 4}}) {
    return setPart(gridFile(8, std::move(items)), first, count, record);
}

// Base 10, ^1 10, ^2 4: 24 timesteps.
std::string writeSet(tempDir& dir) {
    // The continuations may be written in any order, as nothing is opened until the path of the
    // base file is returned. Callers damage single files between this call and the opening.
    dir.write("run^1.emb", part(10, perFile).bytes());
    dir.write("run^2.emb", part(20, 4).bytes());
    return dir.write("run.emb", part(0, perFile).bytes());
}

// The record as stored: the doubles the read gives narrowed back (exactly) to float32.
std::vector<float> readAt(const nxResultFile& f, int32_t t) {
    // The buffer holds exactly one record of item 0. For a timestep past the end the read throws,
    // so callers wrap this in caught() to look at the error.
    std::vector<double> v(record);
    readItemData(f, 0, t, v.data(), "readItemData");
    return std::vector<float>(v.begin(), v.end());
}

// A series of item 0 from timestep 0 to `to` (the end of the set when negative).
std::vector<double> seriesTo(const nxResultFile& f, int32_t element, int32_t to) {
    // The buffer is sized before the call from the requested end, so a `to` beyond the set still
    // has room if the read should accept it. A negative `to` asks for the total; the max keeps a
    // negative size out of the cast to size_t.
    std::vector<double> v(size_t(std::max(to < 0 ? f.totalTimesteps() : to, 0)));
    // Cut to the count that the read returns, so the size of the result tells how many timesteps
    // were really delivered.
    v.resize(readTimeSeries(f, 0, element, 0, 0, to, v.data(), "readTimeseries"));
    return v;
}

// The expected record of timestep t, counted over the whole set and not per file, so a value read
// from the wrong file or the wrong record shows up.
std::vector<float> counting(int32_t t) { return countingRecords(t, 1, record); }

}  // namespace

// Each case starts from an intact set of 24 timesteps and damages one part of it. A lenient
// opening must keep the files before the break and give a warning; a strict one must fail with the
// same text.
TEST(SetChecks, ContinuationFilesThatDoNotContinueTheSetEndIt) {
    struct Case {
        // Shown by SCOPED_TRACE with a failure, to tell which case broke.
        const char* what;
        // Runs after the set is written and before it is opened, and changes the files on disk
        // directly.
        std::function<void(tempDir&)> damage;
        int32_t total;  // timesteps of the set as opened
        const char* warning;
    };
    // The totals are the sums of the files accepted before the break: 10 when ^1 is refused, 10 +
    // 10 + 4 = 24 when the set ends at the short ^2, and 30 when ^2 is full and only ^3 is
    // refused.
    const Case cases[] = {
        {"random bytes as ^1", [](tempDir& d) { d.write("run^1.emb", std::vector<uint8_t>(700, 0x5a)); }, 10,
         "run^1.emb' does not continue the set (cannot be read as a result file"},
        {"the ^1 of another run (other items)",
         [](tempDir& d) {
             // Same count, start time and record size as the right ^1, so only the item name
             // differs and the item table alone has to give it away.
             d.write("run^1.emb", part(10, perFile, {{"e3", 4}}).bytes());
         },
         10, "(another item table than the base file)"},
        {"the ^1 of a run that started elsewhere in time",
         [](tempDir& d) { d.write("run^1.emb", part(30, perFile).bytes()); }, 10,
         "starts at 1700054000 s, not at 1700018000 s"},
        {"^1 and ^2 swapped",
         [](tempDir& d) {
             // The swap goes through a third name, because a rename onto an existing file would
             // destroy it. The file now found as ^1 starts at timestep 20, which is 1700000000 +
             // 20 * 1800 = 1700036000 s.
             fs::rename(d.path / "run^1.emb", d.path / "tmp");
             fs::rename(d.path / "run^2.emb", d.path / "run^1.emb");
             fs::rename(d.path / "tmp", d.path / "run^2.emb");
         },
         10, "run^1.emb' does not continue the set (starts at 1700036000 s"},
        {"a stale ^3 of an earlier, longer run", [](tempDir& d) { d.write("run^3.emb", part(30, perFile).bytes()); },
         24, "run^2.emb' holds 4 of the 10 timesteps per file, so the set"},
        {"a stale ^3 behind a full ^2",
         [](tempDir& d) {
             // With ^2 full the set reaches timestep 30 and ^3 is looked at. It starts at timestep
             // 50, so the time check has to stop it, not the short file rule of the case above.
             d.write("run^2.emb", part(20, perFile).bytes());
             d.write("run^3.emb", part(50, 2).bytes());
         },
         30, "run^3.emb' does not continue the set (starts at"},
        {"^1 with another data offset",
         [](tempDir& d) {
             testFile f = part(10, perFile);
             // A part without records is just its header, so its size is the regular data offset.
             // Eight bytes more give a file that differs from the base file in its offset.
             f.dataOffset = int32_t(part(10, 0).bytes().size()) + 8;
             d.write("run^1.emb", f.bytes());
         },
         10, "(data offset"},
        {"^1 stating more timesteps than the base file",
         [](tempDir& d) { d.write("run^1.emb", part(10, perFile + 1).bytes()); }, 10,
         "states 11 timesteps, more than the 10 per file"},
        {"^1 a folder",
         [](tempDir& d) {
             // The file has to go first, since a folder cannot be created under a name that a file
             // holds.
             fs::remove(d.path / "run^1.emb");
             fs::create_directory(d.path / "run^1.emb");
         },
         10, "run^1.emb' is a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tempDir dir;
        const std::string base = writeSet(dir);
        c.damage(dir);
        // An empty message means that nothing was thrown. Opening inside caught() first lets the
        // assertion name an unexpected error, instead of the constructor below ending the whole
        // test with it.
        const KestException opening = caught([&] { nxResultFile f(base); });
        ASSERT_EQ(opening.message, "");
        const nxResultFile f(base);
        EXPECT_EQ(f.totalTimesteps(), c.total);
        EXPECT_NE(f.warnings().find(c.warning), std::string::npos) << f.warnings();
        // What the set holds reads right; nothing beyond it is read.
        EXPECT_EQ(readAt(f, c.total - 1), counting(c.total - 1));
        // Timesteps count from 0, so c.total is the first one past the end.
        EXPECT_EQ(caught([&] { readAt(f, c.total); }).kind, errorKind::outOfRange);
        const std::vector<double> series = seriesTo(f, 3, -1);
        ASSERT_EQ(series.size(), size_t(c.total));
        // Element 3 is the last of the record; an offset wrong by one value at the end of the set
        // would be seen here.
        EXPECT_EQ(series.back(), countingValue(c.total - 1, 3));

        // The same damaged files again: what was a warning above is now the error, and its text
        // must contain the same words.
        const KestException strict = caught([&] { nxResultFile s(base, fileFmtEnum::UNDETERMINED, openMode::strict); });
        EXPECT_EQ(strict.kind, errorKind::damagedFile);
        EXPECT_NE(strict.message.find(c.warning), std::string::npos) << strict.message;
    }
}

// The counterpart of the damaged sets: strict mode must not refuse a good set, and lenient mode
// must not warn about one.
TEST(SetChecks, AWholeSetOpensWithoutWarningsStrictOrNot) {
    tempDir dir;
    const std::string base = writeSet(dir);
    for (openMode mode : {openMode::lenient, openMode::strict}) {
        const nxResultFile f(base, fileFmtEnum::UNDETERMINED, mode);
        EXPECT_EQ(f.totalTimesteps(), 24);
        EXPECT_EQ(f.warnings(), "");
        // First and last timestep of each file: 0 and 9 in the base file, 10 and 19 in ^1, 20 and
        // 23 in ^2.
        for (int32_t t : {0, 9, 10, 19, 20, 23}) EXPECT_EQ(readAt(f, t), counting(t)) << t;
    }
}

// The size of the file decides, not the count in its header: a count too high is cut to the
// complete records with a warning, while a data offset that does not match the header stops the
// opening.
TEST(SetChecks, HeadersThatClaimMoreThanTheFileHolds) {
    // Base file of 5 records as written; each case damages its header words.
    struct Case {
        const char* what;
        std::function<void(testFile&)> damage;
        int32_t total;                    // -1: the file does not open
        const char* message;              // of the warning, or of the error
        int32_t shiftDataOffsetWord = 0;  // added to the stored word, the records staying where they are
    };
    // The header takes 479 bytes and the 5 records 5 * 4 * 4 = 80, so the file has 559. With an
    // item of 5 values a record takes 20 bytes and 80 / 20 leaves 4 complete ones. The shifts 1, 4
    // and 100000 turn the offset 479 into 480, 483 and 100479.
    const Case cases[] = {
        {"a count beyond the records", [](testFile& f) { f.nTimesteps = 7; }, 5,
         "states 7 timesteps but holds 5 complete records"},
        {"a count of 2^24 in a small file", [](testFile& f) { f.nTimesteps = 1 << 24; }, 5,
         "states 16777216 timesteps but holds 5 complete records"},
        {"an item one value longer", [](testFile& f) { f.items[0].second = 5; }, 4,
         "states 5 timesteps but holds 4 complete records"},
        {"the data offset word one byte on", [](testFile&) {}, -1,
         "its data offset 480 is not where its header ends (byte 479)", 1},
        {"the data offset word one value on", [](testFile&) {}, -1,
         "its data offset 483 is not where its header ends (byte 479)", 4},
        {"a data offset beyond the end", [](testFile&) {}, -1, "its data offset 100479 lies beyond its end (559 bytes)",
         100000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tempDir dir;
        testFile f = part(0, 5);
        c.damage(f);
        std::vector<uint8_t> bytes = f.bytes();
        // Patched in the finished bytes and not through testFile, so that the header and the
        // records stay in place and only the stored number is wrong. memcpy avoids reading the
        // bytes through an int32_t pointer.
        int32_t offsetWord;
        std::memcpy(&offsetWord, bytes.data() + 28, 4);  // version 8: the eighth word
        offsetWord += c.shiftDataOffsetWord;
        std::memcpy(bytes.data() + 28, &offsetWord, 4);
        const std::string name = dir.write("cut.emb", bytes);
        // A total of -1 marks an unusable file: even the default opening throws, so there is no
        // object to check further.
        if (c.total < 0) {
            const KestException e = caught([&] { nxResultFile r(name); });
            EXPECT_EQ(e.kind, errorKind::damagedFile);
            EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
            continue;
        }
        const nxResultFile r(name);
        EXPECT_EQ(r.totalTimesteps(), c.total);
        EXPECT_NE(r.warnings().find(c.message), std::string::npos) << r.warnings();
        // A series to the end allocates and reads only the complete records.
        EXPECT_EQ(seriesTo(r, 0, -1).size(), size_t(c.total));
        // The end of a series is exclusive, so c.total is the highest valid value and one more is
        // refused. This holds against the complete records, even where the header states more.
        EXPECT_EQ(caught([&] { seriesTo(r, 0, c.total + 1); }).message, "Invalid timeStepTo");
        EXPECT_EQ(caught([&] { nxResultFile s(name, fileFmtEnum::UNDETERMINED, openMode::strict); }).kind,
                  errorKind::damagedFile);
    }
}

TEST(SetChecks, AFileShortOfItsCountInTheMiddleEndsTheSet) {
    // A crashed run's middle file holds 6 complete records and half a seventh.
    tempDir dir;
    const std::string base = writeSet(dir);
    std::vector<uint8_t> middle = part(10, perFile).bytes();
    // Takes off 4 records of 4 values of 4 bytes, 64 of the 160 data bytes, and puts 8 bytes back:
    // 96 bytes for 6 records and half of the next one.
    middle.resize(middle.size() - 4 * record * 4 + 8);
    dir.write("run^1.emb", middle);
    const nxResultFile f(base);
    // 10 from the base file and 6 from ^1. The intact ^2 is left out, because its timesteps would
    // follow a gap of four.
    EXPECT_EQ(f.totalTimesteps(), 16);
    EXPECT_NE(f.warnings().find("run^1.emb' states 10 timesteps but holds 6 complete records"), std::string::npos);
    EXPECT_NE(f.warnings().find("run^2.emb' is not read"), std::string::npos) << f.warnings();
    // The last complete record of the cut file, its sixth.
    EXPECT_EQ(readAt(f, 15), counting(15));
}

// An opening that fails for another reason than a missing name must not look like an absent file,
// nor may a continuation that cannot be opened quietly shorten the set.
TEST(SetChecks, OpeningFailuresOtherThanAMissingFileAreErrors) {
    tempDir dir;
    const std::string base = writeSet(dir);
    fs::create_directory(dir.path / "folder.emb");
    struct Case {
        const char* what;
        std::string name;
        errorKind kind;
        // The errno value expected in the exception; its strerror text must be part of the message
        // too.
        int err;
    };
    const Case cases[] = {
        {"a folder", (dir.path / "folder.emb").string(), errorKind::io, EISDIR},
        {"a path too long", dir.path.string() + "/" + std::string(5000, 'x') + ".emb", errorKind::io, ENAMETOOLONG},
        {"a file below a file", base + "/x.emb", errorKind::io, ENOTDIR},
    };
    for (const Case& c : cases) {
        const KestException e = caught([&] { nxResultFile f(c.name); });
        EXPECT_EQ(e.kind, c.kind) << c.what << ": " << e.message;
        EXPECT_EQ(e.errnum, c.err) << c.what;
        // Compares only the first 40 characters of the name, so the check does not depend on how
        // much of the 5000 character name the message repeats.
        EXPECT_NE(e.message.find("Could not open file '" + c.name.substr(0, 40)), std::string::npos) << e.message;
        EXPECT_NE(e.message.find(std::strerror(c.err)), std::string::npos) << e.message;
    }
    // Only nothing under the name gives the object without header.
    const nxResultFile missing((dir.path / "none.emb").string());
    // A missing base file is no error: callers get an object of undetermined format with no
    // timesteps and have to test for that.
    EXPECT_EQ(missing.fileFmt, fileFmtEnum::UNDETERMINED);
    EXPECT_EQ(missing.totalTimesteps(), 0);

    if (::geteuid() != 0) {  // root reads whatever the mode says
        ::chmod((dir.path / "run^1.emb").c_str(), 0);
        // The continuation exists but cannot be read, so the error names ^1 and not the base file.
        // The mode is set back afterwards.
        const KestException e = caught([&] { nxResultFile f(base); });
        EXPECT_EQ(e.kind, errorKind::io);
        EXPECT_EQ(e.errnum, EACCES);
        EXPECT_NE(e.message.find("run^1.emb"), std::string::npos) << e.message;
        ::chmod((dir.path / "run^1.emb").c_str(), 0644);
    }

    // No descriptor left: the set is not taken for a shorter one. (The sanitizer
    // runtimes need descriptors of their own for their checks, so not under them.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const pid_t child = ::fork();
    // Runs in a child because the lowered limit and the used up descriptors would spoil the rest
    // of the test process. The child leaves through _exit, so it runs no destructors and does not
    // remove the folder that the parent still uses.
    if (child == 0) {
        // Every descriptor but one taken: the base file opens, its continuation cannot.
        const rlimit few{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &few);
        std::vector<int> taken;
        // Opens until the limit refuses, then one descriptor is given back. The base file takes
        // that one, and opening ^1 must fail with EMFILE.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
        ::close(taken.back());
        const KestException e = caught([&] { nxResultFile f(base); });
        ::_exit(e.kind == errorKind::io && e.errnum == EMFILE && e.message.find("run^1.emb") != std::string::npos ? 0
                                                                                                                  : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit code 0 stands for three things at once: the error kind, the errno value and the name of
    // ^1 in the message.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
}

TEST(SetChecks, AHandleKeepsItsFilesAndNoticesThemReplaced) {
    tempDir dir;
    const std::string base = writeSet(dir);
    // The working directory belongs to the whole process, so it is put back at the end for the
    // tests that follow.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path);
    // Opened by a relative name on purpose: the handle has to keep the absolute path, or its later
    // reads would look below the new working directory.
    const nxResultFile f("run.emb");
    fs::current_path("/");
    EXPECT_EQ(f.fileName, base);
    EXPECT_EQ(f.totalTimesteps(), 24);
    EXPECT_EQ(readAt(f, 12), counting(12));  // after the folder changed

    // A new run written under the same names.
    dir.write("new.emb", part(100, perFile).bytes());
    // The rename puts a different file under the name, unlike the rewriting in place further down,
    // so the two ways of replacing a file are told apart by their messages.
    fs::rename(dir.path / "new.emb", dir.path / "run^1.emb");
    // Timestep 3 lies in the base file, which is still the one opened. Only a read that needs ^1,
    // such as timestep 12, notices the change.
    EXPECT_EQ(readAt(f, 3), counting(3));
    const KestException replaced = caught([&] { readAt(f, 12); });
    EXPECT_EQ(replaced.kind, errorKind::io);
    EXPECT_EQ(replaced.errnum, ESTALE);
    EXPECT_NE(replaced.message.find("run^1.emb' was removed or replaced after it was opened"), std::string::npos);

    // The base file rewritten in place (same file, another run's header).
    std::vector<uint8_t> other = part(200, perFile).bytes();
    {
        OutputFile out;
        // The mode "r+b" opens the existing file without emptying it, so it remains the same file
        // and only its content can show the change. The new header differs in its start time.
        out.open(base, "r+b");
        out.writeAt(0, other.data(), other.size());
        out.close();
    }
    const KestException rewritten = caught([&] { readAt(f, 3); });
    EXPECT_EQ(rewritten.errnum, ESTALE);
    EXPECT_NE(rewritten.message.find("was rewritten with another header"), std::string::npos) << rewritten.message;
    fs::current_path(before);
}

// Small files whose headers lead to huge or impossible numbers. Each must end in a plain error
// before the cells are built or a count overflows.
TEST(SetChecks, HeadersThatWouldBuildTooMuch) {
    tempDir dir;
    {
        // 60 000 layers over a strip of 400 elements: a header of 260 KB that
        // would build 24 million cells.
        testMesh m;
        const int32_t n = 400;
        for (int32_t i = 0; i <= n; ++i)
            for (float y : {0.0f, 100.0f}) {
                // Nodes come in pairs along the strip: 2 * i at y = 0 and 2 * i + 1 at y = 100, so
                // 400 elements need 401 pairs.
                m.x.push_back(100.0f * float(i));
                m.y.push_back(y);
                m.code.push_back(0);
            }
        for (int32_t i = 0; i < n; ++i) {
            // The four corners run around the element: for i = 0 they are nodes 0, 2, 3 and 1.
            // Node 2 * i + 3 is the upper one of the next pair, which is why there is one pair
            // more than elements.
            m.elems.push_back({2 * i, 2 * i + 2, 2 * i + 3, 2 * i + 1});
            m.vorX.push_back(100.0f * float(i) + 50.0f);
            m.vorY.push_back(50.0f);
        }
        testFile f;
        f.nLayers = 60000;
        // 60000 values of 1.0 add up to the 60000.0 given for every element, so the data do not
        // rule out any layer and the bound stays 60000 * 400 = 24000000.
        f.blocks = {floatBlock("dz", std::vector<float>(size_t(f.nLayers), 1.0f)),
                    floatBlock("elemBathy", std::vector<float>(size_t(n), 60000.0f)),
                    charBlock("mesh", meshBlockBytes(m, 8))};
        const KestException e = caught([&] { nxResultFile r(dir.write("layers.emb", f.bytes())); });
        EXPECT_EQ(e.kind, errorKind::damagedFile);
        EXPECT_NE(
            e.message.find("its 60000 layers over 400 elements make up to 24000000 cells, more than its header of"),
            std::string::npos)
            << e.message;
    }
    {
        // A timestep no date can follow.
        testFile f = part(0, 2);
        f.timestep = 1e30f;
        const KestException e = caught([&] { nxResultFile r(dir.write("time.emb", f.bytes())); });
        EXPECT_EQ(e.kind, errorKind::damagedFile);
        EXPECT_NE(e.message.find("beyond any date"), std::string::npos) << e.message;
    }
    {
        // Items without values take no bytes: three files of 2^30 timesteps each.
        for (int32_t k = 0; k < 3; ++k) {
            testFile f = gridFile(8, {});
            f.nTimesteps = 1 << 30;
            // Each file starts where the one before ends, or the time check would end the set
            // early. The product is about 1.9e12 and needs 64 bits.
            f.startTime += int64_t(k) * (int64_t(1) << 30) * 1800;
            dir.write(k == 0 ? "big.emb" : "big^" + std::to_string(k) + ".emb", f.bytes());
        }
        const nxResultFile r((dir.path / "big.emb").string());
        // Opening works; the error comes only when the total is asked for. 3 * 2^30 = 3221225472
        // does not fit the int32_t result, whose largest value is 2147483647, and must not wrap.
        const KestException e = caught([&] { (void)r.totalTimesteps(); });
        EXPECT_EQ(e.kind, errorKind::outOfRange);
        EXPECT_NE(e.message.find("holds 3221225472 timesteps"), std::string::npos) << e.message;
    }
}
