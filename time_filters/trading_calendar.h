// The trading calendar filter: may trading take place on this date?
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "core/argument_table.h"
#include "time_filters/calendar.h"

namespace orvanta::time_filters {

// The arguments of can_trade, in export-table order. The three doubles are
// accepted for the host's sake and read by no step.
struct CalendarArguments {
    std::uint32_t server_time;
    std::int32_t use_weekday_filter;  // host boolean
    std::int32_t blocked_weekday1;    // 0 Sunday .. 6 Saturday; anything else blocks nothing
    std::int32_t blocked_weekday2;
    std::int32_t use_month_start_filter;  // host boolean
    double lot_size;
    double traded_volume;
    double account_balance;
};

// can_trade's arguments: export name, member, kind, meaning.
inline constexpr auto calendar_argument_table = [] {
    using A = CalendarArguments;
    using enum core::ArgumentKind;
    using core::Argument;
    return std::tuple{
        Argument<&A::server_time, server_time>{"server_time",
                                               "the trading server's clock, read as UTC; only its date matters"},
        Argument<&A::use_weekday_filter, host_boolean>{"use_weekday_filter",
                                                       "non-zero closes blocked_weekday1 and blocked_weekday2"},
        Argument<&A::blocked_weekday1, int32>{
            "blocked_weekday1",
            "a weekday closed under use_weekday_filter, 0 Sunday to 6 Saturday (others close none)"},
        Argument<&A::blocked_weekday2, int32>{
            "blocked_weekday2", "a second weekday closed under use_weekday_filter, 0 Sunday to 6 Saturday"},
        Argument<&A::use_month_start_filter, host_boolean>{
            "use_month_start_filter", "non-zero closes Mondays, Thursdays and Fridays from the 1st to the 6th"},
        Argument<&A::lot_size, float64>{"lot_size", "accepted for the host's sake; no effect"},
        Argument<&A::traded_volume, float64>{"traded_volume", "accepted for the host's sake; no effect"},
        Argument<&A::account_balance, float64>{"account_balance", "accepted for the host's sake; no effect"},
    };
}();

// The tests in order, the first that closes the day ends the call; then the
// one value for a day that every test let through.
enum class CalendarTest : std::uint8_t {
    december_from_15th,
    january_to_15th,
    blocked_weekday1,
    blocked_weekday2,
    early_month_weekday,
    every_test_held,  // trading is allowed
};

// The tests' names, as explanations and array results report them.
[[nodiscard]] constexpr std::string_view test_name(CalendarTest test) noexcept {
    switch (test) {
        case CalendarTest::december_from_15th: return "december_from_15th";
        case CalendarTest::january_to_15th: return "january_to_15th";
        case CalendarTest::blocked_weekday1: return "blocked_weekday1";
        case CalendarTest::blocked_weekday2: return "blocked_weekday2";
        case CalendarTest::early_month_weekday: return "early_month_weekday";
        case CalendarTest::every_test_held: return "every_test_held";
    }
    return "?";
}

// `date` holds the operands every test compares: the month, the day of the
// month and the weekday.
struct CalendarDecision {
    CalendarTest decided_by;
    bool yes;  // trading may take place: the export's 1
    CalendarFields date;
};

// can_trade: the turn of the year, 15 December to 15 January inclusive, is
// always closed; on switches, two weekdays of the caller's choosing, and the
// Mondays, Thursdays and Fridays among the first six days of every month.
[[nodiscard]] constexpr CalendarDecision decide_can_trade(const CalendarArguments& in) noexcept {
    const CalendarFields date = break_down(in.server_time);
    const auto closed = [&date](CalendarTest test) { return CalendarDecision{test, false, date}; };
    if (date.month == 12 && date.day >= 15) return closed(CalendarTest::december_from_15th);
    if (date.month == 1 && date.day <= 15) return closed(CalendarTest::january_to_15th);
    if (in.use_weekday_filter != 0) {
        if (date.weekday == in.blocked_weekday1) return closed(CalendarTest::blocked_weekday1);
        if (date.weekday == in.blocked_weekday2) return closed(CalendarTest::blocked_weekday2);
    }
    constexpr weekday_t monday = 1, thursday = 4, friday = 5;
    if (in.use_month_start_filter != 0 && date.day < 7 &&
        (date.weekday == monday || date.weekday == thursday || date.weekday == friday))
        return closed(CalendarTest::early_month_weekday);
    return {CalendarTest::every_test_held, true, date};
}

}  // namespace orvanta::time_filters
