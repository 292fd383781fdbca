// The rules over arrays, for the Python package: one fused pass over the
// inputs per call, each row evaluated by the library's own rule code (the
// headers the DLL is built from), with the GIL released and the rows split
// among threads.
//
// The Python side hands over each argument already converted to its type
// and broadcast to one dimension of the result's length: a numpy array whose
// stride is that of the input (0 for a scalar or a broadcast axis). Every
// array is checked for its type, shape and length before the pass, so that a
// wrong call is an exception, never a wild read.
//
// The rows go in blocks of a few hundred. Within a block every argument is a
// contiguous column: an input array as it lies, where it is contiguous and
// aligned (no copy), or a small buffer (a scalar written out once per piece
// of rows; a strided or misaligned input copied block by block). Over
// contiguous columns the compiler turns a signal rule's walk over every test
// into vector instructions, compiled for the widest vector unit the
// processor has (chosen when the module loads).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif
#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include <algorithm>
#include <chrono>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/argument_table.h"
#include "engine/lanes.h"
#include "engine/pool.h"
#include "core/floating_point_environment.h"
#include "core/reference_clock.h"
#include "python/src/pool_api.h"
#include "signal_rules/entry_rules.h"
#include "signal_rules/exit_rules.h"
#include "time_filters/gmt_offset.h"
#include "time_filters/trading_calendar.h"
#include "time_filters/trading_hours.h"

namespace py = pybind11;

namespace orvanta::python {
namespace {

using signal_rules::EntryArguments;
using signal_rules::ExitArguments;
using time_filters::CalendarArguments;
using time_filters::HoursArguments;

// One argument's values: row i is at base + i * stride (bytes).
struct Operand {
    const char* base;
    std::ptrdiff_t stride;
};

template <typename T>
[[nodiscard]] inline T value_at(const Operand& operand, std::ptrdiff_t row) noexcept {
    T value;
    // numpy does not promise alignment (a field of a record array, a view
    // at an odd offset); memcpy is one plain load either way.
    std::memcpy(&value, operand.base + row * operand.stride, sizeof value);
    return value;
}

// ---- The argument tables ------------------------------------------------------
// Each rule header's table gives, for each argument in export-table order,
// its name, kind and meaning and the member of the rule's argument struct
// that holds it. The kinds are the tables' own (core::ArgumentKind); each
// goes to Python as the name of the array type that holds it: a host boolean
// is an int32, and the whole seconds of a true UTC an int64.
using core::ArgumentKind;

constexpr const char* kind_name(ArgumentKind kind) {
    switch (kind) {
        case ArgumentKind::float64: return "float64";
        case ArgumentKind::int32:
        case ArgumentKind::host_boolean: return "int32";
        case ArgumentKind::server_time: return "server_time";
        case ArgumentKind::whole_seconds: return "int64";
    }
    return "?";
}

// An argument's name and kind, as a pass checks what it is handed.
struct ArgumentKindOf {
    std::string name;
    ArgumentKind kind;
};

// One argument as the package describes it. It unpacks as (name, kind), the
// pair that the package's callers read; `meaning` is the text that the
// command's help and the package's docstrings share, and `type` the kind as
// orvanta.h names it ("double", "host boolean", ...).
struct ArgumentRecord {
    std::string name;
    std::string kind;
    std::string meaning;
    std::string type;
};

template <const auto& Table>
std::vector<ArgumentRecord> argument_records() {
    std::vector<ArgumentRecord> records;
    core::for_each_argument<Table>([&](const auto& argument) {
        records.push_back({std::string(argument.name), kind_name(argument.kind), std::string(argument.meaning),
                           std::string(core::kind_words(argument.kind))});
    });
    return records;
}

// ---- The rules ----------------------------------------------------------------
// What the array API needs of a rule: its arguments, the answer and the code
// of the deciding test for one row, and its tests in code order. The signal
// rules make every test of a row (rule_steps.h: no branch on the values, so
// no misprediction per row); the time filters' branches follow the calendar,
// which a history walks in order.

// `Failures` (signal rules): the bits of the tests that failed, every test
// made; `Holds`: the conjunction of the same tests, the answer alone.
// `Answer` and `Code` (time filters): the answer and the deciding test.
// `Varying`: the arguments (bit I the I-th) that a pass usually reads as
// columns, the prices and the signal; when every other argument of a pass
// is one value, the pass reads those once (core::row_over). `Cost`: a row's
// work in the engine's units (an exit rule's row is 1), which decides how
// many threads a pass of so many rows is worth. `Lanes` (where the engine
// has them, engine/lanes.h): the same conjunction over eight rows at once,
// from `fixed` and the varying columns at a row.
template <const auto& Table, auto Failures, auto Holds, auto Answer, auto Code, typename Test,
          std::uint64_t Varying = ~std::uint64_t{0}, std::ptrdiff_t Cost = 1, auto Lanes = nullptr>
struct Rule {
    using Args = core::arguments_of<Table>;
    static constexpr std::uint64_t varying = Varying;
    static constexpr std::ptrdiff_t row_cost = Cost;
    using Arguments = Args;
    using TestEnum = Test;
    static constexpr std::size_t arity = core::arity<Table>;
    static constexpr std::size_t test_count = static_cast<std::size_t>(Test::every_test_held) + 1;
    static constexpr bool walks_every_test = !std::is_null_pointer_v<decltype(Failures)>;
    static constexpr bool has_lanes = !std::is_null_pointer_v<decltype(Lanes)>;
    static constexpr auto lanes = Lanes;

    [[nodiscard]] static Args load_row(const void* const* columns, std::ptrdiff_t row) noexcept {
        return core::row_of<Table>(columns, row);
    }
    [[nodiscard]] static Args load_varying(const Args& fixed, const void* const* columns, std::ptrdiff_t row) noexcept {
        return core::row_over<Table, Varying>(fixed, columns, row);
    }
    [[nodiscard]] static std::uint32_t failures(const Args& arguments) noexcept { return Failures(arguments); }
    [[nodiscard]] static bool holds(const Args& arguments) noexcept { return Holds(arguments); }
    [[nodiscard]] static bool answer(const Args& arguments) noexcept { return Answer(arguments); }
    [[nodiscard]] static std::uint8_t test_code(const Args& arguments) noexcept {
        return static_cast<std::uint8_t>(Code(arguments));
    }
    static std::array<std::size_t, arity> sizes() {
        return []<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<std::size_t, arity>{sizeof(typename core::argument_at<I, Table>::value_type)...};
        }(std::make_index_sequence<arity>{});
    }

