#pragma once
// Creating a result set must not destroy a set the process has open: the
// writer replaces the base file and removes continuation files of the name.
#include <sys/types.h>
#include <string>
#include <utility>
#include <vector>

namespace nexolt::api {

struct fileId {
    dev_t device;
    ino_t inode;
    bool operator==(const fileId&) const = default;
};

// The files of the set named `base` that exist now, with their names: the base
// file and its continuations base^1, base^2, ... up to the first one missing.
// Without the base file the set is empty, unless `withoutBase` (the files a
// new set of that name would replace).
std::vector<std::pair<std::string, fileId>> existingSetFiles(const std::string& base, bool withoutBase);

// Refuses (io, EBUSY), before anything is touched, a new set any of whose
// existing files is a file of a set held by a live handle, compared by device
// and inode so that links and other spellings of the name are caught.
void refuseOverwritingOpenSets(const char* exportName, const std::string& fileName);

}  // namespace nexolt::api
