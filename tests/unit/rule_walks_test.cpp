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
#include <type_traits>

#include "engine/lanes.h"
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

#if defined(ORVANTA_ENGINE_LANES)
namespace lanes = orvanta::engine::lanes;

// Every double of the exit rules' arguments, each its own column.
constexpr std::uint64_t exit_reals = [] {
    std::uint64_t bits = 0;
    std::size_t index = 0;
    orvanta::core::for_each_argument<sr::exit_argument_table>([&](const auto& argument) {
        if (argument.kind == orvanta::core::ArgumentKind::float64) bits |= std::uint64_t{1} << index;
        ++index;
    });
    return bits;
}();

// Eight rows' answers of a rule's text walked over lanes, bit k for row k;
// the count is `fixed`'s, every double a column of eight.
template <auto Walk>
[[ORVANTA_LANES_PASS]] std::uint8_t lane_answers(const sr::ExitArguments& fixed, const void* const* columns) {
    return Walk(lanes::lanes_over<sr::exit_argument_table, sr::ExitArgumentsOf, exit_reals>(fixed, columns, 0),
                lanes::AllHeld<sr::ExitTest>{})
        .bits;
}

TEST(RuleWalks, ExitRulesOverLanesAnswerAsEachRowDecides) {
    if (!lanes::available()) GTEST_SKIP() << "this processor has no AVX-512 (x86-64-v4): the passes do not use lanes";
    Draw draw;
    std::array<int, 2> answered{};
    for (int group = 0; group < 25'000; ++group) {
        std::array<std::array<double, 8>, 7> reals{};
        std::array<sr::ExitArguments, 8> rows{};
        const std::int32_t count = draw.count();
        for (std::size_t lane = 0; lane < 8; ++lane) {
            rows[lane] = {draw.real(), draw.real(), draw.real(), draw.real(), draw.real(), count, draw.real()};
            std::size_t column = 0;
            orvanta::core::for_each_argument<sr::exit_argument_table>([&](const auto& argument) {
                if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(argument)>::value_type, double>)
                    reals[column][lane] = argument.of(rows[lane]);
                ++column;
            });
        }
        std::array<const void*, 7> columns{};
        for (std::size_t column = 0; column < 7; ++column) columns[column] = reals[column].data();
        const std::uint8_t buys = lane_answers<sr::close_buy_steps<lanes::AllHeld<sr::ExitTest>, lanes::Reals>>(
            rows[0], columns.data());
        const std::uint8_t sells = lane_answers<sr::close_sell_steps<lanes::AllHeld<sr::ExitTest>, lanes::Reals>>(
            rows[0], columns.data());
        for (std::size_t lane = 0; lane < 8; ++lane) {
            const bool buy = sr::decide_close_buy(rows[lane]).yes;
            ASSERT_EQ(((buys >> lane) & 1U) != 0, buy) << "close_buy, lane " << lane;
            ASSERT_EQ(((sells >> lane) & 1U) != 0, sr::decide_close_sell(rows[lane]).yes) << "close_sell, lane " << lane;
            ++answered[buy ? 1 : 0];
        }
    }
    EXPECT_GT(answered[0], 0);
    EXPECT_GT(answered[1], 0);
}
#endif

}  // namespace