    // Each argument, in export-table order; made once.
    static const std::vector<ArgumentRecord>& described() {
        static const std::vector<ArgumentRecord> records = argument_records<Table>();
        return records;
    }
    // The name and kind of each argument, in export-table order; made once.
    static const std::vector<ArgumentKindOf>& arguments() {
        static const std::vector<ArgumentKindOf> list = [] {
            std::vector<ArgumentKindOf> made;
            core::for_each_argument<Table>(
                [&](const auto& argument) { made.push_back({std::string(argument.name), argument.kind}); });
            return made;
        }();
        return list;
    }
    static std::vector<std::string> tests() {
        std::vector<std::string> names;
        for (std::size_t code = 0; code < test_count; ++code)
            names.emplace_back(test_name(static_cast<Test>(code)));
        return names;
    }
};

namespace sr = signal_rules;
namespace tf = time_filters;
using sr::EntryTest;
using sr::EveryTest;
using sr::ExitTest;
using sr::first_failed_test;

// A signal rule's walk over every test, and the conjunction of its tests:
// the one rule text walked two ways (rule_steps.h).
template <auto Steps, typename Test, typename Args>
constexpr auto every_test = [](const Args& in) -> std::uint32_t { return Steps(in, EveryTest<Test>{}); };
template <auto Steps, typename Test, typename Args>
constexpr auto all_held = [](const Args& in) -> bool { return Steps(in, sr::AllHeld<Test>{}); };

// The columns of a history that an entry or an exit rule reads; the
// counts, levels, limits, switches and the point are a strategy's
// parameters, most often one value for a whole pass.
constexpr std::uint64_t entry_varying = core::arguments_named<sr::entry_argument_table>(std::array<std::string_view, 8>{
    "price", "reference_price", "change1_end", "change1_start", "change2_end", "change2_start", "signal",
    "anchor_price"});
constexpr std::uint64_t exit_varying = core::arguments_named<sr::exit_argument_table>(
    std::array<std::string_view, 3>{"price", "signal", "reference_price"});

// What a row costs, as measured on one thread over 10^5 rows with the
// parameters given once: an exit rule's three tests about 0.4 ns, an entry
// rule's eight some three times that, a filter's breakdown of the date and
// its branches some twelve times.
constexpr std::ptrdiff_t exit_cost = 1, entry_cost = 3, filter_cost = 12;

#if defined(ORVANTA_ENGINE_LANES)
namespace lanes = engine::lanes;
static_assert(lanes::members_in_table_order<sr::entry_argument_table, sr::EntryArgumentsOf>());
static_assert(lanes::members_in_table_order<sr::exit_argument_table, sr::ExitArgumentsOf>());
// A signal rule's conjunction over eight rows: its text walked over lanes,
// from the arguments `fixed` holds and the varying columns at a row.
template <const auto& Table, template <typename> class Of, std::uint64_t Varying, auto Steps, typename Test>
constexpr auto rule_lanes = [](const core::arguments_of<Table>& fixed, const void* const* columns,
                               std::ptrdiff_t row) {
    return Steps(lanes::lanes_over<Table, Of, Varying>(fixed, columns, row), lanes::AllHeld<Test>{});
};
#define ORVANTA_ENTRY_LANES(rule)                                                              \
    rule_lanes<sr::entry_argument_table, sr::EntryArgumentsOf, entry_varying,                 \
               sr::rule##_steps<lanes::AllHeld<EntryTest>, lanes::Reals>, EntryTest>
#define ORVANTA_EXIT_LANES(rule)                                                                               \
    rule_lanes<sr::exit_argument_table, sr::ExitArgumentsOf, exit_varying,                                   \
               sr::rule##_steps<lanes::AllHeld<ExitTest>, lanes::Reals>, ExitTest>
#else
#define ORVANTA_ENTRY_LANES(rule) nullptr
#define ORVANTA_EXIT_LANES(rule) nullptr
#endif

template <auto Every, auto All, auto Lanes>
using EntryRule = Rule<sr::entry_argument_table, every_test<Every, EntryTest, EntryArguments>,
                       all_held<All, EntryTest, EntryArguments>, nullptr, nullptr, EntryTest, entry_varying,
                       entry_cost, Lanes>;
template <auto Every, auto All, auto Lanes>
using ExitRule = Rule<sr::exit_argument_table, every_test<Every, ExitTest, ExitArguments>,
                      all_held<All, ExitTest, ExitArguments>, nullptr, nullptr, ExitTest, exit_varying, exit_cost,
                      Lanes>;

using OpenBuy = EntryRule<sr::open_buy_steps<EveryTest<EntryTest>>, sr::open_buy_steps<sr::AllHeld<EntryTest>>,
                          ORVANTA_ENTRY_LANES(open_buy)>;
using OpenSell = EntryRule<sr::open_sell_steps<EveryTest<EntryTest>>, sr::open_sell_steps<sr::AllHeld<EntryTest>>,
                           ORVANTA_ENTRY_LANES(open_sell)>;
using CloseBuy = ExitRule<sr::close_buy_steps<EveryTest<ExitTest>>, sr::close_buy_steps<sr::AllHeld<ExitTest>>,
                          ORVANTA_EXIT_LANES(close_buy)>;
using CloseSell = ExitRule<sr::close_sell_steps<EveryTest<ExitTest>>, sr::close_sell_steps<sr::AllHeld<ExitTest>>,
                           ORVANTA_EXIT_LANES(close_sell)>;

constexpr auto trades = [](const CalendarArguments& in) { return tf::decide_can_trade(in).yes; };
constexpr auto trade_test = [](const CalendarArguments& in) { return tf::decide_can_trade(in).decided_by; };
constexpr auto opens = [](const HoursArguments& in) { return tf::decide_can_open(in).yes; };
constexpr auto open_test = [](const HoursArguments& in) { return tf::decide_can_open(in).decided_by; };
using CanTrade = Rule<tf::calendar_argument_table, nullptr, nullptr, trades, trade_test, tf::CalendarTest,
                     ~std::uint64_t{0}, filter_cost>;
using CanOpen = Rule<tf::hours_argument_table, nullptr, nullptr, opens, open_test, tf::HoursTest, ~std::uint64_t{0},
                     filter_cost>;

// ---- Checking what Python passed ------------------------------------------------

py::dtype dtype_of(ArgumentKind kind) {
    switch (kind) {
        case ArgumentKind::float64: return py::dtype::of<double>();
        case ArgumentKind::int32:
        case ArgumentKind::host_boolean: return py::dtype::of<std::int32_t>();
        case ArgumentKind::server_time: return py::dtype::of<std::uint32_t>();
        case ArgumentKind::whole_seconds: return py::dtype::of<std::int64_t>();
    }
    throw std::logic_error("unknown kind");
}

// The operands of one call: each array one-dimensional, of the rows' length
// and of its argument's type.
std::vector<Operand> operands_of(const std::vector<ArgumentKindOf>& arguments, const std::vector<py::array>& arrays,
                                 std::ptrdiff_t rows) {
    if (arrays.size() != arguments.size())
        throw py::value_error("expected " + std::to_string(arguments.size()) + " arrays, got " +
                              std::to_string(arrays.size()));
    std::vector<Operand> operands;
    operands.reserve(arrays.size());
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const py::array& array = arrays[i];
        const std::string& name = arguments[i].name;
        const ArgumentKind kind = arguments[i].kind;
        // By kind and size: an unpickled array's dtype is equal to, not the
        // same object as, numpy's own.
        const py::dtype wanted = dtype_of(kind);
        const py::dtype given = array.dtype();
        if (given.kind() != wanted.kind() || given.itemsize() != wanted.itemsize() ||
            !given.attr("isnative").cast<bool>())
            throw py::type_error(name + ": expected an array of " + std::string(py::str(dtype_of(kind))));
        if (array.ndim() != 1 || array.shape(0) != rows)
            throw py::value_error(name + ": expected one dimension of " + std::to_string(rows) + " rows");
        operands.push_back({static_cast<const char*>(array.data()), array.strides(0)});
    }
    return operands;
}

// ---- The pool of threads ----------------------------------------------------------
// The engine's one pool (engine/pool.h); a pass looks for signals between its
// pieces on the calling thread, with the GIL taken for the look.
using engine::Pool;
using engine::threads_for;
using engine::work_per_thread;

// A pass stopped by a signal (Ctrl-C): the Python error is set.
struct Interrupted {};

// Python's signal check, as the pool's stop hook: true once a handler has
// raised (KeyboardInterrupt for Ctrl-C), whose exception is then set.
bool python_signalled(void* /*context*/) {
    const py::gil_scoped_acquire locked;
    return PyErr_CheckSignals() != 0;
}

// The rows shared among the threads, stopped by a signal.
void split(std::ptrdiff_t rows, std::ptrdiff_t weight, int threads, const engine::Work& work) {
    if (!engine::split(rows, weight, threads, work, engine::StopHook{&python_signalled, nullptr})) throw Interrupted{};
}

// The one check of a `threads` argument, for every pass and sweep: None (0
// here: as many as are useful) or an integer of any integer type, Python's
// or numpy's, of at least 1. A count beyond what a pass could use is taken
// as the most there is and allocates nothing: the pass then takes what is
// useful of the pool.
constexpr int most_threads = 0x7FFF;

