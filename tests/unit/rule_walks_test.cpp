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
namespace core = orvanta::core;

// Every double argument of a table, as the bits lanes_over reads columns of.
template <const auto& Table>
constexpr std::uint64_t reals_of = [] {
    std::uint64_t bits = 0;
    std::size_t index = 0;
    core::for_each_argument<Table>([&](const auto& argument) {
        if (argument.kind == core::ArgumentKind::float64) bits |= std::uint64_t{1} << index;
        ++index;
    });
    return bits;
}();

// Eight rows' answers of a rule's text walked over lanes, bit k for row k;
// every double a column of eight, every count `fixed`'s.
template <const auto& Table, template <typename> class Of, auto Walk, typename Test>
[[ORVANTA_LANES_PASS]] std::uint8_t lane_answers(const core::arguments_of<Table>& fixed, const void* const* columns) {
    return Walk(lanes::lanes_over<Table, Of, reals_of<Table>>(fixed, columns, 0), lanes::AllHeld<Test>{}).bits;
}

// Eight drawn rows whose counts and switches are the first row's (one value
// for the lanes, as in a pass), and their doubles as columns.
template <const auto& Table>
struct Group {
    static constexpr std::size_t arity = core::arity<Table>;
    std::array<core::arguments_of<Table>, 8> rows{};
    std::array<std::array<double, 8>, arity> reals{};
    std::array<const void*, arity> columns{};

    template <typename DrawRow>
    explicit Group(DrawRow draw_row) {
        for (std::size_t lane = 0; lane < 8; ++lane) {
            rows[lane] = draw_row();
            std::size_t column = 0;
            core::for_each_argument<Table>([&](const auto& argument) {
                if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(argument)>::value_type, double>)
                    reals[column][lane] = argument.of(rows[lane]);
                else
                    argument.of(rows[lane]) = argument.of(rows[0]);
                ++column;
            });
        }
        for (std::size_t column = 0; column < arity; ++column) columns[column] = reals[column].data();
    }
};

template <typename Decide>
void expect_lanes_decide(std::uint8_t bits, const auto& rows, Decide decide, const char* rule, int& held) {
    for (std::size_t lane = 0; lane < 8; ++lane) {
        const bool yes = decide(rows[lane]).yes;
        ASSERT_EQ(((static_cast<unsigned>(bits) >> lane) & 1U) != 0, yes) << rule << ", lane " << lane;
        held += yes ? 1 : 0;
    }
}

TEST(RuleWalks, RulesOverLanesAnswerAsEachRowDecides) {
    if (!lanes::available()) GTEST_SKIP() << "this processor has no AVX-512 (x86-64-v4): the passes do not use lanes";
    using EntryAll = lanes::AllHeld<sr::EntryTest>;
    using ExitAll = lanes::AllHeld<sr::ExitTest>;
    Draw draw;
    std::array<int, 4> held{};
    constexpr int groups = 25'000;
    for (int group = 0; group < groups; ++group) {
        const Group<sr::entry_argument_table> entry([&] {
            return sr::EntryArguments{draw.real(), draw.real(), draw.count(), draw.real(), draw.real(), draw.real(),
                                      draw.real(), draw.real(), draw.real(), draw.real(), draw.count(), draw.real(),
                                      draw.real(), draw.real(), draw.count(), draw.count(), draw.real()};
        });
        const Group<sr::exit_argument_table> exit([&] {
            return sr::ExitArguments{draw.real(), draw.real(), draw.real(), draw.real(),
                                     draw.real(), draw.count(), draw.real()};
        });
        expect_lanes_decide(
            lane_answers<sr::entry_argument_table, sr::EntryArgumentsOf,
                         sr::open_buy_steps<EntryAll, lanes::Reals>, sr::EntryTest>(entry.rows[0], entry.columns.data()),
            entry.rows, sr::decide_open_buy, "open_buy", held[0]);
        expect_lanes_decide(
            lane_answers<sr::entry_argument_table, sr::EntryArgumentsOf,
                         sr::open_sell_steps<EntryAll, lanes::Reals>, sr::EntryTest>(entry.rows[0], entry.columns.data()),
            entry.rows, sr::decide_open_sell, "open_sell", held[1]);
        expect_lanes_decide(lane_answers<sr::exit_argument_table, sr::ExitArgumentsOf,
                                         sr::close_buy_steps<ExitAll, lanes::Reals>, sr::ExitTest>(exit.rows[0],
                                                                                                  exit.columns.data()),
                            exit.rows, sr::decide_close_buy, "close_buy", held[2]);
        expect_lanes_decide(lane_answers<sr::exit_argument_table, sr::ExitArgumentsOf,
                                         sr::close_sell_steps<ExitAll, lanes::Reals>, sr::ExitTest>(exit.rows[0],
                                                                                                   exit.columns.data()),
                            exit.rows, sr::decide_close_sell, "close_sell", held[3]);
        if (testing::Test::HasFatalFailure()) return;
    }
    // Each rule answers yes for some rows and no for others.
    for (const int yes : held) {
        EXPECT_GT(yes, 0);
        EXPECT_LT(yes, groups * 8);
    }
}
#endif

}  // namespace
