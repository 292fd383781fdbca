// The local system clock, in whole UTC seconds since 1970-01-01 00:00:00.
#pragma once

#include <cstdint>

namespace orvanta::boundary {

// Read once per GetGmtOffset call, and by the time source when it starts a
// request. A clock set before 1970 may read as any negative count: every
// negative reading is treated alike. The libraries link the platform's clock
// (local_clock.cpp); the tests link a clock they set themselves.
[[nodiscard]] std::int64_t local_utc_seconds() noexcept;

// The same clock in nanoseconds, for the time source's send and receive
// times; its whole seconds are local_utc_seconds().
[[nodiscard]] std::int64_t local_utc_nanoseconds() noexcept;

}  // namespace orvanta::boundary
