// SNTP version 4 over UDP, the client's side: the request it sends, and the
// checks that every reply passes before any of its fields is trusted. Pure
// functions over bytes and integers; the sockets are the caller's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvanta::sntp {

inline constexpr std::size_t packet_size = 48;
inline constexpr std::uint16_t default_port = 123;
// Seconds from the NTP epoch (1900-01-01) to the Unix epoch (1970-01-01).
inline constexpr std::int64_t seconds_1900_to_1970 = 2'208'988'800;
inline constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;

// No server time before 2025-01-01 00:00:00 UTC is believed: a server that
// says it is 1970 or 2000 has lost its clock, not the client. A constant, not
// the build's own clock, so that a build is the same bytes whenever it is made.
inline constexpr std::int64_t earliest_believable_utc = 1'735'689'600;

// The most a server's own distance from the reference clocks (root delay / 2 +
// root dispersion) may be: 1 s. Public servers are within a few milliseconds;
// with the client's own wait of at most 1 s, a reply that passes is within
// 1.5 s of true time, and two honest ones within 3 s of each other.
inline constexpr std::int64_t longest_root_distance_nanoseconds = nanoseconds_per_second;

// A 64-bit NTP timestamp: seconds of its era and a binary fraction.
struct NtpTimestamp {
    std::uint32_t seconds;
    std::uint32_t fraction;

    friend constexpr bool operator==(const NtpTimestamp&, const NtpTimestamp&) = default;
};

// Nanoseconds since 1970 as an NTP timestamp; the era is dropped, as the
// wire format drops it.
[[nodiscard]] constexpr NtpTimestamp to_ntp(std::int64_t unix_nanoseconds) noexcept {
    std::int64_t seconds = unix_nanoseconds / nanoseconds_per_second;
    std::int64_t rest = unix_nanoseconds % nanoseconds_per_second;
    if (rest < 0) {  // floor, for times before 1970
        rest += nanoseconds_per_second;
        --seconds;
    }
    const auto ntp_seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds + seconds_1900_to_1970));
    const auto fraction = static_cast<std::uint32_t>((static_cast<std::uint64_t>(rest) << 32) / nanoseconds_per_second);
    return {ntp_seconds, fraction};
}

// An NTP timestamp as nanoseconds since 1970, in the era that puts it
// nearest to `near_unix_seconds` (the local clock): within 68 years of it.
// So 2036-02-07, when the 32-bit NTP seconds roll over, is a day like any
// other, and so is 2038-01-19.
[[nodiscard]] constexpr std::int64_t to_unix_nanoseconds(NtpTimestamp stamp, std::int64_t near_unix_seconds) noexcept {
    const std::int64_t near_ntp = near_unix_seconds + seconds_1900_to_1970;
    // The signed distance from the local clock's NTP seconds, modulo 2^32.
    const auto distance = static_cast<std::int32_t>(stamp.seconds - static_cast<std::uint32_t>(near_ntp));
    const std::int64_t unix_seconds = near_ntp + distance - seconds_1900_to_1970;
    const auto fraction_nanoseconds =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(stamp.fraction) * nanoseconds_per_second) >> 32);
    return unix_seconds * nanoseconds_per_second + fraction_nanoseconds;
}

// Writes a timestamp at `at` as the wire has it: big-endian seconds, then
// the fraction.
constexpr void put_timestamp(std::uint8_t* at, NtpTimestamp stamp) noexcept {
    for (unsigned i = 0; i < 4; ++i) {
        const unsigned shift = 24 - 8 * i;
        at[i] = static_cast<std::uint8_t>(stamp.seconds >> shift);
        at[4 + i] = static_cast<std::uint8_t>(stamp.fraction >> shift);
    }
}

// The client's request: version 4, mode 3 (client), every field 0 but the
// transmit timestamp, which the server copies into its reply's originate
// timestamp. Its low bits are the caller's unpredictable nonce, so an
// off-path sender cannot forge a reply that matches.
[[nodiscard]] constexpr std::array<std::uint8_t, packet_size> make_request(NtpTimestamp transmit) noexcept {
    std::array<std::uint8_t, packet_size> packet{};
    packet[0] = (0U << 6) | (4U << 3) | 3U;  // leap indicator 0, version 4, mode 3
    put_timestamp(packet.data() + 40, transmit);
    return packet;
}

// A request's transmit timestamp: the send time to 1/256 s, the rest of the
// fraction from the nonce.
[[nodiscard]] constexpr NtpTimestamp with_nonce(NtpTimestamp send_time, std::uint32_t nonce) noexcept {
    return {send_time.seconds, (send_time.fraction & 0xFF00'0000U) | (nonce & 0x00FF'FFFFU)};
}