// `where` names the call in the message, as every other error of it does.
int asked_threads(py::handle threads, std::string_view where = {}) {
    if (threads.is_none()) return 0;
    const auto refuse = [&threads, where]() -> int {
        const std::string call = where.empty() ? std::string() : std::string(where) + ": ";
        throw py::value_error(call + "threads must be a whole number of at least 1, not " +
                              std::string(py::repr(threads)));
    };
    if (PyBool_Check(threads.ptr()) || std::string_view(Py_TYPE(threads.ptr())->tp_name) == "numpy.bool_")
        return refuse();
    // operator.index: ints and numpy's integers, not floats, strings or
    // numpy's booleans.
    const py::object whole = py::reinterpret_steal<py::object>(PyNumber_Index(threads.ptr()));
    if (!whole) {
        PyErr_Clear();
        return refuse();
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (overflow > 0) return most_threads;
    if (overflow < 0 || value < 1) return refuse();
    return static_cast<int>(std::min<long long>(value, most_threads));
}

// The rules' own floating-point environment on the thread that runs a
// piece of the work: round to nearest, denormals kept, exceptions masked,
// whatever the process had set (a library may have set flush-to-zero); the
// thread's control bits are put back afterwards, its status flags kept and
// added to, as the exports do.
using core::LibraryEnvironment;

// ---- Blocks of rows -------------------------------------------------------------

// A pass's blocks are a few hundred rows: the per-block work (each column's
// place, a scalar's copy) is then small beside the rows'. A sweep's are
// smaller, since a block of every set is held at once.
constexpr std::ptrdiff_t block_rows = 256;
constexpr std::ptrdiff_t sweep_block_rows = 64;

// One piece's view of the operands, block by block: each argument as a
// contiguous column of the block's rows.
template <typename R, std::ptrdiff_t Rows = block_rows>
class Blocks {
  public:
    // `rows`: how many rows the piece has; a scalar is written out for no
    // more of them than a block holds.
    Blocks(const Operand* operands, std::ptrdiff_t rows) : operands_(operands), sizes_(R::sizes()) {
        for (std::size_t k = 0; k < R::arity; ++k)
            if ((R::varying >> k & 1U) == 0 && operands_[k].stride != 0) fixed_ = false;
        const std::ptrdiff_t filled = std::clamp<std::ptrdiff_t>(rows, 0, Rows);
        for (std::size_t k = 0; k < R::arity; ++k) {
            const Operand& operand = operands_[k];
            const auto size = static_cast<std::ptrdiff_t>(sizes_[k]);
            contiguous_[k] = operand.stride == size;
            // An array that dask received over the network may start at any
            // byte: read in place only where the values are aligned.
            in_place_[k] = contiguous_[k] && reinterpret_cast<std::uintptr_t>(operand.base) % sizes_[k] == 0;
            if (operand.stride == 0) {  // the same value in every row: written out once
                // A parameter of a fixed pass is read from its first row alone.
                const std::ptrdiff_t count = fixed_ && (R::varying >> k & 1U) == 0 ? std::min<std::ptrdiff_t>(filled, 1)
                                                                                  : filled;
                if (size == 8)
                    fill<std::uint64_t>(buffer(k), operand.base, count);
                else
                    fill<std::uint32_t>(buffer(k), operand.base, count);
            }
        }
    }

    // The columns of rows [begin, begin + count).
    const void* const* columns(std::ptrdiff_t begin, std::ptrdiff_t count) noexcept {
        for (std::size_t k = 0; k < R::arity; ++k) {
            const Operand& operand = operands_[k];
            if (in_place_[k]) {
                columns_[k] = operand.base + begin * operand.stride;
            } else if (operand.stride == 0) {
                columns_[k] = buffer(k);
            } else if (contiguous_[k]) {
                std::memcpy(buffer(k), operand.base + begin * operand.stride,
                            static_cast<std::size_t>(count) * sizes_[k]);
                columns_[k] = buffer(k);
            } else {
                char* column = buffer(k);
                for (std::ptrdiff_t row = 0; row < count; ++row)
                    std::memcpy(column + row * static_cast<std::ptrdiff_t>(sizes_[k]),
                                operand.base + (begin + row) * operand.stride, sizes_[k]);
                columns_[k] = column;
            }
        }
        return columns_.data();
    }

    // Whether every argument outside R::varying is one value for all rows.
    [[nodiscard]] bool fixed() const noexcept { return fixed_; }
    // Whether, besides, every argument of R::varying is read where it lies:
    // then the columns of a block are those of any run of rows, however
    // long, and a pass needs no blocks at all.
    [[nodiscard]] bool fixed_in_place() const noexcept {
        if (!fixed_) return false;
        for (std::size_t k = 0; k < R::arity; ++k)
            if ((R::varying >> k & 1U) != 0 && !in_place_[k]) return false;
        return true;
    }

  private:
    char* buffer(std::size_t k) noexcept { return buffers_[k].data(); }

    // One value written to every row of a buffer, as a loop the compiler
    // turns into vector stores (a memcpy of a run-time size per row would
    // be a library call per row).
    template <typename Bits>
    static void fill(char* buffer, const char* value, std::ptrdiff_t count) noexcept {
        Bits bits;
        std::memcpy(&bits, value, sizeof bits);
        Bits* rows = reinterpret_cast<Bits*>(buffer);
        for (std::ptrdiff_t row = 0; row < count; ++row) rows[row] = bits;
    }

    const Operand* operands_;
    std::array<std::size_t, R::arity> sizes_;
    std::array<bool, R::arity> contiguous_{};
    std::array<bool, R::arity> in_place_{};
    bool fixed_ = true;
    std::array<const void*, R::arity> columns_{};
    struct alignas(64) Buffer : std::array<char, Rows * sizeof(double)> {};
    std::array<Buffer, R::arity> buffers_;  // written before they are read: no clearing of them per piece
};

// The failed-test bits of a block of a signal rule's rows. Compiled for
// several vector units; the loader picks the widest this processor has. The
// lanes compute exactly what the scalar code computes: IEEE double
// operations, one at a time, with no contraction into fused multiply-adds.
// (clang, which the static analysis runs on, has no clones of templates.)
#if defined(__clang__)
#define ORVANTA_VECTOR_CLONES
#else
#define ORVANTA_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "sse4.2", "default")))
#endif
template <typename R>
ORVANTA_VECTOR_CLONES void failures_of_block(
    const void* const* __restrict columns, std::ptrdiff_t count, std::uint32_t* __restrict failed) noexcept {
    for (std::ptrdiff_t row = 0; row < count; ++row) failed[row] = R::failures(R::load_row(columns, row));
}

// The same, where every argument outside R::varying is one value: those are
// read once, from the first row, and held in registers for the block.
template <typename R>
ORVANTA_VECTOR_CLONES void failures_of_fixed_block(
    const void* const* __restrict columns, std::ptrdiff_t count, std::uint32_t* __restrict failed) noexcept {
    const typename R::Args fixed = R::load_row(columns, 0);
    for (std::ptrdiff_t row = 0; row < count; ++row) failed[row] = R::failures(R::load_varying(fixed, columns, row));
}

// The answer of each row of a block of a signal rule's rows: the fused
// conjunction of its tests, stored as numpy's bool bytes (0 or 1), no bits
// of failed tests made or reduced. Vectorised as failures_of_block is.
template <typename R>
ORVANTA_VECTOR_CLONES void holds_of_block(
    const void* const* __restrict columns, std::ptrdiff_t count, bool* __restrict answers) noexcept {
    for (std::ptrdiff_t row = 0; row < count; ++row) answers[row] = R::holds(R::load_row(columns, row));
}

template <typename R>
ORVANTA_VECTOR_CLONES void holds_of_fixed_block(
    const void* const* __restrict columns, std::ptrdiff_t count, bool* __restrict answers) noexcept {
    const typename R::Args fixed = R::load_row(columns, 0);
    for (std::ptrdiff_t row = 0; row < count; ++row) answers[row] = R::holds(R::load_varying(fixed, columns, row));
}

#if defined(ORVANTA_ENGINE_LANES)
// The same over eight rows at once, for a rule that has lanes, on a
// processor that has AVX-512.
template <typename R>
[[ORVANTA_LANES_PASS]] void lanes_of_fixed_block(const void* const* __restrict columns, std::ptrdiff_t count,
                                                 bool* __restrict answers) noexcept {
    const typename R::Args fixed = R::load_row(columns, 0);
    lanes::answers(fixed, columns, count, answers, R::lanes,
                   [&](std::ptrdiff_t row) { return R::holds(R::load_varying(fixed, columns, row)); });
}
#endif

// The deciding test of each row of a block; `fixed`: every argument
// outside R::varying is one value.
template <typename R>
void codes_of_block(const void* const* columns, std::ptrdiff_t count, std::uint8_t* codes, bool fixed) noexcept {
    if constexpr (R::walks_every_test) {
        std::array<std::uint32_t, block_rows> failed;
        if (fixed)
            failures_of_fixed_block<R>(columns, count, failed.data());
        else
            failures_of_block<R>(columns, count, failed.data());
        for (std::ptrdiff_t row = 0; row < count; ++row)
            codes[row] = static_cast<std::uint8_t>(
                signal_rules::first_failed_test<typename R::TestEnum>(failed[static_cast<std::size_t>(row)]));
    } else {
        for (std::ptrdiff_t row = 0; row < count; ++row) codes[row] = R::test_code(R::load_row(columns, row));
    }
}

// The answer of each row of a block.
template <typename R>
void answers_of_block(const void* const* columns, std::ptrdiff_t count, bool* answers, bool fixed) noexcept {
    if constexpr (R::walks_every_test) {
#if defined(ORVANTA_ENGINE_LANES)
        if constexpr (R::has_lanes)
            if (fixed && lanes::available()) {
                lanes_of_fixed_block<R>(columns, count, answers);
                return;
            }
#endif
        if (fixed)
            holds_of_fixed_block<R>(columns, count, answers);
        else
            holds_of_block<R>(columns, count, answers);
    } else {
        for (std::ptrdiff_t row = 0; row < count; ++row) answers[row] = R::answer(R::load_row(columns, row));
    }
}

// ---- The three passes ------------------------------------------------------------

enum class Pass { answers, tests, counts };

// `body(columns, first, count, fixed)` for each block of [begin, end);
// `whole`: the body takes a run of any length, and is handed the whole
// range at once where its columns lie in place (no block's call, setup and
// vector loop's ends per few hundred rows).
template <typename R, typename Body>
void for_each_block(const Operand* in, std::ptrdiff_t begin, std::ptrdiff_t end, Body body, bool whole = false) {
    if (end <= begin) return;  // no rows: not even the first row's parameters are there to read
    const LibraryEnvironment environment;
    Blocks<R> blocks(in, end - begin);
    const bool fixed = blocks.fixed();
    if (whole && blocks.fixed_in_place()) {
        body(blocks.columns(begin, end - begin), begin, end - begin, true);
        return;
    }
    for (std::ptrdiff_t first = begin; first < end; first += block_rows) {
        const std::ptrdiff_t count = std::min(block_rows, end - first);
        body(blocks.columns(first, count), first, count, fixed);
    }
}

template <typename R>
py::object run_operands(Pass pass, const Operand* in, std::ptrdiff_t rows, int threads, py::handle into = {});

template <typename R>
py::object run(Pass pass, const std::vector<py::array>& arrays, std::ptrdiff_t rows, int asked) {
    if (rows < 0) throw py::value_error("rows must not be negative");
    const std::vector<Operand> operands = operands_of(R::arguments(), arrays, rows);
    return run_operands<R>(pass, operands.data(), rows, threads_for(rows, R::row_cost, asked));
}

// A new one-dimensional array of `rows` values of numpy's type `type`,
// made by numpy's own constructor: what a pybind11 array_t would make, less
// its look-ups (a call of one row notices them).
py::array new_vector(int type, std::ptrdiff_t rows) {
    const auto& api = py::detail::npy_api::get();
    Py_intptr_t shape[1] = {static_cast<Py_intptr_t>(rows)};
    // The descriptor's reference is the new array's (NewFromDescr takes it).
    PyObject* made = api.PyArray_NewFromDescr_(api.PyArray_Type_, api.PyArray_DescrFromType_(type), 1, shape,
                                               nullptr, nullptr, 0, nullptr);
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(made);
}

// Up to this many rows, a pass on one thread keeps the GIL.
constexpr std::ptrdiff_t gil_held_rows = 32768;

// `threads`: how many the pass uses, already chosen for its size. `into`:
// the caller's own contiguous array of `rows` answers to write (checked by
// the caller), or none for a new one.
template <typename R>
py::object run_operands(Pass pass, const Operand* in, std::ptrdiff_t rows, int threads, py::handle into) {
    if (pass == Pass::counts) {
        std::vector<std::array<std::int64_t, R::test_count>> tallies(static_cast<std::size_t>(std::max(1, threads)));
        {
            py::gil_scoped_release unlocked;
            split(rows, R::row_cost, threads, [&](std::ptrdiff_t begin, std::ptrdiff_t end, int worker) {
                std::array<std::int64_t, R::test_count> tally{};
                for_each_block<R>(in, begin, end, [&](const void* const* columns, std::ptrdiff_t, std::ptrdiff_t count,
                                                      bool fixed) {
                    std::array<std::uint8_t, block_rows> codes;
                    codes_of_block<R>(columns, count, codes.data(), fixed);
                    for (std::ptrdiff_t row = 0; row < count; ++row) ++tally[codes[static_cast<std::size_t>(row)]];
                });
                for (std::size_t code = 0; code < R::test_count; ++code)
                    tallies[static_cast<std::size_t>(worker)][code] += tally[code];
            });
        }
        py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(R::test_count));
        auto total = counts.mutable_unchecked<1>();
        for (std::size_t code = 0; code < R::test_count; ++code) {
            std::int64_t sum = 0;
            for (const auto& tally : tallies) sum += tally[code];
            total(static_cast<py::ssize_t>(code)) = sum;
        }
        return counts;
    }
    py::array out = into ? py::reinterpret_borrow<py::array>(into)
                         : new_vector(pass == Pass::answers ? py::detail::npy_api::NPY_BOOL_
                                                            : py::detail::npy_api::NPY_UBYTE_,
                                      rows);
    char* written = static_cast<char*>(out.mutable_data());
    const auto write = [&](std::ptrdiff_t begin, std::ptrdiff_t end, int) {
        for_each_block<R>(
            in, begin, end,
            [&](const void* const* columns, std::ptrdiff_t first, std::ptrdiff_t count, bool fixed) {
                if (pass == Pass::answers)
                    answers_of_block<R>(columns, count, reinterpret_cast<bool*>(written) + first, fixed);
                else
                    codes_of_block<R>(columns, count, reinterpret_cast<std::uint8_t*>(written) + first, fixed);
            },
            pass == Pass::answers && R::walks_every_test);
    };
    if (threads <= 1 && rows <= gil_held_rows) {
        // A few microseconds' work: done with the GIL held, which costs
        // less than handing it back and taking it again.
        write(0, rows, 0);
        return out;
    }
    {
        py::gil_scoped_release unlocked;
        split(rows, R::row_cost, threads, write);
    }
    return out;
}

