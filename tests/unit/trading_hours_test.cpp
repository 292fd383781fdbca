// can_open: the day bounds and the hour windows.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>

#include "civil_time.h"
#include "orvanta.h"
#include "time_filters/trading_hours.h"

namespace {

using orvanta::test_support::utc;
using orvanta::time_filters::decide_can_open;
using orvanta::time_filters::HoursArguments;
using orvanta::time_filters::HoursTest;
using orvanta::time_filters::window_admits;

// The start and end go unchanged to the window under test. The second reaches only the export,
// inside its moment; window_admits takes no seconds, so 16:54:59 and 16:55:00 differ through the
// minute alone.
struct WindowCase {
    std::int32_t start;
    std::int32_t end;
    int hour, minute, second;
    bool admitted;
    const char* why;
};

// Spreads the structure over the export's flat parameter list. The day bounds and the windows'
// members are all 32-bit integers, so two arguments in the wrong order would still compile; the
// order here has to follow the export's.
std::int32_t export_can_open(const HoursArguments& a) {
    return can_open(a.server_time, a.day_after, a.day_before, a.use_hours, a.windows[0].use, a.windows[0].start,
                    a.windows[0].end, a.windows[1].use, a.windows[1].start, a.windows[1].end, a.windows[2].use,
                    a.windows[2].start, a.windows[2].end);
}

// Each row is checked through window_admits and through the export, with
// the window in each of the three positions.
TEST(CanOpen, WindowEdges) {
    // For 22 to 3 the start is not below the end, so the start test is skipped: hour 0 passes,
    // while hour 22 fails because 22 >= 3. For 3 to 25 the last five minutes belong to hour 24,
    // which no clock reading has, so 23:59 is admitted. With the most negative hours the end-hour
    // test answers before end - 1 is computed, which would overflow.
    const WindowCase rows[] = {
        {8, 17, 8, 0, 0, true, "opens at the start hour"},
        {8, 17, 7, 59, 59, false, "not before it"},
        {8, 17, 16, 54, 59, true, "last admitted second, hh:54:59"},
        {8, 17, 16, 55, 0, false, "five minutes before the end, hh:55:00"},
        {8, 17, 17, 0, 0, false, "the end hour"},
        {20, 24, 20, 0, 0, true, "to midnight"},
        {20, 24, 23, 54, 59, true, "to midnight, last second"},
        {20, 24, 23, 55, 0, false, "to midnight, the last five minutes"},
        {22, 3, 0, 0, 0, true, "start after end: from midnight"},
        {22, 3, 2, 54, 59, true, "start after end: last second"},
        {22, 3, 22, 0, 0, false, "start after end: the start hour is not admitted"},
        {5, 5, 4, 54, 59, true, "start equal to end: from midnight"},
        {5, 5, 5, 0, 0, false, "start equal to end: the end hour"},
        {3, 25, 23, 59, 59, true, "end 25: the five-minute rule falls on hour 24"},
        {3, 25, 2, 59, 59, false, "end 25: still opens at 3"},
        {0, -1, 0, 0, 0, false, "negative end admits nothing"},
        {-5, 5, 0, 0, 0, true, "negative start with end 5"},
        {-5, 5, 4, 55, 0, false, "negative start with end 5, last five minutes"},
        // End 0 is midnight.
        {22, 0, 22, 0, 0, true, "22 to 0 opens at 22"},
        {22, 0, 23, 54, 59, true, "22 to 0 runs to 23:54:59"},
        {22, 0, 23, 55, 0, false, "22 to 0, the last five minutes"},
        {22, 0, 21, 59, 59, false, "22 to 0 is closed before 22"},
        {24, 0, 0, 0, 0, true, "24 to 0: the whole day from midnight"},
        {30, 0, 23, 54, 59, true, "30 to 0: the whole day to 23:54:59"},
        {0, 0, 12, 0, 0, true, "0 to 0: the whole day"},
        {0, 0, 23, 55, 0, false, "0 to 0, the last five minutes"},
        {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min(), 0, 0, 0, false,
         "the most negative hours"},
        {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), 23, 59, 59, true,
         "the largest hours"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(window_admits(row.start, row.end, row.hour, row.minute), row.admitted) << row.why;
        // Any day strictly between 0 and 32 would do: the day tests pass and the window alone
        // decides the export's answer.
        const std::uint32_t moment = utc(2012, 10, 15, row.hour, row.minute, row.second);
        for (std::size_t position = 0; position < 3; ++position) {
            // Built afresh for each position, with the empty braces setting the other windows'
            // switches to 0. A window left over from the previous position could otherwise admit
            // the time in place of the one being tried.
            HoursArguments in{moment, 0, 32, 1, {}};
            in.windows[position] = {1, row.start, row.end};
            EXPECT_EQ(export_can_open(in), row.admitted ? 1 : 0) << row.why << ", window " << position + 1;
        }
    }
}

// Two refusals look the same in the yes or no answer, so decided_by also pins which test gave it.
struct DayCase {
    const char* why;
    HoursArguments in;
    bool open;
    HoursTest decided_by;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of DayCase.
// Without it a failing case would be shown as the raw bytes of the structure.
void PrintTo(const DayCase& c, std::ostream* os) { *os << c.why; }

// Needs no set-up of its own; it ties the parameter type to the suite name that TEST_P and the
// instantiation below share.
class CanOpenDecision : public testing::TestWithParam<DayCase> {};

// Checks the decision with its reason first, then the export, which returns only 1 or 0, so the
// two paths must agree on every case.
TEST_P(CanOpenDecision, Answers) {
    const auto& c = GetParam();
    const auto decision = decide_can_open(c.in);
    EXPECT_EQ(decision.yes, c.open);
    EXPECT_EQ(decision.decided_by, c.decided_by);
    EXPECT_EQ(export_can_open(c.in), c.open ? 1 : 0);
}

// Noon serves the cases with use_hours 0, where the time of day is not looked at.
constexpr std::uint32_t day(unsigned d, int hour = 12, int minute = 0) { return utc(2012, 10, d, hour, minute); }
using Windows = std::array<orvanta::time_filters::HourWindow, 3>;
// The third window spans the whole day but is switched off, so it must not rescue a time the
// others refuse. At 12:30, window 1 fails as 12 >= 12, window 2 as 12 < 14, and window 3 is
// skipped.
constexpr Windows morning_and_afternoon{{{1, 9, 12}, {1, 14, 18}, {0, 0, 24}}};
// The hours would admit 10:00 if the switches were ignored, so a refusal with use_hours on comes
// from the switches.
constexpr Windows none_taking_part{{{0, 0, 24}, {0, 0, 24}, {0, 0, 24}}};

// The upper day bound is tested first: with bounds 10 and 11, day 11 fails 11 < 11 and day_before
// is reported. The switches -1 and 7 show that any non-zero value counts as on. In the last two
// cases bounds 6 and 8 leave only day 7; at 06:28 the window 6 to 7 is in its final hour, but
// minute 28 is below 55, so it admits.
INSTANTIATE_TEST_SUITE_P(
    Days, CanOpenDecision,
    testing::Values(
        DayCase{"days 0 to 32 let every day through",
                {day(1), 0, 32, 0, none_taking_part},
                true,
                HoursTest::every_test_held},
        DayCase{"day 31 with bounds 0 and 32", {day(31), 0, 32, 0, none_taking_part}, true, HoursTest::every_test_held},
        DayCase{"day 11 between 10 and 20", {day(11), 10, 20, 0, none_taking_part}, true, HoursTest::every_test_held},
        DayCase{"day 19 between 10 and 20", {day(19), 10, 20, 0, none_taking_part}, true, HoursTest::every_test_held},
        DayCase{"day 10 is not after 10", {day(10), 10, 20, 0, none_taking_part}, false, HoursTest::day_after},
        DayCase{"day 20 is not before 20", {day(20), 10, 20, 0, none_taking_part}, false, HoursTest::day_before},
        DayCase{"bounds 10 and 11 let no day through",
                {day(11), 10, 11, 0, none_taking_part},
                false,
                HoursTest::day_before},
        DayCase{"use_hours 0 ignores the windows",
                {day(15, 3), 0, 32, 0, morning_and_afternoon},
                true,
                HoursTest::every_test_held},
        DayCase{"use_hours on, no window taking part",
                {day(15, 10), 0, 32, 1, none_taking_part},
                false,
                HoursTest::time_in_a_window},
        DayCase{"12:30 between the windows",
                {day(15, 12, 30), 0, 32, 1, morning_and_afternoon},
                false,
                HoursTest::time_in_a_window},
        DayCase{"10:00 in window 1", {day(15, 10), 0, 32, 1, morning_and_afternoon}, true, HoursTest::every_test_held},
        DayCase{"14:00 in window 2", {day(15, 14), 0, 32, -1, morning_and_afternoon}, true, HoursTest::every_test_held},
        DayCase{"14:00 with window 2 not taking part",
                {day(15, 14), 0, 32, 1, {{{1, 9, 12}, {0, 14, 18}, {0, 0, 24}}}},
                false,
                HoursTest::time_in_a_window},
        DayCase{"window 3 alone",
                {day(15, 20), 0, 32, 1, {{{0, 0, 24}, {1, 14, 18}, {7, 19, 21}}}},
                true,
                HoursTest::every_test_held},
        DayCase{"the first admitting window decides",
                {day(15, 10), 0, 32, 1, {{{1, 14, 18}, {1, 0, 24}, {1, 0, 24}}}},
                true,
                HoursTest::every_test_held},
        DayCase{"the last second of the range is day 7, 06:28",
                {4294967295U, 6, 8, 1, {{{1, 6, 7}, {0, 0, 0}, {0, 0, 0}}}},
                true,
                HoursTest::every_test_held},
        DayCase{"day 7, 06:28 is not in 7 to 8",
                {4294967295U, 6, 8, 1, {{{1, 7, 8}, {0, 0, 0}, {0, 0, 0}}}},
                false,
                HoursTest::time_in_a_window}));

}  // namespace
