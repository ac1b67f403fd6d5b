/*
 * Answers file questions by name, giving a plain fallback value (false, 0 or the name unchanged)
 * where the system refuses.
 */
#include "support/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cstdio>

namespace nexolt {

std::string fileExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

bool fileExists(const std::string& name) {
    std::FILE* f = std::fopen(name.c_str(), "r");
    if (!f) return false;
    struct stat st {};
    // Opening a directory with "r" succeeds on Linux, so the open alone does not prove a file.
    const bool regular = fstat(fileno(f), &st) == 0 && !S_ISDIR(st.st_mode);
    std::fclose(f);
    return regular;
}

absoluteName makeAbsolute(const std::string& name) {
    if (name.empty() || name[0] == '/') return {name, 0};
    std::string folder(PATH_MAX, '\0');
    if (!::getcwd(folder.data(), folder.size())) return {name, 0};  // no folder to resolve against
    folder.resize(folder.find('\0'));
    if (folder.empty() || folder.back() != '/') folder += '/';
    // In folder "/tmp", "a.b" becomes "/tmp/a.b" with givenAt 5; in the root it becomes "/a.b"
    // with givenAt 1.
    return {folder + name, folder.size()};
}

int64_t fileModTime(const std::string& name) {
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtime);
}

}  // namespace nexolt