// GetGmtOffset's local way over arrays: the offset of each server_time
// against a given true UTC, with no clock and no stored state.
py::array gmt_offset(const std::vector<py::array>& arrays, std::ptrdiff_t rows, int asked) {
    static const std::vector<ArgumentKindOf> arguments = {{"server_time", ArgumentKind::server_time},
                                                           {"utc", ArgumentKind::whole_seconds}};
    const std::vector<Operand> operands = operands_of(arguments, arrays, rows);
    const int threads = threads_for(rows, 1, asked);
    py::array_t<double> out(rows);
    double* offsets = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        split(rows, 1, threads, [&](std::ptrdiff_t begin, std::ptrdiff_t end, int) {
            const LibraryEnvironment environment;
            for (std::ptrdiff_t row = begin; row < end; ++row) {
                const auto server_time = value_at<std::uint32_t>(operands[0], row);
                const auto utc = value_at<std::int64_t>(operands[1], row);
                offsets[row] = time_filters::find_gmt_offset(server_time, 0, utc, core::ReferenceClock{}).offset;
            }
        });
    }
    return out;
}

// The counts of many parameter sets over the same rows, in one pass: each
// block of rows is evaluated for every set while it is in the cache, so the
// rows are read from memory once for all the sets, not once per set. A sweep
// is then bound by arithmetic, not by the memory bus.
template <typename R>
py::object run_sets(const std::vector<std::vector<py::array>>& sets, std::ptrdiff_t rows, int asked) {
    if (rows < 0) throw py::value_error("rows must not be negative");
    const auto& arguments = R::arguments();
    std::vector<std::vector<Operand>> operands;
    operands.reserve(sets.size());
    for (const auto& arrays : sets) operands.push_back(operands_of(arguments, arrays, rows));
    const std::size_t set_count = sets.size();
    const std::ptrdiff_t work = static_cast<std::ptrdiff_t>(set_count) * R::row_cost;  // of a row
    const int threads = threads_for(rows, work, asked);
    using Tally = std::array<std::int64_t, R::test_count>;
    std::vector<std::vector<Tally>> tallies(static_cast<std::size_t>(std::max(1, threads)),
                                            std::vector<Tally>(set_count, Tally{}));
    {
        py::gil_scoped_release unlocked;
        split(rows, work, threads, [&](std::ptrdiff_t begin, std::ptrdiff_t end, int worker) {
            const LibraryEnvironment environment;
            std::vector<Blocks<R, sweep_block_rows>> blocks;
            blocks.reserve(set_count);
            for (const auto& set : operands) blocks.emplace_back(set.data(), end - begin);
            std::vector<Tally>& tally = tallies[static_cast<std::size_t>(worker)];
            std::array<std::uint8_t, sweep_block_rows> codes;
            for (std::ptrdiff_t first = begin; first < end; first += sweep_block_rows) {
                const std::ptrdiff_t count = std::min(sweep_block_rows, end - first);
                for (std::size_t set = 0; set < set_count; ++set) {
                    codes_of_block<R>(blocks[set].columns(first, count), count, codes.data(), blocks[set].fixed());
                    for (std::ptrdiff_t row = 0; row < count; ++row) ++tally[set][codes[static_cast<std::size_t>(row)]];
                }
            }
        });
    }
    py::array_t<std::int64_t> counts({static_cast<py::ssize_t>(set_count), static_cast<py::ssize_t>(R::test_count)});
    auto total = counts.mutable_unchecked<2>();
    for (std::size_t set = 0; set < set_count; ++set)
        for (std::size_t code = 0; code < R::test_count; ++code) {
            std::int64_t sum = 0;
            for (const auto& tally : tallies) sum += tally[set][code];
            total(static_cast<py::ssize_t>(set), static_cast<py::ssize_t>(code)) = sum;
        }
    return counts;
}

