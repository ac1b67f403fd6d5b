#pragma once
// The files of an opened binary result set: the base file and the continuation
// files that continue it, each opened once, checked once and kept open for the
// handle's lifetime. Nothing in it changes after opening but its idle gather
// scratch, which a lock guards, so any number of reads may use it at once; a
// read checks the file it reads is still the file that was opened. A set that
// is being written is looked at again through refreshed(), which makes a new
// set sharing the open files, so that reads of the old one go on undisturbed.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "result/binary_header.h"
#include "support/file_io.h"
#include "support/files.h"
#include "support/mapped_gather.h"

namespace nexolt {

// How strictly a set is opened: lenient ends the set at the first file that
// does not continue it, or counts the complete records of a file whose count
// claims more, and says so in the set's warnings; strict makes these errors.
enum class openMode { lenient, strict };

// The name of continuation k of the set (k = 0: the base file itself): "^k"
// before the last '.' of the name as given; a name without one has no
// continuations and names itself.
std::string continuationName(const absoluteName& base, int32_t k);

// One file of the set, as it was when opened or last refreshed.
struct setFile {
    std::shared_ptr<const InputFile> in;    // shared with the sets refreshed from this one
    std::shared_ptr<const MappedFile> map;  // for gathers of scattered values; empty when the file cannot be mapped
    fileStatus opened;                      // fstat at opening, or at the refresh that counted its records
    std::vector<uint8_t> words;             // the header words at opening, to notice a file rewritten in place
    int32_t nTimesteps = 0;                 // records read from it (its count, or its complete records)
    int64_t startTime = 0;                  // of its first record, as its header states
};

// What a continuation file must share with the base file (opened_set.cpp).
struct headerOutline;

class openedSet {
public:
    openedSet() = default;  // no files: a missing file, a text format, a mesh

    // Opens the set of a base file whose header words are `baseWords`;
    // `recordValues` is the record length in values.
    static openedSet open(InputFile base, const absoluteName& name, const binaryHeaderWords& baseWords,
                          bool hasVersionWord, int64_t recordValues, openMode mode);

    // The set as its files are now: the records completed since in its last
    // file, and continuation files that appeared and continue it (checked as
    // at opening). Throws, leaving this set as it is, when a file was replaced,
    // rewritten or cut under it, or lost records it held.
    std::shared_ptr<const openedSet> refreshed() const;

    bool empty() const { return files_.empty(); }
    size_t files() const { return files_.size(); }
    const setFile& file(size_t k) const { return files_[k]; }
    const std::string& baseName() const { return baseName_; }
    int32_t perFile() const { return perFile_; }
    int64_t dataOffset() const { return dataOffset_; }
    int64_t recordValues() const { return recordValues_; }
    int32_t countWordAt() const { return countWordAt_; }
    // Timesteps of the whole set (64 bits: the sum may pass what an int32 holds).
    int64_t total() const { return total_; }
    // Why the set holds fewer files or records than its files claim; empty when it holds all.
    const std::string& warnings() const { return warnings_; }

    // The file and local timestep of global timestep t; throws for timesteps outside the set.
    struct place {
        size_t file;
        int32_t local;
    };
    place locate(int32_t t) const;

    // Throws when a file of the set lost its header or was replaced since opening.
    void requireHeadersIntact() const;

    // The scratch of the gathers from the maps of its files (any thread may use it).
    GatherScratch& gatherScratch() const { return *scratch_; }

private:
    void warn(const std::string& text);
    // A file about to join the set: opened and its header checked, its records not yet counted.
    struct joining {
        std::shared_ptr<const InputFile> in;
        std::vector<uint8_t> words;
        int64_t startTime = 0;
        std::shared_ptr<const MappedFile> map;  // kept when the file has not grown
    };
    // Appends `f` with the records its count states now, then the continuation
    // files that follow it and continue the set.
    void joinFrom(joining f);
    // Appends `f` with `stated` records as far as it holds them; returns the records read from it.
    int32_t take(joining f, int32_t stated);
    void requireDatesInRange() const;

    std::vector<setFile> files_;
    std::unique_ptr<GatherScratch> scratch_ = std::make_unique<GatherScratch>();
    std::string baseName_;
    int32_t perFile_ = 0;
    int64_t total_ = 0;
    int64_t dataOffset_ = 0;
    int64_t recordValues_ = 0;
    int32_t countWordAt_ = 0;
    std::string warnings_;
    absoluteName name_;
    bool hasVersionWord_ = true;
    openMode mode_ = openMode::lenient;
    std::shared_ptr<const headerOutline> baseOutline_;
};

// Throws when `f` was replaced or removed under its name, or rewritten in
// place with another header, since it was opened; returns its status now.
fileStatus requireSameFile(const setFile& f, int32_t countWordAt);

}  // namespace nexolt
