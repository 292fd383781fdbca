// The list of time servers: the built-in default, or the value of
// ORVANTA_TIME_SERVERS, parsed into fixed storage (the DLL has no heap).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sntp/ntp_packet.h"

namespace orvanta::sntp {

// The most entries a list holds; the rest are left out, and `orvanta
// time-server` names them. Each refresh asks them in order until three answer.
inline constexpr std::size_t most_servers = 32;
inline constexpr std::size_t longest_host = 253;  // a DNS name's limit, and ample for an IPv6 literal

struct Server {
    std::array<char, longest_host + 1> host;  // NUL-terminated: a name, an IPv4 or an IPv6 literal
    std::uint16_t port;
};

struct ServerList {
    std::array<Server, most_servers> servers;
    std::size_t count;
    std::size_t left_out;  // usable entries after the first most_servers, not asked
    bool off;              // the value was "off": no server is ever asked
};

// Well-known public servers, asked in this order.
inline constexpr const char* default_servers = "time.cloudflare.com,time.google.com,pool.ntp.org";

namespace detail {

[[nodiscard]] constexpr bool is_space(char c) noexcept { return c == ' ' || c == '\t'; }
[[nodiscard]] constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
[[nodiscard]] constexpr bool is_name_char(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
}
[[nodiscard]] constexpr bool is_v6_char(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// Digits only, 1 to 65535.
[[nodiscard]] constexpr bool parse_port(const char* first, const char* last, std::uint16_t& port) noexcept {
    if (first == last || last - first > 5) return false;
    std::uint32_t value = 0;
    for (const char* c = first; c != last; ++c) {
        if (!is_digit(*c)) return false;
        value = value * 10 + static_cast<std::uint32_t>(*c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// One entry, without the spaces around it: `host`, `host:port`, `[v6]`,
// `[v6]:port`, or a bare IPv6 literal (more than one colon, default port).
[[nodiscard]] constexpr bool parse_entry(const char* first, const char* last, Server& out) noexcept {
    const char* host_first = first;
    const char* host_last = last;
    std::uint16_t port = default_port;
    bool v6 = false;
    if (first != last && *first == '[') {
        const char* close = first;
        while (close != last && *close != ']') ++close;
        if (close == last) return false;
        host_first = first + 1;
        host_last = close;
        v6 = true;
        if (close + 1 != last) {
            if (close[1] != ':' || !parse_port(close + 2, last, port)) return false;
        }
    } else {
        int colons = 0;
        const char* colon = last;
        for (const char* c = first; c != last; ++c)
            if (*c == ':') {
                ++colons;
                colon = c;
            }
        if (colons == 1) {
            if (!parse_port(colon + 1, last, port)) return false;
            host_last = colon;
        } else if (colons > 1) {
            v6 = true;
        }
    }
    if (host_first == host_last || static_cast<std::size_t>(host_last - host_first) > longest_host) return false;
    std::size_t n = 0;
    for (const char* c = host_first; c != host_last; ++c) {
        if (v6 ? !is_v6_char(*c) : !is_name_char(*c)) return false;
        out.host[n++] = *c;
    }
    out.host[n] = '\0';
    out.port = port;
    return true;
}

[[nodiscard]] constexpr bool equals_off(const char* first, const char* last) noexcept {
    if (last - first != 3) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(first[0]) == 'o' && lower(first[1]) == 'f' && lower(first[2]) == 'f';
}

}  // namespace detail

// The list from a setting's value: comma-separated entries; `off` alone
// turns the source off; a malformed entry is skipped; a value with nothing
// usable is off as well. Usable entries after the first most_servers are
// counted in `left_out` and never asked.
[[nodiscard]] constexpr ServerList parse_server_list(const char* text) noexcept {
    ServerList list{};
    const char* end = text;
    while (*end != '\0') ++end;
    const char* first = text;
    while (first != end && detail::is_space(*first)) ++first;
    const char* last = end;
    while (last != first && detail::is_space(last[-1])) --last;
    if (detail::equals_off(first, last)) {
        list.off = true;
        return list;
    }
    const char* entry = text;
    while (entry <= end) {
        const char* stop = entry;
        while (stop != end && *stop != ',') ++stop;
        const char* a = entry;
        const char* b = stop;
        while (a != b && detail::is_space(*a)) ++a;
        while (b != a && detail::is_space(b[-1])) --b;
        // "off" names no server, even in a list.
        if (!detail::equals_off(a, b)) {
            Server spare{};
            Server& slot = list.count < most_servers ? list.servers[list.count] : spare;
            if (detail::parse_entry(a, b, slot)) {
                if (list.count < most_servers) {
                    ++list.count;
                } else {
                    ++list.left_out;
                }
            }
        }
        if (stop == end) break;
        entry = stop + 1;
    }
    list.off = list.count == 0;
    return list;
}

}  // namespace orvanta::sntp
