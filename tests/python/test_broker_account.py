"""The loop as a broker's server keeps an account: levels on the price grid,
the bars' open (gaps) and fills at the next open, slippage, trailing stops,
margin with its refusals, margin calls and stop-outs, sizing by risk, and
swap charged on the swap days alone. orvanta.backtest against the plain
Python reference (reference_loop.py) trade for trade and bar for bar on
random histories; the exact levels of a whole table of opens and distances,
in Python and in the command; and a small history worked by hand for each
rule."""

import io
import math
import os
import subprocess
from collections import Counter

import numpy as np
import pandas as pd
import pytest

import orvanta
from reference_loop import (CALENDAR, ENTRY, EXIT, HOURS, full_account, level_exit, reference_backtest, synthetic_bars,
                            ticks)

POINT = 0.0001

# ---- Random histories against the reference --------------------------------------------
# Each family's history and keywords make its rules decide (the reference's
# counts say so, asserted below), over a few thousand bars: many 64-bar
# blocks, NaN prices, highs, lows and opens (some NaN), gaps.

GRID_BARS = dict(n=4000, nan_every=97, ranged=True, opened=True, decimals=4, gaps=0.03, nan_range_every=89,
                 nan_open_every=53)
DAYS_BARS = dict(GRID_BARS, minutes=15)  # 41 days: weekends, triple days
MARGIN = dict(point_value=10.0, lot=1.0, commission=2.0, swap_buy=-0.7, swap_sell=0.3, deposit=2500.0, margin=300.0)

FAMILIES = [
    # (name, bars' keywords, backtest's keywords, what the reference must have met)
    ("levels on the grid, gaps through them at the open", GRID_BARS,
     dict(exit={**EXIT, "distance_points": 12}, max_positions=3, stop_loss=9.0, take_profit=14.0),
     lambda c, r: c["gap_fills"] and c["jump_fills"] and c["level_fills"]
     and {"stop_loss", "take_profit", "rule"} <= r),
    ("levels off the grid, with opens", {**GRID_BARS, "decimals": None},
     dict(exit={**EXIT, "distance_points": 12}, max_positions=2, stop_loss=7.5, take_profit=11.0),
     lambda c, r: c["gap_fills"] and c["level_fills"] and {"stop_loss", "take_profit"} <= r),
    # The fixed stop is nearer at first (4 against 8), the trailing one once
    # the price has moved 4 points the position's way.
    ("trailing stops beside a fixed one, inside the bars", GRID_BARS,
     dict(exit={**EXIT, "distance_points": 30}, max_positions=3, stop_loss=4.0, trailing_stop=8.0, take_profit=25.0),
     lambda c, r: c["gap_fills"] and {"trailing_stop", "stop_loss", "take_profit"} <= r),
    ("trailing stops alone, at the bars' prices, slippage",
     dict(n=4000, seed=5, nan_every=61, decimals=4),
     dict(exit={**EXIT, "distance_points": 30}, max_positions=2, trailing_stop=6.0, slippage=0.5),
     lambda c, r: {"trailing_stop", "rule"} <= r),
    ("fills at the next open, slippage", GRID_BARS,
     dict(exit={**EXIT, "distance_points": 8}, max_positions=2, stop_loss=9.0, take_profit=14.0, max_hold=20 * 60,
          fill="next_open", slippage=0.7),
     lambda c, r: c["next_open_fills"] and c["gap_fills"] and {"stop_loss", "take_profit", "max_hold", "rule"} <= r),
    # Lots sized by risk keep the positions' margin a share of the equity (3
    # at most take 95 % of it), so that the account is stopped out again and
    # again at 92 %, not once and for all.
    ("margin per lot: refusals, margin calls, stop-outs", GRID_BARS,
     dict(exit={**EXIT, "distance_points": 12}, max_positions=3, stop_loss=30.0, take_profit=30.0,
          account=dict(point_value=10.0, commission=2.0, swap_buy=-0.7, swap_sell=0.3, deposit=2500.0, margin=1000.0,
                       risk=0.095, stop_out=92.0)),
     lambda c, r: c["refused_entries"] and c["stop_outs"] and c["margin_calls"] and "stop_out" in r),
    ("margin by leverage and contract size", {**GRID_BARS, "seed": 9},
     dict(exit={**EXIT, "distance_points": 12}, max_positions=2, stop_loss=40.0, take_profit=20.0,
          account=dict(point_value=10.0, lot=0.45, commission=2.0, deposit=3000.0, leverage=100.0,
                       contract_size=100_000.0, stop_out=97.0, margin_call=110.0)),
     lambda c, r: c["refused_entries"] and c["margin_calls"]),
    # 1 % of 10,000 at 30 points of 10: 0.333 lots, 0.33 in steps of 0.005,
    # more than the most (0.325) until the equity falls; below the least
    # (0.31) once it has lost some 700.
    ("sizing by risk: the lot's step, the least and the most lots", GRID_BARS,
     dict(exit={**EXIT, "distance_points": 12}, max_positions=2, stop_loss=30.0, take_profit=30.0,
          account=dict(point_value=10.0, commission=3.0, deposit=10_000.0, risk=0.01, lot_step=0.005, min_lot=0.31,
                       max_lot=0.325)),
     lambda c, r: c["below_min_lot"] and c["risk_rounded"] and c["max_lot_capped"]),
    ("swap on the swap days, three times on the triple day", DAYS_BARS,
     dict(exit={**EXIT, "distance_points": 40}, max_positions=2, stop_loss=40.0, max_hold=3 * 86_400,
          account=dict(point_value=10.0, lot=0.3, commission=3.5, swap_buy=-0.7, swap_sell=0.3, triple_day=3)),
     lambda c, r: c["uncharged_midnights"] and c["triple_charges"]),
    ("swap every night, no triple day", DAYS_BARS,
     dict(exit={**EXIT, "distance_points": 40}, max_positions=2, stop_loss=40.0, max_hold=3 * 86_400,
          account=dict(point_value=10.0, lot=0.3, swap_buy=-0.7, swap_sell=0.3, triple_day=None,
                       swap_days=range(7))),
     lambda c, r: c["swap"] != 0.0 and not c["uncharged_midnights"]),
    ("everything at once, with both filters", DAYS_BARS,
     dict(exit={**EXIT, "distance_points": 20}, calendar=CALENDAR, hours=HOURS, max_positions=3, stop_loss=25.0,
          trailing_stop=30.0, take_profit=45.0, max_hold=86_400, fill="next_open", slippage=0.3,
          account=dict(point_value=10.0, commission=3.5, swap_buy=-0.7, swap_sell=0.3, deposit=3000.0, margin=4000.0,
                       stop_out=90.0, margin_call=150.0, risk=0.02, lot_step=0.1, min_lot=0.1, max_lot=2.0)),
     lambda c, r: c["next_open_fills"] and c["refused_entries"] and c["margin_calls"] and c["risk_rounded"]
     and c["uncharged_midnights"] and {"stop_loss", "trailing_stop", "max_hold", "rule"} <= r),
]
SEEDS = (1, 2, 3)
SUMMARY_COUNTS = {"refused_entries": "Refused Entries", "stop_outs": "Stop-outs", "margin_calls": "Margin Calls"}
SUMMARY_MONEY = {"min_margin_level": "Min. Margin Level [%]", "max_margin_used": "Max. Margin Used [money]"}


