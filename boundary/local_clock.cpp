// The platform layer of the local clock: the cheapest whole-second UTC clock
// of each platform.
#include "boundary/local_clock.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <ctime>
#endif

namespace orvanta::boundary {

#if defined(_WIN32)

// The system time as a file time: 100-nanosecond ticks since 1601-01-01 UTC.
// A plain memory read on Windows, unlike the high-resolution counters.
std::int64_t local_utc_seconds() noexcept {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr std::uint64_t ticks_per_second = 10'000'000;
    constexpr std::uint64_t ticks_1601_to_1970 = 116'444'736'000'000'000;  // 369 years, 89 of them leap
    // A clock before 1970 reads as -1: GetGmtOffset treats every negative
    // reading alike. Otherwise one unsigned division, the cheaper one on
    // 32-bit x86.
    if (ticks < ticks_1601_to_1970) return -1;
    return static_cast<std::int64_t>((ticks - ticks_1601_to_1970) / ticks_per_second);
}

std::int64_t local_utc_nanoseconds() noexcept {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr std::uint64_t ticks_1601_to_1970 = 116'444'736'000'000'000;
    if (ticks < ticks_1601_to_1970) return -1;
    return static_cast<std::int64_t>(ticks - ticks_1601_to_1970) * 100;
}

#else

std::int64_t local_utc_seconds() noexcept { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t local_utc_nanoseconds() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

#endif

}  // namespace orvanta::boundary
