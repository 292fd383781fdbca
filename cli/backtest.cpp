/*
 * Turns command options and CSV bars into a backtest's summary and trades, written as CSV or JSON.
 * The options become Settings and, per rule group, a plan of where its arguments come from; the
 * rows are parsed into typed columns, the engine trades over them, and the writer formats what it
 * found. The header is read before the plans, since NAME=VALUE may name a column, and the plans
 * register their columns before any row is parsed. Input errors are thrown as a Problem and end as
 * one line on the error stream; a stop flag is polled while reading, trading and writing.
 */
#include "cli/backtest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/backtest_summary.h"
#include "cli/csv.h"
#include "cli/functions.h"
#include "cli/json.h"
#include "cli/replay.h"
#include "core/argument_table.h"
#include "engine/columns.h"
#include "engine/trading_loop.h"

namespace orvanta::cli {

namespace {

using core::ArgumentKind;

// A problem with the options or the bars, said to the user as it stands.
struct Problem {
    std::string message;
};

// ---- The options ------------------------------------------------------------------

std::optional<double> real_of(std::string_view text) {
    // Only the parse is judged here: each caller tests isfinite and its own range on the result.
    const ParseResult parsed = parse_value(ArgumentKind::float64, text);
    if (!parsed.value) return std::nullopt;
    return parsed.value->real;
}

// `what` completes the message after "is not", so it must read as a noun phrase. Zero is refused
// along with negative numbers.
double positive_finite(std::string_view option, const std::string& text, const char* what) {
    const auto value = real_of(text);
    if (!value || !std::isfinite(*value) || !(*value > 0))
        throw Problem{fmt::format("--{}: '{}' is not {}", option, printable(text), what)};
    return *value;
}

// NAME=VALUE, split at the first '='.
std::pair<std::string, std::string> name_and_value(std::string_view option, const std::string& item) {
    // Only the first '=' splits, so a=b=c gives the name a and the value b=c. An empty name is
    // refused here, while an empty value passes and is judged where it is read.
    const auto equals = item.find('=');
    if (equals == std::string::npos || equals == 0)
        throw Problem{fmt::format("--{}: '{}' is not NAME=VALUE", option, printable(item))};
    return {item.substr(0, equals), item.substr(equals + 1)};
}

// What an argument of a rule is read from.
struct Binding {
    // `column` has a meaning only with From::column, and `value` only with From::value. The other
    // sources need nothing stored: column_for finds them from the bars, the point or a
    // placeholder.
    enum class From { column, value, loop, price, point, clock } from = From::value;
    std::string column;
    ArgValue value;
};

// The rule group's arguments, in its table's order: each bound NAME=VALUE
// (a column of the bars, else a value of its kind), or left to the column
// of its own name, or supplied by the loop (only `loop_supplied`), or the
// bars' price and clock and the backtest's point.
template <const auto& Table>
std::vector<Binding> plan_group(std::string_view group, std::string_view rule, const std::vector<std::string>& items,
                                const std::set<std::string, std::less<>>& columns, const std::string& source,
                                std::initializer_list<std::string_view> loop_supplied) {
    // First pass: what the user bound, by argument name. Problems with the names are found here,
    // before a value is looked at, so a misspelt name is reported ahead of a bad value.
    std::map<std::string, std::string, std::less<>> bound;
    for (const std::string& item : items) {
        if (item.empty()) continue;  // --calendar '' asks the filter with every argument from the bars
        auto [name, value] = name_and_value(group, item);
        // index_of answers the table's arity, one past the last index, for a name that the table
        // does not have.
        if (engine::RuleColumns<Table>::index_of(name) == core::arity<Table>) {
            std::string names;
            core::for_each_argument<Table>([&names](const auto& argument) {
                names += fmt::format("{}{}", names.empty() ? "" : ", ", argument.name);
            });
            throw Problem{
                fmt::format("--{}: {} takes no argument '{}'; it takes {}", group, rule, printable(name), names)};
        }
        // The second pass gives these three a fixed source before it looks at `bound`, so a
        // binding for one of them would be dropped without a word. It is refused instead.
        if (name == "price" || name == "point" || name == "server_time")
            throw Problem{fmt::format("--{}: {} is {}", group, name,
                                      name == "point" ? "the backtest's --point"
                                                      : "the bars' " + name + " column")};
        // emplace leaves the first value in place and answers false for a second one, so neither
        // spelling order can win quietly.
        if (!bound.emplace(name, value).second)
            throw Problem{fmt::format("--{}: {} is given twice", group, printable(name))};
    }
    // Second pass: one Binding per argument, in table order. want_columns and fill_columns index
    // the plan by an argument's place in the table, so every path through the loop has to push
    // exactly one entry or throw.
    std::vector<Binding> plan;
    std::vector<std::string> missing;
    core::for_each_argument<Table>([&](const auto& argument) {
        const std::string name(argument.name);
        Binding binding;
        if (name == "price") {
            binding.from = Binding::From::price;
        } else if (name == "point") {
            binding.from = Binding::From::point;
        } else if (name == "server_time") {
            binding.from = Binding::From::clock;
        } else if (const auto given = bound.find(name); given != bound.end()) {
            // A column name wins over a literal: x=fast reads the column fast if the header has
            // one, and x=5 is parsed as a number unless a column is itself called 5. The parse
            // error therefore mentions both readings.
            if (columns.contains(given->second)) {
                binding.from = Binding::From::column;
                binding.column = given->second;
            } else {
                const ParseResult parsed = parse_value(argument.kind, given->second);
                if (!parsed.value)
                    throw Problem{fmt::format("--{} {}: {} (nor is it a column of {})", group, name, parsed.error,
                                              source)};
                binding.value = *parsed.value;
            }
        } else if (std::find(loop_supplied.begin(), loop_supplied.end(), name) != loop_supplied.end()) {
            // Tested after the user's bindings and before the bars' own columns. So allowed=1
            // replaces what the loop would supply, while a bars column that happens to be called
            // allowed is not picked up unless it is bound by allowed=allowed.
            binding.from = Binding::From::loop;
        } else if (columns.contains(name)) {
            binding.from = Binding::From::column;
            binding.column = name;
        } else {
            // Gathered rather than thrown at once, so that one message names every missing
            // argument. The default Binding pushed below for it is never used, because the throw
            // after the loop discards the plan.
            missing.push_back(name);
        }
        plan.push_back(std::move(binding));
    });
    if (!missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += fmt::format("{}{}", names.empty() ? "" : ", ", name);
        throw Problem{fmt::format("--{}: {} is missing {} (neither given as NAME=VALUE nor a column of {})", group,
                                  rule, names, source)};
    }
    return plan;
}

// ---- The bars ---------------------------------------------------------------------

// One column of the bars as one kind reads it.
struct Stored {
    // Never host_boolean: want() files those under int32. The kind decides which one of the three
    // vectors grows, by one entry per bar; the other two stay empty.
    ArgumentKind kind;
    std::size_t field;  // its place in the header
    std::vector<double> reals;
    std::vector<std::int32_t> integers;
    std::vector<std::uint32_t> clock;
};

using ColumnKey = std::pair<std::string, ArgumentKind>;

// Each column that the bars must have, or that an argument reads, parsed by
// its kind into memory: a problem names the file, the line and the column.
class BarsReader {
  public:
    BarsReader(std::istream& in, std::string source) : reader_(in), source_(std::move(source)) {}

