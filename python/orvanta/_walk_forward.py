"""Choosing parameters out of sample: a walk-forward run.

The history is cut into folds, each a training window followed by a test
window. For each fold the grid is swept over the training bars and its best
set by the measure chosen; that set is then backtested afresh over the test
bars alone, which it has never seen. The test windows follow one another,
so their trades and equity, joined end to end, are what the method of
choosing would have earned had it been followed through the history.
"""

import contextlib
import math
import numbers

import numpy as np

from . import _backtest

_KEYWORDS = ("entry", "exit", "calendar", "hours", "point", "max_positions", "sides", "stop_loss", "take_profit",
             "max_hold", "account", "server_time_zone", "trailing_stop", "slippage", "fill")


def folds_of(rows, train, test, anchored=False):
    """The folds' row positions, [(train_start, train_end, test_start,
    test_end)], each end past its window's last row: training windows of
    `train` rows (from row 0 in every fold when anchored), each followed by
    a test window of `test` rows, the test windows following one another
    from row `train` (the last may be shorter)."""
    folds = []
    start = train
    while start < rows:
        end = min(start + test, rows)
        folds.append((0 if anchored else start - train, start, start, end))
        start = end
    return folds


def _check_rows(where, name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 1:
        raise ValueError(f"{where}: {name} must be a whole number of bars of at least 1, not {value!r}")
    return int(value)


class WalkForwardResult:
    """What :func:`walk_forward` found.

    folds: one row per fold: its windows' row positions (train_start,
        train_end, test_start, test_end; each end past the window's last
        row), the chosen set's grid values, its measure in sample (on the
        training bars) and out of sample (its fresh backtest of the test
        bars), and the final equity each gained (in_sample_gain,
        out_of_sample_gain, with the unit).
    trades: the test windows' trades joined, their rows the whole history's,
        with a fold column; a position open at the end of its window is
        valued at the window's last bar (reason "open").
    equity: the test windows' equity joined end to end, each window's
        starting where the one before ended (in money with an account,
        deposit included), on the test bars' index.
    efficiency: the walk-forward efficiency, the final equity earned per bar
        out of sample over the same in sample (the chosen sets' own training
        runs), summed over the folds; NaN when the in-sample gains sum to 0
        or less (a rate of a loss over a loss says nothing).
    results: each fold's out-of-sample BacktestResult.
    """

    def __init__(self, folds, trades, equity, efficiency, results, unit, measure):
        self.folds = folds
        self.trades = trades
        self.equity = equity
        self.efficiency = efficiency
        self.results = results
        self.unit = unit
        self.measure = measure

    @property
    def summary(self):
        import pandas as pd

        start = self.results[0].account.deposit if self.results and self.results[0].account is not None else 0.0
        equity = self.equity.to_numpy()
        peak = np.maximum.accumulate(np.concatenate([[start], equity]))[1:]
        return pd.Series({
            "Folds": len(self.folds),
            "Test Bars": len(equity),
            f"Final Equity [{self.unit}]": float(equity[-1]) if len(equity) else start,
            f"Out-of-Sample Gain [{self.unit}]": (float(self.folds[f"out_of_sample_gain [{self.unit}]"].sum())
                                                  if len(self.folds) else 0.0),
            f"Max. Drawdown [{self.unit}]": float((peak - equity).max()) if len(equity) else 0.0,
            "# Trades": len(self.trades),
            "Open Trades": int((self.trades["reason"].astype(str) == "open").sum()) if len(self.trades) else 0,
            "Folds Positive [%]": (100.0 * float((self.folds[f"out_of_sample_gain [{self.unit}]"] > 0).mean())
                                   if len(self.folds) else math.nan),
            "Walk-Forward Efficiency": self.efficiency,
        }, dtype=object, name="walk_forward")

    def __repr__(self):
        return (f"WalkForwardResult({len(self.folds)} folds, {len(self.trades)} trades out of sample, "
                f"efficiency {self.efficiency:.3g})")

    def report(self, path, title=None):
        """Writes one self-contained HTML page of the run to `path`."""
        from ._report import walk_forward_report

        return walk_forward_report(self, path, title)


def walk_forward(bars, grid, *, train, test, anchored=False, measure=None, ascending=None, client=None,
                 threads=None, max_tries=None, seed=None, constraint=None, **keywords):
    """Walk-forward choice of `grid`'s parameters over `bars`.

    train, test: the windows' lengths in bars; the first test window starts
        at bar `train`, and each next one where the last ended.
    anchored: every training window starts at bar 0 (growing) rather than
        `train` bars before its test window (rolling).
    measure, ascending, client, threads, max_tries, seed, constraint: as
        the sweep of the backtest takes them, for each fold's training
        sweep: its first set (best by the measure's direction, or as
        `ascending` says) is the fold's choice.
    keywords: backtest's arguments (entry, exit, point, account, ...).

    Returns a :class:`WalkForwardResult`.
    """
    import pandas as pd

    where = "walk_forward()"
    unknown = set(keywords) - set(_KEYWORDS)
    if unknown:
        raise TypeError(f"{where}: unknown keyword {', '.join(sorted(unknown))}; it takes backtest's "
                        f"{', '.join(_KEYWORDS)}")
    _backtest._check_bars(where, bars)
    bars = _backtest._with_clock(where, bars, keywords.pop("server_time_zone", None))
    train = _check_rows(where, "train", train)
    test = _check_rows(where, "test", test)
    if not isinstance(anchored, (bool, np.bool_)):
        raise TypeError(f"{where}: anchored must be True or False, not {anchored!r}")
    # The whole history's bars checked at once (their clock's order, the
    # spread, the prices): a bar that cannot be run is said before the first
    # fold runs, not when its own fold comes.
    _backtest._Bars(where, bars)
    rows = len(bars.index)
    folds = folds_of(rows, train, test, anchored)
    if not folds:
        raise ValueError(f"{where}: {rows} bars leave no test window after a training window of {train}")
    account = _backtest._check_account(where, keywords.get("account"))
    unit = "money" if account is not None else "points"
    final = f"Final Equity [{unit}]"
    rows_out, joined_trades, pieces, results = [], [], [], []
    gained_out = gained_in = 0.0
    bars_out = bars_in = 0
    level = account.deposit if account is not None else 0.0
    chosen_measure = None
    for number, (train_start, train_end, test_start, test_end) in enumerate(folds):
        with _named(where):
            table = _backtest.sweep_backtest(bars.iloc[train_start:train_end], grid, measure=measure,
                                             ascending=ascending, client=client, threads=threads,
                                             max_tries=max_tries, seed=seed, constraint=constraint, **keywords)
        if not len(table):
            raise ValueError(f"{where}: the grid (after its constraint) has no set to choose from")
        best = table.iloc[0]
        chosen_measure = "measure" if "measure" in table.columns else (
            measure or ("Final Equity [money]" if account is not None else "Final Equity [points]"))
        values = {key: best[key] for key in grid}
        arguments = _set_arguments(where, keywords, values)
        with _named(where):
            result = _backtest.backtest(bars.iloc[test_start:test_end], **arguments)
        in_sample = best[chosen_measure]
        out_of_sample = (float(measure(result.summary)) if callable(measure) else result.summary[chosen_measure])
        start_value = account.deposit if account is not None else 0.0
        gain_in = float(best[final]) - start_value
        gain_out = float(result.summary[final]) - start_value
        rows_out.append({"fold": number, "train_start": train_start, "train_end": train_end,
                         "test_start": test_start, "test_end": test_end, **values,
                         "in_sample": in_sample, "out_of_sample": out_of_sample,
                         f"in_sample_gain [{unit}]": gain_in, f"out_of_sample_gain [{unit}]": gain_out})
        trades = result.trades.copy()
        for column in ("open_row", "close_row"):
            trades[column] = trades[column] + test_start
        trades.insert(0, "fold", number)
        joined_trades.append(trades)
        equity = result.equity_money if account is not None else result.equity
        start = account.deposit if account is not None else 0.0
        pieces.append(equity - start + level)
        level = float(pieces[-1].iloc[-1])
        results.append(result)
        gained_out += gain_out
        gained_in += gain_in
        bars_out += test_end - test_start
        bars_in += train_end - train_start
    # Only a gain in sample has a rate to compare with: over a loss, the
    # ratio of two losses would read as a success.
    efficiency = (gained_out / bars_out) / (gained_in / bars_in) if gained_in > 0 else math.nan
    folds_frame = pd.DataFrame(rows_out)
    trades = pd.concat(joined_trades, ignore_index=True)
    # The labels again from the whole history's index and rows: each fold's
    # close_index holds <NA> for its open trades, which makes a float of an
    # integer label, and a label above 2^53 another number.
    trades["close_index"] = _labels(bars.index, trades["close_row"])
    return WalkForwardResult(folds_frame, trades, pd.concat(pieces).rename("equity"), efficiency, results, unit,
                             chosen_measure)


@contextlib.contextmanager
def _named(where):
    """The errors of a fold's sweep and backtest, which come from
    walk_forward's own arguments, said as walk_forward's."""
    try:
        yield
    except (TypeError, ValueError, RuntimeError) as error:
        text = str(error)
        if type(error) in (TypeError, ValueError, RuntimeError):
            for inner in ("sweep('backtest'): ", "backtest(): "):
                if text.startswith(inner):
                    raise type(error)(f"{where}: {text[len(inner):]}") from None
        raise


def _labels(index, rows):
    """The index's labels at `rows` (nullable: <NA> for none), exactly: an
    integer index's as nullable integers, others as backtest gives them."""
    import pandas as pd

    rows = pd.array(rows, dtype="Int64")
    missing = np.asarray(rows.isna())
    taken = index[rows.to_numpy(dtype=np.int64, na_value=0)]
    if taken.dtype.kind in "iu":
        labels = pd.array(taken.to_numpy(), dtype="Int64" if taken.dtype.kind == "i" else "UInt64")
        labels[missing] = pd.NA
        return labels
    return pd.Series(taken, copy=False).where(~missing).to_numpy()


def _set_arguments(where, keywords, values):
    """backtest's arguments with a set's grid values put in."""
    import pandas as pd

    arguments = {key: (dict(value) if isinstance(value, dict) else value) for key, value in keywords.items()}
    for key, value in values.items():
        if isinstance(value, (np.integer, np.floating)):
            value = value.item()
        if key in ("stop_loss", "take_profit", "max_hold", "trailing_stop") and (value is pd.NaT or (
                isinstance(value, float) and math.isnan(value))):
            value = None  # the grid's None, which the table holds as NaN (NaT among durations)
        if key in _backtest._KEYWORD_KEYS:
            if key == "max_positions":
                value = int(value)
            elif key == "max_hold" and value is not None:
                value = _backtest._check_hold(where, value)  # seconds, also of a duration
            arguments[key] = value
        else:
            group, _, name = key.partition(".")
            if isinstance(value, float) and value.is_integer() and _kind(group, name) == "int32":
                value = int(value)
            arguments[group] = {**arguments.get(group, {}), name: value}
    return arguments


def _kind(group, name):
    from ._arguments import _describe

    return dict(_describe(_backtest.GROUPS[group])[0]).get(name)
