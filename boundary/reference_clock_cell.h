// The reference clock's cell in ModuleState: a pair of UTC second counts that
// a time source replaces as one, and that readers see as one, without a lock
// on the reader's side.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/reference_clock.h"

namespace orvanta::boundary {

using core::ReferenceClock;

// A sequence lock. The sequence is odd while a writer is replacing the pair;
// a reader that saw an odd sequence, or a different one after reading the
// fields, read during a replacement and tries again. The fields are atomics
// themselves, so a torn read is retried rather than being a data race, and on
// 32-bit x86 each 8-byte field moves in one SSE2 load or store.
//
// Memory orders, without fences (which ThreadSanitizer cannot follow; on
// x86 every one of these is a plain load or store either way):
//  - Writer: it takes the odd sequence by compare-exchange, so concurrent
//    reports queue behind one another. Each field is then stored with
//    release, so a reader that sees a new field value also sees the odd
//    sequence written before it. The final release store of the even
//    sequence publishes both fields.
//  - Reader: the acquire load of the sequence pairs with that final store;
//    the fields are loaded with acquire, so the second sequence load cannot
//    move above them. A reader that saw any new field value then sees a
//    sequence other than its first, and retries; equal even sequences mean
//    no writer touched the fields in between.
class ReferenceClockCell {
public:
    constexpr ReferenceClockCell() noexcept = default;

    [[nodiscard]] ReferenceClock read() const noexcept {
        for (;;) {
            const std::uint32_t before = sequence_.load(std::memory_order_acquire);
            const ReferenceClock seen{reference_utc_.load(std::memory_order_acquire),
                                      local_utc_at_request_.load(std::memory_order_acquire)};
            const std::uint32_t after = sequence_.load(std::memory_order_relaxed);
            if (before == after && (before & 1U) == 0) return seen;
        }
    }

    void replace(const ReferenceClock& next) noexcept {
        std::uint32_t seen = sequence_.load(std::memory_order_relaxed);
        for (;;) {
            if ((seen & 1U) != 0) {
                seen = sequence_.load(std::memory_order_relaxed);
                continue;
            }
            if (sequence_.compare_exchange_weak(seen, seen + 1U, std::memory_order_acquire, std::memory_order_relaxed))
                break;
        }
        reference_utc_.store(next.reference_utc, std::memory_order_release);
        local_utc_at_request_.store(next.local_utc_at_request, std::memory_order_release);
        sequence_.store(seen + 2U, std::memory_order_release);
    }

private:
    std::atomic<std::uint32_t> sequence_{0};
    std::atomic<std::int64_t> reference_utc_{0};
    std::atomic<std::int64_t> local_utc_at_request_{0};
};

static_assert(std::atomic<std::int64_t>::is_always_lock_free,
              "8-byte atomics must not need a lock or a runtime library");

}  // namespace orvanta::boundary
