"""The figures of a backtest's summary, from what the compiled loop gives of
one parameter set: its trades (the open ones valued at the last bar with a
price), its equity's highs and falls, and its equity at the end of each
server day. The same columns, computed for every set at once, make the
summary of `backtest` (one set) and the rows of a sweep, so that both speak
of the same figures by the same names, bit for bit.

Every figure that a sweep can rank by counts the positions still open at the
last bar, valued there as the equity values them: a losing position held to
the end is a losing trade here.
"""

import math

import numpy as np

SECONDS_PER_DAY = 86400
DAYS_PER_YEAR = 365.25

# The reasons a trade closed, by the loop's codes.
REASONS = ("open", "rule", "stop_loss", "take_profit", "max_hold", "trailing_stop", "stop_out")


# The figures for which smaller is better: a sweep ranks them smallest
# first. Larger is better for every other figure (a loss or the worst trade
# is negative: larger is a smaller loss).
SMALLER_IS_BETTER = frozenset({
    "Volatility per Year [points]", "Volatility per Year [%]",
    "Max. Drawdown [points]", "Max. Drawdown [money]", "Max. Drawdown [%]",
    "Avg. Drawdown [points]", "Avg. Drawdown [money]", "Avg. Drawdown [%]",
    "Max. Drawdown Duration", "Avg. Drawdown Duration", "Oldest Open Trade Age", "Losses",
})


def smaller_is_better(name):
    """Whether a figure of the summary is the better the smaller it is."""
    return name in SMALLER_IS_BETTER


class Context:
    """What every set of one history shares: the bars' clock and prices, the
    point, the account. The clock never decreases (the bars are checked so
    before a run), which lets the days with bars be counted from where each
    day starts in it, without a pass over every bar."""

    def __init__(self, server_time, price, point, account):
        self.rows = len(price)
        self.point = point
        self.account = account
        self.server_time = server_time
        clock = np.asarray(server_time)
        self.first_time = int(clock[0]) if self.rows else 0
        self.last_time = int(clock[-1]) if self.rows else 0
        self.first_price = _first_priced(price)
        self.last_price = _first_priced(price[::-1])
        first_day, last_day = self.first_time // SECONDS_PER_DAY, self.last_time // SECONDS_PER_DAY
        if self.rows:
            # The first bar of each day after the first: a day has bars when
            # the next day's first bar comes later.
            starts = (np.arange(first_day + 1, last_day + 1, dtype=np.int64) * SECONDS_PER_DAY).astype(clock.dtype)
            firsts = np.append(np.searchsorted(clock, starts), self.rows)
            self.days_sampled = int(np.count_nonzero(np.diff(firsts))) + 1
        else:
            self.days_sampled = 0
        self.span_days = int(last_day - first_day) + 1 if self.rows else 0

    @property
    def days_per_year(self):
        """The server days with bars in a year of this history."""
        return self.days_sampled / (self.span_days / DAYS_PER_YEAR) if self.span_days else math.nan


def _first_priced(price, look=4096):
    """The first price that is not NaN (NaN: none), looked for `look` bars at
    a time: a history's first bars are priced, most often."""
    for start in range(0, len(price), look):
        found = np.flatnonzero(~np.isnan(price[start:start + look]))
        if found.size:
            return float(price[start + found[0]])
    return math.nan


def trade_money(trades, account):
    """Each trade's money: (points + swap points) x (point value x lots),
    less the commission x lots of each side charged (the open one only while
    open). A trade of the account's fixed lot has the account's own
    products, so its money is the same to the last bit however it was sized."""
    sides = np.where(trades["reason"] == 0, 1.0, 2.0)
    lots = trades["lots"] if "lots" in trades else None
    if lots is None:
        per_point, per_side = account.money_per_point, account.commission_per_side
    else:
        fixed = lots == account.lot
        per_point = np.where(fixed, account.money_per_point, account.point_value * lots)
        per_side = np.where(fixed, account.commission_per_side, account.commission * lots)
    return (trades["points"] + trades["swap_points"]) * per_point - sides * per_side


