#include "time_source/time_source.h"

#include <array>
#include <limits>

#include "sntp/agreement.h"
#include "time_source/sntp_client.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>

#include <csignal>
#include <cstdlib>

// The C library's own registration of fork handlers, under a handle of the
// caller's choosing, and its removal of those registered under a handle
// (both in the Linux Standard Base). pthread_atfork would register them under
// the handle that start files define, which this library links none of.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own names
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* handle);
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" void __cxa_finalize(void* handle);
#endif

namespace orvanta::time_source {

constinit std::atomic<std::int64_t> detail::next_due{0};
constinit std::atomic<std::int64_t> detail::checked_from{std::numeric_limits<std::int64_t>::min()};

namespace {

// The source's own state.
struct TimeSourceState {
    std::atomic<bool> in_flight{false};
    std::atomic<bool> stopping{false};  // unloading: end the request now

    // The rest belongs to whoever holds `in_flight`: the caller that claimed
    // the request until its thread starts, then that thread.
    bool configured = false;
    sntp::ServerList servers{};
    std::array<std::int64_t, sntp::most_servers> not_before{};  // after a RATE kiss
    std::array<std::int64_t, sntp::most_servers> rate_backoff{};
    // The addresses that sent DENY or RSTR, never asked again this load; the
    // oldest give way once the ring is full (a pool's names may lead to any
    // number of addresses over a load).
    std::array<SocketAddress, 64> refused_for_good{};
    std::size_t refused_count = 0;  // how many were ever refused; the ring holds the last 64
    std::int64_t failure_backoff = first_failure_backoff_seconds;
    std::int64_t refresh_due = 0;  // the local clock's second from which a request is due
    // The last report, on both clocks: the local clock's offset from the
    // servers, and the local and steady clocks' readings at once. The local
    // clock's run from there is checked against the steady clock's, so that
    // a clock set after the report is noticed, and the report made again
    // from the steady clock's reckoning.
    bool anchored = false;
    std::int64_t anchor_offset = 0;
    std::int64_t anchor_local_nanoseconds = 0;
    std::int64_t anchor_steady_nanoseconds = 0;
#if !defined(_WIN32)
    pthread_t thread{};
    bool thread_to_join = false;
    std::atomic<bool> handed_over{false};  // the creator has recorded `thread`
#endif
};

constinit TimeSourceState time_source_state{};

// next_reference_due()'s answer, published as the claim is let go.
constinit std::atomic<std::int64_t> published_refresh_due{0};


constexpr const char* setting_name = "ORVANTA_TIME_SERVERS";

#if defined(_WIN32)
// The refresh's pool goes as the refresh ends (below, with the pool).
void let_the_pool_go() noexcept;
void before_letting_go() noexcept { let_the_pool_go(); }
#else
// The thread that created this one records its id after pthread_create
// returns, which may be after this thread has run to its end. The next claim
// reads that record, so the claim is let go only once the record is made.
void before_letting_go() noexcept {
    while (!time_source_state.handed_over.load(std::memory_order_acquire)) sched_yield();
    time_source_state.handed_over.store(false, std::memory_order_relaxed);
}
#endif

// The next wait of a back-off that doubles, up to the refresh interval.
constexpr std::int64_t doubled_up_to_the_hour(std::int64_t seconds) noexcept {
    return seconds * 2 < refresh_interval_seconds ? seconds * 2 : refresh_interval_seconds;
}

bool may_ask(void* context, std::size_t server) {
    const auto& state = *static_cast<TimeSourceState*>(context);
    return state.not_before[server] <= local_utc_seconds();
}

bool may_ask_address(void* context, const SocketAddress& address) {
    const auto& state = *static_cast<TimeSourceState*>(context);
    const std::size_t held = state.refused_count < state.refused_for_good.size() ? state.refused_count
                                                                                  : state.refused_for_good.size();
    for (std::size_t i = 0; i < held; ++i)
        if (same_address(state.refused_for_good[i], address)) return false;
    return true;
}

void after_attempt(void* context, std::size_t server, const SocketAddress& address, const Attempt& attempt) {
    auto& state = *static_cast<TimeSourceState*>(context);
    if (attempt.status != Attempt::Status::answered) return;
    switch (attempt.assessment.verdict) {
        case sntp::Verdict::accepted: state.rate_backoff[server] = 0; break;
        case sntp::Verdict::kiss_rate: {
            // Asking too often: leave this server alone for a minute, then
            // twice as long each time it says so again, up to the hour.
            std::int64_t& backoff = state.rate_backoff[server];
            backoff = backoff == 0 ? 60 : doubled_up_to_the_hour(backoff);
            state.not_before[server] = local_utc_seconds() + backoff;
            break;
        }
        case sntp::Verdict::kiss_deny:
        case sntp::Verdict::kiss_restrict:  // this address, not again this load
            state.refused_for_good[state.refused_count % state.refused_for_good.size()] = address;
            ++state.refused_count;
            break;
        default: break;
    }
}

// Lets go of the claim, with the window in which callers leave the source
// alone: until the next request is due and, once a report is held, for the
// second until the next look at the local clock.
void let_go(std::int64_t now) noexcept {
    TimeSourceState& state = time_source_state;
    // Everything read before the claim goes: then the state is the next holder's.
    const std::int64_t refresh = state.refresh_due;
    const std::int64_t look = state.anchored ? now + 1 : never;
    published_refresh_due.store(refresh, std::memory_order_relaxed);
    detail::checked_from.store(state.anchored ? now - 1 : std::numeric_limits<std::int64_t>::min(),
                               std::memory_order_relaxed);
    state.in_flight.store(false, std::memory_order_release);
    detail::next_due.store(look < refresh ? look : refresh, std::memory_order_release);
}

// The claim's holder's look at the local clock: if it ran more or less than
// the steady clock since the last report by over the tolerance, it was set,
// and the report is made again at once from the steady clock's reckoning
// (the servers' offset moved by the jump), and the schedule's times, which
// are on the local clock, move with it.
void follow_the_local_clock() noexcept {
    TimeSourceState& state = time_source_state;
    if (!state.anchored) return;
    const std::int64_t local = local_utc_nanoseconds();
    const std::int64_t steady = steady_nanoseconds();
    const std::int64_t jump = (local - state.anchor_local_nanoseconds) - (steady - state.anchor_steady_nanoseconds);
    if (jump <= clock_jump_tolerance_nanoseconds && jump >= -clock_jump_tolerance_nanoseconds) return;
    state.anchor_offset -= jump;
    state.anchor_local_nanoseconds = local;
    state.anchor_steady_nanoseconds = steady;
    const std::int64_t seconds = local_utc_seconds();
    report_reference_time({sntp::reported_utc(seconds, state.anchor_offset), seconds});
    const std::int64_t jump_seconds = sntp::reported_utc(0, jump);
    state.refresh_due += jump_seconds;
    for (std::int64_t& t : state.not_before)
        if (t != 0) t += jump_seconds;
}

// One refresh: up to three servers measured, and a report only when they
// agree (sntp/agreement.h). Runs on the source's thread, which owns the state.
void run_reference_request() noexcept {
    TimeSourceState& state = time_source_state;
    RoundHooks hooks;
    hooks.may_ask = may_ask;
    hooks.may_ask_address = may_ask_address;
    hooks.attempted = after_attempt;
    hooks.context = &state;
    const Round round = measure_round(state.servers, hooks, &state.stopping);
#if defined(_WIN32)
    give_up_handed_over_lookup();
#endif
    const bool reported = round.agreement.reported && !round.stopped;
    if (reported) {
        report_reference_time({round.reported_utc, round.local_utc_at_request});
        const Attempt& first = round.measured[0].attempt;
        state.anchored = true;
        state.anchor_offset = round.agreement.offset;
        state.anchor_local_nanoseconds = first.local_nanoseconds_at_request;
        state.anchor_steady_nanoseconds = first.steady_nanoseconds_at_request;
    }
    const std::int64_t now = local_utc_seconds();
    if (reported) {
        state.failure_backoff = first_failure_backoff_seconds;
        state.refresh_due = now + refresh_interval_seconds;
    } else {
        state.refresh_due = now + state.failure_backoff;
        state.failure_backoff = doubled_up_to_the_hour(state.failure_backoff);
    }
    before_letting_go();
    let_go(now);
}

// The claim could not become a thread: try again after the back-off.
void give_up_claim(std::int64_t now) noexcept {
    TimeSourceState& state = time_source_state;
    state.refresh_due = now + state.failure_backoff;
    let_go(now);
}

#if defined(_WIN32)

// The setting's value, read into static storage (the DLL has no heap of its
// own). A Windows environment variable holds at most 32767 characters, so
// every value fits whole.
constinit char setting_value[32768] = {};

const char* read_setting() noexcept {
    // An empty value also reads as length 0: only the error code tells them apart.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableA(setting_name, setting_value, sizeof setting_value);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return nullptr;
    if (length >= sizeof setting_value) return "";  // cannot be: the system's own limit is lower
    return setting_value;
}

// Each refresh runs as the work item of a thread pool of its own, of one
// worker, which the refresh closes as it ends, so that its worker ends with
// it: no thread that ran the DLL's work is left between refreshes, nor after
// the DLL has gone. (The process's own pool keeps idle workers after the DLL
// has gone, Wine its last one for good, and they are torn down only at the
// process's exit, which under Wine may crash in a thread's teardown.) An
// unload during a refresh (stop_before_unload) stops it and waits for it, or
// cancels it if it has not started, and closes the pool itself. A thread of
// the DLL's own could only be waited for by a DllMain that holds the
// loader's lock its end needs, so it had to hold a reference to the DLL
// instead, and a new load in its last seconds got the old state.
//
// `refresh_work` is the refresh's claim on its pool and work item: whoever
// takes it from there (the refresh as it ends, or the unload) closes both.
// The pool, the event and the module reference that each refresh holds where
// lookups cannot be given up (Windows 7) belong to the claim's holder;
// DllMain reads them at unload, when no call is in progress.
constinit std::atomic<PTP_WORK> refresh_work{nullptr};
constinit PTP_POOL refresh_pool = nullptr;
constinit HANDLE refresh_returned = nullptr;  // set by the pool once a refresh's callback has returned
constinit bool refresh_sets_event = false;     // the last refresh started sets it (it holds no reference)
constinit bool lookups_asynchronous = false;
constinit HMODULE refresh_holds = nullptr;

void let_the_pool_go() noexcept {
    const PTP_WORK work = refresh_work.exchange(nullptr, std::memory_order_acq_rel);
    if (work == nullptr) return;  // the unload has taken them
    // Neither waits for this callback: the work item goes once it has
    // returned, and then the pool, whose worker then ends.
    const PTP_POOL pool = refresh_pool;
    CloseThreadpoolWork(work);
    CloseThreadpool(pool);
}

void CALLBACK run_refresh(PTP_CALLBACK_INSTANCE instance, void* /*context*/, PTP_WORK /*work*/) {
    // Read while the claim is this refresh's: the next claim's holder may set them again.
    const HMODULE held = refresh_holds;
    // An unload after this refresh has closed its pool waits for the event,
    // where it may wait (not on this thread, as the last reference of a
    // refresh that holds the DLL makes it).
    if (held == nullptr) SetEventWhenCallbackReturns(instance, refresh_returned);
    CallbackMayRunLong(instance);
    run_reference_request();
    // The pool lets go of the reference once this has returned, so that the
    // code it runs stays mapped until it has run.
    if (held != nullptr) FreeLibraryWhenCallbackReturns(instance, held);
}

bool start_thread() noexcept {
    const PoolPreparation prepared = prepare_refreshes_on_this_thread(time_source_state.servers);
    if (!prepared.ready) return false;
    lookups_asynchronous = prepared.asynchronous;
    if (refresh_returned == nullptr) refresh_returned = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    if (refresh_returned == nullptr) return false;
    PTP_POOL pool = CreateThreadpool(nullptr);
    if (pool == nullptr) return false;
    // One refresh at a time: one worker is all it needs.
    SetThreadpoolThreadMaximum(pool, 1);
    TP_CALLBACK_ENVIRON environment;
    InitializeThreadpoolEnvironment(&environment);
    SetThreadpoolCallbackPool(&environment, pool);
    PTP_WORK work = CreateThreadpoolWork(run_refresh, nullptr, &environment);
    DestroyThreadpoolEnvironment(&environment);
    refresh_holds = nullptr;
    if (work == nullptr ||
        (!lookups_asynchronous &&
         GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&run_refresh)),
                            &refresh_holds) == 0)) {
        if (work != nullptr) CloseThreadpoolWork(work);
        CloseThreadpool(pool);
        return false;
    }
    // The previous refresh has let go of the claim and is at most returning:
    // its event is set before it is made ready for this one.
    if (refresh_sets_event) WaitForSingleObject(refresh_returned, INFINITE);
    ResetEvent(refresh_returned);
    refresh_sets_event = refresh_holds == nullptr;
    refresh_pool = pool;
    refresh_work.store(work, std::memory_order_release);
    SubmitThreadpoolWork(work);
    return true;
}

