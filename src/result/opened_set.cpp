/*
 * Builds the ordered list of files of a result set and answers which file holds a global timestep.
 * Opening reads an outline of the base file's header, then walks from file to file: each step
 * looks for the next name, counts the records of the current file, and compares the next header
 * with the base outline before going on. A refresh repeats that walk from the last file in a new
 * set that shares the open files and the outline. Lookup is a plain division by the base file's
 * count, so the walk stops at a file that is not full. Shortfalls go through one warning function,
 * which throws in strict mode.
 */
#include "result/opened_set.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "result/header_writer.h"
#include "support/byte_reader.h"
#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

// With k = 2, "run.res" becomes "run^2.res". A dot at or before givenAt does not count as the
// start of an extension. Returning the base name for k > 0 is the sign joinFrom tests to know that
// no continuation can exist.
std::string continuationName(const absoluteName& base, int32_t k) {
    const std::string& name = base.path;
    if (k == 0) return name;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot <= base.givenAt) return name;
    return name.substr(0, dot) + "^" + num2str(k) + name.substr(dot);
}

// What a continuation file must share with its base file, read with a few
// small reads (the block data, the mesh above all, is skipped).
struct headerOutline {
    // The parsed words serve the field by field comparison; their raw bytes below become
    // setFile::words, which requireSameFile compares later.
    binaryHeaderWords words;
    std::vector<uint8_t> wordBytes;
    std::vector<uint8_t> itemTable;
    std::vector<uint8_t> blockDirectory;  // block sizes, counts and names, without their data
    // Both counts stay -1 when no mesh counts are found, so two files without them compare as
    // equal.
    int32_t meshNodes = -1;
    int32_t meshElems = -1;
};

