// Exit rules, through the internal decision and through the export.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "orvanta.h"
#include "signal_rules/exit_rules.h"

namespace {

using orvanta::signal_rules::decide_close_buy;
using orvanta::signal_rules::decide_close_sell;
using orvanta::signal_rules::ExitArguments;
using orvanta::signal_rules::ExitTest;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Serves both as an input value and as the direction given to nextafter, where inf steps one
// double up and -inf one double down.
constexpr double inf = std::numeric_limits<double>::infinity();
// The one count whose negation does not fit in 32 bits, which matters to the sell rule because it
// negates the count.
constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();

// price 5 above the reference, 4 = 8 points of 0.5 needed: all three hold.
ExitArguments close_buy_case() { return {105, 0, 120, 100, 100, 8, 0.5}; }
// The mirror: price 5 below the reference, signal well below -level.
ExitArguments close_sell_case() { return {95, 0, -120, 100, 100, 8, 0.5}; }

// Passes the fields by position. The first five are all doubles, so a swapped pair would still
// compile; keep this order in step with the exported function.
std::int32_t export_close_buy(const ExitArguments& a) {
    return close_buy(a.price, a.signal_limit, a.signal, a.signal_level, a.reference_price, a.distance_points, a.point);
}
std::int32_t export_close_sell(const ExitArguments& a) {
    return close_sell(a.price, a.signal_limit, a.signal, a.signal_level, a.reference_price, a.distance_points, a.point);
}

// One row of a rule's table. The row starts from a case that passes, edits it, and states the
// expected answer, so a failure can be traced to the edited fields alone.
struct ExitCase {
    const char* why;
    // A plain function pointer, so the lambdas in the tables must not capture anything. It edits
    // the test's own copy, which keeps the rows independent of each other.
    void (*edit)(ExitArguments&);
    bool close;
    // Goes with close: every_test_held when close is true, otherwise the test that stopped the
    // rule.
    ExitTest decided_by;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExitCase. It makes a failing row print its reason instead of its raw bytes.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.why; }

// The two sides need separate fixtures because their rows edit different starting cases; each
// suite instantiation below feeds only its own side.
class CloseBuy : public testing::TestWithParam<ExitCase> {};
class CloseSell : public testing::TestWithParam<ExitCase> {};

TEST_P(CloseBuy, DecidesAtTheFirstFailingTest) {
    ExitArguments in = close_buy_case();
    GetParam().edit(in);
    const auto decision = decide_close_buy(in);
    EXPECT_EQ(decision.yes, GetParam().close);
    EXPECT_EQ(decision.decided_by, GetParam().decided_by);
    // The export reports no deciding test, so only its 1 or 0 can be compared with the row.
    EXPECT_EQ(export_close_buy(in), GetParam().close ? 1 : 0);
}

TEST_P(CloseSell, DecidesAtTheFirstFailingTest) {
    ExitArguments in = close_sell_case();
    GetParam().edit(in);
    const auto decision = decide_close_sell(in);
    EXPECT_EQ(decision.yes, GetParam().close);
    EXPECT_EQ(decision.decided_by, GetParam().decided_by);
    EXPECT_EQ(export_close_sell(in), GetParam().close ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, CloseBuy,
    testing::Values(ExitCase{"all three hold", [](ExitArguments&) {}, true, ExitTest::every_test_held},
                    ExitCase{"signal equal to the level", [](ExitArguments& a) { a.signal = 100; }, false,
                             ExitTest::signal_level},
                    ExitCase{"signal one ulp above the level",
                             [](ExitArguments& a) {
                                 // The level test is strict: exactly 100 fails, the next double
                                 // passes. The limit of -1 stays well below the signal, so only
                                 // the level is at its edge.
                                 a.signal = std::nextafter(100.0, inf);
                                 a.signal_limit = -1;
                             },
                             true, ExitTest::every_test_held},
                    ExitCase{"signal equal to the limit", [](ExitArguments& a) { a.signal_limit = 120; }, false,
                             ExitTest::signal_limit},
                    ExitCase{"distance equal to the count", [](ExitArguments& a) { a.distance_points = 10; }, false,
                             ExitTest::reference_distance},
                    ExitCase{"distance one ulp beyond the count",
                             [](ExitArguments& a) {
                                 // Needed: 10 * 0.5 = 5. The next double after 105, minus 100, is
                                 // exact and slightly more than 5, so no rounding hides the step.
                                 a.distance_points = 10;
                                 a.price = std::nextafter(105.0, inf);
                             },
                             true, ExitTest::every_test_held},
                    ExitCase{"count 0 and price at the reference",
                             [](ExitArguments& a) {
                                 a.distance_points = 0;
                                 a.price = 100;
                             },
                             false, ExitTest::reference_distance},
                    ExitCase{"count 0: any price above",
                             [](ExitArguments& a) {
                                 // 0 * 1e300 is 0, so even a huge point adds nothing and a
                                 // difference of 0.5 is enough.
                                 a.distance_points = 0;
                                 a.point = 1e300;
                                 a.price = 100.5;
                             },
                             true, ExitTest::every_test_held},
                    ExitCase{"point 0: any price above",
                             [](ExitArguments& a) {
                                 // The mirror of a zero count: 1000000 * 0 is 0, and 0.5 is above
                                 // it.
                                 a.point = 0;
                                 a.distance_points = 1000000;
                                 a.price = 100.5;
                             },
                             true, ExitTest::every_test_held},
                    ExitCase{"negative count: price 2 below of 2.5 allowed",
                             [](ExitArguments& a) {
                                 // The threshold becomes -5 * 0.5 = -2.5, and 98 - 100 = -2 is
                                 // still above it.
                                 a.distance_points = -5;
                                 a.price = 98;
                             },
                             true, ExitTest::every_test_held},
                    ExitCase{"negative count: price 2.5 below",
                             [](ExitArguments& a) {
                                 // 97.5 - 100 is exactly -2.5, and equality fails here as it does
                                 // for positive counts.
                                 a.distance_points = -5;
                                 a.price = 97.5;
                             },
                             false, ExitTest::reference_distance},
                    ExitCase{"negative level widens",
                             [](ExitArguments& a) {
                                 // The signal -4 is above the level -5. The limit has to drop too,
                                 // since the starting limit of 0 would reject a negative signal.
                                 a.signal_level = -5;
                                 a.signal_limit = -10;
                                 a.signal = -4;
                             },
                             true, ExitTest::every_test_held},
                    ExitCase{"count -2147483648 times point",
                             [](ExitArguments& a) {
                                 // The threshold is -2147483648 * 0.5 = -1073741824, and the
                                 // difference of -1000000100 is above it.
                                 a.distance_points = int32_min;
                                 a.price = -1e9;
                             },
                             true, ExitTest::every_test_held},
                    ExitCase{"zero count times infinite point is NaN",
                             [](ExitArguments& a) {
                                 // The threshold itself is NaN, and 5 > NaN is false, so the rule
                                 // answers no at the distance test.
                                 a.distance_points = 0;
                                 a.point = inf;
                             },
                             false, ExitTest::reference_distance},
                    ExitCase{"inf - inf price difference is NaN",
                             [](ExitArguments& a) {
                                 a.price = inf;
                                 a.reference_price = inf;
                             },
                             false, ExitTest::reference_distance},
                    ExitCase{"price +inf", [](ExitArguments& a) { a.price = inf; }, true, ExitTest::every_test_held}));

INSTANTIATE_TEST_SUITE_P(
    Thresholds, CloseSell,
    testing::Values(
        ExitCase{"all three hold", [](ExitArguments&) {}, true, ExitTest::every_test_held},
        ExitCase{"signal equal to -level", [](ExitArguments& a) { a.signal = -100; }, false, ExitTest::signal_level},
        ExitCase{"level 0 needs a signal below 0",
                 [](ExitArguments& a) {
                     // With the starting limit of 0, a signal of 0 fails the limit test as well.
                     // The expected signal_level therefore also pins the order: the level is
                     // tested before the limit.
                     a.signal_level = 0;
                     a.signal = 0;
                 },
                 false, ExitTest::signal_level},
        ExitCase{"signal equal to the limit", [](ExitArguments& a) { a.signal_limit = -120; }, false,
                 ExitTest::signal_limit},
        ExitCase{"the limit is not mirrored", [](ExitArguments& a) { a.signal_limit = -130; }, false,
                 ExitTest::signal_limit},
        ExitCase{"distance equal to the count", [](ExitArguments& a) { a.distance_points = 10; }, false,
                 ExitTest::reference_distance},
        ExitCase{"distance one ulp beyond the count",
                 [](ExitArguments& a) {
                     // The next double below 95, minus 100, is just under -5, which is the
                     // threshold for 10 points of 0.5.
                     a.distance_points = 10;
                     a.price = std::nextafter(95.0, -inf);
                 },
                 true, ExitTest::every_test_held},
        ExitCase{"count 0: any price below",
                 [](ExitArguments& a) {
                     a.distance_points = 0;
                     a.price = 99.5;
                 },
                 true, ExitTest::every_test_held},
        ExitCase{"negative count: price 2 above of 2.5 allowed",
                 [](ExitArguments& a) {
                     // Negating the count gives a threshold of 5 * 0.5 = 2.5, and 102 - 100 = 2 is
                     // below it.
                     a.distance_points = -5;
                     a.price = 102;
                 },
                 true, ExitTest::every_test_held},
        ExitCase{"negative level widens",
                 [](ExitArguments& a) {
                     // The negated level is 5, so a signal of 4 passes. The limit rises to 10
                     // because the starting limit of 0 would reject a positive signal.
                     a.signal_level = -5;
                     a.signal_limit = 10;
                     a.signal = 4;
                 },
                 true, ExitTest::every_test_held},
        // The 32-bit negation of -2147483648 wraps to itself.
        ExitCase{"count -2147483648 stays negative", [](ExitArguments& a) { a.distance_points = int32_min; }, false,
                 ExitTest::reference_distance},
        ExitCase{"count -2147483648, price far below",
                 [](ExitArguments& a) {
                     // The wrapped count gives a threshold of -1073741824. A difference of about
                     // -2e9 is below it, while the -5 of the row above is not.
                     a.distance_points = int32_min;
                     a.price = -2e9;
                 },
                 true, ExitTest::every_test_held},
        ExitCase{"price -inf", [](ExitArguments& a) { a.price = -inf; }, true, ExitTest::every_test_held},
        ExitCase{"signal -inf", [](ExitArguments& a) { a.signal = -inf; }, true, ExitTest::every_test_held}));

struct ExitField {
    const char* name;
    // The pointer's type admits only the double fields; distance_points is an integer and cannot
    // hold NaN.
    double ExitArguments::*member;
};

class ExitNaN : public testing::TestWithParam<ExitField> {};

// Both starting cases pass unedited, so the NaN alone turns the answer to no. The deciding test is
// left unchecked because it varies with the field.
TEST_P(ExitNaN, AnswersZeroOnBothSides) {
    ExitArguments buy = close_buy_case();
    ExitArguments sell = close_sell_case();
    buy.*GetParam().member = nan;
    sell.*GetParam().member = nan;
    EXPECT_FALSE(decide_close_buy(buy).yes);
    EXPECT_FALSE(decide_close_sell(sell).yes);
    EXPECT_EQ(export_close_buy(buy), 0);
    EXPECT_EQ(export_close_sell(sell), 0);
}

// The field names become part of the test names, so they must be unique and use only letters,
// digits and underscores. A new double in ExitArguments needs a row here to be covered.
INSTANTIATE_TEST_SUITE_P(EveryDouble, ExitNaN,
                         testing::Values(ExitField{"price", &ExitArguments::price},
                                         ExitField{"signal_limit", &ExitArguments::signal_limit},
                                         ExitField{"signal", &ExitArguments::signal},
                                         ExitField{"signal_level", &ExitArguments::signal_level},
                                         ExitField{"reference_price", &ExitArguments::reference_price},
                                         ExitField{"point", &ExitArguments::point}),
                         [](const testing::TestParamInfo<ExitField>& field) { return std::string(field.param.name); });

}  // namespace
