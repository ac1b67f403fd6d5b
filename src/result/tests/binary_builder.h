#pragma once
// Builds binary result files byte by byte from the documented layout, for the
// reader tests. Deliberately independent of the library's own writer.
#include <sys/time.h>
#include <unistd.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/kest_exception.h"
#include "support/tests/kest_message.h"
#include "support/tests/temp_dir.h"

namespace nexolt::testing {

namespace fs = std::filesystem;

struct byteWriter {
    std::vector<uint8_t> bytes;
    void raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    void i32(int32_t v) { raw(&v, 4); }
    void i64(int64_t v) { raw(&v, 8); }
    void f32(float v) { raw(&v, 4); }
    void text(const std::string& s) { raw(s.data(), s.size()); }
    void zerosTo(size_t size) {
        if (bytes.size() < size) bytes.resize(size, 0);
    }
    size_t size() const { return bytes.size(); }
};

struct testBlock {
    std::string name, typeName;
    int32_t count = 0;
    int32_t nBytes = 0;
    std::vector<uint8_t> data;  // written only when count >= 1 (named layout) or always (old layout)
};

inline testBlock floatBlock(std::string name, const std::vector<float>& v) {
    byteWriter w;
    for (float x : v) w.f32(x);
    return {std::move(name), "float", int32_t(v.size()), int32_t(4 * v.size()), w.bytes};
}
inline testBlock intBlock(std::string name, const std::vector<int32_t>& v) {
    byteWriter w;
    for (int32_t x : v) w.i32(x);
    return {std::move(name), "int", int32_t(v.size()), int32_t(4 * v.size()), w.bytes};
}
inline testBlock charBlock(std::string name, const std::vector<uint8_t>& bytes) {
    return {std::move(name), "char", int32_t(bytes.size()), int32_t(bytes.size()), bytes};
}
inline testBlock textBlock(std::string name, const std::string& s) {
    return charBlock(std::move(name), std::vector<uint8_t>(s.begin(), s.end()));
}

struct testMesh {
    std::vector<float> x, y;
    std::vector<int32_t> code;
    std::vector<std::vector<int32_t>> elems;
    std::vector<float> vorX, vorY;
};

// The mesh block as a file of header version `version` holds it.
inline std::vector<uint8_t> meshBlockBytes(const testMesh& m, int32_t version) {
    byteWriter w;
    w.i32(int32_t(m.x.size()));
    w.i32(int32_t(m.elems.size()));
    for (float v : m.x) w.f32(v);
    for (float v : m.y) w.f32(v);
    for (int32_t c : m.code) w.i32(c);
    for (const auto& e : m.elems) w.i32(int32_t(e.size()));
    for (const auto& e : m.elems)
        for (int32_t n : e) w.i32(n);
    if (version > 6) {
        for (float v : m.vorX) w.f32(v);
        for (float v : m.vorY) w.f32(v);
    }
    return w.bytes;
}

// A 2 x 2 grid of squares: nodes j*3+i at (x0 + h i, y0 + h j), elements
// 0 (SW), 1 (SE), 2 (NW), 3 (NE); all node codes 0.
inline testMesh gridMesh(float x0 = 0, float y0 = 0, float h = 100) {
    testMesh m;
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            m.x.push_back(x0 + h * float(i));
            m.y.push_back(y0 + h * float(j));
            m.code.push_back(0);
        }
    m.elems = {{0, 1, 4, 3}, {1, 2, 5, 4}, {3, 4, 7, 6}, {4, 5, 8, 7}};
    for (const auto& e : m.elems) {
        m.vorX.push_back((m.x[size_t(e[0])] + m.x[size_t(e[2])]) / 2);
        m.vorY.push_back((m.y[size_t(e[0])] + m.y[size_t(e[2])]) / 2);
    }
    return m;
}

// The layer stack of the grid files: dz (1, 2, 3) from the bottom, top at 0,
// so the upper interfaces lie at 5, 3 and 0. The element depths 7, 4, 1 and 6
// give bottom layers 0, 1, 2, 0: columns of 3, 2, 1 and 3 cells starting at
// cells 0, 3, 5 and 6; 9 cells in all.
inline constexpr int32_t gridLayers = 3;
inline const std::vector<float> gridDz{1, 2, 3};
inline const std::vector<float> gridBathy{7, 4, 1, 6};
inline const std::vector<int32_t> gridBottomLayer{0, 1, 2, 0};
inline const std::vector<int32_t> gridFirstCell{0, 3, 5, 6};
inline constexpr int32_t gridCells = 9;

struct testFile {
    int32_t version = 8;  // 0: a file without version word
    int32_t layerType = 0;
    int32_t reservedInt = -1;
    float topDepth = 0;
    int32_t modelType = 0;
    int64_t startTime = 1700000000;
    float timestep = 1800;
    int32_t nTimesteps = 0;
    int32_t nLayers = gridLayers;
    std::vector<std::pair<std::string, int32_t>> items;
    // Named layout (version >= 3): in file order. Old layout: by position
    // (element depths, mesh, layer thicknesses, then any others).
    std::vector<testBlock> blocks;
    size_t itemTableOffset = 0;                      // 0: right after the header words
    std::optional<int32_t> dataOffset;               // default: right after the header
    std::optional<int32_t> nItemsWord, nBlocksWord;  // override the counts written
    std::vector<float> records;                      // every record, back to back

