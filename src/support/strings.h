#pragma once
// Number formatting and string splitting shared by the parsers and writers.
#include <cstdint>
#include <string>
#include <vector>

namespace nexolt {

// Decimal text through a classic-locale stream. precision >= 0 switches on
// fixed notation; width > 0 pads with '0' on the left (even before a sign).
std::string num2str(int32_t value, int precision = -1, int width = -1);
std::string num2str(int64_t value, int precision = -1, int width = -1);
std::string num2str(double value, int precision = -1, int width = -1);

// Splits at every occurrence of `delimiter` (wholeDelimiter) or at every
// character of it (character-set mode). Empty tokens are kept unless skipEmpty.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter, bool skipEmpty = false,
                                     bool wholeDelimiter = false);

// Upper-cases 'a'..'z' only (C locale).
std::string toUpper(std::string text);

std::string joinStrings(const std::vector<std::string>& parts, const std::string& separator);

// Puts `fill` in front until the text is `width` long; longer texts unchanged.
std::string padLeft(const std::string& text, int width, char fill);

}  // namespace nexolt
