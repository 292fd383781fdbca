// orvanta: evaluates the library's functions from the command line and says
// why each answered as it did. The subcommands, their options and their help
// are generated from the function table (cli/functions.h) with CLI11.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/backtest.h"
#include "cli/csv.h"
#include "cli/functions.h"
#include "cli/json.h"
#include "cli/map.h"
#include "cli/reconcile.h"
#include "cli/replay.h"
#include "cli/time_server.h"
#include "orvanta.h"

namespace {

using namespace orvanta::cli;

// run returns this when the first word is unknown, when CLI11 refuses the command line with a
// nonzero code, and when a UsageError is thrown. A command that gets past those checks reports its
// own outcome through the status reference it was given.
constexpr int exit_usage = 2;

// Raised by an action for a usage error found after parsing (a value our
// parser refuses); main reports each message on its own line, as CLI11's own.
struct UsageError {
    // Several entries come from parse_arguments, one per refused value; the other throws here
    // carry one. A list must not be empty when thrown, or run would exit with status 2 and print
    // nothing.
    std::vector<std::string> messages;
    // The braces build a one-element list from the message; the other constructor takes over a
    // whole list that is already built.
    explicit UsageError(std::string message) : messages{std::move(message)} {}
    explicit UsageError(std::vector<std::string> list) : messages(std::move(list)) {}
};

// The text of each argument as given, per function, in export-table order.
using ArgumentTexts = std::vector<std::optional<std::string>>;

// Every value parsed by the library's own parser, so that each error names
// the argument and says what is wrong with the value.
std::vector<ArgValue> parse_arguments(const Function& f, const ArgumentTexts& texts) {
    // values stays in step with f.arguments: index i here is argument i there, whatever happened
    // to its text. Callers rely on this when they pass the list on by position.
    std::vector<ArgValue> values;
    values.reserve(texts.size());
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // An empty optional means the argument was left out, which is no error at this level. The
        // map commands use it for server_time and for doubles that were not given; an option given
        // as empty text is still parsed.
        if (!texts[i]) {
            values.emplace_back();
            continue;
        }
        const ParseResult parsed = parse_value(f.arguments[i].type, *texts[i]);
        // Problems are gathered rather than thrown at the first one, so a command line with three
        // bad values gets three messages in one run.
        if (!parsed.value) problems.push_back(fmt::format("--{}: {}", f.arguments[i].name, parsed.error));
        // A refused value still takes a slot, to keep later indexes right. The placeholder does
        // not reach the caller, because a recorded problem makes the function throw below.
        values.push_back(parsed.value.value_or(ArgValue{}));
    }
    if (!problems.empty()) throw UsageError{std::move(problems)};
    return values;
}

// A whole number written as exactly `digits` decimal digits, all of `text`.
std::optional<int> fixed_digits(std::string_view text, std::size_t digits) {
    // The length test also bounds the arithmetic: callers ask for 2 or 4 digits, so value stays at
    // or below 9999 and cannot overflow an int.
    if (text.size() != digits) return std::nullopt;
    int value = 0;
    for (const char ch : text) {
        // Comparing with the character range keeps signs, spaces and locale-dependent digits out.
        if (ch < '0' || ch > '9') return std::nullopt;
        // Builds the number from the left: "2027" goes 2, 20, 202, 2027, and "03" gives 3.
        value = value * 10 + (ch - '0');
    }
    return value;
}

// --year YYYY and --month YYYY-MM, by one strict reading: four digits for
// the year, two for the month, nothing else (no sign, space or padding).
struct YearMonth {
    int year = 0;
    // 0 stands for a reading without a month, which is what --year produces; a month that was read
    // lies from 1 to 12.
    int month = 0;
};
std::optional<YearMonth> parse_year_month(std::string_view text, bool with_month) {
    // With a month, the year is cut from the front and the rest is checked below. Without one, the
    // whole text has to be the year, so "2027-03" is refused for --year: its seven characters are
    // not four.
    const std::string_view year_text = with_month ? text.substr(0, std::min<std::size_t>(text.size(), 4)) : text;
    const auto year = fixed_digits(year_text, 4);
    if (!year) return std::nullopt;
    if (!with_month) return YearMonth{*year, 0};
    // The length is tested first so that text[4] is not read past the end of a text like "2027".
    // Seven is four digits, a dash and two digits, which also refuses "2027-3" and "2027-03-01".
    if (text.size() != 7 || text[4] != '-') return std::nullopt;
    // For "2027-03" this reads "03" and gives 3; "00" and "13" pass as digits and are refused by
    // the range test that follows.
    const auto month = fixed_digits(text.substr(5), 2);
    if (!month || *month < 1 || *month > 12) return std::nullopt;
    return YearMonth{*year, *month};
}

