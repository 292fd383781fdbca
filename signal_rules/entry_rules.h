// Entry rules: should a buy or a sell be opened now?
//
// Each rule is its ordered list of tests; evaluation stops at the first test
// that fails, and the decision records which test that was, so that the same
// code path answers the host and explains the answer.
#pragma once

#include <cstdint>

#include "signal_rules/price_tests.h"
#include "signal_rules/signal_and_distance.h"

namespace orvanta::signal_rules {

// The seventeen arguments of open_buy and open_sell, in export-table order.
struct EntryArguments {
    double price;
    double point;
    std::int32_t allowed;  // host boolean, looked at only after every test held
    double reference_price;
    double change1_end;
    double change1_start;
    double change1_points;  // may be fractional
    double change2_end;
    double change2_start;
    double change2_points;
    std::int32_t distance_points;
    double signal_limit;
    double signal;
    double signal_level;
    std::int32_t use_anchor;  // host boolean
    std::int32_t anchor_points;
    double anchor_price;  // exactly 0.0 or -0.0 leaves the anchor test out
};

// The tests in the order they are evaluated, numbered as traders know them.
enum class EntryTest : std::uint8_t {
    first_change = 1,
    second_change = 2,
    reference_against_change1_end = 3,
    signal_level = 4,
    signal_limit = 5,
    reference_distance = 6,
    anchor_distance = 7,
    allowed = 8,
};

// `decided_by` is the test that failed, or `allowed` when every test held and
// `allowed` alone settled the answer.
struct EntryDecision {
    EntryTest decided_by;
    bool open;
};

namespace detail {

[[nodiscard]] constexpr EntryDecision failed(EntryTest test) noexcept { return {test, false}; }

[[nodiscard]] constexpr EntryTest as_entry_test(SignalAndDistanceTest test) noexcept {
    switch (test) {
        case SignalAndDistanceTest::signal_level: return EntryTest::signal_level;
        case SignalAndDistanceTest::signal_limit: return EntryTest::signal_limit;
        default: return EntryTest::reference_distance;
    }
}

// The anchor test applies when switched on and the anchor is not exactly zero;
// a NaN anchor is "not zero", so its test runs and fails.
[[nodiscard]] inline bool anchor_applies(const EntryArguments& in) noexcept {
    return in.use_anchor != 0 && in.anchor_price != 0.0;
}

[[nodiscard]] constexpr EntryDecision settled_by_allowed(const EntryArguments& in) noexcept {
    return {EntryTest::allowed, in.allowed != 0};
}

[[nodiscard]] inline SignalAndDistance signal_and_distance(const EntryArguments& in) noexcept {
    return {in.price, in.signal, in.signal_level, in.signal_limit, in.reference_price, in.distance_points, in.point};
}

}  // namespace detail

// open_buy: both changes rise by more than their counts of points, the
// reference lies above the end of the first change, the signal is low, and the
// price lies more than `distance_points` points below the reference (and more
// than `anchor_points` points below the anchor, where that test applies).
[[nodiscard]] inline EntryDecision decide_open_buy(const EntryArguments& in) noexcept {
    using detail::failed;
    if (!below(points_to_price(in.change1_points, in.point), in.change1_end - in.change1_start)) [[unlikely]]
        return failed(EntryTest::first_change);
    if (!below(points_to_price(in.change2_points, in.point), in.change2_end - in.change2_start)) [[unlikely]]
        return failed(EntryTest::second_change);
    if (!above(in.reference_price, in.change1_end)) [[unlikely]]
        return failed(EntryTest::reference_against_change1_end);
    if (const auto low_side = first_failed_low_side(detail::signal_and_distance(in));
        low_side != SignalAndDistanceTest::none)
        return failed(detail::as_entry_test(low_side));
    if (detail::anchor_applies(in) && !above(points_to_price(negated_in_32_bits(in.anchor_points), in.point),
                                             in.price - in.anchor_price)) [[unlikely]]
        return failed(EntryTest::anchor_distance);
    return detail::settled_by_allowed(in);
}

// open_sell: the mirror of open_buy, but for `signal_limit`, which keeps its
// sign: a ceiling for buys, a floor for sells. The double counts of the two
// changes are negated here; the 32-bit counts are used as they come.
[[nodiscard]] inline EntryDecision decide_open_sell(const EntryArguments& in) noexcept {
    using detail::failed;
    if (!below(in.change1_end - in.change1_start, points_to_price(-in.change1_points, in.point))) [[unlikely]]
        return failed(EntryTest::first_change);
    if (!above(points_to_price(-in.change2_points, in.point), in.change2_end - in.change2_start)) [[unlikely]]
        return failed(EntryTest::second_change);
    if (!below(in.reference_price, in.change1_end)) [[unlikely]]
        return failed(EntryTest::reference_against_change1_end);
    if (const auto high_side = first_failed_high_side(detail::signal_and_distance(in));
        high_side != SignalAndDistanceTest::none)
        return failed(detail::as_entry_test(high_side));
    if (detail::anchor_applies(in) && !below(points_to_price(in.anchor_points, in.point), in.price - in.anchor_price))
        [[unlikely]]
        return failed(EntryTest::anchor_distance);
    return detail::settled_by_allowed(in);
}

}  // namespace orvanta::signal_rules
