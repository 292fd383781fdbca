// The three tests that an entry rule shares with the opposite exit rule: a
// buy is opened, and a sell closed, on a low signal with the price well below
// the reference; a sell is opened, and a buy closed, on a high signal with the
// price well above it.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "signal_rules/price_tests.h"
#include "signal_rules/rule_steps.h"

namespace orvanta::signal_rules {

// `Real` is double for a row, or a vector of several rows' doubles for a pass
// that evaluates them at once; the counts are one 32-bit value either way.
template <typename Real>
struct SignalAndDistanceOf {
    Real price;
    Real signal;
    Real signal_level;  // mirrored: the low side compares with its negation
    Real signal_limit;  // the same sign on both sides
    Real reference_price;
    std::int32_t distance_points;
    Real point;
};
using SignalAndDistance = SignalAndDistanceOf<double>;

// The members, by name and type, that a rule's arguments must have for these
// three tests: the entry and the exit rules' arguments both carry them, in
// their own orders; every price and signal of one type, the count in 32 bits.
template <typename Arguments>
using real_of = std::remove_cvref_t<decltype(std::declval<const Arguments&>().price)>;

template <typename Arguments>
concept carries_signal_and_distance = requires(const Arguments& in) {
    { in.price } -> std::same_as<const real_of<Arguments>&>;
    { in.signal } -> std::same_as<const real_of<Arguments>&>;
    { in.signal_level } -> std::same_as<const real_of<Arguments>&>;
    { in.signal_limit } -> std::same_as<const real_of<Arguments>&>;
    { in.reference_price } -> std::same_as<const real_of<Arguments>&>;
    { in.distance_points } -> std::same_as<const std::int32_t&>;
    { in.point } -> std::same_as<const real_of<Arguments>&>;
};

template <carries_signal_and_distance Arguments>
[[nodiscard]] inline SignalAndDistanceOf<real_of<Arguments>> signal_and_distance_of(const Arguments& in) noexcept {
    return {in.price, in.signal, in.signal_level, in.signal_limit, in.reference_price, in.distance_points, in.point};
}

// Which side of the reference a rule wants the price on: low for open_buy
// and close_sell, high for open_sell and close_buy.
enum class Side : std::uint8_t { low, high };

// Low side: the signal lies below the negated level and below the limit, and
// the price more than `distance_points` points below the reference price.
// The distance is written as (-count) * point > price - reference, the count
// negated in 32 bits, so -2147483648 keeps its sign.
//
// Each side hands its three tests to `steps` (see rule_steps.h) under the
// rule's own names for them, and answers whether the rule stops; `distance`
// gets the operands of the distance test.
template <typename Steps, typename Real>
[[nodiscard]] inline bool low_side_stops(const SignalAndDistanceOf<Real>& in, Steps& steps,
                                         Operands<Real>& distance) noexcept {
    using Test = typename Steps::Test;
    const Real level = -in.signal_level;
    if (steps.stop(Test::signal_level, below(in.signal, level), in.signal, level)) [[unlikely]]
        return true;
    if (steps.stop(Test::signal_limit, below(in.signal, in.signal_limit), in.signal, in.signal_limit)) [[unlikely]]
        return true;
    const Real price_minus_reference = in.price - in.reference_price;
    const Real threshold = points_to_price(negated_in_32_bits(in.distance_points), in.point);
    distance = {price_minus_reference, threshold};
    return steps.stop(Test::reference_distance, above(threshold, price_minus_reference), price_minus_reference,
                      threshold);
}

// High side: the signal lies above the level and above the limit, and the
// price more than `distance_points` points above the reference price.
template <typename Steps, typename Real>
[[nodiscard]] inline bool high_side_stops(const SignalAndDistanceOf<Real>& in, Steps& steps,
                                          Operands<Real>& distance) noexcept {
    using Test = typename Steps::Test;
    if (steps.stop(Test::signal_level, above(in.signal, in.signal_level), in.signal, in.signal_level)) [[unlikely]]
        return true;
    if (steps.stop(Test::signal_limit, above(in.signal, in.signal_limit), in.signal, in.signal_limit)) [[unlikely]]
        return true;
    const Real threshold = points_to_price(in.distance_points, in.point);
    const Real price_minus_reference = in.price - in.reference_price;
    distance = {price_minus_reference, threshold};
    return steps.stop(Test::reference_distance, below(threshold, price_minus_reference), price_minus_reference,
                      threshold);
}

}  // namespace orvanta::signal_rules
