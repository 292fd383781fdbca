// The ten exports as the command line sees them: each one's arguments in
// export-table order with their types, and one evaluation that answers as the
// export does and says which test decided, in words, with the values compared.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/argument_table.h"
#include "time_filters/trading_calendar.h"
#include "time_filters/trading_hours.h"

namespace orvanta::cli {

// The argument kinds of the rule headers' tables: server_time (unsigned 32-bit
// seconds since 1970, or on the command line an ISO 8601 UTC date), host
// boolean (signed 32-bit, 0 is false), int32, float64.
using ArgType = core::ArgumentKind;

struct Parameter {
    std::string_view name;
    ArgType type;
    std::string_view meaning;  // one line, from the rule header's table
};

// One parsed argument; which member holds the value follows from its type.
struct ArgValue {
    std::int64_t integer = 0;
    double real = 0;
    // A float64 read from a field whose bytes are exactly how `real` is
    // written back (format_number's text): the field itself, which a reason
    // copies instead of formatting the double again. Empty otherwise; it
    // lies where the field does (a replay's row), so it lives as long.
    std::string_view shortest{};
};

struct Evaluation {
    std::int32_t answer;           // the export's result (1 or 4 for GetGmtOffset)
    std::optional<double> offset;  // GetGmtOffset: the double written
    std::string test;              // the deciding test, as the rule names it
    std::string reason;            // in words, with the values compared
    // The reason is known to hold nothing that CSV quotes (a comma, a
    // quote, a line end): written as it is, without a look at its bytes.
    // False says nothing either way.
    bool reason_plain = false;
};

// Options of GetGmtOffset's evaluation that the export table does not have:
// the local clock's reading, and a time-source report to make first.
struct ClockOptions {
    std::optional<std::int64_t> now;
    std::optional<std::int32_t> reported_utc;
    std::optional<std::int64_t> local_utc_at_request;
};

struct Function {
    std::string_view name;
    std::string_view summary;
    std::vector<Parameter> arguments;  // export-table order
    std::uint32_t bytes_removed;
    // Answers as the export does, from values in export-table order.
    Evaluation (*evaluate)(std::span<const ArgValue> values, const ClockOptions& clock);
    // GetGmtOffset: the export writes an offset through a pointer, and reads
    // the clocks (ClockOptions apply).
    bool writes_offset = false;
    // The same evaluation into one kept by the caller, its strings reused:
    // no allocation a call once they have grown (the replay's rows). Not
    // every function has one; evaluate_into falls back to `evaluate`.
    void (*evaluate_into)(std::span<const ArgValue> values, const ClockOptions& clock, Evaluation& into) = nullptr;
};

const std::vector<Function>& functions();
const Function* find_function(std::string_view name);
// The position of the argument called `name` in the export table's order.
std::optional<std::size_t> argument_index(const Function& function, std::string_view name);

// Parses one value of the given type; on failure, says why.
struct ParseResult {
    std::optional<ArgValue> value;
    std::string error;
};
ParseResult parse_value(ArgType type, std::string_view text);
// The same value as parse_value, or false where it fails, without the words
// of why: for values read by the million, whose reason is asked for only
// when one fails.
bool parse_value_into(ArgType type, std::string_view text, ArgValue& value);
// The bytes readable from a CSV field's first, whatever its length (a field
// in CsvReader's buffer): parse_field_into (cli/field_numbers.h) reads its
// short numbers a word at a time.
inline constexpr std::size_t field_readable_bytes = 32;

// A whole signed 64-bit count written in decimal, all of `text`; nothing when
// it is not one or does not fit.
std::optional<std::int64_t> parse_integer(std::string_view text);

// Evaluates `function` on values in export-table order.
Evaluation evaluate(const Function& function, std::span<const ArgValue> values, const ClockOptions& clock = {});
// The same evaluation into `into`, reusing its strings.
void evaluate_into(const Function& function, std::span<const ArgValue> values, const ClockOptions& clock,
                   Evaluation& into);

// "Sunday" for 0 to "Saturday" for 6; "?" for anything else.
const char* weekday_name(std::int32_t weekday);

// Text from the input as it may be shown in a message: control bytes (and
// DEL) as \xNN, so that nothing from a file can move a terminal's cursor.
std::string printable(std::string_view text);

// The argument structs of can_trade and can_open from values in export-table
// order, for the pictures of the filters.
time_filters::CalendarArguments calendar_arguments(std::span<const ArgValue> values);
time_filters::HoursArguments hours_arguments(std::span<const ArgValue> values);

// Formats a double the shortest way that reads back the same.
std::string format_number(double value);
void append_number(std::string& text, double value);
// "YYYY-MM-DD HH:MM:SS" of a server_time, broken down as UTC.
std::string format_time(std::uint32_t server_time);

}  // namespace orvanta::cli
