#pragma once
// One open result file or file set: the object behind every handle.
#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/mesh3d.h"
#include "result/opened_set.h"
#include "result/set_writer.h"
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

// The scalars a result file's header gives besides its mesh and items: the
// model and the time axis.
struct resultHeaderScalars {
    int32_t modelType = 0;
    int32_t reservedInt = -1;
    int64_t startTime = 0;
    double timestep = -1.0;  // seconds between timesteps
    int32_t nTimesteps = 0;  // of this file; a set's total is totalTimesteps()
};

bool isBinaryFormat(int32_t fmt);

// Refuses a format that the read named `read` (and, under readItemData's
// name, the header reader and the writer) has no way for.
[[noreturn]] void refuseUndefinedFormat(std::string_view read = "readItemData");

// Format code of a file-name extension; throws for unknown ones.
int32_t str2fileFmtEnum(const std::string& text);

class nxResultFile {
public:
    // Opens the file or set under `name` (made absolute) when a file is there;
    // nothing under the name gives an object without header. Any other failure
    // to open it throws, naming the file and the system's reason. The mesh is
    // built on `buildThreads` threads (0: the cores available).
    explicit nxResultFile(std::string name, int32_t format = fileFmtEnum::UNDETERMINED,
                          openMode mode = openMode::lenient, int32_t buildThreads = 0);
    // Opens the set under `name` from a host's byte source: the name is kept as
    // given (a URL, say), and its continuation files are found through the same
    // source. Nothing under the name gives an object without header.
    nxResultFile(std::shared_ptr<const ByteSource> source, std::string name, openMode mode, int32_t buildThreads);
    // An object for a file about to be written: reads nothing of what exists under the name.
    struct newFileTag {};
    nxResultFile(newFileTag, std::string name, int32_t format);
    nxResultFile(const nxResultFile&) = delete;
    nxResultFile& operator=(const nxResultFile&) = delete;

    int32_t fileFmt = fileFmtEnum::UNDETERMINED;
    std::string fileName;    // absolute when opened for reading; as given for a new file
    size_t givenNameAt = 0;  // where the name as given starts in fileName
    resultHeaderScalars headerScalars;
    // The layered mesh as its build left it: reads, queries and the writer see it const.
    const nxMesh3D& mesh3D() const { return mesh3D_; }
    // The mesh for the functions that fill and build it (the header readers,
    // createResultFile, the section mesh of ise2VMesh); nothing changes it after.
    nxMesh3D& meshToBuild() { return mesh3D_; }
    std::vector<std::string> itemNameVec;
    std::vector<int32_t> itemLengthVec;
    int32_t headerVersion = 8;
    int32_t dataOffset = 0;
    int64_t versionCutoffTime = 0;
    std::vector<fileBlock> extraBlocks;
    int32_t buildThreads = 0;  // threads the mesh build of the open runs on; 0: the cores available

    // --- file sets (result_file.cpp)
    // The name of continuation k of this file (k = 0: the file itself); pure.
    std::string continuationName(int32_t k) const;
    // The file of global timestep t, which becomes the local timestep there.
    std::string timestepFile(int32_t& timestep) const;
    int32_t totalTimesteps() const;
    int32_t nItems() const { return static_cast<int32_t>(itemNameVec.size()); }
    // The set that reads use: the one opened with the handle, or, on a handle
    // that writes a binary set, the files as far as they are written now.
    std::shared_ptr<const openedSet> readingSet() const;
    // Why the set holds fewer files or records than its files claim; empty when all are read.
    // Valid for the object's life, whatever refreshes come after.
    const std::string& warnings() const;
    // Looks at the set again: records completed since and continuation files
    // that appeared (openedSet::refreshed), taken in one step, so that a read
    // on another thread sees the set before or after, never a mix. Returns the
    // new timestep count; a failure leaves the set as it was.
    int32_t refresh();
    // Timesteps of the base file: the records per file of a set (headerInit.nTimesteps).
    int32_t baseTimesteps() const;

    // --- header reading (result_file.cpp dispatches; binary_reader.cpp, text_reader.cpp)
    void readHeader(InputFile in, openMode mode);
    void readBinaryHeader(InputFile in, openMode mode);
    void readTextHeader(const InputFile& in);
    int32_t sumItemLengths(int32_t n) const;
    int32_t recordLength() const { return sumItemLengths(nItems()); }

    // The reads are free functions beside this class (item_reads.h,
    // series_reads.h, block_reads.h, aggregate_reads.h); they change nothing of it.

    // --- writing: a handle made by writeNXFile owns the writer of its new set
    // (set_writer.h); nothing else changes it. writeHeader starts it.
    std::optional<nxSetWriter> writer;
    int32_t writeHeader();
    void putBlock(fileBlock block, size_t position);

private:
    std::shared_ptr<const openedSet> openedFiles() const;
    // Makes `set` the one reads use (at opening, and at each refresh).
    void adoptSet(std::shared_ptr<const openedSet> set);

    nxMesh3D mesh3D_;
    mutable std::mutex setLock_;            // guards set_ and warningTexts_; held only to copy or swap
    std::mutex refreshLock_;                // one refresh at a time
    std::shared_ptr<const openedSet> set_;  // the binary set opened with the handle, as last refreshed
    std::list<std::string> warningTexts_;   // every warnings text the set had, the last one current
};

}  // namespace nexolt
