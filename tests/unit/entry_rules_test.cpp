// Entry rules, through the internal decision and through the export, which
// must agree on every row.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "orvanta.h"
#include "signal_rules/entry_rules.h"

namespace {

using orvanta::signal_rules::decide_open_buy;
using orvanta::signal_rules::decide_open_sell;
using orvanta::signal_rules::EntryArguments;
using orvanta::signal_rules::EntryTest;

// Ordered comparisons with a quiet NaN are false, so a test that reads one fails instead of
// raising an error.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// The one 32-bit value whose negation does not fit in 32 bits. The rows below use it because the
// buy side negates its distance and anchor counts and the sell side does not.
constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();

// The next representable double above x. Around 100 the step is 2^-46, and the differences in the
// rows that use it are exact, so a single step is enough to turn equality into a pass or a
// failure.
double up(double x) { return std::nextafter(x, inf); }
double down(double x) { return std::nextafter(x, -inf); }

// Every test of open_buy holds, each by a margin of one half-step of `point`.
EntryArguments buy_case() {
    // Value-initialised, so a field that is not set below starts at zero and not at an
    // indeterminate value.
    EntryArguments in{};
    in.price = 100;
    in.point = 0.5;
    in.allowed = 1;
    in.reference_price = 104;
    // With point 0.5 the first change is 103 - 101 = 2 against 3 * 0.5 = 1.5, and the second is 50
    // - 47 = 3 against 2.5. Raising either count by one gives exact equality, which the threshold
    // rows rely on.
    in.change1_end = 103;
    in.change1_start = 101;
    in.change1_points = 3;
    in.change2_end = 50;
    in.change2_start = 47;
    in.change2_points = 5;
    // The price lies 104 - 100 = 4 below the reference and needs more than 3.5. A count of 8 makes
    // that 4, again exact equality.
    in.distance_points = 7;
    // The signal has two bounds on the buy side: -150 must be below the limit 0 and below the
    // negated level, -100.
    in.signal_limit = 0;
    in.signal = -150;
    in.signal_level = 100;
    in.use_anchor = 1;
    // The anchor lies 111 - 100 = 11 above the price and needs more than 10, so a count of 22
    // gives equality.
    in.anchor_points = 20;
    in.anchor_price = 111;
    return in;
}

// The mirror image, on which every test of open_sell holds.
EntryArguments sell_case() {
    // Price, point, counts, level and limit carry over from the buy case. The limit can stay 0
    // because 150 is above it just as -150 is below it. A change to one of these shared values
    // moves the rows of both sides.
    EntryArguments in = buy_case();
    // Reference and anchor are reflected about the price of 100: 104 becomes 96 and 111 becomes
    // 89, which keeps the distances 4 and 11.
    in.reference_price = 96;
    // Start and end trade places, so the rise of 2 becomes a fall of 2, and the end still lies on
    // the far side of the reference: 96 is below 101.
    in.change1_end = 101;
    in.change1_start = 103;
    in.change2_end = 47;
    in.change2_start = 50;
    in.signal = 150;
    in.anchor_price = 89;
    return in;
}

// Spreads the struct over the export's positional parameters. Many neighbours are doubles, so two
// swapped arguments would still compile; the order here must follow the declaration of open_buy.
std::int32_t export_open_buy(const EntryArguments& a) {
    return open_buy(a.price, a.point, a.allowed, a.reference_price, a.change1_end, a.change1_start, a.change1_points,
                    a.change2_end, a.change2_start, a.change2_points, a.distance_points, a.signal_limit, a.signal,
                    a.signal_level, a.use_anchor, a.anchor_points, a.anchor_price);
}

std::int32_t export_open_sell(const EntryArguments& a) {
    return open_sell(a.price, a.point, a.allowed, a.reference_price, a.change1_end, a.change1_start, a.change1_points,
                     a.change2_end, a.change2_start, a.change2_points, a.distance_points, a.signal_limit, a.signal,
                     a.signal_level, a.use_anchor, a.anchor_points, a.anchor_price);
}

// One row of a table: a change applied to a case on which every test holds, and the outcome
// expected from it. The same type serves both sides, so a row's meaning depends on the suite it is
// listed in.
struct EntryCase {
    // Printed as the parameter when a row fails. The rows pass string literals, so the pointer
    // stays valid for the whole run.
    const char* why;
    // A plain function pointer, which is why the lambdas in the tables capture nothing and write
    // their numbers out.
    void (*edit)(EntryArguments&);
    bool open;
    // The first test that fails, or every_test_held when the answer is yes. It tells a row that
    // fails for the intended reason from one that fails by accident.
    EntryTest decided_by;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EntryCase. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.why; }

// Two empty fixtures over one parameter type, so that each side is instantiated with its own table
// and its own starting case.
class OpenBuy : public testing::TestWithParam<EntryCase> {};
class OpenSell : public testing::TestWithParam<EntryCase> {};

// Each row starts from a fresh case, so edits do not carry over. The decision is checked for both
// its answer and its reason; the export carries the answer alone and must return exactly 1 or 0.
TEST_P(OpenBuy, DecidesAtTheFirstFailingTest) {
    EntryArguments in = buy_case();
    GetParam().edit(in);
    const auto decision = decide_open_buy(in);
    EXPECT_EQ(decision.yes, GetParam().open);
    EXPECT_EQ(decision.decided_by, GetParam().decided_by);
    EXPECT_EQ(export_open_buy(in), GetParam().open ? 1 : 0);
}

TEST_P(OpenSell, DecidesAtTheFirstFailingTest) {
    EntryArguments in = sell_case();
    GetParam().edit(in);
    const auto decision = decide_open_sell(in);
    EXPECT_EQ(decision.yes, GetParam().open);
    EXPECT_EQ(decision.decided_by, GetParam().decided_by);
    EXPECT_EQ(export_open_sell(in), GetParam().open ? 1 : 0);
}

// Rows that break several tests at once fix the order of evaluation. A price of +inf fails both
// distances and is put down to the reference, and a signal of 0 fails both level and limit and is
// put down to the level. Reordering the tests would keep the answers but change decided_by.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, OpenBuy,
    testing::Values(
        EntryCase{"every test holds", [](EntryArguments&) {}, true, EntryTest::every_test_held},
        // Equality fails every strict test.
        EntryCase{"rise equal to change1_points", [](EntryArguments& a) { a.change1_points = 4; }, false,
                  EntryTest::first_change},
        EntryCase{"rise equal to change2_points", [](EntryArguments& a) { a.change2_points = 6; }, false,
                  EntryTest::second_change},
        EntryCase{"reference equal to change1_end", [](EntryArguments& a) { a.change1_end = 104; }, false,
                  EntryTest::reference_against_change1_end},
        EntryCase{"signal equal to -level", [](EntryArguments& a) { a.signal = -100; }, false, EntryTest::signal_level},
        EntryCase{"signal equal to the limit", [](EntryArguments& a) { a.signal_limit = -150; }, false,
                  EntryTest::signal_limit},
        EntryCase{"distance equal to distance_points", [](EntryArguments& a) { a.distance_points = 8; }, false,
                  EntryTest::reference_distance},
        EntryCase{"anchor distance equal to anchor_points", [](EntryArguments& a) { a.anchor_points = 22; }, false,
                  EntryTest::anchor_distance},
        // One ulp either side of equality.
        EntryCase{"rise one ulp above the threshold",
                  [](EntryArguments& a) {
                      a.change1_points = 4;
                      // The threshold is 4 * 0.5 = 2, and the rise becomes 2 plus one step of
                      // 2^-46. A tolerance in the comparison would be caught by this row or the
                      // next.
                      a.change1_end = up(103);
                  },
                  true, EntryTest::every_test_held},
        EntryCase{"rise one ulp below the threshold",
                  [](EntryArguments& a) {
                      a.change1_points = 4;
                      a.change1_end = down(103);
                  },
                  false, EntryTest::first_change},
        EntryCase{"signal one ulp below -level", [](EntryArguments& a) { a.signal = down(-100); }, true,
                  EntryTest::every_test_held},
        EntryCase{"price one ulp further below",
                  [](EntryArguments& a) {
                      a.distance_points = 8;
                      // The threshold is 8 * 0.5 = 4, which a price of exactly 100 only equals.
                      // One step lower is enough, and the anchor test still holds with a little
                      // over 11 against 10.
                      a.price = down(100);
                  },
                  true, EntryTest::every_test_held},
        // The signal limit is a ceiling here, with its own sign.
        EntryCase{"signal not below the limit", [](EntryArguments& a) { a.signal_limit = -200; }, false,
                  EntryTest::signal_limit},
        // Negative counts and levels let the tests pass on the other side.
        EntryCase{"negative distance: price slightly above",
                  [](EntryArguments& a) {
                      // A count of -5 allows the price up to, but not including, 2.5 above the
                      // reference: 106 - 104 = 2 passes.
                      a.distance_points = -5;
                      a.price = 106;
                      // At a price of 106 the anchor is just 5 away and would fail its threshold
                      // of 10, hiding the result of the distance test.
                      a.use_anchor = 0;
                  },
                  true, EntryTest::every_test_held},
        EntryCase{"negative distance: 2.5 above fails",
                  [](EntryArguments& a) {
                      a.distance_points = -5;
                      // Now 106.5 - 104 = 2.5 equals the allowance and fails. The anchor can stay
                      // on because the reference distance is decided before it.
                      a.price = 106.5;
                  },
                  false, EntryTest::reference_distance},
        EntryCase{"negative change1_points: a fall under 3 points",
                  [](EntryArguments& a) {
                      a.change1_points = -3;
                      // The change is 103 - 104.4, about -1.4, which is still greater than -3 *
                      // 0.5 = -1.5.
                      a.change1_start = 104.4;
                      a.change1_end = 103;
                  },
                  true, EntryTest::every_test_held},
        EntryCase{"negative change1_points: a fall of exactly 3 points",
                  [](EntryArguments& a) {
                      a.change1_points = -3;
                      // Here the change is exactly -1.5, and equality fails on the negative side
                      // too. All values are multiples of 0.5, so no rounding is involved.
                      a.change1_start = 104.5;
                      a.change1_end = 103;
                  },
                  false, EntryTest::first_change},
        EntryCase{"negative level widens: signal 4 below 5",
                  [](EntryArguments& a) {
                      a.signal_level = -5;
                      // The level -5 negates to a ceiling of 5, but the default limit of 0 would
                      // reject a signal of 4. Raising it to 10 leaves the level as the tighter
                      // bound.
                      a.signal_limit = 10;
                      a.signal = 4;
                  },
                  true, EntryTest::every_test_held},
        // point 0 turns every threshold into 0.
        EntryCase{"point 0: rises and a lower price suffice", [](EntryArguments& a) { a.point = 0; }, true,
                  EntryTest::every_test_held},
        EntryCase{"point 0: a flat change fails",
                  [](EntryArguments& a) {
                      a.point = 0;
                      // Start and end are both 47, so the change is 0, which is not greater than a
                      // threshold of 0.
                      a.change2_end = 47;
                  },
                  false, EntryTest::second_change},
        EntryCase{"counts 0, any point",
                  [](EntryArguments& a) {
                      // Zero times a finite point is 0 however large the point is, so the
                      // thresholds vanish as they do with point 0. An infinite point behaves
                      // differently, as a row below shows.
                      a.point = 1e300;
                      a.change1_points = 0;
                      a.change2_points = 0;
                      a.distance_points = 0;
                      a.anchor_points = 0;
                  },
                  true, EntryTest::every_test_held},
        // The 32-bit negation of -2147483648 wraps to itself.
        EntryCase{"distance -2147483648 stays negative", [](EntryArguments& a) { a.distance_points = int32_min; },
                  false, EntryTest::reference_distance},
        EntryCase{"distance -2147483648, price far below",
                  [](EntryArguments& a) {
                      a.distance_points = int32_min;
                      // The wrapped count gives a bound of -2147483648 * 0.5 = -1073741824. The
                      // difference of -4 in the row above is not below it, but about -2e9 is, so
                      // the test can still pass.
                      a.price = -2e9;
                      a.use_anchor = 0;
                  },
                  true, EntryTest::every_test_held},
        EntryCase{"anchor -2147483648 stays negative", [](EntryArguments& a) { a.anchor_points = int32_min; }, false,
                  EntryTest::anchor_distance},
        // Infinities follow double arithmetic.
        EntryCase{"price -inf lies below everything", [](EntryArguments& a) { a.price = -inf; }, true,
                  EntryTest::every_test_held},
        EntryCase{"price +inf", [](EntryArguments& a) { a.price = inf; }, false, EntryTest::reference_distance},
        EntryCase{"signal -inf", [](EntryArguments& a) { a.signal = -inf; }, true, EntryTest::every_test_held},
        EntryCase{"inf - inf change is NaN",
                  [](EntryArguments& a) {
                      // The reference of 104 is not above an infinite change1_end either, so this
                      // row also shows that the first change is judged before the reference.
                      a.change1_end = inf;
                      a.change1_start = inf;
                  },
                  false, EntryTest::first_change},
        EntryCase{"zero count times infinite point is NaN",
                  [](EntryArguments& a) {
                      // The threshold 0 * inf is NaN, not 0. The second change fails as well, with
                      // a threshold of 5 * inf, but the first one is reported.
                      a.point = inf;
                      a.change1_points = 0;
                  },
                  false, EntryTest::first_change},
        EntryCase{"infinite count with point 0 is NaN",
                  [](EntryArguments& a) {
                      a.point = 0;
                      a.change2_points = inf;
                  },
                  false, EntryTest::second_change},
        // allowed is a host boolean, looked at last.
        EntryCase{"allowed 0", [](EntryArguments& a) { a.allowed = 0; }, false, EntryTest::allowed},
        EntryCase{"allowed -1", [](EntryArguments& a) { a.allowed = -1; }, true, EntryTest::every_test_held},
        EntryCase{"allowed 7", [](EntryArguments& a) { a.allowed = 7; }, true, EntryTest::every_test_held},
        EntryCase{"a failing test wins over allowed 0",
                  [](EntryArguments& a) {
                      a.allowed = 0;
                      // A signal of 0 is not below -100. With allowed at 0 as well, the reported
                      // reason must be the signal, since allowed is looked at last.
                      a.signal = 0;
                  },
                  false, EntryTest::signal_level},
        // The anchor's conditions.
        EntryCase{"use_anchor 0 ignores a failing anchor",
                  [](EntryArguments& a) {
                      a.use_anchor = 0;
                      // A count of 1000 asks for a distance of 500 where there is 11, so the row
                      // can pass only if the anchor test is skipped.
                      a.anchor_points = 1000;
                  },
                  true, EntryTest::every_test_held},
        EntryCase{"use_anchor 0 ignores a NaN anchor",
                  [](EntryArguments& a) {
                      a.use_anchor = 0;
                      a.anchor_price = nan;
                  },
                  true, EntryTest::every_test_held},
        EntryCase{"anchor 0.0 leaves the test out",
                  [](EntryArguments& a) {
                      a.anchor_price = 0.0;
                      a.anchor_points = 1000;
                  },
                  true, EntryTest::every_test_held},
        EntryCase{"anchor -0.0 leaves the test out",
                  [](EntryArguments& a) {
                      // Negative zero compares equal to 0.0, so it also means that there is no
                      // anchor. A check on the bits or the sign would run the test, which could
                      // not hold with a price of 100 and an anchor of zero.
                      a.anchor_price = -0.0;
                      a.anchor_points = 1000;
                  },
                  true, EntryTest::every_test_held},
        EntryCase{"the smallest anchor keeps the test",
                  [](EntryArguments& a) { a.anchor_price = std::numeric_limits<double>::denorm_min(); }, false,
                  EntryTest::anchor_distance},
        EntryCase{"NaN anchor with use_anchor on", [](EntryArguments& a) { a.anchor_price = nan; }, false,
                  EntryTest::anchor_distance},
        EntryCase{"use_anchor -1 is on",
                  [](EntryArguments& a) {
                      a.use_anchor = -1;
                      // The count that makes 11 against 11 fail proves that the test ran: any
                      // nonzero use_anchor switches it on.
                      a.anchor_points = 22;
                  },
                  false, EntryTest::anchor_distance}));