namespace {

// The error kind matters: joinFrom turns damage in a continuation's header into a reason to end
// the set, while errors of kind io or outOfMemory pass through.
[[noreturn]] void damaged(const std::string& fileName, const std::string& what) {
    throw KestException("Damaged result file '" + fileName + "': " + what + ".", errorKind::damagedFile);
}

// Reads of a file's header between two byte positions; a read past the end is damage.
class headerCursor {
public:
    headerCursor(const InputFile& in, int64_t at, int64_t end) : in_(in), pos_(at), end_(end) {}
    // Not checked here; the next take or skip tests the position, a negative one included.
    void seek(int64_t at) { pos_ = at; }
    void skip(int64_t n) {
        need(n);
        pos_ += n;
    }
    std::vector<uint8_t> take(int64_t n) {
        need(n);
        std::vector<uint8_t> b(static_cast<size_t>(n));
        in_.readAt(pos_, b.data(), b.size());
        pos_ += n;
        return b;
    }
    // Appends the raw bytes to `also` as well, so that what was parsed can later be compared byte
    // for byte with another file's header.
    int32_t int32(std::vector<uint8_t>& also) {
        const std::vector<uint8_t> b = take(4);
        also.insert(also.end(), b.begin(), b.end());
        int32_t v;
        std::memcpy(&v, b.data(), 4);
        return v;
    }

private:
    void need(int64_t n) const {
        // Lengths come from the file itself, so a negative one is refused before it can size a
        // buffer or move the position backwards.
        if (n < 0 || pos_ < 0 || pos_ + n > end_)
            damaged(in_.name(), "its header ends before byte " + std::to_string(pos_ + n) + " (data at byte " +
                                    std::to_string(end_) + ")");
    }
    const InputFile& in_;
    int64_t pos_;
    int64_t end_;
};

headerOutline readOutline(const InputFile& in, int64_t size, bool hasVersionWord) {
    headerOutline o;
    // Sized three times: to the most that header words can take, to what the file delivered, and,
    // after parsing, to the bytes the words really occupy. Bytes left beyond the words would make
    // requireSameFile compare data that is not part of them.
    o.wordBytes.resize(size_t(std::min<int64_t>(size, int64_t(maxHeaderWordBytes))));
    o.wordBytes.resize(in.readSomeAt(0, o.wordBytes.data(), o.wordBytes.size()));
    ByteReader r(o.wordBytes, "The header of result file '" + in.name() + "'");
    o.words = readHeaderWords(r, hasVersionWord, in.name());
    o.wordBytes.resize(r.position());
    const binaryHeaderWords& w = o.words;
    if (w.dataOffset > size)
        damaged(in.name(), "its data offset " + num2str(w.dataOffset) + " lies beyond its end (" +
                               std::to_string(size) + " bytes)");

    headerCursor c(in, w.itemTableOffset, w.dataOffset);
    // The smallest entry is a name length with an empty name, preceded by one more int32 in
    // versions above 0. At version 1, 1000 items need at least 8000 bytes, so an impossible count
    // is refused before the loop starts.
    const int64_t minEntry = w.version > 0 ? 8 : 4;
    if (minEntry * w.nItems > int64_t(w.dataOffset) - w.itemTableOffset)
        damaged(in.name(), "its item table of " + num2str(w.nItems) + " items passes the end of the header");
    for (int32_t i = 0; i < w.nItems; ++i) {
        if (w.version > 0) c.int32(o.itemTable);
        const int32_t nameLength = c.int32(o.itemTable);
        const std::vector<uint8_t> name = c.take(nameLength);
        o.itemTable.insert(o.itemTable.end(), name.begin(), name.end());
    }
    // From version 3 on each block's sizes and names stand directly before its data, so the walk
    // must step over the data to reach the next entry. Older files have one table of 8 bytes per
    // block, followed by the data.
    if (w.version >= 3) {
        for (int32_t b = 0; b < w.nBlocks; ++b) {
            const int32_t nBytes = c.int32(o.blockDirectory);
            const int32_t count = c.int32(o.blockDirectory);
            const int32_t nameLength = c.int32(o.blockDirectory);
            const int32_t typeLength = c.int32(o.blockDirectory);
            const std::vector<uint8_t> name = c.take(nameLength);
            o.blockDirectory.insert(o.blockDirectory.end(), name.begin(), name.end());
            const std::vector<uint8_t> type = c.take(typeLength);
            o.blockDirectory.insert(o.blockDirectory.end(), type.begin(), type.end());
            // A block with a count below 1 has no data to step over, whatever its byte size says.
            if (count < 1) continue;
            // The mesh data begins with its node and element counts. Of a block of 1000 bytes, 8
            // are read and 992 skipped.
            if (std::string(name.begin(), name.end()) == "mesh" && nBytes >= 8) {
                std::vector<uint8_t> ignored;
                o.meshNodes = c.int32(ignored);
                o.meshElems = c.int32(ignored);
                c.skip(int64_t(nBytes) - 8);
            } else {
                c.skip(nBytes);
            }
        }
    } else {
        c.seek(w.blockTableOffset);
        o.blockDirectory = c.take(8 * int64_t(w.nBlocks));
        // Here the mesh is the second block, behind the data of the first. With the table at byte
        // 100, 3 blocks and a first block of 40 bytes, its counts stand at 100 + 24 + 40 = 164.
        if (w.nBlocks >= 2) {
            int32_t firstBytes;
            std::memcpy(&firstBytes, o.blockDirectory.data(), 4);
            c.seek(int64_t(w.blockTableOffset) + 8 * int64_t(w.nBlocks) + firstBytes);
            std::vector<uint8_t> ignored;
            o.meshNodes = c.int32(ignored);
            o.meshElems = c.int32(ignored);
        }
    }
    return o;
}

// Why a continuation's header does not match the base file's; empty when it does.
std::string headerDifference(const headerOutline& base, const headerOutline& next) {
    const binaryHeaderWords &a = base.words, &b = next.words;
    // x is the base file's value and y the continuation's: versions 7 and 5 give "header version
    // 5, not 7 as the base file".
    const auto differs = [](const char* what, int64_t x, int64_t y) {
        return std::string(what) + " " + std::to_string(y) + ", not " + std::to_string(x) + " as the base file";
    };
    if (a.version != b.version) return differs("header version", a.version, b.version);
    if (a.dataOffset != b.dataOffset) return differs("data offset", a.dataOffset, b.dataOffset);
    if (a.nItems != b.nItems) return differs("item count", a.nItems, b.nItems);
    if (a.nLayers != b.nLayers) return differs("layer count", a.nLayers, b.nLayers);
    if (a.nBlocks != b.nBlocks) return differs("block count", a.nBlocks, b.nBlocks);
    if (a.itemTableOffset != b.itemTableOffset)
        return differs("item table offset", a.itemTableOffset, b.itemTableOffset);
    if (a.timestep != b.timestep)
        return "timestep " + num2str(b.timestep) + " s, not " + num2str(a.timestep) + " s as the base file";
    if (base.itemTable != next.itemTable) return "another item table than the base file";
    // Compared before the block directory, so that another mesh is reported as such even when its
    // block size differs too.
    if (base.meshNodes != next.meshNodes || base.meshElems != next.meshElems)
        return "a mesh of " + num2str(next.meshNodes) + " nodes and " + num2str(next.meshElems) + " elements, not " +
               num2str(base.meshNodes) + " and " + num2str(base.meshElems);
    if (base.blockDirectory != next.blockDirectory) return "other blocks than the base file";
    return {};
}

// Complete records between the data offset and the end of the file.
int64_t completeRecords(int64_t size, int64_t dataOffset, int64_t recordValues) {
    // Records without values take no bytes, so the file size sets no limit and the stated count
    // stands.
    if (recordValues <= 0) return std::numeric_limits<int32_t>::max();
    // The division drops a record still being written: 1050 bytes with data from byte 200 and 50
    // values per record give 850 / 200 = 4. A file shorter than its header counts as 0.
    return std::max<int64_t>(0, (size - dataOffset) / (4 * recordValues));
}

// The seconds that n timesteps take, as the writer advances the start time of each new file.
int64_t elapsed(int64_t n, double timestep) { return int64_t(std::trunc(double(n) * timestep)); }

std::string dateText(int64_t t) { return std::to_string(t) + " s"; }

}  // namespace

