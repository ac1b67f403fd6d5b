// Text mesh files: a count line, node lines, element lines and optional
// Voronoi lines; fields separated by runs of tab, blank, comma or semicolon.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/mesh.h"
#include "mesh/mesh_file.h"
#include "support/file_io.h"
#include "support/files.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

namespace {

constexpr std::string_view fieldSeparators = "\t ,;";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Numbers are read as formatted stream extraction reads them: leading white
// space skipped, the number ends where it cannot continue, no number gives 0
// ('3.7' as an integer is 3). Written out because a stream per field is slow
// on meshes of millions of lines and a stream's decimal point follows the locale.
int32_t fieldToInt(std::string_view s) {
    size_t p = 0;
    while (p < s.size() && isSpace(s[p])) ++p;
    bool negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
    constexpr int64_t limit = int64_t(std::numeric_limits<int32_t>::max()) + 1;
    int64_t v = 0;
    bool any = false;
    for (; p < s.size() && isDigit(s[p]); ++p) {
        any = true;
        if (v <= limit) v = v * 10 + (s[p] - '0');
    }
    if (!any) return 0;
    if (negative) return v >= limit ? std::numeric_limits<int32_t>::min() : int32_t(-v);
    return v >= limit ? std::numeric_limits<int32_t>::max() : int32_t(v);
}

double fieldToDouble(std::string_view s) {
    size_t p = 0;
    while (p < s.size() && isSpace(s[p])) ++p;
    bool negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
    // Only digits and a decimal point can start the number (no "inf", "nan" or hex).
    if (p >= s.size() || !(isDigit(s[p]) || s[p] == '.')) return 0.0;
    const char* begin = s.data() + p;
    const char* end = s.data() + s.size();
    double v = 0.0;
    const auto [stop, ec] = std::from_chars(begin, end, v, std::chars_format::general);
    if (ec == std::errc::invalid_argument) return 0.0;
    // The stream takes an exponent mark with it and fails when no digits follow ('1e', '2E+').
    if (stop != end && (*stop == 'e' || *stop == 'E')) return 0.0;
    if (ec == std::errc::result_out_of_range) {
        const char* mark = std::find_if(begin, stop, [](char c) { return c == 'e' || c == 'E'; });
        const bool tiny = mark != stop && mark + 1 != stop && mark[1] == '-';
        v = tiny ? 0.0 : std::numeric_limits<double>::max();
    }
    return negative ? -v : v;
}

// Lines end at a line feed; one carriage return before it is dropped, so CRLF
// files read like LF files. The empty text after a final line feed is a line.
class lineCursor {
public:
    explicit lineCursor(std::string_view text) : text_(text) {}
    std::string_view next() {
        const size_t nl = text_.find('\n', pos_);
        const size_t end = nl == std::string_view::npos ? text_.size() : nl;
        std::string_view line = text_.substr(pos_, end - pos_);
        pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++lineNo_;
        return line;
    }
    int64_t lineNo() const { return lineNo_; }  // 1-based number of the line last returned

private:
    std::string_view text_;
    size_t pos_ = 0;
    int64_t lineNo_ = 0;
};

void splitFields(std::string_view line, std::vector<std::string_view>& fields) {
    fields.clear();
    size_t p = 0;
    while (p < line.size()) {
        const size_t start = line.find_first_not_of(fieldSeparators, p);
        if (start == std::string_view::npos) break;
        const size_t end = std::min(line.find_first_of(fieldSeparators, start), line.size());
        fields.push_back(line.substr(start, end - start));
        p = end;
    }
}

}  // namespace

int32_t nxMesh::readMeshFromFile(const std::string& fileName, int32_t threads) {
    meshFileName = fileName;
    if (!fileExists(fileName)) throw KestException("No such file: " + fileName, errorKind::missingFile);
    const std::vector<uint8_t> bytes = InputFile(fileName).readAll();
    return parseMeshText(*this, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), fileName,
                         threads);
}