def _has_margin(account):
    return account is not None and (account.get("margin") is not None or account.get("leverage") is not None)


def _engine_rows(result, with_lots):
    t = result.trades
    columns = [t["side"].astype(str), t["open_row"], t["open_price"], t["close_row"].fillna(-1).astype(int),
               t["close_price"], t["points"], t["reason"].astype(str), t["swap_points"], t["stop_price"],
               t["take_price"]]
    if with_lots:
        columns.append(t["lots"])
    return list(zip(*[c.tolist() for c in columns]))


def _reference_rows(trades, details, with_lots):
    return [(*trade, stop, take, *((lots,) if with_lots else ()))
            for trade, (lots, stop, take, _) in zip(trades, details)]


def _same(a, b):
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def _first_difference(got, expected):
    return next((k for k, (a, b) in enumerate(zip(got, expected)) if not all(_same(x, y) for x, y in zip(a, b))),
                None)


@pytest.fixture(scope="module", params=[(f, s) for f in FAMILIES for s in SEEDS],
                ids=[f"{f[0]}, seed {s}" for f in FAMILIES for s in SEEDS])
def family(request, library):
    """One family's history with one seed, and the reference's run of it."""
    (name, shape, keywords, exercised), seed = request.param
    bars = synthetic_bars(**{**shape, "seed": shape.get("seed", 0) + seed})
    keywords = dict(entry=ENTRY, **keywords)
    details, counts, money = [], {}, []
    trades, equity = reference_backtest(library, bars, point=POINT, details=details, counts=counts, money=money,
                                        **keywords)
    return bars, keywords, exercised, trades, equity, details, counts, money


def test_the_reference_meets_what_each_history_is_for(family):
    *_, keywords, exercised, trades, _, details, counts, _ = family
    reasons = {t[6] for t in trades}
    assert len(trades) > 20
    assert exercised(counts, reasons), (counts, Counter(t[6] for t in trades))
    # Sized trades' lots are steps of lot_step, within the least and most.
    account = full_account(keywords.get("account"))
    if account and account["risk"]:
        lots = np.array([d[0] for d in details])
        steps = lots / account["lot_step"]
        assert np.allclose(steps, np.round(steps)) and lots.min() >= account["min_lot"] and \
            lots.max() <= account["max_lot"]


