"""The trading program's loop around the rules, over a whole history of bars:
which positions the rules would have opened and closed, and what they earned.

For each bar in order, with ``price`` the bar's bid and the ask
``price + spread_points * point`` (``spread_points`` 0 when the column is
absent):

1. Exits first: every open position, oldest first, asks its side's exit rule
   (``close_buy`` for a buy, ``close_sell`` for a sell) with the bar's price,
   ``reference_price`` the position's open price unless ``exit`` binds it.
   On 1 it closes at this bar: a buy at the bid, a sell at the ask.
2. Then entries, only when ``calendar`` (``can_trade``) and ``hours``
   (``can_open``) both answer 1 on the bar's ``server_time`` (a filter not
   given is left out): buy, then sell, with ``allowed`` 1 while that side has
   fewer than ``max_positions`` open positions and ``anchor_price`` the open
   price of that side's latest open position, 0.0 when it has none (unless
   ``entry`` binds them). On 1 it opens at this bar: a buy at the ask, a sell
   at the bid. A position opened at a bar is first asked to close at the next.
3. A trade's points: a buy (close - open) / point, a sell (open - close) /
   point. Positions still open after the last bar have no close: the equity
   values them at the last bar, the profit leaves them out.

The loop runs in compiled code (``_trading_loop``) from the rules' own
headers; see docs/backtest.md for the contract in full.
"""

import itertools
import math
import numbers
import os
import threading

import numpy as np

from . import _rules, _trading_loop
from ._arguments import _describe, arguments, convert

# The rule whose arguments each group binds (open_sell, close_sell take the
# same arguments as open_buy, close_buy).
GROUPS = {"entry": "open_buy", "exit": "close_buy", "calendar": "can_trade", "hours": "can_open"}

# What the loop gives each rule itself; the user may bind these, and then
# the bound value is used instead.
_FROM_POSITIONS = {"entry": ("allowed", "anchor_price"), "exit": ("reference_price",)}

# What comes from the bars or from backtest's own arguments, never from a group.
_FROM_BACKTEST = {
    "price": "the bars' price column",
    "point": "backtest's point argument",
    "server_time": "the bars' server_time column",
}

MEASURES = ("profit", "profit_over_drawdown", "trades")

_SIDES = {"buy": 1, "sell": 2}

# Parameter sets per task on a cluster, per worker thread: enough to even
# out the load.
_TASKS_PER_THREAD = 2


def _cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


# ---- Checking and resolving the arguments ------------------------------------------


def _is_frame(value):
    return hasattr(value, "columns") and hasattr(value, "index")


def _check_bars(where, bars):
    if not _is_frame(bars):
        raise TypeError(f"{where}: bars must be a pandas DataFrame, not {type(bars).__name__}")
    for name in ("server_time", "price"):
        if name not in bars.columns:
            raise ValueError(f"{where}: bars has no {name} column (the bars need server_time and price)")


def _check_point(where, point):
    if isinstance(point, bool) or not isinstance(point, numbers.Real) or not (math.isfinite(point) and point > 0):
        raise ValueError(f"{where}: point must be a positive finite number, not {point!r}")
    return float(point)


def _check_max_positions(where, value, name="max_positions"):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
        raise ValueError(f"{where}: {name} must be a whole number of at least 1 (per side), not {value!r}")
    return int(value)


def _check_sides(where, sides):
    if isinstance(sides, str):
        sides = (sides,)
    try:
        sides = tuple(sides)
    except TypeError:
        raise TypeError(f"{where}: sides must be a tuple of 'buy' and 'sell', not {sides!r}") from None
    unknown = [side for side in sides if side not in _SIDES]
    if unknown or not sides:
        raise ValueError(f"{where}: sides must be a non-empty tuple of 'buy' and 'sell', not {sides!r}")
    return sum(_SIDES[side] for side in set(sides))


