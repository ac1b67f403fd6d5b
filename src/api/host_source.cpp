/*
 * Lets the library read files through callbacks supplied by the host. hostSource checks the
 * callbacks and wraps them in an object whose probe asks about a file by name and whose read
 * fetches byte ranges from it. Status codes that mean failure go through fail, which joins the
 * host's own message to the file name and picks the error kind.
 */
#include "api/host_source.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/kest_exception.h"

namespace nexolt::api {

namespace {

constexpr int32_t messageBytes = 1024;
constexpr int32_t identityBytes = 256;

// The host's text of a failure: what it wrote, up to the first zero byte.
std::string hostText(const std::vector<char>& buffer) {
    // Reads up to a zero byte, so callers must have put one at the end of the buffer.
    std::string text(buffer.data());
    return text.empty() ? "the source gave no reason" : text;
}

// A missing file gets here only from read, since probe answers that code itself. Codes not listed
// count as a plain I/O error.
[[noreturn]] void fail(const char* what, const std::string& name, int32_t code, const std::vector<char>& message) {
    const std::string text = std::string("Could not ") + what + " file '" + name + "': " + hostText(message);
    switch (code) {
        case NX_SOURCE_MISSING:
            throw KestException(text, errorKind::missingFile, ENOENT);
        case NX_SOURCE_SHORT:
            throw KestException(text, errorKind::damagedFile);
        case NX_SOURCE_DENIED:
            throw KestException(text, errorKind::io, EACCES);
        default:
            throw KestException(text, errorKind::io, EIO);
    }
}

class hostByteSource final : public ByteSource {
public:
    // The struct is copied, so the host's own may go after the call, but its context must last
    // until release.
    explicit hostByteSource(const nxByteSource& s) : s_(s) {}
    // A copy would run release a second time on the same context.
    hostByteSource(const hostByteSource&) = delete;
    hostByteSource& operator=(const hostByteSource&) = delete;
    ~hostByteSource() override {
        if (s_.release) s_.release(s_.context);
    }

    std::optional<sourceObject> probe(const std::string& name) const override {
        sourceObject o;
        std::vector<char> identity(identityBytes, '\0'), message(messageBytes, '\0');
        const int32_t code = s_.open(s_.context, name.c_str(), &o.size, &o.modifiedNs, identity.data(), identityBytes,
                                     message.data(), messageBytes);
        // The host may have filled a buffer to its last byte; the forced zero bounds the text,
        // which leaves at most 255 bytes of identity.
        identity.back() = message.back() = '\0';
        // Absence is an answer here, not an error, and the caller decides what it means.
        if (code == NX_SOURCE_MISSING) return std::nullopt;
        if (code != NX_SOURCE_OK) fail("open", name, code, message);
        if (o.size < 0)
            throw KestException("Could not open file '" + name + "': the source gave it a negative size.",
                                errorKind::io, EIO);
        o.identity = identity.data();
        return o;
    }

    void read(const std::string& name, std::span<const byteRange> ranges) const override {
        std::vector<int64_t> offsets, lengths;
        std::vector<void*> buffers;
        offsets.reserve(ranges.size());
        lengths.reserve(ranges.size());
        buffers.reserve(ranges.size());
        for (const byteRange& r : ranges) {
            offsets.push_back(r.offset);
            lengths.push_back(int64_t(r.n));
            buffers.push_back(r.dst);
        }
        std::vector<char> message(messageBytes, '\0');
        for (size_t done = 0; done < ranges.size();) {  // counts pass no int32
            // Keeps the count within int32: 2^30 + 5 ranges take two calls, the second with 5. An
            // empty list makes no call.
            const size_t k = std::min<size_t>(ranges.size() - done, size_t(1) << 30);
            const int32_t code = s_.read(s_.context, name.c_str(), int32_t(k), offsets.data() + done,
                                         lengths.data() + done, buffers.data() + done, message.data(), messageBytes);
            message.back() = '\0';
            if (code != NX_SOURCE_OK) fail("read", name, code, message);
            done += k;
        }
    }

private:
    nxByteSource s_;
};

}  // namespace

std::shared_ptr<const ByteSource> hostSource(const nxByteSource& source, const char* exportName) {
    if (!source.open || !source.read) {
        // A refused source is still released, and here, because no hostByteSource exists to do it.
        if (source.release) source.release(source.context);
        throw KestException(std::string(exportName) + ": the byte source lacks its open or read callback.",
                            errorKind::handleMisuse);
    }
    return std::make_shared<const hostByteSource>(source);
}

}  // namespace nexolt::api
