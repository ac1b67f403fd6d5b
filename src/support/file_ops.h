#pragma once
// Folder queries and whole-text file writes used by the result writers.
#include <cstddef>
#include <cstdint>
#include <string>

namespace nexolt {

// The text before the last backslash of the path; empty when there is none.
// Only the backslash counts (names written by hosts on the reference platform).
std::string folderOf(const std::string& path);

// The text before the last forward slash of the path; empty when there is none
// or when the slash is the first character (the root always exists).
std::string slashFolderOf(const std::string& path);

// True when the path names an existing directory.
bool folderExists(const std::string& path);

// Opens the file for text output (truncating, or appending when append is set),
// writes the text and closes it; a failure to open, write or close throws
// KestException naming the file.
void writeTextFileChecked(const std::string& name, const char* text, size_t n, bool append);

// True when anything (file, link, directory) exists under the name.
bool pathExists(const std::string& name);

}  // namespace nexolt
