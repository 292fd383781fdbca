// The trading program's loop around the rules, over a whole history of
// bars: the backtest of the Python package and of the command, and their
// sweeps of many parameter sets. Its contract, the order of everything
// within a bar, is docs/backtest.md's.
//
// For each bar in order: every open position, oldest first, meets its
// protective exits (stop, take-profit, holding time) and then its side's exit
// rule (the position's open price as the reference unless bound); then, when
// the filters let the bar trade, buy and then sell ask their entry rule
// (`allowed` from the side's count of open positions, `anchor_price` the open
// price of the side's latest open position, 0.0 when it has none). A buy
// opens at the ask and closes at the bid, a sell the other way round.
//
// The rules are the library's own (the headers the DLL is built from), and
// every answer that opens or closes a position is a whole call of the rule.
// What makes the loop fast is that most of each rule does not depend on the
// positions: the tests of an entry rule before its anchor test, and, for a
// given open price, the whole exit rule. Those are made for 64 bars at a time
// by the rule's walk over every test (rule_steps.h), which the compiler turns
// into vector instructions; only the bars where an entry could open or a
// position could close are taken one by one. The filters are asked only at
// bars where an entry could open, and with fixed arguments once per day
// (can_trade reads the date alone) or per part of an hour (can_open reads the
// day, the hour, and the minute only as "55 or later").
//
// Many parameter sets over the same bars run side by side: each block of 64
// bars is taken through every set of a group while it is in the cache, and
// the groups are shared among the threads of the engine's one pool, whose
// calling thread asks the caller's stop hook between blocks (Python's Ctrl-C
// check, the command's signal flag). Nothing here knows Python or the
// command: the bars and the arguments are plain columns, the results plain
// values.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/argument_table.h"
#include "core/floating_point_environment.h"
#include "engine/columns.h"
#include "engine/pool.h"
#include "signal_rules/entry_rules.h"
#include "signal_rules/exit_rules.h"
#include "signal_rules/rule_steps.h"
#include "time_filters/trading_calendar.h"
#include "time_filters/trading_hours.h"

namespace orvanta::engine {

namespace sr = signal_rules;
namespace tf = time_filters;

// The tests of an entry rule that do not depend on the positions, as bits
// of the rule's walk over every test: those up to its distance from the
// reference (the anchor and `allowed` come from the positions).
inline constexpr std::uint32_t entry_free_tests = (1U << static_cast<unsigned>(sr::EntryTest::anchor_distance)) - 1U;
static_assert(entry_free_tests == 0x3FU);

using EntryColumns = RuleColumns<sr::entry_argument_table>;
using ExitColumns = RuleColumns<sr::exit_argument_table>;
using CalendarColumns = RuleColumns<tf::calendar_argument_table>;
using HoursColumns = RuleColumns<tf::hours_argument_table>;

// ---- The block passes ------------------------------------------------------------
// Each makes a rule's every test for a block of bars (rule_steps.h) and
// gives one bit per bar, bit r for bar first + r: the bars where every test
// that it makes held (ORVANTA_ENGINE_CLONES: see columns.h).

using Bits = std::uint64_t;
static_assert(block_rows == 64, "one bit per bar of a block");

[[nodiscard]] constexpr Bits from_bar(std::ptrdiff_t r) noexcept { return r >= 64 ? 0 : ~Bits{0} << r; }

// One bit per bar from one byte (0 or 1) per bar: eight bytes at a time, by
// a multiplication that moves byte i to bit 56 + i (no two products overlap
// there, and nothing carries into those bits).
[[nodiscard, gnu::always_inline]] inline Bits bits_of(const std::array<std::uint8_t, block_rows>& held) noexcept {
    Bits bits = 0;
    for (std::size_t group = 0; group < block_rows / 8; ++group) {
        std::uint64_t eight;
        std::memcpy(&eight, held.data() + group * 8, sizeof eight);
        bits |= ((eight * 0x0102040810204080ULL) >> 56U) << (group * 8);
    }
    return bits;
}
[[nodiscard]] constexpr Bits block_bits(std::ptrdiff_t count) noexcept { return ~from_bar(count); }

// The entry tests up to the distance from the reference: those that do not
// depend on the positions.
template <bool Buy>
ORVANTA_ENGINE_CLONES inline Bits entry_candidates(
    EntryColumns::Block c, std::ptrdiff_t count) noexcept {
    std::array<std::uint8_t, block_rows> held{};
    for (std::ptrdiff_t r = 0; r < count; ++r) {
        const sr::EntryArguments in = c.row(r);
        const std::uint32_t failed = Buy ? sr::open_buy_steps(in, sr::EveryTest<sr::EntryTest>{})
                                         : sr::open_sell_steps(in, sr::EveryTest<sr::EntryTest>{});
        held[static_cast<std::size_t>(r)] = (failed & entry_free_tests) == 0 ? 1 : 0;
    }
    return bits_of(held);
}

// The whole exit rule for one position: the bars where it answers 1. The
// reference is the position's open price (`reference`), or the bound column.
template <bool Buy, bool ReferenceOfPosition>
ORVANTA_ENGINE_CLONES inline Bits exit_answers(
    ExitColumns::Block c, double reference, std::ptrdiff_t count) noexcept {
    std::array<std::uint8_t, block_rows> held{};
    for (std::ptrdiff_t r = 0; r < count; ++r) {
        sr::ExitArguments in = c.row(r);
        if constexpr (ReferenceOfPosition) in.reference_price = reference;
        const std::uint32_t failed = Buy ? sr::close_buy_steps(in, sr::EveryTest<sr::ExitTest>{})
                                         : sr::close_sell_steps(in, sr::EveryTest<sr::ExitTest>{});
        held[static_cast<std::size_t>(r)] = failed == 0 ? 1 : 0;
    }
    return bits_of(held);
}

// The equity of bars [begin, end) of a block while the positions stay as
// they are: the closed trades' points, plus the open positions' value at
// the bar, (buys x bid - the buys' open prices) + (the sells' open prices -
// sells x ask), in points: each side's open prices summed once, in the
// order they opened, so that a bar costs the same however many positions
// are open.
struct Sums {
    double buys = 0, buy_prices = 0;    // the count of open buys, and their open prices' sum
    double sells = 0, sell_prices = 0;  // the same for the sells
};

ORVANTA_ENGINE_CLONES inline void mark(
    Sums sums, double realised, const double* __restrict bid, const double* __restrict ask, double point,
    std::ptrdiff_t begin, std::ptrdiff_t end, double* __restrict equity) noexcept {
    for (std::ptrdiff_t r = begin; r < end; ++r)
        equity[r] = realised + ((sums.buys * bid[r] - sums.buy_prices) + (sums.sell_prices - sums.sells * ask[r])) / point;
}

// ---- One parameter set ------------------------------------------------------------

inline constexpr int buy_side = 1;
inline constexpr int sell_side = 2;

// What closed a trade (0 while it is open).
enum class Reason : std::int8_t { open = 0, rule = 1, stop_loss = 2, take_profit = 3, max_hold = 4 };

struct Trade {
    std::int64_t open_row;
    std::int64_t close_row;  // -1 while open
    double open_price;
    double close_price;  // NaN while open
    double points;       // while open: valued at the last bar with a price
    double swap_points;  // the nights' swap so far
    bool buy;
    Reason reason;
};

struct Position {
    double open_price;
    std::size_t trade;  // its row among the trades
    bool buy;
    std::uint32_t open_time;
    std::int64_t open_nights;  // nights(open day): the swap's count at the open
};

// The equity's highs and falls, in one unit (points or money): the
// largest fall below the highest value so far, and each drawdown, from the
// last bar at the high to the first bar back at or above it (or the last bar).
//
// Each drawdown's depth is also kept relative to the high it fell from, the
// equity counted from `base` (the deposit, in money): the high stays while a
// drawdown lasts, so its deepest fall over that high is its largest fall
// relative to the running high. Only the money's track has a base.
struct Track {
    double peak = 0;  // the equity starts at 0
    double max_drawdown = 0;
    double periods = 0;
    double depth_sum = 0;
    double longest = 0;     // seconds
    double duration_sum = 0;  // seconds
    std::uint32_t peak_time = 0;
    double depth = 0;  // of the drawdown under way
    bool falling = false;
    double base = 0;  // > 0: the relative depths are kept
    double max_relative = 0;  // the largest depth over base + its high
    double relative_sum = 0;

