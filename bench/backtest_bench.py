#!/usr/bin/python3
"""Benchmarks of orvanta.backtest and sweep(..., "backtest"), as ratios from
one run: one parameter set over 10,000,000 bars on one thread against the
loop of the same contract written for numba @njit with its rules inline and
its arrays allocated up front (the peer, its answers checked equal), against
the same loop in plain Python calling the native library's exports through
ctypes (timed on a slice) and against that loop compiled by numba (where
Debian's python3-numba imports), 64 sets on 8 threads against one, and on 4
dask worker processes against one.

    PYTHONPATH=build/bench/python ORVANTA_TIME_SERVERS=off \\
        /usr/bin/python3 bench/backtest_bench.py --library build/bench/liborvanta.so
"""

import argparse
import ctypes
import json
import math
import os
import pathlib
import sys
import time

import numpy as np

import orvanta
from machine import arithmetic_scaling

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from reference_loop import CALENDAR, ENTRY, EXIT, HOURS, load_library, reference_backtest, synthetic_bars  # noqa: E402

POINT = 0.0001
MAX_POSITIONS = 3
ARGUMENTS = dict(entry=ENTRY, exit=EXIT, calendar=CALENDAR, hours=HOURS, point=POINT, max_positions=MAX_POSITIONS)
# 64 sets: 8 entry distances by 8 exit distances.
GRID = {"entry.distance_points": list(range(0, 8)), "exit.distance_points": list(range(-4, 12, 2))}
SWEEP_FIXED = dict(entry={k: v for k, v in ENTRY.items() if k != "distance_points"},
                   exit={k: v for k, v in EXIT.items() if k != "distance_points"}, calendar=CALENDAR, hours=HOURS,
                   point=POINT, max_positions=MAX_POSITIONS)


def best_time(function, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - started)
    return best


