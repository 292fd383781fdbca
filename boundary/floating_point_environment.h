// The library's own floating-point environment for the exports that compute
// in doubles.
//
// The rules are IEEE double arithmetic in round-to-nearest, with every
// exception masked and denormals kept. A host may have set its SSE control
// register (MXCSR) otherwise: another rounding mode (some runtimes set the x87
// and SSE modes together), flush-to-zero or denormals-are-zero, or unmasked
// exceptions, which would turn infinity minus infinity or a signalling NaN
// into a hardware exception that ends the host's process. So each such export
// reads MXCSR and, only when its control bits differ from the library's,
// loads the library's own for the call and puts the caller's back after it.
// A caller already in the default environment pays one read and one compare.
//
// The status flags are the caller's: they are carried into the library's
// environment, and whatever the rule's arithmetic raised is added to them on
// the way back, as any library function may; none is ever cleared.
//
// The x87 unit is not used at all (no instruction of the library's code
// touches it; a build test checks), so its control word is the caller's
// before, during and after every call.
#pragma once

#include <cstdint>

namespace orvanta::boundary {

#if defined(__i386__) || defined(__x86_64__)

inline constexpr std::uint32_t mxcsr_control_bits = 0xFFC0;  // DAZ, masks, rounding, FTZ
inline constexpr std::uint32_t mxcsr_status_bits = 0x003F;   // the sticky exception flags
// Round-to-nearest, all six exceptions masked, no FTZ, no DAZ.
inline constexpr std::uint32_t library_mxcsr = 0x1F80;

[[nodiscard]] inline std::uint32_t read_mxcsr() noexcept {
    std::uint32_t value;
    asm volatile("stmxcsr %0" : "=m"(value));
    return value;
}

inline void load_mxcsr(std::uint32_t value) noexcept { asm volatile("ldmxcsr %0" : : "m"(value)); }

namespace detail {

// The caller's environment differs from the library's. Out of line and cold,
// so that the usual path stays one read and one compare. The empty asm
// statements order the arithmetic against the two loads of MXCSR, which the
// compiler does not know to be related: the arguments become visible only
// after the first load, and the answer must exist before the second.
template <typename Arguments, typename Rule>
[[gnu::noinline, gnu::cold]] std::int32_t answer_in_library_environment(Arguments in, std::uint32_t caller,
                                                                        Rule rule) noexcept {
    load_mxcsr(library_mxcsr | (caller & mxcsr_status_bits));
    asm volatile("" : "+m"(in));
    std::int32_t answer = rule(in);
    asm volatile("" : "+r"(answer));
    load_mxcsr((caller & ~mxcsr_status_bits) | (read_mxcsr() & mxcsr_status_bits));
    return answer;
}

}  // namespace detail

// rule(in) evaluated in the library's environment; `rule` is a capture-less
// callable from `const Arguments&` to the export's 32-bit answer.
template <typename Arguments, typename Rule>
[[nodiscard, gnu::always_inline]] inline std::int32_t answer_in_library_environment(const Arguments& in,
                                                                                    Rule rule) noexcept {
    const std::uint32_t caller = read_mxcsr();
    if ((caller & mxcsr_control_bits) == library_mxcsr) [[likely]]
        return rule(in);
    return detail::answer_in_library_environment(in, caller, rule);
}

#else

// Elsewhere the platform's default environment is the library's.
template <typename Arguments, typename Rule>
[[nodiscard]] inline std::int32_t answer_in_library_environment(const Arguments& in, Rule rule) noexcept {
    return rule(in);
}

#endif

}  // namespace orvanta::boundary
