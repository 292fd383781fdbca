"""Tables of rows made to sit on the rules' thresholds: operands equal to
their bounds, one ulp either side, NaN and infinities in each operand, the
32-bit extremes, every weekday and month edge, end hour 0 and the window
edges. Seeded: the same rows every run."""

import numpy as np

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
SPECIAL_DOUBLES = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 5e-324, -5e-324, 1.7976931348623157e308,
                            -1.7976931348623157e308, 2.2250738585072014e-308])
SPECIAL_INTS = np.array([INT32_MIN, INT32_MAX, 0, -1, 1, INT32_MIN + 1], dtype=np.int64)


def _near(rng, exact, n, passing=1.0):
    """`exact` itself (a tie: a strict test fails), one ulp either side, or
    well to the side that passes (`passing` is +1 where a value above
    `exact` passes) or fails."""
    mode = rng.choice(5, n, p=[0.15, 0.1, 0.1, 0.6, 0.05])
    with np.errstate(over="ignore", invalid="ignore"):
        out = np.where(mode == 1, np.nextafter(exact, passing * np.inf), exact)
        out = np.where(mode == 2, np.nextafter(exact, -passing * np.inf), out)
        out = np.where(mode == 3, exact + passing * (np.abs(exact) * 0.5 + 1.0), out)
        out = np.where(mode == 4, exact - passing * (np.abs(exact) * 0.5 + 1.0), out)
    return out


def _inject(rng, table, names, values, share):
    """Puts one special value into one of `names` in a `share` of the rows."""
    n = len(next(iter(table.values())))
    rows = np.flatnonzero(rng.random(n) < share)
    columns = rng.integers(0, len(names), len(rows))
    picks = rng.integers(0, len(values), len(rows))
    for k, name in enumerate(names):
        chosen = rows[columns == k]
        column = table[name].copy()
        column[chosen] = values[picks[columns == k]]
        table[name] = column


def signal_table(rule, n=120_000, seed=1):
    """Rows for open_buy/open_sell (entry) or close_buy/close_sell (exit).
    Each row is built to pass or just miss each test in turn for a buy
    (open_buy's tests, or close_buy's); half the rows are then mirrored
    (every price and the signal negated, exactly), which makes them a
    sell's."""
    rng = np.random.default_rng(seed)
    entry = rule.startswith("open")
    point = rng.choice(np.array([0.5, 0.25, 1.0, 2.0, 0.125, 0.1, 1e-4, 1e-5]), n)
    # A zero operand beside a difference makes the difference exact, so that
    # one ulp off the bound is one ulp off in the comparison.
    price = np.where(rng.random(n) < 0.25, 0.0, rng.integers(100, 2000, n) * rng.choice(np.array([1.0, 0.5, 0.1]), n))
    distance = rng.choice(np.array([0, 1, 2, 3, 5, 10, -2]), n).astype(np.int64)
    level = rng.choice(np.array([0.0, 50.0, 100.0, 0.5, -20.0]), n)
    if entry:
        # The low side: signal below -level and below the limit, the
        # reference more than `distance` points above the price.
        reference = _near(rng, price + distance * point, n)
        signal = _near(rng, -level, n, passing=-1.0)
    else:
        # close_buy's high side: the mirror.
        reference = _near(rng, price - distance * point, n, passing=-1.0)
        signal = _near(rng, level, n)
    limit = _near(rng, signal, n, passing=1.0 if entry else -1.0)
    table = {"price": price, "point": point, "reference_price": reference, "signal": signal,
             "signal_level": level, "signal_limit": limit, "distance_points": distance}
    if entry:
        change1_points = rng.choice(np.array([0.0, 1.0, 2.0, 3.0, 2.5, -1.0]), n)
        change2_points = rng.choice(np.array([0.0, 1.0, 2.0, 4.0, 0.5, -1.0]), n)
        change1_start = np.where(rng.random(n) < 0.3, 0.0, rng.integers(100, 2000, n) * 0.5)
        change2_start = np.where(rng.random(n) < 0.3, 0.0, rng.integers(100, 2000, n) * 0.25)
        change1_end = _near(rng, change1_start + change1_points * point, n)
        change2_end = _near(rng, change2_start + change2_points * point, n)
        # The reference above the first change's end: moved there, on it,
        # or just off it.
        reference = np.where(rng.random(n) < 0.5, reference, _near(rng, change1_end, n))
        change1_end = np.where(rng.random(n) < 0.7, np.minimum(change1_end, np.nextafter(reference, -np.inf)),
                               change1_end)
        anchor_points = rng.choice(np.array([0, 1, 4, 7, -3]), n).astype(np.int64)
        anchor = _near(rng, price + anchor_points * point, n)
        anchor = np.where(rng.random(n) < 0.1, rng.choice(np.array([0.0, -0.0]), n), anchor)
        table.update({
            "allowed": rng.choice(np.array([1, 1, 1, 1, 0, -1, INT32_MIN, INT32_MAX]), n).astype(np.int64),
            "reference_price": reference,
            "change1_end": change1_end, "change1_start": change1_start, "change1_points": change1_points,
            "change2_end": change2_end, "change2_start": change2_start, "change2_points": change2_points,
            "use_anchor": rng.choice(np.array([0, 1, 1, 2, -1]), n).astype(np.int64),
            "anchor_points": anchor_points, "anchor_price": anchor,
        })
    mirrored = rng.random(n) < 0.5
    for name in ("price", "reference_price", "change1_end", "change1_start", "change2_end", "change2_start",
                 "anchor_price", "signal", "signal_limit"):
        if name in table:
            table[name] = np.where(mirrored, -table[name], table[name])
    doubles = [k for k, v in table.items() if v.dtype == np.float64]
    integers = [k for k, v in table.items() if v.dtype == np.int64]
    _inject(rng, table, doubles, SPECIAL_DOUBLES, 0.08)
    _inject(rng, table, integers, SPECIAL_INTS, 0.04)
    for name in integers:
        table[name] = table[name].astype(np.int32)
    return table