    void below(double lowest) noexcept {
        falling = true;
        depth = std::max(depth, peak - lowest);
        max_drawdown = std::max(max_drawdown, peak - lowest);
    }
    void recovered(std::uint32_t time) noexcept {
        if (!falling) return;
        const double seconds = static_cast<double>(time) - static_cast<double>(peak_time);
        periods += 1;
        depth_sum += depth;
        if (base > 0) {
            const double relative = depth / (base + peak);
            max_relative = std::max(max_relative, relative);
            relative_sum += relative;
        }
        duration_sum += seconds;
        longest = std::max(longest, seconds);
        falling = false;
        depth = 0;
    }
    void bar(double value, std::uint32_t time) noexcept {
        if (value >= peak) {
            recovered(time);
            peak = value;
            peak_time = time;
        } else {
            below(value);
        }
    }
    // Bars that all hold `value`, from `first` to `last`.
    void constant(double value, std::uint32_t first, std::uint32_t last) noexcept {
        if (value >= peak) {
            recovered(first);
            peak = value;
            peak_time = last;
        } else {
            below(value);
        }
    }
    void finish(std::uint32_t last) noexcept { recovered(last); }
};

// What a sweep reads of a set, in this order.
struct Summary {
    double opened = 0;
    double closed = 0;
    double profit = 0;  // of the closed trades
    double max_drawdown = 0;
    double exposed_bars = 0;
    double open_at_end = 0;
    double final_equity = 0;
    double open_points = 0;  // the open positions at the last bar with a price
    double peak_equity = 0;
    double drawdowns = 0;
    double drawdown_depth_sum = 0;
    double longest_drawdown = 0;
    double drawdown_duration_sum = 0;
    double final_money = 0;
    double peak_money = 0;
    double max_drawdown_money = 0;
    double drawdowns_money = 0;
    double drawdown_depth_sum_money = 0;
    double longest_drawdown_money = 0;
    double drawdown_duration_sum_money = 0;
    double max_drawdown_relative_money = 0;  // of the high it fell from, the deposit included
    double drawdown_relative_sum_money = 0;
};
inline constexpr std::size_t summary_fields = sizeof(Summary) / sizeof(double);
static_assert(sizeof(Summary) == summary_fields * sizeof(double));
inline constexpr std::array<const char*, summary_fields> summary_names{
    "opened", "closed", "profit", "max_drawdown", "exposed_bars", "open_at_end", "final_equity", "open_points",
    "peak_equity", "drawdowns", "drawdown_depth_sum", "longest_drawdown", "drawdown_duration_sum", "final_money",
    "peak_money", "max_drawdown_money", "drawdowns_money", "drawdown_depth_sum_money", "longest_drawdown_money",
    "drawdown_duration_sum_money", "max_drawdown_relative_money", "drawdown_relative_sum_money"};

// The bars' clock: int64 seconds already checked to lie from 0 to
// 4294967295, or uint32.
struct Clock {
    const std::uint32_t* u32 = nullptr;
    const std::int64_t* i64 = nullptr;
    [[nodiscard]] std::uint32_t at(std::ptrdiff_t row) const noexcept {
        return u32 != nullptr ? u32[row] : static_cast<std::uint32_t>(i64[row]);
    }
};

struct Bars {
    const double* price;
    const double* spread_points;  // null: no spread
    const double* high;           // null: the bars carry no high and low
    const double* low;
    Clock clock;
    std::ptrdiff_t rows;
};

// Swap's count of charges from day 0 to `day`: one for each midnight, three
// for the midnight that ends the triple day (weekday 0 Sunday; day 0,
// 1970-01-01, was a Thursday). The charges between two days are the
// difference of their counts.
[[nodiscard]] constexpr std::int64_t nights(std::int64_t day, int triple) noexcept {
    if (triple < 0 || triple > 6) return day;
    const std::int64_t first = (triple - 4 + 7) % 7;  // the first day 0.. that is the triple day
    const std::int64_t triples = day > first ? (day - first - 1) / 7 + 1 : 0;
    return day + 2 * triples;
}

struct Account {
    bool given = false;
    double money_per_point = 0;  // the value of a point for one lot, times the lot
    double commission = 0;       // money for each side of a trade (per lot, times the lot)
    double swap_buy = 0;         // points a night
    double swap_sell = 0;
    int triple_day = 3;
    double deposit = 0;  // the money the equity starts from: the drawdowns relative to their highs count it
};

struct Protection {
    double stop_loss = std::numeric_limits<double>::quiet_NaN();    // points; NaN: none
    double take_profit = std::numeric_limits<double>::quiet_NaN();  // points; NaN: none
    std::int64_t max_hold = -1;                                     // seconds; below 0: none
    [[nodiscard]] bool any() const noexcept {
        return !std::isnan(stop_loss) || !std::isnan(take_profit) || max_hold >= 0;
    }
};

// One parameter set: the rules' arguments over the bars (entry's `allowed`
// and `anchor_price`, exit's `reference_price` marked `from_loop` where the
// loop supplies them), the filters asked (a filter not used is not asked),
// and the loop's own settings.
struct SetParameters {
    EntryColumns entry;
    ExitColumns exit;
    CalendarColumns calendar;
    HoursColumns hours;
    bool use_calendar = false;
    bool use_hours = false;
    double point = 1;  // positive and finite
    std::int64_t max_positions = 1;  // per side, at least 1
    int sides = buy_side | sell_side;
    Protection protection;
    Account account;  // `given` false: points only
    // Where the equity at every bar goes, when the caller keeps it (rows
    // long; money only with an account): null for none.
    double* equity = nullptr;
    double* equity_money = nullptr;
};

// What one set's run gives: every trade in the order they opened (the open
// ones valued at the last bar with a price), the equity at the last bar of
// each server day (in money too, with an account), and the figures the
// summary is made from.
struct SetResult {
    std::vector<Trade> trades;
    std::vector<double> daily, daily_money;
    Summary summary;
};

class SetRun {
  public:
    explicit SetRun(SetParameters&& parameters)
        : entry(parameters.entry), exit(parameters.exit), calendar(parameters.calendar), hours(parameters.hours),
          point(parameters.point), max_positions(parameters.max_positions), protection(parameters.protection),
          account(parameters.account), equity(parameters.equity), equity_money(parameters.equity_money),
          sides(parameters.sides), use_calendar(parameters.use_calendar), use_hours(parameters.use_hours),
          allowed_from_positions(parameters.entry.from_loop("allowed")),
          anchor_from_positions(parameters.entry.from_loop("anchor_price")),
          reference_from_positions(parameters.exit.from_loop("reference_price")),
          keep_details(parameters.equity != nullptr) {
        // With `allowed` from the positions the block passes, which leave
        // out the tests that read it, see a side with room.
        if (allowed_from_positions) entry.set_constant<std::int32_t>("allowed", 1);
        entry.prepare(entry_repeated_);
        exit.prepare(exit_repeated_);
        if (use_calendar) calendar.prepare(calendar_repeated_);
        if (use_hours) hours.prepare(hours_repeated_);
    }
    SetRun(const SetRun&) = delete;
    SetRun& operator=(const SetRun&) = delete;

