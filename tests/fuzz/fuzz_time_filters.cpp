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
    if (size < 52) return 0;
    orvanta::fuzzing::ArgumentArea trade_area(data, size);
    const std::uint32_t server_time = trade_area.u32();
    const std::int32_t use_weekday_filter = trade_area.i32();
    const std::int32_t blocked_weekday1 = trade_area.i32();
    const std::int32_t blocked_weekday2 = trade_area.i32();
    const std::int32_t use_month_start_filter = trade_area.i32();
    const double lot_size = trade_area.f64();
    const double traded_volume = trade_area.f64();
    const double account_balance = trade_area.f64();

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
    const bool blocked = use_weekday_filter != 0 && (weekday == blocked_weekday1 || weekday == blocked_weekday2);
    const bool early_month =
        use_month_start_filter != 0 && civil.day <= 6 && (weekday == 1 || weekday == 4 || weekday == 5);
    const std::int32_t trade = can_trade(server_time, use_weekday_filter, blocked_weekday1, blocked_weekday2,
                                         use_month_start_filter, lot_size, traded_volume, account_balance);
    FUZZ_CHECK(trade == ((turn_of_year || blocked || early_month) ? 0 : 1));

    orvanta::fuzzing::ArgumentArea open_area(data, size);
    std::int32_t words[13];
    for (auto& word : words) word = open_area.i32();
    const std::int32_t open =
        can_open(static_cast<std::uint32_t>(words[0]), words[1], words[2], words[3], words[4], words[5], words[6],
                 words[7], words[8], words[9], words[10], words[11], words[12]);
    const std::int64_t day = civil.day;
    bool expected = words[1] < day && day < words[2];
    if (expected && words[3] != 0) {
        const std::int64_t minute_of_day = second_of_day / 60;
        expected = false;
        for (int w = 0; w < 3; ++w)
            expected = expected ||
                       (words[4 + 3 * w] != 0 && window_in_minutes(words[5 + 3 * w], words[6 + 3 * w], minute_of_day));
    }
    FUZZ_CHECK(open == (expected ? 1 : 0));
    return 0;
}