def test_backtest_equals_the_reference_trade_for_trade(family):
    bars, keywords, _, trades, equity, details, counts, money = family
    result = orvanta.backtest(bars, point=POINT, **keywords)
    account = keywords.get("account")
    got = _engine_rows(result, account is not None)
    expected = _reference_rows(trades, details, account is not None)
    first = _first_difference(got, expected)
    assert first is None, (first, got[first], expected[first])
    assert len(got) == len(expected)
    np.testing.assert_array_equal(result.equity.to_numpy(), np.array(equity))
    if account is None:
        return
    np.testing.assert_allclose(result.trades["money"].to_numpy(), np.array([d[3] for d in details]),
                               rtol=1e-9, atol=1e-7)
    deposit = full_account(account)["deposit"]
    np.testing.assert_allclose(result.equity_money.to_numpy() - deposit, np.array(money), rtol=1e-9, atol=1e-7)
    summary = result.summary
    assert summary["Entries Below Min. Lot"] == counts["below_min_lot"]
    assert abs(summary["Commission [money]"]) == pytest.approx(counts["commission"], rel=1e-9, abs=1e-7)
    assert summary["Swap [money]"] == pytest.approx(counts["swap"], rel=1e-9, abs=1e-7)
    if _has_margin(account):
        for key, name in SUMMARY_COUNTS.items():
            assert summary[name] == counts[key], name
        for key, name in SUMMARY_MONEY.items():
            assert _same(float(summary[name]), counts[key]) or summary[name] == pytest.approx(counts[key], rel=1e-9), \
                name


# ---- The exact levels of a table of opens and distances ---------------------------------
# Every open from 1.0000 to 1.2000 on the 0.0001 grid, and every distance of
# 1 to 50 points: 100,050 pairs. One history per distance, each open taken
# through eight positions one after another: a buy's stop and take-profit
# met by the bid and by the low or the high, a sell's by the ask (no spread)
# and by the high or the low. Each position opens at bar E, meets its level
# exactly at bar L, and bar F lies far beyond the level: a level missed by
# a rounding closes at F instead.

OPENS = np.round(1.0 + POINT * np.arange(2001), 4)
DISTANCES = range(1, 51)
# (side, level, how): how the level bar meets it; +1 a level above the open.
VARIANTS = [("buy", "stop_loss", "bid", -1), ("buy", "take_profit", "bid", +1),
            ("buy", "stop_loss", "range", -1), ("buy", "take_profit", "range", +1),
            ("sell", "stop_loss", "bid", +1), ("sell", "take_profit", "bid", -1),
            ("sell", "stop_loss", "range", +1), ("sell", "take_profit", "range", -1)]
TABLE_ENTRY = dict(reference_price="ref", change1_end=0.0, change1_start=0.0, change1_points=-1e9, change2_end=0.0,
                   change2_start=0.0, change2_points=-1e9, distance_points=0, signal_limit=0.0, signal_level=50.0,
                   use_anchor=0, anchor_points=0)
NEVER = dict(signal_limit=-1e9, signal_level=-1e9, distance_points=1_000_000, signal=0.0)


def _table_bars(distance, opens=OPENS):
    """The history of one distance: three bars per open and variant."""
    rows = len(opens) * len(VARIANTS) * 3
    price = np.repeat(opens, len(VARIANTS) * 3)
    high = np.full(rows, np.nan)
    low = np.full(rows, np.nan)
    signal = np.zeros(rows)
    for v, (side, _, how, direction) in enumerate(VARIANTS):
        at = np.arange(len(opens)) * len(VARIANTS) * 3 + 3 * v
        level = np.round(opens + direction * distance * POINT, 4)
        signal[at] = -100.0 if side == "buy" else 100.0
        if how == "bid":
            price[at + 1] = level
        else:
            high[at + 1] = np.maximum(opens, level)
            low[at + 1] = np.minimum(opens, level)
        price[at + 2] = opens + direction * 0.02
    return pd.DataFrame({"server_time": 1349049600 + 60 * np.arange(rows, dtype=np.int64), "price": price,
                         "high": high, "low": low, "signal": signal,
                         "ref": np.where(signal < 0, 1000.0, np.where(signal > 0, -1000.0, 0.0))})


