// Layers gathered from each record and blocks kept as float32, as a host reads
// them, against the values written (counting records over a set of files).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api/tests/abi_helpers.h"
#include "pyNexolt.h"
#include "result/tests/binary_builder.h"

using namespace nexolt;
using namespace nexolt::testing;
using nexolt::abitest::handlePtr;
using nexolt::abitest::lastError;

namespace {

constexpr int32_t perFile = 4, total = 10;  // files of 4, 4 and 2 timesteps
constexpr int32_t eta = 4;                  // item 1: one value per element
// A record holds item 0's cells first and item 1's values after them, so item 1 starts at offset
// gridCells; layerValue relies on this order.
constexpr int32_t recordLength = gridCells + eta;

// Writes the three files and opens them as one set through the first file's name. h is declared
// after dir and so is destroyed first, while the directory object still exists.
struct gridSet {
    tempDir dir;
    handlePtr h;
    gridSet() {
        const char* files[] = {"run.emb", "run^1.emb", "run^2.emb"};
        std::string base;
        for (int32_t k = 0; k < 3; ++k) {
            // The parts start at timesteps 0, 4 and 8. min(4, 10 - 8) cuts the last one to 2
            // records.
            testFile f = setPart(gridFile(8, {{"c3", gridCells}, {"eta", eta}}), perFile * k,
                                 std::min(perFile, total - perFile * k), recordLength);
            const std::string name = dir.write(files[k], f.bytes());
            if (k == 0) base = name;
        }
        h.reset(nxResultFileWrapper(base.c_str()));
    }
};

// Layer `layer` (or NX_BOTTOM_LAYER, NX_SURFACE_LAYER) of element e at t, as written.
double layerValue(int32_t t, int32_t item, int32_t e, int32_t layer) {
    // A 2-D item has no layers, so the layer argument is ignored and each layer repeats the
    // element's one value.
    if (item == 1) return countingValue(t, gridCells + e);
    const int32_t bottom = gridBottomLayer[size_t(e)];
    // The markers must become real layer numbers before the comparison with bottom below, which
    // would otherwise compare a marker as if it were a layer.
    if (layer == NX_BOTTOM_LAYER) layer = bottom;
    if (layer >= NX_SURFACE_LAYER) layer = gridLayers - 1;  // no cell holds the marker
    // The bed lies above this layer, so the element has no cell there.
    if (layer < bottom) return NX_MISSING;
    // An element's cells are numbered consecutively from its bottom layer up, so the distance from
    // bottom is the offset from its first cell.
    return countingValue(t, gridFirstCell[size_t(e)] + layer - bottom);
}

}  // namespace

TEST(LayerBlockReads, LayersOfElementRangesEqualTheValuesWritten) {
    gridSet s;
    ASSERT_TRUE(s.h) << lastError();
    // The three ranges are half-open: t0 to t1, l0 to l1 and e0 to e1 leave out their upper end.
    struct Case {
        int32_t item, t0, t1, l0, l1, e0, e1;
    };
    const Case cases[] = {
        {0, 0, total, 0, gridLayers, 0, 4},                     // every layer over the set
        {0, 3, 9, 1, 2, 1, 3},                                  // one layer of two elements across files
        {0, 2, 6, NX_BOTTOM_LAYER, NX_BOTTOM_LAYER + 1, 0, 4},  // each element's bottom
        {0, 9, 10, NX_SURFACE_LAYER, NX_SURFACE_LAYER + 1, 0, 4},
        {1, 0, 5, 0, 2, 2, 4},  // a 2-D item in every layer
        {0, 4, 4, 0, 3, 0, 4},  // no timesteps
        {0, 1, 3, 2, 2, 0, 4},  // no layers
    };
    for (const Case& c : cases) {
        // The loop nesting fixes the expected layout of a block: timesteps outermost, then layers,
        // with elements varying fastest.
        std::vector<double> want;
        for (int32_t t = c.t0; t < c.t1; ++t)
            for (int32_t l = c.l0; l < c.l1; ++l)
                for (int32_t e = c.e0; e < c.e1; ++e) want.push_back(layerValue(t, c.item, e, l));
        const std::string what = "item " + std::to_string(c.item) + ", layers " + std::to_string(c.l0);
        std::vector<double> got(want.size() + 1, -7);
        // The return value is the number of timesteps, not of values: the case without layers
        // still returns 3 - 1 = 2.
        EXPECT_EQ(readLayerBlock(s.h.get(), c.item, c.t0, c.t1, c.l0, c.l1, c.e0, c.e1, 0, got.data()), c.t1 - c.t0)
            << what << lastError();
        EXPECT_EQ(got.back(), -7) << what;  // nothing written past the block
        got.pop_back();
        EXPECT_EQ(got, want) << what;
        std::vector<float> single(want.size());
        // With this flag missing values arrive as NaN; the call above passes 0 and gets NX_MISSING
        // itself.
        EXPECT_EQ(readLayerBlockFloat(s.h.get(), c.item, c.t0, c.t1, c.l0, c.l1, c.e0, c.e1, NX_READ_MISSING_AS_NAN,
                                      single.data()),
                  c.t1 - c.t0);
        // NaN compares unequal even to itself, so missing values need isnan and cannot be checked
        // by comparing whole vectors.
        for (size_t k = 0; k < want.size(); ++k) {
            if (want[k] == NX_MISSING)
                EXPECT_TRUE(std::isnan(single[k])) << what << " " << k;
            else
                EXPECT_EQ(single[k], float(want[k])) << what << " " << k;
        }
    }
    // readLayer gives the same as a one-layer gather.
    std::vector<double> layer(4), gathered(4);
    // Timestep 6 is the third record of the second file, and layer 1 is the range 1 to 2 of the
    // block call.
    readLayer(s.h.get(), 0, 6, 1, layer.data());
    EXPECT_EQ(readLayerBlock(s.h.get(), 0, 6, 7, 1, 2, 0, 4, 0, gathered.data()), 1);
    EXPECT_EQ(layer, gathered);
}

