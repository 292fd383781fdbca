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
   Before its exit rule each open position meets its protective exits, as
   live orders carry them: ``stop_loss`` and ``take_profit`` in points from
   the open price, ``max_hold`` in seconds of ``server_time``.
3. A trade's points: a buy (close - open) / point, a sell (open - close) /
   point. Positions still open after the last bar are valued at the last bar
   with a price, in the equity and in every figure of the summary.

The loop runs in compiled code (``_trading_loop``) from the rules' own
headers; see docs/backtest.md for the contract in full.
"""

import copy
import datetime
import fractions
import itertools
import math
import numbers
import os
import sys
import threading

import numpy as np

from . import _rules, _statistics, _trading_loop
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

# The names of the measures before the summary's names were the sweep's.
_OLD_MEASURES = {"profit": "Profit [points]", "profit_over_drawdown": "Profit / Drawdown", "trades": "# Trades"}

# The grid's keys beside GROUP.ARGUMENT: backtest's own keywords.
_KEYWORD_KEYS = ("max_positions", "stop_loss", "take_profit", "max_hold", "trailing_stop", "slippage")

# How an answer fills: at its own bar's price, or at the next bar's open.
_FILLS = ("close", "next_open")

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
        if name not in bars.columns and not (name == "server_time" and _clock_index(bars)):
            raise ValueError(f"{where}: bars has no {name} column (the bars need server_time, or a DatetimeIndex, "
                             f"and price)")


def _clock_index(bars):
    import pandas as pd

    return isinstance(bars.index, pd.DatetimeIndex)


def _with_clock(where, bars, server_time_zone):
    """The bars with a server_time column: their own, or their DatetimeIndex
    as the server's clock in whole seconds (a naive index is the server's
    clock; an aware one is converted to `server_time_zone`'s wall clock)."""
    _check_zone(where, server_time_zone)
    if "server_time" in bars.columns:
        if server_time_zone is not None:
            raise TypeError(f"{where}: server_time_zone is for a DatetimeIndex standing in for server_time; the bars "
                            f"have a server_time column")
        return bars
    index = bars.index
    if index.tz is not None:
        if server_time_zone is None:
            raise ValueError(f"{where}: the bars' index is in the time zone {index.tz}; server_time is the trading "
                             f"server's clock: give server_time_zone (the server's zone, e.g. 'Etc/GMT-2') to read "
                             f"it there, or a naive index of the server's clock")
        try:
            index = index.tz_convert(server_time_zone).tz_localize(None)
        except Exception as error:  # an unknown zone's name
            raise ValueError(f"{where}: server_time_zone {server_time_zone!r}: {error}") from None
    elif server_time_zone is not None:
        raise TypeError(f"{where}: server_time_zone is for an index with a time zone; a naive index is the "
                        f"server's clock already")
    if index.hasnans:
        raise ValueError(f"{where}: the bars' index has NaT at row {int(np.flatnonzero(index.isna())[0])}")
    nanoseconds = index.asi8
    seconds, rest = np.divmod(nanoseconds, 1_000_000_000)
    if rest.any():
        row = int(np.flatnonzero(rest)[0])
        raise ValueError(f"{where}: server_time must be whole seconds; the bars' index at row {row} is {index[row]}")
    frame = bars.copy(deep=False)
    frame["server_time"] = seconds
    return frame


def _check_zone(where, zone):
    """server_time_zone: None, a tzinfo, or the name of a zone that pandas
    knows; checked before the bars are looked at, whatever they hold."""
    if zone is None or isinstance(zone, datetime.tzinfo):
        return
    if not isinstance(zone, str):
        raise TypeError(f"{where}: server_time_zone must be a time zone's name (e.g. 'Etc/GMT-2') or a tzinfo, "
                        f"not {type(zone).__name__}")
    import pandas as pd

    try:
        pd.Timestamp(0, tz="UTC").tz_convert(zone)
    except Exception:  # pytz's, zoneinfo's and dateutil's own errors for a name they do not know
        raise ValueError(f"{where}: server_time_zone must be a known time zone's name (e.g. 'Etc/GMT-2' or "
                         f"'Europe/Athens'), not {zone!r}") from None


def _check_point(where, point):
    if isinstance(point, bool) or not isinstance(point, numbers.Real) or not (math.isfinite(point) and point > 0):
        raise ValueError(f"{where}: point must be a positive finite number, not {point!r}")
    if point < sys.float_info.min:
        # A subnormal double holds fewer digits than a price: every distance
        # in points (a price difference over point) would be off, or infinite.
        raise ValueError(f"{where}: point must be a positive finite number of at least {sys.float_info.min!r} "
                         f"(a normal double), not {point!r}")
    return float(point)


def _check_max_positions(where, value, name="max_positions"):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or not 1 <= value < 2**63:
        raise ValueError(f"{where}: {name} must be a whole number of at least 1 (per side) and below 2^63, "
                         f"not {value!r}")
    return int(value)


def _check_distance(where, name, value):
    """A stop-loss or take-profit distance in points: None for none."""
    if value is None:
        return math.nan
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not (math.isfinite(value) and value > 0):
        raise ValueError(f"{where}: {name} must be a positive finite number of points (or None), not {value!r}")
    return float(value)


