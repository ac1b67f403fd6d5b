#include "result/data_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "result/header_writer.h"
#include "result/result_file.h"
#include "result/set_writer.h"
#include "result/text_format.h"
#include "support/dates.h"
#include "support/file_ops.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

// Appends one item of the record under way; writeValues puts its count float32 values on the stream.
template <class WriteValues>
void nxSetWriter::writeBinaryItem(nxResultFile& f, int32_t count, const WriteValues& writeValues) {
    // The next file of the set starts with its first record, so a set that ends
    // on a full file has no continuation without records.
    if (outStream_.isOpen() && itemsInRecord_ == 0 && maxTimestepsPerFile_ > 0 &&
        recordsWritten_ >= maxTimestepsPerFile_)
        continueSet(f);
    if (!outStream_.isOpen()) refuseData();
    const size_t item = size_t(itemsInRecord_);
    const int32_t expected = itemLengths_.at(item);
    // A wrong count would shift every later value of the file.
    if (count != expected)
        throw KestException("writeNXData: item " + num2str(int32_t(item)) + " ('" + itemNames_[item] + "') takes " +
                                num2str(expected) + " values per record, " + num2str(count) + " were given.",
                            errorKind::outOfRange);
    try {
        writeValues();
        if (++itemsInRecord_ < int32_t(itemNames_.size())) return;
        itemsInRecord_ = 0;
        // The count word claims the record only once its bytes have left the stream's
        // buffer (writeAt flushes first), so a writer killed at any moment leaves a
        // file that counts exactly its complete records.
        const int32_t complete = recordsWritten_ + 1;
        outStream_.writeAt(countWordPosition(writeVersion), &complete, sizeof complete);
        recordsWritten_ = complete;
    } catch (const KestException&) {
        // The file keeps the records it counts; what follows could only be misplaced.
        outStream_.abandon();
        throw;
    }
}

void nxSetWriter::appendItem(nxResultFile& f, const double* values, int32_t count) {
    if (count < 0)
        throw KestException("writeNXData: the value count " + num2str(count) + " is negative.", errorKind::outOfRange);
    if (isBinaryFormat(format_)) {
        // Converted piece by piece, so each piece goes out while it is still in the cache.
        constexpr size_t piece = size_t(1) << 18;  // 1 MiB of float32
        writeBinaryItem(f, count, [&] {
            for (size_t done = 0; done < size_t(count); done += piece) {
                const size_t n = std::min(piece, size_t(count) - done);
                toFloatArray(values + done, n, floatScratch_);
                outStream_.write(floatScratch_.data(), n * sizeof(float));
            }
        });
        return;
    }
    toFloatArray(values, size_t(count), floatScratch_);
    writeItemData(f, floatScratch_.data(), count);
}

void nxSetWriter::writeItemData(nxResultFile& f, const float* values, int32_t count) {
    switch (format_) {
        case fileFmtEnum::EMB:
        case fileFmtEnum::RESTART:
        case fileFmtEnum::DECOUPLED:
            writeBinaryItem(f, count, [&] { outStream_.write(values, size_t(count) * sizeof(float)); });
            break;
        case fileFmtEnum::EMT:
            writeEmtItem(values, count);
            break;
        case fileFmtEnum::EMF:
            writeEmfItem(values, count);
            break;
        default:
            refuseUndefinedFormat();
    }
}

void nxSetWriter::writeEmtItem(const float* values, int32_t count) {
    if (itemsInRecord_ >= int32_t(itemNames_.size())) {
        itemsInRecord_ = 0;
        ++recordsWritten_;
    }
    bufferTextLine(emtDataLine(recordsWritten_, itemsInRecord_, values, count, textSeparator));
    ++itemsInRecord_;
}