    // What the run found, once it has finished.
    [[nodiscard]] SetResult take_result() noexcept {
        return {std::move(trades), std::move(daily), std::move(daily_money), summary};
    }

    EntryColumns entry;
    ExitColumns exit;
    CalendarColumns calendar;
    HoursColumns hours;
    const double point;
    const std::int64_t max_positions;
    const Protection protection;
    const Account account;

    std::vector<Trade> trades;
    double* const equity;        // one value per bar, when the details are kept
    double* const equity_money;  // the same in money, with an account
    std::vector<double> daily, daily_money;  // at the last bar of each server day
    Summary summary;
    const int sides;
    const bool use_calendar;
    const bool use_hours;
    const bool allowed_from_positions;
    const bool anchor_from_positions;
    const bool reference_from_positions;
    const bool keep_details;

    void start(const Bars& bars) {
        calendar_fixed_ = calendar.fixed_but("server_time");
        hours_fixed_ = hours.fixed_but("server_time");
        if (bars.rows > 0) {
            points_.peak_time = money_.peak_time = bars.clock.at(0);
        }
        money_.base = account.deposit;
    }

    // Bars [first, first + count): the bars where something can happen are
    // found by the block passes, and only those are taken one by one.
    // Everything a block calls is compiled into it (a header's functions
    // are not inlined as eagerly as a file's own): the bars taken one by
    // one then cost no calls.
    [[gnu::flatten]] void run_block(const Bars& bars, std::ptrdiff_t first, std::ptrdiff_t count) {
        first_ = first;
        count_ = count;
        bars_ = &bars;
        entry_block_ = entry.block(first, count, entry_repeated_);
        exit_block_ = exit.block(first, count, exit_repeated_);
        filter_blocks_known_ = false;
        buy_known_ = sell_known_ = false;
        buy_candidates_ = sell_candidates_ = 0;
        day_ends_ = 0;
        for (std::ptrdiff_t r = 0; r < count; ++r) {
            const std::ptrdiff_t row = first + r;
            if (row + 1 == bars.rows || bars.clock.at(row + 1) / 86400U != bars.clock.at(row) / 86400U)
                day_ends_ |= Bits{1} << r;
        }
        find_candidates();
        if (buy_candidates_ == 0 && sell_candidates_ == 0 && open_.empty()) {
            // Nothing is open and nothing opens: the equity stays.
            mark_constant(0, count);
            return;
        }
        prices_of_block(bars, first, count);
        buys_.closes = side_closes(buys_, true, 0, count);
        sells_.closes = side_closes(sells_, false, 0, count);
        std::ptrdiff_t bar = 0;
        while (bar < count) {
            const std::ptrdiff_t next = next_event(bar, count);
            mark_bars(bar, next);
            if (next == count) break;
            take_bar(next, count);
            mark_bars(next, next + 1);
            bar = next + 1;
        }
    }