def _check_slippage(where, value, name="slippage"):
    """Points against the trader on every fill at market."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not (math.isfinite(value) and value >= 0):
        raise ValueError(f"{where}: {name} must be a finite number of points, 0 or more, not {value!r}")
    return float(value)


def _check_fill(where, fill):
    if fill not in _FILLS:
        raise ValueError(f"{where}: fill must be 'close' or 'next_open', not {fill!r}")
    return fill == "next_open"


# The seconds of each unit of numpy's timedelta64 (a year and a month are
# no fixed number of seconds).
_UNIT_SECONDS = {"W": 604_800, "D": 86_400, "h": 3_600, "m": 60, "s": 1,
                 **{unit: fractions.Fraction(1, 10**digits)
                    for unit, digits in (("ms", 3), ("us", 6), ("ns", 9), ("ps", 12), ("fs", 15), ("as", 18))}}


def _duration_seconds(where, name, value):
    """A duration's seconds, exact (an int or a Fraction): a pandas
    Timedelta, a datetime.timedelta or a numpy timedelta64 of any unit of
    fixed length; None for a value that is no duration."""
    import pandas as pd

    if value is pd.NaT or (isinstance(value, np.timedelta64) and np.isnat(value)):
        raise ValueError(f"{where}: {name} must be a whole number of seconds of at least 1, or a timedelta "
                         f"(or None), not NaT (None is no limit)")
    if isinstance(value, pd.Timedelta):
        return fractions.Fraction(value.value, 10**9)  # its nanoseconds: total_seconds() is a rounded float
    if isinstance(value, datetime.timedelta):
        return value.days * 86_400 + value.seconds + fractions.Fraction(value.microseconds, 10**6)
    if isinstance(value, np.timedelta64):
        unit, count = np.datetime_data(value.dtype)
        if unit not in _UNIT_SECONDS:
            raise ValueError(f"{where}: {name} must be a whole number of seconds of at least 1, or a timedelta "
                             f"(or None), not {value!r} (a timedelta64 of {unit!r}: no fixed number of seconds)")
        return int(value.astype(np.int64)) * count * _UNIT_SECONDS[unit]
    return None


def _check_hold(where, value, name="max_hold"):
    """The longest holding time in seconds of server_time (a number of
    seconds or a duration): -1 for none."""
    if value is None:
        return -1
    seconds = _duration_seconds(where, name, value)
    if seconds is None:
        seconds = value
        if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value):
            seconds = None
    if seconds is None or seconds < 1 or seconds != int(seconds) or seconds >= 2**63:
        raise ValueError(f"{where}: {name} must be a whole number of seconds of at least 1, or a timedelta "
                         f"(or None), not {value!r}")
    return int(seconds)


class Account:
    """An instrument and an account, to count a backtest in money, as a
    broker keeps it.

    point_value: the value of one point for one lot, in the account's money.
    lot: the volume of every trade, in lots (unless `risk` sizes them).
    commission: money per lot, charged at the open and again at the close.
    swap_buy, swap_sell: points per lot for each midnight that ends one of
        `swap_days` while a buy (a sell) is held across it; negative for a
        charge. Three times for the midnight that ends the triple day.
    triple_day: the weekday (0 Sunday to 6 Saturday, as can_trade counts
        them) whose midnight swap is charged three times; None for none.
    deposit: the account's money at the start.
    swap_days: the weekdays whose midnight is charged (default Monday to
        Friday, as brokers roll over; range(7) for every night).
    margin: money per lot held as margin while a position is open; or
        leverage with contract_size: a lot's margin is contract_size x the
        open price / leverage. None: no margin is kept.
    margin_call, stop_out: margin levels in % (the equity over the used
        margin); at or below stop_out the most losing position is closed.
    risk: size each trade to lose this fraction of the equity at its stop
        (lots rounded down to lot_step, at most max_lot; below min_lot no
        trade). None: the fixed lot.

    A trade's money is (points + swap points) x (point_value x lots) -
    commission x lots for each side charged.
    """

    _FIELDS = ("point_value", "lot", "commission", "swap_buy", "swap_sell", "triple_day", "deposit", "swap_days",
               "margin", "leverage", "contract_size", "margin_call", "stop_out", "risk", "lot_step", "min_lot",
               "max_lot")

    def __init__(self, point_value, lot=1.0, commission=0.0, swap_buy=0.0, swap_sell=0.0, triple_day=3,
                 deposit=10_000.0, swap_days=(1, 2, 3, 4, 5), margin=None, leverage=None, contract_size=None,
                 margin_call=100.0, stop_out=50.0, risk=None, lot_step=0.01, min_lot=0.01, max_lot=100.0):
        where = "Account"

        def number(name, value):
            if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value):
                raise ValueError(f"{where}: {name} must be a finite number, not {value!r}")
            return float(value)

        def positive(name, value, optional=False):
            if optional and value is None:
                return None
            if isinstance(value, bool) or not isinstance(value, numbers.Real) or not (math.isfinite(value)
                                                                                      and value > 0):
                raise ValueError(f"{where}: {name} must be a positive finite number{' (or None)' if optional else ''}"
                                 f", not {value!r}")
            return float(value)

        self.point_value, self.lot, self.deposit = (positive("point_value", point_value), positive("lot", lot),
                                                    positive("deposit", deposit))
        self.commission, self.swap_buy, self.swap_sell = (number("commission", commission),
                                                          number("swap_buy", swap_buy), number("swap_sell", swap_sell))
        if commission < 0:
            raise ValueError(f"{where}: commission must be 0 or more, not {commission!r}")
        if triple_day is not None and (isinstance(triple_day, bool) or not isinstance(triple_day, numbers.Integral)
                                       or not 0 <= triple_day <= 6):
            raise ValueError(f"{where}: triple_day must be a weekday from 0 (Sunday) to 6, or None, "
                             f"not {triple_day!r}")
        self.triple_day = None if triple_day is None else int(triple_day)
        try:
            days = list(swap_days)
        except TypeError:
            raise ValueError(f"{where}: swap_days must be weekdays from 0 (Sunday) to 6, not {swap_days!r}") from None
        if any(isinstance(day, bool) or not isinstance(day, numbers.Integral) or not 0 <= day <= 6 for day in days) \
                or len(set(days)) != len(days):
            raise ValueError(f"{where}: swap_days must be distinct weekdays from 0 (Sunday) to 6, not {swap_days!r}")
        self.swap_days = tuple(sorted(int(day) for day in days))
        if self.triple_day is not None and self.triple_day not in self.swap_days:
            raise ValueError(f"{where}: triple_day {self.triple_day} must be one of swap_days {self.swap_days}")
        self.margin = positive("margin", margin, optional=True)
        self.leverage = positive("leverage", leverage, optional=True)
        self.contract_size = positive("contract_size", contract_size, optional=True)
        if self.margin is not None and self.leverage is not None:
            raise ValueError(f"{where}: give margin (money per lot) or leverage with contract_size, not both")
        if (self.leverage is None) != (self.contract_size is None):
            raise ValueError(f"{where}: leverage and contract_size go together (a lot's margin is contract_size x "
                             f"the open price / leverage)")
        self.margin_call, self.stop_out = number("margin_call", margin_call), number("stop_out", stop_out)
        if self.margin_call < 0 or self.stop_out < 0:
            raise ValueError(f"{where}: margin_call and stop_out must be 0 or more (%), not {margin_call!r} and "
                             f"{stop_out!r}")
        self.risk = positive("risk", risk, optional=True)
        if self.risk is not None and self.risk >= 1:
            raise ValueError(f"{where}: risk must be a fraction of the equity below 1, not {risk!r}")
        self.lot_step, self.min_lot, self.max_lot = (positive("lot_step", lot_step), positive("min_lot", min_lot),
                                                     positive("max_lot", max_lot))
        if self.min_lot > self.max_lot:
            raise ValueError(f"{where}: min_lot {min_lot!r} is above max_lot {max_lot!r}")
        self._native = self._native_fields()  # once: a sweep's every set passes it
        self._frozen = True

    def __setattr__(self, name, value):
        # An account is a value: equal accounts are interchangeable (a sweep's
        # sets share one), so its fields do not change once it is made.
        if getattr(self, "_frozen", False):
            raise AttributeError(f"Account is immutable: make a new one (Account({name}=...))")
        object.__setattr__(self, name, value)

    @property
    def money_per_point(self):
        return self.point_value * self.lot

    @property
    def commission_per_side(self):
        return self.commission * self.lot

    @property
    def keeps_margin(self):
        return self.margin is not None or self.leverage is not None

    def native(self):
        """The fields as the compiled loop takes them (NaN: not given)."""
        return self._native

    def _native_fields(self):
        nan = math.nan
        fields = {name: getattr(self, name) for name in self._FIELDS}
        for name in ("margin", "leverage", "contract_size", "risk"):
            fields[name] = nan if fields[name] is None else fields[name]
        fields["triple_day"] = -1 if self.triple_day is None else self.triple_day
        fields["swap_days"] = sum(1 << day for day in self.swap_days)
        return fields

    def __eq__(self, other):
        return isinstance(other, Account) and all(getattr(self, n) == getattr(other, n) for n in self._FIELDS)

    def __hash__(self):
        return hash(tuple(getattr(self, n) for n in self._FIELDS))

    def __repr__(self):
        return "Account(" + ", ".join(f"{name}={getattr(self, name)!r}" for name in self._FIELDS) + ")"


def _check_account(where, account):
    if account is None or isinstance(account, Account):
        return account
    if isinstance(account, dict):
        unknown = set(account) - set(Account._FIELDS)
        if unknown:
            raise TypeError(f"{where}: account has no {', '.join(sorted(unknown))}; it takes "
                            f"{', '.join(Account._FIELDS)}")
        if "point_value" not in account:
            raise TypeError(f"{where}: account needs point_value (the value of one point for one lot)")
        return Account(**account)
    raise TypeError(f"{where}: account must be an orvanta.Account or a dict of its fields, "
                    f"not {type(account).__name__}")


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
        self.figures_context = None  # on a cluster's worker, made at its first task (_run_task)
        self.price = self.column("price", "float64")
        # NaN is a bar without a price; an infinity is no price at all.
        self._check_finite_or_nan("price", self.price)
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
            below = np.flatnonzero(spread < 0)
            if below.size:
                row = int(below[0])
                raise ValueError(f"{where}: spread_points must be 0 or more (the ask is never below the bid); at "
                                 f"row {row} it is {spread[row]!r}")
            self.spread_points = spread
        present = [name for name in ("high", "low") if name in bars.columns]
        if len(present) == 1:
            raise ValueError(f"{where}: bars has a {present[0]} column without "
                             f"{'low' if present[0] == 'high' else 'high'}; give both or neither")
        self.high = self.low = self.open = None
        if present:
            self.high = self.column("high", "float64")
            self.low = self.column("low", "float64")
            self._check_finite_or_nan("high", self.high)
            self._check_finite_or_nan("low", self.low)
        if "open" in bars.columns:
            if not present:
                raise ValueError(f"{where}: bars has an open column without high and low; an open is the first "
                                 f"price of a bar's range, give all three")
            self.open = self.column("open", "float64")
            self._check_finite_or_nan("open", self.open)

    def _check_finite_or_nan(self, name, values):
        row = _trading_loop.first_infinite(values)
        if row >= 0:
            raise ValueError(f"{self.where}: {name} must be finite, or NaN for none; at row {row} it is "
                             f"{values[row]!r}")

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


def _native_set(setup, arrays, made=None):
    """One set for the compiled loop, its columns from `arrays`: its groups'
    plans (shared by the sets of a sweep, materialised once in `made`) with
    the set's own grid values put in."""
    plans, point, max_positions, sides, protection, account, changes = setup
    made = {} if made is None else made
    lists = {}
    for group in ("entry", "exit", "calendar", "hours"):
        plan = plans[group]
        if plan is None:
            lists[group] = None
            continue
        key = (id(plan), point)
        if key not in made:
            made[key] = (plan, _materialise(plan, arrays, point))
        lists[group] = made[key][1]
    for group, index, item in changes:
        if lists[group] is made[(id(plans[group]), point)][1]:
            lists[group] = list(lists[group])
        lists[group][index] = item[1]
    return (lists["entry"], lists["exit"], lists["calendar"], lists["hours"], point, max_positions, sides, protection,
            None if account is None else account.native())


