/*
 * Keeps the handles a call uses on a per-thread stack, so that each object, and the lock where one
 * is taken, is held until the call's pinScope pops it.
 */
#include "api/guard.h"

namespace nexolt::api {

std::vector<callPin>& callPins() noexcept {
    thread_local std::vector<callPin> pins;
    return pins;
}

namespace {

liveHandle& pin(void* h, const char* exportName, bool exclusive) {
    std::shared_ptr<liveHandle> entry = lookupHandle(h, exportName);
    std::unique_lock<std::mutex> lock;
    if (exclusive || entry->role == handleRole::writing) lock = std::unique_lock(entry->lock);
    // Bound before entry is moved into the pin, since entry is empty afterwards.
    liveHandle& pinned = *entry;
    callPins().push_back({std::move(entry), std::move(lock)});
    return pinned;
}

}  // namespace

nxResultFile& file(void* h, const char* exportName) { return *pin(h, exportName, false).file; }

liveHandle& exclusiveHandle(void* h, const char* exportName) { return pin(h, exportName, true); }

}  // namespace nexolt::api
