#!/usr/bin/python3
"""A backtest of the trading program around the rules, a sweep of it by
what it earned, and a walk-forward choice of its parameters with an
account's money and protective stops, over a synthetic history.

Makes a few million one-minute bars (a random walk with slowly changing
volatility, no download), derives the entry and exit rules' inputs from
them, sweeps a grid of entry distance x exit distance x max_positions,
prints the best sets by final equity and by profit over drawdown, and
writes the equity of the best set and a heat map over the two distances.
Then it walks forward through the history with an account as a broker keeps
it (a margin at 1:100 leverage with a stop-out, each trade sized to risk 1%
of the equity at its stop), stop-losses and take-profits in the grid and a
trailing stop, choosing each fold's set on its training bars and judging it
on the next bars, and writes the reports (HTML, one file each).

    PYTHONPATH=build/native/python /usr/bin/python3 examples/backtest.py --out backtest
    ... --small              a small history (what the tests run)
    ... --workers 4          the sweep on a dask LocalCluster of 4 processes

Writes PREFIX-equity.png, PREFIX-heat-map.png, PREFIX-report.html (the best
set's backtest), PREFIX-sweep.html and PREFIX-walk-forward.html.
"""

import argparse
import os
import pathlib
import sys
import time

import numpy as np
import pandas as pd

import orvanta

POINT = 0.0001

# A dask cluster's processes read /proc from the start (distributed's import
# asks psutil for the machine's memory): in a chroot without it, `import
# distributed` ends in a long traceback. Said in one line instead.
PROC = pathlib.Path("/proc/meminfo")


def cluster_unavailable(proc=None):
    """Why a dask cluster cannot start here, in one line; None when it can."""
    proc = PROC if proc is None else pathlib.Path(proc)
    if os.access(proc, os.R_OK):
        return None
    return (f"a dask cluster (--workers) needs /proc, which is not mounted here ({proc} is missing: a chroot?); "
            f"mount it, as root: mount -t proc proc /proc")



def synthetic_bars(bars, seed=7):
    """One-minute bids of a random walk (each bar's open, high, low and
    close, on the 0.00001 grid a broker quotes), a spread of 0 to 2 points,
    and what the rules read from them."""
    rng = np.random.default_rng(seed)
    volatility = 0.00008 * np.exp(np.cumsum(rng.normal(0.0, 0.002, bars)))
    path = 1.1 + np.cumsum(rng.normal(0.0, 1.0, bars) * volatility)
    price = np.round(path, 5)
    # Each bar opens near where the last closed (a small gap now and then)
    # and ranges a little beyond both.
    open_ = np.round(np.concatenate([[path[0]], path[:-1]]) + rng.normal(0.0, 0.2, bars) * volatility, 5)
    reach = np.abs(rng.normal(0.0, 0.5, (2, bars))) * volatility
    frame = pd.DataFrame({
        # From Monday 2012-10-01 00:00 of the trading server's clock.
        "server_time": 1349049600 + 60 * np.arange(bars, dtype=np.int64),
        "price": price,
        "open": open_,
        "high": np.round(np.maximum(open_, price) + reach[0], 5),
        "low": np.round(np.minimum(open_, price) - reach[1], 5),
        "spread_points": rng.integers(0, 3, bars).astype(np.float64),
    })
    close = frame["price"]
    mean = close.rolling(120, min_periods=1).mean()
    deviation = close.rolling(120, min_periods=2).std().bfill().fillna(0.0)
    frame["mean"] = mean
    # The first change: the last 10 minutes; the second: the 10 before.
    frame["change1_end"] = close.shift(1).bfill()
    frame["change1_start"] = close.shift(11).bfill()
    frame["change2_start"] = close.shift(21).bfill()
    # A z-score of the price against its two-hour mean, times 100.
    frame["signal"] = np.where(deviation > 0, (close - mean) / deviation.where(deviation > 0, 1.0) * 100.0, 0.0)
    frame.index = pd.to_datetime(frame["server_time"], unit="s")
    return frame


# The rules' arguments: the swept ones come from the grid.
ENTRY = dict(reference_price="mean", change1_end="change1_end", change1_start="change1_start",
             change1_points=-30.0, change2_end="change1_start", change2_start="change2_start", change2_points=-60.0,
             signal_limit=0.0, signal="signal", signal_level=150.0, use_anchor=1, anchor_points=10)
EXIT = dict(signal_limit=0.0, signal="signal", signal_level=-50.0)
CALENDAR = dict(use_weekday_filter=0, blocked_weekday1=0, blocked_weekday2=6, use_month_start_filter=1,
                lot_size=0.1, traded_volume=0.0, account_balance=10_000.0)
HOURS = dict(day_after=0, day_before=32, use_hours=1, use_window1=1, window1_start=7, window1_end=20,
             use_window2=0, window2_start=0, window2_end=0, use_window3=0, window3_start=0, window3_end=0)
GRID = {"entry.distance_points": list(range(0, 16, 2)), "exit.distance_points": [-20, -10, 0, 10, 20, 30],
        "max_positions": [1, 2]}