    void finish(const Bars& bars) {
        summary.open_at_end = static_cast<double>(open_.size());
        summary.final_equity = equity_now_;
        const std::int64_t last_day = bars.rows > 0 ? bars.clock.at(bars.rows - 1) / 86400U : 0;
        for (const Position& position : open_) {
            const double change = position.buy ? last_bid_ - position.open_price : position.open_price - last_ask_;
            Trade& trade = trades[position.trade];
            trade.points = change / point;
            trade.swap_points = swap_of(position, last_day);
        }
        const Sums sums = sums_of();
        summary.open_points = open_.empty() ? 0.0
                                            : ((sums.buys * last_bid_ - sums.buy_prices) +
                                               (sums.sell_prices - sums.sells * last_ask_)) /
                                                  point;
        const std::uint32_t last = bars.rows > 0 ? bars.clock.at(bars.rows - 1) : 0;
        points_.finish(last);
        money_.finish(last);
        summary.max_drawdown = points_.max_drawdown;
        summary.peak_equity = points_.peak;
        summary.drawdowns = points_.periods;
        summary.drawdown_depth_sum = points_.depth_sum;
        summary.longest_drawdown = points_.longest;
        summary.drawdown_duration_sum = points_.duration_sum;
        summary.final_money = money_now_;
        summary.peak_money = money_.peak;
        summary.max_drawdown_money = money_.max_drawdown;
        summary.drawdowns_money = money_.periods;
        summary.drawdown_depth_sum_money = money_.depth_sum;
        summary.longest_drawdown_money = money_.longest;
        summary.drawdown_duration_sum_money = money_.duration_sum;
        summary.max_drawdown_relative_money = money_.max_relative;
        summary.drawdown_relative_sum_money = money_.relative_sum;
    }

  private:
    [[nodiscard]] double swap_of(const Position& position, std::int64_t day) const noexcept {
        const double per_night = position.buy ? account.swap_buy : account.swap_sell;
        if (per_night == 0) return 0.0;
        return per_night * static_cast<double>(nights(day, account.triple_day) - position.open_nights);
    }

    // A side's entry tests are made for the block only while it has room
    // for a position (with `allowed` 0 its rule answers 0): a side that is
    // full all through the block costs nothing here.
    void find_candidates() noexcept {
        if ((sides & buy_side) != 0 && !buy_known_ && has_room(open_buys_)) {
            buy_candidates_ = entry_candidates<true>(entry_block_, count_);
            buy_known_ = true;
        }
        if ((sides & sell_side) != 0 && !sell_known_ && has_room(open_sells_)) {
            sell_candidates_ = entry_candidates<false>(entry_block_, count_);
            sell_known_ = true;
        }
    }
    [[nodiscard]] bool has_room(std::int64_t open_on_side) const noexcept {
        return !allowed_from_positions || open_on_side < max_positions;
    }

    // The bid and ask of the block's bars for the fills, and for valuing
    // the open positions: a bar without a price (NaN) at the last price before it.
    void prices_of_block(const Bars& bars, std::ptrdiff_t first, std::ptrdiff_t count) noexcept {
        const double* __restrict price = bars.price + first;
        if (bars.spread_points != nullptr) {
            const double* __restrict spread = bars.spread_points + first;
            for (std::ptrdiff_t r = 0; r < count; ++r) ask_[static_cast<std::size_t>(r)] = price[r] + spread[r] * point;
        } else {
            std::copy_n(price, count, ask_.begin());
        }
        std::copy_n(price, count, bid_.begin());
        // Locals, so that the carried prices stay in registers.
        double last_bid = last_bid_, last_ask = last_ask_;
        for (std::size_t k = 0; k < static_cast<std::size_t>(count); ++k) {
            const bool priced = !std::isnan(bid_[k]);
            last_bid = priced ? bid_[k] : last_bid;
            last_ask = priced ? ask_[k] : last_ask;
            marked_bid_[k] = last_bid;
            marked_ask_[k] = last_ask;
        }
        last_bid_ = last_bid;
        last_ask_ = last_ask;
    }

    // A protective exit's decision at one bar: whether it closes the
    // position, and at what price.
    struct Fill {
        bool closes = false;
        double price = 0;
    };

    // The bar's high and low as the position's closing side sees them: the
    // bid's for a buy, the ask's (the spread added) for a sell. Without
    // high and low (or where either is NaN), the bar's own closing-side price.
    void range_at(const Position& position, std::size_t k, double& high, double& low) const noexcept {
        const double close = position.buy ? bid_[k] : ask_[k];
        high = low = close;
        if (bars_->high == nullptr) return;
        const std::ptrdiff_t row = first_ + static_cast<std::ptrdiff_t>(k);
        const double spread = bars_->spread_points != nullptr ? bars_->spread_points[row] * point : 0.0;
        const double h = bars_->high[row] + (position.buy ? 0.0 : spread);
        const double l = bars_->low[row] + (position.buy ? 0.0 : spread);
        if (std::isnan(h) || std::isnan(l)) return;
        high = std::max(h, close);
        low = std::min(l, close);
    }

