// Benchmarks of every export, called through liborvanta.so's symbols as a
// host would (dlopen/dlsym), side by side with the anchors they are judged
// against: the same tests inlined at the call site, the calendar rules built
// on gmtime_r, bare atomics and the platform's clocks.
//
//   orvanta_bench [Google Benchmark flags]   times every case
//   orvanta_bench --count-instructions       runs each case a fixed number of
//       times between callgrind client requests; under
//       `valgrind --tool=callgrind` each case's dump holds its instructions
//
// bench/report.py runs both and prints the table against the goals.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <valgrind/callgrind.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// ---- The library, as a host loads it ---------------------------------------

using EntryRule = std::int32_t(double, double, std::int32_t, double, double, double, double, double, double, double,
                               std::int32_t, double, double, double, std::int32_t, std::int32_t, double);
using ExitRule = std::int32_t(double, double, double, double, double, std::int32_t, double);
using CalendarRule = std::int32_t(std::uint32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, double, double,
                                  double);
using HoursRule = std::int32_t(std::uint32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                               std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                               std::int32_t);
using OffsetFunction = std::int32_t(std::uint32_t, std::int32_t, double*);
using CounterRead = std::int32_t();
using CounterStep = void();

// Function pointers with the exports' C signatures. The order of the fields is a contract with
// load_library, which fills them by position. open_buy and open_sell share a type, as do close_buy
// and close_sell, and increment and decrement, so swapping such a pair there would still compile.
struct Library {
    EntryRule* open_buy;
    EntryRule* open_sell;
    ExitRule* close_buy;
    ExitRule* close_sell;
    CalendarRule* can_trade;
    HoursRule* can_open;
    OffsetFunction* get_gmt_offset;
    CounterRead* quantity;
    CounterStep* increment;
    CounterStep* decrement;
};

// The cast in here is the only link between a name and its signature: dlsym knows nothing of
// types, so a Function that differs from the export's real signature would compile, load and then
// pass arguments wrongly.
template <typename Function>
Function* symbol(void* handle, const char* name) {
    void* address = dlsym(handle, name);
    // A missing export ends the program with status 2 instead of leaving a null pointer that would
    // crash in the middle of a run.
    if (address == nullptr) {
        std::fprintf(stderr, "%s not found in %s\n", name, ORVANTA_LIBRARY_PATH);
        std::exit(2);
    }
    // Turning an object pointer into a function pointer is only conditionally supported by C++,
    // but POSIX requires it to work for what dlsym returns.
    return reinterpret_cast<Function*>(address);
}

// Looked up once, before any case runs, as a host keeps its function pointers.
Library library;

// Has to run before any case, since each case copies `library` when it starts. The handle is never
// closed, so the pointers stay valid until the process ends.
void load_library() {
    // RTLD_NOW resolves the library's own undefined functions here, so a missing dependency fails
    // at load and no case pays for that binding. RTLD_LOCAL keeps its symbols out of the global
    // scope; they are reached only through the handle.
    void* handle = dlopen(ORVANTA_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", ORVANTA_LIBRARY_PATH, dlerror());
        std::exit(2);
    }
    library = Library{symbol<EntryRule>(handle, "open_buy"),          symbol<EntryRule>(handle, "open_sell"),
                      symbol<ExitRule>(handle, "close_buy"),          symbol<ExitRule>(handle, "close_sell"),
                      symbol<CalendarRule>(handle, "can_trade"),      symbol<HoursRule>(handle, "can_open"),
                      symbol<OffsetFunction>(handle, "GetGmtOffset"), symbol<CounterRead>(handle, "quantity"),
                      symbol<CounterStep>(handle, "increment"),       symbol<CounterStep>(handle, "decrement")};
}

// ---- Inputs ------------------------------------------------------------------
// Small rings of argument sets, read one after another, so that no call sees
// constants the compiler could fold. Every set in a ring takes the same path.

constexpr std::size_t ring = 8;  // a power of two

