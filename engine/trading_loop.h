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
enum class Reason : std::int8_t {
    open = 0, rule = 1, stop_loss = 2, take_profit = 3, max_hold = 4, trailing_stop = 5, stop_out = 6
};

struct Trade {
    std::int64_t open_row;
    std::int64_t close_row;  // -1 while open
    double open_price;
    double close_price;  // NaN while open
    double points;       // while open: valued at the last bar with a price
    double swap_points;  // the nights' swap so far
    bool buy;
    Reason reason;
    double lots = 1;                                               // the trade's volume (1 without an account)
    double stop_price = std::numeric_limits<double>::quiet_NaN();  // its stop at the open, on the grid
    double take_price = std::numeric_limits<double>::quiet_NaN();  // its take-profit, on the grid
};

// A protective level of a position, as a count of `point` from 0: a price
// on the instrument's grid. NaN: none.
using Ticks = double;

struct Position {
    double open_price;
    std::size_t trade;  // its row among the trades
    bool buy;
    std::uint32_t open_time;
    std::int64_t open_nights;  // nights(open day): the swap's count at the open
    Ticks stop = std::numeric_limits<double>::quiet_NaN();
    Ticks take = std::numeric_limits<double>::quiet_NaN();
    double lots = 1;
    double money_per_point = 0;  // point_value x lots
    double commission = 0;       // commission x lots, each side
    double margin = 0;           // fixed at its open
    double best = 0;             // a buy's highest bid since the open, a sell's lowest ask (trailing)
    std::int64_t open_row = 0;
    Reason closing = Reason::open;  // an exit answered, waiting for the next bar's open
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
    double refused_entries = 0;   // the free margin could not cover them
    double below_min_lot = 0;     // sized below the smallest lot
    double stop_outs = 0;
    double margin_calls = 0;      // bars where the margin level fell to the margin call's level
    double min_margin_level = std::numeric_limits<double>::infinity();  // %, at the bars with margin used
    double max_margin_used = 0;
    double commission_money = 0;  // every trade's commission charged, as the account sees it (0 or less)
    double swap_money = 0;        // every trade's swap, in money (negative: charged)
};
inline constexpr std::size_t summary_fields = sizeof(Summary) / sizeof(double);
static_assert(sizeof(Summary) == summary_fields * sizeof(double));
inline constexpr std::array<const char*, summary_fields> summary_names{
    "opened", "closed", "profit", "max_drawdown", "exposed_bars", "open_at_end", "final_equity", "open_points",
    "peak_equity", "drawdowns", "drawdown_depth_sum", "longest_drawdown", "drawdown_duration_sum", "final_money",
    "peak_money", "max_drawdown_money", "drawdowns_money", "drawdown_depth_sum_money", "longest_drawdown_money",
    "drawdown_duration_sum_money", "max_drawdown_relative_money", "drawdown_relative_sum_money",
    "refused_entries", "below_min_lot", "stop_outs", "margin_calls", "min_margin_level", "max_margin_used",
    "commission_money", "swap_money"};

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
    const double* open = nullptr;  // the bid's first price of each bar (with high and low); null: none
};

using weekday_mask = std::uint8_t;  // bit d: weekday d, 0 Sunday
inline constexpr weekday_mask monday_to_friday = 0b0111110;
inline constexpr weekday_mask every_day = 0b1111111;

