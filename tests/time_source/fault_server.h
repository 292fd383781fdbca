// A small SNTP server of the tests' own on 127.0.0.1: each request is handed
// to a function that says what to send back (nothing, a good reply, a reply
// with a fault, from another port, twice...).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_local_clock.h"
#include "sntp/ntp_packet.h"

namespace orvanta::test_support {

struct Datagram {
    std::vector<std::uint8_t> bytes;
    bool from_other_port = false;
    int pause_ms = 0;  // before it is sent, so that a burst does not overrun the client's queue
};

using Responder = std::function<std::vector<Datagram>(const std::vector<std::uint8_t>& request)>;

// A correct reply to `request` from a stratum 2 server whose clock reads the
// system clock moved by `ahead_seconds`.
inline std::vector<std::uint8_t> good_reply(const std::vector<std::uint8_t>& request, std::int64_t ahead_seconds = 0) {
    std::vector<std::uint8_t> reply(sntp::packet_size, 0);
    reply[0] = (0 << 6) | (4 << 3) | 4;
    reply[1] = 2;
    std::memcpy(&reply[12], "TEST", 4);
    std::memcpy(&reply[24], &request[40], 8);  // originate = the request's transmit
    const std::int64_t now = system_nanoseconds() + ahead_seconds * sntp::nanoseconds_per_second;
    sntp::put_timestamp(reply.data() + 32, sntp::to_ntp(now));
    sntp::put_timestamp(reply.data() + 40, sntp::to_ntp(now));
    return reply;
}

class FaultServer {
public:
    explicit FaultServer(Responder responder) : FaultServer(std::move(responder), "127.0.0.1", 0) {}
    // On a loopback address of its own (127.0.0.x), on `port` (0: any free one).
    FaultServer(Responder responder, const char* ipv4, std::uint16_t port)
        : responder_(std::move(responder)), ipv4_(ipv4) {
        port_ = port;
        main_ = bound_socket(ipv4, &port_);
        std::uint16_t ignored = 0;
        other_ = bound_socket(ipv4, &ignored);
        thread_ = std::thread([this] { serve(); });
    }
    ~FaultServer() {
        running_.store(false);
        thread_.join();
        close(main_);
        close(other_);
    }
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    std::uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }
    std::string address() const { return ipv4_ + ":" + std::to_string(port_); }

private:
    static int bound_socket(const char* ipv4, std::uint16_t* port) {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(*port);
        if (inet_pton(AF_INET, ipv4, &a.sin_addr) != 1) throw std::runtime_error("not an IPv4 address");
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot bind a loopback UDP socket");
        socklen_t length = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
        *port = ntohs(a.sin_port);
        return s;
    }

    void serve() {
        while (running_.load()) {
            pollfd one{main_, POLLIN, 0};
            if (poll(&one, 1, 20) != 1) continue;
            std::vector<std::uint8_t> request(1024);
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const auto n =
                recvfrom(main_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n < static_cast<ssize_t>(sntp::packet_size)) continue;
            request.resize(static_cast<std::size_t>(n));
            ++requests_;
            for (const Datagram& d : responder_(request)) {
                if (d.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d.pause_ms));
                sendto(d.from_other_port ? other_ : main_, d.bytes.data(), d.bytes.size(), 0,
                       reinterpret_cast<sockaddr*>(&from), length);
            }
        }
    }

    Responder responder_;
    std::string ipv4_;
    int main_ = -1;
    int other_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> requests_{0};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace orvanta::test_support