fileStatus requireSameFile(const setFile& f, int32_t countWordAt) {
    const fileStatus now = f.in->status();
    // The open handle still reaches a file whose name was deleted or given to another one, but its
    // link count is then 0.
    if (now.links == 0)
        throw KestException(
            "Result file '" + f.in->name() + "' was removed or replaced after it was opened; open it again.",
            errorKind::io, ESTALE);
    // An unchanged modification time spares the read. `f.opened` is not updated here, so once a
    // file has changed, its words are read again at each check until a refresh. A file shorter
    // than its words is left to the size checks of the callers.
    if (now.modifiedNs != f.opened.modifiedNs && now.size >= int64_t(f.words.size())) {
        std::vector<uint8_t> words(f.words.size());
        f.in->readAt(0, words.data(), words.size());
        // The count word may grow while a writer appends; everything else must stay.
        const size_t c = size_t(countWordAt);
        // Masks the count by copying the old one over it, so that the comparison covers the
        // remaining words.
        if (c + 4 <= words.size()) std::memcpy(words.data() + c, f.words.data() + c, 4);
        if (words != f.words)
            throw KestException("Result file '" + f.in->name() +
                                    "' was rewritten with another header after it was opened; open it again.",
                                errorKind::io, ESTALE);
    }
    return now;
}

// In strict mode this does not return, so the code after a call, such as the break that ends the
// walk, runs in lenient mode.
void openedSet::warn(const std::string& text) {
    if (mode_ == openMode::strict) throw KestException(text, errorKind::damagedFile);
    if (!warnings_.empty()) warnings_ += "\n";
    warnings_ += text;
}

int32_t openedSet::take(joining j, int32_t stated) {
    setFile f{std::move(j.in), {}, {}, std::move(j.words), 0, j.startTime};
    // The status is taken after the caller has read the count, so a record appended in between
    // makes the file longer but cannot make the count look too high.
    f.opened = f.in->status();
    const int64_t complete = completeRecords(f.opened.size, dataOffset_, recordValues_);
    // The smaller number wins both ways: 10 stated and 7 complete give 7 with a warning; 7 stated
    // and 9 complete give 7 silently, as the writer has not yet counted the others.
    f.nTimesteps = int32_t(std::min<int64_t>(stated, complete));
    if (stated > complete)
        warn("Result file '" + f.in->name() + "' states " + num2str(stated) + " timesteps but holds " +
             std::to_string(complete) + " complete records (" + std::to_string(f.opened.size) + " bytes); " +
             std::to_string(complete) + " are read.");
    // A file that kept its length keeps its map; one that grew is mapped anew
    // (the old map stays with the sets that still read through it).
    f.map =
        j.map && j.map->length() == f.opened.size ? j.map : std::make_shared<const MappedFile>(*f.in, f.opened.size);
    total_ += f.nTimesteps;
    files_.push_back(std::move(f));
    return files_.back().nTimesteps;
}

