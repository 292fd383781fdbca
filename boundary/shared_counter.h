// The shared counter: one count for the whole process.
//
// Each operation is one indivisible step on `shared_count`. The wrap at the
// ends of the 32-bit range is two's complement; C++20 defines it for atomic
// arithmetic, and the one subtraction done outside an atomic goes through
// unsigned arithmetic.
#pragma once

#include <atomic>
#include <cstdint>

#include "boundary/module_state.h"

namespace orvanta::boundary {

[[nodiscard]] inline std::int32_t shared_count_value() noexcept { return module_state.shared_count.load(); }

// One locked add: 2147483647 + 1 gives -2147483648 and counting goes on.
inline void raise_shared_count() noexcept { module_state.shared_count.fetch_add(1); }

// One less, but a negative result becomes 0. The floor is part of the same
// read-modify-write, so no caller ever sees the negative intermediate. From
// -2147483648 the subtraction wraps to 2147483647, which is not negative and
// stays.
inline void lower_shared_count_floored() noexcept {
    auto& count = module_state.shared_count;
    std::int32_t seen = count.load(std::memory_order_relaxed);
    for (;;) {
        const auto lowered = static_cast<std::int32_t>(static_cast<std::uint32_t>(seen) - 1U);
        const std::int32_t next = lowered < 0 ? 0 : lowered;
        // From 0 the floor gives 0 again: nothing to write, and the read was
        // the whole step.
        if (next == seen) return;
        if (count.compare_exchange_weak(seen, next)) return;
    }
}

}  // namespace orvanta::boundary
