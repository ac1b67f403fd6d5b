/*
 * Carries a result set from a full file into its next one, with the time and name arithmetic that
 * takes. continueSet closes the full file, moves the counters and start time on, then writes the
 * next header from them. If a step throws a KestException, it gives up the stream and puts the
 * counters back, so the object again describes the file it was writing.
 */
#include "result/set_writer.h"

#include <cmath>

#include "result/header_writer.h"
#include "result/result_file.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

int64_t elapsedSeconds(double records, double timestep) {
    const double seconds = std::trunc(records * timestep);
    // NaN and infinity fail the first test. The second keeps the value inside the int64_t range,
    // which ends near 9.223e18; casting a double from outside it is undefined.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18)
        throw KestException("nxResultFile: the time of record " + num2str(records) + " with a timestep of " +
                                num2str(timestep) + " s cannot be represented.",
                            errorKind::outOfRange);
    return static_cast<int64_t>(seconds);
}

bool hasContinuationNames(const std::string& base) {
    const size_t dot = base.rfind('.');
    return dot != std::string::npos && dot > 0;
}

std::string continuationFileName(const std::string& base, int32_t k) {
    return continuationName(absoluteName{base, 0}, k);
}

void nxSetWriter::continueSet(nxResultFile& f) {
    const int32_t perFile = maxTimestepsPerFile_;
    const int64_t complete = recordsBefore_ + recordsWritten_, lastBefore = recordsBefore_;
    const int32_t lastFile = fileNo_, lastRecords = recordsWritten_;
    const int64_t lastStart = fileStartTime_;
    try {
        closeOutput(recordsWritten_);
        writeTimestepCount(f, perFile);
        // With 100 records of 1800 s per file, the next file starts 180000 s after this one.
        fileStartTime_ += elapsedSeconds(double(perFile), timestep_);
        recordsBefore_ = complete;
        ++fileNo_;
        writeHeader(f);
    } catch (const KestException& e) {
        // The records written so far are complete and counted; the set ends
        // with them, and later data is refused.
        outStream_.abandon();
        // The steps above may have moved these four, so they come back from the copies taken
        // before the try.
        fileNo_ = lastFile;
        recordsWritten_ = lastRecords;
        recordsBefore_ = lastBefore;
        fileStartTime_ = lastStart;
        throw KestException("The set '" + baseName_ + "' could not be continued in '" +
                                continuationFileName(baseName_, lastFile + 1) + "' after its " + num2str(complete) +
                                " complete records: " + e.message,
                            e.kind, e.errnum);
    }
}

void nxSetWriter::refuseData() {
    throw KestException("writeNXData: '" + currentFileName() + "' is closed; no more data can be written.",
                        errorKind::handleMisuse);
}

void nxSetWriter::close() { closeOutput(recordsWritten_); }

}  // namespace nexolt
