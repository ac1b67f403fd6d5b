#pragma once
// The texts of the EMT and EMF result formats: header lines, data lines and
// the fixed-width value columns.
#include <cstdint>
#include <string>

namespace nexolt {

class nxResultFile;

// The value in fixed notation with `precision` digits after the point, right-aligned
// in `width`; scientific notation when the fixed text fills the width or hides a
// non-zero value as zero.
std::string formatColumnValue(double value, int precision, int width);

// The cell number right-aligned in 6 columns (more digits take more room).
std::string formatCellNo(int32_t cell);

// The value in general notation with 4 significant digits ('0.1235', '1.235e+05').
void appendGeneral4(std::string& out, double value);

// One EMT data line: "t=" record (5 digits), ",i=" item (2 digits), separator, then
// every value followed by the separator, then the line end.
std::string emtDataLine(int32_t record, int32_t item, const float* values, int32_t count, const std::string& separator);

// The eight header lines of an EMT file. Throws for an unsupported model type.
std::string emtHeaderText(const nxResultFile& f);

// The title line of an EMF file with item columns of the given width.
std::string emfTitleLine(const nxResultFile& f, int32_t columnWidth = 12);

}  // namespace nexolt
