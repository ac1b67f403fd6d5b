/*
 * Copies evenly spaced pieces of a mapped file into scratch memory files and hands them on from
 * there. A gather checks its bounds, takes a scratch area, then alternates a vectored write into
 * the area with a call of the sink, and gives the area back. The idle list, its owner's process id
 * and the fork mark are shared between gathers and read or changed under the mutex when areas are
 * taken. Failures to set something up surface as an empty area, an empty map or a false result.
 */
#include "support/mapped_gather.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/kest_exception.h"

namespace nexolt {

namespace {

constexpr size_t piecesPerWrite = IOV_MAX < 1024 ? IOV_MAX : 1024;
constexpr size_t idleAreasKept = 8;
constexpr size_t markBytes = 4096;

void release(const GatherScratch::area& a) {
    ::munmap(const_cast<uint8_t*>(a.view), GatherScratch::bytes);
    ::close(a.fd);
}

GatherScratch::area makeArea() {
    const int fd = ::memfd_create("nexolt-gather", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return {};
    // Sealed at its size: no process can cut it under the view.
    if (::ftruncate(fd, off_t(GatherScratch::bytes)) != 0 ||
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return {};
    }
    // A shared map of the same descriptor, so what pwritev puts into the file shows in the view
    // without a further call.
    void* p = ::mmap(nullptr, GatherScratch::bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        ::close(fd);
        return {};
    }
    return {fd, static_cast<const uint8_t*>(p)};
}

}  // namespace

GatherScratch::~GatherScratch() {
    for (const area& a : idle_) release(a);  // in a forked child: its own copies
    if (forkMark_) ::munmap(const_cast<uint8_t*>(forkMark_), markBytes);
}

bool GatherScratch::forked() const {
    if (owner_ == 0) return false;  // no area made yet: nothing to share
    return forkMark_ ? *forkMark_ == 0 : owner_ != ::getpid();
}

// Records the process id first, so forked() can still compare ids when either early return leaves
// no mark page. After a fork the inherited page is still mapped but zeroed, so it is set to 1
// again rather than mapped anew.
void GatherScratch::markOwner() {
    owner_ = ::getpid();
    if (!forkMark_) {
        void* p = ::mmap(nullptr, markBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        if (::madvise(p, markBytes, MADV_WIPEONFORK) != 0) {
            ::munmap(p, markBytes);
            return;
        }
        forkMark_ = static_cast<volatile uint8_t*>(p);
    }
    *forkMark_ = 1;
}

void GatherScratch::resetAfterFork() {
    for (const area& a : idle_) release(a);  // this process's copies only
    idle_.clear();
    markOwner();
}

GatherScratch::area GatherScratch::take() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (forked()) resetAfterFork();
        if (!idle_.empty()) {
            const area a = idle_.back();
            idle_.pop_back();
            return a;
        }
        if (owner_ == 0) markOwner();
    }
    // Made outside the lock, so its system calls hold up no other gather.
    return makeArea();
}

void GatherScratch::give(area a) {
    if (a.fd < 0) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.size() < idleAreasKept) {
            idle_.push_back(a);
            return;
        }
    }
    release(a);
}

MappedFile::MappedFile(const InputFile& in, int64_t length) {
    if (length <= 0 || in.fd_ < 0) return;  // a file of a source has nothing to map
    // The map outlives the descriptor, so the InputFile may be closed before this object.
    void* p = ::mmap(nullptr, size_t(length), PROT_READ, MAP_SHARED, in.fd_, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<const uint8_t*>(p);
    length_ = length;
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Without this test a self-move would unmap the pages and keep the pointer to them.
    if (this != &other) {
        if (data_) ::munmap(const_cast<uint8_t*>(data_), size_t(length_));
        data_ = std::exchange(other.data_, nullptr);
        length_ = std::exchange(other.length_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_t(length_));
}

bool MappedFile::gatherRounds(GatherScratch& scratch, const std::string& name, int64_t offset, int64_t stride,
                              size_t count, size_t span, void (*sink)(void*, const uint8_t*, size_t, size_t),
                              void* context) const {
    if (count == 0 || span == 0) return true;
    if (!data_ || offset < 0 || stride < 0 || span > GatherScratch::bytes ||
        offset + int64_t(count - 1) * stride + int64_t(span) > length_)
        return false;
    const GatherScratch::area area = scratch.take();
    if (area.fd < 0) return false;
    // A round must fit both the piece array and the area: a span of 100 gives 65536 / 100 = 655
    // pieces. The span check above keeps this at 1 or more.
    const size_t perWrite = std::min(piecesPerWrite, GatherScratch::bytes / span);
    iovec pieces[piecesPerWrite];
    bool again = false;  // the last write stopped inside its first piece
    for (size_t k = 0; k < count;) {
        const size_t n = std::min(perWrite, count - k);
        const uint8_t* from = data_ + offset + int64_t(k) * stride;
        for (size_t i = 0; i < n; ++i, from += stride) pieces[i] = {const_cast<uint8_t*>(from), span};
        // Every round writes from byte 0 over the previous one, which is why the sink must be done
        // with its bytes on return.
        const ssize_t put = ::pwritev(area.fd, pieces, int(n), 0);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno == EFAULT) {  // the file no longer backs piece k
            scratch.give(area);
            throw KestException("Unexpected end of file '" + name + "': " + std::to_string(span) +
                                    " bytes needed at byte " + std::to_string(offset + int64_t(k) * stride) +
                                    ", 0 available.",
                                errorKind::damagedFile);
        }
        if (put <= 0) {  // no memory for the scratch pages, say: read another way
            scratch.give(area);
            return false;
        }
        // A short write stops inside a piece; that piece is written again in the next round.
        const size_t whole = size_t(put) / span;
        // The first stall retries the same piece, and a second in a row gives up, so the loop
        // cannot spin without progress.
        if (whole == 0 && std::exchange(again, true)) {
            scratch.give(area);
            return false;
        }
        if (whole > 0) again = false;
        if (whole > 0) sink(context, area.view, k, whole);
        k += whole;
    }
    scratch.give(area);
    return true;
}

}  // namespace nexolt