def names(account):
    """The summary's names, in order, with or without an account."""
    from types import SimpleNamespace

    fake = SimpleNamespace(deposit=1.0, money_per_point=1.0, commission_per_side=0.0)
    empty = {name: np.zeros(0) for name in ("points", "swap_points")}
    empty.update(reason=np.zeros(0, np.int8), open_row=np.zeros(0, np.int64), close_row=np.zeros(0, np.int64))
    context = Context(np.zeros(1, np.int64), np.ones(1), 1.0, fake if account else None)
    kept = {"trades": empty, "daily": np.zeros(1), "daily_money": np.zeros(1)}
    from . import _trading_loop

    fields = _trading_loop.summary_fields
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return list(figures(np.zeros(len(fields)), kept, context, fields))


# ---- Every set at once -------------------------------------------------------
#
# A sweep's rows and a backtest's summary come from the same columns, each
# figure computed for all sets in one pass of numpy. A set's trades (or its
# daily equity) lie end to end with the other sets'; a figure that sums or
# averages them takes the sets whose runs are equally long as the rows of one
# matrix, and a row of a C-ordered matrix is reduced exactly as the same
# values in an array of their own (the same pairwise summation): each set's
# figure is the one its own arrays give, bit for bit, whatever other sets
# share the sweep.


class _Runs:
    """The runs of values, one per set, lying end to end in `values`."""

    def __init__(self, values, lengths):
        self.values = values
        self.lengths = lengths
        self.starts = np.concatenate([[0], np.cumsum(lengths)[:-1]]).astype(np.int64) if lengths.size else lengths
        self.starts = self.starts.astype(np.int64)

    def where(self, keep):
        """The runs of the values that `keep` holds, each set's in its place."""
        owner = np.repeat(np.arange(self.lengths.size), self.lengths)
        kept = np.bincount(owner[keep], minlength=self.lengths.size).astype(np.int64)
        return _Runs(self.values[keep], kept)

    def reduce(self, function, empty, least=1):
        """function(matrix) -> one value per row, for each length's sets;
        `empty` for the sets without values."""
        out = np.full(self.lengths.size, empty, dtype=np.float64)
        for length in np.unique(self.lengths):
            if length < least:
                continue
            sets = np.flatnonzero(self.lengths == length)
            matrix = self.values[self.starts[sets, None] + np.arange(length)]
            out[sets] = function(matrix)
        return out

    def sum(self):
        return self.reduce(lambda m: m.sum(axis=1), 0.0)

    def mean(self):
        return self.reduce(lambda m: m.mean(axis=1), math.nan)

    def std(self):
        return self.reduce(lambda m: m.std(axis=1, ddof=1), math.nan, least=2)

    def max(self):
        return self.reduce(lambda m: m.max(axis=1), math.nan)

    def min(self):
        return self.reduce(lambda m: m.min(axis=1), math.nan)


def _ratios(numerator, denominator):
    """_ratio of each set."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(denominator > 0, numerator / np.where(denominator > 0, denominator, 1.0),
                        np.where(numerator > 0, math.inf, np.where(numerator < 0, -math.inf, math.nan)))


def _durations(seconds):
    """Seconds as timedelta64[ns], as pandas.Timedelta(seconds=...) makes them
    (the nanoseconds truncated); NaN (or inf) is NaT."""
    finite = np.isfinite(seconds)
    nanoseconds = np.where(finite, seconds, 0.0) * 1e9
    out = nanoseconds.astype(np.int64).view("m8[ns]")
    out[~finite] = np.timedelta64("NaT")
    return out


def _per_year_of(daily, start, scale, days_per_year):
    """_per_year of each set's daily equity (a _Runs)."""
    sets = daily.lengths.size
    first = np.zeros(daily.values.size, dtype=bool)
    first[daily.starts[daily.lengths > 0]] = True
    previous = np.empty_like(daily.values)
    previous[1:] = daily.values[:-1]
    previous[first] = start
    changes = _Runs((daily.values - previous) / scale, daily.lengths)
    mean = changes.mean()
    yearly = mean * days_per_year
    deviation = np.where(daily.lengths >= 2, changes.std(), math.nan) if sets else np.zeros(0)
    with np.errstate(divide="ignore", invalid="ignore"):
        volatility = deviation * math.sqrt(days_per_year)
        sharpe = np.where(deviation > 0, mean / deviation * math.sqrt(days_per_year), math.nan)
        downside = np.sqrt(_Runs(np.minimum(changes.values, 0.0) ** 2, daily.lengths).mean())
        sortino = np.where(downside > 0, mean / downside * math.sqrt(days_per_year),
                           np.where(mean > 0, math.inf, math.nan))
    few = daily.lengths < 2
    for figure in (volatility, sharpe, sortino):
        figure[few] = math.nan
    empty = daily.lengths == 0
    yearly[empty] = math.nan
    return yearly, volatility, sharpe, sortino