// The fields stand in the order of EntryRule's parameters, and buy_passing and sell_passing fill
// them by position. A field moved here must be moved in both of them too.
struct EntryInput {
    double price, point;
    std::int32_t allowed;
    double reference_price, change1_end, change1_start, change1_points, change2_end, change2_start, change2_points;
    std::int32_t distance_points;
    double signal_limit, signal, signal_level;
    std::int32_t use_anchor, anchor_points;
    double anchor_price;
};

// In the order of ExitRule's parameters, where `point` comes last, unlike EntryInput, where it is
// second.
struct ExitInput {
    double price, signal_limit, signal, signal_level, reference_price;
    std::int32_t distance_points;
    double point;
};

// Passes every test of open_buy_inline, so none is skipped. For i = 0: 3 * 0.5 = 1.5 < 103 - 101 =
// 2; 5 * 0.5 = 2.5 < 50 - 47 = 3; 104 > 103; -150 < -100 and -150 < 0; -7 * 0.5 = -3.5 > 100 - 104
// = -4; -20 * 0.5 = -10 > 100 - 111 = -11. The shift cancels out of each difference and is exact
// in binary, so the other sets pass by the same margins.
EntryInput buy_passing(int i) {
    const double shift = i * 0.25;
    return {100 + shift, 0.5, 1, 104 + shift, 103 + shift, 101 + shift, 3,  50,         47,
            5,           7,   0, -150,        100,         1,           20, 111 + shift};
}
// The mirror of buy_passing, passing every test of open_sell_inline. For i = 0: 101 - 103 = -2 <
// -1.5; -2.5 > 47 - 50 = -3; 96 < 101; 150 > 100 and 150 > 0; 3.5 < 100 - 96 = 4; 10 < 100 - 89 =
// 11.
EntryInput sell_passing(int i) {
    const double shift = i * 0.25;
    return {100 + shift, 0.5, 1, 96 + shift, 101 + shift, 103 + shift, 3, 47, 50, 5, 7, 0, 150, 100, 1, 20, 89 + shift};
}

// One array for each kind of call, all of `ring` elements, so that the index a case computes is
// valid in each of them.
struct Inputs {
    EntryInput buy[ring], sell[ring], buy_failing_first[ring];
    ExitInput close_long[ring], close_short[ring];
    std::uint32_t times[ring];
    Inputs() {
        for (int i = 0; i < static_cast<int>(ring); ++i) {
            buy[i] = buy_passing(i);
            sell[i] = sell_passing(i);
            buy_failing_first[i] = buy_passing(i);
            // 40 * 0.5 = 20 is not below the change of 2, so the inlined chain would stop at its
            // first comparison. The other fields keep their passing values.
            buy_failing_first[i].change1_points = 40;  // the first test fails
            // Passes close_buy_inline: 120 > 100, 120 > 0, and the gain 105 - 100 = 5 exceeds 8 *
            // 0.5 = 4.
            close_long[i] = {105 + i * 0.25, 0, 120, 100, 100 + i * 0.25, 8, 0.5};
            // Passes close_sell_inline: -120 < -100, -120 < 0, and -8 * 0.5 = -4 is above 95 - 100
            // = -5.
            close_short[i] = {95 + i * 0.25, 0, -120, 100, 100 + i * 0.25, 8, 0.5};
            // Tuesdays to Fridays in the middle of 2012 months, 10:00 to 10:07.
            times[i] =
                1349085600U + 86400U * (8 + static_cast<std::uint32_t>(i % 4)) + 60U * static_cast<std::uint32_t>(i);
        }
    }
};

// Filled by its constructor before main runs; the cases only read it, so threads can share it
// without locking.
Inputs inputs;

// ---- The anchors ------------------------------------------------------------------

