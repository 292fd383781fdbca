// The time source's side of the reference clock.
//
// Code built into the library that asks an outside time source for the true
// UTC time does this:
//
//     const std::int64_t started = orvanta::boundary::local_utc_seconds();
//     ... send the request, wait for the answer ...
//     if (answer arrived) orvanta::boundary::report_reference_time({utc_from_answer, started});
//
// and GetGmtOffset takes the reference way from then on. A request that fails
// reports nothing and so changes nothing.
#pragma once

#include <cstdint>

namespace orvanta::boundary {

struct ReferenceReading {
    std::int64_t reported_utc;          // seconds since 1970 as the source reported them
    std::int64_t local_utc_at_request;  // local_utc_seconds() when the request was started
};

// Replaces both fields of the reference clock as one: no reader of the clock
// ever sees one field of this reading with the other of an older one. Safe to
// call from several threads; each reading replaces the whole pair.
void report_reference_time(const ReferenceReading& reading) noexcept;

}  // namespace orvanta::boundary
