#include "boundary/module_state.h"

namespace orvanta::boundary {

constinit ModuleState module_state{};

void testing::reset_module_state() noexcept {
    module_state.shared_count.store(0);
    module_state.last_gmt_offset.store(0.0);
    module_state.reference_clock.replace({0, 0});
}

}  // namespace orvanta::boundary