def _columns_of_setups(setups):
    used = {("price", "float64"), ("server_time", "server_time")}
    # A sweep's sets share their plans: each is looked at once.
    for plans in {id(setup[0]): setup[0] for setup in setups}.values():
        for plan in plans.values():
            for item in plan or ():
                if item is not None and item[0] == "column":
                    used.add((item[1], item[2]))
    return used


def _run_setups(arrays, spread_points, setups, threads, keep_details):
    price = arrays[("price", "float64")]
    high, low = arrays.get(("high", "float64")), arrays.get(("low", "float64"))
    made = {}
    sets = [_native_set(setup, arrays, made) for setup in setups]
    return _trading_loop.run(price, spread_points, arrays[("server_time", "server_time")], high, low, sets, threads,
                             keep_details, open=arrays.get(("open", "float64")))


def _setup(where, columns, entry, exit, calendar, hours, point, max_positions, sides, stop_loss=None,
           take_profit=None, max_hold=None, account=None, trailing_stop=None, slippage=0.0, fill="close"):
    plans = {
        "entry": _plan_group(where, "entry", entry, columns),
        "exit": _plan_group(where, "exit", exit, columns),
        "calendar": None if calendar is None else _plan_group(where, "calendar", calendar, columns),
        "hours": None if hours is None else _plan_group(where, "hours", hours, columns),
    }
    protection = (_check_distance(where, "stop_loss", stop_loss), _check_distance(where, "take_profit", take_profit),
                  _check_hold(where, max_hold), _check_distance(where, "trailing_stop", trailing_stop),
                  _check_slippage(where, slippage), _check_fill(where, fill))
    if protection[5] and "open" not in columns:
        raise ValueError(f"{where}: fill='next_open' needs an open column in bars (with high and low)")
    if account is not None and account.risk is not None and stop_loss is None and trailing_stop is None:
        raise ValueError(f"{where}: an account that sizes by risk needs stop_loss or trailing_stop (the risk is "
                         f"what a trade loses at its stop)")
    return (plans, _check_point(where, point), _check_max_positions(where, max_positions), _check_sides(where, sides),
            protection, account, ())


# ---- Results ---------------------------------------------------------------------


def _context(data, point, account):
    return _statistics.Context(data.arrays[("server_time", "server_time")], data.price, point, account)


def _summary_series(out):
    import pandas as pd

    return pd.Series(out, dtype=object, name="backtest")


