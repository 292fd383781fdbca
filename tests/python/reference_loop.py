"""The trading program's loop written out in plain Python, calling the
native library's exports through ctypes once per question, exactly as the
loop's contract says: the reference that orvanta.backtest is compared with
(the tests), and timed against (the benchmarks).

It shares nothing with the package but the argument names of the rules: the
binding of arguments to columns and scalars is resolved here again."""

import ctypes
import math

import numpy as np
import pandas as pd

RULE_ARGUMENTS = {
    "open_buy": [("price", "d"), ("point", "d"), ("allowed", "i"), ("reference_price", "d"), ("change1_end", "d"),
                 ("change1_start", "d"), ("change1_points", "d"), ("change2_end", "d"), ("change2_start", "d"),
                 ("change2_points", "d"), ("distance_points", "i"), ("signal_limit", "d"), ("signal", "d"),
                 ("signal_level", "d"), ("use_anchor", "i"), ("anchor_points", "i"), ("anchor_price", "d")],
    "close_buy": [("price", "d"), ("signal_limit", "d"), ("signal", "d"), ("signal_level", "d"),
                  ("reference_price", "d"), ("distance_points", "i"), ("point", "d")],
    "can_trade": [("server_time", "u"), ("use_weekday_filter", "i"), ("blocked_weekday1", "i"),
                  ("blocked_weekday2", "i"), ("use_month_start_filter", "i"), ("lot_size", "d"),
                  ("traded_volume", "d"), ("account_balance", "d")],
    "can_open": [("server_time", "u"), ("day_after", "i"), ("day_before", "i"), ("use_hours", "i")]
    + [(f"{part}", "i") for w in (1, 2, 3) for part in (f"use_window{w}", f"window{w}_start", f"window{w}_end")],
}
RULE_ARGUMENTS["open_sell"] = RULE_ARGUMENTS["open_buy"]
RULE_ARGUMENTS["close_sell"] = RULE_ARGUMENTS["close_buy"]
C_TYPES = {"d": ctypes.c_double, "i": ctypes.c_int32, "u": ctypes.c_uint32}


def load_library(path):
    lib = ctypes.CDLL(str(path))
    for rule, names in RULE_ARGUMENTS.items():
        function = getattr(lib, rule)
        function.restype = ctypes.c_int32
        function.argtypes = [C_TYPES[kind] for _, kind in names]
    return lib


def _argument_rows(bars, rule, bound, from_loop, point):
    """For each argument of `rule`: a list of per-bar values, or one value."""
    columns = {}
    out = []
    for name, kind in RULE_ARGUMENTS[rule]:
        if name == "price":
            value = bars["price"]
        elif name == "point":
            value = point
        elif name == "server_time":
            value = bars["server_time"]
        elif name in bound:
            value = bars[bound[name]] if isinstance(bound[name], str) else bound[name]
        elif name in from_loop:
            out.append(None)
            continue
        else:
            value = bars[name]
        if isinstance(value, pd.Series):
            key = (value.name, kind)
            if key not in columns:
                array = value.to_numpy()
                columns[key] = (array.astype(np.int64) & 0xFFFFFFFF if kind == "u" else
                                array.astype(np.int64) if kind == "i" else array.astype(np.float64)).tolist()
            out.append(columns[key])
        else:
            out.append(value)
    return out


def _at(rows, i):
    return [None if a is None else a[i] if isinstance(a, list) else a for a in rows]


def _charges(open_day, close_day, triple_day):
    """Swap's charges for the midnights from open_day to close_day: each
    midnight once, the one that ends the triple day (weekday 0 Sunday; day
    0 was a Thursday) three times."""
    return sum(3 if (day + 4) % 7 == triple_day else 1 for day in range(open_day, close_day))


