"""A live account's history reconciled with the research's backtest over the
same bars. The matching and the differences are the engine's
(engine/reconcile.h, through the _trading_loop module); this module reads
the tables, maps the live times to the bars and formats what the engine
found."""

import math

import numpy as np

from . import _trading_loop

LIVE_COLUMNS = ("ticket", "side", "lots", "open_time", "close_time", "open_price", "close_price", "commission",
                "swap", "profit")

# The engine's differences, bit by bit (engine::reconcile::Difference).
DIFFERENCES = ("open shifted", "close shifted", "open slipped", "close slipped", "commission differs",
               "swap differs", "money differs", "still open on one side")

# Each journal function's group of the backtest's keywords.
_GROUP = {"open_buy": "entry", "open_sell": "entry", "close_buy": "exit", "close_sell": "exit",
          "can_trade": "calendar", "can_open": "hours"}


def _read_table(where, name, value):
    import pandas as pd

    if isinstance(value, pd.DataFrame):
        return value.reset_index(drop=True)
    try:
        return pd.read_csv(value, float_precision="round_trip", dtype={"side": str, "function": str, "kind": str})
    except (OSError, ValueError) as error:
        raise ValueError(f"{where}: {name}: cannot read {value!r}: {error}") from None


def _place(live):
    """How a row of the live history is named: a file's line (its header is
    line 1), or a DataFrame's row."""
    import pandas as pd

    if isinstance(live, pd.DataFrame):
        return lambda row: f"live history row {row}"
    return lambda row: f"{live}:{row + 2}"


def _seconds(where, name, column, place):
    """Server times as whole seconds: numbers, or "YYYY-MM-DD HH:MM:SS";
    NaN where empty."""
    import pandas as pd

    if column.dtype.kind in "iuf":
        values = column.to_numpy(dtype=np.float64)
    else:
        text = column.astype("string").str.strip()
        text = text.where(text != "")
        numeric = pd.to_numeric(text, errors="coerce")
        dates = pd.to_datetime(text.where(numeric.isna()), format="%Y-%m-%d %H:%M:%S", errors="coerce")
        values = numeric.to_numpy(dtype=np.float64, na_value=np.nan)
        dated = dates.notna().to_numpy()
        values[dated] = dates[dated].astype("int64").to_numpy() // 10**9
        bad = text.notna().to_numpy() & np.isnan(values)
        if bad.any():
            row = int(np.flatnonzero(bad)[0])
            raise ValueError(f"{where}: {place(row)}: {name} {column.iloc[row]!r} is neither "
                             "seconds nor YYYY-MM-DD HH:MM:SS")
    return values


def _live_frame(where, live):
    frame = _read_table(where, "live", live)
    place = _place(live)
    missing = [name for name in LIVE_COLUMNS if name not in frame.columns]
    if missing:
        raise ValueError(f"{where}: the live history lacks {', '.join(missing)}")
    frame = frame[list(LIVE_COLUMNS)].copy()
    sides = frame["side"].astype(str).str.strip().str.lower()
    bad = ~sides.isin(("buy", "sell"))
    if bad.any():
        row = int(np.flatnonzero(bad.to_numpy())[0])
        raise ValueError(f"{where}: {place(row)}: side {frame['side'].iloc[row]!r} is not buy or sell")
    frame["side"] = sides
    frame["open_time"] = _seconds(where, "open_time", frame["open_time"], place)
    frame["close_time"] = _seconds(where, "close_time", frame["close_time"], place)
    if np.isnan(frame["open_time"].to_numpy()).any():
        row = int(np.flatnonzero(np.isnan(frame["open_time"].to_numpy()))[0])
        raise ValueError(f"{where}: {place(row)}: open_time is empty")
    for name in ("lots", "open_price", "close_price", "commission", "swap", "profit"):
        frame[name] = frame[name].astype(np.float64)
    for name in ("commission", "swap"):
        frame[name] = frame[name].fillna(0.0)
    return frame