def numba_loop(library):
    """The reference loop for ARGUMENTS, compiled by numba @njit, calling the
    same exports through ctypes; None when numba does not import."""
    try:
        import numba
    except Exception as error:  # noqa: BLE001 (any failure to import means: not measured)
        print(f"numba is not usable here ({error}); its ratio is not measured", file=sys.stderr)
        return None
    open_buy, open_sell = library.open_buy, library.open_sell
    close_buy, close_sell = library.close_buy, library.close_sell
    can_trade, can_open = library.can_trade, library.can_open
    point, max_positions = POINT, MAX_POSITIONS
    # numba freezes closed-over numbers as constants; it reads no dicts.
    e_change1, e_change2, e_distance = ENTRY["change1_points"], ENTRY["change2_points"], ENTRY["distance_points"]
    e_limit, e_level = ENTRY["signal_limit"], ENTRY["signal_level"]
    e_use_anchor, e_anchor_points = ENTRY["use_anchor"], ENTRY["anchor_points"]
    x_limit, x_level, x_distance = EXIT["signal_limit"], EXIT["signal_level"], EXIT["distance_points"]
    c_args = tuple(CALENDAR[k] for k in ("use_weekday_filter", "blocked_weekday1", "blocked_weekday2",
                                         "use_month_start_filter", "lot_size", "traded_volume", "account_balance"))
    c1, c2, c3, c4, c5, c6, c7 = c_args
    h_args = tuple(HOURS[k] for k in ("day_after", "day_before", "use_hours", "use_window1", "window1_start",
                                      "window1_end", "use_window2", "window2_start", "window2_end", "use_window3",
                                      "window3_start", "window3_end"))
    h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11, h12 = h_args

    @numba.njit(nogil=True)
    def loop(price, spread, server_time, mean, signal, change_end, change_start):
        n = price.shape[0]
        equity = np.empty(n)
        side = np.zeros(2 * max_positions, dtype=np.int8)  # 1 buy, -1 sell, in the order they opened
        opened = np.zeros(2 * max_positions)
        count = 0
        realised = 0.0
        trades = 0
        last_bid = math.nan
        last_ask = math.nan
        for i in range(n):
            bid = price[i]
            ask = bid + spread[i] * point
            kept = 0
            for k in range(count):
                if side[k] == 1:
                    answer = close_buy(bid, x_limit, signal[i], x_level, opened[k], x_distance, point)
                else:
                    answer = close_sell(bid, x_limit, signal[i], x_level, opened[k], x_distance, point)
                if answer == 1:
                    realised += (bid - opened[k]) / point if side[k] == 1 else (opened[k] - ask) / point
                    trades += 1
                else:
                    side[kept] = side[k]
                    opened[kept] = opened[k]
                    kept += 1
            count = kept
            trade = can_trade(server_time[i], c1, c2, c3, c4, c5, c6, c7) == 1
            if trade:
                trade = can_open(server_time[i], h1, h2, h3, h4, h5, h6, h7, h8, h9, h10, h11, h12) == 1
            if trade:
                for wanted in (1, -1):
                    mine = 0
                    anchor = 0.0
                    for k in range(count):
                        if side[k] == wanted:
                            mine += 1
                            anchor = opened[k]
                    allowed = 1 if mine < max_positions else 0
                    if wanted == 1:
                        answer = open_buy(bid, point, allowed, mean[i], change_end[i], change_start[i], e_change1,
                                          change_end[i], change_start[i], e_change2, e_distance, e_limit, signal[i],
                                          e_level, e_use_anchor, e_anchor_points, anchor)
                    else:
                        answer = open_sell(bid, point, allowed, mean[i], change_end[i], change_start[i], e_change1,
                                           change_end[i], change_start[i], e_change2, e_distance, e_limit,
                                           signal[i], e_level, e_use_anchor, e_anchor_points, anchor)
                    if answer == 1:
                        side[count] = wanted
                        opened[count] = ask if wanted == 1 else bid
                        count += 1
            marked = realised
            if count > 0:
                if bid == bid:
                    last_bid = bid
                    last_ask = ask
                # Each side's open prices summed in the order they opened.
                buys = 0
                sells = 0
                buy_prices = 0.0
                sell_prices = 0.0
                for k in range(count):
                    if side[k] == 1:
                        buys += 1
                        buy_prices += opened[k]
                    else:
                        sells += 1
                        sell_prices += opened[k]
                marked = realised + ((buys * last_bid - buy_prices) + (sell_prices - sells * last_ask)) / point
            equity[i] = marked
        return trades, realised, equity

    return loop


# Reasons of the trades of njit_loop, in the order backtest's `reason` names them.
NJIT_REASONS = ("open", "rule", "stop_loss", "take_profit", "max_hold")