# An instrument quoted to 0.0001 whose point is worth 10 for one lot (of
# 100,000 units), with a broker's commission and swap, a margin at 1:100
# and a stop-out at 50%; each trade is sized to lose 1% of the equity at its
# stop.
ACCOUNT = orvanta.Account(point_value=10.0, lot=0.1, commission=3.5, swap_buy=-0.7, swap_sell=0.2, triple_day=3,
                          deposit=10_000.0, leverage=100, contract_size=100_000, stop_out=50.0, risk=0.01)
WALK_GRID = {"entry.distance_points": [0, 4, 8, 12], "stop_loss": [30.0, 60.0], "take_profit": [40.0, 80.0, None]}


def heat_map(table, path):
    from matplotlib.figure import Figure

    best_of = table.groupby(["entry.distance_points", "exit.distance_points"])["Final Equity [points]"].max().unstack()
    figure = Figure(figsize=(8, 5))
    axes = figure.subplots()
    # cividis: light against dark, which every reader tells apart (no red against green).
    image = axes.imshow(best_of.to_numpy(), origin="lower", aspect="auto", cmap="cividis")
    axes.set_xticks(range(len(best_of.columns)), best_of.columns)
    axes.set_yticks(range(len(best_of.index)), best_of.index)
    axes.set_xlabel("exit distance_points")
    axes.set_ylabel("entry distance_points")
    axes.set_title("final equity [points], the better max_positions of each pair")
    figure.colorbar(image, ax=axes)
    figure.tight_layout()
    figure.savefig(path, format="png", dpi=100)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bars", type=int, default=3_000_000, help="one-minute bars in the history")
    parser.add_argument("--small", action="store_true", help="a history of 50,000 bars")
    parser.add_argument("--workers", type=int, default=0, help="dask worker processes (0: local threads)")
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("backtest"),
                        help="prefix of the pictures and reports: PREFIX-equity.png, PREFIX-heat-map.png, "
                             "PREFIX-report.html, PREFIX-sweep.html, PREFIX-walk-forward.html")
    args = parser.parse_args(argv)
    why = cluster_unavailable() if args.workers else None
    if why:
        parser.exit(2, f"{parser.prog}: {why}\n")
    bars = synthetic_bars(50_000 if args.small else args.bars)
    fixed = dict(entry=ENTRY, exit=EXIT, calendar=CALENDAR, hours=HOURS, point=POINT)
    sets = int(np.prod([len(v) for v in GRID.values()]))

    started = time.perf_counter()
    if args.workers:
        import distributed

        with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                      host="127.0.0.1", dashboard_address=None,
                                      worker_dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            table = orvanta.sweep(bars, "backtest", GRID, client=client, **fixed)
        where = f"{args.workers} workers"
    else:
        table = orvanta.sweep(bars, "backtest", GRID, **fixed)
        where = "local threads"
    elapsed = time.perf_counter() - started
    print(f"{sets} parameter sets x {len(bars):,} bars on {where}: {elapsed:.2f} s")

    shown = ["entry.distance_points", "exit.distance_points", "max_positions", "# Trades", "Open Trades",
             "Final Equity [points]", "Max. Drawdown [points]", "Profit / Drawdown"]
    print("\nbest parameter sets by final equity [points], open positions included:")
    print(table[shown].head(5).to_string(index=False))
    print("\nbest parameter sets by profit over drawdown:")
    print(table.sort_values("Profit / Drawdown", ascending=False, kind="stable")[shown].head(5)
          .to_string(index=False))

    best = table.iloc[0]
    result = orvanta.backtest(bars, entry={**ENTRY, "distance_points": int(best["entry.distance_points"])},
                              exit={**EXIT, "distance_points": int(best["exit.distance_points"])}, calendar=CALENDAR,
                              hours=HOURS, point=POINT, max_positions=int(best["max_positions"]))
    print("\nthe best set by final equity:")
    print(result.summary.to_string())
    name = args.out.name
    equity_path = args.out.with_name(name + "-equity.png")
    heat_path = args.out.with_name(name + "-heat-map.png")
    result.plot(equity_path)
    heat_map(table, heat_path)
    result.report(args.out.with_name(name + "-report.html"))
    orvanta.sweep_report(table, args.out.with_name(name + "-sweep.html"), x="exit.distance_points",
                         y="entry.distance_points", result=result)
    print(f"\nwrote {equity_path}, {heat_path}, {name}-report.html and {name}-sweep.html")

    # Out of sample: each fold's set chosen on 60% of a stretch, judged on the rest.
    fold = len(bars) // 5
    started = time.perf_counter()
    run = orvanta.walk_forward(bars, WALK_GRID, train=int(fold * 1.5), test=fold, entry=ENTRY,
                               exit={**EXIT, "distance_points": 20}, calendar=CALENDAR, hours=HOURS, point=POINT,
                               max_positions=2, max_hold=2 * 86_400, trailing_stop=50.0, account=ACCOUNT)
    elapsed = time.perf_counter() - started
    print(f"\nwalk-forward: {len(run.folds)} folds of {int(fold * 1.5):,} training and {fold:,} test bars, "
          f"{len(WALK_GRID['entry.distance_points']) * 2 * 3} sets each, {elapsed:.2f} s")
    shown = ["fold", "entry.distance_points", "stop_loss", "take_profit", "in_sample_gain [money]",
             "out_of_sample_gain [money]"]
    print(run.folds[shown].to_string(index=False))
    print(run.summary.to_string())
    path = run.report(args.out.with_name(name + "-walk-forward.html"))
    print(f"\nwrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
