// What the time source takes from the library: the platform's clock, and the
// reference clock's cell in the process state that its reports fill.
#include "time_source/time_source.h"

#include "boundary/local_clock.h"
#include "boundary/module_state.h"

namespace orvanta::time_source {

std::int64_t local_utc_seconds() noexcept { return boundary::local_utc_seconds(); }

std::int64_t local_utc_nanoseconds() noexcept { return boundary::local_utc_nanoseconds(); }

void report_reference_time(const ReferenceReading& reading) noexcept {
    boundary::module_state.reference_clock.replace({reading.reported_utc, reading.local_utc_at_request});
}

}  // namespace orvanta::time_source
