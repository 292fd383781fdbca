// Calls that sit where the caller's floating-point environment would change
// the answer or raise a hardware exception, with the answer that IEEE double
// arithmetic in round-to-nearest gives, and the MXCSR settings a host may
// make. Shared by the Windows and the Linux host programs, which call the
// library under each setting and expect the default answers every time.
#pragma once

#include <cstdint>
#include <limits>

namespace orvanta::test_support {

// ---- The host's settings ---------------------------------------------------

inline constexpr std::uint32_t mxcsr_default = 0x1F80;  // nearest, all masked
inline constexpr std::uint32_t mxcsr_control_bits = 0xFFC0;
inline constexpr std::uint32_t mxcsr_status_bits = 0x003F;

struct HostSetting {
    const char* name;
    std::uint32_t mxcsr;
};

inline constexpr std::uint32_t rounding_down = 0x2000, rounding_up = 0x4000, rounding_toward_zero = 0x6000;
inline constexpr std::uint32_t flush_to_zero = 0x8000, denormals_are_zero = 0x0040;
inline constexpr std::uint32_t invalid_mask = 0x0080, denormal_mask = 0x0100, divide_by_zero_mask = 0x0200,
                               overflow_mask = 0x0400, underflow_mask = 0x0800, precision_mask = 0x1000;
inline constexpr std::uint32_t inexact_flag = 0x0020;  // a status flag the host had already set

inline constexpr HostSetting host_settings[] = {
    {"default", mxcsr_default},
    {"default with the inexact flag already set", mxcsr_default | inexact_flag},
    {"rounding down", mxcsr_default | rounding_down},
    {"rounding up", mxcsr_default | rounding_up},
    {"rounding toward zero", mxcsr_default | rounding_toward_zero},
    {"flush to zero", mxcsr_default | flush_to_zero},
    {"denormals are zero", mxcsr_default | denormals_are_zero},
    {"invalid operation unmasked", mxcsr_default & ~invalid_mask},
    {"denormal operand unmasked", mxcsr_default & ~denormal_mask},
    {"divide by zero unmasked", mxcsr_default & ~divide_by_zero_mask},
    {"overflow unmasked", mxcsr_default & ~overflow_mask},
    {"underflow unmasked", mxcsr_default & ~underflow_mask},
    {"precision unmasked", (mxcsr_default & ~precision_mask) | inexact_flag},
    {"everything at once", rounding_toward_zero | flush_to_zero | denormals_are_zero | inexact_flag},
};

// ---- The calls ---------------------------------------------------------------

inline constexpr double inf = std::numeric_limits<double>::infinity();
inline constexpr double snan = std::numeric_limits<double>::signaling_NaN();
inline constexpr double denorm_min = std::numeric_limits<double>::denorm_min();
inline constexpr double dbl_min = std::numeric_limits<double>::min();

// close_buy and close_sell: price, reference_price, distance_points, point,
// with signals that pass both signal tests, so the distance decides.
struct ExitCase {
    const char* why;
    bool sell;
    double price, reference_price;
    std::int32_t distance_points;
    double point;
    std::int32_t answer;        // in IEEE round-to-nearest
    std::uint32_t flips_under;  // the control bits whose own arithmetic answers otherwise (0: it traps instead)
};

inline constexpr ExitCase exit_cases[] = {
    {"3 x 0.1 rounds up to the rise", false, 0.30000000000000004, 0, 3, 0.1, 0, rounding_down},
    {"3 x 0.7 rounds down below 2.1", false, 2.1, 0, 3, 0.7, 1, rounding_up},
    {"1 - 2^-60 rounds up to 1", false, 1.0, 0x1p-60, 1, 0x1.fffffffffffffp-1, 1, rounding_toward_zero},
    {"a denormal rise over denormal prices", false, 2 * denorm_min, denorm_min, 0, 1.0, 1, denormals_are_zero},
    {"a denormal rise between normal prices", false, 1.5 * dbl_min, dbl_min, 0, 1.0, 1, flush_to_zero},
    {"a denormal fall, sell side", true, dbl_min, 1.5 * dbl_min, 0, 1.0, 1, flush_to_zero},
    {"denormal operands in the product", false, 2e-320, 0, 1, 1e-320, 1, denormals_are_zero},
    {"infinity minus infinity", false, inf, inf, 0, 1.0, 0, 0},
    {"0 x infinity", false, 1.0, 0, 0, inf, 0, 0},
    {"a signalling NaN price", false, snan, 0, 0, 1.0, 0, 0},
    {"a signalling NaN point, sell side", true, 0, 1.0, 1, snan, 0, 0},
    {"an overflowing product", false, 1.0, 0, 2147483647, 1e300, 0, 0},
    {"an underflowing product", true, 0, 1.0, 1, 1e-310 * 1e-10, 1, 0},
};

// The distance test as the host's own arithmetic computes it under `mxcsr`:
// the proof that each row of the table sits where the setting matters.
inline std::int32_t exit_distance_here(const ExitCase& c, std::uint32_t mxcsr) {
    volatile double price = c.price, reference = c.reference_price, point = c.point;
    volatile std::int32_t count = c.distance_points;
    volatile std::int32_t answer = 0;
    std::uint32_t saved = 0;
    asm volatile("stmxcsr %0" : "=m"(saved));
    asm volatile("ldmxcsr %0" : : "m"(mxcsr) : "memory");
    const double rise = c.sell ? reference - price : price - reference;
    answer = rise > static_cast<double>(count) * point ? 1 : 0;
    asm volatile("ldmxcsr %0" : : "m"(saved) : "memory");
    return answer;
}

}  // namespace orvanta::test_support