#else

const char* read_setting() noexcept { return std::getenv(setting_name); }

// A child forked while a request is in flight has no thread to finish it:
// it starts as if no request had been made, and asks on its own schedule.
void forget_the_parents_request() {
    after_fork_in_child();
    TimeSourceState& state = time_source_state;
    state.thread_to_join = false;
    state.handed_over.store(false, std::memory_order_relaxed);
    state.stopping.store(false, std::memory_order_relaxed);
    if (state.in_flight.load(std::memory_order_relaxed)) {
        state.refresh_due = 0;
        published_refresh_due.store(0, std::memory_order_relaxed);
        state.in_flight.store(false, std::memory_order_relaxed);
        detail::next_due.store(0, std::memory_order_release);
    }
}

void* run_on_own_thread(void*) {
    run_reference_request();
    return nullptr;
}

// The handle the fork handler is registered under: any address of this
// library's own. Belongs to the claim's holder, like the rest of the state.
constinit char fork_handler_handle = 0;
constinit bool fork_handler_registered = false;

bool start_thread() noexcept {
    TimeSourceState& state = time_source_state;
    if (!fork_handler_registered)
        fork_handler_registered =
            __register_atfork(nullptr, nullptr, forget_the_parents_request, &fork_handler_handle) == 0;
    if (state.thread_to_join) {
        // The previous request has ended (it let go of the claim); its thread
        // is at most returning.
        pthread_join(state.thread, nullptr);
        state.thread_to_join = false;
    }
    // The thread takes none of the host's signals.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread{};
    const bool started = pthread_create(&thread, nullptr, run_on_own_thread, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    state.thread = thread;
    state.thread_to_join = started;
    state.handed_over.store(started, std::memory_order_release);
    return started;
}

// Unloading, and process exit: wake the thread and wait for it to end, so
// that no code of the library runs after it is unmapped. The thread sees the
// stop within 10 ms wherever it is (a name lookup, a wait for a reply), so
// this returns within about that. Then the fork handler goes, before its code
// does. Not a constructor: nothing runs at load.
[[gnu::destructor]] void wait_for_the_time_source() {
    TimeSourceState& state = time_source_state;
    state.stopping.store(true, std::memory_order_release);
    if (state.thread_to_join) pthread_join(state.thread, nullptr);
    state.thread_to_join = false;
    if (fork_handler_registered) __cxa_finalize(&fork_handler_handle);
    fork_handler_registered = false;
}

#endif

}  // namespace