// ---- The direct call ----------------------------------------------------------------
// Each rule function of the package is a compiled function of its own, called
// with the keywords as Python passed them (vectorcall: no dict is made). A
// call whose every argument is a plain Python float or int, a numpy scalar
// float, a one-dimensional numpy array (not a subclass) of the argument's own
// type in this machine's byte order and of any stride, or a pandas Series
// holding such an array, all of one common length, is answered here: no
// numpy conversion, no broadcasting and no argument list are made for it.
// `threads=` (and `codes=` of a decide function) are read here too. With
// scalars alone the rule is evaluated once on this thread and a numpy scalar
// comes back. Anything else (a list, a value that needs converting or that
// is out of range, arrays that broadcast, Series of two indexes, a missing or
// unknown name) is handed, exactly as it came, to the general way written in
// Python, which converts it or names the error.

// A value read from a Python scalar into an argument's type; false when the
// general way must look at it.
bool read_scalar(PyObject* value, ArgumentKind kind, char* storage) {
    if (PyFloat_Check(value)) {  // float and its subclasses (numpy.float64)
        const double real = PyFloat_AS_DOUBLE(value);
        if (kind == ArgumentKind::float64) {
            std::memcpy(storage, &real, sizeof real);
            return true;
        }
        // A whole float for a count or a clock: the general way checks it.
        return false;
    }
    if (!PyLong_CheckExact(value)) return false;  // bool and other int subclasses too
    int overflow = 0;
    const long long whole = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || (whole == -1 && PyErr_Occurred() != nullptr)) {
        PyErr_Clear();
        return false;
    }
    switch (kind) {
        case ArgumentKind::float64: {
            constexpr long long exact = 1LL << 53;  // every integer up to here is a double
            if (whole < -exact || whole > exact) return false;
            const auto real = static_cast<double>(whole);
            std::memcpy(storage, &real, sizeof real);
            return true;
        }
        case ArgumentKind::int32:
        case ArgumentKind::host_boolean: {
            if (whole < INT32_MIN || whole > INT32_MAX) return false;
            const auto narrow = static_cast<std::int32_t>(whole);
            std::memcpy(storage, &narrow, sizeof narrow);
            return true;
        }
        case ArgumentKind::server_time: {
            if (whole < INT32_MIN || whole > static_cast<long long>(UINT32_MAX)) return false;
            // A signed clock's negative seconds are the same bits.
            const auto bits = static_cast<std::uint32_t>(static_cast<unsigned long long>(whole));
            std::memcpy(storage, &bits, sizeof bits);
            return true;
        }
        case ArgumentKind::whole_seconds: {
            const auto wide = static_cast<std::int64_t>(whole);
            std::memcpy(storage, &wide, sizeof wide);
            return true;
        }
    }
    return false;
}

// Whether a numpy dtype is, bit for bit, an argument's type in this
// machine's byte order.
bool holds_kind(const py::detail::PyArrayDescr_Proxy* descr, ArgumentKind kind) {
    if (descr->byteorder == '>') return false;
    switch (kind) {
        case ArgumentKind::float64: return descr->kind == 'f' && descr->elsize == 8;
        case ArgumentKind::int32:
        case ArgumentKind::host_boolean: return descr->kind == 'i' && descr->elsize == 4;
        case ArgumentKind::server_time: return (descr->kind == 'u' || descr->kind == 'i') && descr->elsize == 4;
        case ArgumentKind::whole_seconds: return descr->kind == 'i' && descr->elsize == 8;
    }
    return false;
}

// The numpy scalars of a call on scalars: made once, as numpy does for its
// own small integers.
template <typename T>
py::object numpy_scalar(unsigned value) {
    static auto* const cache = [] {
        auto* made = new std::vector<py::object>();  // kept to the end: no destructor after the interpreter's
        const py::object type = py::module_::import("numpy").attr(std::is_same_v<T, bool> ? "bool_" : "uint8");
        for (unsigned v = 0; v < (std::is_same_v<T, bool> ? 2U : 64U); ++v) made->push_back(type(v));
        return made;
    }();
    return (*cache)[value];
}

// A Series' numpy array, index and name, where pandas is loaded and `value`
// is exactly a pandas Series; otherwise no array.
struct SeriesParts {
    py::object values, index, name;
};

