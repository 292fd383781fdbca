#include "time_source/sntp_client.h"

#include <charconv>
#include <cstring>

#include "time_source/time_source.h"

#if defined(_WIN32)
// Winsock's headers go before windows.h, which would bring in the old ones.
#include <winsock2.h>
#include <ws2tcpip.h>
// (kept apart, so that sorting keeps the order)
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#endif

namespace orvanta::time_source {

namespace {

#if defined(_WIN32)
using Socket = SOCKET;
using Length = int;
constexpr Socket no_socket = INVALID_SOCKET;
void close_socket(Socket s) noexcept { closesocket(s); }
#else
using Socket = int;
using Length = std::size_t;
constexpr Socket no_socket = -1;
void close_socket(Socket s) noexcept { close(s); }
#endif

// 32 bits an off-path sender cannot guess. Linux: the kernel's generator.
// Windows, where the DLL may import nothing but KERNEL32 and WS2_32: the
// high-resolution counter, the system time, the process and thread ids and
// a per-process sequence, mixed by splitmix64; none of it is visible from
// outside the machine.
std::uint32_t unpredictable_32() noexcept {
    static constinit std::atomic<std::uint64_t> sequence{0};
    std::uint64_t seed = sequence.fetch_add(0x9E37'79B9'7F4A'7C15ULL, std::memory_order_relaxed);
#if defined(_WIN32)
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    seed ^= static_cast<std::uint64_t>(counter.QuadPart);
    seed ^= (static_cast<std::uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) * 0xBF58'476D'1CE4'E5B9ULL;
    seed ^= (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32 | GetCurrentThreadId()) * 0x94D0'49BB'1331'11EBULL;
    seed ^= reinterpret_cast<std::uintptr_t>(&counter);
#else
    std::uint64_t drawn = 0;
    if (getrandom(&drawn, sizeof drawn, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof drawn))
        return static_cast<std::uint32_t>(drawn ^ (drawn >> 32));
    seed ^= static_cast<std::uint64_t>(local_utc_nanoseconds());
    seed ^= reinterpret_cast<std::uintptr_t>(&drawn);
#endif
    seed += 0x9E37'79B9'7F4A'7C15ULL;
    seed = (seed ^ (seed >> 30)) * 0xBF58'476D'1CE4'E5B9ULL;
    seed = (seed ^ (seed >> 27)) * 0x94D0'49BB'1331'11EBULL;
    seed ^= seed >> 31;
    return static_cast<std::uint32_t>(seed ^ (seed >> 32));
}

bool same_peer(const SocketAddress& asked, const sockaddr_storage& from, std::uint32_t from_length) noexcept {
    const auto& want = *reinterpret_cast<const sockaddr_storage*>(asked.storage.data());
    if (want.ss_family != from.ss_family) return false;
    if (want.ss_family == AF_INET) {
        if (from_length < sizeof(sockaddr_in)) return false;
        const auto& a = reinterpret_cast<const sockaddr_in&>(want);
        const auto& b = reinterpret_cast<const sockaddr_in&>(from);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (want.ss_family == AF_INET6) {
        if (from_length < sizeof(sockaddr_in6)) return false;
        const auto& a = reinterpret_cast<const sockaddr_in6&>(want);
        const auto& b = reinterpret_cast<const sockaddr_in6&>(from);
        if (a.sin6_port != b.sin6_port) return false;
        const auto* x = reinterpret_cast<const unsigned char*>(&a.sin6_addr);
        const auto* y = reinterpret_cast<const unsigned char*>(&b.sin6_addr);
        for (std::size_t i = 0; i < 16; ++i)
            if (x[i] != y[i]) return false;
        return true;
    }
    return false;
}

// Waits up to `milliseconds` for the socket to have something to read: a
// datagram, or an error (an ICMP message) for the next read to clear.
bool readable(Socket s, int milliseconds) noexcept {
#if defined(_WIN32)
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return select(0, &set, nullptr, nullptr, &wait) == 1;
#else
    pollfd one{s, POLLIN, 0};
    return poll(&one, 1, milliseconds) == 1 && one.revents != 0;
#endif
}

}  // namespace

std::int64_t steady_nanoseconds() noexcept {
#if defined(_WIN32)
    static constinit std::atomic<std::int64_t> frequency{0};
    std::int64_t f = frequency.load(std::memory_order_relaxed);
    if (f == 0) {
        LARGE_INTEGER q;
        QueryPerformanceFrequency(&q);
        f = q.QuadPart;
        frequency.store(f, std::memory_order_relaxed);
    }
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const std::int64_t c = counter.QuadPart;
    return c / f * 1'000'000'000 + c % f * 1'000'000'000 / f;
#else
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
#endif
}

namespace {

void sleep_milliseconds(int milliseconds) noexcept {
#if defined(_WIN32)
    Sleep(static_cast<DWORD>(milliseconds));
#else
    poll(nullptr, 0, milliseconds);
#endif
}

int milliseconds_up(std::int64_t nanoseconds) noexcept {
    return nanoseconds <= 0 ? 0 : static_cast<int>((nanoseconds + 999'999) / 1'000'000);
}

constexpr std::int64_t slice_nanoseconds = 10'000'000;

}  // namespace

#if defined(_WIN32)
NetworkSession::NetworkSession() noexcept {
    WSADATA data;
    ready_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}
NetworkSession::~NetworkSession() {
    if (ready_) WSACleanup();
}
#else
NetworkSession::NetworkSession() noexcept : ready_(true) {}
#endif

namespace {

const addrinfo* next_address(const addrinfo* a) noexcept { return a->ai_next; }
#if defined(_WIN32)
const ADDRINFOEXW* next_address(const ADDRINFOEXW* a) noexcept {
    // (MinGW's headers give ai_next a struct tag of another case than the type's.)
    return reinterpret_cast<const ADDRINFOEXW*>(a->ai_next);
}
#endif

// A lookup's IPv4 and IPv6 addresses, each once, as many as the list holds:
// the same for the C library's list and for Windows' asynchronous one.
template <typename Node>
void copy_addresses(const Node* found, AddressList& out) noexcept {
    for (const Node* a = found; a != nullptr && out.count < out.addresses.size(); a = next_address(a)) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress candidate{};
        candidate.storage.fill(0);
        std::memcpy(candidate.storage.data(), a->ai_addr, static_cast<std::size_t>(a->ai_addrlen));
        candidate.length = static_cast<std::uint32_t>(a->ai_addrlen);
        bool seen = false;
        for (std::size_t i = 0; i < out.count && !seen; ++i) seen = same_address(out.addresses[i], candidate);
        if (!seen) out.addresses[out.count++] = candidate;
    }
}

#if !defined(_WIN32)
// Whether this process has handed a lookup to getaddrinfo_a, and whether a
// child may no longer: the C library keeps the helper thread of a lookup
// waiting a while for the next one, and a child forked meanwhile inherits
// the count of an idle helper but not the thread, so every lookup it hands
// over waits for a thread that does not exist, for the life of the child.
// A child of a process that used getaddrinfo_a (and the children of that
// child) looks names up in a process of its own instead.
constinit std::atomic<bool> async_lookups_used{false};
constinit std::atomic<bool> async_lookups_unusable{false};
#endif

#if !defined(_WIN32)
// Everything a lookup on the C library's thread reads or writes, in one
// block of the C library's heap: it outlives this library if it must.
struct PendingLookup {
    gaicb request;
    addrinfo hints;
    char host[sntp::longest_host + 1];
    char port[8];
};

bool look_up_name(const sntp::Server& server, const char* port, AddressList& out,
                  const std::atomic<bool>* stop) noexcept {
    auto* pending = static_cast<PendingLookup*>(std::calloc(1, sizeof(PendingLookup)));
    if (pending == nullptr) return false;
    std::memcpy(pending->host, server.host.data(), sizeof pending->host);
    std::memcpy(pending->port, port, sizeof pending->port);
    pending->hints.ai_family = AF_UNSPEC;
    pending->hints.ai_socktype = SOCK_DGRAM;
    pending->hints.ai_protocol = IPPROTO_UDP;
    pending->hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    pending->request.ar_name = pending->host;
    pending->request.ar_service = pending->port;
    pending->request.ar_request = &pending->hints;
    gaicb* list[1] = {&pending->request};
    sigevent none{};
    none.sigev_notify = SIGEV_NONE;
    async_lookups_used.store(true, std::memory_order_relaxed);
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, &none) != 0) {
        std::free(pending);
        return false;
    }
    const std::int64_t deadline = steady_nanoseconds() + lookup_timeout_nanoseconds;
    int status = gai_error(&pending->request);
    while (status == EAI_INPROGRESS) {
        if ((stop != nullptr && stop->load(std::memory_order_acquire)) || steady_nanoseconds() >= deadline) break;
        const timespec slice{0, slice_nanoseconds};
        const gaicb* const waiting[1] = {&pending->request};
        gai_suspend(waiting, 1, &slice);
        status = gai_error(&pending->request);
    }
    if (status == EAI_INPROGRESS) {
        // Given up on. A lookup still queued is taken back; one under way
        // ends on the C library's thread, into the block, which stays.
        const int cancelled = gai_cancel(&pending->request);
        if (cancelled == EAI_NOTCANCELED) return false;
        if (cancelled == EAI_ALLDONE && gai_error(&pending->request) == 0) freeaddrinfo(pending->request.ar_result);
        std::free(pending);
        return false;
    }
    if (status == 0) {
        copy_addresses(pending->request.ar_result, out);
        freeaddrinfo(pending->request.ar_result);
    }
    std::free(pending);
    return out.count > 0;
}
#endif

#if !defined(_WIN32) && !defined(__SANITIZE_THREAD__)
// A name looked up in a child process, which writes what it found into a
// pipe and exits; this thread waits for it in slices of 10 ms, seeing `stop`
// between them, and kills it when it gives up. Nothing of the lookup is left
// behind in this process, whatever the resolver does. The child runs the
// host's fork handlers, as any fork does, then the lookup alone.
bool look_up_in_a_process(const sntp::Server& server, const char* port, AddressList& out,
                          const std::atomic<bool>* stop) noexcept {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    const pid_t child = fork();
    if (child < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (child == 0) {
        close(ends[0]);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        AddressList found{};
        addrinfo* list = nullptr;
        if (getaddrinfo(server.host.data(), port, &hints, &list) == 0) copy_addresses(list, found);
        const auto* bytes = reinterpret_cast<const char*>(&found);
        std::size_t written = 0;
        while (written < sizeof found) {
            const ssize_t n = write(ends[1], bytes + written, sizeof found - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(ends[1]);
    AddressList found{};
    auto* bytes = reinterpret_cast<char*>(&found);
    std::size_t read_so_far = 0;
    const std::int64_t deadline = steady_nanoseconds() + lookup_timeout_nanoseconds;
    bool ended = false;
    while (!ended && read_so_far < sizeof found) {
        if ((stop != nullptr && stop->load(std::memory_order_acquire)) || steady_nanoseconds() >= deadline) break;
        pollfd one{ends[0], POLLIN, 0};
        if (poll(&one, 1, static_cast<int>(slice_nanoseconds / 1'000'000)) != 1) continue;
        const ssize_t n = read(ends[0], bytes + read_so_far, sizeof found - read_so_far);
        if (n > 0) {
            read_so_far += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            ended = true;
        }
    }
    close(ends[0]);
    if (read_so_far < sizeof found) kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (read_so_far < sizeof found || found.count > found.addresses.size()) return false;
    out = found;
    return out.count > 0;
}
#endif

#if defined(_WIN32)
// Windows' asynchronous lookup (GetAddrInfoExW with an OVERLAPPED, Windows 8
// and later), found at run time so that the DLL still loads where it is
// missing. The system looks the name up on threads of its own and signals
// an event; nothing of this library runs for it.
using GetAddrInfoExFunction = INT(WSAAPI*)(PCWSTR, PCWSTR, DWORD, GUID*, const ADDRINFOEXW*, ADDRINFOEXW**, timeval*,
                                           OVERLAPPED*, void*, HANDLE*);
using CancelFunction = INT(WSAAPI*)(HANDLE*);
using ResultFunction = INT(WSAAPI*)(OVERLAPPED*);
using FreeFunction = void(WSAAPI*)(ADDRINFOEXW*);

// Everything the system's lookup reads or writes, in one block of the
// process's heap: when the lookup is given up on, the block (and the event)
// are left to it, and it may end into them whenever it ends.
struct PendingLookup {
    OVERLAPPED overlapped;
    ADDRINFOEXW hints;
    ADDRINFOEXW* result;
    HANDLE cancel;
    wchar_t host[sntp::longest_host + 1];
    wchar_t port[8];
};

template <typename Function>
Function ws2_32_function(const char* name) noexcept {
    const HMODULE ws2_32 = GetModuleHandleW(L"ws2_32.dll");
    return ws2_32 == nullptr ? nullptr
                             : reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(ws2_32, name)));
}

struct LookupFunctions {
    GetAddrInfoExFunction get;
    CancelFunction cancel;
    FreeFunction release;
    ResultFunction result_of;  // Windows 8 and later, as the asynchronous lookup
    [[nodiscard]] bool asynchronous() const noexcept {
        return get != nullptr && cancel != nullptr && release != nullptr && result_of != nullptr;
    }
};

// Found once and kept: finding them may take the loader's lock, which a
// thread pool's callback must not wait for while the DLL is being unloaded
// (prepare_refreshes_on_this_thread finds them on the host's thread first).
LookupFunctions lookup_functions() noexcept {
    static constinit LookupFunctions found{};
    static constinit std::atomic<int> kept{0};  // 0: not yet, 1: being written, 2: kept
    if (kept.load(std::memory_order_acquire) == 2) return found;
    const LookupFunctions now{ws2_32_function<GetAddrInfoExFunction>("GetAddrInfoExW"),
                              ws2_32_function<CancelFunction>("GetAddrInfoExCancel"),
                              ws2_32_function<FreeFunction>("FreeAddrInfoExW"),
                              ws2_32_function<ResultFunction>("GetAddrInfoExOverlappedResult")};
    int expected = 0;
    if (kept.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        found = now;
        kept.store(2, std::memory_order_release);
    }
    return now;
}

enum class Lookup : std::uint8_t { found, failed, unavailable };

// A lookup started and not yet waited for: its block, or `unavailable`
// where the system cannot look names up asynchronously (then nothing is in
// flight), or `failed` (nothing is in flight either).
struct Started {
    Lookup status;
    PendingLookup* pending;  // only while in flight
};

void free_lookup(PendingLookup* pending, const LookupFunctions& functions) noexcept {
    if (pending->result != nullptr) functions.release(pending->result);
    CloseHandle(pending->overlapped.hEvent);
    HeapFree(GetProcessHeap(), 0, pending);
}

Started start_lookup(const sntp::Server& server, const char* port, AddressList& out) noexcept {
    const LookupFunctions functions = lookup_functions();
    if (!functions.asynchronous()) return {Lookup::unavailable, nullptr};
    const HANDLE heap = GetProcessHeap();
    auto* pending = static_cast<PendingLookup*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, sizeof(PendingLookup)));
    if (pending == nullptr) return {Lookup::failed, nullptr};
    pending->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (pending->overlapped.hEvent == nullptr) {
        HeapFree(heap, 0, pending);
        return {Lookup::failed, nullptr};
    }
    // The names are ASCII (sntp/server_list.h): each character widens as it is.
    for (std::size_t i = 0; server.host[i] != '\0'; ++i) pending->host[i] = static_cast<wchar_t>(server.host[i]);
    for (std::size_t i = 0; port[i] != '\0' && i + 1 < sizeof pending->port / sizeof(wchar_t); ++i)
        pending->port[i] = static_cast<wchar_t>(port[i]);
    pending->hints.ai_family = AF_UNSPEC;
    pending->hints.ai_socktype = SOCK_DGRAM;
    pending->hints.ai_protocol = IPPROTO_UDP;
    const INT started = functions.get(pending->host, pending->port, NS_ALL, nullptr, &pending->hints, &pending->result,
                                      nullptr, &pending->overlapped, nullptr, &pending->cancel);
    if (started == WSA_IO_PENDING) return {Lookup::found, pending};
    if (started == 0 && pending->result != nullptr) copy_addresses(pending->result, out);
    free_lookup(pending, functions);
    // A start refused where the asynchronous functions are all there fails
    // like a lookup that found nothing: the lookup that blocks this thread
    // could neither be stopped nor waited for at an unload.
    return {out.count > 0 ? Lookup::found : Lookup::failed, nullptr};
}

// Given up on: asked to stop, and left to end into its block, which stays.
// (A refresh that an unload cancels before it starts leaves the lookup
// started for it to run its course: it touches nothing of the DLL, and
// DllMain, holding the loader's lock, calls into no more of the system than
// it must.)
void give_up(PendingLookup* pending) noexcept { lookup_functions().cancel(&pending->cancel); }

// The lookup in flight, waited for in slices of 10 ms up to the timeout or `stop`.
Lookup wait_for_lookup(PendingLookup* pending, AddressList& out, const std::atomic<bool>* stop) noexcept {
    const LookupFunctions functions = lookup_functions();
    const std::int64_t deadline = steady_nanoseconds() + lookup_timeout_nanoseconds;
    for (;;) {
        if (WaitForSingleObject(pending->overlapped.hEvent, static_cast<DWORD>(slice_nanoseconds / 1'000'000)) ==
            WAIT_OBJECT_0) {
            if (functions.result_of(&pending->overlapped) == 0 && pending->result != nullptr)
                copy_addresses(pending->result, out);
            free_lookup(pending, functions);
            return out.count > 0 ? Lookup::found : Lookup::failed;
        }
        if ((stop != nullptr && stop->load(std::memory_order_acquire)) || steady_nanoseconds() >= deadline) break;
    }
    give_up(pending);
    return Lookup::failed;
}

// The first lookup of a load, started on the host's thread
// (prepare_refreshes_on_this_thread) for the refresh that follows to wait
// for; the claim's holder's, like the rest of a refresh.
struct HandedOver {
    PendingLookup* pending;
    sntp::Server server;
};
constinit HandedOver handed_over{};

Lookup look_up_asynchronously(const sntp::Server& server, const char* port, AddressList& out,
                              const std::atomic<bool>* stop) noexcept {
    if (handed_over.pending != nullptr && handed_over.server.port == server.port &&
        handed_over.server.host == server.host) {
        PendingLookup* pending = handed_over.pending;
        handed_over.pending = nullptr;
        return wait_for_lookup(pending, out, stop);
    }
    const Started started = start_lookup(server, port, out);
    if (started.pending == nullptr) return started.status;
    return wait_for_lookup(started.pending, out, stop);
}

bool is_ip_literal(const sntp::Server& server) noexcept {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(server.host.data(), nullptr, &hints, &found) != 0) return false;
    freeaddrinfo(found);
    return true;
}
#endif

#if defined(_WIN32) || defined(__SANITIZE_THREAD__)
// A name looked up on this thread, which waits for as long as the resolver
// takes.
bool look_up_here(const sntp::Server& server, const char* port, const addrinfo& hints, AddressList& out) noexcept {
    addrinfo* found = nullptr;
    if (getaddrinfo(server.host.data(), port, &hints, &found) != 0) return false;
    copy_addresses(found, out);
    freeaddrinfo(found);
    return out.count > 0;
}
#endif

}  // namespace

bool resolve(const sntp::Server& server, AddressList& out, const std::atomic<bool>* stop) noexcept {
    out.count = 0;
    char port[8] = {};  // NUL-terminated: to_chars writes at most 5 digits
    std::to_chars(port, port + sizeof port - 1, server.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // An IP literal never reaches a name server, and is read at once.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(server.host.data(), port, &hints, &found) == 0) {
        copy_addresses(found, out);
        freeaddrinfo(found);
        return out.count > 0;
    }
#if defined(_WIN32)
    const Lookup looked_up = look_up_asynchronously(server, port, out, stop);
    if (looked_up != Lookup::unavailable) return looked_up == Lookup::found;
    // Windows 7: only the lookup that blocks this thread, for as long as the
    // resolver takes.
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    return look_up_here(server, port, hints, out);
#elif defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow a thread that the C library starts for
    // itself (its allocator crashes on it): here the lookup blocks this
    // thread, as it would without getaddrinfo_a.
    (void)look_up_name;
    (void)stop;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    return look_up_here(server, port, hints, out);
#else
    if (async_lookups_unusable.load(std::memory_order_relaxed)) return look_up_in_a_process(server, port, out, stop);
    return look_up_name(server, port, out, stop);
#endif
}

#if defined(_WIN32)
PoolPreparation prepare_refreshes_on_this_thread(const sntp::ServerList& servers) noexcept {
    static constinit bool prepared = false;
    static constinit bool asynchronous = false;
    if (!prepared) {
        // Started for the life of the process: ending it (WSACleanup) may
        // unload the providers, which takes the loader's lock. Winsock itself
        // is kept loaded too, so that a lookup given up on can still end in
        // its code after this library has gone.
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return {false, false};
        HMODULE ws2_32 = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, L"ws2_32.dll", &ws2_32);
        // The providers of both families load with their first sockets.
        for (const int family : {AF_INET, AF_INET6}) {
            const Socket s = socket(family, SOCK_DGRAM, IPPROTO_UDP);
            if (s != no_socket) close_socket(s);
        }
        asynchronous = lookup_functions().asynchronous();
        prepared = true;
    }
    // A name's lookup may load the name-service providers: the refresh's
    // first is started here, and waited for on the pool's thread.
    if (asynchronous && handed_over.pending == nullptr) {
        for (std::size_t i = 0; i < servers.count; ++i) {
            const sntp::Server& server = servers.servers[i];
            if (is_ip_literal(server)) continue;
            char port[8] = {};
            std::to_chars(port, port + sizeof port - 1, server.port);
            AddressList unused{};
            const Started started = start_lookup(server, port, unused);
            if (started.pending != nullptr) handed_over = {started.pending, server};
            break;
        }
    }
    return {true, asynchronous};
}