const char* configured_time_servers_text() noexcept {
    const char* value = read_setting();
    return value != nullptr ? value : sntp::default_servers;
}

sntp::ServerList configured_time_servers() noexcept {
    return sntp::parse_server_list(configured_time_servers_text());
}

void start_reference_request(std::int64_t now) noexcept {
    TimeSourceState& state = time_source_state;
    if (state.in_flight.exchange(true, std::memory_order_acq_rel)) return;
    // Claimed. Another caller may have done what was due in between.
    if (now < detail::next_due.load(std::memory_order_acquire) &&
        now >= detail::checked_from.load(std::memory_order_relaxed)) {
        state.in_flight.store(false, std::memory_order_release);
        return;
    }
    detail::next_due.store(never, std::memory_order_relaxed);
    detail::checked_from.store(std::numeric_limits<std::int64_t>::min(), std::memory_order_relaxed);
    published_refresh_due.store(never, std::memory_order_relaxed);
    if (!state.configured) {
        state.servers = configured_time_servers();
        state.configured = true;
    }
    if (state.servers.off) {
        state.in_flight.store(false, std::memory_order_release);  // next_due stays `never`
        return;
    }
    follow_the_local_clock();
    const std::int64_t current = local_utc_seconds();
    if (current < state.refresh_due) {
        let_go(current);
        return;
    }
    if (!start_thread()) give_up_claim(current);
}