PyTypeObject* series_type() {
    static PyTypeObject* found = nullptr;
    if (found != nullptr) return found;
    // pandas is looked for only once a value of another type comes, and then
    // only among the modules already imported: a call never imports it.
    static PyObject* const pandas_name = PyUnicode_InternFromString("pandas");
    const py::object pandas = py::reinterpret_steal<py::object>(PyImport_GetModule(pandas_name));
    if (!pandas) {
        PyErr_Clear();
        return nullptr;
    }
    py::object type = py::getattr(pandas, "Series", py::none());
    if (!PyType_Check(type.ptr())) return nullptr;
    found = reinterpret_cast<PyTypeObject*>(type.release().ptr());  // kept for the process's life
    return found;
}

std::optional<SeriesParts> series_parts(PyObject* value) {
    PyTypeObject* const series = series_type();
    if (series == nullptr || Py_TYPE(value) != series) return std::nullopt;
    const py::handle handle(value);
    return SeriesParts{handle.attr("_values"), handle.attr("index"), handle.attr("name")};
}

// The bytes [first, last) that `rows` values of an operand span.
struct Span {
    const char* first;
    const char* last;
};
Span span_of(const Operand& operand, std::ptrdiff_t rows, std::size_t size) {
    const std::ptrdiff_t reach = rows > 0 ? (rows - 1) * operand.stride : 0;
    return {operand.base + std::min<std::ptrdiff_t>(reach, 0),
            operand.base + std::max<std::ptrdiff_t>(reach, 0) + static_cast<std::ptrdiff_t>(size)};
}

// Whether `into` is an array the answers of `rows` rows can be written to in
// place: numpy bool, one dimension of `rows`, contiguous, writeable, and
// sharing no byte with any argument (else a row's answer could overwrite
// an argument not yet read; the general way then writes a copy). An
// argument of stride 0 is checked too: it may be one value of the caller's
// own array broadcast to every row, which each piece of rows reads again.
template <typename R>
bool writable_in_place(PyObject* into, std::ptrdiff_t rows, const Operand* operands) {
    if (Py_TYPE(into) != py::detail::npy_api::get().PyArray_Type_) return false;
    const auto* array = py::detail::array_proxy(into);
    const auto* descr = py::detail::array_descriptor_proxy(array->descr);
    if (array->nd != 1 || descr->type_num != py::detail::npy_api::NPY_BOOL_ || array->dimensions[0] != rows ||
        (rows > 1 && array->strides[0] != 1) || (array->flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_) == 0)
        return false;
    const char* const first = array->data;
    const char* const last = first + rows;
    const auto sizes = R::sizes();
    for (std::size_t k = 0; k < R::arity; ++k) {
        const Span argument = span_of(operands[k], rows, sizes[k]);
        if (std::less<>{}(argument.first, last) && std::less<>{}(first, argument.last)) return false;
    }
    return true;
}

// What the direct way made of a call: its answer, or nothing where the
// general way must take it. `into`: the caller's `out=` array, or null.
template <typename R>
py::object direct(Pass pass, PyObject* const* values, int asked, py::handle series_maker,
                  PyObject* into = nullptr) {
    static constexpr std::size_t arity = R::arity;
    static const std::array<ArgumentKind, arity> kinds = [] {
        std::array<ArgumentKind, arity> made{};
        const auto& arguments = R::arguments();
        for (std::size_t k = 0; k < arity; ++k) made[k] = arguments[k].kind;
        return made;
    }();
    PyTypeObject* const ndarray = py::detail::npy_api::get().PyArray_Type_;
    struct alignas(8) Slot {
        char bytes[8];
    };
    std::array<Slot, arity> scalars;
    std::array<Operand, arity> operands;
    std::ptrdiff_t rows = -1;  // no array yet
    // The Series among the arguments: the arrays they hold are kept alive
    // here, and they must share one index (the very object: Series of
    // equal but distinct indexes go the general way, which compares them).
    std::array<py::object, arity> held;
    py::object index, name;
    bool named = true;
    for (std::size_t k = 0; k < arity; ++k) {
        PyObject* value = values[k];
        if (Py_TYPE(value) != ndarray && !PyFloat_Check(value) && !PyLong_CheckExact(value)) {
            std::optional<SeriesParts> parts = series_parts(value);
            // Without a maker (decide's names, which come as a Categorical), the
            // general way makes what a Series gives.
            if (!parts || !series_maker) return {};
            if (!index) {
                index = parts->index;
                name = parts->name;
            } else if (!index.is(parts->index)) {
                return {};
            } else if (named && !name.is(parts->name)) {
                const int same = PyObject_RichCompareBool(name.ptr(), parts->name.ptr(), Py_EQ);
                if (same < 0) PyErr_Clear();
                named = same == 1;
            }
            held[k] = std::move(parts->values);
            value = held[k].ptr();
            if (Py_TYPE(value) != ndarray) return {};
        }
        if (Py_TYPE(value) == ndarray) {
            const auto* array = py::detail::array_proxy(value);
            const auto* descr = py::detail::array_descriptor_proxy(array->descr);
            if (array->nd != 1 || !holds_kind(descr, kinds[k])) return {};
            const std::ptrdiff_t length = array->dimensions[0];
            if (rows >= 0 && length != rows) return {};
            rows = length;
            operands[k] = {array->data, array->strides[0]};
        } else {
            if (!read_scalar(value, kinds[k], scalars[k].bytes)) return {};
            operands[k] = {scalars[k].bytes, 0};
        }
    }
    // The answers into the caller's array: where it fits the rows exactly
    // (scalars alone broadcast to it, which the general way does).
    if (into != nullptr && (rows < 0 || !writable_in_place<R>(into, rows, operands.data()))) return {};
    if (rows < 0) {
        // Scalars alone: one row, here.
        std::array<const void*, arity> columns;
        for (std::size_t k = 0; k < arity; ++k) columns[k] = scalars[k].bytes;
        const LibraryEnvironment environment;
        if (pass == Pass::answers) {
            bool answer = false;
            answers_of_block<R>(columns.data(), 1, &answer, false);
            return numpy_scalar<bool>(static_cast<unsigned>(answer));
        }
        std::uint8_t code = 0;
        codes_of_block<R>(columns.data(), 1, &code, false);
        return numpy_scalar<std::uint8_t>(code);
    }
    // The pool's threads as the rows are worth, as the general way chooses
    // them: an input already of its own type is read where it lies at any
    // size.
    py::object out = run_operands<R>(pass, operands.data(), rows, threads_for(rows, R::row_cost, asked), into);
    if (index && into == nullptr) return series_maker(out, index, named ? name : py::none());
    return out;
}

// The probe the tests use: the direct way's answer for keywords in a dict,
// or None where the general way must take them.
template <typename R>
py::object call(Pass pass, const py::dict& values) {
    static constexpr std::size_t arity = R::arity;
    if (static_cast<std::size_t>(PyDict_Size(values.ptr())) != arity) return py::none();
    std::array<PyObject*, arity> by_position{};
    std::size_t k = 0;
    for (const auto& argument : R::arguments()) {
        PyObject* value = PyDict_GetItemString(values.ptr(), argument.name.c_str());
        if (value == nullptr) return py::none();
        by_position[k++] = value;
    }
    py::object out = direct<R>(pass, by_position.data(), 0, py::handle());
    return out ? out : py::none();
}

// ---- The rule functions ---------------------------------------------------------

// One compiled rule function: what it hands to the general way, and, for a
// decide function, the test names that its codes index.
struct FunctionState {
    PyMethodDef definition{};
    std::string name, doc;
    py::object general, series_maker;
    py::tuple test_names;  // a decide function's, in code order
    py::object test_name_array;  // the same as a numpy array, which arrays of codes index
};

// The argument names as interned strings, in table order: a call's keywords
// are the same objects where they are written in the caller's source.
template <typename R>
const std::vector<PyObject*>& interned_names() {
    static const auto* const names = [] {
        auto* made = new std::vector<PyObject*>();
        for (const auto& argument : R::arguments()) made->push_back(PyUnicode_InternFromString(argument.name.c_str()));
        return made;
    }();
    return *names;
}

