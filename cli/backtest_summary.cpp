/*
 * Turns one parameter set's loop results and the price history into a flat, ordered list of named
 * figures. summary_figures drives it: one pass over the rows gives the calendar and first and last
 * prices, one pass over the trades gives their points, money and holding times, and the helpers
 * reduce those lists. Output is appended as it is computed, so the order of the statements is the
 * order of the summary. Nothing is kept between calls, and NaN or an absent duration stands for a
 * figure that has no value.
 */
#include "cli/backtest_summary.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace orvanta::cli {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::int64_t seconds_per_day = 86400;
constexpr double days_per_year = 365.25;

// numpy's pairwise summation of one run (pairwise_sum in its loops): eight
// accumulators over blocks of up to 128 values, halves beyond.
double pairwise(const double* a, std::size_t n) noexcept {
    // Fewer than eight values are added left to right, so the eight accumulators below can be
    // loaded without reading past the run.
    if (n < 8) {
        double sum = 0.;
        for (std::size_t i = 0; i < n; ++i) sum += a[i];
        return sum;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        // Stops at the last whole group of eight: with n = 20 this adds values 8 to 15, and the
        // loop after it adds 16 to 19 one at a time.
        for (; i < n - (n % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        // The brackets matter: floating-point addition is not associative, so another grouping
        // could change the last bits.
        double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) sum += a[i];
        return sum;
    }
    // The split falls on a multiple of eight: 300 values give half = 150, cut to 144, leaving 156
    // for the second call, which splits again into 72 and 84.
    std::size_t half = n / 2;
    half -= half % 8;
    return pairwise(a, half) + pairwise(a + half, n - half);
}

double sum_of(std::span<const double> values) noexcept { return numpy_sum(values.data(), values.size()); }

// numpy's mean: the sum over the count.
double mean_of(std::span<const double> values) noexcept {
    return values.empty() ? nan : sum_of(values) / static_cast<double>(values.size());
}

// numpy's std with ddof=1: the mean, the squared differences from it
// summed, over n - 1, its square root.
double deviation_of(std::span<const double> values) noexcept {
    // One value has no spread to estimate, and n - 1 would be 0.
    if (values.size() < 2) return nan;
    const double mean = sum_of(values) / static_cast<double>(values.size());
    // The squares are stored rather than added as they come, so that sum_of can add them pairwise;
    // a running total would round differently.
    std::vector<double> squares(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double difference = values[i] - mean;
        squares[i] = difference * difference;
    }
    return std::sqrt(sum_of(squares) / static_cast<double>(values.size() - 1));
}

double max_of(std::span<const double> values) noexcept {
    if (values.empty()) return nan;
    double best = values[0];
    for (const double value : values) {
        // Without this test a NaN would be lost: std::max(best, NaN) compares false and keeps
        // best. min_of needs it for the same reason.
        if (std::isnan(value)) return value;
        best = std::max(best, value);
    }
    return best;
}

double min_of(std::span<const double> values) noexcept {
    if (values.empty()) return nan;
    double worst = values[0];
    for (const double value : values) {
        if (std::isnan(value)) return value;
        worst = std::min(worst, value);
    }
    return worst;
}

// A ratio that is inf, -inf or NaN where the denominator is not positive.
double ratio(double numerator, double denominator) noexcept {
    // A NaN denominator also fails this test. With a denominator of 0, a numerator of 5 gives inf,
    // -5 gives -inf and 0 gives NaN.
    if (denominator > 0) return numerator / denominator;
    return numerator > 0 ? inf : numerator < 0 ? -inf : nan;
}

Figure number(double value) { return {Figure::Kind::number, value, 0, false}; }
Figure count(std::int64_t value) { return {Figure::Kind::count, 0, value, false}; }
Figure moment(std::int64_t seconds) { return {Figure::Kind::moment, 0, seconds, false}; }

// Seconds as pandas.Timedelta(seconds=...) makes them: the nanoseconds
// truncated; NaN (or inf) is NaT.
Figure duration(double seconds) {
    // Must come before the cast, since converting NaN or infinity to an integer is undefined. A
    // finite 1.5 becomes 1500000000 nanoseconds.
    if (!std::isfinite(seconds)) return {Figure::Kind::duration, 0, 0, true};
    return {Figure::Kind::duration, 0, static_cast<std::int64_t>(seconds * 1e9), false};
}

// yearly and volatility are in the unit that per_year's scale leaves, points for 1 or a fraction
// of the deposit; sharpe and sortino are ratios without a unit.
struct PerYear {
    double yearly, volatility, sharpe, sortino;
};

// The daily equity's changes (the first from `start`), over `scale`.
PerYear per_year(std::span<const double> daily, double scale, double days_a_year) {
    std::vector<double> changes(daily.size());
    // The first day's change is taken from 0, so daily must hold the gain since the start, without
    // the deposit. Values 10, 5, 20 over a scale of 100 give changes 0.1, -0.05, 0.15.
    for (std::size_t i = 0; i < daily.size(); ++i) changes[i] = (daily[i] - (i == 0 ? 0.0 : daily[i - 1])) / scale;
    const double mean = mean_of(changes);
    PerYear out{};
    // The daily mean is scaled linearly and not compounded; the compounded rate is the CAGR,
    // worked out in summary_figures.
    out.yearly = mean * days_a_year;
    const double deviation = daily.size() >= 2 ? deviation_of(changes) : nan;
    out.volatility = deviation * std::sqrt(days_a_year);
    // A deviation of 0 or NaN fails the comparison, so flat equity gives NaN here and not
    // infinity.
    out.sharpe = deviation > 0 ? mean / deviation * std::sqrt(days_a_year) : nan;
    // Days that gain enter as 0 but still count in the mean. Changes 0.1, -0.05, 0.15 give squares
    // 0, 0.0025, 0, hence a downside of sqrt(0.0025 / 3), about 0.029.
    std::vector<double> downs(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const double down = std::min(changes[i], 0.0);
        downs[i] = down * down;
    }
    const double downside = std::sqrt(mean_of(downs));
    if (downside > 0)
        out.sortino = mean / downside * std::sqrt(days_a_year);
    else
        out.sortino = mean > 0 ? inf : std::numeric_limits<double>::quiet_NaN();
    // Overrides what was set above: a single day with a gain would otherwise report an infinite
    // Sortino ratio. The yearly return needs only one day and stays.
    if (daily.size() < 2) out.volatility = out.sharpe = out.sortino = nan;
    if (daily.empty()) out.yearly = nan;
    return out;
}

// losses and gross_loss keep their negative sign, so callers negate them where a size is needed.
// win_rate is a fraction from 0 to 1, or NaN without trades.
struct TradeFigures {
    double gross_profit, gross_loss, win_rate;
    std::vector<double> wins, losses;
};

// The figures of the trades' results in one unit, appended in the order the
// Python package shows them.
TradeFigures trade_figures(const std::vector<double>& values, const char* unit, std::vector<NamedFigure>& out) {
    TradeFigures f{};
    for (const double value : values) {
        // A result of exactly 0 goes into neither list but still counts in the number of trades,
        // so wins and losses may add up to less than that.
        if (value > 0) f.wins.push_back(value);
        if (value < 0) f.losses.push_back(value);
    }
    const auto n = static_cast<double>(values.size());
    // Keeps the divisor above 0 when there are no trades.
    const double most = std::max(n, 1.0);
    f.gross_profit = sum_of(f.wins);
    f.gross_loss = sum_of(f.losses);
    const std::string suffix = std::string(" [") + unit + "]";
    out.push_back({"Profit" + suffix, number(sum_of(values))});
    out.push_back({"Gross Profit" + suffix, number(f.gross_profit)});
    out.push_back({"Gross Loss" + suffix, number(f.gross_loss)});
    out.push_back({"Best Trade" + suffix, number(max_of(values))});
    out.push_back({"Worst Trade" + suffix, number(min_of(values))});
    out.push_back({"Avg. Trade" + suffix, number(mean_of(values))});
    f.win_rate = values.empty() ? nan : static_cast<double>(f.wins.size()) / most;
    const double average_win = f.wins.empty() ? 0.0 : mean_of(f.wins);
    const double average_loss = f.losses.empty() ? 0.0 : mean_of(f.losses);
    // The average loss is already negative, so its term is added. Results 30, -10, 0, 20 give 0.5
    // * 25 + 0.25 * -10 = 10, which matches the average trade apart from rounding.
    out.push_back({"Expectancy" + suffix,
                   number(values.empty() ? nan
                                         : f.win_rate * average_win +
                                               (static_cast<double>(f.losses.size()) / most) * average_loss)});
    return f;
}

}  // namespace

