// The time source with servers named in a hosts file of the test's own, in
// a network namespace that this program makes for itself (own_namespace.h):
// a name with three addresses, and children forked just after a name lookup.
// Every name here is in that hosts file; no name server is asked, and nothing
// leaves the namespace.
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "boundary/module_state.h"
#include "time_source/time_source.h"
#include "fake_local_clock.h"
#include "fault_server.h"
#include "module_state_seam.h"
#include "orvanta.h"
#include "own_namespace.h"
#include "time_source_seam.h"

namespace {

using namespace orvanta::test_support;
using orvanta::boundary::module_state;

constexpr std::int64_t ns = orvanta::sntp::nanoseconds_per_second;

// The hosts file: one name with three addresses, one with one.
constexpr const char* hosts =
    "127.0.0.1 localhost\n"
    "127.0.0.11 three.time.test\n"
    "127.0.0.12 three.time.test\n"
    "127.0.0.13 three.time.test\n"
    "127.0.0.21 one.time.test\n";

Responder replying(std::int64_t ahead_seconds) {
    return [=](const std::vector<std::uint8_t>& request) {
        return std::vector<Datagram>{{good_reply(request, ahead_seconds), false}};
    };
}

Responder denying() {
    return [](const std::vector<std::uint8_t>& request) {
        std::vector<std::uint8_t> reply = good_reply(request);
        reply[0] = static_cast<std::uint8_t>((3 << 6) | (4 << 3) | 4);
        reply[1] = 0;
        std::memcpy(&reply[12], "DENY", 4);
        return std::vector<Datagram>{{reply, false}};
    };
}

std::uint32_t server_time_ahead(std::int64_t seconds) {
    return static_cast<std::uint32_t>(system_nanoseconds() / ns + seconds);
}

std::int64_t reported_ahead() {
    const auto clock = module_state.reference_clock.read();
    return clock.reference_utc == 0 ? -1 : clock.reference_utc - clock.local_utc_at_request;
}

class NamedServers : public testing::Test {
protected:
    void SetUp() override {
        reset_module_state();
        follow_system_clock(0);
    }
    void TearDown() override {
        use_time_servers("off");
        reset_module_state();
    }
};

// A DENY concerns the address that sent it: the name's two other addresses
// are measured, agree and are reported, in this refresh and every later one,
// and the denying address is never asked again.
TEST_F(NamedServers, ADenyFromOneAddressLeavesTheNamesOtherAddresses) {
    FaultServer first(replying(60), "127.0.0.11", 0);
    const std::uint16_t port = first.port();
    FaultServer second(denying(), "127.0.0.12", port);
    FaultServer third(replying(60), "127.0.0.13", port);
    use_time_servers(("three.time.test:" + std::to_string(port)).c_str());
    double offset = 0;
    for (int refresh = 1; refresh <= 3; ++refresh) {
        reset_module_state();
        GetGmtOffset(server_time_ahead(7200), 1, &offset);
        ASSERT_TRUE(wait_for_time_source());
        EXPECT_EQ(reported_ahead(), 60) << "refresh " << refresh;
        EXPECT_EQ(GetGmtOffset(server_time_ahead(7200), 1, &offset), 1) << "refresh " << refresh;
        EXPECT_EQ(offset, 2.0);
        EXPECT_EQ(first.requests(), refresh);
        EXPECT_EQ(third.requests(), refresh);
        EXPECT_EQ(second.requests(), 1) << "the denying address was asked again";
        make_reference_due();
    }
}

// A child forked while the parent's refresh waits for its server, 200 ms
// after the parent's name lookup ended: the C library's helper for that
// lookup is still waiting for more in the parent, and the child inherits its
// count but not the thread. Each child must still look the name up and get
// the reference way.
void fork_children_after_a_lookup(int children) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child forked from a process with threads";
#endif
    std::atomic<int> seen{0};
    // The parent's request is answered late, so that it is still in flight
    // when the children are forked; the children's are answered at once.
    FaultServer server(
        [&seen](const std::vector<std::uint8_t>& request) {
            if (seen.fetch_add(1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(700));
            return std::vector<Datagram>{{good_reply(request, 60), false}};
        },
        "127.0.0.21", 0);
    use_time_servers(("one.time.test:" + std::to_string(server.port())).c_str());
    double offset = 0;
    GetGmtOffset(server_time_ahead(7200), 1, &offset);
    while (server.requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(orvanta::time_source::reference_request_in_flight());
    std::vector<pid_t> forked;
    for (int i = 0; i < children; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            double hours = 0;
            GetGmtOffset(server_time_ahead(7200), 1, &hours);
            const bool ended = wait_for_time_source();
            const int answer = GetGmtOffset(server_time_ahead(7200), 1, &hours);
            _exit(!ended ? 10 : reported_ahead() != 60 ? 11 : answer != 1 || hours != 2.0 ? 12 : 0);
        }
        forked.push_back(child);
    }
    int failed = 0;
    for (const pid_t child : forked) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
            std::printf("child %d: %s %d\n", static_cast<int>(child), WIFEXITED(status) ? "status" : "signal",
                        WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        }
    }
    EXPECT_EQ(failed, 0) << "of " << children
                         << " children (10: the child's request never ended; 11: it reported nothing or something "
                            "wrong; 12: GetGmtOffset did not answer the reference way)";
    EXPECT_EQ(server.requests(), children + 1) << "the parent's request and one of each child's";
    ASSERT_TRUE(wait_for_time_source());
    EXPECT_EQ(reported_ahead(), 60) << "the parent's own refresh";
}

TEST_F(NamedServers, AChildForked200MsAfterALookupResolvesTheName) { fork_children_after_a_lookup(1); }

TEST_F(NamedServers, EachOfAStormOf50ChildrenResolvesTheName) { fork_children_after_a_lookup(50); }

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: a process with threads cannot take a mount namespace.
    const std::string failed = enter_own_namespace(hosts, "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    if (!failed.empty()) {
        std::fprintf(stderr, "named-servers test: %s\n", failed.c_str());
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
