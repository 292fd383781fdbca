// The trading server's offset from GMT, to the nearest quarter hour.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/numeric_model.h"
#include "core/reference_clock.h"

namespace orvanta::time_filters {

// The seconds from `earlier` to `later`, negative when `later` is before it;
// 0.0 when either count is negative. Two non-negative 64-bit counts cannot
// overflow their difference.
[[nodiscard]] constexpr double seconds_between(std::int64_t later, std::int64_t earlier) noexcept {
    if (later < 0 || earlier < 0) return 0.0;
    return core::to_double(later - earlier);
}

// floor() in SSE2 arithmetic alone: the 32-bit Windows runtime's floor works
// on the x87 unit. Every offset of the 32-bit clock range fits a 32-bit
// integer, so truncation there, stepped down where it went up, is the usual
// path; beyond, adding and removing 2^52 gives an integer within 1 of |x|
// under any rounding mode, and the same step picks the one below x. Unlike
// std::floor, -0.0 gives +0.0, which no caller here can tell apart.
[[nodiscard]] inline double floor_of(double x) noexcept {
    constexpr double two_to_31 = 2147483648.0;
    constexpr double two_to_52 = 4503599627370496.0;
    // The compiler's own forms: the 32-bit Windows headers define fabs with
    // an x87 instruction, whose unit is the host's.
    const double magnitude = __builtin_fabs(x);
    double whole;
    if (std::isless(magnitude, two_to_31)) {
        whole = static_cast<double>(static_cast<std::int32_t>(x));
    } else if (std::isless(magnitude, two_to_52)) {
        whole = __builtin_copysign((magnitude + two_to_52) - two_to_52, x);
    } else {
        return x;  // already whole, infinite or NaN
    }
    if (std::isgreater(whole, x)) whole -= 1.0;
    return whole;
}

// Hours, as the multiple of 0.25 nearest to seconds / 3600; half-way goes up,
// for negative differences too (+450 s gives 0.25, -450 s gives 0.0). The
// order of the double operations is part of the answer.
[[nodiscard]] inline double nearest_quarter_hour(double seconds) noexcept {
    return floor_of(seconds / 3600.0 * 4.0 + 0.5) * 0.25;
}

// A count of seconds moved on by `elapsed`, a whole number of seconds as
// seconds_between gives it. Clamped to the 64-bit range, so that no clock
// reading, however absurd, overflows.
[[nodiscard]] inline std::int64_t advanced_by(std::int64_t seconds, double elapsed) noexcept {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    constexpr double two_to_63 = 9223372036854775808.0;
    if (std::isgreaterequal(elapsed, two_to_63)) return seconds >= 0 ? most : seconds + most;
    const std::int64_t whole = core::whole_to_int64(elapsed);  // elapsed is whole, in [-2^63, 2^63)
    std::int64_t sum = 0;
    if (__builtin_add_overflow(seconds, whole, &sum)) return whole > 0 ? most : least;
    return sum;
}

// Which way answered; the values are the export's result codes.
enum class OffsetWay : std::int32_t {
    reference = 1,  // from the reference clock; the caller gets last_gmt_offset
    local = 4,      // from the local clock; the figure is not range-tested
};

// This call's figure. On the reference way the export stores `offset` when
// it is `in_range` and answers the stored offset; on the local way it answers
// `offset` itself.
struct GmtOffsetFigure {
    OffsetWay way;
    double offset;          // nearest_quarter_hour of `difference`
    bool in_range;          // reference way only: -12 <= offset <= 14
    std::int64_t true_utc;  // what server_time was measured against: now, or the advanced reference
    double difference;      // seconds from true_utc to server_time
};

// The accepted range of a reference-way offset, both ends included.
inline constexpr double lowest_offset = -12.0;
inline constexpr double highest_offset = 14.0;

// Whether the reference clock is worth reading at all: the reference way is
// never taken without use_reference, nor for a server_time of 0.
[[nodiscard]] constexpr bool may_take_reference_way(std::uint32_t server_time, std::int32_t use_reference) noexcept {
    return use_reference != 0 && server_time != 0;
}

// GetGmtOffset's steps, given the local clock's reading `now` and the
// reference clock as it was read (any value when may_take_reference_way is
// false: it is then not looked at).
[[nodiscard]] inline GmtOffsetFigure find_gmt_offset(std::uint32_t server_time, std::int32_t use_reference,
                                                     std::int64_t now, const core::ReferenceClock& clock) noexcept {
    const auto server = static_cast<std::int64_t>(server_time);  // widened without sign extension
    if (may_take_reference_way(server_time, use_reference) && clock.local_utc_at_request > 0 &&
        clock.reference_utc > 0) {
        // Negative when the local clock was set back since the request.
        const double elapsed = seconds_between(now, clock.local_utc_at_request);
        const std::int64_t true_utc = advanced_by(clock.reference_utc, elapsed);
        const double difference = seconds_between(server, true_utc);
        const double offset = nearest_quarter_hour(difference);
        const bool in_range = std::isgreaterequal(offset, lowest_offset) && std::islessequal(offset, highest_offset);
        return {OffsetWay::reference, offset, in_range, true_utc, difference};
    }
    const double difference = seconds_between(server, now);
    return {OffsetWay::local, nearest_quarter_hour(difference), false, now, difference};
}

}  // namespace orvanta::time_filters