def _table_misses(distance, side, open_row, close_row, close_price, reason, opens=OPENS):
    """The trades of a distance's history that did not close at their level
    bar, at the level's price, for the level's reason."""
    per_open = len(VARIANTS) * 3
    misses = []
    if len(open_row) != len(opens) * len(VARIANTS):
        return [("trades", len(open_row))]
    for k in range(len(open_row)):
        o, v = divmod(int(open_row[k]), per_open)
        variant = VARIANTS[v // 3]
        wanted_side, wanted_reason, how, direction = variant
        level_ticks = 10_000 + o + direction * distance if opens is OPENS else ticks(opens[o], POINT) + \
            direction * distance
        price = np.round(opens[o] + direction * distance * POINT, 4) if how == "bid" else level_ticks * POINT
        if (side[k], reason[k], close_row[k], close_price[k]) != (wanted_side, wanted_reason, open_row[k] + 1, price):
            misses.append((opens[o], distance, variant, close_row[k] - open_row[k], close_price[k], reason[k]))
    return misses


def _table_keywords(distance):
    return dict(entry=TABLE_ENTRY, exit=NEVER, point=POINT, stop_loss=float(distance), take_profit=float(distance))


def test_levels_met_exactly_close_at_their_bar_in_python():
    misses = []
    for distance in DISTANCES:
        bars = _table_bars(distance)
        t = orvanta.backtest(bars, **_table_keywords(distance)).trades
        misses += _table_misses(distance, t["side"].astype(str).tolist(), t["open_row"].tolist(),
                                t["close_row"].fillna(-1).astype(int).tolist(), t["close_price"].tolist(),
                                t["reason"].astype(str).tolist())
    assert not misses, (len(misses), misses[:5])


def test_levels_met_exactly_close_at_their_bar_in_the_command(cli, tmp_path):
    misses = []
    path = tmp_path / "levels.csv"
    for distance in DISTANCES:
        bars = _table_bars(distance)
        bars.to_csv(path, index=False)  # floats as repr: read back to the same doubles
        line = [str(cli), "backtest", str(path), "--point", repr(POINT), "--stop_loss", str(distance),
                "--take_profit", str(distance),
                "--entry", ",".join(f"{k}={v!r}" if not isinstance(v, str) else f"{k}={v}"
                                    for k, v in TABLE_ENTRY.items()),
                "--exit", ",".join(f"{k}={v!r}" for k, v in NEVER.items())]
        done = subprocess.run(line, capture_output=True, text=True, check=False,
                              env={**os.environ, "ORVANTA_TIME_SERVERS": "off"})
        assert done.returncode == 0, done.stderr
        t = pd.read_csv(io.StringIO(done.stdout.split("\n\n")[1]), float_precision="round_trip")
        misses += _table_misses(distance, t["side"].tolist(), t["open_row"].tolist(),
                                t["close_row"].fillna(-1).astype(int).tolist(), t["close_price"].tolist(),
                                t["reason"].tolist())
    assert not misses, (len(misses), misses[:5])


def test_levels_met_exactly_close_at_their_bar_in_the_reference(library):
    """The reference's own levels over the whole table (its level test, as its
    loop asks it), and its loop over every tenth open."""
    misses = 0
    for distance in DISTANCES:
        at_level = {direction: np.round(OPENS + direction * distance * POINT, 4).tolist() for direction in (-1, 1)}
        for k, o in enumerate(OPENS.tolist()):
            for side, reason, how, direction in VARIANTS:
                buy = side == "buy"
                level = at_level[direction][k]
                stop = ticks(o - distance * POINT if buy else o + distance * POINT, POINT)
                take = ticks(o + distance * POINT if buy else o - distance * POINT, POINT)
                low, high, close = (level, level, level) if how == "bid" else (min(o, level), max(o, level), o)
                hit = level_exit(buy, stop, "stop_loss", take, low, high, None, close, POINT)
                misses += hit is None or hit[0] != reason
    assert misses == 0
    sample = OPENS[::10]
    loop_misses = []
    for distance in DISTANCES:
        bars = _table_bars(distance, sample)
        trades, _ = reference_backtest(library, bars, **_table_keywords(distance))
        side, open_row, _, close_row, close_price, _, reason, _ = zip(*trades)
        loop_misses += _table_misses(distance, side, open_row, close_row, close_price, reason, opens=sample)
    assert not loop_misses, loop_misses[:5]


# ---- A small history worked by hand for each rule ----------------------------------------
# Bars a minute apart from Tuesday 2024-01-02 12:00, point 1 and the ask one
# point above the bid unless a case says otherwise. A signal of -100 opens a
# buy, +100 a sell (where the side has room); RULE closes a buy more than 5
# points above its open price (never a sell), NEVER closes nothing.

RULE = dict(signal_limit=-1e9, signal_level=-1e9, distance_points=5, signal=0.0)
TUESDAY = 1704196800


def _hand(price, signal, step=60, start=TUESDAY, spread=1.0, **columns):
    bars = pd.DataFrame({"server_time": start + step * np.arange(len(price), dtype=np.int64),
                         "price": np.array(price, dtype=np.float64), "spread_points": spread,
                         "signal": np.array(signal, dtype=np.float64)})
    bars["ref"] = np.where(bars["signal"] < 0, 1000.0, np.where(bars["signal"] > 0, -1000.0, 0.0))
    for name, values in columns.items():
        bars[name] = np.array(values, dtype=np.float64)
    return bars


NAN = math.nan
RANGE_1 = dict(high=[100, 95, 95], low=[100, 90, 93])  # bar 1 from 90 to 95, its bid 94
# (what, bars, keywords, trades as (side, open_row, open_price, close_row,
# close_price, points, reason), further: lots, stop_price, take_price,
# swap_points, money, counts)
HAND_CASES = [
    # Levels and the bars' open. The buy at 101 has its stop at 96: bar 1
    # opens at 92, beyond it, and fills there.
    ("a gap through a stop fills at the open", _hand([100, 94, 94], [-100, 0, 0], open=[100, 92, 94], **RANGE_1),
     dict(stop_loss=5), [("buy", 0, 101.0, 1, 92.0, -9.0, "stop_loss")], dict(stop_price=[96.0], take_price=[NAN])),
    # Its open NaN: without an open, the whole of bar 1 (90 to 95) lies below
    # 96: the price jumped past it, filled at the bid 94.
    ("a NaN open is no open: a bar wholly beyond fills at its price",
     _hand([100, 94, 94], [-100, 0, 0], open=[100, NAN, 94], **RANGE_1),
     dict(stop_loss=5), [("buy", 0, 101.0, 1, 94.0, -7.0, "stop_loss")], {}),
    # Opened at 99, above the stop, its low 90 through it: at the level.
    ("opened short of the stop, the low through it: at the level",
     _hand([100, 94, 94], [-100, 0, 0], open=[100, 99, 94], high=[100, 99, 95], low=[100, 90, 93]),
     dict(stop_loss=5), [("buy", 0, 101.0, 1, 96.0, -5.0, "stop_loss")], {}),
    # The take-profit at 111; bar 1 opens at 115: filled at 115, the gap
    # the position's gain.
    ("a gap through a take-profit fills at the open",
     _hand([100, 116, 116], [-100, 0, 0], open=[100, 115, 116], high=[100, 118, 117], low=[100, 113, 115]),
     dict(take_profit=10), [("buy", 0, 101.0, 1, 115.0, 14.0, "take_profit")], dict(take_price=[111.0])),
    # Both levels (96 and 111) inside bar 1, which opens at 112: the
    # take-profit at the open, not the stop assumed.
    ("both levels inside a bar that opens beyond the take-profit",
     _hand([100, 95, 95], [-100, 0, 0], open=[100, 112, 95], high=[100, 113, 96], low=[100, 90, 94]),
     dict(stop_loss=5, take_profit=10), [("buy", 0, 101.0, 1, 112.0, 11.0, "take_profit")], {}),
    ("both levels inside a bar that opens between them: the stop",
     _hand([100, 95, 95], [-100, 0, 0], open=[100, 100, 95], high=[100, 113, 96], low=[100, 90, 94]),
     dict(stop_loss=5, take_profit=10), [("buy", 0, 101.0, 1, 96.0, -5.0, "stop_loss")], {}),
    # A sell at the bid 100, its stop at 105: bar 1's bid opens at 106, its
    # ask at 107.
    ("a sell's stop gaps at the ask's open",
     _hand([100, 107, 107], [100, 0, 0], open=[100, 106, 107], high=[100, 108, 108], low=[100, 104, 106]),
     dict(stop_loss=5), [("sell", 0, 100.0, 1, 107.0, -7.0, "stop_loss")], dict(stop_price=[105.0])),
    # On a 0.0001 grid, no spread: a buy at 1.1000 with a stop of 2 points
    # has its stop at 10998; the bid 1.0998 is at it, though (1.0998 - 1.1)
    # / 0.0001 is -1.99999999999978.
    ("a bid at the stop by the grid closes",
     dict(bars=_hand([1.1, 1.0998, 1.0998], [-100, 0, 0], spread=0.0), point=POINT),
     dict(stop_loss=2), [("buy", 0, 1.1, 1, 1.0998, (1.0998 - 1.1) / POINT, "stop_loss")],
     dict(stop_price=[10998 * POINT])),
    ("a low at the stop by the grid closes, at the level's price",
     dict(bars=_hand([1.1, 1.1, 1.1], [-100, 0, 0], spread=0.0, high=[1.1, 1.1, 1.1], low=[1.1, 1.0998, 1.1]),
          point=POINT),
     dict(stop_loss=2), [("buy", 0, 1.1, 1, 10998 * POINT, (10998 * POINT - 1.1) / POINT, "stop_loss")], {}),
    # (1.0001 - 1.0) / 0.0001 is 0.99999999999989: below 1, yet at 10001.
    ("a bid at the take-profit by the grid closes",
     dict(bars=_hand([1.0, 1.0001, 1.0001], [-100, 0, 0], spread=0.0), point=POINT),
     dict(take_profit=1), [("buy", 0, 1.0, 1, 1.0001, (1.0001 - 1.0) / POINT, "take_profit")],
     dict(take_price=[10001 * POINT])),
    # Trailing stops. The buy at 101 beside the bid 100: the fixed stop at 93,
    # the trailing one at 95, nearer. Bar 1 takes the best bid to 104 (level
    # 99), bar 2 to 108 (103); bar 3's 106 holds, bar 4's 103 is at it.
    ("a trailing stop follows the best bid",
     _hand([100, 104, 108, 106, 103, 102], [-100, 0, 0, 0, 0, 0]),
     dict(stop_loss=8, trailing_stop=5), [("buy", 0, 101.0, 4, 103.0, 2.0, "trailing_stop")],
     dict(stop_price=[95.0])),
    # Bar 1's high 104 sets the level 99; bar 2 meets it with its low 99
    # before its own high 110 could raise it: filled at 99.
    ("a bar meets the trailing level its bars before set",
     _hand([100, 103, 105], [-100, 0, 0], high=[100, 104, 110], low=[100, 101, 99]),
     dict(trailing_stop=5), [("buy", 0, 101.0, 2, 99.0, -2.0, "trailing_stop")], {}),
    # The best bid starts at the bid the buy opened beside (100), not its
    # bar's high 106: level 95, not hit by bar 1 (100 to 102), then 97,
    # inside bar 2 (95 to 98).
    ("a trailing stop starts from the bid it opened beside",
     _hand([100, 101, 96], [-100, 0, 0], high=[106, 102, 98], low=[99, 100, 95]),
     dict(trailing_stop=5), [("buy", 0, 101.0, 2, 97.0, -4.0, "trailing_stop")], dict(stop_price=[95.0])),
    # The fixed stop at 98 is nearer than the trailing 95: it is the stop_loss.
    ("a fixed stop nearer than the trailing one",
     _hand([100, 97, 97], [-100, 0, 0]), dict(stop_loss=3, trailing_stop=5),
     [("buy", 0, 101.0, 1, 97.0, -4.0, "stop_loss")], dict(stop_price=[98.0])),
    # A sell at 100 beside the ask 101 (level 106); the asks 97 and 94 take it
    # to 102 and 99; the ask 98 holds, the ask 100 is beyond.
    ("a sell's trailing stop follows the lowest ask",
     _hand([100, 96, 93, 97, 99], [100, 0, 0, 0, 0]), dict(trailing_stop=5),
     [("sell", 0, 100.0, 4, 100.0, 0.0, "trailing_stop")], dict(stop_price=[106.0])),
    # Fills at the next open. Bar 0's entry fills at bar 1's open ask 103;
    # bar 3's rule (112 - 103 > 5) waits through bar 4 (no price) and closes
    # at bar 5's open 113; bar 5's entry fills at bar 6's open ask 96; bar
    # 6's, answered at the last bar, is never filled.
    ("entries and the rule's closes fill at the next priced bar's open",
     _hand([100, 104, 107, 112, NAN, 116, 90], [-100, 0, 0, 0, 0, -100, -100], open=[100, 102, 106, 111, 120, 113, 95],
           high=[101, 105, 108, 113, NAN, 117, 96], low=[99, 101, 105, 110, NAN, 112, 89]),
     dict(fill="next_open", max_positions=2, exit=RULE),
     [("buy", 1, 103.0, 5, 113.0, 10.0, "rule"), ("buy", 6, 96.0, None, None, -6.0, "open")], {}),
    # max_positions 1: at bar 2 the rule answers, and the position whose
    # close waits no longer counts: bar 2's entry is answered too. At bar 3
    # the close fills first (113), then the entry (114).
    ("a position whose close waits leaves room at its bar",
     _hand([100, 104, 112, 111, 100], [-100, 0, -100, 0, 0], open=[100, 102, 110, 113, 101],
           high=[101, 105, 113, 114, 102], low=[99, 101, 109, 110, 99]),
     dict(fill="next_open", exit=RULE),
     [("buy", 1, 103.0, 3, 113.0, 10.0, "rule"), ("buy", 3, 114.0, None, None, -14.0, "open")], {}),
    # Opened at bar 1 (160 s); held 120 s at bar 3: the close waits for bar
    # 4's open 90, filled before bar 4 asks the stop (96).
    ("a holding time reached fills at the next open",
     _hand([100, 101, 102, 103, 80], [-100, 0, 0, 0, 0], open=[100, 100, 101, 102, 90],
           high=[101, 102, 103, 104, 91], low=[99, 99, 100, 101, 79]),
     dict(fill="next_open", max_hold=120, stop_loss=5), [("buy", 1, 101.0, 4, 90.0, -11.0, "max_hold")], {}),
    # Slippage 2 points: the buy opens at 101 + 2; the rule closes it at
    # 110 - 2; the next buy's take-profit (113) fills at bar 3's bid 120,
    # with no slippage.
    ("slippage on the entries and the rule, none on a take-profit",
     _hand([100, 110, 100, 120], [-100, 0, -100, 0]), dict(slippage=2, take_profit=10, exit=RULE),
     [("buy", 0, 103.0, 1, 108.0, 5.0, "rule"), ("buy", 2, 103.0, 3, 120.0, 17.0, "take_profit")], {}),
    # The stop of the buy at 103 is at 98, inside bar 1: filled at 98 - 2.
    ("slippage on a stop filled at its level",
     _hand([100, 99, 99], [-100, 0, 0], high=[100, 101, 100], low=[100, 97, 98]), dict(slippage=2, stop_loss=5),
     [("buy", 0, 103.0, 1, 96.0, -7.0, "stop_loss")], dict(stop_price=[98.0])),
    # A sell opens at the bid 100 - 2, its stop at 103: bar 1's ask 104 is
    # beyond, closed at 104 + 2.
    ("slippage on a sell",
     _hand([100, 103, 103], [100, 0, 0]), dict(slippage=2, stop_loss=5),
     [("sell", 0, 98.0, 1, 106.0, -8.0, "stop_loss")], {}),
    # Swap days. Daily bars: a buy opened Friday and closed on Monday is held
    # across Friday's, Saturday's and Sunday's midnights; Friday's alone ends
    # a swap day: one charge of -1. Money (9 - 1) x 1.
    ("swap from Friday to Monday is charged once",
     _hand([100, 110], [-100, 0], step=3 * 86_400, start=TUESDAY + 3 * 86_400),
     dict(exit=RULE, account=dict(point_value=1.0, swap_buy=-1.0, triple_day=3)),
     [("buy", 0, 101.0, 1, 110.0, 9.0, "rule")], dict(swap_points=[-1.0], money=[8.0], lots=[1.0])),
    ("swap every night: Friday to Monday three times",
     _hand([100, 110], [-100, 0], step=3 * 86_400, start=TUESDAY + 3 * 86_400),
     dict(exit=RULE, account=dict(point_value=1.0, swap_buy=-1.0, triple_day=3, swap_days=range(7))),
     [("buy", 0, 101.0, 1, 110.0, 9.0, "rule")], dict(swap_points=[-3.0], money=[6.0])),
    # Monday to Monday: Monday to Friday's midnights, Wednesday's three times.
    ("a week's swap is seven charges with a triple day",
     _hand([100, 110], [-100, 0], step=7 * 86_400, start=TUESDAY + 6 * 86_400),
     dict(exit=RULE, account=dict(point_value=1.0, swap_buy=-1.0, triple_day=3)),
     [("buy", 0, 101.0, 1, 110.0, 9.0, "rule")], dict(swap_points=[-7.0], money=[2.0])),
    # Margin 30 a lot, deposit 100. Bar 0 opens a buy at 91, bar 1 one at
    # 101 (free margin 109 - 30). Bar 2: equity 100 - 16 - 26 = 58 over 60
    # used, 96.7 %: a margin call; its entry needs 30 of a free margin of -2
    # (not of bar 1's 109 - 60): refused. Bar 3: 28 over 60, 46.7 %: the
    # most losing position, the younger (-41), is stopped out at the bid;
    # then 28 over 30, 93.3 %. Bar 4: 30 over 30, 100 %, not from above.
    ("a margin that binds: a refusal, a margin call, a stop-out",
     _hand([90, 100, 75, 60, 62], [-100, -100, -100, 0, 0]),
     dict(max_positions=3, account=dict(point_value=1.0, deposit=100.0, margin=30.0)),
     [("buy", 0, 91.0, None, None, -29.0, "open"), ("buy", 1, 101.0, 3, 60.0, -41.0, "stop_out")],
     dict(counts=dict(refused_entries=1, stop_outs=1, margin_calls=1, min_margin_level=28 / 60 * 100,
                      max_margin_used=60.0, below_min_lot=0))),
    # A lot's margin is 1 x 101 / 2 = 50.5 at the first open; at bar 1 the
    # free margin is 99 - 50.5 = 48.5, short of 50.5.
    ("margin by leverage and contract size from the open price",
     _hand([100, 100], [-100, -100]),
     dict(max_positions=2, account=dict(point_value=1.0, deposit=100.0, leverage=2.0, contract_size=1.0)),
     [("buy", 0, 101.0, None, None, -1.0, "open")],
     dict(counts=dict(refused_entries=1, stop_outs=0, margin_calls=0, max_margin_used=50.5))),
    # Risk 2 % of 1000 at a stop of 7 points worth 10 a lot: 0.2857 lots,
    # 0.2 in steps of 0.1. Money 9 x 10 x 0.2 - 2 x 5 x 0.2.
    ("risk sizing rounds down to lot_step",
     _hand([100, 110], [-100, 0]),
     dict(stop_loss=7, exit=RULE, account=dict(point_value=10.0, commission=5.0, deposit=1000.0, risk=0.02,
                                               lot_step=0.1, min_lot=0.1)),
     [("buy", 0, 101.0, 1, 110.0, 9.0, "rule")], dict(lots=[0.2], money=[16.0])),
    # 2 % of 1050 over 70 is 0.3, 2.9999999999999996 steps of 0.1: three.
    ("risk sizing allows for the doubles' rounding",
     _hand([100, 110], [-100, 0]),
     dict(stop_loss=7, exit=RULE, account=dict(point_value=10.0, deposit=1050.0, risk=0.02, lot_step=0.1)),
     [("buy", 0, 101.0, 1, 110.0, 9.0, "rule")], dict(lots=[3 * 0.1])),
    # 10 % of 1000 at 20 points: 0.5 lots. Bar 2's entry is sized from the
    # equity at bar 2, where it is asked: 1000 + 19 x 10 x 0.5 = 1095, 0.5475
    # lots, 0.54 (not from bar 1's 1045, 0.52).
    ("risk sizing from the equity at its own bar",
     _hand([100, 110, 120], [-100, 0, -100]),
     dict(stop_loss=20, max_positions=2, account=dict(point_value=10.0, deposit=1000.0, risk=0.1)),
     [("buy", 0, 101.0, None, None, 19.0, "open"), ("buy", 2, 121.0, None, None, -1.0, "open")],
     dict(lots=[0.5, 0.54])),
    # 45 won at bar 1; bar 2's entry from 1045 too, at most 0.51.
    ("risk sizing at most max_lot",
     _hand([100, 110, 100, 100], [-100, 0, -100, 0]),
     dict(stop_loss=20, exit=RULE, account=dict(point_value=10.0, deposit=1000.0, risk=0.1, max_lot=0.51)),
     [("buy", 0, 101.0, 1, 110.0, 9.0, "rule"), ("buy", 2, 101.0, None, None, -1.0, "open")],
     dict(lots=[0.5, 0.51])),
    # 0.2 lots below a least lot of 0.3: not opened.
    ("risk sizing below min_lot opens nothing",
     _hand([100, 110], [-100, 0]),
     dict(stop_loss=7, exit=RULE, account=dict(point_value=10.0, deposit=1000.0, risk=0.02, lot_step=0.1,
                                               min_lot=0.3)),
     [], dict(counts=dict(below_min_lot=1))),
]
SUMMARY_NAMES = {"below_min_lot": "Entries Below Min. Lot", **SUMMARY_COUNTS, **SUMMARY_MONEY}


def _hand_arguments(bars, keywords):
    if isinstance(bars, dict):
        bars, point = bars["bars"], bars["point"]
    else:
        point = 1.0
    return bars, {**dict(entry=TABLE_ENTRY, exit=NEVER, point=point), **keywords}


def _check_hand(expected, further, got_further):
    assert got_further["trades"] == expected
    for name, values in further.items():
        if name == "counts":
            for key, value in values.items():
                assert got_further["counts"][key] == pytest.approx(value, rel=1e-12), key
        else:
            assert all(_same(a, b) for a, b in zip(got_further[name], values)) and \
                len(got_further[name]) == len(values), (name, got_further[name], values)


def _trade_tuples(side, open_row, open_price, close_row, close_price, points, reason):
    return [(s, int(o), op, None if c is None or c < 0 else int(c), None if c is None or c < 0 else cp, p, r)
            for s, o, op, c, cp, p, r in zip(side, open_row, open_price, close_row, close_price, points, reason)]


@pytest.mark.parametrize("what, bars, keywords, expected, further", HAND_CASES, ids=[c[0] for c in HAND_CASES])
def test_hand_worked_rules_in_the_reference(library, what, bars, keywords, expected, further):
    bars, arguments = _hand_arguments(bars, keywords)
    details, counts = [], {}
    trades, _ = reference_backtest(library, bars, details=details, counts=counts, **arguments)
    got = dict(trades=_trade_tuples(*zip(*[t[:7] for t in trades])) if trades else [],
               lots=[d[0] for d in details], stop_price=[d[1] for d in details], take_price=[d[2] for d in details],
               swap_points=[t[7] for t in trades], money=[d[3] for d in details], counts=counts)
    _check_hand(expected, further, got)


@pytest.mark.parametrize("what, bars, keywords, expected, further", HAND_CASES, ids=[c[0] for c in HAND_CASES])
def test_hand_worked_rules_in_the_backtest(what, bars, keywords, expected, further):
    bars, arguments = _hand_arguments(bars, keywords)
    result = orvanta.backtest(bars, **arguments)
    t = result.trades
    got = dict(trades=_trade_tuples(t["side"].astype(str), t["open_row"], t["open_price"],
                                    t["close_row"].fillna(-1).astype(int), t["close_price"], t["points"],
                                    t["reason"].astype(str)),
               stop_price=t["stop_price"].tolist(), take_price=t["take_price"].tolist(),
               swap_points=t["swap_points"].tolist())
    if "account" in keywords:
        got.update(lots=t["lots"].tolist(), money=t["money"].tolist())
        got["counts"] = {key: result.summary[name] for key, name in SUMMARY_NAMES.items()
                         if name in result.summary.index}
    _check_hand(expected, further, got)
