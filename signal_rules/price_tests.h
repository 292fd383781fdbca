// The comparisons and point arithmetic that the signal rules are made of.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/numeric_model.h"

namespace orvanta::signal_rules {

// In the rules, each failing test's early return is marked [[unlikely]]. That
// does not claim that tests rarely fail: it lays the longest path, every test
// holding, out straight, so that it costs no jumps; an early failure costs a
// taken branch, but it is short anyway.

// Strict comparisons that are false when either side is NaN, quiet: a quiet
// NaN raises no invalid-operation flag (ucomisd, not comisd; only a
// signalling NaN does): the host's floating-point environment is not ours to
// disturb.
[[nodiscard]] inline bool above(double left, double right) noexcept { return std::isgreater(left, right); }
[[nodiscard]] inline bool below(double left, double right) noexcept { return std::isless(left, right); }

// A 32-bit count negated in 32 bits: -(-2147483648) wraps to -2147483648
// instead of being undefined.
[[nodiscard]] constexpr std::int32_t negated_in_32_bits(std::int32_t count) noexcept {
    return static_cast<std::int32_t>(0U - static_cast<std::uint32_t>(count));
}

// A count of points as a price distance. Every 32-bit count converts to double
// exactly; the product is one rounding.
[[nodiscard]] inline double points_to_price(std::int32_t count, double point) noexcept {
    return static_cast<double>(count) * point;
}
[[nodiscard]] inline double points_to_price(double count, double point) noexcept { return count * point; }

}  // namespace orvanta::signal_rules
