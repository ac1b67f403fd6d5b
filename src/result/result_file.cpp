#include "result/result_file.h"

#include "result/binary_header.h"

#include "support/dates.h"
#include "support/files.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

bool isBinaryFormat(int32_t fmt) {
    return fmt == fileFmtEnum::EMB || fmt == fileFmtEnum::RESTART || fmt == fileFmtEnum::DECOUPLED;
}

int32_t str2fileFmtEnum(const std::string& text) {
    const std::string up = toUpper(text);
    if (up == "NC") return fileFmtEnum::NC;
    if (up == "EMT") return fileFmtEnum::EMT;
    if (up == "EMF") return fileFmtEnum::EMF;
    if (up == "EMB") return fileFmtEnum::EMB;
    if (up == "TEXT0D") return fileFmtEnum::TEXT0D;
    if (up == "TEXT1D") return fileFmtEnum::TEXT1D;
    if (up == "MESH") return fileFmtEnum::MESH;
    if (up == "RESTART") return fileFmtEnum::RESTART;
    if (up == "DECOUPLED") return fileFmtEnum::DECOUPLED;
    throw KestException("str2fileFmtEnum: invalid format definition (" + up + ").");
}

nxResultFile::nxResultFile(std::string name, int32_t format)
    : fileName(std::move(name)), versionCutoffTime(date2sec("2012-06-01")) {
    const bool exists = fileExists(fileName);
    if (format == fileFmtEnum::UNDETERMINED && exists) format = str2fileFmtEnum(fileExtension(fileName));
    fileFmt = format;
    if (exists) readHeader();
}

void nxResultFile::readHeader() {
    if (!fileExists(fileName)) return;
    itemNameVec.clear();
    itemLengthVec.clear();
    switch (fileFmt) {
        case fileFmtEnum::EMT:
            return;
        case fileFmtEnum::EMB:
        case fileFmtEnum::RESTART:
        case fileFmtEnum::DECOUPLED:
            readBinaryHeader();
            return;
        case fileFmtEnum::TEXT0D:
        case fileFmtEnum::TEXT1D:
            readTextHeader();
            return;
        case fileFmtEnum::MESH:
            mesh3D.mesh.readMeshFromFile(fileName);
            return;
        default:
            throw KestException("nxResultFile::readItemData undefined format.");
    }
}

std::string nxResultFile::nextFileName() const {
    if (fileNo == 0) return fileName;
    const size_t dot = fileName.rfind('.');
    if (dot == std::string::npos || dot == 0) return fileName;
    return fileName.substr(0, dot) + "^" + num2str(fileNo) + fileName.substr(dot);
}

namespace {
// A continuation exists only under a name of its own: a base name without a
// usable '.' continues into itself, which would make the set endless.
bool continuationExists(const nxResultFile& f, const std::string& name) {
    return name != f.fileName && fileExists(name);
}
}  // namespace

std::string nxResultFile::timestepFile(int32_t& timestep) {
    std::string result = fileName;
    const int32_t n = mesh3D.nTimesteps;
    if (timestep < n) {
        if (timestep < 0)
            throw KestException("Negative timestep requested from  (" + fileName + "). " + errorSuffix());
        return result;
    }
    fileNo = 0;
    while (true) {
        ++fileNo;
        timestep -= n;
        result = nextFileName();
        if (timestep < 0 || !continuationExists(*this, result))
            throw KestException("Not that many timesteps in file (" + fileName +
                                "). fileNo=" + num2str(fileNo) + ", timestep=" + num2str(timestep));
        if (timestep < n) return result;
    }
}

namespace {
// What a fresh object on `name` with format `fmt` would hold as nTimesteps,
// without building its mesh: only binary headers state a count.
int32_t headerTimestepCount(const std::string& name, int32_t fmt, int64_t versionCutoffTime) {
    if (!fileExists(name)) return 0;
    if (fmt == fileFmtEnum::UNDETERMINED) fmt = str2fileFmtEnum(fileExtension(name));
    switch (fmt) {
        case fileFmtEnum::EMB:
        case fileFmtEnum::RESTART:
        case fileFmtEnum::DECOUPLED:
            return binaryTimestepCount(name, versionCutoffTime);
        case fileFmtEnum::EMT:
        case fileFmtEnum::TEXT0D:
        case fileFmtEnum::TEXT1D:
        case fileFmtEnum::MESH:
            return 0;
        default:
            throw KestException("nxResultFile::readItemData undefined format.");
    }
}
}  // namespace

int32_t nxResultFile::totalTimesteps() {
    // Move to the first missing number of the set, then back to the last file.
    while (fileNo == 0 ? fileExists(nextFileName()) : continuationExists(*this, nextFileName()))
        ++fileNo;
    if (fileNo > 0) --fileNo;
    const int32_t lastCount = headerTimestepCount(nextFileName(), fileFmt, versionCutoffTime);
    const int64_t total = int64_t(mesh3D.nTimesteps) * fileNo + lastCount;
    fileNo = 0;
    return static_cast<int32_t>(total);
}

}  // namespace nexolt