// Both bounds on the signal are floors on this side: it must be above the level and above the
// limit. The limit row with 200 fails since 150 is not above it; a mirrored limit of -200 would
// let it pass.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, OpenSell,
    testing::Values(EntryCase{"every test holds", [](EntryArguments&) {}, true, EntryTest::every_test_held},
                    EntryCase{"fall equal to change1_points", [](EntryArguments& a) { a.change1_points = 4; }, false,
                              EntryTest::first_change},
                    EntryCase{"fall equal to change2_points", [](EntryArguments& a) { a.change2_points = 6; }, false,
                              EntryTest::second_change},
                    EntryCase{"reference equal to change1_end", [](EntryArguments& a) { a.change1_end = 96; }, false,
                              EntryTest::reference_against_change1_end},
                    EntryCase{"signal equal to the level", [](EntryArguments& a) { a.signal = 100; }, false,
                              EntryTest::signal_level},
                    EntryCase{"signal equal to the limit", [](EntryArguments& a) { a.signal_limit = 150; }, false,
                              EntryTest::signal_limit},
                    EntryCase{"the limit is not mirrored", [](EntryArguments& a) { a.signal_limit = 200; }, false,
                              EntryTest::signal_limit},
                    EntryCase{"distance equal to distance_points", [](EntryArguments& a) { a.distance_points = 8; },
                              false, EntryTest::reference_distance},
                    EntryCase{"anchor distance equal to anchor_points", [](EntryArguments& a) { a.anchor_points = 22; },
                              false, EntryTest::anchor_distance},
                    EntryCase{"fall one ulp beyond the threshold",
                              [](EntryArguments& a) {
                                  a.change1_points = 4;
                                  // The fall is measured downwards, so a lower end makes it
                                  // larger: 103 minus the next double below 101 just exceeds the
                                  // threshold of 2.
                                  a.change1_end = down(101);
                              },
                              true, EntryTest::every_test_held},
                    EntryCase{"price one ulp further above",
                              [](EntryArguments& a) {
                                  a.distance_points = 8;
                                  a.price = up(100);
                              },
                              true, EntryTest::every_test_held},
                    EntryCase{"negative level widens: signal -4 above -5",
                              [](EntryArguments& a) {
                                  a.signal_level = -5;
                                  // A signal of -4 is above -5 but below the default limit of 0,
                                  // so the limit has to drop as well for the level to decide.
                                  a.signal_limit = -10;
                                  a.signal = -4;
                              },
                              true, EntryTest::every_test_held},
                    EntryCase{"negative distance: price slightly below",
                              [](EntryArguments& a) {
                                  a.distance_points = -5;
                                  // The price is 2 below the reference and the count allows less
                                  // than 2.5. It is also just 5 above the anchor at 89, short of
                                  // the 10 required, which is why the anchor is switched off.
                                  a.price = 94;
                                  a.use_anchor = 0;
                              },
                              true, EntryTest::every_test_held},
                    // The sell side multiplies a 32-bit count unchanged.
                    EntryCase{"distance -2147483648 is far below",
                              [](EntryArguments& a) { a.distance_points = int32_min; }, true,
                              EntryTest::every_test_held},
                    EntryCase{"anchor -2147483648 is far below", [](EntryArguments& a) { a.anchor_points = int32_min; },
                              true, EntryTest::every_test_held},
                    EntryCase{"point 0: falls and a higher price suffice", [](EntryArguments& a) { a.point = 0; }, true,
                              EntryTest::every_test_held},
                    EntryCase{"infinite count with point 0 is NaN",
                              [](EntryArguments& a) {
                                  a.point = 0;
                                  // The product inf * 0 is NaN, so the first change fails even
                                  // though point 0 on its own lets any fall pass.
                                  a.change1_points = inf;
                              },
                              false, EntryTest::first_change},
                    EntryCase{"price +inf lies above everything", [](EntryArguments& a) { a.price = inf; }, true,
                              EntryTest::every_test_held},
                    EntryCase{"allowed 0", [](EntryArguments& a) { a.allowed = 0; }, false, EntryTest::allowed},
                    EntryCase{"anchor -0.0 leaves the test out",
                              [](EntryArguments& a) {
                                  a.anchor_price = -0.0;
                                  a.anchor_points = 1000;
                              },
                              true, EntryTest::every_test_held},
                    EntryCase{"NaN anchor with use_anchor on", [](EntryArguments& a) { a.anchor_price = nan; }, false,
                              EntryTest::anchor_distance}));

