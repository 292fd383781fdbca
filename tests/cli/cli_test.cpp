// The command line's explanations, value parsing and CSV replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "boundary/module_state.h"
#include "cli/csv.h"
#include "cli/field_numbers.h"
#include "cli/functions.h"
#include "cli/json.h"
#include "cli/replay.h"
#include "cli/time_server.h"
#include "module_state_seam.h"

namespace {

using namespace orvanta::cli;

using Arguments = std::map<std::string, std::string>;

// Evaluates a function on arguments given as text, by name.
Evaluation run(const std::string& name, const Arguments& args, const ClockOptions& clock = {}) {
    // A failed lookup is recorded under the name that was asked for, so a misspelt function name
    // in a case shows up as that name in the failure text.
    const Function* function = find_function(name);
    EXPECT_NE(function, nullptr) << name;
    std::vector<ArgValue> values;
    // The values are built in the function's own argument order, because evaluate takes them by
    // position and the map is sorted by name. A case can therefore list its arguments in whatever
    // order reads best.
    for (const auto& parameter : function->arguments) {
        const auto found = args.find(std::string(parameter.name));
        EXPECT_NE(found, args.end()) << "test case lacks " << parameter.name;
        // A name the case lacks is parsed as 0, so the failure recorded just above names it and
        // the end iterator is not dereferenced. Text goes through parse_value, as the typed
        // arguments of a command would, so "nan" or "2012-10-01" can stand in a case.
        const auto parsed = parse_value(parameter.type, found == args.end() ? "0" : found->second);
        EXPECT_TRUE(parsed.value.has_value()) << parameter.name << ": " << parsed.error;
        // A value is pushed even when parsing failed: leaving it out would move every later
        // argument one place down and bury the first failure under false ones.
        values.push_back(parsed.value.value_or(ArgValue{}));
    }
    return evaluate(*function, values, clock);
}

// The base is taken by value, so the shared constant keeps its contents and only the returned copy
// is changed. A key has to be spelt as the parameter is: run looks up the names the function
// declares, so a key it does not declare changes no answer.
Arguments with(Arguments base, const Arguments& changes) {
    for (const auto& [key, value] : changes) base[key] = value;
    return base;
}

// Every test holds, by a small margin, so one change can break one test. With point 0.5: change1
// is 103 - 101 = 2 against 3 x 0.5 = 1.5, change2 is 50 - 47 = 3 against 2.5, the reference price
// 104 is above 103, price - reference_price is -4 against -3.5, the signal -150 is below -100 and
// 0, and the price is 11 from the anchor against 20 x 0.5 = 10. Changing a number here changes the
// figures written out in the cases below.
const Arguments open_buy_passing = {{"price", "100"},           {"point", "0.5"},         {"allowed", "1"},
                                    {"reference_price", "104"}, {"change1_end", "103"},   {"change1_start", "101"},
                                    {"change1_points", "3"},    {"change2_end", "50"},    {"change2_start", "47"},
                                    {"change2_points", "5"},    {"distance_points", "7"}, {"signal_limit", "0"},
                                    {"signal", "-150"},         {"signal_level", "100"},  {"use_anchor", "1"},
                                    {"anchor_points", "20"},    {"anchor_price", "111"}};

// The same margins with the signs turned: change1 is -2, change2 is -3, price - reference_price is
// 100 - 96 = 4 against 3.5, and the price is 11 above the anchor. The values not named here come
// from open_buy_passing, which must stay defined above, since constants of one source file are
// initialised in the order they are written.
const Arguments open_sell_passing = with(open_buy_passing, {{"reference_price", "96"},
                                                            {"change1_end", "101"},
                                                            {"change1_start", "103"},
                                                            {"change2_end", "47"},
                                                            {"change2_start", "50"},
                                                            {"signal", "150"},
                                                            {"anchor_price", "89"}});

// The signal 120 is above both 100 and 0, and 105 - 100 = 5 is above 8 x 0.5 = 4. The close_sell
// case starts from here too: with the signal at -120 and the price at 98, its first two tests hold
// and the third fails, as -2 is not below -4.
const Arguments close_buy_passing = {{"price", "105"},        {"signal_limit", "0"},      {"signal", "120"},
                                     {"signal_level", "100"}, {"reference_price", "100"}, {"distance_points", "8"},
                                     {"point", "0.5"}};

// An ordinary Tuesday with both filters off. The cases vary the date, the filters and the blocked
// weekday; the last three arguments stay at 1 throughout, and none of the reasons mentions them.
const Arguments can_trade_plain = {{"server_time", "2012-10-02T10:00:00"},
                                   {"use_weekday_filter", "0"},
                                   {"blocked_weekday1", "0"},
                                   {"blocked_weekday2", "0"},
                                   {"use_month_start_filter", "0"},
                                   {"lot_size", "1"},
                                   {"traded_volume", "1"},
                                   {"account_balance", "1"}};

// The limits 0 and 32 let every day of a month through, so the hours decide. 12:30 falls in the
// gap between window 1, which ends at 12, and window 2, which starts at 14; moving the time to
// 14:00 is enough to be admitted.
const Arguments can_open_windows = {{"server_time", "2012-10-15T12:30"},
                                    {"day_after", "0"},
                                    {"day_before", "32"},
                                    {"use_hours", "1"},
                                    {"use_window1", "1"},
                                    {"window1_start", "9"},
                                    {"window1_end", "12"},
                                    {"use_window2", "1"},
                                    {"window2_start", "14"},
                                    {"window2_end", "18"},
                                    {"use_window3", "0"},
                                    {"window3_start", "0"},
                                    {"window3_end", "0"}};

struct ExplanationCase {
    const char* function;
    Arguments args;
    std::int32_t answer;
    // The identifier of the deciding test, "every_test_held" when none failed. It is compared
    // apart from the wording, so a program that reads it does not depend on the sentence.
    const char* test;
    const char* reason;  // the whole explanation
};

// googletest finds this by argument-dependent lookup when it names a failing parameter, so it has
// to stay in the same namespace as the struct. Without it the parameter would be shown as raw
// bytes.
void PrintTo(const ExplanationCase& c, std::ostream* os) { *os << c.function << ": " << c.reason; }

class Explanations : public testing::TestWithParam<ExplanationCase> {};

// The three comparisons are EXPECTs, so a case whose answer is wrong still shows which test
// decided and what was said, often enough to see the cause.
TEST_P(Explanations, SayWhichTestDecidedWithTheValuesCompared) {
    const auto& c = GetParam();
    const Evaluation e = run(c.function, c.args);
    EXPECT_EQ(e.answer, c.answer);
    EXPECT_EQ(e.test, c.test);
    EXPECT_EQ(e.reason, c.reason);
}

// Several cases sit on an edge. Equality fails a test: 4 x 0.5 = 2 is not below the change of 2.
// Negating -2147483648 in 32 bits gives the same number back, so the bound is -1073741824 and not
// its positive twin. A NaN signal makes a comparison false, so its test fails. An end hour of 0 is
// read as 24, and 23:55 is already within the five minutes closed before it. Where several tests
// could be named, the one expected is the first that fails.
INSTANTIATE_TEST_SUITE_P(
    Rules, Explanations,
    testing::Values(
        ExplanationCase{"open_buy", open_buy_passing, 1, "every_test_held", "every test held and allowed is 1"},
        ExplanationCase{"open_buy", with(open_buy_passing, {{"change1_end", "104"}}), 0,
                        "reference_against_change1_end", "test 3: reference_price 104 is not above change1_end 104"},
        ExplanationCase{"open_buy", with(open_buy_passing, {{"change1_points", "4"}}), 0, "first_change",
                        "test 1: change1_end - change1_start = 2 is not above change1_points x point = 2"},
        ExplanationCase{"open_buy", with(open_buy_passing, {{"distance_points", "-2147483648"}}), 0,
                        "reference_distance",
                        "test 6: price - reference_price = -4 is not below (-distance_points) x point = -1073741824"},
        ExplanationCase{"open_buy", with(open_buy_passing, {{"allowed", "0"}, {"use_anchor", "0"}}), 0, "allowed",
                        "every test held, but allowed is 0 (the anchor test left out: use_anchor is 0)"},
        ExplanationCase{"open_buy", with(open_buy_passing, {{"signal", "nan"}}), 0, "signal_level",
                        "test 4: signal nan is not below -signal_level -100"},
        ExplanationCase{"open_sell", open_sell_passing, 1, "every_test_held", "every test held and allowed is 1"},
        ExplanationCase{"open_sell", with(open_sell_passing, {{"signal_limit", "200"}}), 0, "signal_limit",
                        "test 5: signal 150 is not above signal_limit 200"},
        ExplanationCase{"open_sell", with(open_sell_passing, {{"anchor_points", "22"}}), 0, "anchor_distance",
                        "test 7: price - anchor_price = 11 is not above anchor_points x point = 11"},
        ExplanationCase{"close_buy", close_buy_passing, 1, "every_test_held",
                        "all three tests held: signal 120 is above signal_level 100 and signal_limit 0, and price - "
                        "reference_price = 5 is above distance_points x point = 4"},
        ExplanationCase{"close_buy", with(close_buy_passing, {{"signal", "100"}}), 0, "signal_level",
                        "test 1: signal 100 is not above signal_level 100"},
        ExplanationCase{"close_sell", with(close_buy_passing, {{"signal", "-120"}, {"price", "98"}}), 0,
                        "reference_distance",
                        "test 3: price - reference_price = -2 is not below (-distance_points) x point = -4"},
        ExplanationCase{"can_trade", with(can_trade_plain, {{"server_time", "2012-12-20T10:00:00"}}), 0,
                        "december_from_15th", "2012-12-20, a Thursday: 15 December to 15 January is always closed"},
        ExplanationCase{"can_trade", with(can_trade_plain, {{"server_time", "0"}}), 0, "january_to_15th",
                        "1970-01-01, a Thursday: 15 December to 15 January is always closed"},
        ExplanationCase{"can_trade", with(can_trade_plain, {{"use_weekday_filter", "1"}, {"blocked_weekday2", "2"}}), 0,
                        "blocked_weekday2", "2012-10-02, a Tuesday (2), is blocked_weekday2"},
        ExplanationCase{"can_trade",
                        with(can_trade_plain, {{"server_time", "2012-10-01"}, {"use_month_start_filter", "1"}}), 0,
                        "early_month_weekday",
                        "2012-10-01, a Monday, is among the first six days of the month, where Mondays, Thursdays and "
                        "Fridays are closed"},
        ExplanationCase{"can_trade", can_trade_plain, 1, "every_test_held", "2012-10-02, a Tuesday: no rule closes it"},
        ExplanationCase{
            "can_open", can_open_windows, 0, "time_in_a_window",
            "day 15 lies between day_after and day_before; at 12:30: window 1 (9 to 12): hour 12 is not "
            "before its end hour 12; window 2 (14 to 18): 12:30 is before its start hour 14; window 3 is not "
            "taking part (use_window3 is 0); no window admits the time"},
        ExplanationCase{"can_open", with(can_open_windows, {{"server_time", "2012-10-15T14:00"}}), 1, "every_test_held",
                        "day 15 lies between day_after and day_before; at 14:00: window 1 (9 to 12): hour 14 is not "
                        "before its end hour 12; window 2 (14 to 18) admits 14:00"},
        ExplanationCase{
            "can_open",
            with(can_open_windows, {{"server_time", "2012-10-15T23:55"},
                                    {"window1_start", "22"},
                                    {"window1_end", "0"},
                                    {"use_window2", "0"}}),
            0, "time_in_a_window",
            "day 15 lies between day_after and day_before; at 23:55: window 1 (22 to 0, 0 read as midnight): "
            "23:55 is in the last five minutes before its end hour 24; window 2 is not taking part "
            "(use_window2 is 0); window 3 is not taking part (use_window3 is 0); no window admits the time"},
        ExplanationCase{"can_open", with(can_open_windows, {{"day_before", "15"}}), 0, "day_before",
                        "day 15 is not before day_before 15"},
        ExplanationCase{"can_open", with(can_open_windows, {{"use_hours", "0"}}), 1, "every_test_held",
                        "day 15 lies between day_after and day_before, and use_hours is 0: the windows are not looked "
                        "at"}));

// GetGmtOffset can write the last accepted offset, which lives in the module's shared state.
// Resetting before the test makes that offset start at 0, and resetting after it keeps whatever
// was stored from reaching the tests that follow.
class GmtOffsetExplanation : public testing::Test {
protected:
    void SetUp() override { orvanta::test_support::reset_module_state(); }
    void TearDown() override { orvanta::test_support::reset_module_state(); }
};

// Three calls cover the local way with the source off, the local way by choice, and the reference
// way. The environment variable is set first because the first reason quotes it; setenv acts on
// the whole process, so the setting outlasts this test.
TEST_F(GmtOffsetExplanation, NamesTheWayAndTheFigure) {
    // The time source off, as every test here runs: the reason says so.
    ASSERT_EQ(setenv("ORVANTA_TIME_SERVERS", "off", 1), 0);
    // The clock is given by hand, so the expected sentences do not depend on when the test runs.
    // No reported time is set yet, which leaves the local way as the one to take: 1700007200 -
    // 1700000000 = 7200 s, or 2 h, with the answer 4.
    ClockOptions clock;
    clock.now = 1700000000;
    const Evaluation local = run("GetGmtOffset", {{"server_time", "1700007200"}, {"use_reference", "1"}}, clock);
    EXPECT_EQ(local.answer, 4);
    EXPECT_EQ(local.offset, 2.0);
    EXPECT_EQ(local.reason,
              "local way (ORVANTA_TIME_SERVERS=off: the time source is off, so the reference clock is not set): "
              "server_time is 7200 s ahead of the local clock 1700000000: 2 h, neither range-tested nor stored");

    // A local clock before 1970 gives the difference 0 by the rule, whatever
    // server_time is.
    clock.now = -1;
    // With a plain subtraction the difference would be 7201 s. The expected 0 shows that the sign
    // of the clock is looked at first, and the reason has to say so, or the figure would look
    // wrong to a reader.
    const Evaluation negative = run("GetGmtOffset", {{"server_time", "7200"}, {"use_reference", "0"}}, clock);
    EXPECT_EQ(negative.answer, 4);
    EXPECT_EQ(negative.offset, 0.0);
    EXPECT_EQ(negative.reason,
              "local way (use_reference is 0): the local clock reads -1, before 1970, which gives the difference 0: "
              "0 h, neither range-tested nor stored");

    // A reported time filled in by hand selects the reference way, even though the environment
    // still says off. True UTC is the reported time plus the local seconds since the request, here
    // 1700000000 + 0.
    clock.now = 1700000000;
    clock.reported_utc = 1700000000;
    clock.local_utc_at_request = 1700000000;
    // 72000 s is 20 h, above the limit of 14, so the figure is dropped and the answer is 1. The
    // offset written is the last accepted one: still the 0 left by the reset, since the local way
    // stores nothing.
    const Evaluation dropped = run("GetGmtOffset", {{"server_time", "1700072000"}, {"use_reference", "1"}}, clock);
    EXPECT_EQ(dropped.answer, 1);
    EXPECT_EQ(dropped.offset, 0.0);
    EXPECT_EQ(dropped.reason,
              "reference way: true UTC 1700000000 (reported 1700000000, the local clock requested it "
              "at 1700000000 and reads 1700000000); server_time is 72000 s ahead: 20 h, dropped "
              "(outside -12 to 14); the last accepted offset is written");
}

TEST(ValueParsing, AcceptsWhatTheTypesAllowAndSaysWhyNot) {
    struct Row {
        ArgType type;
        const char* text;
        bool ok;
        std::int64_t integer;
        // Says what the row is about, for the failure message. It is not the parser's error text,
        // which is only required to be non-empty here.
        const char* why;
    };
    // The server_time rows mark the ends of an unsigned 32-bit count: 4294967295 is
    // 2106-02-07T06:28:15, and one second more is refused in either spelling. A negative count is
    // taken modulo 2^32, so -2147483648 becomes 2147483648. A date alone is midnight: 1349049600,
    // and ten hours later is 1349085600.
    const Row rows[] = {
        {ArgType::server_time, "2012-10-01T10:00:00", true, 1349085600, "ISO date and time"},
        {ArgType::server_time, "2012-10-01T10:00:00Z", true, 1349085600, "with Z"},
        {ArgType::server_time, "2012-10-01 10:00", true, 1349085600, "space, no seconds"},
        {ArgType::server_time, "2012-10-01", true, 1349049600, "a date alone is midnight"},
        {ArgType::server_time, "2106-02-07T06:28:15", true, 4294967295, "the last second"},
        {ArgType::server_time, "2106-02-07T06:28:16", false, 0, "past the range"},
        {ArgType::server_time, "1969-12-31T23:59:59", false, 0, "before the range"},
        {ArgType::server_time, "2013-02-29", false, 0, "no such day"},
        {ArgType::server_time, "2012-10-01T24:00", false, 0, "no such hour"},
        {ArgType::server_time, "4294967295", true, 4294967295, "raw seconds"},
        {ArgType::server_time, "-2147483648", true, 2147483648, "signed as the host may hold it"},
        {ArgType::server_time, "4294967296", false, 0, "too large"},
        {ArgType::int32, "-2147483648", true, -2147483648LL, "the smallest count"},
        {ArgType::int32, "2147483648", false, 0, "beyond 32 bits"},
        {ArgType::int32, "1.5", false, 0, "not whole"},
        {ArgType::host_boolean, "7", true, 7, "any integer"},
        {ArgType::int32, "", false, 0, "empty"},
    };
    for (const auto& row : rows) {
        const ParseResult parsed = parse_value(row.type, row.text);
        EXPECT_EQ(parsed.value.has_value(), row.ok) << row.why << ": " << parsed.error;
        // The second condition keeps the comparison from reading an empty optional when a row that
        // should parse does not; that failure has already been recorded above.
        if (row.ok && parsed.value) {
            EXPECT_EQ(parsed.value->integer, row.integer) << row.why;
        }
        // A refusal has to come with words, because the error text is what the command line and
        // the replay show to the user.
        if (!row.ok) {
            EXPECT_FALSE(parsed.error.empty()) << row.why;
        }
    }
    // NaN is unequal to itself, so it needs isnan. The doubles after it are compared exactly:
    // 0.30000000000000004 has to come back as that very double, not as its neighbour 0.3.
    EXPECT_TRUE(std::isnan(parse_value(ArgType::float64, "nan").value->real));
    EXPECT_EQ(parse_value(ArgType::float64, "-inf").value->real, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse_value(ArgType::float64, "0.30000000000000004").value->real, 0.30000000000000004);
    // The whole text has to be a number: a decimal comma or letters after the digits refuse it,
    // where a parser that stops at the first odd byte would read 1 and 12.
    EXPECT_FALSE(parse_value(ArgType::float64, "1,5").value.has_value());
    EXPECT_FALSE(parse_value(ArgType::float64, "12abc").value.has_value());
}

// The quick ways of reading a value from a CSV field (a field in the
// reader's buffer, with the bytes after it read as a word; a plain string)
// give what parse_value gives, bit for bit, or fail where it fails: the
// texts at the edges of the quick ways, then random decimals of every shape
// they take.
TEST(ParseValue, TheQuickWaysReadWhatTheCarefulOneReads) {
    // These include the limits of 32-bit integers and the numbers one past them, 2^53 + 1
    // (9007199254740993), which no double holds, signs and points with no digits, zeros at either
    // end, and forms such as exponents and dates that not every type accepts. Texts that must fail
    // matter as much as those that must parse.
    std::vector<std::string> texts = {
        "0", "-0", "0.0", "-0.0", "00012", "-7", "5", "88.25", "0.5", "100", "-150", "12345678", "123456789",
        "12345678.12345678", "99999999.99999999", "9007199254740993", "9007199254.740993", "1.", ".5", "-.5", "-",
        "", ".", "1.2.3", "+5", "1e5", "1E-2", "0x10", "inf", "-inf", "nan", "1,5", "12 ", " 12", "5-", "--5",
        "2147483647", "2147483648", "-2147483648", "-2147483649", "0.1", "0.30000000000000004", "123456.789",
        "1234567890123456789", "4294967295", "2012-10-01", "1\x1b", "3.14159265358979323846", "0.001", "0.0012",
        "0.0001", "0.00012", "-0.009", "0.012", "1.50", "00.5", "0.10", "1234567.12345678", "99.000001"};
    // A fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937_64 random(26);
    for (int k = 0; k < 20000; ++k) {
        std::string text = random() % 4 == 0 ? "-" : "";
        // The count is drawn once, in the loop's first clause, and gives 1 to 10 digits; leading
        // zeros are left in on purpose, as they are a shape the quick ways may meet.
        for (std::uint64_t digits = 1 + random() % 10; digits > 0; --digits) text += static_cast<char>('0' + random() % 10);
        if (random() % 3 != 0) {
            text += '.';
            // 0 to 10 digits follow the point, so a text such as "12." occurs as well, and the
            // longest hold 20 digits, more than a double keeps exactly.
            for (std::uint64_t digits = random() % 11; digits > 0; --digits) text += static_cast<char>('0' + random() % 10);
        }
        texts.push_back(text);
    }
    for (const ArgType type : {ArgType::float64, ArgType::int32, ArgType::host_boolean, ArgType::server_time}) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(text);
            // The careful result is the yardstick for both quick ways: whether they succeed, and
            // with what value.
            const ParseResult careful = parse_value(type, text);
            // As in the reader's buffer: digits and a separator after the
            // field, which the word read must leave out.
            std::string buffer = text + "9876543210,\"x";
            // The buffer is cut or padded to exactly field_readable_bytes past the field, which is
            // what parse_field_into may read there. The string_view ends at the field itself, so a
            // digit taken from beyond it would change the value and be caught.
            buffer.resize(text.size() + field_readable_bytes, '7');
            // Both start at -1, so a quick way that reports success without storing anything is
            // unlikely to pass for a right one.
            ArgValue field{-1, -1}, plain{-1, -1};
            EXPECT_EQ(parse_field_into(type, std::string_view(buffer.data(), text.size()), field), careful.value.has_value());
            EXPECT_EQ(parse_value_into(type, text, plain), careful.value.has_value());
            if (!careful.value) continue;
            // A field kept as its number's text is that text, the one the
            // explanations write for the number; a plain string is never kept.
            EXPECT_TRUE(plain.shortest.empty());
            // An empty text means the number has to be formatted when a reason needs it. One that
            // is kept is later written in place of a formatted number, so it has to match
            // format_number byte for byte.
            if (!field.shortest.empty()) {
                EXPECT_EQ(field.shortest, text);
                EXPECT_EQ(format_number(careful.value->real), text);
            }
            for (const ArgValue& quick : {field, plain}) {
                if (type == ArgType::float64) {
                    // Bytes are compared because == would take -0.0 for 0.0 and would fail a NaN
                    // that was read correctly.
                    EXPECT_EQ(std::memcmp(&quick.real, &careful.value->real, sizeof(double)), 0)
                        << quick.real << " against " << careful.value->real;
                } else {
                    EXPECT_EQ(quick.integer, careful.value->integer);
                }
            }
        }
    }
}

