// can_trade over the dates where its answer turns.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "civil_time.h"
#include "orvanta.h"
#include "time_filters/trading_calendar.h"

namespace {

using orvanta::test_support::utc;
using orvanta::time_filters::CalendarArguments;
using orvanta::time_filters::CalendarTest;
using orvanta::time_filters::decide_can_trade;

// Compares unequal to everything, itself included, so a calculation or comparison that used one of
// the three doubles could change the answer.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// decided_by names the test that settled the answer, so a case fails when the right answer comes
// from the wrong rule.
struct CalendarCase {
    const char* why;
    CalendarArguments in;
    bool trade;
    CalendarTest decided_by;
};

// GoogleTest finds this through the argument's namespace, so it must stay beside CalendarCase.
// Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const CalendarCase& c, std::ostream* os) { *os << c.why; }

class CanTrade : public testing::TestWithParam<CalendarCase> {};

TEST_P(CanTrade, Answers) {
    const auto& c = GetParam();
    // The same arguments go through the internal function, which also gives the reason, and
    // through the export, which gives just 1 or 0. A mix-up in the export's eight parameters would
    // show as a difference between the two.
    const auto decision = decide_can_trade(c.in);
    EXPECT_EQ(decision.yes, c.trade);
    EXPECT_EQ(decision.decided_by, c.decided_by);
    EXPECT_EQ(can_trade(c.in.server_time, c.in.use_weekday_filter, c.in.blocked_weekday1, c.in.blocked_weekday2,
                        c.in.use_month_start_filter, c.in.lot_size, c.in.traded_volume, c.in.account_balance),
              c.trade ? 1 : 0);
}

// Shorthands: the filters off, the weekday filter on, the month-start filter on.
CalendarArguments plain(std::uint32_t t) { return {t, 0, 6, 0, 0, 1, 1, 1}; }
// The weekdays are passed on unchecked, so a case can hand over values such as 7, 9 or -1 that
// match no day.
CalendarArguments weekdays(std::uint32_t t, std::int32_t first, std::int32_t second) {
    return {t, 1, first, second, 0, 1, 1, 1};
}
// The weekday filter is off, so outside the turn of the year a refusal can come only from the
// month-start rule.
CalendarArguments month_start(std::uint32_t t) { return {t, 0, 6, 0, 1, 1, 1, 1}; }

// Cases where two rules apply fix their order. Monday 2012-10-01 with both filters on is decided
// by the weekday, and a weekday blocked twice by the first of the two. Weekdays follow from whole
// days since Thursday 1970-01-01: 2147483648 s is 24855 days, and (24855 + 4) % 7 = 2, Tuesday.
// Read as a negative number it would fall in 1901, on a Friday. The largest value, 4294967295,
// gives 49710 days and (49710 + 4) % 7 = 0, Sunday.
INSTANTIATE_TEST_SUITE_P(
    Dates, CanTrade,
    testing::Values(
        // The turn of the year, the 15th included at both ends, whatever the switches.
        CalendarCase{"14 December 23:59:59", plain(utc(2026, 12, 14, 23, 59, 59)), true, CalendarTest::every_test_held},
        CalendarCase{"15 December 00:00:00", plain(utc(2026, 12, 15)), false, CalendarTest::december_from_15th},
        CalendarCase{"31 December", plain(utc(2026, 12, 31, 12)), false, CalendarTest::december_from_15th},
        CalendarCase{"1 January", plain(utc(2027, 1, 1)), false, CalendarTest::january_to_15th},
        CalendarCase{"15 January 23:59:59", plain(utc(2027, 1, 15, 23, 59, 59)), false, CalendarTest::january_to_15th},
        CalendarCase{"16 January 00:00:00", plain(utc(2027, 1, 16)), true, CalendarTest::every_test_held},
        CalendarCase{"server_time 0 is 1 January", {0, 0, -1, -1, 0, 0, 0, 0}, false, CalendarTest::january_to_15th},
        // Blocked weekdays, Saturday 6 and Sunday 0.
        CalendarCase{"Saturday blocked", weekdays(utc(2012, 10, 6), 6, 0), false, CalendarTest::blocked_weekday1},
        CalendarCase{"Sunday blocked", weekdays(utc(2012, 10, 7), 6, 0), false, CalendarTest::blocked_weekday2},
        CalendarCase{"Friday passes", weekdays(utc(2012, 10, 12), 6, 0), true, CalendarTest::every_test_held},
        CalendarCase{"filter off: Saturday passes", plain(utc(2012, 10, 6)), true, CalendarTest::every_test_held},
        CalendarCase{"the same weekday twice", weekdays(utc(2012, 10, 3), 3, 3), false, CalendarTest::blocked_weekday1},
        CalendarCase{"7 is not Sunday", weekdays(utc(2012, 10, 7), 7, -1), true, CalendarTest::every_test_held},
        // Mondays, Thursdays and Fridays among days 1 to 6.
        CalendarCase{"Monday 2012-10-01", month_start(utc(2012, 10, 1, 10)), false, CalendarTest::early_month_weekday},
        CalendarCase{"Thursday 2012-04-05", month_start(utc(2012, 4, 5)), false, CalendarTest::early_month_weekday},
        CalendarCase{"Friday 2012-04-06", month_start(utc(2012, 4, 6, 23, 59, 59)), false,
                     CalendarTest::early_month_weekday},
        CalendarCase{"Tuesday 2012-10-02", month_start(utc(2012, 10, 2)), true, CalendarTest::every_test_held},
        CalendarCase{"Saturday 2012-10-06", month_start(utc(2012, 10, 6)), true, CalendarTest::every_test_held},
        CalendarCase{"Friday 2012-09-07: day 7 is outside", month_start(utc(2012, 9, 7)), true,
                     CalendarTest::every_test_held},
        CalendarCase{"Monday 2012-10-08", month_start(utc(2012, 10, 8)), true, CalendarTest::every_test_held},
        CalendarCase{"both filters: weekday first",
                     {utc(2012, 10, 1), 1, 1, 1, 1, 0, 0, 0},
                     false,
                     CalendarTest::blocked_weekday1},
        // 2147483648, which the host may hold as -2147483648: Tuesday 2038-01-19.
        CalendarCase{"2038-01-19, filters off", plain(2147483648U), true, CalendarTest::every_test_held},
        CalendarCase{"2038-01-19, Tuesday blocked", weekdays(2147483648U, 2, 9), false, CalendarTest::blocked_weekday1},
        CalendarCase{"the last second, Sunday 2106-02-07", weekdays(4294967295U, 0, 0), false,
                     CalendarTest::blocked_weekday1},
        // The three doubles change nothing.
        CalendarCase{"NaN and infinite doubles",
                     {utc(2012, 10, 2), 0, 0, 0, 1, nan, -std::numeric_limits<double>::infinity(), -0.0},
                     true,
                     CalendarTest::every_test_held}));

}  // namespace
