// The time source against servers of the tests' own on 127.0.0.1: every
// fault a reply can have, what the source then does, and GetGmtOffset's
// reference way with a local clock that is wrong. No test here sends a
// packet anywhere but to loopback, or asks a name server.
#include <dirent.h>
#include <sys/wait.h>
#include <time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "boundary/module_state.h"
#include "time_source/sntp_client.h"
#include "time_source/time_source.h"
#include "fake_local_clock.h"
#include "fault_server.h"
#include "module_state_seam.h"
#include "orvanta.h"
#include "time_source_seam.h"

#if defined(ORVANTA_TEST_CLI)
#include <sstream>

#include "cli/time_server.h"
#endif

namespace {

using namespace orvanta::test_support;
using orvanta::time_source::Attempt;
using orvanta::boundary::module_state;
using orvanta::sntp::Verdict;

// Divides the clocks' nanoseconds down to the whole seconds that GetGmtOffset and the reports work
// in, as in system_nanoseconds() / ns.
constexpr std::int64_t ns = orvanta::sntp::nanoseconds_per_second;

using Edit = void (*)(std::vector<std::uint8_t>&);

// Builds a responder that starts from a good reply and lets the edit change it last, so each case
// differs from a valid reply only in the bytes it names. The lambda captures by value because the
// server calls it after this function has returned. Edit is a plain function pointer, so an edit
// cannot capture anything.
Responder replying(Edit edit, std::int64_t ahead_seconds = 0, bool from_other_port = false, int copies = 1) {
    return [=](const std::vector<std::uint8_t>& request) {
        std::vector<std::uint8_t> reply = good_reply(request, ahead_seconds);
        if (edit != nullptr) edit(reply);
        // Every copy holds the same bytes, so a duplicate carries the same originate timestamp and
        // would pass as a second valid reply.
        return std::vector<Datagram>(static_cast<std::size_t>(copies), Datagram{reply, from_other_port});
    };
}

// An empty list sends nothing back, yet the server still counts the request, which is how tests
// tell "asked and silent" from "not asked".
Responder silent() {
    return [](const std::vector<std::uint8_t>&) { return std::vector<Datagram>{}; };
}

// Turns a good reply into a kiss of death: leap indicator 3, version 4, mode 4 (192 + 32 + 4 = 228
// in the first byte), stratum 0, and the four letters in the reference identifier at bytes 12 to
// 15. Since leap 3 alone reads as unsynchronised, the kiss verdicts expected below also show that
// the kiss is recognised before the leap indicator is judged.
void kiss(std::vector<std::uint8_t>& p, const char* code) {
    p[0] = static_cast<std::uint8_t>((3 << 6) | (4 << 3) | 4);
    p[1] = 0;
    std::memcpy(&p[12], code, 4);
}

// Goes through the source's own resolve() with a numeric address, so no name server is involved.
// The check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
orvanta::time_source::SocketAddress loopback(std::uint16_t port) {
    orvanta::sntp::Server server{};
    std::strcpy(server.host.data(), "127.0.0.1");
    server.port = port;
    orvanta::time_source::AddressList list{};
    EXPECT_TRUE(orvanta::time_source::resolve(server, list));
    return list.addresses[0];
}

// One row of the table shared by the direct test of ask() and the test through GetGmtOffset. The
// verdict is filled in even where nothing is answered, as accepted, so a reader of the table must
// check the status first.
struct FaultCase {
    const char* why;
    Responder responder;
    Attempt::Status status;
    Verdict verdict;              // when answered
    std::int64_t reported_ahead;  // when accepted: reported_utc - local_utc_at_request
    std::uint32_t ignored;        // datagrams ignored before the wait ended
};

// Builds the table anew for each caller. The edits address the NTP header by byte: 0 is leap,
// version and mode, 8 to 11 the root dispersion, 24 to 31 the originate timestamp, 32 to 39 the
// receive timestamp and 40 to 47 the transmit timestamp.
std::vector<FaultCase> fault_cases() {
    using S = Attempt::Status;
    // A datagram counts as ignored when it is too short or does not echo the request's originate
    // timestamp, and the wait then goes on to its end. Any other fault ends the wait with a
    // verdict. The duplicated reply expects 0 ignored because the first copy already ends the
    // wait. The root distance row writes 0x00018000 as 16.16 fixed point, which is 1.5 s.
    return {
        {"a good reply", replying(nullptr), S::answered, Verdict::accepted, 0, 0},
        {"a reply 3 hours off", replying(nullptr, 3 * 3600), S::answered, Verdict::accepted, 3 * 3600, 0},
        {"a duplicated reply", replying(nullptr, 0, false, 2), S::answered, Verdict::accepted, 0, 0},
        {"no reply", silent(), S::no_reply, Verdict::accepted, 0, 0},
        // The socket is connected: the system drops it before it is read.
        {"a reply from another port", replying(nullptr, 0, true), S::no_reply, Verdict::accepted, 0, 0},
        {"a short packet", replying([](std::vector<std::uint8_t>& p) { p.resize(40); }), S::no_reply, Verdict::accepted,
         0, 1},
        {"a spoofed reply (another originate timestamp)", replying([](std::vector<std::uint8_t>& p) { p[31] ^= 0x40; }),
         S::no_reply, Verdict::accepted, 0, 1},
        {"mode 3", replying([](std::vector<std::uint8_t>& p) { p[0] = (4 << 3) | 3; }), S::answered,
         Verdict::not_server_mode, 0, 0},
        {"version 2", replying([](std::vector<std::uint8_t>& p) { p[0] = (2 << 3) | 4; }), S::answered,
         Verdict::unsupported_version, 0, 0},
        {"leap indicator 3",
         replying([](std::vector<std::uint8_t>& p) { p[0] = static_cast<std::uint8_t>((3 << 6) | (4 << 3) | 4); }),
         S::answered, Verdict::unsynchronised, 0, 0},
        {"a RATE kiss", replying([](std::vector<std::uint8_t>& p) { kiss(p, "RATE"); }), S::answered,
         Verdict::kiss_rate, 0, 0},
        {"a DENY kiss", replying([](std::vector<std::uint8_t>& p) { kiss(p, "DENY"); }), S::answered,
         Verdict::kiss_deny, 0, 0},
        {"an RSTR kiss", replying([](std::vector<std::uint8_t>& p) { kiss(p, "RSTR"); }), S::answered,
         Verdict::kiss_restrict, 0, 0},
        {"a zero transmit timestamp", replying([](std::vector<std::uint8_t>& p) { std::memset(&p[40], 0, 8); }),
         S::answered, Verdict::zero_transmit, 0, 0},
        {"a zero receive timestamp", replying([](std::vector<std::uint8_t>& p) { std::memset(&p[32], 0, 8); }),
         S::answered, Verdict::zero_receive, 0, 0},
        {"transmit an hour before receive",
         replying([](std::vector<std::uint8_t>& p) {
             // Reads the big-endian seconds of the transmit timestamp and takes an hour off,
             // leaving the fraction alone. The arithmetic is unsigned, so it wraps as NTP seconds
             // do.
             const std::uint32_t seconds = (std::uint32_t{p[40]} << 24 | std::uint32_t{p[41]} << 16 |
                                            std::uint32_t{p[42]} << 8 | p[43]) - 3600U;
             // Writes the seconds back high byte first: the shifts are 24, 16, 8 and 0.
             for (std::size_t i = 0; i < 4; ++i) p[40 + i] = static_cast<std::uint8_t>(seconds >> (24 - 8 * i));
         }),
         S::answered,
         Verdict::transmit_before_receive, 0, 0},
        {"a server that says it is 1970",
         replying([](std::vector<std::uint8_t>& p) {
             // Receive and transmit get the same time, five seconds into 1970, so the reply is not
             // refused for being sent before it was received and only its age can be the cause.
             orvanta::sntp::put_timestamp(p.data() + 32, orvanta::sntp::to_ntp(5 * ns));
             orvanta::sntp::put_timestamp(p.data() + 40, orvanta::sntp::to_ntp(5 * ns));
         }),
         S::answered, Verdict::before_earliest, 0, 0},
        {"a root distance of 1.5 s", replying([](std::vector<std::uint8_t>& p) { p[9] = 1; p[10] = 0x80; }),
         S::answered, Verdict::root_distance_too_long, 0, 0},
        {"a reply of 2000 bytes (extension fields)", replying([](std::vector<std::uint8_t>& p) { p.resize(2000, 0); }),
         S::answered, Verdict::accepted, 0, 0},
    };
}

// The source, the reference clock and the fake local clock are state of the whole process, so each
// test starts from initial values and leaves none of its own behind.
class TimeSource : public testing::Test {
protected:
    void SetUp() override {
        reset_module_state();
        follow_system_clock(0);
    }
    // Also covers a test that an ASSERT ended early, before it could undo its own clock step or
    // server list. The source is turned off before its state is reset.
    void TearDown() override {
        use_time_servers("off");
        reset_module_state();
        step_local_clock(0);
        set_local_clock(0);
    }
    // Counts from the system clock and not from the faked local one, so a test can make the local
    // clock wrong while the server time it passes in stays right.
    static std::uint32_t server_time_ahead(std::int64_t seconds) {
        return static_cast<std::uint32_t>(system_nanoseconds() / ns + seconds);
    }
};

// ---- One request to one address ------------------------------------------------

TEST_F(TimeSource, EachFaultOfAReplyIsRefusedOrIgnored) {
    // A new server for each case gives it a request count of its own, so exactly one request per
    // ask() can be checked, also after a refusal.
    for (const auto& c : fault_cases()) {
        FaultServer server(c.responder);
        const Attempt a =
            orvanta::time_source::ask(loopback(server.port()), orvanta::time_source::attempt_timeout_nanoseconds, nullptr);
        EXPECT_EQ(a.status, c.status) << c.why;
        EXPECT_EQ(a.ignored_datagrams, c.ignored) << c.why;
        EXPECT_EQ(server.requests(), 1) << c.why;
        // Without an answer there is no assessment to compare, and the verdict in the row is only
        // a filler.
        if (c.status != Attempt::Status::answered) continue;
        EXPECT_EQ(a.assessment.verdict, c.verdict)
            << c.why << ": " << orvanta::sntp::verdict_name(a.assessment.verdict);
        if (c.verdict == Verdict::accepted) {
            // Both values are whole seconds, so the comparison can be exact: the short loopback
            // round trip must not shift the report even by one second.
            EXPECT_EQ(a.reported_utc - a.local_utc_at_request, c.reported_ahead) << c.why;
            EXPECT_GE(a.assessment.measurement.round_trip, 0) << c.why;
        }
    }
}

// A local clock that advances in steps of 15.625 ms, as Windows' system time
// does: a reply that comes back within one step must not read as a round
// trip shorter than the server's own handling of it (20 µs here), whether
// the server is 0.5, 5 or 20 ms away.
TEST_F(TimeSource, ACoarseLocalClockRefusesNoNearbyServer) {
    // 15.625 ms in nanoseconds. A 500 µs trip that falls within one step reads as 0 on this clock,
    // and less the server's 20 µs it would come to -20 µs.
    step_local_clock(15'625'000);
    for (const int away_microseconds : {500, 5'000, 20'000}) {
        // The sleep stands in for the distance to the server. It comes before the timestamps are
        // taken, so the whole delay looks like travel and not like the server's handling.
        FaultServer server([away_microseconds](const std::vector<std::uint8_t>& request) {
            std::this_thread::sleep_for(std::chrono::microseconds(away_microseconds));
            // The server's receive and transmit times 20 µs apart, both from
            // one reading: two readings could lie further apart than that on
            // a slow run (a sanitizer's), and then the reply would say it was
            // sent before it was received.
            std::vector<std::uint8_t> reply = good_reply(request);
            const std::int64_t transmitted = system_nanoseconds();
            // The receive time is set 20,000 ns before the transmit time, the handling time that a
            // coarse clock must not turn into a negative round trip.
            orvanta::sntp::put_timestamp(reply.data() + 32, orvanta::sntp::to_ntp(transmitted - 20'000));
            orvanta::sntp::put_timestamp(reply.data() + 40, orvanta::sntp::to_ntp(transmitted));
            return std::vector<Datagram>{{reply, false}};
        });
        int refused = 0;
        // Repeated because the outcome depends on where in a clock step the request falls: at 500
        // µs, about one request in thirty crosses a step and the rest see no time pass.
        for (int attempt = 0; attempt < 20; ++attempt) {
            const Attempt a = orvanta::time_source::ask(loopback(server.port()),
                                                        orvanta::time_source::attempt_timeout_nanoseconds, nullptr);
            ASSERT_EQ(a.status, Attempt::Status::answered) << away_microseconds << " µs away";
            if (a.assessment.verdict != Verdict::accepted) {
                ++refused;
                continue;
            }
            // In nanoseconds, with 20 ms of allowance either way: for the 500 µs server the trip
            // must read below 20.5 ms. The allowance is for scheduling delay, so the check catches
            // gross errors and not small ones.
            EXPECT_NEAR(static_cast<double>(a.assessment.measurement.round_trip), away_microseconds * 1000.0, 20e6)
                << "a round trip measured on the steady clock";
        }
        EXPECT_EQ(refused, 0) << "of 20 replies from a server " << away_microseconds << " µs away";
    }
    step_local_clock(0);
}

// Past the NTP rollover on 2036-02-07 and past 2038-01-19 the era is chosen
// next to the local clock, and the report is exact.
TEST_F(TimeSource, RepliesPast2036And2038AreReadInTheirEra) {
    // One day past the NTP rollover, one day past the end of signed 32-bit Unix time, and the
    // start of 2100.
    for (const std::int64_t when : {2085978496LL + 86400, 2147483648LL + 86400, 4102444800LL}) {
        // Worked out from the system clock on each round, then given to both the local clock and
        // the server. They agree with each other at the chosen date, so the right era gives a
        // difference of 0 and a wrong one is off by 2^32 seconds.
        const std::int64_t shift = when - system_nanoseconds() / ns;
        follow_system_clock(shift);
        FaultServer server(replying(nullptr, shift));
        const Attempt a =
            orvanta::time_source::ask(loopback(server.port()), orvanta::time_source::attempt_timeout_nanoseconds, nullptr);
        ASSERT_EQ(a.status, Attempt::Status::answered) << when;
        EXPECT_EQ(a.assessment.verdict, Verdict::accepted) << when;
        EXPECT_EQ(a.reported_utc, a.local_utc_at_request) << when;
        // The report must lie at the chosen date itself, not merely agree with the local clock.
        // The 5 s above it cover the time passed since the shift was worked out.
        EXPECT_GE(a.reported_utc, when) << when;
        EXPECT_LE(a.reported_utc, when + 5) << when;
    }
}

// Strays do not end the wait, however many come before the reply: 300 from
// the right port with another originate timestamp, and 300 from another port.
TEST_F(TimeSource, StraysNeverEndTheWaitOrHideTheReply) {
    FaultServer server([](const std::vector<std::uint8_t>& request) {
        std::vector<std::uint8_t> stray = good_reply(request);
        // Flips one bit in the last byte of the originate timestamp, so the stray is well formed
        // but answers another request.
        stray[31] ^= 0x40;
        std::vector<Datagram> out;
        for (int i = 0; i < 300; ++i) out.push_back({stray, false, i % 100 == 0 ? 20 : 0});
        for (int i = 0; i < 300; ++i) out.push_back({good_reply(request), true});
        // The true reply comes last and is 60 s ahead, while those from the other port are 0 s
        // ahead. A report of 60 therefore shows which datagram was taken.
        out.push_back({good_reply(request, 60), false, 20});
        return out;
    });
    const Attempt a =
        orvanta::time_source::ask(loopback(server.port()), orvanta::time_source::attempt_timeout_nanoseconds, nullptr);
    ASSERT_EQ(a.status, Attempt::Status::answered);
    EXPECT_EQ(a.assessment.verdict, Verdict::accepted);
    EXPECT_EQ(a.reported_utc - a.local_utc_at_request, 60);
    EXPECT_EQ(a.ignored_datagrams, 300u) << "the other port's never reach the socket";
}

// Counts the calling thread alone. As ask() reads its socket on the caller's thread, the cost of
// the thread that sends the flood stays out of the figure.
std::int64_t thread_cpu_nanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * ns + t.tv_nsec;
}

// A flood from the right address that never answers: the wait lasts its whole
// second, and reading the flood takes a small part of a core.
TEST_F(TimeSource, AFloodNeitherEndsTheWaitNorSpinsACore) {
    // A bare socket in place of a FaultServer, because the flood must go on sending for as long as
    // the wait lasts. The port is left 0, so the system picks a free one, and getsockname reads it
    // back into the address that ask() is given below.
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    std::atomic<long> sent{0};
    std::thread flood([&] {
        std::vector<std::uint8_t> request(1024);
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        const auto n = recvfrom(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        // 48 bytes is the NTP header. Anything shorter has no timestamp to build a stray from, so
        // the thread ends without sending.
        if (n < 48) return;
        std::vector<std::uint8_t> stray = good_reply(request);
        stray[31] ^= 0x40;
        // Longer than the 1 s wait, so the flood is still running when the wait should end and
        // cannot let it end by drying up.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1300);
        while (std::chrono::steady_clock::now() < until)
            for (int i = 0; i < 64; ++i)
                if (sendto(s, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length) > 0)
                    sent.fetch_add(1, std::memory_order_relaxed);
    });
    // Both clocks are read right around ask(), before the join, since the flood outlasts the wait
    // and would lengthen the time measured.
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t cpu_before = thread_cpu_nanoseconds();
    const Attempt attempt =
        orvanta::time_source::ask(loopback(ntohs(a.sin_port)), orvanta::time_source::attempt_timeout_nanoseconds, nullptr);
    const std::int64_t cpu = thread_cpu_nanoseconds() - cpu_before;
    const auto took = std::chrono::steady_clock::now() - started;
    // The thread must have ended before the socket is closed, as it sends on it until its own time
    // is up, and before the final count of sent datagrams is read.
    flood.join();
    close(s);
    EXPECT_EQ(attempt.status, Attempt::Status::no_reply);
    // Set 10 ms under the full second, to allow for small differences between the two ways of
    // timing it.
    EXPECT_GE(took, std::chrono::milliseconds(990)) << "the flood ended the wait early";
    EXPECT_GT(sent.load(), 10'000) << "too small a flood to tell anything";
    EXPECT_GT(attempt.ignored_datagrams, 1000u);
    // 400 ms of CPU in a wait of 1 s is 40 % of one core. A loop that spun through the wait would
    // come near 1000 ms.
    EXPECT_LT(cpu, 400'000'000) << "reading " << attempt.ignored_datagrams << " of " << sent.load()
                                << " datagrams took " << cpu / 1'000'000 << " ms of CPU in a 1 s wait";
    std::printf("the flood: %ld sent, %u read, %lld ms of CPU in the %lld ms wait\n", sent.load(),
                attempt.ignored_datagrams, static_cast<long long>(cpu / 1'000'000),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// ---- The source behind GetGmtOffset --------------------------------------------

// A GetGmtOffset call that must not wait for the network.
std::int32_t reference_call(std::uint32_t server_time, double* offset) {
    const auto started = std::chrono::steady_clock::now();
    // The 1 asks for the reference way. The call returns 1 when the reference clock served and 4
    // when it fell back to the local way.
    const std::int32_t answer = GetGmtOffset(server_time, 1, offset);
    // Below the 1 s wait for a reply, so that a call that waited for a silent
    // server fails; far above what a loaded machine makes of the call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900))
        << "GetGmtOffset waited for the time source";
    return answer;
}

TEST_F(TimeSource, ARefusedReplyLeavesTheReferenceClockAsItWasAndAnAcceptedOneSetsIt) {
    for (const auto& c : fault_cases()) {
        reset_module_state();
        // A pair that none of the servers here could report: far in the past, with the reference 7
        // s behind the local clock. Whether a refused reply left it alone is then plain to see.
        const orvanta::core::ReferenceClock before{1'000'000'000, 1'000'000'007};
        orvanta::time_source::report_reference_time({before.reference_utc, before.local_utc_at_request});
        FaultServer server(c.responder);
        use_time_servers(server.address().c_str());
        double offset = 0;
        // The answer is 1 at once because a reference is already set, and the same call starts the
        // refresh. The offset is not checked, as the new report may or may not have landed by
        // then.
        EXPECT_EQ(reference_call(server_time_ahead(7200), &offset), 1) << c.why;
        ASSERT_TRUE(wait_for_time_source()) << c.why;
        const auto after = module_state.reference_clock.read();
        // Both parts are needed: the rows without a reply carry accepted as their filler verdict
        // and must land in the other branch.
        if (c.status == Attempt::Status::answered && c.verdict == Verdict::accepted) {
            EXPECT_EQ(after.reference_utc - after.local_utc_at_request, c.reported_ahead) << c.why;
            // A difference of 0 alone would not show that the pair is new in full, so its local
            // time must also be within 3 s of now and no longer near 1,000,000,007.
            EXPECT_NEAR(static_cast<double>(after.local_utc_at_request), static_cast<double>(system_nanoseconds() / ns),
                        3)
                << c.why;
        } else {
            EXPECT_EQ(after, before) << c.why;
        }
    }
}

// The point of the reference way: a local clock that is 3 hours 5 minutes
// fast changes the local way's offset, and not the reference way's.
TEST_F(TimeSource, AWrongLocalClockDoesNotChangeTheReferenceOffset) {
    follow_system_clock(3 * 3600 + 5 * 60);
    FaultServer server(replying(nullptr));
    use_time_servers(server.address().c_str());
    // Taken once and used for every call, so the offsets below differ only by the way they were
    // worked out.
    const std::uint32_t server_time = server_time_ahead(7200);
    double offset = 0;
    // The first call starts the request and answers at once: the local way,
    // unless the report from loopback landed while it was reading the clock.
    const std::int32_t first = reference_call(server_time, &offset);
    if (first == 4) {
        // -3900 s is -1.083 hours, which is given as -1.
        EXPECT_EQ(offset, -1.0) << "7200 s ahead of a clock 11100 s fast: -3900 s";
    } else {
        EXPECT_EQ(first, 1);
    }
    ASSERT_TRUE(wait_for_time_source());
    EXPECT_EQ(reference_call(server_time, &offset), 1);
    // The reported difference of -11100 s cancels the local clock's error, leaving the true 7200
    // s, which is 2 hours.
    EXPECT_EQ(offset, 2.0);
    // With 0 as the second argument the local way is used even though a reference is now set, and
    // it still shows the local clock's error.
    EXPECT_EQ(GetGmtOffset(server_time, 0, &offset), 4);
    EXPECT_EQ(offset, -1.0);
    EXPECT_EQ(server.requests(), 1) << "one request, then an hour's rest";
}

// A local clock an hour fast (or slow, or half an hour slow, so that no
// refresh falls due when it is set forward) at the refresh, then set right:
// the source sees it run away from the steady clock, and the reference way
// is right again within 2 s, and never wrong after that.
TEST_F(TimeSource, ALocalClockSetRightAfterARefreshIsFollowedWithinTwoSeconds) {
    // The stored difference is the opposite of the error. After +3600 it is -3600, and applied to
    // a corrected clock it would put the time an hour behind and the offset at 3 in place of 2.
    // After -3600 the offset would be 1.
    for (const std::int64_t wrong_by : {3600, -3600, -1800}) {
        reset_module_state();
        follow_system_clock(wrong_by);
        FaultServer server(replying(nullptr));
        use_time_servers(server.address().c_str());
        double offset = 0;
        reference_call(server_time_ahead(7200), &offset);
        ASSERT_TRUE(wait_for_time_source());
        ASSERT_EQ(reference_call(server_time_ahead(7200), &offset), 1) << wrong_by;
        ASSERT_EQ(offset, 2.0) << wrong_by;
        follow_system_clock(0);
        const auto set = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration right_after{};
        bool right = false;
        int wrong_after_right = 0;
        // Polls for half a second longer than the 2 s allowed, so that a relapse after the
        // recovery is also seen.
        while (std::chrono::steady_clock::now() - set < std::chrono::milliseconds(2500)) {
            const std::int32_t answer = GetGmtOffset(server_time_ahead(7200), 1, &offset);
            // An offset of 2.0 by the local way does not count, since the corrected local clock
            // gives that by itself. The reference way has to have recovered.
            const bool now_right = answer == 1 && offset == 2.0;
            // Records the first right answer only. This and the next line need the flag as it
            // stood before this round, so it is updated after them.
            if (now_right && !right) right_after = std::chrono::steady_clock::now() - set;
            if (right && !now_right) ++wrong_after_right;
            right = right || now_right;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(right) << "a clock " << wrong_by << " s off at the refresh, then set right: still " << offset;
        // If no answer was ever right, this duration is still 0 and passes. The check above is the
        // one that catches that case.
        EXPECT_LE(right_after, std::chrono::seconds(2)) << wrong_by;
        EXPECT_EQ(wrong_after_right, 0) << wrong_by;
        if (right)
            std::printf("a clock %+lld s off at the refresh, then set right: right again after %lld ms\n",
                    static_cast<long long>(wrong_by),
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(right_after).count()));
    }
}

TEST_F(TimeSource, NothingIsAskedWithoutAReferenceCall) {
    FaultServer server(replying(nullptr));
    use_time_servers(server.address().c_str());
    double offset = 0;
    for (int i = 0; i < 10; ++i) {
        // Neither call may start a request: the first asks for the local way, and the second asks
        // for the reference way with a server time of 0, which is answered the local way too.
        EXPECT_EQ(GetGmtOffset(server_time_ahead(0), 0, &offset), 4);
        EXPECT_EQ(GetGmtOffset(0, 1, &offset), 4);
    }
    ASSERT_TRUE(wait_for_time_source());
    EXPECT_EQ(server.requests(), 0);
    // Either answer is right, depending on whether the report from loopback lands while the call
    // is still running.
    const std::int32_t first = reference_call(server_time_ahead(0), &offset);
    EXPECT_TRUE(first == 4 || first == 1) << first;
    ASSERT_TRUE(wait_for_time_source());
    EXPECT_EQ(server.requests(), 1);
    // Once a report is in, further reference calls are served from it and must not reach the
    // server again.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(reference_call(server_time_ahead(0), &offset), 1);
    EXPECT_EQ(server.requests(), 1) << "fresh for the hour";
}

TEST_F(TimeSource, ASilentServerIsFollowedByTheNextAndFailuresBackOff) {
    FaultServer quiet(silent());
    FaultServer good(replying(nullptr, 60));
    // The silent server is listed first, so the request has to sit out its whole wait before it
    // moves on. The 60 s marks the report as the second server's.
    use_time_servers((quiet.address() + "," + good.address()).c_str());
    double offset = 0;
    reference_call(server_time_ahead(0), &offset);
    ASSERT_TRUE(wait_for_time_source());
    EXPECT_EQ(quiet.requests(), 1);
    EXPECT_EQ(good.requests(), 1);
    const auto clock = module_state.reference_clock.read();
    EXPECT_EQ(clock.reference_utc - clock.local_utc_at_request, 60);
    const std::int64_t now = system_nanoseconds() / ns;
    EXPECT_NEAR(static_cast<double>(orvanta::time_source::next_reference_due() - now), 3600, 2);

    use_time_servers(quiet.address().c_str());
    // Each failure in a row doubles the pause. The first round must find a request due although
    // the success above put the next one an hour off, so the change of servers has to bring it
    // forward.
    for (const std::int64_t backoff : {15, 30, 60}) {
        reference_call(server_time_ahead(0), &offset);
        ASSERT_TRUE(wait_for_time_source());
        EXPECT_NEAR(
            static_cast<double>(orvanta::time_source::next_reference_due() - system_nanoseconds() / ns),
            static_cast<double>(backoff), 2);
        // Ends the pause without waiting it out. It must leave the run of failures as it is, or
        // the next pause would be 15 s again and not the doubled one.
        make_reference_due();
    }
}

// The servers must agree: one an hour wrong, listed first among three good
// ones, changes nothing; two that disagree with no third report nothing and
// back off.
TEST_F(TimeSource, AFalsetickerAmongThreeIsDroppedAndTwoThatDisagreeReportNothing) {
    FaultServer wrong(replying(nullptr, 3600));
    FaultServer good1(replying(nullptr));
    FaultServer good2(replying(nullptr));
    FaultServer good3(replying(nullptr));
    // The wrong server comes first, so a source that simply took the first reply would report an
    // hour too much and fail the checks below.
    use_time_servers((wrong.address() + "," + good1.address() + "," + good2.address() + "," + good3.address()).c_str());
    double offset = 0;
    reference_call(server_time_ahead(7200), &offset);
    ASSERT_TRUE(wait_for_time_source());
    auto clock = module_state.reference_clock.read();
    EXPECT_EQ(clock.reference_utc - clock.local_utc_at_request, 0) << "the falseticker moved the reference";
    EXPECT_EQ(reference_call(server_time_ahead(7200), &offset), 1);
    EXPECT_EQ(offset, 2.0);
    // Only the sum is checked: the first three in the list make up the three measurements, and
    // with those in hand the fourth is left alone.
    EXPECT_EQ(wrong.requests() + good1.requests() + good2.requests(), 3);
    EXPECT_EQ(good3.requests(), 0) << "three measured, no more";

    // Clears the good report of the first half, so that a reference time of 0 below means that
    // nothing was reported since.
    reset_module_state();
    use_time_servers((wrong.address() + "," + good1.address()).c_str());
    reference_call(server_time_ahead(7200), &offset);
    ASSERT_TRUE(wait_for_time_source());
    clock = module_state.reference_clock.read();
    EXPECT_EQ(clock.reference_utc, 0) << "two that disagree reported something";
    EXPECT_NEAR(static_cast<double>(orvanta::time_source::next_reference_due() - system_nanoseconds() / ns),
                15, 2)
        << "a failed request backs off";
    // With no reference to use, the call falls back to the local way.
    EXPECT_EQ(reference_call(server_time_ahead(7200), &offset), 4);
}

// A child forked while a request is in flight has no thread to end it: it
// asks on its own, as if no request had been made.
TEST_F(TimeSource, AChildForkedDuringARequestAsksOnItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a process with threads";
#endif
    FaultServer quiet(silent());
    FaultServer good(replying(nullptr, 60));
    use_time_servers((quiet.address() + "," + good.address()).c_str());
    double offset = 0;
    reference_call(server_time_ahead(0), &offset);
    // The request now waits a second on the quiet server.
    while (quiet.requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Confirms that the fork really happens during the request: the quiet server has been asked,
    // and most of its second is still to run.
    ASSERT_TRUE(orvanta::time_source::reference_request_in_flight());
    // Only the calling thread exists in the child. The request's thread and the servers' threads
    // stay with the parent, whose servers answer the child over loopback.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        double hours = 0;
        GetGmtOffset(static_cast<std::uint32_t>(system_nanoseconds() / ns), 1, &hours);
        const bool ended = wait_for_time_source();
        const auto clock = module_state.reference_clock.read();
        // _exit skips exit handlers and static destructors, which belong to the parent's test run.
        // The exit code is how the child reports, as a failed EXPECT there would not reach the
        // parent.
        _exit(!ended ? 10 : clock.reference_utc - clock.local_utc_at_request == 60 ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the child's request never ended; 11: the child never got a report";
    EXPECT_EQ(quiet.requests(), 2) << "the parent's request and the child's own";
    // The parent's own request is still running on its thread and must end before the servers go
    // out of scope.
    ASSERT_TRUE(wait_for_time_source());
}

// The first request meets the kiss and goes on to the good server, and the next two go to the good
// one alone. That makes 1 request against 3, for RATE as much as for DENY and RSTR.
TEST_F(TimeSource, AKissOfDeathStopsTheSourceAskingThatServer) {
    for (const char* code : {"DENY", "RSTR", "RATE"}) {
        FaultServer kissing([code](const std::vector<std::uint8_t>& request) {
            std::vector<std::uint8_t> reply = good_reply(request);
            kiss(reply, code);
            return std::vector<Datagram>{{reply, false}};
        });
        FaultServer good(replying(nullptr));
        use_time_servers((kissing.address() + "," + good.address()).c_str());
        double offset = 0;
        for (int request = 0; request < 3; ++request) {
            reference_call(server_time_ahead(0), &offset);
            ASSERT_TRUE(wait_for_time_source());
            // Without this the success would leave the source at rest for an hour, and the later
            // rounds would ask nobody and prove nothing.
            make_reference_due();
        }
        EXPECT_EQ(kissing.requests(), 1) << code;
        EXPECT_EQ(good.requests(), 3) << code;
    }
}

// ---- Off ---------------------------------------------------------------------

int count_entries(const char* folder, const char* prefix) {
    // With no prefix every entry but the dot names is counted. With one, only the symbolic links
    // whose target starts with it are, which picks the sockets out of /proc/self/fd. The
    // descriptor that opendir itself holds points at a folder and so is not among them.
    int n = 0;
    DIR* d = opendir(folder);
    if (d == nullptr) return -1;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (prefix == nullptr) {
            ++n;
            continue;
        }
        // readlink writes no terminator, so the buffer starts zeroed and its last byte is kept
        // back. A longer target is cut short, which does no harm as only its start is compared.
        char target[256] = {};
        const std::string path = std::string(folder) + "/" + e->d_name;
        const auto length = readlink(path.c_str(), target, sizeof target - 1);
        if (length > 0 && std::strncmp(target, prefix, std::strlen(prefix)) == 0) ++n;
    }
    closedir(d);
    return n;
}

TEST_F(TimeSource, OffStartsNoThreadOpensNoSocketAndAnswersTheLocalWay) {
    use_time_servers("off");
    // The counts are compared with those taken here, not with fixed numbers, because the process
    // may already have threads and sockets of its own. No FaultServer is made in this test, as it
    // would add to them.
    const int threads = count_entries("/proc/self/task", nullptr);
    const int sockets = count_entries("/proc/self/fd", "socket:");
    double offset = 0;
    // 7300 s is 2.03 hours and is given as 2. The 100 s to spare keep the answer clear of the
    // hour's edge while the calls run.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(reference_call(server_time_ahead(7300), &offset), 4);
    EXPECT_EQ(offset, 2.0);
    EXPECT_FALSE(orvanta::time_source::reference_request_in_flight());
    EXPECT_EQ(count_entries("/proc/self/task", nullptr), threads);
    EXPECT_EQ(count_entries("/proc/self/fd", "socket:"), sockets);
}

TEST(TimeServersSetting, IsReadFromTheEnvironment) {
    const char* saved = std::getenv("ORVANTA_TIME_SERVERS");
    // Copied because a later setenv may invalidate what getenv returned. From here on the pointer
    // only tells whether the variable was set at all.
    const std::string kept = saved != nullptr ? saved : "";
    setenv("ORVANTA_TIME_SERVERS", "off", 1);
    EXPECT_TRUE(orvanta::time_source::configured_time_servers().off);
    setenv("ORVANTA_TIME_SERVERS", "127.0.0.1:5,[::1]:6", 1);
    EXPECT_EQ(orvanta::time_source::configured_time_servers().count, 2u);
    setenv("ORVANTA_TIME_SERVERS", "nonsense:port", 1);
    // A setting with no usable entry turns the source off. It does not fall back to the built-in
    // list, which is used below when the variable is missing.
    EXPECT_TRUE(orvanta::time_source::configured_time_servers().off);
    unsetenv("ORVANTA_TIME_SERVERS");
    EXPECT_EQ(orvanta::time_source::configured_time_servers().count, 3u) << "the built-in list";
    // If the variable was not set before, the unsetenv above has already put things back.
    if (saved != nullptr) setenv("ORVANTA_TIME_SERVERS", kept.c_str(), 1);
}

// ---- orvanta time-server -------------------------------------------------------

#if defined(ORVANTA_TEST_CLI)
struct CommandRun {
    // 0 when there is a time to report, 1 when there is none, and 2 when a server named on the
    // command line is malformed.
    int status;
    std::string out;
    std::string err;
};

// Runs the command inside this process with string streams in place of the terminal, so its exact
// output can be compared. With an empty list the command takes its servers from the environment.
CommandRun time_server(const std::vector<std::string>& servers) {
    std::ostringstream out, err;
    const int status = orvanta::cli::check_time_servers(servers, false, out, err);
    return {status, out.str(), err.str()};
}

TEST(TimeServerCommand, ShowsEachMeasurementTheFalsetickersAndWhatWouldBeReported) {
    follow_system_clock(0);
    FaultServer wrong(replying(nullptr, 3600));
    FaultServer good1(replying(nullptr));
    FaultServer good2(replying(nullptr));
    const CommandRun three = time_server({wrong.address(), good1.address(), good2.address()});
    EXPECT_EQ(three.status, 0) << three.out;
    // The falseticker's offset: an hour, give or take half the round trip,
    // which a busy machine makes milliseconds long.
    std::ostringstream wrong_line;
    // The address appears twice because the line gives the entry as written and then the address
    // it resolved to, and for a numeric entry the two are the same.
    wrong_line << "measured " << wrong.address() << " (" << wrong.address() << "): server minus local clock ";
    const std::size_t at = three.out.find(wrong_line.str());
    ASSERT_NE(at, std::string::npos) << three.out;
    // Reads the number that follows the matched text. strtod stops at the first character that is
    // not part of it, so the rest of the line does not matter.
    const double shown = std::strtod(three.out.c_str() + at + wrong_line.str().size(), nullptr);
    EXPECT_NEAR(shown, 3600.0, 0.5) << three.out;
    EXPECT_NE(three.out.find("a falseticker, dropped"), std::string::npos) << three.out;
    EXPECT_NE(three.out.find("(the median of 2 agreeing servers)"), std::string::npos) << three.out;

    // With only two servers neither can outvote the other, so nothing is reported and the status
    // is 1.
    const CommandRun two = time_server({wrong.address(), good1.address()});
    EXPECT_EQ(two.status, 1) << two.out;
    EXPECT_NE(two.out.find("reported: nothing: two servers disagree"), std::string::npos) << two.out;

    FaultServer refusing(replying([](std::vector<std::uint8_t>& p) { std::memset(&p[32], 0, 8); }));
    const CommandRun refused = time_server({refusing.address()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("refused, stratum 2: its receive timestamp is 0"), std::string::npos) << refused.out;
}

TEST(TimeServerCommand, NamesTheEntriesItLeavesOutAndShowsControlBytesEscaped) {
    follow_system_clock(0);
    const CommandRun bad = time_server({"a\x1b[31mb"});
    EXPECT_EQ(bad.status, 2);
    // The escape byte must come out as the four visible characters \x1b, so that a name cannot
    // send control sequences to the terminal.
    EXPECT_EQ(bad.err, "orvanta time-server: 'a\\x1b[31mb' is not HOST, HOST:PORT or [IPv6]:PORT\n");

    FaultServer good(replying(nullptr));
    std::string setting;
    // With a limit of 32 this makes 34 equal entries, two of them over the limit, and the
    // malformed one added after the loop comes last.
    for (std::size_t i = 0; i < orvanta::sntp::most_servers + 2; ++i) setting += good.address() + ",";
    setting += "bad\x1bname:1";
    const char* saved = std::getenv("ORVANTA_TIME_SERVERS");
    const std::string kept = saved != nullptr ? saved : "";
    setenv("ORVANTA_TIME_SERVERS", setting.c_str(), 1);
    const CommandRun run = time_server({});
    // Read now because the run with the long setting further down asks the same server again.
    const int asked_in_run = good.requests();
    if (saved != nullptr) {
        setenv("ORVANTA_TIME_SERVERS", kept.c_str(), 1);
    } else {
        unsetenv("ORVANTA_TIME_SERVERS");
    }
    EXPECT_EQ(run.status, 0) << run.out;

    // A malformed entry of any length is named, "off" in a list is not; a
    // list with no usable entry is named entry by entry, and said to be so.
    setenv("ORVANTA_TIME_SERVERS", "ab!, OFF ,x y", 1);
    const CommandRun unusable = time_server({});
    // One that Windows cannot hold whole is named as such.
    setenv("ORVANTA_TIME_SERVERS", (good.address() + "," + std::string(40'000, ' ')).c_str(), 1);
    const CommandRun long_setting = time_server({});
    if (saved != nullptr) {
        setenv("ORVANTA_TIME_SERVERS", kept.c_str(), 1);
    } else {
        unsetenv("ORVANTA_TIME_SERVERS");
    }
    EXPECT_EQ(long_setting.status, 0) << long_setting.out;
    // The length is the address, one comma and 40,000 spaces. Finding the text at position 0 shows
    // that this notice comes before any other output.
    EXPECT_EQ(long_setting.out.find("ORVANTA_TIME_SERVERS: " + std::to_string(good.address().size() + 40'001) +
                                    " characters: Windows holds at most 32767 of a variable, so Orvanta.dll cannot be "
                                    "given this setting whole\n"),
              0u)
        << long_setting.out;
    EXPECT_EQ(unusable.status, 1);
    EXPECT_EQ(unusable.out,
              "'ab!': skipped: not HOST, HOST:PORT or [IPv6]:PORT\n'x y': skipped: not HOST, HOST:PORT or [IPv6]:PORT\n");
    EXPECT_EQ(unusable.err, "orvanta time-server: the time source is off (ORVANTA_TIME_SERVERS has no usable entry); "
                            "name a server to ask\n");
    std::ostringstream expected;
    // One line for each of the two entries over the limit, identical because the entries are. The
    // malformed entry follows, in the order of the setting.
    for (int i = 0; i < 2; ++i) expected << '\'' << good.address() << "': left out: only the first 32 servers are asked\n";
    expected << "'bad\\x1bname:1': skipped";
    EXPECT_EQ(run.out.find(expected.str()), 0u) << run.out;
    // The 32 entries that remain all name the same address, and they lead to a single request.
    EXPECT_EQ(asked_in_run, 1) << "one address is measured once a round";
}
#endif

// ---- Threads -------------------------------------------------------------------

// Callers on many threads while requests start and report, again and again.
TEST_F(TimeSource, ManyCallersWhileRequestsStartAndReport) {
    FaultServer server(replying(nullptr));
    use_time_servers(server.address().c_str());
    std::atomic<bool> calling{true};
    std::atomic<long> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t)
        callers.emplace_back([&] {
            while (calling.load(std::memory_order_relaxed)) {
                // No right answer is -99, so a call that returns without writing the offset is
                // counted as wrong.
                double offset = -99;
                const std::int32_t answer = GetGmtOffset(server_time_ahead(7300), 1, &offset);
                // The answer and the offset are judged as a pair: the local way must give 2, and
                // the reference way may give 2 or 0.
                if (!((answer == 4 && offset == 2.0) || (answer == 1 && (offset == 2.0 || offset == 0.0))))
                    wrong.fetch_add(1);
            }
        });
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(wait_for_time_source());
        // Makes a request due again, so that one of the calling threads starts it while the others
        // are reading the reference clock.
        make_reference_due();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    calling.store(false);
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
    // Half of the 20 rounds is enough. On a busy machine the callers may not start a request in
    // each 5 ms pause, and the test needs repeated requests, not an exact number.
    EXPECT_GE(server.requests(), 10);
}

}  // namespace