// A field read quickly is kept as its number's text where it is exactly
// what the shortest form writes: at most 15 significant digits, no last 0,
// and the fixed form the shorter (a tie with the exponent form is left to
// the general way); otherwise the number is formatted again.
TEST(ParseValue, AFieldIsKeptAsItsNumbersTextOnlyWhereItIsThatText) {
    struct Row {
        const char* text;
        bool kept;
    };
    // "0.0012" is kept: 6 characters against 7 for 1.2e-03. "0.001" ties with 1e-03 at 5, and
    // "0.00012" ties with 1.2e-04 at 7, so neither is. "1234567.12345678" has 15 digits and is
    // kept, while "12345678.12345678" has 16. "88" has no point and "88.0" ends in a zero, so both
    // go the general way.
    const Row rows[] = {
        {"1.10007", true},  {"-9.48", true},   {"0.5", true},      {"-0.5", true},   {"0.012", true},
        {"0.0012", true},   {"1234567.12345678", true},             {"99.000001", true},
        {"0.001", false},   {"0.00012", false}, {"0.0001", false},  {"0.00001", false}, {"1.50", false},
        {"00.5", false},    {"88.0", false},   {"88", false},      {"-0.0", false},  {"12345678.12345678", false},
        {".5", false},      {"1e-3", false},
    };
    for (const Row& row : rows) {
        const std::string text = row.text;
        std::string buffer = text + ",9876543210";
        // The text must be followed by field_readable_bytes that may be read, even though the view
        // passed below covers the text alone.
        buffer.resize(text.size() + field_readable_bytes, '7');
        ArgValue value;
        // An ASSERT, since after a failed parse the checks below would look at a value that was
        // not read.
        ASSERT_TRUE(parse_field_into(ArgType::float64, std::string_view(buffer.data(), text.size()), value)) << text;
        EXPECT_EQ(!value.shortest.empty(), row.kept) << text;
        if (row.kept) {
            EXPECT_EQ(format_number(value.real), text);
        }
    }
    // Never for a whole kind.
    ArgValue whole;
    // The same reading with an integer type: the sevens after "12" lie outside the view, and the
    // text is left empty although "12" is what would be written.
    std::string buffer = "12";
    buffer.resize(2 + field_readable_bytes, '7');
    ASSERT_TRUE(parse_field_into(ArgType::int32, std::string_view(buffer.data(), 2), whole));
    EXPECT_TRUE(whole.shortest.empty());
}