def _plan_group(where, group, bound, columns):
    """What each argument of the group's rule is, in export-table order:
    ("column", name, kind), ("value", value, kind), or None where the loop
    supplies it."""
    rule = GROUPS[group]
    kinds = dict(_describe(rule)[0])
    names = arguments(rule)
    if not isinstance(bound, dict):
        raise TypeError(f"{where}: {group} must be a dict of argument name -> column name or value")
    for name in bound:
        if name not in names:
            raise TypeError(f"{where}: {group} binds {name!r}, which {rule} does not take; it takes {', '.join(names)}")
        if name in _FROM_BACKTEST:
            raise TypeError(f"{where}: {group} binds {name}, which is {_FROM_BACKTEST[name]}")
    plan, missing = [], []
    for name in names:
        label = f"{group}.{name}"
        if name in _FROM_BACKTEST:
            plan.append(("column", "price", "float64") if name == "price" else
                        ("point",) if name == "point" else ("column", "server_time", "server_time"))
            continue
        if name in bound:
            value = bound[name]
            if isinstance(value, str):
                if value not in columns:
                    raise ValueError(f"{where}: {label} names the column {value!r}, which bars does not have")
                plan.append(("column", value, kinds[name]))
            elif np.ndim(value) == 0:
                plan.append(("value", convert(where, label, kinds[name], value).item(), kinds[name]))
            else:
                raise TypeError(f"{where}: {label} must be a column name of bars or a scalar, "
                                f"not {type(value).__name__}")
        elif name in _FROM_POSITIONS.get(group, ()):
            plan.append(None)
        elif name in columns:
            plan.append(("column", name, kinds[name]))
        else:
            missing.append(name)
    if missing:
        raise TypeError(f"{where}: {group} is missing {', '.join(missing)} (neither bound in {group} "
                        f"nor a column of bars)")
    return plan


class _Bars:
    """The bars' columns, each converted once to the kind it is read as."""

    def __init__(self, where, bars):
        self.where = where
        self.frame = bars
        self.rows = len(bars.index)
        self.arrays = {}
        self.price = self.column("price", "float64")
        server_time, row = self._server_time()
        if row >= 0:
            raise ValueError(
                f"{where}: server_time must not decrease from bar to bar (the loop takes the bars in their "
                f"order and does not reorder them): row {row} ({int(server_time[row])}) is before row "
                f"{row - 1} ({int(server_time[row - 1])}); sort the bars first")
        self.spread_points = None
        if "spread_points" in bars.columns:
            spread = self.column("spread_points", "float64")
            row = _trading_loop.first_not_finite(spread)
            if row >= 0:
                raise ValueError(f"{where}: spread_points must be finite; at row {row} it is {spread[row]!r}")
            self.spread_points = spread

    def _server_time(self):
        """The clock as the loop reads it, and the first row that is before
        the row above it (-1: none). int64 seconds from 0 to 4294967295
        (pandas' usual column) or uint32 are checked where they lie and kept
        as they are; anything else goes through the package's full
        conversion to uint32 and its messages."""
        column = self.frame["server_time"]
        key = ("server_time", "server_time")
        fast = _trading_loop.clock_of(column.to_numpy()) if isinstance(column.dtype, np.dtype) else None
        if fast is not None:
            self.arrays[key] = fast[0]
            return fast[0], int(fast[1])
        clock = self.column(*key)
        later = np.flatnonzero(clock[1:] < clock[:-1])
        return clock, int(later[0]) + 1 if later.size else -1

    def column(self, name, kind):
        key = (name, kind)
        if key not in self.arrays:
            array = np.ascontiguousarray(convert(self.where, name, kind, self.frame[name]))
            # A frame that arrived over the network may hold its values at any byte.
            self.arrays[key] = array if array.flags.aligned else array.copy()
        return self.arrays[key]


def _materialise(plan, arrays, point):
    out = []
    for item in plan:
        if item is None:
            out.append(None)
        elif item[0] == "column":
            out.append(arrays[(item[1], item[2])])
        elif item[0] == "point":
            out.append(point)
        else:
            out.append(item[1])
    return out