    // A protective level `limit` points from the open price, against the
    // position (the stop: its points so far at or below -stop_loss) or for
    // it (the take-profit: at or above take_profit), reached when the bar's
    // price furthest that way is at or past it. Inside a bar with a high and
    // low it fills at its own level, unless the whole bar lies past it (the
    // price jumped past it), which fills at the bar's price.
    [[nodiscard]] Fill level_at(const Position& position, std::size_t k, double limit, bool against) const noexcept {
        Fill fill;
        const double close = position.buy ? bid_[k] : ask_[k];
        if (std::isnan(limit) || std::isnan(close)) return fill;
        double high = 0, low = 0;
        range_at(position, k, high, low);
        // The level lies below the price for a buy's stop and a sell's take-profit.
        const bool below = position.buy == against;
        const double furthest = below ? low : high;
        const double nearest = below ? high : low;
        // Points toward the level (negating is exact, so `-points <= -limit`
        // and `points >= limit` decide alike).
        const auto toward = [&](double price) {
            const double points =
                position.buy ? (price - position.open_price) / point : (position.open_price - price) / point;
            return against ? -points : points;
        };
        if (!(toward(furthest) >= limit)) return fill;
        fill.closes = true;
        if (bars_->high == nullptr || toward(nearest) >= limit)
            fill.price = close;
        else
            fill.price = below ? position.open_price - limit * point : position.open_price + limit * point;
        return fill;
    }
    [[nodiscard]] Fill stop_at(const Position& position, std::size_t k) const noexcept {
        return level_at(position, k, protection.stop_loss, true);
    }
    [[nodiscard]] Fill take_profit_at(const Position& position, std::size_t k) const noexcept {
        return level_at(position, k, protection.take_profit, false);
    }
    [[nodiscard]] bool held_too_long(const Position& position, std::size_t k) const noexcept {
        if (protection.max_hold < 0 || std::isnan(bid_[k])) return false;
        const std::int64_t held = static_cast<std::int64_t>(bars_->clock.at(first_ + static_cast<std::ptrdiff_t>(k))) -
                                  static_cast<std::int64_t>(position.open_time);
        return held >= protection.max_hold;
    }

    // What the loop keeps of each side's open positions, so that a bar
    // costs the same however many are open: their count (open_buys_,
    // open_sells_), their open prices' sum in the order they opened, the
    // lowest and highest open price, the oldest's open time, the latest's
    // open price (the anchor), the sums the swap needs, and the block's bars
    // where one of them may close.
    struct Side {
        double prices = 0;
        double lowest = 0, highest = 0;
        std::uint32_t oldest_time = 0;
        std::int64_t oldest_nights = 0;
        double latest = 0;
        double swap_per_night = 0, swap_base = 0;
        Bits closes = 0;
    };

    // A side's bars of the block from `from` on where one of its positions
    // may close: each test of a close is monotonic in the open price (or
    // the open time), so the position that closes first is an extreme one
    // (a buy's exit rule and take-profit: the lowest open price; its stop:
    // the highest; a sell the other way round; the holding time: the
    // oldest), and the bars where the extreme ones close are the bars where
    // any closes.
    [[nodiscard]] Bits side_closes(const Side& side, bool buy, std::ptrdiff_t from, std::ptrdiff_t count) const noexcept {
        if ((buy ? open_buys_ : open_sells_) == 0) return 0;
        const ExitColumns::Block& columns = exit_block_;
        const double first_closing = buy ? side.lowest : side.highest;  // by its rule and take-profit
        const double first_stopped = buy ? side.highest : side.lowest;
        Bits bits = 0;
        if (reference_from_positions)
            bits = buy ? exit_answers<true, true>(columns, first_closing, count)
                       : exit_answers<false, true>(columns, first_closing, count);
        else
            bits = buy ? exit_answers<true, false>(columns, 0.0, count) : exit_answers<false, false>(columns, 0.0, count);
        if (protection.any()) {
            const Position taking{first_closing, 0, buy, side.oldest_time, side.oldest_nights};
            const Position stopped{first_stopped, 0, buy, side.oldest_time, side.oldest_nights};
            for (std::ptrdiff_t r = from; r < count; ++r) {
                const auto k = static_cast<std::size_t>(r);
                if (held_too_long(taking, k) || stop_at(stopped, k).closes || take_profit_at(taking, k).closes)
                    bits |= Bits{1} << r;
            }
        }
        return bits & from_bar(from);
    }

    // A side's figures from its open positions, after some closed.
    void recount(Side& side, bool buy) const noexcept {
        const Bits closes = side.closes;
        side = Side{};
        side.closes = closes;
        bool first = true;
        for (const Position& position : open_) {
            if (position.buy != buy) continue;
            side.prices += position.open_price;
            side.lowest = first ? position.open_price : std::min(side.lowest, position.open_price);
            side.highest = first ? position.open_price : std::max(side.highest, position.open_price);
            if (first) side.oldest_time = position.open_time, side.oldest_nights = position.open_nights;
            side.latest = position.open_price;
            const double per_night = buy ? account.swap_buy : account.swap_sell;
            side.swap_per_night += per_night;
            side.swap_base += per_night * static_cast<double>(position.open_nights);
            first = false;
        }
    }

    [[nodiscard]] Sums sums_of() const noexcept {
        return {static_cast<double>(open_buys_), buys_.prices, static_cast<double>(open_sells_), sells_.prices};
    }