def njit_loop():
    """The loop of the backtest's contract (protective exits, then the exit
    rule, then the filters and the entries with max_positions, then the
    points and the equity) written for numba @njit as a user writes it: the
    rules' tests inline in their own order and comparisons, the trades'
    and equity's arrays allocated up front and handed in; None when numba
    does not import. Prices of one bid column with a spread; no high/low
    columns, no account."""
    try:
        import numba
    except Exception as error:  # noqa: BLE001 (any failure to import means: not measured)
        print(f"numba is not usable here ({error}); its ratio is not measured", file=sys.stderr)
        return None

    @numba.njit(inline="always")
    def negated_in_32_bits(count):
        return count if count == -2147483648 else -count

    @numba.njit(inline="always")
    def civil(days):
        # Days since 1970-01-01 to (month, day), the proleptic Gregorian calendar.
        z = days + 719468
        era = z // 146097
        doe = z - era * 146097
        yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
        doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
        mp = (5 * doy + 2) // 153
        day = doy - (153 * mp + 2) // 5 + 1
        month = mp + 3 if mp < 10 else mp - 9
        return month, day

    @numba.njit(inline="always")
    def can_trade(t, use_weekday_filter, blocked_weekday1, blocked_weekday2, use_month_start_filter):
        days = t // 86400
        month, day = civil(days)
        weekday = (days + 4) % 7
        if month == 12 and day >= 15:
            return False
        if month == 1 and day <= 15:
            return False
        if use_weekday_filter != 0 and (weekday == blocked_weekday1 or weekday == blocked_weekday2):
            return False
        if use_month_start_filter != 0 and day < 7 and (weekday == 1 or weekday == 4 or weekday == 5):
            return False
        return True

    @numba.njit(inline="always")
    def in_window(start, end, hour, minute):
        if end == 0:
            end = 24
        if start < end and hour < start:
            return False
        if hour >= end:
            return False
        return not (hour == end - 1 and minute >= 55)

    @numba.njit(inline="always")
    def can_open(t, hours):
        days = t // 86400
        _, day = civil(days)
        second = t % 86400
        hour = second // 3600
        minute = second % 3600 // 60
        day_after, day_before, use_hours = hours[0], hours[1], hours[2]
        if day >= day_before or day <= day_after:
            return False
        if use_hours == 0:
            return True
        for w in range(3):
            if hours[3 + 3 * w] != 0 and in_window(hours[4 + 3 * w], hours[5 + 3 * w], hour, minute):
                return True
        return False

    @numba.njit(nogil=True)
    def loop(price, spread, server_time, mean, signal, change1_end, change1_start, change2_end, change2_start,
             point, max_positions, entry, entry_counts, exit_, exit_distance, calendar, hours,
             stop_loss, take_profit, max_hold,
             equity, t_side, t_open_row, t_open_price, t_close_row, t_close_price, t_points, t_reason):
        """Returns the count of trades; the trades (side 1 buy, -1 sell,
        reason as NJIT_REASONS) in the order they opened and the equity per
        bar are written to the arrays given."""
        n = price.shape[0]
        change1_points, change2_points, signal_limit, signal_level = entry[0], entry[1], entry[2], entry[3]
        distance_points, use_anchor, anchor_points = entry_counts[0], entry_counts[1], entry_counts[2]
        x_limit, x_level = exit_[0], exit_[1]
        slots = 2 * max_positions
        side = np.zeros(slots, np.int8)  # of the open positions, in the order they opened
        opened = np.zeros(slots)
        opened_at = np.zeros(slots, np.int64)
        trade_of = np.zeros(slots, np.int64)
        count = 0
        trades = 0
        realised = 0.0
        last_bid = math.nan
        last_ask = math.nan
        for i in range(n):
            bid = price[i]
            ask = bid + spread[i] * point
            now = server_time[i]
            kept = 0
            for k in range(count):
                buy = side[k] == 1
                close = bid if buy else ask
                at = opened[k]
                reason = 0
                if bid == bid:
                    gained = (close - at) / point if buy else (at - close) / point
                    if gained <= -stop_loss:
                        reason = 2
                    elif gained >= take_profit:
                        reason = 3
                    elif now - opened_at[k] >= max_hold:
                        reason = 4
                if reason == 0:
                    s = signal[i]
                    if buy:
                        threshold = exit_distance * point
                        if s > x_level and s > x_limit and threshold < bid - at:
                            reason = 1
                    else:
                        threshold = negated_in_32_bits(exit_distance) * point
                        if s < -x_level and s < x_limit and threshold > bid - at:
                            reason = 1
                if reason != 0:
                    points = (close - at) / point if buy else (at - close) / point
                    t = trade_of[k]
                    t_close_row[t] = i
                    t_close_price[t] = close
                    t_points[t] = points
                    t_reason[t] = reason
                    realised += points
                else:
                    side[kept] = side[k]
                    opened[kept] = at
                    opened_at[kept] = opened_at[k]
                    trade_of[kept] = trade_of[k]
                    kept += 1
            count = kept
            if can_trade(now, calendar[0], calendar[1], calendar[2], calendar[3]) and can_open(now, hours):
                s = signal[i]
                reference = mean[i]
                change1 = change1_end[i] - change1_start[i]
                change2 = change2_end[i] - change2_start[i]
                for wanted in (1, -1):
                    mine = 0
                    anchor = 0.0
                    for k in range(count):
                        if side[k] == wanted:
                            mine += 1
                            anchor = opened[k]
                    applies = use_anchor != 0 and anchor != 0.0
                    if wanted == 1:
                        ok = (change1_points * point < change1 and change2_points * point < change2
                              and reference > change1_end[i] and s < -signal_level and s < signal_limit
                              and negated_in_32_bits(distance_points) * point > bid - reference
                              and (not applies or negated_in_32_bits(anchor_points) * point > bid - anchor))
                    else:
                        ok = (change1 < -change1_points * point and -change2_points * point > change2
                              and reference < change1_end[i] and s > signal_level and s > signal_limit
                              and distance_points * point < bid - reference
                              and (not applies or anchor_points * point < bid - anchor))
                    if ok and mine < max_positions:
                        fill = ask if wanted == 1 else bid
                        side[count] = wanted
                        opened[count] = fill
                        opened_at[count] = now
                        trade_of[count] = trades
                        count += 1
                        t_side[trades] = wanted
                        t_open_row[trades] = i
                        t_open_price[trades] = fill
                        t_close_row[trades] = -1
                        t_close_price[trades] = math.nan
                        t_reason[trades] = 0
                        trades += 1
            marked = realised
            if count > 0:
                if bid == bid:
                    last_bid = bid
                    last_ask = ask
                # Each side's open prices summed in the order they opened.
                buys = 0
                sells = 0
                buy_prices = 0.0
                sell_prices = 0.0
                for k in range(count):
                    if side[k] == 1:
                        buys += 1
                        buy_prices += opened[k]
                    else:
                        sells += 1
                        sell_prices += opened[k]
                marked = realised + ((buys * last_bid - buy_prices) + (sell_prices - sells * last_ask)) / point
            equity[i] = marked
        for k in range(count):  # still open: valued at the last bar with a price
            t = trade_of[k]
            t_points[t] = (last_bid - opened[k]) / point if side[k] == 1 else (opened[k] - last_ask) / point
        return trades

    return loop


