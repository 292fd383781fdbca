// The time source: the library's own SNTP client, which fills the reference
// clock that GetGmtOffset's reference way reads.
//
// Nothing of it exists until GetGmtOffset is called with use_reference
// non-zero and server_time non-zero. That call, and any later one, starts a
// request on a thread of the source's own when none is in flight and the
// reference is due: at once the first time, an hour after a success, and
// after a failure 15 s, then 30 s, doubling up to the hour. Once a report is
// held, the source also compares the local clock's run with the steady
// clock's once a second, and reports again at once when the local clock was
// set. Deciding whether the source has anything to do costs the caller two
// atomic loads and two compares; the call never waits for the request, and
// answers the local way until the first report lands.
//
// A request measures up to three servers of ORVANTA_TIME_SERVERS (or the
// built-in list), in order, and reports only what they agree on
// (sntp/agreement.h); a failed request reports nothing. The setting is read
// once, when the first request is due; `off`, or a value with nothing usable
// in it, turns the source off for the life of the load.
//
// Windows: a request runs as the work item of a thread pool of its own (one
// worker), which it closes as it ends, so that its worker ends with it; the
// host's last FreeLibrary (DllMain, stop_before_unload) stops the one in
// progress (it looks for the stop every 10 ms) and waits for it, or cancels
// one not yet started, and closes its pool, so that nothing of the DLL runs
// or holds it after FreeLibrary returns, no thread that ran its work outlives
// it, and a new load starts from initial values. Where name lookups
// cannot be given up (Windows 7), each request holds a reference to the DLL
// instead, let go of as it ends. Linux: unloading the library, or the
// process's exit, wakes the thread and waits for it to end, within about
// 10 ms; a name lookup runs on the C library's thread, not this one, and is
// left to it (sntp_client.h). A child forked during a request starts as if
// no request had been made; a child of a process that used the C library's
// lookups looks names up in a process of its own (sntp_client.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>

#include "sntp/server_list.h"

namespace orvanta::time_source {

struct ReferenceReading {
    std::int64_t reported_utc;          // seconds since 1970 as the source reported them
    std::int64_t local_utc_at_request;  // local_utc_seconds() when the request was started
};

// What the source takes from the process it serves, defined by the layer
// above it (the library's boundary, from the platform's clock and the process
// state; the tests link a clock of their own under the boundary's):
// the local clock, in seconds and in nanoseconds since 1970,
[[nodiscard]] std::int64_t local_utc_seconds() noexcept;
[[nodiscard]] std::int64_t local_utc_nanoseconds() noexcept;
// and the reference clock that a report fills. It replaces both fields as
// one: no reader of the clock ever sees one field of this reading with the
// other of an older one. Safe to call from several threads; each reading
// replaces the whole pair.
void report_reference_time(const ReferenceReading& reading) noexcept;

inline constexpr std::int64_t refresh_interval_seconds = 3600;
inline constexpr std::int64_t first_failure_backoff_seconds = 15;
inline constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// How far the local clock may run from the steady clock between two looks
// before the source takes it for a clock that was set, and reports again.
inline constexpr std::int64_t clock_jump_tolerance_nanoseconds = 1'000'000'000;

namespace detail {
// The window of local-clock seconds in which the source has nothing to do:
// from `checked_from` (below it, the local clock was set back) to `next_due`
// (a request is due, or, once a report is held, the next of the source's
// looks at the local clock against the steady clock, once a second).
// `next_due` is `never` while a request is in flight and when the source is
// off. The one part of the source's state that its callers read (on every
// reference call); the rest is the source's own, in time_source.cpp.
extern constinit std::atomic<std::int64_t> next_due;
extern constinit std::atomic<std::int64_t> checked_from;
}  // namespace detail

// Starts a request if one is due and none is in flight; reports again at
// once if the local clock was set since the last report (sntp_client.h's
// steady clock tells it).
[[gnu::cold]] void start_reference_request(std::int64_t now) noexcept;

// GetGmtOffset's part: two loads and two compares, unless the source has
// something to do.
inline void keep_reference_fresh(std::int64_t now) noexcept {
    if (now >= detail::next_due.load(std::memory_order_relaxed) ||
        now < detail::checked_from.load(std::memory_order_relaxed)) [[unlikely]]
        start_reference_request(now);
}

#if defined(_WIN32)
// The DLL's unloading by FreeLibrary (not process exit, which has ended the
// pool's threads already): ends the source's work on its thread pool, and
// closes the pool if the work has not.
void stop_before_unload() noexcept;
#endif

// Whether a request is on its way (for a caller that wants to wait for it).
[[nodiscard]] bool reference_request_in_flight() noexcept;

// The local clock's second from which the next request is due (`never`
// while one is in flight or the source is off).
[[nodiscard]] std::int64_t next_reference_due() noexcept;

// The configured list: ORVANTA_TIME_SERVERS, or the built-in one when unset.
[[nodiscard]] sntp::ServerList configured_time_servers() noexcept;

// The text that list is parsed from.
[[nodiscard]] const char* configured_time_servers_text() noexcept;

// For the tests, which name their own servers: waits for a request in
// flight to end, then asks `servers` (the setting's syntax; "off" turns the
// source off) from a fresh schedule, with the next request due at once.
void use_time_servers(const char* servers) noexcept;
// Waits for a request in flight to end and makes the next one due at once.
void make_reference_due() noexcept;

}  // namespace orvanta::time_source
