// The trading hours filter: may a position be opened at this moment?
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "core/argument_table.h"
#include "time_filters/calendar.h"

namespace orvanta::time_filters {

// One hour window: whether it takes part, and its start and end hours, used
// as they come (out-of-range hours simply take part in the comparisons).
struct HourWindow {
    std::int32_t use;  // host boolean
    std::int32_t start;
    std::int32_t end;
};

// The arguments of can_open, in export-table order.
struct HoursArguments {
    std::uint32_t server_time;
    std::int32_t day_after;   // the day of month must be greater than this
    std::int32_t day_before;  // and less than this
    std::int32_t use_hours;   // host boolean
    std::array<HourWindow, 3> windows;
};

// can_open's arguments: export name, member, kind, meaning. Each window's
// three are members of its element of `windows`.
inline constexpr auto hours_argument_table = [] {
    using A = HoursArguments;
    using W = HourWindow;
    using enum core::ArgumentKind;
    using core::Argument;
    constexpr auto windows = &A::windows;
    return std::tuple{
        Argument<&A::server_time, server_time>{
            "server_time", "the trading server's clock, read as UTC; its day of month, hour and minute matter"},
        Argument<&A::day_after, int32>{"day_after", "the day of the month must be greater than this"},
        Argument<&A::day_before, int32>{"day_before", "the day of the month must be less than this"},
        Argument<&A::use_hours, host_boolean>{
            "use_hours", "0 lets any time of an allowed day through, without looking at the windows"},
        Argument<&W::use, host_boolean, windows, 0>{"use_window1", "non-zero lets window 1 take part"},
        Argument<&W::start, int32, windows, 0>{
            "window1_start", "the hour window 1 opens, 0 to 23; when not before its end hour, it opens at midnight"},
        Argument<&W::end, int32, windows, 0>{
            "window1_end", "the hour window 1 closes, 0 meaning midnight; it admits up to five minutes before"},
        Argument<&W::use, host_boolean, windows, 1>{"use_window2", "non-zero lets window 2 take part"},
        Argument<&W::start, int32, windows, 1>{
            "window2_start", "the hour window 2 opens, 0 to 23; when not before its end hour, it opens at midnight"},
        Argument<&W::end, int32, windows, 1>{
            "window2_end", "the hour window 2 closes, 0 meaning midnight; it admits up to five minutes before"},
        Argument<&W::use, host_boolean, windows, 2>{"use_window3", "non-zero lets window 3 take part"},
        Argument<&W::start, int32, windows, 2>{
            "window3_start", "the hour window 3 opens, 0 to 23; when not before its end hour, it opens at midnight"},
        Argument<&W::end, int32, windows, 2>{
            "window3_end", "the hour window 3 closes, 0 meaning midnight; it admits up to five minutes before"},
    };
}();

// The tests in order, then the one value for a moment that every test let
// through: with use_hours 0 (the windows not looked at), or admitted by the
// window whose verdict is `admitted`.
enum class HoursTest : std::uint8_t {
    day_before,        // the day is not before `day_before`
    day_after,         // the day is not after `day_after`
    time_in_a_window,  // no window that takes part admitted the time
    every_test_held,
};

// The tests' names, as explanations and array results report them.
[[nodiscard]] constexpr std::string_view test_name(HoursTest test) noexcept {
    switch (test) {
        case HoursTest::day_before: return "day_before";
        case HoursTest::day_after: return "day_after";
        case HoursTest::time_in_a_window: return "time_in_a_window";
        case HoursTest::every_test_held: return "every_test_held";
    }
    return "?";
}

// What one window made of the time, in the order window_admits looks.
enum class WindowVerdict : std::uint8_t {
    not_looked_at,      // an earlier step or window answered first
    not_taking_part,    // its use_window switch is 0
    before_start,       // the hour is before the start hour
    not_before_end,     // the hour is the end hour or later
    last_five_minutes,  // hh:55 or later in the hour before the end hour
    admitted,
};

// `moment` holds the operands: the day of the month, the hour and the minute;
// `windows` what each window made of them.
struct HoursDecision {
    HoursTest decided_by;
    bool yes;  // a position may be opened: the export's 1
    std::array<WindowVerdict, 3> windows;
    CalendarFields moment;
};

// Whether a window admits hour:minute. It runs from the start of its start
// hour to five minutes before its end hour; when the start is not before the
// end, it begins at midnight instead.
//
// An end hour of 0 is midnight and reads as 24 in every step: a window from
// 22 to 0 admits 22:00:00 to 23:54:59, and one from 24 (or later) to 0 admits
// 00:00:00 to 23:54:59. Taken literally, no hour is below 0 and the window
// would silently admit nothing.
[[nodiscard]] constexpr WindowVerdict window_verdict(std::int32_t start, std::int32_t end, hour_t hour,
                                                     minute_t minute) noexcept {
    constexpr std::int32_t midnight = 24;
    if (end == 0) end = midnight;
    if (start < end && hour < start) return WindowVerdict::before_start;
    if (hour >= end) return WindowVerdict::not_before_end;
    // Here end > hour >= 0, so end - 1 cannot overflow.
    if (hour == end - 1 && minute >= 55) return WindowVerdict::last_five_minutes;
    return WindowVerdict::admitted;
}

[[nodiscard]] constexpr bool window_admits(std::int32_t start, std::int32_t end, hour_t hour,
                                           minute_t minute) noexcept {
    return window_verdict(start, end, hour, minute) == WindowVerdict::admitted;
}

// can_open: the day of month lies strictly between `day_after` and
// `day_before`; then, with `use_hours` on, windows 1 to 3 are looked at in
// order and the first that takes part and admits the time opens.
[[nodiscard]] constexpr HoursDecision decide_can_open(const HoursArguments& in) noexcept {
    HoursDecision decision{HoursTest::time_in_a_window, false, {}, break_down(in.server_time)};
    const CalendarFields& now = decision.moment;
    const auto answer = [&decision](HoursTest test, bool yes) {
        decision.decided_by = test;
        decision.yes = yes;
        return decision;
    };
    if (now.day >= in.day_before) return answer(HoursTest::day_before, false);
    if (now.day <= in.day_after) return answer(HoursTest::day_after, false);
    if (in.use_hours == 0) return answer(HoursTest::every_test_held, true);
    for (std::size_t i = 0; i < in.windows.size(); ++i) {
        const HourWindow& window = in.windows[i];
        if (window.use == 0) {
            decision.windows[i] = WindowVerdict::not_taking_part;
            continue;
        }
        decision.windows[i] = window_verdict(window.start, window.end, now.hour, now.minute);
        if (decision.windows[i] == WindowVerdict::admitted) return answer(HoursTest::every_test_held, true);
    }
    return answer(HoursTest::time_in_a_window, false);
}

}  // namespace orvanta::time_filters