// Turns the text of a clock option into seconds or throws a UsageError naming the option. The
// option name is given without its dashes, which the messages add.
std::int64_t whole_seconds(const std::string& option, const std::string& text) {
    const auto value = parse_integer(text);
    // Chooses between the two messages when parse_integer refuses the text. 9223372036854775808,
    // one past the largest signed 64-bit value, is made of digits and is reported as out of range;
    // "12a" and an empty text are reported as not a whole count.
    const bool digits = !text.empty() && text.find_first_not_of("+-0123456789") == std::string::npos;
    if (!value && digits)
        throw UsageError{fmt::format("--{}: '{}' is outside the signed 64-bit range of a count of seconds", option,
                                     printable(text))};
    if (!value) throw UsageError{fmt::format("--{}: '{}' is not a whole count of seconds", option, printable(text))};
    return *value;
}

// GetGmtOffset's options that the export does not have.
struct ClockTexts {
    // CLI11 writes into these strings through references taken in add_to, so the object has to
    // stay at one address until parsing and the callback are done. Both users keep it in shared
    // storage for that reason.
    std::string now, reported_utc, local_utc_at_request;
    // Whether each was given at all: an empty value is an error, not the
    // option left out.
    CLI::Option* now_option = nullptr;
    // Null until add_to runs. A command that did not add these options can still call parse, which
    // then returns a default ClockOptions.
    CLI::Option* reported_option = nullptr;
    CLI::Option* requested_option = nullptr;

    void add_to(CLI::App& command) {
        auto* reported = command.add_option("--reported-utc", reported_utc,
                                            "the true UTC of a time-source report made first, whole seconds since "
                                            "1970 (with --local-utc-at-request)");
        auto* requested = command.add_option("--local-utc-at-request", local_utc_at_request,
                                             "the local clock when that report's request started, whole seconds "
                                             "since 1970 (with --reported-utc)");
        // The two options need each other, so CLI11 refuses either one alone before a callback
        // runs. Later code may therefore test one of them and know about both, as replay does.
        reported->needs(requested)->type_name("SECONDS");
        requested->needs(reported)->type_name("SECONDS");
        reported_option = reported;
        requested_option = requested;
        now_option = command
            .add_option("--now", now,
                        "the local clock's reading for the figure, whole seconds since 1970 (default: the system "
                        "clock)")
            ->type_name("SECONDS");
    }

    // Must be called after the command line has been parsed, since it reads the options' counts.
    // It throws a UsageError at the first bad value, in the order now, reported-utc,
    // local-utc-at-request.
    ClockOptions parse() const {
        ClockOptions clock;
        if (now_option != nullptr && now_option->count() > 0) clock.now = whole_seconds("now", now);
        if (reported_option != nullptr && reported_option->count() > 0) {
            // A time source reports a count that fits in 32 bits; a wider one
            // would be cut to its low half without a word.
            const std::int64_t seconds = whole_seconds("reported-utc", reported_utc);
            if (seconds < std::numeric_limits<std::int32_t>::min() || seconds > std::numeric_limits<std::int32_t>::max())
                throw UsageError{fmt::format("--reported-utc: '{}' is outside the signed 32-bit range of a time "
                                             "source's report (-2147483648 to 2147483647)",
                                             printable(reported_utc))};
            // The range check above makes this cast exact. Without it, 4294967297 would arrive as
            // 1.
            clock.reported_utc = static_cast<std::int32_t>(seconds);
        }
        // This one stays 64 bits wide: it is a reading of the local clock, not a time source's
        // report, so the narrower range does not apply.
        if (requested_option != nullptr && requested_option->count() > 0)
            clock.local_utc_at_request = whole_seconds("local-utc-at-request", local_utc_at_request);
        return clock;
    }
};

// Writes one evaluation, either as a JSON object on a single line or as two lines of text, the
// answer and then the reason. It does not check the stream; main tests standard output once at the
// end.
void print_evaluation(std::ostream& out, const Function& f, const Evaluation& e, bool json) {
    if (json) {
        // json_evaluation_fields supplies fields without the enclosing braces, so the function's
        // name can be put in front of them in the same object.
        out << "{\"function\":" << json_string(f.name) << ',' << json_evaluation_fields(e) << "}\n";
        return;
    }
    out << f.name << ": " << e.answer;
    // The offset is printed when the evaluation carries one, so the first line reads "NAME:
    // ANSWER" or "NAME: ANSWER, offset N h".
    if (e.offset) out << ", offset " << format_number(*e.offset) << " h";
    out << '\n' << e.reason << '\n';
}

// The short form of a type, after an option in the help.
std::string type_label(ArgType type) {
    // There is no default case, so a compiler that warns about unhandled enumerators can point at
    // a newly added ArgType. The return after the switch serves a value outside the listed cases.
    switch (type) {
        case ArgType::server_time: return "SECONDS|DATE";
        case ArgType::host_boolean: return "BOOLEAN";
        case ArgType::int32: return "INT32";
        case ArgType::float64: return "DOUBLE";
        case ArgType::whole_seconds: return "SECONDS";
    }
    return "VALUE";
}

const char* const server_time_help =
    "server_time takes a count of seconds (0 to 4294967295; -2147483648 to -1 as a host holding it signed passes "
    "them) or an ISO 8601 UTC date: 2012-10-01, 2012-10-01T10:00 or 2012-10-01T10:00:00, optionally ending in Z.";

