/*
 * Puts a reported reference time and its request's local time, as one pair, into the module-wide
 * reference clock.
 */
#include "time_filters/time_source.h"

#include "boundary/module_state.h"

namespace orvanta::time_filters {

void report_reference_time(const ReferenceReading& reading) noexcept {
    boundary::module_state.reference_clock.replace(
        {static_cast<std::int64_t>(reading.reported_utc), reading.local_utc_at_request});
}

}  // namespace orvanta::time_filters
