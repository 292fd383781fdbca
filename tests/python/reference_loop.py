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


def ticks(x, point):
    """x on the grid of `point`: round(x / point), halves away from zero as
    C's round() takes them (a double's fraction is exact, so the half is
    seen as it is, not as x / point + 0.5 rounds)."""
    quotient = x / point
    size = abs(quotient)
    whole = math.floor(size)
    steps = whole + 1 if size - whole >= 0.5 else whole
    return int(steps) if quotient >= 0 else -int(steps)


def weekday(day):
    """The weekday of a server day (days since 1970-01-01, a Thursday),
    Sunday 0, as can_trade counts them."""
    return (day + 4) % 7


def _charges(open_day, close_day, triple_day, swap_days=range(7)):
    """Swap's charges for the midnights from open_day to close_day: each
    midnight that ends one of swap_days once, the one that ends the triple
    day three times."""
    return sum(3 if weekday(day) == triple_day else 1 for day in range(open_day, close_day)
               if weekday(day) in swap_days)


def level_exit(buy, stop, stop_reason, take, low, high, opening, close, point):
    """The protective exit that one bar makes of a position's levels (grid
    ticks; None when not given), or None. low, high: the range of the
    closing side's price at the bar (a buy's bid, a sell's ask), its
    closing price and its open inside it; both the closing price for a bar
    without a range. opening: the closing side's open, None without one.
    Returns (reason, price, how), how being "open" (a gap filled at the
    open), "price" (the whole range beyond the level, or a bar without a
    range: filled at the bar's price) or "level"."""
    if buy:
        worst, best = low, high

        def stopped(price):
            return ticks(price, point) <= stop

        def taken(price):
            return ticks(price, point) >= take
    else:
        worst, best = high, low

        def stopped(price):
            return ticks(price, point) >= stop

        def taken(price):
            return ticks(price, point) <= take
    if stop is not None and stopped(worst):
        # Both inside the bar: the worse is assumed, unless the bar opened
        # beyond the take-profit.
        if take is not None and opening is not None and taken(opening):
            return "take_profit", opening, "open"
        if opening is not None and stopped(opening):
            return stop_reason, opening, "open"
        if stopped(best):
            return stop_reason, close, "price"
        return stop_reason, stop * point, "level"
    if take is not None and taken(best):
        if opening is not None and taken(opening):
            return "take_profit", opening, "open"
        if taken(worst):
            return "take_profit", close, "price"
        return "take_profit", take * point, "level"
    return None


ACCOUNT_DEFAULTS = dict(lot=1.0, commission=0.0, swap_buy=0.0, swap_sell=0.0, triple_day=3, deposit=10_000.0,
                        swap_days=(1, 2, 3, 4, 5), margin=None, leverage=None, contract_size=None,
                        margin_call=100.0, stop_out=50.0, risk=None, lot_step=0.01, min_lot=0.01, max_lot=100.0)


def full_account(account):
    """An account dict with every field: point_value and lot, or (as the
    older callers give it) money_per_point, a trade's money for a point,
    with the commission a side."""
    if account is None:
        return None
    fields = dict(account)
    if "point_value" not in fields:
        fields["point_value"] = fields["money_per_point"]
        fields.setdefault("lot", 1.0)
    fields.pop("money_per_point", None)
    unknown = set(fields) - set(ACCOUNT_DEFAULTS) - {"point_value"}
    if unknown:
        raise TypeError(f"the reference's account has no {sorted(unknown)}")
    full = {**ACCOUNT_DEFAULTS, **fields}
    full["swap_days"] = frozenset(int(day) for day in full["swap_days"])
    return full


class _Position:
    __slots__ = ("side", "buy", "open_price", "trade", "open_time", "open_day", "row", "lots", "margin", "stop",
                 "take", "best", "closing")