    // Must run once, before want(), columns() and read_rows(): it fills the name and place tables
    // that they look into. It also registers the columns that the loop itself reads, whether or
    // not a rule's argument uses them.
    void read_header() {
        std::string error;
        // A read that fails without an error text means that there was no row at all, which is
        // reported as a missing header.
        if (!reader_.next(header_, error) || !error.empty())
            throw Problem{fmt::format("{}:1: {}", source_, error.empty() ? "no header row" : error)};
        for (std::size_t c = 0; c < header_.size(); ++c) {
            if (!columns_.insert(header_[c]).second)
                throw Problem{fmt::format("{}:1: column {}: '{}' appears twice", source_, c + 1, printable(header_[c]))};
            place_[header_[c]] = c;
        }
        for (const char* name : {"server_time", "price"})
            if (!columns_.contains(name))
                throw Problem{fmt::format("{}:1: no {} column (the bars need server_time and price)", source_, name)};
        // The two answers differ only when exactly one of the columns is there; a range needs both
        // ends.
        if (columns_.contains("high") != columns_.contains("low"))
            throw Problem{fmt::format("{}:1: a {} column without {}; give both or neither", source_,
                                      columns_.contains("high") ? "high" : "low",
                                      columns_.contains("high") ? "low" : "high")};
        // Registered under fixed kinds, because the checks in read_rows and the lookups in reals()
        // ask for these columns by the same name and kind.
        want("server_time", ArgumentKind::server_time);
        want("price", ArgumentKind::float64);
        if (columns_.contains("spread_points")) want("spread_points", ArgumentKind::float64);
        if (columns_.contains("high")) {
            want("high", ArgumentKind::float64);
            want("low", ArgumentKind::float64);
        }
        if (columns_.contains("open")) {
            if (!columns_.contains("high"))
                throw Problem{fmt::format("{}:1: an open column without high and low; an open is the first price of a "
                                          "bar's range, give all three",
                                          source_)};
            want("open", ArgumentKind::float64);
        }
    }

    [[nodiscard]] const std::set<std::string, std::less<>>& columns() const { return columns_; }

    // Registers a column to be parsed as `kind`; asking again for the same pair changes nothing.
    // The name must be in the header, or place_.at throws. Call it before read_rows: a column
    // added later would hold fewer entries than there are bars.
    void want(const std::string& name, ArgumentKind kind) {
        // Host booleans are stored as int32, so an argument of either kind shares one parsed copy.
        // One column wanted as both float64 and int32 gets two entries, and then each cell is
        // parsed once for each.
        const ColumnKey key{name, kind == ArgumentKind::host_boolean ? ArgumentKind::int32 : kind};
        if (!stored_.contains(key)) stored_.emplace(key, Stored{key.second, place_.at(name), {}, {}, {}});
    }

