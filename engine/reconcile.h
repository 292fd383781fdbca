// A live account's trades against the research's (the backtest's over the
// same bars): which trades match, which the account missed or added, and by
// how much each matched trade's fills and costs differ; the two equities
// over the bars and their drift; and the first call of a journal whose
// logged arguments or answer differ from the research's at that bar. Pure:
// plain values in, plain values out, for the Python package and the command
// alike, which read and write the tables.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

namespace orvanta::engine::reconcile {

// One trade, live or research, with its times mapped to the bars' rows.
struct TradeRecord {
    bool buy = true;
    std::int64_t open_bar = 0;
    std::int64_t close_bar = -1;  // -1 while open
    double open_price = 0;
    double close_price = std::numeric_limits<double>::quiet_NaN();  // NaN while open
    double commission = 0;  // money charged (0 or less)
    double swap = 0;        // money (negative: charged)
    double money = 0;       // net of commission and swap
};

struct Tolerance {
    std::int64_t bars = 1;  // the shift of an open or close, in bars
    double points = 0;      // the slippage of a fill, in points
    double money = 0.005;   // a commission's, swap's or money's difference: to the cent
};

// What differs in one matched pair. Slippage is in points, signed against
// the trader: positive where the live fill was worse (a buy opened higher
// or closed lower than the research's, a sell the other way round). The
// money differences are live less research.
struct Match {
    std::size_t research = 0, live = 0;  // rows of the two tables
    std::int64_t open_shift = 0;         // live open bar less the research's
    std::int64_t close_shift = 0;        // the same for the close (0 when either is open)
    double open_slippage = 0, close_slippage = 0;
    double commission = 0, swap = 0, money = 0;
    // Each kind of difference beyond its tolerance, one bit each.
    std::uint32_t outside = 0;
};

enum Difference : std::uint32_t {
    open_late = 1U << 0,
    close_late = 1U << 1,
    open_slipped = 1U << 2,
    close_slipped = 1U << 3,
    commission_differs = 1U << 4,
    swap_differs = 1U << 5,
    money_differs = 1U << 6,
    open_differs = 1U << 7,  // one closed, the other still open
};
inline constexpr std::size_t difference_kinds = 8;
inline constexpr const char* difference_names[difference_kinds] = {
    "open shifted", "close shifted", "open slipped", "close slipped", "commission differs", "swap differs",
    "money differs", "still open on one side"};

struct Outcome {
    std::vector<Match> matched;       // in the live trades' order
    std::vector<std::size_t> missed;  // research rows no live trade matched
    std::vector<std::size_t> extra;   // live rows that match no research trade
    [[nodiscard]] bool within() const noexcept {
        if (!missed.empty() || !extra.empty()) return false;
        for (const Match& m : matched)
            if (m.outside != 0) return false;
        return true;
    }
};

namespace detail {
[[nodiscard]] inline std::int64_t distance(std::int64_t a, std::int64_t b) noexcept { return a > b ? a - b : b - a; }
// Live against research, positive when the live price is the higher.
[[nodiscard]] inline double points_between(double live, double research, double point) noexcept {
    return (live - research) / point;
}
}  // namespace detail

// The differences of one pair.
[[nodiscard]] inline Match compare(const TradeRecord& research, const TradeRecord& live, std::size_t research_row,
                                   std::size_t live_row, const Tolerance& tolerance, double point) noexcept {
    Match m;
    m.research = research_row;
    m.live = live_row;
    m.open_shift = live.open_bar - research.open_bar;
    const double sign = live.buy ? 1.0 : -1.0;  // a buy pays more when it opens higher
    m.open_slippage = sign * detail::points_between(live.open_price, research.open_price, point);
    const bool live_closed = live.close_bar >= 0, research_closed = research.close_bar >= 0;
    if (live_closed && research_closed) {
        m.close_shift = live.close_bar - research.close_bar;
        m.close_slippage = -sign * detail::points_between(live.close_price, research.close_price, point);
    }
    // A difference of nothing is 0, never -0 (a sell's sign turns 0 to -0).
    m.open_slippage += 0.0;
    m.close_slippage += 0.0;
    m.commission = live.commission - research.commission;
    m.swap = live.swap - research.swap;
    m.money = live.money - research.money;
    // A tolerance of points is met to a millionth of a point: prices written
    // in decimals rarely divide by the point exactly.
    const double points_allowed = tolerance.points + 1e-6;
    const auto flag = [&](bool beyond, Difference kind) {
        if (beyond) m.outside |= kind;
    };
    flag(detail::distance(live.open_bar, research.open_bar) > tolerance.bars, open_late);
    flag(detail::distance(m.close_shift, 0) > tolerance.bars, close_late);
    flag(!(std::fabs(m.open_slippage) <= points_allowed), open_slipped);
    flag(!(std::fabs(m.close_slippage) <= points_allowed), close_slipped);
    flag(!(std::fabs(m.commission) <= tolerance.money), commission_differs);
    flag(!(std::fabs(m.swap) <= tolerance.money), swap_differs);
    flag(live_closed != research_closed, open_differs);
    // The money follows from the fills, the bars held and the costs: a
    // difference of money is named on its own only where none of those
    // differs at all (a fill within the tolerance still moves the money).
    const bool explained = m.outside != 0 || m.open_shift != 0 || m.close_shift != 0 || m.open_slippage != 0 ||
                           m.close_slippage != 0;
    flag(!explained && !(std::fabs(m.money) <= tolerance.money), money_differs);
    return m;
}

// Matches each live trade, in order, with the research trade of its side
// whose opening bar lies nearest to its own within `tolerance.bars`, among
// those not matched yet (the earlier of two as near). Each research trade
// matches at most one live trade. Each side's research trades are taken in
// the order of their opening bars (a backtest's trades are in the order
// they opened), so a live trade looks only at those within its window.
[[nodiscard]] inline Outcome match(std::span<const TradeRecord> research, std::span<const TradeRecord> live,
                                   const Tolerance& tolerance, double point) {
    Outcome out;
    std::vector<bool> taken(research.size(), false);
    std::vector<std::size_t> side_rows[2];
    for (std::size_t r = 0; r < research.size(); ++r) side_rows[research[r].buy ? 0 : 1].push_back(r);
    for (auto& rows : side_rows)
        std::stable_sort(rows.begin(), rows.end(),
                         [&](std::size_t a, std::size_t b) { return research[a].open_bar < research[b].open_bar; });
    for (std::size_t l = 0; l < live.size(); ++l) {
        const std::vector<std::size_t>& rows = side_rows[live[l].buy ? 0 : 1];
        const std::int64_t first_bar = live[l].open_bar - tolerance.bars;
        auto at = std::lower_bound(rows.begin(), rows.end(), first_bar,
                                   [&](std::size_t r, std::int64_t bar) { return research[r].open_bar < bar; });
        std::size_t best = research.size();
        std::int64_t nearest = std::numeric_limits<std::int64_t>::max();
        for (; at != rows.end() && research[*at].open_bar - live[l].open_bar <= tolerance.bars; ++at) {
            if (taken[*at]) continue;
            const std::int64_t d = detail::distance(research[*at].open_bar, live[l].open_bar);
            // Taken in the order of their bars: the earlier of two as near.
            if (d < nearest) {
                nearest = d;
                best = *at;
            }
        }
        if (best == research.size()) {
            out.extra.push_back(l);
            continue;
        }
        taken[best] = true;
        out.matched.push_back(compare(research[best], live[l], best, l, tolerance, point));
    }
    for (std::size_t r = 0; r < research.size(); ++r)
        if (!taken[r]) out.missed.push_back(r);
    return out;
}

// Each side's realised equity at every bar, the closed trades' money up to
// and at that bar (a trade counts at its close bar; open ones not at all):
// both sides are measured the same way, as an account statement lists them.
[[nodiscard]] inline std::vector<double> realised_equity(std::span<const TradeRecord> trades, std::int64_t bars) {
    std::vector<double> at_bar(static_cast<std::size_t>(bars > 0 ? bars : 0), 0.0);
    for (const TradeRecord& t : trades)
        if (t.close_bar >= 0 && t.close_bar < bars) at_bar[static_cast<std::size_t>(t.close_bar)] += t.money;
    double sum = 0;
    for (double& v : at_bar) v = sum += v;
    return at_bar;
}

// What the research's loop supplies to a call at a bar, from the research's
// positions there: for an entry, `allowed` (the side holds fewer than
// max_positions after the bar's exits) and `anchor_price` (the open price
// of the side's latest position held after them, 0.0 with none); for an
// exit, `reference_price`, each position asked with its own open price: the
// logged one where it is one of the side's positions open at the bar (before
// its exits), else the oldest's (NaN with none).
struct LoopQuery {
    std::int64_t bar = 0;
    bool buy = true;
    double logged_reference = std::numeric_limits<double>::quiet_NaN();
};
struct LoopValues {
    double allowed = 1, anchor_price = 0;
    double reference_price = std::numeric_limits<double>::quiet_NaN();
};

// The queries in any order; the trades in the order they opened. One pass
// over the bars asked, keeping each side's positions open there.
[[nodiscard]] inline std::vector<LoopValues> loop_values(std::span<const TradeRecord> trades,
                                                         std::span<const LoopQuery> queries,
                                                         std::int64_t max_positions) {
    std::vector<LoopValues> out(queries.size());
    std::vector<std::size_t> order(queries.size());
    for (std::size_t q = 0; q < order.size(); ++q) order[q] = q;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return queries[a].bar < queries[b].bar; });
    std::vector<std::size_t> by_open(trades.size());
    for (std::size_t t = 0; t < by_open.size(); ++t) by_open[t] = t;
    std::stable_sort(by_open.begin(), by_open.end(),
                     [&](std::size_t a, std::size_t b) { return trades[a].open_bar < trades[b].open_bar; });
    std::vector<std::size_t> open[2];  // each side's positions opened before the bar, in the order they opened
    std::size_t next = 0;
    for (const std::size_t q : order) {
        const std::int64_t bar = queries[q].bar;
        for (; next < by_open.size() && trades[by_open[next]].open_bar < bar; ++next)
            open[trades[by_open[next]].buy ? 0 : 1].push_back(by_open[next]);
        std::vector<std::size_t>& side = open[queries[q].buy ? 0 : 1];
        // Those closed before this bar are gone for every later one too.
        std::erase_if(side, [&](std::size_t t) { return trades[t].close_bar >= 0 && trades[t].close_bar < bar; });
        LoopValues& v = out[q];
        std::int64_t held = 0;
        bool reference_found = false;
        for (const std::size_t t : side) {
            if (trades[t].close_bar < 0 || trades[t].close_bar > bar) {
                ++held;
                v.anchor_price = trades[t].open_price;
            }
            if (trades[t].open_price == queries[q].logged_reference) reference_found = true;
        }
        v.allowed = held < max_positions ? 1.0 : 0.0;
        v.reference_price = reference_found ? queries[q].logged_reference
                            : side.empty()  ? std::numeric_limits<double>::quiet_NaN()
                                            : trades[side.front()].open_price;
    }
    return out;
}

