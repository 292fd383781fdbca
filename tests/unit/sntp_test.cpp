// The SNTP client's pure part: timestamps and their eras, the request, the
// checks of a reply, the measurement and the server list.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "time_source/sntp_client.h"
#include "time_source/time_source.h"
#include "fake_local_clock.h"
#include "sntp/agreement.h"
#include "sntp/ntp_packet.h"
#include "sntp/server_list.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <thread>

namespace {

using namespace orvanta::sntp;

// Times here are signed 64-bit nanoseconds since 1970, so whole seconds are multiplied by this
// before use. The largest case, 4294967296 s, becomes about 4.29e18, still under the type's limit
// of about 9.22e18.
constexpr std::int64_t ns = nanoseconds_per_second;

// ---- Timestamps and eras ---------------------------------------------------------

struct EraCase {
    // The wire carries only the low 32 bits of the seconds since 1900, so the same value comes
    // round again every 136 years. local_unix_seconds supplies what is missing: it picks the era.
    std::uint32_t ntp_seconds;
    std::int64_t local_unix_seconds;
    std::int64_t unix_seconds;
    const char* why;
};

TEST(NtpTimestamps, TakeTheEraNearestTheLocalClock) {
    // With the wire value 0, era 0 would give -2208988800 (the year 1900) and era 1 gives
    // 2085978496. The local clock at 2085978495 is one second from the latter, so that one is
    // taken. The fourth row crosses the rollover the other way, back into era 0.
    const EraCase cases[] = {
        {static_cast<std::uint32_t>(1700000000 + seconds_1900_to_1970), 1700000000, 1700000000, "2023, era 0"},
        {0xFFFF'FFFFU, 2085978495, 2085978495, "2036-02-07 06:28:15, the last second of era 0"},
        {0, 2085978495, 2085978496, "2036-02-07 06:28:16, the first of era 1"},
        {0xFFFF'FFFFU, 2085978500, 2085978495, "a reply from just before the rollover, read just after it"},
        {static_cast<std::uint32_t>((2147483648LL + seconds_1900_to_1970) & 0xFFFF'FFFF), 2147483648, 2147483648,
         "2038-01-19 03:14:08, past the signed 32-bit range"},
        {static_cast<std::uint32_t>((4294967296LL + seconds_1900_to_1970) & 0xFFFF'FFFF), 4294967290, 4294967296,
         "2106-02-07 06:28:16, past the unsigned 32-bit range"},
        {static_cast<std::uint32_t>(1700000000 + seconds_1900_to_1970 + 3 * 3600), 1700000000, 1700000000 + 10800,
         "three hours ahead of the local clock"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_unix_nanoseconds({c.ntp_seconds, 0}, c.local_unix_seconds), c.unix_seconds * ns) << c.why;
        // The way back needs no local clock, because to_ntp drops the era: 2085978496 + 2208988800
        // is exactly 2^32, which leaves 0.
        EXPECT_EQ(to_ntp(c.unix_seconds * ns).seconds, c.ntp_seconds) << c.why;
    }
}

TEST(NtpTimestamps, KeepTheFractionToTheNanosecond) {
    // The last value is -0.75 s, just before 1970, so the conversion has to split a negative count
    // into a whole second and a positive fraction.
    for (const std::int64_t t : {1700000000LL * ns + 1, 1700000000LL * ns + 500'000'000,
                                 2085978495LL * ns + 999'999'999, -1LL * ns + 250'000'000}) {
        const NtpTimestamp stamp = to_ntp(t);
        // The local second is only a hint for the era, so it does not matter that t / ns truncates
        // -0.75 s to 0 and not to -1.
        const std::int64_t back = to_unix_nanoseconds(stamp, t / ns);
        // A fraction unit is 2^-32 s, about 0.23 ns. One nanosecond is 4.29 units; cut to 4 units
        // it reads back as 0.93 ns, which truncates to 0. A round trip may therefore lose 1 ns,
        // but must not gain any.
        EXPECT_LE(t - back, 1) << t;
        EXPECT_GE(t - back, 0) << t;
    }
    // Half a second is 2^31 of the 2^32 units, so this value has an exact form and needs no
    // tolerance.
    EXPECT_EQ(to_ntp(1700000000LL * ns + 500'000'000).fraction, 0x8000'0000U);
}

// ---- The request --------------------------------------------------------------

TEST(SntpRequest, IsVersion4ClientModeWithTheNonceInItsTransmitTimestamp) {
    // Only the top byte of the fraction, 0xAB, survives from the clock; the low 24 bits, 0xCDEF01,
    // give way to the nonce's 0xFFFF55. The result still reads as a send time, yet a sender who
    // has not seen the request cannot easily predict it.
    const NtpTimestamp sent = with_nonce({0x1234'5678U, 0xABCD'EF01U}, 0x00FF'FF55U);
    EXPECT_EQ(sent.seconds, 0x1234'5678U);
    EXPECT_EQ(sent.fraction, 0xABFF'FF55U) << "the send time to 1/256 s, the rest from the nonce";
    const auto packet = make_request(sent);
    EXPECT_EQ(packet[0], 0x23) << "leap indicator 0, version 4, mode 3";
    // Bytes 1 to 39 hold the fields a client has nothing to say in, up to the transmit timestamp
    // at byte 40. They must go out as zeros.
    for (std::size_t i = 1; i < 40; ++i) EXPECT_EQ(packet[i], 0) << "byte " << i;
    // Seconds first, then fraction, each with its most significant byte first, whatever the byte
    // order of the machine.
    const std::array<std::uint8_t, 8> transmit = {0x12, 0x34, 0x56, 0x78, 0xAB, 0xFF, 0xFF, 0x55};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(packet[40 + i], transmit[i]);
}

// ---- The checks of a reply ----------------------------------------------------------

constexpr NtpTimestamp sent{0xEC00'0000U, 0x1234'5678U};  // 2025-06-20
// The whole second of the stamp above, without its fraction. assess_reply takes the stamp and the
// local send time separately: the stamp is matched against the reply, the time goes into the
// measurement.
constexpr std::int64_t t1 = (static_cast<std::int64_t>(0xEC00'0000U) - seconds_1900_to_1970) * ns;
constexpr std::int64_t timeout = ns;

// A good reply, 10 ms after t1, from a server 2.5 s ahead of the local clock.
std::vector<std::uint8_t> good_reply() {
    std::vector<std::uint8_t> packet(packet_size, 0);
    packet[0] = (0 << 6) | (4 << 3) | 4;
    packet[1] = 2;
    packet[6] = 0x02;  // root delay 2/256 s
    packet[10] = 0x01;  // root dispersion 1/256 s
    std::memcpy(&packet[12], "TEST", 4);
    // The originate field must repeat the request's transmit timestamp bit for bit, since that is
    // what ties a reply to its request.
    put_timestamp(packet.data() + 24, sent);
    // 5 ms is half of the 10 ms trip, so the remaining 2.5 s is purely the server's lead. The
    // transmit time below is 1 ns later, the time the server held the request.
    put_timestamp(packet.data() + 32, to_ntp(t1 + 5'000'000 + 2'500'000'000));
    put_timestamp(packet.data() + 40, to_ntp(t1 + 5'000'001 + 2'500'000'000));
    return packet;
}

// edit spoils a fresh good reply, so a refusal can come only from what that case changed.
struct ReplyCase {
    const char* why;
    void (*edit)(std::vector<std::uint8_t>&);
    Verdict verdict;
};

// Several cases break more than one rule at once; the verdict they expect fixes the order in which
// assess_reply applies its checks.
TEST(SntpReply, EachCheckRefusesWhatItMust) {
    const ReplyCase cases[] = {
        {"a good reply", [](std::vector<std::uint8_t>&) {}, Verdict::accepted},
        {"version 3", [](std::vector<std::uint8_t>& p) { p[0] = (3 << 3) | 4; }, Verdict::accepted},
        {"longer than 48 bytes (an extension field)", [](std::vector<std::uint8_t>& p) { p.resize(68, 0); },
         Verdict::accepted},
        {"47 bytes", [](std::vector<std::uint8_t>& p) { p.resize(47); }, Verdict::too_short},
        {"another originate timestamp", [](std::vector<std::uint8_t>& p) { p[31] ^= 1; }, Verdict::originate_mismatch},
        {"mode 3", [](std::vector<std::uint8_t>& p) { p[0] = (4 << 3) | 3; }, Verdict::not_server_mode},
        {"mode 5 (broadcast)", [](std::vector<std::uint8_t>& p) { p[0] = (4 << 3) | 5; }, Verdict::not_server_mode},
        {"version 2", [](std::vector<std::uint8_t>& p) { p[0] = (2 << 3) | 4; }, Verdict::unsupported_version},
        {"version 5", [](std::vector<std::uint8_t>& p) { p[0] = (5 << 3) | 4; }, Verdict::unsupported_version},
        {"leap indicator 3",
         [](std::vector<std::uint8_t>& p) { p[0] = static_cast<std::uint8_t>((3 << 6) | (4 << 3) | 4); },
         Verdict::unsynchronised},
        {"leap indicator 1 (a leap second today)", [](std::vector<std::uint8_t>& p) { p[0] = (1 << 6) | (4 << 3) | 4; },
         Verdict::accepted},
        {"stratum 0, RATE",
         [](std::vector<std::uint8_t>& p) {
             // Stratum 0 marks a refusal by the server, and bytes 12 to 15, otherwise the
             // reference identifier, then carry a four-letter code.
             p[1] = 0;
             std::memcpy(&p[12], "RATE", 4);
         },
         Verdict::kiss_rate},
        {"stratum 0, DENY",
         [](std::vector<std::uint8_t>& p) {
             // Leap indicator 3 alone would give unsynchronised. Expecting kiss_deny shows that
             // the server's refusal code is looked at first, so the more telling reason is not
             // hidden.
             p[0] = static_cast<std::uint8_t>((3 << 6) | (4 << 3) | 4);
             p[1] = 0;
             std::memcpy(&p[12], "DENY", 4);
         },
         Verdict::kiss_deny},
        {"stratum 0, RSTR",
         [](std::vector<std::uint8_t>& p) {
             p[1] = 0;
             std::memcpy(&p[12], "RSTR", 4);
         },
         Verdict::kiss_restrict},
        {"stratum 0, another code",
         [](std::vector<std::uint8_t>& p) {
             // A code with no verdict of its own is still reported as a kiss, not as a bad
             // stratum.
             p[1] = 0;
             std::memcpy(&p[12], "INIT", 4);
         },
         Verdict::kiss_other},
        {"stratum 15", [](std::vector<std::uint8_t>& p) { p[1] = 15; }, Verdict::accepted},
        {"stratum 16", [](std::vector<std::uint8_t>& p) { p[1] = 16; }, Verdict::bad_stratum},
        {"stratum 255", [](std::vector<std::uint8_t>& p) { p[1] = 255; }, Verdict::bad_stratum},
        {"a zero transmit timestamp",
         [](std::vector<std::uint8_t>& p) {
             // Zero needs its own check: taken as a date near 2025 it would mean 2036, the start
             // of era 1, and the reply would look merely like one with a negative round trip.
             put_timestamp(p.data() + 40, {0, 0});
         },
         Verdict::zero_transmit},
        {"the server held the request longer than the client waited (a negative round trip)",
         [](std::vector<std::uint8_t>& p) {
             // The server claims to have held the request for 50 ms, but only 10 ms passed between
             // sending and receiving, so the round trip comes to -40 ms.
             put_timestamp(p.data() + 40, to_ntp(t1 + 5'000'000 + 2'500'000'000 + 50'000'000));
         },
         Verdict::negative_round_trip},
        {"a zero receive timestamp", [](std::vector<std::uint8_t>& p) { put_timestamp(p.data() + 32, {0, 0}); },
         Verdict::zero_receive},
        {"transmit an hour before receive",
         [](std::vector<std::uint8_t>& p) {
             // This reply would also have a round trip of an hour and 10 ms, far over the timeout.
             // The expected verdict requires the order of the two server times to be checked
             // before that.
             put_timestamp(p.data() + 40, to_ntp(t1 + 5'000'000 + 2'500'000'000 - 3600 * ns));
         },
         Verdict::transmit_before_receive},
        {"transmit 1 ns before receive",
         [](std::vector<std::uint8_t>& p) {
             // Receive is now at 5'000'002 ns and transmit still at 5'000'001. The smallest step
             // backwards counts, with no tolerance.
             put_timestamp(p.data() + 32, to_ntp(t1 + 5'000'002 + 2'500'000'000));
         },
         Verdict::transmit_before_receive},
        {"the server says it is 1970",
         [](std::vector<std::uint8_t>& p) {
             // 1970 is nearer to the local clock in 2025 than 2106 is, so the era rule leaves the
             // date as it is. The two stamps are in order and the round trip is normal; only the
             // date is refused.
             put_timestamp(p.data() + 32, to_ntp(0));
             put_timestamp(p.data() + 40, to_ntp(1));
         },
         Verdict::before_earliest},
        {"the server says it is the last second of 2024",
         [](std::vector<std::uint8_t>& p) {
             // One second below the limit. Both stamps are equal, which does not count as transmit
             // before receive, so the limit alone decides.
             put_timestamp(p.data() + 32, to_ntp((earliest_believable_utc - 1) * ns));
             put_timestamp(p.data() + 40, to_ntp((earliest_believable_utc - 1) * ns));
         },
         Verdict::before_earliest},
        {"root distance exactly 1 s (delay 1 s, dispersion 0.5 s)",
         [](std::vector<std::uint8_t>& p) {
             // Delay and dispersion are 16.16 fixed point: 0x00010000 is 1 s and 0x00008000 is 0.5
             // s, so the distance is 1 / 2 + 0.5 = 1 s, the longest accepted. The length is given
             // because the literal contains zero bytes.
             std::memcpy(&p[4], "\x00\x01\x00\x00\x00\x00\x80\x00", 8);
         },
         Verdict::accepted},
        {"root distance just over 1 s",
         [](std::vector<std::uint8_t>& p) {
             // One unit more, 1/65536 s or about 15 microseconds, is already too much.
             std::memcpy(&p[4], "\x00\x01\x00\x00\x00\x00\x80\x01", 8);
         },
         Verdict::root_distance_too_long},
        {"root dispersion of 18 hours",
         [](std::vector<std::uint8_t>& p) {
             // All bits set is just under 65536 s when read as unsigned. Read as signed it would
             // be slightly below zero and would pass as a very short distance.
             std::memcpy(&p[8], "\xFF\xFF\xFF\xFF", 4);
         },
         Verdict::root_distance_too_long},
    };
    const std::int64_t t4 = t1 + 10'000'000;
    for (const auto& c : cases) {
        std::vector<std::uint8_t> packet = good_reply();
        c.edit(packet);
        const Assessment a = assess_reply(packet.data(), packet.size(), sent, t1, t4, timeout);
        EXPECT_EQ(a.verdict, c.verdict) << c.why << ": " << verdict_name(a.verdict);
        // A datagram that is too short or repeats another timestamp may not be the answer to this
        // request, so the client goes on waiting for the real one. Any other verdict is about the
        // reply that was asked for, and ends the wait.
        EXPECT_EQ(ends_the_wait(a.verdict), c.verdict != Verdict::too_short && c.verdict != Verdict::originate_mismatch)
            << c.why;
    }
    const auto packet = good_reply();
    // The limit applies to the round trip, here 2 s less the 1 ns the server held the request,
    // against a timeout of 1 s.
    EXPECT_EQ(assess_reply(packet.data(), packet.size(), sent, t1, t1 + 2 * ns, timeout).verdict,
              Verdict::round_trip_too_long);
    EXPECT_EQ(assess_reply(packet.data(), packet.size(), sent, t1, t1 + timeout, timeout).verdict, Verdict::accepted)
        << "a round trip of the whole wait still counts";
    // The interval is -1 ns, and the server's 1 ns comes off that too, so the round trip is -2 ns.
    EXPECT_EQ(assess_reply(packet.data(), packet.size(), sent, t1, t1 - 1, timeout).verdict,
              Verdict::negative_round_trip)
        << "the local clock went back during the wait";
}

TEST(SntpReply, MeasuresOffsetAndRoundTripFromTheFourTimestamps) {
    const auto packet = good_reply();
    const Assessment a = assess_reply(packet.data(), packet.size(), sent, t1, t1 + 10'000'000, timeout);
    ASSERT_EQ(a.verdict, Verdict::accepted);
    // T2 - T1 = 2.505 s, T3 - T4 = 2.495000001 s; the server held it 1 ns.
    EXPECT_NEAR(static_cast<double>(a.measurement.offset), 2.5e9, 2);
    // The offset is the mean of the two differences, (2.505 + 2.495000001) / 2 s, and the round
    // trip is 10 ms less the 1 ns of holding. The tolerance of 2 ns covers what the timestamps
    // lose in conversion.
    EXPECT_NEAR(static_cast<double>(a.measurement.round_trip), 1e7 - 1, 2);
    // The delay of 2/256 s is halved and the dispersion of 1/256 s added. 1/256 s is exactly
    // 3'906'250 ns, so this can be compared without a tolerance.
    EXPECT_EQ(a.measurement.root_distance, ns / 256 + ns / 256) << "delay / 2 + dispersion";
    EXPECT_EQ(a.reply.stratum, 2);
}

TEST(SntpReply, ReportsTheLocalReadingPlusTheOffsetToTheNearestSecond) {
    struct Row {
        std::int64_t offset;
        std::int64_t reported;
    };
    // Halves round away from zero in both directions: +0.5 s gives 1001 and -0.5 s gives 999.
    // Adding half a second and rounding down would give 1000 for the latter.
    const Row rows[] = {{0, 1000},
                        {499'999'999, 1000},
                        {500'000'000, 1001},
                        {-499'999'999, 1000},
                        {-500'000'000, 999},
                        {10800 * ns + 200'000'000, 11800},
                        {-3 * 3600 * ns, 1000 - 10800}};
    for (const auto& row : rows) EXPECT_EQ(reported_utc(1000, row.offset), row.reported) << row.offset;
}

// ---- The same verdict on every platform -------------------------------------------

// A reply longer than 48 bytes (extension fields, a MAC, or padding) is read
// by its first bytes, on Windows as on Linux, whatever its length: over
// loopback, through the client's own socket code.
TEST(SntpClient, ReadsALongReplyTheSameOnEveryPlatform) {
    // The answering thread stamps its replies from system_nanoseconds, so the client's clock has
    // to keep step with the system clock for the difference to come out as 7 s.
    orvanta::test_support::follow_system_clock(0);
    // Winsock must be started before socket() works on Windows. The test does not do this itself,
    // so the session has to exist first and last until the final socket is closed.
    const orvanta::time_source::NetworkSession session;
    ASSERT_TRUE(session.ready());
    // When a datagram is larger than the buffer, Linux cuts it silently while Windows reports an
    // error, which is where the platforms could differ. 65000 stays below the 65507 bytes that fit
    // in one UDP datagram over IPv4.
    for (const std::size_t length : {std::size_t{48}, std::size_t{1024}, std::size_t{1025}, std::size_t{2000},
                                     std::size_t{65000}}) {
#if defined(_WIN32)
        using Socket = SOCKET;
        const auto close_socket = [](Socket s) { closesocket(s); };
        using Length = int;
        using SendLength = int;
#else
        using Socket = int;
        const auto close_socket = [](Socket s) { close(s); };
        using Length = socklen_t;
        using SendLength = std::size_t;
#endif
        const Socket server = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        Length a_length = sizeof a;
        // The port was left at 0, so bind picked a free one; it is read back here to become the
        // address the client asks.
        getsockname(server, reinterpret_cast<sockaddr*>(&a), &a_length);
        // ask blocks until the reply arrives, so the server needs its own thread. The socket is
        // already bound, so a request sent before the thread reaches recvfrom is queued and not
        // lost.
        std::thread answer([&] {
            char request[48];
            sockaddr_in from{};
            Length from_length = sizeof from;
            if (recvfrom(server, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &from_length) != 48)
                return;
            std::vector<std::uint8_t> reply(length, 0);
            reply[0] = (4 << 3) | 4;
            reply[1] = 2;
            // The request's transmit timestamp is copied as raw bytes into the originate field;
            // without it the client would discard the reply as an originate mismatch.
            std::memcpy(&reply[24], &request[40], 8);
            const auto now = to_ntp(orvanta::test_support::system_nanoseconds() + 7 * ns);
            put_timestamp(reply.data() + 32, now);
            put_timestamp(reply.data() + 40, now);
            sendto(server, reinterpret_cast<const char*>(reply.data()), static_cast<SendLength>(reply.size()), 0,
                   reinterpret_cast<sockaddr*>(&from), from_length);
        });
        orvanta::time_source::SocketAddress address{};
        address.storage.fill(0);
        std::memcpy(address.storage.data(), &a, sizeof a);
        address.length = sizeof a;
        const auto attempt = orvanta::time_source::ask(address, orvanta::time_source::attempt_timeout_nanoseconds, nullptr);
        // Joined before the socket closes, as the thread still uses it, and before the first
        // ASSERT below: a failed ASSERT returns at once, and destroying a thread that was not
        // joined ends the whole program.
        answer.join();
        close_socket(server);
        ASSERT_EQ(attempt.status, orvanta::time_source::Attempt::Status::answered) << length << " bytes";
        EXPECT_EQ(attempt.assessment.verdict, Verdict::accepted) << length << " bytes";
        // The delay over loopback shifts the offset only slightly, and rounding to the nearest
        // second absorbs that, so exactly 7 can be expected.
        EXPECT_EQ(attempt.reported_utc - attempt.local_utc_at_request, 7) << length << " bytes";
    }
    orvanta::test_support::set_local_clock(0);
}

// ORVANTA_TIME_SERVERS is read whole, however long, on every platform.
TEST(TimeServersSetting, IsReadWholeHoweverLong) {
    std::string value;
    for (int i = 0; i < 400; ++i) value += "server-" + std::to_string(1000 + i) + ".time.example.org,";
    value += "last.example.org:4000";
    // Each of the 400 entries takes 29 characters with its comma and the last takes 21, 11621 in
    // all. The check keeps the test meaningful if the names are ever shortened.
    ASSERT_GT(value.size(), 4096u * 2);
#if defined(_WIN32)
    ASSERT_NE(SetEnvironmentVariableA("ORVANTA_TIME_SERVERS", value.c_str()), 0);
#else
    ASSERT_EQ(setenv("ORVANTA_TIME_SERVERS", value.c_str(), 1), 0);
#endif
    const ServerList list = orvanta::time_source::configured_time_servers();
#if defined(_WIN32)
    // Put back to "off" before the results are checked, so that a failure cannot leave the long
    // list in the environment for later tests in the same process.
    SetEnvironmentVariableA("ORVANTA_TIME_SERVERS", "off");
#else
    setenv("ORVANTA_TIME_SERVERS", "off", 1);
#endif
    EXPECT_FALSE(list.off);
    EXPECT_EQ(list.count, most_servers);
    EXPECT_EQ(list.left_out, 401 - most_servers) << "every entry past the limit is counted, the last one too";
    EXPECT_STREQ(list.servers[0].host.data(), "server-1000.time.example.org");
}

// ---- Servers that must agree ---------------------------------------------------------

TEST(Agreement, TheMedianOfTheAgreeingAndNothingWithoutAMajority) {
    constexpr std::int64_t hour = 3600 * ns;
    constexpr std::int64_t tol = agreement_tolerance_nanoseconds;
    struct Row {
        const char* why;
        std::vector<std::int64_t> offsets;
        bool reported;
        std::int64_t offset;
        std::vector<bool> falsetickers;
    };
    // With offsets of 1 h, 10 ms and 20 ms, the plain median would be 20 ms. Leaving out the
    // falseticker first gives the mean of 10 and 20, so 15 ms. Where no majority agrees, no
    // measurement is marked false, since nothing shows which one is wrong. Agreement is measured
    // from the median: -tol and tol lie twice the tolerance apart and both count.
    const Row rows[] = {
        {"none", {}, false, 0, {}},
        {"one alone", {hour}, true, hour, {false}},
        {"two that agree: their mean", {1 * ns, 2 * ns}, true, 1'500'000'000, {false, false}},
        {"two exactly the tolerance apart", {0, tol}, true, tol / 2, {false, false}},
        {"two that disagree: nothing", {0, tol + 1}, false, 0, {false, false}},
        {"an hour wrong, listed first among three", {hour, 10'000'000, 20'000'000}, true, 15'000'000,
         {true, false, false}},
        {"an hour behind, listed last", {10'000'000, 20'000'000, -hour}, true, 15'000'000, {false, false, true}},
        {"three that agree: the median", {3 * ns, 1 * ns, 2 * ns}, true, 2 * ns, {false, false, false}},
        {"each within the tolerance of the median", {-tol, 0, tol}, true, 0, {false, false, false}},
        {"no two agree", {0, hour, 2 * hour}, false, 0, {false, false, false}},
    };
    for (const auto& row : rows) {
        // For the empty row data() may be null, so agree must not read through the pointer when
        // the count is 0.
        const Agreement a = agree(row.offsets.data(), row.offsets.size());
        EXPECT_EQ(a.reported, row.reported) << row.why;
        if (row.reported) {
            EXPECT_EQ(a.offset, row.offset) << row.why;
        }
        for (std::size_t i = 0; i < row.falsetickers.size(); ++i)
            EXPECT_EQ(a.falseticker[i], row.falsetickers[i]) << row.why << ", measurement " << i;
    }
}

// ---- The server list ------------------------------------------------------------

std::vector<std::string> hosts_and_ports(const ServerList& list) {
    std::vector<std::string> out;
    // Only the first count entries are filled in. A space separates host and port, because an IPv6
    // address contains colons itself.
    for (std::size_t i = 0; i < list.count; ++i)
        out.push_back(std::string(list.servers[i].host.data()) + " " + std::to_string(list.servers[i].port));
    return out;
}

TEST(ServerList, ParsesHostsPortsAndBracketedIpv6) {
    const ServerList list = parse_server_list(" time.example.org , 127.0.0.1:12323,[::1]:4123,[fe80::1],::1 ");
    EXPECT_FALSE(list.off);
    EXPECT_EQ(hosts_and_ports(list), (std::vector<std::string>{"time.example.org 123", "127.0.0.1 12323", "::1 4123",
                                                               "fe80::1 123", "::1 123"}));
}

TEST(ServerList, SkipsMalformedEntriesAndIsOffWithNothingUsable) {
    struct Row {
        const char* value;
        std::vector<std::string> servers;
        bool off;
    };
    // Ports 0 and 65536 are just outside the valid range, and 1 and 65535 just inside. A malformed
    // entry costs only itself: "bad:0,good:124" keeps the second. The list is off only when no
    // entry is left.
    const Row rows[] = {
        {"off", {}, true},
        {" OFF ", {}, true},
        {"", {}, true},
        {" , ,", {}, true},
        {"host:0,host:65536,host:12a,host:,[::1,[::1]x,[::1]:,ho st,h/1,:123", {}, true},
        {"bad:0,good:124", {"good 124"}, false},
        {"127.0.0.1:65535,127.0.0.1:1", {"127.0.0.1 65535", "127.0.0.1 1"}, false},
        {"a,b,c,d,e,f,g,h,i,j",
         {"a 123", "b 123", "c 123", "d 123", "e 123", "f 123", "g 123", "h 123", "i 123", "j 123"},
         false},
        {"off,127.0.0.1", {"127.0.0.1 123"}, false},  // "off" turns the source off only alone
    };
    for (const auto& row : rows) {
        const ServerList list = parse_server_list(row.value);
        EXPECT_EQ(list.off, row.off) << '"' << row.value << '"';
        EXPECT_EQ(hosts_and_ports(list), row.servers) << '"' << row.value << '"';
    }
    // Past the limit, entries are counted, not silently dropped.
    std::string many;
    for (std::size_t i = 0; i < most_servers + 3; ++i) {
        many.append(std::to_string(i));
        many.append(".example,");
    }
    // A malformed entry after the limit is not counted as left out, so the count stays at 3 and
    // not 4.
    many.append("bad:port");
    const ServerList full = parse_server_list(many.c_str());
    EXPECT_EQ(full.count, most_servers);
    EXPECT_EQ(full.left_out, 3u);
    // Servers are kept in the order given, so the last place holds the last name that still
    // fitted.
    EXPECT_STREQ(full.servers[most_servers - 1].host.data(), (std::to_string(most_servers - 1) + ".example").c_str());
    // One character over the limit refuses the entry as a whole and does not shorten it; as the
    // only entry, it leaves the list off.
    const std::string long_name(longest_host + 1, 'a');
    EXPECT_TRUE(parse_server_list(long_name.c_str()).off);
    EXPECT_EQ(parse_server_list(default_servers).count, 3u);
}

}  // namespace
