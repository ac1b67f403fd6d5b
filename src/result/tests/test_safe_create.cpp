// Creating a file over an older set: every refusal comes before any file is
// touched, with the kind of error the host can branch on.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pyNexolt.h"
#include "result/create_file.h"
#include "result/data_writer.h"
#include "result/set_writer.h"
#include "result/tests/writer_fixtures.h"

using namespace nexolt;
using namespace nexolt::writertest;

namespace {

// A 2 x 2 grid of 50 m quadrilaterals at UTM scale, two layers, items 'a' and 'b'.
struct newFile {
    headerInit h{};
    std::vector<double> x, y, dz{1.0, 2.0}, bathy;
    // The item lengths follow from the grid: 4 is one value per element, 8 is one per element and
    // layer.
    std::vector<int32_t> counts, nodes, lengths{4, 8};
    std::string names = "a;b";
    // The constructor fills a complete input, so that a test can change one thing and tie the
    // refusal to it. Nodes run along x first and then y, which makes node 3 * j + i.
    newFile() {
        for (int j = 0; j <= 2; ++j)
            for (int i = 0; i <= 2; ++i) {
                x.push_back(double(float(612345.5 + 50.0 * i)));
                // The cast to float and back rounds the coordinates to single precision. Floats of
                // this size are 0.5 apart, so 5812345.25 becomes 5812345.0, whereas 612345.5 in x
                // is kept exactly.
                y.push_back(double(float(5812345.25 + 50.0 * j)));
            }
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) {
                // a is the lower left node, and the four nodes go counter-clockwise from it. The
                // last element, j = 1 and i = 1, has a = 4 and the nodes 4, 5, 8, 7.
                const int32_t a = 3 * j + i;
                counts.push_back(4);
                nodes.insert(nodes.end(), {a, a + 1, a + 4, a + 3});
                bathy.push_back(5.0);
            }
        h.nNodes = int32_t(x.size());
        h.nElems = int32_t(counts.size());
        // This counts the nodes of the elements added together, 4 x 4 = 16, and has to agree with
        // the sum of counts.
        h.nElemFaces = int32_t(nodes.size());
        h.nLayers = 2;
        h.nItems = 2;
        h.startTime = 1338508800;
        h.timestep = 600;
    }
    // The result only points into this object's vectors and string. It has to be used while the
    // object lives and taken after the last change, since a vector that grows may move its data.
    newFileArrays arrays() const {
        newFileArrays a;
        a.nodeX = x.data();
        a.nodeY = y.data();
        a.elemNodeCount = counts.data();
        a.elem2node = nodes.data();
        a.dz = dz.data();
        a.elemBathy = bathy.data();
        a.itemLengths = lengths.data();
        a.itemNames = names.c_str();
        return a;
    }
};

// Names and contents of everything in the folder.
std::set<std::pair<std::string, std::string>> folderContents(const fs::path& dir) {
    // A set makes the comparison independent of the order in which the folder is listed. Contents
    // are kept along with names, so a file rewritten under its old name is noticed; a subfolder
    // counts by name only.
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert({e.path().filename().string(), e.is_regular_file() ? fileText(e.path().string()) : "<dir>"});
    return out;
}

}  // namespace

