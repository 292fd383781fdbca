// ModuleState: the one record of state that lives from load to unload.
//
// Every field is constant-initialised, so the record holds its initial values
// from the moment the library is mapped: nothing runs at load to set it up,
// and a new load starts again from the same values. Every read and update of
// a field is indivisible.
#pragma once

#include <atomic>
#include <cstdint>

#include "boundary/reference_clock_cell.h"

namespace orvanta::boundary {

struct ModuleState {
    // The process-wide count of quantity/increment/decrement.
    std::atomic<std::int32_t> shared_count{0};
    // The last offset, in hours, that GetGmtOffset accepted from the reference clock.
    std::atomic<double> last_gmt_offset{0.0};
    // Filled by the time source, read by GetGmtOffset.
    ReferenceClockCell reference_clock{};
};

static_assert(std::atomic<std::int32_t>::is_always_lock_free);
static_assert(std::atomic<double>::is_always_lock_free, "last_gmt_offset must move as one 8-byte value");

extern constinit ModuleState module_state;

}  // namespace orvanta::boundary