# Colours that readers with any common form of colour blindness tell apart
# (Okabe and Ito's palette): blue and orange, never red against green.
BLUE, ORANGE, SKY, VERMILLION, GREY = "#0072B2", "#E69F00", "#56B4E9", "#D55E00", "#999999"


class BacktestResult:
    """What :func:`backtest` found.

    trades: one row per trade, in the order they opened: side ("buy" or
        "sell"), open_row, open_time, open_index (the bars' index label),
        open_price, close_row, close_time, close_index, close_price (<NA>
        and NaN while open), points (a trade still open after the last bar
        valued at the last bar with a price), swap_points, reason (what
        closed it: rule, stop_loss, take_profit, max_hold, or open), and with
        an account its money.
    summary: a Series of the figures traders compare, in points and, with an
        account, in money and percent of the deposit.
    equity: the points earned so far at each bar, with the open positions
        valued at the bar's price (a bar with a NaN price at the last price
        before it); a Series on the bars' index.
    equity_money: with an account, the account's equity at each bar
        (deposit, trades' money, open positions' points and swap, less the
        commissions charged); None without one.
    point: the backtest's point (the price unit).
    price, server_time: the bars' price and clock, Series on the bars'
        index, for the report's price chart and dates.
    """

    def __init__(self, trades, summary, equity, equity_money=None, account=None, point=None, price=None,
                 server_time=None):
        self.trades = trades
        self.summary = summary
        self.equity = equity
        self.equity_money = equity_money
        self.account = account
        self.point = point
        self.price = price
        self.server_time = server_time

    def __repr__(self):
        s = self.summary
        text = (f"BacktestResult({int(s['# Trades'])} trades, {int(s['Open Trades'])} open, "
                f"final equity {s['Final Equity [points]']:g} points")
        if self.account is not None:
            text += f", {s['Final Equity [money]']:,.2f} money"
        return text + ")"

    @property
    def drawdown(self):
        """How far the equity lies below its highest value so far (0 at the
        start), in points, at each bar: 0 or negative."""
        return self.equity - np.maximum(self.equity.cummax(), 0.0)

    @property
    def drawdown_money(self):
        """The same for equity_money (None without an account)."""
        if self.equity_money is None:
            return None
        return self.equity_money - np.maximum(self.equity_money.cummax(), self.account.deposit)

    def title(self):
        s = self.summary
        text = f"{int(s['# Trades'])} trades ({int(s['Open Trades'])} open), final equity "
        if self.account is not None:
            return text + f"{s['Final Equity [money]']:,.2f} ({s['Return [%]']:+.2f} %)"
        return text + f"{s['Final Equity [points]']:,.1f} points"

    def plot(self, path=None, title=None):
        """The equity and its drawdown (in money with an account, else in
        points) as a matplotlib Figure, written to `path` (PNG, or as its
        suffix says) when one is given. matplotlib's backend is left as it
        is."""
        from matplotlib.figure import Figure

        money = self.equity_money is not None
        equity = self.equity_money if money else self.equity
        drawdown = self.drawdown_money if money else self.drawdown
        unit = "money" if money else "points"
        figure = Figure(figsize=(10, 6))
        top, bottom = figure.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 1]})
        x = equity.index
        top.plot(x, equity.to_numpy(), color=BLUE, linewidth=1, label="equity")
        top.set_ylabel(f"equity [{unit}]")
        top.set_title(title or self.title())
        top.grid(alpha=0.3)
        bottom.fill_between(x, drawdown.to_numpy(), 0.0, color=ORANGE, linewidth=0, label="drawdown")
        bottom.set_ylabel(f"drawdown [{unit}]")
        bottom.grid(alpha=0.3)
        figure.tight_layout()
        if path is not None:
            figure.savefig(path, dpi=100)
        return figure

    def report(self, path, title=None):
        """Writes one self-contained HTML page of this backtest (summary,
        equity and drawdown, trades, monthly returns, holding times) to
        `path`; returns the path."""
        from ._report import backtest_report

        return backtest_report(self, path, title)


def _trades_frame(trade_arrays, server_time, index, account):
    import pandas as pd

    open_row = trade_arrays["open_row"]
    close_row = trade_arrays["close_row"]
    closed = close_row >= 0
    safe = np.where(closed, close_row, 0)
    close_row_na = pd.array(safe, dtype="Int64")
    close_row_na[~closed] = pd.NA
    close_time = pd.array(np.where(closed, np.asarray(server_time)[safe].astype(np.int64), 0), dtype="Int64")
    close_time[~closed] = pd.NA
    taken = index[safe]
    if taken.dtype.kind in "iu":
        # An integer label stays exact beside the open trades' <NA>: a float
        # would round a label above 2^53 to another number.
        close_index = pd.array(taken.to_numpy(), dtype="Int64" if taken.dtype.kind == "i" else "UInt64")
        close_index[~closed] = pd.NA
        close_index = pd.Series(close_index)
    else:
        close_index = pd.Series(taken, dtype=index.dtype if len(index) else object).where(closed)
    frame = pd.DataFrame({
        "side": pd.Categorical.from_codes((trade_arrays["side"] < 0).astype(np.int8), categories=["buy", "sell"]),
        "open_row": open_row,
        "open_time": np.asarray(server_time)[open_row].astype(np.int64),
        "open_index": index[open_row],
        "open_price": trade_arrays["open_price"],
        "close_row": close_row_na,
        "close_time": close_time,
        "close_index": close_index.to_numpy(),
        "close_price": trade_arrays["close_price"],
        "points": trade_arrays["points"],
        "swap_points": trade_arrays["swap_points"],
        "reason": pd.Categorical.from_codes(trade_arrays["reason"].astype(np.int8),
                                            categories=list(_statistics.REASONS)),
    })
    frame["stop_price"] = trade_arrays["stop_price"]
    frame["take_price"] = trade_arrays["take_price"]
    if account is not None:
        frame["lots"] = trade_arrays["lots"]
        frame["money"] = _statistics.trade_money(trade_arrays, account)
    return frame


