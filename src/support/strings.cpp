/*
 * Formats numbers and splits, joins and pads strings without depending on the global locale. The
 * num2str overloads share one stream template, and the other functions work on their arguments
 * alone.
 */
#include "support/strings.h"

#include <locale>
#include <sstream>

namespace nexolt {

namespace {

template <class T>
std::string formatNumber(T value, int precision, int width) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    if (precision >= 0) {
        out.setf(std::ios::fixed, std::ios::floatfield);
        out.precision(precision);
    }
    if (width > 0) {
        // The width counts the whole text, sign and point included: 3.14159 with precision 2 and
        // width 6 gives "003.14", and -5 with width 4 gives "00-5".
        out.fill('0');
        out.width(width);
    }
    out << value;
    return out.str();
}

}  // namespace

std::string num2str(int32_t value, int precision, int width) { return formatNumber(value, precision, width); }

std::string num2str(int64_t value, int precision, int width) { return formatNumber(value, precision, width); }

std::string num2str(double value, int precision, int width) { return formatNumber(value, precision, width); }

std::vector<std::string> splitString(const std::string& text, const std::string& delimiter, bool skipEmpty,
                                     bool wholeDelimiter) {
    std::vector<std::string> tokens;
    // In character-set mode one character is consumed per split, however many the set holds.
    const size_t step = wholeDelimiter ? delimiter.size() : 1;
    size_t pos = 0;
    while (true) {
        size_t found = std::string::npos;
        if (wholeDelimiter) {
            if (!delimiter.empty()) found = text.find(delimiter, pos);
        } else if (!delimiter.empty()) {
            found = text.find_first_of(delimiter, pos);
        }
        const size_t end = found == std::string::npos ? text.size() : found;
        // "a,,b," split at "," gives "a", "", "b" and "", or just "a" and "b" with skipEmpty.
        // Without skipEmpty an empty text yields one empty token.
        if (!(skipEmpty && end == pos)) tokens.emplace_back(text, pos, end - pos);
        // An empty delimiter is never found, so the whole text comes back as one token, and pos
        // cannot stall in the loop.
        if (found == std::string::npos) break;
        pos = found + step;
    }
    return tokens;
}

std::string toUpper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string joinStrings(const std::vector<std::string>& parts, const std::string& separator) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += separator;
        joined += parts[i];
    }
    return joined;
}

std::string padLeft(const std::string& text, int width, char fill) {
    if (width <= 0 || text.size() >= static_cast<size_t>(width)) return text;
    return std::string(static_cast<size_t>(width) - text.size(), fill) + text;
}

}  // namespace nexolt
