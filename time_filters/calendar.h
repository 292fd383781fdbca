// The breakdown of the server's clock into calendar fields.
//
// `server_time` is the host's unsigned 32-bit count of seconds since
// 1970-01-01 00:00:00 of the trading server's clock. It is widened without sign
// extension and broken down as if it were UTC, with no time-zone adjustment.
// Every value breaks down: the last, 4294967295, is 2106-02-07 06:28:15.
//
// <chrono>'s civil arithmetic is pure integer arithmetic: no locks, no tables,
// no time-zone database, unlike the C runtime's gmtime family (which stops in
// 2038 in its 32-bit Windows form and takes a process-wide lock elsewhere).
#pragma once

#include <chrono>
#include <cstdint>

namespace orvanta::time_filters {

using month_t = std::int32_t;    // [1, 12]
using day_t = std::int32_t;      // [1, 31]
using weekday_t = std::int32_t;  // [0, 6], 0 is Sunday
using hour_t = std::int32_t;     // [0, 23]
using minute_t = std::int32_t;   // [0, 59]

// Signed 32-bit fields, so that the callers' signed 32-bit arguments compare
// with them directly, whatever their range.
struct CalendarFields {
    month_t month;
    day_t day;
    weekday_t weekday;
    hour_t hour;
    minute_t minute;

    friend constexpr bool operator==(const CalendarFields&, const CalendarFields&) = default;
};

[[nodiscard]] constexpr CalendarFields break_down(std::uint32_t server_time) noexcept {
    using namespace std::chrono;
    // The count is never negative, so unsigned division is already the floor
    // that floor<days> would take, without its correction for negatives.
    const std::uint32_t day_count = server_time / 86400U;      // [0, 49710]
    const std::uint32_t second_of_day = server_time % 86400U;  // [0, 86399]
    const sys_days day{days{static_cast<days::rep>(day_count)}};
    const year_month_day date{day};
    return {
        static_cast<month_t>(static_cast<unsigned>(date.month())),
        static_cast<day_t>(static_cast<unsigned>(date.day())),
        static_cast<weekday_t>(weekday{day}.c_encoding()),
        static_cast<hour_t>(second_of_day / 3600U),
        static_cast<minute_t>(second_of_day % 3600U / 60U),
    };
}

// 1970-01-01 was a Thursday; the range ends on a Sunday in 2106.
static_assert(break_down(0) == CalendarFields{1, 1, 4, 0, 0});
static_assert(break_down(4294967295U) == CalendarFields{2, 7, 0, 6, 28});

}  // namespace orvanta::time_filters
