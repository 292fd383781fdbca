// The time source: the library's own SNTP client, which fills the reference
// clock that GetGmtOffset's reference way reads.
//
// Nothing of it exists until GetGmtOffset is called with use_reference
// non-zero and server_time non-zero. That call, and any later one, starts a
// request on a thread of the source's own when none is in flight and the
// reference is due: at once the first time, an hour after a success, and
// after a failure 15 s, then 30 s, doubling up to the hour. Deciding that
// costs the caller one atomic load and a compare; the call never waits for
// the request, and answers the local way until the first report lands.
//
// A request measures up to three servers of ORVANTA_TIME_SERVERS (or the
// built-in list), in order, and reports only what they agree on
// (sntp/agreement.h); a failed request reports nothing. The setting is read
// once, when the first request is due; `off`, or a value with nothing usable
// in it, turns the source off for the life of the load.
//
// Windows: the thread holds a reference to the DLL while it runs and
// releases it as it exits (FreeLibraryAndExitThread), so a host's
// FreeLibrary during a request never unmaps code under the thread. Winsock is
// started and ended on the thread. Linux: unloading the library, or the
// process's exit, wakes the thread and waits for it to end, within about
// 10 ms; a name lookup runs on the C library's thread, not this one, and is
// left to it (sntp_client.h). A child forked during a request starts as if
// no request had been made.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>

#include "sntp/server_list.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace orvanta::boundary {

struct ReferenceReading {
    std::int64_t reported_utc;          // seconds since 1970 as the source reported them
    std::int64_t local_utc_at_request;  // local_utc_seconds() when the request was started
};

// Replaces both fields of the reference clock as one: no reader of the clock
// ever sees one field of this reading with the other of an older one. Safe to
// call from several threads; each reading replaces the whole pair.
void report_reference_time(const ReferenceReading& reading) noexcept;

inline constexpr std::int64_t refresh_interval_seconds = 3600;
inline constexpr std::int64_t first_failure_backoff_seconds = 15;
inline constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

struct TimeSourceState {
    // The local clock's second from which a request is due; `never` while one
    // is in flight and when the source is off.
    std::atomic<std::int64_t> next_due{0};
    std::atomic<bool> in_flight{false};
    std::atomic<bool> stopping{false};  // unloading: end the request now

    // The rest belongs to whoever holds `in_flight`: the caller that claimed
    // the request until its thread starts, then that thread.
    bool configured = false;
    sntp::ServerList servers{};
    std::array<std::int64_t, sntp::most_servers> not_before{};  // after a RATE kiss
    std::array<std::int64_t, sntp::most_servers> rate_backoff{};
    std::array<bool, sntp::most_servers> refused_for_good{};  // after DENY or RSTR
    std::int64_t failure_backoff = first_failure_backoff_seconds;
#if !defined(_WIN32)
    pthread_t thread{};
    bool thread_to_join = false;
    std::atomic<bool> handed_over{false};  // the creator has recorded `thread`
#endif
};

extern constinit TimeSourceState time_source_state;

// Starts a request if one is due and none is in flight.
[[gnu::cold]] void start_reference_request(std::int64_t now) noexcept;

// GetGmtOffset's part: a load and a compare, unless a request is due.
inline void keep_reference_fresh(std::int64_t now) noexcept {
    if (now >= time_source_state.next_due.load(std::memory_order_relaxed)) [[unlikely]]
        start_reference_request(now);
}

// Whether a request is on its way (for a caller that wants to wait for it).
[[nodiscard]] inline bool reference_request_in_flight() noexcept {
    return time_source_state.in_flight.load(std::memory_order_acquire);
}

// The configured list: ORVANTA_TIME_SERVERS, or the built-in one when unset.
[[nodiscard]] sntp::ServerList configured_time_servers() noexcept;

// The text that list is parsed from.
[[nodiscard]] const char* configured_time_servers_text() noexcept;

}  // namespace orvanta::boundary
