/*
 * Checks the date functions against fixed second counts and exact error messages, covering
 * accepted and rejected texts, shape checks and both directions of conversion.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "support/dates.h"
#include "support/kest_exception.h"

using namespace nexolt;

TEST(Dates, Date2secAcceptedForms) {
    // Each added part shows in the number: 12 hours add 43200 to 1338508800, 30 minutes add 1800
    // and 15 seconds add 15, while the fraction ".9" is dropped.
    const std::pair<const char*, int64_t> cases[] = {
        {"2012-06-01", 1338508800},       {"2012-06-01 12", 1338552000},
        {"2012-06-01 12:30", 1338553800}, {"2012-06-01 12:30:15.9", 1338553815},
        {"2012-06-01X", 1338508800},      {"1970-01-01 00:00:00", 0},
        {"2012-13-01", 1356998400},  // month 13 carries into the next year
        {"2012-00-01", 1322697600},  // month 0 carries back to December 2011
        {"2012-04-31", 1335830400},  // day 31 of April runs into May
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(date2sec(text), expected) << text;
}

TEST(Dates, Date2secRejections) {
    for (const char* text :
         {"2012-06-1", "12-06-2012", "2012-06-01T12:00", "2012-06-01 1a", "2012/06/01", "2012x06-01", ""}) {
        try {
            date2sec(text);
            // A non-fatal failure, so the remaining texts are still tried.
            ADD_FAILURE() << "accepted " << text;
        } catch (const KestException& e) {
            EXPECT_EQ(e.message, std::string("Invalid date: ") + text);
        }
    }
}

TEST(Dates, ShapeAndIntChecks) {
    EXPECT_TRUE(isIntString("-012"));
    EXPECT_TRUE(isIntString(" 6"));
    EXPECT_FALSE(isIntString("  "));
    EXPECT_FALSE(isIntString("1-"));
    // The shape check accepts a sign or a blank where a digit would stand.
    EXPECT_TRUE(isDateString("-012-06-01"));
    EXPECT_TRUE(isDateString("2012- 6-01"));
}

TEST(Dates, Tm2secAndSec2date) {
    EXPECT_EQ(tm2sec({0, 0, 0, 1, 0, 70}), 0);
    EXPECT_EQ(tm2sec({0, 0, 0, 1, 2, 100}), 951868800);
    // March 1 of 1900 and 2000 test the century rule: 2000 has a February 29, 1900 has none. The
    // value lies 59 days after the start of 1900.
    EXPECT_EQ(tm2sec({0, 0, 0, 1, 2, 0}), -2203891200);
    EXPECT_EQ(sec2date(0), "1970-01-01 00:00:00");
    // One second before the March 1 value above, which must fall on the leap day.
    EXPECT_EQ(sec2date(951868799), "2000-02-29 23:59:59");
    EXPECT_EQ(sec2date(1338508800), "2012-06-01 00:00:00");
    EXPECT_EQ(sec2date(1338508800 + 1800), "2012-06-01 00:30:00");
    EXPECT_EQ(sec2date(-2203891200), "1900-03-01 00:00:00");
    // Years beyond what the calendar record holds are an error, not a garbled date.
    for (int64_t t : {INT64_MAX, INT64_MIN, int64_t(1e17)}) {
        // Even 1e17 seconds is over three billion years, more than a 32-bit year can hold.
        try {
            sec2date(t);
            ADD_FAILURE() << t;
        } catch (const KestException& e) {
            EXPECT_EQ(e.kind, errorKind::outOfRange);
            EXPECT_EQ(e.message, "The time " + std::to_string(t) + " s lies beyond the dates that can be written.");
        }
    }
}
