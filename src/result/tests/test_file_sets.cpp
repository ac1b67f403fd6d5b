/*
 * Checks how a file name becomes a format, how the names of a set's continuation files are formed,
 * and how a timestep counted over the whole set is turned into a file and a timestep inside it.
 * The set tests write small files to a temporary folder, open only the base file and let the
 * object find the rest by name. Failures are compared by their full message text, since the file
 * number and remaining timestep in it show where the walk through the set stopped. The last tests
 * open names that are missing or have no reader.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "result/result_file.h"
#include "result/tests/binary_builder.h"
#include "support/kest_exception.h"
#include "support/tests/kest_message.h"
#include "support/tests/temp_dir.h"

using namespace nexolt;
using namespace nexolt::testing;
namespace fs = std::filesystem;

namespace {

using nexolt::testutil::TempDir;

}  // namespace

// The lookup ignores case, and the error message gives the extension in capitals however it was
// typed, so "dat" is reported as DAT.
TEST(FileFormat, Str2fileFmtEnum) {
    const std::pair<const char*, int32_t> cases[] = {{"emb", 1},       {"Emb", 1},        {"EMT", 0},    {"emf", 4},
                                                     {"nc", 10},       {"text0d", 2},     {"TEXT1D", 3}, {"mesh", 1000},
                                                     {"restart", 100}, {"DECOUPLED", 101}};
    for (const auto& [ext, code] : cases) EXPECT_EQ(str2fileFmtEnum(ext), code) << ext;
    EXPECT_EQ(messageOf([] { str2fileFmtEnum("dat"); }), "str2fileFmtEnum: invalid format definition (DAT).");
    EXPECT_EQ(messageOf([] { str2fileFmtEnum("results"); }), "str2fileFmtEnum: invalid format definition (RESULTS).");
}

TEST(FileSets, ContinuationNames) {
    // Names as given, and the same names made absolute against a folder with a
    // '.' in it: the '^k' goes before the last '.' of the name as given.
    const std::pair<const char*, const char*> cases[] = {{"run.emb", "run^1.emb"},
                                                         {"a.b/run.emb", "a.b/run^1.emb"},
                                                         {"out/run.emb", "out/run^1.emb"},
                                                         {"run", "run"},
                                                         {".emb", ".emb"}};
    const std::string folder = "/data/v1.2/";
    for (const auto& [base, first] : cases) {
        // Number 0 is the base file itself, so its name comes back without a '^0'.
        EXPECT_EQ(continuationName(absoluteName{base, 0}, 0), base);
        EXPECT_EQ(continuationName(absoluteName{base, 0}, 1), first) << base;
        // The second field is the length of the folder put in front, here 11. Without it the
        // search for the last '.' would take "/data/v1.2/run" apart inside "v1.2", though the name
        // as given has no dot and must stay as it is.
        EXPECT_EQ(continuationName(absoluteName{folder + base, folder.size()}, 1), folder + first) << base;
    }
    EXPECT_EQ(continuationName(absoluteName{"out/run.emb", 0}, 12), "out/run^12.emb");
    // The name is made absolute even though the folder does not exist, so this part needs nothing
    // on disk.
    const nxResultFile relative("no-such-folder-here/run.emb", fileFmtEnum::EMB);
    EXPECT_EQ(relative.fileName, makeAbsolute("no-such-folder-here/run.emb").path);
    EXPECT_EQ(relative.fileName[0], '/');
    // The 4 characters cut off are ".emb"; the number goes between the stem and the extension.
    EXPECT_EQ(relative.continuationName(2), relative.fileName.substr(0, relative.fileName.size() - 4) + "^2.emb");
}

// The walk takes the base file's 10 timesteps off for each file it passes: 23 becomes 13, then 3,
// and lands in run^2.emb at local timestep 3.
TEST(FileSets, GlobalToLocalTimesteps) {
    // Files of 10, 10 and 4 timesteps; a record of the grid's 4 element values.
    tempDir dir;
    const testFile grid = gridFile(8, {{"e2", 4}});
    const std::string base = dir.write("run.emb", setPart(grid, 0, 10, 4).bytes());
    dir.write("run^1.emb", setPart(grid, 10, 10, 4).bytes());
    dir.write("run^2.emb", setPart(grid, 20, 4, 4).bytes());
    // Only the base name is given; run^1.emb and run^2.emb are found through their names.
    const nxResultFile f(base);

    struct Case {
        int32_t t;
        const char* file;
        int32_t local;
    };
    const Case cases[] = {
        {0, "run.emb", 0}, {9, "run.emb", 9}, {10, "run^1.emb", 0}, {15, "run^1.emb", 5}, {23, "run^2.emb", 3}};
    for (const Case& c : cases) {
        // timestepFile takes its argument by reference and overwrites it with the local timestep,
        // so the call gets a copy and the case keeps the global number for the failure text.
        int32_t t = c.t;
        EXPECT_EQ(f.timestepFile(t), (dir.path / c.file).string()) << c.t;
        EXPECT_EQ(t, c.local) << c.t;
    }
    // 24 is the first timestep past the end: 24 - 20 leaves 4 in run^2.emb, which holds only 0 to
    // 3.
    EXPECT_EQ(messageOf([&] {
                  int32_t t = 24;
                  f.timestepFile(t);
              }),
              "Not that many timesteps in file (" + base + "). fileNo=2, timestep=4");
    // The short last file is still counted as 10 when it is passed, so 30 is reported as file 3,
    // timestep 0, and not as timestep 10 of file 2.
    EXPECT_EQ(messageOf([&] {
                  int32_t t = 30;
                  f.timestepFile(t);
              }),
              "Not that many timesteps in file (" + base + "). fileNo=3, timestep=0");
    EXPECT_EQ(messageOf([&] {
                  int32_t t = -1;
                  f.timestepFile(t);
              }),
              "Negative timestep requested from  (" + base + "). " + errorSuffix());
}

TEST(FileSets, ATimestepPastTheSetNamesTheFirstMissingFile) {
    // Three full files of 10: the walk through the set stops at run^3.emb.
    tempDir dir;
    const testFile grid = gridFile(8, {{"e2", 4}});
    const std::string base = dir.write("run.emb", setPart(grid, 0, 10, 4).bytes());
    dir.write("run^1.emb", setPart(grid, 10, 10, 4).bytes());
    dir.write("run^2.emb", setPart(grid, 20, 10, 4).bytes());
    const nxResultFile f(base);
    const std::pair<int32_t, const char*> cases[] = {
        {30, "fileNo=3, timestep=0"}, {45, "fileNo=3, timestep=15"}, {1000, "fileNo=3, timestep=970"}};
    // The remainder is what is left after the three existing files: 1000 - 30 = 970. The walk does
    // not go on to number files that are not there, which would have given file 100.
    for (const auto& [t, tail] : cases) {
        int32_t local = t;
        EXPECT_EQ(messageOf([&] { f.timestepFile(local); }), "Not that many timesteps in file (" + base + "). " + tail)
            << t;
    }
}

// A name without a '.' has no place for '^k', so no continuation can be named. Timestep 12 passes
// the base file's 10 and fails at file 1 with 2 left.
TEST(FileSets, BaseNameWithoutDotIsASetOfOne) {
    tempDir dir;
    const testFile grid = gridFile(8, {{"e2", 4}});
    const std::string base = dir.write("results", setPart(grid, 0, 10, 4).bytes());
    // The format is passed in because this name has no extension to derive it from.
    const nxResultFile f(base, fileFmtEnum::EMB);
    int32_t t = 12;
    EXPECT_EQ(messageOf([&] { f.timestepFile(t); }),
              "Not that many timesteps in file (" + base + "). fileNo=1, timestep=2");
}

TEST(FileSets, ZeroTimestepBaseIsASetOfOne) {
    // No timestep of run^1 can be placed behind a base file of 0 timesteps per file.
    tempDir dir;
    const testFile grid = gridFile(8, {{"e2", 4}});
    const std::string base = dir.write("run.emb", setPart(grid, 0, 0, 4).bytes());
    dir.write("run^1.emb", setPart(grid, 0, 3, 4).bytes());
    const nxResultFile f(base);
    int32_t t = 0;
    // Even timestep 0 fails, as the base file has no first timestep to give. The message names
    // file 1 although run^1.emb exists, because that file is not accepted into the set.
    EXPECT_EQ(messageOf([&] { f.timestepFile(t); }),
              "Not that many timesteps in file (" + base + "). fileNo=1, timestep=0");
    EXPECT_EQ(f.totalTimesteps(), 0);
    EXPECT_NE(f.warnings().find("run^1.emb' cannot be placed in it and is not read."), std::string::npos)
        << f.warnings();
}

// Opening a name that does not exist does not throw. The object keeps its default values, which
// this test pins down, so a caller has to look at the fields to learn that nothing was read.
TEST(ResultFile, MissingNameGivesAnEmptyObject) {
    nxResultFile f("/nonexistent-dir/run.emb");
    // The .emb extension is not used here: the format stays -1 when the file is missing and no
    // format was passed.
    EXPECT_EQ(f.fileFmt, -1);
    EXPECT_EQ(f.itemNameVec.size(), 0u);
    EXPECT_EQ(f.headerScalars.nTimesteps, 0);
    EXPECT_EQ(f.headerVersion, 8);
    EXPECT_FALSE(f.writer);  // only a handle made to write a new file has one
    EXPECT_EQ(f.versionCutoffTime, 1338508800);
    EXPECT_EQ(f.mesh3D().mesh.projection, "UTM32");
    EXPECT_EQ(f.headerScalars.timestep, -1.0);
    EXPECT_EQ(f.headerScalars.reservedInt, -1);
    EXPECT_EQ(f.mesh3D().minBottomFraction, 0.1);
    EXPECT_FALSE(f.mesh3D().layersBuilt);
    EXPECT_FALSE(f.mesh3D().mesh.isBuilt);
    EXPECT_EQ(f.mesh3D().mesh.caches.kdTree, nullptr);
}

// Once the file exists, its extension matters, with three outcomes: an unknown one fails in the
// name lookup, a known one without a reader (nc) fails when the items are read, and EMT opens with
// an empty item table.
TEST(ResultFile, ExistingFileWithUnknownExtensionOrNoReader) {
    TempDir dir;
    const std::string dat = dir.touch("x.dat");
    EXPECT_EQ(messageOf([&] { nxResultFile f(dat); }), "str2fileFmtEnum: invalid format definition (DAT).");
    const std::string nc = dir.touch("x.nc");
    EXPECT_EQ(messageOf([&] { nxResultFile f(nc); }), "nxResultFile::readItemData undefined format.");
    const std::string emt = dir.touch("x.EmT");
    nxResultFile f(emt);
    EXPECT_EQ(f.fileFmt, fileFmtEnum::EMT);
    EXPECT_EQ(f.itemNameVec.size(), 0u);
}
