/*
 * Turns the start of a binary result file into item lists, mesh and layered mesh. readBinaryHeader
 * picks a layout from the modification time; readWithLayout then loads the header bytes and passes
 * them to parseBinaryHeader, which reads the words, the item table and the blocks, checks them
 * against each other and builds the layers. The order matters: the header version steers how
 * blocks are read, and the cell and face counts exist once the layers are built. Inconsistent
 * input ends in a KestException of kind damagedFile, which makes readBinaryHeader try the other
 * layout before giving up.
 */
#include <algorithm>
#include <limits>

#include "result/binary_header.h"
#include "result/mesh_block.h"
#include "result/result_file.h"
#include "result/widen.h"
#include "support/file_io.h"
#include "support/files.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

namespace {

// The kind matters to readBinaryHeader: damagedFile leads to a second attempt with the other
// layout, while io and outOfMemory end the read at once.
[[noreturn]] void damaged(const std::string& fileName, const std::string& what) {
    throw KestException("Damaged result file '" + fileName + "': " + what + ".", errorKind::damagedFile);
}

// Offsets and counts are cast to unsigned types further on, where a negative value would turn into
// a huge one, so they have to pass here first.
void requireNonNegative(const std::string& fileName, const char* word, int64_t value) {
    if (value < 0) damaged(fileName, std::string(word) + " is negative (" + std::to_string(value) + ")");
}

// Names are stored without terminator but may carry one; they end at the first zero byte.
std::string nameUpToZero(std::string text) {
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return text;
}

// The sign is checked before the cast, since a length of -1 would become the largest size_t.
std::string readLengthChecked(ByteReader& r, int32_t length, const std::string& fileName, const char* what) {
    if (length < 0) damaged(fileName, std::string(what) + " has a negative length (" + num2str(length) + ")");
    return r.readString(size_t(length));
}

// A float or int array block: its bytes must hold exactly `count` 4-byte values.
void requireFourByteValues(const std::string& fileName, const std::string& block, int32_t count, int32_t nBytes) {
    // A block with a count of 0 or less passes with whatever nBytes it states. The product is
    // taken in 64 bits because a count of 600 million needs 2.4 billion bytes, more than an
    // int32_t holds.
    if (count >= 1 && int64_t(nBytes) != 4 * int64_t(count))
        damaged(fileName,
                "block '" + block + "' has nBytes " + num2str(nBytes) + ", not 4 x its count " + num2str(count));
}

// What the block walk takes into the object besides extraBlocks.
struct headerBlocks {
    // Set once a mesh block is accepted; a second one is refused by takeBlock, and
    // parseBinaryHeader refuses a header that ends without one.
    bool haveMesh = false;
};

// Sorts one named block into the mesh by its name, or keeps its bytes in extraBlocks. `data` is a
// view into the header buffer and is empty when count is below 1, so what must outlive the parse
// is copied out. The caller must have set f.headerVersion: an "enol" block in a version 3 file is
// not a layer count here and lands in extraBlocks.
void takeBlock(nxResultFile& f, headerBlocks& seen, const std::string& name, const std::string& typeName, int32_t count,
               int32_t nBytes, std::span<const uint8_t> data) {
    nxMesh3D& m3 = f.meshToBuild();
    if (name == "elemBathy") {
        requireFourByteValues(f.fileName, name, count, nBytes);
        m3.elemBathy = widenFloatBytes(data);
    } else if (name == "mesh") {
        if (count < 1) damaged(f.fileName, "the mesh block has count " + num2str(count));
        if (seen.haveMesh) damaged(f.fileName, "it holds more than one mesh block");
        seen.haveMesh = true;
        parseMeshBlock(m3.mesh, data, f.headerVersion, f.fileName, f.buildThreads);
    } else if (name == "dz") {
        requireFourByteValues(f.fileName, name, count, nBytes);
        m3.dz = widenFloatBytes(data);
    } else if (name == "enol" && f.headerVersion >= 4) {
        requireFourByteValues(f.fileName, name, count, nBytes);
        m3.enol = copyInt32Bytes(data);
    } else if (name == "proj") {
        // Taken at its full size; unlike the block names, the text is not cut at a zero byte.
        m3.mesh.projection.assign(reinterpret_cast<const char*>(data.data()), data.size());
    } else {
        fileBlock b;
        b.count = count;
        b.nBytes = nBytes;
        b.data.assign(data.begin(), data.end());
        b.name = name;
        b.typeName = typeName;
        f.extraBlocks.push_back(std::move(b));
    }
}

// Version 3 and later: named blocks right after the item table.
void readNamedBlocks(nxResultFile& f, ByteReader& r, int32_t nBlocks, headerBlocks& seen) {
    for (int32_t b = 0; b < nBlocks; ++b) {
        const int32_t nBytes = r.readInt32();
        const int32_t count = r.readInt32();
        const int32_t nameLength = r.readInt32();
        const int32_t typeLength = r.readInt32();
        const std::string name = nameUpToZero(readLengthChecked(r, nameLength, f.fileName, "a block name"));
        const std::string typeName = nameUpToZero(readLengthChecked(r, typeLength, f.fileName, "a block type"));
        std::span<const uint8_t> data;
        if (count >= 1) {  // a block without elements carries no data, whatever nBytes says
            if (nBytes < 0) damaged(f.fileName, "block '" + name + "' has nBytes " + num2str(nBytes));
            // This goes by the type name. takeBlock checks again for the blocks it knows by name,
            // because their type name may say something else.
            if (typeName == "float" || typeName == "int") requireFourByteValues(f.fileName, name, count, nBytes);
            // nBytes is known to be non-negative here, so the cast keeps its value. Testing before
            // the read lets the message name the block and both sizes.
            if (size_t(nBytes) > r.remaining())
                damaged(f.fileName, "block '" + name + "' of " + num2str(nBytes) +
                                        " bytes passes the end of the header (" + std::to_string(r.remaining()) +
                                        " bytes left)");
            data = r.readBytes(size_t(nBytes));
        }
        takeBlock(f, seen, name, typeName, count, nBytes, data);
    }
}

// Before version 3: a table of (nBytes, count) pairs, then the data; blocks known by position.
void readOldLayoutBlocks(nxResultFile& f, ByteReader& r, const binaryHeaderWords& w, headerBlocks& seen) {
    // Positions 0, 1 and 2 hold the element depths, the mesh and the layer thicknesses, so a
    // shorter table cannot supply them.
    if (w.nBlocks < 3) damaged(f.fileName, "it has " + num2str(w.nBlocks) + " blocks, fewer than three");
    r.seek(size_t(w.blockTableOffset));
    // Each entry takes two 4-byte words. Testing this before the table is allocated keeps a
    // damaged block count from asking for a huge vector.
    if (8ull * uint64_t(w.nBlocks) > r.remaining())
        damaged(f.fileName, "its block table of " + num2str(w.nBlocks) + " entries passes the end of the header");
    std::vector<std::pair<int32_t, int32_t>> table(size_t(w.nBlocks));
    for (auto& [nBytes, count] : table) {
        nBytes = r.readInt32();
        count = r.readInt32();
        if (nBytes < 0) damaged(f.fileName, "a block has nBytes " + num2str(nBytes));
    }
    std::span<const uint8_t> data[3];
    for (size_t b = 0; b < table.size(); ++b) {
        // Blocks past the third are read too, though their bytes are not kept: this moves the
        // reader to the end of the last block, the position parseBinaryHeader compares with the
        // data offset.
        auto bytes = r.readBytes(size_t(table[b].first));
        if (b < 3) data[b] = bytes;
    }
    const auto countOf = [&](size_t b) { return table[b].second; };
    requireFourByteValues(f.fileName, "elemBathy", countOf(0), table[0].first);
    requireFourByteValues(f.fileName, "dz", countOf(2), table[2].first);
    if (countOf(1) < 1) damaged(f.fileName, "the mesh block has count " + num2str(countOf(1)));
    nxMesh3D& m3 = f.meshToBuild();
    // A count below 1 means no values even if the table gave the block bytes, which were already
    // stepped over above.
    m3.elemBathy = countOf(0) >= 1 ? widenFloatBytes(data[0]) : std::vector<double>{};
    seen.haveMesh = true;
    parseMeshBlock(m3.mesh, data[1], f.headerVersion, f.fileName, f.buildThreads);
    m3.dz = countOf(2) >= 1 ? widenFloatBytes(data[2]) : std::vector<double>{};
}

// The most cells (elements x layers) a header of this many bytes is taken to
// describe. A layer costs the header 4 bytes (dz) and an element about 40 (its
// depth, node count, nodes, Voronoi point, share of the nodes), so models of
// hundreds of layers stay well below this, while a small file declaring tens
// of thousands of layers does not build gigabytes.
int64_t cellLimit(size_t headerBytes) { return 16 * int64_t(headerBytes) + (int64_t(1) << 22); }

// The layered build indexes dz, elemBathy and enol per layer and element; check them first.
void checkLayerInputs(const nxResultFile& f, size_t headerBytes) {
    // Must run after the blocks are read and before buildLayers. More thicknesses or depths than
    // needed are accepted, fewer are not.
    const nxMesh3D& m3 = f.mesh3D();
    const size_t nElems = size_t(m3.mesh.nElems);
    const int64_t cells = int64_t(m3.nLayers) * int64_t(nElems);
    // For a header of 1000 bytes the limit is 16 x 1000 + 4194304 = 4210304 cells, so 100 layers
    // over 50000 elements (5000000 cells) would be refused. The product is formed in 64 bits, as
    // two int32_t factors can overflow 32.
    if (cells > cellLimit(headerBytes))
        damaged(f.fileName, "its " + num2str(m3.nLayers) + " layers over " + num2str(m3.mesh.nElems) +
                                " elements make up to " + std::to_string(cells) + " cells, more than its header of " +
                                std::to_string(headerBytes) + " bytes can describe");
    if (m3.dz.size() < size_t(m3.nLayers))
        damaged(f.fileName,
                "it has " + std::to_string(m3.dz.size()) + " layer thicknesses for " + num2str(m3.nLayers) + " layers");
    if (m3.elemBathy.size() < nElems)
        damaged(f.fileName, "it has " + std::to_string(m3.elemBathy.size()) + " element depths for " +
                                num2str(m3.mesh.nElems) + " elements");
    // The enol block is optional; when present it needs an entry for each element, none above the
    // number of layers.
    if (m3.enol.empty()) return;
    if (m3.enol.size() < nElems)
        damaged(f.fileName, "its enol block has " + std::to_string(m3.enol.size()) + " entries for " +
                                num2str(m3.mesh.nElems) + " elements");
    for (size_t e = 0; e < nElems; ++e)
        if (m3.enol[e] > m3.nLayers)
            damaged(f.fileName, "element " + num2str(int32_t(e)) + " has " + num2str(m3.enol[e]) +
                                    " layers in a stack of " + num2str(m3.nLayers));
}

// Goes by the name of the first item. For the flux names the item must also have one value per 3-D
// face, so the layers have to be built and the item lengths filled in before this is called. With
// no match, fileFmt keeps its value.
void recogniseFormat(nxResultFile& f) {
    if (f.itemNameVec.empty()) return;
    const std::string& first = f.itemNameVec[0];
    if (first == "hdrst_u") {
        f.fileFmt = fileFmtEnum::RESTART;
    } else if ((first == "hddcp_uFlux" || first == "uFlux") && f.itemLengthVec[0] == f.mesh3D().nFaces3D) {
        f.fileFmt = fileFmtEnum::DECOUPLED;
    }
}

std::string headerWhat(const std::string& fileName) { return "The header of result file '" + fileName + "'"; }

}  // namespace

