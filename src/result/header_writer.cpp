/*
 * Turns a result object's mesh, layers, item table and scalars into the header of a new file, and
 * sets up the state from which nxSetWriter later appends records. nxResultFile::writeHeader
 * creates the writer on first use; the writer checks folders and item table, copies what it needs,
 * then branches into a text header or writeBinaryHeader. The binary path composes the header in
 * memory: composeBinaryHeader first sums the sizes, then appends the bytes in the same order, so
 * the offsets stored near the start match what follows. setRecordLimit works on the state left
 * behind, so it needs a binary header written and its stream still open.
 */
#include "result/header_writer.h"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "result/result_file.h"
#include "result/set_writer.h"
#include "result/text_format.h"
#include "support/file_ops.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

static_assert(std::endian::native == std::endian::little,
              "the binary writer stores values in memory order, which must be little-endian");

namespace {

// Appends plain values in file order.
class ByteWriter {
public:
    // Keeps a reference, so the vector must outlive the writer. Writes go to the vector's current
    // end, which lets a caller resize it in between, as composeBinaryHeader does for its padding.
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
    template <class T>
    void put(T value) {
        // Copied bytewise behind the last value, without padding: an int64 may land on an offset
        // that is no multiple of 8, where a store through a typed pointer would be undefined.
        const size_t at = out_.size();
        out_.resize(at + sizeof(T));
        std::memcpy(out_.data() + at, &value, sizeof(T));
    }
    template <class T>
    void putArray(const T* values, size_t n) {
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (n == 0) return;
        const size_t at = out_.size();
        out_.resize(at + n * sizeof(T));
        std::memcpy(out_.data() + at, values, n * sizeof(T));
    }
    // Narrows each double to float32 on the way, so n values take 4 * n bytes of the file.
    void putFloats(const double* values, size_t n) {
        const size_t at = out_.size();
        out_.resize(at + n * sizeof(float));
        for (size_t i = 0; i < n; ++i) {
            const float v = static_cast<float>(values[i]);
            std::memcpy(out_.data() + at + i * sizeof(float), &v, sizeof(float));
        }
    }
    // Neither a length nor a terminating zero is written; the caller has to put the length in
    // front, as the item and block tables do.
    void putText(const std::string& text) { putArray(text.data(), text.size()); }

private:
    std::vector<uint8_t>& out_;
};

[[noreturn]] void headerTooLarge(const nxResultFile& f, int64_t bytes) {
    throw KestException("nxResultFile::writeHeader: the header of '" + f.fileName + "' would take " + num2str(bytes) +
                            " bytes, more than a file of this format can address.",
                        errorKind::outOfRange);
}

// Tests the upper end only: the callers pass sizes and counts, which are not negative.
int32_t checkedInt32(const nxResultFile& f, int64_t value) {
    if (value > INT32_MAX) headerTooLarge(f, value);
    return static_cast<int32_t>(value);
}

// Values of an array of which `count` are needed; the writer's arrays must hold them.
template <class T>
const T* needValues(const std::vector<T>& values, int32_t count, const char* what) {
    // The sign is tested first, since a negative count would turn into a huge size_t. An array
    // longer than needed is accepted; its surplus is not written.
    if (count < 0 || values.size() < size_t(count))
        throw KestException(std::string("nxResultFile::writeHeader: the ") + what + " array holds " +
                                num2str(int64_t(values.size())) + " values, " + num2str(count) + " are needed.",
                            errorKind::internal);
    return values.data();
}

// The count is in values and nBytes in file bytes: 3 layers of dz give count 3 and nBytes 12,
// although the source holds 24 bytes of doubles.
fileBlock floatBlock(const char* name, const std::vector<double>& values, int32_t count) {
    fileBlock b;
    b.name = name;
    b.typeName = "float";
    b.count = count;
    b.nBytes = 4 * count;
    ByteWriter(b.data).putFloats(needValues(values, count, name), size_t(count));
    return b;
}

fileBlock intBlock(const char* name, const std::vector<int32_t>& values, int32_t count) {
    fileBlock b;
    b.name = name;
    b.typeName = "int";
    b.count = count;
    b.nBytes = 4 * count;
    ByteWriter(b.data).putArray(needValues(values, count, name), size_t(count));
    return b;
}

// One element is one byte here, so count and nBytes are equal. The size is tested before the
// narrowing cast, which could otherwise give a negative count.
fileBlock charBlock(const char* name, std::vector<uint8_t> bytes) {
    if (bytes.size() > size_t(INT32_MAX))
        throw KestException(
            std::string("nxResultFile::writeHeader: the '") + name + "' block is larger than a header block can be.",
            errorKind::outOfRange);
    fileBlock b;
    b.name = name;
    b.typeName = "char";
    b.count = static_cast<int32_t>(bytes.size());
    b.nBytes = b.count;
    b.data = std::move(bytes);
    return b;
}

// Values per record, summed without overflow.
int64_t recordValues(const std::vector<int32_t>& itemLengths) {
    // Two items of 1500000000 values each already exceed an int32, though each length fits.
    int64_t sum = 0;
    for (int32_t len : itemLengths) sum += len;
    return sum;
}

// A block with a count below 1 contributes its table entry but no data, whatever its nBytes says.
// composeBinaryHeader applies the same test when it writes; if the two differed, the data offset
// would be wrong.
int64_t blockDataBytes(const fileBlock& b) { return b.count >= 1 ? int64_t(b.nBytes) : 0; }

bool isWritableFormat(int32_t fmt) { return isBinaryFormat(fmt) || fmt == fileFmtEnum::EMT || fmt == fileFmtEnum::EMF; }

// Takes the error number as an argument because cleanup calls such as unlink may change errno
// before the message is built.
[[noreturn]] void failText(const char* what, const std::string& name, int err) {
    throw KestException("Could not " + std::string(what) + " file '" + name + "': " + std::strerror(err), errorKind::io,
                        err);
}

// A text header written as a new file under `name`: complete under a temporary
// name, then renamed, so a failure leaves what was there before. A device is
// written in place.
void writeHiddenText(const std::string& name, const std::string& text) {
    // lstat looks at the name itself, so a link counts as a link and the rename below replaces it
    // rather than its target.
    struct stat st {};
    const bool missing = ::lstat(name.c_str(), &st) != 0 && errno == ENOENT;
    if (!missing && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        writeTextFileChecked(name, text.data(), text.size(), false);
        return;
    }
    const std::string hidden = name + ".part";
    std::FILE* out = std::fopen(hidden.c_str(), "w");
    if (!out) failText("create", name, errno);
    const bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // Saved before fclose, which may overwrite errno. The close's own error counts only when the
    // write succeeded: buffered text may reach the disk only there, so a full disk can show up at
    // that point.
    int err = errno;
    const bool closed = std::fclose(out) == 0;
    if (written && !closed) err = errno;
    if (!written || !closed) {
        ::unlink(hidden.c_str());
        failText("write", name, err);
    }
    // The temporary name lies in the same folder, so the rename stays within one file system and
    // swaps the complete file in as a single step.
    if (std::rename(hidden.c_str(), name.c_str()) != 0) {
        err = errno;
        ::unlink(hidden.c_str());
        failText("create", name, err);
    }
}

}  // namespace

