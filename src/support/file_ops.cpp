/*
 * Answers questions about paths, either from the text alone or by asking the system, and writes
 * whole texts in one open, write and close. The queries report failure as an empty or false
 * result; only the writer throws.
 */
#include "support/file_ops.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/kest_exception.h"

namespace nexolt {

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string slashFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "/a/b" gives "/a", while "/a" gives an empty string.
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

bool folderExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool pathExists(const std::string& name) {
    struct stat st {};
    // lstat does not follow links, so a link whose target is gone still counts as existing.
    return lstat(name.c_str(), &st) == 0;
}

void writeTextFileChecked(const std::string& name, const char* text, size_t n, bool append) {
    // A plain stream: text flushes are small and frequent, so no large buffer per open.
    auto fail = [&](const char* what) {
        const int err = errno;
        throw KestException("Could not " + std::string(what) + " file '" + name + "': " + std::strerror(err),
                            errorKind::io, err);
    };
    std::FILE* f = std::fopen(name.c_str(), append ? "a" : "w");
    if (!f) fail("create");
    // An empty text skips fwrite but still creates the file, or truncates it when not appending.
    const bool written = n == 0 || std::fwrite(text, 1, n, f) == n;
    const int savedErrno = errno;
    // Short texts usually reach the system only in fclose, so its result counts as part of the
    // write. It runs after a failed fwrite too, to release the stream, hence the saved errno.
    const bool closed = std::fclose(f) == 0;
    if (!written) {
        errno = savedErrno;
        fail("write");
    }
    if (!closed) fail("write");
}

}  // namespace nexolt
