// Exit rules: should an open buy or sell be closed now?
//
// Three ordered tests each; they are the signal and distance tests of the
// opposite entry rule (see signal_and_distance.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "core/argument_table.h"
#include "signal_rules/signal_and_distance.h"

namespace orvanta::signal_rules {

// The seven arguments of close_buy and close_sell, in export-table order.
// `Real` is double for one row; a pass over arrays may hold several rows'
// prices and signals in one vector of them (see signal_and_distance.h).
template <typename Real>
struct ExitArgumentsOf {
    Real price;
    Real signal_limit;
    Real signal;
    Real signal_level;
    Real reference_price;
    std::int32_t distance_points;
    Real point;
};
using ExitArguments = ExitArgumentsOf<double>;

// close_buy's and close_sell's arguments: export name, member, kind, meaning.
inline constexpr auto exit_argument_table = [] {
    using A = ExitArguments;
    using enum core::ArgumentKind;
    using core::Argument;
    return std::tuple{
        Argument<&A::price, float64>{"price", "the current price, whose distance from reference_price is tested"},
        Argument<&A::signal_limit, float64>{
            "signal_limit", "the signal must lie above it to close a buy, below it to close a sell (not mirrored)"},
        Argument<&A::signal, float64>{"signal", "the signal value that the level and limit tests compare"},
        Argument<&A::signal_level, float64>{
            "signal_level",
            "the signal must lie above signal_level to close a buy, below -signal_level to close a sell"},
        Argument<&A::reference_price, float64>{"reference_price", "the price the distance is measured from"},
        Argument<&A::distance_points, int32>{
            "distance_points",
            "price must lie more than this many points above reference_price to close a buy, below it to close a sell"},
        Argument<&A::point, float64>{"point", "the instrument's point size: distance_points is multiplied by it"},
    };
}();

static_assert(carries_signal_and_distance<ExitArguments>,
              "the three tests read price, signal, signal_level, signal_limit, reference_price, distance_points and "
              "point, as the entry rules' arguments name them");

// The tests in the order they are evaluated, then the one value for a call
// in which every test held.
enum class ExitTest : std::uint8_t {
    signal_level,
    signal_limit,
    reference_distance,
    every_test_held,
};

// The tests' names, as explanations and array results report them.
[[nodiscard]] constexpr std::string_view test_name(ExitTest test) noexcept {
    switch (test) {
        case ExitTest::signal_level: return "signal_level";
        case ExitTest::signal_limit: return "signal_limit";
        case ExitTest::reference_distance: return "reference_distance";
        case ExitTest::every_test_held: return "every_test_held";
    }
    return "?";
}

// `decided_by` is the test that failed, or every_test_held. `quantity` and
// `bound` are the operands of the comparison that decided, as the rule
// compared them (of the distance test when every test held): the signal or
// price - reference_price, and what it had to pass.
struct ExitDecision {
    ExitTest decided_by;
    bool yes;  // close the position: the export's 1
    double quantity;
    double bound;
};

// close_buy: the signal lies above the level and above the limit, and the price
// more than `distance_points` points above the reference price. The tests are
// walked by `steps` (see rule_steps.h).
template <typename Steps, typename Real = double>
[[nodiscard]] inline typename Steps::result_type close_buy_steps(const ExitArgumentsOf<Real>& in, Steps steps) noexcept {
    Operands<Real> distance{};
    if (high_side_stops(signal_and_distance_of(in), steps, distance)) [[unlikely]]
        return steps.result();
    return steps.held(distance);
}

// close_sell: the signal lies below the negated level and below the limit (not
// negated), and the price more than `distance_points` points below the
// reference price.
template <typename Steps, typename Real = double>
[[nodiscard]] inline typename Steps::result_type close_sell_steps(const ExitArgumentsOf<Real>& in, Steps steps) noexcept {
    Operands<Real> distance{};
    if (low_side_stops(signal_and_distance_of(in), steps, distance)) [[unlikely]]
        return steps.result();
    return steps.held(distance);
}

// One call: the decision, stopping at the first test that fails.
[[nodiscard]] inline ExitDecision decide_close_buy(const ExitArguments& in) noexcept {
    return close_buy_steps(in, StopAtFirstFailure<ExitDecision>{});
}
[[nodiscard]] inline ExitDecision decide_close_sell(const ExitArguments& in) noexcept {
    return close_sell_steps(in, StopAtFirstFailure<ExitDecision>{});
}

}  // namespace orvanta::signal_rules