    // The bars from `bar` on where a side may open: where its tests up to
    // the distance held and, when `allowed` comes from the positions, while
    // the side has room (with `allowed` 0 the rule answers 0).
    [[nodiscard]] Bits entry_bars(std::ptrdiff_t bar) const noexcept {
        Bits bits = 0;
        if (has_room(open_buys_)) bits |= buy_candidates_;
        if (has_room(open_sells_)) bits |= sell_candidates_;
        return bits & from_bar(bar);
    }

    [[nodiscard]] std::ptrdiff_t next_event(std::ptrdiff_t bar, std::ptrdiff_t count) const noexcept {
        Bits bits = entry_bars(bar) | ((buys_.closes | sells_.closes) & from_bar(bar));
        bits &= block_bits(count);
        return bits == 0 ? count : std::countr_zero(bits);
    }

    void take_bar(std::ptrdiff_t r, std::ptrdiff_t count) {
        const Bits here = Bits{1} << r;
        if (((buys_.closes | sells_.closes) & here) != 0 && close_positions(r)) {
            recount(buys_, true);
            recount(sells_, false);
            buys_.closes = side_closes(buys_, true, r + 1, count);
            sells_.closes = side_closes(sells_, false, r + 1, count);
            find_candidates();
        }
        if ((entry_bars(r) & here) != 0 && filters_let_trade(r)) {
            if ((buy_candidates_ & here) != 0) open_position<true>(r, count);
            if ((sell_candidates_ & here) != 0) open_position<false>(r, count);
        }
    }

    // Bars [begin, end) of the block, which hold one equity: nothing is open.
    void mark_constant(std::ptrdiff_t begin, std::ptrdiff_t end) {
        const double value = summary.profit;
        const double money = realised_money_;
        if (keep_details) {
            std::fill_n(equity + first_ + begin, end - begin, value);
            if (account.given) std::fill_n(equity_money + first_ + begin, end - begin, money);
        }
        const std::uint32_t t0 = bars_->clock.at(first_ + begin), t1 = bars_->clock.at(first_ + end - 1);
        points_.constant(value, t0, t1);
        if (account.given) money_.constant(money, t0, t1);
        equity_now_ = value;
        money_now_ = money;
        for (Bits ends = day_ends_ & from_bar(begin) & block_bits(end); ends != 0; ends &= ends - 1) {
            daily.push_back(value);
            if (account.given) daily_money.push_back(money);
        }
    }

    void mark_bars(std::ptrdiff_t begin, std::ptrdiff_t end) {
        if (begin >= end) return;
        if (open_.empty()) {
            mark_constant(begin, end);
            return;
        }
        double* out = keep_details ? equity + first_ : values_.data();
        mark(sums_of(), summary.profit, marked_bid_.data(), marked_ask_.data(), point, begin, end, out);
        summary.exposed_bars += static_cast<double>(end - begin);
        equity_now_ = out[end - 1];
        // The drawdown: with no new high in these bars it is the lowest one's.
        double high = out[begin], low = out[begin];
        for (std::ptrdiff_t r = begin + 1; r < end; ++r) high = std::max(high, out[r]), low = std::min(low, out[r]);
        if (high < points_.peak) {
            points_.below(low);
        } else {
            for (std::ptrdiff_t r = begin; r < end; ++r) points_.bar(out[r], bars_->clock.at(first_ + r));
        }
        if (account.given) mark_money(out, begin, end);
        for (Bits ends = day_ends_ & from_bar(begin) & block_bits(end); ends != 0; ends &= ends - 1) {
            const auto r = static_cast<std::size_t>(std::countr_zero(ends));
            daily.push_back(out[r]);
            if (account.given) daily_money.push_back(keep_details ? equity_money[first_ + static_cast<std::ptrdiff_t>(r)]
                                                                  : money_values_[r]);
        }
    }

    // The equity in money: the closed trades' money, and the open
    // positions' points and swap so far at the point's value, less the
    // commission of their opening, which is charged at once.
    void mark_money(const double* points, std::ptrdiff_t begin, std::ptrdiff_t end) {
        const double swap_per_night = buys_.swap_per_night + sells_.swap_per_night;
        const double swap_base = buys_.swap_base + sells_.swap_base;
        const double base = realised_money_ - account.commission * static_cast<double>(open_.size());
        double* out = keep_details ? equity_money + first_ : money_values_.data();
        for (std::ptrdiff_t r = begin; r < end; ++r) {
            const std::int64_t day = bars_->clock.at(first_ + r) / 86400U;
            const double swap = swap_per_night == 0 ? 0.0
                                                    : swap_per_night * static_cast<double>(nights(day, account.triple_day)) -
                                                          swap_base;
            out[r] = base + (points[r] - summary.profit + swap) * account.money_per_point;
            money_.bar(out[r], bars_->clock.at(first_ + r));
        }
        money_now_ = out[end - 1];
    }

    // Every open position, oldest first, that a protective exit or its exit
    // rule closes at this bar: the stop first, then the take-profit, then
    // the holding time, then the rule. Whether any closed.
    bool close_positions(std::ptrdiff_t r) {
        std::size_t kept = 0;
        const auto k = static_cast<std::size_t>(r);
        const std::int64_t day = bars_->clock.at(first_ + r) / 86400U;
        for (std::size_t i = 0; i < open_.size(); ++i) {
            const Position position = open_[i];
            if (((position.buy ? buys_.closes : sells_.closes) & (Bits{1} << r)) == 0) {
                open_[kept++] = position;
                continue;
            }
            double close_price = position.buy ? bid_[k] : ask_[k];
            Reason reason = Reason::rule;
            if (const Fill stop = stop_at(position, k); stop.closes) {
                reason = Reason::stop_loss;
                close_price = stop.price;
            } else if (const Fill take = take_profit_at(position, k); take.closes) {
                reason = Reason::take_profit;
                close_price = take.price;
            } else if (held_too_long(position, k)) {
                reason = Reason::max_hold;
            } else if (!rule_closes(position, r)) {
                // Another position of its side closes here, not this one.
                open_[kept++] = position;
                continue;
            }
            const double points = position.buy ? (close_price - position.open_price) / point
                                               : (position.open_price - close_price) / point;
            const double swap = swap_of(position, day);
            summary.closed += 1;
            summary.profit += points;
            if (account.given)
                realised_money_ += (points + swap) * account.money_per_point - 2.0 * account.commission;
            (position.buy ? open_buys_ : open_sells_) -= 1;
            Trade& trade = trades[position.trade];
            trade.close_row = first_ + r;
            trade.close_price = close_price;
            trade.points = points;
            trade.swap_points = swap;
            trade.reason = reason;
        }
        const bool closed = kept != open_.size();
        open_.resize(kept);
        return closed;
    }

