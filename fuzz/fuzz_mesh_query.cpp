// A small mesh decoded from the input and created as writeNXFile creates a
// file (createResultFile: checks, mesh and layer build, header write), then
// point location, nearest element, circumference, boundary rings and a
// section on it. The file written is read back: its mesh and items must be
// the ones handed over.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mesh_query_input.h"
#include "result/create_file.h"
#include "result/data_writer.h"
#include "result/result_file.h"

using namespace nexolt;
namespace fs = std::filesystem;

namespace {

// createResultFile always writes the header, so each process writes into a
// folder of its own, removed at exit.
struct scratchFolder {
    fs::path path;
    scratchFolder() {
        const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        path = base / ("nexolt-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(path);
    }
    ~scratchFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& scratch() {
    static const scratchFolder folder;
    return folder.path;
}

std::vector<double> narrowed(const std::vector<double>& v) {
    std::vector<double> out;
    for (double x : v) out.push_back(double(float(x)));
    return out;
}

// Builds the meshes of `m3` again from its inputs as the file stores them.
void narrowedCopy(const nxMesh3D& m3) {
    nxMesh3D c;
    nxMesh& m = c.mesh;
    const nxMesh& src = m3.mesh;
    m.projection = src.projection;
    m.nNodes = src.nNodes;
    m.nodeX = narrowed(src.nodeX);
    m.nodeY = narrowed(src.nodeY);
    m.nodeCode = src.nodeCode;
    m.nElems = src.nElems;
    m.elemNodeCount = src.elemNodeCount;
    m.elem2node = src.elem2node;
    m.hasVoronoiPoints = true;  // the writer stores the points the build gave
    m.elemVoronoiX = narrowed(src.elemVoronoiX);
    m.elemVoronoiY = narrowed(src.elemVoronoiY);
    c.nLayers = m3.nLayers;
    c.dz = narrowed(m3.dz);
    c.elemBathy = narrowed(m3.elemBathy);
    c.topDepth = double(float(m3.topDepth));
    m.buildMesh();
    c.buildLayers();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::byteCursor p(data, size);
    const uint8_t flags = p.u8();
    const bool lonLat = flags & 1;
    fuzz::coordinateSource coords{p.pick(fuzz::coordinateSteps), p.pick(fuzz::coordinateOffsets)};
    if (lonLat) {  // degrees, mostly around the zone of the default projection
        coords.step *= 0.01;
        coords.offset = coords.offset == 0 ? 9 : coords.offset == -8 ? 54 : coords.offset;
    }

    headerInit h{};
    h.nNodes = p.u8() % 41;
    std::vector<double> nodeX(size_t(h.nNodes)), nodeY(size_t(h.nNodes));
    for (int32_t i = 0; i < h.nNodes; ++i) {
        nodeX[size_t(i)] = coords.next(p);
        nodeY[size_t(i)] = coords.next(p);
    }
    std::vector<int32_t> nodeCode;
    if (flags & 2)
        for (int32_t i = 0; i < h.nNodes; ++i) nodeCode.push_back(int32_t(p.u8() % 6) - 1);

    h.nElems = p.u8() % 31;
    std::vector<int32_t> elemNodeCount, elem2node;
    for (int32_t e = 0; e < h.nElems; ++e) {
        const uint8_t shape = p.u8();
        const int32_t n = shape < 250 ? 3 + shape % 4 : int32_t(shape) - 250;
        elemNodeCount.push_back(n);
        for (int32_t k = 0; k < n; ++k) {
            const uint8_t b = p.u8();
            elem2node.push_back(b < 252 ? b % std::max(h.nNodes, 1) : p.i32());
        }
    }
    h.nElemFaces = int32_t(elem2node.size());
    std::vector<double> vorX, vorY;
    if (flags & 4)
        for (int32_t e = 0; e < h.nElems; ++e) {
            vorX.push_back(coords.next(p));
            vorY.push_back(coords.next(p));
        }

    h.nLayers = p.u8() % 6;
    std::vector<double> dz, bathy;
    for (int32_t l = 0; l < h.nLayers; ++l) dz.push_back(p.pick(fuzz::smallValues));
    for (int32_t e = 0; e < h.nElems; ++e) {
        const double value = p.pick(fuzz::smallValues);
        bathy.push_back(value * double(p.u8() % 9));
    }
    h.topDepth = p.pick(fuzz::smallValues) - 1;
    h.startTime = p.i32();
    h.timestep = p.pick(fuzz::smallValues);

    h.nItems = p.u8() % 4;
    std::vector<int32_t> itemLengths;
    for (int32_t i = 0; i < h.nItems; ++i) itemLengths.push_back(int32_t(p.u8() % 202) - 1);
    const std::string itemNames = p.text(40);

    newFileArrays a;
    a.nodeX = nodeX.data();
    a.nodeY = nodeY.data();
    a.nodeCode = nodeCode.empty() ? nullptr : nodeCode.data();
    a.elemNodeCount = elemNodeCount.data();
    a.elem2node = elem2node.data();
    a.elemVoronoiX = vorX.empty() ? nullptr : vorX.data();
    a.elemVoronoiY = vorY.empty() ? nullptr : vorY.data();
    a.dz = dz.data();
    a.elemBathy = bathy.data();
    a.itemLengths = itemLengths.data();
    a.itemNames = itemNames.c_str();

    const std::string fileName = (scratch() / "mesh.emb").string();
    std::unique_ptr<nxResultFile> f;
    if (!fuzz::tolerate([&] { f = createResultFile(h, fileName, a, lonLat ? "LONLAT" : "UTM32"); })) return 0;
    closeWriter(*f);

    // The file holds what was handed over, and what the writer accepts the reader reads.
    try {
        const nxResultFile back(fileName);
        const nxMesh& m = f->mesh3D().mesh;
        const nxMesh& r = back.mesh3D().mesh;
        fuzz::check(r.nNodes == m.nNodes && r.nElems == m.nElems, "the file has the nodes and elements written");
        fuzz::check(r.elemNodeCount == m.elemNodeCount && r.elem2node == m.elem2node,
                    "the file has the elements written");
        fuzz::check(r.nodeCode == m.nodeCode, "the file has the node codes written");
        fuzz::check(back.itemNameVec == f->itemNameVec && back.itemLengthVec == f->itemLengthVec,
                    "the file has the items written");
        fuzz::check(back.mesh3D().nLayers == f->mesh3D().nLayers, "the file has the layers written");
    } catch (const KestException& e) {
        // The file holds 32-bit floats: a mesh that only narrowing makes unbuildable is no fault.
        // The reader then also tries the other header layout and appends why that failed too,
        // after the error of the layout the file's date chose.
        std::string narrowedError;
        try {
            narrowedCopy(f->mesh3D());
        } catch (const KestException& n) {
            narrowedError = n.message;
        }
        if (narrowedError.empty() || e.message.compare(0, narrowedError.size(), narrowedError) != 0) {
            std::fprintf(stderr, "reading back: %s\nthe narrowed mesh: %s\n", e.message.c_str(), narrowedError.c_str());
            fuzz::check(false, "the reader reads the file the writer wrote");
        }
    }

    // Query points: from the input, and on the mesh's own nodes and edges.
    const nxMesh3D& m3 = f->mesh3D();
    std::vector<fuzz::point> points;
    const int32_t nPoints = p.u8() % 9;
    for (int32_t k = 0; k < nPoints; ++k) points.push_back({coords.next(p), coords.next(p)});
    for (const fuzz::point& q : fuzz::meshPoints(m3.mesh, 4)) points.push_back(q);
    fuzz::locatePoints(m3.mesh, points);
    fuzz::walkCircumference(m3.mesh);
    fuzz::findRings(m3.mesh);

    std::vector<fuzz::point> line;
    const int32_t nLine = p.u8() % 6;
    for (int32_t k = 0; k < nLine; ++k) line.push_back({coords.next(p), coords.next(p)});
    fuzz::cutSection(m3, line, int32_t(p.u8() % 5) - 1);
    return 0;
}