def _bar_of(server_time, seconds):
    """The bar each time falls in: the last bar at or before it (-1 for an
    empty time, 0 before the first bar)."""
    rows = np.searchsorted(server_time, np.nan_to_num(seconds, nan=0.0), side="right") - 1
    rows = np.maximum(rows, 0)
    return np.where(np.isnan(seconds), -1, rows).astype(np.int64)


def _research_table(result):
    trades = result.trades
    account = result.account
    lots = trades["lots"].to_numpy(np.float64)
    closed = trades["close_row"].notna().to_numpy()
    sides = np.where(closed, 2.0, 1.0)
    return dict(buy=(trades["side"].astype(str) == "buy").to_numpy(np.int8),
                open_bar=trades["open_row"].to_numpy(np.int64),
                close_bar=trades["close_row"].fillna(-1).to_numpy(np.int64),
                open_price=trades["open_price"].to_numpy(np.float64),
                close_price=trades["close_price"].to_numpy(np.float64),
                commission=-account.commission * lots * sides,
                swap=trades["swap_points"].to_numpy(np.float64) * account.point_value * lots,
                money=trades["money"].to_numpy(np.float64))


class ReconcileResult:
    """What :func:`reconcile` found.

    matched: one row a matched pair (the live trade's ticket and sides,
        both trades' bars and prices, the shifts in bars, each fill's
        slippage in points against the trader, the differences of
        commission, swap and money, live less research, and `differences`,
        what lies beyond the tolerances, in words).
    missed: the research's trades that no live trade matched.
    extra: the live trades that match none of the research's.
    summary: the counts and the largest differences; `Within Tolerance`.
    equity: at every bar, both realised equities (the closed trades'
        money) and their drift, live less research.
    first_divergence: a dict of the journal's first call that differs from
        the research's at its bar, with both explanations; None without a
        journal or when every call agrees.
    ok: True when nothing lies beyond the tolerances.
    research: the research's BacktestResult.
    """

    def __init__(self, matched, missed, extra, summary, equity, first_divergence, ok, research, tolerance):
        self.matched = matched
        self.missed = missed
        self.extra = extra
        self.summary = summary
        self.equity = equity
        self.first_divergence = first_divergence
        self.ok = ok
        self.research = research
        self.tolerance = tolerance

    def __repr__(self):
        return (f"ReconcileResult({len(self.matched)} matched, {len(self.missed)} missed, {len(self.extra)} extra, "
                f"{'ok' if self.ok else 'beyond the tolerances'})")

    def report(self, path, title=None):
        """Writes one self-contained HTML page of the reconciliation to
        `path`; returns the path."""
        from ._report import reconcile_report

        return reconcile_report(self, path, title)


def _arguments_of(rule):
    from ._arguments import arguments

    return arguments(rule)


def _research_arguments(rule, bar, logged, bars, point, keywords, loop):
    """The arguments the research's loop gives `rule` at each bar of `bar`
    (one row a call, in the rule's table order): the bars' price and clock,
    the backtest's point, each argument as its group binds it (a column or a
    value) or from the column of its name; those the loop supplies from the
    research's positions (`loop`: allowed, anchor_price, reference_price,
    the engine's); any other as logged."""
    group = keywords.get(_GROUP[rule]) or {}
    names = _arguments_of(rule)
    out = np.empty_like(logged)
    supplied = dict(zip(("allowed", "anchor_price", "reference_price"), loop))
    for i, name in enumerate(names):
        if name == "price":
            values = bars["price"].to_numpy(np.float64)[bar]
        elif name == "server_time":
            values = bars["server_time"].to_numpy(np.float64)[bar]
        elif name == "point":
            values = np.full(len(bar), float(point))
        elif name in group:
            bound = group[name]
            values = bars[bound].to_numpy(np.float64)[bar] if isinstance(bound, str) else np.full(len(bar),
                                                                                                float(bound))
        elif name in supplied and (name == "reference_price") == rule.startswith("close"):
            values = supplied[name]
        elif name in bars.columns:
            values = bars[name].to_numpy(np.float64)[bar]
        else:
            values = logged[:, i]
        out[:, i] = values
    return out


