"""The figures of a backtest's summary, from what the compiled loop gives of
one parameter set: its trades (the open ones valued at the last bar with a
price), its equity's highs and falls, and its equity at the end of each
server day. The same function makes the summary of `backtest` and every row
of a sweep, so that both speak of the same figures by the same names.

Every figure that a sweep can rank by counts the positions still open at the
last bar, valued there as the equity values them: a losing position held to
the end is a losing trade here.
"""

import math

import numpy as np

SECONDS_PER_DAY = 86400
DAYS_PER_YEAR = 365.25

# The reasons a trade closed, by the loop's codes.
REASONS = ("open", "rule", "stop_loss", "take_profit", "max_hold")


def _ratio(numerator, denominator):
    """numerator / denominator; with a denominator of 0, inf, -inf or NaN as
    the numerator's sign says."""
    if denominator > 0:
        return numerator / denominator
    return math.inf if numerator > 0 else -math.inf if numerator < 0 else math.nan


def _seconds(value):
    import pandas as pd

    return pd.NaT if value is None or not math.isfinite(value) else pd.Timedelta(seconds=float(value))


class Context:
    """What every set of one history shares: the bars' clock and prices, the
    point, the account."""

    def __init__(self, server_time, price, point, account):
        self.rows = len(price)
        self.point = point
        self.account = account
        self.server_time = server_time
        clock = np.asarray(server_time)
        self.first_time = int(clock[0]) if self.rows else 0
        self.last_time = int(clock[-1]) if self.rows else 0
        priced = np.flatnonzero(~np.isnan(price))
        self.first_price = float(price[priced[0]]) if priced.size else math.nan
        self.last_price = float(price[priced[-1]]) if priced.size else math.nan
        days = clock.astype(np.int64) // SECONDS_PER_DAY if self.rows else np.zeros(0, np.int64)
        self.days_sampled = int(np.count_nonzero(np.diff(days))) + 1 if self.rows else 0
        self.span_days = int(days[-1] - days[0]) + 1 if self.rows else 0

    @property
    def days_per_year(self):
        """The server days with bars in a year of this history."""
        return self.days_sampled / (self.span_days / DAYS_PER_YEAR) if self.span_days else math.nan


def trade_money(trades, account):
    """Each trade's money: (points + swap points) x point value x lot, less
    the commission of each side charged (the open one only while open)."""
    sides = np.where(trades["reason"] == 0, 1.0, 2.0)
    return ((trades["points"] + trades["swap_points"]) * account.money_per_point
            - sides * account.commission_per_side)


def _per_year(daily, start, scale, days_per_year):
    """(return per year, volatility per year, Sharpe, Sortino) of an equity
    sampled at the end of each server day, from `start`; the changes divided
    by `scale` (the deposit for percentages, 1 for points)."""
    if daily.size == 0:
        return math.nan, math.nan, math.nan, math.nan
    changes = np.diff(np.concatenate([[start], daily])) / scale
    mean = changes.mean()
    yearly = mean * days_per_year
    if changes.size < 2:
        return yearly, math.nan, math.nan, math.nan
    deviation = changes.std(ddof=1)
    volatility = deviation * math.sqrt(days_per_year)
    sharpe = mean / deviation * math.sqrt(days_per_year) if deviation > 0 else math.nan
    downside = math.sqrt(np.mean(np.minimum(changes, 0.0) ** 2))
    sortino = mean / downside * math.sqrt(days_per_year) if downside > 0 else (math.inf if mean > 0 else math.nan)
    return yearly, volatility, sharpe, sortino


def _trade_figures(values, unit, out):
    """The figures of the trades' results `values` (points or money)."""
    count = values.size
    wins, losses = values[values > 0], values[values < 0]
    gross_profit, gross_loss = float(wins.sum()), float(losses.sum())
    out[f"Profit [{unit}]"] = float(values.sum())
    out[f"Gross Profit [{unit}]"] = gross_profit
    out[f"Gross Loss [{unit}]"] = gross_loss
    out[f"Best Trade [{unit}]"] = float(values.max()) if count else math.nan
    out[f"Worst Trade [{unit}]"] = float(values.min()) if count else math.nan
    out[f"Avg. Trade [{unit}]"] = float(values.mean()) if count else math.nan
    win_rate = wins.size / count if count else math.nan
    average_win = wins.mean() if wins.size else 0.0
    average_loss = losses.mean() if losses.size else 0.0
    out[f"Expectancy [{unit}]"] = (win_rate * average_win + (losses.size / count) * average_loss
                                   if count else math.nan)
    return gross_profit, gross_loss, win_rate, wins, losses


