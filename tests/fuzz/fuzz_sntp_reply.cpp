// The SNTP client's checks over any datagram of 0 to 1024 bytes: no crash, no
// undefined behaviour, and a reply that passes every check is one whose
// fields satisfy them. The same bytes, as text, go through the server list's
// parser, whose every entry must be usable.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "argument_area.h"
#include "sntp/agreement.h"
#include "sntp/ntp_packet.h"
#include "sntp/server_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvanta::sntp;
    if (size > 1024 + 24) return 0;

    const std::string text(reinterpret_cast<const char*>(data), size);
    const ServerList list = parse_server_list(text.c_str());
    FUZZ_CHECK(list.count <= most_servers);
    FUZZ_CHECK(list.off == (list.count == 0));
    for (std::size_t i = 0; i < list.count; ++i) {
        const Server& server = list.servers[i];
        const std::size_t length = std::strlen(server.host.data());
        FUZZ_CHECK(length > 0 && length <= longest_host);
        FUZZ_CHECK(server.port != 0);
    }

    orvanta::fuzzing::ArgumentArea area(data, size);
    if (!area.holds(24)) return 0;
    {
        // The agreement of up to three offsets of any value: a reported value
        // rests on at least two that agree (or on one alone), lies between
        // the smallest and largest of them, and no falseticker is among them.
        orvanta::fuzzing::ArgumentArea offsets_area(data, size);
        const std::int64_t offsets[3] = {offsets_area.i64() >> 2, offsets_area.i64() >> 2, offsets_area.i64() >> 2};
        for (std::size_t count = 0; count <= 3; ++count) {
            const Agreement a = agree(offsets, count);
            if (!a.reported) continue;
            FUZZ_CHECK(count == 1 ? a.agreeing == 1 : a.agreeing >= 2);
            std::int64_t low = a.offset, high = a.offset;
            bool any_below = false, any_above = false;
            for (std::size_t i = 0; i < count; ++i) {
                if (a.falseticker[i]) continue;
                any_below = any_below || offsets[i] <= a.offset;
                any_above = any_above || offsets[i] >= a.offset;
                low = offsets[i] < low ? offsets[i] : low;
                high = offsets[i] > high ? offsets[i] : high;
                for (std::size_t j = 0; j < count; ++j)
                    if (a.falseticker[j] && count == 3)
                        FUZZ_CHECK(offsets[j] - offsets[i] > agreement_tolerance_nanoseconds ||
                                   offsets[i] - offsets[j] > agreement_tolerance_nanoseconds);
            }
            FUZZ_CHECK(any_below && any_above);
            FUZZ_CHECK(high - low <= 2 * agreement_tolerance_nanoseconds);
        }
    }
    const NtpTimestamp sent{area.u32(), area.u32()};
    // Local times from 1970 to 2096 and waits of up to 4 s either way:
    // whatever the clock says, never overflowing the arithmetic.
    const std::int64_t t1 =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(area.i64()) % (4'000'000'000ULL * 1'000'000'000ULL));
    const std::int64_t wait = area.i64() % 4'000'000'000LL;
    const std::int64_t t4 = t1 + wait;
    const std::uint8_t* datagram = data + 24;
    const std::size_t length = size - 24;
    const std::int64_t timeout = 1'000'000'000;

    const Assessment a = assess_reply(datagram, length, sent, t1, t4, timeout);
    if (a.verdict != Verdict::accepted) return 0;
    FUZZ_CHECK(length >= packet_size);
    FUZZ_CHECK((datagram[0] & 7) == 4);
    const int version = (datagram[0] >> 3) & 7;
    FUZZ_CHECK(version == 3 || version == 4);
    FUZZ_CHECK((datagram[0] >> 6) != 3);
    FUZZ_CHECK(datagram[1] >= 1 && datagram[1] <= 15);
    FUZZ_CHECK(a.reply.originate == sent);
    FUZZ_CHECK(std::memcmp(datagram + 40, "\0\0\0\0\0\0\0\0", 8) != 0);
    FUZZ_CHECK(std::memcmp(datagram + 32, "\0\0\0\0\0\0\0\0", 8) != 0);
    const std::int64_t t2 = to_unix_nanoseconds(a.reply.receive, t1 / nanoseconds_per_second);
    const std::int64_t t3 = to_unix_nanoseconds(a.reply.transmit, t1 / nanoseconds_per_second);
    FUZZ_CHECK(t3 >= t2);
    FUZZ_CHECK(t3 >= earliest_believable_utc * nanoseconds_per_second);
    FUZZ_CHECK(a.measurement.root_distance >= 0 && a.measurement.root_distance <= longest_root_distance_nanoseconds);
    FUZZ_CHECK(a.measurement.round_trip >= 0 && a.measurement.round_trip <= timeout);
    FUZZ_CHECK(t4 >= t1 && t4 - t1 <= timeout);
    return 0;
}
