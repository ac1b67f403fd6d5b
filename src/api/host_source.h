#pragma once
// The byte source of a host: the callbacks of nxByteSource (pyNexolt.h) as a
// ByteSource, their failures as the library's errors.
#include <memory>

#include "pyNexolt.h"
#include "support/byte_source.h"

namespace nexolt::api {

// Takes the host's source; its release runs once, when the last file of it is
// closed (also when the open fails). Refuses a source without its callbacks.
std::shared_ptr<const ByteSource> hostSource(const nxByteSource& source, const char* exportName);

}  // namespace nexolt::api
