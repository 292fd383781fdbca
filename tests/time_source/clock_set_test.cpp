// liborvanta.so's reference way while the process's clock is set under it:
// libfaketime moves every reading of the local clock (time, clock_gettime's
// CLOCK_REALTIME) by what a file of this program's says, and leaves the
// steady clock alone. The program runs itself again under libfaketime.
//
// The clock is an hour fast (or slow, or half an hour slow) while the time
// source makes its refresh, then set right: within 2 s GetGmtOffset answers
// the right offset again, and never a wrong one after that. The test's own
// server on loopback reads the true time from the kernel directly, past
// libfaketime.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_server.h"

namespace {

using Offset = std::int32_t(std::uint32_t, std::int32_t, double*);

const char* clock_file() { return std::getenv("ORVANTA_FAKETIME_FILE"); }

// libfaketime reads the file again on every reading of the clock.
void move_local_clock(std::int64_t seconds) {
    std::ofstream(clock_file(), std::ios::trunc) << (seconds >= 0 ? "+" : "") << seconds << "\n";
}

// The true time, from the kernel, past libfaketime.
std::int64_t true_nanoseconds() {
    timespec t{};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::uint32_t server_time_ahead(std::int64_t seconds) {
    return static_cast<std::uint32_t>(true_nanoseconds() / 1'000'000'000 + seconds);
}

// A good reply from a server on the true time.
std::vector<orvanta::test_support::Datagram> true_reply(const std::vector<std::uint8_t>& request) {
    std::vector<std::uint8_t> reply(orvanta::sntp::packet_size, 0);
    reply[0] = (4 << 3) | 4;
    reply[1] = 2;
    std::memcpy(&reply[12], "TEST", 4);
    std::memcpy(&reply[24], &request[40], 8);
    const auto now = orvanta::sntp::to_ntp(true_nanoseconds());
    orvanta::sntp::put_timestamp(reply.data() + 32, now);
    orvanta::sntp::put_timestamp(reply.data() + 40, now);
    return {{reply, false}};
}

TEST(ClockSetUnderTheLibrary, TheReferenceWayIsRightWithinTwoSecondsOfTheClockBeingSetRight) {
    orvanta::test_support::FaultServer server(true_reply);
    setenv("ORVANTA_TIME_SERVERS", server.address().c_str(), 1);
    for (const std::int64_t wrong_by : {3600, -3600, -1800}) {
        move_local_clock(wrong_by);
        ASSERT_GT(std::llabs(static_cast<long long>(std::time(nullptr) - true_nanoseconds() / 1'000'000'000)), 1000)
            << "libfaketime does not move the clock";
        void* library = dlopen(ORVANTA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto* get = reinterpret_cast<Offset*>(dlsym(library, "GetGmtOffset"));
        double offset = 0;
        std::int32_t answer = get(server_time_ahead(7200), 1, &offset);
        for (const auto asked = std::chrono::steady_clock::now();
             answer != 1 && std::chrono::steady_clock::now() - asked < std::chrono::seconds(5);) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            answer = get(server_time_ahead(7200), 1, &offset);
        }
        ASSERT_EQ(answer, 1) << wrong_by << ": no reference answer within 5 s";
        ASSERT_EQ(offset, 2.0) << wrong_by;

        move_local_clock(0);
        const auto set = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration right_after{};
        bool right = false;
        int wrong_after_right = 0;
        while (std::chrono::steady_clock::now() - set < std::chrono::milliseconds(2500)) {
            answer = get(server_time_ahead(7200), 1, &offset);
            const bool now_right = answer == 1 && offset == 2.0;
            if (now_right && !right) right_after = std::chrono::steady_clock::now() - set;
            if (right && !now_right) ++wrong_after_right;
            right = right || now_right;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(right) << "a clock " << wrong_by << " s off at the refresh, then set right: still " << offset;
        EXPECT_LE(right_after, std::chrono::seconds(2)) << wrong_by;
        EXPECT_EQ(wrong_after_right, 0) << wrong_by;
        if (right)
            std::printf("liborvanta.so, a clock %+lld s off at the refresh, then set right: right again after %lld ms\n",
                    static_cast<long long>(wrong_by),
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(right_after).count()));
        dlclose(library);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (clock_file() == nullptr) {
        // Run again under libfaketime, with a clock file of its own.
        if (access(ORVANTA_LIBFAKETIME_PATH, R_OK) != 0) {
            std::fprintf(stderr, "clock-set test: needs libfaketime (%s): apt-get install libfaketime\n",
                         ORVANTA_LIBFAKETIME_PATH);
            return 1;
        }
        char path[] = "/tmp/orvanta-faketime-XXXXXX";
        const int file = mkstemp(path);
        if (file < 0) return 1;
        close(file);
        setenv("ORVANTA_FAKETIME_FILE", path, 1);
        move_local_clock(0);
        setenv("LD_PRELOAD", ORVANTA_LIBFAKETIME_PATH, 1);
        setenv("FAKETIME_TIMESTAMP_FILE", path, 1);
        setenv("FAKETIME_NO_CACHE", "1", 1);
        setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
        unsetenv("FAKETIME");
        execv("/proc/self/exe", argv);
        std::perror("clock-set test: cannot run itself again");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    unlink(clock_file());
    return status;
}
