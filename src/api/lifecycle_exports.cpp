/*
 * Opens result files for the host, from disk or from a byte source, and refreshes and closes them.
 * Each open builds an nxResultFile and gives it to registerHandle, which owns it from then on; the
 * host gets an id, not the object's address. Later calls pass that id back to reach the object,
 * until delNxResultFileWrapper takes it out of the table.
 */
#include <cerrno>
#include <memory>
#include <string>

#include "api/guard.h"
#include "api/host_source.h"
#include "api/thread_setting.h"
#include "pyNexolt.h"

using namespace nexolt;
using namespace nexolt::api;

namespace {

// The name and flags of an open, as both opens take them.
std::string checkedOpenName(const char* fileName, int32_t flags, const char* fn) {
    required(fileName, fn, "the file name");
    // Any bit besides the two known flags is refused rather than ignored.
    if ((flags & ~(NX_OPEN_STRICT | NX_OPEN_EXISTING)) != 0)
        throw KestException(std::string(fn) + ": unknown flags " + std::to_string(flags) + ".", errorKind::outOfRange);
    std::string name(fileName);
    // An empty name names no file; the system would call it missing.
    if (name.empty()) throw KestException(std::string(fn) + ": the file name is empty.", errorKind::outOfRange);
    return name;
}

// Only the strict bit matters here; the opens test NX_OPEN_EXISTING themselves once the file
// object is built.
openMode modeOf(int32_t flags) { return (flags & NX_OPEN_STRICT) ? openMode::strict : openMode::lenient; }

}  // namespace

extern "C" {

void* nxResultFileWrapper(const char* fileName) {
    return guarded<void*>(nullptr, [&]() -> void* {
        required(fileName, "nxResultFileWrapper", "the file name");
        if (!*fileName) throw KestException("nxResultFileWrapper: the file name is empty.", errorKind::outOfRange);
        // This open takes no flags: it is lenient, and does not itself refuse a file whose format
        // stays undetermined.
        return registerHandle(std::make_unique<nxResultFile>(std::string(fileName), fileFmtEnum::UNDETERMINED,
                                                             openMode::lenient, workerThreads()),
                              handleRole::reading);
    });
}

void* nxResultFileOpen(const char* fileName, int32_t flags) {
    return guarded<void*>(nullptr, [&]() -> void* {
        constexpr const char* fn = "nxResultFileOpen";
        const std::string name = checkedOpenName(fileName, flags, fn);
        auto f = std::make_unique<nxResultFile>(name, fileFmtEnum::UNDETERMINED, modeOf(flags), workerThreads());
        // The format was passed in as UNDETERMINED; if it still is after construction, the file
        // counts as missing, but only when the host asked for an existing one.
        if ((flags & NX_OPEN_EXISTING) && f->fileFmt == fileFmtEnum::UNDETERMINED)
            throw KestException("Could not open file '" + f->fileName + "': No such file or directory",
                                errorKind::missingFile, ENOENT);
        return registerHandle(std::move(f), handleRole::reading);
    });
}

const char* nxResultFileWarnings(void* h) {
    return guarded<const char*>(nullptr, [&]() -> const char* {
        const std::string& w = file(h, "nxResultFileWarnings").warnings();
        // NULL means no warnings or a failed call, and the error slot tells which. Otherwise the
        // text is not a copy, so the host must not free it.
        return w.empty() ? nullptr : w.c_str();
    });
}

void* nxResultFileOpenSource(const char* fileName, const nxByteSource* source, int32_t flags) {
    return guarded<void*>(nullptr, [&]() -> void* {
        constexpr const char* fn = "nxResultFileOpenSource";
        // Taken first, so that its release runs whatever fails below.
        std::shared_ptr<const ByteSource> bytes = hostSource(*required(source, fn, "the byte source"), fn);
        const std::string name = checkedOpenName(fileName, flags, fn);
        auto f = std::make_unique<nxResultFile>(std::move(bytes), name, modeOf(flags), workerThreads());
        // The same test as in nxResultFileOpen, with a message that names the byte source.
        if ((flags & NX_OPEN_EXISTING) && f->fileFmt == fileFmtEnum::UNDETERMINED)
            throw KestException("Could not open file '" + name + "': no such file in the byte source",
                                errorKind::missingFile, ENOENT);
        return registerHandle(std::move(f), handleRole::reading);
    });
}

void delNxResultFileWrapper(void* h) {
    guardedVoid([&] {
        // NULL does nothing. Otherwise the object is destroyed before this returns, unless another
        // call still holds it.
        if (h) unregisterHandle(h, "delNxResultFileWrapper");
    });
}

// Ignores its argument; the one effect is an empty error slot.
void testStringArr(void*) { clearLastError(); }

// A call that throws gives -1; otherwise the result of refresh() is passed on unchanged.
int32_t nxResultFileRefresh(void* h) {
    return guarded<int32_t>(-1, [&] { return file(h, "nxResultFileRefresh").refresh(); });
}

}  // extern "C"
