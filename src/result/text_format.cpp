/*
 * Builds the text of the EMT and EMF formats as strings and leaves the writing to the caller.
 * Numbers go through std::to_chars, so the decimal point does not depend on the locale. Column
 * values try fixed notation first and fall back to scientific when that would mislead or crowd the
 * column.
 */
#include "result/text_format.h"

#include <charconv>
#include <system_error>

#include "result/header_writer.h"
#include "result/result_file.h"
#include "support/dates.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

namespace {

// Long enough for any double in fixed notation (up to 309 integer digits).
constexpr size_t numberChars = 400;

// A result that does not fit the buffer comes back as an empty string, not as a cut-off number.
std::string toText(double value, std::chars_format fmt, int precision) {
    char buf[numberChars];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, fmt, precision);
    return std::string(buf, res.ec == std::errc() ? res.ptr : buf);
}

// from_chars rejects a leading plus, so it is skipped. "-0.00" counts as zero, because -0.0 ==
// 0.0; empty text does not.
bool readsAsZero(const std::string& text) {
    double back = 1.0;
    const char* first = text.data();
    if (!text.empty() && text[0] == '+') ++first;
    const auto res = std::from_chars(first, text.data() + text.size(), back);
    return res.ec == std::errc() && back == 0.0;
}

}  // namespace

std::string formatColumnValue(double value, int precision, int width) {
    if (precision < 0) precision = 0;
    const std::string fixedText = toText(value, std::chars_format::fixed, precision);
    const bool fills = width <= 0 || fixedText.size() >= size_t(width);
    // With precision 3 and width 12, 0.0001 would show as "0.000" and becomes "1.000e-04";
    // 12345678.5 fills all 12 columns and would touch its neighbour, so it also turns scientific.
    // A true zero stays fixed.
    if (!fills && !(value != 0.0 && readsAsZero(fixedText))) return padLeft(fixedText, width, ' ');
    return padLeft(toText(value, std::chars_format::scientific, precision), width, ' ');
}

std::string formatCellNo(int32_t cell) { return padLeft(num2str(cell), 6, ' '); }

void appendGeneral4(std::string& out, double value) {
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 4);
    out.append(buf, res.ptr);
}

std::string emtDataLine(int32_t record, int32_t item, const float* values, int32_t count,
                        const std::string& separator) {
    std::string line;
    // A negative count must become 0 here, since the cast to size_t would turn it into a huge
    // reservation.
    line.reserve(16 + size_t(count > 0 ? count : 0) * (11 + separator.size()));
    line += "t=";
    line += num2str(record, -1, 5);
    line += ",i=";
    line += num2str(item, -1, 2);
    line += separator;
    for (int32_t k = 0; k < count; ++k) {
        appendGeneral4(line, double(values[k]));
        line += separator;
    }
    line += newLine;
    return line;
}

std::string emtHeaderText(const nxResultFile& f) {
    const resultHeaderScalars& h = f.headerScalars;
    std::string text;
    text += "ModelType: " + modelTypeEnum2str(h.modelType) + newLine;
    text += "StartDT: " + sec2date(h.startTime) + newLine;
    text += "Timestep: " + num2str(h.timestep) + newLine;
    text += "No. timesteps: " + num2str(h.nTimesteps) + newLine;
    text += "No. items: " + num2str(f.nItems()) + newLine;
    text += "Item names: " + joinStrings(f.itemNameVec, ",") + newLine;
    text += "No. Layers: " + num2str(f.mesh3D().nLayers) + newLine;
    text += std::string("Data: ") + newLine;
    return text;
}

std::string emfTitleLine(const nxResultFile& f, int32_t columnWidth) {
    std::string line = "DateTime           CellNo";
    const size_t width = columnWidth > 0 ? size_t(columnWidth) : 0;
    // Names longer than the column are cut so that later titles stay above their values.
    for (const std::string& name : f.itemNameVec) line += padLeft(name.substr(0, width), columnWidth, ' ');
    line += newLine;
    return line;
}

}  // namespace nexolt
