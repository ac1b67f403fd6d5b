/*
 * Pins the exact results of the number, splitting, case and padding helpers, the file queries and
 * the exception's fields. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/kest_exception.h"
#include "support/strings.h"

using namespace nexolt;
using strings = std::vector<std::string>;

TEST(Num2str, WidthPrecisionAndDefaults) {
    EXPECT_EQ(num2str(7, -1, 2), "07");
    EXPECT_EQ(num2str(123, -1, 2), "123");
    EXPECT_EQ(num2str(0), "0");
    // Zeros go in front of the finished text, sign included: "-5" has two characters, so width 3
    // adds one zero before the minus.
    EXPECT_EQ(num2str(-5, -1, 3), "0-5");
    EXPECT_EQ(num2str(0.1), "0.1");
    EXPECT_EQ(num2str(0.1, 3), "0.100");
    EXPECT_EQ(num2str(3600.0), "3600");
    EXPECT_EQ(num2str(1e6), "1e+06");
    EXPECT_EQ(num2str(0.5), "0.5");
}

TEST(SplitString, CharacterSetAndWholeDelimiter) {
    EXPECT_EQ(splitString("a\tb ,c", "\t ,;", true), (strings{"a", "b", "c"}));
    // The space and the comma each end a piece, so the nothing between them is kept as "" unless
    // the third argument drops empty pieces.
    EXPECT_EQ(splitString("a\tb ,c", "\t ,;"), (strings{"a", "b", "", "c"}));
    EXPECT_EQ(splitString("x;y;", ";"), (strings{"x", "y", ""}));
    EXPECT_EQ(splitString("a,,b", ","), (strings{"a", "", "b"}));
    EXPECT_EQ(splitString("", ";"), (strings{""}));
    EXPECT_EQ(splitString("", ";", true), strings{});
    EXPECT_EQ(splitString("abc", ""), (strings{"abc"}));
    // With the fourth argument true the two colons are one delimiter; as a character set each
    // colon would split and leave more empty pieces.
    EXPECT_EQ(splitString("a::b::", "::", false, true), (strings{"a", "b", ""}));
    EXPECT_EQ(splitString("a::b", "", false, true), (strings{"a::b"}));
}

TEST(Strings, UpperJoinPad) {
    EXPECT_EQ(toUpper("Utm32"), "UTM32");
    EXPECT_EQ(toUpper("\xe9z"), "\xe9Z");
    EXPECT_EQ(joinStrings({"a", "b"}, ","), "a,b");
    EXPECT_EQ(joinStrings({}, ","), "");
    EXPECT_EQ(padLeft("T", 12, ' '), std::string(11, ' ') + "T");
    EXPECT_EQ(padLeft("temperature_", 12, ' '), "temperature_");
    EXPECT_EQ(padLeft("longer than twelve", 12, ' '), "longer than twelve");
}

TEST(Files, ExtensionExistenceAndModTime) {
    EXPECT_EQ(fileExtension("result.emb"), "emb");
    EXPECT_EQ(fileExtension("noext"), "noext");
    EXPECT_EQ(fileExtension("a.b.EMT"), "EMT");
    // The last dot counts even when it is in a folder name, so the result can contain a slash.
    EXPECT_EQ(fileExtension("old.runs/data"), "runs/data");
    EXPECT_EQ(fileExtension("trailing."), "");
    EXPECT_FALSE(fileExists("/nonexistent/definitely/missing.emb"));
    EXPECT_EQ(fileModTime("/nonexistent/definitely/missing.emb"), 0);
    EXPECT_FALSE(fileExists("/tmp"));  // a directory counts as missing
}

TEST(KestExceptionTest, SuffixCarriesTheContactAddress) {
    const std::string suffix = errorSuffix();
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(suffix.rfind(" If this error message makes no sense to you, please contact ", 0), 0u);
    EXPECT_TRUE(suffix.ends_with(NEXOLT_CONTACT_ADDRESS));
    KestException e("x", errorKind::io, 13);
    KestException copy = e;
    EXPECT_EQ(copy.message, "x");
    EXPECT_EQ(copy.kind, errorKind::io);
    EXPECT_EQ(copy.errnum, 13);
    EXPECT_EQ(KestException("y").kind, errorKind::internal);
}