// One subcommand per function: every argument a required option.
void add_function(CLI::App& app, const Function& f, int& status) {
    auto* command = app.add_subcommand(std::string(f.name), std::string(f.summary));
    // The server_time text is added when the first argument is of that type; a function taking it
    // in a later place would not get it. Testing for no arguments first keeps arguments[0] from
    // being read in an empty list.
    command->footer(
        fmt::format("{} bytes of arguments on 32-bit Windows.\n{}", f.bytes_removed,
                    f.arguments.empty() || f.arguments[0].type != ArgType::server_time ? "" : server_time_help));
    // The storage is shared because this function returns before the command line is parsed: CLI11
    // fills it later and the callback reads it after that.
    auto texts = std::make_shared<ArgumentTexts>(f.arguments.size());
    // CLI11 keeps a reference to an element of this vector for each option, so the vector gets its
    // full size here and must not be resized afterwards.
    auto strings = std::make_shared<std::vector<std::string>>(f.arguments.size());
    for (std::size_t i = 0; i < f.arguments.size(); ++i)
        command
            ->add_option("--" + std::string(f.arguments[i].name), (*strings)[i],
                         std::string(f.arguments[i].meaning))
            ->type_name(type_label(f.arguments[i].type))
            ->required();
    auto json = std::make_shared<bool>(false);
    command->add_flag("--json", *json, "print the answer as a JSON object");
    auto clock = std::make_shared<ClockTexts>();
    if (f.writes_offset) clock->add_to(*command);
    // The callback runs inside app.parse, long after this function has returned. It holds the
    // storage by shared pointer, but f and status by reference, so the function table and run's
    // status variable must outlive the parse.
    command->callback([&f, texts, strings, json, clock, &status] {
        // Every option here is required, so every string was given. An empty one is handed on as
        // an empty text, for parse_value to judge, and not as an argument left out.
        for (std::size_t i = 0; i < strings->size(); ++i) (*texts)[i] = (*strings)[i];
        // The clock options are read before the arguments, so a bad --now is reported by itself
        // even when arguments are bad too.
        const ClockOptions options = clock->parse();
        const std::vector<ArgValue> values = parse_arguments(f, *texts);
        print_evaluation(std::cout, f, evaluate(f, values, options), *json);
        // Reached once the evaluation has been printed, whatever the answer was: a refusal by the
        // function is still a successful run of the command.
        status = 0;
    });
}

// Gives `read` the input at `path` (- for standard input) and its name as
// messages say it. A directory, a file that does not open or a closed
// standard input is a usage error, said once, before anything is read:
// `kind` says what the input should have been.
template <class Read>
void read_input(const std::string& path, const char* kind, Read&& read) {
    // A lone dash is taken as standard input before the file system is asked, so a file of that
    // name has to be written as ./- to be read.
    if (path == "-") {
        // Standard input is checked as a named file is: a directory, or no
        // input at all (closed), is not a read error of the stream's.
        struct stat input {};
        // fstat looks at the descriptor without consuming input, so the stream is still at its
        // start when read gets it.
        if (::fstat(STDIN_FILENO, &input) != 0) throw UsageError{"cannot read standard input: it is closed"};
        if (S_ISDIR(input.st_mode)) throw UsageError{fmt::format("standard input is a directory, not {}", kind)};
        read(std::cin, std::string("<stdin>"));
        return;
    }
    std::error_code error;
    // The overload with an error code returns false for a path that does not exist instead of
    // throwing, which leaves that case to the open below. The directory test comes first because
    // on some systems a directory opens as a stream and fails at the first read.
    if (std::filesystem::is_directory(path, error))
        throw UsageError{fmt::format("{} is a directory, not {}", printable(path), kind)};
    std::ifstream file(path, std::ios::binary);
    if (!file) throw UsageError{fmt::format("cannot open {}", printable(path))};
    // read gets the printable form of the path, since the name is meant for messages. The file
    // closes when this function returns, so read must finish with the stream and not keep it.
    read(file, printable(path));
}