def backtest(bars, *, entry, exit, calendar=None, hours=None, point, max_positions=1, sides=("buy", "sell"),
             stop_loss=None, take_profit=None, max_hold=None, account=None, server_time_zone=None,
             trailing_stop=None, slippage=0.0, fill="close"):
    """Runs the trading program's loop over `bars` (see the module's
    description, and docs/backtest.md) and returns a :class:`BacktestResult`.

    bars: a pandas DataFrame with server_time (whole seconds, not decreasing
        from bar to bar; or a DatetimeIndex in its place), price (the bid; a NaN price opens and closes
        nothing, as every rule answers 0 on it), optionally spread_points
        (finite), high and low (the bid's, for stops filled inside a bar),
        and any columns the rules' arguments are read from.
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
    stop_loss, take_profit: points from the open price at which a position
        is closed before its exit rule is asked (None: none).
    max_hold: the longest a position is held, in seconds of server_time or
        a timedelta (None: no limit).
    trailing_stop: points behind the best bid (a buy) or ask (a sell) since
        the open, a stop that follows the price (None: none).
    slippage: points against the trader on every fill at market (entries,
        rule and holding-time exits, stops, stop-outs; not take-profits).
    fill: "close" (an answer fills at its bar's price) or "next_open" (at
        the next bar's open; the bars need an open column).
    account: an :class:`Account` (or a dict of its fields) to count the
        trades in money; None counts points only.
    server_time_zone: with a DatetimeIndex in a time zone instead of a
        server_time column, the trading server's zone, whose wall clock is
        server_time (a naive index is the server's clock as it is).
    """
    import pandas as pd

    where = "backtest()"
    _check_bars(where, bars)
    bars = _with_clock(where, bars, server_time_zone)
    account = _check_account(where, account)
    setup = _setup(where, set(bars.columns), entry, exit, calendar, hours, point, max_positions, sides, stop_loss,
                   take_profit, max_hold, account, trailing_stop, slippage, fill)
    data = _Bars(where, bars)
    for key in _columns_of_setups([setup]):
        data.column(*key)
    summaries, joined = _run_setups(data.arrays, data.spread_points, [setup], 1, True)
    kept = dict(trades=joined["trades"], daily=joined["daily"], daily_money=joined["daily_money"],
                equity=joined["equity"][0], equity_money=joined["equity_money"][0])
    context = _context(data, setup[1], account)
    summary = _summary_series(_statistics.figures(summaries[0], kept, context, _trading_loop.summary_fields))
    server_time = data.arrays[("server_time", "server_time")]
    trades = _trades_frame(kept["trades"], server_time, bars.index, account)
    equity = pd.Series(kept["equity"], index=bars.index, name="equity", copy=False)
    equity_money = None
    if account is not None:
        equity_money = pd.Series(kept["equity_money"] + account.deposit, index=bars.index, name="equity_money",
                                 copy=False)
    return BacktestResult(trades, summary, equity, equity_money, account, point=setup[1],
                          price=pd.Series(data.price, index=bars.index, name="price", copy=False),
                          server_time=pd.Series(server_time, index=bars.index, name="server_time", copy=False))


# ---- Sweeps ----------------------------------------------------------------------


def _grid_plan(where, grid, fixed):
    if not isinstance(grid, dict):
        raise TypeError(f"{where}: grid must be a dict of 'group.argument' (or {', '.join(_KEYWORD_KEYS)}) "
                        f"-> values")
    keys = []
    for key in grid:
        if key in _KEYWORD_KEYS:
            keys.append((None, key))
            continue
        group, _, name = key.partition(".") if isinstance(key, str) else ("", "", "")
        if group not in GROUPS or not name:
            raise TypeError(f"{where}: grid key {key!r} must be one of {', '.join(_KEYWORD_KEYS)} or GROUP.ARGUMENT, "
                            f"with GROUP one of {', '.join(GROUPS)}")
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
            raise TypeError(f"{where}: {key} is both in the grid and in {group}; leave it out of {group}")
        keys.append((group, name))
    values = []
    for (group, name), (key, options) in zip(keys, grid.items()):
        if isinstance(options, (str, bytes)) or np.ndim(options) != 1 and not _iterable(options):
            raise TypeError(f"{where}: the grid's {key} must be a list of values, not {options!r}")
        options = list(options)
        for position, value in ([] if _numbers(options) else enumerate(options)):
            if np.ndim(value) != 0 or isinstance(value, str):
                raise ValueError(f"{where}: the grid's values of {key} must be scalars; at position {position} "
                                 f"it is {value!r}")
        label = f"the grid's {key}"
        if group is not None and _all_converted(where, label, dict(_describe(GROUPS[group])[0])[name],
                                                options) is None:
            kind = dict(_describe(GROUPS[group])[0])[name]
            for position, value in enumerate(options):
                try:
                    convert(where, label, kind, value)
                except ValueError as error:
                    # The message of a scalar says position 0: the caller's list has its own.
                    text = str(error).replace("; at position 0 it is", f"; at position {position} it is")
                    if f"at position {position}" not in text:
                        text += f" (at position {position} of the grid's values)"
                    raise ValueError(text) from None
        for position, value in enumerate(options):
            try:
                if key == "max_positions":
                    _check_max_positions(where, value, label)
                elif key == "max_hold":
                    _check_hold(where, value, label)
                elif key in ("stop_loss", "take_profit"):
                    _check_distance(where, label, value)
            except ValueError as error:
                raise ValueError(f"{error}; at position {position}") from None
        values.append(options)
    return keys, values


def _numbers(options):
    """Whether the grid's values are all plain numbers (a list of a million
    is checked at once, not a value at a time)."""
    try:
        array = np.asarray(options)
    except (TypeError, ValueError, OverflowError):
        return False
    return array.ndim == 1 and array.dtype.kind in "biuf"


def _all_converted(where, label, kind, options):
    """The grid's values of one argument as the loop takes them, all
    converted at once (a value at a time costs more than the set's run
    itself); None where any of them fails, for a value at a time to say
    which and why."""
    if not options:
        return []
    try:
        array = np.asarray(options)
        if array.ndim != 1 or array.dtype.kind not in "biuf":
            return None
        return convert(where, label, kind, array).tolist()
    except (TypeError, ValueError, OverflowError):
        return None


def _grid_setups(where, columns, fixed, keys, values, keywords, point, sides, account):
    """A function of some sets' places in the grid (one row of indices into
    each key's values per set) giving their setups, each group planned once
    here: a set differs from the first only in its grid values, each
    converted once and put in its argument's place. A sweep makes the setups
    of a part of its sets at a time."""
    first = {}
    for (group, name), options in zip(keys, values):
        if group is not None and options:
            first.setdefault(group, {})[name] = options[0]
    bound = {group: ({**given, **first.get(group, {})} if isinstance(given, dict) else given)
             for group, given in fixed.items()}
    base = _setup(where, columns, bound["entry"], bound["exit"], bound["calendar"], bound["hours"], point,
                  keywords["max_positions"], sides, keywords["stop_loss"], keywords["take_profit"],
                  keywords["max_hold"], account, keywords["trailing_stop"], keywords["slippage"], keywords["fill"])
    plans, point_, max_positions, sides_, protection, _, _ = base
    # Each grid key: where it goes, and its values as the loop takes them.
    places = []
    for (group, name), options in zip(keys, values):
        label = f"the grid's {name if group is None else group + '.' + name}"
        if group is None:
            if name == "max_positions":
                taken = [_check_max_positions(where, value, label) for value in options]
            elif name == "max_hold":
                taken = [_check_hold(where, value, label) for value in options]
            elif name == "slippage":
                taken = [_check_slippage(where, value, label) for value in options]
            else:
                taken = [_check_distance(where, label, value) for value in options]
            places.append((None, name, taken))
        else:
            kind = dict(_describe(GROUPS[group])[0])[name]
            converted = _all_converted(where, label, kind, options)
            if converted is None:  # checked by _grid_plan already, so this does not happen
                converted = [convert(where, label, kind, value).item() for value in options]
            taken = [("value", value, kind) for value in converted]
            places.append((group, arguments(GROUPS[group]).index(name), taken))
    protection_at = {"stop_loss": 0, "take_profit": 1, "max_hold": 2, "trailing_stop": 3, "slippage": 4}
    return lambda indices: _setups_of(indices, places, plans, point_, max_positions, sides_, protection, account,
                                      protection_at)


