#include "result/data_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "result/header_writer.h"
#include "result/result_file.h"
#include "result/text_format.h"
#include "support/dates.h"
#include "support/file_ops.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

namespace {

// A product of record count and timestep in seconds, truncated toward zero.
int64_t elapsedSeconds(double records, double timestep) {
    const double seconds = std::trunc(records * timestep);
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18)
        throw KestException("nxResultFile: the time of record " + num2str(records) + " with a timestep of " +
                            num2str(timestep) + " s cannot be represented.");
    return static_cast<int64_t>(seconds);
}

// Appends one item of the record under way; writeValues puts its count float32 values on the stream.
template <class WriteValues>
void writeBinaryItem(nxResultFile& f, int32_t count, const WriteValues& writeValues) {
    if (!f.outStream.isOpen())
        throw KestException("writeNXData: '" + f.nextFileName() + "' is closed; no more data can be written.");
    const size_t item = size_t(f.itemsInRecord);
    const int32_t expected = f.itemLengthVec.at(item);
    // A wrong count would shift every later value of the file.
    if (count != expected)
        throw KestException("writeNXData: item " + num2str(int32_t(item)) + " ('" + f.itemNameVec[item] +
                            "') takes " + num2str(expected) + " values per record, " + num2str(count) +
                            " were given.");
    try {
        writeValues();
        if (++f.itemsInRecord < f.nItems()) return;
        f.itemsInRecord = 0;
        // The count word claims the record only once its bytes have left the stream's
        // buffer (writeAt flushes first), so a writer killed at any moment leaves a
        // file that counts exactly its complete records.
        const int32_t complete = f.recordsWritten + 1;
        f.outStream.writeAt(countWordPosition(f.headerVersion), &complete, sizeof complete);
        f.recordsWritten = complete;
    } catch (const KestException&) {
        // The file keeps the records it counts; what follows could only be misplaced.
        f.outStream.abandon();
        throw;
    }
    if (f.maxTimestepsPerFile > 0 && f.recordsWritten >= f.maxTimestepsPerFile) {
        // Continue the set in the next numbered file.
        const int32_t perFile = f.maxTimestepsPerFile;
        f.closeOutput(f.recordsWritten);
        f.writeTimestepCount(perFile);
        ++f.fileNo;
        f.mesh3D.startTime += elapsedSeconds(double(perFile), f.mesh3D.timestep);
        f.writeHeader();
        f.recordsWritten = 0;
    }
}

void writeEmtItem(nxResultFile& f, const float* values, int32_t count) {
    if (f.itemsInRecord >= f.nItems()) {
        f.itemsInRecord = 0;
        ++f.recordsWritten;
    }
    f.bufferTextLine(emtDataLine(f.recordsWritten, f.itemsInRecord, values, count, f.textSeparator));
    ++f.itemsInRecord;
}

// Values given by the items of the EMF record under way (their texts fill a prefix of the columns).
size_t emfRecordValues(const nxResultFile& f) {
    size_t n = 0;
    while (n < f.textColumns.size() && !f.textColumns[n].empty()) ++n;
    return n;
}

void writeEmfItem(nxResultFile& f, const float* values, int32_t count) {
    const size_t cells = f.textColumns.size();
    if (size_t(count) > cells)
        throw KestException("writeNXData: " + num2str(count) + " values given, but the EMF file '" + f.fileName +
                            "' has only " + num2str(int64_t(cells)) + " cells.");
    if (f.itemsInRecord > 0) {
        const bool same = count == 0 ? cells == 0 || f.textColumns[0].empty()
                                     : !f.textColumns[size_t(count) - 1].empty() &&
                                           (size_t(count) == cells || f.textColumns[size_t(count)].empty());
        if (!same)
            throw KestException("writeNXData: item " + num2str(f.itemsInRecord) + " of an EMF record has " +
                                num2str(count) + " values, the record's first item had " +
                                num2str(int64_t(emfRecordValues(f))) + ".");
    }
    const int precision = f.textColumnWidth - 10;
    for (int32_t c = 0; c < count; ++c)
        f.textColumns[size_t(c)] += formatColumnValue(double(values[c]), precision, f.textColumnWidth);

    if (f.itemsInRecord == f.nItems() - 1) {
        const std::string date =
            sec2date(f.mesh3D.startTime + elapsedSeconds(double(f.recordsWritten), f.mesh3D.timestep));
        std::string line;
        for (int32_t c = 0; c < count; ++c) {
            std::string& column = f.textColumns[size_t(c)];
            line.assign(date);
            line += formatCellNo(c);
            line += column;
            line += newLine;
            f.bufferTextLine(line);
            column.clear();
        }
    }
    if (++f.itemsInRecord == f.nItems()) {
        f.itemsInRecord = 0;
        ++f.recordsWritten;
    }
}