std::string modelTypeEnum2str(int32_t modelType) {
    switch (modelType) {
        case modelTypeEnum::water:
            return "water";
        case modelTypeEnum::sediment:
            return "sediment";
        case modelTypeEnum::abm:
            return "abm";
        default:
            throw KestException("modelTypeEnum2str: unsupported modelTypeEnum.", errorKind::outOfRange);
    }
}

std::vector<float> toFloatArray(const double* values, size_t n) {
    std::vector<float> out;
    toFloatArray(values, n, out);
    return out;
}

// Reuses the capacity of out, so a caller that keeps the vector between calls, as appendItem does
// with its scratch buffer, allocates only when n grows beyond what it held before.
void toFloatArray(const double* values, size_t n, std::vector<float>& out) {
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(values[i]);
}

// Serialises the mesh as the two counts, the node arrays, then the element arrays. The array sizes
// are checked up front because the copies below read through raw pointers and would run past a
// short vector.
std::vector<uint8_t> meshBlockBytes(const nxMesh& mesh) {
    const int32_t nN = mesh.nNodes, nE = mesh.nElems;
    auto bad = [](const std::string& what) { throw KestException("meshBlockBytes: " + what, errorKind::internal); };
    if (nN < 0 || nE < 0) bad("negative node or element count.");
    if (mesh.nodeX.size() < size_t(nN) || mesh.nodeY.size() < size_t(nN) || mesh.nodeCode.size() < size_t(nN))
        bad("the node arrays hold fewer than " + num2str(nN) + " entries.");
    if (mesh.elemNodeCount.size() < size_t(nE) || mesh.elemVoronoiX.size() < size_t(nE) ||
        mesh.elemVoronoiY.size() < size_t(nE))
        bad("the element arrays hold fewer than " + num2str(nE) + " entries.");
    int64_t elemNodes = 0;
    for (int32_t e = 0; e < nE; ++e) {
        // Refused one by one: in the sum, a negative count could cancel against a positive one and
        // go unnoticed.
        if (mesh.elemNodeCount[size_t(e)] < 0) bad("element " + num2str(e) + " has a negative node count.");
        elemNodes += mesh.elemNodeCount[size_t(e)];
    }
    if (mesh.elem2node.size() < size_t(elemNodes))
        bad("the element node array holds fewer than " + num2str(elemNodes) + " entries.");
    // 8 bytes for the two counts, 12 per node (x, y, code), 4 per element for its node count, 4
    // per element node, 8 per element for its Voronoi point. Two triangles on 4 nodes take 8 + 48
    // + 8 + 24 + 16 = 104 bytes.
    const int64_t length = 8 + 12 * int64_t(nN) + 4 * int64_t(nE) + 4 * elemNodes + 8 * int64_t(nE);
    if (length > INT32_MAX) bad("the mesh block would take more than 2^31 bytes.");

    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(length));
    ByteWriter w(bytes);
    // The element node counts must precede elem2node: that list is flat, and only the counts tell
    // where one element's nodes end.
    w.put(nN);
    w.put(nE);
    w.putFloats(mesh.nodeX.data(), size_t(nN));
    w.putFloats(mesh.nodeY.data(), size_t(nN));
    w.putArray(mesh.nodeCode.data(), size_t(nN));
    w.putArray(mesh.elemNodeCount.data(), size_t(nE));
    w.putArray(mesh.elem2node.data(), size_t(elemNodes));
    w.putFloats(mesh.elemVoronoiX.data(), size_t(nE));
    w.putFloats(mesh.elemVoronoiY.data(), size_t(nE));
    return bytes;
}