void add_replay(CLI::App& app, int& status) {
    // FUNCTION and FILE are not marked as required, because --journal replaces both. The callback
    // settles which of the two forms was asked for.
    auto* command =
        app.add_subcommand("replay", "one call per row of a CSV file, each row written back with its answer");
    command->footer(
        "The header row names the function's arguments, in any order; FILE - reads standard input. Each row is "
        "written back with two more columns, answer and reason (GetGmtOffset: answer, offset and reason). A row "
        "that cannot be evaluated is reported on standard error with its line and column, and the replay goes on; "
        "the status is then 1. --journal FILE checks a live loop's journal instead: every call row called again "
        "from its own columns, each answer that differs from the logged one said as FILE:LINE (status 1).");
    struct Settings {
        std::string function, path, journal;
        bool json = false;
        // Kept as text so that the callback can refuse a bad value in its own words, naming the
        // accepted range. It starts at the default, so the same check runs whether or not the
        // option was given.
        std::string max_row_bytes = std::to_string(default_max_record_bytes);
        ClockTexts clock;
    };
    auto settings = std::make_shared<Settings>();
    std::vector<std::string> names;
    // Takes the accepted names from the function table, so a function added there can be replayed
    // without a change here.
    for (const auto& f : functions()) names.emplace_back(f.name);
    command->add_option("FUNCTION", settings->function, "the function to call once per row")
        ->check(CLI::IsMember(names));
    command->add_option("FILE", settings->path, "the CSV file to replay, or - for standard input")
        ->type_name("FILE");
    command
        ->add_option("--journal", settings->journal,
                     "a live loop's journal to check (- for standard input): each call row called again, its answer against "
                     "the logged one")
        ->type_name("FILE");
    command->add_flag("--json", settings->json, "one JSON object a row, each with its line number");
    command
        ->add_option("--max-row-bytes", settings->max_row_bytes,
                     "the longest row read, in bytes (its line end not counted); a longer row is an error of its own "
                     "and the replay goes on after it")
        ->type_name("BYTES")
        ->default_str(std::to_string(default_max_record_bytes));
    settings->clock.add_to(*command);
    command->callback([settings, &status] {
        if (!settings->journal.empty()) {
            // The two forms exclude each other: with a journal, even one of FUNCTION or FILE is
            // refused rather than ignored.
            if (!settings->function.empty() || !settings->path.empty())
                throw UsageError{"replay --journal FILE takes no FUNCTION or FILE: the journal names each call's function"};
            read_input(settings->journal, "a journal", [&](std::istream& in, const std::string& source) {
                status = replay_journal(in, source, std::cout, std::cerr);
            });
            return;
        }
        if (settings->function.empty() || settings->path.empty())
            throw UsageError{"replay needs FUNCTION and FILE (or --journal FILE)"};
        // Dereferenced without a test because the IsMember check has already limited the name to
        // those in the function table, and the empty name was refused just above.
        const Function& f = *find_function(settings->function);
        const auto max_row_bytes = parse_integer(settings->max_row_bytes);
        constexpr std::int64_t most_row_bytes = std::int64_t{1} << 40;  // 1 TiB: beyond any row
        // The lower bound keeps zero and negative counts from the cast to an unsigned type below,
        // where -1 would become an enormous limit. The upper bound is 1099511627776 and is itself
        // accepted.
        if (!max_row_bytes || *max_row_bytes < 1 || *max_row_bytes > most_row_bytes)
            throw UsageError{fmt::format("--max-row-bytes: '{}' is not a whole number of bytes from 1 to {}",
                                         printable(settings->max_row_bytes), most_row_bytes)};
        const auto row_limit = static_cast<std::size_t>(*max_row_bytes);
        const ClockOptions clock = settings->clock.parse();
        // The clock options are registered for every replay, since the function is not known until
        // the line is parsed, so whether they apply is decided here. local_utc_at_request needs no
        // test of its own: it cannot be given without reported_utc.
        if (!f.writes_offset && (clock.now || clock.reported_utc))
            throw UsageError{"--now, --reported-utc and --local-utc-at-request are options of GetGmtOffset only"};
        read_input(settings->path, "a CSV file", [&](std::istream& in, const std::string& source) {
            // replay_csv's result becomes the exit status, so rows that could not be evaluated
            // show there although the replay went on to the end.
            status = replay_csv(f, in, source, std::cout, std::cerr, settings->json, clock, row_limit);
        });
    });
}