    // Every row; false when `stop` was set before the end.
    bool read_rows(const std::atomic<bool>& stop) {
        std::vector<std::string> row;
        std::string error;
        std::uint32_t previous_time = 0;
        std::size_t previous_line = 0;
        // read_header has registered this entry, so at() finds it, and the reference stays valid
        // because no column is added to the map while rows are read.
        Stored& clock = stored_.at({"server_time", ArgumentKind::server_time});
        while (reader_.next(row, error)) {
            const std::size_t line = reader_.line();
            // One look at the flag per 4096 bars, at bars 0, 4096, 8192 and so on, keeps the
            // atomic read out of the cost of most rows.
            if ((rows_ & 0xFFFU) == 0 && stop.load(std::memory_order_relaxed)) return false;
            if (!error.empty()) throw Problem{fmt::format("{}:{}: {}", source_, line, error)};
            // Without this skip a blank line would be taken for a short row and refused for its
            // missing server_time.
            if (row.size() == 1 && row[0].empty() && header_.size() > 1) continue;  // a blank line
            // Only a row that is too long is an error here. A row that ends early is allowed: its
            // absent cells are treated as empty ones below.
            if (row.size() > header_.size())
                throw Problem{fmt::format("{}:{}: column {}: a value beyond the header's {} columns", source_, line,
                                          header_.size() + 1, header_.size())};
            for (auto& [key, column] : stored_) {
                const std::string& text = column.field < row.size() ? row[column.field] : empty_;
                if (column.kind == ArgumentKind::float64 && text.empty()) {
                    // An empty cell is a value missing, NaN, as pandas reads it.
                    column.reals.push_back(std::numeric_limits<double>::quiet_NaN());
                    continue;
                }
                // Whole numbers and clock times have no value that could stand for "missing", so
                // an empty cell in such a column ends the run, where a float64 column takes a NaN.
                if (text.empty()) throw Problem{fmt::format("{}:{}: column {}: missing value", source_, line, key.first)};
                const ParseResult parsed = parse_value(column.kind, text);
                if (!parsed.value)
                    throw Problem{fmt::format("{}:{}: column {}: {}", source_, line, key.first, parsed.error)};
                // Host booleans arrive here as int32, so the default case takes the remaining
                // kinds that are stored as whole numbers.
                switch (column.kind) {
                    case ArgumentKind::float64: column.reals.push_back(parsed.value->real); break;
                    case ArgumentKind::server_time:
                        column.clock.push_back(static_cast<std::uint32_t>(parsed.value->integer));
                        break;
                    default: column.integers.push_back(static_cast<std::int32_t>(parsed.value->integer)); break;
                }
            }
            // The last entry is this row's own, since an empty or unreadable server_time has
            // already thrown. Bars with equal times pass; only a step back in time is refused.
            const std::uint32_t time = clock.clock.back();
            if (rows_ > 0 && time < previous_time)
                throw Problem{fmt::format("{}:{}: column server_time: {} is before {} on line {}: the loop takes the "
                                          "bars in their order (sort them first)",
                                          source_, line, time, previous_time, previous_line)};
            // Stricter than the price columns: an empty spread cell has become a NaN above, and it
            // is refused here instead of being kept as a missing value.
            if (columns_.contains("spread_points")) {
                const double spread = stored_.at({"spread_points", ArgumentKind::float64}).reals.back();
                if (!std::isfinite(spread))
                    throw Problem{fmt::format("{}:{}: column spread_points: {} is not finite (the ask would be unknown)",
                                              source_, line, format_number(spread))};
                if (spread < 0)
                    throw Problem{fmt::format("{}:{}: column spread_points: {} is negative (the ask is never below "
                                              "the bid)",
                                              source_, line, format_number(spread))};
            }
            // NaN (an empty cell) is a bar without a price, or a range
            // without its high or low; an infinity is no price at all.
            for (const char* name : {"price", "high", "low", "open"}) {
                if (!columns_.contains(name)) continue;
                const double value = stored_.at({name, ArgumentKind::float64}).reals.back();
                if (std::isinf(value))
                    throw Problem{fmt::format("{}:{}: column {}: {} is infinite (an empty cell or nan is none)",
                                              source_, line, name, format_number(value))};
            }
            // The line is kept beside the time because blank lines and the header make it differ
            // from the bar's index, and the order message has to point at the earlier line itself.
            previous_time = time;
            previous_line = line;
            ++rows_;
        }
        // A read that a signal interrupts ends the input early: the stop
        // flag tells it from the input's end.
        if (stop.load(std::memory_order_relaxed)) return false;
        // next() can also fail with an error instead of delivering a row, which leaves the loop
        // before the check inside it is reached.
        if (!error.empty()) throw Problem{fmt::format("{}:{}: {}", source_, reader_.line(), error)};
        return true;
    }

    [[nodiscard]] std::ptrdiff_t rows() const { return static_cast<std::ptrdiff_t>(rows_); }
    // Folds host_boolean into int32 just as want() does, so that a plan's own kind finds the
    // entry. A pair that was never registered makes at() throw.
    [[nodiscard]] const Stored& column(const std::string& name, ArgumentKind kind) const {
        return stored_.at({name, kind == ArgumentKind::host_boolean ? ArgumentKind::int32 : kind});
    }
    // A null pointer stands for a column that the header lacks. Otherwise it points into the
    // column's vector, which another parsed row could reallocate, so take it only after read_rows
    // is done. It serves the float64 columns that read_header registers.
    [[nodiscard]] const double* reals(const char* name) const {
        return columns_.contains(name) ? column(name, ArgumentKind::float64).reals.data() : nullptr;
    }