// Swap's charges for the midnights that end days 0 to day - 1: the
// midnight that ends a day of `swap_days` is charged once, three times where
// that day is the triple day (weekday 0 Sunday; triple outside 0..6: none).
// A week's charges are the same every week, so the count is whole weeks'
// and the first days of one: `prefix[j]` is the charges of days 0 to j - 1
// (day 0, 1970-01-01, was a Thursday).
struct SwapNights {
    std::array<std::int64_t, 8> prefix{};
    constexpr SwapNights(weekday_mask swap_days, int triple) noexcept {
        for (std::size_t j = 0; j < 7; ++j) {
            const int weekday = static_cast<int>((j + 4U) % 7U);  // [0, 6]
            const auto charged =
                static_cast<std::int64_t>((static_cast<unsigned>(swap_days) >> static_cast<unsigned>(weekday)) & 1U);
            prefix[j + 1] = prefix[j] + charged * (weekday == triple ? 3 : 1);
        }
    }
    constexpr SwapNights() noexcept : SwapNights(every_day, -1) {}
    // The charges from day 0 to `day`; those between two days are the
    // difference of their counts.
    [[nodiscard]] constexpr std::int64_t at(std::int64_t day) const noexcept {
        return day / 7 * prefix[7] + prefix[static_cast<std::size_t>(day % 7)];  // day >= 0
    }
};
static_assert(SwapNights(every_day, -1).at(10) == 10);
static_assert(SwapNights(every_day, 3).at(7) == 9);         // a week with its triple day
static_assert(SwapNights(monday_to_friday, 3).at(7) == 7);  // Monday to Friday, Wednesday three times
static_assert(SwapNights(monday_to_friday, 3).at(4) == 2);  // Thursday's and Friday's midnights, not the weekend's

struct Account {
    bool given = false;
    double point_value = 0;  // money a point for one lot
    double lot = 1;          // every trade's lots, unless `risk` sizes them
    double commission = 0;   // money per lot, each side of a trade
    double swap_buy = 0;     // points a night
    double swap_sell = 0;
    int triple_day = 3;
    weekday_mask swap_days = monday_to_friday;
    double deposit = 0;  // the money the equity starts from: the drawdowns relative to their highs count it
    // The margin of a lot: `margin_per_lot` money, or contract_size x the
    // open price / leverage. Both NaN: no margin is kept.
    double margin_per_lot = std::numeric_limits<double>::quiet_NaN();
    double leverage = std::numeric_limits<double>::quiet_NaN();
    double contract_size = std::numeric_limits<double>::quiet_NaN();
    double margin_call = 100;  // % of the used margin
    double stop_out = 50;
    // Sizing: a fraction of the equity lost at the stop (NaN: the fixed lot).
    double risk = std::numeric_limits<double>::quiet_NaN();
    double lot_step = 0.01, min_lot = 0.01, max_lot = 100;

    [[nodiscard]] bool keeps_margin() const noexcept {
        return given && (!std::isnan(margin_per_lot) || !std::isnan(leverage));
    }
    [[nodiscard]] bool sizes_by_risk() const noexcept { return given && !std::isnan(risk); }
    [[nodiscard]] double margin_of_lot(double open_price) const noexcept {
        return !std::isnan(margin_per_lot) ? margin_per_lot : contract_size * open_price / leverage;
    }
};

struct Protection {
    double stop_loss = std::numeric_limits<double>::quiet_NaN();    // points; NaN: none
    double take_profit = std::numeric_limits<double>::quiet_NaN();  // points; NaN: none
    std::int64_t max_hold = -1;                                     // seconds; below 0: none
    double trailing_stop = std::numeric_limits<double>::quiet_NaN();  // points; NaN: none
    double slippage = 0;       // points against the trader on every fill at market
    bool next_open = false;    // answers fill at the next bar's open
    [[nodiscard]] bool any() const noexcept {
        return !std::isnan(stop_loss) || !std::isnan(take_profit) || max_hold >= 0 || !std::isnan(trailing_stop);
    }
};

// A price as a count of `point`, on the instrument's grid: the nearest
// multiple, halves away from zero. Prices are compared with a level as
// counts, so that a price equal to the level by the grid always reaches it.
//
// std::round, written out: the library's round is a call on SSE2, and a
// block asks it of every bar's range. The same value for every double: a
// quotient from 2^52 on is a whole number already (or infinite, or NaN),
// and below it the fraction y - trunc(y) is exact.
[[nodiscard]] inline Ticks ticks_of(double price, double point) noexcept {
    const double y = price / point;
    if (!(std::fabs(y) < 0x1p52)) return y;
    const double whole = std::copysign(static_cast<double>(static_cast<std::int64_t>(y)), y);  // trunc(y), -0 kept
    return std::fabs(y - whole) >= 0.5 ? whole + std::copysign(1.0, y) : whole;
}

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