// The fields of a reply that the client reads.
struct Reply {
    std::uint8_t leap_indicator;  // [0, 3]
    std::uint8_t version;         // [0, 7]
    std::uint8_t mode;            // [0, 7]
    std::uint8_t stratum;
    std::uint32_t root_delay;       // NTP short format: seconds in 16.16 fixed point
    std::uint32_t root_dispersion;  // the same
    std::array<char, 4> reference_id;  // the kiss code when stratum is 0
    NtpTimestamp originate;
    NtpTimestamp receive;
    NtpTimestamp transmit;
};

namespace detail {
[[nodiscard]] constexpr std::uint32_t big_endian_32(const std::uint8_t* bytes) noexcept {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}
[[nodiscard]] constexpr NtpTimestamp timestamp_at(const std::uint8_t* bytes) noexcept {
    return {big_endian_32(bytes), big_endian_32(bytes + 4)};
}
}  // namespace detail

// Why a datagram is not a report. Each has a name that can be shown.
enum class Verdict : std::uint8_t {
    accepted,
    wrong_source,         // not from the address and port asked: ignored, the wait goes on
    too_short,            // under 48 bytes: ignored
    originate_mismatch,   // not an answer to this request (late, duplicated or forged): ignored
    not_server_mode,      // the answer is refused
    unsupported_version,  // refused
    unsynchronised,       // leap indicator 3: refused
    kiss_rate,            // stratum 0, RATE: back off this server
    kiss_deny,            // stratum 0, DENY: never ask this server again
    kiss_restrict,        // stratum 0, RSTR: never ask this server again
    kiss_other,           // stratum 0 with another code: refused
    bad_stratum,          // 16 or more: refused
    zero_transmit,        // refused
    zero_receive,         // refused
    before_earliest,      // the server's time is before earliest_believable_utc: refused
    transmit_before_receive,  // refused
    root_distance_too_long,   // refused
    negative_round_trip,  // refused
    round_trip_too_long,  // refused
};

[[nodiscard]] constexpr const char* verdict_name(Verdict verdict) noexcept {
    switch (verdict) {
        case Verdict::accepted: return "accepted";
        case Verdict::wrong_source: return "from another address or port";
        case Verdict::too_short: return "shorter than 48 bytes";
        case Verdict::originate_mismatch: return "its originate timestamp is not the request's";
        case Verdict::not_server_mode: return "not in server mode (4)";
        case Verdict::unsupported_version: return "neither version 3 nor 4";
        case Verdict::unsynchronised: return "the server is not synchronised (leap indicator 3)";
        case Verdict::kiss_rate: return "kiss-o'-death RATE: asking too often";
        case Verdict::kiss_deny: return "kiss-o'-death DENY: access denied";
        case Verdict::kiss_restrict: return "kiss-o'-death RSTR: access restricted";
        case Verdict::kiss_other: return "kiss-o'-death with another code";
        case Verdict::bad_stratum: return "stratum 16 or more";
        case Verdict::zero_transmit: return "its transmit timestamp is 0";
        case Verdict::zero_receive: return "its receive timestamp is 0";
        case Verdict::before_earliest: return "its time is before 2025-01-01";
        case Verdict::transmit_before_receive: return "it was sent before it was received (transmit < receive)";
        case Verdict::root_distance_too_long: return "its root distance is over 1 s";
        case Verdict::negative_round_trip: return "a negative round trip";
        case Verdict::round_trip_too_long: return "a round trip beyond the wait";
    }
    return "unknown";
}

// A datagram that ends the wait for this request: accepted, or refused.
[[nodiscard]] constexpr bool ends_the_wait(Verdict verdict) noexcept {
    return verdict != Verdict::wrong_source && verdict != Verdict::too_short && verdict != Verdict::originate_mismatch;
}

// What an accepted reply measured, in nanoseconds: the local clock's offset
// from the server, ((T2 - T1) + (T3 - T4)) / 2, the round trip,
// (T4 - T1) - (T3 - T2), and the server's root distance.
struct Measurement {
    std::int64_t offset;
    std::int64_t round_trip;
    std::int64_t root_distance;
};

// An NTP short-format value (16.16 seconds) in nanoseconds.
[[nodiscard]] constexpr std::int64_t short_format_nanoseconds(std::uint32_t value) noexcept {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(value) * nanoseconds_per_second) >> 16);
}

struct Assessment {
    Verdict verdict;
    Reply reply;              // read when the datagram held 48 bytes
    Measurement measurement;  // set when accepted (and for the round-trip refusals)
};

