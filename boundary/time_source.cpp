/*
 * Hands a finished reading to the reference clock's cell, whose replace swaps both values
 * together.
 */
#include "boundary/time_source.h"

#include "boundary/module_state.h"

namespace orvanta::boundary {

void report_reference_time(const ReferenceReading& reading) noexcept {
    module_state.reference_clock.replace({reading.reported_utc, reading.local_utc_at_request});
}

}  // namespace orvanta::boundary
