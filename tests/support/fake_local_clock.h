// The tests' local clock: it reads whatever the test set.
#pragma once

#include <cstdint>

namespace orvanta::test_support {
// Reads `utc_seconds` from now on, standing still.
void set_local_clock(std::int64_t utc_seconds) noexcept;
// Reads the system clock moved by `wrong_by_seconds` from now on.
void follow_system_clock(std::int64_t wrong_by_seconds) noexcept;
// From now on the clock advances in steps of `step_nanoseconds` (0: it reads
// to the nanosecond), as Windows' system time does, every 10-16 ms.
void step_local_clock(std::int64_t step_nanoseconds) noexcept;
// The system clock itself, in nanoseconds since 1970: the true UTC of the
// tests' own time servers.
std::int64_t system_nanoseconds() noexcept;
}  // namespace orvanta::test_support
