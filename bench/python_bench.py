#!/usr/bin/python3
"""Benchmarks of the Python package's array passes, as ratios against what a
user would otherwise write (numpy expressions, pandas date fields, one ctypes
call per row), against the memory bus (numpy's sum over the same arrays),
across threads and across dask worker processes. Every figure of one run is
measured in that run; each time is the best of several repetitions, the
compared programs measured one after the other.

    PYTHONPATH=build/bench/python ORVANTA_TIME_SERVERS=off \\
        /usr/bin/python3 bench/python_bench.py --library build/bench/liborvanta.so
"""

import argparse
import concurrent.futures
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd

import orvanta
from machine import arithmetic_scaling

ROWS = 10_000_000
POINT = 0.0001


def best_time(function, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - started)
    return best


def best_times(functions, repeat=5):
    """The best time of each function, the functions called in turn each
    round, so that a slower moment of the machine falls on all alike."""
    best = [float("inf")] * len(functions)
    for _ in range(repeat):
        for k, function in enumerate(functions):
            started = time.perf_counter()
            function()
            best[k] = min(best[k], time.perf_counter() - started)
    return best


def entry_history(rows, seed=3):
    """Eight columns of a random walk's prices and a signal, and the
    scalars: what a backtest of open_buy reads."""
    rng = np.random.default_rng(seed)
    close = 1.1 + np.cumsum(rng.normal(0.0, 0.0002, rows))
    columns = {"price": close}
    for name in ("reference_price", "change1_end", "change1_start", "change2_end", "change2_start", "anchor_price"):
        columns[name] = close + rng.normal(0.0, 0.0005, rows)
    columns["signal"] = rng.normal(0.0, 100.0, rows)
    scalars = dict(point=POINT, allowed=1, change1_points=-2.0, change2_points=-2.0, distance_points=2,
                   signal_limit=0.0, signal_level=20.0, use_anchor=1, anchor_points=1)
    return columns, scalars


def open_buy_numpy(c, s):
    """open_buy written as numpy expressions over the same arrays."""
    change1_ok = c["change1_end"] - c["change1_start"] > s["change1_points"] * s["point"]
    change2_ok = c["change2_end"] - c["change2_start"] > s["change2_points"] * s["point"]
    reference_ok = c["reference_price"] > c["change1_end"]
    level_ok = c["signal"] < -s["signal_level"]
    limit_ok = c["signal"] < s["signal_limit"]
    distance_ok = -s["distance_points"] * s["point"] > c["price"] - c["reference_price"]
    applies = (s["use_anchor"] != 0) & (c["anchor_price"] != 0.0)
    anchor_ok = ~applies | (-s["anchor_points"] * s["point"] > c["price"] - c["anchor_price"])
    answer = change1_ok & change2_ok & reference_ok & level_ok & limit_ok & distance_ok & anchor_ok
    return answer & (s["allowed"] != 0)


def written_out(function, positional=(), keywords=None):
    """A call of `function` as it stands in a program's source: each
    argument a name of its own, the keywords written out. (`f(**columns,
    **scalars)` would make and unpack a dict at every call, and `f(*args)` a
    tuple, which a program written by hand does not.)"""
    keywords = keywords or {}
    names = [f"argument_{k}" for k in range(len(positional))]
    call = ", ".join(names + [f"{name}={name}" for name in keywords])
    source = f"def make(function, {', '.join(names + list(keywords))}):\n    return lambda: function({call})\n"
    made = {}
    exec(source, made)
    return made["make"](function, *positional, **keywords)


def per_call(function, seconds=0.2):
    """The best time of one call of `function`, from runs of many calls
    each lasting about `seconds`. Each call's answer is dropped before the
    next call, as by a loop that uses an answer and moves on (kept, every
    answer would be written to memory never touched before)."""
    def calls_of(count):
        for _ in range(count):
            function()

    calls = 1
    while True:
        started = time.perf_counter()
        calls_of(calls)
        elapsed = time.perf_counter() - started
        if elapsed >= seconds / 5:
            break
        calls *= 4
    return best_time(lambda: calls_of(calls), repeat=5) / calls