def numba_inputs(bars):
    return (bars["price"].to_numpy(), bars["spread_points"].to_numpy(),
            bars["server_time"].to_numpy().astype(np.uint32), bars["mean"].to_numpy(), bars["signal"].to_numpy(),
            bars["change_end"].to_numpy(), bars["change_start"].to_numpy())



def njit_arguments(bars, stop_loss=None, take_profit=None, max_hold=None):
    """njit_loop's arguments for ARGUMENTS over `bars`, its output arrays
    allocated up front (at most a buy and a sell open at each bar)."""
    n = len(bars)
    column = lambda name: bars[name].to_numpy(dtype=np.float64)  # noqa: E731
    entry = np.array([ENTRY["change1_points"], ENTRY["change2_points"], ENTRY["signal_limit"], ENTRY["signal_level"]])
    entry_counts = np.array([ENTRY["distance_points"], ENTRY["use_anchor"], ENTRY["anchor_points"]], np.int64)
    calendar = np.array([CALENDAR[k] for k in ("use_weekday_filter", "blocked_weekday1", "blocked_weekday2",
                                               "use_month_start_filter")], np.int64)
    hours = np.array([HOURS[k] for k in ("day_after", "day_before", "use_hours", "use_window1", "window1_start",
                                         "window1_end", "use_window2", "window2_start", "window2_end",
                                         "use_window3", "window3_start", "window3_end")], np.int64)
    inputs = (column("price"), column("spread_points"), bars["server_time"].to_numpy().astype(np.int64) & 0xFFFFFFFF,
              column(ENTRY["reference_price"]), column("signal"), column(ENTRY["change1_end"]),
              column(ENTRY["change1_start"]), column(ENTRY["change2_end"]), column(ENTRY["change2_start"]),
              POINT, MAX_POSITIONS, entry, entry_counts, np.array([EXIT["signal_limit"], EXIT["signal_level"]]),
              EXIT["distance_points"], calendar, hours,
              math.nan if stop_loss is None else float(stop_loss),
              math.nan if take_profit is None else float(take_profit),
              2**62 if max_hold is None else int(max_hold))
    capacity = 2 * n
    outputs = (np.empty(n), np.empty(capacity, np.int8), np.empty(capacity, np.int64), np.empty(capacity),
               np.empty(capacity, np.int64), np.empty(capacity), np.empty(capacity), np.empty(capacity, np.int8))
    return inputs + outputs