def _native_set(setup, arrays):
    """One set for the compiled loop, its columns from `arrays`."""
    plans, point, max_positions, sides = setup
    return (
        _materialise(plans["entry"], arrays, point),
        _materialise(plans["exit"], arrays, point),
        None if plans["calendar"] is None else _materialise(plans["calendar"], arrays, point),
        None if plans["hours"] is None else _materialise(plans["hours"], arrays, point),
        point,
        max_positions,
        sides,
    )


def _columns_of_setups(setups):
    used = {("price", "float64")}
    for plans, *_ in setups:
        for plan in plans.values():
            for item in plan or ():
                if item is not None and item[0] == "column":
                    used.add((item[1], item[2]))
    return used


def _run_setups(arrays, spread_points, setups, threads, keep_details):
    price = arrays[("price", "float64")]
    sets = [_native_set(setup, arrays) for setup in setups]
    return _trading_loop.run(price, spread_points, sets, threads, keep_details)


def _setup(where, columns, entry, exit, calendar, hours, point, max_positions, sides):
    plans = {
        "entry": _plan_group(where, "entry", entry, columns),
        "exit": _plan_group(where, "exit", exit, columns),
        "calendar": None if calendar is None else _plan_group(where, "calendar", calendar, columns),
        "hours": None if hours is None else _plan_group(where, "hours", hours, columns),
    }
    return (plans, _check_point(where, point), _check_max_positions(where, max_positions), _check_sides(where, sides))


# ---- Results ---------------------------------------------------------------------


def _summary_values(row, rows):
    """The figures of one set, by the names the native summary gives."""
    values = dict(zip(_trading_loop.summary_fields, row.tolist()))
    closed, profit, drawdown = values["closed"], values["profit"], values["max_drawdown"]
    gross_loss = -values["gross_loss"]
    values["profit_factor"] = (values["gross_profit"] / gross_loss if gross_loss > 0 else
                               math.inf if values["gross_profit"] > 0 else math.nan)
    values["profit_over_drawdown"] = (profit / drawdown if drawdown > 0 else
                                      math.inf if profit > 0 else -math.inf if profit < 0 else 0.0)
    values["win_rate"] = 100.0 * values["wins"] / closed if closed else math.nan
    values["expectancy"] = profit / closed if closed else math.nan
    values["exposure"] = 100.0 * values["exposed_bars"] / rows if rows else math.nan
    return values


class BacktestResult:
    """What :func:`backtest` found.

    trades: one row per trade, in the order they opened: side ("buy" or
        "sell"), open_row, open_time, open_price, close_row, close_time,
        close_price and points (a trade still open after the last bar has no
        close: <NA> and NaN).
    summary: a Series of the figures traders know, in points.
    equity: the points earned so far at each bar, with the open positions
        marked at the bar's price (a bar with a NaN price at the last price
        before it); a Series on the bars' index.
    """

    def __init__(self, trades, summary, equity):
        self.trades = trades
        self.summary = summary
        self.equity = equity

    def __repr__(self):
        return f"BacktestResult({int(self.summary['# Trades'])} trades, profit {self.summary['Profit [points]']:g} points)"

    @property
    def drawdown(self):
        """How far the equity lies below its highest value so far (0 at the
        start), in points, at each bar: 0 or negative."""
        return self.equity - np.maximum(self.equity.cummax(), 0.0)

    def plot(self, path, title=None):
        """Writes a PNG of the equity and its drawdown (matplotlib) to `path`;
        returns the path."""
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        figure, (top, bottom) = plt.subplots(2, 1, figsize=(10, 6), sharex=True,
                                             gridspec_kw={"height_ratios": [3, 1]})
        x = self.equity.index
        top.plot(x, self.equity.to_numpy(), color="tab:blue", linewidth=1)
        top.set_ylabel("equity [points]")
        top.set_title(title or f"{int(self.summary['# Trades'])} trades, "
                               f"profit {self.summary['Profit [points]']:,.1f} points")
        top.grid(alpha=0.3)
        drawdown = self.drawdown.to_numpy()
        bottom.fill_between(x, drawdown, 0.0, color="tab:red", alpha=0.5, linewidth=0)
        bottom.set_ylabel("drawdown [points]")
        bottom.grid(alpha=0.3)
        figure.tight_layout()
        figure.savefig(path, format="png", dpi=100)
        plt.close(figure)
        return path


