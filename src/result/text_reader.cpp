#include <locale>
#include <sstream>

#include "result/result_file.h"
#include "result/text_header.h"
#include "support/file_io.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

namespace {

// Line 1 up to the first line feed (the whole file when there is none),
// read in pieces so that only what the line needs is ever held.
std::string firstLine(const InputFile& in) {
    std::string line;
    char chunk[65536];
    int64_t offset = 0;
    while (true) {
        const size_t got = in.readSomeAt(offset, chunk, sizeof chunk);
        const std::string_view piece(chunk, got);
        const size_t end = piece.find('\n');
        line.append(piece.substr(0, end));
        if (end != std::string_view::npos || got < sizeof chunk) break;
        offset += int64_t(got);
    }
    return line;
}

// True when a classic-locale double extraction consumes the whole field.
bool readsAsNumber(const std::string& field) {
    std::istringstream in(field);
    in.imbue(std::locale::classic());
    double value = 0;
    in >> value;
    return !in.fail() && in.peek() == std::char_traits<char>::eof();
}

}  // namespace

void parseTextHeader(nxResultFile& f, std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string> fields = splitString(std::string(line), "\t, ");
    bool allNumbers = true;
    for (size_t i = 1; i < fields.size() && allNumbers; ++i) allNumbers = readsAsNumber(fields[i]);

    f.itemNameVec.clear();
    f.itemLengthVec.clear();
    for (size_t i = 1; i < fields.size(); ++i)
        f.itemNameVec.push_back(allNumbers ? "Itm" + std::to_string(i) : fields[i]);
    const int32_t length = f.fileFmt == fileFmtEnum::TEXT0D ? 1 : f.mesh3D().nLayers;
    f.itemLengthVec.assign(f.itemNameVec.size(), length);
}

void nxResultFile::readTextHeader(const InputFile& in) { parseTextHeader(*this, firstLine(in)); }

}  // namespace nexolt