def fixed_cost(library, sizes, goal, figures):
    """A call's own cost: scalars alone against one ctypes call of the same
    export, and open_buy against its numpy expression at every size from one
    row up, measured side by side."""
    columns, scalars = entry_history(1)
    plain = dict(columns, **scalars)
    plain = {name: float(value[0]) if isinstance(value, np.ndarray) else value for name, value in plain.items()}
    names = orvanta.arguments("open_buy")
    function = library.open_buy
    row = [plain[name] for name in names]
    scalar_call = per_call(lambda: orvanta.open_buy(**plain))
    ctypes_call = per_call(lambda: function(*row))
    figures.update(scalar_call=scalar_call, ctypes_call=ctypes_call)
    goal("open_buy of scalars, one call", scalar_call * 1e6, 5, "us",
         f"one ctypes call of the export: {ctypes_call * 1e6:.2f} us")
    for rows in sizes:
        columns, scalars = entry_history(rows)
        assert (orvanta.open_buy(**columns, **scalars) == open_buy_numpy(columns, scalars)).all()
        ours = per_call(lambda: orvanta.open_buy(**columns, **scalars), seconds=0.5)
        numpy_expression = per_call(lambda: open_buy_numpy(columns, scalars), seconds=0.5)
        figures.update({f"open_buy_{rows}_rows": ours, f"open_buy_numpy_{rows}_rows": numpy_expression})
        goal(f"open_buy vs a numpy expression, {rows:,} row{'' if rows == 1 else 's'}", numpy_expression / ours, 1,
             note=f"{ours * 1e6:.1f} us against {numpy_expression * 1e6:.1f} us")
    # One call against one call of numba's @njit loop, each written out as
    # in a program and each given its answers' array allocated up front (ours
    # as out=), from 1 row to 10^4; the call that makes its own array beside
    # it; and the calls that once left the fast way.
    for rule in ("open_buy", "close_buy") if numba is not None else ():
        njit = NUMBA_LOOPS[rule][0]
        function = getattr(orvanta, rule)
        for rows in (1, 100, 10_000):
            columns, scalars = rule_history(rule, rows)
            out, ours_out = np.empty(rows, np.bool_), np.empty(rows, np.bool_)
            arguments = numba_arguments(rule, out, columns, scalars)
            njit(*arguments)
            function(**columns, **scalars, out=ours_out)
            assert (out == ours_out).all(), f"{rule}: numba's loop disagrees"
            calls = [written_out(function, keywords={**columns, **scalars, "out": ours_out}),
                     written_out(njit, arguments), written_out(function, keywords={**columns, **scalars})]
            best = [float("inf")] * len(calls)
            for _ in range(3):  # in turn, so that a slower moment of the machine falls on all alike
                best = [min(b, per_call(call, seconds=0.1)) for b, call in zip(best, calls)]
            ours, loop, allocating = best
            figures.update({f"{rule}_call_{rows}": ours, f"{rule}_njit_call_{rows}": loop,
                            f"{rule}_new_array_call_{rows}": allocating})
            goal(f"{rule}, one call of {rows:,} row{'' if rows == 1 else 's'} into out= vs one numba @njit call",
                 loop / ours, 1, note=f"{ours * 1e6:.2f} us against {loop * 1e6:.2f} us; "
                                      f"making its own array {allocating * 1e6:.2f} us")
            if rows == 100:
                index = pd.RangeIndex(rows)
                series = {name: pd.Series(column, index=index) for name, column in columns.items()}
                as_series = per_call(written_out(function, keywords={**series, **scalars}))
                figures[f"{rule}_series_call_{rows}"] = as_series
                goal(f"{rule}, one call of {rows} rows as Series of their own dtypes, over the arrays' call",
                     (as_series - allocating) * 1e6, 20, "us",
                     f"{as_series * 1e6:.1f} us against {allocating * 1e6:.2f} us")
            if rows == 10_000:
                named = per_call(written_out(function, keywords={**columns, **scalars, "threads": 1}))
                figures[f"{rule}_threads_1_call_{rows}"] = named
                goal(f"{rule}, one call of {rows:,} rows with threads=1, over the default's",
                     (named - allocating) * 1e6, 20, "us",
                     f"{named * 1e6:.1f} us against {allocating * 1e6:.1f} us")