bool reference_request_in_flight() noexcept { return time_source_state.in_flight.load(std::memory_order_acquire); }

std::int64_t next_reference_due() noexcept {
    if (time_source_state.in_flight.load(std::memory_order_acquire)) return never;
    return published_refresh_due.load(std::memory_order_relaxed);
}

namespace {

// Takes the claim that a request holds, once the request in flight (if any)
// has ended, so that the state is the caller's alone while it changes it.
void claim_when_free() noexcept {
    while (time_source_state.in_flight.exchange(true, std::memory_order_acq_rel)) {
#if defined(_WIN32)
        Sleep(1);
#else
        sched_yield();
#endif
    }
#if !defined(_WIN32)
    if (time_source_state.thread_to_join) {
        pthread_join(time_source_state.thread, nullptr);
        time_source_state.thread_to_join = false;
    }
#endif
}

void release_and_make_due() noexcept {
    time_source_state.refresh_due = 0;
    let_go(local_utc_seconds());
}

}  // namespace

void use_time_servers(const char* servers) noexcept {
    claim_when_free();
    TimeSourceState& state = time_source_state;
    state.servers = sntp::parse_server_list(servers);
    state.configured = true;
    state.not_before.fill(0);
    state.rate_backoff.fill(0);
    state.refused_count = 0;
    state.failure_backoff = first_failure_backoff_seconds;
    state.anchored = false;
    release_and_make_due();
}