// Number of whole records of 4-byte values that fit behind the header. With a limit of 2000000000
// bytes, an offset of 1000 and 500000 values per record, 1999999000 / 2000000 = 999.9995 gives
// 999. The result 0 stands both for records without values and for a record too large for one
// file, so setRecordLimit tells the two apart itself.
int32_t recordLimitFor(int64_t dataOffset, int64_t recordLength) {
    if (recordLength <= 0) return 0;
    const double limit = std::floor((maxBinaryFileBytes - double(dataOffset)) / (4.0 * double(recordLength)));
    return limit < 1.0 ? 0 : static_cast<int32_t>(limit);
}

// Byte offset of the timestep count, which moves with the header version. For version 8 it follows
// from the fields composeBinaryHeader puts first: seven 4-byte values, the header size, the 8-byte
// start time and the 4-byte timestep make 28 + 4 + 8 + 4 = 44. A change to those fields must be
// matched here, or the count is written over another field.
int32_t countWordPosition(int32_t headerVersion) {
    if (headerVersion <= 0) return 16;
    if (headerVersion <= 4) return 24;
    if (headerVersion <= 7) return 40;
    return 44;
}

// Replaces a block of the same name instead of adding a second one. The position applies after the
// old block is gone, and one at or beyond the end appends.
void putBlock(std::vector<fileBlock>& blocks, fileBlock block, size_t position) {
    for (auto it = blocks.begin(); it != blocks.end(); ++it) {
        if (it->name == block.name) {
            blocks.erase(it);
            break;
        }
    }
    if (position < blocks.size())
        blocks.insert(blocks.begin() + std::ptrdiff_t(position), std::move(block));
    else
        blocks.push_back(std::move(block));
}

