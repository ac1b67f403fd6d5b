/*
 * Checks how mesh text becomes a built nxMesh, and which texts are refused. Small meshes are
 * written to a temporary directory and read with readMeshFromFile, which also runs the build, so
 * the expected values mix fields taken from the text with derived ones such as node codes, faces
 * and centres. The layout under test is a first line with the counts, then one line per node, one
 * per element and, if flagged, one Voronoi point per element. The refusal tests compare the whole
 * message and check that the mesh is left unbuilt.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "support/kest_exception.h"
#include "support/tests/kest_message.h"
#include "support/tests/temp_dir.h"

using namespace nexolt;
namespace fs = std::filesystem;

namespace {

using nexolt::testutil::TempDir;

using nexolt::testutil::messageOf;

// The unit square as one quadrilateral, tab separated, a line feed after every line.
const std::string unitSquare = "4\t1\n0\t0\n1\t0\n1\t1\n0\t1\n0\t1\t2\t3\n";

// Two triangles over the unit square with Voronoi points (0.4, 0.4) and
// (0.6, 0.6), which differ from the centres the build would compute.
const std::string twoTrianglesVoronoi = "4 2 1\n0 0\n1 0\n0 1\n1 1\n0 1 2\n1 3 2\n0.4 0.4\n0.6 0.6\n";

}  // namespace

TEST(MeshFile, UnitSquareExample) {
    TempDir dir;
    const std::string name = dir.write("square.mesh", unitSquare);
    nxMesh m;
    // Set before reading, so that the check below can tell a kept projection from one that was
    // cleared.
    m.projection = "somewhere";
    EXPECT_EQ(m.readMeshFromFile(name), 0);
    EXPECT_EQ(m.meshFileName, name);
    EXPECT_EQ(m.projection, "somewhere");  // the file carries none
    EXPECT_EQ(m.nNodes, 4);
    EXPECT_EQ(m.nodeX, (std::vector<double>{0, 1, 1, 0}));
    EXPECT_EQ(m.nodeY, (std::vector<double>{0, 0, 1, 1}));
    // The node lines give no code. Each side belongs to the one element, so all four faces are
    // closed, and deriveNodeCodes puts their code 99 on both end nodes.
    EXPECT_EQ(m.nodeCode, (std::vector<int32_t>{99, 99, 99, 99}));
    EXPECT_EQ(m.nElems, 1);
    EXPECT_EQ(m.elemNodeCount, std::vector<int32_t>{4});
    EXPECT_EQ(m.elem2node, (std::vector<int32_t>{0, 1, 2, 3}));
    // Built: Voronoi point computed (the file gave none), four closed faces.
    EXPECT_TRUE(m.isBuilt);
    EXPECT_EQ(m.nFaces, 4);
    EXPECT_EQ(m.elemVoronoiX, std::vector<double>{0.5});
    EXPECT_DOUBLE_EQ(m.elemArea[0], 1.0);
}

TEST(MeshFile, SeparatorsAndLineEndsReadAlike) {
    TempDir dir;
    nxMesh reference;
    reference.readMeshFromFile(dir.write("ref.mesh", "5 2\n0 0\n1 0 1\n1 1 1\n0 1\n2 0.5\n0 1 2 3\n1 4 2\n"));
    const std::pair<const char*, std::string> variants[] = {
        {"commas and semicolons", "5,2\n0;0\n1,0;1\n1;1,1\n0,1\n2;0.5\n0,1;2,3\n1;4,2\n"},
        {"runs of separators", "5\t  2\n0 \t 0\n1,,0;;1\n1 ; 1 , 1\n0\t\t1\n2  0.5\n0 ,1; 2\t3\n1\t 4  2\n"},
        {"leading and trailing separators", " 5 2 \n\t0 0;\n,1 0 1,\n;1 1 1 \n 0 1\n2 0.5 \n 0 1 2 3 \n;1 4 2;\n"},
        {"CRLF", "5 2\r\n0 0\r\n1 0 1\r\n1 1 1\r\n0 1\r\n2 0.5\r\n0 1 2 3\r\n1 4 2\r\n"},
        {"no final line end", "5 2\n0 0\n1 0 1\n1 1 1\n0 1\n2 0.5\n0 1 2 3\n1 4 2"},
        {"extra fields and lines ignored", "5 2 0 x\n0 0 99 7\n1 0 1 x\n1 1 1\n0 1\n2 0.5\n0 1 2 3\n1 4 2\nrest\n"},
    };
    for (const auto& [what, text] : variants) {
        nxMesh m;
        m.readMeshFromFile(dir.write("variant.mesh", text));
        EXPECT_EQ(m.nodeX, reference.nodeX) << what;
        EXPECT_EQ(m.nodeY, reference.nodeY) << what;
        // These are the codes after the build, which gives both ends of a closed face 99. Node 0
        // therefore comes out the same from '0 0' and from '0 0 99 7'.
        EXPECT_EQ(m.nodeCode, reference.nodeCode) << what;
        EXPECT_EQ(m.elemNodeCount, reference.elemNodeCount) << what;
        EXPECT_EQ(m.elem2node, reference.elem2node) << what;
    }
    // A quadrilateral and a triangle in one file.
    EXPECT_EQ(reference.elemNodeCount, (std::vector<int32_t>{4, 3}));
    // Elements lie back to back without padding: the quadrilateral takes entries 0 to 3 and the
    // triangle starts at 4.
    EXPECT_EQ(reference.elem2node, (std::vector<int32_t>{0, 1, 2, 3, 1, 4, 2}));
}

TEST(MeshFile, NumbersReadAsStreamExtractionReadsThem) {
    TempDir dir;
    // '4.8' and '2.9' as integers are 4 and 2; '1e' (an exponent without digits)
    // and 'abc' are 0; '+1', '1.', '.0', '-0', '1e0' and '10e-1' are plain numbers.
    nxMesh m;
    // The odd spellings still describe the unit square, so a wrongly read number shows up as a
    // moved corner or a wrong node index.
    m.readMeshFromFile(dir.write("numbers.mesh", "4.8 1\n1e -0\n+1 .0\n1. 1e0 3.7\nabc 10e-1\n0 1 2.9 3\n"));
    EXPECT_EQ(m.nNodes, 4);
    EXPECT_EQ(m.nodeX, (std::vector<double>{0, 1, 1, 0}));
    // The '-0' of node 0 passes because negative zero compares equal to 0 as a double.
    EXPECT_EQ(m.nodeY, (std::vector<double>{0, 0, 1, 1}));
    EXPECT_EQ(m.elem2node, (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST(MeshFile, VoronoiPointsTakenOnlyWhenComplete) {
    TempDir dir;
    nxMesh given;
    given.readMeshFromFile(dir.write("v.mesh", twoTrianglesVoronoi));
    EXPECT_EQ(given.elemVoronoiX, (std::vector<double>{0.4, 0.6}));
    EXPECT_EQ(given.elemVoronoiY, (std::vector<double>{0.4, 0.6}));

    // The third number of the first line is the Voronoi flag. It stays 1 in all the cases below,
    // so only the state of the point lines can cause the fallback.
    const std::string head = "4 2 1\n0 0\n1 0\n0 1\n1 1\n0 1 2\n1 3 2\n";
    const std::pair<const char*, std::string> dropped[] = {
        {"no Voronoi lines", head},
        {"one line short, final line end", head + "0.4 0.4\n"},
        {"one line short, no final line end", head + "0.4 0.4"},
        {"a line with one field", head + "0.4 0.4\n0.6\n"},
        {"an empty Voronoi line", head + "\n0.6 0.6\n"},
    };
    for (const auto& [what, text] : dropped) {
        nxMesh m;
        m.readMeshFromFile(dir.write("v.mesh", text));
        // The build computed them instead: the right triangles' centres.
        ASSERT_EQ(m.elemVoronoiX.size(), 2u) << what;
        // The computed centre is the mean of the corners: (0 + 1 + 0) / 3 for element 0 and (1 + 1
        // + 0) / 3 for element 1. Getting 1/3 here even where the file holds a good '0.4 0.4'
        // shows that one bad line drops the whole set.
        EXPECT_NEAR(m.elemVoronoiX[0], 1.0 / 3, 1e-12) << what;
        EXPECT_NEAR(m.elemVoronoiX[1], 2.0 / 3, 1e-12) << what;
    }
    // The flag must be positive.
    nxMesh flagZero;
    std::string text = twoTrianglesVoronoi;
    // Overwrites just the five characters '4 2 1'. Both point lines stay in the text, so the flag
    // alone decides that they are ignored.
    text.replace(0, 5, "4 2 0");
    flagZero.readMeshFromFile(dir.write("v.mesh", text));
    EXPECT_NEAR(flagZero.elemVoronoiX[0], 1.0 / 3, 1e-12);
}

TEST(MeshFile, MissingFile) {
    nxMesh m;
    const std::string name = "/nonexistent-dir/none.mesh";
    EXPECT_EQ(messageOf([&] { m.readMeshFromFile(name); }), "No such file: " + name);
    // The name is kept although reading fails, while the counts stay at zero.
    EXPECT_EQ(m.meshFileName, name);
    EXPECT_EQ(m.nNodes, 0);
    EXPECT_FALSE(m.isBuilt);
}

TEST(MeshFile, FilesShorterThanAnnouncedAreRejected) {
    TempDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {"", "the first line of mesh file NAME does not give the numbers of nodes and elements."},
        {"4\n0 0\n", "the first line of mesh file NAME does not give the numbers of nodes and elements."},
        {"-1 1\n", "the first line of mesh file NAME announces -1 nodes and 1 elements."},
        {"4 1\n0 0\n1 0\n1 1\n",
         "the first line of mesh file NAME announces 4 nodes and 1 elements, but the file has only 5 lines."},
        {"2000000000 1\n0 0\n",
         "the first line of mesh file NAME announces 2000000000 nodes and 1 elements, but the file has only 3 lines."},
        {"4 1\n0 0\n1\n1 1\n0 1\n0 1 2 3\n", "line 3 of mesh file NAME gives fewer than two coordinates for node 1."},
        // The empty line after the final line feed stands where the element line is missing.
        {"4 2\n0 0\n1 0\n1 1\n0 1\n0 1 2 3\n", "line 7 of mesh file NAME gives fewer than three nodes for element 1."},
        {"4 1\n0 0\n1 0\n1 1\n0 1\n0 1\n", "line 6 of mesh file NAME gives fewer than three nodes for element 0."},
    };
    for (const auto& [text, message] : cases) {
        const std::string name = dir.write("short.mesh", text);
        std::string want = "readMeshFromFile: " + message;
        // The path is known only at run time. Each message must contain NAME, since replace throws
        // when find comes back with npos.
        want.replace(want.find("NAME"), 4, name);
        nxMesh m;
        EXPECT_EQ(messageOf([&] { m.readMeshFromFile(name); }), want) << text;
        EXPECT_FALSE(m.isBuilt);
    }
}

TEST(MeshFile, ElementsOfMoreSidesThanTheFormatAllowsAreRejected) {
    // One element on n nodes round a circle: 50 sides read, more are refused before the build.
    TempDir dir;
    // Gives node lines without codes and one element line that lists the nodes counter-clockwise.
    // std::to_string writes six decimals; with radius 1000 even 50000 nodes lie about 0.126 apart,
    // so neighbours stay distinct.
    const auto polygon = [](int32_t n) {
        std::string text = std::to_string(n) + " 1\n";
        for (int32_t i = 0; i < n; ++i) {
            const double a = 2 * 3.141592653589793 * i / n;
            text += std::to_string(1000 * std::cos(a)) + " " + std::to_string(1000 * std::sin(a)) + "\n";
        }
        for (int32_t i = 0; i < n; ++i) text += std::to_string(i) + " ";
        return text + "\n";
    };
    nxMesh fifty;
    fifty.readMeshFromFile(dir.write("fifty.mesh", polygon(50)));
    EXPECT_EQ(fifty.elemNodeCount[0], 50);
    // One node past the limit, and a count far beyond it.
    for (int32_t n : {51, 50000}) {
        const std::string name = dir.write("many.mesh", polygon(n));
        nxMesh m;
        const KestException e = testutil::caught([&] { m.readMeshFromFile(name); });
        EXPECT_EQ(e.kind, errorKind::damagedFile);
        EXPECT_EQ(e.message, "readMeshFromFile: line " + std::to_string(n + 2) + " of mesh file " + name + " gives " +
                                 std::to_string(n) + " nodes for element 0; an element has at most 50.");
        EXPECT_FALSE(m.isBuilt);
    }
}
