// The engine's one pool of threads, and how a pass over rows is shared among
// them. Nothing here knows Python or the command: a pass hands its rows and
// its work, and a stop hook that its caller's way of being interrupted
// answers (Python's signal check, a flag that a signal handler sets).
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif
#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace orvanta::engine {

// A piece of a pass: rows [begin, end), on worker `worker` (0 the caller).
using Work = std::function<void(std::ptrdiff_t, std::ptrdiff_t, int)>;

// Asked between pieces on the calling thread: true stops the pass.
struct StopHook {
    bool (*stop)(void*) = nullptr;
    void* context = nullptr;
};

// How often the calling thread asks its stop hook.
inline constexpr auto stop_interval = std::chrono::milliseconds(20);

// The calling thread's asking of a pass's stop hook: at most every
// stop_interval, and never on another thread (a hook such as Python's
// signal check belongs to the thread that started the pass).
class StopAsker {
  public:
    StopAsker(StopHook hook, int worker) noexcept : hook_(hook), asks_(worker == 0 && hook.stop != nullptr) {}

    // Whether the hook, if it is due, says stop.
    [[nodiscard]] bool says_stop() {
        if (!asks_) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - checked_ < stop_interval) return false;
        checked_ = now;
        return hook_.stop(hook_.context);
    }

  private:
    StopHook hook_;
    bool asks_;
    std::chrono::steady_clock::time_point checked_ = std::chrono::steady_clock::now();
};

// The passes share one pool, started on the first pass that wants more than
// the calling thread and kept for the module's life, so that a pass pays for
// no thread creation: its helpers are woken, take pieces of the rows, and go
// back to waiting. A pool thread that has just finished a piece spins a
// little before it sleeps, so that passes called back to back find it awake.
//
// Every thread of the pool is a helper of one pass at a time. A pass that
// finds the pool busy with another (a second Python thread calling at the
// same moment) runs on its own calling thread alone rather than waiting: the
// other pass already has the cores.
//
// After fork() the child has none of the parent's threads: it drops the
// parent's pool (left allocated, never touched again) and starts its own on
// its first pass that wants one.

// The CPUs this process may run on: its affinity mask, which a container or
// taskset may have narrowed below the machine's count.
inline int usable_cpus() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

class Pool {
  public:
    // This process's pool, made on first use (and again in a forked child).
    static Pool& instance() {
        Pool* pool = current.load(std::memory_order_acquire);
        if (pool != nullptr) return *pool;
        std::lock_guard<std::mutex> lock(making());
        pool = current.load(std::memory_order_relaxed);
        if (pool == nullptr) {
#if defined(__linux__)
            static const bool registered = [] { return pthread_atfork(nullptr, nullptr, &forget_in_child) == 0; }();
            (void)registered;
#endif
            pool = new Pool();  // never deleted: a thread may still be waiting on it at exit
            current.store(pool, std::memory_order_release);
        }
        return *pool;
    }

    // The calling thread and the pool's threads together.
    [[nodiscard]] int capacity() const noexcept { return capacity_; }
    [[nodiscard]] int started() const noexcept { return started_.load(std::memory_order_relaxed); }

