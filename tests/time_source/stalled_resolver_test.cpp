// The time source while a name lookup is stalled: a resolver of the test's
// own that reads every query and never answers, in a network namespace that
// this program makes for itself, with loopback as its only interface. The
// resolver listens at every address that /etc/resolv.conf names (127.0.0.1
// when it names none, as the C library then asks), each added to loopback
// inside the namespace, so the machine's own configuration is used as it
// stands and nothing needs a mount namespace: a chroot whose root is not a
// mount point runs it as any machine does. Nothing can leave the namespace.
//
// Unloading the library and the process's exit must each return within
// 100 ms while the lookup is stalled, and a load after the unload starts from
// initial values.
//
// Making a network namespace needs root (CAP_SYS_ADMIN); CI runs the tests
// as root. Elsewhere this program fails, saying so.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/ipv6.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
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
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Offset = std::int32_t(std::uint32_t, std::int32_t, double*);
using Count = std::int32_t();
using Step = void();

// A name in no hosts file, so its lookup goes to the resolver.
constexpr const char* stalled_name = "time.stalled-resolver.test";

std::atomic<int> queries{0};

// Reads DNS queries on the given sockets and never answers.
void stalled_resolver(std::vector<pollfd> sockets) {
    for (;;) {
        if (poll(sockets.data(), sockets.size(), -1) <= 0) continue;
        for (const pollfd& p : sockets) {
            char query[1500];
            if ((p.revents & POLLIN) != 0 && recv(p.fd, query, sizeof query, 0) > 0) queries.fetch_add(1);
        }
    }
}

// The name servers the C library will ask: the first three `nameserver`
// lines of /etc/resolv.conf, or 127.0.0.1 when there are none.
std::vector<std::string> name_servers() {
    std::vector<std::string> servers;
    std::ifstream conf("/etc/resolv.conf");
    std::string line;
    while (servers.size() < 3 && std::getline(conf, line)) {
        std::istringstream words(line);
        std::string keyword, address;
        if (words >> keyword >> address && keyword == "nameserver") servers.push_back(address);
    }
    if (servers.empty()) servers.emplace_back("127.0.0.1");
    return servers;
}

std::string bring_loopback_up() {
    const int control = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (control < 0 || ioctl(control, SIOCGIFFLAGS, &lo) != 0) return "cannot read loopback's flags";
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    if (ioctl(control, SIOCSIFFLAGS, &lo) != 0) return "cannot bring loopback up";
    close(control);
    return "";
}

// Adds `address` to loopback (inside the namespace) unless loopback already
// answers it, and binds a socket to its port 53.
std::string listen_at(const std::string& address, int alias, std::vector<pollfd>& sockets) {
    in_addr v4{};
    in6_addr v6{};
    int s = -1;
    std::string failed;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        if ((ntohl(v4.s_addr) >> 24) != 127) {
            const int control = socket(AF_INET, SOCK_DGRAM, 0);
            ifreq label{};
            std::snprintf(label.ifr_name, sizeof label.ifr_name, "lo:%d", alias);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr = v4;
            std::memcpy(&label.ifr_addr, &a, sizeof a);
            if (control < 0 || ioctl(control, SIOCSIFADDR, &label) != 0)
                return "cannot add " + address + " to loopback: " + std::strerror(errno);
            close(control);
        }
        s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr = v4;
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) failed = std::strerror(errno);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6)) {
            const int control = socket(AF_INET6, SOCK_DGRAM, 0);
            in6_ifreq added{};
            added.ifr6_addr = v6;
            added.ifr6_prefixlen = 128;
            added.ifr6_ifindex = static_cast<int>(if_nametoindex("lo"));
            if (control < 0 || ioctl(control, SIOCSIFADDR, &added) != 0)
                return "cannot add " + address + " to loopback: " + std::strerror(errno) +
                       " (is IPv6 turned off in this kernel?)";
            close(control);
        }
        s = socket(AF_INET6, SOCK_DGRAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(53);
        a.sin6_addr = v6;
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) failed = std::strerror(errno);
    } else {
        return "/etc/resolv.conf names the name server '" + address +
               "', which this test cannot serve in its namespace (an address with a scope?)";
    }
    if (!failed.empty()) return "cannot bind the resolver to " + address + " port 53: " + failed;
    sockets.push_back({s, POLLIN, 0});
    return "";
}

std::string make_namespace() {
    if (geteuid() != 0) return "must run as root (CI runs the tests as root) to make a network namespace";
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno) +
               " (a container may need --privileged or CAP_SYS_ADMIN)";
    if (std::string failed = bring_loopback_up(); !failed.empty()) return failed;
    std::vector<pollfd> sockets;
    int alias = 0;
    for (const std::string& address : name_servers())
        if (std::string failed = listen_at(address, ++alias, sockets); !failed.empty()) return failed;
    // The stall's length, whatever the machine's resolv.conf says: the C
    // library reads RES_OPTIONS over the file's options.
    setenv("RES_OPTIONS", "timeout:5 attempts:2", 1);
    std::thread(stalled_resolver, std::move(sockets)).detach();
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

long long milliseconds_since(Clock::time_point started) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
}

TEST(StalledResolver, UnloadReturnsWithin100MsAndANewLoadStartsFromInitialValues) {
    for (int round = 0; round < 2; ++round) {
        const Library l = load();
        ASSERT_NE(l.handle, nullptr) << dlerror();
        EXPECT_EQ(l.quantity(), 0) << "round " << round << ": not initial values";
        l.increment();
        l.increment();
        ASSERT_TRUE(start_stalled_request(l))
            << "the lookup never reached the resolver (does the hosts line of /etc/nsswitch.conf name dns?)";
        const auto started = Clock::now();
        dlclose(l.handle);
        const long long took = milliseconds_since(started);
        EXPECT_LT(took, 100) << "dlclose with a stalled lookup took " << took << " ms";
        std::printf("dlclose during a stalled lookup (round %d): %lld ms\n", round, took);
    }
}

TEST(StalledResolver, ProcessExitReturnsWithin100Ms) {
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
    EXPECT_LT(took, 100) << "process exit with a stalled lookup took " << took << " ms";
    std::printf("process exit during a stalled lookup: %lld ms\n", took);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string failed = make_namespace();
    if (!failed.empty()) {
        std::fprintf(stderr, "stalled-resolver test: %s\n", failed.c_str());
        return 1;
    }
    setenv("ORVANTA_TIME_SERVERS", stalled_name, 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
