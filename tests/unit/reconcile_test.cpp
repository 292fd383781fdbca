// Reconciling a live account's trades with the research's: a history of
// three trades copied as the live account's, each kind of divergence
// injected into one copy, found and named; and the journal's first call
// that differs from the research's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/reconcile.h"

namespace {

namespace rc = orvanta::engine::reconcile;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Point 1: a buy, a sell and a buy still open; money net of the costs.
std::vector<rc::TradeRecord> research() {
    return {
        {true, 2, 5, 101.0, 110.0, -6.0, -1.0, 2.0},
        {false, 7, 9, 108.0, 100.0, -6.0, 0.5, 2.5},
        {true, 12, -1, 99.0, nan, -3.0, 0.0, -4.0},
    };
}

struct Case {
    const char* name;
    std::function<void(std::vector<rc::TradeRecord>&)> inject;
    std::size_t matched, missed, extra;
    std::uint32_t outside;   // the differences found on the second match
    double slippage;         // the matches' slippage of both fills, summed
};

class Injected : public ::testing::TestWithParam<Case> {};

TEST_P(Injected, IsFoundAndNamed) {
    const auto r = research();
    auto live = research();
    GetParam().inject(live);
    const rc::Tolerance tolerance{0, 0.0, 0.005};
    const auto out = rc::match(r, live, tolerance, 1.0);
    EXPECT_EQ(out.matched.size(), GetParam().matched);
    EXPECT_EQ(out.missed.size(), GetParam().missed);
    EXPECT_EQ(out.extra.size(), GetParam().extra);
    ASSERT_GE(out.matched.size(), 2U);
    std::uint32_t outside = 0;
    for (const auto& m : out.matched) outside |= m.outside;
    EXPECT_EQ(outside, GetParam().outside);
    double slippage = 0;
    for (const auto& m : out.matched) slippage += m.open_slippage + m.close_slippage;
    EXPECT_DOUBLE_EQ(slippage, GetParam().slippage);
    EXPECT_EQ(out.within(), GetParam().missed + GetParam().extra + GetParam().outside == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Divergences, Injected,
    ::testing::Values(
        Case{"unchanged", [](auto&) {}, 3, 0, 0, 0, 0.0},
        Case{"missed", [](auto& l) { l.erase(l.begin() + 1); }, 2, 1, 0, 0, 0.0},
        Case{"extra", [](auto& l) { l.push_back({false, 14, -1, 98.0, nan, -3.0, 0.0, 1.0}); }, 3, 0, 1, 0, 0.0},
        // A buy that opens 3 higher paid 3 points more: worse, positive.
        Case{"fill_worse", [](auto& l) { l[0].open_price += 3; l[0].money -= 3; }, 3, 0, 0, rc::open_slipped, 3.0},
        // A sell that closes 3 higher paid 3 points more: worse, positive.
        Case{"sell_close_worse", [](auto& l) { l[1].close_price += 3; l[1].money -= 3; }, 3, 0, 0,
             rc::close_slipped, 3.0},
        Case{"buy_open_better", [](auto& l) { l[0].open_price -= 2; l[0].money += 2; }, 3, 0, 0, rc::open_slipped,
             -2.0},
        Case{"swap", [](auto& l) { l[1].swap -= 1.5; l[1].money -= 1.5; }, 3, 0, 0, rc::swap_differs, 0.0},
        Case{"close_late", [](auto& l) { l[1].close_bar += 1; }, 3, 0, 0, rc::close_late, 0.0},
        Case{"commission", [](auto& l) { l[0].commission = -7.0; l[0].money -= 1; }, 3, 0, 0, rc::commission_differs,
             0.0},
        Case{"money_alone", [](auto& l) { l[2].money += 0.25; }, 3, 0, 0, rc::money_differs, 0.0},
        Case{"still_open", [](auto& l) { l[1].close_bar = -1; l[1].close_price = nan; }, 3, 0, 0, rc::open_differs,
             0.0}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(Reconcile, OpensWithinTheBarsToleranceMatchTheNearestOfTheirSide) {
    const auto r = research();
    auto live = research();
    live[0].open_bar = 3;  // a bar late
    live[1].buy = true;    // the other side: no match
    const auto strict = rc::match(r, live, {0, 0.0, 0.005}, 1.0);
    EXPECT_EQ(strict.missed, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(strict.extra, (std::vector<std::size_t>{0, 1}));
    // A fill within the tolerance of points moves the money; that is no
    // difference of its own.
    auto within = research();
    within[0].open_price += 2;
    within[0].money -= 2;
    EXPECT_TRUE(rc::match(r, within, {0, 2.0, 0.005}, 1.0).within());
    const auto loose = rc::match(r, live, {1, 0.0, 0.005}, 1.0);
    ASSERT_EQ(loose.matched.size(), 2U);
    EXPECT_EQ(loose.matched[0].open_shift, 1);
    EXPECT_EQ(loose.matched[0].outside, 0U);
    EXPECT_EQ(loose.missed, (std::vector<std::size_t>{1}));
    EXPECT_EQ(loose.extra, (std::vector<std::size_t>{1}));
    // Two research buys one bar either side of a live one: the earlier.
    const std::vector<rc::TradeRecord> two{{true, 4, 6, 1, 2, 0, 0, 1}, {true, 6, 8, 1, 2, 0, 0, 1}};
    const std::vector<rc::TradeRecord> one{{true, 5, 7, 1, 2, 0, 0, 1}};
    EXPECT_EQ(rc::match(two, one, {1, 0.0, 0.005}, 1.0).matched.at(0).research, 0U);
}

TEST(Reconcile, RealisedEquityCountsEachTradeAtItsClose) {
    EXPECT_EQ(rc::realised_equity(research(), 11),
              (std::vector<double>{0, 0, 0, 0, 0, 2, 2, 2, 2, 4.5, 4.5}));
}

TEST(Reconcile, FirstDivergenceIsTheFirstCallThatDiffers) {
    const std::vector<double> same{100.0, 1.0, nan};
    const std::vector<double> research_args{100.0, 1.0, 7.0};
    const std::vector<double> other_price{100.5, 1.0, nan};
    std::vector<rc::Call> calls{
        {3, 1, 1, same, research_args},          // the empty third is not compared
        {4, 0, 1, same, research_args},          // the answer differs
        {5, 1, 1, other_price, research_args},  // an argument differs
    };
    rc::Divergence found;
    ASSERT_TRUE(rc::first_divergence(calls, found));
    EXPECT_EQ(found.call, 1U);
    EXPECT_EQ(found.argument, 3U);
    calls[1].logged_answer = 1;
    ASSERT_TRUE(rc::first_divergence(calls, found));
    EXPECT_EQ(found.call, 2U);
    EXPECT_EQ(found.argument, 0U);
    calls.pop_back();
    EXPECT_FALSE(rc::first_divergence(calls, found));
}

}  // namespace

namespace {

// Buys opened at bars 2 (closed at 5) and 4 (open), a sell at 3 (closed at
// 4): what the loop supplies at bars 3 to 6.
TEST(Reconcile, LoopValuesAreThePositionsHeldAtTheBar) {
    const std::vector<rc::TradeRecord> trades{{true, 2, 5, 101.0, 110.0, 0, 0, 0},
                                              {false, 3, 4, 99.0, 98.0, 0, 0, 0},
                                              {true, 4, -1, 103.0, nan, 0, 0, 0}};
    const std::vector<rc::LoopQuery> asked{{6, true, 103.0}, {5, true, 103.0}, {5, true, 7.0},
                                           {3, true, nan},   {4, false, 99.0}, {4, false, nan}, {2, true, nan}};
    const auto v = rc::loop_values(trades, asked, 2);
    // Bar 6: the second buy alone is held; its price logged agrees.
    EXPECT_EQ(v[0].allowed, 1.0);
    EXPECT_EQ(v[0].anchor_price, 103.0);
    EXPECT_EQ(v[0].reference_price, 103.0);
    // Bar 5: the first buy closes there: after the exits one held, the
    // latest's the anchor; both asked to close, a price of neither is the oldest's.
    EXPECT_EQ(v[1].allowed, 1.0);
    EXPECT_EQ(v[1].anchor_price, 103.0);
    EXPECT_EQ(v[1].reference_price, 103.0);
    EXPECT_EQ(v[2].reference_price, 101.0);
    // Bar 3: one buy held; bar 4: the sell closes there, none held after.
    EXPECT_EQ(v[3].anchor_price, 101.0);
    EXPECT_EQ(v[4].reference_price, 99.0);
    EXPECT_EQ(v[5].anchor_price, 0.0);
    EXPECT_EQ(v[5].reference_price, 99.0);
    // Bar 2: nothing opened before it.
    EXPECT_EQ(v[6].anchor_price, 0.0);
    EXPECT_TRUE(std::isnan(v[6].reference_price));
    // Two buys held at bar 4 with max_positions 2: no room.
    const std::vector<rc::LoopQuery> full{{5, true, nan}, {4, true, nan}};
    EXPECT_EQ(rc::loop_values(trades, full, 2)[1].allowed, 1.0);  // the second opened at 4 itself
    const std::vector<rc::TradeRecord> two{{true, 1, -1, 1.0, nan, 0, 0, 0}, {true, 2, -1, 2.0, nan, 0, 0, 0}};
    const std::vector<rc::LoopQuery> at3{{3, true, nan}};
    EXPECT_EQ(rc::loop_values(two, at3, 2)[0].allowed, 0.0);
    EXPECT_EQ(rc::loop_values(two, at3, 3)[0].allowed, 1.0);
}

}  // namespace
