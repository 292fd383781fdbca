// The tests' local clock: it reads whatever the test set.
#pragma once

#include <cstdint>

namespace orvanta::test_support {
void set_local_clock(std::int64_t utc_seconds) noexcept;
}
