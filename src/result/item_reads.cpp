/*
 * Locates and reads the record of one item at one timestep in a file set, either whole or picked
 * by element. The reads start with checkedItemReadLength, which settles format, item number and
 * length. They then take the set from readingSet, and locate turns the timestep into a file and a
 * place within it for a recordReader. The item's own start within a timestep is
 * sumItemLengths(item), counted in values.
 */
#include "result/item_reads.h"

#include <vector>

#include "result/record_reader.h"
#include "result/result_file.h"
#include "result/widen.h"
#include "support/host_arrays.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

// Valid numbers run from 0 to nItems() - 1: with 5 items, 4 passes and 5 throws.
// checkedItemReadLength indexes itemLengthVec right after this call, so the test has to come
// first.
void requireItem(const nxResultFile& f, int32_t item, std::string_view read) {
    if (item >= 0 && item < f.nItems()) return;
    throw KestException("nxResultFile::" + std::string(read) + " item " + num2str(item) +
                            " does not exist; the file has " + num2str(f.nItems()) + " items.",
                        errorKind::outOfRange);
}

void requireElement(const nxResultFile& f, int32_t element, std::string_view read) {
    const int32_t nElems = f.mesh3D().mesh.nElems;
    if (element >= 0 && element < nElems) return;
    throw KestException("nxResultFile::" + std::string(read) + " element " + num2str(element) +
                            " does not exist; the mesh has " + num2str(nElems) + " elements.",
                        errorKind::outOfRange);
}

// The format is tested before the item number, so an EMT file is refused as unsupported whatever
// item is asked for.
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
            refuseUndefinedFormat();
    }
    requireItem(f, item, "readItemData");
    return f.itemLengthVec[size_t(item)];
}

size_t readItemData(const nxResultFile& f, int32_t item, int32_t timestep, double* out, std::string_view exportName) {
    const size_t length = size_t(checkedItemReadLength(f, item));
    // Only a pointer comes from the host, so the span's size is the item table's length and the
    // host's array must have room for that many doubles.
    const std::span<double> dst = outputArray(out, length, exportName);
    const auto set = f.readingSet();
    const openedSet::place p = set->locate(timestep);
    const recordReader records(*set, p.file);
    records.readWidened(p.local, f.sumItemLengths(item), length, dst.data());
    return length;
}

recordPlace itemDataPlace(const nxResultFile& f, int32_t item, int32_t timestep) {
    const int32_t length = checkedItemReadLength(f, item);
    const auto set = f.readingSet();
    const openedSet::place p = set->locate(timestep);
    // The arguments match those of the read in readItemData; the two must change together or the
    // place no longer describes what that read returns.
    const int64_t offset = recordReader(*set, p.file).checkedPosition(p.local, f.sumItemLengths(item), size_t(length));
    return {p.file, offset, length};
}

size_t readItemDataElems(const nxResultFile& f, int32_t item, int32_t timestep, const int32_t* elements, int32_t n,
                         double* out, std::string_view exportName) {
    if (n > 0) required(elements, exportName, "the element array");
    const int32_t length = checkedItemReadLength(f, item);
    const nxMesh3D& m3 = f.mesh3D();
    // If the mesh has as many cells as elements, both lengths agree and the item is taken as 3-D
    // here.
    const bool columns = length == m3.nCells;
    if (!columns && length != m3.mesh.nElems)
        throw KestException("nxResultFile::readItemDataElems item " + num2str(item) + " has " + num2str(length) +
                                " values per timestep, neither one per element (" + num2str(m3.mesh.nElems) +
                                ") nor one per cell (" + num2str(m3.nCells) + ").",
                            errorKind::unsupportedFormat);
    if (n < 0)
        throw KestException("nxResultFile::readItemDataElems negative element count " + num2str(n) + ".",
                            errorKind::outOfRange);
    // A column reaches from its bottom layer to the top: with 10 layers and bottomLayer 3 it has 7
    // values.
    const auto height = [&](int32_t e) { return columns ? size_t(m3.nLayers - m3.bottomLayer[size_t(e)]) : 1; };
    const auto start = [&](int32_t e) { return columns ? size_t(m3.firstCell[size_t(e)]) : size_t(e); };
    size_t count = 0;
    // This pass checks the numbers and sizes the output before anything is written. For columns of
    // 7 and 10 cells, the list {a, -1, b} gives 17 values, with no gap for the skipped entry; a
    // repeated element counts again.
    for (int32_t k = 0; k < n; ++k) {
        const int32_t e = elements[k];
        if (e < 0) continue;
        requireElement(f, e, "readItemDataElems");
        count += height(e);
    }
    const auto set = f.readingSet();
    const openedSet::place p = set->locate(timestep);
    const std::span<double> dst = outputArray(out, count, exportName);

    // One read of the whole record, then the listed values picked from it.
    std::vector<float> values(static_cast<size_t>(length));
    recordReader(*set, p.file).read(p.local, f.sumItemLengths(item), values.size(), values.data());
    size_t at = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t e = elements[k];
        if (e < 0) continue;
        // Picks follow the order of the list, and the heights added here are those counted above,
        // so `at` ends on count.
        widenFloats(values.data() + start(e), height(e), dst.data() + at);
        at += height(e);
    }
    return count;
}

}  // namespace nexolt