// orvanta map can_trade|can_open: every argument of the function but
// server_time (and can_trade's three doubles, which play no part).
void add_map(CLI::App& app, int& status) {
    auto* map =
        app.add_subcommand("map", "pictures of the time filters, as SVG: the days of a year, the minutes of a month");
    // Exactly one picture must be named; "orvanta map" alone is a usage error.
    map->require_subcommand(1);
    map->footer(
        "The pictures are computed by the library's rules: can_trade one call a day (at noon) over the "
        "year, can_open one call a minute over the month. --out - writes to standard output.");
    for (const char* name : {"can_trade", "can_open"}) {
        // f refers to the table's entry, and the lambdas below that capture it by reference refer
        // to that entry too, which is why they still work after the loop has ended.
        const Function& f = *find_function(name);
        const bool trade = f.name == "can_trade";
        auto* command = map->add_subcommand(name, trade ? "the year as a calendar, each day coloured by the answer and "
                                                          "the filter that closed it"
                                                        : "the days of a month against the 24 hours, minute by minute");
        struct Settings {
            std::vector<std::string> strings;
            // when holds the text of --year or of --month, whichever this command has; trade tells
            // the callback how to read it.
            std::string when, out;
        };
        auto settings = std::make_shared<Settings>();
        // Sized before any option is bound, because CLI11 keeps references to the elements. There
        // is a slot for each argument, including server_time, whose slot has no option and stays
        // empty.
        settings->strings.resize(f.arguments.size());
        // By kind, not by place: the picture draws server_time itself, and
        // can_trade's doubles (lot_size, traded_volume, account_balance)
        // take no part in the calendar, so they may be left out.
        const auto drawn = [&f](std::size_t i) { return f.arguments[i].type == ArgType::server_time; };
        const auto optional = [&f, trade](std::size_t i) { return trade && f.arguments[i].type == ArgType::float64; };
        for (std::size_t i = 0; i < f.arguments.size(); ++i) {
            if (drawn(i)) continue;
            auto* option = command->add_option("--" + std::string(f.arguments[i].name), settings->strings[i],
                                               std::string(f.arguments[i].meaning));
            option->type_name(type_label(f.arguments[i].type));
            // For can_open no argument counts as optional, so everything but server_time is
            // required there.
            if (!optional(i)) option->required();
        }
        command
            ->add_option(trade ? "--year" : "--month", settings->when,
                         trade ? "the year to draw, four digits, 1970 to 2105"
                               : "the month to draw, as YYYY-MM (four digits, a dash, two), 1970-01 to 2106-01")
            ->type_name(trade ? "YYYY" : "YYYY-MM")
            ->required();
        command->add_option("--out", settings->out, "the SVG file to write, or - for standard output")
            ->type_name("FILE")
            ->required();
        command->callback([&f, trade, drawn, optional, settings, &status] {
            // The server clock's 32 bits reach into February 2106: a
            // year's picture ends in 2105, a month's in 2106-01.
            const auto when = parse_year_month(settings->when, !trade);
            // The failed reading is tested first, so the year is not looked at when there is none.
            // The bounds are inclusive: 1970 and 2105 pass, 2106 does not.
            if (trade && (!when || when->year < 1970 || when->year > 2105))
                throw UsageError{fmt::format("--year: '{}' is not a year from 1970 to 2105, written as four digits",
                                             printable(settings->when))};
            // The largest 32-bit count, 4294967295, falls on 7 February 2106, so January is the
            // last month that can be drawn whole. The month is compared just for 2106; in earlier
            // years all twelve are accepted.
            if (!trade && (!when || when->year < 1970 || when->year > 2106 || (when->year == 2106 && when->month > 1)))
                throw UsageError{fmt::format("--month: '{}' is not a month like 2027-03, from 1970-01 to 2106-01",
                                             printable(settings->when))};
            // when holds a value from here on, since both checks above throw if it does not. For a
            // year's picture the month is 0 and is not passed on.
            const int year = when->year;
            const int month = when->month;
            ArgumentTexts texts(f.arguments.size());
            // Leaves server_time without a text, and also a can_trade double that is empty or not
            // given. A required argument given as empty text is passed on, so parse_arguments gets
            // to judge it.
            for (std::size_t i = 0; i < f.arguments.size(); ++i)
                if (!drawn(i) && (!optional(i) || !settings->strings[i].empty())) texts[i] = settings->strings[i];
            const std::vector<ArgValue> values = parse_arguments(f, texts);
            // Builds the list of settings handed to the picture, as "name value, name value". It
            // reads the integer member, so an argument that gets this far must be of a kind stored
            // there; can_trade's doubles are skipped.
            std::string described;
            for (std::size_t i = 0; i < f.arguments.size(); ++i)
                if (!drawn(i) && !optional(i))
                    fmt::format_to(std::back_inserter(described), "{}{} {}", described.empty() ? "" : ", ",
                                   f.arguments[i].name, values[i].integer);
            std::ofstream file;
            const bool to_stdout = settings->out == "-";
            if (!to_stdout) {
                // Opening truncates an existing file, so it comes after every argument has been
                // checked: a mistyped value leaves the previous picture as it was.
                file.open(settings->out, std::ios::binary | std::ios::trunc);
                if (!file) throw UsageError{fmt::format("cannot write {}", printable(settings->out))};
            }
            std::ostream& out = to_stdout ? std::cout : file;
            if (trade)
                write_can_trade_map(out, year, calendar_arguments(values), described);
            else
                write_can_open_map(out, year, month, hours_arguments(values), described);
            // Forces buffered text out so that the stream's state tells of a failed write before
            // it is tested below.
            out.flush();
            // Closing can fail even after a flush, and the failure appears in the file's own
            // state, which the second test below includes.
            if (!to_stdout) file.close();
            // Tested before the general failure so that a reader that stopped early is not
            // reported as an error. It applies to standard output alone; a named file has no such
            // reader.
            if (to_stdout && !out && output_reader_closed()) {
                status = 0;  // the reader has all it wanted
                return;
            }
            if (!out || (!to_stdout && file.fail())) {
                std::cerr << "orvanta map: cannot write " << printable(settings->out) << '\n';
                // Status 1 separates a failed write from a refused option, which gives 2. It also
                // tells main that the message has been printed.
                status = 1;
                return;
            }
            status = 0;
        });
    }
}

// Set by SIGINT (Ctrl-C) while a backtest runs: its reading of the bars and
// the engine's loop (through the pool's stop hook) both look at it.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// It does nothing but set the flag, because very little may be done inside a signal handler. The
// run stops when the code given the flag next looks at it. The C linkage matches what sigaction's
// handler type expects.
extern "C" void on_interrupt(int /*signal*/) { interrupted.store(true); }