def _setups_of(indices, places, plans, point_, max_positions, sides_, protection, account, protection_at):
    setups = []
    for index in indices:
        changes, positions, guarded = [], max_positions, None
        for (group, where_, taken), i in zip(places, index):
            if group is None:
                if where_ == "max_positions":
                    positions = taken[i]
                else:
                    guarded = list(protection if guarded is None else guarded)
                    guarded[protection_at[where_]] = taken[i]
            else:
                changes.append((group, where_, taken[i]))
        setups.append((plans, point_, positions, sides_, protection if guarded is None else tuple(guarded), account,
                       tuple(changes)))
    return setups


def _check_draw(where, values, grid_names, constraint, max_tries, seed):
    """The sweep's choice of sets checked: every grid key with a value, the
    constraint, max_tries and seed. Returns how many sets the grid has."""
    for name, options in zip(grid_names, values):
        if not len(options):
            raise ValueError(f"{where}: the grid's {name} is empty; each grid key needs at least one value")
    if constraint is not None and not callable(constraint):
        raise TypeError(f"{where}: constraint must be a callable given a set as a dict, not "
                        f"{type(constraint).__name__}")
    if max_tries is not None and (isinstance(max_tries, bool) or not isinstance(max_tries, numbers.Integral)
                                  or max_tries < 1):
        raise ValueError(f"{where}: max_tries must be a whole number of at least 1 (or None), not {max_tries!r}")
    if seed is not None and (isinstance(seed, bool) or not isinstance(seed, numbers.Integral) or seed < 0):
        raise ValueError(f"{where}: seed must be a whole number of 0 or more (or None), not {seed!r}")
    total = math.prod(len(options) for options in values)
    if total >= 2**63:
        raise ValueError(f"{where}: the grid has {total:,} sets, more than a sweep numbers (below 2^63)")
    return total


def _chosen_sets(where, values, grid_names, constraint, max_tries, seed):
    """The grid's places of the sets to run, and for each its index into
    each key's values: those `constraint` keeps, and of them `max_tries`
    drawn at random with `seed`, in the grid's order."""
    total = _check_draw(where, values, grid_names, constraint, max_tries, seed)
    if max_tries is None or max_tries >= total:
        if constraint is None:
            # Every set, in the grid's order: their places, made at once.
            places = np.arange(total, dtype=np.int64)
            return places, _axes(places, values)
        places, indices = [], []
        for place, index in enumerate(itertools.product(*(range(len(options)) for options in values))):
            if _kept(where, constraint, grid_names, values, index):
                places.append(place)
                indices.append(index)
        return (np.asarray(places, dtype=np.int64),
                np.array(indices, dtype=np.int64).reshape(len(indices), len(values)))
    rng = np.random.default_rng(seed)
    if constraint is None:
        # A large grid is never written out whole: the places are drawn, and
        # each is turned into its values.
        places = np.sort(rng.choice(total, size=int(max_tries), replace=False))
        return places, _axes(places, values)
    places = np.sort(_drawn_until(where, values, grid_names, constraint, int(max_tries), total, rng))
    return places, _axes(places, values)


def _drawn_until(where, values, grid_names, constraint, count, total, rng):
    """`count` places that the constraint keeps, drawn from the grid at
    random without replacement (fewer when the grid runs out): the places
    in the order of a random permutation of the grid, made only as far as
    it is read (Fisher and Yates' shuffle, its swaps kept in a dict), each
    asked of the constraint in turn. Every order is equally likely, so the
    first `count` kept are a uniform draw of the kept ones, and the
    constraint is asked about as many sets as it takes to find them, not the
    grid's."""
    moved = {}  # position in the permutation -> the place there, where a swap put one
    kept = []
    step = 0
    while len(kept) < count and step < total:
        batch = min(total - step, max(64, 2 * (count - len(kept))))
        positions = np.arange(step, step + batch, dtype=np.int64)
        picks = rng.integers(positions, total, dtype=np.int64)  # each from its own position to the end
        drawn = []
        for i, j in zip(positions.tolist(), picks.tolist()):
            here = moved.pop(i, i)  # position i is never read again
            if j == i:
                drawn.append(here)
            else:
                drawn.append(moved.get(j, j))
                moved[j] = here
        step += batch
        drawn = np.asarray(drawn, dtype=np.int64)
        for place, index in zip(drawn.tolist(), _axes(drawn, values).tolist()):
            if _kept(where, constraint, grid_names, values, index):
                kept.append(place)
                if len(kept) == count:
                    break
    return np.asarray(kept, dtype=np.int64)


def _kept(where, constraint, grid_names, values, index):
    keep = constraint({name: options[i] for name, options, i in zip(grid_names, values, index)})
    if not isinstance(keep, (bool, np.bool_)):
        raise TypeError(f"{where}: the constraint must return True or False, not {keep!r}")
    return bool(keep)


def _axes(places, values):
    """Each place's index into each key's values, one row per set."""
    if not values:
        return np.zeros((len(places), 0), dtype=np.int64)
    return np.stack(np.unravel_index(places, [len(options) for options in values]), axis=1).astype(np.int64)


def _grid_column(options, axis):
    """A grid key's column: its values of each set, of the type a table of
    them all would infer."""
    import pandas as pd

    if not len(axis):
        return np.empty(0, dtype=object)  # as a table of no rows has it
    return pd.DataFrame([(value,) for value in options])[0].to_numpy()[axis]


def _iterable(value):
    try:
        iter(value)
    except TypeError:
        return False
    return True


def _measure_of(where, measure, names):
    """The summary name or callable a sweep ranks by."""
    if callable(measure):
        return measure
    if measure in names:
        return measure
    hint = ""
    if measure in _OLD_MEASURES:
        hint = f" (the summary calls it {_OLD_MEASURES[measure]!r})"
    raise ValueError(f"{where}: measure must be a name of the summary or a callable given a set's summary, "
                     f"not {measure!r}{hint}; the names: {', '.join(names)}")


