// Test-side civil time, written independently of <chrono>: builds the
// server_time of a date so that tables read as dates.
#pragma once

#include <cstdint>

namespace orvanta::test_support {

// Days since 1970-01-01 of a proleptic Gregorian date (the well-known
// era-based form; eras are 400 years, 146097 days).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);                   // [0, 399]
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::uint32_t utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0) {
    return static_cast<std::uint32_t>(days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second);
}

static_assert(utc(1970, 1, 1) == 0);
static_assert(utc(2012, 10, 1, 10) == 1349085600U);
static_assert(utc(2106, 2, 7, 6, 28, 15) == 4294967295U);

}  // namespace orvanta::test_support
