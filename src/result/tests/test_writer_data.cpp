/*
 * Writes result files through a handle and compares what arrives on disk, byte for byte or as
 * text. A handle first writes its header, which fixes the data offset and sets up the writer; then
 * each append delivers one item of the current record, and closing completes the count word or the
 * pending text. Binary files may continue in ^1, ^2 and so on, while the text formats gather their
 * lines in a buffer. Checks on finished files therefore come after closing.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "result/data_writer.h"
#include "result/header_writer.h"
#include "result/result_file.h"
#include "result/tests/writer_fixtures.h"
#include "result/text_format.h"

using namespace nexolt;
using namespace nexolt::writertest;

namespace {

// One call is one item. The writer itself keeps track of which item is next, so the order of the
// calls decides where the values go.
void write(nxResultFile& f, std::vector<double> values) { appendItemValues(f, values.data(), int32_t(values.size())); }

// Values of a binary file from byte `at` on.
std::vector<float> floatsFrom(const std::vector<uint8_t>& bytes, size_t at) {
    std::vector<float> v;
    // Stops before a rest of fewer than 4 bytes; tests that must notice such a rest compare the
    // size of the file as well.
    for (; at + 4 <= bytes.size(); at += 4) v.push_back(readFloatAt(bytes, at));
    return v;
}

int64_t sizeOf(const std::string& name) {
    // A missing file gives -1, which cannot be mistaken for an empty one.
    struct stat st {};
    return stat(name.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

}  // namespace

TEST(BinaryDataWriter, RecordsCountWordAndIncompleteRecord) {
    TempDir dir;
    auto f = tempExample(dir.file("run.emb"));
    f->itemNameVec = {"a", "b"};
    f->itemLengthVec = {3, 2};
    f->writeHeader();
    // Valid only after writeHeader, as the length of the header depends on the items.
    const size_t offset = size_t(f->dataOffset);
    write(*f, {0.1, 1, 2});
    write(*f, {3, 4});
    write(*f, {5, 6, 7});
    write(*f, {8, 1e-30});
    write(*f, {9, 9, 9});  // the record stays incomplete
    closeWriter(*f);

    const auto bytes = fileBytes(dir.file("run.emb"));
    // The count word at byte 44 covers complete records only: 2, although the three values of a
    // third record are in the file behind them.
    EXPECT_EQ(readIntAt(bytes, 44), 2);
    EXPECT_EQ(floatsFrom(bytes, offset), (std::vector<float>{0.1f, 1, 2, 3, 4, 5, 6, 7, 8, 1e-30f, 9, 9, 9}));
    // Closing again changes nothing.
    EXPECT_EQ(closeWriter(*f), 0);
    EXPECT_EQ(fileBytes(dir.file("run.emb")), bytes);
}

TEST(BinaryDataWriter, RejectsWrongCountsAndWritesAfterClose) {
    TempDir dir;
    auto f = tempExample(dir.file("run.emb"));
    f->itemLengthVec = {3};
    f->writeHeader();
    EXPECT_EQ(messageOf([&] {
                  // The number of values must match the item exactly. That the refused call left
                  // nothing behind is seen by the file size after closing.
                  write(*f, {1, 2});
              }),
              "writeNXData: item 0 ('temp') takes 3 values per record, 2 were given.");
    EXPECT_EQ(messageOf([&] { appendItemValues(*f, nullptr, -1); }), "writeNXData: the value count -1 is negative.");
    write(*f, {1, 2, 3});
    closeWriter(*f);
    // Three float32 values, 12 bytes, from the one accepted call.
    EXPECT_EQ(sizeOf(dir.file("run.emb")), f->dataOffset + 12);
    EXPECT_EQ(messageOf([&] {
                  // A closed handle does not reopen its file; the count word is already written.
                  write(*f, {1, 2, 3});
              }),
              "writeNXData: '" + dir.file("run.emb") + "' is closed; no more data can be written.");
}

// Five records with a limit of 2 per file give files of 2, 2 and 1 records, each with a header of
// its own.
TEST(BinaryDataWriter, ContinuationSet) {
    TempDir dir;
    auto f = tempExample(dir.file("run.emb"));
    f->itemNameVec = {"a", "b"};
    f->itemLengthVec = {2, 1};
    f->writeHeader();
    EXPECT_EQ(setRecordLimit(*f, 2), 2);
    for (int r = 0; r < 5; ++r) {
        write(*f, {double(r), r + 0.5});
        write(*f, {-double(r)});
    }
    closeWriter(*f);

    const std::string names[] = {dir.file("run.emb"), dir.file("run^1.emb"), dir.file("run^2.emb")};
    EXPECT_FALSE(fs::exists(dir.file("run^3.emb")));
    const auto base = fileBytes(names[0]);
    const size_t offset = size_t(f->dataOffset);
    const int32_t counts[] = {2, 2, 1};
    for (int k = 0; k < 3; ++k) {
        const auto bytes = fileBytes(names[k]);
        ASSERT_GE(bytes.size(), offset) << names[k];
        EXPECT_EQ(readIntAt(bytes, 44), counts[k]) << names[k];
        // Two records of 3600 s per file move the start time by 7200 s from one file to the next.
        EXPECT_EQ(readInt64At(bytes, 32), 1338508800 + 7200 * k) << names[k];
        EXPECT_EQ(readIntAt(bytes, 28), int32_t(offset)) << names[k];
        // Apart from start time and count, every header of the set is the base header.
        EXPECT_TRUE(std::equal(base.begin(), base.begin() + 32, bytes.begin())) << names[k];
        // Bytes 32 to 47 are left out of the comparison, since the start time at 32 and the count
        // at 44 differ between the files.
        EXPECT_TRUE(std::equal(base.begin() + 48, base.begin() + std::ptrdiff_t(offset), bytes.begin() + 48))
            << names[k];
        std::vector<float> want;
        // Record r is r, r + 0.5 and -r. File 1 starts at r = 2 and must hold 2, 2.5, -2, 3, 3.5,
        // -3, so numbering goes on across the files.
        for (int r = 2 * k; r < 2 * k + counts[k]; ++r) want.insert(want.end(), {float(r), r + 0.5f, -float(r)});
        EXPECT_EQ(floatsFrom(bytes, offset), want) << names[k];
    }
}

TEST(BinaryDataWriter, ZeroLengthRecordsHaveNoFileLimit) {
    TempDir dir;
    auto f = tempExample(dir.file("run.emb"));
    f->itemLengthVec = {0};
    f->writeHeader();
    // Zero means no limit: records without bytes do not make the file grow, so there is no size to
    // derive a limit from.
    EXPECT_EQ(f->writer->maxTimestepsPerFile(), 0);
    // A null pointer is accepted together with a count of 0, and the call still counts as a
    // record.
    for (int r = 0; r < 3; ++r) appendItemValues(*f, nullptr, 0);
    closeWriter(*f);
    EXPECT_FALSE(fs::exists(dir.file("run^1.emb")));
    EXPECT_EQ(readIntAt(fileBytes(dir.file("run.emb")), 44), 3);
}

TEST(BinaryDataWriter, RecordLimitBounds) {
    TempDir dir;
    auto f = tempExample(dir.file("run.emb"));
    // The writer comes with writeHeader, so a limit cannot be set before it.
    EXPECT_EQ(messageOf([&] { setRecordLimit(*f, 2); }),
              "setMaxTimestepsPerFile: the handle is not a binary result file being written.");
    f->writeHeader();
    // A record is 100 values of 4 bytes. The division rounds down, so a full file of header and
    // records stays within 2000000000 bytes.
    const int32_t bound = (2000000000 - f->dataOffset) / 400;
    EXPECT_EQ(f->writer->maxTimestepsPerFile(), bound);
    const std::string range = " is outside the range 1 to " + std::to_string(bound) + ".";
    EXPECT_EQ(messageOf([&] { setRecordLimit(*f, 0); }), "setMaxTimestepsPerFile: 0" + range);
    EXPECT_EQ(messageOf([&] { setRecordLimit(*f, bound + 1); }),
              "setMaxTimestepsPerFile: " + std::to_string(bound + 1) + range);
    EXPECT_EQ(setRecordLimit(*f, bound), bound);
    std::vector<double> v(100, 1.0);
    appendItemValues(*f, v.data(), 100);
    // The limit must be above the records already written, not equal to them: with one record in
    // the file 1 is refused and 2 accepted.
    EXPECT_EQ(messageOf([&] { setRecordLimit(*f, 1); }),
              "setMaxTimestepsPerFile: 1 records are already in '" + f->fileName + "'; the limit must be above that.");
    EXPECT_EQ(setRecordLimit(*f, 2), 2);
    appendItemValues(*f, v.data(), 100);  // second record: the base file is full
    EXPECT_EQ(f->writer->fileNo(), 0);
    EXPECT_FALSE(fs::exists(dir.file("run^1.emb")));
    // The next file is created by the first record that needs it, not by the one that fills the
    // file before. A run that ends exactly at the limit leaves no empty continuation.
    appendItemValues(*f, v.data(), 100);  // the third starts the next file
    EXPECT_EQ(f->writer->fileNo(), 1);
    EXPECT_EQ(messageOf([&] { setRecordLimit(*f, 5); }),
              "setMaxTimestepsPerFile: the set '" + f->fileName +
                  "' is already continued; its per-file record count is fixed.");
}

TEST(BinaryDataWriter, NameWithoutExtensionStaysOneFile) {
    // Continuation names are numbered before the extension; without one they would be the base name.
    TempDir dir;
    // The name must have no dot anywhere in its path for this case, and the location of the
    // temporary folder is not up to the test.
    if (dir.path.string().find('.') != std::string::npos) GTEST_SKIP() << "temporary folder name has a dot";
    auto f = tempExample(dir.file("EMB"));
    f->writeHeader();
    // Zero as for empty records, but here a limit set by hand is refused too.
    EXPECT_EQ(f->writer->maxTimestepsPerFile(), 0);
    EXPECT_EQ(messageOf([&] { setRecordLimit(*f, 1); }),
              "setMaxTimestepsPerFile: '" + f->fileName +
                  "' has no extension before which continuation files could be numbered.");
}

TEST(TextDataWriter, EmtExample) {
    TempDir dir;
    auto f = tempExample(dir.file("run.emt"), fileFmtEnum::EMT);
    f->itemNameVec = {"a", "b"};
    // EMT lines carry as many values as each call gives, so no lengths are set; item 0 has two
    // values here and item 1 one.
    f->itemLengthVec.clear();
    f->writeHeader();
    write(*f, {1.5, 0.000123456});
    write(*f, {2});
    // Four significant digits: 123456 becomes 1.235e+05, and 0.000123456 above becomes 0.0001235.
    write(*f, {123456.0, -0.5});
    closeWriter(*f);
    EXPECT_EQ(fileText(dir.file("run.emt")),
              "ModelType: water\n"
              "StartDT: 2012-06-01 00:00:00\n"
              "Timestep: 3600\n"
              "No. timesteps: 0\n"
              "No. items: 2\n"
              "Item names: a,b\n"
              "No. Layers: 2\n"
              "Data: \n"
              "t=00000,i=00\t1.5\t0.0001235\t\n"
              "t=00000,i=01\t2\t\n"
              "t=00001,i=00\t1.235e+05\t-0.5\t\n");

    const float one = 1;
    // Five digits for the timestep are a minimum, so longer numbers are printed whole. Without
    // values the line still has its label and its end.
    EXPECT_EQ(emtDataLine(123456, 7, &one, 1, "\t"), "t=123456,i=07\t1\t\n");
    EXPECT_EQ(emtDataLine(0, 0, nullptr, 0, "\t"), "t=00000,i=00\t\n");
}

TEST(TextDataWriter, EmfExample) {
    TempDir dir;
    auto f = tempExample(dir.file("run.emf"), fileFmtEnum::EMF);
    f->itemNameVec = {"T"};
    f->itemLengthVec.clear();
    f->meshToBuild().nCells = 3;
    f->headerScalars.timestep = 1800;
    f->writeHeader();
    // EMF has one line per cell with the items side by side, so a record of one item gives three
    // lines here. The second record is 1800 s later, at 00:30:00.
    write(*f, {1.5, 123456789, 0.0001});
    write(*f, {-2, 0, 1e-3});
    closeWriter(*f);
    const std::string d0 = "2012-06-01 00:00:00", d1 = "2012-06-01 00:30:00";
    EXPECT_EQ(fileText(dir.file("run.emf")), "DateTime           CellNo           T\n" + d0 + "     0        1.50\n" +
                                                 d0 + "     1    1.23e+08\n" + d0 + "     2    1.00e-04\n" + d1 +
                                                 "     0       -2.00\n" + d1 + "     1        0.00\n" + d1 +
                                                 "     2    1.00e-03\n");

    auto g = tempExample("", fileFmtEnum::EMF);
    // Titles are set to the 12 characters of a value column: short ones are padded on the left and
    // long ones cut, so the columns stay aligned.
    g->itemNameVec = {"T", "temperature_surface"};
    EXPECT_EQ(emfTitleLine(*g), "DateTime           CellNo           Ttemperature_\n");
}

TEST(TextDataWriter, ColumnValues) {
    // Two decimals in 12 characters with a blank in front. 99999999.99 takes 11 and stays as it
    // is; 123456792.00 would take all 12 and changes to the exponent form. So do values such as
    // 0.0001 that would show as zero, but not zero itself.
    const std::pair<double, const char*> cases[] = {
        {1.5, "        1.50"},         {123456792.0, "    1.23e+08"}, {0.0001, "    1.00e-04"},
        {0.0, "        0.00"},         {-0.004, "   -4.00e-03"},      {0.005, "        0.01"},
        {99999999.99, " 99999999.99"}, {-12345678.9, "   -1.23e+07"}, {1e300, "   1.00e+300"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(formatColumnValue(v, 2, 12), text) << v;
    EXPECT_EQ(formatCellNo(0), "     0");
    // Six characters are the least width; a longer cell number moves the line but keeps its
    // digits.
    EXPECT_EQ(formatCellNo(1234567), "1234567");
}

TEST(TextDataWriter, EmfRejectsMoreValuesThanCellsAndUnequalItems) {
    TempDir dir;
    auto f = tempExample(dir.file("run.emf"), fileFmtEnum::EMF);
    f->itemNameVec = {"a", "b"};
    f->itemLengthVec.clear();
    f->meshToBuild().nCells = 3;
    f->writeHeader();
    const std::string title = fileText(dir.file("run.emf"));
    EXPECT_EQ(messageOf([&] {
                  write(*f, {1, 2, 3, 4});
              }),
              "writeNXData: 4 values given, but the EMF file '" + f->fileName + "' has only 3 cells.");
    // Fewer values than cells are allowed. The first item fixes the number of lines of the record,
    // here 2, and the items after it must match.
    write(*f, {1, 2});
    EXPECT_EQ(messageOf([&] {
                  write(*f, {1, 2, 3});
              }),
              "writeNXData: item 1 of an EMF record has 3 values, the record's first item had 2.");
    EXPECT_EQ(messageOf([&] { write(*f, {1}); }),
              "writeNXData: item 1 of an EMF record has 1 values, the record's first item had 2.");
    // The refused calls did not move on to the next item, so this one is still item 1 and
    // completes the record.
    write(*f, {3, 4});
    closeWriter(*f);
    EXPECT_EQ(fileText(dir.file("run.emf")), title +
                                                 "2012-06-01 00:00:00     0        1.00        3.00\n"
                                                 "2012-06-01 00:00:00     1        2.00        4.00\n");
}

TEST(TextDataWriter, BufferFlushesStayWithinItsBound) {
    TempDir dir;
    auto f = tempExample(dir.file("run.emt"), fileFmtEnum::EMT);
    f->writeHeader();
    const int64_t header = sizeOf(f->fileName);
    std::string want = fileText(f->fileName);
    int64_t lastSize = header, flushes = 0;
    for (int i = 0; i < 10000; ++i) {
        std::string line = std::to_string(i) + ":";
        // Pads each line to 99 characters, 100 with its line end, so the expected size after i + 1
        // lines is a simple product. The number in front keeps the lines distinct.
        line.resize(99, char('a' + i % 26));
        line += '\n';
        f->writer->bufferTextLine(line);
        want += line;
        ASSERT_LT(f->writer->textBufferUsed(), 10240);
        const int64_t size = sizeOf(f->fileName);
        // Each byte is either on disk or still in the buffer, after every single line.
        ASSERT_EQ(size - header + f->writer->textBufferUsed(), int64_t(i + 1) * 100);
        ASSERT_LE(size - lastSize, 10239);
        flushes += size != lastSize;
        lastSize = size;
    }
    // At most 10239 bytes leave per flush and at most that many are pending, so 1000000 bytes need
    // at least 97 flushes.
    EXPECT_GT(flushes, 90);
    closeWriter(*f);
    EXPECT_EQ(f->writer->textBufferUsed(), 0);
    EXPECT_EQ(fileText(f->fileName), want);
}

TEST(TextDataWriter, LineLongerThanTheBufferArrivesWholeAndInOrder) {
    TempDir dir;
    auto f = tempExample(dir.file("run.emt"), fileFmtEnum::EMT);
    f->writeHeader();
    std::string want = fileText(f->fileName);
    // 10239 characters is the most the buffer may hold and 10240 the first length beyond it; the
    // 25001 character line exceeds it several times. The short lines between them show whether the
    // order is kept.
    const std::string lines[] = {
        "short\n", std::string(25000, 'x') + "\n", "after\n", std::string(10239, 'y'), std::string(10240, 'z'),
        "end\n"};
    for (const auto& l : lines) {
        f->writer->bufferTextLine(l);
        want += l;
        EXPECT_LT(f->writer->textBufferUsed(), 10240);
    }
    closeWriter(*f);
    EXPECT_EQ(fileText(f->fileName), want);

    // An EMT item of many values makes such a line.
    auto g = tempExample(dir.file("long.emt"), fileFmtEnum::EMT);
    g->writeHeader();
    // 5000 times "1.25" with a tab makes 25000 characters, so this one item passes the bound
    // through the normal write path.
    write(*g, std::vector<double>(5000, 1.25));
    closeWriter(*g);
    const std::string text = fileText(g->fileName);
    EXPECT_EQ(
        text.substr(text.find("t=00000")), "t=00000,i=00\t" + [] {
            std::string s;
            for (int i = 0; i < 5000; ++i) s += "1.25\t";
            return s;
        }() + "\n");
}

TEST(TextDataWriter, FailedFlushIsReportedWithTheFileName) {
    TempDir dir;
    fs::create_directories(dir.path / "sub");
    auto f = tempExample(dir.file("sub/run.emt"), fileFmtEnum::EMT);
    f->writeHeader();
    write(*f, {1});
    // The short line is still in the buffer, so the missing folder is noticed only when closing
    // flushes it.
    fs::remove_all(dir.path / "sub");
    // Searching backwards from position 0 finds the text only at the very start, so the message
    // must begin with it; the system's reason may follow.
    EXPECT_EQ(messageOf([&] { closeWriter(*f); }).rfind("Could not create file '" + f->fileName + "'", 0), 0u);
    EXPECT_GT(f->writer->textBufferUsed(), 0);  // still pending, not dropped
}

TEST(DataWriter, FormatsWithoutWriter) {
    // A text format that can be read but not appended to. The error must come from the call
    // itself, without a header having been written.
    auto f = tempExample("", fileFmtEnum::TEXT0D);
    EXPECT_EQ(messageOf([&] { write(*f, {1}); }), "nxResultFile::readItemData undefined format.");
}