// Which of `names` a keyword is, or -1.
std::ptrdiff_t keyword_position(const std::vector<PyObject*>& names, PyObject* keyword, std::size_t guess) {
    if (guess < names.size() && names[guess] == keyword) return static_cast<std::ptrdiff_t>(guess);
    for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == keyword) return static_cast<std::ptrdiff_t>(k);
    for (std::size_t k = 0; k < names.size(); ++k)
        if (PyUnicode_Compare(names[k], keyword) == 0) return static_cast<std::ptrdiff_t>(k);
    PyErr_Clear();
    return -1;
}

// Where the keywords of a call go: an argument's position in the table, or
// one of the keywords beside the arguments. Made only for a tuple that names
// every argument once and nothing unknown; any other call is the general
// way's to take (and to explain).
template <std::size_t Arity>
struct KeywordPlan {
    static constexpr std::int16_t threads = -1, codes = -2, out = -3;
    static_assert(Arity + 3 <= 32767);
    PyObject* keywords = nullptr;  // held: its names cannot go while the plan refers to them
    std::size_t count = 0;
    std::array<std::int16_t, Arity + 3> at{};

    // Whether `tuple` names the same keywords in the same order: the very
    // names, compared as objects (equal tuples come as distinct objects).
    [[nodiscard]] bool fits(PyObject* tuple) const noexcept {
        if (tuple == keywords) return true;
        if (keywords == nullptr || static_cast<std::size_t>(PyTuple_GET_SIZE(tuple)) != count) return false;
        for (std::size_t k = 0; k < count; ++k)
            if (PyTuple_GET_ITEM(tuple, static_cast<Py_ssize_t>(k)) !=
                PyTuple_GET_ITEM(keywords, static_cast<Py_ssize_t>(k)))
                return false;
        return true;
    }

    bool make(PyObject* tuple, const std::vector<PyObject*>& names, bool decide) {
        static PyObject* const threads_name = PyUnicode_InternFromString("threads");
        static PyObject* const codes_name = PyUnicode_InternFromString("codes");
        static PyObject* const out_name = PyUnicode_InternFromString("out");
        const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(tuple));
        if (given > at.size()) return false;
        std::array<std::int16_t, Arity + 3> made{};
        std::array<bool, Arity> seen{};
        std::size_t found = 0;
        for (std::size_t k = 0; k < given; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(tuple, static_cast<Py_ssize_t>(k));
            if (keyword == threads_name) {
                made[k] = threads;
            } else if (decide && keyword == codes_name) {
                made[k] = codes;
            } else if (!decide && keyword == out_name) {
                made[k] = out;
            } else {
                const std::ptrdiff_t position = keyword_position(names, keyword, k);
                if (position < 0 || seen[static_cast<std::size_t>(position)]) return false;
                seen[static_cast<std::size_t>(position)] = true;
                made[k] = static_cast<std::int16_t>(position);
                ++found;
            }
        }
        if (found != Arity) return false;
        Py_INCREF(tuple);
        Py_XDECREF(keywords);
        keywords = tuple;
        count = given;
        at = made;
        return true;
    }
};

template <typename R, bool Decide>
FunctionState& function_state() {
    static auto* const state = new FunctionState();  // kept to the end, as the function object refers to it
    return *state;
}

template <typename R, bool Decide>
PyObject* rule_function(PyObject* /*module*/, PyObject* const* arguments, Py_ssize_t positional,
                        PyObject* keywords) {
    FunctionState& state = function_state<R, Decide>();
    const auto general = [&]() -> PyObject* {
        return PyObject_Vectorcall(state.general.ptr(), arguments, static_cast<std::size_t>(positional), keywords);
    };
    if (positional != 0 || keywords == nullptr) return general();
    // Where each keyword goes, worked out again only when the names change:
    // a call site passes the same names (its code's constants) at every call.
    static KeywordPlan<R::arity> plan;
    if (!plan.fits(keywords) && !plan.make(keywords, interned_names<R>(), Decide)) return general();
    std::array<PyObject*, R::arity> values{};
    PyObject* threads = nullptr;
    PyObject* codes = nullptr;
    PyObject* into = nullptr;
    for (std::size_t k = 0; k < plan.count; ++k) {
        PyObject* value = arguments[k];
        switch (const int at = plan.at[k]) {
            case KeywordPlan<R::arity>::threads: threads = value; break;
            case KeywordPlan<R::arity>::codes: codes = value; break;
            case KeywordPlan<R::arity>::out:
                if (value != Py_None) into = value;
                break;
            default: values[static_cast<std::size_t>(at)] = value;
        }
    }
    const bool as_codes = codes != nullptr && codes == Py_True;
    if (codes != nullptr && codes != Py_True && codes != Py_False) return general();
    int asked = 0;
    try {
        asked = threads == nullptr ? 0 : asked_threads(threads);
    } catch (const py::value_error&) {
        return general();  // which says so, naming the function
    }
    try {
        py::object out;
        try {
            out = direct<R>(Decide ? Pass::tests : Pass::answers, values.data(), asked,
                            Decide && !as_codes ? py::handle() : state.series_maker, into);
        } catch (const Interrupted&) {
            return nullptr;  // the signal's exception is set
        }
        if (!out) return general();
        if (Decide && !as_codes) {
            // The codes as the tests' names: a str for one row, else an array.
            if (py::isinstance<py::array>(out)) return PyObject_GetItem(state.test_name_array.ptr(), out.ptr());
            return py::object(state.test_names[out.cast<std::size_t>()]).release().ptr();
        }
        return out.release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
        return nullptr;
    } catch (const py::builtin_exception& error) {
        error.set_error();
        return nullptr;
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return nullptr;
    }
}

template <typename R, bool Decide>
py::object make_rule_function(const py::module_& module, const std::string& name, const std::string& doc,
                              py::object general, py::object series_maker) {
    FunctionState& state = function_state<R, Decide>();
    state.name = name;
    state.doc = doc;
    state.general = std::move(general);
    state.series_maker = std::move(series_maker);
    py::list names;
    for (const std::string& test : R::tests()) names.append(py::str(test));
    state.test_names = py::tuple(names);
    state.test_name_array = py::module_::import("numpy").attr("array")(state.test_names);
    state.definition = {state.name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                                &rule_function<R, Decide>)),
                        METH_FASTCALL | METH_KEYWORDS, state.doc.c_str()};
    const py::object module_name = module.attr("__name__");
    return py::reinterpret_steal<py::object>(PyCMethod_New(&state.definition, module.ptr(), module_name.ptr(), nullptr));
}

struct RuleEntry {
    std::vector<ArgumentRecord> arguments;
    std::vector<std::string> tests;
    py::object (*run)(Pass, const std::vector<py::array>&, std::ptrdiff_t, int);
    py::object (*run_sets)(const std::vector<std::vector<py::array>>&, std::ptrdiff_t, int);
    py::object (*call)(Pass, const py::dict&);
    py::object (*function)(const py::module_&, const std::string&, const std::string&, py::object, py::object);
    py::object (*decide_function)(const py::module_&, const std::string&, const std::string&, py::object,
                                  py::object);
    std::ptrdiff_t cost;  // a row's work (Rule::row_cost)
};

template <typename R>
RuleEntry entry() {
    return {R::described(), R::tests(),           &run<R>, &run_sets<R>, &call<R>, &make_rule_function<R, false>,
            &make_rule_function<R, true>, R::row_cost};
}

const std::vector<std::pair<std::string, RuleEntry>>& rules() {
    static const std::vector<std::pair<std::string, RuleEntry>> table = {
        {"can_trade", entry<CanTrade>()},   {"can_open", entry<CanOpen>()},     {"open_buy", entry<OpenBuy>()},
        {"open_sell", entry<OpenSell>()},   {"close_buy", entry<CloseBuy>()},   {"close_sell", entry<CloseSell>()},
    };
    return table;
}

