// Writes the seed corpora of the harnesses below the folder given as argument:
// binary headers from the library's writer and from the test suite's
// byte-by-byte builder, first lines and mesh files like the tests', and
// meshes in the input layout of the mesh-and-query harness.
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mesh_query_input.h"
#include "result/binary_header.h"
#include "result/create_file.h"
#include "result/data_writer.h"
#include "result/tests/binary_builder.h"

using namespace nexolt;
namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

namespace {

// Creates the folder on demand and replaces a file of the same name, so a second run overwrites
// its seeds. The stream is a temporary: it is flushed and closed when the statement ends.
void put(const fs::path& folder, const std::string& name, const bytes& content) {
    fs::create_directories(folder);
    std::ofstream(folder / ("seed-" + name), std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
}

// The binary and text harness seeds need one selector byte ahead of the content; mesh file and
// query seeds are stored without it.
bytes withPrefix(uint8_t first, const bytes& rest) {
    bytes b{first};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

bytes textBytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// The binary harness's first byte: 0 for a file with a version word.
void binarySeeds(const fs::path& out, const fs::path& scratch) {
    using namespace nexolt::testing;
    const std::vector<std::pair<std::string, int32_t>> items{{"salt", gridCells}, {"temp", gridCells}};
    for (int32_t v = 0; v <= newestHeaderVersion; ++v) {
        // Version 0 is the one that gets selector 1; the versions from 1 on get 0.
        put(out, "builder-v" + std::to_string(v), withPrefix(v == 0 ? 1 : 0, gridFile(v, items).bytes()));
    }
    testFile lonLat = gridFile(8, items);
    lonLat.blocks[0] = textBlock("proj", "LONLAT");
    put(out, "builder-lonlat", withPrefix(0, lonLat.bytes()));
    testFile restart = gridFile(8, {{"hdrst_u", gridCells}});
    // Both blocks go after those gridFile made: one holds three floats, the other has no values at
    // all, which gives a block of length zero.
    restart.blocks.push_back(floatBlock("extra", {1, 2, 3}));
    restart.blocks.push_back(intBlock("empty", {}));
    put(out, "builder-restart-extra", withPrefix(0, restart.bytes()));

    // The writer's files of the same mesh, every version it writes.
    const testMesh g = gridMesh();
    // newFileArrays holds only pointers, so these vectors must stay alive and unresized until the
    // last createResultFile call in the loop below.
    std::vector<double> x(g.x.begin(), g.x.end()), y(g.y.begin(), g.y.end());
    std::vector<int32_t> counts, corners;
    for (const auto& e : g.elems) {
        // Flattens the elements: counts has one entry per element, corners their node numbers end
        // to end. nElemFaces is therefore corners.size(), the sum of counts.
        counts.push_back(int32_t(e.size()));
        corners.insert(corners.end(), e.begin(), e.end());
    }
    const std::vector<double> dz(gridDz.begin(), gridDz.end()), bathy(gridBathy.begin(), gridBathy.end());
    // One length per name in itemNames below, in the same order: salt has gridCells values, uFlux
    // has 4.
    const std::vector<int32_t> lengths{gridCells, 4};
    headerInit h{};
    h.nNodes = int32_t(x.size());
    h.nElems = int32_t(counts.size());
    h.nElemFaces = int32_t(corners.size());
    h.nLayers = gridLayers;
    h.nItems = 2;
    h.startTime = 1700000000;
    h.timestep = 1800;
    newFileArrays a;
    a.nodeX = x.data();
    a.nodeY = y.data();
    a.nodeCode = g.code.data();
    a.elemNodeCount = counts.data();
    a.elem2node = corners.data();
    a.dz = dz.data();
    a.elemBathy = bathy.data();
    a.itemLengths = lengths.data();
    a.itemNames = "salt;uFlux";
    // The extension chooses the format written, so the same header and arrays serve for all three.
    for (const char* ext : {"emb", "restart", "decoupled"}) {
        const std::string name = (scratch / (std::string("w.") + ext)).string();
        try {
            // The returned writer is a temporary, closed and then destroyed within this statement,
            // before the file is opened for reading. No item data is written between creating and
            // closing.
            closeWriter(*createResultFile(h, name, a));
            std::ifstream in(name, std::ios::binary);
            put(out, std::string("writer-") + ext,
                withPrefix(0, bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())));
        } catch (const KestException& e) {
            std::fprintf(stderr, "make_seeds: no %s file: %s\n", ext, e.message.c_str());
        }
    }
}

// The text harness's first byte: format bit and twice the layer count.
void textSeeds(const fs::path& out) {
    const char* lines[] = {
        "time\tsalt\ttemp\n1\t2\t3\n", "0\t1.5\t2.5\nx y z\n",   "time,a,b",  "date 12:00 1.5\n",          "x\t\t1.5\n",
        "time\tsalt\ttemp\r\n",        "t 12 -0.5 1e-3 .5 +4\n", "t 1 nan\n", "\nsecond line\tis\tignored"};
    int k = 0;
    for (const char* line : lines) {
        // Odd lines get 1 + 2 * 3 = 7, which the harness reads as TEXT1D (7 & 1) with 7 >> 1 = 3
        // layers; even lines get 0, TEXT0D without layers. Inserting a string shifts the format
        // and the file name of those after it.
        put(out, "line" + std::to_string(k), withPrefix(uint8_t(k % 2 ? 1 + 2 * 3 : 0), textBytes(line)));
        ++k;
    }
}

void meshFileSeeds(const fs::path& out) {
    put(out, "unit-square", textBytes("4\t1\n0\t0\n1\t0\n1\t1\n0\t1\n0\t1\t2\t3\n"));
    // The third number of the first line goes with two more coordinate lines after the elements,
    // one per element.
    put(out, "triangles-voronoi", textBytes("4 2 1\n0 0\n1 0\n0 1\n1 1\n0 1 2\n1 3 2\n0.4 0.4\n0.6 0.6\n"));
    put(out, "crlf-codes", textBytes("4;2\r\n0,0,1\r\n1,0,1\r\n0,1,0\r\n1,1,2\r\n0,1,2\r\n1,3,2\r\n"));
    // A 3 x 3 grid of squares without the middle one: an island inside the outer boundary.
    std::string grid = "16 8\n";
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) grid += std::to_string(i * 10) + " " + std::to_string(j * 10) + " 1\n";
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            if (i == 1 && j == 1) continue;
            // Rows have 4 nodes, so the cell at i = 2, j = 1 has n = 6 and the corners 6 7 11 10,
            // counter-clockwise. Leaving out the middle cell (5 6 10 9) gives the 8 elements the
            // first line announces.
            const int n = j * 4 + i;
            grid += std::to_string(n) + " " + std::to_string(n + 1) + " " + std::to_string(n + 5) + " " +
                    std::to_string(n + 4) + "\n";
        }
    put(out, "grid-island", textBytes(grid));
}