// Reads the words strictly in file order, so a word moved or skipped shifts those after it. The
// area is 40 bytes without a version word, 48 for versions 0 to 4, 64 for 5 to 7 and 68 for
// version 8, which is where maxHeaderWordBytes comes from.
binaryHeaderWords readHeaderWords(ByteReader& r, bool hasVersionWord, const std::string& fileName) {
    binaryHeaderWords w;
    if (hasVersionWord) {
        w.version = r.readInt32();
        // Every version ever written is read, so any other number is damage (random
        // bytes, another kind of file), not a format of its own.
        if (w.version < 0 || w.version > newestHeaderVersion)
            damaged(fileName, "its header version " + num2str(w.version) + " was never written (versions 0 to " +
                                  num2str(newestHeaderVersion) + " exist)");
        w.layerType = r.readInt32();
        // Versions up to 4 lack these words, so reservedInt stays -1 and topDepth 0.
        if (w.version > 4) {
            w.reservedInt = r.readInt32();
            r.skip(8);  // two spare words
            w.topDepth = r.readFloat32();
        }
    }
    w.modelType = r.readInt32();
    // Codes below 10 are folded into the water model, so callers do not see the number stored in
    // the file.
    if (w.modelType < 10) w.modelType = modelTypeEnum::water;
    w.dataOffset = r.readInt32();
    // The start time grew from 4 to 8 bytes with version 8.
    w.startTime = w.version >= 8 ? r.readInt64() : int64_t(r.readInt32());
    w.timestep = r.readFloat32();
    w.nTimesteps = r.readInt32();
    w.nItems = r.readInt32();
    w.itemTableOffset = r.readInt32();
    w.nBlocks = r.readInt32();
    w.blockTableOffset = r.readInt32();
    w.nLayers = r.readInt32();

    requireNonNegative(fileName, "the data offset", w.dataOffset);
    requireNonNegative(fileName, "the timestep count", w.nTimesteps);
    requireNonNegative(fileName, "the item count", w.nItems);
    requireNonNegative(fileName, "the item table offset", w.itemTableOffset);
    requireNonNegative(fileName, "the block count", w.nBlocks);
    // From version 3 on the blocks follow the item table directly and this offset is not used, so
    // its value is left unchecked.
    if (w.version < 3) requireNonNegative(fileName, "the block table offset", w.blockTableOffset);
    if (w.nLayers < 1) damaged(fileName, "it has " + num2str(w.nLayers) + " layers");
    // The reader now stands just after the last header word, the earliest place where data could
    // begin.
    if (size_t(w.dataOffset) < r.position())
        damaged(fileName, "its data offset " + num2str(w.dataOffset) + " lies inside the header words");
    return w;
}