// The tests of each rule written out at the call site: the physical limit.
inline std::int32_t open_buy_inline(const EntryInput& a) {
    // The && chain stops at the first failing test, so its cost depends on the input. The
    // comparisons are strict and each is false for a NaN operand, so a NaN in a tested value gives
    // 0. The anchor test is skipped when use_anchor is 0 or the anchor price is exactly 0.
    return a.change1_points * a.point < a.change1_end - a.change1_start &&
           a.change2_points * a.point < a.change2_end - a.change2_start && a.reference_price > a.change1_end &&
           a.signal < -a.signal_level &&
           a.signal<a.signal_limit&& static_cast<double>(-a.distance_points) * a.point> a.price - a.reference_price &&
           (a.use_anchor == 0 || a.anchor_price == 0.0 ||
            static_cast<double>(-a.anchor_points) * a.point > a.price - a.anchor_price) &&
           a.allowed != 0;
}
inline std::int32_t open_sell_inline(const EntryInput& a) {
    // The buy tests with the signs turned round. The second comparison is written with its sides
    // swapped but asks the same as the first: did the value fall by more than the given number of
    // points?
    return a.change1_end - a.change1_start < -a.change1_points * a.point &&
           -a.change2_points * a.point > a.change2_end - a.change2_start && a.reference_price < a.change1_end &&
           a.signal > a.signal_level && a.signal > a.signal_limit &&
           static_cast<double>(a.distance_points) * a.point < a.price - a.reference_price &&
           (a.use_anchor == 0 || a.anchor_price == 0.0 ||
            static_cast<double>(a.anchor_points) * a.point < a.price - a.anchor_price) &&
           a.allowed != 0;
}
inline std::int32_t close_buy_inline(const ExitInput& a) {
    // Strict as well: with 8 points of 0.5, a gain of exactly 4 does not close.
    return a.signal > a.signal_level && a.signal > a.signal_limit &&
           a.price - a.reference_price > static_cast<double>(a.distance_points) * a.point;
}
inline std::int32_t close_sell_inline(const ExitInput& a) {
    return a.signal < -a.signal_level &&
           a.signal<a.signal_limit&& static_cast<double>(-a.distance_points) * a.point> a.price - a.reference_price;
}

// The same calendar rules on the C library's breakdown, with the exports'
// argument lists, called through function pointers as the exports are.
std::int32_t can_trade_on_gmtime_r(std::uint32_t server_time, std::int32_t use_weekday_filter,
                                   std::int32_t blocked_weekday1, std::int32_t blocked_weekday2,
                                   std::int32_t use_month_start_filter, double, double, double) {
    // The seconds are unsigned, so widening them to a 64-bit time_t keeps values above 2^31
    // positive instead of turning them into dates before 1970.
    const std::time_t t = static_cast<std::time_t>(server_time);
    std::tm fields{};
    gmtime_r(&t, &fields);
    // tm_mon counts from 0 and is moved to 1 to 12; tm_wday is used as it is, with 0 for Sunday.
    const int month = fields.tm_mon + 1, day = fields.tm_mday, weekday = fields.tm_wday;
    // Together with the next test this closes 15 December to 15 January, both days included; 14
    // December and 16 January are open.
    if (month == 12 && day >= 15) return 0;
    if (month == 1 && day <= 15) return 0;
    // A blocked weekday outside 0 to 6 matches no day, so it blocks nothing. The benchmark passes
    // 6 and 0, Saturday and Sunday, which none of its times falls on.
    if (use_weekday_filter != 0 && (weekday == blocked_weekday1 || weekday == blocked_weekday2)) return 0;
    // Covers days 1 to 6 of a month, and among them only Mondays, Thursdays and Fridays.
    if (use_month_start_filter != 0 && day < 7 && (weekday == 1 || weekday == 4 || weekday == 5)) return 0;
    return 1;
}

bool window_on_gmtime_r(std::int32_t start, std::int32_t end, int hour, int minute) {
    // An end of 0 stands for midnight at the close of the day: start 20 and end 0 is open from
    // 20:00 to 23:54.
    if (end == 0) end = 24;
    if (start < end && hour < start) return false;
    if (hour >= end) return false;
    // The last five minutes before the end are shut. With start 9 and end 12, 11:54 is inside and
    // 11:55 is not.
    return !(hour == end - 1 && minute >= 55);
}