void nxResultFile::putBlock(fileBlock block, size_t position) {
    // Qualified, because the plain name would find this member function first.
    nexolt::putBlock(extraBlocks, std::move(block), position);
}

// Header for the object's own start time in version 8; the writer calls the other overload, as a
// continuation file has a start time of its own.
std::vector<uint8_t> composeBinaryHeader(const nxResultFile& f) {
    return composeBinaryHeader(f, f.headerScalars.startTime, 8);
}

std::vector<uint8_t> composeBinaryHeader(const nxResultFile& f, int64_t startTime, int32_t writeVersion) {
    const nxMesh3D& m3 = f.mesh3D();
    const nxMesh& mesh = m3.mesh;
    if (f.itemLengthVec.size() != f.itemNameVec.size())
        throw KestException("nxResultFile::writeHeader: itemNameVec.Size()!=itemLengthVec.size().",
                            errorKind::outOfRange);

    // The writer's blocks in front of the object's own, built only while a header is written.
    std::vector<fileBlock> blocks = f.extraBlocks;
    // Each insertion at 0 pushes the earlier ones back, so the order in the file is proj, enol if
    // present, dz, elemBathy, mesh, then the object's remaining blocks. A block of the object with
    // one of these names is dropped from this copy only.
    putBlock(blocks, floatBlock("elemBathy", m3.elemBathy, mesh.nElems), 0);
    putBlock(blocks, charBlock("mesh", meshBlockBytes(mesh)), 1);
    putBlock(blocks, floatBlock("dz", m3.dz, m3.nLayers), 0);
    if (!m3.enol.empty()) putBlock(blocks, intBlock("enol", m3.enol, mesh.nElems), 0);
    putBlock(blocks, charBlock("proj", std::vector<uint8_t>(mesh.projection.begin(), mesh.projection.end())), 0);

    // An item entry takes two int32 and its name: "ab" adds 8 + 2 = 10 bytes. A block entry takes
    // four int32, name, type name and data: dz with 3 layers adds 16 + 2 + 5 + 12 = 35.
    int64_t blockTableOffset = writtenItemTableOffset;
    for (const std::string& name : f.itemNameVec) blockTableOffset += 8 + int64_t(name.size());
    int64_t dataOffset = blockTableOffset;
    for (const fileBlock& b : blocks) {
        // A wrong size would shift every later block and the first record against the stored
        // offsets.
        if (b.count >= 1 && b.data.size() != size_t(b.nBytes))
            throw KestException("nxResultFile::writeHeader: block '" + b.name + "' holds " +
                                    num2str(int64_t(b.data.size())) + " bytes, its size says " + num2str(b.nBytes) +
                                    ".",
                                errorKind::internal);
        dataOffset += 16 + int64_t(b.name.size()) + int64_t(b.typeName.size()) + blockDataBytes(b);
    }
    // Checked before anything is allocated. The block table starts no later than the data, so its
    // offset fits as well and is cast below without a test of its own.
    const int32_t headerBytes = checkedInt32(f, dataOffset);

    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(dataOffset));
    ByteWriter w(bytes);
    w.put<int32_t>(writeVersion);
    w.put<int32_t>(m3.layerType);
    w.put<int32_t>(f.headerScalars.reservedInt);
    w.put<int32_t>(1);
    w.put<float>(static_cast<float>(std::numbers::pi));
    w.put<float>(static_cast<float>(m3.topDepth));
    w.put<int32_t>(f.headerScalars.modelType);
    w.put<int32_t>(headerBytes);
    w.put<int64_t>(startTime);
    w.put<float>(static_cast<float>(f.headerScalars.timestep));
    // This is the word countWordPosition points at; writeBinaryHeader sets it to zero in the
    // composed bytes, leaving the object's count alone.
    w.put<int32_t>(f.headerScalars.nTimesteps);
    w.put<int32_t>(f.nItems());
    w.put<int32_t>(writtenItemTableOffset);
    w.put<int32_t>(checkedInt32(f, int64_t(blocks.size())));
    w.put<int32_t>(static_cast<int32_t>(blockTableOffset));
    w.put<int32_t>(m3.nLayers);
    // The fields above take 68 bytes; zeros fill the gap up to the fixed item table offset, which
    // must not be smaller, since resize would then cut fields off.
    bytes.resize(size_t(writtenItemTableOffset), 0);

    for (size_t i = 0; i < f.itemNameVec.size(); ++i) {
        w.put<int32_t>(f.itemLengthVec[i]);
        w.put<int32_t>(static_cast<int32_t>(f.itemNameVec[i].size()));
        w.putText(f.itemNameVec[i]);
    }
    for (const fileBlock& b : blocks) {
        w.put<int32_t>(b.nBytes);
        w.put<int32_t>(b.count);
        w.put<int32_t>(static_cast<int32_t>(b.name.size()));
        w.put<int32_t>(static_cast<int32_t>(b.typeName.size()));
        w.putText(b.name);
        w.putText(b.typeName);
        if (b.count >= 1) w.putArray(b.data.data(), b.data.size());
    }
    return bytes;
}