def _trade_columns(values, unit, out):
    """_trade_figures of each set's trades (a _Runs)."""
    count = values.lengths
    wins, losses = values.where(values.values > 0), values.where(values.values < 0)
    gross_profit, gross_loss = wins.sum(), losses.sum()
    out[f"Profit [{unit}]"] = values.sum()
    out[f"Gross Profit [{unit}]"] = gross_profit
    out[f"Gross Loss [{unit}]"] = gross_loss
    out[f"Best Trade [{unit}]"] = values.max()
    out[f"Worst Trade [{unit}]"] = values.min()
    out[f"Avg. Trade [{unit}]"] = values.mean()
    with np.errstate(divide="ignore", invalid="ignore"):
        win_rate = np.where(count > 0, wins.lengths / np.maximum(count, 1), math.nan)
        average_win = np.where(wins.lengths > 0, wins.mean(), 0.0)
        average_loss = np.where(losses.lengths > 0, losses.mean(), 0.0)
        out[f"Expectancy [{unit}]"] = np.where(
            count > 0, win_rate * average_win + (losses.lengths / np.maximum(count, 1)) * average_loss, math.nan)
    return gross_profit, gross_loss, win_rate, wins, losses


def columns(summaries, trades, trade_counts, daily, daily_money, day_counts, context, fields):
    with np.errstate(all="ignore"):
        return _columns(summaries, trades, trade_counts, daily, daily_money, day_counts, context, fields)