std::int32_t can_open_on_gmtime_r(std::uint32_t server_time, std::int32_t day_after, std::int32_t day_before,
                                  std::int32_t use_hours, std::int32_t use1, std::int32_t start1, std::int32_t end1,
                                  std::int32_t use2, std::int32_t start2, std::int32_t end2, std::int32_t use3,
                                  std::int32_t start3, std::int32_t end3) {
    const std::time_t t = static_cast<std::time_t>(server_time);
    std::tm fields{};
    gmtime_r(&t, &fields);
    // Both bounds are exclusive: the day must lie strictly between day_after and day_before. The
    // benchmark's 0 and 32 let every day of a month through.
    if (fields.tm_mday >= day_before || fields.tm_mday <= day_after) return 0;
    if (use_hours == 0) return 1;
    // One open window is enough, and the later ones are then not looked at. With use_hours set and
    // all three windows off, the answer is 0.
    return (use1 != 0 && window_on_gmtime_r(start1, end1, fields.tm_hour, fields.tm_min)) ||
           (use2 != 0 && window_on_gmtime_r(start2, end2, fields.tm_hour, fields.tm_min)) ||
           (use3 != 0 && window_on_gmtime_r(start3, end3, fields.tm_hour, fields.tm_min));
}

// Reached through pointers that the compiler cannot see through, like dlsym's.
CalendarRule* volatile can_trade_gmtime_r_pointer = can_trade_on_gmtime_r;
HoursRule* volatile can_open_gmtime_r_pointer = can_open_on_gmtime_r;

// The baseline's own count, separate from the library's, shared by both bare functions and by all
// threads that run them.
std::atomic<std::int32_t> bare_count{0};
void bare_fetch_add() { bare_count.fetch_add(1); }
// Lowers the count by one but not below zero. Testing and subtracting in two separate steps would
// let two threads both see 1 and leave -1; the compare-exchange stores only if the count is still
// what was tested.
void bare_floor_decrement() {
    // A relaxed read is enough, because a stale value only makes the exchange fail, and a failed
    // exchange puts the current count into `seen` for the next round.
    std::int32_t seen = bare_count.load(std::memory_order_relaxed);
    std::int32_t next;
    do {
        // 5 becomes 4, and 0 stays 0. Even at 0 the exchange is carried out, so a call at the
        // floor still costs an atomic write.
        next = seen > 0 ? seen - 1 : 0;
    } while (!bare_count.compare_exchange_weak(seen, next));
}

// ---- Cases ------------------------------------------------------------------
// Each case makes `count` calls in a loop of its own, so that the timing and
// the instruction count see the same code.

using Case = void (*)(std::size_t count);

// `body` may use `host` and `i`. The copy of `library` spares the loop from reading the global
// again after each opaque call. The mask wraps the index without a division: with a ring of 8, n =
// 9 gives i = 1. A comma in `body` must stand inside parentheses, since braces do not stop the
// preprocessor from splitting the argument there.
#define ORVANTA_CASE(name, body)                                   \
    [[gnu::noinline]] void name(std::size_t count) {               \
        [[maybe_unused]] const Library host = library;             \
        for (std::size_t n = 0; n < count; ++n) {                  \
            [[maybe_unused]] const std::size_t i = n & (ring - 1); \
            body;                                                  \
        }                                                          \
    }

// The same, with the host's MXCSR set to round down for the whole loop: each
// call then loads the library's own environment and puts the host's back.
constexpr std::uint32_t mxcsr_rounding_down = 0x3F80;