try:
    import numba
except ImportError:  # the comparison rows then say so
    numba = None

ENTRY_COLUMNS = ("price", "reference_price", "change1_end", "change1_start", "change2_end", "change2_start", "signal",
                 "anchor_price")
ENTRY_SCALARS = ("point", "allowed", "change1_points", "change2_points", "distance_points", "signal_limit",
                 "signal_level", "use_anchor", "anchor_points")


def _open_buy_loop(out, price, reference_price, change1_end, change1_start, change2_end, change2_start, signal,
                   anchor_price, point, allowed, change1_points, change2_points, distance_points, signal_limit,
                   signal_level, use_anchor, anchor_points):
    """open_buy as a numba user writes it: the tests of a row in order."""
    for i in numba.prange(price.size):
        ok = (change1_end[i] - change1_start[i] > change1_points * point
              and change2_end[i] - change2_start[i] > change2_points * point
              and reference_price[i] > change1_end[i]
              and signal[i] < -signal_level and signal[i] < signal_limit
              and -distance_points * point > price[i] - reference_price[i])
        if ok and use_anchor != 0 and anchor_price[i] != 0.0:
            ok = -anchor_points * point > price[i] - anchor_price[i]
        out[i] = ok and allowed != 0


def _open_sell_loop(out, price, reference_price, change1_end, change1_start, change2_end, change2_start, signal,
                    anchor_price, point, allowed, change1_points, change2_points, distance_points, signal_limit,
                    signal_level, use_anchor, anchor_points):
    for i in numba.prange(price.size):
        ok = (change1_end[i] - change1_start[i] < -change1_points * point
              and -change2_points * point > change2_end[i] - change2_start[i]
              and reference_price[i] < change1_end[i]
              and signal[i] > signal_level and signal[i] > signal_limit
              and distance_points * point < price[i] - reference_price[i])
        if ok and use_anchor != 0 and anchor_price[i] != 0.0:
            ok = anchor_points * point < price[i] - anchor_price[i]
        out[i] = ok and allowed != 0


def _close_buy_rows(out, price, signal, reference_price, signal_limit, signal_level, distance_points, point):
    for i in numba.prange(price.size):
        out[i] = (signal[i] > signal_level and signal[i] > signal_limit
                  and price[i] - reference_price[i] > distance_points * point)


def _close_sell_rows(out, price, signal, reference_price, signal_limit, signal_level, distance_points, point):
    for i in numba.prange(price.size):
        out[i] = (signal[i] < -signal_level and signal[i] < signal_limit
                  and -distance_points * point > price[i] - reference_price[i])


EXIT_COLUMNS = ("price", "signal", "reference_price")
EXIT_SCALARS = ("signal_limit", "signal_level", "distance_points", "point")

if numba is not None:
    # Each signal rule as a numba user writes it: the tests of a row in
    # order, into a bool array allocated up front; @njit on one thread, and
    # prange on numba's threads (as many as the package's pool).
    NUMBA_LOOPS = {rule: (numba.njit(loop), numba.njit(parallel=True)(loop))
                   for rule, loop in (("open_buy", _open_buy_loop), ("open_sell", _open_sell_loop),
                                      ("close_buy", _close_buy_rows), ("close_sell", _close_sell_rows))}