    // The exit rule's own answer for the position at bar r (its bit may
    // stand for a protective exit alone).
    [[nodiscard]] bool rule_closes(const Position& position, std::ptrdiff_t r) const noexcept {
        sr::ExitArguments in = exit_block_.row(r);
        if (reference_from_positions) in.reference_price = position.open_price;
        return position.buy ? sr::decide_close_buy(in).yes : sr::decide_close_sell(in).yes;
    }

    // Entries only on a bar that the filters given let trade: can_trade
    // first, then can_open. With fixed arguments an answer holds for the
    // clock's day (can_trade reads the month, the day and the weekday) and
    // for the clock's hour up to minute 55 or from it (can_open reads the
    // day, the hour, and the minute only as "55 or later").
    bool filters_let_trade(std::ptrdiff_t r) {
        if (!filter_blocks_known_) {
            // The block's filter columns, made at its first bar that asks.
            if (use_calendar) calendar_block_ = calendar.block(first_, count_, calendar_repeated_);
            if (use_hours) hours_block_ = hours.block(first_, count_, hours_repeated_);
            filter_blocks_known_ = true;
        }
        if (use_calendar) {
            const tf::CalendarArguments in = calendar_block_.row(r);
            const std::uint32_t day = in.server_time / 86400U;
            if (!calendar_fixed_ || !calendar_known_ || day != calendar_day_) {
                calendar_answer_ = tf::decide_can_trade(in).yes;
                calendar_known_ = calendar_fixed_;
                calendar_day_ = day;
            }
            if (!calendar_answer_) return false;
        }
        if (use_hours) {
            const tf::HoursArguments in = hours_block_.row(r);
            const std::uint32_t seconds = in.server_time;
            const std::uint32_t part = seconds / 3600U * 2U + (seconds % 3600U >= 55U * 60U ? 1U : 0U);
            if (!hours_fixed_ || !hours_known_ || part != hours_part_) {
                hours_answer_ = tf::decide_can_open(in).yes;
                hours_known_ = hours_fixed_;
                hours_part_ = part;
            }
            if (!hours_answer_) return false;
        }
        return true;
    }

    template <bool Buy>
    void open_position(std::ptrdiff_t r, std::ptrdiff_t count) {
        const std::ptrdiff_t row = first_ + r;
        sr::EntryArguments in = entry_block_.row(r);
        const std::int64_t open_here = Buy ? open_buys_ : open_sells_;
        if (allowed_from_positions) in.allowed = open_here < max_positions ? 1 : 0;
        Side& side = Buy ? buys_ : sells_;
        if (anchor_from_positions) in.anchor_price = open_here > 0 ? side.latest : 0.0;
        const bool opens = Buy ? sr::decide_open_buy(in).yes : sr::decide_open_sell(in).yes;
        if (!opens) return;
        const auto k = static_cast<std::size_t>(r);
        const double fill = Buy ? ask_[k] : bid_[k];
        summary.opened += 1;
        (Buy ? open_buys_ : open_sells_) += 1;
        const std::uint32_t time = bars_->clock.at(row);
        const Position position{fill, trades.size(), Buy, time, nights(time / 86400U, account.triple_day)};
        open_.push_back(position);
        // The side's figures with it; its bars to close, first asked at the
        // next bar, change only when it is the side's first or one of its
        // extremes.
        const bool first = open_here == 0;
        const bool extreme = first || fill < side.lowest || fill > side.highest;
        side.prices += fill;
        side.lowest = first ? fill : std::min(side.lowest, fill);
        side.highest = first ? fill : std::max(side.highest, fill);
        if (first) side.oldest_time = time, side.oldest_nights = position.open_nights;
        side.latest = fill;
        const double per_night = Buy ? account.swap_buy : account.swap_sell;
        side.swap_per_night += per_night;
        side.swap_base += per_night * static_cast<double>(position.open_nights);
        if (extreme) side.closes = (side.closes & ~from_bar(r + 1)) | side_closes(side, Buy, r + 1, count);
        trades.push_back({row, -1, fill, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::quiet_NaN(), 0.0, Buy, Reason::open});
    }