def _score(where, measure, out):
    if not callable(measure):
        return out[measure]
    value = measure(_summary_series(out))
    try:
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{where}: the measure returned {value!r} for a set, not a number") from None


def _ascending_of(where, measure, ascending):
    """Whether the sweep ranks the smallest measure first: `ascending` when
    given, else the figure's own direction (a callable's is larger-is-better)."""
    if ascending is None:
        return not callable(measure) and _statistics.smaller_is_better(measure)
    if not isinstance(ascending, (bool, np.bool_)):
        raise TypeError(f"{where}: ascending must be True, False or None (the measure's own direction), "
                        f"not {ascending!r}")
    return bool(ascending)


def _ranked(scores, ascending):
    """The sets' places in ranked order: best first by `ascending`, sets that
    measure the same in the grid's order, NaN last."""
    missing = np.isnan(scores)
    keys = np.where(missing, 0.0, scores if ascending else -scores)
    order = np.argsort(keys, kind="stable")
    return np.concatenate([order[~missing[order]], order[missing[order]]])


def _sort_key(value):
    """The measure as a number to sort by: durations by their seconds, NaN last."""
    import pandas as pd

    if isinstance(value, pd.Timedelta):
        return value.total_seconds()
    if value is pd.NaT:
        return math.nan
    return float(value)


def sweep_backtest(frame, grid, *, measure=None, ascending=None, client=None, threads=None, entry, exit,
                   calendar=None, hours=None, point, max_positions=1, sides=("buy", "sell"), stop_loss=None,
                   take_profit=None, max_hold=None, account=None, server_time_zone=None, max_tries=None, seed=None,
                   constraint=None, trailing_stop=None, slippage=0.0, fill="close"):
    """orvanta.sweep(bars, "backtest", grid, measure=..., client=..., **arguments of backtest).

    measure: the summary's name (or a callable given a set's summary) the
        rows are ranked by, best first.
    ascending: None for the measure's own direction (smallest first for the
        drawdowns, their durations, the losses, the volatility...; largest
        first for the others and for a callable); True ranks the smallest
        first, False the largest.

    constraint: a callable given each set as a dict (grid key -> value),
        true for the sets to run; the others are left out.
    max_tries: at most this many sets, drawn at random (with `seed`) from
        those the constraint keeps; the index stays each set's place in the
        whole grid.
    """
    import gc

    # A sweep makes a few small objects for each of its sets and keeps them
    # all: the collector's passes would look at every one of them again and
    # again, for nothing.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _sweep_backtest(frame, grid, measure=measure, ascending=ascending, client=client, threads=threads,
                               entry=entry, exit=exit, calendar=calendar, hours=hours, point=point, max_positions=max_positions,
                               sides=sides, stop_loss=stop_loss, take_profit=take_profit, max_hold=max_hold,
                               account=account, server_time_zone=server_time_zone, max_tries=max_tries, seed=seed,
                               constraint=constraint, trailing_stop=trailing_stop, slippage=slippage, fill=fill)
    finally:
        if collecting:
            gc.enable()


def _sweep_backtest(frame, grid, *, measure, ascending, client, threads, entry, exit, calendar, hours, point,
                    max_positions, sides, stop_loss, take_profit, max_hold, account, server_time_zone, max_tries, seed,
                    constraint, trailing_stop, slippage, fill):
    import pandas as pd

    where = "sweep('backtest')"
    account = _check_account(where, account)
    names = _statistics.names(account is not None)
    if measure is None:
        measure = "Final Equity [money]" if account is not None else "Final Equity [points]"
    measure = _measure_of(where, measure, names)
    ascending = _ascending_of(where, measure, ascending)
    threads = _rules.check_threads(threads, where)  # the passes' own check: any integer type, a huge count capped
    if threads is not None:
        threads = min(threads, _cores())
    if client is not None and getattr(client, "status", "running") != "running":
        raise RuntimeError(f"{where}: the client is {client.status}; pass a running dask.distributed Client")
    scattered = type(frame).__name__ == "Future"
    if scattered:
        if client is None:
            raise TypeError(f"{where}: bars is a Future of the cluster: pass its client too")
        columns, rows = client.submit(_layout, frame, pure=False).result()
    else:
        if not _is_frame(frame) and isinstance(frame, (str, os.PathLike)):
            raise TypeError(f"{where}: bars must be a pandas DataFrame (or, with a client, a Future of one), not a "
                            f"folder of column files: read it first, e.g. pandas.DataFrame(orvanta.read_columns(path))")
        _check_bars(where, frame)
        frame = _with_clock(where, frame, server_time_zone)
        columns, rows = list(frame.columns), len(frame.index)
    for name in ("server_time", "price"):
        if name not in columns:
            raise ValueError(f"{where}: bars has no {name} column (the bars need server_time and price)")
    fixed = dict(entry=entry, exit=exit, calendar=calendar, hours=hours)
    keywords = dict(max_positions=max_positions, stop_loss=stop_loss, take_profit=take_profit, max_hold=max_hold,
                    trailing_stop=trailing_stop, slippage=slippage, fill=fill)
    defaults = dict(max_positions=1, stop_loss=None, take_profit=None, max_hold=None, trailing_stop=None,
                    slippage=0.0)
    for key in _KEYWORD_KEYS:
        if key in grid and keywords[key] != defaults[key]:
            raise TypeError(f"{where}: {key} is both in the grid and a keyword argument")
    keys, values = _grid_plan(where, grid, fixed)
    columns = set(columns)
    grid_names = [name if group is None else f"{group}.{name}" for group, name in keys]
    places, axes = _chosen_sets(where, values, grid_names, constraint, max_tries, seed)
    make = _grid_setups(where, columns, fixed, keys, values, keywords, point, sides, account)
    if not len(places):
        results = {name: np.empty(0, dtype=object) for name in names}
    elif scattered:
        results, context = _run_on_cluster(client, frame, make(axes.tolist()), threads, point, account)
        results = _figures(*results, context)
    else:
        data = _Bars(where, frame)
        first = make(axes[:1].tolist())  # the sets share their plans, and so their columns
        for key in _columns_of_setups(first):
            data.column(*key)
        context = _context(data, first[0][1], account)
        if client is None:
            results = _run_locally(data, make, axes, threads or _cores(), context)
        else:
            # The bars go to every worker once, converted; each task then
            # reads them where they lie. A list around the dict makes it one
            # piece of data.
            payload = {"arrays": data.arrays, "spread_points": data.spread_points}
            results, _ = _run_on_cluster(client, client.scatter([payload], broadcast=True, hash=False)[0],
                                         make(axes.tolist()), threads, point, account)
            results = _figures(*results, context)
    figures = results
    if callable(measure):
        scores = np.array([_sort_key(_score(where, measure, {name: _statistics._python(figures[name][k])
                                                               for name in names}))
                           for k in range(len(places))], dtype=np.float64)
    else:
        scores = _sort_keys(figures[measure])
    # Best first (NaN last); sets that measure the same keep the grid's
    # order, and the index is each set's place in the grid. The table is
    # made in that order, a column at a time, each figure's column let go
    # once it is in: a million sets' table is never held twice.
    nan_last = _ranked(scores, ascending)
    table = pd.DataFrame(index=places[nan_last])
    for k, (name, options) in enumerate(zip(grid_names, values)):
        table[name] = _grid_column(options, axes[nan_last, k])
    del axes
    for name in names:
        table[name] = figures.pop(name)[nan_last]
    if callable(measure):
        table["measure"] = scores[nan_last]
    return table