// Fills `f` step by step, so an exception leaves it partly filled. The item lists and extra blocks
// are cleared here, but the scalars and the mesh are not: a caller that parses again into the same
// object resets those itself, as readBinaryHeader does.
void parseBinaryHeader(nxResultFile& f, std::span<const uint8_t> fileBytes, bool hasVersionWord) {
    ByteReader wordReader(fileBytes, headerWhat(f.fileName));
    const binaryHeaderWords w = readHeaderWords(wordReader, hasVersionWord, f.fileName);

    // Set before the blocks are walked, because takeBlock and parseMeshBlock depend on it.
    f.headerVersion = w.version;
    f.dataOffset = w.dataOffset;
    f.headerScalars = {w.modelType, w.reservedInt, w.startTime, w.timestep, w.nTimesteps};
    nxMesh3D& m3 = f.meshToBuild();
    m3.layerType = w.layerType;
    m3.topDepth = w.topDepth;
    m3.nLayers = w.nLayers;
    f.itemNameVec.clear();
    f.itemLengthVec.clear();
    f.extraBlocks.clear();

    // The records start at the data offset, so the header must end before it.
    const bool cutAtData = size_t(w.dataOffset) <= fileBytes.size();
    // Cutting the view at the data offset makes a table that runs into the records fail as a short
    // read instead of taking record values for header. If fewer bytes were given than the offset
    // states, what there is gets parsed.
    const auto header = fileBytes.first(cutAtData ? size_t(w.dataOffset) : fileBytes.size());
    ByteReader r(
        header, headerWhat(f.fileName) + (cutAtData ? " (before its data at byte " + num2str(w.dataOffset) + ")" : ""));

    r.seek(size_t(w.itemTableOffset));
    // The least an item can take is its name length word, plus a value count from version 1 on.
    // With 8 bytes an entry, 1000 items need at least 8000 bytes, which is tested before any
    // memory is reserved for them.
    const uint64_t minEntryBytes = w.version > 0 ? 8 : 4;
    if (minEntryBytes * uint64_t(w.nItems) > r.remaining())
        damaged(f.fileName, "its item table of " + num2str(w.nItems) + " items passes the end of the header");
    f.itemNameVec.reserve(size_t(w.nItems));
    f.itemLengthVec.reserve(size_t(w.nItems));
    int64_t recordLength = 0;
    for (int32_t i = 0; i < w.nItems; ++i) {
        if (w.version > 0) {
            const int32_t length = r.readInt32();
            if (length < 0) damaged(f.fileName, "item " + num2str(i) + " has length " + num2str(length));
            recordLength += length;
            f.itemLengthVec.push_back(length);
        }
        const int32_t nameLength = r.readInt32();
        f.itemNameVec.push_back(nameUpToZero(readLengthChecked(r, nameLength, f.fileName, "an item name")));
    }
    // Kept because the old layout seeks to its block table, which need not lie behind the item
    // table; the header ends at whichever of the two ends later.
    const size_t itemsEnd = r.position();

    headerBlocks seen;
    if (w.version >= 3)
        readNamedBlocks(f, r, w.nBlocks, seen);
    else
        readOldLayoutBlocks(f, r, w, seen);
    if (!seen.haveMesh) damaged(f.fileName, "it has no mesh block");
    // The records follow the header's last table directly; a data offset
    // further on would read every value shifted.
    const size_t headerEnd = std::max(itemsEnd, r.position());
    if (size_t(w.dataOffset) != headerEnd)
        damaged(f.fileName, "its data offset " + num2str(w.dataOffset) + " is not where its header ends (byte " +
                                std::to_string(headerEnd) + ")");

    // buildLayers indexes by layer and element, so the sizes have to be proven first.
    checkLayerInputs(f, header.size());
    m3.buildLayers();

    // Version 0 stores no item lengths: each item has one value per cell, and the cell count is
    // known only now. With 1000 cells and 5 items a record holds 5000 values.
    if (w.version < 1) {
        recordLength = int64_t(m3.nCells) * w.nItems;
        f.itemLengthVec.assign(size_t(w.nItems), m3.nCells);
    }
    // Keeps the sums of item lengths within int32_t, which sumItemLengths relies on when it
    // narrows its result.
    if (recordLength > std::numeric_limits<int32_t>::max())
        damaged(f.fileName, "its records of " + std::to_string(recordLength) + " values are too long");
    // Comes last, so an attempt that fails earlier leaves fileFmt untouched.
    recogniseFormat(f);
}

