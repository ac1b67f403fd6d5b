#pragma once
// The item table of a TEXT0D/TEXT1D result file, taken from its first line.
#include <string_view>

namespace nexolt {

class nxResultFile;

// Fills the item names and lengths of `f` from `text`, the file's content or
// any start of it that holds the whole first line (a line feed ends the line;
// one carriage return before it is dropped).
void parseTextHeader(nxResultFile& f, std::string_view text);

}  // namespace nexolt