// The explanations' numbers: whole ones written by the quick way are what
// the shortest form gives, up to and past where the exponent form would be
// as short.
TEST(FormatNumber, WholeNumbersAreTheShortestForm) {
    // The switch lies at 1e5: "100000" takes 6 characters and "1e+05" takes 5, so the exponent
    // form wins, while 99999 ties at 5 and stays fixed. Negative zero has to keep its sign, and
    // the fractions and extremes check that numbers outside the quick way still reach the general
    // one.
    std::vector<double> values = {0.0, -0.0, 1e5, -1e5, 99999.0, -99999.0, 1e6, 1234567.0, 0.5, -11.25, 1e-7, 1e300};
    // A step of 7 runs through every last digit in turn. The sweep starts beyond -100000 but ends
    // at 99996, so the crossing on the positive side rests on the values listed above.
    for (int whole = -100001; whole <= 100001; whole += 7) values.push_back(whole);
    for (const double value : values) {
        char shortest[64];
        // to_chars without a format gives the shortest text that reads back as the same double, at
        // most 24 characters, and adds no terminator; the string is therefore cut at the pointer
        // it returns.
        const auto written = std::to_chars(shortest, shortest + sizeof shortest, value);
        EXPECT_EQ(format_number(value), std::string(shortest, written.ptr));
    }
}

