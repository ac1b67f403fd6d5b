/*
 * Resolves handles for the exports and keeps each in a per-thread list, so the returned reference
 * stays valid until pinScope pops it.
 */
#include "api/guard.h"

namespace nexolt::api {

std::vector<callPin>& callPins() noexcept {
    thread_local std::vector<callPin> pins;
    return pins;
}

namespace {

nxResultFile& pin(void* h, const char* exportName, bool exclusive) {
    std::shared_ptr<liveHandle> entry = lookupHandle(h, exportName);
    std::unique_lock<std::mutex> lock;
    // The mutex is not recursive, so one call must not lock the same handle twice.
    if (exclusive || entry->role == handleRole::writing) lock = std::unique_lock(entry->lock);
    nxResultFile& f = *entry->file;
    callPins().push_back({std::move(entry), std::move(lock)});
    return f;
}

}  // namespace

nxResultFile& file(void* h, const char* exportName) { return pin(h, exportName, false); }

nxResultFile& exclusiveFile(void* h, const char* exportName) { return pin(h, exportName, true); }

}  // namespace nexolt::api
