// liborvanta.so as a backtest host sees it: dlopen by path, dlsym by name,
// called through C function pointers of the export table's types.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "floating_point_cases.h"

namespace {

// Run by hand, the program asks no time server it was not told of.
const bool time_servers_off_unless_set = [] { return setenv("ORVANTA_TIME_SERVERS", "off", 0) == 0; }();

// Each test gets its own fixture object and so its own load and unload. A pointer returned by find
// is valid until the next reload or TearDown.
class SharedLibrary : public testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves function symbols here, so an unresolved one fails the load and not a
        // later call. RTLD_LOCAL keeps the library's names out of global lookup, which leaves
        // dlsym on this handle as the way to reach them.
        handle_ = dlopen(ORVANTA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when there is no handle to close.
        if (handle_ != nullptr) dlclose(handle_);
    }
    template <typename Function>
    Function* find(const char* name) {
        // A missing name gives null, so the tests assert on their pointers before calling. Nothing
        // checks Function against the real signature; a wrong type here would pass arguments
        // wrongly without an error.
        return reinterpret_cast<Function*>(dlsym(handle_, name));
    }
    void reload() {
        // The handle can be null afterwards, and pointers found before the reload must be looked
        // up again.
        dlclose(handle_);
        handle_ = dlopen(ORVANTA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    }

    void* handle_ = nullptr;
};

using EntryRule = std::int32_t(double, double, std::int32_t, double, double, double, double, double, double, double,
                               std::int32_t, double, double, double, std::int32_t, std::int32_t, double);
using ExitRule = std::int32_t(double, double, double, double, double, std::int32_t, double);

TEST_F(SharedLibrary, RulesAnswerThroughTheirSymbols) {
    auto* buy = find<EntryRule>("open_buy");
    auto* sell = find<EntryRule>("open_sell");
    auto* close_long = find<ExitRule>("close_buy");
    auto* close_short = find<ExitRule>("close_sell");
    ASSERT_TRUE(buy && sell && close_long && close_short);
    // The numbers sit just inside the thresholds at point 0.5: 103 - 101 = 2 > 1.5, 50 - 47 = 3 >
    // 2.5, 104 - 100 = 4 > 3.5 and 111 - 100 = 11 > 10.
    EXPECT_EQ(buy(100, 0.5, 1, 104, 103, 101, 3, 50, 47, 5, 7, 0, -150, 100, 1, 20, 111), 1);
    // A distance of 8 points raises the threshold to 4, and 4 > 4 is false: equality does not
    // pass.
    EXPECT_EQ(buy(100, 0.5, 1, 104, 103, 101, 3, 50, 47, 5, 8, 0, -150, 100, 1, 20, 111), 0);
    EXPECT_EQ(sell(100, 0.5, 1, 96, 101, 103, 3, 47, 50, 5, 7, 0, 150, 100, 1, 20, 89), 1);
    // Here the signal of 150 passes the level of 100 but not the limit of 200.
    EXPECT_EQ(sell(100, 0.5, 1, 96, 101, 103, 3, 47, 50, 5, 7, 200, 150, 100, 1, 20, 89), 0);
    EXPECT_EQ(close_long(105, 0, 120, 100, 100, 8, 0.5), 1);
    EXPECT_EQ(close_short(95, 0, -120, 100, 100, 8, 0.5), 1);
    // 100 - 95 = 5 against 10 x 0.5 = 5 is equality again; with 8 points, one line up, it is 5 >
    // 4.
    EXPECT_EQ(close_short(95, 0, -120, 100, 100, 10, 0.5), 0);
}

TEST_F(SharedLibrary, TimeFiltersAnswerThroughTheirSymbols) {
    auto* trade = find<std::int32_t(std::uint32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, double,
                                    double, double)>("can_trade");
    auto* open = find<std::int32_t(std::uint32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                   std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                   std::int32_t)>("can_open");
    auto* offset = find<std::int32_t(std::uint32_t, std::int32_t, double*)>("GetGmtOffset");
    ASSERT_TRUE(trade && open && offset);
    EXPECT_EQ(trade(1349085600U, 0, 0, 0, 1, 1, 1, 1), 0) << "Monday 2012-10-01 early in the month";
    // The 2nd is still within the first six days, but Tuesday is not among the weekdays the
    // month-start filter blocks.
    EXPECT_EQ(trade(1349136000U, 0, 0, 0, 1, 1, 1, 1), 1) << "Tuesday 2012-10-02";
    EXPECT_EQ(open(1349085600U, 0, 32, 1, 1, 9, 11, 0, 0, 0, 0, 0, 0), 1) << "10:00 in 9 to 11";
    // End hour 0 is read as 24, so the window runs from minute 1320 to 1434 of the day, and 10:00
    // is minute 600.
    EXPECT_EQ(open(1349085600U, 0, 32, 1, 1, 22, 0, 0, 0, 0, 0, 0, 0), 0) << "10:00 not in 22 to midnight";
    // No time source: the local way, against the real clock, well away from
    // a half-way point.
    double hours = 0;
    // 7300 s is two hours and 100 s, which rounds to 2.0. The difference shrinks as the clock runs
    // and would have to fall below 6750 s to round to 1.75, so a slow run has 550 s to spare.
    EXPECT_EQ(offset(static_cast<std::uint32_t>(std::time(nullptr) + 7300), 1, &hours), 4);
    EXPECT_EQ(hours, 2.0);
    // The output pointer may be null; the answer still tells which way was taken.
    EXPECT_EQ(offset(static_cast<std::uint32_t>(std::time(nullptr)), 1, nullptr), 4);
}

TEST_F(SharedLibrary, CounterStartsAtZeroOnEveryLoad) {
    auto* quantity = find<std::int32_t()>("quantity");
    auto* increment = find<void()>("increment");
    ASSERT_TRUE(quantity && increment);
    EXPECT_EQ(quantity(), 0);
    for (int i = 0; i < 3; ++i) increment();
    EXPECT_EQ(quantity(), 3);
    // The count returns to zero only if dlclose really unloads the library. Were it kept in
    // memory, dlopen would hand back the same image and quantity would still be 3.
    reload();
    // Checked before the lookup because glibc takes a null handle as RTLD_DEFAULT and would search
    // the whole process.
    ASSERT_NE(handle_, nullptr);
    quantity = find<std::int32_t()>("quantity");
    ASSERT_NE(quantity, nullptr);
    EXPECT_EQ(quantity(), 0);
}

// ---- The host's floating-point environment ----------------------------------

using orvanta::test_support::host_settings;
using orvanta::test_support::mxcsr_control_bits;
using orvanta::test_support::mxcsr_status_bits;

// What ran when a hardware exception arrived: a SIGFPE means an unmasked
// exception reached the caller, which ends a real host's process.
const char* volatile current_call = "nothing";
extern "C" void report_floating_point_exception(int) {
    const char* text = current_call;
    const std::string message = std::string("SIGFPE: a floating-point exception reached the caller in ") + text + "\n";
    (void)!write(2, message.data(), message.size());
    // Returning from the handler would run the faulting instruction again, so the process ends
    // here, without exit handlers or destructors.
    _exit(3);
}

// The answer of one call and the MXCSR as the call left it, read before the test's own value is
// put back.
struct Outcome {
    std::int32_t answer;
    std::uint32_t mxcsr_after;
};

// `call` runs with the host's MXCSR set to `mxcsr`; the host's own is put back
// afterwards, before any arithmetic of the test's.
template <typename Call>
Outcome under(std::uint32_t mxcsr, Call&& call) {
    // The five steps must keep this order: save, set, call, read, restore. Reading after the
    // restore would show the saved value and hide what the call changed. The memory clobbers keep
    // the compiler from moving memory accesses across the switches.
    Outcome out{};
    std::uint32_t saved = 0;
    asm volatile("stmxcsr %0" : "=m"(saved) : : "memory");
    asm volatile("ldmxcsr %0" : : "m"(mxcsr) : "memory");
    out.answer = call();
    asm volatile("stmxcsr %0" : "=m"(out.mxcsr_after) : : "memory");
    asm volatile("ldmxcsr %0" : : "m"(saved) : "memory");
    return out;
}

TEST_F(SharedLibrary, AnswersInIeeeDoublesWhateverTheHostsMxcsr) {
    std::signal(SIGFPE, report_floating_point_exception);
    auto* close_long = find<ExitRule>("close_buy");
    auto* close_short = find<ExitRule>("close_sell");
    auto* buy = find<EntryRule>("open_buy");
    auto* offset = find<std::int32_t(std::uint32_t, std::int32_t, double*)>("GetGmtOffset");
    ASSERT_TRUE(close_long && close_short && buy && offset);
    // Computed once, before any MXCSR is switched, and shared by all settings; the 550 s of slack
    // towards 1.75 hours covers the loops.
    const auto server_time = static_cast<std::uint32_t>(std::time(nullptr) + 7300);

    // Checks the table itself before the library: a row with flips_under must give its answer
    // under the default MXCSR and a different one with those bits added. Otherwise the row would
    // pass even if the library ignored the host's setting.
    for (const auto& c : orvanta::test_support::exit_cases) {
        if (c.flips_under != 0) {
            EXPECT_EQ(orvanta::test_support::exit_distance_here(c, orvanta::test_support::mxcsr_default), c.answer)
                << c.why;
            EXPECT_NE(
                orvanta::test_support::exit_distance_here(c, orvanta::test_support::mxcsr_default | c.flips_under),
                c.answer)
                << c.why << ": the row does not sit where its setting matters";
        }
    }
    for (const auto& setting : host_settings) {
        for (const auto& c : orvanta::test_support::exit_cases) {
            current_call = c.why;
            auto* rule = c.sell ? close_short : close_long;
            // Beyond the level of 100 and on the right side of the limit of 0 for either
            // direction, so the distance test is left to decide.
            const double signal = c.sell ? -120 : 120;
            const Outcome out = under(setting.mxcsr, [&] {
                return rule(c.price, 0, signal, 100, c.reference_price, c.distance_points, c.point);
            });
            EXPECT_EQ(out.answer, c.answer) << c.why << ", host: " << setting.name;
            EXPECT_EQ(out.mxcsr_after & mxcsr_control_bits, setting.mxcsr & mxcsr_control_bits)
                << c.why << ", host: " << setting.name;
            // Flags the host had already raised must still be set. Further flags raised during the
            // call are not counted as an error.
            EXPECT_EQ(out.mxcsr_after & setting.mxcsr & mxcsr_status_bits, setting.mxcsr & mxcsr_status_bits)
                << c.why << ", host: " << setting.name << ": the caller's status flags are kept";
        }
        current_call = "open_buy, 3 x 0.1 against 0.30000000000000004";
        // In doubles rounded to nearest, 3 x 0.1 is 0.30000000000000004, equal to the change, so
        // the first test fails and the answer is 0. Rounded down, the product would be the next
        // lower double, the test would hold, and so would the later ones, giving 1.
        const Outcome entry = under(setting.mxcsr, [&] {
            return buy(100, 0.1, 1, 104, 0.30000000000000004, 0, 3, 50, 47, 5, 7, 0, -150, 100, 1, 20, 111);
        });
        EXPECT_EQ(entry.answer, 0) << "host: " << setting.name;
        EXPECT_EQ(entry.mxcsr_after & mxcsr_control_bits, setting.mxcsr & mxcsr_control_bits) << setting.name;

        current_call = "GetGmtOffset, local way";
        double hours = 0;
        const Outcome gmt = under(setting.mxcsr, [&] { return offset(server_time, 0, &hours); });
        EXPECT_EQ(gmt.answer, 4) << "host: " << setting.name;
        EXPECT_EQ(hours, 2.0) << "host: " << setting.name;
        EXPECT_EQ(gmt.mxcsr_after & mxcsr_control_bits, setting.mxcsr & mxcsr_control_bits) << setting.name;
    }
    std::signal(SIGFPE, SIG_DFL);
}

// ---- The time source -------------------------------------------------------------

using Offset = std::int32_t(std::uint32_t, std::int32_t, double*);

// Linux lists one directory per thread of the process under /proc/self/task; names starting with a
// dot are the directory's own entries.
int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// Unloading waits for the source's thread: dlclose during a request that
// will never be answered returns once the thread has ended, promptly. A
// request that has ended (the silent server's 1 s wait over) has ended its
// thread too. Either way no thread of the library outlives it.
TEST(TimeSourceLifetime, UnloadWakesAndWaitsForTheThread) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    const std::string saved = std::getenv("ORVANTA_TIME_SERVERS") != nullptr ? std::getenv("ORVANTA_TIME_SERVERS") : "";
    setenv("ORVANTA_TIME_SERVERS", ("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str(), 1);

    // A thread started and ended first: a sanitizer's runtime starts its own
    // helper thread with the first thread of the process, not in the count.
    std::thread([] {}).join();
    const int threads_before = thread_count();
    for (const bool request_ended : {false, true}) {
        void* handle = dlopen(ORVANTA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr);
        auto* offset = reinterpret_cast<Offset*>(dlsym(handle, "GetGmtOffset"));
        double hours = 0;
        EXPECT_EQ(offset(static_cast<std::uint32_t>(std::time(nullptr) + 7300), 1, &hours), 4);
        pollfd one{s, POLLIN, 0};
        ASSERT_EQ(poll(&one, 1, 3000), 1) << "the time source sent no request";
        char request[512];
        ASSERT_GE(recv(s, request, sizeof request, 0), 48);
        EXPECT_EQ(thread_count(), threads_before + 1);
        if (request_ended) {
            // The reply is waited for 1 s; the bound is only a bound.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (thread_count() != threads_before && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(thread_count(), threads_before) << "the request's thread outlived the request";
        }
        const auto started = std::chrono::steady_clock::now();
        dlclose(handle);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::milliseconds(500)) << "the unload did not wake the thread";
        EXPECT_EQ(thread_count(), threads_before)
            << "a thread of the library outlived it" << (request_ended ? " (its request ended)" : "");
    }
    close(s);
    setenv("ORVANTA_TIME_SERVERS", saved.empty() ? "off" : saved.c_str(), 1);
}

// Against a real time server on loopback (the chrony that
// tests/time_source/with_chrony.py starts): within five seconds of the first
// reference call, calls answer the reference way.
TEST(LiveTimeServer, AnswersTheReferenceWayWithinFiveSeconds) {
    if (std::getenv("ORVANTA_LIVE_TIME_SERVER") == nullptr)
        GTEST_SKIP() << "needs a time server on loopback: run through tests/time_source/with_chrony.py";
    void* handle = dlopen(ORVANTA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    auto* offset = reinterpret_cast<Offset*>(dlsym(handle, "GetGmtOffset"));
    // Two hours and 100 s ahead: the five seconds of polling below cannot move the result off 2.0.
    const auto server_time = static_cast<std::uint32_t>(std::time(nullptr) + 7200 + 100);
    const auto started = std::chrono::steady_clock::now();
    double hours = 0;
    // The first call starts the request and does not wait for it: it answers
    // the local way, unless the request (to loopback) already landed while
    // the call was reading the clock, as a slowed-down build may see.
    std::int32_t answer = offset(server_time, 1, &hours);
    EXPECT_TRUE(answer == 4 || answer == 1) << answer;
    // Ends at the first reference answer or after five seconds, measured on the steady clock so
    // that a step of the system time does not change the limit.
    while (answer != 1 && std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        answer = offset(server_time, 1, &hours);
    }
    EXPECT_EQ(answer, 1) << "no reference answer within five seconds";
    // The local way would give 2.0 as well, so it is the answer of 1 above that shows the
    // reference was used; this checks that its figure agrees.
    EXPECT_EQ(hours, 2.0);
    // The time includes the 50 ms polling step, so it can overstate the delay by about that much.
    std::printf(
        "the reference way answered %lld ms after the first call\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
    dlclose(handle);
}

}  // namespace