  private:
    CsvReader reader_;
    std::string source_;
    std::vector<std::string> header_;
    std::set<std::string, std::less<>> columns_;
    std::map<std::string, std::size_t, std::less<>> place_;
    std::map<ColumnKey, Stored> stored_;
    // Accepted bars, not lines: the header and blank lines are not counted.
    std::size_t rows_ = 0;
    // What a cell's text refers to when its row ends before the column, so that short rows need no
    // copy of a string.
    const std::string empty_;
};

// Registers the columns that a plan reads, each under the kind of the argument that reads it. The
// plan must come from plan_group with the same Table, as the two are matched by position.
template <const auto& Table>
void want_columns(BarsReader& bars, const std::vector<Binding>& plan) {
    std::size_t i = 0;
    core::for_each_argument<Table>([&](const auto& argument) {
        if (plan[i].from == Binding::From::column) bars.want(plan[i].column, argument.kind);
        ++i;
    });
}

// A stored column's values as the type T an argument holds.
template <typename T>
const T* values_of(const Stored& stored) {
    // T must be the type that belongs to the stored kind. Another T would pick one of the vectors
    // that were left empty, and nothing here would notice.
    if constexpr (std::is_same_v<T, double>)
        return stored.reals.data();
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return stored.integers.data();
    else
        return stored.clock.data();
}

// An ArgValue carries a whole number and a real beside each other, and T decides which one is
// meant. The point is passed as ArgValue{0, point}, so it comes through only for a T of double.
template <typename T>
T value_as(const ArgValue& value) {
    if constexpr (std::is_same_v<T, double>)
        return value.real;
    else
        return static_cast<T>(value.integer);
}

// One argument's column. The rule headers' tables hold price and point as
// doubles and server_time as the clock, so those read their own kinds.
template <typename T>
engine::Column<T> column_for(const Binding& binding, ArgumentKind kind, const BarsReader& bars, double point) {
    // Sources without a row of their own become constants. For a loop-supplied argument the T{} is
    // just a placeholder: fill_columns marks that column as filled by the loop.
    switch (binding.from) {
        case Binding::From::loop: return engine::Column<T>::constant(T{});
        case Binding::From::value: return engine::Column<T>::constant(value_as<T>(binding.value));
        case Binding::From::column: return engine::Column<T>::of(values_of<T>(bars.column(binding.column, kind)));
        case Binding::From::point: return engine::Column<T>::constant(value_as<T>(ArgValue{0, point}));
        case Binding::From::price:
            return engine::Column<T>::of(values_of<T>(bars.column("price", ArgumentKind::float64)));
        case Binding::From::clock:
            return engine::Column<T>::of(values_of<T>(bars.column("server_time", ArgumentKind::server_time)));
    }
    // Not reached for any of the enumerators above; it gives the function a value on every path.
    return engine::Column<T>::constant(T{});
}

// Takes pointers into the bars' vectors, so it runs after read_rows, and `bars` must outlive the
// use of `columns`.
template <const auto& Table>
void fill_columns(engine::RuleColumns<Table>& columns, const std::vector<Binding>& plan, const BarsReader& bars,
                  double point) {
    // Expands once per argument index at compile time, because each column has its own value type.
    // The comma inside keeps the two steps together for an index: its column is assigned, then it
    // is recorded whether the loop supplies it.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((columns.template column<I>() = column_for<typename core::argument_at<I, Table>::value_type>(
              plan[I], core::argument_at<I, Table>::kind, bars, point),
          columns.set_from_loop(I, plan[I].from == Binding::From::loop)),
         ...);
    }(std::make_index_sequence<core::arity<Table>>{});
}

// ---- The settings beside the rules ---------------------------------------------------------

struct Settings {
    double point = 1;
    std::int64_t max_positions = 1;
    // A bit set of engine::buy_side and engine::sell_side. It is 0 only until --sides has been
    // parsed, which sets at least one bit or throws.
    int sides = 0;
    engine::Protection protection;
    std::optional<AccountFields> account;
};

