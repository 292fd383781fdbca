/*
 * Compares the trades a live account made with those a backtest makes over the same bars, and
 * reports the differences as CSV or as one JSON object a line. run_reconcile checks the options,
 * runs the backtest in process and reads the trades back from the CSV it wrote, then puts the live
 * trades on the same bar numbers so that the engine can match the two lists. With a journal, the
 * loop's logged calls are also rebuilt from the bars and the research's positions, down to the
 * first that differs. Bar numbers are row indexes into the bars table, so its clock has to be
 * filled before live trades or journal calls are read. Helpers report bad input by throwing
 * Problem, which run_reconcile turns into a message and the usage status.
 */
#include "cli/reconcile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/csv.h"
#include "cli/functions.h"
#include "cli/json.h"
#include "cli/replay.h"
#include "engine/reconcile.h"

namespace orvanta::cli {

namespace {

namespace rc = engine::reconcile;
// Stands for a value that is absent: an open trade's close price, a journal field left empty. It
// compares unequal even to itself, so test for it with std::isnan.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Thrown by value for input that cannot be used. It does not derive from std::exception, so only a
// handler that names it, such as run_reconcile's, catches it with its message.
struct Problem {
    std::string message;
};

// A whole CSV file: its columns by name, its rows as text with their lines.
struct Table {
    std::string source;
    // The transparent std::less<> lets a string_view be looked up without building a std::string.
    std::map<std::string, std::size_t, std::less<>> columns;
    std::vector<std::vector<std::string>> rows;
    // lines[i] is the reader's line for rows[i]. The two must grow together, since blank lines are
    // dropped and a row's index alone does not give its place in the file.
    std::vector<std::size_t> lines;

    [[nodiscard]] bool has(std::string_view name) const { return columns.find(name) != columns.end(); }
    // An unknown column and a row too short to reach it both read as empty text, so callers that
    // need the column must check for it first. The view points into this table's rows and lasts
    // only as long as they do. `row` itself is not checked.
    [[nodiscard]] std::string_view at(std::size_t row, std::string_view name) const {
        const auto found = columns.find(name);
        if (found == columns.end() || found->second >= rows[row].size()) return {};
        return rows[row][found->second];
    }
    [[nodiscard]] std::string where(std::size_t row) const { return fmt::format("{}:{}", source, lines[row]); }
};

// Takes the first record as the header and keeps the others as text, so numbers are parsed only
// when a caller asks for a column. A record the reader finds malformed ends the whole read with a
// Problem.
Table read_table(std::istream& in, const std::string& source) {
    Table table;
    table.source = source;
    CsvReader reader(in);
    std::vector<std::string> fields;
    std::string error;
    if (!reader.next(fields, error)) throw Problem{fmt::format("{}:1: empty, without a header row", source)};
    // emplace keeps the first column when a name appears twice; the later one cannot be reached by
    // name.
    for (std::size_t c = 0; c < fields.size(); ++c) table.columns.emplace(fields[c], c);
    while (reader.next(fields, error)) {
        if (!error.empty()) throw Problem{fmt::format("{}:{}: {}", source, reader.line(), error)};
        if (fields.size() == 1 && fields[0].empty()) continue;  // a blank line
        table.rows.push_back(fields);
        table.lines.push_back(reader.line());
    }
    return table;
}

// Opens in binary mode so that the reader gets the file's bytes unchanged, line endings included.
Table read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw Problem{fmt::format("cannot open {}", printable(path))};
    return read_table(file, printable(path));
}

// Gives nothing for empty text as well as for text that is not a number; callers choose between a
// default and a Problem.
std::optional<double> real_of(std::string_view text) {
    ArgValue value;
    if (text.empty() || !parse_value_into(ArgType::float64, text, value)) return std::nullopt;
    return value.real;
}

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // The year is counted from March, which puts the leap day last: January and February belong to
    // the year before. 1970-01-01 becomes month 10 of 1969, giving era 4, yoe 369, doy 306 and doe
    // 135080, and 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is first moved down by 399 to land in the
    // era below: year -1 gives -400 / 400, era -1, and yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // The days before a month counted from March, without a table: March gives 2 / 5 = 0, April
    // 155 / 5 = 31, May 308 / 5 = 61.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the days in 400 Gregorian years, and 719468 the days from 0000-03-01 to
    // 1970-01-01.
    return era * 146097 + doe - 719468;
}