// A number beyond the double range is an error, never the untouched 0.
TEST(ParseValue, RefusesNumbersBeyondTheirRange) {
    const std::string long_digits(400, '9');
    struct Row {
        ArgType type;
        std::string text;
        // A part of the expected message, searched for with find, so a row need not repeat the
        // whole sentence.
        const char* says;
    };
    // The 400 nines show that each type refuses in its own words when the digits overflow whatever
    // they are gathered in. The last row holds an escape byte, which the message has to spell out
    // as \x1b so that quoting bad input cannot drive a terminal.
    const Row rows[] = {
        {ArgType::float64, "1e400", "beyond the range of a double (write inf for infinity)"},
        {ArgType::float64, "-1e400", "beyond the range of a double"},
        {ArgType::float64, long_digits, "beyond the range of a double"},
        {ArgType::int32, long_digits, "outside the signed 32-bit range"},
        {ArgType::server_time, long_digits, "is neither a count of seconds nor a date"},
        {ArgType::float64, "1\x1b[2J", "'1\\x1b[2J' is not a number"},
    };
    for (const auto& row : rows) {
        const ParseResult parsed = parse_value(row.type, row.text);
        EXPECT_FALSE(parsed.value.has_value()) << row.text;
        EXPECT_NE(parsed.error.find(row.says), std::string::npos) << parsed.error;
    }
    // The far ends that are still accepted: infinity when written as such, the largest double and
    // the smallest denormal. Together with the rows above they put the refusal just past the
    // largest double.
    EXPECT_EQ(parse_value(ArgType::float64, "inf").value->real, std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse_value(ArgType::float64, "1.7976931348623157e308").value->real, std::numeric_limits<double>::max());
    EXPECT_EQ(parse_value(ArgType::float64, "4.9406564584124654e-324").value->real,
              std::numeric_limits<double>::denorm_min());
}

