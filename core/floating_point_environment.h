// The library's own floating-point environment, for the exports that compute
// in doubles and for the passes over arrays.
//
// The rules are IEEE double arithmetic in round-to-nearest, with every
// exception masked and denormals kept. A host may have set its SSE control
// register (MXCSR) otherwise: another rounding mode (some runtimes set the x87
// and SSE modes together), flush-to-zero or denormals-are-zero, or unmasked
// exceptions, which would turn infinity minus infinity or a signalling NaN
// into a hardware exception that ends the host's process. So each such export
// reads MXCSR and, only when its control bits differ from the library's,
// loads the library's own for the call and puts the caller's back after it:
//
//     if (!library_environment_in_place()) [[unlikely]]
//         return call_in_library_environment<&close_buy>(price, ...);
//     ... the rule, in the library's environment ...
//
// A caller already in the default environment pays one read and one compare.
// A pass over arrays, whose cost is its rows, holds a LibraryEnvironment for
// the pass instead.
//
// One policy for the status flags, on both paths: they are the caller's.
// They are carried into the library's environment, and whatever the rules'
// arithmetic raised is added to them on the way back, as any library
// function may; none is ever cleared.
//
// The x87 unit is not used at all (no instruction of the library's code
// touches it; a build test checks), so its control word is the caller's
// before, during and after every call.
#pragma once

#include <cstdint>

namespace orvanta::core {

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

// A compiler barrier as well: every store that the call's arithmetic feeds
// (GetGmtOffset writes its offset through a pointer) is made on the side of
// the load where it belongs, in the library's environment.
inline void load_mxcsr(std::uint32_t value) noexcept { asm volatile("ldmxcsr %0" : : "m"(value) : "memory"); }

// The value is taken as changed here, so that nothing computed from it can be
// moved above this point.
template <typename T>
[[gnu::always_inline]] inline void reread_after_this_point(T& value) noexcept {
    asm volatile("" : "+m"(value));
}

// Whether the caller's control bits are the library's: one read and one
// compare, the whole cost of the usual path.
[[nodiscard, gnu::always_inline]] inline bool library_environment_in_place() noexcept {
    return (read_mxcsr() & mxcsr_control_bits) == library_mxcsr;
}

// The caller's environment differs from the library's: `Export` is called
// again in the library's own, and the caller's control bits are put back
// after it. Out of line and cold, so that the usual path stays one read and
// one compare. The empty asm statements order the arithmetic against the
// two loads of MXCSR, which the compiler does not know to be related: the
// arguments become visible only after the first load, and the answer must
// exist before the second.
template <auto Export, typename... Arguments>
[[gnu::noinline, gnu::cold]] std::int32_t call_in_library_environment(Arguments... arguments) noexcept {
    const std::uint32_t caller = read_mxcsr();
    load_mxcsr(library_mxcsr | (caller & mxcsr_status_bits));
    (reread_after_this_point(arguments), ...);
    std::int32_t answer = Export(arguments...);
    asm volatile("" : "+r"(answer));
    load_mxcsr((caller & ~mxcsr_status_bits) | (read_mxcsr() & mxcsr_status_bits));
    return answer;
}

// The library's environment for as long as it lives, on this thread: the
// control bits loaded (when they differ), the caller's control bits put back
// at the end, the status flags kept and added to. Where the caller's were
// the library's already, nothing is loaded at either end (a load of MXCSR
// costs some tens of cycles, which a call of one row notices): the flags
// the work raised are then in the register as they are.
class LibraryEnvironment {
public:
    LibraryEnvironment() noexcept
        : caller_(read_mxcsr()), switched_((caller_ & mxcsr_control_bits) != library_mxcsr) {
        if (switched_) load_mxcsr(library_mxcsr | (caller_ & mxcsr_status_bits));
    }
    ~LibraryEnvironment() {
        if (switched_) load_mxcsr((caller_ & ~mxcsr_status_bits) | (read_mxcsr() & mxcsr_status_bits));
    }
    LibraryEnvironment(const LibraryEnvironment&) = delete;
    LibraryEnvironment& operator=(const LibraryEnvironment&) = delete;

private:
    std::uint32_t caller_;
    bool switched_;
};

#else

// Elsewhere the platform's default environment is the library's.
class LibraryEnvironment {
public:
    LibraryEnvironment() noexcept = default;
    LibraryEnvironment(const LibraryEnvironment&) = delete;
    LibraryEnvironment& operator=(const LibraryEnvironment&) = delete;
};

[[nodiscard]] constexpr bool library_environment_in_place() noexcept { return true; }

template <auto Export, typename... Arguments>
std::int32_t call_in_library_environment(Arguments... arguments) noexcept {
    return Export(arguments...);
}

#endif

}  // namespace orvanta::core
