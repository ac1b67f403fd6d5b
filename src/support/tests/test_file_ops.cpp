/*
 * Checks folder extraction on plain strings, then text writing and folder lookup in a real
 * temporary folder named after the process id, so concurrent runs do not share it. The second test
 * is one sequence: each read-back depends on the writes before it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/file_ops.h"
#include "support/kest_exception.h"

using namespace nexolt;
namespace fs = std::filesystem;

TEST(FileOps, FolderOfCountsOnlyBackslashes) {
    // In "a\b/c.emb" the last backslash is at index 1, so the folder is "a" and the slash stays in
    // the rest.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\data\\run.emb", "C:\\data"}, {"run.emb", ""}, {"out/run.emb", ""}, {"a\\b/c.emb", "a"}, {"\\run.emb", ""},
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
    writeTextFileChecked(name, "one\n", 4, false);
    EXPECT_FALSE(folderExists(name));
    // True appends, so 4 + 4 bytes are read back; false further down starts the file afresh.
    writeTextFileChecked(name, "two\n", 4, true);
    std::ifstream in(name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "one\ntwo\n");
    writeTextFileChecked(name, "three\n", 6, false);
    std::ifstream again(name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "three\n");
    EXPECT_THROW(writeTextFileChecked((dir / "no" / "t.txt").string(), "x", 1, false), KestException);
    EXPECT_FALSE(folderExists((dir / "no").string()));
    fs::remove_all(dir);
}