// Every check of a datagram from the address asked, in the order a careful
// client makes them: no field is used before the ones it depends on hold.
// `sent` is the request's transmit timestamp; t1 and t4 the local send and
// receive times; the server's times are placed in the era nearest t1.
[[nodiscard]] constexpr Assessment assess_reply(const std::uint8_t* data, std::size_t size, NtpTimestamp sent,
                                                std::int64_t t1_nanoseconds, std::int64_t t4_nanoseconds,
                                                std::int64_t timeout_nanoseconds) noexcept {
    Assessment out{Verdict::too_short, {}, {0, 0, 0}};
    if (size < packet_size) return out;
    Reply& r = out.reply;
    r.leap_indicator = static_cast<std::uint8_t>(data[0] >> 6);
    r.version = static_cast<std::uint8_t>((data[0] >> 3) & 7U);
    r.mode = static_cast<std::uint8_t>(data[0] & 7U);
    r.stratum = data[1];
    r.root_delay = detail::big_endian_32(data + 4);
    r.root_dispersion = detail::big_endian_32(data + 8);
    for (std::size_t i = 0; i < 4; ++i) r.reference_id[i] = static_cast<char>(data[12 + i]);
    r.originate = detail::timestamp_at(data + 24);
    r.receive = detail::timestamp_at(data + 32);
    r.transmit = detail::timestamp_at(data + 40);

    const auto verdict = [&out](Verdict v) {
        out.verdict = v;
        return out;
    };
    if (r.originate != sent) return verdict(Verdict::originate_mismatch);
    if (r.mode != 4) return verdict(Verdict::not_server_mode);
    if (r.version != 3 && r.version != 4) return verdict(Verdict::unsupported_version);
    if (r.stratum == 0) {
        const auto& code = r.reference_id;
        const auto is = [&code](const char(&word)[5]) {
            return code[0] == word[0] && code[1] == word[1] && code[2] == word[2] && code[3] == word[3];
        };
        if (is("RATE")) return verdict(Verdict::kiss_rate);
        if (is("DENY")) return verdict(Verdict::kiss_deny);
        if (is("RSTR")) return verdict(Verdict::kiss_restrict);
        return verdict(Verdict::kiss_other);
    }
    if (r.leap_indicator == 3) return verdict(Verdict::unsynchronised);
    if (r.stratum >= 16) return verdict(Verdict::bad_stratum);
    if (r.transmit == NtpTimestamp{0, 0}) return verdict(Verdict::zero_transmit);
    if (r.receive == NtpTimestamp{0, 0}) return verdict(Verdict::zero_receive);

    const std::int64_t near = t1_nanoseconds / nanoseconds_per_second;
    const std::int64_t t2 = to_unix_nanoseconds(r.receive, near);
    const std::int64_t t3 = to_unix_nanoseconds(r.transmit, near);
    out.measurement = {((t2 - t1_nanoseconds) + (t3 - t4_nanoseconds)) / 2,
                       (t4_nanoseconds - t1_nanoseconds) - (t3 - t2),
                       short_format_nanoseconds(r.root_delay) / 2 + short_format_nanoseconds(r.root_dispersion)};
    if (t3 < earliest_believable_utc * nanoseconds_per_second) return verdict(Verdict::before_earliest);
    if (t3 < t2) return verdict(Verdict::transmit_before_receive);
    if (out.measurement.root_distance > longest_root_distance_nanoseconds)
        return verdict(Verdict::root_distance_too_long);
    if (out.measurement.round_trip < 0 || t4_nanoseconds < t1_nanoseconds) return verdict(Verdict::negative_round_trip);
    if (out.measurement.round_trip > timeout_nanoseconds || t4_nanoseconds - t1_nanoseconds > timeout_nanoseconds)
        return verdict(Verdict::round_trip_too_long);
    return verdict(Verdict::accepted);
}

// The report of an accepted reply: the true UTC when the local clock read
// `local_utc_at_request` is that reading plus the measured offset, to the
// nearest second. GetGmtOffset advances it by the local clock's whole
// seconds since then, so it measures server_time against the local clock
// corrected by the offset, truncated to the second as the local way is.
[[nodiscard]] constexpr std::int64_t reported_utc(std::int64_t local_utc_at_request, std::int64_t offset) noexcept {
    const std::int64_t half = nanoseconds_per_second / 2;
    const std::int64_t whole =
        offset >= 0 ? (offset + half) / nanoseconds_per_second : -((-offset + half) / nanoseconds_per_second);
    return local_utc_at_request + whole;
}

}  // namespace orvanta::sntp
