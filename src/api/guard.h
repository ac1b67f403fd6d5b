#pragma once
// The adapter between the C ABI and the library: every export runs its body
// through guarded(), which clears the thread's error slot, catches everything
// and turns it into the slot's message and kind plus the export's failure value.
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "api/handle_registry.h"
#include "result/result_file.h"
#include "support/host_arrays.h"
#include "support/kest_exception.h"

namespace nexolt::api {

void clearLastError() noexcept;
void setLastError(const std::string& message, errorKind kind, int errnum = 0) noexcept;

// The handles one call uses, held (and locked where needed) until it returns.
struct callPin {
    std::shared_ptr<liveHandle> handle;
    std::unique_lock<std::mutex> lock;
};
std::vector<callPin>& callPins() noexcept;

// Releases the pins taken since it was made (locks first, then the objects).
class pinScope {
public:
    pinScope() noexcept : first_(callPins().size()) {}
    ~pinScope() {
        auto& pins = callPins();
        while (pins.size() > first_) pins.pop_back();
    }
    pinScope(const pinScope&) = delete;
    pinScope& operator=(const pinScope&) = delete;

private:
    size_t first_;
};

template <class R, class F>
R guarded(R failValue, F&& body) noexcept {
    clearLastError();
    try {
        pinScope pins;
        return body();
    } catch (const KestException& e) {
        setLastError(e.message, e.kind, e.errnum);
    } catch (const std::bad_alloc&) {
        setLastError("Out of memory.", errorKind::outOfMemory);
    } catch (const std::exception& e) {
        setLastError(std::string("Internal error: ") + e.what(), errorKind::internal);
    } catch (...) {
        setLastError("Internal error: unknown exception.", errorKind::internal);
    }
    return failValue;
}

template <class F>
void guardedVoid(F&& body) noexcept {
    guarded(0, [&] {
        body();
        return 0;
    });
}

// The object behind a live handle, kept alive until the call returns. A NULL,
// deleted or foreign handle is refused with the export's name. Calls on a
// writer handle take its lock: the writer's state changes with every call.
nxResultFile& file(void* h, const char* exportName);

// The handle's entry, holding its lock until the call returns: for calls that
// change the handle's state (the section cut) or read what such a call left (ise2VMesh).
liveHandle& exclusiveHandle(void* h, const char* exportName);

}  // namespace nexolt::api