    EntryColumns::Repeated entry_repeated_;
    ExitColumns::Repeated exit_repeated_;
    CalendarColumns::Repeated calendar_repeated_;
    HoursColumns::Repeated hours_repeated_;
    // The block's columns, row r of the block its bar first_ + r.
    EntryColumns::Block entry_block_{};
    ExitColumns::Block exit_block_{};
    CalendarColumns::Block calendar_block_{};
    HoursColumns::Block hours_block_{};
    bool filter_blocks_known_ = false;
    alignas(64) std::array<double, block_rows> bid_{}, ask_{}, marked_bid_{}, marked_ask_{}, values_{};
    alignas(64) std::array<double, block_rows> money_values_{};
    std::ptrdiff_t first_ = 0, count_ = 0;
    Bits buy_candidates_ = 0, sell_candidates_ = 0;
    Side buys_, sells_;
    std::vector<Position> open_;  // in the order they opened
    std::int64_t open_buys_ = 0;
    std::int64_t open_sells_ = 0;
    double last_bid_ = std::numeric_limits<double>::quiet_NaN();
    double last_ask_ = std::numeric_limits<double>::quiet_NaN();
    double equity_now_ = 0;
    double money_now_ = 0;
    double realised_money_ = 0;  // the closed trades' money
    Track points_, money_;
    const Bars* bars_ = nullptr;
    Bits day_ends_ = 0;  // the block's bars that end a server day
    std::uint32_t calendar_day_ = 0, hours_part_ = 0;
    bool buy_known_ = false, sell_known_ = false;
    bool calendar_fixed_ = false, calendar_known_ = false, calendar_answer_ = false;
    bool hours_fixed_ = false, hours_known_ = false, hours_answer_ = false;
};

// ---- Running sets over the bars -------------------------------------------------

// How a run reaches the process's one pool: in a binary of its own, this
// binary's (engine::this_binary_pool()); a Python module reaches the one its
// package's other module owns, so that one process has one pool.
struct RunOptions {
    int threads = 0;  // 0: as many as the sets and the pool allow
    PoolHandle pool = this_binary_pool();
    StopHook stop{};
};

// What a run gives: each set's result, in the sets' order; `stopped` when the
// stop hook ended it early (the results are then incomplete).
struct RunOutcome {
    std::vector<SetResult> results;
    bool stopped = false;
};

// Runs every set over the bars. The sets' arguments must be valid for the
// bars (every column at least `bars.rows` long, `point` positive and finite,
// `max_positions` at least 1, the clock not decreasing): the callers check
// them, and say what is wrong in their own words. An exception of the loop
// (out of memory) is thrown here, on the calling thread, once every thread
// has stopped.
inline RunOutcome run(const Bars& bars, std::vector<SetParameters> sets, const RunOptions& options = {}) {
    RunOutcome outcome;
    outcome.results.resize(sets.size());
    std::vector<std::unique_ptr<SetRun>> runs;
    runs.reserve(sets.size());
    for (SetParameters& set : sets) runs.push_back(std::make_unique<SetRun>(std::move(set)));
    sets.clear();
    // Sets in groups: a group's sets take each block of bars in turn while
    // it is in the cache. Groups of up to eight, and as many groups as there
    // are threads where the sets allow it.
    const std::size_t set_count = runs.size();
    if (set_count == 0) return outcome;
    const int asked = options.threads > 0 ? options.threads : options.pool.capacity();
    const std::size_t workers = std::max<std::size_t>(
        1, std::min<std::size_t>({static_cast<std::size_t>(std::max(1, asked)), set_count,
                                  static_cast<std::size_t>(std::max(1, options.pool.capacity()))}));
    const std::size_t per_group =
        std::clamp<std::size_t>((set_count + workers - 1) / std::max<std::size_t>(1, workers), 1, 8);
    struct Groups {
        Groups(std::vector<std::unique_ptr<SetRun>>& runs_, const Bars& bars_, std::size_t set_count_,
             std::size_t per_group_, StopHook hook_)
            : runs(runs_), bars(bars_), set_count(set_count_), per_group(per_group_),
              groups((set_count_ + per_group_ - 1) / per_group_), hook(hook_) {}
        std::vector<std::unique_ptr<SetRun>>& runs;
        const Bars& bars;
        std::size_t set_count, per_group, groups;
        StopHook hook;
        alignas(64) std::atomic<std::size_t> next{0};
        std::atomic<bool> stop{false};
        bool stopped = false;
        std::exception_ptr failure;
        std::mutex failure_lock;
    } work(runs, bars, set_count, per_group, options.stop);
    // Between its blocks the calling thread asks the stop hook, at most
    // every 20 ms, as every pass does: once it says stop no thread takes
    // another block.
    const auto take_groups = [](void* context, int worker) {
        Groups& w = *static_cast<Groups*>(context);
        try {
            // The rules' own floating-point environment on this thread (round
            // to nearest, denormals kept, exceptions masked, whatever the
            // process had set), put back afterwards, as the exports do.
            const core::LibraryEnvironment environment;
            StopAsker asker(w.hook, worker);
            const std::ptrdiff_t bar_count = w.bars.rows;
            for (std::size_t g = w.next.fetch_add(1); g < w.groups; g = w.next.fetch_add(1)) {
                const std::size_t begin = g * w.per_group;
                const std::size_t end = std::min(w.set_count, begin + w.per_group);
                for (std::size_t s = begin; s < end; ++s) w.runs[s]->start(w.bars);
                for (std::ptrdiff_t first = 0; first < bar_count; first += block_rows) {
                    const std::ptrdiff_t count = std::min(block_rows, bar_count - first);
                    for (std::size_t s = begin; s < end; ++s) w.runs[s]->run_block(w.bars, first, count);
                    if (w.stop.load(std::memory_order_relaxed)) return;
                    if (asker.says_stop()) {
                        w.stopped = true;
                        w.stop.store(true, std::memory_order_relaxed);
                        return;
                    }
                }
                for (std::size_t s = begin; s < end; ++s) w.runs[s]->finish(w.bars);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> hold(w.failure_lock);
            if (!w.failure) w.failure = std::current_exception();
            w.stop.store(true, std::memory_order_relaxed);
            w.next.store(w.groups);
        }
    };
    options.pool.run(static_cast<int>(std::min(workers, work.groups)) - 1, take_groups, &work);
    if (work.failure) std::rethrow_exception(work.failure);
    outcome.stopped = work.stopped;
    for (std::size_t s = 0; s < runs.size(); ++s) {
        outcome.results[s] = runs[s]->take_result();
        runs[s].reset();
    }
    return outcome;
}

}  // namespace orvanta::engine