// Checks every option that can be judged without the bars. The protection settings are parsed
// before the account, because sizing by risk has to know whether a stop was given.
Settings settings_of(const BacktestOptions& options) {
    Settings s;
    if (options.point.empty()) throw Problem{"--point is required: the price unit, positive and finite"};
    s.point = positive_finite("point", options.point, "a positive finite number");
    // A subnormal double holds fewer digits than a price: every distance in
    // points (a price difference over the point) would be off, or infinite.
    if (s.point < std::numeric_limits<double>::min())
        throw Problem{fmt::format("--point: '{}' is not a positive finite number of at least {} (a normal double)",
                                  printable(options.point), format_number(std::numeric_limits<double>::min()))};
    const auto most = parse_integer(options.max_positions);
    if (!most || *most < 1)
        throw Problem{fmt::format("--max_positions: '{}' is not a whole number of at least 1 (per side) and below 2^63",
                                  printable(options.max_positions))};
    s.max_positions = *most;
    std::string_view sides = options.sides;
    // Takes one side per turn. "buy,sell" gives "buy", then "sell" with no comma left, and ends
    // with both bits set; "buy,buy" sets the same bit twice and means buy. An empty text, or the
    // empty piece after the comma in "buy,", matches neither side and throws.
    while (true) {
        const auto comma = sides.find(',');
        const std::string_view side = sides.substr(0, comma);
        if (side == "buy")
            s.sides |= engine::buy_side;
        else if (side == "sell")
            s.sides |= engine::sell_side;
        else
            throw Problem{fmt::format("--sides: '{}' is not buy, sell or buy,sell", printable(options.sides))};
        if (comma == std::string_view::npos) break;
        sides.remove_prefix(comma + 1);
    }
    if (options.stop_loss)
        s.protection.stop_loss = positive_finite("stop_loss", *options.stop_loss, "a positive finite number of points");
    if (options.take_profit)
        s.protection.take_profit =
            positive_finite("take_profit", *options.take_profit, "a positive finite number of points");
    if (options.max_hold) {
        const auto seconds = parse_integer(*options.max_hold);
        if (!seconds || *seconds < 1)
            throw Problem{fmt::format("--max_hold: '{}' is not a whole number of seconds of at least 1",
                                      printable(*options.max_hold))};
        s.protection.max_hold = *seconds;
    }
    if (options.trailing_stop)
        s.protection.trailing_stop =
            positive_finite("trailing_stop", *options.trailing_stop, "a positive finite number of points");
    // Zero is a valid slippage, so positive_finite cannot be used here.
    if (options.slippage) {
        const auto value = real_of(*options.slippage);
        if (!value || !std::isfinite(*value) || *value < 0)
            throw Problem{fmt::format("--slippage: '{}' is not a finite number of points, 0 or more",
                                      printable(*options.slippage))};
        s.protection.slippage = *value;
    }
    if (options.fill) {
        if (*options.fill != "close" && *options.fill != "next_open")
            throw Problem{fmt::format("--fill: '{}' is not close or next_open", printable(*options.fill))};
        s.protection.next_open = *options.fill == "next_open";
    }
    if (options.account) {
        // Starts from AccountFields' own defaults; an item replaces one field, and fields that are
        // not named keep their default.
        AccountFields account;
        bool valued = false;
        std::set<std::string, std::less<>> given;
        for (const std::string& item : *options.account) {
            // An empty item binds nothing, so --account '' alone goes on to the point_value check
            // after the loop and is refused there.
            if (item.empty()) continue;
            const auto [name, text] = name_and_value("account", item);
            // A field given twice is a mistake whichever way it is read (the
            // first or the last): neither is taken.
            static constexpr std::array<std::string_view, 17> fields{
                "point_value", "lot",      "commission",    "swap_buy",    "swap_sell", "triple_day",
                "deposit",     "swap_days", "margin",       "leverage",    "contract_size", "margin_call",
                "stop_out",    "risk",     "lot_step",      "min_lot",     "max_lot"};
            // Only known names are recorded. An unknown one falls through the branches below and
            // gets the message that lists the fields, even when it is given twice.
            if (std::find(fields.begin(), fields.end(), name) != fields.end() && !given.insert(name).second)
                throw Problem{fmt::format("--account: {} is given twice", printable(name))};
            if (name == "swap_days") {
                // Weekdays as digits, 0 Sunday: 12345 is Monday to Friday.
                engine::weekday_mask days = 0;
                // An empty text is refused, because "no days" has to be said as none, which skips
                // the digits and leaves the mask at 0.
                bool valid = text != "";
                if (text != "none") {
                    // 12345 sets the bits 2, 4, 8, 16 and 32, a mask of 62. In 11 the second digit
                    // finds its bit already set, and `valid` then stays false for the rest of the
                    // text.
                    for (const char digit : text) {
                        if (digit < '0' || digit > '6') {
                            valid = false;
                            break;
                        }
                        const unsigned bit = 1U << static_cast<unsigned>(digit - '0');  // [1, 64]
                        valid = valid && (days & bit) == 0;
                        days = static_cast<engine::weekday_mask>(days | bit);
                    }
                }
                if (!valid)
                    throw Problem{fmt::format("--account swap_days: '{}' is not distinct weekdays as digits from 0 "
                                              "(Sunday) to 6, such as 12345, or none",
                                              printable(text))};
                account.swap_days = days;
                continue;
            }
            if (name == "margin" || name == "leverage" || name == "contract_size" || name == "risk") {
                // A reference to the chosen optional lets one check serve the four fields that can
                // be switched off. Only risk has an upper bound as well: 0.02 is taken, 1 is not.
                std::optional<double>& field = name == "margin"     ? account.margin
                                               : name == "leverage" ? account.leverage
                                               : name == "risk"     ? account.risk
                                                                    : account.contract_size;
                const auto value = real_of(text);
                if (text == "none") {
                    // Clears the field, default included, so the checks after the loop see it as
                    // not given.
                    field.reset();
                } else if (!value || !std::isfinite(*value) || !(*value > 0) || (name == "risk" && !(*value < 1))) {
                    throw Problem{fmt::format("--account {}: '{}' is not {}", name, printable(text),
                                              name == "risk" ? "a fraction of the equity above 0 and below 1, or none"
                                                             : "a positive finite number, or none")};
                } else {
                    field = *value;
                }
                continue;
            }
            if (name == "triple_day") {
                const auto day = parse_integer(text);
                if (text == "none") {
                    // Without a triple day the engine is given -1 in run_backtest, a number that
                    // no weekday has.
                    account.triple_day.reset();
                } else if (!day || *day < 0 || *day > 6) {
                    throw Problem{fmt::format("--account triple_day: '{}' is not a weekday from 0 (Sunday) to 6, or none",
                                              printable(text))};
                } else {
                    account.triple_day = static_cast<int>(*day);
                }
                continue;
            }
            // Maps the remaining names to plain doubles; the null pointer at the end of the chain
            // is what marks an unknown name.
            double* field = name == "point_value" ? &account.point_value
                            : name == "lot"       ? &account.lot
                            : name == "commission" ? &account.commission
                            : name == "swap_buy"  ? &account.swap_buy
                            : name == "swap_sell" ? &account.swap_sell
                            : name == "deposit"   ? &account.deposit
                            : name == "margin_call" ? &account.margin_call
                            : name == "stop_out"  ? &account.stop_out
                            : name == "lot_step"  ? &account.lot_step
                            : name == "min_lot"   ? &account.min_lot
                            : name == "max_lot"   ? &account.max_lot
                                                  : nullptr;
            if (field == nullptr)
                throw Problem{fmt::format("--account: no field '{}'; it takes point_value, lot, commission, swap_buy, "
                                          "swap_sell, triple_day, deposit, swap_days, margin, leverage, "
                                          "contract_size, margin_call, stop_out, risk, lot_step, min_lot and max_lot",
                                          printable(name))};
            const auto value = real_of(text);
            // Two classes of lower bound. The swap rates belong to neither, so they may be
            // negative, zero or positive as long as they are finite.
            const bool positive = name == "point_value" || name == "lot" || name == "deposit" || name == "lot_step" ||
                                  name == "min_lot" || name == "max_lot";
            const bool not_negative = name == "commission" || name == "margin_call" || name == "stop_out";
            if (!value || !std::isfinite(*value) || (positive && !(*value > 0)) || (not_negative && *value < 0))
                throw Problem{fmt::format("--account {}: '{}' is not {}", name, printable(text),
                                          positive       ? "a positive finite number"
                                          : not_negative ? "a finite number of 0 or more"
                                                         : "a finite number")};
            *field = *value;
            // Remembers that the user gave a point_value, which the field's content alone could
            // not tell from its default.
            valued = valued || name == "point_value";
        }
        // The checks from here on compare fields with one another, so they wait until all items
        // are in: the items may come in any order.
        if (!valued) throw Problem{"--account needs point_value (the value of one point for one lot)"};
        // Shifts the mask down to the triple day's bit. With Monday to Friday (62), day 3 gives 62
        // >> 3 = 7, whose lowest bit is set, and passes; day 0 leaves 62, whose lowest bit is
        // clear, and is refused. A default triple_day is held to this too, so a changed swap_days
        // may need a changed triple_day.
        if (account.triple_day && ((static_cast<unsigned>(account.swap_days) >> static_cast<unsigned>(*account.triple_day)) & 1U) == 0)
            throw Problem{fmt::format("--account triple_day: {} is not one of swap_days", *account.triple_day)};
        if (account.margin && account.leverage)
            throw Problem{"--account: give margin (money per lot) or leverage with contract_size, not both"};
        // Either one alone is refused, so contract_size beside margin, without leverage, is an
        // error as well.
        if (account.leverage.has_value() != account.contract_size.has_value())
            throw Problem{"--account: leverage and contract_size go together (a lot's margin is contract_size x the "
                          "open price / leverage)"};
        // Equal limits are allowed and leave one possible lot size.
        if (account.min_lot > account.max_lot)
            throw Problem{fmt::format("--account: min_lot {} is above max_lot {}", format_number(account.min_lot),
                                      format_number(account.max_lot))};
        // A NaN distance means that the stop was not given. With neither stop set there is no loss
        // per lot to size the trade by.
        if (account.risk && std::isnan(s.protection.stop_loss) && std::isnan(s.protection.trailing_stop))
            throw Problem{"--account risk: sizing by risk needs --stop_loss or --trailing_stop (the risk is what a "
                          "trade loses at its stop)"};
        s.account = account;
    }
    return s;
}

