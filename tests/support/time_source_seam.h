// Seams into the time source, for tests: which servers it asks, and when.
#pragma once

namespace orvanta::test_support {

// Waits for a request in flight to end, then makes the source ask `servers`
// (ORVANTA_TIME_SERVERS's syntax; "off" turns it off) with a fresh
// schedule: the next reference-way call starts a request.
void use_time_servers(const char* servers);

// Makes the next reference-way call start a request, keeping what the source
// learnt of its servers (back-offs and refusals).
void make_reference_due();

// Waits (up to ten seconds) until no request is in flight; false if one still is.
bool wait_for_time_source() noexcept;

}  // namespace orvanta::test_support
