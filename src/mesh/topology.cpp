#include "mesh/topology.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "mesh/build_parallel.h"
#include "mesh/geometry.h"
#include "mesh/sorting.h"
#include "support/kest_exception.h"
#include "support/strings.h"
#include "support/utm.h"

namespace nexolt {

namespace {

constexpr int32_t closedCode = 99;
constexpr int32_t nCodes = 100;
// Degrees per radian as the model has always used it (not the exact value).
constexpr double degPerRad = 57.29578;

// Code of a face seen for the first time, from the codes of its two nodes. A
// corner node -(100 p + q) lies on open boundaries p and q, so a face from it
// to a node of p or q belongs to that boundary.
int32_t newFaceCode(int32_t ca, int32_t cb) {
    int32_t code = ca == cb ? ca : closedCode;
    if (ca < 0) {
        const int64_t corner = -static_cast<int64_t>(ca);
        if (cb == corner / 100 || cb == corner % 100) code = cb;
    } else if (cb < 0) {
        const int64_t corner = -static_cast<int64_t>(cb);
        if (ca == corner / 100 || ca == corner % 100) code = ca;
    }
    return code;
}

// Positive when r lies left of the line from p to q.
double orient(double px, double py, double qx, double qy, double rx, double ry) {
    return (qx - px) * (ry - py) - (rx - px) * (qy - py);
}

// Faces in order of discovery, before they are renumbered by code.
struct discoveredFaces {
    std::vector<int32_t> nodeA, nodeB, code, elem;  // elem: the element that found the face first
    std::vector<int32_t> sideFace;                  // per element side
    int32_t count = 0;
};

// The two ends of every element side, lower node first, and the side's element.
struct sideTable {
    std::vector<int32_t> lo, hi, elem;
};

sideTable listSides(const nxMesh& m) {
    sideTable t;
    sizeZeroedAll(m.buildThreads, m.elem2node.size(), t.lo, t.hi, t.elem);
    forEachRange(m.buildThreads, m.nElems, [&](int64_t begin, int64_t end) {
        for (int32_t e = int32_t(begin); e < int32_t(end); ++e) {
            const int32_t off = m.elemNodeOffset[e], n = m.elemNodeCount[e];
            const int32_t* nodes = &m.elem2node[off];
            for (int32_t k = 0; k < n; ++k) {
                const int32_t a = nodes[k], b = nodes[k + 1 < n ? k + 1 : 0];
                t.lo[off + k] = a < b ? a : b;
                t.hi[off + k] = a < b ? b : a;
                t.elem[off + k] = e;
            }
        }
    });
    return t;
}

// For every side the first side (in side order) on the same two nodes, and
// whether a side was met again. Sides are grouped by their lower node (a
// stable counting sort), so each group is searched on its own.
void matchSides(const nxMesh& m, const sideTable& t, std::vector<int32_t>& firstSide, std::vector<uint8_t>& repeated) {
    const size_t nSides = t.lo.size();
    std::vector<int32_t> groupStart, bySide;
    sizeFilled(m.buildThreads, groupStart, size_t(m.nNodes) + 1);
    for (size_t s = 0; s < nSides; ++s) ++groupStart[size_t(t.lo[s]) + 1];
    for (size_t i = 1; i < groupStart.size(); ++i) groupStart[i] += groupStart[i - 1];
    sizeFilled(m.buildThreads, bySide, nSides);
    {
        std::vector<int32_t> fill(groupStart.begin(), groupStart.end() - 1);
        for (size_t s = 0; s < nSides; ++s) bySide[size_t(fill[size_t(t.lo[s])]++)] = int32_t(s);
    }
    sizeFilled(m.buildThreads, firstSide, nSides);
    sizeFilled(m.buildThreads, repeated, nSides);
    forEachRange(m.buildThreads, m.nNodes, [&](int64_t begin, int64_t end) {
        for (int64_t node = begin; node < end; ++node) {
            const int32_t g0 = groupStart[size_t(node)], g1 = groupStart[size_t(node) + 1];
            for (int32_t j = g0; j < g1; ++j) {
                const int32_t s = bySide[j];
                int32_t first = s;
                for (int32_t q = g0; q < j; ++q)
                    if (t.hi[bySide[q]] == t.hi[s]) {
                        first = firstSide[bySide[q]];
                        break;
                    }
                firstSide[s] = first;
                if (first != s) repeated[first] = 1;
            }
        }
    });
}

// Faces are numbered in the order their first side appears; a face met twice
// is an inner face (code 0), else its code follows from its nodes.
discoveredFaces discoverFaces(const nxMesh& m) {
    discoveredFaces d;
    const size_t nSides = m.elem2node.size();
    const sideTable t = listSides(m);
    std::vector<int32_t> firstSide;
    std::vector<uint8_t> repeated;
    matchSides(m, t, firstSide, repeated);
    std::vector<int32_t> faceOf;
    sizeFilled(m.buildThreads, faceOf, nSides);
    for (size_t s = 0; s < nSides; ++s)
        if (firstSide[s] == int32_t(s)) faceOf[s] = d.count++;
    sizeZeroedAll(m.buildThreads, size_t(d.count), d.nodeA, d.nodeB, d.code, d.elem);
    sizeFilled(m.buildThreads, d.sideFace, nSides);
    forEachRange(m.buildThreads, int64_t(nSides), [&](int64_t begin, int64_t end) {
        for (size_t s = size_t(begin); s < size_t(end); ++s) {
            const int32_t f = faceOf[size_t(firstSide[s])];
            d.sideFace[s] = f;
            if (firstSide[s] != int32_t(s)) continue;
            const int32_t e = t.elem[s], k = int32_t(s) - m.elemNodeOffset[e], n = m.elemNodeCount[e];
            const int32_t a = m.elem2node[s], b = m.elem2node[size_t(m.elemNodeOffset[e] + (k + 1 < n ? k + 1 : 0))];
            d.nodeA[f] = a;
            d.nodeB[f] = b;
            d.code[f] = repeated[s] ? 0 : newFaceCode(m.nodeCode[a], m.nodeCode[b]);
            d.elem[f] = e;
        }
    });
    for (int32_t f = 0; f < d.count; ++f) {
        if (d.code[f] < 0 || d.code[f] >= nCodes)
            throw KestException("buildMesh: the boundary face between nodes " + num2str(d.nodeA[f]) + " and " +
                                    num2str(d.nodeB[f]) + " gets the code " + num2str(d.code[f]) +
                                    ", outside 0..99; check the node codes.",
                                errorKind::damagedFile);
    }
    return d;
}

// Numbers the faces T[0..t-1] of one open code (in discovery order) from h
// on, along the boundary: from the chain end where the mesh lies on the
// left, face after face through shared nodes. A code whose faces form several
// stretches gets each stretch numbered in turn, so every face gets one number.
class chainNumbering {
public:
    chainNumbering(const nxMesh& m, const discoveredFaces& d, std::vector<int32_t>& newNum)
        : m_(m), d_(d), newNum_(newNum), head_(m.nNodes, -1), count_(m.nNodes, 0) {}