int32_t parseMeshText(nxMesh& m, std::string_view text, const std::string& fileName, int32_t threads) {
    const int64_t lineCount = int64_t(std::count(text.begin(), text.end(), '\n')) + 1;
    const std::string where = " of mesh file " + fileName;

    lineCursor lines(text);
    std::vector<std::string_view> fields;
    splitFields(lines.next(), fields);
    if (fields.size() < 2)
        throw KestException(
            "readMeshFromFile: the first line" + where + " does not give the numbers of nodes and elements.",
            errorKind::damagedFile);
    const int32_t nN = fieldToInt(fields[0]);
    const int32_t nE = fieldToInt(fields[1]);
    const bool voronoiFlag = fields.size() >= 3 && fieldToInt(fields[2]) > 0;
    if (nN < 0 || nE < 0)
        throw KestException("readMeshFromFile: the first line" + where + " announces " + num2str(nN) + " nodes and " +
                                num2str(nE) + " elements.",
                            errorKind::damagedFile);
    // Checked before anything is sized from the counts.
    if (lineCount < 1 + int64_t(nN) + nE)
        throw KestException("readMeshFromFile: the first line" + where + " announces " + num2str(nN) + " nodes and " +
                                num2str(nE) + " elements, but the file has only " + num2str(lineCount) + " lines.",
                            errorKind::damagedFile);

    m.nNodes = nN;
    m.nodeX.assign(size_t(nN), 0.0);
    m.nodeY.assign(size_t(nN), 0.0);
    m.nodeCode.assign(size_t(nN), 99);
    for (int32_t i = 0; i < nN; ++i) {
        splitFields(lines.next(), fields);
        if (fields.size() < 2)
            throw KestException("readMeshFromFile: line " + num2str(lines.lineNo()) + where +
                                    " gives fewer than two coordinates for node " + num2str(i) + ".",
                                errorKind::damagedFile);
        m.nodeX[i] = fieldToDouble(fields[0]);
        m.nodeY[i] = fieldToDouble(fields[1]);
        if (fields.size() >= 3) m.nodeCode[i] = fieldToInt(fields[2]);
    }

    m.nElems = nE;
    m.elemNodeCount.assign(size_t(nE), 0);
    m.elem2node.clear();
    m.elem2node.reserve(size_t(nE) * 3);
    for (int32_t j = 0; j < nE; ++j) {
        splitFields(lines.next(), fields);
        if (fields.size() < 3)
            throw KestException("readMeshFromFile: line " + num2str(lines.lineNo()) + where +
                                    " gives fewer than three nodes for element " + num2str(j) + ".",
                                errorKind::damagedFile);
        // More sides than an element can have is damage, and would size the build's per-side tables by it.
        if (fields.size() > size_t(maxElementNodes))
            throw KestException("readMeshFromFile: line " + num2str(lines.lineNo()) + where + " gives " +
                                    num2str(int64_t(fields.size())) + " nodes for element " + num2str(j) +
                                    "; an element has at most " + num2str(maxElementNodes) + ".",
                                errorKind::damagedFile);
        m.elemNodeCount[j] = int32_t(fields.size());
        for (const auto field : fields) m.elem2node.push_back(fieldToInt(field));
    }
    m.nElemFaces = int32_t(m.elem2node.size());

    // Voronoi points only when every element has its line with two fields.
    m.hasVoronoiPoints = false;
    m.elemVoronoiX.clear();
    m.elemVoronoiY.clear();
    if (voronoiFlag && lineCount >= 1 + int64_t(nN) + 2 * int64_t(nE)) {
        std::vector<double> vx(static_cast<size_t>(nE)), vy(static_cast<size_t>(nE));
        bool complete = true;
        for (int32_t k = 0; k < nE && complete; ++k) {
            splitFields(lines.next(), fields);
            complete = fields.size() >= 2;
            if (complete) {
                vx[k] = fieldToDouble(fields[0]);
                vy[k] = fieldToDouble(fields[1]);
            }
        }
        if (complete) {
            m.elemVoronoiX = std::move(vx);
            m.elemVoronoiY = std::move(vy);
            m.hasVoronoiPoints = true;
        }
    }

    return m.buildMesh(threads);
}

}  // namespace nexolt
