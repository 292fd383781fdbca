// Seams into the library's process state, for tests that share one process.
// Linked into tests only: a host of the library has no way to set its state.
#pragma once

#include <cstdint>

namespace orvanta::test_support {

// Back to the values of a fresh load.
void reset_module_state() noexcept;

// Starts the shared count anywhere.
void set_shared_count(std::int32_t value) noexcept;

}  // namespace orvanta::test_support
