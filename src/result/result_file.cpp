/*
 * Turns a name or a byte source into an open result object and keeps track of which set of files
 * its reads see. Both constructors settle fileName, givenNameAt and fileFmt first, and readHeader
 * then picks a reader by that format. Reads take their files from readingSet as a shared pointer,
 * so a set in use outlives a refresh on another thread.
 */
#include "result/result_file.h"

#include <limits>

#include "result/binary_header.h"

#include "support/byte_reader.h"
#include "support/dates.h"
#include "support/files.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

// These are the formats that readHeader sends to readBinaryHeader; readingSet relies on this test
// before it parses a file's first bytes as header words, so the two lists must agree.
bool isBinaryFormat(int32_t fmt) {
    return fmt == fileFmtEnum::EMB || fmt == fileFmtEnum::RESTART || fmt == fileFmtEnum::DECOUPLED;
}

void refuseUndefinedFormat(std::string_view read) {
    throw KestException("nxResultFile::" + std::string(read) + " undefined format.", errorKind::unsupportedFormat);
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
    throw KestException("str2fileFmtEnum: invalid format definition (" + up + ").", errorKind::unsupportedFormat);
}

nxResultFile::nxResultFile(std::string name, int32_t format, openMode mode, int32_t threads)
    : versionCutoffTime(date2sec("2012-06-01")), buildThreads(threads) {
    if (!name.empty()) {
        absoluteName resolved = makeAbsolute(name);
        fileName = std::move(resolved.path);
        givenNameAt = resolved.givenAt;
    }
    // Only nothing under the name makes an object without header; a directory,
    // a file that may not be read, or no descriptor left is an error.
    std::optional<InputFile> in = fileName.empty() ? std::nullopt : InputFile::openIfExists(fileName);
    // The format comes from the name as the caller gave it; the folder it was made absolute against has no say.
    if (format == fileFmtEnum::UNDETERMINED && in)
        format = str2fileFmtEnum(fileExtension(fileName.substr(givenNameAt)));
    // Set before readHeader, which switches on it. When no file exists, a format passed in is
    // kept, and without one the object stays UNDETERMINED.
    fileFmt = format;
    if (in) readHeader(std::move(*in), mode);
}

nxResultFile::nxResultFile(std::shared_ptr<const ByteSource> source, std::string name, openMode mode, int32_t threads)
    : fileName(std::move(name)), versionCutoffTime(date2sec("2012-06-01")), buildThreads(threads) {
    // The rules on the name (its extension, the '.' of a continuation) apply to its last part.
    const size_t slash = fileName.rfind('/');
    givenNameAt = slash == std::string::npos ? 0 : slash + 1;
    std::optional<InputFile> in = InputFile::openIfExists(std::move(source), fileName);
    // Leaves before the extension is looked at, so an unknown extension throws only when the
    // source has something under the name.
    if (!in) return;
    fileFmt = str2fileFmtEnum(fileExtension(fileName.substr(givenNameAt)));
    // A mesh file is read by name from disk; through a source only result files are read.
    if (fileFmt == fileFmtEnum::MESH)
        throw KestException("Mesh file '" + fileName + "' cannot be read through a byte source; open it from disk.",
                            errorKind::unsupportedFormat);
    readHeader(std::move(*in), mode);
}

void nxResultFile::readHeader(InputFile in, openMode mode) {
    itemNameVec.clear();
    itemLengthVec.clear();
    switch (fileFmt) {
        case fileFmtEnum::EMT:
            return;
        case fileFmtEnum::EMB:
        case fileFmtEnum::RESTART:
        case fileFmtEnum::DECOUPLED:
            readBinaryHeader(std::move(in), mode);
            return;
        case fileFmtEnum::TEXT0D:
        case fileFmtEnum::TEXT1D:
            readTextHeader(in);
            return;
        case fileFmtEnum::MESH:
            // Reads by fileName and not from `in`, which is why the constructor for byte sources
            // refuses this format beforehand.
            mesh3D_.mesh.readMeshFromFile(fileName, buildThreads);
            return;
        default:
            refuseUndefinedFormat();
    }
}