def njit_agrees(result, arguments, trades):
    """Whether njit_loop's trades, equity and the summary's figures made of
    them are backtest's, exactly."""
    equity, side, open_row, open_price, close_row, close_price, points, reason = arguments[-8:]
    table = result.trades
    if trades != len(table):
        return False
    closed = close_row[:trades] >= 0
    summary = result.summary
    wins = int((points[:trades] > 0).sum())
    checks = [
        np.array_equal(np.where(side[:trades] == 1, "buy", "sell"), table["side"].astype(str).to_numpy()),
        np.array_equal(open_row[:trades], table["open_row"].to_numpy()),
        np.array_equal(open_price[:trades], table["open_price"].to_numpy()),
        np.array_equal(close_row[:trades][closed], table["close_row"].to_numpy()[closed].astype(np.int64)),
        np.array_equal(close_price[:trades], table["close_price"].to_numpy(), equal_nan=True),
        np.array_equal(points[:trades], table["points"].to_numpy()),
        np.array_equal(np.array(NJIT_REASONS)[reason[:trades]], table["reason"].astype(str).to_numpy()),
        np.array_equal(equity, result.equity.to_numpy()),
        int(summary["# Trades"]) == trades and int(summary["Open Trades"]) == int((~closed).sum()),
        summary["Final Equity [points]"] == equity[-1] and int(summary["Wins"]) == wins,
    ]
    return all(checks)


def sweep_on_workers(bars, workers):
    """The 64-set sweep on a LocalCluster of `workers` one-thread worker
    processes, the bars scattered to them first (timed apart)."""
    import distributed

    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        started = time.perf_counter()
        shared = client.scatter(bars, broadcast=True)
        distributed.wait(shared)
        scatter = time.perf_counter() - started
        # Each worker converts the bars once, at the first set it runs.
        orvanta.sweep(shared, "backtest", {"entry.distance_points": [0] * (2 * workers), "exit.distance_points": [0]},
                      client=client, **SWEEP_FIXED)
        table = None

        def run():
            nonlocal table
            table = orvanta.sweep(shared, "backtest", GRID, client=client, **SWEEP_FIXED)

        return best_time(run, repeat=2), scatter, table


# Every entry passing and no exit: a position opens at every bar and none
# closes, so the positions open at once grow with the bars.
ALWAYS_ENTRY = dict(reference_price=1000.0, change1_end=0.0, change1_start=0.0, change1_points=-1e9,
                    change2_end=0.0, change2_start=0.0, change2_points=-1e9, distance_points=0, signal_limit=0.0,
                    signal=-100.0, signal_level=50.0, use_anchor=0, anchor_points=0)
NEVER_EXIT = dict(signal_limit=-1e9, signal_level=-1e9, distance_points=2_000_000_000, signal=0.0)


def _walk(rows, seed=5):
    import pandas as pd

    rng = np.random.default_rng(seed)
    return pd.DataFrame({"server_time": 1349049600 + 60 * np.arange(rows, dtype=np.int64),
                         "price": 1.2 + np.cumsum(rng.normal(0.0, 0.0001, rows))})