// A NaN in any double that an evaluated test reads gives 0, on both sides.
struct EntryField {
    const char* name;
    // A pointer to member, so one test body can overwrite a different field for each row. The type
    // admits doubles alone; the integer counts and flags cannot hold a NaN.
    double EntryArguments::*member;
};

class EntryNaN : public testing::TestWithParam<EntryField> {};

// Both cases start with every test holding and the anchor switched on, so each listed field is
// read and the NaN is the sole cause of the zero. The deciding test is left unchecked because one
// field can feed several tests.
TEST_P(EntryNaN, AnswersZeroOnBothSides) {
    EntryArguments buy = buy_case();
    EntryArguments sell = sell_case();
    buy.*GetParam().member = nan;
    sell.*GetParam().member = nan;
    EXPECT_FALSE(decide_open_buy(buy).yes);
    EXPECT_FALSE(decide_open_sell(sell).yes);
    EXPECT_EQ(export_open_buy(buy), 0);
    EXPECT_EQ(export_open_sell(sell), 0);
}

// A double added to EntryArguments needs a row here, as the list is kept by hand. The names become
// part of the test names, so they must be unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryDouble, EntryNaN,
                         testing::Values(EntryField{"price", &EntryArguments::price},
                                         EntryField{"point", &EntryArguments::point},
                                         EntryField{"reference_price", &EntryArguments::reference_price},
                                         EntryField{"change1_end", &EntryArguments::change1_end},
                                         EntryField{"change1_start", &EntryArguments::change1_start},
                                         EntryField{"change1_points", &EntryArguments::change1_points},
                                         EntryField{"change2_end", &EntryArguments::change2_end},
                                         EntryField{"change2_start", &EntryArguments::change2_start},
                                         EntryField{"change2_points", &EntryArguments::change2_points},
                                         EntryField{"signal_limit", &EntryArguments::signal_limit},
                                         EntryField{"signal", &EntryArguments::signal},
                                         EntryField{"signal_level", &EntryArguments::signal_level},
                                         EntryField{"anchor_price", &EntryArguments::anchor_price}),
                         [](const testing::TestParamInfo<EntryField>& field) { return std::string(field.param.name); });

}  // namespace