void give_up_handed_over_lookup() noexcept {
    if (handed_over.pending == nullptr) return;
    give_up(handed_over.pending);
    handed_over.pending = nullptr;
}
#endif

#if !defined(_WIN32)
void after_fork_in_child() noexcept {
    if (async_lookups_used.load(std::memory_order_relaxed))
        async_lookups_unusable.store(true, std::memory_order_relaxed);
}
#endif

void format_address(const SocketAddress& address, std::array<char, 64>& out) noexcept {
    out.fill('\0');
    const auto& storage = *reinterpret_cast<const sockaddr_storage*>(address.storage.data());
    char host[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    const bool v6 = storage.ss_family == AF_INET6;
    if (v6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
        inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
        port = ntohs(a.sin6_port);
    } else {
        const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
        port = ntohs(a.sin_port);
    }
    std::size_t n = 0;
    if (v6) out[n++] = '[';
    for (const char* c = host; *c != '\0' && n < out.size() - 10; ++c) out[n++] = *c;
    if (v6) out[n++] = ']';
    out[n++] = ':';
    std::to_chars(out.data() + n, out.data() + out.size() - 1, port);
}

bool same_address(const SocketAddress& a, const SocketAddress& b) noexcept {
    return same_peer(a, *reinterpret_cast<const sockaddr_storage*>(b.storage.data()), b.length);
}

Attempt ask(const SocketAddress& address, std::int64_t timeout_nanoseconds, const std::atomic<bool>* stop) noexcept {
    Attempt result{};
    result.status = Attempt::Status::network_error;
    const auto& peer = *reinterpret_cast<const sockaddr_storage*>(address.storage.data());
    const Socket s = socket(peer.ss_family, SOCK_DGRAM, IPPROTO_UDP);
    if (s == no_socket) return result;
    // Connected: the system itself drops what comes from anywhere else.
    if (connect(s, reinterpret_cast<const sockaddr*>(&peer), static_cast<socklen_t>(address.length)) != 0) {
        close_socket(s);
        return result;
    }

    result.local_utc_at_request = local_utc_seconds();
    const std::int64_t t1 = local_utc_nanoseconds();
    // The receive time is the send time plus the wait as the steady clock
    // measured it, not a second reading of the local clock: that clock may
    // step once every 10-16 ms (Windows' system time), so that a reply
    // within one step would have taken no time while the server's own
    // handling took some, and be refused for a negative round trip; and it
    // may be set during the wait.
    const std::int64_t steady_t1 = steady_nanoseconds();
    result.local_nanoseconds_at_request = t1;
    result.steady_nanoseconds_at_request = steady_t1;
    const sntp::NtpTimestamp sent = sntp::with_nonce(sntp::to_ntp(t1), unpredictable_32());
    const auto request = sntp::make_request(sent);
    const auto sent_bytes = send(s, reinterpret_cast<const char*>(request.data()), static_cast<Length>(request.size()), 0);
    if (static_cast<std::int64_t>(sent_bytes) != static_cast<std::int64_t>(request.size())) {
        close_socket(s);
        return result;
    }
    result.status = Attempt::Status::no_reply;
    const std::int64_t deadline = steady_nanoseconds() + timeout_nanoseconds;
    std::int64_t slice_end = 0;
    int read_in_slice = 0;
    for (;;) {
        if (stop != nullptr && stop->load(std::memory_order_acquire)) {
            result.status = Attempt::Status::stopped;
            break;
        }
        const std::int64_t now = steady_nanoseconds();
        if (now >= deadline) break;
        if (now >= slice_end) {
            slice_end = now + slice_nanoseconds;
            read_in_slice = 0;
        }
        const std::int64_t until = slice_end < deadline ? slice_end : deadline;
        if (read_in_slice >= most_datagrams_a_slice) {
            // A flood: what is queued waits for the next slice.
            sleep_milliseconds(milliseconds_up(until - now));
            continue;
        }
        if (!readable(s, milliseconds_up(until - now))) continue;
        ++read_in_slice;

        alignas(8) std::uint8_t datagram[1024];
        sockaddr_storage from{};
        socklen_t from_length = sizeof from;
        auto received = recvfrom(s, reinterpret_cast<char*>(datagram), static_cast<Length>(sizeof datagram), 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
        const std::int64_t t4 = t1 + (steady_nanoseconds() - steady_t1);
#if defined(_WIN32)
        // Winsock fills the buffer with the start of a longer datagram and
        // reports an error; Linux returns the same start. Both read it alike.
        if (received < 0 && WSAGetLastError() == WSAEMSGSIZE) received = static_cast<int>(sizeof datagram);
#endif
        if (received < 0) continue;  // an ICMP error: nothing to use
        if (!same_peer(address, from, static_cast<std::uint32_t>(from_length))) {
            ++result.ignored_datagrams;
            continue;
        }
        const sntp::Assessment assessment =
            sntp::assess_reply(datagram, static_cast<std::size_t>(received), sent, t1, t4, timeout_nanoseconds);
        if (!sntp::ends_the_wait(assessment.verdict)) {
            ++result.ignored_datagrams;
            continue;
        }
        result.status = Attempt::Status::answered;
        result.assessment = assessment;
        if (assessment.verdict == sntp::Verdict::accepted)
            result.reported_utc = sntp::reported_utc(result.local_utc_at_request, assessment.measurement.offset);
        break;
    }
    close_socket(s);
    return result;
}

Round measure_round(const sntp::ServerList& list, const RoundHooks& hooks, const std::atomic<bool>* stop) noexcept {
    Round round{};
    const auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_acquire); };
    const bool one_entry = list.count == 1;
    for (std::size_t i = 0; i < list.count && round.count < sntp::most_measured; ++i) {
        if (stopped()) break;
        if (hooks.may_ask != nullptr && !hooks.may_ask(hooks.context, i)) continue;
        AddressList addresses{};
        if (!resolve(list.servers[i], addresses, stop)) {
            if (!stopped() && hooks.lookup_failed != nullptr) hooks.lookup_failed(hooks.context, i);
            continue;
        }
        for (std::size_t a = 0; a < addresses.count && round.count < sntp::most_measured; ++a) {
            const SocketAddress& address = addresses.addresses[a];
            bool measured_before = false;
            for (std::size_t m = 0; m < round.count && !measured_before; ++m)
                measured_before = same_address(round.measured[m].address, address);
            if (measured_before) continue;
            if (hooks.may_ask_address != nullptr && !hooks.may_ask_address(hooks.context, address)) continue;
            if (stopped()) break;
            const Attempt attempt = ask(address, attempt_timeout_nanoseconds, stop);
            if (hooks.attempted != nullptr) hooks.attempted(hooks.context, i, address, attempt);
            if (attempt.status != Attempt::Status::answered) continue;  // the next address
            const sntp::Verdict verdict = attempt.assessment.verdict;
            if (verdict == sntp::Verdict::accepted) {
                if (round.count == 0) round.local_utc_at_request = attempt.local_utc_at_request;
                round.measured[round.count++] = {i, address, attempt};
                if (!one_entry) break;  // one measurement an entry
                continue;
            }
            if (verdict == sntp::Verdict::kiss_rate) break;  // the entry asks to be left alone for a while
            // DENY and RSTR shut out this address alone (the hooks keep it
            // out from now on), and any other refusal: the next address.
        }
    }
    round.stopped = stopped();
    std::int64_t offsets[sntp::most_measured] = {};
    for (std::size_t m = 0; m < round.count; ++m) offsets[m] = round.measured[m].attempt.assessment.measurement.offset;
    round.agreement = sntp::agree(offsets, round.count);
    if (round.agreement.reported)
        round.reported_utc = sntp::reported_utc(round.local_utc_at_request, round.agreement.offset);
    return round;
}

}  // namespace orvanta::time_source