TEST(LayerBlockReads, FloatBlocksEqualTheDoubleOnes) {
    gridSet s;
    ASSERT_TRUE(s.h) << lastError();
    std::vector<double> wide(size_t(total) * gridCells);
    std::vector<float> single(wide.size());
    EXPECT_EQ(readItemBlockRange(s.h.get(), 0, 0, total, 0, gridCells, 0, wide.data()), total);
    EXPECT_EQ(readItemBlockRangeFloat(s.h.get(), 0, 0, total, 0, gridCells, 0, single.data()), total);
    // Widening a float to double never rounds, so this comparison can be exact.
    for (size_t k = 0; k < wide.size(); ++k) EXPECT_EQ(double(single[k]), wide[k]) << k;
    // Three timesteps of cells 4 and 5. Timestep 3 ends the first file and 4 starts the second, so
    // the block crosses a file boundary.
    std::vector<float> part(size_t(3) * 2);
    EXPECT_EQ(readItemBlockRangeFloat(s.h.get(), 0, 3, 6, 4, 6, 0, part.data()), 3);
    for (int32_t t = 0; t < 3; ++t)
        for (int32_t k = 0; k < 2; ++k) EXPECT_EQ(part[size_t(t * 2 + k)], countingValue(3 + t, 4 + k));
}

TEST(LayerBlockReads, SelectionsOutsideTheMeshOrTheSetAreRefused) {
    gridSet s;
    ASSERT_TRUE(s.h) << lastError();
    std::vector<double> out(1000);
    struct Case {
        int32_t item, t0, t1, l0, l1, e0, e1, flags;
        double* out;
        int32_t code;
        std::string message;
    };
    double* o = out.data();
    // Each row spoils one range or argument of an otherwise valid call, so its code and message
    // can come from that one alone.
    const Case cases[] = {
        {0, 0, 1, 0, 4, 0, 4, 0, o, NX_ERR_OUT_OF_RANGE, "readLayerBlock: the layers 0 to 4 are neither a range"},
        {0, 0, 1, -1, 1, 0, 4, 0, o, NX_ERR_OUT_OF_RANGE, "readLayerBlock: the layers -1 to 1 are neither a range"},
        {0, 0, 1, 2, 1, 0, 4, 0, o, NX_ERR_OUT_OF_RANGE, "readLayerBlock: the layers 2 to 1"},
        {0, 0, 1, 0, 1, 3, 5, 0, o, NX_ERR_OUT_OF_RANGE, "readLayerBlock: the elements 3 to 5 are no range"},
        {0, 3, 2, 0, 1, 0, 4, 0, o, NX_ERR_OUT_OF_RANGE, "readLayerBlock: the timesteps 3 to 2 are no range"},
        {0, 8, 11, 0, 1, 0, 4, 0, o, NX_ERR_OUT_OF_RANGE, ""},
        {0, 0, 1, 0, 1, 0, 4, 2, o, NX_ERR_OUT_OF_RANGE, "readLayerBlock: unknown flags 2."},
        {2, 0, 1, 0, 1, 0, 4, 0, o, NX_ERR_OUT_OF_RANGE, "nxResultFile::readItemData item 2 does not exist"},
        {0, 0, 1, 0, 1, 0, 4, 0, nullptr, NX_ERR_HANDLE_MISUSE, "readLayerBlock: the output array is NULL."},
    };
    for (const Case& c : cases) {
        // Failure is -1, which stays distinct from 0, the valid answer for a range without
        // timesteps.
        EXPECT_EQ(readLayerBlock(s.h.get(), c.item, c.t0, c.t1, c.l0, c.l1, c.e0, c.e1, c.flags, c.out), -1)
            << c.message;
        EXPECT_EQ(nxLastErrorCode(), c.code) << c.message;
        // rfind from position 0 can match only at the start, so this tests for a prefix. An empty
        // message matches whatever was reported, which leaves the row for timesteps 8 to 11 to its
        // code.
        EXPECT_EQ(lastError().rfind(c.message, 0), 0u) << lastError();
    }
    EXPECT_EQ(readLayerBlock(s.h.get(), 0, 2, 5, 1, 1, 0, 4, 0, nullptr), 3);  // an empty block needs no array
}
