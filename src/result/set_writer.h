#pragma once
// The writer of a new result file or file set. It owns everything that changes
// while a file is written (the open stream, the counters, the text buffer, the
// number of the file being written), so that nothing a read does to the handle's
// nxResultFile can move it. The nxResultFile of a handle made by writeNXFile
// holds one (its `writer`).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/file_io.h"

namespace nexolt {

class nxResultFile;

inline constexpr size_t textBufferSize = 10240;

// Name of file k of the set whose base file is `base`: the base for k = 0, else
// "^k" inserted before the last '.'. A name without a '.' after its first
// character has no continuation names: every k gives the base itself.
std::string continuationFileName(const std::string& base, int32_t k);

// Seconds from the first record to record `records` at `timestep` seconds per record,
// truncated toward zero; throws when that is no 64-bit time.
int64_t elapsedSeconds(double records, double timestep);

// True when the set of `base` can have continuation files.
bool hasContinuationNames(const std::string& base);

class nxSetWriter {
public:
    // Settings of the text writers and of the binary header.
    int32_t writeVersion = 8;
    int32_t textColumnWidth = 12;
    std::string textSeparator = "\t";

    // Checks the item table and the format, writes the header of the current
    // file of the set, hidden until complete, and resets the record counters.
    // The first header fixes the per-file record limit and f.dataOffset.
    void writeHeader(nxResultFile& f);

    // The next item of the record under way, converted to float32 (nearest).
    void appendItem(nxResultFile& f, const double* values, int32_t count);
    void writeItemData(nxResultFile& f, const float* values, int32_t count);

    // Text formats: queues a line, appending the buffer to the file when it is full.
    void bufferTextLine(const std::string& line);
    // Finishes the current file: final count (binary) or pending text (EMT, EMF).
    void closeOutput(int32_t count);
    // The writeNXDataClose of the set: the final count of the current file. A
    // set whose last file is full ends there; no empty continuation is made.
    void close();

    // Lowers the per-file record limit of a binary set to n; returns n.
    int32_t setRecordLimit(int32_t n);

    int32_t maxTimestepsPerFile() const { return maxTimestepsPerFile_; }
    int32_t fileNo() const { return fileNo_; }
    int32_t recordsWritten() const { return recordsWritten_; }
    int32_t textBufferUsed() const { return textBufferUsed_; }
    bool isOpen() const { return outStream_.isOpen(); }
    // Name of the file of the set being written.
    std::string currentFileName() const { return continuationFileName(baseName_, fileNo_); }

private:
    void writeBinaryHeader(nxResultFile& f);
    template <class WriteValues>
    void writeBinaryItem(nxResultFile& f, int32_t count, const WriteValues& writeValues);
    // Finishes the full current file and starts the next one; called with the
    // first item of the next file's first record, which sees a failure to start it.
    void continueSet(nxResultFile& f);
    void writeTimestepCount(nxResultFile& f, int32_t n);
    // Refuses data once the stream is closed or given up.
    [[noreturn]] void refuseData();
    void writeEmtItem(const float* values, int32_t count);
    void writeEmfItem(const float* values, int32_t count);
    void flushText();

    std::string baseName_;
    int32_t format_ = -1;
    std::vector<int32_t> itemLengths_;
    std::vector<std::string> itemNames_;
    int32_t dataOffset_ = 0;
    int32_t maxTimestepsPerFile_ = -1;  // fixed by the first header; 0 or less: no limit
    int32_t fileNo_ = 0;                // the file of the set being written (0 = base file)
    int64_t fileStartTime_ = 0;         // start time of that file
    double timestep_ = 0;
    int64_t setStartTime_ = 0;
    OutputFile outStream_;
    int32_t recordsWritten_ = 0;  // complete records in the current file
    int64_t recordsBefore_ = 0;   // complete records in the files before it
    int32_t itemsInRecord_ = 0;
    std::vector<std::string> textColumns_;
    int32_t textBufferUsed_ = 0;
    std::array<char, textBufferSize> textBuffer_{};
    std::vector<float> floatScratch_;  // the float copy of one item, reused between calls
};

}  // namespace nexolt
