#pragma once
// Pieces of the binary header writer, usable without a file (tests and fuzzing
// compare the bytes they produce).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mesh/mesh.h"

namespace nexolt {

class nxResultFile;
struct fileBlock;

// Files of a set stay below this size; the per-file record limit comes from it.
inline constexpr double maxBinaryFileBytes = 2000000000.0;

// Start of the item table in every header this library writes.
inline constexpr int32_t writtenItemTableOffset = 128;

std::string modelTypeEnum2str(int32_t modelType);

// The version-8 mesh block (with the Voronoi arrays). Throws when the mesh's
// arrays disagree with its counts.
std::vector<uint8_t> meshBlockBytes(const nxMesh& mesh);

// Each double rounded to the nearest float.
std::vector<float> toFloatArray(const double* values, size_t n);
// The same into a buffer that is reused between calls.
void toFloatArray(const double* values, size_t n, std::vector<float>& out);

// Records that fit into one file after a header of dataOffset bytes; 0 (no limit)
// when the record length is 0 or a single record does not fit.
int32_t recordLimitFor(int64_t dataOffset, int64_t recordLength);

// Byte position of the timestep-count word in a header of the given version.
int32_t countWordPosition(int32_t headerVersion);

// Removes the first block named as the new one, then inserts the new block
// before the one at `position`, or appends it when there is none there.
void putBlock(std::vector<fileBlock>& blocks, fileBlock block, size_t position);

// The header bytes of a file of f's set starting at startTime: the writer's five
// blocks in front of f.extraBlocks (f itself is left as it is); as many bytes as
// the data offset, the gap before 128 zero-filled. Does no checks of the item
// table and opens no file.
std::vector<uint8_t> composeBinaryHeader(const nxResultFile& f, int64_t startTime, int32_t writeVersion);
// The base file's header as a version-8 writer writes it.
std::vector<uint8_t> composeBinaryHeader(const nxResultFile& f);

// Lowers the per-file record limit of the handle's binary writer to n and returns it.
int32_t setRecordLimit(nxResultFile& f, int32_t n);

}  // namespace nexolt