def rule_history(rule, rows, base=None):
    """The columns and scalars of `rule` over `rows` rows: open_buy's
    history, tiled from `base` beyond its length; the exit rules read three
    of its columns."""
    columns, scalars = base if base is not None else entry_history(min(rows, 10_000_000))
    if rows <= len(columns["price"]):
        columns = {name: column[:rows] for name, column in columns.items()}
    else:
        columns = {name: np.tile(column, -(-rows // len(column)))[:rows] for name, column in columns.items()}
    if rule.startswith("close"):
        return ({name: columns[name] for name in EXIT_COLUMNS},
                dict(signal_limit=0.0, signal_level=20.0, distance_points=2, point=POINT))
    if rule == "open_sell":
        scalars = dict(scalars, signal_level=-20.0, change1_points=2.0, change2_points=2.0)
    return columns, scalars


def numba_arguments(rule, out, columns, scalars):
    names = (EXIT_COLUMNS, EXIT_SCALARS) if rule.startswith("close") else (ENTRY_COLUMNS, ENTRY_SCALARS)
    return (out, *(columns[n] for n in names[0]), *(scalars[n] for n in names[1]))


def against_numba(goal, figures, sizes):
    """Every signal rule against numba in the same run: one thread against
    @njit at every size, the default threads against prange from 10^5 rows
    on, and at the largest size the default threads' read bandwidth against
    the machine's (numpy sums on as many threads)."""
    if numba is None:
        goal("signal rules vs numba", float("nan"), 1, note="numba is not installed: apt-get install python3-numba")
        return
    threads = orvanta._rules._pool()["capacity"]
    numba.set_num_threads(min(threads, numba.config.NUMBA_NUM_THREADS))
    base = entry_history(min(max(sizes), 10_000_000))
    for rule in ("open_buy", "open_sell", "close_buy", "close_sell"):
        njit, prange = NUMBA_LOOPS[rule]
        function = getattr(orvanta, rule)
        for rows in sizes:
            columns, scalars = rule_history(rule, rows, base)
            # Both write into an array allocated up front: numba's loop its
            # `out`, ours through out=.
            out, ours = np.empty(rows, np.bool_), np.empty(rows, np.bool_)
            arguments = numba_arguments(rule, out, columns, scalars)
            function(**columns, **scalars, out=ours)
            njit(*arguments)
            assert (out == ours).all(), f"{rule}: numba's @njit loop disagrees"
            prange(*arguments)
            assert (out == ours).all(), f"{rule}: numba's prange loop disagrees"
            repeat = 200 if rows <= 100_000 else 20 if rows <= 1_000_000 else 5 if rows <= 10_000_000 else 3
            one, loop = best_times([written_out(function, keywords={**columns, **scalars, "threads": 1, "out": ours}),
                                    written_out(njit, arguments)], repeat)
            figures.update({f"{rule}_{rows}_1_thread": one, f"{rule}_{rows}_njit": loop})
            goal(f"{rule} {rows:.0e} rows, 1 thread vs numba @njit", loop / one, 1,
                 note=f"{one * 1e6:.0f} us against {loop * 1e6:.0f} us")
            if rows >= 100_000:
                # Apart: numba's threads spin for a while after each loop.
                default = best_time(written_out(function, keywords={**columns, **scalars, "out": ours}), repeat)
                time.sleep(0.2)
                parallel = best_time(written_out(prange, arguments), repeat)
                time.sleep(0.2)
                figures.update({f"{rule}_{rows}_default": default, f"{rule}_{rows}_prange": parallel})
                goal(f"{rule} {rows:.0e} rows, default threads vs numba prange", parallel / default, 1,
                     note=f"{default * 1e6:.0f} us against {parallel * 1e6:.0f} us, "
                          f"{orvanta._rules._threads_for(rows, rule=rule)} threads against {numba.get_num_threads()}")
                if rows == max(sizes) and rows >= 10_000_000:
                    arrays = list(columns.values())
                    read = sum(a.nbytes for a in arrays)
                    summed = best_time(lambda: parallel_sum(arrays, threads), 3)
                    goal(f"{rule} {rows:.0e} rows, read bandwidth vs numpy sums on {threads} threads",
                         summed / default * 100, 90, "%",
                         f"{read / default / 1e9:.1f} against {read / summed / 1e9:.1f} GB/s")
            del columns, out, arguments, ours


def parallel_sum(arrays, threads):
    """The arrays summed by `threads` threads, each over its slice of every
    array: the read bandwidth that many threads reach."""
    rows = len(arrays[0])
    bounds = np.linspace(0, rows, threads + 1).astype(int)

    def part(k):
        return sum(float(a[bounds[k]:bounds[k + 1]].sum()) for a in arrays)

    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        return sum(pool.map(part, range(threads)))


def server_times(rows):
    """One-minute bars from 2012 on: ten million of them span 19 years."""
    return (np.arange(rows, dtype=np.int64) * 60 + 1325376000).astype(np.uint32)


CALENDAR = dict(use_weekday_filter=1, blocked_weekday1=3, blocked_weekday2=7, use_month_start_filter=1,
                lot_size=1.0, traded_volume=1.0, account_balance=1000.0)
HOURS = dict(day_after=1, day_before=30, use_hours=1, use_window1=1, window1_start=22, window1_end=0,
             use_window2=1, window2_start=8, window2_end=12, use_window3=0, window3_start=0, window3_end=0)


def can_trade_pandas(server_time):
    moment = pd.to_datetime(server_time, unit="s")
    month, day = moment.month.to_numpy(), moment.day.to_numpy()
    weekday = (moment.dayofweek.to_numpy() + 1) % 7  # Sunday 0
    closed = ((month == 12) & (day >= 15)) | ((month == 1) & (day <= 15))
    closed |= (weekday == CALENDAR["blocked_weekday1"]) | (weekday == CALENDAR["blocked_weekday2"])
    closed |= (day < 7) & ((weekday == 1) | (weekday == 4) | (weekday == 5))
    return ~closed


def can_open_pandas(server_time):
    moment = pd.to_datetime(server_time, unit="s")
    day, hour, minute = moment.day.to_numpy(), moment.hour.to_numpy(), moment.minute.to_numpy()
    days_ok = (day > HOURS["day_after"]) & (day < HOURS["day_before"])

    def admits(start, end):
        end = 24 if end == 0 else end
        inside = (hour < end) & ~((hour == end - 1) & (minute >= 55))
        return inside & (hour >= start) if start < end else inside

    windows = admits(22, 0) | admits(8, 12)
    return days_ok & windows


def peak_memory_child(rows):
    """Run in a child process: the resident high-water mark of one
    open_buy evaluation over `rows` rows, beyond the inputs."""
    columns, scalars = entry_history(rows)

    def resident(field):
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field):
                    return int(line.split()[1]) * 1024
        raise RuntimeError(field)

    before = resident("VmRSS:")
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # the high-water mark starts again from here
    answer = orvanta.open_buy(**columns, **scalars)
    peak = resident("VmHWM:")
    inputs = sum(a.nbytes for a in columns.values())
    print(json.dumps({"inputs": inputs, "output": answer.nbytes, "growth": peak - before}))


def scaling(goal, figures, sizes):
    """open_buy by default against threads=1, from 10^4 rows to 10^8: more
    threads must never be slower than fewer."""
    base, scalars = entry_history(min(max(sizes), 10_000_000))
    for rows in sizes:
        if rows <= len(base["price"]):
            columns = {name: column[:rows].copy() for name, column in base.items()}
        else:
            columns = {name: np.tile(column, -(-rows // len(column)))[:rows] for name, column in base.items()}
        repeat = 200 if rows <= 100_000 else 30 if rows <= 1_000_000 else 7 if rows <= 10_000_000 else 3
        expected = orvanta.open_buy(**columns, **scalars, threads=1)
        default, one = best_times([lambda: orvanta.open_buy(**columns, **scalars),
                                   lambda: orvanta.open_buy(**columns, **scalars, threads=1)], repeat)
        used = orvanta._rules._threads_for(rows, rule="open_buy")
        figures.update({f"open_buy_{rows}_default": default, f"open_buy_{rows}_1_thread": one})
        note = f"{default * 1e6:.0f} us against {one * 1e6:.0f} us; {used} threads"
        goal(f"open_buy {rows:.0e} rows, default vs threads=1", one / default, 1, note=note)
        del columns, expected


def cluster_sweeps(rows, sets, folder):
    """Sweeps on LocalClusters of 1 and 4 worker processes with dask's
    default configuration: given the DataFrame (its parts sent anew each
    time), a scattered history swept again and again, and a folder of column
    files that the workers map."""
    import dask
    from distributed import Client, LocalCluster

    columns, scalars = entry_history(rows)
    frame = pd.DataFrame({k: v for k, v in columns.items() if k != "anchor_price"})
    del columns
    scalars = dict(scalars, use_anchor=0, anchor_points=0, anchor_price=0.0)
    side = int(round(sets ** 0.5))
    grid = {"distance_points": list(range(1, side + 1)),
            "signal_level": [float(v) for v in np.linspace(0, 150, sets // side)]}
    for name in grid:
        scalars.pop(name, None)
    orvanta.write_columns(frame, folder)
    pause = dask.utils.parse_timedelta(dask.config.get("distributed.scheduler.active-memory-manager.interval")) * 3 + 1
    results, times = {}, {}
    used = [name for name in orvanta.arguments("open_buy") if name in frame.columns]

    def run(key, history, client):
        results[key] = orvanta.sweep(history, "open_buy", grid, client=client, **scalars)

    for workers in (1, 4):
        # No dashboard, and no port asked for, so none is found taken.
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address="127.0.0.1:0", worker_dashboard_address=None,
                          scheduler_kwargs={"dashboard": False}) as cluster, \
                Client(cluster) as client:
            small = frame.iloc[:1000]
            orvanta.sweep(small, "open_buy", grid, client=client, **scalars)  # the workers import the package
            on = {address: info["nthreads"] for address, info in client.scheduler_info()["workers"].items()}
            started = time.perf_counter()
            parts = orvanta._sweep._send_parts(client, frame, len(frame), used, on)
            times[f"send_parts_{workers}"] = time.perf_counter() - started
            del parts
            times[f"frame_{workers}"] = best_time(lambda: run(("frame", workers), frame, client), repeat=2)
            started = time.perf_counter()
            [scattered] = client.scatter([frame], broadcast=True)
            times[f"broadcast_{workers}"] = time.perf_counter() - started
            time.sleep(pause)  # the Active Memory Manager has dropped the replicas by now
            started = time.perf_counter()
            run(("first scattered", workers), scattered, client)
            times[f"first_scattered_{workers}"] = time.perf_counter() - started

            def again():
                time.sleep(pause)
                started = time.perf_counter()
                run(("scattered", workers), scattered, client)
                return time.perf_counter() - started

            times[f"scattered_{workers}"] = min(again() for _ in range(3))
            times[f"folder_{workers}"] = best_time(lambda: run(("folder", workers), folder, client), repeat=2)
            del scattered
    first = results[("frame", 1)]
    assert all(table.equals(first) for table in results.values()), "the sweeps disagree"
    return times, len(first)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True, help="liborvanta.so, for the per-row ctypes calls")
    parser.add_argument("--rows", type=int, default=ROWS)
    parser.add_argument("--json", help="also write the figures here")
    parser.add_argument("--sizes", type=int, default=5, help="how many of the sizes 10^4 ... 10^8 to measure")
    parser.add_argument("--peak-memory-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.peak_memory_child:
        peak_memory_child(args.rows)
        return 0
    if os.environ.get("ORVANTA_TIME_SERVERS") != "off":
        sys.exit("set ORVANTA_TIME_SERVERS=off: the benchmarks must not ask a time server")
    rows = args.rows
    load_at_start = os.getloadavg()[0]
    figures = {}
    goals = []

    def goal(name, value, target, unit="x", note=""):
        goals.append((name, value, target, unit, note))

    library = ctypes.CDLL(args.library)
    library.open_buy.restype = ctypes.c_int32
    c_types = {"float64": ctypes.c_double, "int32": ctypes.c_int32}
    library.open_buy.argtypes = [c_types[kind] for _, kind in orvanta._arguments._describe("open_buy")[0]]

    # The cost of a call, from one row up.
    fixed_cost(library, [1, 100, 10_000, 1_000_000, rows], goal, figures)

    # open_buy: the fused pass, numpy's expression, numpy's sum, ctypes.
    columns, scalars = entry_history(rows)
    arrays = list(columns.values())
    read_bytes = sum(a.nbytes for a in arrays)
    expected = open_buy_numpy(columns, scalars)
    assert (orvanta.open_buy(**columns, **scalars) == expected).all(), "the numpy expression disagrees"
    fused_1 = best_time(lambda: orvanta.open_buy(**columns, **scalars, threads=1))
    numpy_expression = best_time(lambda: open_buy_numpy(columns, scalars), repeat=3)
    fused_default = best_time(lambda: orvanta.open_buy(**columns, **scalars))
    sum_1 = best_time(lambda: sum(float(a.sum()) for a in arrays))
    fused_8 = best_time(lambda: orvanta.open_buy(**columns, **scalars, threads=8))
    sum_8 = best_time(lambda: parallel_sum(arrays, 8))
    figures.update(open_buy_1_thread=fused_1, open_buy_default=fused_default, open_buy_numpy=numpy_expression,
                   sum_1_thread=sum_1, open_buy_8_threads=fused_8, sum_8_threads=sum_8)

    slice_rows = 200_000
    names = orvanta.arguments("open_buy")
    sliced = [columns[name][:slice_rows].tolist() if name in columns else [scalars[name]] * slice_rows
              for name in names]
    function = library.open_buy
    per_row_ctypes = best_time(lambda: [function(*row) for row in zip(*sliced)], repeat=3) / slice_rows

    goal("open_buy vs a numpy expression, 1 thread", numpy_expression / fused_1, 2.5)
    goal("open_buy vs a numpy expression, default threads", numpy_expression / fused_default, 10)
    goal("open_buy vs one ctypes call per row", per_row_ctypes / (fused_default / rows), 300,
         note=f"{per_row_ctypes * 1e9:.0f} ns a call; 1 thread: {per_row_ctypes / (fused_1 / rows):.0f}x")
    bandwidth_1 = read_bytes / fused_1
    goal("open_buy read bandwidth vs numpy sum, 1 thread", bandwidth_1 / (read_bytes / sum_1) * 100, 80, "%",
         f"{bandwidth_1 / 1e9:.1f} against {read_bytes / sum_1 / 1e9:.1f} GB/s")
    goal("open_buy 8 threads vs the bandwidth of 8 threads summing", (read_bytes / fused_8) / (read_bytes / sum_8) * 100,
         80, "%", f"{read_bytes / fused_8 / 1e9:.1f} against {read_bytes / sum_8 / 1e9:.1f} GB/s; "
                  f"{fused_1 / fused_8:.1f}x its 1 thread")
    del columns, arrays, expected

    # can_trade and can_open against pandas' date fields.
    server_time = server_times(rows)
    ceiling = arithmetic_scaling(8)
    ceiling_note = "" if ceiling is None else f"the machine's cores: arithmetic alone on 8 threads {ceiling:.1f}x 1"
    for rule, fixed, reference in (("can_trade", CALENDAR, can_trade_pandas), ("can_open", HOURS, can_open_pandas)):
        function = getattr(orvanta, rule)
        assert (function(server_time=server_time, **fixed) == reference(server_time)).all(), rule
        fused = best_time(lambda: function(server_time=server_time, **fixed))
        one = best_time(lambda: function(server_time=server_time, **fixed, threads=1))
        eight = best_time(lambda: function(server_time=server_time, **fixed, threads=8))
        with_pandas = best_time(lambda: reference(server_time), repeat=3)
        figures.update({f"{rule}_default": fused, f"{rule}_1_thread": one, f"{rule}_8_threads": eight,
                        f"{rule}_pandas": with_pandas})
        goal(f"{rule} vs pandas date fields", with_pandas / fused, 20,
             note=f"{one * 1e9 / rows:.1f} ns a row on 1 thread; 1 thread {with_pandas / one:.0f}x")
        goal(f"{rule} 8 threads vs 1", one / eight, 6, note=ceiling_note)
    del server_time

    # Thread counts chosen by size, against one thread; every signal rule
    # against numba's loops.
    sizes = [10_000, 100_000, 1_000_000, 10_000_000, 100_000_000][: args.sizes]
    scaling(goal, figures, sizes)
    against_numba(goal, figures, sizes)

    # Sweeps on 4 worker processes against 1, dask's defaults.
    with tempfile.TemporaryDirectory(prefix="orvanta-bench-") as folder:
        times, sets = cluster_sweeps(rows, 64, folder)
    figures.update({f"sweep_{k}": v for k, v in times.items()})
    goal(f"sweep of {sets} sets given the DataFrame, 4 workers vs 1", times["frame_1"] / times["frame_4"], 2,
         note=f"{times['frame_1']:.2f} s against {times['frame_4']:.2f} s; of which sending the parts "
              f"{times['send_parts_1']:.2f} s to 1, {times['send_parts_4']:.2f} s to 4")
    goal(f"sweep of {sets} sets of a scattered history, repeated, 4 workers vs 1",
         times["scattered_1"] / times["scattered_4"], 3,
         note=f"{times['scattered_1']:.2f} s against {times['scattered_4']:.2f} s, after a pause each; "
              f"broadcast {times['broadcast_1']:.2f} s to 1, {times['broadcast_4']:.2f} s to 4; first sweep "
              f"{times['first_scattered_1']:.2f} s and {times['first_scattered_4']:.2f} s")
    goal(f"sweep of {sets} sets of a folder of columns, 4 workers vs 1", times["folder_1"] / times["folder_4"], 3,
         note=f"{times['folder_1']:.2f} s against {times['folder_4']:.2f} s; nothing sent but the parameters")

    # Peak memory, in a fresh process.
    child = subprocess.run([sys.executable, __file__, "--library", args.library, "--rows", str(rows),
                            "--peak-memory-child"], capture_output=True, text=True, check=True)
    memory = json.loads(child.stdout)
    beyond = memory["growth"] - memory["output"]
    share = (memory["inputs"] + memory["growth"]) / (memory["inputs"] + memory["output"])
    figures.update(memory)
    goal("peak memory: inputs + growth vs inputs + output", (share - 1) * 100, 10, "% over",
         f"{memory['inputs'] / 2**20:.0f} MiB in, {memory['output'] / 2**20:.1f} MiB out, "
         f"{beyond / 2**20:+.1f} MiB beyond")

    # On a shared machine the other processes' load moves the threads'
    # figures (numba's prange waits for its slowest thread): the run says
    # how loaded the machine was.
    print(f"\nPython package, {rows:,} rows (best of several runs each; the machine's load average "
          f"{load_at_start:.1f} at the start, {os.getloadavg()[0]:.1f} at the end, on {os.cpu_count()} CPUs):\n")
    print("| Goal | Measured | Target | Met | Notes |")
    print("|---|---|---|---|---|")
    for name, value, target, unit, note in goals:
        at_most = unit in ("% over", "us")
        met = value <= target if at_most else value >= target
        shown = f"{value:.{2 if unit == 'us' else 1}f}{'x' if unit == 'x' else ' ' + unit}"
        target_shown = f"{'at most' if at_most else 'at least'} {target:g}{'x' if unit == 'x' else ' ' + unit}"
        print(f"| {name} | {shown} | {target_shown} | {'yes' if met else 'no'} | {note} |")
    print("\nTimes (s): " + ", ".join(f"{k} {v:.4g}" for k, v in figures.items() if isinstance(v, float)))
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"figures": figures, "goals": goals}, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