def _columns(summaries, trades, trade_counts, daily, daily_money, day_counts, context, fields):
    """The summary of every set, name -> one value per set (numpy arrays, in
    the order the summary shows them). `trades` holds every set's trades end
    to end (`trade_counts` of each), `daily` (and with an account
    `daily_money`) every set's equity at the end of each server day
    (`day_counts` of each)."""
    sets = summaries.shape[0]
    native = {name: summaries[:, k] for k, name in enumerate(fields)}
    account = context.account
    trade_counts = np.asarray(trade_counts, dtype=np.int64)
    day_counts = np.asarray(day_counts, dtype=np.int64)
    points = _Runs(np.asarray(trades["points"], dtype=np.float64), trade_counts)
    is_open = np.asarray(trades["reason"]) == 0
    if "open_time" in trades:  # looked up where the bars are (a cluster's workers)
        open_time = np.asarray(trades["open_time"], dtype=np.int64)
        close_time = np.asarray(trades["close_time"], dtype=np.int64)
    else:
        clock = np.asarray(context.server_time)
        open_row = np.asarray(trades["open_row"], dtype=np.int64)
        open_time = clock[open_row].astype(np.int64)
        close_row = np.where(is_open, context.rows - 1, np.asarray(trades["close_row"], dtype=np.int64))
        close_time = clock[close_row].astype(np.int64)
    held = _Runs((close_time - open_time).astype(np.float64), trade_counts)
    money = _Runs(trade_money(trades, account), trade_counts) if account is not None else None
    full = lambda value, dtype=np.float64: np.full(sets, value, dtype=dtype)  # noqa: E731

    out = {}
    out["Start"] = full(np.datetime64(context.first_time, "s").astype("M8[ns]"), "M8[ns]")
    out["End"] = full(np.datetime64(context.last_time, "s").astype("M8[ns]"), "M8[ns]")
    out["Duration"] = full(np.timedelta64(context.last_time - context.first_time, "s").astype("m8[ns]"), "m8[ns]")
    out["Bars"] = full(context.rows, np.int64)
    out["Exposure Time [%]"] = (100.0 * native["exposed_bars"] / context.rows if context.rows
                                else full(math.nan))
    out["Final Equity [points]"] = native["final_equity"]
    out["Peak Equity [points]"] = native["peak_equity"]
    if account is not None:
        out["Final Equity [money]"] = account.deposit + native["final_money"]
        out["Peak Equity [money]"] = account.deposit + native["peak_money"]
        out["Return [%]"] = 100.0 * native["final_money"] / account.deposit
    out["Buy & Hold [points]"] = full((context.last_price - context.first_price) / context.point)
    out["Buy & Hold Return [%]"] = full(100.0 * (context.last_price / context.first_price - 1.0))

    days_per_year = context.days_per_year
    yearly, volatility, sharpe, sortino = _per_year_of(_Runs(np.asarray(daily, np.float64), day_counts), 0.0, 1.0,
                                                       days_per_year)
    out["Return per Year [points]"] = yearly
    out["Volatility per Year [points]"] = volatility
    if account is not None:
        yearly_m, volatility_m, sharpe, sortino = _per_year_of(_Runs(np.asarray(daily_money, np.float64),
                                                                     day_counts), 0.0, account.deposit,
                                                               days_per_year)
        out["Return per Year [%]"] = 100.0 * yearly_m
        out["Volatility per Year [%]"] = 100.0 * volatility_m
        balance = account.deposit + native["final_money"]
        years = context.span_days / DAYS_PER_YEAR
        if years > 0:
            # The C library's pow, as for one set: numpy's own power may take
            # a vectorised path that rounds differently.
            exponent = 1.0 / years
            grown = 100.0 * (np.array([growth ** exponent for growth in
                                       (np.where(balance > 0, balance, 1.0) / account.deposit).tolist()],
                                      dtype=np.float64) - 1.0)
            out["CAGR [%]"] = np.where(balance > 0, grown, -100.0)
        else:
            out["CAGR [%]"] = full(math.nan)
    out["Sharpe Ratio"] = sharpe
    out["Sortino Ratio"] = sortino
    if account is not None:
        out["Calmar Ratio"] = _ratios(out["Return per Year [%]"] / 100.0 * account.deposit,
                                      native["max_drawdown_money"])
    else:
        out["Calmar Ratio"] = _ratios(yearly, native["max_drawdown"])

    with np.errstate(divide="ignore", invalid="ignore"):
        out["Max. Drawdown [points]"] = native["max_drawdown"]
        out["Avg. Drawdown [points]"] = np.where(native["drawdowns"] != 0, native["drawdown_depth_sum"]
                                                 / native["drawdowns"], 0.0)
        suffix = "_money" if account is not None else ""
        if account is not None:
            # In % of the high each fell from (the deposit included), as the
            # loop kept each drawdown's depth over its high.
            out["Max. Drawdown [money]"] = native["max_drawdown_money"]
            out["Max. Drawdown [%]"] = 100.0 * native["max_drawdown_relative_money"]
            periods = native["drawdowns_money"]
            out["Avg. Drawdown [money]"] = np.where(periods != 0, native["drawdown_depth_sum_money"] / periods, 0.0)
            out["Avg. Drawdown [%]"] = 100.0 * np.where(periods != 0, native["drawdown_relative_sum_money"] / periods,
                                                        0.0)
        periods = native["drawdowns" + suffix]
        out["Max. Drawdown Duration"] = _durations(np.where(periods != 0, native["longest_drawdown" + suffix], 0.0))
        out["Avg. Drawdown Duration"] = _durations(np.where(periods != 0, native["drawdown_duration_sum" + suffix]
                                                            / periods, 0.0))

    out["# Trades"] = trade_counts.copy()
    opened = points.where(is_open)
    out["Open Trades"] = opened.lengths
    out["Open Trades [points]"] = native["open_points"]
    if account is not None:
        out["Open Trades [money]"] = money.where(is_open).sum()
    oldest = _Runs(open_time[is_open].astype(np.float64), opened.lengths).min()
    age = np.full(sets, np.timedelta64("NaT"), dtype="m8[ns]")
    some = opened.lengths > 0
    age[some] = ((context.last_time - oldest[some].astype(np.int64)) * 1_000_000_000).view("m8[ns]")
    out["Oldest Open Trade Age"] = age
    # The figures without a unit, from the wins and losses on, are of one
    # basis: each trade's money (net of its commission and swap) with an
    # account, its points without; they follow that basis's own figures.
    gross_profit, gross_loss, win_rate, wins, losses = _trade_columns(points, "points", out)
    if account is not None:
        gross_profit, gross_loss, win_rate, wins, losses = _trade_columns(money, "money", out)
    out["Wins"] = wins.lengths
    out["Losses"] = losses.lengths
    out["Win Rate [%]"] = 100.0 * win_rate
    out["Profit Factor"] = _ratios(gross_profit, -gross_loss)
    out["Profit / Drawdown"] = (_ratios(out["Profit [money]"], native["max_drawdown_money"]) if account is not None
                                else _ratios(out["Profit [points]"], native["max_drawdown"]))
    out["Max. Trade Duration"] = _durations(held.max())
    out["Avg. Trade Duration"] = _durations(held.mean())
    results = money if account is not None else points
    count = trade_counts
    # Equal results spread by 0, whatever their mean's rounding: the SQN is
    # then inf, -inf or NaN as the mean is positive, negative or 0.
    deviation = np.where(results.max() == results.min(), 0.0, results.std())
    with np.errstate(divide="ignore", invalid="ignore"):
        out["SQN"] = np.where(count > 1, _ratios(np.sqrt(count.astype(np.float64)) * results.mean(), deviation),
                              math.nan)
        kelly = win_rate - (1.0 - win_rate) / (wins.mean() / -losses.mean())
    out["Kelly Criterion"] = np.where(count == 0, math.nan, np.where(
        losses.lengths == 0, win_rate, np.where(wins.lengths == 0, -math.inf, kelly)))
    if account is not None:
        # The account's costs and what its margin and sizing did.
        out["Commission [money]"] = native["commission_money"]
        out["Swap [money]"] = native["swap_money"]
        out["Refused Entries"] = native["refused_entries"].astype(np.int64)
        out["Entries Below Min. Lot"] = native["below_min_lot"].astype(np.int64)
        out["Stop-outs"] = native["stop_outs"].astype(np.int64)
        out["Margin Calls"] = native["margin_calls"].astype(np.int64)
        level = native["min_margin_level"]
        out["Min. Margin Level [%]"] = np.where(np.isinf(level), math.nan, level)
        out["Max. Margin Used [money]"] = native["max_margin_used"]
    return out


def _python(value):
    """A column's value as the summary of one backtest shows it."""
    if isinstance(value, np.datetime64):
        import pandas as pd

        return pd.Timestamp(value)
    if isinstance(value, np.timedelta64):
        import pandas as pd

        return pd.NaT if np.isnat(value) else pd.Timedelta(value)
    return value.item()


def figures(row, kept, context, fields):
    """The summary of one set, name -> value, in the order it is shown."""
    trades = kept["trades"]
    daily = kept["daily"]
    table = columns(np.asarray(row, dtype=np.float64).reshape(1, -1), trades, [len(trades["points"])], daily,
                    kept.get("daily_money"), [len(daily)], context, fields)
    return {name: _python(values[0]) for name, values in table.items()}
