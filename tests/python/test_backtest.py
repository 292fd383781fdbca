"""orvanta.backtest and sweep(..., "backtest"): the trades, bar for bar, of a
reference loop in plain Python over the native library's exports, the same
calls answered by the orvanta command's replay, a history small enough to
follow by hand, sweeps on threads and on a cluster, and the errors."""

import csv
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
]


def _trades_of(result):
    t = result.trades
    return list(zip(t["side"].astype(str), t["open_row"].tolist(), t["open_price"].tolist(),
                    t["close_row"].fillna(-1).astype(int).tolist(), t["close_price"].tolist(), t["points"].tolist()))


def _same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


@pytest.fixture(scope="module", params=CASES, ids=[case[0] for case in CASES])
def compared(request, library):
    _, shape, arguments = request.param
    bars = synthetic_bars(**shape)
    if request.param[0].endswith("no spread"):
        bars = bars.drop(columns="spread_points")
    result = orvanta.backtest(bars, point=POINT, **arguments)
    record, stats = [], {}
    sampled = set(range(0, len(bars), 53))
    trades, equity = reference_backtest(library, bars, point=POINT, record=record, stats=stats, rows=sampled,
                                        **arguments)
    return bars, arguments, result, trades, equity, record, stats


def test_trades_equal_the_reference_loop_bar_for_bar(compared):
    bars, arguments, result, trades, equity, _, stats = compared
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
    # The summary is the trades' and the equity's.
    summary = result.summary
    points = np.array([t[5] for t in closed])
    assert summary["# Trades"] == len(closed) and summary["Open Trades"] == len(trades) - len(closed)
    assert summary["Wins"] == (points > 0).sum() and summary["Losses"] == (points < 0).sum()
    assert summary["Profit [points]"] == pytest.approx(points.sum(), rel=1e-12)
    peak = np.maximum.accumulate(np.concatenate([[0.0], equity]))
    assert summary["Max. Drawdown [points]"] == pytest.approx((peak[1:] - np.array(equity)).max(), rel=1e-12)
    assert summary["Final Equity [points]"] == equity[-1]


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
    *_, record, _ = compared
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
    # again and stays open, valued in the equity, not in the profit.
    (1, [(0, 101.0, 3, 120.0, 19.0), (5, 81.0, None, None, None)], [-1, -11, -6, 19, 19, 18]),
    # Two at a time: bar 2 opens a second at 96, bar 3 closes both.
    (2, [(0, 101.0, 3, 120.0, 19.0), (2, 96.0, 3, 120.0, 24.0), (5, 81.0, None, None, None)],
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
    closed = [t[4] for t in expected if t[4] is not None]
    assert summary["# Trades"] == len(closed) and summary["Open Trades"] == 1
    assert summary["Profit [points]"] == sum(closed)
    assert summary["Max. Drawdown [points]"] == 11.0
    assert summary["Exposure Time [%]"] == pytest.approx(100 * 4 / 6)


def test_a_sell_opens_at_the_bid_and_closes_at_the_ask():
    bars = HAND_BARS.assign(signal=[100.0, 0.0, 0.0, 0.0, 0.0, 0.0])
    entry = {**HAND_ENTRY, "reference_price": -1000.0}
    result = orvanta.backtest(bars, entry=entry, exit={**HAND_EXIT, "signal_limit": 1e9}, point=1.0,
                              sides=("sell",))
    # Opened at bar 0's bid 100; at bar 1 the ask is 91, 9 points below.
    assert _trades_of(result) == [("sell", 0, 100.0, 1, 91.0, 9.0)]
    assert result.equity.tolist() == [-1.0, 9.0, 9.0, 9.0, 9.0, 9.0]


def test_plot_writes_a_png(tmp_path):
    result = orvanta.backtest(HAND_BARS, entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0)
    path = result.plot(tmp_path / "equity.png")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# ---- Sweeps ---------------------------------------------------------------------------

SWEEP_GRID = {"entry.distance_points": [0, 2, 4], "exit.distance_points": [-2, 3], "max_positions": [1, 3]}
SWEEP_FIXED = dict(entry={k: v for k, v in ENTRY.items() if k != "distance_points"},
                   exit={k: v for k, v in EXIT.items() if k != "distance_points"}, calendar=CALENDAR, hours=HOURS,
                   point=POINT)


@pytest.fixture(scope="module")
def sweep_bars():
    return synthetic_bars(20_000, seed=5, nan_every=301)


def test_sweep_measures_every_set_as_its_backtest(sweep_bars):
    table = orvanta.sweep(sweep_bars, "backtest", SWEEP_GRID, measure="profit_over_drawdown", threads=3,
                          **SWEEP_FIXED)
    assert len(table) == 12
    assert table["profit_over_drawdown"].is_monotonic_decreasing
    for number, row in table.iterrows():
        result = orvanta.backtest(
            sweep_bars, entry={**SWEEP_FIXED["entry"], "distance_points": row["entry.distance_points"]},
            exit={**SWEEP_FIXED["exit"], "distance_points": row["exit.distance_points"]}, calendar=CALENDAR,
            hours=HOURS, point=POINT, max_positions=int(row["max_positions"]))
        s = result.summary
        assert (row["trades"], row["profit"], row["max_drawdown"]) == (
            s["# Trades"], s["Profit [points]"], s["Max. Drawdown [points]"]), number
    # The index is each set's place in the grid.
    assert list(table.sort_index()["entry.distance_points"]) == [0] * 4 + [2] * 4 + [4] * 4
    one_thread = orvanta.sweep(sweep_bars, "backtest", SWEEP_GRID, measure="profit_over_drawdown", threads=1,
                               **SWEEP_FIXED)
    pd.testing.assert_frame_equal(one_thread, table)


def test_sweep_on_a_cluster_equals_the_local_sweep(sweep_bars):
    distributed = pytest.importorskip("distributed")
    local = orvanta.sweep(sweep_bars, "backtest", SWEEP_GRID, measure="profit", **SWEEP_FIXED)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        remote = orvanta.sweep(sweep_bars, "backtest", SWEEP_GRID, measure="profit", client=client, **SWEEP_FIXED)
        # Bars scattered by the caller, to sweep them many times.
        bars = client.scatter(sweep_bars, broadcast=True)
        again = orvanta.sweep(bars, "backtest", SWEEP_GRID, measure="profit", client=client, **SWEEP_FIXED)
    pd.testing.assert_frame_equal(remote, local)
    pd.testing.assert_frame_equal(again, local)
    assert local["profit"].is_monotonic_decreasing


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
                                                 exit=HAND_EXIT, point=1.0), ValueError, "measure must be one of"),
    ("a grid key of no group", lambda: orvanta.sweep(HAND_BARS, "backtest", {"distance_points": [1]},
                                                      entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0), TypeError,
     "grid key 'distance_points' must be max_positions or GROUP.ARGUMENT"),
    ("a grid key that is also bound", lambda: orvanta.sweep(HAND_BARS, "backtest", {"exit.distance_points": [1]},
                                                             entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0), TypeError,
     "exit.distance_points is both in the grid and in exit"),
    ("a group that is not a dict in a sweep", lambda: orvanta.sweep(HAND_BARS, "backtest",
                                                                   {"entry.distance_points": [1]}, entry=None,
                                                                   exit=HAND_EXIT, point=1.0), TypeError,
     "entry must be a dict"),
    ("max_positions below 1 in the grid", lambda: orvanta.sweep(HAND_BARS, "backtest", {"max_positions": [1, 0]},
                                                                entry=HAND_ENTRY, exit=HAND_EXIT, point=1.0),
     ValueError, "the grid's max_positions must be a whole number of at least 1"),
]


@pytest.mark.parametrize("what, call, error, message", BAD, ids=[case[0] for case in BAD])
def test_bad_input_is_an_error_naming_the_argument(what, call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_the_backtest_example_sweeps_and_writes_its_pictures(source_dir, tmp_path):
    import os
    import sys

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, str(source_dir / "examples" / "backtest.py"), "--small", "--out",
                          str(tmp_path / "bt")], capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "96 parameter sets x 50,000 bars on local threads" in run.stdout
    assert "best parameter sets by profit [points]" in run.stdout
    assert "best parameter sets by profit over drawdown" in run.stdout
    for name in ("bt-equity.png", "bt-heat-map.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