// Nearer to zero than any denormal, a number is the nearest double, a zero
// of its sign, as strtod and Python read it; a denormal is itself.
TEST(ParseValue, ReadsAnUnderflowAsTheNearestDouble) {
    // 1e-401 written without an exponent, so the underflow has to be recognised from the digits
    // alone.
    const std::string long_zeros = "0." + std::string(400, '0') + "1";
    struct Row {
        std::string text;
        double nearest;
    };
    // The smallest denormal is about 4.94e-324, and half of it about 2.47e-324. 2e-324 lies below
    // that half and becomes 0; 3e-324 lies above it and becomes the denormal.
    const Row rows[] = {
        {"1e-400", 0.0},  {"-1e-400", -0.0}, {long_zeros, 0.0},
        {"2e-324", 0.0},  {"3e-324", std::numeric_limits<double>::denorm_min()},
        {"1e-310", 1e-310},
    };
    for (const auto& row : rows) {
        const ParseResult parsed = parse_value(ArgType::float64, row.text);
        ASSERT_TRUE(parsed.value.has_value()) << row.text << ": " << parsed.error;
        EXPECT_EQ(parsed.value->real, row.nearest) << row.text;
        // The sign needs a check of its own, because -0.0 == 0.0 holds and the comparison above
        // would accept either zero.
        EXPECT_EQ(std::signbit(parsed.value->real), std::signbit(row.nearest)) << row.text;
    }
}

TEST(Json, StringsAreValidUtf8WhateverTheInput) {
    EXPECT_EQ(json_string("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"),
              "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"");
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string replacement = "\xEF\xBF\xBD";
    // The literal is split after \xFF because a hexadecimal escape takes every hex digit that
    // follows, and b is one.
    EXPECT_EQ(json_string("a\xFF"
                          "b"),
              "\"a" + replacement + "b\"");
    EXPECT_EQ(json_string("\xC3"), "\"" + replacement + "\"") << "a truncated sequence";
    // Each byte of an ill-formed sequence is replaced separately: two marks for the overlong form,
    // three for the surrogate below.
    EXPECT_EQ(json_string("\xC0\xAF"), "\"" + replacement + replacement + "\"") << "an overlong form";
    EXPECT_EQ(json_string("\xED\xA0\x80"), "\"" + replacement + replacement + replacement + "\"") << "a surrogate";
    EXPECT_EQ(json_string("\x1b\"\\"), "\"\\u001b\\\"\\\\\"");
}

TEST(Csv, ReadsQuotedFieldsAndWritesThemBack) {
    // One input holds the awkward cases: a comma, doubled quotes and a line feed inside quotes, an
    // empty field, both CRLF and LF as row ends, and a last row without one.
    std::istringstream in("a,\"b,c\",\"say \"\"hi\"\"\"\r\n\"two\nlines\",,x\nlast");
    CsvReader reader(in);
    std::vector<std::string> fields;
    std::string error;
    std::vector<std::vector<std::string>> records;
    std::vector<std::size_t> lines;
    while (reader.next(fields, error)) {
        ASSERT_TRUE(error.empty()) << error;
        records.push_back(fields);
        lines.push_back(reader.line());
    }
    const std::vector<std::vector<std::string>> expected = {
        {"a", "b,c", "say \"hi\""}, {"two\nlines", "", "x"}, {"last"}};
    EXPECT_EQ(records, expected);
    EXPECT_EQ(lines, (std::vector<std::size_t>{1, 2, 4}));

    // The fields are compared after writing and reading again, not the bytes, as the writer is
    // free to choose other quotes and line ends than the input had.
    std::ostringstream out;
    for (const auto& record : records) write_csv_record(out, record);
    std::istringstream again(out.str());
    CsvReader reread(again);
    std::vector<std::vector<std::string>> round_trip;
    while (reread.next(fields, error)) round_trip.push_back(fields);
    EXPECT_EQ(round_trip, expected);

    std::istringstream open_quote("\"never closed");
    CsvReader broken(open_quote);
    // next returns true for a broken record and puts the trouble in error, so a loop over records
    // has to look at error each time and not only at the return value.
    EXPECT_TRUE(broken.next(fields, error));
    EXPECT_FALSE(error.empty());
}

TEST(Replay, WritesEveryRowBackAndGoesOnPastBadOnes) {
    std::istringstream in(
        "point,distance_points,reference_price,price,signal,signal_level,signal_limit\n"
        "0.5,8,100,105,120,100,0\n"
        "0.5,10,100,105,120,100,0\n"
        "0.5,x,100,105,120,100,0\n"
        "0.5,8,100,105,120\n"
        "\n"
        "0.5,8,100,105,120,100,0,extra\n");
    std::ostringstream out, err;
    const int status = replay_csv(*find_function("close_buy"), in, "rows.csv", out, err, false, {});
    // Failed rows make the status 1, though every other row was answered. An answer of 0 is no
    // failure.
    EXPECT_EQ(status, 1);
    EXPECT_EQ(
        out.str(),
        "point,distance_points,reference_price,price,signal,signal_level,signal_limit,answer,reason\n"
        "0.5,8,100,105,120,100,0,1,\"all three tests held: signal 120 is above signal_level 100 and "
        "signal_limit 0, and price - reference_price = 5 is above distance_points x point = 4\"\n"
        "0.5,10,100,105,120,100,0,0,test 3: price - reference_price = 5 is not above distance_points x point = 5\n"
        "0.5,x,100,105,120,100,0,,error: column distance_points: 'x' is not an integer\n"
        "0.5,8,100,105,120,,,,error: column signal_level: missing value\n"
        "0.5,8,100,105,120,100,0,,error: column 8: a value beyond the header's 7 columns\n");
    EXPECT_EQ(err.str(),
              "rows.csv:4: column distance_points: 'x' is not an integer\n"
              "rows.csv:5: column signal_level: missing value\n"
              "rows.csv:7: column 8: a value beyond the header's 7 columns\n"
              "rows.csv: 3 rows failed\n");
}

TEST(Csv, SkipsAByteOrderMarkAndCountsCarriageReturnLines) {
    // The byte order mark stands in a literal of its own, since the a after it would be read as
    // part of the hexadecimal escape. Left in the data, the mark would become part of the first
    // column's name.
    std::istringstream in(
        "\xEF\xBB\xBF"
        "a,b\r\"x\ry\",1\r2,3\r");
    CsvReader reader(in);
    std::vector<std::string> fields;
    std::string error;
    std::vector<std::size_t> lines;
    std::vector<std::vector<std::string>> records;
    while (reader.next(fields, error)) {
        records.push_back(fields);
        lines.push_back(reader.line());
    }
    EXPECT_EQ(records, (std::vector<std::vector<std::string>>{{"a", "b"}, {"x\ry", "1"}, {"2", "3"}}));
    EXPECT_EQ(lines, (std::vector<std::size_t>{1, 2, 4})) << "the carriage return inside quotes is a line";
}

// An over-long row is an error of its own, read to its true end by the same
// rules as any row, so that the rows after it keep their line numbers.
struct OverlongLayout {
    const char* what;
    // Limits count the bytes of the row as they stand, quotes included and the final line end left
    // out: in "1234567 the quote and seven digits fill the 8 bytes.
    std::string input;
    std::vector<std::size_t> lines;  // each record's first line
    std::vector<bool> too_long;      // whether it was the over-long one
};

TEST(Csv, AnOverlongRowIsAnErrorOfItsOwnAndTheLineNumbersStayRight) {
    // A limit of 8 bytes; "c,d" is always the record after the long one.
    const std::vector<OverlongLayout> layouts = {
        {"a quoted LF within the long part", "a,b\n\"xxxxxxxxxx\nyy\"\nc,d\n", {1, 2, 4}, {false, true, false}},
        {"a quoted LF as the byte past the limit", "\"1234567\nz\"\nc,d\n", {1, 3}, {true, false}},
        {"a quoted CR as the byte past the limit", "\"1234567\rz\"\rc,d\r", {1, 3}, {true, false}},
        {"a quoted CRLF across the limit", "\"1234567\r\nz\"\r\nc,d\r\n", {1, 3}, {true, false}},
        {"several quoted line ends past the limit", "\"123456789\n\r\n\r\"\nc,d\n", {1, 5}, {true, false}},
        {"a doubled quote across the limit", "\"1234567\"\"\nq\"\nc,d\n", {1, 3}, {true, false}},
        {"a quote within an unquoted long field", "123456789\"0\n\"c\",d\n", {1, 2}, {true, false}},
        {"CRLF right after a row of the limit's length", "12345678\r\nc,d\r\n", {1, 2}, {false, false}},
        {"CR right after a row one byte too long", "123456789\rc,d\r", {1, 2}, {true, false}},
        {"an unclosed quote in a long row, to the end", "\"123456789\nc,d\n", {1}, {true}},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.what);
        std::istringstream in(layout.input);
        CsvReader reader(in, 8);
        std::vector<std::string> fields;
        std::string error;
        std::vector<std::size_t> lines;
        std::vector<bool> too_long;
        while (reader.next(fields, error)) {
            lines.push_back(reader.line());
            // The exact wording is compared, so some other error counts as not too long and then
            // fails the check that error is empty.
            too_long.push_back(error == "the row is longer than 8 bytes");
            if (too_long.back()) {
                // No part of an over-long row is handed out, so a caller cannot take its first
                // fields for a whole row.
                EXPECT_TRUE(fields.empty());
            } else {
                EXPECT_EQ(error, "");
                // The first record is left out because it differs between the layouts; whichever
                // record follows the long one has to come out whole as c,d, which shows that the
                // skipping stopped at the right byte.
                if (lines.size() > 1) {
                    EXPECT_EQ(fields, (std::vector<std::string>{"c", "d"}));
                }
            }
        }
        EXPECT_EQ(lines, layout.lines);
        EXPECT_EQ(too_long, layout.too_long);
    }
}

