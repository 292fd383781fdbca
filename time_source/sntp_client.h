// The SNTP client's platform layer: name lookup and one request to one
// address over a fresh UDP socket. The checks of each reply are the pure ones
// of sntp/ntp_packet.h. Used by the time source's refreshes and by the
// orvanta command's `time-server`; nothing here runs on a caller's thread of
// GetGmtOffset.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sntp/agreement.h"
#include "sntp/ntp_packet.h"
#include "sntp/server_list.h"

namespace orvanta::time_source {

// How long one request to one address may take, reply included.
inline constexpr std::int64_t attempt_timeout_nanoseconds = 1'000'000'000;

// A clock for the lengths of waits, which the local clock may not give: it
// may step coarsely, stand still, jump, or be set back meanwhile. Linux:
// CLOCK_MONOTONIC; Windows: the performance counter.
[[nodiscard]] std::int64_t steady_nanoseconds() noexcept;

// A socket address of either family, as the name lookup gave it.
struct SocketAddress {
    alignas(8) std::array<unsigned char, 128> storage;  // a sockaddr_storage
    std::uint32_t length;
};

struct AddressList {
    std::array<SocketAddress, 8> addresses;
    std::size_t count;
};

// Winsock is started for the life of this object (nothing elsewhere).
class NetworkSession {
public:
    NetworkSession() noexcept;
#if defined(_WIN32)
    ~NetworkSession();
#else
    ~NetworkSession() = default;
#endif
    NetworkSession(const NetworkSession&) = delete;
    NetworkSession& operator=(const NetworkSession&) = delete;
    [[nodiscard]] bool ready() const noexcept { return ready_; }

private:
    bool ready_ = false;
};

// How long a name lookup is waited for.
inline constexpr std::int64_t lookup_timeout_nanoseconds = 5'000'000'000;

// The IPv4 and IPv6 addresses of a server. An IP literal is taken as it is,
// without asking a name server. Up to eight; false when there are none, or
// when `stop` was set or the lookup took longer than lookup_timeout_nanoseconds.
//
// Linux: the lookup runs on the C library's own thread (getaddrinfo_a), and
// this one waits for it in slices of 10 ms, seeing `stop` between them. A
// lookup given up on is left to end on that thread, into a block of the C
// library's heap that is then never freed: nothing of it returns into this
// library's code, which may be unmapped by then. In a child forked from a
// process that did so, the C library's helper may be a thread the child
// does not have: there the lookup runs in a child process of its own, which
// this one waits for in the same slices and kills when it gives up.
// Windows: the system's asynchronous lookup (GetAddrInfoExW with an
// OVERLAPPED), waited for in the same slices up to the same 5 s; one given
// up on ends on the system's threads into a block of the process's heap
// (under 1 KB) and an event, which are then never freed. Where that lookup
// is missing (Windows 7), getaddrinfo on the caller's thread, uncapped.
[[nodiscard]] bool resolve(const sntp::Server& server, AddressList& out,
                           const std::atomic<bool>* stop = nullptr) noexcept;

#if defined(_WIN32)
// The DLL's refreshes run on a thread pool of its own, and unloading the
// DLL waits for one in progress (time_source.cpp). A callback that then
// waited for the loader's lock (to load a library of the system's) would
// wait for ever, so everything of a refresh that may load one is done here
// first, on the host's thread that starts the refresh: Winsock's start (for
// the life of the process, and pinned loaded), its providers' first sockets,
// the lookup's functions (all once a load), and the start of the refresh's
// first name's lookup, which loads the name-service providers the first time
// and which resolve() then waits for.
struct PoolPreparation {
    bool ready;         // Winsock started
    bool asynchronous;  // lookups can be given up (Windows 8 and later)
};
PoolPreparation prepare_refreshes_on_this_thread(const sntp::ServerList& servers) noexcept;
// After a refresh: the lookup started by the preparation, if the refresh did
// not wait for it, is given up (left to end into its own block).
void give_up_handed_over_lookup() noexcept;
#endif

#if !defined(_WIN32)
// In a child just forked: a child of a process that handed lookups to the C
// library's thread looks names up in a process of its own from then on.
void after_fork_in_child() noexcept;
#endif

// The address as text: 127.0.0.1:123 or [::1]:123.
void format_address(const SocketAddress& address, std::array<char, 64>& out) noexcept;

struct Attempt {
    enum class Status : std::uint8_t { answered, no_reply, network_error, stopped };
    Status status;
    sntp::Assessment assessment;        // the datagram that ended the wait, when answered
    std::int64_t local_utc_at_request;  // local_utc_seconds() when the request was started
    std::int64_t local_nanoseconds_at_request;   // its send time, T1, on the local clock
    std::int64_t steady_nanoseconds_at_request;  // the steady clock at T1
    std::int64_t reported_utc;          // when accepted: the true UTC at local_utc_at_request
    std::uint32_t ignored_datagrams;    // too short, or not answering this request
};

// Datagrams read in one 10 ms slice of a wait before the rest of the slice is
// slept through: a flood of datagrams that do not answer the request costs a
// few per cent of a core, never a whole one.
inline constexpr int most_datagrams_a_slice = 256;

// One request: a fresh socket connected to the address (so the system drops
// datagrams from any other address or port), one packet with an
// unpredictable transmit timestamp, and a wait of at most the timeout for
// the answer. Datagrams that are not an answer to this request are ignored
// and the wait goes on, however many arrive; it ends at the timeout or at a
// reply that is accepted or refused. `stop`, when set, ends the wait within
// 10 ms. Only the first 1024 bytes of a datagram are read, on every
// platform; the checks read the first 48.
[[nodiscard]] Attempt ask(const SocketAddress& address, std::int64_t timeout_nanoseconds,
                          const std::atomic<bool>* stop) noexcept;

// Same family, address and port.
[[nodiscard]] bool same_address(const SocketAddress& a, const SocketAddress& b) noexcept;

// One refresh: the servers of the list in order, until `sntp::most_measured`
// have been measured. With two or more entries, one measurement an entry: its
// addresses in turn until one answers. With one entry, up to three of its
// addresses, one measurement each. A RATE kiss moves on to the next entry;
// DENY or RSTR concerns the address that sent it, and the entry's other
// addresses are asked as if it had not answered. An address measured once in
// a round is not asked again.
struct Measured {
    std::size_t server;  // index in the list
    SocketAddress address;
    Attempt attempt;
};

struct Round {
    std::array<Measured, sntp::most_measured> measured;  // the accepted ones, in the order asked
    std::size_t count;
    sntp::Agreement agreement;
    std::int64_t local_utc_at_request;  // when the first of them was asked
    std::int64_t reported_utc;          // when agreement.reported
    bool stopped;
};

struct RoundHooks {
    // Whether server i may be asked this round (nullptr: every one).
    bool (*may_ask)(void* context, std::size_t server) = nullptr;
    // Whether one of its addresses may be asked (nullptr: every one).
    bool (*may_ask_address)(void* context, const SocketAddress& address) = nullptr;
    // After each lookup that found nothing.
    void (*lookup_failed)(void* context, std::size_t server) = nullptr;
    // After each attempt, whatever it gave.
    void (*attempted)(void* context, std::size_t server, const SocketAddress& address, const Attempt& attempt) = nullptr;
    void* context = nullptr;
};

[[nodiscard]] Round measure_round(const sntp::ServerList& list, const RoundHooks& hooks,
                                  const std::atomic<bool>* stop) noexcept;

}  // namespace orvanta::time_source
