/*
 * Walks a cursor through a byte span, forwards by reads and skips or to any place by seek. Each of
 * these checks the bounds before it moves the cursor, so a failed call leaves position() as it
 * was.
 */
#pragma once
// A bounded little-endian reader over bytes in memory: every read that would
// pass the end throws, so damaged input fails cleanly instead of reading garbage.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "support/kest_exception.h"

namespace nexolt {

class ByteReader {
public:
    ByteReader(std::span<const uint8_t> bytes, std::string what) : bytes_(bytes), what_(std::move(what)) {}

    size_t position() const { return pos_; }
    size_t size() const { return bytes_.size(); }
    // Cannot wrap below zero, because pos_ never exceeds the size of bytes_.
    size_t remaining() const { return bytes_.size() - pos_; }

    void seek(size_t pos) {
        if (pos > bytes_.size()) fail(pos - bytes_.size());
        pos_ = pos;
    }
    void skip(size_t n) {
        need(n);
        pos_ += n;
    }

    int32_t readInt32() { return read<int32_t>(); }
    int64_t readInt64() { return read<int64_t>(); }
    float readFloat32() { return read<float>(); }

    // The result is a view into the caller's bytes and valid only as long as they are; readString
    // makes a copy instead.
    std::span<const uint8_t> readBytes(size_t n) {
        need(n);
        auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    std::string readString(size_t n) {
        auto b = readBytes(n);
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }

private:
    template <class T>
    T read() {
        need(sizeof(T));
        T value;
        std::memcpy(&value, bytes_.data() + pos_, sizeof(T));  // the library runs little-endian
        pos_ += sizeof(T);
        return value;
    }
    void need(size_t n) const {
        // Comparing with remaining() avoids the overflow that pos_ + n could have for a huge n.
        // With 2 bytes left, readInt32 reports 2 missing.
        if (n > remaining()) fail(n - remaining());
    }
    [[noreturn]] void fail(size_t missing) const {
        throw KestException(what_ + " ends unexpectedly (" + std::to_string(missing) + " bytes missing at byte " +
                                std::to_string(pos_) + ").",
                            errorKind::damagedFile);
    }

    std::span<const uint8_t> bytes_;
    std::string what_;
    size_t pos_ = 0;
};

}  // namespace nexolt
