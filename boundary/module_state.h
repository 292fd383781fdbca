// ModuleState: the one record of state that lives from load to unload.
//
// Every field is constant-initialised, so the record holds its initial values
// from the moment the library is mapped: nothing runs at load to set it up,
// and a new load starts again from the same values.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvanta::boundary {

struct ModuleState {
    // The process-wide count of quantity/increment/decrement.
    std::atomic<std::int32_t> shared_count{0};
};

static_assert(std::atomic<std::int32_t>::is_always_lock_free);

extern constinit ModuleState module_state;

}  // namespace orvanta::boundary
