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
    none,
    signal_level,
    signal_limit,
    reference_distance,
};

// Low side: the signal lies below the negated level and below the limit, and
// the price more than `distance_points` points below the reference price.
// The distance is written as (-count) * point > price - reference, the count
// negated in 32 bits, so -2147483648 keeps its sign.
[[nodiscard]] inline SignalAndDistanceTest first_failed_low_side(const SignalAndDistance& in) noexcept {
    if (!below(in.signal, -in.signal_level)) [[unlikely]]
        return SignalAndDistanceTest::signal_level;
    if (!below(in.signal, in.signal_limit)) [[unlikely]]
        return SignalAndDistanceTest::signal_limit;
    const double price_minus_reference = in.price - in.reference_price;
    if (!above(points_to_price(negated_in_32_bits(in.distance_points), in.point), price_minus_reference)) [[unlikely]]
        return SignalAndDistanceTest::reference_distance;
    return SignalAndDistanceTest::none;
}

// High side: the signal lies above the level and above the limit, and the
// price more than `distance_points` points above the reference price.
[[nodiscard]] inline SignalAndDistanceTest first_failed_high_side(const SignalAndDistance& in) noexcept {
    if (!above(in.signal, in.signal_level)) [[unlikely]]
        return SignalAndDistanceTest::signal_level;
    if (!above(in.signal, in.signal_limit)) [[unlikely]]
        return SignalAndDistanceTest::signal_limit;
    if (!below(points_to_price(in.distance_points, in.point), in.price - in.reference_price)) [[unlikely]]
        return SignalAndDistanceTest::reference_distance;
    return SignalAndDistanceTest::none;
}

}  // namespace orvanta::signal_rules