    // Calls body(worker) on the calling thread as worker 0 and on up to
    // `helpers` pool threads as workers 1, 2, ...; returns when every one of
    // those calls has returned. Helpers that wake too late for the pass find
    // it closed and do not call the body at all.
    void run(int helpers, void (*body)(void*, int), void* context) {
        std::unique_lock<std::mutex> busy(busy_, std::defer_lock);
        if (helpers > 0 && busy.try_lock()) helpers = std::min(helpers, start_threads());
        if (!busy.owns_lock() || helpers <= 0) {
            body(context, 0);
            return;
        }
        body_ = body;
        context_ = context;
        finished_.store(0, std::memory_order_relaxed);
        const std::uint32_t generation = generation_.load(std::memory_order_relaxed) + 1;
        ticket_.store(ticket(generation, static_cast<std::uint32_t>(helpers), 0), std::memory_order_relaxed);
        generation_.store(generation, std::memory_order_release);
        if (helpers >= started() / 2) {
            generation_.notify_all();
        } else {
            for (int k = 0; k < helpers; ++k) generation_.notify_one();
        }
        // The caller's own part can throw only after it has stopped the
        // others (see split); whatever happens, no helper may still be in the
        // body when this returns.
        struct Close {
            Pool& pool;
            std::uint32_t generation;
            ~Close() { pool.close(generation); }
        } close{*this, generation};
        body(context, 0);
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

  private:
    Pool() : capacity_(usable_cpus()) {}

    static std::mutex& making() {
        static std::mutex* mutex = new std::mutex();
        return *mutex;
    }
    static void forget_in_child() {
        // The parent's threads are not here; its mutexes may be held by them.
        current.store(nullptr, std::memory_order_relaxed);
        new (&making()) std::mutex();
    }

    // (generation, helpers wanted, helpers joined) in one word, so that a
    // helper joins only the pass it was woken for and only while it is open.
    static constexpr std::uint64_t ticket(std::uint32_t generation, std::uint32_t wanted, std::uint32_t joined) {
        return (std::uint64_t{generation} << 32) | (std::uint64_t{wanted} << 16) | joined;
    }

    // Starts the pool's threads on first use; how many there are.
    int start_threads() {
        int have = started();
        if (have == 0 && capacity_ > 1) {
            for (int k = 1; k < capacity_; ++k) {
                try {
                    std::thread([this] { serve(); }).detach();
                } catch (const std::system_error&) {
                    break;  // no more threads to be had: those started serve
                }
                ++have;
            }
            started_.store(have, std::memory_order_relaxed);
        }
        return have;
    }

    // No more helpers may join; waits for those that did.
    void close(std::uint32_t generation) noexcept {
        std::uint64_t seen = ticket_.load(std::memory_order_relaxed);
        std::uint32_t joined = 0;
        for (;;) {
            joined = static_cast<std::uint32_t>(seen & 0xFFFFU);
            if (ticket_.compare_exchange_weak(seen, ticket(generation, joined, joined), std::memory_order_acq_rel))
                break;
        }
        for (int spin = 0;; ++spin) {
            const std::uint32_t done = finished_.load(std::memory_order_acquire);
            if (done == joined) return;
            if (spin < spin_rounds) {
                pause();
            } else {
                finished_.wait(done, std::memory_order_acquire);
            }
        }
    }

    void serve() {
        std::uint32_t seen = generation_.load(std::memory_order_acquire);
        for (;;) {
            std::uint32_t now = generation_.load(std::memory_order_acquire);
            for (int spin = 0; now == seen && spin < spin_rounds; ++spin) {
                pause();
                now = generation_.load(std::memory_order_acquire);
            }
            if (now == seen) {
                generation_.wait(seen, std::memory_order_acquire);
                continue;
            }
            seen = now;
            std::uint64_t state = ticket_.load(std::memory_order_acquire);
            int worker = 0;
            while (static_cast<std::uint32_t>(state >> 32) == now && (state & 0xFFFFU) < ((state >> 16) & 0xFFFFU)) {
                if (ticket_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) {
                    worker = static_cast<int>(state & 0xFFFFU) + 1;
                    break;
                }
            }
            if (worker == 0) continue;  // the pass has all it wanted, or has ended
            body_(context_, worker);
            finished_.fetch_add(1, std::memory_order_release);
            finished_.notify_one();
        }
    }

    static void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#else
        std::this_thread::yield();
#endif
    }

    // Some tens of microseconds of waiting before a thread sleeps.
    static constexpr int spin_rounds = 4000;

    inline static std::atomic<Pool*> current{nullptr};

    // Each word that threads write while others read it has a cache line
    // of its own; what a pass only reads shares the line of its generation.
    alignas(64) std::atomic<std::uint32_t> generation_{0};
    const int capacity_;
    void (*body_)(void*, int) = nullptr;
    void* context_ = nullptr;
    std::mutex busy_;
    alignas(64) std::atomic<std::uint32_t> finished_{0};
    std::atomic<int> started_{0};
    alignas(64) std::atomic<std::uint64_t> ticket_{0};
};

// How a caller reaches a pool: this binary's own (this_binary_pool), or one
// that another binary of the process lends (a Python module whose package's
// other module owns the pool), so that one process has one pool whichever
// binary runs a pass.
struct PoolHandle {
    // The calling thread and the pool's threads together.
    int (*capacity)();
    // As Pool::run: body(context, worker) on the calling thread as worker 0
    // and on up to `helpers` pool threads; returns when every call has
    // returned. The body must not throw on a pool thread.
    void (*run)(int helpers, void (*body)(void*, int), void* context);
};

inline PoolHandle this_binary_pool() noexcept {
    return {[] { return Pool::instance().capacity(); },
            [](int helpers, void (*body)(void*, int), void* context) { Pool::instance().run(helpers, body, context); }};
}

// ---- How a pass is split ------------------------------------------------------------
// A pass's work is its rows times their weight (the parameter sets a sweep
// evaluates for each row). A thread is worth waking for at least
// `work_per_thread` of it: below that, the wake-up and the sharing of the
// pieces cost more than the thread saves, and more threads would be slower
// than fewer. A call small enough for one thread runs on the calling thread
// with no hand-off at all.
inline constexpr std::ptrdiff_t work_per_thread = 1 << 14;
inline constexpr std::ptrdiff_t line = 64;  // rows; no two threads write to one cache line of a one-byte output

// The threads a pass of `rows` rows of `weight` uses: those asked for
// (0: as many as are useful), never more than are useful or than the CPUs
// the process may use.
inline int threads_for(std::ptrdiff_t rows, std::ptrdiff_t weight, int asked) {
    const std::ptrdiff_t work = rows * std::max<std::ptrdiff_t>(1, weight);
    const std::ptrdiff_t useful = std::max<std::ptrdiff_t>(1, (work + work_per_thread / 2) / work_per_thread);
    std::ptrdiff_t threads = std::min<std::ptrdiff_t>(useful, Pool::instance().capacity());
    if (asked > 0) threads = std::min<std::ptrdiff_t>(threads, asked);
    return static_cast<int>(threads);
}


