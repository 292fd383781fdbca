// The three walks of a signal rule's one text agree on every input: the
// conjunction that answers a pass over arrays (AllHeld), the bits of every
// failed test that explain it (EveryTest), and the call that stops at the
// first failure (the exports, the explanations). Random rows are drawn from
// values that sit on the thresholds, NaNs, infinities, signed zeros and the
// 32-bit extremes, so that every test decides some of them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>

#include "signal_rules/entry_rules.h"
#include "signal_rules/exit_rules.h"

namespace {

namespace sr = orvanta::signal_rules;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Doubles that make comparisons equal, just off, or undefined.
constexpr std::array<double, 16> doubles = {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.0, 3.0, 100.0, -100.0, 104.0,
                                            nan, inf, -inf, 5e-324, 1.7976931348623157e308};
constexpr std::array<std::int32_t, 8> counts = {0, 1, -1, 2, 8, -5, std::numeric_limits<std::int32_t>::min(),
                                                std::numeric_limits<std::int32_t>::max()};

struct Draw {
    std::mt19937_64 engine{20261219};
    double real() { return doubles[engine() % doubles.size()]; }
    std::int32_t count() { return counts[engine() % counts.size()]; }
};

template <typename Test, typename Decision, typename Arguments, typename Walk>
void expect_walks_agree(const Arguments& in, Walk walk, Decision decided) {
    const bool held = walk(in, sr::AllHeld<Test>{});
    const std::uint32_t failed = walk(in, sr::EveryTest<Test>{});
    ASSERT_EQ(held, decided.yes);
    ASSERT_EQ(held, failed == 0);
    ASSERT_EQ(sr::first_failed_test<Test>(failed), decided.decided_by);
}

TEST(RuleWalks, EntryRulesAnswerAsTheyDecide) {
    Draw draw;
    std::array<int, 9> decided_by{};
    for (int row = 0; row < 200'000; ++row) {
        const sr::EntryArguments in{draw.real(),  draw.real(),  draw.count(), draw.real(), draw.real(), draw.real(),
                                    draw.real(),  draw.real(),  draw.real(),  draw.real(), draw.count(), draw.real(),
                                    draw.real(),  draw.real(),  draw.count(), draw.count(), draw.real()};
        const auto buy = sr::decide_open_buy(in);
        const auto sell = sr::decide_open_sell(in);
        expect_walks_agree<sr::EntryTest>(
            in, [](const auto& a, auto steps) { return sr::open_buy_steps(a, steps); }, buy);
        expect_walks_agree<sr::EntryTest>(
            in, [](const auto& a, auto steps) { return sr::open_sell_steps(a, steps); }, sell);
        ++decided_by[static_cast<std::size_t>(buy.decided_by)];
    }
    // The draw reaches every test; a walk that agreed only on early
    // failures would not be tested by it.
    for (const int rows : decided_by) EXPECT_GT(rows, 0);
}

TEST(RuleWalks, ExitRulesAnswerAsTheyDecide) {
    Draw draw;
    std::array<int, 4> decided_by{};
    for (int row = 0; row < 200'000; ++row) {
        const sr::ExitArguments in{draw.real(), draw.real(), draw.real(), draw.real(),
                                   draw.real(), draw.count(), draw.real()};
        const auto buy = sr::decide_close_buy(in);
        const auto sell = sr::decide_close_sell(in);
        expect_walks_agree<sr::ExitTest>(
            in, [](const auto& a, auto steps) { return sr::close_buy_steps(a, steps); }, buy);
        expect_walks_agree<sr::ExitTest>(
            in, [](const auto& a, auto steps) { return sr::close_sell_steps(a, steps); }, sell);
        ++decided_by[static_cast<std::size_t>(sell.decided_by)];
    }
    for (const int rows : decided_by) EXPECT_GT(rows, 0);
}

}  // namespace
