"""orvanta.backtest and sweep(..., "backtest"): the trades, bar for bar, of a
reference loop in plain Python over the native library's exports, the same
calls answered by the orvanta command's replay, a history small enough to
follow by hand, sweeps on threads and on a cluster, and the errors."""

import csv
import datetime
import itertools
import json
import math
import subprocess

import numpy as np
import pandas as pd
import pytest

import orvanta
from reference_loop import CALENDAR, ENTRY, EXIT, HOURS, reference_backtest, synthetic_bars

POINT = 0.0001

# (name, bars, arguments): together they make every part of the loop decide:
# both sides with the filters, the anchor and max_positions; one side with
# bound columns (a 32-bit count per bar, the exit's reference); no filters,
# no spread.
CASES = [
    ("both sides, filters, three positions", dict(n=100_000, nan_every=997),
     dict(entry=ENTRY, exit=EXIT, calendar=CALENDAR, hours=HOURS, max_positions=3)),
    ("sells, bound columns", dict(n=30_000, seed=11),
     dict(entry={**ENTRY, "distance_points": "distance_column"}, exit={**EXIT, "reference_price": "mean"},
          calendar=CALENDAR, max_positions=2, sides=("sell",))),
    ("buys, no filters, no spread", dict(n=30_000, seed=12, nan_every=101),
     dict(entry=ENTRY, exit=EXIT, max_positions=1, sides=("buy",))),
    # The protective exits, each deciding, stops filled inside the bars'
    # highs and lows, and the money of an account with swap and commission.
    ("stops inside the bars, take-profit, holding time, money", dict(n=60_000, seed=13, nan_every=499, ranged=True),
     dict(entry=ENTRY, exit={**EXIT, "distance_points": 12}, calendar=CALENDAR, max_positions=2, stop_loss=9.0,
          take_profit=14.0, max_hold=40 * 60,
          account=dict(point_value=10.0, lot=0.2, commission=3.5, swap_buy=-0.7, swap_sell=0.3, triple_day=3))),
    ("stops at the bars' prices", dict(n=30_000, seed=14),
     dict(entry=ENTRY, exit={**EXIT, "distance_points": 30}, max_positions=2, stop_loss=6.0, take_profit=8.0)),
]


def _native_account(account):
    """The reference's account: money per point, commission per side."""
    if account is None:
        return None
    return dict(money_per_point=account["point_value"] * account["lot"],
                commission=account["commission"] * account["lot"], swap_buy=account["swap_buy"],
                swap_sell=account["swap_sell"], triple_day=account["triple_day"])


def _trades_of(result):
    t = result.trades
    return list(zip(t["side"].astype(str), t["open_row"].tolist(), t["open_price"].tolist(),
                    t["close_row"].fillna(-1).astype(int).tolist(), t["close_price"].tolist(), t["points"].tolist(),
                    t["reason"].astype(str).tolist(), t["swap_points"].tolist()))


def _same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


@pytest.fixture(scope="module", params=CASES, ids=[case[0] for case in CASES])
def compared(request, library):
    """The backtest and the reference loop over one case."""
    _, shape, arguments = request.param
    bars = synthetic_bars(**shape)
    if request.param[0].endswith("no spread"):
        bars = bars.drop(columns="spread_points")
    result = orvanta.backtest(bars, point=POINT, **arguments)
    record, stats, money = [], {}, []
    sampled = set(range(0, len(bars), 53))
    reference = {**arguments, "account": _native_account(arguments.get("account"))}
    trades, equity = reference_backtest(library, bars, point=POINT, record=record, stats=stats, rows=sampled,
                                        money=money, **reference)
    return bars, arguments, result, trades, equity, money, record, stats


def test_trades_equal_the_reference_loop_bar_for_bar(compared):
    bars, arguments, result, trades, equity, money, _, stats = compared
    got = _trades_of(result)
    closed = [t for t in trades if t[3] >= 0]
    assert len(closed) > 50 and len(closed) < len(trades) + 1
    first_difference = next((k for k, (a, b) in enumerate(zip(got, trades))
                             if not all(_same(x, y) for x, y in zip(a, b))), None)
    assert first_difference is None, (first_difference, got[first_difference], trades[first_difference])
    assert len(got) == len(trades)
    np.testing.assert_array_equal(result.equity.to_numpy(), np.array(equity))
    assert result.equity.index.equals(bars.index)
    # Every part of the loop decided something: max_positions stopped
    # entries that every other test let through, so did the anchor (which
    # can, with room for more than one position) and, where given, the
    # filters.
    assert stats.get("allowed", 0) > 0, stats
    if arguments["max_positions"] > 1:
        assert stats.get("anchor", 0) > 0, stats
    if "calendar" in arguments:
        assert stats.get("filters", 0) > 0, stats
    # Each protective exit given closed something.
    reasons = set(result.trades["reason"].astype(str))
    for name in ("stop_loss", "take_profit", "max_hold"):
        assert (name in reasons) == (name in arguments), (name, reasons)
    if "account" in arguments:
        deposit = orvanta.Account(**arguments["account"]).deposit
        np.testing.assert_allclose(result.equity_money.to_numpy() - deposit, np.array(money),
                                   rtol=1e-9, atol=1e-7)
        assert (result.trades["swap_points"] != 0).any()
    # The summary is the trades' and the equity's, the open positions
    # valued at the last bar.
    summary = result.summary
    points = np.array([t[5] for t in trades])
    assert summary["# Trades"] == len(trades) and summary["Open Trades"] == len(trades) - len(closed)
    # The wins and losses are of the trades' money with an account (their
    # commission and swap charged), of their points without; the drawdown
    # in % is of the equity's running peak, the deposit included.
    results = points
    if "account" in arguments:
        account = orvanta.Account(**arguments["account"])
        sides = np.array([1.0 if t[3] < 0 else 2.0 for t in trades])
        results = ((points + np.array([t[7] for t in trades])) * account.money_per_point
                   - sides * account.commission_per_side)
        assert (results > 0).sum() != (points > 0).sum()  # the history tells the two apart
        money_equity = account.deposit + np.array(money)
        money_peak = np.maximum.accumulate(np.concatenate([[account.deposit], money_equity]))[1:]
        assert summary["Max. Drawdown [%]"] == pytest.approx(
            100 * ((money_peak - money_equity) / money_peak).max(), rel=1e-9)
    assert summary["Wins"] == (results > 0).sum() and summary["Losses"] == (results < 0).sum()
    assert summary["Profit [points]"] == pytest.approx(points.sum(), rel=1e-12)
    assert summary["Profit [points]"] == pytest.approx(summary["Final Equity [points]"], rel=1e-9)
    peak = np.maximum.accumulate(np.concatenate([[0.0], equity]))
    assert summary["Max. Drawdown [points]"] == pytest.approx((peak[1:] - np.array(equity)).max(), rel=1e-12)
    assert summary["Final Equity [points]"] == equity[-1]
    assert summary["Open Trades [points]"] == pytest.approx(points[[t[3] < 0 for t in trades]].sum(), rel=1e-9)