void openedSet::joinFrom(joining f) {
    const absoluteName& name = name_;
    const double timestep = baseOutline_->words.timestep;
    // Starts at 0 for a newly opened set and at the index of the last file for a refreshed one,
    // since `f` is about to take that place in files_.
    for (int32_t k = int32_t(files_.size());; ++k) {
        const std::string next = continuationName(name, k + 1);
        const std::string previous = continuationName(name, k);
        const std::string stop = "the set of '" + name.path + "' ends at '" + previous + "': '" + next + "' ";
        // The next file is looked for before the records of this one are
        // counted: a writer completes a file before the next one appears, so
        // that a next file found means that the count read after it is final.
        std::optional<InputFile> in;
        // Kept apart from an empty `in`, because a missing file ends the set silently while a
        // folder earns a warning.
        bool folder = false;
        // Without this test a name that has no extension would find the base file as its own
        // continuation.
        if (next != name.path) {
            try {
                in = f.in->openBesideIfExists(next);
            } catch (const KestException& e) {
                // A folder can never be a file of the set; a file that cannot be read may be one.
                if (e.errnum != EISDIR) throw;
                folder = true;
            }
        }
        int32_t stated = 0;
        // Read from the file again and not taken from the saved words, which are older than the
        // search for the next file.
        f.in->readAt(countWordAt_, &stated, sizeof stated);
        if (stated < 0) damaged(f.in->name(), "its timestep count is " + num2str(stated));
        if (k == 0) {
            perFile_ = stated;  // the base file sets the records per file, also while it is written
        } else if (stated > perFile_) {
            warn("Result file '" + previous + "' states " + num2str(stated) + " timesteps, more than the " +
                 num2str(perFile_) + " per file; " + num2str(perFile_) + " are read.");
            stated = perFile_;
        }
        // `f` is moved from here on and is filled again at the end of the loop body.
        const int32_t previousCount = take(std::move(f), stated);
        // The start that this file states, not one computed from the base file, so that rounding
        // does not add up along the set.
        const int64_t previousStart = files_.back().startTime;
        const int32_t n = perFile_;
        if (folder) {
            warn("Result file '" + next + "' is a folder, so " + stop + "is not read.");
            break;
        }
        if (!in) break;
        if (n == 0) {
            warn("Result file '" + name.path + "' holds no timesteps per file, so " + stop +
                 "cannot be placed in it and is not read.");
            break;
        }
        // locate divides by the records per file, so a file that has a successor must be full.
        // With 10 per file and 7 in this one, timestep 10 would be looked up in the next file
        // although it is not the 11th record.
        if (previousCount < n) {
            warn("Result file '" + previous + "' holds " + num2str(previousCount) + " of the " + num2str(n) +
                 " timesteps per file, so " + stop + "is not read.");
            break;
        }
        std::string why;
        headerOutline o;
        try {
            o = readOutline(*in, in->size(), hasVersionWord_);
            why = headerDifference(*baseOutline_, o);
        } catch (const KestException& e) {
            // A failed read or lack of memory says nothing about whether the file belongs to the
            // set, so it must not shorten the set.
            if (e.kind == errorKind::io || e.kind == errorKind::outOfMemory) throw;
            why = "cannot be read as a result file (" + e.message + ")";
        }
        // A start of 1000 s and 10 steps of 0.75 s give 1000 + 7 = 1007 s. The test below allows
        // one second either way, so 1006 to 1008 pass.
        const int64_t expectedStart = previousStart + elapsed(n, timestep);
        // The tests on `o` require an empty `why`, since `o` is not filled when its header could
        // not be read.
        if (why.empty() && o.words.nTimesteps > n)
            why = "states " + num2str(o.words.nTimesteps) + " timesteps, more than the " + num2str(n) + " per file";
        if (why.empty() && std::llabs(o.words.startTime - expectedStart) > 1)
            why = "starts at " + dateText(o.words.startTime) + ", not at " + dateText(expectedStart) + " where '" +
                  previous + "' ends";
        if (!why.empty()) {
            warn("Result file '" + next + "' does not continue the set (" + why + "), so " + stop + "is not read.");
            break;
        }
        // The continuation becomes the current file of the next round, which counts its records.
        // It has no map yet, so take makes one.
        f = {std::make_shared<const InputFile>(std::move(*in)), std::move(o.wordBytes), o.words.startTime, nullptr};
    }
}

void openedSet::requireDatesInRange() const {
    const double timestep = baseOutline_->words.timestep;
    // At least one step is counted, so that a set without records is tested too. The limit lies
    // just below 2^63, and the negated comparison also refuses NaN.
    const double last = double(baseOutline_->words.startTime) + double(std::max<int64_t>(total_, 1)) * timestep;
    if (!std::isfinite(timestep) || !(std::fabs(last) < 9.2e18))
        damaged(name_.path, "its timestep of " + num2str(timestep) + " s puts its timesteps beyond any date");
}

