// The arithmetic every rule relies on, checked where the compiler can check it.
#pragma once

#include <cfloat>
#include <cstdint>
#include <limits>

namespace orvanta {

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

}  // namespace orvanta
