/*
 * Overwrites the library's shared module_state in place, one field after another, so a concurrent
 * reader can see a half-done reset.
 */
#include "module_state_seam.h"

#include "boundary/module_state.h"

namespace orvanta::test_support {

void reset_module_state() noexcept {
    auto& state = boundary::module_state;
    state.shared_count.store(0);
    state.last_gmt_offset.store(0.0);
    // Tests take a reference_utc of zero to mean no reference was reported.
    state.reference_clock.replace({0, 0});
}

void set_shared_count(std::int32_t value) noexcept { boundary::module_state.shared_count.store(value); }

}  // namespace orvanta::test_support
