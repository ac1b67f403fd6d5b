#pragma once
// Gathers of many small pieces of a file in one system call: one value of each
// of 40 records 200 KB apart costs 40 positioned reads, and as many system
// calls. The file is mapped, but this process never loads from that map
// itself: one pwritev has the kernel copy up to a thousand pieces from it into
// a scratch memory file of the process's own, sealed so that it can never
// shrink, and the values are taken from there. A page the file lost after it
// was mapped (a file cut under a reader) makes the kernel's copy fail with
// EFAULT, reported as a short read, where a load of the page by the process
// would raise SIGBUS and end the host.
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "support/file_io.h"

namespace nexolt {

// The scratch files of one reader's gathers, each used by one gather at a
// time: made when first needed, kept for later gathers, closed with the reader.
class GatherScratch {
public:
    GatherScratch() = default;
    GatherScratch(const GatherScratch&) = delete;
    GatherScratch& operator=(const GatherScratch&) = delete;
    ~GatherScratch();

    static constexpr size_t bytes = 64 * 1024;
    struct area {
        int fd = -1;
        const uint8_t* view = nullptr;  // the file's `bytes` bytes, mapped
    };
    // An area of this process; fd < 0 when none can be had.
    area take();
    void give(area a);

private:
    // True in a child made by fork: the idle areas are then shared with the
    // parent, which may be writing them. Tells by a page the kernel empties in
    // a child (MADV_WIPEONFORK), where a system call per gather would cost a
    // good part of it; by the process id where that page cannot be had.
    bool forked() const;
    // Makes this process the owner of the areas to come (under the lock).
    void markOwner();
    void resetAfterFork();

    std::mutex mutex_;
    std::vector<area> idle_;
    volatile uint8_t* forkMark_ = nullptr;  // 1 in the process that made the areas, 0 in a child
    pid_t owner_ = 0;                       // 0 until the first area is made
};

class MappedFile {
public:
    MappedFile() = default;
    // An empty map when the file cannot be mapped (length 0, a pipe, ...).
    MappedFile(const InputFile& in, int64_t length);
    MappedFile(MappedFile&&) noexcept;
    MappedFile& operator=(MappedFile&&) noexcept;
    ~MappedFile();
    int64_t length() const { return length_; }

    // Gathers `count` pieces of `span` bytes, the k-th at offset + k * stride,
    // in rounds: each round hands sink(bytes, k, n) the pieces k .. k + n - 1,
    // one after the other (valid until sink returns). Returns false when it
    // cannot (no map, pieces beyond it, no scratch): the caller reads the
    // pieces with InputFile instead, those sunk so far included. A piece the
    // file no longer holds throws as a short read does (damagedFile,
    // "Unexpected end of file", naming `name`).
    template <class Sink>
    bool gather(GatherScratch& scratch, const std::string& name, int64_t offset, int64_t stride, size_t count,
                size_t span, Sink&& sink) const {
        using S = std::remove_reference_t<Sink>;
        const auto call = [](void* s, const uint8_t* bytes, size_t k, size_t n) { (*static_cast<S*>(s))(bytes, k, n); };
        return gatherRounds(scratch, name, offset, stride, count, span, call,
                            const_cast<void*>(static_cast<const void*>(&sink)));
    }

private:
    bool gatherRounds(GatherScratch& scratch, const std::string& name, int64_t offset, int64_t stride, size_t count,
                      size_t span, void (*sink)(void*, const uint8_t*, size_t, size_t), void* context) const;

    const uint8_t* data_ = nullptr;  // never dereferenced here: only the kernel reads through it
    int64_t length_ = 0;
};

}  // namespace nexolt
