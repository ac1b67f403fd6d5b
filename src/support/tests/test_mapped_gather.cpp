// Gathers from a file's map through the kernel: the pieces of a file cut under
// the map fail as a short read instead of raising SIGBUS, a child made by fork
// gathers through scratch of its own while its parent goes on gathering, and a
// process refused the scratch is told so before anything reaches its sink.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/kest_exception.h"
#include "support/mapped_gather.h"
#include "support/tests/kest_message.h"
#include "support/tests/refused_call.h"
#include "support/tests/temp_dir.h"

using namespace nexolt;
using nexolt::testutil::messageOf;
using nexolt::testutil::TempDir;

namespace {

constexpr int64_t stride = 10000;  // bytes between pieces: each on a page of its own

// A file of 100 000 int32 counting from 0.
std::string countingFile(const TempDir& dir) {
    std::vector<int32_t> v(100000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = int32_t(i);
    const std::string name = dir.file("values.bin");
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(4 * v.size()));
    return name;
}

// Gathers `count` values from byte `from` on, every `stride` bytes; true when each is right.
bool gatherRight(const MappedFile& map, GatherScratch& scratch, const std::string& name, int64_t from, size_t count) {
    std::vector<int32_t> got(count, -1);
    const bool done = map.gather(scratch, name, from, stride, count, 4, [&](const uint8_t* bytes, size_t k, size_t n) {
        std::memcpy(got.data() + k, bytes, 4 * n);
    });
    for (size_t k = 0; k < count; ++k)
        if (got[k] != int32_t((from + int64_t(k) * stride) / 4)) return false;
    return done;
}

}  // namespace

TEST(MappedGather, PiecesOfAFileCutUnderTheMapFailAsAShortRead) {
    TempDir dir("gather");
    const std::string name = countingFile(dir);
    const InputFile in(name);
    const MappedFile map(in, in.size());
    GatherScratch scratch;
    ASSERT_TRUE(gatherRight(map, scratch, name, 40, 40));
    ASSERT_EQ(::truncate(name.c_str(), 200000), 0);  // pages from byte 200704 on are gone

    EXPECT_TRUE(gatherRight(map, scratch, name, 40, 20));  // what is left still gathers
    EXPECT_EQ(messageOf([&] { gatherRight(map, scratch, name, 40, 40); }),
              "Unexpected end of file '" + name + "': 4 bytes needed at byte 210040, 0 available.");
    try {
        gatherRight(map, scratch, name, 40, 40);
    } catch (const KestException& e) {
        EXPECT_EQ(e.kind, errorKind::damagedFile);
    }
    // Pieces beyond the map are left to the caller's positioned reads.
    EXPECT_FALSE(map.gather(scratch, name, map.length(), 4, 1, 4, [](const uint8_t*, size_t, size_t) {}));
}

TEST(MappedGather, AChildMadeByForkGathersWithScratchOfItsOwn) {
    TempDir dir("gather");
    const std::string name = countingFile(dir);
    const InputFile in(name);
    const MappedFile map(in, in.size());
    GatherScratch scratch;
    ASSERT_TRUE(gatherRight(map, scratch, name, 0, 30));  // an idle area the child inherits
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int i = 0; i < 3000; ++i)
            if (!gatherRight(map, scratch, name, 4 * (i % 7), 30)) ::_exit(1);
        ::_exit(0);
    }
    int wrong = 0;
    for (int i = 0; i < 3000; ++i) wrong += gatherRight(map, scratch, name, 8 + 4 * (i % 5), 30) ? 0 : 1;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(wrong, 0);
}

TEST(MappedGather, AProcessRefusedTheScratchLeavesThePiecesToTheCaller) {
    TempDir dir("gather");
    const std::string name = countingFile(dir);
    const InputFile in(name);
    const MappedFile map(in, in.size());
    for (const int err : {EPERM, ENOSYS}) {  // a sandbox's filter, a kernel without the call
        SCOPED_TRACE(err);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!testutil::refuseCall(SYS_memfd_create, err)) ::_exit(77);
            if (::memfd_create("probe", 0) >= 0 || errno != err) ::_exit(2);
            GatherScratch scratch;
            int sunk = 0;
            const bool done =
                map.gather(scratch, name, 40, stride, 40, 4, [&](const uint8_t*, size_t, size_t) { ++sunk; });
            ::_exit(done || sunk != 0 ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter can be set here";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