const RuleEntry& find_rule(const std::string& name) {
    for (const auto& [rule_name, rule] : rules())
        if (rule_name == name) return rule;
    throw py::value_error("unknown rule: " + name);
}

}  // namespace
}  // namespace orvanta::python

PYBIND11_MODULE(_rules, module) {
    using namespace orvanta::python;
    module.doc() = "The library's rules over arrays (the orvanta package's compiled part).";
    // The project's version, from orvanta.h, as the build passes it.
    module.attr("__version__") = ORVANTA_VERSION_TEXT;
    py::class_<ArgumentRecord>(module, "Argument",
                               "One argument of a rule, from the rule header's argument table; unpacks as "
                               "(name, kind)")
        .def_readonly("name", &ArgumentRecord::name, "the export's name for it")
        .def_readonly("kind", &ArgumentRecord::kind, "the array type it is held in: float64, int32 or server_time")
        .def_readonly("meaning", &ArgumentRecord::meaning, "what it means, in one line")
        .def_readonly("type", &ArgumentRecord::type,
                      "its kind as orvanta.h names it: double, signed 32-bit integer, host boolean or server_time")
        .def("__iter__",
             [](const ArgumentRecord& record) { return py::iter(py::make_tuple(record.name, record.kind)); })
        .def("__len__", [](const ArgumentRecord&) { return 2; })
        .def("__getitem__",
             [](const ArgumentRecord& record, py::ssize_t index) -> std::string {
                 if (index == 0 || index == -2) return record.name;
                 if (index == 1 || index == -1) return record.kind;
                 throw py::index_error("an argument unpacks as (name, kind)");
             })
        .def("__repr__",
             [](const ArgumentRecord& record) {
                 return "Argument(name=" + std::string(py::repr(py::str(record.name))) +
                        ", kind=" + std::string(py::repr(py::str(record.kind))) +
                        ", type=" + std::string(py::repr(py::str(record.type))) +
                        ", meaning=" + std::string(py::repr(py::str(record.meaning))) + ")";
             })
        .def(py::pickle(
            [](const ArgumentRecord& record) {
                return py::make_tuple(record.name, record.kind, record.meaning, record.type);
            },
            [](const py::tuple& state) {
                return ArgumentRecord{state[0].cast<std::string>(), state[1].cast<std::string>(),
                                      state[2].cast<std::string>(), state[3].cast<std::string>()};
            }));
    module.def(
        "describe",
        [] {
            py::dict description;
            for (const auto& [name, rule] : rules())
                description[py::str(name)] = py::make_tuple(rule.arguments, rule.tests);
            return description;
        },
        "{rule: (arguments as Argument records, each unpacking as (name, kind), in export-table order, test names "
        "in code order)}");
    // A pass that a signal stopped raises the signal's exception
    // (KeyboardInterrupt for Ctrl-C), which Python has set already.
    const auto interruptible = [](auto&& pass) -> py::object {
        try {
            return pass();
        } catch (const Interrupted&) {
            throw py::error_already_set();
        }
    };
    const auto bind_pass = [&module, interruptible](const char* name, Pass pass, const char* doc) {
        module.def(
            name,
            [pass, interruptible](const std::string& rule, const std::vector<py::array>& arrays, std::ptrdiff_t rows,
                                  const py::object& threads) {
                const RuleEntry& found = find_rule(rule);
                const int asked = asked_threads(threads, rule + "()");
                return interruptible([&] { return found.run(pass, arrays, rows, asked); });
            },
            py::arg("rule"), py::arg("arrays"), py::arg("rows"), py::arg("threads") = py::none(), doc);
    };
    bind_pass("answers", Pass::answers, "bool answers, one per row");
    bind_pass("tests", Pass::tests, "uint8 code of the deciding test, one per row");
    bind_pass("counts", Pass::counts, "int64 count of rows decided by each test, in code order");
    module.def(
        "call",
        [interruptible](const std::string& rule, bool decide, const py::dict& values) {
            const RuleEntry& found = find_rule(rule);
            return interruptible([&] { return found.call(decide ? Pass::tests : Pass::answers, values); });
        },
        py::arg("rule"), py::arg("decide"), py::arg("values"),
        "the answers (or test codes) of a call read straight from its keywords, or None where the general way "
        "must convert or check them");
    module.def(
        "_rule_function",
        [module](const std::string& rule, bool decide, const std::string& doc, py::object general,
                 py::object series_maker) {
            const RuleEntry& found = find_rule(rule);
            const std::string name = decide ? "decide_" + rule : rule;
            return (decide ? found.decide_function : found.function)(module, name, doc, std::move(general),
                                                                     std::move(series_maker));
        },
        py::arg("rule"), py::arg("decide"), py::arg("doc"), py::arg("general"), py::arg("series_maker"),
        "The compiled function of a rule (or of decide_RULE): it answers the calls it can read directly and "
        "hands every other call, as it came, to `general`; `series_maker(out, index, name)` makes a Series of "
        "answers for Series in. `doc` begins with the signature, as builtins' docstrings do.");
    module.def(
        "counts_of_sets",
        [interruptible](const std::string& rule, const std::vector<std::vector<py::array>>& sets, std::ptrdiff_t rows,
                        const py::object& threads) {
            const RuleEntry& found = find_rule(rule);
            const int asked = asked_threads(threads);
            return interruptible([&] { return found.run_sets(sets, rows, asked); });
        },
        py::arg("rule"), py::arg("sets"), py::arg("rows"), py::arg("threads") = py::none(),
        "int64 counts, one row per parameter set (each a list of arrays as for counts), in one pass");
    module.def(
        "check_threads",
        [](const py::object& threads, const std::string& where) -> py::object {
            const int asked = asked_threads(threads, where);
            return asked == 0 ? py::none() : py::object(py::int_(asked));
        },
        py::arg("threads"), py::arg("where") = std::string(),
        "threads checked as every pass checks it: None, or an int of at least 1 (a huge count taken as the most)");
    // The pool lent to the backtest's loop, a module of its own (pool_api.h).
    static const PoolApi pool_api{
        [] { return Pool::instance().capacity(); },
        [](int helpers, void (*body)(void*, int), void* context) { Pool::instance().run(helpers, body, context); }};
    module.attr("_pool_api") = py::capsule(&pool_api, pool_capsule);
    module.def(
        "_pool",
        [] {
            const Pool& pool = Pool::instance();
            py::dict state;
            state["capacity"] = pool.capacity();
            state["started"] = pool.started();
            state["work_per_thread"] = work_per_thread;
            return state;
        },
        "The pool of threads: the CPUs the process may use, the threads started, the work worth a thread");
    module.def(
        "_threads_for",
        [](std::ptrdiff_t rows, std::ptrdiff_t weight, const py::object& threads, const std::string& rule) {
            const std::ptrdiff_t cost = rule.empty() ? 1 : find_rule(rule).cost;
            return threads_for(rows, weight * cost, asked_threads(threads));
        },
        py::arg("rows"), py::arg("weight") = 1, py::arg("threads") = py::none(), py::arg("rule") = std::string(),
        "How many threads a pass of `rule` (an exit rule's cost a row when not given) over `rows` rows (times "
        "`weight` parameter sets) uses");
    // For the tests: this thread's MXCSR, set to `value` when one is given.
    module.def(
        "_mxcsr",
        [](std::optional<unsigned> value) -> unsigned {
#if defined(__x86_64__) || defined(__i386__)
            const unsigned old = _mm_getcsr();
            if (value) _mm_setcsr(*value);
            return old;
#else
            (void)value;
            return 0;
#endif
        },
        py::arg("value") = py::none());
    module.def(
        "gmt_offset",
        [interruptible](const std::vector<py::array>& arrays, std::ptrdiff_t rows, const py::object& threads) {
            const int asked = asked_threads(threads);
            return interruptible([&] { return gmt_offset(arrays, rows, asked); });
        },
        py::arg("arrays"), py::arg("rows"), py::arg("threads") = py::none(),
               "float64 offset of each server_time against a true UTC, the local way");
}