    void number(const int32_t* faces, int32_t t, int32_t h) {
        faces_ = faces;
        t_ = t;
        next_ = h;
        // Per node the faces of T at it, in T order.
        entryNext_.assign(2 * static_cast<size_t>(t), -1);
        entryPos_.assign(2 * static_cast<size_t>(t), -1);
        done_.assign(t, 0);
        for (int32_t k = t - 1; k >= 0; --k) {
            const int32_t ends[2] = {d_.nodeA[faces[k]], d_.nodeB[faces[k]]};
            for (int side = 0; side < 2; ++side) {
                const size_t idx = 2 * static_cast<size_t>(k) + side;
                entryPos_[idx] = k;
                entryNext_[idx] = head_[ends[side]];
                head_[ends[side]] = static_cast<int32_t>(idx);
                ++count_[ends[side]];
            }
        }
        int32_t numbered = 0, firstLeft = 0;
        while (numbered < t) {
            while (done_[firstLeft]) ++firstLeft;
            int32_t v = -1;
            const int32_t k0 = startFace(firstLeft, v);
            take(k0);
            ++numbered;
            for (;;) {
                const int32_t k = firstLeftAt(v);
                if (k < 0) break;
                take(k);
                ++numbered;
                const int32_t f = faces[k];
                v = d_.nodeA[f] == v ? d_.nodeB[f] : d_.nodeA[f];
            }
        }
        for (int32_t k = 0; k < t; ++k) {
            head_[d_.nodeA[faces[k]]] = head_[d_.nodeB[faces[k]]] = -1;
            count_[d_.nodeA[faces[k]]] = count_[d_.nodeB[faces[k]]] = 0;
        }
    }

private:
    // The first face still to number with a free end from which the boundary
    // runs with the mesh on its left; else (a ring) the first face left,
    // continuing from its first node. Sets the node to continue from.
    int32_t startFace(int32_t firstLeft, int32_t& v) const {
        for (int32_t k = firstLeft; k < t_; ++k) {
            if (done_[k]) continue;
            const int32_t f = faces_[k], a = d_.nodeA[f], b = d_.nodeB[f];
            const bool aFree = count_[a] == 1, bFree = count_[b] == 1;
            if (!aFree && !bFree) continue;
            const int32_t e = d_.elem[f];
            const double cx = m_.elemCentreX[e], cy = m_.elemCentreY[e];
            if (aFree && orient(m_.nodeX[a], m_.nodeY[a], m_.nodeX[b], m_.nodeY[b], cx, cy) > 0) {
                v = b;
                return k;
            }
            if (bFree && orient(m_.nodeX[b], m_.nodeY[b], m_.nodeX[a], m_.nodeY[a], cx, cy) > 0) {
                v = a;
                return k;
            }
        }
        v = d_.nodeA[faces_[firstLeft]];
        return firstLeft;
    }