openedSet openedSet::open(InputFile base, const absoluteName& name, const binaryHeaderWords& baseWords,
                          bool hasVersionWord, int64_t recordValues, openMode mode) {
    openedSet s;
    s.baseName_ = name.path;
    s.name_ = name;
    s.hasVersionWord_ = hasVersionWord;
    s.mode_ = mode;
    s.dataOffset_ = baseWords.dataOffset;
    s.recordValues_ = recordValues;
    s.countWordAt_ = countWordPosition(baseWords.version);

    // Must come before the base file is moved into the set, and before joinFrom, which takes the
    // timestep and the comparison values from this outline.
    auto outline = std::make_shared<headerOutline>(readOutline(base, base.size(), hasVersionWord));
    s.baseOutline_ = outline;
    s.joinFrom(
        {std::make_shared<const InputFile>(std::move(base)), outline->wordBytes, outline->words.startTime, nullptr});
    s.requireDatesInRange();
    return s;
}

// Needs a set with at least one file, since the last one is taken up again. The new set is built
// aside, so an exception leaves this one untouched.
std::shared_ptr<const openedSet> openedSet::refreshed() const {
    // A file replaced or rewritten under the set is reported, never read as growth.
    requireHeadersIntact();
    auto s = std::make_shared<openedSet>();
    s->baseName_ = baseName_;
    s->name_ = name_;
    s->hasVersionWord_ = hasVersionWord_;
    s->mode_ = mode_;
    s->dataOffset_ = dataOffset_;
    s->recordValues_ = recordValues_;
    s->countWordAt_ = countWordAt_;
    // Must be carried over: joinFrom sets it again when the last file is the base file, but
    // otherwise relies on this value.
    s->perFile_ = perFile_;
    s->baseOutline_ = baseOutline_;
    // Files before the last are full and stay as they were; everything the
    // set's warnings can say concerns the last file or what follows it.
    s->files_.assign(files_.begin(), files_.end() - 1);
    for (const setFile& f : s->files_) s->total_ += f.nTimesteps;

    const setFile& last = files_.back();
    // Passes the old map along, which take keeps if the file still has the mapped length.
    s->joinFrom({last.in, last.words, last.startTime, last.map});
    // The same file in the new set. In lenient mode take would merely warn about lost records, but
    // timesteps already offered to readers must not vanish, so this is an error in both modes.
    if (s->files_[files_.size() - 1].nTimesteps < last.nTimesteps)
        throw KestException("Result file '" + last.in->name() + "' holds fewer records than the " +
                                num2str(last.nTimesteps) +
                                " read from it before (it was cut or rewritten); open "
                                "it again.",
                            errorKind::io, ESTALE);
    s->requireDatesInRange();
    return s;
}

openedSet::place openedSet::locate(int32_t t) const {
    if (t < 0)
        throw KestException("Negative timestep requested from  (" + baseName_ + "). " + errorSuffix(),
                            errorKind::outOfRange);
    if (t < total_) {
        // With 10 per file and files of 10, 10 and 4 records, t = 23 gives file 2 and local
        // timestep 3. This holds because no file but the last may be partly filled.
        const size_t k = perFile_ > 0 ? size_t(t / perFile_) : 0;
        return {k, t - int32_t(k) * perFile_};
    }
    // A timestep past the last file names the first file that is missing, as the
    // walk through the set finds it; one the last file lacks names that file.
    const int64_t k =
        std::min<int64_t>(perFile_ > 0 ? t / perFile_ : std::numeric_limits<int64_t>::max(), int64_t(files_.size()));
    // In the same set t = 25 reports file 2, timestep 5, and t = 57 is held to the first missing
    // file: file 3, timestep 57 - 30 = 27.
    const int64_t local = t - k * perFile_;
    throw KestException("Not that many timesteps in file (" + baseName_ + "). fileNo=" + std::to_string(k) +
                            ", timestep=" + std::to_string(local),
                        errorKind::outOfRange);
}

// Checks the headers, not the records: a file cut behind its data offset passes here, and
// recordReader finds the loss when it reads. The size test is needed because requireSameFile does
// not compare the words of a file that has become shorter than them.
void openedSet::requireHeadersIntact() const {
    for (const setFile& f : files_) {
        const fileStatus now = requireSameFile(f, countWordAt_);
        if (now.size < dataOffset_)
            damaged(f.in->name(), "it was cut to " + std::to_string(now.size) +
                                      " bytes after it was opened; its header ends at byte " +
                                      std::to_string(dataOffset_));
    }
}

}  // namespace nexolt