// Input that comes in pieces, as from a pipe: the stream has nothing at
// hand until it is asked for more, and then `piece` bytes (or up to the next
// line end, with `piece` 0). Before each piece, `on_read` is told how many
// pieces have come.
class Trickle : public std::streambuf {
public:
    // The stream buffer reads straight from text_, so this object has to outlive every istream
    // built on it.
    Trickle(std::string text, std::size_t piece, std::function<void(std::size_t)> on_read = {})
        : text_(std::move(text)), piece_(piece), on_read_(std::move(on_read)) {}

protected:
    int_type underflow() override {
        // underflow may be called while bytes are still unread; it then returns the current one
        // without taking a new piece, so no piece is skipped or counted twice.
        if (gptr() != egptr()) return traits_type::to_int_type(*gptr());
        // The end is tested before on_read_ is called, so the callback runs once for each piece
        // that is delivered and not for the end of the input.
        if (at_ == text_.size()) return traits_type::eof();
        if (on_read_) on_read_(pieces_);
        ++pieces_;
        std::size_t length = piece_;
        // With no line end left, the piece is the rest of the text. As at_ is short of the end
        // here, the length is at least 1, and the get area is never empty when a byte is promised.
        if (length == 0) length = text_.find('\n', at_) == std::string::npos ? text_.size() - at_ : text_.find('\n', at_) + 1 - at_;
        length = std::min(length, text_.size() - at_);
        // Only this piece is exposed, so the stream cannot see what comes later, just as a pipe
        // holds only what has been written to it.
        setg(text_.data() + at_, text_.data() + at_, text_.data() + at_ + length);
        at_ += length;
        // The byte is returned but not consumed, as underflow requires; to_int_type keeps a byte
        // such as 0xFF apart from the end-of-file value.
        return traits_type::to_int_type(*gptr());
    }

private:
    std::string text_;
    std::size_t piece_;
    std::function<void(std::size_t)> on_read_;
    // How many bytes, and how many pieces, have been handed out so far.
    std::size_t at_ = 0, pieces_ = 0;
};

// A record as copies of its own. The reader's records lie in its buffer, which the next read may
// reuse, so they could not be gathered and compared later as they are.
struct ReadRecord {
    std::vector<std::string> fields;
    std::size_t line;
    std::string error;
    bool verbatim;
    std::string text;
    // Compares every member, so two ways of reading count as equal only if lines, errors and raw
    // text agree along with the fields.
    bool operator==(const ReadRecord&) const = default;
};

// Gathers all records, failed ones included, with the error text of each, so that errors are
// compared between readings as well.
std::vector<ReadRecord> read_all(std::istream& in, std::size_t max_record_bytes) {
    CsvReader reader(in, max_record_bytes);
    CsvRecord record;
    std::string error;
    std::vector<ReadRecord> records;
    while (reader.next(record, error))
        records.push_back({std::vector<std::string>(record.fields.begin(), record.fields.end()), reader.line(), error,
                           record.verbatim, std::string(record.text)});
    return records;
}

