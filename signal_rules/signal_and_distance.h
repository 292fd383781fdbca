// The three tests that an entry rule shares with the opposite exit rule: a
// buy is opened, and a sell closed, on a low signal with the price well below
// the reference; a sell is opened, and a buy closed, on a high signal with the
// price well above it.
#pragma once

#include <cstdint>

#include "signal_rules/price_tests.h"

namespace orvanta::signal_rules {

struct SignalAndDistance {
    double price;
    double signal;
    double signal_level;  // mirrored: the low side compares with its negation
    double signal_limit;  // the same sign on both sides
    double reference_price;
    std::int32_t distance_points;
    double point;
};

// Which of the three tests failed first; `none` when all three hold.
enum class SignalAndDistanceTest : std::uint8_t {
    signal_level,
    signal_limit,
    reference_distance,
    none,
};

// The outcome, with the operands of the comparison that decided it (of the
// distance test when all three held), as the rule compared them: `quantity`
// is the signal or the price difference, `bound` what it had to pass.
struct SignalAndDistanceOutcome {
    SignalAndDistanceTest first_failed;
    double quantity;
    double bound;
};

// Low side: the signal lies below the negated level and below the limit, and
// the price more than `distance_points` points below the reference price.
// The distance is written as (-count) * point > price - reference, the count
// negated in 32 bits, so -2147483648 keeps its sign.
[[nodiscard]] inline SignalAndDistanceOutcome first_failed_low_side(const SignalAndDistance& in) noexcept {
    const double level = -in.signal_level;
    if (!below(in.signal, level)) [[unlikely]]
        return {SignalAndDistanceTest::signal_level, in.signal, level};
    if (!below(in.signal, in.signal_limit)) [[unlikely]]
        return {SignalAndDistanceTest::signal_limit, in.signal, in.signal_limit};
    const double price_minus_reference = in.price - in.reference_price;
    const double threshold = points_to_price(negated_in_32_bits(in.distance_points), in.point);
    if (!above(threshold, price_minus_reference)) [[unlikely]]
        return {SignalAndDistanceTest::reference_distance, price_minus_reference, threshold};
    return {SignalAndDistanceTest::none, price_minus_reference, threshold};
}

// High side: the signal lies above the level and above the limit, and the
// price more than `distance_points` points above the reference price.
[[nodiscard]] inline SignalAndDistanceOutcome first_failed_high_side(const SignalAndDistance& in) noexcept {
    if (!above(in.signal, in.signal_level)) [[unlikely]]
        return {SignalAndDistanceTest::signal_level, in.signal, in.signal_level};
    if (!above(in.signal, in.signal_limit)) [[unlikely]]
        return {SignalAndDistanceTest::signal_limit, in.signal, in.signal_limit};
    const double threshold = points_to_price(in.distance_points, in.point);
    const double price_minus_reference = in.price - in.reference_price;
    if (!below(threshold, price_minus_reference)) [[unlikely]]
        return {SignalAndDistanceTest::reference_distance, price_minus_reference, threshold};
    return {SignalAndDistanceTest::none, price_minus_reference, threshold};
}

}  // namespace orvanta::signal_rules