def _summary_series(values, rows):
    import pandas as pd

    return pd.Series({
        "Bars": rows,
        "# Trades": int(values["closed"]),
        "Open Trades": int(values["open_at_end"]),
        "Wins": int(values["wins"]),
        "Losses": int(values["losses"]),
        "Win Rate [%]": values["win_rate"],
        "Profit [points]": values["profit"],
        "Gross Profit [points]": values["gross_profit"],
        "Gross Loss [points]": values["gross_loss"],
        "Profit Factor": values["profit_factor"],
        "Expectancy [points]": values["expectancy"],
        "Max. Drawdown [points]": values["max_drawdown"],
        "Profit / Drawdown": values["profit_over_drawdown"],
        "Exposure Time [%]": values["exposure"],
        "Final Equity [points]": values["final_equity"],
    }, dtype=object, name="backtest")


def backtest(bars, *, entry, exit, calendar=None, hours=None, point, max_positions=1, sides=("buy", "sell")):
    """Runs the trading program's loop over `bars` (see the module's
    description, and docs/backtest.md) and returns a :class:`BacktestResult`.

    bars: a pandas DataFrame with server_time (whole seconds, not decreasing
        from bar to bar), price (the bid; a NaN price opens and closes
        nothing, as every rule answers 0 on it), optionally spread_points
        (finite), and any columns the rules' arguments are read from.
    entry, exit, calendar, hours: the arguments of open_buy/open_sell,
        close_buy/close_sell, can_trade and can_open, each a column name of
        bars or a scalar. An argument left out is read from the column of its
        own name (but for those the loop supplies: entry's allowed and
        anchor_price, exit's reference_price). price, point and server_time
        come from the bars and from `point`. A filter left out (None) is not
        asked.
    point: the price unit (positive); every distance and every trade's
        points are counted in it.
    max_positions: how many positions each side may hold at once.
    sides: ("buy", "sell"), ("buy",) or ("sell",).
    """
    import pandas as pd

    where = "backtest()"
    _check_bars(where, bars)
    setup = _setup(where, set(bars.columns), entry, exit, calendar, hours, point, max_positions, sides)
    data = _Bars(where, bars)
    for key in _columns_of_setups([setup]):
        data.column(*key)
    summaries, details = _run_setups(data.arrays, data.spread_points, [setup], 1, True)
    values = _summary_values(summaries[0], data.rows)
    trade_arrays, equity = details[0]
    server_time = data.column("server_time", "server_time")
    open_row = trade_arrays["open_row"]
    close_row = trade_arrays["close_row"]
    closed = close_row >= 0
    close_row_na = pd.array(np.where(closed, close_row, 0), dtype="Int64")
    close_row_na[~closed] = pd.NA
    close_time = pd.array(np.where(closed, server_time[np.where(closed, close_row, 0)].astype(np.int64), 0),
                          dtype="Int64")
    close_time[~closed] = pd.NA
    trades = pd.DataFrame({
        "side": pd.Categorical.from_codes((trade_arrays["side"] < 0).astype(np.int8), categories=["buy", "sell"]),
        "open_row": open_row,
        "open_time": server_time[open_row].astype(np.int64),
        "open_price": trade_arrays["open_price"],
        "close_row": close_row_na,
        "close_time": close_time,
        "close_price": trade_arrays["close_price"],
        "points": trade_arrays["points"],
    })
    return BacktestResult(trades, _summary_series(values, data.rows),
                          pd.Series(equity, index=bars.index, name="equity", copy=False))


# ---- Sweeps ----------------------------------------------------------------------


