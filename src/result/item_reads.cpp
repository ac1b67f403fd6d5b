#include "result/item_reads.h"

#include "result/record_reader.h"
#include "result/result_file.h"
#include "result/widen.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

void requireItem(const nxResultFile& f, int32_t item, const char* caller) {
    if (item >= 0 && item < f.nItems()) return;
    throw KestException(std::string("nxResultFile::") + caller + " item " + num2str(item) +
                            " does not exist; the file has " + num2str(f.nItems()) + " items.",
                        errorKind::outOfRange);
}

void requireElement(const nxResultFile& f, int32_t element, const char* caller) {
    const int32_t nElems = f.mesh3D().mesh.nElems;
    if (element >= 0 && element < nElems) return;
    throw KestException(std::string("nxResultFile::") + caller + " element " + num2str(element) +
                            " does not exist; the mesh has " + num2str(nElems) + " elements.",
                        errorKind::outOfRange);
}

int32_t checkedItemReadLength(const nxResultFile& f, int32_t item) {
    switch (f.fileFmt) {
        case fileFmtEnum::EMT:
            throw KestException("nxResultFile::readItemData Not implemented for EMT files.",
                                errorKind::unsupportedFormat);
        case fileFmtEnum::EMB:
        case fileFmtEnum::RESTART:
        case fileFmtEnum::DECOUPLED:
            break;
        case fileFmtEnum::TEXT0D:
            throw KestException("nxResultFile::readItemData Data cannot be read by timestep for TEXT0D files.",
                                errorKind::unsupportedFormat);
        default:
            throw KestException("nxResultFile::readItemData undefined format.", errorKind::unsupportedFormat);
    }
    requireItem(f, item, "readItemData");
    return f.itemLengthVec[size_t(item)];
}

int32_t nxResultFile::readItemData(int32_t item, int32_t timestep, float* values) const {
    const int32_t length = checkedItemReadLength(*this, item);
    const auto set = readingSet();
    const openedSet::place p = set->locate(timestep);
    const recordReader records(*set, p.file);
    records.read(p.local, sumItemLengths(item), size_t(length), values);
    return 0;
}

void readItemDataWidened(const nxResultFile& f, int32_t item, int32_t timestep, double* out) {
    const int32_t length = checkedItemReadLength(f, item);
    const auto set = f.readingSet();
    const openedSet::place p = set->locate(timestep);
    const recordReader records(*set, p.file);
    records.readWidened(p.local, f.sumItemLengths(item), size_t(length), out);
}

std::vector<double> nxResultFile::readItemDataElems(int32_t item, int32_t timestep, const int32_t* elements,
                                                    int32_t n) const {
    const int32_t length = checkedItemReadLength(*this, item);
    const nxMesh3D& m3 = mesh3D();
    const bool columns = length == m3.nCells;
    if (!columns && length != m3.mesh.nElems)
        throw KestException("nxResultFile::readItemDataElems item " + num2str(item) + " has " + num2str(length) +
                                " values per timestep, neither one per element (" + num2str(m3.mesh.nElems) +
                                ") nor one per cell (" + num2str(m3.nCells) + ").",
                            errorKind::unsupportedFormat);
    if (n < 0)
        throw KestException("nxResultFile::readItemDataElems negative element count " + num2str(n) + ".",
                            errorKind::outOfRange);
    size_t count = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t e = elements[k];
        if (e < 0) continue;
        requireElement(*this, e, "readItemDataElems");
        count += columns ? size_t(m3.nLayers - m3.bottomLayer[size_t(e)]) : 1;
    }

    std::vector<float> values(static_cast<size_t>(length));
    readItemData(item, timestep, values.data());
    std::vector<double> out;
    out.reserve(count);
    for (int32_t k = 0; k < n; ++k) {
        const int32_t e = elements[k];
        if (e < 0) continue;
        if (!columns) {
            out.push_back(values[size_t(e)]);
            continue;
        }
        const size_t first = size_t(m3.firstCell[size_t(e)]);
        const size_t c = size_t(m3.nLayers - m3.bottomLayer[size_t(e)]);
        for (size_t i = 0; i < c; ++i) out.push_back(values[first + i]);
    }
    return out;
}

}  // namespace nexolt