// Server time: whole seconds since 1970, or YYYY-MM-DD HH:MM:SS (a T for
// the space too).
std::optional<double> time_of(std::string_view text) {
    // Tried first; a full date cannot be taken for it, as its dashes and colons are not part of
    // one integer.
    if (const auto seconds = parse_integer(text)) return static_cast<double>(*seconds);
    // The length is tested before any character is indexed, so shorter text stops at the first
    // condition.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const auto part = [&](std::size_t from, std::size_t length) { return parse_integer(text.substr(from, length)); };
    const auto y = part(0, 4), mo = part(5, 2), d = part(8, 2), h = part(11, 2), mi = part(14, 2), s = part(17, 2);
    if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 ||
        *s > 59)
        return std::nullopt;
    // 1970-01-02 00:01:05 gives 1 * 86400 + 0 * 3600 + 1 * 60 + 5 = 86465.
    return static_cast<double>(days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s);
}

// For fields that must hold a number: an empty field fails like an unreadable one, and the message
// names the file, line and column.
double need_real(const Table& t, std::size_t row, std::string_view name) {
    const auto value = real_of(t.at(row, name));
    if (!value) throw Problem{fmt::format("{}: {} '{}' is not a number", t.where(row), name, printable(t.at(row, name)))};
    return *value;
}

double real_or(const Table& t, std::size_t row, std::string_view name, double otherwise) {
    // Only an empty field takes the default. Text that is present but not a number still throws,
    // so a typing error is not read as zero.
    return t.at(row, name).empty() ? otherwise : need_real(t, row, name);
}

// Run before the rows are read, because at() would give a missing column as empty text and the
// optional fields would quietly take their defaults.
void need_columns(const Table& t, std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names)
        if (!t.has(name)) throw Problem{fmt::format("{}:1: no {} column", t.source, name)};
}

// The bar a time falls in: the last bar at or before it (the first bar for
// a time before it); -1 for an empty one.
std::int64_t bar_of(const std::vector<double>& clock, std::optional<double> seconds) {
    if (!seconds) return -1;
    // The search needs the clock in ascending order. With bars at 100, 200 and 300, the time 250
    // gives bar 1, 200 gives bar 1 as well since upper_bound passes equal times, 50 gives bar 0
    // and 900 gives bar 2.
    const auto after = std::upper_bound(clock.begin(), clock.end(), *seconds);
    return after == clock.begin() ? 0 : static_cast<std::int64_t>(after - clock.begin()) - 1;
}

// Splits name=value items at the first equals sign, so "a=b=c" maps a to "b=c". Items without one
// are left out, and the last of a repeated name wins.
std::map<std::string, std::string, std::less<>> pairs_of(const std::vector<std::string>& items) {
    std::map<std::string, std::string, std::less<>> out;
    for (const std::string& item : items) {
        const auto equals = item.find('=');
        if (equals != std::string::npos) out[item.substr(0, equals)] = item.substr(equals + 1);
    }
    return out;
}

// trades[i] and lots[i] come from the same row of the backtest's trade table.
struct Research {
    std::vector<rc::TradeRecord> trades;
    std::vector<double> lots;
};

