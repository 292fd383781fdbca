#!/usr/bin/python3
"""A parameter sweep of open_buy over a synthetic history, on a dask cluster.

Makes a history of a few million one-minute bars (a random walk, no
download), derives the rule's inputs from it, sweeps a grid of
distance_points x signal_level on a LocalCluster, prints the parameter sets
whose entries were followed by the best average move over the next hour, and
writes a heat map of that move for every set to a PNG: the best sets stand
out in the deepest orange, each cell labelled with its number of entries.

    PYTHONPATH=build/native/python /usr/bin/python3 examples/parameter_sweep.py --out sweep.png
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



def synthetic_history(bars, seed=7):
    """One-minute closes of a random walk with slowly changing volatility,
    and what the rule reads from them."""
    rng = np.random.default_rng(seed)
    volatility = 0.00005 * np.exp(np.cumsum(rng.normal(0.0, 0.002, bars)))
    close = 1.1 + np.cumsum(rng.normal(0.0, 1.0, bars) * volatility)
    frame = pd.DataFrame({"price": close}, index=pd.date_range("2020-01-01", periods=bars, freq="min"))
    mean = frame["price"].rolling(240, min_periods=1).mean()
    spread = frame["price"].rolling(240, min_periods=2).std().fillna(0.0)
    frame["reference_price"] = mean
    # The first change: the last 15 minutes; the second: the 15 before.
    frame["change1_end"] = frame["price"].shift(1).fillna(close[0])
    frame["change1_start"] = frame["price"].shift(16).fillna(close[0])
    frame["change2_end"] = frame["change1_start"]
    frame["change2_start"] = frame["price"].shift(31).fillna(close[0])
    # A z-score of the price against its four-hour mean, times 100.
    frame["signal"] = np.where(spread > 0, (frame["price"] - mean) / spread.where(spread > 0, 1.0) * 100.0, 0.0)
    frame["next_hour"] = frame["price"].shift(-60) - frame["price"]
    return frame


FIXED = dict(point=POINT, allowed=1, change1_points=-20.0, change2_points=-40.0, signal_limit=0.0, use_anchor=0,
             anchor_points=0, anchor_price=0.0)
GRID = {"distance_points": list(range(5, 50, 5)), "signal_level": [50.0, 100.0, 150.0, 200.0, 250.0]}


LEAST_ENTRIES = 100


def scored_sets(history, table, least_entries=LEAST_ENTRIES):
    """Every parameter set with the mean move, in points, over the hour after
    its entries (NaN for a set with too few entries to say)."""
    scored = []
    for row in table.itertuples(index=False):
        mean_move = np.nan
        if row.ones >= least_entries:
            answer = orvanta.evaluate(history, "open_buy", distance_points=row.distance_points,
                                      signal_level=row.signal_level, **FIXED)
            moves = history["next_hour"][answer.to_numpy() == 1].dropna()
            mean_move = moves.mean() / POINT
        scored.append((mean_move, row.distance_points, row.signal_level, row.ones))
    return pd.DataFrame(scored, columns=["mean_move_points", "distance_points", "signal_level", "entries"])


def best_sets(scored, count=5):
    """The parameter sets whose entries moved most in the next hour."""
    return scored.dropna().sort_values("mean_move_points", ascending=False, kind="stable").head(count)


def heat_map(scored, path):
    """The mean move after each set's entries on a scale centred on no move:
    gains orange, losses purple, sets with too few entries blank (grey), every
    cell labelled with its entries and the best set outlined."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.colors as colors
    import matplotlib.pyplot as plt

    grid = scored.pivot(index="signal_level", columns="distance_points", values="mean_move_points")
    entries = scored.pivot(index="signal_level", columns="distance_points", values="entries")
    values = np.ma.masked_invalid(grid.to_numpy())
    reach = float(np.nanmax(np.abs(grid.to_numpy()))) if values.count() else 1.0
    # Purple to orange through white: a diverging map that colour-blind readers tell apart.
    cmap = plt.get_cmap("PuOr_r").copy()
    cmap.set_bad("#d9d9d9")
    figure, axes = plt.subplots(figsize=(9, 4.8), dpi=100)
    image = axes.imshow(values, origin="lower", aspect="auto", cmap=cmap,
                        norm=colors.TwoSlopeNorm(vcenter=0.0, vmin=-reach or -1.0, vmax=reach or 1.0))
    for y in range(grid.shape[0]):
        for x in range(grid.shape[1]):
            deep = not np.ma.is_masked(values[y, x]) and abs(values[y, x]) > 0.6 * reach
            axes.text(x, y, f"{entries.iat[y, x]:,}", ha="center", va="center", fontsize=7,
                      color="white" if deep else "#202020")
    if values.count():
        y, x = np.unravel_index(np.nanargmax(grid.to_numpy()), grid.shape)
        axes.add_patch(plt.Rectangle((x - 0.5, y - 0.5), 1, 1, fill=False, edgecolor="black", linewidth=2))
    axes.set_xticks(range(len(grid.columns)), [str(c) for c in grid.columns])
    axes.set_yticks(range(len(grid.index)), [f"{v:g}" for v in grid.index])
    axes.set_xlabel("distance_points")
    axes.set_ylabel("signal_level")
    axes.set_title(f"open_buy: mean move over the next hour after an entry (grey: under {LEAST_ENTRIES} entries)")
    figure.colorbar(image, ax=axes, label="points")
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bars", type=int, default=3_000_000, help="bars of history (default 3,000,000)")
    parser.add_argument("--workers", type=int, default=4, help="worker processes of the LocalCluster (default 4)")
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("open_buy_sweep.png"),
                        help="where to write the heat map (default open_buy_sweep.png)")
    args = parser.parse_args(argv)
    if args.bars < 100 or args.workers < 1:
        parser.error("--bars must be at least 100 and --workers at least 1")
    why = cluster_unavailable()
    if why:
        parser.exit(2, f"{parser.prog}: {why}\n")

    from distributed import Client, LocalCluster

    started = time.perf_counter()
    history = synthetic_history(args.bars)
    print(f"history: {len(history):,} bars, made in {time.perf_counter() - started:.1f} s")
    # Only on this machine's loopback, and no dashboard: the scheduler's
    # own HTTP routes on a free port (none is asked for, so none is taken
    # already and nothing warns), the dashboard's pages not served.
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", worker_dashboard_address=None,
                      scheduler_kwargs={"dashboard": False}) as cluster, Client(cluster) as client:
        started = time.perf_counter()
        table = orvanta.sweep(history, "open_buy", GRID, client=client, **FIXED)
        seconds = time.perf_counter() - started
    sets = len(table)
    print(f"sweep: {sets} parameter sets x {len(history):,} bars on {args.workers} workers in {seconds:.2f} s "
          f"({sets * len(history) / seconds / 1e6:.0f} million rows a second)")
    print("\nbest parameter sets by the mean move over the next hour after an entry:")
    scored = scored_sets(history, table)
    best = best_sets(scored)
    print(best.to_string(index=False) if len(best) else "  (no set had enough entries)")
    heat_map(scored, args.out)
    print(f"\nheat map: {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
