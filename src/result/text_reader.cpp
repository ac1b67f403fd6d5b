#include <locale>
#include <sstream>

#include "result/result_file.h"
#include "support/file_io.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

namespace {

// Line 1 up to the first line feed (the whole file when there is none),
// read in pieces so that only what the line needs is ever held.
std::string firstLine(const std::string& fileName) {
    const InputFile in(fileName);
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
    if (!line.empty() && line.back() == '\r') line.pop_back();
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

void nxResultFile::readTextHeader() {
    const std::vector<std::string> fields = splitString(firstLine(fileName), "\t, ");
    bool allNumbers = true;
    for (size_t i = 1; i < fields.size() && allNumbers; ++i) allNumbers = readsAsNumber(fields[i]);

    itemNameVec.clear();
    itemLengthVec.clear();
    for (size_t i = 1; i < fields.size(); ++i)
        itemNameVec.push_back(allNumbers ? "Itm" + std::to_string(i) : fields[i]);
    const int32_t length = fileFmt == fileFmtEnum::TEXT0D ? 1 : mesh3D.nLayers;
    itemLengthVec.assign(itemNameVec.size(), length);
}

}  // namespace nexolt
