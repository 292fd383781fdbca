#include "cli/functions.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>

#include "boundary/gmt_offset_call.h"
#include "boundary/local_clock.h"
#include "boundary/shared_counter.h"
#include "signal_rules/entry_rules.h"
#include "signal_rules/exit_rules.h"
#include "time_filters/gmt_offset.h"
#include "time_filters/trading_calendar.h"
#include "time_filters/trading_hours.h"
#include "time_source/time_source.h"

namespace orvanta::cli {

namespace {

using signal_rules::EntryArguments;
using signal_rules::EntryTest;
using signal_rules::ExitArguments;
using signal_rules::ExitTest;
using signal_rules::negated_in_32_bits;
using signal_rules::points_to_price;
using signal_rules::test_name;
using time_filters::test_name;

// A double the shortest way that reads back the same, at `at`, which has
// room for most_number_bytes; the end of what was written. `known` are the
// values of the row being explained: one read from a field that is already
// this text (ArgValue::shortest) is copied from there.
constexpr std::size_t most_number_bytes = 32;  // 24 at most from to_chars
char* write_number(char* at, double value, std::span<const ArgValue> known = {}) {
    // A whole number below 10^5 in size is its digits, as the shortest form
    // writes it (the exponent form is never shorter there): most numbers an
    // explanation shows, without the general algorithm.
    // (Whole when converting to an integer and back gives it again: two
    // conversions, where trunc in SSE2 alone is a function of its own.)
    if (value > -1e5 && value < 1e5) {
        const auto whole = static_cast<std::int32_t>(value);  // (-10^5, 10^5), towards zero
        if (static_cast<double>(whole) == value) {
            if (std::signbit(value)) *at++ = '-';  // -0 too
            return std::to_chars(at, at + 8, whole < 0 ? -whole : whole).ptr;
        }
    }
    // The same bits are the same text: an argument shown as it was read.
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (const ArgValue& argument : known)
        if (!argument.shortest.empty() && std::bit_cast<std::uint64_t>(argument.real) == bits) {
            // 17 bytes at most, from a field that has field_readable_bytes
            // readable from its first (parse_field_into's): a copy of fixed
            // size, which needs no call.
            static_assert(field_readable_bytes <= most_number_bytes);
            std::memcpy(at, argument.shortest.data(), field_readable_bytes);
            return at + argument.shortest.size();
        }
    const auto copy = [at](std::string_view text) {
        std::memcpy(at, text.data(), text.size());
        return at + text.size();
    };
    if (std::isnan(value)) return copy("nan");
    if (std::isinf(value)) return copy(value < 0 ? "-inf" : "inf");
    // The texts last written, by their bits: a replay's reasons show the
    // same computed bounds row after row (distance_points x point over a few
    // distances), and the shortest-form search costs hundreds of
    // instructions where a hit costs a dozen. The same bits give the same
    // text, so a hit is exact; a miss overwrites the slot.
    struct Written {
        std::uint64_t bits;
        std::uint32_t size;  // 0: nothing here yet
        char text[24];       // to_chars' longest
    };
    thread_local std::array<Written, 256> written{};
    Written& slot = written[(bits * 0x9E3779B97F4A7C15u) >> 56];
    if (slot.size != 0 && slot.bits == bits) {
        std::memcpy(at, slot.text, sizeof slot.text);
        return at + slot.size;
    }
    const auto [end, error] = std::to_chars(at, at + most_number_bytes, value);
    if (error != std::errc{}) return copy("?");
    slot.bits = bits;
    slot.size = static_cast<std::uint32_t>(end - at);  // [1, 24]
    std::memcpy(slot.text, at, slot.size);
    return end;
}

// ---- The argument tables ------------------------------------------------------
// Each rule header's table says, for each argument in export-table order, its
// name, kind and meaning and the member of the rule's argument struct that
// holds it: the table, not a position, says where a value goes.

template <const auto& Table>
core::arguments_of<Table> build(std::span<const ArgValue> values) {
    core::arguments_of<Table> arguments{};
    std::size_t i = 0;
    core::for_each_argument<Table>([&](const auto& argument) {
        using Argument = std::remove_cvref_t<decltype(argument)>;
        if (i < values.size()) {
            if constexpr (Argument::kind == ArgType::float64)
                Argument::of(arguments) = values[i].real;
            else
                Argument::of(arguments) = static_cast<typename Argument::value_type>(values[i].integer);
        }
        ++i;
    });
    return arguments;
}

template <const auto& Table>
std::vector<Parameter> parameters_of() {
    std::vector<Parameter> parameters;
    parameters.reserve(core::arity<Table>);
    core::for_each_argument<Table>([&](const auto& argument) {
        parameters.push_back({argument.name, argument.kind, argument.meaning});
    });
    return parameters;
}

// The bytes each function's arguments take on 32-bit Windows.
template <const auto& Table>
constexpr std::uint32_t bytes_of = static_cast<std::uint32_t>(core::argument_area_bytes<Table>);
// GetGmtOffset's offset_out, a pointer, after its table's values.
constexpr std::uint32_t pointer_bytes_on_win32 = 4;

using boundary::gmt_offset_argument_table;
using signal_rules::entry_argument_table;
using signal_rules::exit_argument_table;
using time_filters::calendar_argument_table;
using time_filters::hours_argument_table;

std::string num(double value) { return format_number(value); }

std::string clock_time(const time_filters::CalendarFields& fields) {
    return fmt::format("{:02}:{:02}", fields.hour, fields.minute);
}

// ---- Entry and exit rules ----------------------------------------------------

// The words of an explanation, put together piece by piece: text as it is,
// a double as format_number writes it, a count in decimal. A replay builds
// one a row, into a string it keeps, so this allocates nothing and parses
// no format: the pieces go to a buffer on the stack, then to the string at
// once.
// A piece of an explanation's own text, with whether it holds a byte that
// CSV must quote (a comma, a quote, a line end), found as it is compiled:
// numbers never hold one, so whether a reason is written in quotes is known
// from its pieces, without a look at its bytes.
struct Text {
    std::string_view text;
    bool needs_quotes;
};
consteval Text text(const char* literal) {
    const std::string_view view(literal);
    bool quotes = false;
    for (const char ch : view) quotes = quotes || ch == ',' || ch == '"' || ch == '\r' || ch == '\n';
    return {view, quotes};
}
void add(std::string& words, Text piece) { words.append(piece.text); }
void add(std::string& words, double value) { append_number(words, value); }
void add(std::string& words, std::int32_t value) {
    char digits[16];
    words.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}
struct Words {
    char* at;
    std::span<const ArgValue> known;
    bool needs_quotes = false;
    void add(Text piece) {
        std::memcpy(at, piece.text.data(), piece.text.size());
        at += piece.text.size();
        needs_quotes = needs_quotes || piece.needs_quotes;
    }
    void add(double value) { at = write_number(at, value, known); }
    void add(std::int32_t value) { at = std::to_chars(at, at + 16, value).ptr; }
};
constexpr std::size_t bytes_at_most(Text piece) { return piece.text.size(); }
constexpr std::size_t bytes_at_most(double) { return most_number_bytes; }
constexpr std::size_t bytes_at_most(std::int32_t) { return 16; }
constexpr bool quoted(Text piece) { return piece.needs_quotes; }
constexpr bool quoted(double) { return false; }
constexpr bool quoted(std::int32_t) { return false; }
// Where the words go, with whether they need quotes in CSV, and the values of
// the row they explain (whose fields may be copied for the numbers read from
// them).
struct Said {
    std::string& words;
    bool& plain;
    std::span<const ArgValue> known;
};
// Inlined where it is said, so that each piece's size is a constant and its
// copy needs no call.
template <typename... Parts>
[[gnu::always_inline]] inline void say(const Said& to, const Parts&... parts) {
    char buffer[512];
    if ((bytes_at_most(parts) + ...) <= sizeof buffer) {
        Words into{buffer, to.known};
        (into.add(parts), ...);
        // Into the string kept from the last row, its room reused: a resize
        // that mostly shrinks and a copy, where assign takes the general way
        // of a replace.
        const auto size = static_cast<std::size_t>(into.at - buffer);
        to.words.resize(size);
        std::memcpy(to.words.data(), buffer, size);
        to.plain = !into.needs_quotes;
    } else {
        to.words.clear();
        (add(to.words, parts), ...);
        to.plain = !(quoted(parts) || ...);
    }
}

// The words for each test print the operands that the rule's decision
// carries: the numbers shown are the numbers compared.
void entry_reason(const EntryArguments& a, const signal_rules::EntryDecision& d, bool buy, const Said& words) {
    const double q = d.quantity;
    const double b = d.bound;
    const Text side = buy ? text("below") : text("above");
    switch (d.decided_by) {
        case EntryTest::first_change:
            return say(words, text("test 1: change1_end - change1_start = "), q, text(" is not "),
                       buy ? text("above change1_points x point") : text("below (-change1_points) x point"),
                       text(" = "), b);
        case EntryTest::second_change:
            return say(words, text("test 2: change2_end - change2_start = "), q, text(" is not "),
                       buy ? text("above change2_points x point") : text("below (-change2_points) x point"),
                       text(" = "), b);
        case EntryTest::reference_against_change1_end:
            return say(words, text("test 3: reference_price "), q, text(" is not "),
                       buy ? text("above") : text("below"), text(" change1_end "), b);
        case EntryTest::signal_level:
            return say(words, text("test 4: signal "), q, text(" is not "),
                       buy ? text("below -signal_level") : text("above signal_level"), text(" "), b);
        case EntryTest::signal_limit:
            return say(words, text("test 5: signal "), q, text(" is not "), side, text(" signal_limit "), b);
        case EntryTest::reference_distance:
            return say(words, text("test 6: price - reference_price = "), q, text(" is not "),
                       buy ? text("below (-distance_points) x point") : text("above distance_points x point"),
                       text(" = "), b);
        case EntryTest::anchor_distance:
            return say(words, text("test 7: price - anchor_price = "), q, text(" is not "),
                       buy ? text("below (-anchor_points) x point") : text("above anchor_points x point"), text(" = "),
                       b);
        case EntryTest::allowed:
        case EntryTest::every_test_held: break;
    }
    const Text anchor = a.use_anchor == 0       ? text(" (the anchor test left out: use_anchor is 0)")
                        : a.anchor_price == 0.0 ? text(" (the anchor test left out: anchor_price is 0)")
                                                : text("");
    say(words, text("every test held"), d.yes ? text(" and") : text(", but"), text(" allowed is "), a.allowed, anchor);
}

void explain_entry(std::span<const ArgValue> values, bool buy, Evaluation& into) {
    const EntryArguments a = build<entry_argument_table>(values);
    const auto decision = buy ? signal_rules::decide_open_buy(a) : signal_rules::decide_open_sell(a);
    into.answer = decision.yes ? 1 : 0;
    into.offset.reset();
    if (const std::string_view test = test_name(decision.decided_by); into.test != test) into.test.assign(test);
    entry_reason(a, decision, buy, {into.reason, into.reason_plain, values});
}

void explain_exit(std::span<const ArgValue> values, bool buy, Evaluation& into) {
    const ExitArguments a = build<exit_argument_table>(values);
    const auto d = buy ? signal_rules::decide_close_buy(a) : signal_rules::decide_close_sell(a);
    const double q = d.quantity;
    const double b = d.bound;
    const Text side = buy ? text("above") : text("below");
    const Text threshold = buy ? text("distance_points x point") : text("(-distance_points) x point");
    const Said words{into.reason, into.reason_plain, values};
    switch (d.decided_by) {
        case ExitTest::signal_level:
            say(words, text("test 1: signal "), q, text(" is not "), side,
                buy ? text(" signal_level ") : text(" -signal_level "), b);
            break;
        case ExitTest::signal_limit:
            say(words, text("test 2: signal "), q, text(" is not "), side, text(" signal_limit "), b);
            break;
        case ExitTest::reference_distance:
            say(words, text("test 3: price - reference_price = "), q, text(" is not "), side, text(" "), threshold,
                text(" = "), b);
            break;
        case ExitTest::every_test_held:
            // The signal tests compare the arguments themselves (the level
            // negated on the sell side); the decision carries the distance's.
            say(words, text("all three tests held: signal "), a.signal, text(" is "), side,
                buy ? text(" signal_level ") : text(" -signal_level "), buy ? a.signal_level : -a.signal_level,
                text(" and signal_limit "), a.signal_limit, text(", and price - reference_price = "), q, text(" is "),
                side, text(" "), threshold, text(" = "), b);
            break;
    }
    into.answer = d.yes ? 1 : 0;
    into.offset.reset();
    if (const std::string_view test = test_name(d.decided_by); into.test != test) into.test.assign(test);
}

// ---- Time filters ------------------------------------------------------------

Evaluation evaluate_can_trade(std::span<const ArgValue> values, const ClockOptions&) {
    const time_filters::CalendarArguments a = build<calendar_argument_table>(values);
    const auto d = time_filters::decide_can_trade(a);
    const std::string day =
        fmt::format("{}, a {}", format_time(a.server_time).substr(0, 10), weekday_name(d.date.weekday));
    using time_filters::CalendarTest;
    const auto named = [&d](std::string reason) {
        return Evaluation{d.yes ? 1 : 0, std::nullopt, std::string(test_name(d.decided_by)), std::move(reason)};
    };
    switch (d.decided_by) {
        case CalendarTest::december_from_15th:
        case CalendarTest::january_to_15th:
            return named(fmt::format("{}: 15 December to 15 January is always closed", day));
        case CalendarTest::blocked_weekday1:
            return named(fmt::format("{} ({}), is blocked_weekday1", day, d.date.weekday));
        case CalendarTest::blocked_weekday2:
            return named(fmt::format("{} ({}), is blocked_weekday2", day, d.date.weekday));
        case CalendarTest::early_month_weekday:
            return named(
                fmt::format("{}, is among the first six days of the month, where Mondays, Thursdays and "
                            "Fridays are closed",
                            day));
        case CalendarTest::every_test_held: break;
    }
    return named(fmt::format("{}: no rule closes it", day));
}

std::string window_words(std::size_t index, const time_filters::HourWindow& w, time_filters::WindowVerdict verdict,
                         const time_filters::CalendarFields& now) {
    using time_filters::WindowVerdict;
    const std::size_t n = index + 1;
    const std::string window =
        fmt::format("window {} ({} to {}{})", n, w.start, w.end, w.end == 0 ? ", 0 read as midnight" : "");
    const std::int32_t end = w.end == 0 ? 24 : w.end;
    switch (verdict) {
        case WindowVerdict::not_looked_at: return {};
        case WindowVerdict::not_taking_part:
            return fmt::format("window {} is not taking part (use_window{} is 0)", n, n);
        case WindowVerdict::before_start:
            return fmt::format("{}: {} is before its start hour {}", window, clock_time(now), w.start);
        case WindowVerdict::not_before_end:
            return fmt::format("{}: hour {} is not before its end hour {}", window, now.hour, end);
        case WindowVerdict::last_five_minutes:
            return fmt::format("{}: {} is in the last five minutes before its end hour {}", window, clock_time(now),
                               end);
        case WindowVerdict::admitted: return fmt::format("{} admits {}", window, clock_time(now));
    }
    return {};
}

Evaluation evaluate_can_open(std::span<const ArgValue> values, const ClockOptions&) {
    const time_filters::HoursArguments a = build<hours_argument_table>(values);
    const auto d = time_filters::decide_can_open(a);
    const std::string day = fmt::format("day {}", d.moment.day);
    using time_filters::HoursTest;
    const auto window_reasons = [&] {
        std::string words = fmt::format("{} lies between day_after and day_before; at {}:", day, clock_time(d.moment));
        for (std::size_t i = 0; i < a.windows.size(); ++i) {
            const std::string one = window_words(i, a.windows[i], d.windows[i], d.moment);
            if (!one.empty()) fmt::format_to(std::back_inserter(words), "{}{}", i == 0 ? " " : "; ", one);
        }
        return words;
    };
    const auto named = [&d](std::string reason) {
        return Evaluation{d.yes ? 1 : 0, std::nullopt, std::string(test_name(d.decided_by)), std::move(reason)};
    };
    switch (d.decided_by) {
        case HoursTest::day_before: return named(fmt::format("{} is not before day_before {}", day, a.day_before));
        case HoursTest::day_after: return named(fmt::format("{} is not after day_after {}", day, a.day_after));
        case HoursTest::time_in_a_window: return named(fmt::format("{}; no window admits the time", window_reasons()));
        case HoursTest::every_test_held: break;
    }
    bool looked = false;
    for (const auto verdict : d.windows) looked = looked || verdict != time_filters::WindowVerdict::not_looked_at;
    return named(looked ? window_reasons()
                        : fmt::format("{} lies between day_after and day_before, and use_hours is 0: the windows are "
                                      "not looked at",
                                      day));
}

Evaluation evaluate_gmt_offset(std::span<const ArgValue> values, const ClockOptions& clock) {
    const auto [server_time, use_reference] = build<gmt_offset_argument_table>(values);
    if (clock.reported_utc && clock.local_utc_at_request)
        time_source::report_reference_time({*clock.reported_utc, *clock.local_utc_at_request});
    const bool reported = clock.reported_utc.has_value();
    // The library's own time source, as the export would start it, unless a
    // report was made above; the command waits for its answer, which the
    // export never does. The source's schedule runs on the local clock, never
    // on --now.
    const auto refresh_and_wait = [reported](std::int64_t) {
        if (reported) return false;
        time_source::keep_reference_fresh(boundary::local_utc_seconds());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (time_source::reference_request_in_flight() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return true;
    };
    const auto read_clock = [&clock] { return clock.now ? *clock.now : boundary::local_utc_seconds(); };
    const boundary::GmtOffsetCall call =
        boundary::call_gmt_offset({server_time, use_reference}, read_clock, refresh_and_wait);
    const time_filters::GmtOffsetFigure& answer = call.figure;
    const core::ReferenceClock& reference = call.reference;
    const std::int64_t now = call.now;
    const double offset = call.offset;
    const std::string figure = fmt::format("{} h", num(answer.offset));
    std::string reason;
    if (answer.way == time_filters::OffsetWay::local) {
        const char* why = use_reference == 0 ? "use_reference is 0"
                          : server_time == 0 ? "server_time is 0"
                          : !clock.reported_utc && time_source::configured_time_servers().off
                              ? "ORVANTA_TIME_SERVERS=off: the time source is off, so the reference clock is not set"
                              : "the reference clock is not set";
        // A negative reading gives the difference 0 by the rule itself, not
        // by server_time being the clock's.
        const std::string measured =
            now < 0 ? fmt::format("the local clock reads {}, before 1970, which gives the difference 0", now)
                    : fmt::format("server_time is {} s ahead of the local clock {}", num(answer.difference), now);
        reason = fmt::format("local way ({}): {}: {}, neither range-tested nor stored", why, measured, figure);
    } else {
        const std::string measured = answer.true_utc < 0
                                         ? std::string("a true UTC before 1970 gives the difference 0")
                                         : fmt::format("server_time is {} s ahead", num(answer.difference));
        reason = fmt::format(
            "reference way: true UTC {} (reported {}, the local clock requested it at {} and reads {}); {}: {}{}",
            answer.true_utc, reference.reference_utc, reference.local_utc_at_request, now, measured, figure,
            answer.in_range ? ", accepted" : ", dropped (outside -12 to 14); the last accepted offset is written");
    }
    return {static_cast<std::int32_t>(answer.way), offset,
            answer.way == time_filters::OffsetWay::local ? "local" : "reference", reason};
}

Evaluation evaluate_quantity(std::span<const ArgValue>, const ClockOptions&) {
    const std::int32_t count = boundary::shared_count_value();
    return {count, std::nullopt, "quantity", fmt::format("the shared count of this process is {}", count)};
}

Evaluation counter_step(void (*step)(), const char* name) {
    const std::int32_t before = boundary::shared_count_value();
    step();
    const std::int32_t after = boundary::shared_count_value();
    return {after, std::nullopt, name, fmt::format("the shared count went from {} to {}", before, after)};
}

Evaluation evaluate_increment(std::span<const ArgValue>, const ClockOptions&) {
    return counter_step(&boundary::raise_shared_count, "increment");
}

Evaluation evaluate_decrement(std::span<const ArgValue>, const ClockOptions&) {
    return counter_step(&boundary::lower_shared_count_floored, "decrement");
}

void explain_open_buy(std::span<const ArgValue> values, const ClockOptions&, Evaluation& into) {
    explain_entry(values, true, into);
}
void explain_open_sell(std::span<const ArgValue> values, const ClockOptions&, Evaluation& into) {
    explain_entry(values, false, into);
}
void explain_close_buy(std::span<const ArgValue> values, const ClockOptions&, Evaluation& into) {
    explain_exit(values, true, into);
}
void explain_close_sell(std::span<const ArgValue> values, const ClockOptions&, Evaluation& into) {
    explain_exit(values, false, into);
}

// A fresh evaluation from the form that fills one in.
template <void (*Explain)(std::span<const ArgValue>, const ClockOptions&, Evaluation&)>
Evaluation evaluated(std::span<const ArgValue> values, const ClockOptions& clock) {
    Evaluation e{};
    Explain(values, clock, e);
    return e;
}

}  // namespace

const std::vector<Function>& functions() {
    static const std::vector<Function> table = {
        {"can_trade", "may trading take place on this date?", parameters_of<calendar_argument_table>(),
         bytes_of<calendar_argument_table>, evaluate_can_trade},
        {"can_open", "may a position be opened at this moment?", parameters_of<hours_argument_table>(),
         bytes_of<hours_argument_table>, evaluate_can_open},
        {"GetGmtOffset", "the server's offset from GMT, to the nearest quarter hour",
         parameters_of<gmt_offset_argument_table>(), bytes_of<gmt_offset_argument_table> + pointer_bytes_on_win32,
         evaluate_gmt_offset, true},
        {"open_buy", "should a buy be opened?", parameters_of<entry_argument_table>(), bytes_of<entry_argument_table>,
         evaluated<explain_open_buy>, false, explain_open_buy},
        {"open_sell", "should a sell be opened?", parameters_of<entry_argument_table>(), bytes_of<entry_argument_table>,
         evaluated<explain_open_sell>, false, explain_open_sell},
        {"close_buy", "should an open buy be closed?", parameters_of<exit_argument_table>(),
         bytes_of<exit_argument_table>, evaluated<explain_close_buy>, false, explain_close_buy},
        {"close_sell", "should an open sell be closed?", parameters_of<exit_argument_table>(),
         bytes_of<exit_argument_table>, evaluated<explain_close_sell>, false, explain_close_sell},
        {"quantity", "the shared count (a new process starts at 0)", {}, 0, evaluate_quantity},
        {"increment", "raises the shared count by one", {}, 0, evaluate_increment},
        {"decrement", "lowers the shared count by one, not below 0", {}, 0, evaluate_decrement},
    };
    return table;
}

const Function* find_function(std::string_view name) {
    for (const auto& function : functions())
        if (function.name == name) return &function;
    return nullptr;
}

std::optional<std::size_t> argument_index(const Function& function, std::string_view name) {
    for (std::size_t index = 0; index < function.arguments.size(); ++index)
        if (function.arguments[index].name == name) return index;
    return std::nullopt;
}

const char* weekday_name(std::int32_t weekday) {
    constexpr std::array<const char*, 7> names = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
    return weekday >= 0 && weekday < 7 ? names[static_cast<std::size_t>(weekday)] : "?";
}

std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

namespace {

// YYYY-MM-DD, optionally followed by T or a space and HH:MM or HH:MM:SS,
// optionally ending in Z.
std::optional<std::int64_t> parse_iso_date(std::string_view text) {
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.remove_suffix(1);
    const auto field = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        if (at + length > text.size()) return std::nullopt;
        int value = 0;
        for (std::size_t k = at; k < at + length; ++k) {
            if (text[k] < '0' || text[k] > '9') return std::nullopt;
            value = value * 10 + (text[k] - '0');
        }
        return value;
    };
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const auto y = field(0, 4), m = field(5, 2), d = field(8, 2);
    if (!y || !m || !d) return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    if (text.size() > 10) {
        if ((text[10] != 'T' && text[10] != 't' && text[10] != ' ') || (text.size() != 16 && text.size() != 19) ||
            text[13] != ':' || (text.size() == 19 && text[16] != ':'))
            return std::nullopt;
        const auto h = field(11, 2), mi = field(14, 2);
        const auto s = text.size() == 19 ? field(17, 2) : std::optional<int>{0};
        if (!h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
        hour = *h;
        minute = *mi;
        second = *s;
    }
    using namespace std::chrono;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
    if (!date.ok()) return std::nullopt;
    const std::int64_t day_count = sys_days{date}.time_since_epoch().count();
    return day_count * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
}

}  // namespace

ParseResult parse_value(ArgType type, std::string_view text) {
    switch (type) {
        case ArgType::server_time: {
            if (const auto raw = parse_integer(text)) {
                // A host that holds the clock as a signed 32-bit value passes the same bits.
                if (*raw < std::numeric_limits<std::int32_t>::min() || *raw > std::numeric_limits<std::uint32_t>::max())
                    return {std::nullopt, fmt::format("'{}' is outside -2147483648 to 4294967295", printable(text))};
                return {ArgValue{*raw < 0 ? *raw + 4294967296LL : *raw, 0}, {}};
            }
            if (const auto seconds = parse_iso_date(text)) {
                if (*seconds < 0 || *seconds > std::numeric_limits<std::uint32_t>::max())
                    return {std::nullopt,
                            fmt::format("'{}' is outside 1970-01-01T00:00:00 to 2106-02-07T06:28:15", printable(text))};
                return {ArgValue{*seconds, 0}, {}};
            }
            return {std::nullopt, fmt::format("'{}' is neither a count of seconds nor a date like 2012-10-01T10:00:00",
                                              printable(text))};
        }
        case ArgType::whole_seconds: {
            // No function of the command takes one; read as what it is.
            if (const auto seconds = parse_integer(text)) return {ArgValue{*seconds, 0}, {}};
            return {std::nullopt, fmt::format("'{}' is not a whole number of seconds in 64 bits", printable(text))};
        }
        case ArgType::host_boolean:
        case ArgType::int32: {
            const auto value = parse_integer(text);
            const bool digits = !text.empty() && text.find_first_not_of("+-0123456789") == std::string_view::npos;
            if (!value && !digits) return {std::nullopt, fmt::format("'{}' is not an integer", printable(text))};
            if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
                *value > std::numeric_limits<std::int32_t>::max())
                return {std::nullopt, fmt::format("'{}' is outside the signed 32-bit range", printable(text))};
            return {ArgValue{*value, 0}, {}};
        }
        case ArgType::float64: {
            double value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (text.empty() || end != text.data() + text.size() ||
                (error != std::errc{} && error != std::errc::result_out_of_range))
                return {std::nullopt, fmt::format("'{}' is not a number", printable(text))};
            // Out of range is either side of the doubles: beyond the largest
            // (an error, never a silent infinity) or nearer to zero than half
            // the smallest denormal, where the nearest double is a zero of
            // the text's sign, as strtod and Python read it. The parser
            // leaves the value alone in both cases; strtod, over the same
            // text (which from_chars has just taken whole, so it has no
            // locale's separators), tells which side it is.
            if (error == std::errc::result_out_of_range) {
                const std::string copy(text);
                const double nearest = std::strtod(copy.c_str(), nullptr);
                if (std::isinf(nearest))
                    return {std::nullopt, fmt::format("'{}' is beyond the range of a double (write inf for infinity)",
                                                      printable(text))};
                value = nearest;
            }
            return {ArgValue{0, value}, {}};
        }
    }
    return {std::nullopt, "unknown type"};
}

namespace {

// Digits with at most one point inside them, at most 19 digits of a value
// up to 2^53 and at most 22 after the point: the value and the power of ten
// are then doubles exactly, and their quotient, rounded once by the
// division, is the nearest double to the text, as the full parser finds it
// (the fast path of Clinger's method, which from_chars takes too). A price
// or a signal as a file writes it is one; the rest goes to from_chars.
bool parse_plain_decimal(std::string_view text, double& value) {
    static constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) at = 1;
    std::uint64_t digits = 0;  // [0, 10^19)
    std::size_t count = 0;     // digits read, [0, 19]
    std::size_t after = 0;     // of which after the point
    bool has_point = false;
    std::size_t point = 0;  // where it is
    for (; at < text.size(); ++at) {
        const unsigned digit = static_cast<unsigned char>(text[at]) - unsigned{'0'};
        if (digit < 10) {
            if (++count > 19) return false;
            digits = digits * 10 + digit;
            if (has_point) ++after;
        } else if (text[at] == '.' && !has_point) {
            has_point = true;
            point = at;
        } else {
            return false;
        }
    }
    // A digit on each side of the point: "1." and ".5" take the full way.
    const std::size_t first_digit = negative ? 1 : 0;
    if (count == 0 || (has_point && (point == first_digit || after == 0)) || after > 22 ||
        digits > (std::uint64_t{1} << 53))
        return false;
    // A whole number needs no division, whose latency a row would wait for.
    const double magnitude =
        after == 0 ? static_cast<double>(digits) : static_cast<double>(digits) / powers_of_ten[after];
    value = negative ? -magnitude : magnitude;
    return true;
}

// At most 18 digits after an optional minus, which no 64-bit count
// overflows: the value from_chars reads, without its checks a digit.
bool parse_short_integer(std::string_view text, std::int64_t& value) {
    const bool negative = !text.empty() && text[0] == '-';
    std::size_t at = negative ? 1 : 0;
    if (at == text.size() || text.size() - at > 18) return false;
    std::uint64_t magnitude = 0;  // [0, 10^18)
    for (; at < text.size(); ++at) {
        const unsigned digit = static_cast<unsigned char>(text[at]) - unsigned{'0'};
        if (digit > 9) return false;
        magnitude = magnitude * 10 + digit;
    }
    value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

}  // namespace

bool parse_value_into(ArgType type, std::string_view text, ArgValue& value) {
    switch (type) {
        case ArgType::host_boolean:
        case ArgType::int32: {
            std::int64_t whole = 0;
            if (!parse_short_integer(text, whole)) {
                const auto parsed = parse_integer(text);
                if (!parsed) return false;
                whole = *parsed;
            }
            if (whole < std::numeric_limits<std::int32_t>::min() || whole > std::numeric_limits<std::int32_t>::max())
                return false;
            value = ArgValue{whole, 0};
            return true;
        }
        case ArgType::float64:
            if (double real = 0; parse_plain_decimal(text, real)) {
                value = ArgValue{0, real};
                return true;
            }
            break;
        case ArgType::server_time:
        case ArgType::whole_seconds: break;
    }
    ParseResult parsed = parse_value(type, text);
    if (!parsed.value) return false;
    value = *parsed.value;
    return true;
}

Evaluation evaluate(const Function& function, std::span<const ArgValue> values, const ClockOptions& clock) {
    return function.evaluate(values, clock);
}

void evaluate_into(const Function& function, std::span<const ArgValue> values, const ClockOptions& clock,
                   Evaluation& into) {
    if (function.evaluate_into != nullptr)
        function.evaluate_into(values, clock, into);
    else
        into = function.evaluate(values, clock);
}

time_filters::CalendarArguments calendar_arguments(std::span<const ArgValue> values) {
    return build<calendar_argument_table>(values);
}

time_filters::HoursArguments hours_arguments(std::span<const ArgValue> values) {
    return build<hours_argument_table>(values);
}

void append_number(std::string& text, double value) {
    char buffer[most_number_bytes];
    text.append(buffer, write_number(buffer, value));
}

std::string format_number(double value) {
    std::string text;
    append_number(text, value);
    return text;
}

std::string format_time(std::uint32_t server_time) {
    using namespace std::chrono;
    const sys_seconds moment{seconds{static_cast<std::int64_t>(server_time)}};
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    const auto second_of_day = static_cast<std::int32_t>((moment - day).count());
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), second_of_day / 3600,
                  second_of_day % 3600 / 60, second_of_day % 60);
    return buffer;
}

}  // namespace orvanta::cli