int32_t nxResultFile::writeHeader() {
    // An existing writer is kept with its state, such as its file number and record limit.
    if (!writer) writer.emplace();
    writer->writeHeader(*this);
    return 0;
}

// Folders, item table and format are checked before a file is opened, so a refusal here leaves the
// disk untouched.
void nxSetWriter::writeHeader(nxResultFile& f) {
    // A name written with backslashes names its folder before the last one.
    const std::string folder = folderOf(f.fileName);
    if (!folder.empty() && !folderExists(folder))
        throw KestException("No such folder: '" + folder + "'", errorKind::missingFile);
    const std::string slashFolder = slashFolderOf(f.fileName);
    if (!slashFolder.empty() && !folderExists(slashFolder))
        throw KestException("No such folder: '" + slashFolder + "'", errorKind::missingFile);

    const int32_t n = f.nItems();
    if (n == 0) throw KestException("nxResultFile::writeHeader: itemNameVec is empty.", errorKind::outOfRange);
    // Without lengths, each item gets one value per cell. The result is stored in the object, so
    // later reads of its lengths agree with the header.
    if (f.itemLengthVec.empty()) f.itemLengthVec.assign(size_t(n), f.mesh3D().nCells);
    if (f.itemLengthVec.size() != size_t(n))
        throw KestException("nxResultFile::writeHeader: itemNameVec.Size()!=itemLengthVec.size().",
                            errorKind::outOfRange);
    for (size_t i = 0; i < f.itemLengthVec.size(); ++i)
        if (f.itemLengthVec[i] < 0)
            throw KestException("nxResultFile::writeHeader: item '" + f.itemNameVec[i] + "' has the negative length " +
                                    num2str(f.itemLengthVec[i]) + ".",
                                errorKind::outOfRange);

    // Both counters belong to the file now starting, not to the whole set.
    recordsWritten_ = 0;
    itemsInRecord_ = 0;
    if (!isWritableFormat(f.fileFmt)) refuseUndefinedFormat("writeHeader");
    // The writer works on copies: writeBinaryItem compares value counts with the lengths that went
    // into the header, even if the object's vectors change later.
    baseName_ = f.fileName;
    format_ = f.fileFmt;
    itemNames_ = f.itemNameVec;
    itemLengths_ = f.itemLengthVec;
    timestep_ = f.headerScalars.timestep;
    // Only the set's first file takes its start from the object; for a continuation, both times
    // must already be set.
    if (fileNo_ == 0) fileStartTime_ = setStartTime_ = f.headerScalars.startTime;
    switch (f.fileFmt) {
        case fileFmtEnum::EMT:
            writeHiddenText(currentFileName(), emtHeaderText(f));
            break;
        case fileFmtEnum::EMF:
            writeHiddenText(currentFileName(), emfTitleLine(f, textColumnWidth));
            // One text per cell, collecting a record's items until its lines are written.
            // writeEmfItem refuses more values than there are columns; a negative cell count gives
            // none.
            textColumns_.assign(size_t(f.mesh3D().nCells > 0 ? f.mesh3D().nCells : 0), std::string());
            break;
        default:
            writeBinaryHeader(f);
            break;
    }
}

