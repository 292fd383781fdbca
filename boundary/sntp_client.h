// The SNTP client's platform layer: name lookup and one request to one
// address over a fresh UDP socket. The checks of each reply are the pure ones
// of sntp/ntp_packet.h. Used by the time source's own thread and by the
// orvanta command's `time-server`; nothing here runs on a caller's thread of
// GetGmtOffset.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sntp/ntp_packet.h"
#include "sntp/server_list.h"

namespace orvanta::boundary {

// How long one request to one address may take, reply included.
inline constexpr std::int64_t attempt_timeout_nanoseconds = 1'000'000'000;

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

// The IPv4 and IPv6 addresses of a server. An IP literal is taken as it is,
// without asking a name server. Up to eight; false when there are none.
[[nodiscard]] bool resolve(const sntp::Server& server, AddressList& out) noexcept;

// The address as text: 127.0.0.1:123 or [::1]:123.
void format_address(const SocketAddress& address, std::array<char, 64>& out) noexcept;

struct Attempt {
    enum class Status : std::uint8_t { answered, no_reply, network_error, stopped };
    Status status;
    sntp::Assessment assessment;        // the datagram that ended the wait, when answered
    std::int64_t local_utc_at_request;  // local_utc_seconds() when the request was started
    std::int64_t reported_utc;          // when accepted: the true UTC at local_utc_at_request
    std::uint32_t ignored_datagrams;    // from elsewhere, too short, or not answering this request
};

// One request: a fresh socket, one packet with an unpredictable transmit
// timestamp, and a wait of at most the timeout for an answer from exactly
// that address and port. Datagrams that are not an answer to this request
// are ignored and the wait goes on. `stop`, when set, ends the wait early.
[[nodiscard]] Attempt ask(const SocketAddress& address, std::int64_t timeout_nanoseconds,
                          const std::atomic<bool>* stop) noexcept;

}  // namespace orvanta::boundary