def test_bars_without_a_price_open_and_close_nothing(compared):
    bars, _, result, *_ = compared
    missing = set(np.flatnonzero(bars["price"].isna().to_numpy()).tolist())
    if not missing:
        pytest.skip("no NaN prices in this history")
    assert not missing & set(result.trades["open_row"].tolist())
    assert not missing & set(result.trades["close_row"].dropna().astype(int).tolist())


def _replay(cli, tmp_path, rule, calls):
    names = [name for name in orvanta.arguments(rule)]
    path = tmp_path / f"{rule}.csv"
    with path.open("w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(names)
        for args, _ in calls:
            writer.writerow([repr(float(v)) if isinstance(v, float) else int(v) for v in args])
    run = subprocess.run([str(cli), "replay", rule, str(path), "--json"], capture_output=True, text=True, check=True)
    return [json.loads(line)["answer"] for line in run.stdout.splitlines()]


def test_the_loops_calls_are_answered_alike_by_the_command(compared, cli, tmp_path):
    """The reference's calls of a sample of bars, with the positions' values
    for allowed, anchor_price and reference_price, through orvanta replay."""
    *_, record, _ = compared  # (..., money, record, stats)
    by_rule = {}
    for rule, args, answer in record:
        by_rule.setdefault(rule, []).append((args, answer))
    assert {"open_buy", "close_buy"} <= set(by_rule) or {"open_sell", "close_sell"} <= set(by_rule)
    for rule, calls in by_rule.items():
        assert _replay(cli, tmp_path, rule, calls) == [answer for _, answer in calls], rule


# ---- A history to follow by hand ----------------------------------------------------
# point 1, bid and ask one point apart. The entry's tests all hold but the
# signal's (and the side's reference test, which picks the side); the exit's
# all hold but the distance from the open price.

HAND_BARS = pd.DataFrame({
    "server_time": [100, 160, 220, 280, 340, 400],
    "price": [100.0, 90.0, 95.0, 120.0, np.nan, 80.0],
    "spread_points": [1.0] * 6,
    "signal": [-100.0, 0.0, -100.0, 0.0, -100.0, -100.0],
}, index=pd.date_range("2024-01-02", periods=6, freq="min"))
HAND_ENTRY = dict(reference_price=1000.0, change1_end=0.0, change1_start=0.0, change1_points=-1e9,
                  change2_end=0.0, change2_start=0.0, change2_points=-1e9, distance_points=0, signal_limit=0.0,
                  signal_level=50.0, use_anchor=0, anchor_points=0)
HAND_EXIT = dict(signal_limit=-1e9, signal_level=-1e9, distance_points=5, signal=0.0)

HAND_CASES = [
    # (max_positions, trades as (open_row, open_price, close_row, close_price, points), equity)
    # Bar 0 opens at the ask 101; bar 2's entry is refused (one position
    # already); bar 3 closes at the bid 120; bar 4 has no price; bar 5 opens
    # again and stays open, valued at the last bar (the bid 80 less its ask
    # 81) in the equity and in the summary alike.
    (1, [(0, 101.0, 3, 120.0, 19.0), (5, 81.0, None, None, -1.0)], [-1, -11, -6, 19, 19, 18]),
    # Two at a time: bar 2 opens a second at 96, bar 3 closes both.
    (2, [(0, 101.0, 3, 120.0, 19.0), (2, 96.0, 3, 120.0, 24.0), (5, 81.0, None, None, -1.0)],
     [-1, -11, -7, 43, 43, 42]),
]


@pytest.mark.parametrize("max_positions, expected, equity", HAND_CASES)
def test_a_history_followed_by_hand(max_positions, expected, equity):
    result = orvanta.backtest(HAND_BARS, entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0, max_positions=max_positions)
    got = [(r.open_row, r.open_price, None if pd.isna(r.close_row) else r.close_row,
            None if math.isnan(r.close_price) else r.close_price, None if math.isnan(r.points) else r.points)
           for r in result.trades.itertuples()]
    assert got == expected
    assert list(result.trades["side"]) == ["buy"] * len(expected)
    assert list(result.trades["open_time"]) == [HAND_BARS["server_time"][row] for row, *_ in expected]
    assert result.equity.tolist() == equity
    summary = result.summary
    assert summary["# Trades"] == len(expected) and summary["Open Trades"] == 1
    assert summary["Profit [points]"] == sum(t[4] for t in expected) == equity[-1]
    assert summary["Open Trades [points]"] == -1.0
    # Opened at bar 5, the last: no time held yet.
    assert summary["Oldest Open Trade Age"] == pd.Timedelta(0)
    assert list(result.trades["reason"]) == ["rule"] * (len(expected) - 1) + ["open"]
    assert summary["Max. Drawdown [points]"] == 11.0
    assert summary["Exposure Time [%]"] == pytest.approx(100 * 4 / 6)


# The protective exits on the same history: the buy opened at bar 0 at the
# ask 101. (keywords, extra columns, trades as (open_row, open_price,
# close_row, close_price, points, reason)); the last trade, opened at bar 5,
# stays open.
PROTECTIVE_CASES = [
    # Bar 1's bid 90 is 11 points below 101: at or below -5, closed at the bid.
    ("a stop at the bar's price", dict(stop_loss=5), {},
     [(0, 101.0, 1, 90.0, -11.0, "stop_loss"), (2, 96.0, 3, 120.0, 24.0, "rule")]),
    # With a high and a low, the stop's level 96 lies inside bar 1's 89 to
    # 99: filled at 96.
    ("a stop inside the bar", dict(stop_loss=5), dict(high=[100.0, 99, 96, 125, np.nan, 80], low=[99.0, 89, 94, 94, np.nan, 80]),
     [(0, 101.0, 1, 96.0, -5.0, "stop_loss"), (2, 96.0, 3, 120.0, 24.0, "rule")]),
    # Bar 1 lies wholly below the level (its high 95): the price jumped past
    # it, filled at the bar's bid 90.
    ("a stop jumped past", dict(stop_loss=5), dict(high=[100.0, 95, 96, 125, np.nan, 80], low=[99.0, 89, 94, 94, np.nan, 80]),
     [(0, 101.0, 1, 90.0, -11.0, "stop_loss"), (2, 96.0, 3, 120.0, 24.0, "rule")]),
    # The stop at 86 holds the buy through bar 1's low 89; the take-profit's
    # level 111 lies inside bar 3's 94 to 125: filled at 111.
    ("a take-profit inside the bar", dict(stop_loss=15, take_profit=10),
     dict(high=[100.0, 99, 96, 125, np.nan, 80], low=[99.0, 89, 94, 94, np.nan, 80]),
     [(0, 101.0, 3, 111.0, 10.0, "take_profit")]),
    # Both levels inside bar 3 (86 and 111 of the buy at 101): the worse, the stop.
    ("both levels inside one bar", dict(stop_loss=15, take_profit=10),
     dict(high=[100.0, 99, 96, 125, np.nan, 80], low=[99.0, 89, 94, 80, np.nan, 80]),
     [(0, 101.0, 3, 86.0, -15.0, "stop_loss")]),
    # Held 60 seconds at bar 1: closed at its bid 90, before the rule is asked.
    ("a holding time", dict(max_hold=60), {},
     [(0, 101.0, 1, 90.0, -11.0, "max_hold"), (2, 96.0, 3, 120.0, 24.0, "max_hold")]),
]


@pytest.mark.parametrize("what, keywords, columns, expected", PROTECTIVE_CASES, ids=[c[0] for c in PROTECTIVE_CASES])
def test_protective_exits_by_hand(what, keywords, columns, expected):
    result = orvanta.backtest(HAND_BARS.assign(**columns), entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0, **keywords)
    t = result.trades
    closed = t[t["reason"] != "open"]
    got = list(zip(closed["open_row"], closed["open_price"], closed["close_row"].astype(int), closed["close_price"],
                   closed["points"], closed["reason"].astype(str)))
    assert got == expected
    assert list(t["reason"].astype(str))[-1] == "open" and t["open_row"].iloc[-1] == 5


# Money: the hand history a day apart, Tuesday 2024-01-02 12:00 to Monday
# 2024-01-08 12:00; point value 2 for a lot of 0.5 (1 a point), commission
# 3 a lot a side (1.5), swap -0.5 points a night for a buy, Wednesday's
# midnight three times. The first buy is held over Tuesday's, Wednesday's
# (x3) and Thursday's midnights: swap -2.5 points, money (19 - 2.5) x 1 -
# 2 x 1.5 = 13.5. The second is opened at bar 5 and open: -1 - 1.5 = -2.5.
DAY_BARS = HAND_BARS.assign(server_time=1704196800 + 86400 * np.array([0, 1, 2, 3, 4, 6]))
DAY_ACCOUNT = dict(point_value=2.0, lot=0.5, commission=3.0, swap_buy=-0.5, swap_sell=0.25, triple_day=3,
                   deposit=1000.0)


def test_money_by_hand():
    result = orvanta.backtest(DAY_BARS, entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0, account=DAY_ACCOUNT)
    t = result.trades
    assert t["swap_points"].tolist() == [-2.5, 0.0]
    assert t["money"].tolist() == [13.5, -2.5]
    # Bar 1: -11 points and one night's swap, less the open's commission.
    assert (result.equity_money - 1000.0).tolist() == [-2.5, -13.0, -9.5, 13.5, 13.5, 11.0]
    s = result.summary
    assert s["Final Equity [money]"] == 1011.0 and s["Return [%]"] == pytest.approx(1.1)
    assert s["Profit [money]"] == 11.0 and s["Open Trades [money]"] == -2.5
    assert s["Max. Drawdown [money]"] == 13.0 and s["Max. Drawdown [%]"] == pytest.approx(1.3)
    assert s["Oldest Open Trade Age"] == pd.Timedelta(0)
    # The figures in points are what they are without an account.
    plain = orvanta.backtest(DAY_BARS, entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0)
    for name, value in plain.summary.items():
        assert _same_figure(s[name], value) or name in ("Sharpe Ratio", "Sortino Ratio", "Calmar Ratio",
                                                         "Profit Factor", "Profit / Drawdown", "SQN",
                                                         "Kelly Criterion", "Max. Drawdown Duration",
                                                         "Avg. Drawdown Duration"), name


def test_money_is_computed_in_the_manuals_order():
    """(points + swap) x (point_value x lot) - sides x (commission x lot),
    each step a double: to the last bit, where multiplying left to right
    gives another number for some trades."""
    account = dict(point_value=0.7, lot=0.3, commission=1.1, swap_buy=-0.37, swap_sell=0.13, triple_day=3)
    result = orvanta.backtest(synthetic_bars(20_000, seed=15), entry=ENTRY, exit=EXIT, point=POINT,
                              max_positions=3, account=account)
    t = result.trades
    points, swap = t["points"].to_numpy(), t["swap_points"].to_numpy()
    sides = np.where(t["reason"].astype(str) == "open", 1.0, 2.0)
    value, fee = account["point_value"] * account["lot"], account["commission"] * account["lot"]
    np.testing.assert_array_equal(t["money"].to_numpy(), (points + swap) * value - sides * fee)
    assert (swap != 0).any() and (sides == 1.0).any()
    left_to_right = (points + swap) * account["point_value"] * account["lot"] - sides * account["commission"] * \
        account["lot"]
    assert (left_to_right != t["money"].to_numpy()).any()


# The statistics of the day-apart history, worked by hand. Its six bars are
# each the last of their server day: the daily equity in points is the
# equity, -1, -11, -6, 19, 19, 18; its changes d from 0 are -1, -10, 5, 25,
# 0, -1 (mean 3, sample variance 698 / 5); 6 days sampled over 7 calendar
# days (Tuesday to Monday), so A = 6 x 365.25 / 7 days a year. The
# drawdowns: from bar 0 (below 0) to bar 3 (19), 3 days, 11 deep; from bar
# 4 (the last at 19) to the end, 2 days, 1 deep. The trades: 19 and -1
# points, held 3 days and 0.
A = 6 * 365.25 / 7
DAY = pd.Timedelta(days=1)
BY_HAND_POINTS = {
    "Start": pd.Timestamp("2024-01-02 12:00"), "End": pd.Timestamp("2024-01-08 12:00"), "Duration": 6 * DAY,
    "Bars": 6, "Exposure Time [%]": 100 * 4 / 6, "Final Equity [points]": 18.0, "Peak Equity [points]": 19.0,
    "Buy & Hold [points]": -20.0, "Buy & Hold Return [%]": -20.0,
    "Return per Year [points]": 3 * A, "Volatility per Year [points]": math.sqrt(698 / 5) * math.sqrt(A),
    "Sharpe Ratio": 3 / math.sqrt(698 / 5) * math.sqrt(A), "Sortino Ratio": 3 / math.sqrt(102 / 6) * math.sqrt(A),
    "Calmar Ratio": 3 * A / 11, "Max. Drawdown [points]": 11.0, "Avg. Drawdown [points]": 6.0,
    "Max. Drawdown Duration": 3 * DAY, "Avg. Drawdown Duration": 2.5 * DAY,
    "# Trades": 2, "Open Trades": 1, "Open Trades [points]": -1.0, "Oldest Open Trade Age": pd.Timedelta(0),
    "Profit [points]": 18.0, "Gross Profit [points]": 19.0, "Gross Loss [points]": -1.0,
    "Best Trade [points]": 19.0, "Worst Trade [points]": -1.0, "Avg. Trade [points]": 9.0,
    "Expectancy [points]": 0.5 * 19 + 0.5 * -1, "Wins": 1, "Losses": 1, "Win Rate [%]": 50.0,
    "Profit Factor": 19.0, "Profit / Drawdown": 18 / 11, "Max. Trade Duration": 3 * DAY,
    "Avg. Trade Duration": 1.5 * DAY, "SQN": math.sqrt(2) * 9 / math.sqrt(200), "Kelly Criterion": 0.5 - 0.5 / 19,
}
# With DAY_ACCOUNT: the daily equity in money less the deposit -2.5, -13,
# -9.5, 13.5, 13.5, 11, its changes over the deposit 1000 -2.5, -10.5, 3.5,
# 23, 0, -2.5 (mean 11 / 6); the trades 13.5 and -2.5. The drawdowns in %
# are of the high each fell from: 13 below the deposit 1000, 2.5 below
# 1013.5.
_D = np.array([-2.5, -10.5, 3.5, 23.0, 0.0, -2.5]) / 1000
BY_HAND_MONEY = {
    "Final Equity [money]": 1011.0, "Peak Equity [money]": 1013.5, "Return [%]": 1.1,
    "Return per Year [%]": 100 * _D.mean() * A, "Volatility per Year [%]": 100 * _D.std(ddof=1) * math.sqrt(A),
    "CAGR [%]": 100 * (1.011 ** (365.25 / 7) - 1), "Sharpe Ratio": _D.mean() / _D.std(ddof=1) * math.sqrt(A),
    "Sortino Ratio": _D.mean() / math.sqrt((_D.clip(max=0) ** 2).mean()) * math.sqrt(A),
    "Calmar Ratio": _D.mean() * A * 1000 / 13, "Max. Drawdown [money]": 13.0, "Max. Drawdown [%]": 1.3,
    "Avg. Drawdown [money]": (13 + 2.5) / 2, "Avg. Drawdown [%]": (1.3 + 100 * 2.5 / 1013.5) / 2,
    "Max. Drawdown Duration": 3 * DAY, "Avg. Drawdown Duration": 2.5 * DAY, "Open Trades [money]": -2.5,
    "Profit [money]": 11.0, "Gross Profit [money]": 13.5, "Gross Loss [money]": -2.5, "Best Trade [money]": 13.5,
    "Worst Trade [money]": -2.5, "Avg. Trade [money]": 5.5, "Expectancy [money]": 5.5, "Profit Factor": 5.4,
    "Profit / Drawdown": 11 / 13, "SQN": math.sqrt(2) * 5.5 / math.sqrt(128), "Kelly Criterion": 0.5 - 0.5 / 5.4,
}


@pytest.mark.parametrize("account, expected", [(None, BY_HAND_POINTS), (DAY_ACCOUNT, BY_HAND_MONEY)],
                         ids=["points", "money"])
def test_statistics_by_hand(account, expected):
    result = orvanta.backtest(DAY_BARS, entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0, account=account)
    s = result.summary
    for name, value in expected.items():
        got = s[name]
        if isinstance(value, float):
            assert got == pytest.approx(value, rel=1e-12), name
        else:
            assert got == value, name
    if account is None:
        # Every figure of the summary is worked above.
        assert set(s.index) == set(expected)


# Costs that turn a win in points into a loss in money, and a drawdown
# whose size in % differs from the deposit's: minute bars without a spread,
# a buy opened at each signal, closed by the rule 6 points up or by a stop 8
# points down. The trades: +6, +20 and -10 points; a point is worth 1 and
# each side costs 4, so in money -2, +12 and -18. The equity in money less
# the deposit 100: -4, -2, -6, 10, 6, -8, -8: a fall of 6 below 100, then
# one of 18 below 110, 16.36 % of that high (18 % of the deposit).
COST_BARS = pd.DataFrame({
    "server_time": 1704196800 + 60 * np.arange(7),
    "price": [100.0, 106.0, 106.0, 126.0, 126.0, 116.0, 116.0],
    "signal": [-100.0, 0.0, -100.0, 0.0, -100.0, 0.0, 0.0],
})
COST_ACCOUNT = dict(point_value=1.0, lot=1.0, commission=4.0, swap_buy=0.0, swap_sell=0.0, deposit=100.0)
_MONEY = np.array([-2.0, 12.0, -18.0])
COST_FIGURES = {
    # (without an account, with one)
    "Wins": (2, 1), "Losses": (1, 2), "Win Rate [%]": (200 / 3, 100 / 3),
    "Best Trade [points]": (20.0, 20.0), "Best Trade [money]": (None, 12.0), "Worst Trade [money]": (None, -18.0),
    "Avg. Trade [money]": (None, -8 / 3), "Expectancy [money]": (None, 1 / 3 * 12 + 2 / 3 * -10),
    "Profit Factor": (26 / 10, 12 / 20),
    "SQN": (math.sqrt(3) * 16 / 3 / np.std([6, 20, -10], ddof=1), math.sqrt(3) * _MONEY.mean() / _MONEY.std(ddof=1)),
    "Kelly Criterion": (2 / 3 - (1 / 3) / (13 / 10), 1 / 3 - (2 / 3) / (12 / 10)),
    "Max. Drawdown [points]": (10.0, 10.0), "Max. Drawdown [money]": (None, 18.0),
    "Max. Drawdown [%]": (None, 100 * 18 / 110), "Avg. Drawdown [money]": (None, 12.0),
    "Avg. Drawdown [%]": (None, (6.0 + 100 * 18 / 110) / 2),
}


@pytest.mark.parametrize("money", [False, True], ids=["points", "money"])
def test_trade_figures_are_of_one_basis_and_drawdowns_of_their_peak(money):
    result = orvanta.backtest(COST_BARS, entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0, stop_loss=8.0,
                              account=COST_ACCOUNT if money else None)
    assert result.trades["points"].tolist() == [6.0, 20.0, -10.0]
    if money:
        assert result.trades["money"].tolist() == _MONEY.tolist()
        assert (result.equity_money - 100.0).tolist() == [-4.0, -2.0, -6.0, 10.0, 6.0, -8.0, -8.0]
    s = result.summary
    for name, values in COST_FIGURES.items():
        expected = values[money]
        if expected is None:
            assert name not in s.index, name
        else:
            assert s[name] == pytest.approx(expected, rel=1e-12), name
    # The figures without a unit follow the figures of their basis.
    names = list(s.index)
    assert names.index("Wins") == names.index("Expectancy [money]" if money else "Expectancy [points]") + 1


# SQN = sqrt(n) x mean / std of the trades' results: NaN below two trades;
# for equal results (std 0, whatever the mean's rounding) inf, -inf or NaN
# as the mean is positive, negative or 0. Three buys of +6 points each,
# each side costing `commission`.
SQN_BARS = pd.DataFrame({"server_time": 1704196800 + 60 * np.arange(6),
                         "price": [100.0, 106.0] * 3, "signal": [-100.0, 0.0] * 3})
SQN_CASES = [
    ("one trade", 2, None, math.nan),
    ("equal, in points", 6, None, math.inf),
    ("equal, a loss each", 6, 4.0, -math.inf),
    ("equal, nothing each", 6, 3.0, math.nan),
    # Three of 6 - 2 x 1.1 = 3.8 sum to what does not divide back to 3.8:
    # numpy's deviation of them is 5e-16, not 0, yet they are equal.
    ("equal, their mean rounded", 6, 1.1, math.inf),
]


@pytest.mark.parametrize("what, bars, commission, expected", SQN_CASES, ids=[case[0] for case in SQN_CASES])
def test_sqn_edge_cases(what, bars, commission, expected):
    account = None if commission is None else dict(point_value=1.0, commission=commission, deposit=100.0)
    result = orvanta.backtest(SQN_BARS.iloc[:bars], entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0, account=account)
    got = result.summary["SQN"]
    assert got == expected or (math.isnan(got) and math.isnan(expected)), got


def test_a_sell_opens_at_the_bid_and_closes_at_the_ask():
    bars = HAND_BARS.assign(signal=[100.0, 0.0, 0.0, 0.0, 0.0, 0.0])
    entry = {**HAND_ENTRY, "reference_price": -1000.0}
    result = orvanta.backtest(bars, entry=entry, exit={**HAND_EXIT, "signal_limit": 1e9}, point=1.0,
                              sides=("sell",))
    # Opened at bar 0's bid 100; at bar 1 the ask is 91, 9 points below.
    assert _trades_of(result) == [("sell", 0, 100.0, 1, 91.0, 9.0, "rule", 0.0)]
    assert result.equity.tolist() == [-1.0, 9.0, 9.0, 9.0, 9.0, 9.0]


def test_plot_returns_its_figure_and_leaves_the_backend_alone(tmp_path):
    import matplotlib

    before = matplotlib.get_backend()
    result = orvanta.backtest(HAND_BARS, entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0)
    figure = result.plot(tmp_path / "equity.png")
    assert (tmp_path / "equity.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert matplotlib.get_backend() == before
    # The title is the final equity's, open positions included.
    assert figure.axes[0].get_title() == "2 trades (1 open), final equity 18.0 points"
    assert result.plot().axes[1].get_ylabel() == "drawdown [points]"


# ---- Sweeps ---------------------------------------------------------------------------

SWEEP_GRID = {"entry.distance_points": [0, 2, 4], "exit.distance_points": [-2, 3], "max_positions": [1, 3]}
SWEEP_FIXED = dict(entry={k: v for k, v in ENTRY.items() if k != "distance_points"},
                   exit={k: v for k, v in EXIT.items() if k != "distance_points"}, calendar=CALENDAR, hours=HOURS,
                   point=POINT)


@pytest.fixture(scope="module")
def sweep_bars():
    return synthetic_bars(20_000, seed=5, nan_every=301)


def _same_figure(a, b):
    return a == b or (pd.isna(a) and pd.isna(b)) or (isinstance(a, float) and a == pytest.approx(b, rel=1e-12))


def test_sweep_measures_every_set_as_its_backtest(sweep_bars):
    table = orvanta.sweep(sweep_bars, "backtest", SWEEP_GRID, measure="Profit / Drawdown", threads=3,
                          **SWEEP_FIXED)
    assert len(table) == 12
    assert table["Profit / Drawdown"].is_monotonic_decreasing
    for number, row in table.iterrows():
        result = orvanta.backtest(
            sweep_bars, entry={**SWEEP_FIXED["entry"], "distance_points": row["entry.distance_points"]},
            exit={**SWEEP_FIXED["exit"], "distance_points": row["exit.distance_points"]}, calendar=CALENDAR,
            hours=HOURS, point=POINT, max_positions=int(row["max_positions"]))
        # One vocabulary: every figure of the summary is a column, equal.
        for name, value in result.summary.items():
            assert _same_figure(row[name], value), (number, name, row[name], value)
    # The index is each set's place in the grid.
    assert list(table.sort_index()["entry.distance_points"]) == [0] * 4 + [2] * 4 + [4] * 4
    one_thread = orvanta.sweep(sweep_bars, "backtest", SWEEP_GRID, measure="Profit / Drawdown", threads=1,
                               **SWEEP_FIXED)
    pd.testing.assert_frame_equal(one_thread, table)
    # By default the final equity, open positions included; or a callable
    # given each set's summary.
    by_default = orvanta.sweep(sweep_bars, "backtest", SWEEP_GRID, **SWEEP_FIXED)
    assert by_default["Final Equity [points]"].is_monotonic_decreasing
    by_call = orvanta.sweep(sweep_bars, "backtest", SWEEP_GRID, **SWEEP_FIXED,
                            measure=lambda s: s["Final Equity [points]"] - s["Max. Drawdown [points]"])
    np.testing.assert_array_equal(by_call["measure"],
                                  by_call["Final Equity [points]"] - by_call["Max. Drawdown [points]"])
    assert by_call["measure"].is_monotonic_decreasing


# (measure, ascending, whether the smallest comes first)
RANKINGS = [
    ("Max. Drawdown [money]", None, True),
    ("Max. Drawdown [%]", None, True),
    ("Max. Drawdown Duration", None, True),
    ("Losses", None, True),
    ("Volatility per Year [%]", None, True),
    ("Avg. Drawdown Duration", None, True),
    ("Final Equity [money]", None, False),
    ("Gross Loss [money]", None, False),  # negative: the smaller loss first
    ("Max. Drawdown [money]", False, False),
    ("Final Equity [money]", True, True),
    (lambda s: s["Max. Drawdown [money]"], None, False),
    (lambda s: s["Max. Drawdown [money]"], True, True),
    (lambda s: s["Max. Drawdown [money]"] if s["Losses"] % 2 else math.nan, True, True),
]


@pytest.mark.parametrize("measure, ascending, smallest_first", RANKINGS)
def test_sweep_ranks_best_first_by_each_figures_direction(sweep_bars, measure, ascending, smallest_first):
    table = orvanta.sweep(sweep_bars, "backtest", SWEEP_GRID, measure=measure, ascending=ascending,
                          account=dict(point_value=10.0, commission=2.0, deposit=1000.0), **SWEEP_FIXED)
    column = table["measure"] if callable(measure) else table[measure]
    values = pd.to_numeric(column.map(lambda v: v.total_seconds() if isinstance(v, pd.Timedelta) else v),
                           errors="coerce").to_numpy(dtype=float)
    known = values[~np.isnan(values)]
    assert len(np.unique(known)) > 2 and len(known) >= len(values) // 3
    # NaN last; the rest best first, ties in the grid's order.
    assert np.isnan(values[len(known):]).all()
    keys = known if smallest_first else -known
    places = table.index.to_numpy()[:len(known)]
    assert all((a, p) < (b, q) for a, b, p, q in zip(keys, keys[1:], places, places[1:]))


def test_walk_forward_chooses_the_smallest_drawdown(sweep_bars):
    account = dict(point_value=10.0, commission=2.0, deposit=1000.0)
    run = orvanta.walk_forward(sweep_bars, SWEEP_GRID, train=8000, test=6000, measure="Max. Drawdown [money]",
                               account=account, **SWEEP_FIXED)
    for fold in run.folds.itertuples():
        table = orvanta.sweep(sweep_bars.iloc[fold.train_start:fold.train_end], "backtest", SWEEP_GRID,
                              measure="Max. Drawdown [money]", account=account, **SWEEP_FIXED)
        assert fold.in_sample == table["Max. Drawdown [money]"].min() < table["Max. Drawdown [money]"].max()
    worst = orvanta.walk_forward(sweep_bars, SWEEP_GRID, train=8000, test=6000, measure="Max. Drawdown [money]",
                                 ascending=False, account=account, **SWEEP_FIXED)
    assert (worst.folds["in_sample"] > run.folds["in_sample"]).all()


# Every kind of close on a short history with highs and lows: the rule (at 4
# and 12 points), stops and take-profits inside the bars, the holding time,
# and positions open at the end (the exit at 1000 points never answers).
EXACT_GRID = {"exit.distance_points": [4, 12, 1000], "stop_loss": [None, 9.0], "take_profit": [None, 14.0],
              "max_hold": [None, 2400], "max_positions": [1, 3]}
EXACT_ACCOUNT = dict(point_value=10.0, lot=0.2, commission=3.5, swap_buy=-0.7, swap_sell=0.3, triple_day=3)


def _identical(a, b):
    """Equal, bit for bit where a float (NaN only as NaN, -0.0 not as 0.0)."""
    if a is pd.NaT or b is pd.NaT:
        return a is b
    if isinstance(a, (float, np.floating)) or isinstance(b, (float, np.floating)):
        return np.float64(a).tobytes() == np.float64(b).tobytes()
    if isinstance(a, (int, np.integer)) and isinstance(b, (int, np.integer)):
        return int(a) == int(b)
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("account", [None, EXACT_ACCOUNT], ids=["points", "money"])
def test_sweep_rows_are_their_backtests_summaries_bit_for_bit(account, monkeypatch):
    # Runs of 7 sets: the sweep's figures are computed a run at a time and
    # put together; each row must still be its own set's.
    monkeypatch.setattr(orvanta._backtest, "_SETS_PER_RUN", 7)
    bars = synthetic_bars(3000, seed=13, nan_every=499, ranged=True)
    exit_fixed = {k: v for k, v in EXIT.items() if k != "distance_points"}
    table = orvanta.sweep(bars, "backtest", EXACT_GRID, entry=ENTRY, exit=exit_fixed, calendar=CALENDAR, point=POINT,
                          account=account, threads=3)
    sets = list(itertools.product(*EXACT_GRID.values()))
    assert sorted(table.index) == list(range(len(sets)))
    reasons = set()
    for place, row in zip(table.index, range(len(table))):
        distance, stop_loss, take_profit, max_hold, max_positions = sets[place]
        result = orvanta.backtest(bars, entry=ENTRY, exit={**exit_fixed, "distance_points": distance},
                                  calendar=CALENDAR, point=POINT, stop_loss=stop_loss, take_profit=take_profit,
                                  max_hold=max_hold, max_positions=max_positions, account=account)
        reasons |= set(result.trades["reason"])
        assert list(table.columns[len(EXACT_GRID):]) == list(result.summary.index)
        for name, value in result.summary.items():
            assert _identical(table[name].iloc[row], value), (sets[place], name, table[name].iloc[row], value)
    assert reasons == {"rule", "stop_loss", "take_profit", "max_hold", "open"}


def test_sweep_on_a_cluster_equals_the_local_sweep(sweep_bars):
    distributed = pytest.importorskip("distributed")
    local = orvanta.sweep(sweep_bars, "backtest", SWEEP_GRID, **SWEEP_FIXED)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        remote = orvanta.sweep(sweep_bars, "backtest", SWEEP_GRID, client=client, **SWEEP_FIXED)
        # Bars scattered by the caller, to sweep them many times.
        bars = client.scatter(sweep_bars, broadcast=True)
        again = orvanta.sweep(bars, "backtest", SWEEP_GRID, client=client, **SWEEP_FIXED)
    pd.testing.assert_frame_equal(remote, local)
    pd.testing.assert_frame_equal(again, local)
    assert local["Final Equity [points]"].is_monotonic_decreasing


# ---- Errors -----------------------------------------------------------------------------


def _run(bars=HAND_BARS, **changes):
    arguments = dict(entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0)
    arguments.update(changes)
    return orvanta.backtest(bars, **arguments)


BAD = [
    ("no price column", lambda: _run(HAND_BARS.drop(columns="price")), ValueError, "bars has no price column"),
    ("an argument neither bound nor a column", lambda: _run(entry={k: v for k, v in HAND_ENTRY.items() if k != "signal_level"}),
     TypeError, "entry is missing signal_level"),
    ("a bound argument no rule has", lambda: _run(exit={**HAND_EXIT, "anchor_points": 3}), TypeError,
     "exit binds 'anchor_points', which close_buy does not take"),
    ("binding the bars' price", lambda: _run(entry={**HAND_ENTRY, "price": "signal"}), TypeError,
     "entry binds price, which is the bars' price column"),
    ("a column bars does not have", lambda: _run(entry={**HAND_ENTRY, "reference_price": "ma"}), ValueError,
     "entry.reference_price names the column 'ma', which bars does not have"),
    ("a fraction for a 32-bit count", lambda: _run(exit={**HAND_EXIT, "distance_points": 2.5}), ValueError,
     "exit.distance_points must be a whole number"),
    ("max_positions 0", lambda: _run(max_positions=0), ValueError, "max_positions must be a whole number of at least 1"),
    ("server_time out of order", lambda: _run(HAND_BARS.assign(server_time=[100, 160, 150, 280, 340, 400])),
     ValueError, r"server_time must not decrease .* row 2 \(150\) is before row 1 \(160\); sort the bars first"),
    ("a NaN spread", lambda: _run(HAND_BARS.assign(spread_points=[1.0, np.nan, 1, 1, 1, 1])), ValueError,
     "spread_points must be finite; at row 1 it is nan"),
    ("point 0", lambda: _run(point=0.0), ValueError, "point must be a positive finite number"),
    ("an unknown side", lambda: _run(sides=("long",)), ValueError, "sides must be a non-empty tuple of 'buy' and 'sell'"),
    ("a filter that is not a dict", lambda: _run(hours=1), TypeError, "hours must be a dict"),
    ("not a DataFrame", lambda: orvanta.backtest({"price": [1.0]}, entry={}, exit={}, point=1.0), TypeError,
     "bars must be a pandas DataFrame"),
    ("an unknown measure", lambda: orvanta.sweep(HAND_BARS, "backtest", {}, measure="sharpe", entry=HAND_ENTRY,
                                                 exit=HAND_EXIT, point=1.0), ValueError,
     "measure must be a name of the summary or a callable"),
    ("a measure of the old names", lambda: orvanta.sweep(HAND_BARS, "backtest", {}, measure="profit",
                                                         entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0), ValueError,
     r"not 'profit' \(the summary calls it 'Profit \[points\]'\)"),
    ("a direction that is not True, False or None",
     lambda: orvanta.sweep(HAND_BARS, "backtest", {}, measure="Losses", ascending="smallest", entry=HAND_ENTRY,
                           exit=HAND_EXIT, point=1.0), TypeError, "ascending must be True, False or None"),
    ("a grid key of no group", lambda: orvanta.sweep(HAND_BARS, "backtest", {"distance_points": [1]},
                                                      entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0), TypeError,
     "grid key 'distance_points' must be one of max_positions, stop_loss, take_profit, max_hold, trailing_stop, "
     "slippage or GROUP.ARGUMENT"),
    ("a grid key that is also bound", lambda: orvanta.sweep(HAND_BARS, "backtest", {"exit.distance_points": [1]},
                                                             entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0), TypeError,
     "exit.distance_points is both in the grid and in exit; leave it out of exit"),
    ("a group that is not a dict in a sweep", lambda: orvanta.sweep(HAND_BARS, "backtest",
                                                                   {"entry.distance_points": [1]}, entry=None,
                                                                   exit=HAND_EXIT, point=1.0), TypeError,
     "entry must be a dict"),
    ("max_positions below 1 in the grid", lambda: orvanta.sweep(HAND_BARS, "backtest", {"max_positions": [1, 0]},
                                                                entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0),
     ValueError, r"the grid's max_positions must be a whole number of at least 1 .*; at position 1"),
    ("a fraction for a 32-bit count in the grid, at its own position",
     lambda: orvanta.sweep(HAND_BARS, "backtest", {"exit.distance_points": [1, 2.5]}, entry=HAND_ENTRY,
                           exit={k: v for k, v in HAND_EXIT.items() if k != "distance_points"}, point=1.0),
     ValueError, "the grid's exit.distance_points must be a whole number.*at position 1 it is 2.5"),
    ("a scalar for a grid's values", lambda: orvanta.sweep(HAND_BARS, "backtest", {"max_positions": 3},
                                                            entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0),
     TypeError, "the grid's max_positions must be a list of values, not 3"),
    ("a stop that is not a positive distance", lambda: _run(stop_loss=-5), ValueError,
     "stop_loss must be a positive finite number of points"),
    ("a holding time of a fraction of a second", lambda: _run(max_hold=1.5), ValueError,
     "max_hold must be a whole number of seconds"),
    ("high without low", lambda: _run(HAND_BARS.assign(high=1.0)), ValueError,
     "bars has a high column without low"),
    ("an account without a point value", lambda: _run(account={"lot": 1.0}), TypeError,
     "account needs point_value"),
    ("an account of an unknown field", lambda: _run(account={"point_value": 1.0, "spread": 100}), TypeError,
     "account has no spread"),
    ("a backtest sweep of a column folder", lambda: orvanta.sweep("/tmp", "backtest", {}, entry=HAND_ENTRY,
                                                                   exit=HAND_EXIT, point=1.0), TypeError,
     "not a folder of column files"),
    # A bar without a price (or without its high and low) is NaN; an
    # infinity is no price at all, nor is a subnormal point a unit.
    *[(f"an infinite {name}", lambda name=name, value=value: _run(HAND_BARS.assign(
        high=[101.0, 91, 96, 121, np.nan, 81], low=[99.0, 89, 94, 119, np.nan, 79]).assign(
        **{name: [100.0, 90, 95, value, np.nan, 80]})), ValueError,
       rf"^backtest\(\): {name} must be finite, or NaN for none; at row 3 it is {value!r}$")
      for name, value in (("price", math.inf), ("high", math.inf), ("low", -math.inf))],
    ("a negative spread", lambda: _run(HAND_BARS.assign(spread_points=[1.0, 1, -0.5, 1, 1, 1])), ValueError,
     r"^backtest\(\): spread_points must be 0 or more \(the ask is never below the bid\); at row 2 it is -0.5$"),
    *[(f"a point of {point!r}", lambda point=point: _run(point=point), ValueError,
       rf"^backtest\(\): point must be a positive finite number.*, not {point!r}")
      for point in (5e-324, 2.2250738585072014e-308 / 2, -1e-310, math.nan, math.inf)],
    ("an empty list in a grid", lambda: orvanta.sweep(HAND_BARS, "backtest", {"max_positions": [1, 2],
                                                                              "exit.distance_points": []},
                                                      entry=HAND_ENTRY, point=1.0,
                                                      exit={k: v for k, v in HAND_EXIT.items() if k != "distance_points"}),
     ValueError, r"^sweep\('backtest'\): the grid's exit.distance_points is empty; each grid key needs at least one value"),
    *[(f"a seed of {seed!r}", lambda seed=seed: orvanta.sweep(HAND_BARS, "backtest", {"max_positions": [1, 2, 3]},
                                                               max_tries=2, seed=seed, entry=HAND_ENTRY, exit=HAND_EXIT,
                                                               point=1.0), ValueError,
       rf"^sweep\('backtest'\): seed must be a whole number of 0 or more \(or None\), not {seed!r}$")
      for seed in (-1, True, 1.5, "7")],
    ("a seed that nothing draws with is still checked",
     lambda: orvanta.sweep(HAND_BARS, "backtest", {"max_positions": [1, 2]}, seed=-3, entry=HAND_ENTRY,
                           exit=HAND_EXIT, point=1.0), ValueError, "seed must be a whole number of 0 or more"),
    ("an unknown server time zone", lambda: _run(HAND_BARS.drop(columns="server_time").tz_localize("UTC"),
                                                 server_time_zone="Mars/Olympus_Mons"), ValueError,
     r"^backtest\(\): server_time_zone must be a known time zone's name \(e.g. 'Etc/GMT-2' or 'Europe/Athens'\), "
     r"not 'Mars/Olympus_Mons'$"),
    ("an unknown zone beside a server_time column", lambda: _run(server_time_zone="Etc/GMT+99"), ValueError,
     "server_time_zone must be a known time zone's name"),
    ("a number for a server time zone", lambda: _run(HAND_BARS.drop(columns="server_time").tz_localize("UTC"),
                                                     server_time_zone=2), TypeError,
     r"^backtest\(\): server_time_zone must be a time zone's name \(e.g. 'Etc/GMT-2'\) or a tzinfo, not int$"),
]


@pytest.mark.parametrize("what, call, error, message", BAD, ids=[case[0] for case in BAD])
def test_bad_input_is_an_error_naming_the_argument(what, call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_the_backtest_example_sweeps_walks_forward_and_writes_its_pictures_and_reports(source_dir, tmp_path):
    import os
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, str(source_dir / "examples" / "backtest.py"), "--small", "--out",
                          str(tmp_path / "bt")], capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "96 parameter sets x 50,000 bars on local threads" in run.stdout
    assert "best parameter sets by final equity [points], open positions included" in run.stdout
    assert "best parameter sets by profit over drawdown" in run.stdout
    for name in ("bt-equity.png", "bt-heat-map.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "walk-forward: 4 folds of 15,000 training and 10,000 test bars, 24 sets each" in run.stdout
    assert "Walk-Forward Efficiency" in run.stdout
    for name in ("bt-report.html", "bt-sweep.html", "bt-walk-forward.html"):
        page = (tmp_path / name).read_text()
        assert page.startswith("<!DOCTYPE html>") and ('id="summary"' in page or 'id="heat-map"' in page), name


# ---- Friendlier inputs -----------------------------------------------------------------


def test_a_datetime_index_stands_in_for_server_time():
    expected = orvanta.backtest(HAND_BARS, entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0)
    clocked = HAND_BARS.drop(columns="server_time").set_axis(pd.to_datetime(HAND_BARS["server_time"], unit="s"))
    naive = orvanta.backtest(clocked, entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0)
    pd.testing.assert_frame_equal(naive.trades.drop(columns=["open_index", "close_index"]),
                                  expected.trades.drop(columns=["open_index", "close_index"]))
    # The trades give the bars' own labels beside server_time.
    assert list(naive.trades["open_index"]) == list(clocked.index[[0, 5]])
    assert naive.trades["close_index"].iloc[0] == clocked.index[3] and pd.isna(naive.trades["close_index"].iloc[1])
    assert list(expected.trades["open_index"]) == list(HAND_BARS.index[[0, 5]])
    # An aware index is the server's clock only in the server's zone: two
    # hours east of UTC, the same wall clock.
    aware = clocked.tz_localize("UTC").tz_convert("Etc/GMT-2").tz_convert("UTC")
    aware = aware.set_axis(aware.index - pd.Timedelta(hours=2))
    with pytest.raises(ValueError, match="the bars' index is in the time zone UTC; .* give server_time_zone"):
        orvanta.backtest(aware, entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0)
    zoned = orvanta.backtest(aware, entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0, server_time_zone="Etc/GMT-2")
    assert zoned.trades["open_time"].tolist() == expected.trades["open_time"].tolist()
    table = orvanta.sweep(clocked, "backtest", {"max_positions": [1, 2]}, entry=HAND_ENTRY, exit=HAND_EXIT,
                          point=1.0)
    assert table.loc[0, "Final Equity [points]"] == expected.summary["Final Equity [points]"]


# Durations of 60 s, each as its own type says it; a whole minute is the
# holding time of "a holding time" by hand above.
SIXTY_SECONDS = [60, 60.0, pd.Timedelta(seconds=60), datetime.timedelta(minutes=1), np.timedelta64(1, "m"),
                 np.timedelta64(60_000, "ms"), np.timedelta64(60 * 10**9, "ns"), np.timedelta64(6, "10s"),
                 np.array([60 * 10**15], dtype="m8[fs]")[0]]
# Not a whole number of seconds of at least 1, or no number at all.
BAD_HOLDS = [math.inf, -math.inf, math.nan, pd.NaT, np.timedelta64("NaT"), np.timedelta64("NaT", "s"),
             np.timedelta64(1, "M"), np.timedelta64(1, "Y"), np.timedelta64(500, "ms"), pd.Timedelta(0),
             # 2^33 s and 1 ns: total_seconds()' float rounds it to a whole number of seconds.
             pd.Timedelta(seconds=2**33) + pd.Timedelta(1, "ns"), datetime.timedelta(seconds=5, microseconds=1),
             np.timedelta64(2**33 * 10**9 + 1, "ns")]


@pytest.mark.parametrize("hold", SIXTY_SECONDS, ids=[repr(h) for h in SIXTY_SECONDS])
def test_max_hold_of_any_duration_is_its_seconds(hold):
    expected = _run(max_hold=60).trades
    pd.testing.assert_frame_equal(_run(max_hold=hold).trades, expected)
    assert list(expected["reason"].astype(str)) == ["max_hold", "max_hold", "open"]
    grid = {"max_hold": [hold, 120, None]}
    table = orvanta.sweep(HAND_BARS, "backtest", grid, entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0).sort_index()
    assert table["Final Equity [points]"].tolist() == [
        _run(max_hold=h).summary["Final Equity [points]"] for h in (60, 120, None)]


@pytest.mark.parametrize("hold", BAD_HOLDS, ids=[repr(h) for h in BAD_HOLDS])
def test_max_hold_that_is_no_whole_seconds_is_refused(hold):
    with pytest.raises(ValueError, match=r"^backtest\(\): max_hold must be a whole number of seconds of at least 1, "
                                         r"or a timedelta \(or None\), not "):
        _run(max_hold=hold)
    with pytest.raises(ValueError, match=r"^sweep\('backtest'\): the grid's max_hold must be a whole number of "
                                         r"seconds .*; at position 1$"):
        orvanta.sweep(HAND_BARS, "backtest", {"max_hold": [60, hold]}, entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0)


def test_the_backtests_names_are_the_packages_public_names():
    namespace = {}
    exec("from orvanta import *", namespace)  # noqa: S102  (what a user's star import takes)
    for name in ("backtest", "Account", "BacktestResult", "sweep", "walk_forward", "WalkForwardResult",
                 "sweep_report"):
        assert namespace.get(name) is getattr(orvanta, name), name


def test_errors_that_came_from_inside_name_the_argument():
    with pytest.raises(ValueError, match=r"max_positions must be a whole number of at least 1 \(per side\) and "
                                         r"below 2\^63, not 10{30}"):
        _run(max_positions=10**30)
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None) as cluster:
        client = distributed.Client(cluster)
        client.close()
        with pytest.raises(RuntimeError, match="the client is closed; pass a running dask.distributed Client"):
            orvanta.sweep(HAND_BARS, "backtest", {"max_positions": [1]}, entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0,
                          client=client)


def test_integer_labels_stay_exact_beside_open_trades():
    """close_index of an integer index is nullable, never a float: labels
    above 2^53 keep their last digit, the open trade's is <NA>."""
    labels = 2 * np.arange(len(HAND_BARS), dtype=np.int64) + 2**53 + 1  # odd: no double holds them
    trades = orvanta.backtest(HAND_BARS.set_axis(labels), entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0).trades
    closed = trades["reason"].astype(str) != "open"
    assert closed.any() and not closed.all()
    assert list(trades["close_index"][closed]) == [int(labels[row]) for row in trades["close_row"][closed]]
    assert trades["close_index"][~closed].isna().all()
    assert list(trades["open_index"]) == [int(labels[row]) for row in trades["open_row"]]
