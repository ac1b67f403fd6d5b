#include "api/open_sets.h"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>

#include "api/handle_registry.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt::api {

namespace {

std::string setFileName(const std::string& base, int32_t k) { return continuationName(absoluteName{base, 0}, k); }

bool idOf(const std::string& name, fileId& id) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

}  // namespace

std::vector<std::pair<std::string, fileId>> existingSetFiles(const std::string& base, bool withoutBase) {
    std::vector<std::pair<std::string, fileId>> files;
    fileId id{};
    if (base.empty()) return files;
    if (idOf(base, id))
        files.emplace_back(base, id);
    else if (!withoutBase)
        return files;
    // A name without an extension has no continuations (every number names the base file).
    for (int32_t k = 1; setFileName(base, k) != base && idOf(setFileName(base, k), id); ++k)
        files.emplace_back(setFileName(base, k), id);
    return files;
}

namespace {

// The files a live handle holds: for a set opened for reading, the files as
// they were opened (a file renamed or linked since is still caught); for a
// writer or a text file, what exists under its name now.
std::vector<std::pair<std::string, fileId>> openSetFiles(const liveHandle& entry) {
    const nxResultFile& f = *entry.file;
    if (entry.role == handleRole::reading) {
        const auto set = f.readingSet();
        if (!set->empty()) {
            std::vector<std::pair<std::string, fileId>> files;
            for (size_t k = 0; k < set->files(); ++k) {
                const setFile& file = set->file(k);
                if (file.in->fromSource()) continue;  // not a local file: no new set can destroy it
                files.emplace_back(file.in->name(), fileId{dev_t(file.opened.device), ino_t(file.opened.inode)});
            }
            return files;
        }
    }
    return existingSetFiles(f.fileName, false);
}

}  // namespace

void refuseOverwritingOpenSets(const char* exportName, const std::string& fileName) {
    // Creating removes continuation files of the name even when there is no base file.
    const auto target = existingSetFiles(fileName, true);
    if (target.empty()) return;
    for (const auto& entry : liveHandles()) {
        if (entry->role == handleRole::sectionMesh) continue;
        const std::string& openName = entry->file->fileName;  // fixed once the handle is made
        const auto open = openSetFiles(*entry);
        for (const auto& file : target)
            if (std::any_of(open.begin(), open.end(), [&](const auto& held) { return held.second == file.second; }))
                throw KestException(std::string(exportName) + ": '" + file.first + "' is a file of the result set '" +
                                        openName + "', which is open in this process; a new set written there " +
                                        "would destroy it.",
                                    errorKind::io, EBUSY);
    }
}

}  // namespace nexolt::api