def _grid_plan(where, grid, fixed):
    if not isinstance(grid, dict):
        raise TypeError(f"{where}: grid must be a dict of 'group.argument' (or max_positions) -> values")
    keys = []
    for key in grid:
        if key == "max_positions":
            keys.append((None, key))
            continue
        group, _, name = key.partition(".") if isinstance(key, str) else ("", "", "")
        if group not in GROUPS or not name:
            raise TypeError(f"{where}: grid key {key!r} must be max_positions or GROUP.ARGUMENT, with GROUP one "
                            f"of {', '.join(GROUPS)}")
        rule = GROUPS[group]
        if name not in arguments(rule):
            raise TypeError(f"{where}: grid key {key!r}: {rule} takes no argument {name!r}; it takes "
                            f"{', '.join(arguments(rule))}")
        if name in _FROM_BACKTEST:
            raise TypeError(f"{where}: grid key {key!r}: {name} is {_FROM_BACKTEST[name]}")
        given = fixed.get(group)
        if given is not None and not isinstance(given, dict):
            raise TypeError(f"{where}: {group} must be a dict of argument name -> column name or value")
        if group in ("calendar", "hours") and given is None:
            raise TypeError(f"{where}: grid key {key!r} is for the {group} filter, which is not given "
                            f"(pass {group}=dict(...), or {{}} to read its arguments from the bars' columns)")
        if given is None:
            raise TypeError(f"{where}: {group} must be a dict of argument name -> column name or value")
        if isinstance(given, dict) and name in given:
            raise TypeError(f"{where}: {key} is both in the grid and in {group}")
        keys.append((group, name))
    values = []
    for key, options in grid.items():
        options = list(options)
        for value in options:
            if np.ndim(value) != 0 or isinstance(value, str):
                raise ValueError(f"{where}: the grid's values of {key} must be scalars")
        values.append(options)
    return keys, values


def sweep_backtest(frame, grid, *, measure="profit", client=None, threads=None, entry, exit, calendar=None,
                   hours=None, point, max_positions=1, sides=("buy", "sell")):
    """orvanta.sweep(bars, "backtest", grid, measure=..., client=..., **arguments of backtest)."""
    import pandas as pd

    where = "sweep('backtest')"
    if measure not in MEASURES:
        raise ValueError(f"{where}: measure must be one of {', '.join(MEASURES)}, not {measure!r}")
    threads = _rules.check_threads(threads)  # the passes' own check: any integer type, a huge count capped
    if threads is not None:
        threads = min(threads, _cores())
    scattered = type(frame).__name__ == "Future"
    if scattered:
        if client is None:
            raise TypeError(f"{where}: bars is a Future of the cluster: pass its client too")
        columns, rows = client.submit(_layout, frame, pure=False).result()
    else:
        _check_bars(where, frame)
        columns, rows = list(frame.columns), len(frame.index)
    for name in ("server_time", "price"):
        if name not in columns:
            raise ValueError(f"{where}: bars has no {name} column (the bars need server_time and price)")
    fixed = dict(entry=entry, exit=exit, calendar=calendar, hours=hours)
    if "max_positions" in grid and max_positions != 1:
        raise TypeError(f"{where}: max_positions is both in the grid and a keyword argument")
    keys, values = _grid_plan(where, grid, fixed)
    columns = set(columns)
    setups, combinations = [], list(itertools.product(*values))
    for combination in combinations:
        groups = {group: (dict(given) if isinstance(given, dict) else given) for group, given in fixed.items()}
        positions = max_positions
        for (group, name), value in zip(keys, combination):
            if group is None:
                positions = _check_max_positions(where, value, "the grid's max_positions")
            else:
                groups[group][name] = value
        setups.append(_setup(where, columns, groups["entry"], groups["exit"], groups["calendar"], groups["hours"],
                           point, positions, sides))
    if not setups:
        summaries = np.zeros((0, len(_trading_loop.summary_fields)))
    elif scattered:
        summaries = _run_on_cluster(client, frame, setups, threads)
    else:
        data = _Bars(where, frame)
        for key in _columns_of_setups(setups):
            data.column(*key)
        if client is None:
            summaries = _run_setups(data.arrays, data.spread_points, setups, threads or _cores(), False)
        else:
            # The bars go to every worker once, converted; each task then
            # reads them where they lie. A list around the dict makes it one
            # piece of data.
            payload = {"arrays": data.arrays, "spread_points": data.spread_points}
            summaries = _run_on_cluster(client, client.scatter([payload], broadcast=True, hash=False)[0], setups,
                                        threads)
    names = [name if group is None else f"{group}.{name}" for group, name in keys]
    table = pd.DataFrame(combinations, columns=names) if names else pd.DataFrame(index=range(len(setups)))
    figures = [_summary_values(row, rows) for row in summaries]
    for column, field in (("trades", "closed"), ("wins", "wins"), ("profit", "profit"),
                          ("max_drawdown", "max_drawdown"), ("profit_over_drawdown", "profit_over_drawdown"),
                          ("profit_factor", "profit_factor"), ("exposure", "exposure"),
                          ("open_at_end", "open_at_end")):
        table[column] = np.array([f[field] for f in figures], dtype=np.float64)
    table["trades"] = table["trades"].astype(np.int64)
    table["wins"] = table["wins"].astype(np.int64)
    table["open_at_end"] = table["open_at_end"].astype(np.int64)
    # Best first; sets that measure the same keep the grid's order, and the
    # index is each set's place in the grid.
    return table.sort_values(measure, ascending=False, kind="stable")


