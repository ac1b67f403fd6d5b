#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/file_ops.h"

using namespace nexolt;
namespace fs = std::filesystem;

TEST(FileOps, FolderOfCountsOnlyBackslashes) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\data\\run.emb", "C:\\data"}, {"run.emb", ""}, {"out/run.emb", ""},
        {"a\\b/c.emb", "a"},               {"\\run.emb", ""},
    };
    for (const auto& [path, folder] : cases) EXPECT_EQ(folderOf(path), folder) << path;
    EXPECT_EQ(slashFolderOf("out/sub/run.emb"), "out/sub");
    EXPECT_EQ(slashFolderOf("/run.emb"), "");
    EXPECT_EQ(slashFolderOf("run.emb"), "");
}

TEST(FileOps, FolderExistsAndTextFiles) {
    const fs::path dir = fs::temp_directory_path() / ("nexolt-fileops-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string name = (dir / "t.txt").string();
    EXPECT_TRUE(folderExists(dir.string()));
    EXPECT_EQ(writeTextFile(name, "one\n", false), 0);
    EXPECT_FALSE(folderExists(name));
    EXPECT_EQ(writeTextFile(name, "two\n", true), 0);
    std::ifstream in(name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\ntwo\n");
    EXPECT_EQ(writeTextFile(name, "three\n", false), 0);
    std::ifstream again(name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "three\n");
    EXPECT_EQ(writeTextFile((dir / "no" / "t.txt").string(), "x", false), -1);
    EXPECT_FALSE(folderExists((dir / "no").string()));
    fs::remove_all(dir);
}