// ---- The output ---------------------------------------------------------------------

const char* reason_name(engine::Reason reason) {
    // There is no default case, so that a compiler which checks switches over enums can point here
    // when a Reason is added. The names are output that readers may match on.
    switch (reason) {
        case engine::Reason::open: return "open";
        case engine::Reason::rule: return "rule";
        case engine::Reason::stop_loss: return "stop_loss";
        case engine::Reason::take_profit: return "take_profit";
        case engine::Reason::max_hold: return "max_hold";
        case engine::Reason::trailing_stop: return "trailing_stop";
        case engine::Reason::stop_out: return "stop_out";
    }
    return "?";
}

// --digits: how many significant digits the CSV's numbers keep, or none
// (every number the exact double). JSON is read by programs: it is exact.
std::optional<int> digits_of(const BacktestOptions& options) {
    // An empty result means exact output, which is also the only result that --json can go on
    // with.
    if (!options.digits) return std::nullopt;
    // The range check comes before the narrowing cast below. 17 significant digits are enough to
    // tell any two doubles apart, so more would change nothing.
    const auto digits = parse_integer(*options.digits);
    if (!digits || *digits < 1 || *digits > 17)
        throw Problem{fmt::format("--digits: '{}' is not a whole number of significant digits from 1 to 17",
                                  printable(*options.digits))};
    if (options.json)
        throw Problem{"--digits rounds the CSV tables for reading; --json writes every number exactly, so it takes "
                      "no --digits"};
    return static_cast<int>(*digits);
}

// A number as text: the shortest way that reads back the same double, or,
// with `digits`, that of the double nearest the number rounded to so many
// significant digits (-19.999999999999996 to 12 digits is -20), so that no
// trailing zeros or exponent but the shortest form's own appear.
std::string number_text(double value, std::optional<int> digits) {
    // NaN, the infinities and zero have no digits to round; passing them straight on also leaves a
    // negative zero's sign to format_number.
    if (!digits || !std::isfinite(value) || value == 0) return format_number(value);
    char buffer[64];
    // "%.*e" counts the digits after the first one, hence the minus 1. For 12 digits,
    // -19.999999999999996 prints as -2.00000000000e+01, which strtod reads as -20. At 17 digits
    // the text has at most 24 characters, well within the buffer.
    std::snprintf(buffer, sizeof buffer, "%.*e", *digits - 1, value);
    const double rounded = std::strtod(buffer, nullptr);
    // The largest doubles round up past the last one: those keep their digits.
    return format_number(std::isfinite(rounded) ? rounded : value);
}

// A figure as text: numbers as number_text writes them, moments as
// "YYYY-MM-DD HH:MM:SS", durations in seconds; "" for none.
std::string text_of(const Figure& figure, std::optional<int> digits = std::nullopt) {
    switch (figure.kind) {
        case Figure::Kind::number: return number_text(figure.number, digits);
        case Figure::Kind::count: return std::to_string(figure.integer);
        case Figure::Kind::moment: return format_time(static_cast<std::uint32_t>(figure.integer));
        // Durations are held in nanoseconds: 90000000000 becomes 90 seconds. This is the only kind
        // for which `missing` is looked at.
        case Figure::Kind::duration:
            return figure.missing ? "" : number_text(static_cast<double>(figure.integer) / 1e9, digits);
    }
    return "";
}

