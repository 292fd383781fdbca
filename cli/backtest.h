// orvanta backtest BARS.csv: the engine's trading loop over a CSV file of
// bars, with the Python backtest's arguments, writing the trades and the
// summary as CSV or JSON with the same figures, bit for bit, that
// orvanta.backtest gives on the same bars.
#pragma once

#include <atomic>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvanta::cli {

inline constexpr int backtest_usage_error = 2;   // bad options or bars: nothing was run
inline constexpr int backtest_interrupted = 130;  // stopped by SIGINT, as a shell reports it

// The options as given, each a text that the run parses and checks.
struct BacktestOptions {
    // NAME=VALUE each: VALUE a column of the bars, or else a value of the
    // argument's kind. An argument not given is read from the column of its
    // own name (but for those the loop supplies).
    std::vector<std::string> entry, exit, calendar, hours;
    bool use_calendar = false, use_hours = false;
    std::string point;
    std::string max_positions = "1";
    std::string sides = "buy,sell";
    std::optional<std::string> stop_loss, take_profit, max_hold, trailing_stop, slippage, fill;
    // NAME=VALUE each of point_value, lot, commission, swap_buy, swap_sell,
    // triple_day (a weekday 0 to 6, or none) and deposit.
    std::optional<std::vector<std::string>> account;
    bool json = false;
    // --digits N: the CSV's numbers rounded to N significant digits, for a
    // person to read (1 to 17); without it each is the exact double.
    std::optional<std::string> digits;
};

// Runs the backtest over `in` (named `source` in messages) and writes the
// summary and the trades to `out`; 0, or backtest_usage_error with each
// problem on `err` (file, line and column for the bars), or
// backtest_interrupted once `stop` is set (the caller's SIGINT handler sets
// it), or 1 for a failed write.
int run_backtest(const BacktestOptions& options, std::istream& in, const std::string& source, std::ostream& out,
                 std::ostream& err, const std::atomic<bool>& stop);

}  // namespace orvanta::cli
