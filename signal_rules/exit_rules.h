// Exit rules: should an open buy or sell be closed now?
//
// Three ordered tests each; they are the signal and distance tests of the
// opposite entry rule (see signal_and_distance.h).
#pragma once

#include <cstdint>

#include "signal_rules/signal_and_distance.h"

namespace orvanta::signal_rules {

// The seven arguments of close_buy and close_sell, in export-table order.
struct ExitArguments {
    double price;
    double signal_limit;
    double signal;
    double signal_level;
    double reference_price;
    std::int32_t distance_points;
    double point;
};

enum class ExitTest : std::uint8_t {
    signal_level = 1,
    signal_limit = 2,
    reference_distance = 3,
};

// `decided_by` is the test that failed, or the last test when all three held.
struct ExitDecision {
    ExitTest decided_by;
    bool close;
};

namespace detail {

[[nodiscard]] constexpr ExitDecision as_exit_decision(SignalAndDistanceTest first_failed) noexcept {
    switch (first_failed) {
        case SignalAndDistanceTest::none: return {ExitTest::reference_distance, true};
        case SignalAndDistanceTest::signal_level: return {ExitTest::signal_level, false};
        case SignalAndDistanceTest::signal_limit: return {ExitTest::signal_limit, false};
        default: return {ExitTest::reference_distance, false};
    }
}

[[nodiscard]] inline SignalAndDistance signal_and_distance(const ExitArguments& in) noexcept {
    return {in.price, in.signal, in.signal_level, in.signal_limit, in.reference_price, in.distance_points, in.point};
}

}  // namespace detail

// close_buy: the signal lies above the level and above the limit, and the price
// more than `distance_points` points above the reference price.
[[nodiscard]] inline ExitDecision decide_close_buy(const ExitArguments& in) noexcept {
    return detail::as_exit_decision(first_failed_high_side(detail::signal_and_distance(in)));
}

// close_sell: the signal lies below the negated level and below the limit (not
// negated), and the price more than `distance_points` points below the
// reference price.
[[nodiscard]] inline ExitDecision decide_close_sell(const ExitArguments& in) noexcept {
    return detail::as_exit_decision(first_failed_low_side(detail::signal_and_distance(in)));
}

}  // namespace orvanta::signal_rules