// One journal call, its arguments in its rule's table order: the logged
// values and the research's at that bar (NaN where the journal left the
// argument empty, and so nothing to compare).
struct Call {
    std::int64_t bar = 0;
    int logged_answer = 0;
    int research_answer = 0;
    std::span<const double> logged;
    std::span<const double> research;
};

struct Divergence {
    std::size_t call = 0;  // the call's position in the list
    // The first argument that differs, in table order; the arity (the
    // span's size) when the arguments agree and the answers do not.
    std::size_t argument = 0;
};

// Two values are the same when they are the same double (or both NaN): the
// journal writes them to read back exactly.
[[nodiscard]] inline bool same_value(double a, double b) noexcept {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// The first call, in the list's order (the journal's, bar by bar), whose
// arguments or answer differ from the research's; none: nothing differs.
[[nodiscard]] inline bool first_divergence(std::span<const Call> calls, Divergence& found) noexcept {
    for (std::size_t c = 0; c < calls.size(); ++c) {
        const Call& call = calls[c];
        const std::size_t n = call.logged.size() < call.research.size() ? call.logged.size() : call.research.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isnan(call.logged[i])) continue;  // not logged
            if (!same_value(call.logged[i], call.research[i])) {
                found = {c, i};
                return true;
            }
        }
        if (call.logged_answer != call.research_answer) {
            found = {c, n};
            return true;
        }
    }
    return false;
}

}  // namespace orvanta::engine::reconcile