// orvanta backtest's options of the run (all but the bars and --json), on
// `command`: what it returns, called in the command's callback, sets the
// options given.
std::function<void()> add_backtest_options(CLI::App* command, const std::shared_ptr<BacktestOptions>& options) {
    // Declares an option whose value is split at commas into the given list: "a=1,b=2" adds the
    // two entries a=1 and b=2. Splitting each entry at its equals sign is left to the code that
    // reads the list.
    const auto pairs = [&](const char* name, std::vector<std::string>& into, const char* what) {
        return command->add_option(name, into, what)->type_name("NAME=VALUE,...")->delimiter(',');
    };
    pairs("--entry", options->entry,
          "open_buy's and open_sell's arguments: each a column of BARS, or else a value of its kind");
    pairs("--exit", options->exit, "close_buy's and close_sell's arguments, likewise");
    // The option itself is kept because the list cannot show whether it was given: with --calendar
    // '' the filter is asked for although no pair is named.
    auto* calendar = pairs("--calendar", options->calendar,
                           "ask can_trade at each entry, with these arguments (--calendar '' reads them all from the "
                           "columns of their names)");
    auto* hours = pairs("--hours", options->hours, "ask can_open at each entry, likewise");
    command->add_option("--point", options->point, "the price unit: every distance and trade is counted in it")
        ->type_name("DOUBLE")
        ->required();
    // default_str sets what the help shows and not the bound value. The default in effect is the
    // one BacktestOptions starts with, so the two have to be kept in agreement.
    command->add_option("--max_positions", options->max_positions, "how many positions each side may hold at once")
        ->type_name("COUNT")
        ->default_str("1");
    command->add_option("--sides", options->sides, "buy, sell or buy,sell")->type_name("SIDES")->default_str("buy,sell");
    // These texts go to local storage first and are copied when the option was given, so a field
    // of BacktestOptions that was not asked for keeps its initial state.
    auto stop_loss = std::make_shared<std::string>();
    auto take_profit = std::make_shared<std::string>();
    auto max_hold = std::make_shared<std::string>();
    auto* stop_option = command->add_option("--stop_loss", *stop_loss, "points below the open at which a position closes")
                            ->type_name("POINTS");
    auto* take_option =
        command->add_option("--take_profit", *take_profit, "points above the open at which a position closes")
            ->type_name("POINTS");
    auto* hold_option =
        command->add_option("--max_hold", *max_hold, "the longest a position is held, in seconds of server_time")
            ->type_name("SECONDS");
    auto trailing_stop = std::make_shared<std::string>();
    auto slippage = std::make_shared<std::string>();
    auto fill = std::make_shared<std::string>();
    auto* trailing_option =
        command->add_option("--trailing_stop", *trailing_stop, "points behind the best price since the open")
            ->type_name("POINTS");
    auto* slippage_option =
        command->add_option("--slippage", *slippage, "points against the trader on every fill at market")
            ->type_name("POINTS")
            ->default_str("0");
    auto* fill_option =
        command->add_option("--fill", *fill, "close (an answer fills at its bar's price) or next_open")
            ->type_name("FILL")
            ->default_str("close");
    auto account = std::make_shared<std::vector<std::string>>();
    auto* account_option =
        command
            ->add_option("--account", *account,
                         "count in money: point_value (required), lot, commission, swap_buy, swap_sell, triple_day "
                         "(0 to 6, or none), deposit, swap_days (digits, 12345), margin, leverage, contract_size, "
                         "margin_call, stop_out, risk, lot_step, min_lot and max_lot, as orvanta.Account takes them")
            ->type_name("NAME=VALUE,...")
            ->delimiter(',');
    // The copy holds the shared strings, the options object and plain pointers to CLI11's options,
    // which the app owns. It must therefore be called while the app exists, after parsing and
    // before the options are read.
    return [=] {
        options->use_calendar = calendar->count() > 0;
        options->use_hours = hours->count() > 0;
        // Tests the count rather than the text, so an option given as empty still reaches the code
        // that checks it instead of passing for one left out.
        if (stop_option->count() > 0) options->stop_loss = *stop_loss;
        if (take_option->count() > 0) options->take_profit = *take_profit;
        if (hold_option->count() > 0) options->max_hold = *max_hold;
        if (trailing_option->count() > 0) options->trailing_stop = *trailing_stop;
        if (slippage_option->count() > 0) options->slippage = *slippage;
        if (fill_option->count() > 0) options->fill = *fill;
        if (account_option->count() > 0) options->account = *account;
    };
}