void make_reference_due() noexcept {
    claim_when_free();
    release_and_make_due();
}

#if defined(_WIN32)
void stop_before_unload() noexcept {
    time_source_state.stopping.store(true, std::memory_order_release);
    const PTP_WORK work = refresh_work.exchange(nullptr, std::memory_order_acq_rel);
    // A refresh that holds the DLL has ended before this runs (the last
    // reference may be its own, let go of on the pool's thread after it), and
    // may not be waited for from there. Otherwise the one in progress sees the
    // stop within 10 ms; it takes no lock the loader holds, and one not yet
    // started never starts.
    if (work != nullptr) {
        // Not yet started, or under way: this unload closes its pool.
        if (lookups_asynchronous) WaitForThreadpoolWorkCallbacks(work, TRUE);
        CloseThreadpoolWork(work);
        // Its worker, idle, ends as soon as the loader's lock, which its end
        // takes and this unload holds, is let go of.
        CloseThreadpool(refresh_pool);
    } else if (refresh_sets_event) {
        // The last refresh has closed its pool, and has returned or is
        // returning: the pool says when it has.
        WaitForSingleObject(refresh_returned, INFINITE);
    }
    if (refresh_returned != nullptr) CloseHandle(refresh_returned);
    refresh_returned = nullptr;
    refresh_sets_event = false;
}
#endif

}  // namespace orvanta::time_source
