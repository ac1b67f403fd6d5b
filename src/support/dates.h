#pragma once
// Time values are signed 64-bit seconds since 1970-01-01 00:00:00 UTC, no leap seconds.
#include <cstdint>
#include <string>

namespace nexolt {

// Broken-down time as the C library's calendar record uses it.
struct brokenTime {
    int32_t sec = 0;
    int32_t min = 0;
    int32_t hour = 0;
    int32_t mday = 1;   // 1-based
    int32_t mon = 0;    // 0-based
    int32_t year = 70;  // years since 1900
};

bool isIntString(const std::string& text);
bool isDateString(const std::string& text);

// 'YYYY-MM-DD[ hh[:mm[:ss]]]' read as UTC; throws "Invalid date: " + text.
int64_t date2sec(const std::string& text);

int64_t tm2sec(const brokenTime& t);

// 'YYYY-MM-DD hh:mm:ss' of a time value, read as UTC.
std::string sec2date(int64_t seconds);

}  // namespace nexolt