def _ctrl_c_latency():
    """Seconds from SIGINT, sent 1 s into a long sweep, to its KeyboardInterrupt."""
    import subprocess
    import textwrap

    code = textwrap.dedent("""
        import os, signal, threading, time, numpy as np, pandas as pd, orvanta
        rows = 2_000_000
        rng = np.random.default_rng(1)
        bars = pd.DataFrame({"server_time": 1349049600 + 60 * np.arange(rows, dtype=np.int64),
                             "price": 1.2 + np.cumsum(rng.normal(0.0, 0.0001, rows)),
                             "signal": rng.normal(0.0, 100.0, rows)})
        entry = dict(reference_price=1000.0, change1_end=0.0, change1_start=0.0, change1_points=-1e9,
                     change2_end=0.0, change2_start=0.0, change2_points=-1e9, signal_limit=0.0,
                     signal_level=50.0, use_anchor=0, anchor_points=0)
        exit = dict(signal_limit=0.0, signal_level=50.0)
        grid = {"entry.distance_points": list(range(-50, 50)), "exit.distance_points": list(range(20))}
        sent = []
        def interrupt():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(1.0, interrupt).start()
        try:
            orvanta.sweep(bars, "backtest", grid, entry=entry, exit=exit, point=0.0001, threads=8)
            print("nan")
        except KeyboardInterrupt:
            print(time.monotonic() - sent[0])
    """)
    env = dict(os.environ)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600, env=env)
    return float(done.stdout.strip() or "nan")