def figures(row, kept, context, fields):
    """The summary of one set, name -> value, in the order it is shown."""
    import pandas as pd

    native = dict(zip(fields, row.tolist()))
    account = context.account
    trades = kept["trades"]
    points = trades["points"]
    count = points.size
    is_open = trades["reason"] == 0
    clock = context.server_time
    open_time = np.asarray(clock)[trades["open_row"]].astype(np.int64) if count else np.zeros(0, np.int64)
    close_row = np.where(is_open, context.rows - 1, trades["close_row"])
    close_time = np.asarray(clock)[close_row].astype(np.int64) if count else np.zeros(0, np.int64)
    held = (close_time - open_time).astype(np.float64)
    money = trade_money(trades, account) if account is not None else None

    out = {}
    out["Start"] = pd.Timestamp(context.first_time, unit="s")
    out["End"] = pd.Timestamp(context.last_time, unit="s")
    out["Duration"] = pd.Timedelta(seconds=context.last_time - context.first_time)
    out["Bars"] = context.rows
    out["Exposure Time [%]"] = 100.0 * native["exposed_bars"] / context.rows if context.rows else math.nan
    out["Final Equity [points]"] = native["final_equity"]
    out["Peak Equity [points]"] = native["peak_equity"]
    if account is not None:
        out["Final Equity [money]"] = account.deposit + native["final_money"]
        out["Peak Equity [money]"] = account.deposit + native["peak_money"]
        out["Return [%]"] = 100.0 * native["final_money"] / account.deposit
    out["Buy & Hold [points]"] = (context.last_price - context.first_price) / context.point
    out["Buy & Hold Return [%]"] = 100.0 * (context.last_price / context.first_price - 1.0)

    days_per_year = context.days_per_year
    yearly, volatility, sharpe, sortino = _per_year(kept["daily"], 0.0, 1.0, days_per_year)
    out["Return per Year [points]"] = yearly
    out["Volatility per Year [points]"] = volatility
    if account is not None:
        yearly_m, volatility_m, sharpe, sortino = _per_year(kept["daily_money"], 0.0, account.deposit,
                                                            days_per_year)
        out["Return per Year [%]"] = 100.0 * yearly_m
        out["Volatility per Year [%]"] = 100.0 * volatility_m
        balance = account.deposit + native["final_money"]
        years = context.span_days / DAYS_PER_YEAR
        out["CAGR [%]"] = (100.0 * ((balance / account.deposit) ** (1.0 / years) - 1.0) if balance > 0 and years > 0
                           else -100.0 if years > 0 else math.nan)
    out["Sharpe Ratio"] = sharpe
    out["Sortino Ratio"] = sortino
    if account is not None:
        out["Calmar Ratio"] = _ratio(out["Return per Year [%]"] / 100.0 * account.deposit,
                                     native["max_drawdown_money"])
    else:
        out["Calmar Ratio"] = _ratio(yearly, native["max_drawdown"])

    out["Max. Drawdown [points]"] = native["max_drawdown"]
    out["Avg. Drawdown [points]"] = (native["drawdown_depth_sum"] / native["drawdowns"] if native["drawdowns"]
                                     else 0.0)
    suffix = "_money" if account is not None else ""
    if account is not None:
        out["Max. Drawdown [money]"] = native["max_drawdown_money"]
        out["Max. Drawdown [%]"] = 100.0 * native["max_drawdown_money"] / account.deposit
        average = (native["drawdown_depth_sum_money"] / native["drawdowns_money"] if native["drawdowns_money"]
                   else 0.0)
        out["Avg. Drawdown [money]"] = average
        out["Avg. Drawdown [%]"] = 100.0 * average / account.deposit
    periods = native["drawdowns" + suffix]
    out["Max. Drawdown Duration"] = _seconds(native["longest_drawdown" + suffix] if periods else 0.0)
    out["Avg. Drawdown Duration"] = _seconds(native["drawdown_duration_sum" + suffix] / periods if periods else 0.0)

    out["# Trades"] = count
    out["Open Trades"] = int(is_open.sum())
    out["Open Trades [points]"] = native["open_points"]
    if account is not None:
        out["Open Trades [money]"] = float(money[is_open].sum())
    out["Oldest Open Trade Age"] = (pd.Timedelta(seconds=int(context.last_time - open_time[is_open].min()))
                                    if is_open.any() else pd.NaT)
    gross_profit, gross_loss, win_rate, wins, losses = _trade_figures(points, "points", out)
    out["Wins"] = int(wins.size)
    out["Losses"] = int(losses.size)
    out["Win Rate [%]"] = 100.0 * win_rate
    if account is not None:
        gross_profit, gross_loss, win_rate, wins, losses = _trade_figures(money, "money", out)
    out["Profit Factor"] = _ratio(gross_profit, -gross_loss)
    out["Profit / Drawdown"] = (_ratio(out["Profit [money]"], native["max_drawdown_money"]) if account is not None
                                else _ratio(out["Profit [points]"], native["max_drawdown"]))
    out["Max. Trade Duration"] = _seconds(held.max() if count else None)
    out["Avg. Trade Duration"] = _seconds(held.mean() if count else None)
    results = money if account is not None else points
    deviation = results.std(ddof=1) if count > 1 else math.nan
    out["SQN"] = math.sqrt(count) * results.mean() / deviation if count > 1 and deviation > 0 else math.nan
    if count == 0:
        out["Kelly Criterion"] = math.nan
    elif losses.size == 0:
        out["Kelly Criterion"] = win_rate
    elif wins.size == 0:
        out["Kelly Criterion"] = -math.inf
    else:
        out["Kelly Criterion"] = win_rate - (1.0 - win_rate) / (wins.mean() / -losses.mean())
    return out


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
