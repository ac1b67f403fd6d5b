#include "api/handle_registry.h"

#include <cstring>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "support/kest_exception.h"

namespace nexolt::api {

namespace {

// Handle ids: a fixed tag in the upper bits (so a small integer or a heap
// address is not a handle) and a counter that never repeats.
constexpr uintptr_t handleTag = uintptr_t(0x4E58) << (sizeof(uintptr_t) > 4 ? 44 : 16);
constexpr uintptr_t handleStep = 16;

struct registry {
    std::shared_mutex mutex;  // every call looks its handle up; only making and deleting write
    uintptr_t issued = 0;
    std::unordered_map<uintptr_t, std::shared_ptr<liveHandle>> handles;
    std::unordered_map<const void*, const char*> arrays;  // array -> the export that made it
};

// The one allowed piece of global state besides the thread's error; never
// destroyed, so handles released by static destructors of the host still find it.
registry& table() {
    static registry* r = new registry;
    return *r;
}

[[noreturn]] void notLive(const char* exportName) {
    throw KestException(std::string(exportName) +
                            ": the handle is not a live pyNexolt handle (it was deleted already, or was "
                            "never made by pyNexolt).",
                        errorKind::handleMisuse);
}

}  // namespace

void* registerHandle(std::unique_ptr<nxResultFile> file, handleRole role) {
    auto entry = std::make_shared<liveHandle>();
    entry->file = std::move(file);
    entry->role = role;
    registry& r = table();
    std::lock_guard lock(r.mutex);
    const uintptr_t id = handleTag + (++r.issued) * handleStep;
    r.handles.emplace(id, std::move(entry));
    return reinterpret_cast<void*>(id);
}

std::shared_ptr<liveHandle> lookupHandle(void* h, const char* exportName) {
    if (!h) throw KestException(std::string(exportName) + ": the handle is NULL.", errorKind::handleMisuse);
    registry& r = table();
    std::shared_lock lock(r.mutex);
    const auto it = r.handles.find(reinterpret_cast<uintptr_t>(h));
    if (it == r.handles.end()) notLive(exportName);
    return it->second;
}

void unregisterHandle(void* h, const char* exportName) {
    std::shared_ptr<liveHandle> last;  // destroyed after the table's lock: closing a writer may take long
    registry& r = table();
    {
        std::lock_guard lock(r.mutex);
        const auto it = r.handles.find(reinterpret_cast<uintptr_t>(h));
        if (it == r.handles.end()) notLive(exportName);
        last = std::move(it->second);
        r.handles.erase(it);
    }
}

std::vector<std::shared_ptr<liveHandle>> liveHandles() {
    registry& r = table();
    std::shared_lock lock(r.mutex);
    std::vector<std::shared_ptr<liveHandle>> out;
    out.reserve(r.handles.size());
    for (const auto& [id, entry] : r.handles) out.push_back(entry);
    return out;
}

void registerArray(const void* array, const char* maker) {
    registry& r = table();
    std::lock_guard lock(r.mutex);
    r.arrays[array] = maker;
}

void takeBackArray(const void* array, const char* maker, const char* exportName) {
    registry& r = table();
    std::lock_guard lock(r.mutex);
    const auto it = r.arrays.find(array);
    if (it == r.arrays.end())
        throw KestException(std::string(exportName) + ": the array was not handed out by " + maker +
                                " (it was freed already, or is foreign).",
                            errorKind::handleMisuse);
    if (std::strcmp(it->second, maker) != 0)
        throw KestException(std::string(exportName) + ": the array was handed out by " + it->second + ", not by " +
                                maker + "; release it with its own export.",
                            errorKind::handleMisuse);
    r.arrays.erase(it);
}

}  // namespace nexolt::api