// Meshes in the input layout of fuzz_mesh_query.
struct queryInput {
    bytes b;
    void u8(int v) { b.push_back(uint8_t(v)); }
    // Lowest byte first, as byteCursor::i32 puts it together: 1700000000 is 0x6553F100 and goes
    // out as 00 F1 53 65.
    void i32(int32_t v) {
        for (int k = 0; k < 4; ++k) u8(int((uint32_t(v) >> (8 * k)) & 0xff));
    }
    void xy(int x, int y) {  // lattice coordinates 0..15
        u8(x);
        u8(y);
    }
};

// Writes the fields in exactly the order the harness reads them; one byte too many or too few
// shifts the meaning of all that follow. The counts are taken modulo 41 and 31 there, so a mesh
// may have at most 40 nodes and 30 elements. Flag 4 fits squares only: it writes one point per
// cell, while the harness reads one per element and triangles make two per cell.
bytes queryMesh(int flags, int step, int offset, int nx, int ny, bool triangles, bool hole) {
    queryInput q;
    q.u8(flags);
    q.u8(step);
    q.u8(offset);
    const int nNodes = (nx + 1) * (ny + 1);
    q.u8(nNodes);
    for (int j = 0; j <= ny; ++j)
        for (int i = 0; i <= nx; ++i) q.xy(i, j);
    if (flags & 2)
        for (int n = 0; n < nNodes; ++n) q.u8(1 + n % 2);  // codes 0 and 1
    std::vector<std::vector<int>> elems;
    std::vector<std::pair<int, int>> cells;
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            if (hole && i == nx / 2 && j == ny / 2) continue;
            // Rows have nx + 1 nodes. With nx = 2, cell i = 1, j = 0 gives n = 1, e = 2, ne = 5,
            // nw = 4. Both the square and the two triangles sharing the diagonal n-ne run
            // counter-clockwise.
            const int n = j * (nx + 1) + i, e = n + 1, ne = n + nx + 2, nw = n + nx + 1;
            if (triangles) {
                elems.push_back({n, e, ne});
                elems.push_back({n, ne, nw});
            } else {
                elems.push_back({n, e, ne, nw});
            }
            cells.push_back({i, j});
        }
    q.u8(int(elems.size()));
    for (const auto& e : elems) {
        // The harness takes 3 + shape % 4 corners, so 0 stands for a triangle and 1 for a
        // quadrilateral.
        q.u8(int(e.size()) - 3);
        for (int n : e) q.u8(n);
    }
    // Bytes 240 to 247 decode to 0.5 to 7.5 steps, so this holds for cell indices up to 7; from
    // 248 on the harness would read a raw double instead.
    if (flags & 4)  // the squares' centres: half a step past their lower corner
        for (const auto& [i, j] : cells) q.xy(240 + i, 240 + j);
    q.u8(3);                                           // layers
    for (int l = 0; l < 3; ++l) q.u8(l == 1 ? 1 : 0);  // dz 1, 2, 1
    for (size_t e = 0; e < elems.size(); ++e) {
        q.u8(0);               // value 1
        q.u8(1 + int(e) % 4);  // depth 1..4
    }
    // Index 0 picks the value 1, from which the harness subtracts 1.
    q.u8(0);  // top depth 0
    q.i32(1700000000);
    q.u8(0);
    q.u8(2);  // items
    // Item lengths are stored one higher than meant: 10 gives 9 and 201 gives 200.
    q.u8(10);
    q.u8(201);
    // The number of characters in the names that follow; it must change with them.
    q.u8(9);
    for (char c : std::string("salt;temp")) q.u8(c);
    q.u8(3);  // points
    q.xy(1, 1);
    q.xy(0, 0);
    // Beyond the mesh, whose sides are at most 3 steps in the seeds below.
    q.xy(15, 15);
    q.u8(3);  // section line
    q.xy(0, 0);
    // The line crosses the mesh diagonally, then comes back along its right-hand edge, where
    // section and boundary faces coincide.
    q.xy(nx, ny);
    q.xy(nx, 0);
    q.u8(0);  // all pieces
    return q.b;
}

