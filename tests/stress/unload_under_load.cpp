// Measures, not tests: how long the host waits on Orvanta.dll's time source
// over many loads. tests/stress/unload_under_load.sh runs it under Wine with
// every core kept busy; docs/time-source.md gives its figures.
//
// Each round loads the DLL, makes the call that starts a refresh (and times
// it), lets the refresh run for 0 to 29 ms against a loopback server that
// never answers, and times FreeLibrary. A second series times, against a
// loopback server that answers at once, how long the first reference-way
// answer takes after that first call.
//
//   orvanta_unload_under_load.exe [rounds]
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The tick difference is scaled to milliseconds in floating point, so fractions survive: at a
// frequency of 10,000,000 ticks a second, 25,000 ticks give 2.5.
double milliseconds_since(const LARGE_INTEGER& start) {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

LARGE_INTEGER counter_now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now;
}

// FILETIME counts 100 ns steps from 1601. Dividing by ten million drops the part of a second, and
// the subtraction moves the origin to 1970.
std::int64_t system_utc_seconds() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks;
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    return static_cast<std::int64_t>(ticks.QuadPart / 10000000ULL) - 11644473600LL;
}

// A loopback UDP server: silent, or answering every request at once with the
// system time.
class LoopbackServer {
public:
    // Port 0, left by the zeroed address, lets the system pick a free port, and getsockname reads
    // it back for address(). The thread starts last, once the socket and port it relies on are
    // set.
    explicit LoopbackServer(bool answers) : answers_(answers) {
        socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int length = sizeof a;
        getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The flag has to fall before the join, or serve() would never return. The socket closes only
    // after the join, because the thread uses it until then.
    ~LoopbackServer() {
        running_.store(false);
        thread_.join();
        closesocket(socket_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    // Writes eight bytes in NTP form, big-endian: seconds since 1900, then the fraction of a
    // second in units of 1/2^32. A remainder of 5,000,000 ticks, half a second, becomes
    // 0x80000000. The remainder stays below 2^24, so the shift by 32 fits in 64 bits.
    static void put_now(unsigned char* at) {
        FILETIME now;
        GetSystemTimePreciseAsFileTime(&now);
        const std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
        const auto seconds = static_cast<std::uint32_t>(ticks / 10'000'000 - 9'435'484'800ULL);
        const auto fraction = static_cast<std::uint32_t>(((ticks % 10'000'000) << 32) / 10'000'000);
        for (int i = 0; i < 4; ++i) {
            at[i] = static_cast<unsigned char>(seconds >> (24 - 8 * i));
            at[4 + i] = static_cast<unsigned char>(fraction >> (24 - 8 * i));
        }
    }
    void serve() {
        while (running_.load()) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(socket_, &set);
            // The 20 ms limit brings the loop back to running_ when no request arrives, which
            // bounds how long the destructor waits.
            timeval wait{0, 20'000};
            if (select(0, &set, nullptr, nullptr, &wait) != 1) continue;
            unsigned char packet[512];
            sockaddr_in from{};
            int length = sizeof from;
            // The silent server also takes packets off the socket; it just sends nothing back. A
            // receive error returns a negative count and is dropped with the packets shorter than
            // an NTP header.
            if (recvfrom(socket_, reinterpret_cast<char*>(packet), sizeof packet, 0, reinterpret_cast<sockaddr*>(&from),
                         &length) < 48 ||
                !answers_)
                continue;
            // The client's transmit time becomes the reply's originate time, which lets a client
            // match reply to request. It must be copied before put_now overwrites bytes 40 to 47.
            std::memcpy(packet + 24, packet + 40, 8);
            // Version 4 and mode 4 (server), with no leap warning: the byte is 36.
            packet[0] = (4 << 3) | 4;
            packet[1] = 2;
            std::memset(packet + 2, 0, 10);
            std::memcpy(packet + 12, "TEST", 4);
            put_now(packet + 32);
            put_now(packet + 40);
            sendto(socket_, reinterpret_cast<const char*>(packet), 48, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
    bool answers_;
    SOCKET socket_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

using Offset = std::int32_t(__stdcall*)(std::uint32_t, std::int32_t, double*);

// The export is looked up on every call because each round loads the module anew, so the timed
// figures include the lookup.
std::int32_t reference_call(HMODULE module, double* offset) {
    const auto get = reinterpret_cast<Offset>(reinterpret_cast<void*>(GetProcAddress(module, "GetGmtOffset")));
    return get(static_cast<std::uint32_t>(system_utc_seconds() + 7300), 1, offset);
}

// Sorts its own copy, so the caller's order stays. A quantile is the sample at the rounded-down
// index: of 1000 samples, p99 takes index 989 (0.99 * 999 = 989.01). An empty series prints
// nothing, which also keeps size() - 1 from wrapping.
void print_figures(const char* what, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
    std::printf("%-44s n %4zu  median %7.1f ms  p99 %7.1f ms  max %7.1f ms\n", what, ms.size(), at(0.5), at(0.99),
                ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    // A fixed seed repeats the same sequence of delays from run to run.
    std::srand(12345);
    std::vector<double> starting_call, unload, first_answer;
    int stayed_loaded = 0;
    {
        LoopbackServer silent(false);
        SetEnvironmentVariableA("ORVANTA_TIME_SERVERS", silent.address().c_str());
        for (int round = 0; round < rounds; ++round) {
            HMODULE module = LoadLibraryA("Orvanta.dll");
            if (module == nullptr) {
                std::fprintf(stderr, "Orvanta.dll did not load\n");
                return 1;
            }
            double offset = 0;
            LARGE_INTEGER started = counter_now();
            reference_call(module, &offset);
            starting_call.push_back(milliseconds_since(started));
            Sleep(static_cast<DWORD>(std::rand() % 30));
            started = counter_now();
            FreeLibrary(module);
            unload.push_back(milliseconds_since(started));
            // A handle here means something still holds the DLL after FreeLibrary. The round is
            // counted, then waits for the module to go, so the next load starts fresh.
            if (GetModuleHandleA("Orvanta.dll") != nullptr) {
                ++stayed_loaded;
                while (GetModuleHandleA("Orvanta.dll") != nullptr) Sleep(10);
            }
        }
    }
    {
        LoopbackServer answering(true);
        SetEnvironmentVariableA("ORVANTA_TIME_SERVERS", answering.address().c_str());
        // A tenth of the rounds; fewer than 10 rounds leave this series empty and unprinted.
        for (int round = 0; round < rounds / 10; ++round) {
            HMODULE module = LoadLibraryA("Orvanta.dll");
            double offset = 0;
            const LARGE_INTEGER started = counter_now();
            while (reference_call(module, &offset) != 1 && milliseconds_since(started) < 10'000) Sleep(1);
            // A round that gives up is recorded too, so a figure near 10,000 ms means no reference
            // answer came in time.
            first_answer.push_back(milliseconds_since(started));
            FreeLibrary(module);
        }
    }
    print_figures("the call that starts a refresh", starting_call);
    print_figures("FreeLibrary during a refresh", unload);
    print_figures("first call to the first reference answer", first_answer);
    std::printf("unloads that left the DLL loaded: %d of %d\n", stayed_loaded, rounds);
    // Only unloads that left the DLL loaded affect the exit code; slow timings do not.
    return stayed_loaded == 0 ? 0 : 1;
}
