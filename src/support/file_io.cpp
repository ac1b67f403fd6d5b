/*
 * Reads files by position and writes them through a large stream buffer, turning failures into
 * KestException. An InputFile works on either a local descriptor or a ByteSource; readSomeAt hides
 * the difference, and the stricter reads build on it or on the same size limits. An OutputFile
 * writes in place after open, or after openHidden to a ".part" file that publish renames to the
 * final name. A hidden file must be published before close, or it is deleted. Both classes own
 * their handle and pass it on when moved.
 */
#include "support/file_io.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "support/kest_exception.h"

namespace nexolt {

namespace {
std::string systemReason() { return std::strerror(errno); }
constexpr size_t outputBufferBytes = 1 << 20;
}  // namespace

// Returns -1 only when the file is missing and the caller allows that; every other failure throws.
int InputFile::openChecked(const std::string& name, bool missingIsError) {
    if (name.empty()) throw KestException("Could not open file '': the name is empty.", errorKind::outOfRange);
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT && !missingIsError) return -1;
        throw KestException("Could not open file '" + name + "': " + std::strerror(err),
                            err == ENOENT ? errorKind::missingFile : errorKind::io, err);
    }
    // Opening a directory read-only succeeds, so it has to be refused here. The reason is saved
    // before the descriptor is closed, because close may change errno.
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        throw KestException("Could not open file '" + name + "': " + std::strerror(err), errorKind::io, err);
    }
    return fd;
}

InputFile::InputFile(const std::string& name) : name_(name), fd_(openChecked(name, true)) {}

std::optional<InputFile> InputFile::openIfExists(const std::string& name) {
    const int fd = openChecked(name, false);
    if (fd < 0) return std::nullopt;
    return InputFile(tag{}, name, fd);
}

// Size and identity are those found by this probe; later reads are cut off at that size without
// asking the source again. The descriptor stays -1, so the destructor has nothing to close.
std::optional<InputFile> InputFile::openIfExists(std::shared_ptr<const ByteSource> source, const std::string& name) {
    if (name.empty()) throw KestException("Could not open file '': the name is empty.", errorKind::outOfRange);
    std::optional<sourceObject> found = source->probe(name);
    if (!found) return std::nullopt;
    InputFile in(tag{}, name, -1);
    in.source_ = std::move(source);
    in.object_ = std::move(*found);
    return in;
}

// Looks in the same place this file came from, its source or the local disk. The name is used as
// given, not resolved against this file's name.
std::optional<InputFile> InputFile::openBesideIfExists(const std::string& name) const {
    return source_ ? openIfExists(source_, name) : openIfExists(name);
}