std::string nxResultFile::continuationName(int32_t k) const {
    // The nexolt:: prefix is needed: inside the class the plain name finds this member, which
    // hides the free function.
    return nexolt::continuationName(absoluteName{fileName, givenNameAt}, k);
}

std::shared_ptr<const openedSet> nxResultFile::openedFiles() const {
    std::lock_guard lock(setLock_);
    return set_;
}

std::shared_ptr<const openedSet> nxResultFile::readingSet() const {
    if (auto set = openedFiles()) return set;
    if (isBinaryFormat(fileFmt) && !fileName.empty()) {
        // A handle that writes the set: read the files as the writer has left them
        // so far (it raises each file's count once a record is complete).
        InputFile base(fileName);
        std::vector<uint8_t> bytes(maxHeaderWordBytes);
        // The file can be shorter than maxHeaderWordBytes, so the buffer is cut to the bytes read;
        // otherwise zero padding could be taken for header words.
        bytes.resize(base.readSomeAt(0, bytes.data(), bytes.size()));
        ByteReader r(bytes, "The header of result file '" + fileName + "'");
        const binaryHeaderWords w = readHeaderWords(r, true, fileName);
        // Built anew on each call and not stored in set_, so a later call can find more records.
        // The record length comes from this handle's items, not from the file.
        return std::make_shared<const openedSet>(openedSet::open(std::move(base), absoluteName{fileName, givenNameAt},
                                                                 w, true, recordLength(), openMode::lenient));
    }
    static const openedSet none;
    // The aliasing constructor points at the static set without owning it: nothing is counted or
    // deleted, and callers can dereference the result without a null test.
    return std::shared_ptr<const openedSet>(std::shared_ptr<const openedSet>(), &none);
}

const std::string& nxResultFile::warnings() const {
    static const std::string none;
    std::lock_guard lock(setLock_);
    // The reference is used after the lock is released, which works because adoptSet only appends
    // and a std::list does not move its elements.
    return warningTexts_.empty() ? none : warningTexts_.back();
}

void nxResultFile::adoptSet(std::shared_ptr<const openedSet> set) {
    std::lock_guard lock(setLock_);
    if (warningTexts_.empty() || warningTexts_.back() != set->warnings()) warningTexts_.push_back(set->warnings());
    set_ = std::move(set);
}

int32_t nxResultFile::refresh() {
    std::lock_guard one(refreshLock_);
    // refreshed() runs outside setLock_, so reads go on with the old set meanwhile, and a throw
    // from it comes before set_ is touched. refreshLock_ keeps a slower refresh from overwriting
    // the result of a newer one.
    if (const auto set = openedFiles(); set && !set->empty()) adoptSet(set->refreshed());
    return totalTimesteps();
}

int32_t nxResultFile::baseTimesteps() const {
    const auto set = openedFiles();
    // Asks openedFiles and not readingSet, so a writing handle opens no file here and gives its
    // header's own count.
    return set && !set->empty() ? set->perFile() : headerScalars.nTimesteps;
}

std::string nxResultFile::timestepFile(int32_t& timestep) const {
    const auto set = readingSet();
    if (set->empty()) {
        if (timestep < 0)
            throw KestException("Negative timestep requested from  (" + fileName + "). " + errorSuffix(),
                                errorKind::outOfRange);
        return fileName;
    }
    const openedSet::place p = set->locate(timestep);
    timestep = p.local;
    return set->file(p.file).in->name();
}

int32_t nxResultFile::totalTimesteps() const {
    const auto set = readingSet();
    if (set->empty()) return 0;
    set->requireHeadersIntact();
    // The test must precede the cast, which would turn a larger total into a wrong, possibly
    // negative count.
    if (set->total() > std::numeric_limits<int32_t>::max())
        throw KestException("The set of result file '" + fileName + "' holds " + std::to_string(set->total()) +
                                " timesteps, more than a 32-bit count can give.",
                            errorKind::outOfRange);
    return static_cast<int32_t>(set->total());
}

}  // namespace nexolt
