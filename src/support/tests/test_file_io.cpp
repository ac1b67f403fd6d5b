// The file layer's behaviour when files change or refuse to grow: a file cut by
// another process between open and read, a hidden-then-published output file,
// and writes to a device that is always full.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/file_io.h"
#include "support/kest_exception.h"
#include "support/tests/kest_message.h"

using namespace nexolt;
namespace fs = std::filesystem;

namespace {

struct Scratch {
    fs::path path = fs::temp_directory_path() / ("nexolt-fileio-" + std::to_string(::getpid()));
    Scratch() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

std::string contents(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using nexolt::testutil::messageOf;

}  // namespace

TEST(FileIo, FileCutByAnotherProcessBetweenOpenAndRead) {
    Scratch dir;
    const std::string name = dir.file("data.bin");
    std::ofstream(name, std::ios::binary) << std::string(1000, 'x');
    const InputFile in(name);
    ASSERT_EQ(in.size(), 1000);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::truncate(name.c_str(), 600) == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<char> buf(400);
    in.readAt(200, buf.data(), 400);  // still there
    EXPECT_EQ(messageOf([&] { in.readAt(500, buf.data(), 400); }),
              "Unexpected end of file '" + name + "': 400 bytes needed at byte 500, 100 available.");
    EXPECT_EQ(in.readSomeAt(900, buf.data(), 100), 0u);
}

TEST(FileIo, HiddenFileAppearsOnlyWhenPublished) {
    Scratch dir;
    const std::string name = dir.file("out.emb");
    std::ofstream(name, std::ios::binary) << "older";

    OutputFile out;
    out.openHidden(name);
    out.write("header", 6);
    out.flush();
    EXPECT_EQ(contents(name), "older");  // replaced only by a complete header
    out.publish();
    EXPECT_EQ(contents(name), "header");
    EXPECT_FALSE(fs::exists(name + ".part"));
    out.write("+data", 5);
    out.close();
    EXPECT_EQ(contents(name), "header+data");

    // Given up before publishing: nothing is left, the older file stays.
    out.openHidden(name);
    out.write("half", 4);
    out.abandon();
    EXPECT_EQ(contents(name), "header+data");
    EXPECT_FALSE(fs::exists(name + ".part"));
    out.openHidden(dir.file("new.emb"));
    out.close();
    EXPECT_FALSE(fs::exists(dir.file("new.emb")));
    EXPECT_FALSE(fs::exists(dir.file("new.emb.part")));

    // A link is written through, not replaced.
    const std::string target = dir.file("target.emb"), link = dir.file("link.emb");
    std::ofstream(target) << "t";
    fs::create_symlink(target, link);
    out.openHidden(link);
    out.write("via link", 8);
    out.publish();
    out.close();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(contents(target), "via link");

    // A folder that does not exist is reported under the name asked for.
    EXPECT_EQ(messageOf([&] { out.openHidden(dir.file("missing/run.emb")); }),
              "Could not create file '" + dir.file("missing/run.emb") + "': No such file or directory");
}

TEST(FileIo, DeviceThatIsAlwaysFull) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    OutputFile out;
    out.openHidden("/dev/full");  // a device: written in place
    out.write("abc", 3);
    EXPECT_EQ(messageOf([&] { out.publish(); }), "Could not flush file '/dev/full': No space left on device");
    out.abandon();
    out.open("/dev/full", "wb");
    const std::vector<char> big(3 << 20, 'x');  // past the stream buffer: written directly
    EXPECT_EQ(messageOf([&] { out.write(big.data(), big.size()); }),
              "Could not write file '/dev/full': No space left on device");
    out.abandon();
    EXPECT_FALSE(out.isOpen());
}