// A record is read where it lies in the buffer, from wherever one read of
// the input left off: in whatever pieces the input comes, the records are
// the same, their quotes, line ends and lengths split anywhere, a record
// longer than the buffer's first size among them.
TEST(Csv, TheRecordsAreTheSameInWhateverPiecesTheInputComes) {
    const std::string long_field(300000, 'x');
    const std::string input = "\xEF\xBB\xBF"
                              "a,b,c\r\n\"q\"\"uote\",\"multi\r\nline\rfield\",\"\"\n" + long_field + ",\"" +
                              long_field + "\"\"\"\n" + "x\"y,1.5,-7\r" + "\r\n" + "\"closed\"tail,,\n" +
                              std::string(40, 'z') + "," + std::string(30, 'w') + "\n" + "last,\"open";
    // The first limit lets the row of about 600,000 bytes through. The second refuses it, and also
    // the row of 40 + 1 + 30 = 71 bytes, so both the growing of the buffer and the skipping are
    // cut into pieces.
    for (const std::size_t limit : {std::size_t{1} << 20, std::size_t{50}}) {
        std::istringstream whole(input);
        const std::vector<ReadRecord> expected = read_all(whole, limit);
        // An ASSERT, because the checks below index up to the eighth record.
        ASSERT_EQ(expected.size(), 8u);
        if (limit > 1000) {
            EXPECT_EQ(expected[1].fields, (std::vector<std::string>{"q\"uote", "multi\r\nline\rfield", ""}));
            EXPECT_EQ(expected[2].fields, (std::vector<std::string>{long_field, long_field + "\""}));
            EXPECT_EQ(expected[3].fields, (std::vector<std::string>{"x\"y", "1.5", "-7"}));
            EXPECT_EQ(expected[7].error, "a quoted field is not closed");
            EXPECT_EQ(expected[7].fields, (std::vector<std::string>{"last", "open"}));
        } else {
            EXPECT_EQ(expected[2].error, "the row is longer than 50 bytes");
            EXPECT_EQ(expected[6].error, "the row is longer than 50 bytes");
        }
        EXPECT_EQ(expected[0].text, "a,b,c");
        EXPECT_TRUE(expected[0].verbatim);
        EXPECT_FALSE(expected[3].verbatim) << "a quote inside a field";
        // Checked under both limits: a record that is refused has to count the same lines as one
        // that is read.
        EXPECT_EQ((std::vector<std::size_t>{expected[4].line, expected[5].line, expected[7].line}),
                  (std::vector<std::size_t>{7, 8, 10}));
        // Pieces of 1 byte split every CRLF, every doubled quote and the byte order mark; the
        // larger sizes move the cuts to other places and to other fill levels of the buffer.
        for (const std::size_t piece : {1u, 2u, 3u, 7u, 64u, 4096u}) {
            SCOPED_TRACE(piece);
            Trickle source(input, piece);
            std::istream in(&source);
            EXPECT_EQ(read_all(in, limit), expected);
        }
    }
}

// Rows that come as they happen (tail -f into a pipe) have their answers
// written before the replay waits for the next: the output held in the
// buffer goes out whenever the input has nothing at hand.
// Each number in a reason is the shortest form of the double compared,
// whatever its field looked like, and the same row after row: a field taken
// as its own text, a column's field repeated, a bound formatted before.
TEST(Replay, ReasonsWriteEachNumberTheShortestWayWhateverItsField) {
    struct Row {
        const char* signal;
        const char* distance_points;
        const char* reason;
    };
    // Equal neighbours check a repeated field, and the rows after them that a changed field is not
    // answered from the one before. 0.0001 becomes 1e-04, which is shorter, while 0.001 ties and
    // stays. With point 0.00001, 30 points give 0.00030000000000000003, the double as it is; the
    // last row's 0 points must then give a bound of 0, not the earlier one.
    const Row rows[] = {
        {"-9.48", "0", "test 1: signal -9.48 is not above signal_level 20"},
        {"-9.48", "0", "test 1: signal -9.48 is not above signal_level 20"},
        {"-9.47", "0", "test 1: signal -9.47 is not above signal_level 20"},
        {"-9.480", "0", "test 1: signal -9.48 is not above signal_level 20"},
        {"\"-9.48\"", "0", "test 1: signal -9.48 is not above signal_level 20"},
        {"00.5", "0", "test 1: signal 0.5 is not above signal_level 20"},
        {"0.001", "0", "test 1: signal 0.001 is not above signal_level 20"},
        {"0.0001", "0", "test 1: signal 1e-04 is not above signal_level 20"},
        {"0.00012", "0", "test 1: signal 0.00012 is not above signal_level 20"},
        {"-0.0012", "0", "test 1: signal -0.0012 is not above signal_level 20"},
        {"-0.0", "0", "test 1: signal -0 is not above signal_level 20"},
        {"25.5", "30",
         "test 3: price - reference_price = 0.00016000000000016001 is not above distance_points x point = "
         "0.00030000000000000003"},
        {"25.5", "30",
         "test 3: price - reference_price = 0.00016000000000016001 is not above distance_points x point = "
         "0.00030000000000000003"},
        {"25.5", "0",
         "\"all three tests held: signal 25.5 is above signal_level 20 and signal_limit 0, and price - "
         "reference_price = 0.00016000000000016001 is above distance_points x point = 0\""},
    };
    std::string input = "price,signal_limit,signal,signal_level,reference_price,distance_points,point\n";
    std::string expected = "price,signal_limit,signal,signal_level,reference_price,distance_points,point,answer,reason\n";
    for (const Row& row : rows) {
        const std::string start = std::string("1.10007,0,") + row.signal + ",20,1.09991," + row.distance_points;
        input += start + ",0.00001\n";
        // A field is written back quoted only where it needs it, so the quoted "-9.48" comes out
        // bare.
        const std::string signal = row.signal[0] == '"' ? "-9.48" : row.signal;
        // The reason for a passing row has a comma and is therefore given with its quotes, which
        // is how its answer is told from the others.
        const char* answer = std::string_view(row.reason).starts_with("\"all") ? "1" : "0";
        expected += std::string("1.10007,0,") + signal + ",20,1.09991," + row.distance_points + ",0.00001," + answer +
                    "," + row.reason + "\n";
    }
    std::istringstream in(input);
    std::ostringstream out, err;
    // The status is 0 although most answers are 0: each row could be evaluated, which is what the
    // status reports.
    EXPECT_EQ(replay_csv(*find_function("close_buy"), in, "-", out, err, false, {}), 0) << err.str();
    EXPECT_EQ(out.str(), expected);
}

// A reason that says it needs no quotes in CSV holds no comma, quote or
// line end, and one that does not say so holds one: over every test of the
// entry and exit rules, each side, with and without quotes.
TEST(Explain, AReasonSaysWhetherCsvQuotesItAsItsBytesDo) {
    std::mt19937_64 random(11);
    for (const char* name : {"open_buy", "open_sell", "close_buy", "close_sell"}) {
        SCOPED_TRACE(name);
        const Function& f = *find_function(name);
        std::vector<ArgValue> values(f.arguments.size());
        // One evaluation is reused for all rounds, as evaluate_into is meant to allow, so text or
        // flags left over from the previous round would show up as a mismatch.
        Evaluation e{};
        std::map<std::string, int> seen;  // test -> 1 plain, 2 quoted
        for (int k = 0; k < 20000; ++k) {
            for (std::size_t i = 0; i < values.size(); ++i) {
                // Few values, so that equal pairs and zeros come up often and every outcome gets
                // its turn. The remainder is made signed before 3 is taken away; unsigned, 0 - 3
                // would wrap to a huge number.
                const auto pick = static_cast<std::int64_t>(random() % 7) - 3;  // [-3, 3]
                // Floating arguments run from -1.5 to 1.5 in steps of 0.5; the others become 0 or
                // 1 by their lowest bit, so flags are off and on about equally often.
                values[i] = f.arguments[i].type == ArgType::float64 ? ArgValue{0, static_cast<double>(pick) * 0.5}
                                                                    : ArgValue{pick & 1, 0};
            }
            evaluate_into(f, values, {}, e);
            ASSERT_EQ(e.reason_plain, !needs_csv_quotes(e.reason)) << e.reason;
            seen[e.test] |= e.reason_plain ? 1 : 2;
        }
        int either = 0;
        for (const auto& [test, kinds] : seen) either |= kinds;
        // Without this the loop could pass on reasons of one kind alone, and a flag that never
        // changed would go unnoticed.
        EXPECT_EQ(either, 3);  // both kinds were seen
    }
}