// 0x3F80 is the default 0x1F80 with only the rounding field changed, so exceptions stay masked.
// MXCSR belongs to the thread and outlives the function: without the last ldmxcsr, every later
// case on this thread would run rounding down too. The instructions exist on x86 only.
#define ORVANTA_CASE_HOST_ROUNDING_DOWN(name, body)                         \
    [[gnu::noinline]] void name(std::size_t count) {                        \
        [[maybe_unused]] const Library host = library;                      \
        std::uint32_t saved = 0;                                            \
        asm volatile("stmxcsr %0" : "=m"(saved) : : "memory");              \
        asm volatile("ldmxcsr %0" : : "m"(mxcsr_rounding_down) : "memory"); \
        for (std::size_t n = 0; n < count; ++n) {                           \
            [[maybe_unused]] const std::size_t i = n & (ring - 1);          \
            body;                                                           \
        }                                                                   \
        asm volatile("ldmxcsr %0" : : "m"(saved) : "memory");               \
    }

// Expands to the 17 arguments in EntryRule's order. `a` is evaluated once for each of them, so it
// must have no side effects. Neighbouring doubles swapped here would compile and quietly change
// what is measured.
#define ENTRY_ARGS(a)                                                                                                 \
    a.price, a.point, a.allowed, a.reference_price, a.change1_end, a.change1_start, a.change1_points, a.change2_end,  \
        a.change2_start, a.change2_points, a.distance_points, a.signal_limit, a.signal, a.signal_level, a.use_anchor, \
        a.anchor_points, a.anchor_price
#define EXIT_ARGS(a) a.price, a.signal_limit, a.signal, a.signal_level, a.reference_price, a.distance_points, a.point

// The loop alone, subtracted from every count: what is left of a case is its
// call, with the loads of its arguments.
ORVANTA_CASE(empty_loop, benchmark::ClobberMemory())
ORVANTA_CASE(open_buy_export, benchmark::DoNotOptimize(host.open_buy(ENTRY_ARGS(inputs.buy[i]))))
ORVANTA_CASE(open_buy_inlined, benchmark::DoNotOptimize(open_buy_inline(inputs.buy[i])))
ORVANTA_CASE(open_buy_export_first_test_fails,
             benchmark::DoNotOptimize(host.open_buy(ENTRY_ARGS(inputs.buy_failing_first[i]))))
ORVANTA_CASE(open_sell_export, benchmark::DoNotOptimize(host.open_sell(ENTRY_ARGS(inputs.sell[i]))))
ORVANTA_CASE(open_sell_inlined, benchmark::DoNotOptimize(open_sell_inline(inputs.sell[i])))
ORVANTA_CASE(close_buy_export, benchmark::DoNotOptimize(host.close_buy(EXIT_ARGS(inputs.close_long[i]))))
ORVANTA_CASE(close_buy_inlined, benchmark::DoNotOptimize(close_buy_inline(inputs.close_long[i])))
ORVANTA_CASE(close_sell_export, benchmark::DoNotOptimize(host.close_sell(EXIT_ARGS(inputs.close_short[i]))))
ORVANTA_CASE(close_sell_inlined, benchmark::DoNotOptimize(close_sell_inline(inputs.close_short[i])))
ORVANTA_CASE(can_trade_export, benchmark::DoNotOptimize(host.can_trade(inputs.times[i], 1, 6, 0, 1, 1, 1, 1)))
ORVANTA_CASE(can_trade_gmtime_r, {
    CalendarRule* const rule = can_trade_gmtime_r_pointer;
    benchmark::DoNotOptimize(rule(inputs.times[i], 1, 6, 0, 1, 1, 1, 1));
})
ORVANTA_CASE(can_open_export,
             benchmark::DoNotOptimize(host.can_open(inputs.times[i], 0, 32, 1, 1, 9, 12, 0, 0, 0, 0, 0, 0)))