TEST(SafeCreate, RefusalsLeaveTheOlderSetUntouched) {
    struct Case {
        const char* what;
        const char* file;  // in the scratch folder
        // Runs on a fresh newFile before its pointers are taken, so it may also clear a vector.
        std::function<void(newFile&)> spoil;
        std::optional<errorKind> kind;  // unset: a kind the mesh build does not name yet
        std::string message;
    };
    // The spoiled values sit just past a limit or break one agreement between header and arrays.
    // In the last case nodes[5] is the second node of element 1, which owns entries 4 to 7, and 9
    // is one more than the highest node number 8. In the duplicate case entries 12 to 15, element
    // 3, are overwritten with the nodes of element 0.
    const Case cases[] = {
        {"extension that names no format", "precious.dat", [](newFile&) {}, errorKind::unsupportedFormat,
         "str2fileFmtEnum: invalid format definition (DAT)."},
        {"format the library only reads", "run.text0d", [](newFile&) {}, errorKind::unsupportedFormat,
         "nxResultFile::writeHeader undefined format."},
        {"no items", "run.emb", [](newFile& n) { n.h.nItems = 0; }, errorKind::outOfRange,
         "nxResultFile::writeHeader: itemNameVec is empty."},
        {"negative item length", "run.emb", [](newFile& n) { n.lengths[1] = -2; }, errorKind::outOfRange,
         "nxResultFile::writeHeader: item 'b' has the negative length -2."},
        {"negative node count", "run.emb", [](newFile& n) { n.h.nNodes = -1; }, errorKind::outOfRange,
         "writeNXFile: the header gives nNodes as -1."},
        {"timestep beyond any date", "run.emb", [](newFile& n) { n.h.timestep = 1e30; }, errorKind::outOfRange,
         "writeNXFile: the timestep of 1e+30 s puts the file's timesteps beyond any date."},
        {"bathymetry missing", "run.emb", [](newFile& n) { n.bathy.clear(); }, errorKind::handleMisuse,
         "writeNXFile: the bathymetry array is NULL."},
        {"element nodes miscounted", "run.emb", [](newFile& n) { n.h.nElemFaces = 15; }, errorKind::outOfRange,
         "writeNXFile: nElemFaces is 15, but the elements have 16 nodes together."},
        {"element given twice", "run.emb", [](newFile& n) { std::copy_n(n.nodes.begin(), 4, n.nodes.begin() + 12); },
         errorKind::outOfRange, "buildMesh: elements 0 and 3 have the same nodes (0, 1, 4, 3)."},
        {"element without area", "run.emb",
         [](newFile& n) {
             // Nodes 0, 1, 4 and 3 all get the same y, which flattens element 0 to a line while
             // its node numbers stay valid.
             n.y[4] = n.y[3] = n.y[0];
             n.y[1] = n.y[0];
         },
         errorKind::outOfRange, "buildMesh: element 0 (nodes 0, 1, 4, 3) has zero area."},
        {"node number beyond the nodes", "run.emb", [](newFile& n) { n.nodes[5] = 9; }, std::nullopt,
         "buildMesh: element 1 refers to node 9, outside 0..8."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string name = dir.file(c.file);
        // An older set of the name, and a file a dead writer left.
        for (int k = 0; k < 3; ++k) std::ofstream(continuationFileName(name, k)) << "old " << k;
        // The leftover belongs to number 3, one past the older set. Clearing it away before the
        // input has been checked would change the folder and fail the comparison below.
        std::ofstream(continuationFileName(name, 3) + ".part") << "left behind";
        // Taken after the older files are in place and before the attempt, so that a difference
        // can only come from createResultFile.
        const auto before = folderContents(dir.path);

        newFile n;
        c.spoil(n);
        newFileArrays a = n.arrays();
        // data() of an empty vector may or may not be null, so the missing array is passed as an
        // explicit null pointer.
        if (n.bathy.empty()) a.elemBathy = nullptr;
        try {
            createResultFile(n.h, name, a);
            // ADD_FAILURE records the failure without leaving the test, so the folder is still
            // compared and the remaining cases still run.
            ADD_FAILURE() << "created";
        } catch (const KestException& e) {
            EXPECT_EQ(e.message, c.message);
            // The message is compared in each case, the kind only where the table gives one.
            if (c.kind) {
                EXPECT_EQ(e.kind, *c.kind);
            }
        }
        EXPECT_EQ(folderContents(dir.path), before);
    }

    // A folder that does not exist is named; nothing is created.
    TempDir dir;
    newFile n;
    try {
        // The input itself is valid here, so the missing folder is the only reason to refuse. The
        // error names the folder, not the file.
        createResultFile(n.h, dir.file("missing/run.emb"), n.arrays());
        ADD_FAILURE() << "created";
    } catch (const KestException& e) {
        EXPECT_EQ(e.message, "No such folder: '" + dir.file("missing") + "'");
        EXPECT_EQ(e.kind, errorKind::missingFile);
    }
    // Neither the file nor the folder 'missing' may have been made on the way.
    EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(SafeCreate, TextFileOverAnOlderOneAndWriterSettings) {
    // A text header is written beside the older file and renamed over it.
    TempDir dir;
    const std::string name = dir.file("run.emt");
    std::ofstream(name) << "an older text file";
    newFile n;
    auto f = createResultFile(n.h, name, n.arrays());
    // rfind with position 0 tests for a prefix without searching the rest of the text. The header
    // is already under its final name here, before the writer is closed.
    EXPECT_EQ(fileText(name).rfind("ModelType: water\n", 0), 0u);
    // The .part file is gone once it has been renamed; one still here would mean the rename did
    // not take place.
    EXPECT_FALSE(fs::exists(name + ".part"));
    closeWriter(*f);

    // The writer's settings before its first header.
    const nxSetWriter w;
    // These values come from construction alone, as w has been given no file. Changing a default
    // changes what a caller gets who sets nothing.
    EXPECT_EQ(w.writeVersion, 8);
    EXPECT_EQ(w.textColumnWidth, 12);
    EXPECT_EQ(w.textSeparator, "\t");
    EXPECT_EQ(w.maxTimestepsPerFile(), -1);
    EXPECT_EQ(w.fileNo(), 0);
    EXPECT_FALSE(w.isOpen());
}

TEST(SafeCreate, ContinuationNames) {
    const std::pair<std::pair<const char*, int32_t>, const char*> cases[] = {
        {{"run.emb", 0}, "run.emb"}, {{"run.emb", 1}, "run^1.emb"}, {{"a.b/run.emb", 12}, "a.b/run^12.emb"},
        {{"run", 3}, "run"},         {{".emb", 2}, ".emb"},         {{"out/x.y.EMB", 2}, "out/x.y^2.EMB"},
    };
    // The writer's names have to match those the reader looks for, or a set would not be found
    // again: both turn run.emb and 1 into run^1.emb. Only the last dot counts, so x.y.EMB becomes
    // x.y^2.EMB with its capitals kept. Where there is no dot, or only a leading one, the base
    // name comes back whatever the number.
    for (const auto& [in, want] : cases) EXPECT_EQ(continuationFileName(in.first, in.second), want) << in.first;
}
