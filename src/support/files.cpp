#include "support/files.h"

#include <sys/stat.h>

#include <cstdio>

namespace nexolt {

std::string fileExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

bool fileExists(const std::string& name) {
    std::FILE* f = std::fopen(name.c_str(), "r");
    if (!f) return false;
    struct stat st{};
    const bool regular = fstat(fileno(f), &st) == 0 && !S_ISDIR(st.st_mode);
    std::fclose(f);
    return regular;
}

int64_t fileModTime(const std::string& name) {
    struct stat st{};
    if (stat(name.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_mtime);
}

}  // namespace nexolt
