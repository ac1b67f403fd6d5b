#pragma once
// Loops of the mesh builds that fill disjoint entries (one element, face or
// node each) run over `threads` threads (the caller's choice; without it, the
// cores available). Every entry is computed as in one
// loop, so the tables do not depend on the number of threads; a part that
// throws is reported before later parts, so the first failing entry wins.
//
// The tables of a large mesh are mostly fresh memory, and the first write to
// each page of it costs far more than the values written (the system maps the
// page then). sizeFilled, sizeZeroedAll and copyOf let the cores take those first
// writes; on one core they are plain assignments.
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <vector>

#include "support/parallel.h"

namespace nexolt {

// Below this many entries per part a thread costs more than it saves.
constexpr int64_t minBuildPart = 1 << 15;

template <class Body>
void forEachRange(int threads, int64_t n, const Body& body) {
    parallelFor(n, threads, minBuildPart, body);
}

template <class Body>
void forEachRange(int64_t n, const Body& body) {
    forEachRange(availableCores(), n, body);
}

namespace detail {

// Below this, fresh memory is cheap enough to fault in on one thread.
constexpr size_t minTouchBytes = size_t(1) << 22;

// Writes the bytes of every span once, all spans in one pass over the cores.
struct byteSpan {
    unsigned char* data;
    size_t size;
};
void touchSpans(int threads, const std::vector<byteSpan>& spans);

template <class T>
byteSpan reserveFresh(std::vector<T>& fresh, size_t n) {
    static_assert(std::is_trivially_copyable_v<T>);
    fresh.reserve(n);
    return {reinterpret_cast<unsigned char*>(fresh.data()), n * sizeof(T)};
}

// A vector with room for n elements whose pages have been written once, in parallel.
template <class T>
std::vector<T> touchedStorage(int threads, size_t n) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::vector<T> v;
    touchSpans(threads, {reserveFresh(v, n)});
    return v;
}

}  // namespace detail

// v.assign(n, T{}) for each of the vectors, their fresh storage faulted in by
// one pass over the threads.
template <class... T>
void sizeZeroedAll(int threads, size_t n, std::vector<T>&... v) {
    std::tuple<std::vector<T>...> fresh;
    std::vector<detail::byteSpan> spans;
    std::apply([&](auto&... f) { (spans.push_back(detail::reserveFresh(f, n)), ...); }, fresh);
    detail::touchSpans(threads, spans);
    std::apply([&](auto&... f) { ((f.assign(n, T{}), f.swap(v)), ...); }, fresh);
}

template <class... T>
void sizeZeroedAll(size_t n, std::vector<T>&... v) {
    sizeZeroedAll(availableCores(), n, v...);
}

// v.assign(n, value), with fresh storage faulted in over the threads.
template <class T>
void sizeFilled(int threads, std::vector<T>& v, size_t n, std::type_identity_t<T> value = T{}) {
    if (n * sizeof(T) < detail::minTouchBytes || v.capacity() >= n) {
        v.assign(n, value);
        return;
    }
    std::vector<T> fresh = detail::touchedStorage<T>(threads, n);
    fresh.assign(n, value);
    v.swap(fresh);
}

template <class T>
void sizeFilled(std::vector<T>& v, size_t n, std::type_identity_t<T> value = T{}) {
    sizeFilled(availableCores(), v, n, value);
}

// A copy of v, its storage faulted in over the threads.
template <class T>
std::vector<T> copyOf(int threads, const std::vector<T>& v) {
    if (v.size() * sizeof(T) < detail::minTouchBytes) return v;
    std::vector<T> copy = detail::touchedStorage<T>(threads, v.size());
    copy.assign(v.begin(), v.end());
    return copy;
}

template <class T>
std::vector<T> copyOf(const std::vector<T>& v) {
    return copyOf(availableCores(), v);
}

}  // namespace nexolt