// A number of the calling thread's own, the same at every call: the order
// in which threads first ran a pass.
inline std::ptrdiff_t thread_place() noexcept {
    static std::atomic<std::ptrdiff_t> places{0};
    thread_local const std::ptrdiff_t place = places.fetch_add(1, std::memory_order_relaxed);
    return place;
}

// Shares [0, rows) among `threads` threads, the caller's among them. The
// pieces are laid out in one run of consecutive pieces a thread; each thread
// takes the next piece of its own run, then of the runs after it, until none
// is left, so that a thread that runs slower (a busy core of a shared
// machine) takes fewer pieces rather than holding up the rest, and a thread
// gets the same rows at each call over the same arrays (those its cache may
// hold). Pieces are some eight to a thread, of at least 16,384 rows' work
// (rows times `weight`) and at most a few milliseconds' work, in multiples
// of 64 rows. Between its
// pieces, at most every 20 ms, the calling thread asks `hook` whether to
// stop (Python's Ctrl-C check, the command's signal flag): once it says so
// the other threads take no more pieces, and once they have finished theirs
// split returns false. `work(begin, end, worker)` may be called many times
// for one worker, never for two pieces at once.
inline bool split(std::ptrdiff_t rows, std::ptrdiff_t weight, int threads, const Work& work, StopHook hook = {}) {
    constexpr std::ptrdiff_t least_work = 16384;
    constexpr std::ptrdiff_t pieces_per_thread = 8;
    const std::ptrdiff_t weighed = std::max<std::ptrdiff_t>(1, weight);
    const std::ptrdiff_t least_piece = std::max(line, least_work / weighed);
    const std::ptrdiff_t most_piece = std::max(least_piece, (std::ptrdiff_t{1} << 18) / weighed);
    const std::ptrdiff_t wanted = std::max(1, threads);
    const std::ptrdiff_t share = (rows + wanted * pieces_per_thread - 1) / (wanted * pieces_per_thread);
    const std::ptrdiff_t piece = (std::clamp(share, least_piece, most_piece) + line - 1) / line * line;
    const std::ptrdiff_t pieces = std::max<std::ptrdiff_t>(1, (rows + piece - 1) / piece);
    if (pieces == 1) {
        work(0, rows, 0);
        return true;
    }
    // The pieces in one run of consecutive pieces a thread: each thread
    // starts on the run of its own place in the process (thread_place), so
    // that calls over the same arrays give a thread the same rows, which its
    // own cache may still hold; a thread done with its run takes pieces of
    // the next runs'.
    struct alignas(64) Run {
        std::atomic<std::ptrdiff_t> next{0};
        std::ptrdiff_t end = 0;
    };
    constexpr std::ptrdiff_t most_runs = 64;
    // Its padding is the point: the runs' counters and the stop flag each
    // on a cache line of their own, so that threads taking pieces do not
    // share one.
    struct State {  // NOLINT(clang-analyzer-optin.performance.Padding)
        std::array<Run, most_runs> runs;
        std::ptrdiff_t run_count;
        const Work& work;
        std::ptrdiff_t rows, piece;
        StopHook hook;
        alignas(64) std::atomic<bool> stop{false};
        bool stopped = false;
    } state{{}, std::min({wanted, pieces, most_runs}), work, rows, piece, hook};
    for (std::ptrdiff_t run = 0; run < state.run_count; ++run) {
        state.runs[static_cast<std::size_t>(run)].next.store(run * pieces / state.run_count, std::memory_order_relaxed);
        state.runs[static_cast<std::size_t>(run)].end = (run + 1) * pieces / state.run_count;
    }
    const auto take_pieces = [](void* context, int worker) {
        State& s = *static_cast<State*>(context);
        StopAsker asker(s.hook, worker);
        const std::ptrdiff_t home = thread_place() % s.run_count;
        for (std::ptrdiff_t step = 0; step < s.run_count; ++step) {
            Run& run = s.runs[static_cast<std::size_t>((home + step) % s.run_count)];
            for (std::ptrdiff_t k = run.next.fetch_add(1, std::memory_order_relaxed); k < run.end;
                 k = run.next.fetch_add(1, std::memory_order_relaxed)) {
                s.work(k * s.piece, std::min(s.rows, (k + 1) * s.piece), worker);
                if (s.stop.load(std::memory_order_relaxed)) return;
                if (asker.says_stop()) {
                    s.stopped = true;
                    s.stop.store(true, std::memory_order_relaxed);
                    return;
                }
            }
        }
    };
    Pool::instance().run(static_cast<int>(std::min(wanted, pieces)) - 1, take_pieces, &state);
    return !state.stopped;
}

}  // namespace orvanta::engine