// Appends the pending text to the file; keeps it when that fails, so nothing is dropped unreported.
void flushText(nxResultFile& f) {
    writeTextFileChecked(f.nextFileName(), f.textBuffer.data(), size_t(f.textBufferUsed), true);
    f.textBufferUsed = 0;
}

}  // namespace

int32_t appendItemValues(nxResultFile& f, const double* values, int32_t count) {
    if (count < 0) throw KestException("writeNXData: the value count " + num2str(count) + " is negative.");
    if (isBinaryFormat(f.fileFmt)) {
        // Converted piece by piece, so each piece goes out while it is still in the cache.
        constexpr size_t piece = size_t(1) << 18;  // 1 MiB of float32
        writeBinaryItem(f, count, [&] {
            for (size_t done = 0; done < size_t(count); done += piece) {
                const size_t n = std::min(piece, size_t(count) - done);
                toFloatArray(values + done, n, f.floatScratch);
                f.outStream.write(f.floatScratch.data(), n * sizeof(float));
            }
        });
        return 0;
    }
    toFloatArray(values, size_t(count), f.floatScratch);
    return f.writeItemData(f.floatScratch.data(), count);
}

int32_t closeWriter(nxResultFile& f) {
    f.closeOutput(f.recordsWritten);
    return 0;
}

int32_t nxResultFile::writeItemData(const float* values, int32_t count) {
    switch (fileFmt) {
        case fileFmtEnum::EMB:
        case fileFmtEnum::RESTART:
        case fileFmtEnum::DECOUPLED:
            writeBinaryItem(*this, count, [&] { outStream.write(values, size_t(count) * sizeof(float)); });
            break;
        case fileFmtEnum::EMT:
            writeEmtItem(*this, values, count);
            break;
        case fileFmtEnum::EMF:
            writeEmfItem(*this, values, count);
            break;
        default:
            throw KestException("nxResultFile::readItemData undefined format.");
    }
    return 0;
}

void nxResultFile::bufferTextLine(const std::string& line) {
    if (textBufferUsed > 0 && size_t(textBufferUsed) + line.size() >= textBufferSize) flushText(*this);
    if (line.size() >= textBufferSize) {
        // Too long for the buffer: it goes to the file directly, after what was pending.
        writeTextFileChecked(nextFileName(), line.data(), line.size(), true);
        return;
    }
    std::memcpy(textBuffer.data() + textBufferUsed, line.data(), line.size());
    textBufferUsed += static_cast<int32_t>(line.size());
}

void nxResultFile::closeOutput(int32_t count) {
    switch (fileFmt) {
        case fileFmtEnum::EMT:
        case fileFmtEnum::EMF:
            flushText(*this);
            break;
        case fileFmtEnum::EMB:
        case fileFmtEnum::RESTART:
        case fileFmtEnum::DECOUPLED:
            if (outStream.isOpen()) {
                try {
                    outStream.writeAt(countWordPosition(headerVersion), &count, sizeof count);
                    outStream.close();
                } catch (const KestException&) {
                    outStream.abandon();  // the count word on disk still names the complete records
                    throw;
                }
            }
            break;
        default:
            break;
    }
}

void nxResultFile::writeTimestepCount(int32_t n) {
    mesh3D.nTimesteps = n;
    OutputFile out;
    out.open(nextFileName(), "r+b");
    out.writeAt(countWordPosition(headerVersion), &n, sizeof n);
    out.close();
}

}  // namespace nexolt