TEST(Replay, EveryRowIsAnsweredBeforeTheNextIsWaitedFor) {
    std::string input = "price,signal_limit,signal,signal_level,reference_price,distance_points,point\n";
    // The bounds are 0, 2, 4, 6 and 8 against a difference of 5, so the rows give both answers,
    // the quoted reason and the plain one.
    for (int row = 0; row < 5; ++row) input += "105,0,120,100,100," + std::to_string(row * 4) + ",0.5\n";
    std::ostringstream out, err;
    std::vector<std::size_t> lines_out;  // before each piece
    // With a piece length of 0 the source gives one line at a time, and the callback runs just
    // when the reader asks for more. What out holds at that moment is what a person waiting on the
    // pipe would have seen.
    Trickle source(input, 0, [&](std::size_t) {
        const std::string written = out.str();
        lines_out.push_back(static_cast<std::size_t>(std::count(written.begin(), written.end(), '\n')));
    });
    std::istream in(&source);
    EXPECT_EQ(replay_csv(*find_function("close_buy"), in, "-", out, err, false, {}), 0) << err.str();
    // Before the header nothing; before each row, the header and every row
    // before it.
    EXPECT_EQ(lines_out, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

TEST(Replay, FunctionsWithoutArgumentsTakeOneEmptyLinePerCall) {
    // The shared count has to start at 0 for the reasons to read as expected, and it is reset
    // again at the end, so that later tests do not find it at 3.
    orvanta::test_support::reset_module_state();
    // Four line ends make three calls: with no arguments to name, the first empty line is the
    // header.
    std::istringstream in("\n\n\n\n");
    std::ostringstream out, err;
    EXPECT_EQ(replay_csv(*find_function("increment"), in, "-", out, err, false, {}), 0) << err.str();
    EXPECT_EQ(out.str(),
              "answer,reason\n1,the shared count went from 0 to 1\n2,the shared count went from 1 to 2\n"
              "3,the shared count went from 2 to 3\n");
    orvanta::test_support::reset_module_state();
}

TEST(Replay, GetGmtOffsetWritesTheOffsetInAColumnOfItsOwn) {
    std::istringstream in("server_time,use_reference\n1349056800,0\nlater,0\n");
    std::ostringstream out, err;
    ClockOptions clock;
    // 1349056800 - 1349049600 = 7200 s, which gives the 2 in the offset column. The row asks for
    // the local way itself, so the result does not hang on the time source's setting.
    clock.now = 1349049600;
    EXPECT_EQ(replay_csv(*find_function("GetGmtOffset"), in, "-", out, err, false, clock), 1);
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')), "server_time,use_reference,answer,offset,reason");
    EXPECT_NE(out.str().find("\n1349056800,0,4,2,\"local way"), std::string::npos) << out.str();
    // A failed row leaves both answer and offset empty, hence three commas in a row, so that the
    // reason stays in its column.
    EXPECT_NE(out.str().find("\nlater,0,,,error: "), std::string::npos) << out.str();
}

TEST(Replay, AFailedWriteIsReportedOnceAndFails) {
    std::istringstream in(
        "price,signal_limit,signal,signal_level,reference_price,distance_points,point\n"
        "105,0,120,100,100,8,0.5\n105,0,120,100,100,8,0.5\n");
    std::ostringstream out, err;
    // Set before the replay starts, so every write fails from the header on. Two good rows and an
    // exact match of the message show that it is not repeated for each row.
    out.setstate(std::ios::badbit);  // as a full disk leaves it
    EXPECT_EQ(replay_csv(*find_function("close_buy"), in, "-", out, err, false, {}), 1);
    EXPECT_EQ(err.str(), "orvanta replay: cannot write the output\n");
}

TEST(Replay, ControlBytesInTheInputAreShownEscaped) {
    // The value holds the sequence that sets a terminal's title. Input comes from elsewhere, and
    // printing it raw in an error would let it act on the reader's terminal.
    std::istringstream in(
        "price,signal_limit,signal,signal_level,reference_price,distance_points,point\n"
        "105,0,1\x1b]0;x\x07,100,100,8,0.5\n");
    std::ostringstream out, err;
    EXPECT_EQ(replay_csv(*find_function("close_buy"), in, "-", out, err, false, {}), 1);
    EXPECT_EQ(err.str().find('\x1b'), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("'1\\x1b]0;x\\x07' is not a number"), std::string::npos) << err.str();
}

TEST(Replay, AnUnusableHeaderStopsBeforeAnyRow) {
    std::istringstream in("price,signal,bogus\n1,2,3\n");
    std::ostringstream out, err;
    // A status apart from the 1 for failed rows, so a script can tell a file that does not fit the
    // function from one with some bad values.
    EXPECT_EQ(replay_csv(*find_function("close_sell"), in, "rows.csv", out, err, false, {}), replay_usage_error);
    // Not even the output header is written. Both the unknown column and the missing arguments are
    // reported at once, so the user can correct them in a single go.
    EXPECT_EQ(out.str(), "");
    EXPECT_NE(err.str().find("rows.csv:1: column 3: unknown argument 'bogus' of close_sell"), std::string::npos);
    EXPECT_NE(err.str().find("no column for argument 'point'"), std::string::npos);
}

TEST(Replay, JsonLinesCarryTheLineNumber) {
    std::istringstream in(
        "price,signal_limit,signal,signal_level,reference_price,distance_points,point\n"
        "105,0,120,100,100,8,0.5\n"
        "105,0,120,100,100,8,oops\n");
    std::ostringstream out, err;
    EXPECT_EQ(replay_csv(*find_function("close_buy"), in, "-", out, err, true, {}), 1);
    EXPECT_EQ(out.str().rfind("{\"line\":2,\"answer\":1,\"test\":\"every_test_held\"", 0), 0u);
    EXPECT_NE(out.str().find("{\"line\":3,\"error\":\"column point: 'oops' is not a number\"}"), std::string::npos);
}

// time-server's offsets: a value that rounds to zero is +0.000 whichever
// side of zero the measurement fell, so a reader never sees -0.000.
TEST(TimeServer, AnOffsetThatRoundsToZeroIsShownAsPlusZero) {
    // The edge is half a thousandth: -0.000499 rounds to zero and loses its sign, while -0.0006
    // rounds to -0.001 and keeps it. Testing the sign before rounding would show the first as
    // -0.000.
    const struct {
        double seconds;
        const char* shown;
    } cases[] = {
        {0.0, "+0.000 s"},      {-0.0, "+0.000 s"},       {-0.0001, "+0.000 s"},  {-0.000499, "+0.000 s"},
        {0.000499, "+0.000 s"}, {-0.0006, "-0.001 s"},    {0.0006, "+0.001 s"},   {-3600.25, "-3600.250 s"},
        {12.5, "+12.500 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(signed_seconds(c.seconds), c.shown) << c.seconds;
}

}  // namespace