    size_t wordBytes() const {
        if (version <= 0) return 40;
        if (version <= 4) return 48;
        return version >= 8 ? 68 : 64;
    }

    std::vector<uint8_t> bytes() const {
        // Two passes: the first finds the offsets that the header words state.
        size_t tableAt = itemTableOffset ? itemTableOffset : wordBytes();
        byteWriter body;
        body.zerosTo(tableAt);
        for (const auto& [name, length] : items) {
            if (version > 0) body.i32(length);
            body.i32(int32_t(name.size()));
            body.text(name);
        }
        const size_t blockAt = body.size();
        if (version >= 3) {
            for (const testBlock& b : blocks) {
                body.i32(b.nBytes);
                body.i32(b.count);
                body.i32(int32_t(b.name.size()));
                body.i32(int32_t(b.typeName.size()));
                body.text(b.name);
                body.text(b.typeName);
                if (b.count >= 1) body.raw(b.data.data(), b.data.size());
            }
        } else {
            for (const testBlock& b : blocks) {
                body.i32(b.nBytes);
                body.i32(b.count);
            }
            for (const testBlock& b : blocks) body.raw(b.data.data(), b.data.size());
        }
        const int32_t offset = dataOffset ? *dataOffset : int32_t(body.size());
        body.zerosTo(size_t(std::max(offset, 0)));

        byteWriter w;
        if (version > 0) {
            w.i32(version);
            w.i32(layerType);
            if (version > 4) {
                w.i32(reservedInt);
                w.i32(1);
                w.f32(3.14159274f);
                w.f32(topDepth);
            }
        }
        w.i32(modelType);
        w.i32(offset);
        if (version >= 8)
            w.i64(startTime);
        else
            w.i32(int32_t(startTime));
        w.f32(timestep);
        w.i32(nTimesteps);
        w.i32(nItemsWord ? *nItemsWord : int32_t(items.size()));
        w.i32(int32_t(tableAt));
        w.i32(nBlocksWord ? *nBlocksWord : int32_t(blocks.size()));
        w.i32(int32_t(blockAt));
        w.i32(nLayers);
        std::memcpy(body.bytes.data(), w.bytes.data(), w.size());
        for (float v : records) body.f32(v);
        return body.bytes;
    }
};

// The standard grid file of a version: the layout blocks in the order the
// library's writer uses ("proj", "enol" from version 4, "dz", "elemBathy",
// "mesh"); old layouts hold element depths, mesh and layer thicknesses.
inline testFile gridFile(int32_t version, std::vector<std::pair<std::string, int32_t>> items = {}) {
    testFile f;
    f.version = version;
    f.items = std::move(items);
    const auto mesh = charBlock("mesh", meshBlockBytes(gridMesh(), version));
    if (version >= 3) {
        f.blocks.push_back(textBlock("proj", "UTM32"));
        if (version >= 4) f.blocks.push_back(intBlock("enol", {3, 2, 1, 3}));
        f.blocks.push_back(floatBlock("dz", gridDz));
        f.blocks.push_back(floatBlock("elemBathy", gridBathy));
        f.blocks.push_back(mesh);
    } else {
        f.blocks = {floatBlock("", gridBathy), mesh, floatBlock("", gridDz)};
    }
    return f;
}

// Records whose every value is distinct: value k of global timestep t holds
// t * 1000 + k (exact in float32 for the sizes used here).
inline std::vector<float> countingRecords(int32_t firstTimestep, int32_t nTimesteps, int32_t recordLength) {
    std::vector<float> v;
    for (int32_t t = firstTimestep; t < firstTimestep + nTimesteps; ++t)
        for (int32_t k = 0; k < recordLength; ++k) v.push_back(float(t * 1000 + k));
    return v;
}
inline float countingValue(int32_t t, int32_t k) { return float(t * 1000 + k); }

// A file of a set as the writer leaves it: `count` timesteps of counting records
// from global timestep `first` on, its start time continuing the files before it.
inline testFile setPart(testFile f, int32_t first, int32_t count, int32_t recordLength) {
    f.startTime += int64_t(first) * int64_t(f.timestep);
    f.nTimesteps = count;
    f.records = countingRecords(first, count, recordLength);
    return f;
}

using tempDir = nexolt::testutil::TempDir;

// Sets a file's modification time, seconds since 1970-01-01 UTC.
inline void setModTime(const std::string& name, int64_t seconds) {
    const timeval times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    if (::utimes(name.c_str(), times) != 0) throw std::runtime_error("utimes failed on " + name);
}

using nexolt::testutil::caught;
using nexolt::testutil::messageOf;

}  // namespace nexolt::testing