def _layout(frame):
    return list(frame.columns), len(frame.index)


def _run_on_cluster(client, shared, setups, threads):
    """The sets shared among the workers' tasks; `shared` is a Future of the
    converted bars, or of a DataFrame of bars that the user scattered."""
    workers = client.scheduler_info()["workers"]
    # Each worker thread takes its share of the tasks from the start, so that
    # no worker waits while another has two left; a worker that leaves lets
    # the others take its share.
    slots = [address for address, worker in sorted(workers.items()) for _ in range(worker["nthreads"])] or [None]
    tasks = min(len(setups), len(slots) * _TASKS_PER_THREAD)
    chunks = [list(chunk) for chunk in np.array_split(np.arange(len(setups)), tasks)]
    futures = [client.submit(_run_task, shared, [setups[i] for i in chunk], threads or 1, pure=False,
                             workers=None if slots[k % len(slots)] is None else [slots[k % len(slots)]],
                             allow_other_workers=True)
               for k, chunk in enumerate(chunks)]
    return np.concatenate(client.gather(futures))


# A worker's aligned copy of the last bars it was sent, kept for the tasks
# that follow on the same bars.
_aligned_on_worker = {}
_aligned_lock = threading.Lock()


def _aligned(payload):
    """The payload's arrays, each aligned to its type: an array that arrived
    over the network may start at any byte, and the loop reads them in place.
    A DataFrame of bars is converted here, on the worker."""
    key = id(payload)
    with _aligned_lock:
        if key not in _aligned_on_worker:
            _aligned_on_worker.clear()
            if _is_frame(payload):
                data = _Bars("sweep('backtest')", payload)
                _aligned_on_worker[key] = (payload, data, data.spread_points)
                return data, data.spread_points
            arrays = {name: (array if array.flags.aligned else array.copy())
                      for name, array in payload["arrays"].items()}
            spread = payload["spread_points"]
            if spread is not None and not spread.flags.aligned:
                spread = spread.copy()
            _aligned_on_worker[key] = (payload, arrays, spread)
        return _aligned_on_worker[key][1:]


def _run_task(payload, setups, threads):
    arrays, spread_points = _aligned(payload)
    if isinstance(arrays, _Bars):  # converted on this worker, column by column as the sets need them
        with _aligned_lock:
            for key in _columns_of_setups(setups):
                arrays.column(*key)
        arrays = arrays.arrays
    return _run_setups(arrays, spread_points, setups, threads, False)
