#pragma once
// Files whose bytes the host fetches for the library (objects on a server, a
// set inside an archive): the library names a file and asks for ranges of it,
// and the host brings them, many ranges in one call so that it may fetch them
// at once. InputFile reads such files as it reads local ones, so every read
// above it behaves the same on both.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nexolt {

// A file of a source as it was found when opened.
struct sourceObject {
    int64_t size = 0;
    int64_t modifiedNs = 0;  // 0 when the source does not know
    std::string identity;    // what changes when the file is replaced (an ETag, say); may be empty
};

struct byteRange {
    int64_t offset = 0;
    size_t n = 0;
    void* dst = nullptr;
};

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // The file under `name`, or none when nothing is there; any other failure throws.
    virtual std::optional<sourceObject> probe(const std::string& name) const = 0;
    // Fills every range whole or throws; may be called from several threads at once.
    virtual void read(const std::string& name, std::span<const byteRange> ranges) const = 0;
};

}  // namespace nexolt