def reference_backtest(lib, bars, entry, exit, point, calendar=None, hours=None, max_positions=1,
                       sides=("buy", "sell"), record=None, stats=None, rows=None, stop_loss=None, take_profit=None,
                       max_hold=None, account=None, money=None, trailing_stop=None, slippage=0.0, fill="close",
                       details=None, counts=None):
    """Returns (trades, equity): trades as (side, open_row, open_price,
    close_row, close_price, points, reason, swap_points) in the order they
    opened (close_row -1 and a NaN close price while open, the points then
    valued at the last bar with a price), the equity per bar.

    stop_loss, take_profit, trailing_stop (points), max_hold (seconds): the
    protective exits, their levels on the grid of `point`; with high and low
    columns a level fills inside the bar, with an open column too at the
    open where the bar opens beyond it. fill: "close" or "next_open" (the
    entries, the rule's and the holding time's closes at the next priced
    bar's open). slippage: points against the trader on every fill at
    market.
    account: dict(point_value, lot, commission, swap_buy, swap_sell,
    triple_day, deposit, swap_days, margin, leverage, contract_size,
    margin_call, stop_out, risk, lot_step, min_lot, max_lot), the omitted
    fields at their defaults (or money_per_point in place of point_value
    and lot, the commission then a side's); `money` a list to which the
    equity in money (deposit not included) is appended bar by bar.

    details: a list to which each trade's [lots, stop_price, take_price,
    money] is appended, in the trades' order (the initial stop in force and
    the take-profit as prices, NaN when none; lots 1 and money NaN without
    an account). counts: a dict given refused_entries, below_min_lot,
    stop_outs, margin_calls, min_margin_level (NaN when no margin was ever
    used), max_margin_used, commission and swap (money, over the trades),
    and what the history made the loop meet: gap_fills (levels filled at a
    bar's open), jump_fills (at the price of a bar that lies beyond),
    level_fills, next_open_fills, uncharged_midnights (held across a
    midnight that ends no swap day), triple_charges, risk_rounded (sized
    lots rounded down to the step) and max_lot_capped.

    record: a list to which every call of a bar is appended as (rule,
    arguments, answer), for the bars in the set `rows` (None: every bar).
    stats: a dict that counts the entries that `allowed` alone stopped, that
    the anchor test alone stopped, and that the filters stopped; it costs
    extra calls."""
    if fill not in ("close", "next_open"):
        raise ValueError(f"fill must be 'close' or 'next_open', not {fill!r}")
    price = bars["price"].to_numpy(dtype=np.float64).tolist()
    n = len(price)
    spread = bars["spread_points"].to_numpy(dtype=np.float64).tolist() if "spread_points" in bars else [0.0] * n
    clock = (bars["server_time"].to_numpy().astype(np.int64) & 0xFFFFFFFF).tolist()
    ranged = "high" in bars
    high = bars["high"].to_numpy(dtype=np.float64).tolist() if ranged else None
    low = bars["low"].to_numpy(dtype=np.float64).tolist() if ranged else None
    opening = bars["open"].to_numpy(dtype=np.float64).tolist() if "open" in bars else None
    if opening is not None and not ranged:
        raise ValueError("open needs high and low")
    if fill == "next_open" and opening is None:
        raise ValueError('fill="next_open" needs an open column')
    next_open = fill == "next_open"
    slip = slippage * point
    account = full_account(account)
    if account is not None:
        point_value, commission, deposit = account["point_value"], account["commission"], account["deposit"]
        swap_days = account["swap_days"]
        triple = -1 if account["triple_day"] is None else account["triple_day"]
        with_margin = account["margin"] is not None or account["leverage"] is not None
        risk = account["risk"]
        if risk is not None and stop_loss is None and trailing_stop is None:
            raise ValueError("risk needs stop_loss or trailing_stop")
    else:
        point_value = commission = deposit = 0.0
        swap_days, triple, with_margin, risk = frozenset(), -1, False, None
    # Each server day's swap charges, summed from the first bar's day.
    first_day = clock[0] // 86400 if n else 0
    charged = [0]
    for day in range(first_day, (clock[-1] // 86400 if n else 0) + 1):
        charged.append(charged[-1] + (0 if weekday(day) not in swap_days else 3 if weekday(day) == triple else 1))

    entry_rows = _argument_rows(bars, "open_buy", entry, {"allowed", "anchor_price"} - set(entry), point)
    exit_rows = _argument_rows(bars, "close_buy", exit, {"reference_price"} - set(exit), point)
    calendar_rows = None if calendar is None else _argument_rows(bars, "can_trade", calendar, (), point)
    hours_rows = None if hours is None else _argument_rows(bars, "can_open", hours, (), point)
    reference_at = 4  # close_buy's reference_price
    allowed_at, anchor_at, use_anchor_at = 2, 16, 14
    functions = {rule: getattr(lib, rule) for rule in RULE_ARGUMENTS}
    met = dict(refused_entries=0, below_min_lot=0, stop_outs=0, margin_calls=0, min_margin_level=math.inf,
               max_margin_used=0.0, commission=0.0, swap=0.0, gap_fills=0, jump_fills=0, level_fills=0,
               next_open_fills=0, uncharged_midnights=0, triple_charges=0, risk_rounded=0, max_lot_capped=0)
    extra = []  # each trade's [lots, stop_price, take_price, money]

    def ask(rule, args, i):
        answer = functions[rule](*args)
        if record is not None and (rows is None or i in rows):
            record.append((rule, tuple(args), answer))
        return answer

    def swap_of(position, day):
        """Swap points so far (per lot) of a position valued at `day`."""
        if account is None:
            return 0.0
        per_night = account["swap_buy"] if position.buy else account["swap_sell"]
        if not per_night:
            return 0.0
        return per_night * float(charged[day - first_day] - charged[position.open_day - first_day])

    def stop_in_force(position):
        """The stop level (ticks) and its reason: the nearer of the fixed
        level and the trailing one."""
        fixed = position.stop
        if trailing_stop is None:
            return fixed, "stop_loss"
        trail = (ticks(position.best - trailing_stop * point, point) if position.buy
                 else ticks(position.best + trailing_stop * point, point))
        if fixed is None or (trail > fixed if position.buy else trail < fixed):
            return trail, "trailing_stop"
        return fixed, "stop_loss"

    def margin_per_lot(open_price):
        if account["margin"] is not None:
            return account["margin"]
        return account["contract_size"] * open_price / account["leverage"]

    trades = []
    equity = []
    open_positions = []  # in the order they opened
    pending_entries = []  # (side, lots) answered, to fill at the next priced bar's open
    realised = 0.0
    realised_money = 0.0
    last_bid = last_ask = math.nan

    def used_margin(held=False):
        """The open positions' margins: all of them (held, for the margin
        level), or for an entry those whose close is not waiting."""
        used = 0.0
        for p in open_positions:
            if held or p.closing is None:
                used += p.margin
        return used

    def money_so_far(p, day):
        change = (last_bid - p.open_price if p.buy else p.open_price - last_ask) / point
        return (change + swap_of(p, day)) * (point_value * p.lots) - commission * p.lots

    def equity_money(day):
        value = realised_money
        for p in open_positions:
            value += money_so_far(p, day)
        return value

    def open_position(side, i, open_price, lots, best):
        buy = side == "buy"
        p = _Position()
        p.side, p.buy, p.open_price, p.trade, p.open_time = side, buy, open_price, len(trades), clock[i]
        p.open_day, p.row, p.lots, p.best, p.closing = clock[i] // 86400, i, lots, best, None
        p.margin = lots * margin_per_lot(open_price) if with_margin else 0.0
        p.stop = None if stop_loss is None else ticks(open_price - stop_loss * point if buy
                                                       else open_price + stop_loss * point, point)
        p.take = None if take_profit is None else ticks(open_price + take_profit * point if buy
                                                         else open_price - take_profit * point, point)
        initial_stop, _ = stop_in_force(p)
        open_positions.append(p)
        trades.append((side, i, open_price, -1, math.nan, math.nan, "open", 0.0))
        extra.append([lots, math.nan if initial_stop is None else initial_stop * point,
                      math.nan if p.take is None else p.take * point, math.nan])
        if with_margin:
            met["max_margin_used"] = max(met["max_margin_used"], used_margin(held=True))

    def close_position(p, i, close_price, reason, day):
        nonlocal realised, realised_money
        points = (close_price - p.open_price) / point if p.buy else (p.open_price - close_price) / point
        swap = swap_of(p, day)
        trades[p.trade] = (p.side, p.row, p.open_price, i, close_price, points, reason, swap)
        realised += points
        if account is not None:
            met["uncharged_midnights"] += sum(1 for d in range(p.open_day, day) if weekday(d) not in swap_days)
            met["triple_charges"] += sum(1 for d in range(p.open_day, day)
                                         if weekday(d) == triple and weekday(d) in swap_days)
            value = (points + swap) * (point_value * p.lots) - 2.0 * (commission * p.lots)
            realised_money += value
            extra[p.trade][3] = value
            met["commission"] += 2.0 * (commission * p.lots)
            met["swap"] += swap * (point_value * p.lots)

    def lots_for_entry(equity_now):
        """The entry's lots, or None below the least lot."""
        if risk is None:
            return account["lot"] if account is not None else 1.0
        distance = stop_loss if stop_loss is not None else trailing_stop
        wanted = risk * equity_now / (distance * point_value)
        steps = math.floor(wanted / account["lot_step"] + 1e-9)
        lots = steps * account["lot_step"]
        if lots != wanted:
            met["risk_rounded"] += 1
        if lots > account["max_lot"]:
            lots = account["max_lot"]
            met["max_lot_capped"] += 1
        if lots < account["min_lot"]:
            met["below_min_lot"] += 1
            return None
        return lots

    previous_level = math.inf
    for i in range(n):
        bid = price[i]
        priced = bid == bid
        offer = bid + spread[i] * point
        day = clock[i] // 86400
        if priced:
            last_bid, last_ask = bid, offer
        # The bar's range of the bid, its price and its open inside it.
        bar_open = None
        bottom = top = bid
        if ranged and priced and high[i] == high[i] and low[i] == low[i]:
            bottom, top = min(low[i], bid), max(high[i], bid)
            if opening is not None and opening[i] == opening[i]:
                bar_open = opening[i]
                bottom, top = min(bottom, bar_open), max(top, bar_open)
        # 0. The orders of the bars before fill at this bar's open: the
        # closes, then the entries.
        if next_open and priced:
            fill_bid = opening[i] if opening[i] == opening[i] else bid
            fill_ask = fill_bid + spread[i] * point
            closing = [p for p in open_positions if p.closing is not None]
            for p in closing:
                close_position(p, i, fill_bid - slip if p.buy else fill_ask + slip, p.closing, day)
                met["next_open_fills"] += 1
            if closing:
                open_positions = [p for p in open_positions if p.closing is None]
            for side, lots in pending_entries:
                if side == "buy":
                    open_position(side, i, fill_ask + slip, lots, fill_bid)
                else:
                    open_position(side, i, fill_bid - slip, lots, fill_ask)
                met["next_open_fills"] += 1
            pending_entries = []
        # 1. Exits, oldest first: each position's stop, take-profit and
        # holding time, then its exit rule.
        if open_positions and priced:
            exit_args = _at(exit_rows, i)
            kept = []
            for p in open_positions:
                if p.closing is not None or p.row == i:
                    kept.append(p)
                    continue
                buy = p.buy
                close_price = bid if buy else offer
                reason = None
                if stop_loss is not None or take_profit is not None or trailing_stop is not None:
                    stop, stop_reason = stop_in_force(p)
                    extra_points = 0.0 if buy else spread[i] * point
                    if buy:
                        side_low, side_high, side_open = bottom, top, bar_open
                    else:
                        side_low, side_high = bottom + extra_points, top + extra_points
                        side_open = None if bar_open is None else bar_open + extra_points
                    hit = level_exit(buy, stop, stop_reason, p.take, side_low, side_high, side_open, close_price,
                                     point)
                    if hit is not None:
                        reason, close_price, how = hit
                        met[{"open": "gap_fills", "price": "jump_fills", "level": "level_fills"}[how]] += 1
                        if reason != "take_profit":
                            close_price = close_price - slip if buy else close_price + slip
                if reason is None and max_hold is not None and clock[i] - p.open_time >= max_hold:
                    reason = "max_hold"
                if reason is None:
                    args = list(exit_args)
                    if exit_rows[reference_at] is None:
                        args[reference_at] = p.open_price
                    if ask("close_buy" if buy else "close_sell", args, i) == 1:
                        reason = "rule"
                if reason in ("max_hold", "rule"):
                    if next_open:
                        p.closing = reason
                        kept.append(p)
                        continue
                    close_price = close_price - slip if buy else close_price + slip
                if reason is not None:
                    close_position(p, i, close_price, reason, day)
                else:
                    kept.append(p)
            open_positions = kept
        # 2. Stop-out: while the margin level is at or below stop_out, the
        # position losing most closes at the bar's price.
        equity_now = None
        if with_margin and priced:
            def margin_level():
                used = used_margin(held=True)
                return (deposit + equity_money(day)) / used * 100.0 if used > 0.0 else math.inf

            level = margin_level()
            if level != math.inf:
                met["min_margin_level"] = min(met["min_margin_level"], level)
            if level <= account["margin_call"] < previous_level:
                met["margin_calls"] += 1
            previous_level = level
            while level <= account["stop_out"]:
                losing = min(open_positions, key=lambda p: money_so_far(p, day))
                close_position(losing, i, bid - slip if losing.buy else offer + slip, "stop_out", day)
                open_positions = [p for p in open_positions if p is not losing]
                met["stop_outs"] += 1
                level = margin_level()
            equity_now = deposit + equity_money(day)
        # 3. Entries, when the filters let the bar trade.
        trade = True
        if calendar_rows is not None:
            trade = ask("can_trade", _at(calendar_rows, i), i) == 1
        if trade and hours_rows is not None:
            trade = ask("can_open", _at(hours_rows, i), i) == 1
        for side in ("buy", "sell"):
            if side not in sides:
                continue
            args = _at(entry_rows, i)
            mine = [p for p in open_positions if p.side == side and p.closing is None]
            if entry_rows[allowed_at] is None:
                args[allowed_at] = 1 if len(mine) < max_positions else 0
            if entry_rows[anchor_at] is None:
                args[anchor_at] = mine[-1].open_price if mine else 0.0
            rule = "open_buy" if side == "buy" else "open_sell"
            if not trade:
                if stats is not None and functions[rule](*args) == 1:
                    stats["filters"] = stats.get("filters", 0) + 1
                continue
            if ask(rule, args, i) == 1:
                # The equity at this bar, its exits, stop-outs and any entry
                # before this one made.
                equity_now = deposit + equity_money(day) if account is not None else 0.0
                lots = lots_for_entry(equity_now)
                if lots is None:
                    continue
                open_price = offer + slip if side == "buy" else bid - slip
                if with_margin and lots * margin_per_lot(open_price) > equity_now - used_margin():
                    met["refused_entries"] += 1
                    continue
                if next_open:
                    pending_entries.append((side, lots))
                else:
                    open_position(side, i, open_price, lots, bid if side == "buy" else offer)
            elif stats is not None:
                if args[allowed_at] == 0 and functions[rule](*[*args[:allowed_at], 1, *args[allowed_at + 1:]]) == 1:
                    stats["allowed"] = stats.get("allowed", 0) + 1
                if args[use_anchor_at] != 0 and args[anchor_at] != 0.0 and functions[rule](
                        *[*args[:anchor_at], 0.0]) == 1:
                    stats["anchor"] = stats.get("anchor", 0) + 1
        # The trailing stops' best prices, after the bar's exits: each bar's
        # high of the bid (a buy), low of the ask (a sell).
        if trailing_stop is not None and priced:
            for p in open_positions:
                if p.row < i:
                    p.best = max(p.best, top) if p.buy else min(p.best, bottom + spread[i] * point)
        marked = realised
        if open_positions:
            # Each side's open prices summed in the order they opened.
            buys = [p.open_price for p in open_positions if p.buy]
            sells = [p.open_price for p in open_positions if not p.buy]
            buy_prices = sell_prices = 0.0
            for open_price in buys:
                buy_prices += open_price
            for open_price in sells:
                sell_prices += open_price
            marked = realised + ((len(buys) * last_bid - buy_prices) + (sell_prices - len(sells) * last_ask)) / point
        equity.append(marked)
        if account is not None:
            value = equity_money(day)
            if money is not None:
                money.append(value)
    # The positions still open (and those whose close was answered at the
    # last bar): valued at the last bar with a price.
    last_day = clock[-1] // 86400 if n else 0
    for p in open_positions:
        change = (last_bid - p.open_price if p.buy else p.open_price - last_ask) / point
        swap = swap_of(p, last_day)
        trades[p.trade] = (*trades[p.trade][:5], change, "open", swap)
        if account is not None:
            extra[p.trade][3] = (change + swap) * (point_value * p.lots) - commission * p.lots
            met["commission"] += commission * p.lots
            met["swap"] += swap * (point_value * p.lots)
    if met["min_margin_level"] == math.inf:
        met["min_margin_level"] = math.nan
    if details is not None:
        details.extend(extra)
    if counts is not None:
        counts.update(met)
    return trades, equity


def synthetic_bars(n, seed=7, nan_every=0, ranged=False, opened=False, minutes=1, decimals=None, gaps=0.0,
                   nan_range_every=0, nan_open_every=0):
    """A history whose signal swings often enough, and whose prices move
    enough, that entries, exits, the anchor and a small max_positions all
    decide something; `nan_every` > 0 puts a NaN price into every so many
    bars; `ranged` gives each bar a high and a low, `opened` an open too
    (the price before, moved by the bar's gap), `nan_range_every` NaN high,
    low and open, `nan_open_every` a NaN open alone. `minutes` apart (one
    by default); `decimals` puts the prices on the grid of that many
    decimals; `gaps` is the share of bars whose price jumps 5 to 25 points
    from the bar before, at the bar's open."""
    rng = np.random.default_rng(seed)
    more = np.random.default_rng(seed + 7919)  # the newer options' draws, leaving the older columns as they were
    steps = rng.normal(0.0, 0.00015, n)
    jump = np.zeros(n)
    if gaps:
        jump = np.where(more.random(n) < gaps, more.choice([-1.0, 1.0], n) * more.uniform(0.0005, 0.0025, n), 0.0)
    price = 1.2 + np.cumsum(steps + jump)
    on_grid = (lambda x: np.round(x, decimals)) if decimals is not None else (lambda x: x)
    price = on_grid(price)
    frame = pd.DataFrame({
        # From Monday 2012-10-01 00:00, so the calendar filters decide too.
        "server_time": 1349049600 + 60 * minutes * np.arange(n, dtype=np.int64),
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
        frame["high"] = on_grid(close + np.abs(rng.normal(0.0, 0.0003, n)))
        frame["low"] = on_grid(close - np.abs(rng.normal(0.0, 0.0003, n)))
    if opened:
        start = np.concatenate([[price[0]], price[:-1]]) + jump + more.normal(0.0, 0.00005, n)
        frame["open"] = on_grid(start)
        frame["high"] = np.maximum(frame["high"], frame["open"])
        frame["low"] = np.minimum(frame["low"], frame["open"])
    if nan_range_every:
        frame.loc[frame.index % nan_range_every == nan_range_every - 1, [c for c in ("high", "low", "open")
                                                                         if c in frame]] = np.nan
    if nan_open_every:
        frame.loc[frame.index % nan_open_every == nan_open_every // 2, "open"] = np.nan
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