def _million_sets():
    """(seconds, peak resident bytes) of a fresh process's sweep of a million
    sets over 1,000 bars, the table included, as /usr/bin/time reports it.

    The child's own getrusage would not do: Linux carries a process's peak
    across exec, and this one starts from a parent that holds millions of
    bars already."""
    import subprocess
    import textwrap

    code = textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {str(pathlib.Path(__file__).resolve().parent)!r})
        import backtest_bench as bench, orvanta
        bars = bench._walk(1_000)
        fixed = dict(entry={{k: v for k, v in bench.ALWAYS_ENTRY.items() if k != "distance_points"}},
                     exit=bench.NEVER_EXIT, point=bench.POINT)
        started = time.perf_counter()
        table = orvanta.sweep(bars, "backtest", {{"entry.distance_points": list(range(1_000_000))}}, **fixed)
        seconds = time.perf_counter() - started
        assert len(table) == 1_000_000
        print(seconds)
    """)
    done = subprocess.run(["/usr/bin/time", "-f", "peak %M", sys.executable, "-c", code], capture_output=True,
                          text=True, timeout=1800, env=dict(os.environ), check=True)
    peak = [line for line in done.stderr.splitlines() if line.startswith("peak ")][-1]
    return float(done.stdout.split()[-1]), int(peak.split()[1]) * 1024


def scaling_goals(goal, figures):
    """The loop's cost with many positions open at once, a sweep's cost per
    set over a short history, and how soon Ctrl-C stops a sweep."""
    times = {}
    for rows in (40_000, 80_000):
        bars = _walk(rows)
        times[rows] = best_time(lambda: orvanta.backtest(bars, entry=ALWAYS_ENTRY, exit=NEVER_EXIT, point=POINT,
                                                          max_positions=10**9, sides=("buy",)), repeat=3)
    opened = len(orvanta.backtest(_walk(80_000), entry=ALWAYS_ENTRY, exit=NEVER_EXIT, point=POINT,
                                  max_positions=10**9, sides=("buy",)).trades)
    figures.update(every_entry_40k_s=times[40_000], every_entry_80k_s=times[80_000])
    goal("every entry passing, no exit: 80,000 bars against 40,000", times[80_000] / times[40_000], (2.5, "x"),
         f"{times[40_000] * 1e3:.1f} ms against {times[80_000] * 1e3:.1f} ms; {opened:,} positions open at the end")

    bars = _walk(1_000)
    fixed = dict(entry={k: v for k, v in ALWAYS_ENTRY.items() if k != "distance_points"}, exit=NEVER_EXIT,
                 point=POINT)
    sets = 10_000
    grid = {"entry.distance_points": list(range(sets))}
    whole = best_time(lambda: orvanta.sweep(bars, "backtest", grid, **fixed), repeat=3)
    figures.update(sweep_10k_sets_1k_bars_s=whole)
    goal(f"a sweep's cost per set, {sets:,} sets over 1,000 bars", whole / sets * 1e6, (20, "us"),
         f"{whole:.2f} s in all: the sets' preparation, the loop, and each set's summary")

    seconds, peak = _million_sets()
    figures.update(sweep_1m_sets_1k_bars_s=seconds, sweep_1m_sets_peak_rss_bytes=peak)
    goal("a sweep of 1,000,000 sets over 1,000 bars: its process's peak memory", peak / 2**30, (1, "GB"),
         f"peak RSS of a fresh process; {seconds:.1f} s in all, {seconds / 1_000_000 * 1e6:.3g} us a set")

    latency = _ctrl_c_latency()
    figures.update(ctrl_c_s=latency)
    goal("Ctrl-C one second into a sweep of 2,000 sets over 2,000,000 bars", latency * 1e3, (100, "ms"),
         "from SIGINT to KeyboardInterrupt")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True, help="liborvanta.so")
    parser.add_argument("--bars", type=int, default=10_000_000)
    parser.add_argument("--slice", type=int, default=50_000, help="bars of the plain Python loop's timing")
    parser.add_argument("--json", help="write the figures here")
    args = parser.parse_args()
    library = load_library(args.library)
    rows = args.bars
    columns = ["server_time", "price", "spread_points", "mean", "signal", "change_end", "change_start"]
    bars = synthetic_bars(rows, seed=3)[columns]
    goals, figures = [], {}

    def goal(name, value, target, note=""):
        goals.append((name, value, target, note))

    # One set, one thread: the whole call, and the plain Python loop on a slice.
    result = None

    def one_set():
        nonlocal result
        result = orvanta.backtest(bars, **ARGUMENTS)

    backtest = best_time(one_set)
    sliced = bars.iloc[:args.slice]
    python_loop = best_time(lambda: reference_backtest(library, sliced, **ARGUMENTS), repeat=2) / len(sliced)
    check = orvanta.backtest(sliced, **ARGUMENTS)
    assert len(reference_backtest(library, sliced, **ARGUMENTS)[0]) == len(check.trades), "the loops disagree"
    per_bar = backtest / rows
    figures.update(backtest_s=backtest, python_loop_s_per_bar=python_loop)
    goal(f"backtest of {rows:,} bars, 1 set, 1 thread vs the plain Python loop over ctypes", python_loop / per_bar,
         1000, f"{per_bar * 1e9:.1f} ns a bar against {python_loop * 1e6:.1f} us (on {len(sliced):,} bars); "
               f"{int(result.summary['# Trades']):,} trades")

    # The peer a performance-minded user writes: the contract's loop in
    # numba @njit, the rules inline, its arrays allocated up front.
    njit = njit_loop()
    if njit is not None:
        protected = dict(stop_loss=30, take_profit=50, max_hold=3600)
        for stops in ({}, protected):  # compiled here, and checked with the protective exits too
            short = bars.iloc[:200_000]
            arguments = njit_arguments(short, **stops)
            trades = njit(*arguments)
            assert njit_agrees(orvanta.backtest(short, **ARGUMENTS, **stops), arguments, trades), \
                f"numba's loop disagrees with backtest ({stops or 'no protective exits'})"
        arguments = njit_arguments(bars)
        trades = 0

        def njit_run():
            nonlocal trades
            trades = njit(*arguments)

        njit_time = best_time(njit_run, repeat=3)
        same = njit_agrees(result, arguments, trades)
        figures.update(njit_s=njit_time)
        goal("backtest vs the same loop written in numba @njit, arrays allocated up front", njit_time / backtest, 5,
             f"{njit_time / rows * 1e9:.1f} ns a bar against {per_bar * 1e9:.1f}; the same trades, equity and "
             f"summary: {'yes' if same else 'NO'}")
    else:
        goal("backtest vs the same loop written in numba @njit, arrays allocated up front", float("nan"), 5,
             "numba does not import")

    loop = numba_loop(library)
    if loop is not None:
        inputs = numba_inputs(bars)
        loop(*(a[:1000] for a in inputs))  # compiled here, not timed
        outcome = None

        def numba_run():
            nonlocal outcome
            outcome = loop(*inputs)

        numba_time = best_time(numba_run, repeat=2)
        closed = int((result.trades["reason"] != "open").sum())
        same = (outcome[0] == closed and
                np.array_equal(outcome[2], result.equity.to_numpy()))
        figures.update(numba_s=numba_time)
        goal("backtest vs the plain Python loop under numba @njit, over ctypes", numba_time / backtest, 1,
             f"{numba_time / rows * 1e9:.1f} ns a bar; the same trades and equity: {'yes' if same else 'NO'}")
    else:
        goal("backtest vs the plain Python loop under numba @njit, over ctypes", float("nan"), 1,
             "numba does not import")

    # 64 sets on 8 threads against 1.
    tables = {}

    def sweep(threads):
        tables[threads] = orvanta.sweep(bars, "backtest", GRID, threads=threads, **SWEEP_FIXED)

    eight = best_time(lambda: sweep(8), repeat=2)
    one = best_time(lambda: sweep(1), repeat=1)
    assert tables[1].equals(tables[8]), "the sweeps disagree"
    sets = len(tables[1])
    figures.update(sweep_1_thread_s=one, sweep_8_threads_s=eight)
    ceiling = arithmetic_scaling(8)
    goal(f"sweep of {sets} sets over {rows:,} bars, 8 threads vs 1", one / eight, 6,
         f"{one:.2f} s against {eight:.2f} s; {one / sets / rows * 1e9:.1f} ns a bar a set on 1 thread"
         + ("" if ceiling is None else f"; the machine's cores: arithmetic alone on 8 threads {ceiling:.1f}x 1"))

    # 64 sets on 4 dask workers against 1.
    try:
        one_worker, scatter_1, table_1 = sweep_on_workers(bars, 1)
        four_workers, scatter_4, table_4 = sweep_on_workers(bars, 4)
        assert table_1.equals(table_4) and table_1.equals(tables[1]), "the cluster's sweeps disagree"
        figures.update(dask_1_worker_s=one_worker, dask_4_workers_s=four_workers)
        goal(f"sweep of {sets} sets on dask, 4 workers vs 1", one_worker / four_workers, 3,
             f"{one_worker:.2f} s against {four_workers:.2f} s; scattering the bars first: {scatter_1:.2f} s to 1, "
             f"{scatter_4:.2f} s to 4")
    except ImportError:
        goal(f"sweep of {sets} sets on dask, 4 workers vs 1", float("nan"), 3, "distributed does not import")

    scaling_goals(goal, figures)

    print(f"\nBacktest, {rows:,} bars (best of several runs each):\n")
    print("| Goal | Measured | Target | Met | Notes |")
    print("|---|---|---|---|---|")
    for name, value, target, note in goals:
        if isinstance(target, tuple):  # (at most, unit)
            most, unit = target
            met = "yes" if value <= most else "no" if value == value else "not measured"
            print(f"| {name} | {value:.3g} {unit} | at most {most:g} {unit} | {met} | {note} |")
            continue
        met = "yes" if value >= target else "no" if value == value else "not measured"
        print(f"| {name} | {value:.1f}x | at least {target:g}x | {met} | {note} |")
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"figures": figures, "goals": goals}, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
