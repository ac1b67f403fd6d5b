/*
 * Writes small text files, opens them and compares the item names and lengths taken from the first
 * line. The extension selects the format in either case of letters, and the first field of the
 * line is dropped as the time column.
 */
#include <gtest/gtest.h>

#include "result/result_file.h"
#include "result/tests/binary_builder.h"

using namespace nexolt;
using namespace nexolt::testing;

TEST(TextHeader, FirstLineGivesTheItemNames) {
    struct Case {
        const char* content;
        std::vector<std::string> items;
    };
    // Names are numbered Itm1, Itm2 and so on only if every field after the first is a number. One
    // that is not, such as 1.5x, nan or an empty field, keeps them all as text.
    const Case cases[] = {
        {"time\tsalt\ttemp\n1\t2\t3\n", {"salt", "temp"}},
        {"0\t1.5\t2.5\nx y z\n", {"Itm1", "Itm2"}},
        {"time,a,b", {"a", "b"}},
        {"date 12:00 1.5\n", {"12:00", "1.5"}},      // splits at the blank; '12:00' is no number
        {"x\t\t1.5\n", {"", "1.5"}},                 // an empty field is no number
        {"time\tsalt\ttemp\r\n", {"salt", "temp"}},  // one carriage return is dropped
        {"t 12 -0.5 1e-3 .5 +4\n", {"Itm1", "Itm2", "Itm3", "Itm4", "Itm5"}},
        {"t 1 1.5x\n", {"1", "1.5x"}},
        {"t 1 nan\n", {"1", "nan"}},
        {"t 2012-06-01\n", {"2012-06-01"}},
        {"onlyone\n", {}},
        {"", {}},
        {"\nsecond line\tis\tignored", {}},
    };
    tempDir dir;
    for (const Case& c : cases) {
        const nxResultFile f(dir.write("r.text0d", c.content));
        EXPECT_EQ(f.fileFmt, fileFmtEnum::TEXT0D);
        EXPECT_EQ(f.itemNameVec, c.items) << c.content;
        EXPECT_EQ(f.itemLengthVec, std::vector<int32_t>(c.items.size(), 1)) << c.content;
    }
}

TEST(TextHeader, Text1DItemsHaveOneValuePerLayerOfWhichThereAreNone) {
    tempDir dir;
    const nxResultFile f(dir.write("r.TEXT1D", "time,a,b\n"));
    EXPECT_EQ(f.fileFmt, fileFmtEnum::TEXT1D);
    EXPECT_EQ(f.itemNameVec, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(f.itemLengthVec, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(f.headerScalars.nTimesteps, 0);
    EXPECT_EQ(f.mesh3D().mesh.nElems, 0);
}

TEST(TextHeader, LongFirstLineIsReadWhole) {
    // Longer than any one read of the line, and without a line end.
    std::string line = "time";
    // About 189 000 bytes in one line, so names cut at the edge of a read would show in the count
    // or the last name.
    for (int i = 0; i < 20000; ++i) line += "\titem" + std::to_string(i);
    tempDir dir;
    const nxResultFile f(dir.write("r.text0d", line));
    ASSERT_EQ(f.itemNameVec.size(), 20000u);
    EXPECT_EQ(f.itemNameVec.back(), "item19999");
}
