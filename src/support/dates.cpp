/*
 * Converts between date texts and seconds since 1970-01-01 00:00:00, with no time zone applied.
 * date2sec checks the shape of the text, splits it into a brokenTime and leaves the calendar
 * arithmetic to tm2sec; sec2date goes the other way through gmtime_r.
 */
#include "support/dates.h"

#include <cstdio>
#include <ctime>

#include "support/kest_exception.h"
#include "support/strings.h"

namespace nexolt {

namespace {

// Rounds towards minus infinity where C++ division truncates: -1 / 12 is 0, but floorDiv(-1, 12)
// is -1. tm2sec relies on this for negative months and for early years.
int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

constexpr int32_t cumulativeMonthDays[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool isLeapYear(int64_t y) { return (y % 4 == 0) && (y % 100 != 0 || y % 400 == 0); }

}  // namespace

bool isIntString(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) return false;
    for (size_t k = i; k < text.size(); ++k) {
        const char c = text[k];
        if (c >= '0' && c <= '9') continue;
        if (c == '-' && k == i) continue;
        return false;
    }
    return true;
}

// Ten characters are enough for a date. Hour, minute and second are checked only once the text
// reaches 13, 16 and 19 characters.
bool isDateString(const std::string& text) {
    const size_t n = text.size();
    if (n < 10) return false;
    if (!isIntString(text.substr(0, 4)) || !isIntString(text.substr(5, 2)) || !isIntString(text.substr(8, 2)))
        return false;
    if (n >= 13) {
        if (text[10] != ' ' || !isIntString(text.substr(11, 2))) return false;
    } else {
        return true;
    }
    if (n >= 16) {
        if (text[13] != ':' || !isIntString(text.substr(14, 2))) return false;
    }
    if (n >= 19) {
        if (text[16] != ':' || !isIntString(text.substr(17, 2))) return false;
    }
    return true;
}

int64_t date2sec(const std::string& text) {
    // The shape check ignores the separators at 4 and 7, but the scan below needs '-'.
    if (!isDateString(text) || text[4] != '-' || text[7] != '-')
        throw KestException("Invalid date: " + text, errorKind::outOfRange);
    // Fields the text lacks keep their zeros, so a bare date means midnight.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    double second = 0.0;
    std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%lf", &year, &month, &day, &hour, &minute, &second);
    brokenTime t;
    t.year = year - 1900;
    t.mon = month - 1;
    t.mday = day;
    t.hour = hour;
    t.min = minute;
    t.sec = static_cast<int32_t>(second);
    return tm2sec(t);
}

int64_t tm2sec(const brokenTime& t) {
    // Months outside 0..11 carry into the year, backwards as well as forwards.
    const int64_t year = int64_t(t.year) + 1900 + floorDiv(t.mon, 12);
    // Lies in 0..11 and so can index cumulativeMonthDays: t.mon = -1 becomes month 11 of the year
    // before.
    const int64_t month = t.mon - 12 * floorDiv(t.mon, 12);
    // Days from 1970 to 1 January of year, leap days included. For 1 March 2000 this is 10950 + 7
    // - 0 + 0; the steps below add 59 and the leap day, giving 11017.
    int64_t days =
        365 * (year - 1970) + floorDiv(year - 1969, 4) - floorDiv(year - 1901, 100) + floorDiv(year - 1601, 400);
    days += cumulativeMonthDays[month];
    if (isLeapYear(year) && month >= 2) days += 1;
    days += t.mday - 1;
    return ((days * 24 + t.hour) * 60 + t.min) * 60 + t.sec;
}

std::string sec2date(int64_t seconds) {
    const std::time_t value = static_cast<std::time_t>(seconds);
    std::tm t{};
    // gmtime_r returns null when the year does not fit in an int.
    if (!gmtime_r(&value, &t))
        throw KestException("The time " + std::to_string(seconds) + " s lies beyond the dates that can be written.",
                            errorKind::outOfRange);
    return std::to_string(int64_t(t.tm_year) + 1900) + "-" + num2str(int32_t(t.tm_mon + 1), -1, 2) + "-" +
           num2str(int32_t(t.tm_mday), -1, 2) + " " + num2str(int32_t(t.tm_hour), -1, 2) + ":" +
           num2str(int32_t(t.tm_min), -1, 2) + ":" + num2str(int32_t(t.tm_sec), -1, 2);
}

}  // namespace nexolt