def _day_starts():
    """Midnight of every day from 1970 to 2106 that the 32-bit clock reaches
    at one day in every seven, plus every day of a few whole years."""
    days = np.arange(0, 49710, 7, dtype=np.int64)
    whole_years = np.concatenate([np.arange(15340, 15340 + 3 * 366), np.arange(24835, 24855), np.arange(49600, 49710)])
    return np.unique(np.concatenate([days, whole_years])) * 86400


def server_times(rng, n):
    starts = _day_starts()
    # Each day at the times that matter: midnight, 23:59:59, and around
    # every hh:55.
    offsets = np.array([0, 1, 86399, 43200], dtype=np.int64)
    hourly = (np.arange(24)[:, None] * 3600 + np.array([0, 54 * 60 + 59, 55 * 60, 3599])[None, :]).ravel()
    chosen_days = rng.choice(starts, n // 2)
    times = np.concatenate([
        (starts[:, None] + offsets[None, :]).ravel(),
        chosen_days + rng.choice(hourly, n // 2),
        rng.integers(0, 2**32, n // 4),
        np.array([0, 1, INT32_MAX, 2**31, 2**32 - 1, 2**32 - 2], dtype=np.int64),
    ])
    times = times[(times >= 0) & (times < 2**32)]
    return times.astype(np.uint32)


def calendar_table(n=120_000, seed=2):
    rng = np.random.default_rng(seed)
    times = server_times(rng, n)
    m = len(times)
    weekday = np.array([-1, 0, 1, 2, 3, 4, 5, 6, 7, INT32_MIN, INT32_MAX])
    return {
        "server_time": times,
        "use_weekday_filter": rng.choice(np.array([0, 1, 1, -1]), m).astype(np.int32),
        "blocked_weekday1": rng.choice(weekday, m).astype(np.int32),
        "blocked_weekday2": rng.choice(weekday, m).astype(np.int32),
        "use_month_start_filter": rng.choice(np.array([0, 1, 1, 7]), m).astype(np.int32),
        "lot_size": rng.choice(SPECIAL_DOUBLES, m),
        "traded_volume": rng.normal(0, 1, m),
        "account_balance": rng.choice(np.array([1000.0, np.nan, -np.inf]), m),
    }


def hours_table(n=120_000, seed=3):
    rng = np.random.default_rng(seed)
    times = server_times(rng, n)
    m = len(times)
    hours = np.array([0, 0, 0, 1, 3, 8, 9, 12, 14, 18, 22, 23, 24, 25, 26, -1, INT32_MIN, INT32_MAX])
    days = np.array([-1, 0, 1, 5, 14, 15, 16, 27, 30, 31, 32, 33, INT32_MIN, INT32_MAX])
    table = {
        "server_time": times,
        "day_after": rng.choice(days[:6], m).astype(np.int32),
        "day_before": rng.choice(days[4:], m).astype(np.int32),
        "use_hours": rng.choice(np.array([0, 1, 1, 1, 2]), m).astype(np.int32),
    }
    for w in (1, 2, 3):
        table[f"use_window{w}"] = rng.choice(np.array([0, 1, 1, -3]), m).astype(np.int32)
        table[f"window{w}_start"] = rng.choice(hours, m).astype(np.int32)
        table[f"window{w}_end"] = rng.choice(hours, m).astype(np.int32)
    return table


def table_for(rule):
    if rule == "can_trade":
        return calendar_table()
    if rule == "can_open":
        return hours_table()
    seeds = {"open_buy": 11, "open_sell": 12, "close_buy": 13, "close_sell": 14}
    return signal_table(rule, seed=seeds[rule])