void nxSetWriter::writeBinaryHeader(nxResultFile& f) {
    std::vector<uint8_t> bytes = composeBinaryHeader(f, fileStartTime_, writeVersion);
    const int32_t dataOffset = static_cast<int32_t>(bytes.size());
    // Negative means not decided yet, so a limit already set survives later headers. 0 means no
    // limit: writeBinaryItem then never starts another file, as for a name that cannot be
    // numbered.
    if (maxTimestepsPerFile_ < 0)
        maxTimestepsPerFile_ =
            hasContinuationNames(baseName_) ? recordLimitFor(dataOffset, recordValues(itemLengths_)) : 0;
    // On disk a file counts only the records it holds: none yet. The data writer
    // raises the count after every complete record, so a writer that dies leaves
    // a readable file; closing writes the final count as before.
    const int32_t noRecords = 0;
    std::memcpy(bytes.data() + countWordPosition(writeVersion), &noRecords, sizeof noRecords);
    // The file appears under its name only with the whole header, which reaches the
    // kernel now, so that a failure shows at creation.
    const std::string name = currentFileName();
    // A link under the base name is replaced, as a new file replaces an older
    // one; what it points to is not written through.
    struct stat st {};
    if (fileNo_ == 0 && ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::unlink(name.c_str()) != 0)
        failText("create", name, errno);
    // The stream stays open after publishing, since the records follow through it; on failure it
    // is abandoned before the error goes on.
    try {
        outStream_.openHidden(name);
        outStream_.write(bytes.data(), bytes.size());
        outStream_.publish();
    } catch (const KestException&) {
        outStream_.abandon();
        throw;
    }
    // Every file of the set has the same header length; the object learns it once.
    if (fileNo_ == 0) f.dataOffset = dataOffset;
    // setRecordLimit needs this to work out how many records fit behind the header.
    dataOffset_ = dataOffset;
}

int32_t setRecordLimit(nxResultFile& f, int32_t n) {
    if (!f.writer || !isBinaryFormat(f.fileFmt) || !f.writer->isOpen())
        throw KestException("setMaxTimestepsPerFile: the handle is not a binary result file being written.",
                            errorKind::handleMisuse);
    return f.writer->setRecordLimit(n);
}

int32_t nxSetWriter::setRecordLimit(int32_t n) {
    constexpr const char* fn = "setMaxTimestepsPerFile: ";
    const int64_t recordLength = recordValues(itemLengths_);
    // Records without values take no space, so the size sets no bound; recordLimitFor would return
    // 0 for them, which the next test would take for a record that does not fit.
    const int32_t bound = recordLength == 0 ? INT32_MAX : recordLimitFor(dataOffset_, recordLength);
    if (bound < 1)
        throw KestException(
            std::string(fn) + "one record of '" + baseName_ + "' does not fit into a file of 2000000000 bytes.",
            errorKind::outOfRange);
    if (n < 1 || n > bound)
        throw KestException(std::string(fn) + num2str(n) + " is outside the range 1 to " + num2str(bound) + ".",
                            errorKind::outOfRange);
    if (!hasContinuationNames(baseName_))
        throw KestException(
            std::string(fn) + "'" + baseName_ + "' has no extension before which continuation files could be numbered.",
            errorKind::outOfRange);
    // Timesteps are mapped to files by one per-file count, so changing it after the first file is
    // full would send reads to the wrong file.
    if (fileNo_ > 0)
        throw KestException(
            std::string(fn) + "the set '" + baseName_ + "' is already continued; its per-file record count is fixed.",
            errorKind::handleMisuse);
    // With 5 complete records, 5 is refused and 6 accepted. A record under way is not in this
    // count, but still fits as the sixth.
    if (n <= recordsWritten_)
        throw KestException(std::string(fn) + num2str(recordsWritten_) + " records are already in '" + baseName_ +
                                "'; the limit must be above that.",
                            errorKind::outOfRange);
    // Takes effect at the start of a record: once the file holds n, the next item opens the
    // continuation.
    maxTimestepsPerFile_ = n;
    return n;
}

}  // namespace nexolt
