// The trading loop's account as a broker keeps it: protective levels as
// prices on the instrument's grid (a price equal to the level by the grid
// always reaches it), the sets that take every bar position by position
// (trailing stops, a margin, sizing) trading as the block passes do where
// their own rules do not bind, and a margin that binds: entries refused, the
// most losing position stopped out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "engine/trading_loop.h"

namespace {

namespace engine = orvanta::engine;
using engine::Column;
using engine::EntryColumns;
using engine::ExitColumns;
using engine::Reason;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Bars and a strategy that opens a buy wherever the signal is -100 and the
// side has room; its exit rule never closes (the protective exits do).
struct History {
    std::vector<std::uint32_t> server_time;
    std::vector<double> price, spread, high, low, open, signal;

    [[nodiscard]] engine::Bars bars() const {
        const bool ranged = !high.empty();
        return {price.data(),
                spread.data(),
                ranged ? high.data() : nullptr,
                ranged ? low.data() : nullptr,
                engine::Clock{server_time.data(), nullptr},
                static_cast<std::ptrdiff_t>(price.size()),
                open.empty() ? nullptr : open.data()};
    }

    [[nodiscard]] engine::SetParameters set(double point) const {
        engine::SetParameters set;
        EntryColumns& entry = set.entry;
        entry.column<EntryColumns::index_of("price")>() = Column<double>::of(price.data());
        entry.column<EntryColumns::index_of("signal")>() = Column<double>::of(signal.data());
        entry.set_constant("point", point);
        entry.set_constant("reference_price", 1e6);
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
        exit.set_constant("distance_points", std::int32_t{2'000'000'000});
        exit.set_from_loop(ExitColumns::index_of("reference_price"), true);
        set.point = point;
        set.max_positions = 1;
        return set;
    }
};

constexpr double pip = 0.0001;

// A price of a 0.0001 grid as a file gives it: the double nearest the
// decimal (an integer over 10^4 is correctly rounded).
double on_grid(std::int64_t ticks) { return static_cast<double>(ticks) / 10'000.0; }

enum class Touch { bid_at_stop, low_at_stop, bid_at_take_profit, high_at_take_profit };

// Every open from 1.0000 to 1.2000 and every level from 1 to 50 points: a
// buy opened at the open (no spread), and the next bar touching the level
// exactly, by its bid or by its low (high). Each pair of bars is one trade.
TEST(Levels, APriceAtTheLevelByTheGridReachesIt) {
    constexpr std::int64_t first_open = 10'000, last_open = 12'000;
    for (const Touch touch : {Touch::bid_at_stop, Touch::low_at_stop, Touch::bid_at_take_profit,
                              Touch::high_at_take_profit}) {
        const bool take = touch == Touch::bid_at_take_profit || touch == Touch::high_at_take_profit;
        const bool by_range = touch == Touch::low_at_stop || touch == Touch::high_at_take_profit;
        std::int64_t misses = 0;
        for (std::int64_t level = 1; level <= 50; ++level) {
            History h;
            for (std::int64_t open = first_open; open <= last_open; ++open) {
                const std::int64_t at = take ? open + level : open - level;
                const auto bar = static_cast<std::uint32_t>(h.price.size());
                h.server_time.insert(h.server_time.end(), {bar * 60U, bar * 60U + 60U});
                h.signal.insert(h.signal.end(), {-100.0, 0.0});
                // Touched by the range, the bid closes on the other side of the open.
                const double close = by_range ? on_grid(take ? open - 1 : open + 1) : on_grid(at);
                h.price.insert(h.price.end(), {on_grid(open), close});
                if (by_range) {
                    h.high.insert(h.high.end(), {nan, take ? on_grid(at) : close});
                    h.low.insert(h.low.end(), {nan, take ? close : on_grid(at)});
                }
            }
            h.spread.assign(h.price.size(), 0.0);
            engine::SetParameters set = h.set(pip);
            (take ? set.protection.take_profit : set.protection.stop_loss) = static_cast<double>(level);
            const engine::RunOutcome outcome = engine::run(h.bars(), {set});
            const std::vector<engine::Trade>& trades = outcome.results[0].trades;
            ASSERT_EQ(trades.size(), static_cast<std::size_t>(last_open - first_open + 1));
            for (std::size_t t = 0; t < trades.size(); ++t) {
                const engine::Trade& trade = trades[t];
                const bool closed = trade.close_row == trade.open_row + 1 &&
                                    trade.reason == (take ? Reason::take_profit : Reason::stop_loss);
                if (!closed) {
                    ++misses;
                    continue;
                }
                // Filled at the level, which is the touching price on the grid.
                const std::int64_t at = take ? first_open + static_cast<std::int64_t>(t) + level
                                             : first_open + static_cast<std::int64_t>(t) - level;
                EXPECT_EQ(std::round(trade.close_price / pip), static_cast<double>(at));
                EXPECT_NEAR(trade.close_price, on_grid(at), 1e-15);
            }
        }
        EXPECT_EQ(misses, 0) << "touch " << static_cast<int>(touch);
    }
}

// A price's count of points is the nearest whole number, halves away from
// zero: std::round's, for every double the written-out form may meet.
TEST(Levels, TicksAreStdRoundOfTheQuotient) {
    struct Case {
        double quotient, ticks;  // why
    };
    const Case cases[] = {
        {2.5, 3},                                  // a half goes away from zero
        {-2.5, -3},                                //
        {0.49999999999999994, 0},                  // the double below a half
        {10997.999999999998, 10998},               // a price a rounding below the grid
        {4503599627370495.5, 4503599627370496},    // the last quotient with a fraction
        {9007199254740993.0, 9007199254740992.0},  // from 2^52 on: already whole
        {1e300, 1e300},
        {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()},
    };
    for (const Case& c : cases) EXPECT_EQ(engine::ticks_of(c.quotient, 1.0), c.ticks) << c.quotient;
    EXPECT_TRUE(std::signbit(engine::ticks_of(-0.25, 1.0)));
    EXPECT_TRUE(std::isnan(engine::ticks_of(nan, 1.0)));
    std::mt19937_64 random(3);
    for (int k = 0; k < 1'000'000; ++k) {
        const double quotient = std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 60)) *
                                (k % 2 == 0 ? 1.0 : -1.0);
        ASSERT_EQ(engine::ticks_of(quotient, 1.0), std::round(quotient)) << quotient;
    }
}

// A level is reached by every price whose count of points rounds to it,
// down to the last double: a low just on the level's side of the half-way
// price between two grid prices reaches the stop, the next double up does
// not. (The block passes find these bars by comparing prices with the
// level's price once found; the fill asks the rounding itself.)
TEST(Levels, ThePricesThatRoundToTheLevelReachItToTheLastDouble) {
    for (const double point : {0.0001, 0.00001, 0.01, 0.5}) {
        for (const double stop_points : {1.0, 7.0, 50.0}) {
            History h;
            const double open = 11'000 * point;  // on the grid, no spread
            const double level = std::round(open / point - stop_points);
            // The last double whose quotient rounds to the level, and the one after it.
            double last = (level + 0.5) * point;
            while (std::round(last / point) > level) last = std::nextafter(last, 0.0);
            while (std::round(std::nextafter(last, 1e300) / point) <= level) last = std::nextafter(last, 1e300);
            for (const double low : {last, std::nextafter(last, 1e300)}) {
                const auto bar = static_cast<std::uint32_t>(h.price.size());
                h.server_time.insert(h.server_time.end(), {bar * 60U, bar * 60U + 60U, bar * 60U + 120U});
                h.signal.insert(h.signal.end(), {-100.0, 0.0, 0.0});
                h.price.insert(h.price.end(), {open, open, open - 100 * point});  // the third bar stops it anyway
                h.high.insert(h.high.end(), {nan, open, nan});
                h.low.insert(h.low.end(), {nan, low, nan});
            }
            h.spread.assign(h.price.size(), 0.0);
            engine::SetParameters set = h.set(point);
            set.protection.stop_loss = stop_points;
            const engine::RunOutcome outcome = engine::run(h.bars(), {set});
            const std::vector<engine::Trade>& trades = outcome.results[0].trades;
            ASSERT_EQ(trades.size(), 2U);
            EXPECT_EQ(trades[0].close_row, 1) << point << " " << stop_points;  // the last double that rounds to it
            EXPECT_EQ(trades[1].close_row, 5) << point << " " << stop_points;  // one double above: not reached
        }
    }
}

// A random walk with NaN bars, highs and lows and a signal that opens often,
// over bars that cross many blocks.
History random_history(std::uint32_t seed, std::size_t rows) {
    std::mt19937 random(seed);
    std::normal_distribution<double> step(0.0, 3.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    History h;
    double ticks = 11'000;
    for (std::size_t row = 0; row < rows; ++row) {
        const double open = std::round(ticks);
        ticks += step(random);
        const double close = std::round(ticks);
        const double high = std::max(open, close) + std::round(unit(random) * 4);
        const double low = std::min(open, close) - std::round(unit(random) * 4);
        const bool missing = unit(random) < 0.02;
        h.server_time.push_back(static_cast<std::uint32_t>(1'704'067'200U + row * 3'600U));
        h.price.push_back(missing ? nan : close * pip);
        h.open.push_back(open * pip);
        h.high.push_back(high * pip);
        h.low.push_back(low * pip);
        h.spread.push_back(std::round(unit(random) * 3));
        h.signal.push_back(unit(random) < 0.3 ? -100.0 : 0.0);
    }
    return h;
}

// The sets that take every bar one by one (here with a margin, or a
// trailing stop, that never binds) make the trades that the block passes
// make, and the same equity in points to the last bit; in money the sums
// are made in another order.
TEST(PositionByPosition, TradesAsTheBlockPassesWhereItsOwnRulesDoNotBind) {
    const History h = random_history(7, 5'000);
    engine::SetParameters base = h.set(pip);
    base.max_positions = 3;
    base.protection.stop_loss = 20;
    base.protection.take_profit = 30;
    base.protection.max_hold = 3 * 86'400;
    base.protection.slippage = 0.5;
    base.account.given = true;
    base.account.point_value = 10;
    base.account.lot = 0.1;
    base.account.commission = 3.5;
    base.account.swap_buy = -0.7;
    base.account.deposit = 1e12;
    engine::SetParameters margin = base;
    margin.account.margin_per_lot = 1e-6;
    engine::SetParameters trailing = base;
    trailing.protection.trailing_stop = 1e9;
    std::vector<std::vector<double>> equity(3, std::vector<double>(h.price.size()));
    std::vector<std::vector<double>> money(3, std::vector<double>(h.price.size()));
    std::vector<engine::SetParameters> sets{base, margin, trailing};
    for (std::size_t s = 0; s < sets.size(); ++s) sets[s].equity = equity[s].data(), sets[s].equity_money = money[s].data();
    const engine::RunOutcome outcome = engine::run(h.bars(), sets);
    const std::vector<engine::Trade>& expected = outcome.results[0].trades;
    ASSERT_GT(expected.size(), 200U);
    for (std::size_t s = 1; s < sets.size(); ++s) {
        SCOPED_TRACE(testing::Message() << "set " << s);
        const std::vector<engine::Trade>& got = outcome.results[s].trades;
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t t = 0; t < got.size(); ++t) {
            SCOPED_TRACE(testing::Message() << "trade " << t);
            EXPECT_EQ(got[t].open_row, expected[t].open_row);
            EXPECT_EQ(got[t].close_row, expected[t].close_row);
            EXPECT_EQ(got[t].open_price, expected[t].open_price);
            EXPECT_TRUE(got[t].close_price == expected[t].close_price ||
                        (std::isnan(got[t].close_price) && std::isnan(expected[t].close_price)));
            EXPECT_EQ(got[t].points, expected[t].points);
            EXPECT_EQ(got[t].swap_points, expected[t].swap_points);
            EXPECT_EQ(got[t].reason, expected[t].reason);
        }
        EXPECT_EQ(equity[s], equity[0]);
        for (std::size_t row = 0; row < h.price.size(); ++row) ASSERT_NEAR(money[s][row], money[0][row], 1e-6) << row;
        EXPECT_EQ(outcome.results[s].summary.stop_outs, 0);
    }
    // Every kind of exit took part.
    std::array<int, 7> reasons{};
    for (const engine::Trade& trade : expected) ++reasons[static_cast<std::size_t>(trade.reason)];
    for (const Reason reason : {Reason::stop_loss, Reason::take_profit, Reason::max_hold})
        EXPECT_GT(reasons[static_cast<std::size_t>(reason)], 5) << static_cast<int>(reason);
}

// A deposit of 2,000 and a margin of 900 a lot (a point of a lot is worth
// 10): bar 0 opens a buy at 1.2000; at bar 1 the equity is 2,100, the free
// margin 1,200: a second opens at 1.2010; at bar 2 the free margin is 2,300 -
// 1,800 = 500: refused. At bar 3 (1.1940) the equity is 2,000 - 600 - 700 =
// 700, 38.9 % of the margin: the most losing buy, the one opened higher,
// closes (equity 700 over 900, 77.8 %, and the other stays); at bar 4
// (1.1850) the equity is 2,000 - 700 - 1,500 = -200: the first closes too.
TEST(Margin, RefusesWhatTheFreeMarginCannotCoverAndStopsOutTheMostLosing) {
    History h;
    h.price = {1.2000, 1.2010, 1.2020, 1.1940, 1.1850, 1.1800};
    h.signal = {-100, -100, -100, 0, 0, 0};
    for (std::size_t row = 0; row < h.price.size(); ++row) h.server_time.push_back(static_cast<std::uint32_t>(row * 60));
    h.spread.assign(h.price.size(), 0.0);
    engine::SetParameters set = h.set(pip);
    set.max_positions = 5;
    set.account.given = true;
    set.account.point_value = 10;
    set.account.lot = 1;
    set.account.deposit = 2'000;
    set.account.margin_per_lot = 900;
    const engine::RunOutcome outcome = engine::run(h.bars(), {set});
    const engine::SetResult& result = outcome.results[0];
    ASSERT_EQ(result.trades.size(), 2U);
    EXPECT_EQ(result.summary.refused_entries, 1);
    EXPECT_EQ(result.summary.stop_outs, 2);
    EXPECT_EQ(result.trades[1].reason, Reason::stop_out);
    EXPECT_EQ(result.trades[1].close_row, 3);
    EXPECT_EQ(result.trades[1].close_price, 1.1940);
    EXPECT_EQ(result.trades[0].reason, Reason::stop_out);
    EXPECT_EQ(result.trades[0].close_row, 4);
    EXPECT_EQ(result.summary.margin_calls, 1);  // from 127.8 % at bar 2, once while it stays below 100 %
    EXPECT_NEAR(result.summary.min_margin_level, -200.0 / 900.0 * 100.0, 1e-9);
    EXPECT_EQ(result.summary.max_margin_used, 1'800);
}

}  // namespace
