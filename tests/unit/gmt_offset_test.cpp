// GetGmtOffset with the local clock set by the test, and the reference clock
// fed through the time source's operation.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "boundary/module_state.h"
#include "time_source/time_source.h"
#include "fake_local_clock.h"
#include "module_state_seam.h"
#include "orvanta.h"
#include "time_filters/gmt_offset.h"

namespace {

using orvanta::boundary::module_state;
using orvanta::time_source::report_reference_time;
using orvanta::test_support::set_local_clock;
using orvanta::time_filters::floor_of;
using orvanta::time_filters::nearest_quarter_hour;

constexpr std::int64_t now = 1700000000;
constexpr std::uint32_t server_now = 1700000000U;
constexpr std::int32_t reference_way = 1;
constexpr std::int32_t local_way = 4;

struct Offset {
    std::int32_t result;
    double hours;
};

Offset get_offset(std::uint32_t server_time, std::int32_t use_reference) {
    Offset out{0, std::nan("")};
    out.result = GetGmtOffset(server_time, use_reference, &out.hours);
    return out;
}

double last_gmt_offset() { return module_state.last_gmt_offset.load(); }

class GmtOffset : public testing::Test {
protected:
    void SetUp() override {
        orvanta::test_support::reset_module_state();
        set_local_clock(now);
    }
    void TearDown() override { orvanta::test_support::reset_module_state(); }
    // A reference clock that agrees with the local one.
    static void report_agreeing_clock() { report_reference_time({static_cast<std::int32_t>(now), now}); }
};

TEST_F(GmtOffset, ReferenceWayStoresAndReturnsTheOffset) {
    report_agreeing_clock();
    const Offset answer = get_offset(server_now + 7200, 1);
    EXPECT_EQ(answer.result, reference_way);
    EXPECT_EQ(answer.hours, 2.0);
    EXPECT_EQ(last_gmt_offset(), 2.0);
}

TEST_F(GmtOffset, ElapsedTimeSinceTheRequestCounts) {
    constexpr std::int32_t reported = 1600000000;
    report_reference_time({reported, now - 3600});
    EXPECT_EQ(get_offset(reported + 3600 + 10800, 1).hours, 3.0);
}

// By the difference between server_time and the true UTC time.
TEST_F(GmtOffset, RoundsToTheNearestQuarterHourHalfWayUp) {
    struct Row {
        std::int32_t difference;
        double hours;
    };
    const Row rows[] = {{0, 0.0},       {449, 0.0},    {450, 0.25},     {-450, 0.0},
                        {-451, -0.25},  {12149, 3.25}, {12150, 3.5},    {-12150, -3.25},
                        {-12151, -3.5}, {50849, 14.0}, {-43650, -12.0}, {3600 * 5 + 2700, 5.75}};
    report_agreeing_clock();
    for (const auto& row : rows) {
        const auto server = static_cast<std::uint32_t>(static_cast<std::int64_t>(server_now) + row.difference);
        const Offset by_reference = get_offset(server, 1);
        EXPECT_EQ(by_reference.result, reference_way);
        EXPECT_EQ(by_reference.hours, row.hours) << row.difference << " s, reference way";
        const Offset by_local = get_offset(server, 0);
        EXPECT_EQ(by_local.result, local_way);
        EXPECT_EQ(by_local.hours, row.hours) << row.difference << " s, local way";
    }
}

TEST_F(GmtOffset, OffsetsOutsideMinus12To14AreDropped) {
    report_agreeing_clock();
    struct Row {
        std::int32_t difference;
        double written;
        double stored;
        const char* why;
    };
    const Row rows[] = {
        {72000, 0.0, 0.0, "20 h with nothing accepted yet: 0.0"},
        {50849, 14.0, 14.0, "14 h 7 min 29 s rounds to 14.0, accepted"},
        {50850, 14.0, 14.0, "14.25 is dropped: the last accepted is written"},
        {-43650, -12.0, -12.0, "minus 12 h 7 min 30 s rounds to -12.0, accepted"},
        {-43651, -12.0, -12.0, "-12.25 is dropped"},
        {7200, 2.0, 2.0, "2.0 accepted"},
        {15 * 3600, 2.0, 2.0, "15.0 is dropped"},
    };
    for (const auto& row : rows) {
        const Offset answer = get_offset(static_cast<std::uint32_t>(now + row.difference), 1);
        EXPECT_EQ(answer.result, reference_way) << row.why;
        EXPECT_EQ(answer.hours, row.written) << row.why;
        EXPECT_EQ(last_gmt_offset(), row.stored) << row.why;
    }
}

TEST_F(GmtOffset, LocalWayIsNeitherRangeTestedNorStored) {
    EXPECT_EQ(get_offset(server_now + 72000, 1).result, local_way) << "no reference clock yet";
    const Offset twenty = get_offset(server_now + 72000, 0);
    EXPECT_EQ(twenty.result, local_way);
    EXPECT_EQ(twenty.hours, 20.0);
    EXPECT_EQ(last_gmt_offset(), 0.0);

    report_agreeing_clock();
    ASSERT_EQ(get_offset(server_now + 7200, 1).hours, 2.0);
    const Offset five = get_offset(server_now + 5 * 3600, 0);
    EXPECT_EQ(five.result, local_way);
    EXPECT_EQ(five.hours, 5.0);
    EXPECT_EQ(last_gmt_offset(), 2.0);
}

TEST_F(GmtOffset, ServerTimeZeroTakesTheLocalWay) {
    report_agreeing_clock();
    const Offset answer = get_offset(0, 1);
    EXPECT_EQ(answer.result, local_way);
    EXPECT_EQ(answer.hours, -472222.25) << "minus the hours since 1970";
}

TEST_F(GmtOffset, ReferenceWayNeedsBothFieldsPositive) {
    struct Row {
        std::int32_t reported;
        std::int64_t local_at_request;
    };
    const Row rows[] = {{static_cast<std::int32_t>(now), 0},
                        {0, now},
                        {-1, now},
                        {static_cast<std::int32_t>(now), -1},
                        {std::numeric_limits<std::int32_t>::min(), now}};
    for (const auto& row : rows) {
        report_reference_time({row.reported, row.local_at_request});
        const Offset answer = get_offset(server_now + 3600, 1);
        EXPECT_EQ(answer.result, local_way) << row.reported << ", " << row.local_at_request;
        EXPECT_EQ(answer.hours, 1.0);
    }
}

TEST_F(GmtOffset, NegativeClockReadings) {
    // A local clock before 1970: the local figure is 0.0.
    set_local_clock(-5);
    EXPECT_EQ(get_offset(server_now, 0).hours, 0.0);
    // On the reference way the elapsed time is then 0: the true UTC time is
    // the reported time itself.
    report_reference_time({static_cast<std::int32_t>(now), now});
    EXPECT_EQ(get_offset(server_now + 3 * 3600, 1).hours, 3.0);
    // A clock set far back makes the true UTC time negative: offset 0.0, stored.
    set_local_clock(now);
    ASSERT_EQ(get_offset(server_now + 7200, 1).hours, 2.0);
    report_reference_time({100, now + 2000000000});
    const Offset answer = get_offset(server_now, 1);
    EXPECT_EQ(answer.result, reference_way);
    EXPECT_EQ(answer.hours, 0.0);
    EXPECT_EQ(last_gmt_offset(), 0.0);
}

TEST_F(GmtOffset, ServerTimeIsWidenedWithoutSignExtension) {
    // 2147483648 + 7200, which a host may hold as a negative 32-bit value.
    set_local_clock(2147483648LL);
    report_reference_time({std::numeric_limits<std::int32_t>::max(), 2147483647LL});
    EXPECT_EQ(get_offset(2147483648U + 7200U, 1).hours, 2.0);
    EXPECT_EQ(get_offset(4294967295U, 0).hours, nearest_quarter_hour(4294967295.0 - 2147483648.0));
}

TEST_F(GmtOffset, NullOffsetOutWritesNothingAndStillStores) {
    EXPECT_EQ(GetGmtOffset(server_now + 7200, 1, nullptr), local_way);
    report_agreeing_clock();
    EXPECT_EQ(GetGmtOffset(server_now + 7200, 1, nullptr), reference_way);
    EXPECT_EQ(last_gmt_offset(), 2.0);
}

TEST(GmtOffsetArithmetic, FloorMatchesTheStandardFloor) {
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {0.0,
                             -0.0,
                             0.5,
                             -0.5,
                             1.0,
                             -1.0,
                             2.5,
                             -2.5,
                             0.49999999999999994,
                             -0.49999999999999994,
                             2147483647.5,
                             -2147483647.5,
                             2147483648.0,
                             -2147483648.0,
                             -2147483648.5,
                             1e15 + 0.5,
                             -1e15 - 0.5,
                             4503599627370495.5,
                             -4503599627370495.5,
                             4503599627370496.0,
                             9007199254740993.0,
                             1e300,
                             -1e300,
                             inf,
                             -inf,
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::denorm_min()};
    for (const double x : values) {
        EXPECT_EQ(floor_of(x), std::floor(x)) << x;
        // The one difference: the fast path gives -0.0 as +0.0, which
        // nearest_quarter_hour never passes (x + 0.5 is never -0.0).
        if (x != 0.0) {
            EXPECT_EQ(std::signbit(floor_of(x)), std::signbit(std::floor(x))) << x;
        }
    }
    EXPECT_TRUE(std::isnan(floor_of(std::nan(""))));
    // Every quarter-hour argument of the 32-bit range is below 2^23; walk
    // through it with a step that lands on and beside whole numbers.
    for (double x = -5e6; x < 5e6; x += 0.3125) ASSERT_EQ(floor_of(x), std::floor(x)) << x;
}

// Two writers replace the pair as fast as they can while a reader checks
// that every pair it sees is one that was reported. Each report changes both
// 4-byte halves of both fields (a field holds k in each half, its partner
// ~k), so on 32-bit x86, where an 8-byte field could be read in two halves,
// a field torn between two reports shows as unequal halves, and a pair torn
// between two reports as fields that are not each other's complement.
TEST(ReferenceClock, ReadersNeverSeeATornPair) {
    orvanta::test_support::reset_module_state();
    constexpr std::uint32_t reports_per_writer = 200000;
    std::atomic<int> writers_left{2};
    std::atomic<long> torn{0};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        long seen = 0;
        while (writers_left.load(std::memory_order_relaxed) > 0) {
            const auto pair = module_state.reference_clock.read();
            ++seen;
            if (pair.reference_utc == 0 && pair.local_utc_at_request == 0) continue;
            const auto bits = static_cast<std::uint64_t>(pair.reference_utc);
            if ((bits >> 32) != (bits & 0xFFFF'FFFFU) || pair.local_utc_at_request != ~pair.reference_utc)
                torn.fetch_add(1);
        }
        reads.store(seen);
    });
    std::vector<std::thread> writers;
    for (std::uint32_t w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (std::uint32_t i = 0; i < reports_per_writer; ++i) {
                const std::uint32_t k = 2 * i + w + 1;  // the writers' halves never coincide
                const auto value = static_cast<std::int64_t>((std::uint64_t{k} << 32) | k);
                report_reference_time({value, ~value});
            }
            writers_left.fetch_sub(1);
        });
    for (auto& writer : writers) writer.join();
    reader.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 0);
    orvanta::test_support::reset_module_state();
}

}  // namespace