namespace {

// Reads the header with one of the two layouts; the result holds the header words.
binaryHeaderWords readWithLayout(nxResultFile& f, const InputFile& in, int64_t fileSize, bool hasVersionWord) {
    // The header words tell where the records start; everything before them is header.
    std::vector<uint8_t> bytes(size_t(std::min<int64_t>(fileSize, int64_t(maxHeaderWordBytes))));
    // The first read takes at most the header word area, less for a shorter file, just to learn
    // the data offset.
    in.readAt(0, bytes.data(), bytes.size());
    ByteReader wordReader(bytes, headerWhat(f.fileName));
    const binaryHeaderWords w = readHeaderWords(wordReader, hasVersionWord, f.fileName);
    // Tested before the buffer grows, so its size is bounded by that of the file and not by a
    // damaged word.
    if (w.dataOffset > fileSize)
        damaged(f.fileName, "its data offset " + num2str(w.dataOffset) + " lies beyond its end (" +
                                std::to_string(fileSize) + " bytes)");
    bytes.resize(size_t(w.dataOffset));
    // Starts again at byte 0, since parseBinaryHeader expects the header words in front and reads
    // them itself.
    in.readAt(0, bytes.data(), bytes.size());
    parseBinaryHeader(f, bytes, hasVersionWord);
    return w;
}

const char* layoutName(bool hasVersionWord) {
    return hasVersionWord ? "with a version word (as files modified from 2012-06-01 on)"
                          : "without a version word (as files modified before 2012-06-01)";
}

}  // namespace

