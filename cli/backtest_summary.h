// The figures of a backtest's summary, from what the engine's loop gives of
// one parameter set: the same figures, by the same names, in the same order
// and to the last bit, that the Python package's summary shows
// (python/orvanta/_statistics.py), whose sums, means and deviations are
// numpy's. Each sum here is numpy's own: pairwise, in runs of 8192 values
// (the iterator's buffer), so that the command and orvanta.backtest print the
// same digits on the same bars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/trading_loop.h"

namespace orvanta::cli {

// One figure: a number, a count, a moment of server_time (whole seconds), or
// a duration in nanoseconds (absent: none, pandas' NaT).
struct Figure {
    enum class Kind { number, count, moment, duration } kind = Kind::number;
    double number = 0;
    std::int64_t integer = 0;  // a count, seconds of a moment, nanoseconds of a duration
    bool missing = false;      // a duration that is NaT
};

struct NamedFigure {
    std::string name;
    Figure figure;
};

// What every figure needs of the history beside the set's own results.
struct History {
    const std::uint32_t* server_time = nullptr;
    const double* price = nullptr;
    std::ptrdiff_t rows = 0;
    double point = 1;
};

// The account as the Python package holds it (its fields as given).
struct AccountFields {
    double point_value = 0, lot = 1, commission = 0, swap_buy = 0, swap_sell = 0, deposit = 10'000;
    std::optional<int> triple_day = 3;
    engine::weekday_mask swap_days = engine::monday_to_friday;
    std::optional<double> margin, leverage, contract_size, risk;
    double margin_call = 100, stop_out = 50, lot_step = 0.01, min_lot = 0.01, max_lot = 100;
    [[nodiscard]] double money_per_point() const noexcept { return point_value * lot; }
    [[nodiscard]] double commission_per_side() const noexcept { return commission * lot; }
};

// Each trade's money: (points + swap points) x point value x lot, less the
// commission of each side charged (the open one only while it is open).
[[nodiscard]] double trade_money(const engine::Trade& trade, const AccountFields& account) noexcept;

// The summary, in the order the Python package shows it.
[[nodiscard]] std::vector<NamedFigure> summary_figures(const engine::SetResult& result, const History& history,
                                                        const std::optional<AccountFields>& account);

// numpy's sum of `count` doubles (np.add.reduce over one contiguous run).
[[nodiscard]] double numpy_sum(const double* values, std::size_t count) noexcept;

}  // namespace orvanta::cli