void add_backtest(CLI::App& app, int& status) {
    auto* command = app.add_subcommand(
        "backtest", "the trading program's loop over a CSV file of bars, as orvanta.backtest runs it: the summary "
                    "and the trades");
    command->footer(
        "BARS has a header row naming its columns: server_time (seconds since 1970, or an ISO 8601 date, not "
        "decreasing), price (the bid; empty or nan: a bar without a price), optionally spread_points, high and low "
        "(both or neither), and any column an argument is read from. An argument not given is read from the column "
        "of its own name, but for entry's allowed and anchor_price and exit's reference_price, which the loop "
        "supplies unless given. FILE - reads standard input.\n"
        "Output: the summary (figure,value), an empty line, then the trades, every number the exact double (the "
        "shortest text that reads back the same; --digits N rounds them for reading); --json: one object with both. "
        "Durations are in seconds, moments of server_time as YYYY-MM-DD HH:MM:SS.\n"
        "Exit status: 0 done; 2 bad options or bars (each said with its file, line and column); 130 interrupted.");
    auto options = std::make_shared<BacktestOptions>();
    auto path = std::make_shared<std::string>();
    command->add_option("BARS", *path, "the CSV file of bars, or - for standard input")->type_name("FILE")->required();
    // Binds the options of the run now; calling the result in the callback completes them.
    const auto given = add_backtest_options(command, options);
    command->add_flag("--json", options->json, "one JSON object: the summary and the trades");
    auto digits = std::make_shared<std::string>();
    auto* digits_option =
        command
            ->add_option("--digits", *digits,
                         "round the CSV's numbers to N significant digits, for reading (default: each the exact "
                         "double, which reads back the same)")
            ->type_name("N");
    command->callback([=, &status] {
        // Has to come first: until it runs, stops, costs, filters and account are missing from
        // options even if they were on the command line.
        given();
        if (digits_option->count() > 0) options->digits = *digits;
        // Cleared before the handler is installed. In the other order, a Ctrl-C arriving between
        // the two steps would be wiped out and the run would go on.
        interrupted.store(false);
        // Zeroing leaves sa_flags without SA_RESTART, so a read waiting for input is broken off by
        // Ctrl-C instead of being resumed, and the flag can be seen.
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        struct sigaction previous {};
        // Keeps the earlier handling of SIGINT so that it can be put back after the run, when
        // nothing looks at the flag any more.
        sigaction(SIGINT, &action, &previous);
        read_input(*path, "a CSV file", [&](std::istream& in, const std::string& source) {
            status = run_backtest(*options, in, source, std::cout, std::cerr, interrupted);
        });
        sigaction(SIGINT, &previous, nullptr);
    });
}

void add_reconcile(CLI::App& app, int& status) {
    auto* command = app.add_subcommand(
        "reconcile", "a live account's history against the research's backtest over the same bars: the trades "
                     "matched, missed and extra, each fill's slippage, the costs' differences, the journal's first "
                     "call that differs");
    command->footer(
        "LIVE has a header row naming ticket, side (buy or sell), lots, open_time, close_time (server time: seconds "
        "since 1970 or YYYY-MM-DD HH:MM:SS; empty while open), open_price, close_price, commission, swap and profit "
        "(money, profit before commission and swap). The live times are mapped to the bars by their server_time; a "
        "live trade matches the research's trade of its side that opened nearest, within --tolerance_bars. The "
        "research is orvanta backtest's run with the same options (--account required).\n"
        "Output: one row a matched, missed and extra trade (slippage in points against the trader, differences "
        "live less research, and the differences beyond the tolerances named), the journal's first divergence "
        "explained as orvanta FUNCTION explains a call, then a summary row; --json: one object a line.\n"
        "Exit status: 0 everything within the tolerances; 1 not; 2 bad options or input (each said with its file "
        "and line); 130 interrupted.");
    auto options = std::make_shared<ReconcileOptions>();
    // The research run's options are bound in an object of their own, so add_backtest_options can
    // serve both commands unchanged.
    auto backtest = std::make_shared<BacktestOptions>();
    auto live = std::make_shared<std::string>();
    auto journal = std::make_shared<std::string>();
    command->add_option("LIVE", *live, "the live account's history, a CSV file")->type_name("FILE")->required();
    command->add_option("--bars", options->bars, "the CSV file of bars the research runs over")
        ->type_name("FILE")
        ->required();
    // Kept so that the callback can tell a journal that was given from none; options->journal is
    // set in the first case alone.
    auto* journal_option =
        command->add_option("--journal", *journal, "the live loop's journal, a CSV file")->type_name("FILE");
    const auto given = add_backtest_options(command, backtest);
    command->add_option("--tolerance_bars", options->tolerance_bars, "how far an open or close may lie, in bars")
        ->type_name("COUNT")
        ->default_str("1");
    command->add_option("--tolerance_points", options->tolerance_points, "how far a fill may lie, in points")
        ->type_name("POINTS")
        ->default_str("0");
    command->add_flag("--json", options->json, "one JSON object a line");
    command->callback([=, &status] {
        given();
        // Copied after given() has filled it in. Copied earlier, it would lack the stops, costs,
        // filters and account.
        options->backtest = *backtest;
        if (journal_option->count() > 0) options->journal = *journal;
        interrupted.store(false);
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        struct sigaction previous {};
        sigaction(SIGINT, &action, &previous);
        // Gets the path of the live history rather than an open stream, unlike backtest, so
        // read_input and its handling of a lone dash play no part here.
        status = run_reconcile(*options, *live, std::cout, std::cerr, interrupted);
        sigaction(SIGINT, &previous, nullptr);
    });
}