ORVANTA_CASE(can_open_gmtime_r, {
    HoursRule* const rule = can_open_gmtime_r_pointer;
    benchmark::DoNotOptimize(rule(inputs.times[i], 0, 32, 1, 1, 9, 12, 0, 0, 0, 0, 0, 0));
})
ORVANTA_CASE(get_gmt_offset_export, {
    double offset;
    benchmark::DoNotOptimize(host.get_gmt_offset(inputs.times[i], 0, &offset));
    benchmark::DoNotOptimize(offset);
})
ORVANTA_CASE_HOST_ROUNDING_DOWN(open_buy_export_host_rounding_down,
                                benchmark::DoNotOptimize(host.open_buy(ENTRY_ARGS(inputs.buy[i]))))
ORVANTA_CASE_HOST_ROUNDING_DOWN(close_buy_export_host_rounding_down,
                                benchmark::DoNotOptimize(host.close_buy(EXIT_ARGS(inputs.close_long[i]))))
ORVANTA_CASE_HOST_ROUNDING_DOWN(get_gmt_offset_export_host_rounding_down, {
    double offset;
    benchmark::DoNotOptimize(host.get_gmt_offset(inputs.times[i], 0, &offset));
    benchmark::DoNotOptimize(offset);
})
// use_reference 1: the time source's check that no request is due (the
// benchmarks run with ORVANTA_TIME_SERVERS=off, so none ever is) and the
// reference clock's read, on top of the local way.
ORVANTA_CASE(get_gmt_offset_export_reference_check, {
    double offset;
    benchmark::DoNotOptimize(host.get_gmt_offset(inputs.times[i], 1, &offset));
    benchmark::DoNotOptimize(offset);
})
ORVANTA_CASE(clock_time, benchmark::DoNotOptimize(std::time(nullptr)))
ORVANTA_CASE(clock_gettime_realtime, {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    benchmark::DoNotOptimize(now);
})
ORVANTA_CASE(clock_system_clock_now, benchmark::DoNotOptimize(std::chrono::system_clock::now()))
ORVANTA_CASE(increment_export, host.increment())
ORVANTA_CASE(decrement_export, host.decrement())
ORVANTA_CASE(increment_bare_fetch_add, bare_fetch_add())
ORVANTA_CASE(decrement_bare_cas_floor, bare_floor_decrement())
ORVANTA_CASE(quantity_export, benchmark::DoNotOptimize(host.quantity()))

struct NamedCase {
    // Points to a string literal made by NAMED, so it stays valid for the whole run.
    const char* name;
    Case run;
};

