// What one value of each of 40 records 200 KB apart costs by each way of
// copying it out of a file's map, and what the status queries after a gather
// cost: the figures behind the 40-step series of bench_reads.py. Loads from the
// map are the reference (they fault on a file cut under them); every other
// copy is the kernel's, which fails on a lost page instead. The file is
// written once (200 MB in the temporary folder) and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t recordBytes = 200000, records = 1000, pieces = 40;

// The file, its map and a sealed scratch memory file, as the library keeps them.
struct mappedRecords {
    std::string name;
    int fd = -1, scratch = -1;
    const uint8_t* map = nullptr;
    const uint8_t* view = nullptr;

    mappedRecords() {
        const char* dir = std::getenv("TMPDIR");
        name = std::string(dir ? dir : "/tmp") + "/bench_gather." + std::to_string(::getpid());
        std::vector<float> record(recordBytes / 4);
        const int out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (size_t t = 0; t < records && out >= 0; ++t) {
            for (size_t i = 0; i < record.size(); ++i) record[i] = float(t + i + 1);
            if (::write(out, record.data(), recordBytes) != ssize_t(recordBytes)) std::abort();
        }
        if (out < 0 || ::close(out) != 0) std::abort();
        fd = ::open(name.c_str(), O_RDONLY);
        map = static_cast<const uint8_t*>(::mmap(nullptr, records * recordBytes, PROT_READ, MAP_SHARED, fd, 0));
        scratch = ::memfd_create("bench-gather", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (map == MAP_FAILED || scratch < 0 || ::ftruncate(scratch, 65536) != 0 ||
            ::fcntl(scratch, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0)
            std::abort();
        view = static_cast<const uint8_t*>(::mmap(nullptr, 65536, PROT_READ, MAP_SHARED, scratch, 0));
    }
    ~mappedRecords() {
        ::munmap(const_cast<uint8_t*>(map), records * recordBytes);
        ::munmap(const_cast<uint8_t*>(view), 65536);
        ::close(fd);
        ::close(scratch);
        ::unlink(name.c_str());
    }
    // The pieces of call i: 40 consecutive records from a start that moves on.
    void piecesOf(size_t i, iovec* v) const {
        const uint8_t* at = map + 16 + (i * 97 % (records - pieces)) * recordBytes;
        for (size_t k = 0; k < pieces; ++k, at += recordBytes) v[k] = {const_cast<uint8_t*>(at), 4};
    }
};

mappedRecords& file() {
    static mappedRecords f;
    return f;
}

float sum(const uint8_t* bytes) {
    float s = 0;
    for (size_t k = 0; k < pieces; ++k) {
        float v;
        std::memcpy(&v, bytes + 4 * k, 4);
        s += v;
    }
    return s;
}

void BM_LoadsFromTheMap(benchmark::State& state) {
    iovec v[pieces];
    size_t i = 0;
    for (auto _ : state) {
        file().piecesOf(i++, v);
        float s = 0;
        for (const iovec& p : v) {
            float x;
            std::memcpy(&x, p.iov_base, 4);
            s += x;
        }
        benchmark::DoNotOptimize(s);
    }
}

void BM_PwritevIntoScratch(benchmark::State& state) {
    iovec v[pieces];
    size_t i = 0;
    for (auto _ : state) {
        file().piecesOf(i++, v);
        if (::pwritev(file().scratch, v, int(pieces), 0) != ssize_t(4 * pieces)) std::abort();
        benchmark::DoNotOptimize(sum(file().view));
    }
}

void BM_ProcessVmWritev(benchmark::State& state) {  // local: the pieces; remote: our buffer
    iovec v[pieces];
    uint8_t out[4 * pieces];
    size_t i = 0;
    for (auto _ : state) {
        file().piecesOf(i++, v);
        iovec to{out, sizeof out};
        if (::process_vm_writev(::getpid(), v, pieces, &to, 1, 0) != ssize_t(sizeof out)) std::abort();
        benchmark::DoNotOptimize(sum(out));
    }
}

void BM_ProcessVmReadv(benchmark::State& state) {  // local: our buffer; remote: the pieces
    iovec v[pieces];
    uint8_t out[4 * pieces];
    size_t i = 0;
    for (auto _ : state) {
        file().piecesOf(i++, v);
        iovec to{out, sizeof out};
        if (::process_vm_readv(::getpid(), &to, 1, v, pieces, 0) != ssize_t(sizeof out)) std::abort();
        benchmark::DoNotOptimize(sum(out));
    }
}

void BM_PipeWritevAndRead(benchmark::State& state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    iovec v[pieces];
    uint8_t out[4 * pieces];
    size_t i = 0;
    for (auto _ : state) {
        file().piecesOf(i++, v);
        if (::writev(p[1], v, int(pieces)) != ssize_t(sizeof out) ||
            ::read(p[0], out, sizeof out) != ssize_t(sizeof out))
            std::abort();
        benchmark::DoNotOptimize(sum(out));
    }
    ::close(p[0]);
    ::close(p[1]);
}

void BM_StatusFstat(benchmark::State& state) {
    for (auto _ : state) {
        struct stat st {};
        ::fstat(file().fd, &st);
        benchmark::DoNotOptimize(st.st_size + st.st_nlink + st.st_mtim.tv_nsec);
    }
}

void BM_StatusStatx(benchmark::State& state) {  // size, modification time and links only
    for (auto _ : state) {
        struct statx st {};
        ::statx(file().fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_MTIME | STATX_NLINK, &st);
        benchmark::DoNotOptimize(st.stx_size + st.stx_nlink + st.stx_mtime.tv_nsec);
    }
}

void BM_SizeByLseek(benchmark::State& state) {  // the size alone: no links, no time
    for (auto _ : state) benchmark::DoNotOptimize(::lseek(file().fd, 0, SEEK_END));
}

void BM_SystemCallThatDoesNothing(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(::getppid());
}

}  // namespace

BENCHMARK(BM_LoadsFromTheMap);
BENCHMARK(BM_PwritevIntoScratch);
BENCHMARK(BM_ProcessVmWritev);
BENCHMARK(BM_ProcessVmReadv);
BENCHMARK(BM_PipeWritevAndRead);
BENCHMARK(BM_StatusFstat);
BENCHMARK(BM_StatusStatx);
BENCHMARK(BM_SizeByLseek);
BENCHMARK(BM_SystemCallThatDoesNothing);
BENCHMARK_MAIN();
