#pragma once
// Reading the header of a binary result file (EMB, RESTART, DECOUPLED).
// The parse works on bytes in memory so that it can be driven without a file.
#include <cstdint>
#include <span>
#include <string>

#include "support/byte_reader.h"

namespace nexolt {

class nxResultFile;

// The header words at the start of a binary result file.
struct binaryHeaderWords {
    int32_t version = 0;  // 0 for files without a version word
    int32_t layerType = 0;
    int32_t reservedInt = -1;
    double topDepth = 0;
    int32_t modelType = 0;
    int32_t dataOffset = 0;
    int64_t startTime = 0;
    double timestep = 0;
    int32_t nTimesteps = 0;
    int32_t nItems = 0;
    int32_t itemTableOffset = 0;
    int32_t nBlocks = 0;
    int32_t blockTableOffset = 0;
    int32_t nLayers = 0;
};

// Newest header version this reader understands.
inline constexpr int32_t newestHeaderVersion = 8;

// Largest header-word area of any version (version 8).
inline constexpr size_t maxHeaderWordBytes = 68;

// Reads and checks the header words from the start of `r`. Files last modified
// before the version cutoff carry no version word (hasVersionWord false).
binaryHeaderWords readHeaderWords(ByteReader& r, bool hasVersionWord, const std::string& fileName);

// Parses a whole binary header from the first bytes of a file into `f`
// (scalars, item table, blocks, mesh and layered mesh build, format recognition).
// Only the bytes before the header's data offset are treated as header.
void parseBinaryHeader(nxResultFile& f, std::span<const uint8_t> fileBytes, bool hasVersionWord);

// The number of timesteps that the header of a binary file states, reading only
// its header words; the version cutoff applies as for a full header read.
int32_t binaryTimestepCount(const std::string& fileName, int64_t versionCutoffTime);

}  // namespace nexolt
