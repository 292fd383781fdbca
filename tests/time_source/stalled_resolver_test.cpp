// The time source while a name lookup is stalled: a resolver of the test's
// own that reads every query and never answers, in a network namespace that
// this program makes for itself (a new network and mount namespace, loopback
// up, its own resolv.conf bind-mounted over /etc/resolv.conf). Nothing can
// leave the namespace: it has no interface but loopback.
//
// Unloading the library and the process's exit must each return at once
// while the lookup is stalled, not when it ends, and a load after the unload
// starts from initial values.
//
// Making the namespaces needs root (CAP_SYS_ADMIN); CI runs the tests as
// root. Elsewhere this program fails, saying so.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "own_namespace.h"

namespace {

using Clock = std::chrono::steady_clock;
using Offset = std::int32_t(std::uint32_t, std::int32_t, double*);
using Count = std::int32_t();
using Step = void();

// A name in no hosts file, so its lookup goes to the resolver.
constexpr const char* stalled_name = "time.stalled-resolver.test";

std::atomic<int> queries{0};

// Reads DNS queries on 127.0.0.1:53 and never answers.
void stalled_resolver(int s) {
    for (;;) {
        char query[1500];
        if (recv(s, query, sizeof query, 0) > 0) queries.fetch_add(1);
    }
}

std::string make_namespace() {
    std::string failed = orvanta::test_support::enter_own_namespace(
        "127.0.0.1 localhost\n", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
    if (!failed.empty()) return failed;
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return std::string("cannot bind the resolver to 127.0.0.1:53: ") + std::strerror(errno);
    std::thread(stalled_resolver, s).detach();
    return "";
}

struct Library {
    void* handle = nullptr;
    Offset* offset = nullptr;
    Count* quantity = nullptr;
    Step* increment = nullptr;
};

Library load() {
    Library l;
    l.handle = dlopen(ORVANTA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (l.handle == nullptr) return l;
    l.offset = reinterpret_cast<Offset*>(dlsym(l.handle, "GetGmtOffset"));
    l.quantity = reinterpret_cast<Count*>(dlsym(l.handle, "quantity"));
    l.increment = reinterpret_cast<Step*>(dlsym(l.handle, "increment"));
    return l;
}

// Starts a request (its lookup stalls) and waits until the query has reached
// the resolver, so that the lookup is surely under way.
bool start_stalled_request(const Library& l) {
    const int before = queries.load();
    double hours = 0;
    if (l.offset(static_cast<std::uint32_t>(std::time(nullptr) + 7200), 1, &hours) != 4) return false;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (queries.load() == before && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return queries.load() > before;
}

// How long dlclose and exit may take with a lookup stalled: far below the
// 5 s that the source waits for a lookup and the 10 s the system's resolver
// takes, far beyond what a loaded machine makes of the 10 ms the thread takes
// to see the stop. They take a few ms; the bound only tells waiting from not.
constexpr long long return_bound_ms = 2000;

long long milliseconds_since(Clock::time_point started) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

TEST(StalledResolver, UnloadReturnsLongBeforeTheLookupEndsAndANewLoadStartsFromInitialValues) {
    for (int round = 0; round < 2; ++round) {
        const Library l = load();
        ASSERT_NE(l.handle, nullptr) << dlerror();
        EXPECT_EQ(l.quantity(), 0) << "round " << round << ": not initial values";
        l.increment();
        l.increment();
        ASSERT_TRUE(start_stalled_request(l)) << "the lookup never reached the resolver";
        const auto started = Clock::now();
        dlclose(l.handle);
        const long long took = milliseconds_since(started);
        EXPECT_LT(took, return_bound_ms) << "dlclose with a stalled lookup took " << took << " ms";
        std::printf("dlclose during a stalled lookup (round %d): %lld ms\n", round, took);
    }
}

TEST(StalledResolver, ProcessExitReturnsLongBeforeTheLookupEnds) {
    int go[2];
    int ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    const int before = queries.load();
    if (child == 0) {
        close(go[1]);
        close(ready[0]);
        const Library l = load();
        double hours = 0;
        const char started =
            l.handle != nullptr && l.offset(static_cast<std::uint32_t>(std::time(nullptr) + 7200), 1, &hours) == 4
                ? 'y'
                : 'n';
        if (write(ready[1], &started, 1) != 1) _exit(3);
        char c = 0;
        if (read(go[0], &c, 1) != 1) _exit(4);
        std::exit(0);  // runs the library's destructor, as any exit does
    }
    close(go[0]);
    close(ready[1]);
    char started = 0;
    ASSERT_EQ(read(ready[0], &started, 1), 1);
    ASSERT_EQ(started, 'y');
    // The resolver, in this process, sees the child's query.
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (queries.load() == before && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (queries.load() == before) kill(child, SIGKILL);
    ASSERT_GT(queries.load(), before) << "the child's lookup never reached the resolver";
    const auto asked = Clock::now();
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const long long took = milliseconds_since(asked);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(took, return_bound_ms) << "process exit with a stalled lookup took " << took << " ms";
    std::printf("process exit during a stalled lookup: %lld ms\n", took);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: a process with threads cannot take a mount namespace.
    const std::string failed = make_namespace();
    if (!failed.empty()) {
        std::fprintf(stderr, "stalled-resolver test: %s\n", failed.c_str());
        return 1;
    }
    setenv("ORVANTA_TIME_SERVERS", stalled_name, 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
