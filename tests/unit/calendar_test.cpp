// The breakdown of server_time, walked over every day of the 32-bit range.
#include <gtest/gtest.h>

#include <cstdint>

#include "time_filters/calendar.h"

namespace {

using orvanta::time_filters::break_down;
using orvanta::time_filters::CalendarFields;

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Each day follows from the one before: the weekday advances by one, the day
// of month by one until the month's last day, then the month rolls over.
// Every second of the day keeps the date; hours and minutes follow the second
// of the day.
TEST(Calendar, EveryDayOfTheRangeFollowsFromTheDayBefore) {
    constexpr std::uint32_t last_day = 4294967295U / 86400;  // 49710, in 2106
    int year = 1970;
    CalendarFields expected{1, 1, 4, 0, 0};  // 1970-01-01 was a Thursday
    bool saw_2000_02_29 = false;
    bool saw_2100_02_29 = false;
    for (std::uint32_t day = 0; day <= last_day; ++day) {
        const std::uint32_t midnight = day * 86400;
        ASSERT_EQ(break_down(midnight), expected) << "day " << day << " of year " << year;

        // A second in the day that moves with the day, and the day's last second.
        const std::uint32_t second_of_day = (day * 7919U) % 86400;
        const std::uint32_t later = midnight + second_of_day;
        const CalendarFields at_later{expected.month, expected.day, expected.weekday,
                                      static_cast<std::int32_t>(second_of_day / 3600),
                                      static_cast<std::int32_t>(second_of_day % 3600 / 60)};
        ASSERT_EQ(break_down(later), at_later) << later;
        if (day < last_day) {
            ASSERT_EQ(break_down(midnight + 86399),
                      (CalendarFields{expected.month, expected.day, expected.weekday, 23, 59}));
        }

        saw_2000_02_29 |= year == 2000 && expected.month == 2 && expected.day == 29;
        saw_2100_02_29 |= year == 2100 && expected.month == 2 && expected.day == 29;

        expected.weekday = (expected.weekday + 1) % 7;
        if (expected.day < days_in_month(year, expected.month)) {
            ++expected.day;
        } else {
            expected.day = 1;
            if (expected.month == 12) {
                expected.month = 1;
                ++year;
            } else {
                ++expected.month;
            }
        }
    }
    EXPECT_TRUE(saw_2000_02_29) << "2000 is a leap year";
    EXPECT_FALSE(saw_2100_02_29) << "2100 is not";
    EXPECT_EQ(year, 2106);
}

TEST(Calendar, EdgesOfTheRange) {
    struct Row {
        std::uint32_t server_time;
        CalendarFields fields;
        const char* why;
    };
    const Row rows[] = {
        {0, {1, 1, 4, 0, 0}, "1970-01-01 00:00:00, a Thursday"},
        {2147483647U, {1, 19, 2, 3, 14}, "2038-01-19 03:14:07, the last signed second"},
        {2147483648U, {1, 19, 2, 3, 14}, "2038-01-19 03:14:08: no sign extension"},
        {4294967295U, {2, 7, 0, 6, 28}, "2106-02-07 06:28:15, a Sunday, the last second"},
    };
    for (const auto& row : rows) EXPECT_EQ(break_down(row.server_time), row.fields) << row.why;
}

}  // namespace
