/*
 * Turns a server entry into socket addresses and measures one address with a single UDP exchange.
 * On Windows a ready NetworkSession has to exist before resolve or ask is called. A caller passes
 * an entry of the list that resolve fills to ask, which sends one request and then filters
 * incoming datagrams by sender and by the sntp checks until one ends the wait. Failures come back
 * as false or as a status, and the only state kept between calls is the atomic sequence in
 * unpredictable_32.
 */
#include "boundary/sntp_client.h"

#include <charconv>
#include <cstring>

#include "boundary/local_clock.h"

#if defined(_WIN32)
// Winsock's headers go before windows.h, which would bring in the old ones.
#include <winsock2.h>
#include <ws2tcpip.h>
// (kept apart, so that sorting keeps the order)
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvanta::boundary {

namespace {

#if defined(_WIN32)
using Socket = SOCKET;
using Length = int;
// The value socket() returns on failure. SOCKET is unsigned on Windows, so a test for a negative
// value would never match.
constexpr Socket no_socket = INVALID_SOCKET;
void close_socket(Socket s) noexcept { closesocket(s); }
#else
using Socket = int;
using Length = std::size_t;
constexpr Socket no_socket = -1;
void close_socket(Socket s) noexcept { close(s); }
#endif

// 32 bits an off-path sender cannot guess. Linux: the kernel's generator.
// Windows, where the DLL may import nothing but KERNEL32 and WS2_32: the
// high-resolution counter, the system time, the process and thread ids and
// a per-process sequence, mixed by splitmix64; none of it is visible from
// outside the machine.
std::uint32_t unpredictable_32() noexcept {
    static constinit std::atomic<std::uint64_t> sequence{0};
    // The step is odd, so the sequence visits all 2^64 values before one repeats, and two threads
    // that read the same clock still start from different seeds. Only the uniqueness of each step
    // matters, hence the relaxed order.
    std::uint64_t seed = sequence.fetch_add(0x9E37'79B9'7F4A'7C15ULL, std::memory_order_relaxed);
#if defined(_WIN32)
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    seed ^= static_cast<std::uint64_t>(counter.QuadPart);
    // Multiplying by an odd constant carries the low, fast-changing bits into the high half, so
    // the inputs do not merely overlay one another when XORed.
    seed ^= (static_cast<std::uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) * 0xBF58'476D'1CE4'E5B9ULL;
    seed ^= (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32 | GetCurrentThreadId()) * 0x94D0'49BB'1331'11EBULL;
    seed ^= reinterpret_cast<std::uintptr_t>(&counter);
#else
    std::uint64_t drawn = 0;
    // GRND_NONBLOCK makes the call fail rather than wait while the kernel's generator is not yet
    // initialised. That failure, or a short read, falls through to the mixing below.
    if (getrandom(&drawn, sizeof drawn, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof drawn))
        return static_cast<std::uint32_t>(drawn ^ (drawn >> 32));
    seed ^= static_cast<std::uint64_t>(local_utc_nanoseconds());
    seed ^= reinterpret_cast<std::uintptr_t>(&drawn);
#endif
    seed += 0x9E37'79B9'7F4A'7C15ULL;
    // Each of these steps is reversible, so different seeds stay different up to the final fold,
    // which XORs the two halves into 32 bits.
    seed = (seed ^ (seed >> 30)) * 0xBF58'476D'1CE4'E5B9ULL;
    seed = (seed ^ (seed >> 27)) * 0x94D0'49BB'1331'11EBULL;
    seed ^= seed >> 31;
    return static_cast<std::uint32_t>(seed ^ (seed >> 32));
}

// Same family, address and port.
bool same_peer(const SocketAddress& asked, const sockaddr_storage& from, std::uint32_t from_length) noexcept {
    const auto& want = *reinterpret_cast<const sockaddr_storage*>(asked.storage.data());
    // The family decides which structure the casts below may use, so it is compared first.
    if (want.ss_family != from.ss_family) return false;
    if (want.ss_family == AF_INET) {
        // A sender address shorter than its family's structure would leave the compared fields
        // partly unwritten.
        if (from_length < sizeof(sockaddr_in)) return false;
        const auto& a = reinterpret_cast<const sockaddr_in&>(want);
        const auto& b = reinterpret_cast<const sockaddr_in&>(from);
        // Both sides are in network byte order, so they compare without conversion.
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (want.ss_family == AF_INET6) {
        if (from_length < sizeof(sockaddr_in6)) return false;
        const auto& a = reinterpret_cast<const sockaddr_in6&>(want);
        const auto& b = reinterpret_cast<const sockaddr_in6&>(from);
        // Only port and address count; flow label and scope id are left out of the comparison.
        if (a.sin6_port != b.sin6_port) return false;
        const auto* x = reinterpret_cast<const unsigned char*>(&a.sin6_addr);
        const auto* y = reinterpret_cast<const unsigned char*>(&b.sin6_addr);
        for (std::size_t i = 0; i < 16; ++i)
            if (x[i] != y[i]) return false;
        return true;
    }
    return false;
}

// Waits up to `milliseconds` for the socket to be readable.
bool readable(Socket s, int milliseconds) noexcept {
#if defined(_WIN32)
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
    // Winsock ignores the first argument. A timeout gives 0 and an error a negative value, and
    // both read as not readable.
    return select(0, &set, nullptr, nullptr, &wait) == 1;
#else
    pollfd one{s, POLLIN, 0};
    return poll(&one, 1, milliseconds) == 1 && (one.revents & POLLIN) != 0;
#endif
}

}  // namespace

#if defined(_WIN32)
NetworkSession::NetworkSession() noexcept {
    WSADATA data;
    ready_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
NetworkSession::~NetworkSession() {
    // Only a successful WSAStartup may be balanced by a WSACleanup.
    if (ready_) WSACleanup();
}
#else
NetworkSession::NetworkSession() noexcept : ready_(true) {}
#endif

bool resolve(const sntp::Server& server, AddressList& out) noexcept {
    out.count = 0;
    char port[8] = {};  // NUL-terminated: to_chars writes at most 5 digits
    std::to_chars(port, port + sizeof port - 1, server.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* found = nullptr;
    // An IP literal never reaches a name server.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    if (getaddrinfo(server.host.data(), port, &hints, &found) != 0) {
        hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        // A failed lookup leaves nothing to free, so the pointer simply starts afresh for the
        // second try, this time with name lookup allowed.
        found = nullptr;
        if (getaddrinfo(server.host.data(), port, &hints, &found) != 0) return false;
    }
    for (const addrinfo* a = found; a != nullptr && out.count < out.addresses.size(); a = a->ai_next) {
        // Other families are skipped without using up a slot, and the length check keeps the copy
        // below within the slot's storage.
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress& slot = out.addresses[out.count++];
        slot.storage.fill(0);
        std::memcpy(slot.storage.data(), a->ai_addr, static_cast<std::size_t>(a->ai_addrlen));
        slot.length = static_cast<std::uint32_t>(a->ai_addrlen);
    }
    // The entries were copied by value, so the list can be released here.
    freeaddrinfo(found);
    return out.count > 0;
}

void format_address(const SocketAddress& address, std::array<char, 64>& out) noexcept {
    out.fill('\0');
    const auto& storage = *reinterpret_cast<const sockaddr_storage*>(address.storage.data());
    char host[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    const bool v6 = storage.ss_family == AF_INET6;
    if (v6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
        inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
        port = ntohs(a.sin6_port);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
        port = ntohs(a.sin_port);
    }
    std::size_t n = 0;
    if (v6) out[n++] = '[';
    // The last 10 bytes are held back for the closing bracket, the colon, up to five port digits
    // and the terminating NUL, which the initial fill supplies.
    for (const char* c = host; *c != '\0' && n < out.size() - 10; ++c) out[n++] = *c;
    if (v6) out[n++] = ']';
    out[n++] = ':';
    std::to_chars(out.data() + n, out.data() + out.size() - 1, port);
}

Attempt ask(const SocketAddress& address, std::int64_t timeout_nanoseconds, const std::atomic<bool>* stop) noexcept {
    Attempt result{};
    result.status = Attempt::Status::network_error;
    const auto& peer = *reinterpret_cast<const sockaddr_storage*>(address.storage.data());
    const Socket s = socket(peer.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (s == no_socket) return result;

    // Read right next to t1, because the offset measured from t1 is later applied to this second
    // to give reported_utc.
    result.local_utc_at_request = local_utc_seconds();
    const std::int64_t t1 = local_utc_nanoseconds();
    const sntp::NtpTimestamp sent = sntp::with_nonce(sntp::to_ntp(t1), unpredictable_32());
    const auto request = sntp::make_request(sent);
    const auto sent_bytes =
        sendto(s, reinterpret_cast<const char*>(request.data()), static_cast<Length>(request.size()), 0,
               reinterpret_cast<const sockaddr*>(&peer), static_cast<socklen_t>(address.length));
    // Compared as signed 64-bit values, so a failed send's -1 counts as a mismatch just as a short
    // send does.
    if (static_cast<std::int64_t>(sent_bytes) != static_cast<std::int64_t>(request.size())) {
        close_socket(s);
        return result;
    }
    // The packet is out, so from here a wait that simply runs out means no reply rather than a
    // network error.
    result.status = Attempt::Status::no_reply;
    const std::int64_t deadline = t1 + timeout_nanoseconds;
    // The local clock may stand still or be set back during the wait, so the
    // time spent waiting is summed as well, and so is the number of datagrams.
    std::int64_t waited = 0;
    // With a one-second timeout and a clock that stands still, ten silent slices of 100 ms bring
    // waited to the limit. Datagrams that do arrive add nothing to waited, so their own cap of 256
    // bounds that case.
    for (int datagrams = 0; datagrams < 256 && waited < timeout_nanoseconds;) {
        if (stop != nullptr && stop->load(std::memory_order_acquire)) {
            result.status = Attempt::Status::stopped;
            break;
        }
        const std::int64_t left = deadline - local_utc_nanoseconds();
        if (left <= 0) break;
        // Slices of at most 100 ms, so that a stop is seen promptly.
        const std::int64_t slice = left < 100'000'000 ? left : 100'000'000;
        // Rounded up to whole milliseconds: 250,000 ns left gives 1 ms, where rounding down would
        // give 0 and turn the wait into a busy poll.
        if (!readable(s, static_cast<int>((slice + 999'999) / 1'000'000))) {
            waited += slice;
            continue;
        }
        ++datagrams;

        alignas(8) std::uint8_t datagram[1024];
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const auto received = recvfrom(s, reinterpret_cast<char*>(datagram), static_cast<Length>(sizeof datagram), 0,
                                       reinterpret_cast<sockaddr*>(&from), &from_length);
        // Taken before any check, so that the time spent checking does not count as network delay.
        const std::int64_t t4 = local_utc_nanoseconds();
        if (received < 0) continue;  // an ICMP error or a truncated read: nothing to use
        if (!same_peer(address, from, static_cast<std::uint32_t>(from_length))) {
            ++result.ignored_datagrams;
            continue;
        }
        const sntp::Assessment assessment =
            sntp::assess_reply(datagram, static_cast<std::size_t>(received), sent, t1, t4, timeout_nanoseconds);
        // A datagram from the right peer may still not settle this request; it is counted and the
        // wait goes on with the time that remains.
        if (!sntp::ends_the_wait(assessment.verdict)) {
            ++result.ignored_datagrams;
            continue;
        }
        // Answered means only that the wait is settled. The verdict may still be a refusal, and
        // then reported_utc keeps its initial 0, so callers must look at the verdict before using
        // it.
        result.status = Attempt::Status::answered;
        result.assessment = assessment;
        if (assessment.verdict == sntp::Verdict::accepted)
            result.reported_utc = sntp::reported_utc(result.local_utc_at_request, assessment.measurement.offset);
        break;
    }
    // Every way out of the loop passes through here, so the socket is closed exactly once.
    close_socket(s);
    return result;
}

}  // namespace orvanta::boundary