double numpy_sum(const double* values, std::size_t count) noexcept {
    // The reduction starts from 0 and adds each buffer's pairwise sum.
    constexpr std::size_t buffer = 8192;
    double sum = 0.0;
    // 10000 values are added as one run of 8192 and one of 1808. Another buffer size would group
    // the additions differently and could change the last digits.
    for (std::size_t first = 0; first < count; first += buffer)
        sum += pairwise(values + first, std::min(buffer, count - first));
    return sum;
}

double trade_money(const engine::Trade& trade, const AccountFields& account) noexcept {
    const double sides = trade.reason == engine::Reason::open ? 1.0 : 2.0;
    // A trade of the fixed lot has the account's own products, as the
    // Python package computes them.
    const bool fixed = trade.lots == account.lot;
    const double per_point = fixed ? account.money_per_point() : account.point_value * trade.lots;
    const double per_side = fixed ? account.commission_per_side() : account.commission * trade.lots;
    // With 50 points, -2 swap points, a point value of 10, 0.1 lots and a commission of 3, a
    // closed trade gives 48 * 1 - 2 * 0.3 = 47.4, and one still open 47.7.
    return (trade.points + trade.swap_points) * per_point - sides * per_side;
}

// The trades' row numbers index history directly, so result must come from the same bars. Rows
// must be in time order, since the first and last rows are taken as the period's ends. Without an
// account the money figures are left out and the shared ratios are based on points.
std::vector<NamedFigure> summary_figures(const engine::SetResult& result, const History& history,
                                         const std::optional<AccountFields>& account) {
    const engine::Summary& native = result.summary;
    const std::ptrdiff_t rows = history.rows;
    const std::int64_t first_time = rows > 0 ? history.server_time[0] : 0;
    const std::int64_t last_time = rows > 0 ? history.server_time[rows - 1] : 0;
    double first_price = nan, last_price = nan;
    // Rows without a price are passed over, so buy and hold runs between the first and last prices
    // present. If every price is NaN, both stay NaN and so do those figures.
    for (std::ptrdiff_t row = 0; row < rows; ++row)
        if (!std::isnan(history.price[row])) {
            last_price = history.price[row];
            if (std::isnan(first_price)) first_price = history.price[row];
        }
    std::int64_t days_sampled = 0, span_days = 0;
    if (rows > 0) {
        days_sampled = 1;
        // Counts a day at each change of day number, which works because a day's rows are
        // adjacent. Days without a bar are not counted here, while span_days includes them.
        for (std::ptrdiff_t row = 1; row < rows; ++row)
            if (history.server_time[row] / seconds_per_day != history.server_time[row - 1] / seconds_per_day)
                ++days_sampled;
        span_days = last_time / seconds_per_day - first_time / seconds_per_day + 1;
    }
    // The number of days with bars that a year would hold at this rate: 10 such days in a span of
    // 12 give 10 / (12 / 365.25), about 304.4.
    const double days_a_year = span_days != 0 ? static_cast<double>(days_sampled) /
                                                    (static_cast<double>(span_days) / days_per_year)
                                              : nan;

    std::vector<double> points, money, held, open_times, open_money;
    for (const engine::Trade& trade : result.trades) {
        points.push_back(trade.points);
        const bool open = trade.reason == engine::Reason::open;
        const std::int64_t open_time = history.server_time[trade.open_row];
        // A trade still open is held up to the last bar; its close_row is not used.
        const std::int64_t close_time = history.server_time[open ? rows - 1 : trade.close_row];
        held.push_back(static_cast<double>(close_time - open_time));
        if (open) open_times.push_back(static_cast<double>(open_time));
        if (account) {
            money.push_back(trade_money(trade, *account));
            if (open) open_money.push_back(money.back());
        }
    }

    std::vector<NamedFigure> out;
    out.push_back({"Start", moment(first_time)});
    out.push_back({"End", moment(last_time)});
    // Worked out in integers, so no rounding enters. Times are 32-bit seconds, so even the longest
    // span fits in 64 bits as nanoseconds.
    out.push_back({"Duration", {Figure::Kind::duration, 0, (last_time - first_time) * 1'000'000'000, false}});
    out.push_back({"Bars", count(rows)});
    out.push_back({"Exposure Time [%]", number(rows > 0 ? 100.0 * native.exposed_bars / static_cast<double>(rows) : nan)});
    out.push_back({"Final Equity [points]", number(native.final_equity)});
    out.push_back({"Peak Equity [points]", number(native.peak_equity)});
    if (account) {
        // The loop's money figures are gains relative to the deposit, which is added here to give
        // a balance.
        out.push_back({"Final Equity [money]", number(account->deposit + native.final_money)});
        out.push_back({"Peak Equity [money]", number(account->deposit + native.peak_money)});
        out.push_back({"Return [%]", number(100.0 * native.final_money / account->deposit)});
    }
    // A rise from 1.1000 to 1.1050 with a point of 0.0001 is 50 points, and about 0.45% in the
    // next figure.
    out.push_back({"Buy & Hold [points]", number((last_price - first_price) / history.point)});
    out.push_back({"Buy & Hold Return [%]", number(100.0 * (last_price / first_price - 1.0))});

    const PerYear in_points = per_year(result.daily, 1.0, days_a_year);
    out.push_back({"Return per Year [points]", number(in_points.yearly)});
    out.push_back({"Volatility per Year [points]", number(in_points.volatility)});
    double sharpe = in_points.sharpe, sortino = in_points.sortino, return_per_year_percent = nan;
    if (account) {
        // Each day's change is divided by the initial deposit, not by the balance of that day, so
        // the results are fractions that become percentages below.
        const PerYear in_money = per_year(result.daily_money, account->deposit, days_a_year);
        return_per_year_percent = 100.0 * in_money.yearly;
        out.push_back({"Return per Year [%]", number(return_per_year_percent)});
        out.push_back({"Volatility per Year [%]", number(100.0 * in_money.volatility)});
        const double balance = account->deposit + native.final_money;
        const double years = static_cast<double>(span_days) / days_per_year;
        double cagr = nan;
        if (years > 0) {
            const double exponent = 1.0 / years;
            // A balance of 0 or less counts as a loss of 100%; the 1.0 only keeps pow from getting
            // a negative base. A deposit of 10000 grown to 12100 over two years gives 10%.
            const double growth = (balance > 0 ? balance : 1.0) / account->deposit;
            cagr = balance > 0 ? 100.0 * (std::pow(growth, exponent) - 1.0) : -100.0;
        }
        out.push_back({"CAGR [%]", number(cagr)});
        // With an account both ratios switch from points to money, so the two lines below show one
        // basis.
        sharpe = in_money.sharpe;
        sortino = in_money.sortino;
    }
    out.push_back({"Sharpe Ratio", number(sharpe)});
    out.push_back({"Sortino Ratio", number(sortino)});
    // The percentage is turned back into money per year so that it has the same unit as the
    // drawdown it is divided by.
    out.push_back({"Calmar Ratio", number(account ? ratio(return_per_year_percent / 100.0 * account->deposit,
                                                          native.max_drawdown_money)
                                                  : ratio(in_points.yearly, native.max_drawdown))});

    out.push_back({"Max. Drawdown [points]", number(native.max_drawdown)});
    out.push_back({"Avg. Drawdown [points]",
                   number(native.drawdowns != 0 ? native.drawdown_depth_sum / native.drawdowns : 0.0)});
    if (account) {
        // In % of the high each fell from (the deposit included), as the
        // loop kept each drawdown's depth over its high.
        const double periods = native.drawdowns_money;
        out.push_back({"Max. Drawdown [money]", number(native.max_drawdown_money)});
        // This can belong to a different drawdown than the largest in money: 1500 lost from a high
        // of 10000 is 15%, while 2000 lost from 20000 is only 10%.
        out.push_back({"Max. Drawdown [%]", number(100.0 * native.max_drawdown_relative_money)});
        out.push_back({"Avg. Drawdown [money]",
                       number(periods != 0 ? native.drawdown_depth_sum_money / periods : 0.0)});
        out.push_back({"Avg. Drawdown [%]",
                       number(100.0 * (periods != 0 ? native.drawdown_relative_sum_money / periods : 0.0))});
    }
    const double periods = account ? native.drawdowns_money : native.drawdowns;
    const double longest = account ? native.longest_drawdown_money : native.longest_drawdown;
    const double duration_sum = account ? native.drawdown_duration_sum_money : native.drawdown_duration_sum;
    // Without a drawdown the duration is 0, not absent.
    out.push_back({"Max. Drawdown Duration", duration(periods != 0 ? longest : 0.0)});
    out.push_back({"Avg. Drawdown Duration", duration(periods != 0 ? duration_sum / periods : 0.0)});

    out.push_back({"# Trades", count(static_cast<std::int64_t>(result.trades.size()))});
    out.push_back({"Open Trades", count(static_cast<std::int64_t>(open_times.size()))});
    out.push_back({"Open Trades [points]", number(native.open_points)});
    if (account) out.push_back({"Open Trades [money]", number(sum_of(open_money))});
    // Stays absent unless a trade is open. The oldest trade has the smallest opening time, and a
    // 32-bit time passes through double and back unchanged.
    Figure age{Figure::Kind::duration, 0, 0, true};
    if (!open_times.empty())
        age = {Figure::Kind::duration, 0, (last_time - static_cast<std::int64_t>(min_of(open_times))) * 1'000'000'000,
               false};
    out.push_back({"Oldest Open Trade Age", age});
    // The figures without a unit, from the wins and losses on, are of one
    // basis: each trade's money (net of its commission and swap) with an
    // account, its points without; they follow that basis's own figures.
    TradeFigures figures = trade_figures(points, "points", out);
    // The second call adds the money figures after the points figures, and its return value
    // replaces the first, so everything below uses the money results.
    if (account) figures = trade_figures(money, "money", out);
    out.push_back({"Wins", count(static_cast<std::int64_t>(figures.wins.size()))});
    out.push_back({"Losses", count(static_cast<std::int64_t>(figures.losses.size()))});
    out.push_back({"Win Rate [%]", number(100.0 * figures.win_rate)});
    // gross_loss is 0 or negative, hence the minus sign. Without losses the ratio is inf if there
    // was a gain, and NaN if there was none.
    out.push_back({"Profit Factor", number(ratio(figures.gross_profit, -figures.gross_loss))});
    out.push_back({"Profit / Drawdown", number(account ? ratio(sum_of(money), native.max_drawdown_money)
                                                       : ratio(sum_of(points), native.max_drawdown))});
    // Without trades held is empty, and the NaN from max_of and mean_of becomes an absent
    // duration.
    out.push_back({"Max. Trade Duration", duration(max_of(held))});
    out.push_back({"Avg. Trade Duration", duration(mean_of(held))});
    const std::vector<double>& results = account ? money : points;
    const std::size_t n = results.size();
    // Equal results spread by 0, whatever their mean's rounding: the SQN is
    // then inf, -inf or NaN as the mean is positive, negative or 0.
    const double deviation = max_of(results) == min_of(results) ? 0.0 : deviation_of(results);
    // Results 10, 20, 30 have mean 20 and deviation 10, giving sqrt(3) * 2, about 3.46. One trade
    // alone gives NaN.
    out.push_back({"SQN", number(n > 1 ? ratio(std::sqrt(static_cast<double>(n)) * mean_of(results), deviation)
                                       : nan)});
    double kelly = nan;
    if (n != 0) {
        // The empty lists are handled first because their mean would be NaN. Otherwise, a win rate
        // of 0.5 with an average win of 30 and an average loss of -10 gives 0.5 - 0.5 / 3, about
        // 0.33.
        if (figures.losses.empty())
            kelly = figures.win_rate;
        else if (figures.wins.empty())
            kelly = -inf;
        else
            kelly = figures.win_rate - (1.0 - figures.win_rate) / (mean_of(figures.wins) / -mean_of(figures.losses));
    }
    out.push_back({"Kelly Criterion", number(kelly)});
    if (account) {
        // The account's costs and what its margin and sizing did.
        const auto whole = [](double value) { return count(static_cast<std::int64_t>(value)); };
        out.push_back({"Commission [money]", number(native.commission_money)});
        out.push_back({"Swap [money]", number(native.swap_money)});
        out.push_back({"Refused Entries", whole(native.refused_entries)});
        out.push_back({"Entries Below Min. Lot", whole(native.below_min_lot)});
        out.push_back({"Stop-outs", whole(native.stop_outs)});
        out.push_back({"Margin Calls", whole(native.margin_calls)});
        // An infinite level is shown as NaN; a finite one passes unchanged.
        out.push_back({"Min. Margin Level [%]", number(std::isinf(native.min_margin_level) ? nan : native.min_margin_level)});
        out.push_back({"Max. Margin Used [money]", number(native.max_margin_used)});
    }
    return out;
}

}  // namespace orvanta::cli