def _journal_divergence(where, journal, bars, point, keywords, research_table):
    import pandas as pd

    frame = _read_table(where, "journal", journal)
    for name in ("kind", "bar", "function", "answer"):
        if name not in frame.columns:
            raise ValueError(f"{where}: the journal lacks {name}")
    calls = frame[frame["kind"].astype(str) == "call"]
    if calls.empty:
        return None
    lines = calls.index.to_numpy() + 2

    def place(k):
        return f"journal row {calls.index[k]}" if isinstance(journal, pd.DataFrame) else f"{journal}:{lines[k]}"
    functions = calls["function"].astype(str).to_numpy()
    unknown = ~np.isin(functions, list(_GROUP))
    if unknown.any():
        k = int(np.flatnonzero(unknown)[0])
        raise ValueError(f"{where}: {place(k)}: unknown function {functions[k]!r}")
    bar = pd.to_numeric(calls["bar"], errors="coerce").to_numpy(np.float64)
    answer = pd.to_numeric(calls["answer"], errors="coerce").to_numpy(np.float64)
    bad = ~((bar >= 0) & (bar < len(bars)) & (bar == np.floor(bar)))
    if bad.any():
        k = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{where}: {place(k)}: bar {calls['bar'].iloc[k]!r} is not one of the bars")
    bad = ~np.isin(answer, (0.0, 1.0))
    if bad.any():
        k = int(np.flatnonzero(bad)[0])
        raise ValueError(f"{where}: {place(k)}: answer {calls['answer'].iloc[k]!r} is not 0 or 1")
    bar = bar.astype(np.int64)
    width = max(len(_arguments_of(rule)) for rule in _GROUP)
    logged = np.full((len(calls), width), np.nan)
    research = np.full((len(calls), width), np.nan)
    research_answer = np.zeros(len(calls), np.int32)
    for rule in _GROUP:
        rows = np.flatnonzero(functions == rule)
        if not len(rows):
            continue
        names = _arguments_of(rule)
        mine = np.column_stack([pd.to_numeric(calls[name].iloc[rows], errors="coerce").to_numpy(np.float64)
                                if name in calls.columns else np.full(len(rows), np.nan) for name in names])
        reference = mine[:, names.index("reference_price")] if "reference_price" in names else \
            np.full(len(rows), np.nan)
        loop = _trading_loop.loop_values(research_table, bar[rows], np.full(len(rows), rule.endswith("_buy"), np.int8),
                                         reference, int(keywords.get("max_positions", 1)))
        ours = _research_arguments(rule, bar[rows], mine, bars, point, keywords, loop)
        logged[rows, :len(names)] = mine
        research[rows, :len(names)] = ours
        research_answer[rows] = _decisions(rule, names, np.where(np.isnan(ours), mine, ours))[0]
    logged_answer = answer.astype(np.int32)
    found = _trading_loop.first_divergence(logged_answer, research_answer, logged, research)
    if found is None:
        return None
    k, argument = found
    rule = str(functions[k])
    names = _arguments_of(rule)
    live_values = logged[k, :len(names)]
    research_values = research[k, :len(names)]
    filled = np.where(np.isnan(live_values), research_values, live_values)
    answers, tests = _decisions(rule, names, np.vstack([filled, np.where(np.isnan(research_values), filled,
                                                                         research_values)]))
    (live_answer, research_answer_k), (live_test, research_test) = answers.tolist(), tests.tolist()
    if argument is None:
        cause = (f"{rule} answered {int(logged_answer[k])} live where the research's rule answers "
                 f"{research_answer_k} on the same arguments (deciding test: {research_test})")
    else:
        cause = (f"{rule}'s {names[argument]} was {live_values[argument]!r} live, {research_values[argument]!r} in "
                 f"the research (live: {live_answer} by {live_test}; research: {research_answer_k} by "
                 f"{research_test})")
    b = int(bar[k])
    return dict(journal_line=int(lines[k]), bar=b, server_time=int(bars["server_time"].iloc[b]), function=rule,
                argument=None if argument is None else names[argument],
                live=None if argument is None else float(live_values[argument]),
                research=None if argument is None else float(research_values[argument]),
                live_answer=int(logged_answer[k]), research_answer=research_answer_k,
                live_test=live_test, research_test=research_test, cause=cause)