def reference_backtest(lib, bars, entry, exit, point, calendar=None, hours=None, max_positions=1,
                       sides=("buy", "sell"), record=None, stats=None, rows=None, stop_loss=None, take_profit=None,
                       max_hold=None, account=None, money=None):
    """Returns (trades, equity): trades as (side, open_row, open_price,
    close_row, close_price, points, reason, swap_points) in the order they
    opened (close_row -1 and a NaN close price while open, the points then
    valued at the last bar with a price), the equity per bar.

    stop_loss, take_profit (points), max_hold (seconds): the protective
    exits; with high and low columns a stop fills inside the bar.
    account: dict(money_per_point, commission, swap_buy, swap_sell,
    triple_day); `money` a list to which the equity in money (deposit not
    included) is appended bar by bar.

    record: a list to which every call of a bar is appended as (rule,
    arguments, answer), for the bars in the set `rows` (None: every bar).
    stats: a dict that counts the entries that `allowed` alone stopped, that
    the anchor test alone stopped, and that the filters stopped; it costs
    extra calls."""
    price = bars["price"].to_numpy(dtype=np.float64).tolist()
    n = len(price)
    spread = bars["spread_points"].to_numpy(dtype=np.float64).tolist() if "spread_points" in bars else [0.0] * n
    clock = (bars["server_time"].to_numpy().astype(np.int64) & 0xFFFFFFFF).tolist()
    ranged = "high" in bars
    high = bars["high"].to_numpy(dtype=np.float64).tolist() if ranged else None
    low = bars["low"].to_numpy(dtype=np.float64).tolist() if ranged else None
    triple = -1 if account is None or account.get("triple_day") is None else account["triple_day"]
    entry_rows = _argument_rows(bars, "open_buy", entry, {"allowed", "anchor_price"} - set(entry), point)
    exit_rows = _argument_rows(bars, "close_buy", exit, {"reference_price"} - set(exit), point)
    calendar_rows = None if calendar is None else _argument_rows(bars, "can_trade", calendar, (), point)
    hours_rows = None if hours is None else _argument_rows(bars, "can_open", hours, (), point)
    reference_at = 4  # close_buy's reference_price
    allowed_at, anchor_at, use_anchor_at = 2, 16, 14
    functions = {rule: getattr(lib, rule) for rule in RULE_ARGUMENTS}

    def ask(rule, args, i):
        answer = functions[rule](*args)
        if record is not None and (rows is None or i in rows):
            record.append((rule, tuple(args), answer))
        return answer

    def swap_of(side, open_time, day):
        if account is None:
            return 0.0
        per_night = account["swap_buy"] if side == "buy" else account["swap_sell"]
        return per_night * float(_charges(open_time // 86400, day, triple)) if per_night else 0.0

    trades = []
    equity = []
    open_positions = []  # [side, open_price, trade, open_time], in the order they opened
    realised = 0.0
    realised_money = 0.0
    last_bid = last_ask = math.nan
    for i in range(n):
        bid = price[i]
        offer = bid + spread[i] * point
        day = clock[i] // 86400
        # Exits, oldest first: each position's stop, take-profit and
        # holding time, then its exit rule.
        if open_positions:
            exit_args = _at(exit_rows, i)
            kept = []
            for position in open_positions:
                side, open_price, t, open_time = position
                buy = side == "buy"
                close_price = bid if buy else offer
                reason = None

                def points_at(p):
                    return (p - open_price) / point if buy else (open_price - p) / point

                if bid == bid:
                    top = bottom = close_price
                    if ranged and high[i] == high[i] and low[i] == low[i]:
                        extra = 0.0 if buy else spread[i] * point
                        top, bottom = max(high[i] + extra, close_price), min(low[i] + extra, close_price)
                    worst, best = (bottom, top) if buy else (top, bottom)
                    if stop_loss is not None and points_at(worst) <= -stop_loss:
                        reason = "stop_loss"
                        if ranged and not points_at(best) <= -stop_loss:
                            close_price = open_price - stop_loss * point if buy else open_price + stop_loss * point
                    elif take_profit is not None and points_at(best) >= take_profit:
                        reason = "take_profit"
                        if ranged and not points_at(worst) >= take_profit:
                            close_price = open_price + take_profit * point if buy else open_price - take_profit * point
                    elif max_hold is not None and clock[i] - open_time >= max_hold:
                        reason = "max_hold"
                if reason is None:
                    args = list(exit_args)
                    if exit_rows[reference_at] is None:
                        args[reference_at] = open_price
                    if ask("close_buy" if buy else "close_sell", args, i) == 1:
                        reason = "rule"
                if reason is not None:
                    points = points_at(close_price)
                    swap = swap_of(side, open_time, day)
                    trades[t] = (side, trades[t][1], open_price, i, close_price, points, reason, swap)
                    realised += points
                    if account is not None:
                        realised_money += (points + swap) * account["money_per_point"] - 2 * account["commission"]
                else:
                    kept.append(position)
            open_positions = kept
        # Entries, when the filters let the bar trade.
        trade = True
        if calendar_rows is not None:
            trade = ask("can_trade", _at(calendar_rows, i), i) == 1
        if trade and hours_rows is not None:
            trade = ask("can_open", _at(hours_rows, i), i) == 1
        for side in ("buy", "sell"):
            if side not in sides:
                continue
            args = _at(entry_rows, i)
            mine = [p for p in open_positions if p[0] == side]
            if entry_rows[allowed_at] is None:
                args[allowed_at] = 1 if len(mine) < max_positions else 0
            if entry_rows[anchor_at] is None:
                args[anchor_at] = mine[-1][1] if mine else 0.0
            rule = "open_buy" if side == "buy" else "open_sell"
            if not trade:
                if stats is not None and functions[rule](*args) == 1:
                    stats["filters"] = stats.get("filters", 0) + 1
                continue
            if ask(rule, args, i) == 1:
                fill = offer if side == "buy" else bid
                open_positions.append([side, fill, len(trades), clock[i]])
                trades.append((side, i, fill, -1, math.nan, math.nan, "open", 0.0))
            elif stats is not None:
                if args[allowed_at] == 0 and functions[rule](*[*args[:allowed_at], 1, *args[allowed_at + 1:]]) == 1:
                    stats["allowed"] = stats.get("allowed", 0) + 1
                if args[use_anchor_at] != 0 and args[anchor_at] != 0.0 and functions[rule](
                        *[*args[:anchor_at], 0.0]) == 1:
                    stats["anchor"] = stats.get("anchor", 0) + 1
        marked = realised
        if open_positions:
            if bid == bid:
                last_bid, last_ask = bid, offer
            # Each side's open prices summed in the order they opened.
            buys = [p[1] for p in open_positions if p[0] == "buy"]
            sells = [p[1] for p in open_positions if p[0] == "sell"]
            buy_prices = sell_prices = 0.0
            for open_price in buys:
                buy_prices += open_price
            for open_price in sells:
                sell_prices += open_price
            marked = realised + ((len(buys) * last_bid - buy_prices) + (sell_prices - len(sells) * last_ask)) / point
        equity.append(marked)
        if money is not None and account is not None:
            value = realised_money
            for side, open_price, _, open_time in open_positions:
                change = (last_bid - open_price if side == "buy" else open_price - last_ask) / point
                value += (change + swap_of(side, open_time, day)) * account["money_per_point"] - account["commission"]
            money.append(value)
    # The positions still open: valued at the last bar with a price.
    last_day = clock[-1] // 86400 if n else 0
    for side, open_price, t, open_time in open_positions:
        change = (last_bid - open_price if side == "buy" else open_price - last_ask) / point
        trades[t] = (*trades[t][:5], change, "open", swap_of(side, open_time, last_day))
    return trades, equity


def synthetic_bars(n, seed=7, nan_every=0, ranged=False):
    """A one-minute history whose signal swings often enough, and whose
    prices move enough, that entries, exits, the anchor and a small
    max_positions all decide something; `nan_every` > 0 puts a NaN price
    into every so many bars; `ranged` gives each bar a high and a low."""
    rng = np.random.default_rng(seed)
    price = 1.2 + np.cumsum(rng.normal(0.0, 0.00015, n))
    frame = pd.DataFrame({
        # From Monday 2012-10-01 00:00, so the calendar filters decide too.
        "server_time": 1349049600 + 60 * np.arange(n, dtype=np.int64),
        "price": price,
        "spread_points": rng.integers(0, 4, n).astype(np.float64),
    })
    close = frame["price"]
    frame["mean"] = close.rolling(30, min_periods=1).mean()
    frame["signal"] = (close - frame["mean"]) / 0.0004 * 100.0 + rng.normal(0.0, 20.0, n)
    frame["change_end"] = close.shift(1).bfill()
    frame["change_start"] = close.shift(6).bfill()
    frame["distance_column"] = rng.integers(1, 6, n).astype(np.int32)
    if ranged:
        frame["high"] = close + np.abs(rng.normal(0.0, 0.0003, n))
        frame["low"] = close - np.abs(rng.normal(0.0, 0.0003, n))
    if nan_every:
        frame.loc[frame.index % nan_every == nan_every - 1, "price"] = np.nan
    return frame


# Arguments under which each part of the loop decides often on synthetic_bars.
ENTRY = dict(reference_price="mean", change1_end="change_end", change1_start="change_start", change1_points=-30.0,
             change2_end="change_end", change2_start="change_start", change2_points=-40.0, distance_points=2,
             signal_limit=0.0, signal_level=60.0, use_anchor=1, anchor_points=4)
EXIT = dict(signal_limit=0.0, signal_level=-50.0, distance_points=-2)
CALENDAR = dict(use_weekday_filter=1, blocked_weekday1=3, blocked_weekday2=7, use_month_start_filter=1,
                lot_size=0.1, traded_volume=0.0, account_balance=1000.0)
HOURS = dict(day_after=0, day_before=29, use_hours=1, use_window1=1, window1_start=7, window1_end=12,
             use_window2=1, window2_start=13, window2_end=21, use_window3=0, window3_start=0, window3_end=0)