// JSON has no NaN or infinity: NaN is null, an infinity the string "inf"
// or "-inf". A whole double keeps a ".0", so that a reader takes it for the
// double it is (-0.0 keeps its sign).
std::string json_number(double value) {
    // Tested before the number is formatted, because the ".0" rule below would otherwise append to
    // a word instead of a number.
    if (std::isnan(value)) return "null";
    if (std::isinf(value)) return value > 0 ? "\"inf\"" : "\"-inf\"";
    std::string text = format_number(value);
    // 5 becomes 5.0, while 0.5 and a text with an exponent are left as they are.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Takes no digits, so the numbers stay exact. Moments are quoted as strings; a duration is written
// bare, or as null when there is none.
std::string json_of(const Figure& figure) {
    switch (figure.kind) {
        case Figure::Kind::number: return json_number(figure.number);
        case Figure::Kind::count: return std::to_string(figure.integer);
        case Figure::Kind::moment: return json_string(text_of(figure));
        case Figure::Kind::duration: return figure.missing ? "null" : text_of(figure);
    }
    return "null";
}

// False when `stop` was set before every trade was written.
bool write_results(std::ostream& out, const engine::SetResult& result, const std::vector<NamedFigure>& summary,
                   const std::uint32_t* clock, const std::optional<AccountFields>& account, bool json,
                   std::optional<int> digits, const std::atomic<bool>& stop) {
    // True at trades 4095, 8191 and so on while the flag is set, so output of fewer than 4096
    // trades is never cut short here. A false return leaves the text so far in `out`, which for
    // JSON is an unfinished document.
    const auto stopped = [&stop](std::size_t t) { return (t & 0xFFFU) == 0xFFFU && stop.load(); };
    // Each trade's fields, in the order of the Python package's trades but
    // for the bars' index labels; the JSON form of each beside it.
    enum class Json : std::uint8_t { string, integer, number };
    // `names`, `forms`, the numbers of trade_values and the fields of trade_fields are parallel
    // lists joined by index. A new column has to be put at the same place in all four.
    std::vector<std::string> names{"side",       "open_row", "open_time",   "open_price", "close_row",
                                   "close_time", "close_price", "points",   "swap_points", "reason",
                                   "stop_price", "take_price"};
    std::vector<Json> forms{Json::string,  Json::integer, Json::integer, Json::number, Json::integer, Json::integer,
                            Json::number,  Json::number,  Json::number,  Json::string, Json::number,  Json::number};
    // Appended at the end, at indices 12 and 13, so the places of the first twelve do not depend
    // on whether an account was given.
    if (account) {
        names.insert(names.end(), {"lots", "money"});
        forms.insert(forms.end(), {Json::number, Json::number});
    }
    const auto trade_values = [&](const engine::Trade& trade) {
        // A negative close_row marks a trade that is still open when the bars end.
        const bool open = trade.close_row < 0;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // The zeros hold the places of fields that are not numbers; nothing reads them, because
        // both writers look at `forms` first. An open trade's close price is made NaN here, so it
        // comes out empty or null whatever the trade holds.
        std::vector<double> numbers{0, 0, 0, trade.open_price, 0, 0, open ? nan : trade.close_price, trade.points,
                                    trade.swap_points, 0, trade.stop_price, trade.take_price};
        if (account) numbers.insert(numbers.end(), {trade.lots, trade_money(trade, *account)});
        return numbers;
    };
    const auto trade_fields = [&](const engine::Trade& trade) {
        const bool open = trade.close_row < 0;
        // A NaN (a close price while open, a level not given) is empty, as pandas reads it.
        const std::vector<double> numbers = trade_values(trade);
        // The first seven fields, with empty strings where a price goes in later. For an open
        // trade the conditional also keeps clock[] from being indexed with the negative close_row.
        std::vector<std::string> fields{trade.buy ? "buy" : "sell", std::to_string(trade.open_row),
                                        std::to_string(clock[trade.open_row]), "",
                                        open ? "" : std::to_string(trade.close_row),
                                        open ? "" : std::to_string(clock[trade.close_row]), ""};
        // Fills up with empty strings, so that a NaN number, which is skipped below, needs no step
        // of its own.
        fields.resize(names.size());
        // 9 is the place of "reason" in `names`.
        fields[9] = reason_name(trade.reason);
        for (std::size_t f = 0; f < names.size(); ++f)
            if (forms[f] == Json::number && !std::isnan(numbers[f])) fields[f] = number_text(numbers[f], digits);
        return fields;
    };
    // CSV output is two tables with a blank line between them: the figures, then the trades.
    if (!json) {
        write_csv_record(out, {"figure", "value"});
        for (const auto& [name, figure] : summary) write_csv_record(out, {name, text_of(figure, digits)});
        out << '\n';
        write_csv_record(out, names);
        for (std::size_t t = 0; t < result.trades.size(); ++t) {
            if (stopped(t)) return false;
            write_csv_record(out, trade_fields(result.trades[t]));
        }
        return true;
    }
    out << "{\"summary\":{";
    for (std::size_t k = 0; k < summary.size(); ++k)
        out << (k == 0 ? "" : ",") << json_string(summary[k].name) << ':' << json_of(summary[k].figure);
    out << "},\n\"trades\":[";
    for (std::size_t t = 0; t < result.trades.size(); ++t) {
        if (stopped(t)) return false;
        const engine::Trade& trade = result.trades[t];
        // The text decides which values are null and supplies the integers; the doubles beside it
        // are needed because json_number writes numbers in a form of its own.
        const std::vector<std::string> fields = trade_fields(trade);
        const std::vector<double> numbers = trade_values(trade);
        out << (t == 0 ? "\n{" : ",\n{");
        for (std::size_t f = 0; f < names.size(); ++f) {
            std::string value;
            if (forms[f] == Json::string)
                value = json_string(fields[f]);
            else if (fields[f].empty())
                value = "null";
            else if (forms[f] == Json::number)
                value = json_number(numbers[f]);
            else
                value = fields[f];
            out << (f == 0 ? "" : ",") << json_string(names[f]) << ':' << value;
        }
        out << '}';
    }
    out << "]}\n";
    return true;
}

// Gives the engine's untyped stop hook a way to read the flag: `context` is the address of
// run_backtest's `stop`.
bool stop_requested(void* context) { return static_cast<const std::atomic<bool>*>(context)->load(); }

}  // namespace

