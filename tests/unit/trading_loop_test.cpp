// The engine's trading loop against a history followed by hand: within one
// run a stop, a take-profit filled at its level inside a bar, a holding-time
// exit (and a new entry on the same bar), an exit rule's close and a
// position open at the end; the same trades whatever the threads and however
// many sets share the run; and a stop request that ends a long run early.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "engine/trading_loop.h"

namespace {

namespace engine = orvanta::engine;
using engine::Column;
using engine::EntryColumns;
using engine::ExitColumns;
using engine::Reason;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The entry opens a buy wherever the signal is -100 and the side has room
// (the sell side's reference test never holds); the exit rule closes a buy
// more than 5 points above its open price.
struct History {
    std::vector<std::uint32_t> server_time;
    std::vector<double> price, spread, high, low, signal;

    [[nodiscard]] engine::Bars bars() const {
        return {price.data(), spread.data(), high.data(), low.data(), engine::Clock{server_time.data(), nullptr},
                static_cast<std::ptrdiff_t>(price.size())};
    }

    [[nodiscard]] engine::SetParameters set(double point = 1.0) const {
        engine::SetParameters set;
        EntryColumns& entry = set.entry;
        entry.column<EntryColumns::index_of("price")>() = Column<double>::of(price.data());
        entry.column<EntryColumns::index_of("signal")>() = Column<double>::of(signal.data());
        entry.set_constant("point", point);
        entry.set_constant("reference_price", 1000.0);
        for (const char* name : {"change1_end", "change1_start", "change2_end", "change2_start", "signal_limit"})
            entry.set_constant(name, 0.0);
        entry.set_constant("change1_points", -1e9);
        entry.set_constant("change2_points", -1e9);
        entry.set_constant("signal_level", 50.0);
        for (const char* name : {"distance_points", "use_anchor", "anchor_points"})
            entry.set_constant(name, std::int32_t{0});
        entry.set_from_loop(EntryColumns::index_of("allowed"), true);
        entry.set_from_loop(EntryColumns::index_of("anchor_price"), true);
        ExitColumns& exit = set.exit;
        exit.column<ExitColumns::index_of("price")>() = Column<double>::of(price.data());
        exit.set_constant("point", point);
        exit.set_constant("signal_limit", -1e9);
        exit.set_constant("signal_level", -1e9);
        exit.set_constant("signal", 0.0);
        exit.set_constant("distance_points", std::int32_t{5});
        exit.set_from_loop(ExitColumns::index_of("reference_price"), true);
        set.point = point;
        set.max_positions = 1;
        return set;
    }
};

// One-minute bars, the ask a point above the bid; a high and a low at bar 3
// alone (NaN elsewhere: those bars' range is their price).
History hand_history() {
    History h;
    h.server_time = {0, 60, 120, 180, 240, 300, 360, 420, 480, 540};
    h.price = {100, 94, 100, 103, 100, 102, 103, 104, 111, 100};
    h.spread.assign(h.price.size(), 1.0);
    h.high.assign(h.price.size(), nan);
    h.low.assign(h.price.size(), nan);
    h.high[3] = 112;
    h.low[3] = 102;
    h.signal = {-100, 0, -100, 0, -100, 0, 0, -100, 0, -100};
    return h;
}

struct Expected {
    std::int64_t open_row;
    double open_price;
    std::int64_t close_row;  // -1: open at the end
    double close_price;
    double points;
    Reason reason;
};

// stop_loss 5, take_profit 10, max_hold 180 seconds, one position at a time:
// bar 1 stops the first buy at the bid (94 - 101 = -7, no range to fill
// inside); bar 3's high reaches the take-profit's level 111 inside the bar,
// filled there; the third buy is held 180 seconds at bar 7, closed at the
// bid before its rule is asked, and bar 7 opens the next at 105 since its
// side has room again; bar 8's bid 111 is more than 5 points above 105: the
// rule closes it; bar 9 opens one that stays open, valued at the last bid.
const std::vector<Expected> hand_trades = {
    {0, 101, 1, 94, -7, Reason::stop_loss},  {2, 101, 3, 111, 10, Reason::take_profit},
    {4, 101, 7, 104, 3, Reason::max_hold},   {7, 105, 8, 111, 6, Reason::rule},
    {9, 101, -1, nan, -1, Reason::open},
};

engine::SetParameters protected_set(const History& h) {
    engine::SetParameters set = h.set();
    set.protection.stop_loss = 5;
    set.protection.take_profit = 10;
    set.protection.max_hold = 180;
    return set;
}

void expect_hand_trades(const engine::SetResult& result) {
    ASSERT_EQ(result.trades.size(), hand_trades.size());
    for (std::size_t t = 0; t < hand_trades.size(); ++t) {
        const engine::Trade& got = result.trades[t];
        const Expected& want = hand_trades[t];
        SCOPED_TRACE(testing::Message() << "trade " << t);
        EXPECT_TRUE(got.buy);
        EXPECT_EQ(got.open_row, want.open_row);
        EXPECT_EQ(got.open_price, want.open_price);
        EXPECT_EQ(got.close_row, want.close_row);
        if (want.close_row >= 0) {
            EXPECT_EQ(got.close_price, want.close_price);
        } else {
            EXPECT_TRUE(std::isnan(got.close_price));
        }
        EXPECT_EQ(got.points, want.points);
        EXPECT_EQ(got.reason, want.reason);
    }
    const engine::Summary& s = result.summary;
    EXPECT_EQ(s.opened, 5);
    EXPECT_EQ(s.closed, 4);
    EXPECT_EQ(s.profit, 12);  // the closed trades'
    EXPECT_EQ(s.open_at_end, 1);
    EXPECT_EQ(s.open_points, -1);
    EXPECT_EQ(s.final_equity, 11);
}

TEST(TradingLoop, FollowsAHistoryByHand) {
    const History h = hand_history();
    std::vector<double> equity(h.price.size());
    engine::SetParameters set = protected_set(h);
    set.equity = equity.data();
    const engine::RunOutcome outcome = engine::run(h.bars(), {set});
    ASSERT_FALSE(outcome.stopped);
    ASSERT_EQ(outcome.results.size(), 1U);
    expect_hand_trades(outcome.results[0]);
    // The closed trades' points and the open position at each bar's bid
    // less its open price.
    const std::vector<double> expected_equity = {-1, -7, -8, 3, 2, 4, 5, 5, 12, 11};
    EXPECT_EQ(equity, expected_equity);
    // The equity at the end of the one server day: the last bar's.
    EXPECT_EQ(outcome.results[0].daily, std::vector<double>{11});
}

// The same set alone, among other sets in groups, on one thread or many:
// the same trades, since each set's loop is its own.
TEST(TradingLoop, ASetTradesTheSameAmongOthersOnAnyThreads) {
    const History h = hand_history();
    for (const int threads : {1, 4}) {
        std::vector<engine::SetParameters> sets;
        for (int k = 0; k < 19; ++k) {
            engine::SetParameters set = k % 2 == 0 ? protected_set(h) : h.set();
            set.max_positions = 1 + k % 3;
            sets.push_back(set);
        }
        engine::RunOptions options;
        options.threads = threads;
        const engine::RunOutcome outcome = engine::run(h.bars(), sets, options);
        ASSERT_FALSE(outcome.stopped);
        ASSERT_EQ(outcome.results.size(), sets.size());
        for (std::size_t k = 0; k < sets.size(); k += 6) {
            SCOPED_TRACE(testing::Message() << "set " << k << " on " << threads << " threads");
            expect_hand_trades(outcome.results[k]);
        }
    }
}

// A long run whose stop hook says stop at its first question: the run ends
// early, saying so, and no thread is left running; a hook that never says
// stop is asked and the run finishes.
TEST(TradingLoop, AStopRequestEndsALongRunEarly) {
    History h;
    constexpr std::size_t rows = 3'000'000;
    h.server_time.resize(rows);
    h.price.resize(rows);
    h.signal.resize(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        h.server_time[row] = static_cast<std::uint32_t>(row * 60);
        h.price[row] = 100.0 + static_cast<double>(row % 13);
        h.signal[row] = row % 3 == 0 ? -100.0 : 0.0;
    }
    h.spread.assign(rows, 1.0);
    engine::Bars bars = h.bars();
    bars.high = bars.low = nullptr;
    struct Asked {
        std::atomic<int> times{0};
        bool answer = false;
    };
    const auto ask = [](void* context) {
        auto& asked = *static_cast<Asked*>(context);
        asked.times.fetch_add(1);
        return asked.answer;
    };
    for (const bool stop : {true, false}) {
        Asked asked;
        asked.answer = stop;
        engine::RunOptions options;
        options.threads = 2;
        options.stop = engine::StopHook{ask, &asked};
        const std::vector<engine::SetParameters> sets(4, h.set());
        const engine::RunOutcome outcome = engine::run(bars, sets, options);
        SCOPED_TRACE(stop ? "stopping" : "never stopping");
        EXPECT_EQ(outcome.stopped, stop);
        EXPECT_GE(asked.times.load(), 1) << "the run takes longer than the hook's interval";
        if (stop) {
            EXPECT_EQ(asked.times.load(), 1);
        } else {
            EXPECT_GT(outcome.results[0].summary.opened, 0);
            EXPECT_EQ(outcome.results[0].summary.opened, outcome.results[3].summary.opened);
        }
    }
}

}  // namespace
