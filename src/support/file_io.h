#pragma once
// The one layer through which the library touches file contents: positioned
// reads that report short reads as errors, and writes that are checked. An
// input file is a local file or a file of a host's byte source.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/byte_source.h"

namespace nexolt {

// What fstat says of an open file, as far as a reader needs it to notice that
// the file under its name was cut, rewritten or replaced.
struct fileStatus {
    int64_t size = 0;
    int64_t links = 0;
    int64_t modifiedNs = 0;  // modification time in nanoseconds
    uint64_t device = 0;
    uint64_t inode = 0;
};

class InputFile {
public:
    // Throws when it cannot be opened: missingFile when nothing is under the
    // name, io with errno for everything else (a directory is EISDIR).
    explicit InputFile(const std::string& name);
    // As the constructor, but nothing under the name gives no file instead of an error.
    static std::optional<InputFile> openIfExists(const std::string& name);
    // A file of `source` under `name` (the name as the source knows it), or
    // none when nothing is there.
    static std::optional<InputFile> openIfExists(std::shared_ptr<const ByteSource> source, const std::string& name);
    // Another file found the way this one was: on disk, or through the same source.
    std::optional<InputFile> openBesideIfExists(const std::string& name) const;
    InputFile(InputFile&&) noexcept;
    InputFile& operator=(InputFile&&) noexcept;
    ~InputFile();

    const std::string& name() const { return name_; }
    int64_t size() const;
    // For a file of a source: as found when opened (asking again would cost a
    // request per read); the source reports a file replaced since when it reads.
    fileStatus status() const;
    bool fromSource() const { return source_ != nullptr; }

    // Reads exactly n bytes at offset or throws.
    void readAt(int64_t offset, void* dst, size_t n) const;
    // Reads up to n bytes at offset; returns how many were there.
    size_t readSomeAt(int64_t offset, void* dst, size_t n) const;
    std::vector<uint8_t> readAll() const;
    // Reads every range whole or throws, as readAt does; a source gets them
    // all in one request of the host, which may fetch them at once.
    void readRanges(std::span<const byteRange> ranges) const;

private:
    friend class MappedFile;  // maps the descriptor (support/mapped_gather.h)
    struct tag {};
    InputFile(tag, std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
    static int openChecked(const std::string& name, bool missingIsError);
    [[noreturn]] void throwShort(int64_t offset, size_t n, size_t got) const;
    std::string name_;
    int fd_ = -1;
    std::shared_ptr<const ByteSource> source_;  // set for a file of a source (fd_ is then -1)
    sourceObject object_;
};

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(OutputFile&&) noexcept;
    OutputFile& operator=(OutputFile&&) noexcept;
    ~OutputFile();  // closes quietly; call close() to learn of failures

    // mode as for fopen ("wb", "ab", "r+b", "w", "a").
    void open(const std::string& name, const char* mode);
    bool isOpen() const { return file_ != nullptr; }
    const std::string& name() const { return name_; }

    void write(const void* data, size_t n);
    void writeText(const std::string& text) { write(text.data(), text.size()); }
    void seek(int64_t offset);
    int64_t tell() const;
    void flush();
    // Writes n bytes at offset with a positioned write after flushing the stream buffer.
    void writeAt(int64_t offset, const void* data, size_t n);
    void close();

    // Opens `name` for binary output so that the name never shows the file
    // without its first bytes: a new name, or a plain file to be replaced, is
    // written under a temporary name beside it until publish(); anything else
    // (a link, a device) is written in place. Messages name `name`.
    void openHidden(const std::string& name);
    // Flushes and, after openHidden, gives the file its name. A file closed
    // before it was published is removed.
    void publish();
    // For error paths: closes without reporting, drops what is still buffered,
    // and removes a file that was never published.
    void abandon() noexcept;

private:
    [[noreturn]] void fail(const char* what) const;
    std::string name_;
    std::string hiddenName_;  // the temporary name until publish(), else empty
    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace nexolt