// Takes the name from the identifier itself, so a renamed case cannot drift from its label in the
// timings and dumps.
#define NAMED(name) \
    NamedCase { #name, name }

// Read by both modes, so a case added here is timed and counted. The decrements are absent on
// purpose of this list's use: nothing here raises the count for them, as time_contended does.
const std::vector<NamedCase>& single_thread_cases() {
    static const std::vector<NamedCase> cases = {
        NAMED(empty_loop),
        NAMED(open_buy_export),
        NAMED(open_buy_inlined),
        NAMED(open_buy_export_first_test_fails),
        NAMED(open_sell_export),
        NAMED(open_sell_inlined),
        NAMED(close_buy_export),
        NAMED(close_buy_inlined),
        NAMED(close_sell_export),
        NAMED(close_sell_inlined),
        NAMED(can_trade_export),
        NAMED(can_trade_gmtime_r),
        NAMED(can_open_export),
        NAMED(can_open_gmtime_r),
        NAMED(get_gmt_offset_export),
        NAMED(clock_time),
        NAMED(clock_gettime_realtime),
        NAMED(clock_system_clock_now),
        NAMED(quantity_export),
        NAMED(increment_export),
        NAMED(increment_bare_fetch_add),
        NAMED(open_buy_export_host_rounding_down),
        NAMED(close_buy_export_host_rounding_down),
        NAMED(get_gmt_offset_export_host_rounding_down), NAMED(get_gmt_offset_export_reference_check),
    };
    return cases;
}

// ---- Timing -------------------------------------------------------------------

constexpr std::size_t batch = 1000;

// KeepRunningBatch books 1000 iterations for each pass, so the time per iteration is that of one
// call, and the cost of entering `run` is spread over 1000 calls. 1000 is a multiple of 8, so each
// pass reads every set of the ring equally often.
void time_case(benchmark::State& state, Case run) {
    while (state.KeepRunningBatch(batch)) run(batch);
    // One item is one call, which makes the items per second a rate of calls.
    state.SetItemsProcessed(state.iterations());
}

// 8 threads x 100000 calls, as one run: the counter under contention.
constexpr std::size_t contended_calls = 100000;
constexpr int contended_threads = 8;

// Each of the 8 threads runs this function. The raising stands before the state loop, where the
// threads wait for one another, so it is finished before the first timed decrement and is not
// timed itself.
void time_contended(benchmark::State& state, Case run, bool start_high) {
    if (start_high && state.thread_index() == 0) {
        // Decrements must find something to take: raise both counts first.
        for (std::size_t k = 0; k < contended_calls * contended_threads; ++k) {
            // 8 * 100000 = 800000 steps, as many as all threads together will take away in one
            // repetition, so no decrement is measured at the floor.
            library.increment();
            bare_count.fetch_add(1);
        }
    }
    // The run is registered with one iteration, so the reported time is that of the whole block of
    // 100000 calls on each thread, not of a single call.
    for (auto _ : state) run(contended_calls);
}

void register_benchmarks() {
    for (const auto& c : single_thread_cases()) {
        const std::string name = c.name;
        auto* b = benchmark::RegisterBenchmark(name.c_str(), time_case, c.run);
        // rfind from position 0 is a starts-with test: it picks the can_trade and can_open cases,
        // exports and gmtime_r versions alike, and runs them on 1, 2, 4, 8 and 16 threads. Wall
        // time shows whether they scale.
        if (name.rfind("can_", 0) == 0) b->ThreadRange(1, 16)->UseRealTime();
    }
    const NamedCase contended[] = {NAMED(increment_export), NAMED(increment_bare_fetch_add), NAMED(decrement_export),
                                   NAMED(decrement_bare_cas_floor)};
    for (const auto& c : contended) {
        const std::string name = std::string(c.name) + "_8x100000";
        // Compares the first 9 characters, so both the exported and the bare decrement start from
        // a raised count.
        const bool start_high = std::strncmp(c.name, "decrement", 9) == 0;
        // One iteration keeps the number of calls fixed, which the raising of the count relies on;
        // the nine repetitions supply the statistics instead. Each repetition enters
        // time_contended again, so the count is raised anew each time.
        benchmark::RegisterBenchmark(name.c_str(), time_contended, c.run, start_high)
            ->Threads(contended_threads)
            ->Iterations(1)
            ->Repetitions(9)
            ->ReportAggregatesOnly(true)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

// ---- Instruction counts ---------------------------------------------------------

constexpr std::size_t counted_calls = 10000;

// Works without Google Benchmark's runner. Outside Valgrind the client requests do nothing, so the
// cases still run but no dump is written.
int count_instructions() {
    for (const auto& c : single_thread_cases()) {
        c.run(ring);  // warm: lazy binding and first touches stay out of the count
        // Must come after the warm-up and directly before the counted calls, or the cost of the
        // warm-up would be charged to the case.
        CALLGRIND_ZERO_STATS;
        c.run(counted_calls);
        // The name goes into the dump as its trigger, which tells one case's dump from another's.
        CALLGRIND_DUMP_STATS_AT(c.name);
    }
    // The divisor for the dumps: a case that costs 300000 instructions more than empty_loop takes
    // 30 per call.
    std::printf("calls per case: %zu\n", counted_calls);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    load_library();
    // Looked for before Initialize and only as the first argument; ReportUnrecognizedArguments
    // would otherwise reject it as an unknown flag.
    if (argc > 1 && std::strcmp(argv[1], "--count-instructions") == 0) return count_instructions();
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    // A mistyped flag ends the run with status 1 before anything is timed.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
