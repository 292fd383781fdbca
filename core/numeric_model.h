// The arithmetic every rule relies on, checked where the compiler can check it.
#pragma once

#include <cfloat>
#include <cstdint>
#include <limits>

namespace orvanta::core {

static_assert(std::numeric_limits<double>::is_iec559, "doubles must be IEEE 754 binary64");
static_assert(sizeof(double) == 8 && sizeof(std::int32_t) == 4);

// The x87 unit keeps intermediates in 64-bit (or host-chosen) precision, which
// moves answers at the thresholds: 3 * 0.1 compared with 0.30000000000000004
// is "equal" in double arithmetic and "below" in extended. Every double
// operation must round to double on its own, so 32-bit builds use SSE2.
#if defined(__i386__) && !defined(__SSE2_MATH__)
#error "32-bit x86 builds must compile double arithmetic for SSE2 (-msse2 -mfpmath=sse)"
#endif
static_assert(FLT_EVAL_METHOD == 0, "double expressions must be evaluated in double precision");

// Fast-math lets the compiler assume that no operand is NaN or infinite and
// reassociate sums: every NaN rule (a comparison with NaN is false) and every
// threshold would be at its mercy.
#if defined(__FAST_MATH__)
#error "the rules must not be compiled with -ffast-math"
#endif
#if defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__
#error "the rules must not be compiled with -ffinite-math-only"
#endif

// A signed 64-bit count as the nearest double, in SSE2 arithmetic alone. On
// 32-bit x86 the compiler converts 64-bit integers on the x87 unit, whose
// rounding and exception masks belong to the host. Both halves are exact
// doubles (the high half times 2^32 is, and every 32-bit value is), so their
// sum is rounded once: the nearest double, as a direct conversion would give.
[[nodiscard]] constexpr double to_double(std::int64_t count) noexcept {
#if defined(__i386__)
    const auto high = static_cast<std::int32_t>(count >> 32);  // arithmetic shift, C++20
    const auto low = static_cast<std::uint32_t>(count);
    // The low half through a signed conversion: flip its top bit, convert,
    // add 2^31 back; every step is exact.
    const double low_value = static_cast<double>(static_cast<std::int32_t>(low ^ 0x8000'0000U)) + 2147483648.0;
    return static_cast<double>(high) * 4294967296.0 + low_value;
#else
    return static_cast<double>(count);
#endif
}

// A whole double in [-2^63, 2^63) as the same 64-bit count, in SSE2
// arithmetic alone (see to_double). The high half is the floor of x / 2^32,
// an exact division by a power of two; what remains is exact, non-negative
// and below 2^32.
[[nodiscard]] constexpr std::int64_t whole_to_int64(double whole) noexcept {
#if defined(__i386__)
    const double scaled = whole / 4294967296.0;                            // exact
    double high = static_cast<double>(static_cast<std::int32_t>(scaled));  // |scaled| < 2^31: truncation fits
    if (high > scaled) high -= 1.0;                                        // floor
    const double rest = whole - high * 4294967296.0;                       // [0, 2^32), exact
    const auto low = static_cast<std::uint32_t>(static_cast<std::int32_t>(rest - 2147483648.0)) ^ 0x8000'0000U;
    const auto high_bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(high));
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high_bits) << 32) | low);
#else
    return static_cast<std::int64_t>(whole);
#endif
}

}  // namespace orvanta::core
