// orvanta reconcile LIVE.csv --bars BARS.csv: a live account's history
// against the research's backtest over the same bars (with orvanta
// backtest's options), matched and compared by the engine's reconciliation
// (engine/reconcile.h), and, given the live loop's journal, its first call
// that differs from the research's, explained as `orvanta FUNCTION` explains
// a call.
#pragma once

#include <atomic>
#include <optional>
#include <ostream>
#include <string>

#include "cli/backtest.h"

namespace orvanta::cli {

inline constexpr int reconcile_beyond_tolerance = 1;  // ran: something lies beyond the tolerances
inline constexpr int reconcile_usage_error = 2;      // bad options or input: nothing was compared

struct ReconcileOptions {
    BacktestOptions backtest;  // the research's, as orvanta backtest takes them (an account required)
    std::string bars;          // the bars' CSV file
    std::optional<std::string> journal;
    std::string tolerance_bars = "1";
    std::string tolerance_points = "0";
    bool json = false;
};

// Reconciles the live history in the file `live` with the research's and
// writes the table to `out`: 0 when everything lies within the tolerances,
// reconcile_beyond_tolerance when not, reconcile_usage_error for bad input
// (each problem on `err` with its file and line), backtest_interrupted on
// `stop`.
int run_reconcile(const ReconcileOptions& options, const std::string& live, std::ostream& out, std::ostream& err,
                  const std::atomic<bool>& stop);

}  // namespace orvanta::cli