def _joined(parts):
    """The loop's results of several runs (each a part of the sets, in
    order) as one: (summaries, every set's trades and daily equities end to
    end with each set's counts)."""
    if len(parts) == 1:
        return parts[0]
    summaries = np.concatenate([summary for summary, _ in parts])
    joined = {"trades": {name: np.concatenate([part["trades"][name] for _, part in parts])
                         for name in parts[0][1]["trades"]}}
    for name in ("trade_counts", "daily", "day_counts"):
        joined[name] = np.concatenate([part[name] for _, part in parts])
    money = parts[0][1]["daily_money"] is not None
    joined["daily_money"] = np.concatenate([part["daily_money"] for _, part in parts]) if money else None
    return summaries, joined


# Parameter sets run at once locally: the loop's state of a set (some KB)
# lives while the run lasts, and the sets' figures are computed run by run,
# so that a sweep's memory beyond its table stays bounded however many sets
# it has. Enough sets for every thread, few enough that the runs' states stay
# in the cache (4,096 at a time took twice as long a set).
_SETS_PER_RUN = 1024


def _run_locally(data, make, axes, threads, context):
    """The summary's columns of every set (`axes`: each set's indices into
    the grid's values), run on local threads a part of the sets at a time,
    each part's setups made by `make` as it runs."""
    columns = None
    for begin in range(0, len(axes), _SETS_PER_RUN):
        part = make(axes[begin:begin + _SETS_PER_RUN].tolist())
        figures = _figures(*_run_setups(data.arrays, data.spread_points, part, threads, False), context)
        if columns is None:  # each column made whole at once, and filled run by run
            columns = {name: np.empty(len(axes), dtype=values.dtype) for name, values in figures.items()}
        for name, values in figures.items():
            columns[name][begin:begin + len(values)] = values
    return columns


def _figures(summaries, joined, context):
    """The summary's columns of every set the loop ran."""
    return _statistics.columns(summaries, joined["trades"], joined["trade_counts"], joined["daily"],
                               joined["daily_money"], joined["day_counts"], context,
                               _trading_loop.summary_fields)


def _sort_keys(column):
    """A column as numbers to sort by: durations by their seconds, NaT as NaN."""
    column = np.asarray(column)
    if column.dtype.kind in "mM":
        nat = np.isnat(column)
        seconds = column.view(np.int64) / 1e9 if column.dtype.kind == "m" else column.view(np.int64).astype(float)
        return np.where(nat, math.nan, seconds)
    return column.astype(np.float64)


def _layout(frame):
    columns = list(frame.columns)
    if "server_time" not in columns and _clock_index(frame):
        columns.append("server_time")  # the index stands in for it
    return columns, len(frame.index)


def _run_on_cluster(client, shared, setups, threads, point, account):
    """The sets shared among the workers' tasks; `shared` is a Future of the
    converted bars, or of a DataFrame of bars that the user scattered.
    Returns (summaries, the sets' trades and daily equities end to end) and
    the bars' context for the figures (None for bars converted here, whose
    context the caller has)."""
    workers = client.scheduler_info()["workers"]
    # Each worker thread takes its share of the tasks from the start, so that
    # no worker waits while another has two left; a worker that leaves lets
    # the others take its share.
    slots = [address for address, worker in sorted(workers.items()) for _ in range(worker["nthreads"])] or [None]
    tasks = min(len(setups), len(slots) * _TASKS_PER_THREAD)
    chunks = [list(chunk) for chunk in np.array_split(np.arange(len(setups)), tasks)]
    # Each worker's tasks read its own copy of the bars: a broadcast's
    # replicas are soon dropped by the scheduler (see _sweep._held_copies),
    # and the tasks would then fetch the bars again or queue on one worker.
    from ._sweep import _held_copies

    copies = _held_copies(client, shared, workers) if workers and type(shared).__name__ == "Future" else {}
    futures = [client.submit(_run_task, copies.get(slots[k % len(slots)], shared), [setups[i] for i in chunk],
                             threads or 1, pure=False,
                             workers=None if slots[k % len(slots)] is None else [slots[k % len(slots)]],
                             allow_other_workers=True)
               for k, chunk in enumerate(chunks)]
    parts = client.gather(futures)
    context = parts[0][2] if parts and parts[0][2] is not None else None
    if context is not None:
        context.point, context.account = point, account
    return _joined([part[:2] for part in parts]), context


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
                data = _Bars("sweep('backtest')", _with_clock("sweep('backtest')", payload, None))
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
    """The loop's results of `setups` on this worker. For bars the user
    scattered, which the client does not have, the figures' context too, and
    each trade's open and close times: the clock stays here, and neither it
    nor the prices cross the network for the figures."""
    arrays, spread_points = _aligned(payload)
    bars = arrays if isinstance(arrays, _Bars) else None
    if bars is not None:  # converted on this worker, column by column as the sets need them
        with _aligned_lock:
            for key in _columns_of_setups(setups):
                bars.column(*key)
        arrays = bars.arrays
    summaries, part = _run_setups(arrays, spread_points, setups, threads, False)
    if bars is None:
        return summaries, part, None
    clock = arrays[("server_time", "server_time")]
    trades = part["trades"]
    trades["open_time"] = clock[np.asarray(trades["open_row"], dtype=np.int64)].astype(np.int64)
    closing = np.where(np.asarray(trades["reason"]) == 0, len(clock) - 1,
                       np.asarray(trades["close_row"], dtype=np.int64))
    trades["close_time"] = clock[closing].astype(np.int64)
    with _aligned_lock:
        # Made once for the bars this worker converted, and kept with them.
        if bars.figures_context is None:
            context = _statistics.Context(clock, bars.price, None, None)
            context.server_time = None  # the trades carry their times
            bars.figures_context = context
    return summaries, part, copy.copy(bars.figures_context)