// The research's trades, from orvanta backtest's own table: the summary, an
// empty line, the trades.
Research research_of(const std::string& written, double point_value, double commission) {
    // The trades start two characters on, past both newlines. Without an empty line the stream is
    // empty, and read_table reports it as having no header row.
    const auto blank = written.find("\n\n");
    std::istringstream in(blank == std::string::npos ? std::string() : written.substr(blank + 2));
    const Table t = read_table(in, "<research>");
    Research out;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        rc::TradeRecord trade;
        trade.buy = t.at(r, "side") == "buy";
        trade.open_bar = parse_integer(t.at(r, "open_row")).value_or(0);
        // An empty close_row becomes -1, the same mark of a still open trade that bar_of gives on
        // the live side.
        trade.close_bar = parse_integer(t.at(r, "close_row")).value_or(-1);
        trade.open_price = need_real(t, r, "open_price");
        trade.close_price = real_or(t, r, "close_price", nan);
        const double lots = need_real(t, r, "lots");
        // Charged per lot and per side, and negative because it is a cost: at 3.5 a lot, 2 lots
        // cost -14 once closed and -7 while only the opening side has been paid.
        trade.commission = -commission * lots * (trade.close_bar >= 0 ? 2.0 : 1.0);
        // Swap is in points in the table and in money in the live history, so it is converted
        // before the two are compared.
        trade.swap = need_real(t, r, "swap_points") * point_value * lots;
        trade.money = need_real(t, r, "money");
        out.trades.push_back(trade);
        out.lots.push_back(lots);
    }
    return out;
}

// tickets[i] names trades[i]; the engine works with indexes, and the ticket is looked up again
// when the output is written.
struct Live {
    std::vector<rc::TradeRecord> trades;
    std::vector<std::string> tickets;
};

// Turns the account's history into the engine's records, in file order. The columns must all be
// there, but close_time, close_price, commission, swap and profit may be empty on a row.
Live live_of(const Table& t, const std::vector<double>& clock) {
    need_columns(t, {"ticket", "side", "lots", "open_time", "close_time", "open_price", "close_price", "commission",
                     "swap", "profit"});
    Live out;
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
        rc::TradeRecord trade;
        const std::string_view side = t.at(r, "side");
        if (side != "buy" && side != "sell")
            throw Problem{fmt::format("{}: side '{}' is not buy or sell", t.where(r), printable(side))};
        trade.buy = side == "buy";
        const auto open_time = time_of(t.at(r, "open_time"));
        if (!open_time)
            throw Problem{fmt::format("{}: open_time '{}' is neither seconds nor YYYY-MM-DD HH:MM:SS", t.where(r),
                                      printable(t.at(r, "open_time")))};
        // Stays without a value for a position that is still open, which bar_of then turns into
        // -1.
        std::optional<double> close_time;
        if (!t.at(r, "close_time").empty()) {
            close_time = time_of(t.at(r, "close_time"));
            if (!close_time)
                throw Problem{fmt::format("{}: close_time '{}' is neither seconds nor YYYY-MM-DD HH:MM:SS",
                                          t.where(r), printable(t.at(r, "close_time")))};
        }
        trade.open_bar = bar_of(clock, open_time);
        trade.close_bar = bar_of(clock, close_time);
        trade.open_price = need_real(t, r, "open_price");
        trade.close_price = real_or(t, r, "close_price", nan);
        trade.commission = real_or(t, r, "commission", 0.0);
        trade.swap = real_or(t, r, "swap", 0.0);
        // profit is taken as before costs, and costs carry their own sign: 100 with commission -7
        // and swap -1.5 makes 91.5.
        trade.money = real_or(t, r, "profit", 0.0) + trade.commission + trade.swap;
        out.trades.push_back(trade);
        out.tickets.emplace_back(t.at(r, "ticket"));
    }
    return out;
}

// The bars' columns as numbers, read as the journal's calls need them.
struct BarsTable {
    Table table;
    // One entry for each table row, NaN where the text does not read, so that an index here is
    // also a row number.
    std::vector<double> clock, price;
    [[nodiscard]] double at(std::string_view column, std::size_t bar) const {
        // Taken from the clock since the column may hold dates, which real_of cannot read.
        if (column == "server_time") return clock[bar];
        return real_of(table.at(bar, column)).value_or(nan);
    }
};

std::string differences_of(std::uint32_t outside) {
    std::string out;
    // Bit k of the mask selects name k, so bits 0 and 2 give the first and third names joined by a
    // comma.
    for (std::size_t bit = 0; bit < rc::difference_kinds; ++bit)
        if (((outside >> bit) & 1U) != 0) out += (out.empty() ? "" : ", ") + std::string(rc::difference_names[bit]);
    return out;
}

// Where the journal and the research first part: a line of the journal file, the bar of that call,
// and the explanation. `argument` stays empty when the arguments agree and only the answer
// differs.
struct Divergence {
    std::size_t line = 0;
    std::int64_t bar = 0;
    std::string function, argument, cause;
};

