#pragma once
// Helpers of the writer tests: a scratch folder, file contents, an independent
// little-endian byte builder, and writer objects filled by hand (no mesh build),
// so that the header bytes depend on nothing but the writer.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "result/result_file.h"
#include "support/kest_exception.h"
#include "support/tests/kest_message.h"
#include "support/tests/temp_dir.h"

namespace nexolt::writertest {

namespace fs = std::filesystem;

using nexolt::testutil::TempDir;

inline std::vector<uint8_t> fileBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string fileText(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using nexolt::testutil::messageOf;

// Little-endian values appended in order, written down from the file layout.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes& i32(int32_t v) { return raw(&v, 4); }
    Bytes& i64(int64_t v) { return raw(&v, 8); }
    Bytes& f32(float v) { return raw(&v, 4); }
    Bytes& text(const std::string& s) { return raw(s.data(), s.size()); }
    Bytes& zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    Bytes& raw(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
    // A version-3 block: nBytes, count, name length, type length, name, type, data.
    Bytes& block(const std::string& name, const std::string& type, int32_t count, const Bytes& data) {
        i32(int32_t(data.b.size())).i32(count).i32(int32_t(name.size())).i32(int32_t(type.size()));
        text(name).text(type);
        b.insert(b.end(), data.b.begin(), data.b.end());
        return *this;
    }
    size_t size() const { return b.size(); }
};

inline float readFloatAt(const std::vector<uint8_t>& bytes, size_t at) {
    float v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}
inline int32_t readIntAt(const std::vector<uint8_t>& bytes, size_t at) {
    int32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}
inline int64_t readInt64At(const std::vector<uint8_t>& bytes, size_t at) {
    int64_t v = 0;
    std::memcpy(&v, bytes.data() + at, 8);
    return v;
}

// The documented header of the 'temp' example below (blockTableOffset 140, dataOffset 369),
// with the given node codes.
inline Bytes tempExampleHeader(const std::vector<int32_t>& codes) {
    auto floats = [](std::initializer_list<float> v) {
        Bytes b;
        for (float x : v) b.f32(x);
        return b;
    };
    Bytes mesh;
    mesh.i32(4).i32(1);
    for (float x : {0.f, 10.f, 10.f, 0.f}) mesh.f32(x);
    for (float y : {0.f, 0.f, 10.5f, 10.5f}) mesh.f32(y);
    for (int32_t c : codes) mesh.i32(c);
    mesh.i32(4).i32(0).i32(1).i32(2).i32(3).f32(5).f32(5.25f);

    Bytes b;
    b.i32(8).i32(0).i32(-1).i32(1).f32(3.14159274f).f32(0);     // version, layerType, reserved, spares, topDepth
    b.i32(0).i32(369).i64(1338508800).f32(3600).i32(0).i32(1);  // modelType, dataOffset, start, step, nTimesteps,
                                                                // nItems
    b.i32(128).i32(5).i32(140).i32(2).zeros(60);                // item table, nBlocks, blockTableOffset, nLayers
    b.i32(100).i32(4).text("temp");
    b.block("proj", "char", 5, Bytes().text("UTM32"));
    b.block("enol", "int", 1, Bytes().i32(2));
    b.block("dz", "float", 2, floats({1.5f, 2.5f}));
    b.block("elemBathy", "float", 1, floats({4}));
    b.block("mesh", "char", int32_t(mesh.size()), mesh);
    return b;
}

// The 'temp' example: 4 nodes, one quadrilateral, 2 layers, one item 'temp' of 100 values.
inline std::unique_ptr<nxResultFile> tempExample(const std::string& name, int32_t format = fileFmtEnum::EMB) {
    auto f = std::make_unique<nxResultFile>(name, format);
    nxMesh& m = f->meshToBuild().mesh;
    m.nNodes = 4;
    m.nodeX = {0, 10, 10, 0};
    m.nodeY = {0, 0, 10.5, 10.5};
    m.nodeCode = {1, 0, 99, 2};
    m.nElems = 1;
    m.elemNodeCount = {4};
    m.elem2node = {0, 1, 2, 3};
    m.elemVoronoiX = {5};
    m.elemVoronoiY = {5.25};
    nxMesh3D& m3 = f->meshToBuild();
    f->headerScalars.startTime = 1338508800;
    f->headerScalars.timestep = 3600;
    m3.nLayers = 2;
    m3.dz = {1.5, 2.5};
    m3.topDepth = 0;
    m3.elemBathy = {4.0};
    m3.enol = {2};
    m3.nCells = 2;
    f->itemNameVec = {"temp"};
    f->itemLengthVec = {100};
    return f;
}

// A mixed mesh: a quadrilateral and a triangle over 5 nodes, 3 layers.
inline std::unique_ptr<nxResultFile> mixedExample(const std::string& name, int32_t format = fileFmtEnum::EMB) {
    auto f = std::make_unique<nxResultFile>(name, format);
    nxMesh& m = f->meshToBuild().mesh;
    m.projection = "LONG/LAT WGS84 extended text";
    m.nNodes = 5;
    m.nodeX = {8.1, 8.2, 8.2, 8.1, 8.3};
    m.nodeY = {54.0, 54.0, 54.1, 54.1, 54.05};
    m.nodeCode = {0, 0, 3, 99, 1};
    m.nElems = 2;
    m.elemNodeCount = {4, 3};
    m.elem2node = {0, 1, 2, 3, 1, 4, 2};
    m.elemVoronoiX = {8.15, 8.233};
    m.elemVoronoiY = {54.05, 54.05};
    nxMesh3D& m3 = f->meshToBuild();
    f->headerScalars.startTime = 5000000000;  // beyond 32 bits
    f->headerScalars.timestep = 1800.5;
    f->headerScalars.modelType = 10;
    f->headerScalars.reservedInt = 7;
    m3.nLayers = 3;
    m3.dz = {3, 2, 1};
    m3.topDepth = -0.5;
    m3.elemBathy = {5.5, 2.25};
    m3.enol = {3, 2};
    m3.nCells = 5;
    f->itemNameVec = {"salt", "temperature", "u"};
    f->itemLengthVec = {5, 5, 2};
    return f;
}

}  // namespace nexolt::writertest
