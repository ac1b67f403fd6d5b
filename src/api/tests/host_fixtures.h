#pragma once
// What the reliability tests share: a scratch folder, the error text, handles
// that close themselves, and a layered grid mesh written through writeNXFile
// as a host writes one, with values that follow from (timestep, item, index).
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/tests/abi_helpers.h"
#include "pyNexolt.h"
#include "support/tests/temp_dir.h"

namespace nexolt::hosttest {

namespace fs = std::filesystem;

using nexolt::testutil::TempDir;

using nexolt::abitest::lastError;

using nexolt::abitest::handlePtr;

// nx x ny unit squares shifted by (x0, y0); the nodes of the left edge carry the
// open boundary code 1. Three layers (1, 2 and 3 m) over a bathymetry deeper than
// all of them, so that every element has three cells: nCells = 3 nx ny.
struct GridMesh {
    headerInit h{};
    std::vector<double> x, y, vx, vy, dz{1, 2, 3}, bathy;  // vx, vy: the cell centres
    std::vector<int32_t> codes, counts, nodes, lengths;
    std::string names;

    GridMesh(int32_t nx, int32_t ny, double x0 = 0, double y0 = 0) {
        for (int32_t j = 0; j <= ny; ++j)
            for (int32_t i = 0; i <= nx; ++i) {
                x.push_back(x0 + i);
                y.push_back(y0 + j);
                codes.push_back(i == 0 ? 1 : 99);
            }
        for (int32_t j = 0; j < ny; ++j)
            for (int32_t i = 0; i < nx; ++i) {
                const int32_t a = j * (nx + 1) + i;
                counts.push_back(4);
                nodes.insert(nodes.end(), {a, a + 1, a + nx + 2, a + nx + 1});
                bathy.push_back(7 + 0.25 * ((i + j) % 3));
                vx.push_back(x0 + i + 0.5);
                vy.push_back(y0 + j + 0.5);
            }
        h.nNodes = int32_t(x.size());
        h.nElems = int32_t(counts.size());
        h.nElemFaces = int32_t(nodes.size());
        h.nLayers = 3;
        h.startTime = 1338508800;
        h.timestep = 1800;
        // One value per cell, one per element, and a short item.
        lengths = {cells(), h.nElems, 5};
        names = "salt;level;probe";
        h.nItems = int32_t(lengths.size());
    }
    int32_t cells() const { return 3 * h.nElems; }

    void* write(const std::string& file) const {
        return writeNXFile(&h, file.c_str(), x.data(), y.data(), nullptr, nullptr, codes.data(), counts.data(),
                           nodes.data(), dz.data(), bathy.data(), lengths.data(), names.c_str());
    }
};

// The value k of item i at global timestep t: exact in float32 for t < 2000.
inline double storedValue(int32_t t, int32_t item, int32_t k, int32_t salt = 0) {
    return double(t) * 4096 + item * 1024 + (k % 1024) + 0.5 * (salt % 2);
}

// Writes record t of the grid's items through the open writer h; false on failure.
inline bool writeRecord(void* h, const GridMesh& g, int32_t t, int32_t salt = 0) {
    std::vector<double> values;
    for (int32_t item = 0; item < int32_t(g.lengths.size()); ++item) {
        values.resize(size_t(g.lengths[size_t(item)]));
        for (int32_t k = 0; k < int32_t(values.size()); ++k) values[size_t(k)] = storedValue(t, item, k, salt);
        if (writeNXData(h, values.data(), int32_t(values.size())) != 0) return false;
    }
    return true;
}

}  // namespace nexolt::hosttest