// Tells which group of backtest options binds a function's arguments. It is also the list of
// functions accepted in a journal: a name outside it is refused.
const std::map<std::string_view, const char*>& group_of() {
    static const std::map<std::string_view, const char*> groups{
        {"open_buy", "entry"},   {"open_sell", "entry"}, {"close_buy", "exit"},
        {"close_sell", "exit"}, {"can_trade", "calendar"}, {"can_open", "hours"}};
    return groups;
}

// `numbers` follows the order of f's arguments and must not be longer than them. An integer
// argument takes 0 for NaN, because converting NaN to an integer is undefined behaviour.
std::vector<ArgValue> values_of(const Function& f, const std::vector<double>& numbers) {
    std::vector<ArgValue> values(numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (f.arguments[i].type == ArgType::float64)
            values[i].real = numbers[i];
        else
            values[i].integer = std::isnan(numbers[i]) ? 0 : static_cast<std::int64_t>(numbers[i]);
    }
    return values;
}

// Works in passes: reads the call rows, asks the engine for what the research's positions supply
// to them all, rebuilds the research's arguments and answers, then looks for the first difference.
// Gives nothing when the calls agree. logged, calls, rows, functions, queries and supplied share
// one index, the number of the call.
std::optional<Divergence> journal_divergence(const Table& journal, const BarsTable& bars, const ReconcileOptions& o,
                                             const Research& research, double point, std::int64_t max_positions) {
    need_columns(journal, {"kind", "bar", "function", "answer"});
    const std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> groups{
        {"entry", pairs_of(o.backtest.entry)}, {"exit", pairs_of(o.backtest.exit)},
        {"calendar", pairs_of(o.backtest.calendar)}, {"hours", pairs_of(o.backtest.hours)}};
    std::vector<std::vector<double>> logged, ours;
    std::vector<rc::Call> calls;
    std::vector<std::size_t> rows;
    std::vector<const Function*> functions;
    std::vector<rc::LoopQuery> queries;
    const auto bar_count = static_cast<std::int64_t>(bars.clock.size());
    for (std::size_t r = 0; r < journal.rows.size(); ++r) {
        // Skipped rows get no call number, which is why `rows` keeps the way back from a call to
        // its journal row.
        if (journal.at(r, "kind") != "call") continue;
        const std::string_view name = journal.at(r, "function");
        const Function* f = find_function(name);
        if (group_of().find(name) == group_of().end() || f == nullptr)
            throw Problem{fmt::format("{}: function '{}' is not one the loop calls", journal.where(r), printable(name))};
        // Checked here because the number later indexes the bars' vectors without another test.
        const auto bar = parse_integer(journal.at(r, "bar"));
        if (!bar || *bar < 0 || *bar >= bar_count)
            throw Problem{fmt::format("{}: bar '{}' is not a row of the bars", journal.where(r),
                                      printable(journal.at(r, "bar")))};
        const auto answer = parse_integer(journal.at(r, "answer"));
        if (!answer || (*answer != 0 && *answer != 1))
            throw Problem{fmt::format("{}: answer '{}' is not 0 or 1", journal.where(r),
                                      printable(journal.at(r, "answer")))};
        // NaN marks an argument the journal left empty or has no column for.
        std::vector<double> theirs(f->arguments.size(), nan);
        for (std::size_t i = 0; i < f->arguments.size(); ++i)
            if (!journal.at(r, f->arguments[i].name).empty()) theirs[i] = need_real(journal, r, f->arguments[i].name);
        const auto reference = argument_index(*f, "reference_price");
        // Must come before `theirs` is moved from on the next line. Calls that are neither open
        // nor close get a query too, to keep the indexes aligned, but what is supplied for them is
        // not read.
        queries.push_back({*bar, name.ends_with("_buy"), reference ? theirs[*reference] : nan});
        logged.push_back(std::move(theirs));
        // The research's answer and both argument lists are placeholders here, set in the loops
        // below.
        calls.push_back({*bar, static_cast<int>(*answer), 0, {}, {}});
        rows.push_back(r);
        functions.push_back(f);
    }
    // What the research's positions supply at each call's bar, in one pass.
    const std::vector<rc::LoopValues> supplied = rc::loop_values(research.trades, queries, max_positions);
    for (std::size_t c = 0; c < calls.size(); ++c) {
        const Function& f = *functions[c];
        const std::string_view name = f.name;
        const auto b = static_cast<std::size_t>(calls[c].bar);
        const auto& bound = groups.at(group_of().at(name));
        const std::vector<double>& theirs = logged[c];
        std::vector<double> mine(f.arguments.size(), nan);
        // The order of the cases decides the source: price, time and point first, then an option's
        // binding, then what the positions supply, then a bars column of the argument's own name.
        // A binding names a column if the bars have it and is read as a number otherwise. An
        // argument with no source takes the logged value, so it cannot count as a difference.
        for (std::size_t i = 0; i < f.arguments.size(); ++i) {
            const std::string_view arg = f.arguments[i].name;
            double value = nan;
            if (arg == "price")
                value = bars.price[b];
            else if (arg == "server_time")
                value = bars.clock[b];
            else if (arg == "point")
                value = point;
            else if (const auto given = bound.find(arg); given != bound.end())
                value = bars.table.has(given->second) ? bars.at(given->second, b) : real_of(given->second).value_or(nan);
            else if (name.starts_with("open") && (arg == "allowed" || arg == "anchor_price"))
                value = arg == "allowed" ? supplied[c].allowed : supplied[c].anchor_price;
            else if (name.starts_with("close") && arg == "reference_price")
                value = supplied[c].reference_price;
            else if (bars.table.has(arg))
                value = bars.at(arg, b);
            else
                value = theirs[i];
            mine[i] = value;
        }
        // The research's answer: the rule's own on its arguments (on the
        // logged ones where it has none).
        for (std::size_t i = 0; i < mine.size(); ++i)
            if (std::isnan(mine[i]) && f.arguments[i].type != ArgType::float64) mine[i] = theirs[i];
        // Integers were filled from the log just above, since values_of would otherwise pass them
        // as 0.
        calls[c].research_answer = evaluate(f, values_of(f, mine)).answer;
        ours.push_back(std::move(mine));
    }
    for (std::size_t c = 0; c < calls.size(); ++c) {
        calls[c].logged = logged[c];
        calls[c].research = ours[c];
    }
    rc::Divergence found;
    if (!rc::first_divergence(calls, found)) return std::nullopt;
    const Function& f = *functions[found.call];
    Divergence d;
    d.line = journal.lines[rows[found.call]];
    d.bar = calls[found.call].bar;
    d.function = std::string(f.name);
    // The live side is evaluated again for its test and reason. Arguments the journal left empty
    // are borrowed from the research's so that the rule has something to work on.
    std::vector<double> live_values = logged[found.call];
    for (std::size_t i = 0; i < live_values.size(); ++i)
        if (std::isnan(live_values[i])) live_values[i] = ours[found.call][i];
    const Evaluation live = evaluate(f, values_of(f, live_values));
    const Evaluation mine = evaluate(f, values_of(f, ours[found.call]));
    // An index past the last argument means that the arguments agree and the answers do not.
    if (found.argument < f.arguments.size()) {
        d.argument = std::string(f.arguments[found.argument].name);
        d.cause = fmt::format("{}'s {} was {} live, {} in the research; live: {} ({}: {}); research: {} ({}: {})",
                              d.function, d.argument, format_number(logged[found.call][found.argument]),
                              format_number(ours[found.call][found.argument]), live.answer, live.test, live.reason,
                              mine.answer, mine.test, mine.reason);
    } else {
        d.cause = fmt::format("{} answered {} live where the research's rule answers {} on the same arguments ({}: {})",
                              d.function, calls[found.call].logged_answer, mine.answer, mine.test, mine.reason);
    }
    return d;
}