void queryMeshSeeds(const fs::path& out) {
    put(out, "grid-quads", queryMesh(2, 0, 0, 2, 2, false, false));
    put(out, "grid-triangles", queryMesh(0, 0, 2, 3, 2, true, false));
    put(out, "grid-island-voronoi", queryMesh(6, 2, 0, 3, 3, false, true));
    // Step index 1 becomes 0.25 * 0.01 = 0.0025 degrees, and offset index 1, which is -8, is
    // turned into 54 for lon/lat input; both coordinates thus start at 54.
    put(out, "lonlat", queryMesh(1, 1, 1, 2, 3, true, false));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds CORPUS_FOLDER\n");
        return 2;
    }
    const fs::path root = argv[1];
    const fs::path scratch = fs::temp_directory_path() / ("nexolt-seeds-" + std::to_string(::getpid()));
    // The folder must exist before binarySeeds has the writer create files in it. The process id
    // in its name keeps concurrent runs apart.
    fs::create_directories(scratch);
    binarySeeds(root / "fuzz_binary_header", scratch);
    textSeeds(root / "fuzz_text_header");
    meshFileSeeds(root / "fuzz_mesh_file");
    queryMeshSeeds(root / "fuzz_mesh_query");
    fs::remove_all(scratch);
    return 0;
}
