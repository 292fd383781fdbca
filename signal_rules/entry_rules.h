// Entry rules: should a buy or a sell be opened now?
//
// Each rule is its ordered list of tests. A call stops at the first test that
// fails, and the decision records which test that was, so that the same code
// path answers the host and explains the answer; a pass over arrays walks the
// same list making every test (rule_steps.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/argument_table.h"
#include "signal_rules/price_tests.h"
#include "signal_rules/rule_steps.h"
#include "signal_rules/signal_and_distance.h"

namespace orvanta::signal_rules {

// The seventeen arguments of open_buy and open_sell, in export-table order.
// `Real` is double for one row; a pass over arrays may hold several rows'
// prices and signals in one vector of them (see signal_and_distance.h).
template <typename Real>
struct EntryArgumentsOf {
    Real price;
    Real point;
    std::int32_t allowed;  // host boolean, looked at only after every test held
    Real reference_price;
    Real change1_end;
    Real change1_start;
    Real change1_points;  // may be fractional
    Real change2_end;
    Real change2_start;
    Real change2_points;
    std::int32_t distance_points;
    Real signal_limit;
    Real signal;
    Real signal_level;
    std::int32_t use_anchor;  // host boolean
    std::int32_t anchor_points;
    Real anchor_price;  // exactly 0.0 or -0.0 leaves the anchor test out
};
using EntryArguments = EntryArgumentsOf<double>;

// open_buy's and open_sell's arguments: export name, member, kind, meaning.
inline constexpr auto entry_argument_table = [] {
    using A = EntryArguments;
    using enum core::ArgumentKind;
    using core::Argument;
    return std::tuple{
        Argument<&A::price, float64>{
            "price", "the current price, whose distance from reference_price and anchor_price is tested"},
        Argument<&A::point, float64>{"point", "the instrument's point size: every count of points is multiplied by it"},
        Argument<&A::allowed, host_boolean>{"allowed", "0 refuses the entry even when every test holds"},
        Argument<&A::reference_price, float64>{
            "reference_price",
            "the price the distance is measured from; it must lie above change1_end to buy, below it to sell"},
        Argument<&A::change1_end, float64>{"change1_end",
                                           "the first change's end: the change is change1_end - change1_start"},
        Argument<&A::change1_start, float64>{"change1_start", "the first change's start"},
        Argument<&A::change1_points, float64>{
            "change1_points", "the first change must rise by more than this many points to buy, fall by more to sell"},
        Argument<&A::change2_end, float64>{"change2_end",
                                           "the second change's end: the change is change2_end - change2_start"},
        Argument<&A::change2_start, float64>{"change2_start", "the second change's start"},
        Argument<&A::change2_points, float64>{
            "change2_points", "the second change must rise by more than this many points to buy, fall by more to sell"},
        Argument<&A::distance_points, int32>{
            "distance_points",
            "price must lie more than this many points below reference_price to buy, above it to sell"},
        Argument<&A::signal_limit, float64>{"signal_limit",
                                            "the signal must lie below it to buy, above it to sell (not mirrored)"},
        Argument<&A::signal, float64>{"signal", "the signal value that the level and limit tests compare"},
        Argument<&A::signal_level, float64>{
            "signal_level", "the signal must lie below -signal_level to buy, above signal_level to sell"},
        Argument<&A::use_anchor, host_boolean>{"use_anchor", "0 leaves the anchor test out"},
        Argument<&A::anchor_points, int32>{
            "anchor_points", "price must lie more than this many points below anchor_price to buy, above it to sell"},
        Argument<&A::anchor_price, float64>{"anchor_price", "the anchor's price; exactly 0 leaves the anchor test out"},
    };
}();

static_assert(carries_signal_and_distance<EntryArguments>,
              "tests 4 to 6 read price, signal, signal_level, signal_limit, reference_price, distance_points and "
              "point, as the exit rules' arguments name them");

// The tests in the order they are evaluated (traders know them as tests 1
// to 8), then the one value for a call in which every test held.
enum class EntryTest : std::uint8_t {
    first_change,
    second_change,
    reference_against_change1_end,
    signal_level,
    signal_limit,
    reference_distance,
    anchor_distance,
    allowed,  // every test held, but `allowed` is 0
    every_test_held,
};

// The tests' names, as explanations and array results report them.
[[nodiscard]] constexpr std::string_view test_name(EntryTest test) noexcept {
    switch (test) {
        case EntryTest::first_change: return "first_change";
        case EntryTest::second_change: return "second_change";
        case EntryTest::reference_against_change1_end: return "reference_against_change1_end";
        case EntryTest::signal_level: return "signal_level";
        case EntryTest::signal_limit: return "signal_limit";
        case EntryTest::reference_distance: return "reference_distance";
        case EntryTest::anchor_distance: return "anchor_distance";
        case EntryTest::allowed: return "allowed";
        case EntryTest::every_test_held: return "every_test_held";
    }
    return "?";
}

// `decided_by` is the test that failed, or every_test_held. `quantity` and
// `bound` are the operands of the comparison that decided, as the rule
// compared them: the change, the reference price, the signal or the price
// difference, and what it had to pass; for `allowed`, its value and 0; when
// every test held, those of the last test made (the anchor's where it
// applied, the reference distance's otherwise).
struct EntryDecision {
    EntryTest decided_by;
    bool yes;  // open the position: the export's 1
    double quantity;
    double bound;
};

namespace detail {

// The anchor test applies when switched on and the anchor is not exactly zero;
// a NaN anchor is "not zero", so its test runs and fails. Over several rows
// at once, the anchor is one a row and the switch one for them all.
template <typename Real>
[[nodiscard]] inline auto anchor_applies(const EntryArgumentsOf<Real>& in) noexcept {
    const auto anchored = in.anchor_price != 0.0;
    return in.use_anchor != 0 ? anchored : decltype(anchored){};
}

// The anchor test, test 7, of either side: on the low side (open_buy) the
// price must lie more than `anchor_points` points below the anchor, written
// as (-count) * point > price - anchor_price with the count negated in 32
// bits; on the high side (open_sell) more than that above it. Where the test
// does not apply it holds, and `last` stays the distance test's operands;
// where it applies and holds, `last` becomes its own (a pass over several
// rows at once keeps no operands). A bitwise "or" computes both sides (no
// short circuit, so no branch): a pass over arrays then makes this test for
// many rows at once.
template <Side S, typename Steps, typename Real>
[[nodiscard, gnu::always_inline]] inline bool anchor_stops(const EntryArgumentsOf<Real>& in, Steps& steps,
                                                           Operands<Real>& last) noexcept {
    const auto applies = anchor_applies(in);
    const Real difference = in.price - in.anchor_price;
    const Real bound = S == Side::low ? points_to_price(negated_in_32_bits(in.anchor_points), in.point)
                                      : points_to_price(in.anchor_points, in.point);
    const auto beyond = S == Side::low ? above(bound, difference) : below(bound, difference);
    // NOLINTNEXTLINE(readability-implicit-bool-conversion): "|", not "||", on purpose
    if (steps.stop(EntryTest::anchor_distance, (!applies) | beyond, difference, bound)) [[unlikely]]
        return true;
    if constexpr (std::is_same_v<Real, double>)
        if (applies) last = {difference, bound};
    return false;
}

}  // namespace detail

// open_buy: both changes rise by more than their counts of points, the
// reference lies above the end of the first change, the signal is low, and the
// price lies more than `distance_points` points below the reference (and more
// than `anchor_points` points below the anchor, where that test applies);
// `allowed` settles it once every comparison held. The tests are walked by
// `steps` (see rule_steps.h).
template <typename Steps, typename Real = double>
[[nodiscard]] inline typename Steps::result_type open_buy_steps(const EntryArgumentsOf<Real>& in,
                                                                 Steps steps) noexcept {
    const Real change1 = in.change1_end - in.change1_start;
    const Real change1_bound = points_to_price(in.change1_points, in.point);
    if (steps.stop(EntryTest::first_change, below(change1_bound, change1), change1, change1_bound)) [[unlikely]]
        return steps.result();
    const Real change2 = in.change2_end - in.change2_start;
    const Real change2_bound = points_to_price(in.change2_points, in.point);
    if (steps.stop(EntryTest::second_change, below(change2_bound, change2), change2, change2_bound)) [[unlikely]]
        return steps.result();
    if (steps.stop(EntryTest::reference_against_change1_end, above(in.reference_price, in.change1_end),
                   in.reference_price, in.change1_end)) [[unlikely]]
        return steps.result();
    Operands<Real> last{};
    if (low_side_stops(signal_and_distance_of(in), steps, last)) [[unlikely]]
        return steps.result();
    if (detail::anchor_stops<Side::low>(in, steps, last)) [[unlikely]]
        return steps.result();
    if (steps.stop(EntryTest::allowed, in.allowed != 0, 0.0, 0.0)) [[unlikely]]
        return steps.result();
    return steps.held(last);
}

// open_sell: the mirror of open_buy, but for `signal_limit`, which keeps its
// sign: a ceiling for buys, a floor for sells. The double counts of the two
// changes are negated here; the 32-bit counts are used as they come.
template <typename Steps, typename Real = double>
[[nodiscard]] inline typename Steps::result_type open_sell_steps(const EntryArgumentsOf<Real>& in,
                                                                 Steps steps) noexcept {
    const Real change1 = in.change1_end - in.change1_start;
    const Real change1_bound = points_to_price(-in.change1_points, in.point);
    if (steps.stop(EntryTest::first_change, below(change1, change1_bound), change1, change1_bound)) [[unlikely]]
        return steps.result();
    const Real change2 = in.change2_end - in.change2_start;
    const Real change2_bound = points_to_price(-in.change2_points, in.point);
    if (steps.stop(EntryTest::second_change, above(change2_bound, change2), change2, change2_bound)) [[unlikely]]
        return steps.result();
    if (steps.stop(EntryTest::reference_against_change1_end, below(in.reference_price, in.change1_end),
                   in.reference_price, in.change1_end)) [[unlikely]]
        return steps.result();
    Operands<Real> last{};
    if (high_side_stops(signal_and_distance_of(in), steps, last)) [[unlikely]]
        return steps.result();
    if (detail::anchor_stops<Side::high>(in, steps, last)) [[unlikely]]
        return steps.result();
    if (steps.stop(EntryTest::allowed, in.allowed != 0, 0.0, 0.0)) [[unlikely]]
        return steps.result();
    return steps.held(last);
}

// One call: the decision, stopping at the first test that fails.
[[nodiscard]] inline EntryDecision decide_open_buy(const EntryArguments& in) noexcept {
    return open_buy_steps(in, StopAtFirstFailure<EntryDecision>{});
}
[[nodiscard]] inline EntryDecision decide_open_sell(const EntryArguments& in) noexcept {
    return open_sell_steps(in, StopAtFirstFailure<EntryDecision>{});
}

}  // namespace orvanta::signal_rules