// Its layout follows the loop's use, not the members' sizes: the block's
// prices each start a cache line of their own, the state a bar reads
// beside them, and the padding between is the price of that.
class SetRun {  // NOLINT(clang-analyzer-optin.performance.Padding)
  public:
    explicit SetRun(SetParameters&& parameters)
        : entry(parameters.entry), exit(parameters.exit), calendar(parameters.calendar), hours(parameters.hours),
          point(parameters.point), max_positions(parameters.max_positions), protection(parameters.protection),
          account(parameters.account), equity(parameters.equity), equity_money(parameters.equity_money),
          sides(parameters.sides), use_calendar(parameters.use_calendar), use_hours(parameters.use_hours),
          allowed_from_positions(parameters.entry.from_loop("allowed")),
          anchor_from_positions(parameters.entry.from_loop("anchor_price")),
          reference_from_positions(parameters.exit.from_loop("reference_price")),
          keep_details(parameters.equity != nullptr),
          general(parameters.protection.next_open || !std::isnan(parameters.protection.trailing_stop) ||
                  parameters.account.keeps_margin() || parameters.account.sizes_by_risk()),
          nights_(parameters.account.swap_days, parameters.account.triple_day),
          money_per_point_(parameters.account.point_value * parameters.account.lot),
          commission_per_side_(parameters.account.commission * parameters.account.lot) {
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
    // Trailing stops, margin, sizing by risk and fills at the next open
    // depend on each position's own path: those sets take every bar where
    // something is open, position by position (run_bars_one_by_one).
    const bool general;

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
        if (general) {
            run_bars_one_by_one(bars, first, count);
            return;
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
            if (account.given) {
                summary.commission_money -= position.commission;
                summary.swap_money += trade.swap_points * position.money_per_point;
            }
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
        return per_night * static_cast<double>(nights_.at(day) - position.open_nights);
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

    // A protective level's decision at one bar: whether it closes the
    // position, and at what price.
    struct Fill {
        bool closes = false;
        double price = 0;
    };

    // The bar as the position's closing side sees it: its price (the bid
    // for a buy, the ask for a sell), its range (the bid's high and low, or
    // the ask's, the spread added) and its first price, when the bars carry
    // them. The range always holds the price and the open (a `high` below
    // the price counts as the price); where the high or the low is NaN the
    // bar has the range of its price alone, and a NaN open is no open.
    struct BarPrices {
        double close = 0, high = 0, low = 0;
        double open = std::numeric_limits<double>::quiet_NaN();
        bool ranged = false;
    };
    [[nodiscard]] BarPrices bar_prices(bool buy, std::size_t k) const noexcept {
        BarPrices p;
        p.close = buy ? bid_[k] : ask_[k];
        p.high = p.low = p.close;
        if (bars_->high == nullptr) return p;
        const std::ptrdiff_t row = first_ + static_cast<std::ptrdiff_t>(k);
        const double spread = buy || bars_->spread_points == nullptr ? 0.0 : bars_->spread_points[row] * point;
        const double h = bars_->high[row] + spread;
        const double l = bars_->low[row] + spread;
        if (std::isnan(h) || std::isnan(l)) return p;
        p.ranged = true;
        p.high = std::max(h, p.close);
        p.low = std::min(l, p.close);
        if (bars_->open != nullptr) {
            const double o = bars_->open[row] + spread;
            if (!std::isnan(o)) {
                p.open = o;
                p.high = std::max(p.high, o);
                p.low = std::min(p.low, o);
            }
        }
        return p;
    }

    // Whether a price reaches a level on the grid: at or below it for a
    // level below the price (a buy's stop, a sell's take-profit), at or
    // above it for one above.
    [[nodiscard]] bool reaches(double price, Ticks level, bool below) const noexcept {
        const Ticks at = ticks_of(price, point);
        return below ? at <= level : at >= level;
    }

    // A level as a price: the grid's rounding never decreases as the price
    // rises, so the prices that reach a level below them are those at or
    // below the highest one whose ticks are at or below the level (and the
    // other way round for a level above). Found from the level's half-way
    // price a few doubles at a time; where that does not settle within a few
    // steps (quotients beyond 2^52) each price is rounded as it comes.
    struct Reach {
        double price = std::numeric_limits<double>::quiet_NaN();  // NaN: no level
        bool exact = false;                                       // found
        [[nodiscard]] bool reached_by(double at, bool below, Ticks level, const SetRun& run) const noexcept {
            if (exact) return below ? at <= price : at >= price;
            return !std::isnan(level) && run.reaches(at, level, below);
        }
    };
    [[nodiscard]] Reach reaching_price(Ticks level, bool below) const noexcept {
        Reach reach;
        if (std::isnan(level)) return reach;
        constexpr double up = std::numeric_limits<double>::infinity();
        double at = (level + (below ? 0.5 : -0.5)) * point;
        // Step away from the level while the price reaches it, then back
        // until it does: `at` is then the last price that does.
        const double away = below ? up : -up, back = -away;
        for (int step = 0; step < 64; ++step) {
            if (!reaches(at, level, below)) {
                for (int more = 0; more < 64; ++more) {
                    at = std::nextafter(at, back);
                    if (reaches(at, level, below)) {
                        reach.price = at;
                        reach.exact = true;
                        return reach;
                    }
                }
                return reach;
            }
            at = std::nextafter(at, away);
        }
        return reach;
    }

    // A level reached inside the bar fills at the level; one the bar opened
    // past (a gap) at the open; without an open, one that the whole range
    // lies past (the price jumped past it between bars) at the bar's price.
    [[nodiscard]] Fill level_fill(const BarPrices& p, Ticks level, bool below) const noexcept {
        Fill fill;
        if (std::isnan(level) || std::isnan(p.close)) return fill;
        if (!reaches(below ? p.low : p.high, level, below)) return fill;
        fill.closes = true;
        if (!std::isnan(p.open) && reaches(p.open, level, below))
            fill.price = p.open;
        else if (!p.ranged || (std::isnan(p.open) && reaches(below ? p.high : p.low, level, below)))
            fill.price = p.close;
        else
            fill.price = level * point;
        return fill;
    }

    // A fill at market, `slippage` points against the trader: a buy closes
    // (a sell opens) that far below the price, a sell closes (a buy opens)
    // that far above it.
    [[nodiscard]] double closing_at_market(bool buy, double price) const noexcept {
        return buy ? price - protection.slippage * point : price + protection.slippage * point;
    }
    [[nodiscard]] double opening_at_market(bool buy, double price) const noexcept {
        return buy ? price + protection.slippage * point : price - protection.slippage * point;
    }

    // A position's stop and take-profit on the grid, from its open price.
    void set_levels(Position& position) const noexcept {
        const double stop = protection.stop_loss * point, take = protection.take_profit * point;
        const double open = position.open_price;
        position.stop = ticks_of(position.buy ? open - stop : open + stop, point);  // NaN without a stop
        position.take = ticks_of(position.buy ? open + take : open - take, point);
    }
    // The trailing stop's level, from the best price since the open.
    [[nodiscard]] Ticks trailing_level(const Position& position) const noexcept {
        const double trail = protection.trailing_stop * point;
        return ticks_of(position.buy ? position.best - trail : position.best + trail, point);
    }

    // The stop in force: the nearer of the fixed level and the trailing one
    // (a buy's higher, a sell's lower), and whether it is the trailing one.
    struct StopInForce {
        Ticks level;
        bool trailing;
    };
    [[nodiscard]] StopInForce stop_in_force(const Position& position) const noexcept {
        const Ticks follow = trailing_level(position);
        const Ticks fixed = position.stop;
        if (!std::isnan(follow) && (std::isnan(fixed) || (position.buy ? follow > fixed : follow < fixed)))
            return {follow, true};
        return {fixed, false};
    }

    struct Exit {
        Reason reason = Reason::open;  // open: nothing closes it
        double price = 0;
    };
    // The position's protective levels at bar k: the stop in force (the
    // nearer of its fixed and its trailing level), then the take-profit;
    // where both lie inside the bar the stop is assumed, unless the bar
    // opened past the take-profit.
    [[nodiscard]] Exit protective_exit(const Position& position, std::size_t k) const noexcept {
        const BarPrices p = bar_prices(position.buy, k);
        if (std::isnan(p.close)) return {};
        const bool buy = position.buy;
        const StopInForce stop = stop_in_force(position);
        const Fill take = level_fill(p, position.take, !buy);
        if (take.closes && !std::isnan(p.open) && reaches(p.open, position.take, !buy))
            return {Reason::take_profit, take.price};
        if (const Fill stopped = level_fill(p, stop.level, buy); stopped.closes)
            return {stop.trailing ? Reason::trailing_stop : Reason::stop_loss, closing_at_market(buy, stopped.price)};
        if (take.closes) return {Reason::take_profit, take.price};
        return {};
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
            // The levels are monotonic in the open price on the grid too.
            Position taking{first_closing, 0, buy, side.oldest_time, side.oldest_nights};
            Position stopped{first_stopped, 0, buy, side.oldest_time, side.oldest_nights};
            set_levels(taking);
            set_levels(stopped);
            // Each level as the price that reaches it, found once: a bar then
            // costs two comparisons, not two quotients and their rounding.
            const Reach stop = reaching_price(stopped.stop, buy);
            const Reach take = reaching_price(taking.take, !buy);
            for (std::ptrdiff_t r = from; r < count; ++r) {
                const auto k = static_cast<std::size_t>(r);
                if (held_too_long(taking, k)) {
                    bits |= Bits{1} << r;
                    continue;
                }
                const BarPrices p = bar_prices(buy, k);
                if (std::isnan(p.close)) continue;
                if (stop.reached_by(buy ? p.low : p.high, buy, stopped.stop, *this) ||
                    take.reached_by(buy ? p.high : p.low, !buy, taking.take, *this))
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
        const double base = realised_money_ - commission_per_side_ * static_cast<double>(open_.size());
        double* out = keep_details ? equity_money + first_ : money_values_.data();
        for (std::ptrdiff_t r = begin; r < end; ++r) {
            const std::int64_t day = bars_->clock.at(first_ + r) / 86400U;
            const double swap = swap_per_night == 0 ? 0.0
                                                    : swap_per_night * static_cast<double>(nights_.at(day)) -
                                                          swap_base;
            out[r] = base + (points[r] - summary.profit + swap) * money_per_point_;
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
            Exit leaving = protective_exit(position, k);
            if (leaving.reason == Reason::open) {
                const double market = closing_at_market(position.buy, position.buy ? bid_[k] : ask_[k]);
                if (held_too_long(position, k)) {
                    leaving = {Reason::max_hold, market};
                } else if (rule_closes(position, r)) {
                    leaving = {Reason::rule, market};
                } else {
                    // Another position of its side closes here, not this one.
                    open_[kept++] = position;
                    continue;
                }
            }
            close_trade(position, first_ + r, leaving.price, leaving.reason, day);
        }
        const bool closed = kept != open_.size();
        open_.resize(kept);
        return closed;
    }

    // A position closed: its trade, the count of its side, the closed
    // trades' points and money.
    void close_trade(const Position& position, std::int64_t row, double close_price, Reason reason,
                     std::int64_t day) noexcept {
        const double points = position.buy ? (close_price - position.open_price) / point
                                           : (position.open_price - close_price) / point;
        const double swap = swap_of(position, day);
        summary.closed += 1;
        summary.profit += points;
        if (account.given) {
            realised_money_ += (points + swap) * position.money_per_point - 2.0 * position.commission;
            summary.commission_money -= 2.0 * position.commission;
            summary.swap_money += swap * position.money_per_point;
        }
        (position.buy ? open_buys_ : open_sells_) -= 1;
        Trade& trade = trades[position.trade];
        trade.close_row = row;
        trade.close_price = close_price;
        trade.points = points;
        trade.swap_points = swap;
        trade.reason = reason;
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
        const double fill = opening_at_market(Buy, Buy ? ask_[k] : bid_[k]);
        const Position position = add_position(Buy, fill, row, account.lot, 0.0, Buy ? bid_[k] : ask_[k]);
        // The side's figures with it; its bars to close, first asked at the
        // next bar, change only when it is the side's first or one of its
        // extremes.
        const bool first = open_here == 0;
        const bool extreme = first || fill < side.lowest || fill > side.highest;
        side.prices += fill;
        side.lowest = first ? fill : std::min(side.lowest, fill);
        side.highest = first ? fill : std::max(side.highest, fill);
        if (first) side.oldest_time = position.open_time, side.oldest_nights = position.open_nights;
        side.latest = fill;
        const double per_night = Buy ? account.swap_buy : account.swap_sell;
        side.swap_per_night += per_night;
        side.swap_base += per_night * static_cast<double>(position.open_nights);
        if (extreme) side.closes = (side.closes & ~from_bar(r + 1)) | side_closes(side, Buy, r + 1, count);
    }

    // A new position and its trade, filled at `fill` (its bid's or ask's
    // price at the fill, `closing_side`, starts the trailing stop's best).
    Position add_position(bool buy, double fill, std::int64_t row, double lots, double margin, double closing_side) {
        summary.opened += 1;
        (buy ? open_buys_ : open_sells_) += 1;
        const std::uint32_t opened = bars_->clock.at(row);
        Position position{fill, trades.size(), buy, opened, nights_.at(opened / 86400U)};
        set_levels(position);
        if (account.given) {
            position.lots = lots;
            // The fixed lot's figures are the account's own products, so
            // that its money is the same to the last bit at every size.
            position.money_per_point = lots == account.lot ? money_per_point_ : account.point_value * lots;
            position.commission = lots == account.lot ? commission_per_side_ : account.commission * lots;
        }
        position.margin = margin;
        position.best = closing_side;
        position.open_row = row;
        open_.push_back(position);
        Trade trade{row, -1, fill, std::numeric_limits<double>::quiet_NaN(),
                    std::numeric_limits<double>::quiet_NaN(), 0.0, buy, Reason::open};
        trade.lots = position.lots;
        trade.stop_price = stop_in_force(position).level * point;  // the stop at the open
        trade.take_price = position.take * point;
        trades.push_back(trade);
        return position;
    }

    // ---- Position by position ------------------------------------------------------
    // The sets whose positions each follow a path of their own (trailing
    // stops, a margin, sizing by risk, fills at the next open) take every bar
    // in turn; the entry tests free of the positions are still made a block
    // at a time.

    void run_bars_one_by_one(const Bars& bars, std::ptrdiff_t first, std::ptrdiff_t count) {
        buy_candidates_ = (sides & buy_side) != 0 ? entry_candidates<true>(entry_block_, count) : 0;
        sell_candidates_ = (sides & sell_side) != 0 ? entry_candidates<false>(entry_block_, count) : 0;
        if (buy_candidates_ == 0 && sell_candidates_ == 0 && open_.empty() && pending_.empty()) {
            mark_constant(0, count);
            return;
        }
        prices_of_block(bars, first, count);
        for (std::ptrdiff_t r = 0; r < count; ++r) {
            if (!std::isnan(bid_[static_cast<std::size_t>(r)])) take_bar_one_by_one(r);
            mark_bar_one_by_one(r);
        }
    }

    // An entry answered at a bar, waiting for the next bar's open.
    struct PendingEntry {
        bool buy;
        double lots;
        double margin;
    };

    void take_bar_one_by_one(std::ptrdiff_t r) {
        const auto k = static_cast<std::size_t>(r);
        const std::int64_t row = first_ + r;
        const std::int64_t day = bars_->clock.at(row) / 86400U;
        fill_orders_at_open(k, row, day);
        // Protective exits, then the exit rule, oldest first.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < open_.size(); ++i) {
            Position position = open_[i];
            if (position.open_row == row || position.closing != Reason::open) {
                open_[kept++] = position;
                continue;
            }
            Exit leaving = protective_exit(position, k);
            if (leaving.reason == Reason::open) {
                const Reason answered = held_too_long(position, k) ? Reason::max_hold
                                        : rule_closes(position, r) ? Reason::rule
                                                                   : Reason::open;
                if (answered != Reason::open && protection.next_open) {
                    position.closing = answered;
                } else if (answered != Reason::open) {
                    leaving = {answered, closing_at_market(position.buy, position.buy ? bid_[k] : ask_[k])};
                }
            }
            if (leaving.reason == Reason::open) {
                open_[kept++] = position;
                continue;
            }
            close_trade(position, row, leaving.price, leaving.reason, day);
        }
        open_.resize(kept);
        // The trailing stops' best prices, the bar's exits made.
        if (!std::isnan(protection.trailing_stop)) {
            for (Position& position : open_) {
                if (position.open_row == row) continue;
                const BarPrices p = bar_prices(position.buy, k);
                position.best = position.buy ? std::max(position.best, p.high) : std::min(position.best, p.low);
            }
        }
        if (account.keeps_margin()) stop_out(k, row, day);
        const Bits here = Bits{1} << r;
        if (((buy_candidates_ | sell_candidates_) & here) != 0 && filters_let_trade(r)) {
            if ((buy_candidates_ & here) != 0) enter_one_by_one<true>(r, k, day);
            if ((sell_candidates_ & here) != 0) enter_one_by_one<false>(r, k, day);
        }
        if (account.keeps_margin()) summary.max_margin_used = std::max(summary.max_margin_used, held_margin());
    }

    // The orders answered at the bar before fill at this bar's open (its
    // price where it has none): the closes, then the entries.
    void fill_orders_at_open(std::size_t k, std::int64_t row, std::int64_t day) {
        if (!protection.next_open) return;
        const double open = bars_->open != nullptr && !std::isnan(bars_->open[row]) ? bars_->open[row] : bid_[k];
        const double spread = bars_->spread_points != nullptr ? bars_->spread_points[row] * point : 0.0;
        const double open_ask = bars_->open != nullptr && !std::isnan(bars_->open[row]) ? open + spread : ask_[k];
        std::size_t kept = 0;
        for (const Position& position : open_) {
            if (position.closing == Reason::open) {
                open_[kept++] = position;
                continue;
            }
            close_trade(position, row, closing_at_market(position.buy, position.buy ? open : open_ask), position.closing,
                        day);
        }
        open_.resize(kept);
        // Each entry's margin is reserved at the bar that answered, and held
        // at its fill's price from its open on.
        for (const PendingEntry& order : pending_) {
            const double fill = opening_at_market(order.buy, order.buy ? open_ask : open);
            const double margin = account.keeps_margin() ? order.lots * account.margin_of_lot(fill) : 0.0;
            add_position(order.buy, fill, row, order.lots, margin, order.buy ? open : open_ask);
        }
        pending_.clear();
    }

    // A position's money so far at bar k: its points and swap at the point's
    // value, less the commission of its opening.
    [[nodiscard]] double money_of(const Position& position, std::size_t k, std::int64_t day) const noexcept {
        const double change =
            position.buy ? marked_bid_[k] - position.open_price : position.open_price - marked_ask_[k];
        return (change / point + swap_of(position, day)) * position.money_per_point - position.commission;
    }
    // The equity in money at bar k, the deposit left out.
    [[nodiscard]] double money_at(std::size_t k, std::int64_t day) const noexcept {
        double money = realised_money_;
        for (const Position& position : open_) money += money_of(position, k, day);
        return money;
    }
    // The open positions' margins: all of them, which the broker holds
    // until each closes (the margin level, the stop-out); or, for an entry
    // that fills after them, those whose close is not waiting for the next
    // open, and the entries that wait.
    [[nodiscard]] double held_margin() const noexcept {
        double used = 0;
        for (const Position& position : open_) used += position.margin;
        return used;
    }
    [[nodiscard]] double margin_for_entry() const noexcept {
        double used = 0;
        for (const Position& position : open_)
            if (position.closing == Reason::open) used += position.margin;
        for (const PendingEntry& order : pending_) used += order.margin;
        return used;
    }

    // While the margin level is at or below the stop-out level, the most
    // losing position closes at the bar's price.
    void stop_out(std::size_t k, std::int64_t row, std::int64_t day) {
        bool first = true;
        while (true) {
            const double used = held_margin();
            if (!(used > 0)) {
                in_margin_call_ = false;  // nothing held: the next call is a new one
                break;
            }
            const double level = (account.deposit + money_at(k, day)) / used * 100.0;
            if (first) {
                summary.min_margin_level = std::min(summary.min_margin_level, level);
                const bool called = level <= account.margin_call;
                if (called && !in_margin_call_) summary.margin_calls += 1;
                in_margin_call_ = called;
                first = false;
            }
            if (!(level <= account.stop_out)) break;
            std::size_t worst = 0;
            double lowest = money_of(open_[0], k, day);
            for (std::size_t i = 1; i < open_.size(); ++i) {
                const double money = money_of(open_[i], k, day);
                if (money < lowest) lowest = money, worst = i;
            }
            const Position position = open_[worst];
            close_trade(position, row, closing_at_market(position.buy, position.buy ? bid_[k] : ask_[k]),
                        Reason::stop_out, day);
            summary.stop_outs += 1;
            open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(worst));
        }
    }

    template <bool Buy>
    void enter_one_by_one(std::ptrdiff_t r, std::size_t k, std::int64_t day) {
        const std::int64_t row = first_ + r;
        sr::EntryArguments in = entry_block_.row(r);
        // The side's positions, but those whose close waits for the next open.
        std::int64_t open_here = 0;
        double latest = 0.0;
        for (const Position& position : open_)
            if (position.buy == Buy && position.closing == Reason::open) open_here += 1, latest = position.open_price;
        if (allowed_from_positions) in.allowed = open_here < max_positions ? 1 : 0;
        if (anchor_from_positions) in.anchor_price = open_here > 0 ? latest : 0.0;
        if (!(Buy ? sr::decide_open_buy(in).yes : sr::decide_open_sell(in).yes)) return;
        const double price = opening_at_market(Buy, Buy ? ask_[k] : bid_[k]);
        double lots = account.lot;
        double margin = 0;
        if (account.given) {
            const double equity_now = account.deposit + money_at(k, day);
            if (account.sizes_by_risk()) {
                const double distance = std::isnan(protection.stop_loss) ? protection.trailing_stop : protection.stop_loss;
                const double wanted = account.risk * equity_now / (distance * account.point_value);
                // Down to a whole number of steps, allowing for the doubles'
                // rounding of a quotient that is a whole number.
                const double steps = std::floor(wanted / account.lot_step + 1e-9);
                lots = std::min(steps * account.lot_step, account.max_lot);
                if (!(lots >= account.min_lot)) {
                    summary.below_min_lot += 1;
                    return;
                }
            }
            if (account.keeps_margin()) {
                margin = lots * account.margin_of_lot(price);
                if (!(margin <= equity_now - margin_for_entry())) {
                    summary.refused_entries += 1;
                    return;
                }
            }
        }
        if (protection.next_open) {
            pending_.push_back({Buy, lots, margin});
            return;
        }
        add_position(Buy, price, row, lots, margin, Buy ? bid_[k] : ask_[k]);
    }

    // Bar r's equity, once its orders are made.
    void mark_bar_one_by_one(std::ptrdiff_t r) {
        if (open_.empty()) {
            mark_constant(r, r + 1);
            return;
        }
        recount(buys_, true);
        recount(sells_, false);
        const auto k = static_cast<std::size_t>(r);
        const std::ptrdiff_t row = first_ + r;
        const std::uint32_t time = bars_->clock.at(row);
        double* out = keep_details ? equity + first_ : values_.data();
        mark(sums_of(), summary.profit, marked_bid_.data(), marked_ask_.data(), point, r, r + 1, out);
        summary.exposed_bars += 1;
        equity_now_ = out[r];
        points_.bar(out[r], time);
        double money = 0;
        if (account.given) {
            money = money_at(k, time / 86400U);
            if (keep_details) equity_money[row] = money;
            money_.bar(money, time);
            money_now_ = money;
        }
        if ((day_ends_ & (Bits{1} << r)) != 0) {
            daily.push_back(out[r]);
            if (account.given) daily_money.push_back(money);
        }
    }

    std::vector<PendingEntry> pending_;
    bool in_margin_call_ = false;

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
    const SwapNights nights_;
    const double money_per_point_;      // the fixed lot's point value
    const double commission_per_side_;  // and its commission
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
