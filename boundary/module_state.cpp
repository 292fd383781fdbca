/*
 * Defines the single state record, which constinit keeps free of load-time code.
 */
#include "boundary/module_state.h"

namespace orvanta::boundary {

constinit ModuleState module_state{};

}  // namespace orvanta::boundary