// Tries the layout suggested by the modification time, then the other one, and opens the record
// set with whichever fitted. Both attempts borrow `in`; it is moved away only after one has
// succeeded.
void nxResultFile::readBinaryHeader(InputFile in, openMode mode) {
    const fileStatus st = in.status();
    // The modification time picks the layout first; a copy that lost its time
    // (or got an old one) is still read when the other layout fits the file.
    // A source that knows no time (0) has a file of today's layout in mind.
    const bool byDate = (in.fromSource() && st.modifiedNs == 0) || st.modifiedNs / 1000000000 >= versionCutoffTime;
    binaryHeaderWords w;
    bool layout = byDate;
    try {
        w = readWithLayout(*this, in, st.size, byDate);
    } catch (const KestException& first) {
        // A failed read or a lack of memory says nothing about the layout, so the other one is not
        // tried.
        if (first.kind == errorKind::io || first.kind == errorKind::outOfMemory) throw;
        // The first attempt may have stored scalars and parts of the mesh; without this reset, an
        // optional block such as enol could survive into the second result.
        headerScalars = resultHeaderScalars{};
        mesh3D_ = nxMesh3D{};
        try {
            layout = !byDate;
            w = readWithLayout(*this, in, st.size, layout);
        } catch (const KestException& second) {
            if (second.kind == errorKind::io || second.kind == errorKind::outOfMemory) throw;
            // The message gives both failures, but the kind is that of the first attempt, the
            // layout the file's time pointed to.
            throw KestException(first.message + " (read " + layoutName(byDate) + "; read " + layoutName(!byDate) +
                                    " instead: " + second.message + ")",
                                first.kind);
        }
    }
    // `layout` is the one that actually fitted, which may differ from `byDate`. recordLength()
    // depends on the item lengths, so this has to follow the parse.
    adoptSet(std::make_shared<const openedSet>(
        openedSet::open(std::move(in), absoluteName{fileName, givenNameAt}, w, layout, recordLength(), mode)));
}

// Here the modification time alone decides the layout. No mesh is built and the tables are not
// read, but the header words still pass the checks of readHeaderWords, which throws when they
// fail.
int32_t binaryTimestepCount(const std::string& fileName, int64_t versionCutoffTime) {
    const InputFile in(fileName);
    std::vector<uint8_t> bytes(size_t(std::min<int64_t>(in.size(), int64_t(maxHeaderWordBytes))));
    in.readAt(0, bytes.data(), bytes.size());
    ByteReader r(bytes, headerWhat(fileName));
    return readHeaderWords(r, fileModTime(fileName) >= versionCutoffTime, fileName).nTimesteps;
}

// The sum over the first n items is also where item n starts within a record, counted in values:
// with lengths 100, 100 and 50, n = 2 gives 200. A negative n gives 0, and an n past the last item
// gives the whole record length.
int32_t nxResultFile::sumItemLengths(int32_t n) const {
    int64_t sum = 0;
    const size_t end = std::min(size_t(std::max(n, 0)), itemLengthVec.size());
    for (size_t i = 0; i < end; ++i) sum += itemLengthVec[i];
    return static_cast<int32_t>(sum);
}

}  // namespace nexolt