// NaN becomes empty text, which the CSV shows as an empty field and the JSON as null.
std::string number(double value) { return std::isnan(value) ? std::string() : format_number(value); }

}  // namespace

int run_reconcile(const ReconcileOptions& options, const std::string& live_path, std::ostream& out,
                  std::ostream& err, const std::atomic<bool>& stop) {
    try {
        const auto tolerance_bars = parse_integer(options.tolerance_bars);
        if (!tolerance_bars || *tolerance_bars < 0)
            throw Problem{fmt::format("--tolerance_bars: '{}' is not a whole number of 0 or more",
                                      printable(options.tolerance_bars))};
        const auto tolerance_points = real_of(options.tolerance_points);
        // Written as !(x >= 0) so that NaN is refused along with negative numbers; x < 0 would let
        // it through.
        if (!tolerance_points || !(*tolerance_points >= 0) || !std::isfinite(*tolerance_points))
            throw Problem{fmt::format("--tolerance_points: '{}' is not a finite number of 0 or more",
                                      printable(options.tolerance_points))};
        if (!options.backtest.account)
            throw Problem{"--account is required: the live history is in money"};
        const auto account = pairs_of(*options.backtest.account);
        // An account field that is missing or unreadable gives the default.
        const auto field = [&](const char* name, double otherwise) {
            const auto found = account.find(name);
            return found == account.end() ? otherwise : real_of(found->second).value_or(otherwise);
        };
        // Without a point_value the research's swap in money comes out as NaN instead of a
        // plausible wrong amount.
        const double point_value = field("point_value", nan), commission = field("commission", 0.0);

        // The research: orvanta backtest's own run and table.
        std::ifstream bars_file(options.bars, std::ios::binary);
        if (!bars_file) throw Problem{fmt::format("cannot open {}", printable(options.bars))};
        // The bars are held in memory because they are read twice, by the backtest and by
        // read_table; both then see the same bytes even if the file changes meanwhile.
        std::stringstream bars_text;
        bars_text << bars_file.rdbuf();
        BacktestOptions research_options = options.backtest;
        // research_of reads the CSV form, so JSON is turned off in this copy; options.json still
        // decides the final output.
        research_options.json = false;
        std::ostringstream written, said;
        std::istringstream bars_in(bars_text.str());
        const int status = run_backtest(research_options, bars_in, printable(options.bars), written, said, stop);
        // A failed or interrupted backtest ends the run with its own status, its messages renamed
        // to this command.
        if (status != 0) {
            std::string message = said.str();
            // The text searched for has 18 characters and its replacement 19, so the search goes
            // on just past what was put in.
            for (std::size_t at = 0; (at = message.find("orvanta backtest: ", at)) != std::string::npos;)
                message.replace(at, 18, "orvanta reconcile: "), at += 19;
            err << message;
            return status;
        }
        const Research research = research_of(written.str(), point_value, commission);
        std::istringstream bars_again(bars_text.str());
        BarsTable bars{read_table(bars_again, printable(options.bars)), {}, {}};
        for (std::size_t r = 0; r < bars.table.rows.size(); ++r) {
            // A value is added even when the field does not read, since skipping one would shift
            // the bars after it.
            bars.clock.push_back(time_of(bars.table.at(r, "server_time")).value_or(nan));
            bars.price.push_back(real_of(bars.table.at(r, "price")).value_or(nan));
        }
        const Table live_table = read_file(live_path);
        const Live live = live_of(live_table, bars.clock);
        const double point = real_of(options.backtest.point).value_or(1.0);
        const rc::Tolerance tolerance{*tolerance_bars, *tolerance_points, 0.005};
        const rc::Outcome outcome = rc::match(research.trades, live.trades, tolerance, point);
        const auto rows = static_cast<std::int64_t>(bars.clock.size());
        const auto research_equity = rc::realised_equity(research.trades, rows);
        const auto live_equity = rc::realised_equity(live.trades, rows);
        std::optional<Divergence> divergence;
        if (options.journal)
            divergence = journal_divergence(read_file(*options.journal), bars, options, research, point,
                                            parse_integer(options.backtest.max_positions).value_or(1));

        // The table: one row a match, a missed and an extra trade, the first
        // divergence, then the summary.
        const std::vector<std::string> names{
            "kind",       "ticket",      "side",          "research_trade", "open_bar",       "research_open_bar",
            "close_bar",  "research_close_bar", "open_shift", "close_shift", "open_slippage", "close_slippage",
            "commission", "swap",        "money",         "differences"};
        // Rows must have as many fields as `names`, in the same order: the JSON loop indexes them
        // by the names' count.
        std::vector<std::vector<std::string>> table;
        const auto bar_text = [](std::int64_t bar) { return bar < 0 ? std::string() : std::to_string(bar); };
        for (const rc::Match& m : outcome.matched) {
            const rc::TradeRecord &l = live.trades[m.live], &r = research.trades[m.research];
            table.push_back({"matched", live.tickets[m.live], l.buy ? "buy" : "sell", std::to_string(m.research),
                             bar_text(l.open_bar), bar_text(r.open_bar), bar_text(l.close_bar), bar_text(r.close_bar),
                             std::to_string(m.open_shift), std::to_string(m.close_shift), number(m.open_slippage),
                             number(m.close_slippage), number(m.commission), number(m.swap), number(m.money),
                             differences_of(m.outside)});
        }
        for (const std::size_t k : outcome.missed) {
            const rc::TradeRecord& r = research.trades[k];
            // The money is negated because live went without it: a missed trade that made 50 in
            // the research counts -50. An extra trade below keeps its sign, as live alone had it.
            table.push_back({"missed", "", r.buy ? "buy" : "sell", std::to_string(k), "", bar_text(r.open_bar), "",
                             bar_text(r.close_bar), "", "", "", "", "", "", number(-r.money), "missed"});
        }
        for (const std::size_t k : outcome.extra) {
            const rc::TradeRecord& l = live.trades[k];
            table.push_back({"extra", live.tickets[k], l.buy ? "buy" : "sell", "", bar_text(l.open_bar), "",
                             bar_text(l.close_bar), "", "", "", "", "", "", "", number(l.money), "extra"});
        }
        // The bar goes under open_bar, and the journal's file, line and cause under differences.
        if (divergence)
            table.push_back({"first_divergence", "", "", "", std::to_string(divergence->bar), "", "", "", "", "", "",
                             "", "", "", "", fmt::format("{}:{}: {}", printable(*options.journal), divergence->line,
                                                         divergence->cause)});
        std::size_t beyond = 0;
        for (const rc::Match& m : outcome.matched) beyond += m.outside != 0 ? 1U : 0U;
        // A differing journal call fails the run even when the trades themselves match within the
        // tolerances.
        const bool ok = outcome.within() && !divergence;
        // What live ended with beyond the research, on the last bar; back() must not be called
        // when there are no bars.
        const double drift = rows > 0 ? live_equity.back() - research_equity.back() : 0.0;
        table.push_back({"summary", "", "", "", "", "", "", "", "", "", "", "", "", "", number(drift),
                         fmt::format("{} matched, {} missed, {} extra, {} beyond the tolerances{}",
                                     outcome.matched.size(), outcome.missed.size(), outcome.extra.size(), beyond,
                                     divergence ? ", a journal call differs" : "")});
        if (!options.json) {
            write_csv_record(out, names);
            for (const auto& row : table) write_csv_record(out, row);
        } else {
            for (const auto& row : table) {
                out << '{';
                for (std::size_t f = 0; f < names.size(); ++f) {
                    // The first three columns and the last are strings and stay "" when empty.
                    // Those between are written as bare numbers, or null when empty.
                    const bool text = f < 3 || f == names.size() - 1;
                    out << (f == 0 ? "" : ",") << json_string(names[f]) << ':'
                        << (row[f].empty() && !text ? std::string("null") : text ? json_string(row[f]) : row[f]);
                }
                out << "}\n";
            }
        }
        // Flushed before the test, so that a write error still waiting in the buffer is seen.
        out.flush();
        // A reader that closed the pipe early is not an error; the comparison's own status is
        // returned.
        if (!out && !output_reader_closed()) {
            err << "orvanta reconcile: cannot write the output\n";
            return 1;
        }
        return ok ? 0 : reconcile_beyond_tolerance;
    } catch (const Problem& problem) {
        err << "orvanta reconcile: " << printable(problem.message) << '\n';
        return reconcile_usage_error;
    }
}

}  // namespace orvanta::cli