void nxSetWriter::writeEmfItem(const float* values, int32_t count) {
    const size_t cells = textColumns_.size();
    if (size_t(count) > cells)
        throw KestException("writeNXData: " + num2str(count) + " values given, but the EMF file '" + baseName_ +
                                "' has only " + num2str(int64_t(cells)) + " cells.",
                            errorKind::outOfRange);
    if (itemsInRecord_ > 0) {
        // The texts of the record's earlier items fill a prefix of the columns.
        const bool same = count == 0 ? cells == 0 || textColumns_[0].empty()
                                     : !textColumns_[size_t(count) - 1].empty() &&
                                           (size_t(count) == cells || textColumns_[size_t(count)].empty());
        if (!same) {
            size_t given = 0;
            while (given < cells && !textColumns_[given].empty()) ++given;
            throw KestException("writeNXData: item " + num2str(itemsInRecord_) + " of an EMF record has " +
                                    num2str(count) + " values, the record's first item had " + num2str(int64_t(given)) +
                                    ".",
                                errorKind::outOfRange);
        }
    }
    const int precision = textColumnWidth - 10;
    for (int32_t c = 0; c < count; ++c)
        textColumns_[size_t(c)] += formatColumnValue(double(values[c]), precision, textColumnWidth);

    const int32_t nItems = int32_t(itemNames_.size());
    if (itemsInRecord_ == nItems - 1) {
        const std::string date = sec2date(setStartTime_ + elapsedSeconds(double(recordsWritten_), timestep_));
        std::string line;
        for (int32_t c = 0; c < count; ++c) {
            std::string& column = textColumns_[size_t(c)];
            line.assign(date);
            line += formatCellNo(c);
            line += column;
            line += newLine;
            bufferTextLine(line);
            column.clear();
        }
    }
    if (++itemsInRecord_ == nItems) {
        itemsInRecord_ = 0;
        ++recordsWritten_;
    }
}

// Appends the pending text to the file; keeps it when that fails, so nothing is dropped unreported.
void nxSetWriter::flushText() {
    writeTextFileChecked(baseName_, textBuffer_.data(), size_t(textBufferUsed_), true);
    textBufferUsed_ = 0;
}

void nxSetWriter::bufferTextLine(const std::string& line) {
    if (textBufferUsed_ > 0 && size_t(textBufferUsed_) + line.size() >= textBufferSize) flushText();
    if (line.size() >= textBufferSize) {
        // Too long for the buffer: it goes to the file directly, after what was pending.
        writeTextFileChecked(baseName_, line.data(), line.size(), true);
        return;
    }
    std::memcpy(textBuffer_.data() + textBufferUsed_, line.data(), line.size());
    textBufferUsed_ += static_cast<int32_t>(line.size());
}

void nxSetWriter::closeOutput(int32_t count) {
    switch (format_) {
        case fileFmtEnum::EMT:
        case fileFmtEnum::EMF:
            flushText();
            break;
        case fileFmtEnum::EMB:
        case fileFmtEnum::RESTART:
        case fileFmtEnum::DECOUPLED:
            if (outStream_.isOpen()) {
                try {
                    outStream_.writeAt(countWordPosition(writeVersion), &count, sizeof count);
                    outStream_.close();
                } catch (const KestException&) {
                    outStream_.abandon();  // the count word on disk still names the complete records
                    throw;
                }
            }
            break;
        default:
            break;
    }
}

void nxSetWriter::writeTimestepCount(nxResultFile& f, int32_t n) {
    // Reads through the handle map timesteps to files by the per-file count.
    f.headerScalars.nTimesteps = n;
    OutputFile out;
    out.open(currentFileName(), "r+b");
    out.writeAt(countWordPosition(writeVersion), &n, sizeof n);
    out.close();
}

int32_t appendItemValues(nxResultFile& f, const double* values, int32_t count) {
    if (!f.writer) {
        if (isBinaryFormat(f.fileFmt) || f.fileFmt == fileFmtEnum::EMT || f.fileFmt == fileFmtEnum::EMF)
            throw KestException("writeNXData: '" + f.fileName + "' is closed; no more data can be written.",
                                errorKind::handleMisuse);
        refuseUndefinedFormat();
    }
    f.writer->appendItem(f, values, count);
    return 0;
}

int32_t closeWriter(nxResultFile& f) {
    if (f.writer) f.writer->close();
    return 0;
}

}  // namespace nexolt
