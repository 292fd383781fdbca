// can_trade and can_open over raw argument areas (44 and 52 bytes, read from
// the same input, so both see the same server_time). The breakdown must agree
// with an independent one written here, and each filter with its formulation
// over those fields.
#include <cstddef>
#include <cstdint>

#include "argument_area.h"
#include "civil_time.h"
#include "orvanta.h"
#include "time_filters/calendar.h"
#include "time_filters/trading_calendar.h"
#include "time_filters/trading_hours.h"

namespace {

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// The era-based conversion from days since 1970-01-01; civil_time.h has the
// way back.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);                    // [0, 146096]
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const unsigned mp = (5 * doy + 2) / 153;                                     // [0, 11]
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;                             // [1, 31]
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;                                // [1, 12]
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// A window as an interval of minutes of the day, end hour 0 read as 24: from
// the start hour (midnight when the start is not before the end) to five
// minutes before the end hour.
bool window_in_minutes(std::int64_t start, std::int64_t end, std::int64_t minute_of_day) {
    if (end == 0) end = 24;
    const std::int64_t first = start < end ? start * 60 : 0;
    const std::int64_t last = end * 60 - 6;
    return first <= minute_of_day && minute_of_day <= last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using orvanta::time_filters::calendar_argument_table;
    using orvanta::time_filters::hours_argument_table;
    // can_open's 52 bytes are the longer area.
    if (size < orvanta::core::argument_area_bytes<hours_argument_table>) return 0;
    orvanta::fuzzing::ArgumentArea trade_area(data, size);
    const auto trade_arguments = trade_area.arguments<calendar_argument_table>();
    const std::uint32_t server_time = trade_arguments.server_time;

    // The breakdown against the independent one.
    const auto fields = orvanta::time_filters::break_down(server_time);
    const std::int64_t days = server_time / 86400;
    const std::int64_t second_of_day = server_time % 86400;
    const Civil civil = civil_from_days(days);
    FUZZ_CHECK(orvanta::test_support::days_from_civil(civil.year, civil.month, civil.day) == days);
    FUZZ_CHECK(fields.month == static_cast<std::int32_t>(civil.month));
    FUZZ_CHECK(fields.day == static_cast<std::int32_t>(civil.day));
    FUZZ_CHECK(fields.weekday == (days + 4) % 7);  // 1970-01-01 was a Thursday
    FUZZ_CHECK(fields.hour == second_of_day / 3600);
    FUZZ_CHECK(fields.minute == second_of_day % 3600 / 60);

    const bool turn_of_year = (civil.month == 12 && civil.day >= 15) || (civil.month == 1 && civil.day <= 15);
    const std::int64_t weekday = (days + 4) % 7;
    const bool blocked = trade_arguments.use_weekday_filter != 0 &&
                         (weekday == trade_arguments.blocked_weekday1 || weekday == trade_arguments.blocked_weekday2);
    const bool early_month =
        trade_arguments.use_month_start_filter != 0 && civil.day <= 6 && (weekday == 1 || weekday == 4 || weekday == 5);
    const std::int32_t trade = orvanta::core::call_with<calendar_argument_table>(can_trade, trade_arguments);
    FUZZ_CHECK(trade == ((turn_of_year || blocked || early_month) ? 0 : 1));

    // can_open from the same bytes: the same server_time, the rest read as
    // its 32-bit arguments.
    orvanta::fuzzing::ArgumentArea open_area(data, size);
    const auto open_arguments = open_area.arguments<hours_argument_table>();
    const std::int32_t open = orvanta::core::call_with<hours_argument_table>(can_open, open_arguments);
    const std::int64_t day = civil.day;
    bool expected = open_arguments.day_after < day && day < open_arguments.day_before;
    if (expected && open_arguments.use_hours != 0) {
        const std::int64_t minute_of_day = second_of_day / 60;
        expected = false;
        for (const auto& window : open_arguments.windows)
            expected = expected || (window.use != 0 && window_in_minutes(window.start, window.end, minute_of_day));
    }
    FUZZ_CHECK(open == (expected ? 1 : 0));
    return 0;
}