    int32_t firstLeftAt(int32_t v) const {
        for (int32_t idx = head_[v]; idx >= 0; idx = entryNext_[idx])
            if (!done_[entryPos_[idx]]) return entryPos_[idx];
        return -1;
    }

    void take(int32_t k) {
        const int32_t f = faces_[k];
        newNum_[f] = next_++;
        done_[k] = 1;
        --count_[d_.nodeA[f]];
        --count_[d_.nodeB[f]];
    }

    const nxMesh& m_;
    const discoveredFaces& d_;
    std::vector<int32_t>& newNum_;
    std::vector<int32_t> head_, count_;  // per node, reset after each code
    std::vector<int32_t> entryNext_, entryPos_;
    std::vector<uint8_t> done_;
    const int32_t* faces_ = nullptr;
    int32_t t_ = 0, next_ = 0;
};

// Angular key of each face of a node's star (ascending: counter-clockwise
// starting just past east, east last); sorts the star by it. Returns false
// when two keys compare equal or a key is NaN: then the result depends on
// the order in which the star was gathered.
bool sortStar(const nxMesh& m, nodeStarTable& t, const std::vector<xyPoint>& mids, int32_t node,
              std::vector<double>& keys) {
    const int32_t off = t.nodeFaceOffset[node], n = t.nodeFaceCount[node];
    if (n == 0) return true;
    keys.resize(n);
    const double x = m.nodeX[node], y = m.nodeY[node];
    int32_t* star = &t.node2face[off];
    for (int32_t k = 0; k < n; ++k) {
        const xyPoint mid = mids[size_t(star[k])];
        // Around a lon/lat node beside 180 degrees, the short way to the face.
        const double midX = m.isLonLat ? unwrapLongitude(mid.x, x) : mid.x;
        const double theta = std::atan2(mid.y - y, midX - x);
        double w = 0 - theta * degPerRad;
        if (w < 0)
            w += 360.0;
        else if (w >= 360.0)
            w -= 360.0;
        keys[k] = -w;
    }
    sortWithCompanion(keys.data(), star, 0, n - 1);
    for (int32_t k = 0; k < n; ++k)
        if (std::isnan(keys[k]) || (k > 0 && keys[k] == keys[k - 1])) return false;
    return true;
}

// Face numbers by code: inner faces, open faces by code, closed faces.
struct codeNumbering {
    int32_t count[nCodes] = {}, start[nCodes] = {};
    std::vector<int32_t> newNum;  // per discovered face
};

// A stable counting sort of the discovered faces by code.
codeNumbering numberByCode(const nxMesh& m, const discoveredFaces& d) {
    codeNumbering c;
    for (int32_t f = 0; f < d.count; ++f) ++c.count[d.code[f]];
    for (int32_t k = 1; k < nCodes; ++k) c.start[k] = c.start[k - 1] + c.count[k - 1];
    sizeFilled(m.buildThreads, c.newNum, d.count);
    int32_t next[nCodes];
    for (int32_t k = 0; k < nCodes; ++k) next[k] = c.start[k];
    for (int32_t f = 0; f < d.count; ++f) c.newNum[f] = next[d.code[f]]++;
    return c;
}

// Open faces are renumbered along their boundary.
void numberOpenChains(const nxMesh& m, const discoveredFaces& d, codeNumbering& c) {
    if (m.nBndFaces <= 0) return;
    std::vector<int32_t> openInOrder(m.nBndFaces);
    for (int32_t f = 0; f < d.count; ++f)
        if (d.code[f] != 0 && d.code[f] != closedCode) openInOrder[c.newNum[f] - m.nInnerFaces] = f;
    chainNumbering chains(m, d, c.newNum);
    for (int32_t k = 1; k < closedCode; ++k)
        if (c.count[k] > 0) chains.number(&openInOrder[c.start[k] - m.nInnerFaces], c.count[k], c.start[k]);
}

void storeFaces(nxMesh& m, const discoveredFaces& d, const std::vector<int32_t>& newNum) {
    sizeFilled(m.buildThreads, m.faceCode, d.count);
    sizeFilled(m.buildThreads, m.face2node, 2 * static_cast<size_t>(d.count));
    forEachRange(m.buildThreads, d.count, [&](int64_t begin, int64_t end) {
        for (int32_t f = int32_t(begin); f < int32_t(end); ++f) {
            const int32_t nf = newNum[f];
            m.faceCode[nf] = d.code[f];
            m.face2node[2 * nf] = d.nodeA[f];
            m.face2node[2 * nf + 1] = d.nodeB[f];
        }
    });
}

// Per-side lists, each element's sides sorted by code: inner, open, closed.
void fillElementSides(nxMesh& m, const discoveredFaces& d, const std::vector<int32_t>& newNum) {
    m.nElemFaces = static_cast<int32_t>(m.elem2node.size());
    sizeFilled(m.buildThreads, m.elem2face, m.nElemFaces);
    sizeZeroedAll(m.buildThreads, size_t(m.nElems), m.elemNInnerFaces, m.elemNOpenFaces);
    forEachRange(m.buildThreads, m.nElems, [&](int64_t begin, int64_t end) {
        std::vector<int32_t> keys;
        for (int32_t e = int32_t(begin); e < int32_t(end); ++e) {
            const int32_t off = m.elemNodeOffset[e], n = m.elemNodeCount[e];
            keys.resize(n);
            for (int32_t k = 0; k < n; ++k) {
                const int32_t f = d.sideFace[off + k];
                m.elem2face[off + k] = newNum[f];
                keys[k] = d.code[f];
                if (d.code[f] == 0)
                    ++m.elemNInnerFaces[e];
                else if (d.code[f] != closedCode)
                    ++m.elemNOpenFaces[e];
            }
            sortWithCompanion(keys.data(), &m.elem2face[off], 0, n - 1);
        }
    });
}

// face2elem: inner faces get their elements in element order, boundary
// faces their element and minus their code.
void linkFaceElements(nxMesh& m) {
    sizeFilled(m.buildThreads, m.face2elem, 2 * static_cast<size_t>(m.nFaces), -1);
    for (int32_t e = 0; e < m.nElems; ++e) {
        const int32_t off = m.elemNodeOffset[e], n = m.elemNodeCount[e];
        for (int32_t k = 0; k < n; ++k) {
            const int32_t f = m.elem2face[off + k];
            if (k < m.elemNInnerFaces[e]) {
                if (m.face2elem[2 * f] < 0)
                    m.face2elem[2 * f] = e;
                else
                    m.face2elem[2 * f + 1] = e;
            } else {
                m.face2elem[2 * f] = e;
                m.face2elem[2 * f + 1] = -m.faceCode[f];
            }
        }
    }
}

// Inner and open faces run against the node order of their first element: the
// element for which the face's normal leaves it. Only that element has such a
// face, so elements touch disjoint faces.
void orientFaces(nxMesh& m) {
    forEachRange(m.buildThreads, m.nElems, [&](int64_t begin, int64_t end) {
        for (int32_t e = int32_t(begin); e < int32_t(end); ++e) {
            const int32_t off = m.elemNodeOffset[e], n = m.elemNodeCount[e];
            const int32_t* nodes = &m.elem2node[off];
            for (int32_t k = 0; k < n; ++k) {
                const size_t f = m.elem2face[off + k];
                const int32_t code = m.faceCode[f];
                if (code == closedCode || (code == 0 && m.face2elem[2 * f] != e)) continue;
                int32_t pos = 0;
                while (pos < n && nodes[pos] != m.face2node[2 * f]) ++pos;
                if (pos < n && nodes[pos + 1 < n ? pos + 1 : 0] == m.face2node[2 * f + 1])
                    std::swap(m.face2node[2 * f], m.face2node[2 * f + 1]);
            }
        }
    });
}

// Derived node codes: 0 inside, 99 on the closed boundary, and the highest
// open code touching the node.
void deriveNodeCodes(nxMesh& m) {
    const int32_t firstClosed = m.nInnerFaces + m.nBndFaces;
    for (int32_t f = 0; f < m.nInnerFaces; ++f) m.nodeCode[m.face2node[2 * f]] = m.nodeCode[m.face2node[2 * f + 1]] = 0;
    for (int32_t f = firstClosed; f < m.nFaces; ++f)
        m.nodeCode[m.face2node[2 * f]] = m.nodeCode[m.face2node[2 * f + 1]] = m.faceCode[f];
    for (int32_t f = m.nInnerFaces; f < firstClosed; ++f)
        m.nodeCode[m.face2node[2 * f]] = m.nodeCode[m.face2node[2 * f + 1]] = m.faceCode[f];
}

// Sorts every star by angle; returns false when some star has tied or NaN keys.
bool sortStars(const nxMesh& m, nodeStarTable& t, const std::vector<xyPoint>& mids) {
    std::atomic<bool> ambiguous{false};
    forEachRange(m.buildThreads, m.nNodes, [&](int64_t begin, int64_t end) {
        std::vector<double> keys;
        for (int32_t i = int32_t(begin); i < int32_t(end); ++i)
            if (!sortStar(m, t, mids, i, keys)) ambiguous.store(true, std::memory_order_relaxed);
    });
    return !ambiguous.load();
}

// Neighbour node and element across every face of node i's star.
void fillStarNeighbours(const nxMesh& m, nodeStarTable& t, int32_t i) {
    const int32_t off = t.nodeFaceOffset[i], n = t.nodeFaceCount[i];
    for (int32_t k = off; k < off + n; ++k) {
        const size_t f = t.node2face[k];
        int32_t neighbour, elem;
        if (m.face2node[2 * f] == i) {
            neighbour = m.face2node[2 * f + 1];
            elem = m.face2elem[2 * f + 1];
        } else {
            neighbour = m.face2node[2 * f];
            elem = m.face2elem[2 * f];
        }
        if (m.nodeCode[i] != 0 && m.nodeCode[neighbour] != 0) elem = -1;
        t.node2node[k] = neighbour;
        t.node2elem[k] = elem;
    }
    if (m.nodeCode[i] == 0) return;
    // Along the boundary each face's own element still belongs to the star once.
    for (int32_t k = off; k < off + n; ++k) {
        if (m.nodeCode[t.node2node[k]] == 0) continue;
        const int32_t elem = m.face2elem[2 * static_cast<size_t>(t.node2face[k])];
        bool present = false;
        for (int32_t q = off; q < off + n && !present; ++q) present = t.node2elem[q] == elem;
        if (!present) t.node2elem[k] = elem;
    }
}

std::vector<xyPoint> faceMidpoints(const nxMesh& m) {
    std::vector<xyPoint> mids;
    sizeFilled(m.buildThreads, mids, size_t(m.nFaces));
    forEachRange(m.buildThreads, m.nFaces, [&](int64_t begin, int64_t end) {
        for (int32_t f = int32_t(begin); f < int32_t(end); ++f) mids[size_t(f)] = faceMidpoint(m, f);
    });
    return mids;
}

}  // namespace

void buildFaces(nxMesh& m) {
    for (int32_t& c : m.nodeCode)
        if (c == 0) c = closedCode;
    const discoveredFaces d = discoverFaces(m);
    codeNumbering numbering = numberByCode(m, d);
    m.nFaces = d.count;
    m.nInnerFaces = numbering.count[0];
    m.nBndFaces = d.count - numbering.count[0] - numbering.count[closedCode];
    numberOpenChains(m, d, numbering);
    storeFaces(m, d, numbering.newNum);
    fillElementSides(m, d, numbering.newNum);
    linkFaceElements(m);
    orientFaces(m);
    deriveNodeCodes(m);
}

void buildBoundaries(nxMesh& m) {
    m.bndCode.clear();
    m.bndFirstFace.clear();
    m.bndFaceCount.clear();
    sizeFilled(m.buildThreads, m.bndFace2elem, m.nBndFaces);
    for (int32_t j = 0; j < m.nBndFaces; ++j) {
        const int32_t f = m.nInnerFaces + j;
        m.bndFace2elem[j] = m.face2elem[2 * f];
        m.face2elem[2 * f + 1] = m.nElems + j;  // the ghost element outside the face
        if (j == 0 || m.faceCode[f] != m.faceCode[f - 1]) {
            m.bndCode.push_back(m.faceCode[f]);
            m.bndFirstFace.push_back(j);
            m.bndFaceCount.push_back(0);
        }
        ++m.bndFaceCount.back();
    }
    m.nBnds = static_cast<int32_t>(m.bndCode.size());
}

elemNeighbourTable makeElemNeighbours(const nxMesh& m) {
    elemNeighbourTable t;
    sizeZeroedAll(m.buildThreads, size_t(m.nElemFaces), t.elem2elem);
    sizeFilled(m.buildThreads, t.elemFaceSign, m.nElemFaces);
    forEachRange(m.buildThreads, m.nElems, [&](int64_t begin, int64_t end) {
        for (int32_t e = int32_t(begin); e < int32_t(end); ++e) {
            const int32_t off = m.elemNodeOffset[e], n = m.elemNodeCount[e];
            for (int32_t k = 0; k < n; ++k) {
                const int32_t f = m.elem2face[off + k];
                const int32_t d0 = m.face2elem[2 * f], d1 = m.face2elem[2 * f + 1];
                const int32_t code = m.faceCode[f];
                // A boundary side has minus its code across (open faces now name their ghost element).
                t.elem2elem[off + k] = code != 0 ? -code : d0 == e ? d1 : d0;
                t.elemFaceSign[off + k] = static_cast<int8_t>(code == 0            ? (e == d0 ? 1 : -1)
                                                              : code == closedCode ? 0
                                                                                   : 1);
            }
        }
    });
    return t;
}

nodeStarTable makeNodeStars(const nxMesh& m) {
    nodeStarTable t;
    const int32_t nNodes = m.nNodes;
    const size_t nEntries = 2 * static_cast<size_t>(m.nFaces);
    sizeFilled(m.buildThreads, t.nodeFaceCount, nNodes);
    sizeFilled(m.buildThreads, t.nodeFaceOffset, nNodes);
    for (size_t p = 0; p < nEntries; ++p) ++t.nodeFaceCount[m.face2node[p]];
    for (int32_t i = 1; i < nNodes; ++i) t.nodeFaceOffset[i] = t.nodeFaceOffset[i - 1] + t.nodeFaceCount[i - 1];

    // Gather each node's faces in entry order (a counting sort). The stars are
    // then sorted by angle; only where two angles tie does the gathering order
    // show through, and then the stars are gathered again the way the model
    // does it, through the quicksort of all entries, so the tie falls the same way.
    sizeFilled(m.buildThreads, t.node2face, nEntries);
    {
        std::vector<int32_t> fill(t.nodeFaceOffset);
        for (size_t p = 0; p < nEntries; ++p) t.node2face[fill[m.face2node[p]]++] = static_cast<int32_t>(p / 2);
    }
    const std::vector<xyPoint> mids = faceMidpoints(m);
    if (!sortStars(m, t, mids)) {
        std::vector<int32_t> entries(m.face2node);
        const std::vector<int32_t> order = sortedOrder(entries);
        for (size_t p = 0; p < nEntries; ++p) t.node2face[p] = order[p] / 2;
        sortStars(m, t, mids);
    }
    sizeZeroedAll(m.buildThreads, nEntries, t.node2node, t.node2elem);
    forEachRange(m.buildThreads, nNodes, [&](int64_t begin, int64_t end) {
        for (int32_t i = int32_t(begin); i < int32_t(end); ++i) fillStarNeighbours(m, t, i);
    });
    fillNodeAreas(m, t);
    return t;
}

}  // namespace nexolt