void add_time_server(CLI::App& app, int& status) {
    auto* command = app.add_subcommand(
        "time-server",
        "makes one refresh of the time source with the library's own SNTP client (up to three servers measured, in "
        "order) and prints, for each address asked, its stratum, round trip, root distance, the server's clock minus "
        "the local clock and why a reply was refused; then each measurement, the falsetickers dropped, and the UTC "
        "that would be reported");
    command->footer(
        "Without servers: the ORVANTA_TIME_SERVERS list, or the built-in one; entries it skips or leaves out are "
        "named. Control bytes are shown as \\xNN.\n"
        "Exit status: 0 a value would be reported; 1 nothing would be (no server answered, the source is off, or "
        "the servers disagree); 2 a malformed SERVER.");
    auto servers = std::make_shared<std::vector<std::string>>();
    auto json = std::make_shared<bool>(false);
    command
        ->add_option("SERVER", *servers,
                     "a time server to ask: HOST, HOST:PORT or [IPv6]:PORT (default: the ORVANTA_TIME_SERVERS list, "
                     "or the built-in one)")
        ->type_name("SERVER");
    command->add_flag("--json", *json, "one JSON object an address asked, then one for what would be reported");
    // An empty list is passed on as it is and means that no server was named; choosing the default
    // list is left to check_time_servers.
    command->callback([servers, json, &status] { status = check_time_servers(*servers, *json, std::cout, std::cerr); });
}

// Builds the commands, refuses an unknown first word, then parses. The chosen command's callback
// runs inside app.parse, so its work, its output and any UsageError it throws all happen within
// the try block below.
int run(int argc, char** argv) {
    CLI::App app{"orvanta: evaluates Orvanta's decision rules and says which test decided.", "orvanta"};
    app.require_subcommand(1);
    app.set_version_flag("--version", fmt::format("orvanta {}.{}.{}", ORVANTA_VERSION_MAJOR, ORVANTA_VERSION_MINOR,
                                                  ORVANTA_VERSION_PATCH));
    app.footer("See orvanta FUNCTION --help for a function's arguments, in the export table's order.");
    // Every callback keeps a reference to this variable, so it is declared before the commands are
    // added and lives until the parse is over.
    int status = 0;
    for (const auto& f : functions()) add_function(app, f, status);
    add_replay(app, status);
    add_map(app, status);
    add_backtest(app, status);
    add_reconcile(app, status);
    add_time_server(app, status);
    // A first word that is neither an option nor a command: CLI11 would
    // only say that a subcommand is required.
    if (argc >= 2 && argv[1][0] != '-') {
        const std::string_view first = argv[1];
        // These names are written out by hand, here and in the message below. A new command that
        // is missing from this list would be refused before CLI11 sees it; functions come from the
        // table and need no entry.
        bool known = first == "replay" || first == "map" || first == "backtest" || first == "reconcile" ||
                     first == "time-server";
        std::string names;
        for (const auto& f : functions()) {
            // The loop does not stop at a match, because it also collects the names for the
            // message. The old value of known is kept, so a later name that differs does not undo
            // a match.
            known = known || f.name == first;
            names += fmt::format("{}{}", names.empty() ? "" : ", ", f.name);
        }
        if (!known) {
            std::cerr << "orvanta: unknown function or command '" << printable(first) << "'; the functions are "
                      << names << ", and the commands replay, map, backtest, reconcile and time-server\nSee: orvanta --help\n";
            return exit_usage;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CLI11 gives the help of the subcommand that was reached, so "orvanta replay --help"
        // prints replay's. The help exceptions are kinds of ParseError and must be caught before
        // it.
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::ParseError& error) {
        // A code of 0 is a request and not an error, such as --version; exit prints its text on
        // standard output.
        if (error.get_exit_code() == 0) return app.exit(error, std::cout, std::cerr);
        std::cerr << "orvanta: " << printable(error.what()) << "\nSee: orvanta --help\n";
        return exit_usage;
    } catch (const UsageError& error) {
        // UsageError does not derive from std::exception, so the handler in main would not catch
        // it. It has to be dealt with here.
        for (const auto& message : error.messages) std::cerr << "orvanta: " << printable(message) << "\n";
        return exit_usage;
    }
    return status;
}

}  // namespace

// Every path ends here, so that a failed write (a full disk, a closed pipe)
// is never reported as success: the output is flushed and checked once.
int main(int argc, char** argv) {
    // Has to come before any input or output on the standard streams. From here on std::cout keeps
    // its own buffer, which is why it is flushed explicitly below.
    std::ios::sync_with_stdio(false);
    // A reader that closes early (| head) is seen as a failed write, not a
    // signal that kills the program mid-line.
    std::signal(SIGPIPE, SIG_IGN);
    // Starts as a failure, so success has to be stated by run.
    int status = 1;
    try {
        status = run(argc, argv);
    } catch (const std::exception& error) {  // out of memory, and the like
        std::cerr << "orvanta: " << error.what() << '\n';
        return 1;
    }
    // A write error may not show until the buffer is emptied, so the stream is tested after this
    // and not before.
    std::cout.flush();
    // Comes before the general test, which would turn a finished command's 0 into 1. The command's
    // own status is kept, so an error it found is still returned.
    if (!std::cout && output_reader_closed()) return status;  // quietly: the reader took what it wanted
    if (!std::cout) {
        // With status 1 the command has already ended in failure, as map does after printing its
        // own message about the output, so nothing is added here.
        if (status != 1) std::cerr << "orvanta: cannot write the output\n";
        // A success becomes 1, while 2 for a usage error or 130 for an interrupted run is left as
        // it was, being the more telling status.
        if (status == 0) status = 1;
    }
    return status;
}