// The moved-from object is left with descriptor -1, so its destructor does not close the one taken
// over here.
InputFile::InputFile(InputFile&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      source_(std::move(other.source_)),
      object_(std::move(other.object_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        name_ = std::move(other.name_);
        fd_ = std::exchange(other.fd_, -1);
        source_ = std::move(other.source_);
        object_ = std::move(other.object_);
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t InputFile::size() const { return status().size; }

fileStatus InputFile::status() const {
    if (source_)  // one link, and the identity as the inode: a file of a source is never a local file
        return {object_.size, 1, object_.modifiedNs, 0, uint64_t(std::hash<std::string>{}(object_.identity))};
    struct stat st {};
    if (fstat(fd_, &st) != 0)
        throw KestException("Could not query file '" + name_ + "': " + systemReason(), errorKind::io, errno);
    return {int64_t(st.st_size), int64_t(st.st_nlink),
            int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec), uint64_t(st.st_dev),
            uint64_t(st.st_ino)};
}

// Returns fewer than n bytes only at the end of the file. For a source the count is worked out
// beforehand: with size 100, 20 bytes at 90 give 10, and at 120 the clamp gives 0 and the source
// is not called.
size_t InputFile::readSomeAt(int64_t offset, void* dst, size_t n) const {
    if (offset < 0) throw KestException("Negative read position in file '" + name_ + "'", errorKind::internal);
    if (source_) {
        const size_t there = size_t(std::clamp<int64_t>(object_.size - offset, 0, int64_t(n)));
        if (there > 0) {
            const byteRange range{offset, there, dst};
            source_->read(name_, std::span<const byteRange>(&range, 1));
        }
        return there;
    }
    auto* out = static_cast<char*>(dst);
    size_t done = 0;
    while (done < n) {
        // pread may deliver less than asked, so the loop goes on until n bytes are there or it
        // returns 0 at the end. It leaves the descriptor's own position alone.
        const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + int64_t(done)));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw KestException("Could not read file '" + name_ + "': " + systemReason(), errorKind::io, errno);
        }
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

void InputFile::throwShort(int64_t offset, size_t n, size_t got) const {
    throw KestException("Unexpected end of file '" + name_ + "': " + std::to_string(n) + " bytes needed at byte " +
                            std::to_string(offset) + ", " + std::to_string(got) + " available.",
                        errorKind::damagedFile);
}

void InputFile::readAt(int64_t offset, void* dst, size_t n) const {
    const size_t got = readSomeAt(offset, dst, n);
    if (got != n) throwShort(offset, n, got);
}

// For a source, all ranges are checked before the single call, so a range past the end throws
// before anything is fetched. For a local file they are read in turn, and those before a failing
// one are already filled.
void InputFile::readRanges(std::span<const byteRange> ranges) const {
    if (!source_) {
        for (const byteRange& r : ranges) readAt(r.offset, r.dst, r.n);
        return;
    }
    for (const byteRange& r : ranges) {
        if (r.offset < 0) throw KestException("Negative read position in file '" + name_ + "'", errorKind::internal);
        if (r.offset + int64_t(r.n) > object_.size)
            throwShort(r.offset, r.n, size_t(std::clamp<int64_t>(object_.size - r.offset, 0, int64_t(r.n))));
    }
    if (!ranges.empty()) source_->read(name_, ranges);
}

std::vector<uint8_t> InputFile::readAll() const {
    std::vector<uint8_t> bytes(static_cast<size_t>(size()));
    // A local file may shrink after its size was taken; the result is then cut to the bytes really
    // read.
    bytes.resize(readSomeAt(0, bytes.data(), bytes.size()));
    return bytes;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : name_(std::move(other.name_)),
      hiddenName_(std::move(other.hiddenName_)),
      file_(std::exchange(other.file_, nullptr)),
      buffer_(std::move(other.buffer_)) {
    // A moved-from string need not be empty, and a name left in it would make the other object's
    // destructor delete the file that now belongs to this one.
    other.hiddenName_.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        abandon();
        name_ = std::move(other.name_);
        hiddenName_ = std::exchange(other.hiddenName_, std::string());
        file_ = std::exchange(other.file_, nullptr);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

// A hidden file that was never published is removed. Otherwise the stream is closed without
// reporting errors, so a caller who must know that the last bytes were written calls close first.
OutputFile::~OutputFile() {
    if (!hiddenName_.empty()) {
        abandon();
        return;
    }
    if (file_) std::fclose(file_);
}

void OutputFile::open(const std::string& name, const char* mode) {
    if (file_) close();
    name_ = name;
    file_ = std::fopen(name.c_str(), mode);
    if (!file_) fail("create");
    buffer_ = std::make_unique_for_overwrite<char[]>(outputBufferBytes);
    std::setvbuf(file_, buffer_.get(), _IOFBF, outputBufferBytes);
}

// Blocks below 1048576 bytes go through the stream buffer; from that size on they go straight to
// the descriptor. The flush before that keeps the order, since earlier bytes may still sit in the
// buffer.
void OutputFile::write(const void* data, size_t n) {
    if (!file_) fail("write (not open)");
    if (n == 0) return;
    if (n < outputBufferBytes) {
        if (std::fwrite(data, 1, n, file_) != n) fail("write");
        return;
    }
    // Large blocks skip the stream buffer: one copy less per byte.
    flush();
    const auto* in = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        const ssize_t put = ::write(fileno(file_), in + done, n - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            fail("write");
        }
        done += static_cast<size_t>(put);
    }
}

void OutputFile::seek(int64_t offset) {
    if (!file_ || fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) fail("seek in");
}

int64_t OutputFile::tell() const {
    if (!file_) return -1;
    return static_cast<int64_t>(ftello(file_));
}

void OutputFile::flush() {
    if (!file_ || std::fflush(file_) != 0) fail("flush");
}

// Buffered bytes go out first, or they could later overwrite what is placed here. pwrite does not
// move the position at which write continues.
void OutputFile::writeAt(int64_t offset, const void* data, size_t n) {
    flush();
    const auto* in = static_cast<const char*>(data);
    size_t done = 0;
    while (done < n) {
        const ssize_t put = ::pwrite(fileno(file_), in + done, n - done, static_cast<off_t>(offset + int64_t(done)));
        if (put < 0) {
            if (errno == EINTR) continue;
            fail("write");
        }
        done += static_cast<size_t>(put);
    }
}

void OutputFile::close() {
    if (!hiddenName_.empty()) {  // never published: nothing of it was meant to be seen
        abandon();
        return;
    }
    if (!file_) return;
    // The stream is gone even when fclose fails, so file_ is cleared first and cannot be closed
    // twice. The buffer is freed only afterwards, because fclose still writes from it.
    std::FILE* f = std::exchange(file_, nullptr);
    if (std::fclose(f) != 0) {
        buffer_.reset();
        fail("close");
    }
    buffer_.reset();
}

void OutputFile::openHidden(const std::string& name) {
    if (file_) close();
    struct stat st {};
    // lstat does not follow links, so a link, like a device or pipe, is opened directly; a rename
    // would replace the link itself instead of writing to its target.
    const bool missing = ::lstat(name.c_str(), &st) != 0 && errno == ENOENT;
    if (!missing && !S_ISREG(st.st_mode)) {
        open(name, "wb");
        return;
    }
    name_ = name;
    const std::string hidden = name + ".part";
    file_ = std::fopen(hidden.c_str(), "wb");
    if (!file_) fail("create");
    // Set only once the hidden file is open, so a failed create leaves nothing for abandon to
    // delete.
    hiddenName_ = hidden;
    buffer_ = std::make_unique_for_overwrite<char[]>(outputBufferBytes);
    std::setvbuf(file_, buffer_.get(), _IOFBF, outputBufferBytes);
}

// Flushing first means the final name never shows a file lacking bytes written so far. If the
// rename fails, hiddenName_ stays set and the hidden file is still cleaned up. The stream stays
// open, and close then ends it normally.
void OutputFile::publish() {
    flush();
    if (hiddenName_.empty()) return;
    if (std::rename(hiddenName_.c_str(), name_.c_str()) != 0) fail("create");
    hiddenName_.clear();
}

void OutputFile::abandon() noexcept {
    if (file_) {
        // Drops the buffered bytes so that fclose does not write them to a file about to be
        // deleted.
        __fpurge(file_);
        std::fclose(std::exchange(file_, nullptr));
    }
    buffer_.reset();
    if (!hiddenName_.empty()) {
        ::unlink(hiddenName_.c_str());
        hiddenName_.clear();
    }
}

// Must be called straight after the failed call, since the reason is taken from errno.
void OutputFile::fail(const char* what) const {
    throw KestException("Could not " + std::string(what) + " file '" + name_ + "': " + systemReason(), errorKind::io,
                        errno);
}

}  // namespace nexolt