// Answers 0 when the results were written, backtest_usage_error for a Problem,
// backtest_interrupted once a stop is noticed, and 1 when the output could not be written.
int run_backtest(const BacktestOptions& options, std::istream& in, const std::string& source, std::ostream& out,
                 std::ostream& err, const std::atomic<bool>& stop) {
    namespace sr = signal_rules;
    namespace tf = time_filters;
    engine::SetResult result;
    std::vector<NamedFigure> summary;
    std::optional<AccountFields> account;
    const std::uint32_t* clock = nullptr;
    try {
        // Both calls come before the bars are touched, so a mistake in these options is reported
        // without waiting for any input.
        const Settings settings = settings_of(options);
        const std::optional<int> digits = digits_of(options);
        account = settings.account;
        BarsReader bars(in, source);
        bars.read_header();
        // The last list names the arguments that the loop works out by itself as it goes;
        // plan_group leaves them to it unless the user binds them.
        const auto entry = plan_group<sr::entry_argument_table>("entry", "open_buy", options.entry, bars.columns(),
                                                                source, {"allowed", "anchor_price"});
        const auto exit = plan_group<sr::exit_argument_table>("exit", "close_buy", options.exit, bars.columns(), source,
                                                              {"reference_price"});
        // Left empty for a filter that is not in use. Each later step on them repeats the same
        // test, since an empty plan must not be indexed.
        std::vector<Binding> calendar, hours;
        if (options.use_calendar)
            calendar = plan_group<tf::calendar_argument_table>("calendar", "can_trade", options.calendar,
                                                               bars.columns(), source, {});
        if (options.use_hours)
            hours = plan_group<tf::hours_argument_table>("hours", "can_open", options.hours, bars.columns(), source, {});
        want_columns<sr::entry_argument_table>(bars, entry);
        want_columns<sr::exit_argument_table>(bars, exit);
        if (options.use_calendar) want_columns<tf::calendar_argument_table>(bars, calendar);
        if (options.use_hours) want_columns<tf::hours_argument_table>(bars, hours);
        if (!bars.read_rows(stop)) {
            // Nothing has been written to `out` yet, so an interruption up to this point leaves no
            // partial result.
            err << "orvanta backtest: interrupted\n";
            return backtest_interrupted;
        }

        engine::SetParameters set;
        fill_columns(set.entry, entry, bars, settings.point);
        fill_columns(set.exit, exit, bars, settings.point);
        set.use_calendar = options.use_calendar;
        if (set.use_calendar) fill_columns(set.calendar, calendar, bars, settings.point);
        set.use_hours = options.use_hours;
        if (set.use_hours) fill_columns(set.hours, hours, bars, settings.point);
        set.point = settings.point;
        set.max_positions = settings.max_positions;
        set.sides = settings.sides;
        set.protection = settings.protection;
        if (account) {
            // The engine's account has plain fields where the options have optionals: NaN stands
            // for an amount not given, and -1 for no triple day.
            const double nan = std::numeric_limits<double>::quiet_NaN();
            engine::Account& a = set.account;
            a.given = true;
            a.point_value = account->point_value, a.lot = account->lot, a.commission = account->commission;
            a.swap_buy = account->swap_buy, a.swap_sell = account->swap_sell;
            a.triple_day = account->triple_day.value_or(-1);
            a.swap_days = account->swap_days;
            a.deposit = account->deposit;
            a.margin_per_lot = account->margin.value_or(nan), a.leverage = account->leverage.value_or(nan);
            a.contract_size = account->contract_size.value_or(nan);
            a.margin_call = account->margin_call, a.stop_out = account->stop_out;
            a.risk = account->risk.value_or(nan);
            a.lot_step = account->lot_step, a.min_lot = account->min_lot, a.max_lot = account->max_lot;
        }
        // Checked here because the need for an open column comes from an option, which the bars'
        // reader does not know. High and low need no test of their own: read_header refuses an
        // open column without them.
        if (settings.protection.next_open && !bars.columns().contains("open"))
            throw Problem{fmt::format("{}:1: --fill next_open needs an open column (with high and low)", source)};
        // Points into `bars`, which is destroyed at the end of the try block, so the summary and
        // the writing that use it stay inside the block.
        clock = bars.column("server_time", ArgumentKind::server_time).clock.data();
        // Columns that the header lacks are passed as null pointers. The list follows the order of
        // engine::Bars' members, with the open prices last.
        const engine::Bars history{bars.reals("price"), bars.reals("spread_points"), bars.reals("high"),
                                   bars.reals("low"), engine::Clock{clock, nullptr}, bars.rows(),
                                   bars.reals("open")};
        engine::RunOptions run_options;
        // There is a single parameter set to run, so one thread is asked for and the answer is
        // read from results[0].
        run_options.threads = 1;
        // The hook takes a pointer to non-const, hence the cast; stop_requested turns it back into
        // a pointer to const and only loads the flag.
        run_options.stop = engine::StopHook{&stop_requested, const_cast<std::atomic<bool>*>(&stop)};
        engine::RunOutcome outcome = engine::run(history, {std::move(set)}, run_options);
        // The flag is read once more because it may be set after the engine's last look at it; the
        // run then ends before any output is begun.
        if (outcome.stopped || stop.load()) {
            err << "orvanta backtest: interrupted\n";
            return backtest_interrupted;
        }
        result = std::move(outcome.results[0]);
        summary = summary_figures(result, History{clock, history.price, history.rows, settings.point}, account);
        if (!write_results(out, result, summary, clock, account, options.json, digits, stop)) {
            // Part of the results may already be in the stream. They are pushed out before the
            // message is written, and the return value tells the caller that they are incomplete.
            out.flush();
            err << "orvanta backtest: interrupted\n";
            return backtest_interrupted;
        }
    } catch (const Problem& problem) {
        // Every throw of a Problem comes before write_results, so after a usage error `out` holds
        // nothing. Other exceptions pass through to the caller.
        err << "orvanta backtest: " << printable(problem.message) << '\n';
        return backtest_usage_error;
    }
    // A stream may hold back its text, so a failed write can show up only at this flush; testing
    // the state before it could miss the failure.
    out.flush();
    // A failed stream is forgiven when output_reader_closed() answers true, and the run then still
    // counts as a success.
    if (!out && !output_reader_closed()) {
        err << "orvanta backtest: cannot write the output\n";
        return 1;
    }
    return 0;
}

}  // namespace orvanta::cli