def _decisions(rule, names, values):
    """The rule's answers and deciding tests on rows of arguments (a matrix,
    the rule's table order), as orvanta.evaluate gives them: the package's
    own decision records. An integer argument without a value is 0."""
    import pandas as pd

    from . import evaluate
    from ._arguments import _NUMPY_TYPE, _describe

    kinds = dict(_describe(rule)[0])
    columns = {}
    for i, name in enumerate(names):
        dtype = _NUMPY_TYPE.get(kinds.get(name), np.dtype(np.float64))
        column = values[:, i]
        columns[name] = column if dtype == np.float64 else np.nan_to_num(column, nan=0.0).astype(dtype)
    frame = pd.DataFrame(columns)
    return (evaluate(frame, rule).to_numpy().astype(np.int32),
            evaluate(frame, rule, decide=True).astype(str).to_numpy())


def reconcile(live, bars=None, journal=None, *, research=None, tolerance_bars=1, tolerance_points=0.0,
              tolerance_money=0.005, **backtest_keywords):
    """Reconciles a live account's history with the research's backtest.

    live: the account's history, a CSV file or a DataFrame with ticket,
        side, lots, open_time, close_time, open_price, close_price,
        commission, swap and profit (see docs/live.md).
    bars: the bars the research ran over (a DataFrame with server_time).
    journal: the live loop's journal (a CSV file or a DataFrame), or None.
    research: a BacktestResult over these bars; None runs
        ``orvanta.backtest(bars, **backtest_keywords)``, which needs an
        account (the live history is in money).
    tolerance_bars: how far an open (or close) may lie from the research's.
    tolerance_points: how far a fill may lie from the research's price.
    tolerance_money: how far commission, swap and money may differ.

    Returns a :class:`ReconcileResult`.
    """
    import pandas as pd

    from ._backtest import BacktestResult, backtest

    where = "reconcile()"
    if isinstance(bars, BacktestResult):
        raise TypeError(f"{where}: give the bars, and the BacktestResult as research=")
    if bars is None or not isinstance(bars, pd.DataFrame) or "server_time" not in bars.columns:
        raise ValueError(f"{where}: bars must be a DataFrame with a server_time column")
    if isinstance(tolerance_bars, bool) or not isinstance(tolerance_bars, (int, np.integer)) or tolerance_bars < 0:
        raise ValueError(f"{where}: tolerance_bars must be a whole number of 0 or more")
    for name, value in (("tolerance_points", tolerance_points), ("tolerance_money", tolerance_money)):
        if not (isinstance(value, (int, float, np.floating, np.integer)) and value >= 0 and math.isfinite(value)):
            raise ValueError(f"{where}: {name} must be a finite number of 0 or more")
    if research is None:
        research = backtest(bars, **backtest_keywords)
    if research.account is None:
        raise ValueError(f"{where}: the research needs an account: the live history is in money")
    point = research.point
    frame = _live_frame(where, live)
    server_time = bars["server_time"].to_numpy(np.int64)
    open_bar = _bar_of(server_time, frame["open_time"].to_numpy())
    close_bar = _bar_of(server_time, frame["close_time"].to_numpy())
    live_table = dict(buy=(frame["side"] == "buy").to_numpy(np.int8), open_bar=open_bar, close_bar=close_bar,
                      open_price=frame["open_price"].to_numpy(np.float64),
                      close_price=frame["close_price"].to_numpy(np.float64),
                      commission=frame["commission"].to_numpy(np.float64),
                      swap=frame["swap"].to_numpy(np.float64),
                      money=(frame["profit"].fillna(0.0) + frame["commission"] + frame["swap"]).to_numpy(np.float64))
    research_table = _research_table(research)
    out = _trading_loop.reconcile(research_table, live_table, len(bars), float(point), int(tolerance_bars),
                                  float(tolerance_points), float(tolerance_money))
    r, lv = out["research"], out["live"]
    names_of = [", ".join(name for bit, name in enumerate(DIFFERENCES) if mask >> bit & 1) for mask in out["outside"]]
    matched = pd.DataFrame({
        "ticket": frame["ticket"].to_numpy()[lv],
        "side": frame["side"].to_numpy()[lv],
        "research_trade": r,
        "open_bar": open_bar[lv], "research_open_bar": research_table["open_bar"][r],
        "close_bar": pd.array(np.where(close_bar[lv] >= 0, close_bar[lv], 0), dtype="Int64"),
        "research_close_bar": pd.array(np.where(research_table["close_bar"][r] >= 0, research_table["close_bar"][r],
                                                0), dtype="Int64"),
        "open_price": live_table["open_price"][lv], "research_open_price": research_table["open_price"][r],
        "close_price": live_table["close_price"][lv], "research_close_price": research_table["close_price"][r],
        "open_shift": out["open_shift"], "close_shift": out["close_shift"],
        "open_slippage": out["open_slippage"], "close_slippage": out["close_slippage"],
        "commission": out["commission"], "swap": out["swap"], "money": out["money"],
        "differences": names_of,
    })
    matched.loc[close_bar[lv] < 0, "close_bar"] = pd.NA
    matched.loc[research_table["close_bar"][r] < 0, "research_close_bar"] = pd.NA
    missed = research.trades.iloc[out["missed"]].copy()
    missed.insert(0, "research_trade", out["missed"])
    missed = missed.reset_index(drop=True)
    extra = frame.iloc[out["extra"]].copy().reset_index(drop=True)
    extra.insert(2, "open_bar", open_bar[out["extra"]])
    equity = pd.DataFrame({"live": out["live_equity"], "research": out["research_equity"]}, index=bars.index)
    equity["drift"] = equity["live"] - equity["research"]
    divergence = None
    if journal is not None:
        divergence = _journal_divergence(where, journal, bars, point, backtest_keywords, research_table)
    beyond = int((out["outside"] != 0).sum())
    ok = bool(out["within"]) and divergence is None

    def largest(values):
        return float(np.max(np.abs(values))) if len(values) else 0.0

    summary = pd.Series({
        "Live Trades": len(frame), "Research Trades": len(research.trades), "Matched": len(matched),
        "Missed": len(missed), "Extra": len(extra), "Matches Beyond Tolerance": beyond,
        "Max. Open Shift [bars]": int(largest(out["open_shift"])),
        "Max. Close Shift [bars]": int(largest(out["close_shift"])),
        "Max. Slippage [points]": max(largest(out["open_slippage"]), largest(out["close_slippage"])),
        "Slippage [points]": float(np.sum(out["open_slippage"]) + np.sum(out["close_slippage"])),
        "Commission Difference [money]": float(np.sum(out["commission"])),
        "Swap Difference [money]": float(np.sum(out["swap"])),
        "Money Difference [money]": float(np.sum(out["money"])),
        "Final Drift [money]": float(equity["drift"].iloc[-1]) if len(equity) else 0.0,
        "Max. Drift [money]": largest(equity["drift"].to_numpy()),
        "First Divergence": "none" if divergence is None else f"bar {divergence['bar']}: {divergence['function']}",
        "Within Tolerance": ok,
    }, dtype=object, name="reconcile")
    tolerance = dict(bars=int(tolerance_bars), points=float(tolerance_points), money=float(tolerance_money))
    return ReconcileResult(matched, missed, extra, summary, equity, divergence, ok, research, tolerance)
