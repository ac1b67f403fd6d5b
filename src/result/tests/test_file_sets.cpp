#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "result/result_file.h"
#include "support/kest_exception.h"
#include "support/tests/temp_dir.h"
#include "support/tests/kest_message.h"

using namespace nexolt;
namespace fs = std::filesystem;

namespace {

using nexolt::testutil::TempDir;

// An object for a set whose base file has n timesteps, without reading any header.
std::unique_ptr<nxResultFile> setObject(const std::string& base, int32_t n) {
    auto f = std::make_unique<nxResultFile>("/nonexistent-dir/x", fileFmtEnum::EMB);
    f->fileName = base;
    f->mesh3D.nTimesteps = n;
    return f;
}

using nexolt::testutil::messageOf;

}  // namespace

TEST(FileFormat, Str2fileFmtEnum) {
    const std::pair<const char*, int32_t> cases[] = {
        {"emb", 1}, {"Emb", 1}, {"EMT", 0}, {"emf", 4}, {"nc", 10}, {"text0d", 2},
        {"TEXT1D", 3}, {"mesh", 1000}, {"restart", 100}, {"DECOUPLED", 101}};
    for (const auto& [ext, code] : cases) EXPECT_EQ(str2fileFmtEnum(ext), code) << ext;
    EXPECT_EQ(messageOf([] { str2fileFmtEnum("dat"); }),
              "str2fileFmtEnum: invalid format definition (DAT).");
    EXPECT_EQ(messageOf([] { str2fileFmtEnum("results"); }),
              "str2fileFmtEnum: invalid format definition (RESULTS).");
}

TEST(FileSets, ContinuationNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"run.emb", "run^1.emb"}, {"a.b/run.emb", "a.b/run^1.emb"}, {"out/run.emb", "out/run^1.emb"},
        {"run", "run"}, {".emb", ".emb"}};
    for (const auto& [base, first] : cases) {
        auto f = setObject(base, 10);
        EXPECT_EQ(f->nextFileName(), base);
        f->fileNo = 1;
        EXPECT_EQ(f->nextFileName(), first) << base;
    }
    auto f = setObject("out/run.emb", 10);
    f->fileNo = 12;
    EXPECT_EQ(f->nextFileName(), "out/run^12.emb");
}

TEST(FileSets, GlobalToLocalTimesteps) {
    TempDir dir;
    const std::string base = dir.touch("run.emb");
    dir.touch("run^1.emb");
    dir.touch("run^2.emb");
    auto f = setObject(base, 10);

    struct Case { int32_t t; const char* file; int32_t local; int32_t fileNo; };
    const Case cases[] = {{0, "run.emb", 0, 0},    {9, "run.emb", 9, 0},   {10, "run^1.emb", 0, 1},
                          {15, "run^1.emb", 5, 1}, {23, "run^2.emb", 3, 2}, {24, "run^2.emb", 4, 2}};
    for (const Case& c : cases) {
        int32_t t = c.t;
        EXPECT_EQ(f->timestepFile(t), (dir.path / c.file).string()) << c.t;
        EXPECT_EQ(t, c.local) << c.t;
        EXPECT_EQ(f->fileNo, c.fileNo) << c.t;
    }
    EXPECT_EQ(messageOf([&] { int32_t t = 30; f->timestepFile(t); }),
              "Not that many timesteps in file (" + base + "). fileNo=3, timestep=0");
    EXPECT_EQ(messageOf([&] { int32_t t = -1; f->timestepFile(t); }),
              "Negative timestep requested from  (" + base + "). " + errorSuffix());
}

TEST(FileSets, BaseNameWithoutDotIsASetOfOne) {
    TempDir dir;
    const std::string base = dir.touch("results");
    auto f = setObject(base, 10);
    int32_t t = 12;
    EXPECT_EQ(messageOf([&] { f->timestepFile(t); }),
              "Not that many timesteps in file (" + base + "). fileNo=1, timestep=2");
}

TEST(FileSets, ZeroTimestepBaseWalksToTheFirstMissingFile) {
    TempDir dir;
    const std::string base = dir.touch("run.emb");
    dir.touch("run^1.emb");
    auto f = setObject(base, 0);
    int32_t t = 0;
    EXPECT_EQ(messageOf([&] { f->timestepFile(t); }),
              "Not that many timesteps in file (" + base + "). fileNo=2, timestep=0");
}

TEST(ResultFile, MissingNameGivesAnEmptyObject) {
    nxResultFile f("/nonexistent-dir/run.emb");
    EXPECT_EQ(f.fileFmt, -1);
    EXPECT_EQ(f.itemNameVec.size(), 0u);
    EXPECT_EQ(f.mesh3D.nTimesteps, 0);
    EXPECT_EQ(f.headerVersion, 8);
    EXPECT_FALSE(f.writer);  // only a handle made to write a new file has one
    EXPECT_EQ(f.versionCutoffTime, 1338508800);
    EXPECT_EQ(f.mesh3D.mesh.projection, "UTM32");
    EXPECT_EQ(f.mesh3D.timestep, -1.0);
    EXPECT_EQ(f.mesh3D.reservedInt, -1);
    EXPECT_EQ(f.mesh3D.minBottomFraction, 0.1);
    EXPECT_FALSE(f.mesh3D.layersBuilt);
    EXPECT_FALSE(f.mesh3D.mesh.isBuilt);
    EXPECT_EQ(f.mesh3D.mesh.kdTree, nullptr);
}

TEST(ResultFile, ExistingFileWithUnknownExtensionOrNoReader) {
    TempDir dir;
    const std::string dat = dir.touch("x.dat");
    EXPECT_EQ(messageOf([&] { nxResultFile f(dat); }),
              "str2fileFmtEnum: invalid format definition (DAT).");
    const std::string nc = dir.touch("x.nc");
    EXPECT_EQ(messageOf([&] { nxResultFile f(nc); }), "nxResultFile::readItemData undefined format.");
    const std::string emt = dir.touch("x.EmT");
    nxResultFile f(emt);
    EXPECT_EQ(f.fileFmt, fileFmtEnum::EMT);
    EXPECT_EQ(f.itemNameVec.size(), 0u);
}
