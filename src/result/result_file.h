#pragma once
// One open result file or file set: the object behind every handle.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mesh/mesh3d.h"
#include "result/opened_set.h"
#include "support/file_io.h"

namespace nexolt {

namespace fileFmtEnum {
inline constexpr int32_t UNDETERMINED = -1;
inline constexpr int32_t EMT = 0;
inline constexpr int32_t EMB = 1;
inline constexpr int32_t TEXT0D = 2;
inline constexpr int32_t TEXT1D = 3;
inline constexpr int32_t EMF = 4;
inline constexpr int32_t NC = 10;
inline constexpr int32_t RESTART = 100;
inline constexpr int32_t DECOUPLED = 101;
inline constexpr int32_t MESH = 1000;
}  // namespace fileFmtEnum

namespace modelTypeEnum {
inline constexpr int32_t water = 0;
inline constexpr int32_t sediment = 10;
inline constexpr int32_t abm = 20;
}  // namespace modelTypeEnum

// Float32 marker of a cell without a value (bit pattern 0x8DA24260).
inline constexpr float missingValue = -1.0e-30f;

// One named, typed block of the binary header.
struct fileBlock {
    int32_t count = 0;
    int32_t nBytes = 0;
    std::vector<uint8_t> data;  // empty when count < 1
    std::string name;
    std::string typeName;
};

inline constexpr size_t textBufferSize = 10240;

bool isBinaryFormat(int32_t fmt);

// Format code of a file-name extension; throws for unknown ones.
int32_t str2fileFmtEnum(const std::string& text);

class nxResultFile {
public:
    // Opens the file or set under `name` (made absolute) when a file is there;
    // nothing under the name gives an object without header. Any other failure
    // to open it throws, naming the file and the system's reason.
    explicit nxResultFile(std::string name, int32_t format = fileFmtEnum::UNDETERMINED,
                          openMode mode = openMode::lenient);
    nxResultFile(const nxResultFile&) = delete;
    nxResultFile& operator=(const nxResultFile&) = delete;

    int32_t fileFmt = fileFmtEnum::UNDETERMINED;
    std::string fileName;  // absolute
    size_t givenNameAt = 0;  // where the name as given starts in fileName
    nxMesh3D mesh3D;
    std::vector<std::string> itemNameVec;
    std::vector<int32_t> itemLengthVec;
    int32_t headerVersion = 8;
    int32_t dataOffset = 0;
    int32_t textColumnWidth = 12;
    std::string textSeparator = "\t";
    int32_t maxTimestepsPerFile = -1;
    int32_t fileNo = 0;
    int32_t writeVersion = 8;
    OutputFile outStream;
    int32_t recordsWritten = 0;
    int32_t itemsInRecord = 0;
    int64_t versionCutoffTime = 0;
    std::vector<std::string> textColumns;
    int32_t textBufferUsed = 0;
    std::array<char, textBufferSize> textBuffer{};
    std::vector<fileBlock> extraBlocks;
    std::vector<float> floatScratch;  // the writer's float copy of one item, reused between calls

    // --- file sets (result_file.cpp)
    // The name of continuation k of this file (k = 0: the file itself); pure.
    std::string continuationName(int32_t k) const;
    // The writer's current file: continuationName(fileNo).
    std::string nextFileName() const { return continuationName(fileNo); }
    // The file of global timestep t, which becomes the local timestep there.
    std::string timestepFile(int32_t& timestep) const;
    int32_t totalTimesteps() const;
    int32_t nItems() const { return static_cast<int32_t>(itemNameVec.size()); }
    // The set that reads use: the one opened with the handle, or, on a handle
    // that writes a binary set, the files as far as they are written now.
    std::shared_ptr<const openedSet> readingSet() const;
    // Why the set holds fewer files or records than its files claim; empty when all are read.
    const std::string& warnings() const;

    // --- header reading (result_file.cpp dispatches; binary_reader.cpp, text_reader.cpp)
    void readHeader(InputFile in, openMode mode);
    void readBinaryHeader(InputFile in, openMode mode);
    void readTextHeader(const InputFile& in);
    int32_t sumItemLengths(int32_t n) const;
    int32_t recordLength() const { return sumItemLengths(nItems()); }

    // --- item reads (item_reads.cpp); reads change nothing of the object
    int32_t readItemData(int32_t item, int32_t timestep, float* values) const;
    // One column per listed element (negatives skipped), widened; returns the values.
    std::vector<double> readItemDataElems(int32_t item, int32_t timestep,
                                          const int32_t* elements, int32_t n) const;

    // --- series, layers, profiles (series_reads.cpp)
    std::vector<double> readTimeSeries(int32_t item, int32_t element, int32_t layer,
                                       int32_t timeStepFrom, int32_t timeStepTo) const;
    std::vector<double> readTimeSeriesProfile(int32_t item, int32_t element,
                                              int32_t timeStepFrom, int32_t timeStepTo) const;
    int32_t readLayer(int32_t item, int32_t timestep, int32_t layer, float* values) const;
    int32_t readProfile(int32_t item, int32_t timestep, int32_t element, float* values) const;

    // --- writing (header_writer.cpp, data_writer.cpp)
    int32_t writeHeader();
    void putBlock(fileBlock block, size_t position);
    int32_t writeItemData(const float* values, int32_t count);
    void bufferTextLine(const std::string& line);
    void closeOutput(int32_t count);
    void writeTimestepCount(int32_t n);

private:
    std::shared_ptr<const openedSet> set_;  // the binary set opened with the handle
};

}  // namespace nexolt
