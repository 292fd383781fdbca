"""orvanta.walk_forward, and the sweep's random subset and constraint: each
fold's choice is the best of a sweep over its training bars alone, its
result a fresh backtest of its test bars alone, the pieces joined end to end."""

import numpy as np
import pandas as pd
import pytest

import orvanta
from orvanta._walk_forward import folds_of
from reference_loop import ENTRY, EXIT, synthetic_bars

POINT = 0.0001
GRID = {"entry.distance_points": [0, 3], "stop_loss": [6.0, None], "max_hold": [1800, 7200]}
FIXED = dict(entry={k: v for k, v in ENTRY.items() if k != "distance_points"}, exit=EXIT, point=POINT,
             max_positions=2)
ACCOUNT = dict(point_value=10.0, lot=0.1, commission=2.0, swap_buy=-0.4, swap_sell=0.1, deposit=5000.0)


@pytest.fixture(scope="module")
def bars():
    frame = synthetic_bars(24_000, seed=21, ranged=True)
    return frame.set_axis(pd.to_datetime(frame["server_time"], unit="s"))


@pytest.mark.parametrize("rows, train, test, anchored, expected", [
    (10, 4, 3, False, [(0, 4, 4, 7), (3, 7, 7, 10)]),
    (10, 4, 4, False, [(0, 4, 4, 8), (4, 8, 8, 10)]),
    (10, 4, 3, True, [(0, 4, 4, 7), (0, 7, 7, 10)]),
    (4, 4, 3, False, []),
])
def test_the_folds_windows(rows, train, test, anchored, expected):
    assert folds_of(rows, train, test, anchored) == expected


@pytest.mark.parametrize("anchored", [False, True], ids=["rolling", "anchored"])
def test_each_fold_chooses_on_its_training_bars_and_is_judged_on_its_test_bars(bars, anchored):
    run = orvanta.walk_forward(bars, GRID, train=8000, test=5000, anchored=anchored, account=ACCOUNT, **FIXED)
    assert list(run.folds["test_start"]) == [8000, 13000, 18000, 23000]
    assert list(run.folds["train_start"]) == ([0] * 4 if anchored else [0, 5000, 10000, 15000])
    level = ACCOUNT["deposit"]
    gains_in, gains_out = [], []
    for fold, result in zip(run.folds.itertuples(), run.results):
        training = bars.iloc[fold.train_start:fold.train_end]
        table = orvanta.sweep(training, "backtest", GRID, account=ACCOUNT, **FIXED)
        best = table.iloc[0]
        assert best["entry.distance_points"] == getattr(fold, "_6")
        assert fold.in_sample == best["Final Equity [money]"]
        # The chosen set, afresh on the test bars alone.
        chosen = {key: (None if pd.isna(best[key]) else best[key].item()) for key in GRID}
        fresh = orvanta.backtest(bars.iloc[fold.test_start:fold.test_end], account=ACCOUNT,
                                 **{**FIXED, "entry": {**FIXED["entry"], "distance_points": chosen.pop(
                                     "entry.distance_points")}}, **chosen)
        pd.testing.assert_frame_equal(fresh.trades, result.trades)
        assert fold.out_of_sample == fresh.summary["Final Equity [money]"]
        # Joined end to end: this window starts where the one before ended.
        piece = run.equity.iloc[fold.test_start - 8000:fold.test_end - 8000]
        np.testing.assert_allclose(piece.to_numpy(), fresh.equity_money.to_numpy() - ACCOUNT["deposit"] + level,
                                   rtol=1e-12)
        level = piece.iloc[-1]
        gains_in.append(best["Final Equity [money]"] - ACCOUNT["deposit"])
        gains_out.append(fresh.summary["Final Equity [money]"] - ACCOUNT["deposit"])
    assert run.equity.index.equals(bars.index[8000:])
    # These sets lose in sample: no efficiency (see below).
    assert sum(gains_in) < 0 and np.isnan(run.efficiency)
    assert run.summary["Out-of-Sample Gain [money]"] == pytest.approx(sum(gains_out), rel=1e-12)
    # The trades' rows are the whole history's.
    assert run.trades["open_row"].min() >= 8000 and len(run.trades) == sum(len(r.trades) for r in run.results)
    assert run.summary["Folds"] == 4 and np.isnan(run.summary["Walk-Forward Efficiency"])


@pytest.mark.parametrize("drift", [0.0, 2e-5], ids=["losing", "rising"])
def test_the_efficiency_is_of_a_gain_in_sample_alone(bars, drift):
    """(out-of-sample gain per test bar) / (in-sample gain per training bar),
    each summed over the folds; NaN when the chosen sets lost in sample, where
    the ratio of two losses would read as a success."""
    rising = bars.copy()
    for column in ("price", "high", "low", "mean", "change_end", "change_start"):
        rising[column] = rising[column] + drift * np.arange(len(bars))
    run = orvanta.walk_forward(rising, GRID, train=8000, test=5000, sides=("buy",), **FIXED)
    gains_in, gains_out = run.folds["in_sample_gain [points]"], run.folds["out_of_sample_gain [points]"]
    assert (gains_in < 0).all() == (drift == 0) and (gains_in > 0).all() == (drift > 0)
    lengths_in = (run.folds["train_end"] - run.folds["train_start"]).sum()
    if drift:
        assert run.efficiency == pytest.approx((gains_out.sum() / 16000) / (gains_in.sum() / lengths_in), rel=1e-12)
    else:
        assert np.isnan(run.efficiency) and gains_out.sum() < 0  # a loss over a loss: no efficiency
    summary = run.summary
    assert summary["Out-of-Sample Gain [points]"] == pytest.approx(gains_out.sum(), rel=1e-12)
    assert summary["Folds Positive [%]"] == 100 * (gains_out > 0).mean()
    assert summary["Walk-Forward Efficiency"] is run.efficiency or np.isnan(run.efficiency)


def test_a_random_subset_and_a_constraint(bars):
    grid = {"entry.distance_points": list(range(8)), "max_positions": [1, 2, 3]}
    short = bars.iloc[:3000]
    whole = orvanta.sweep(short, "backtest", grid, **{k: v for k, v in FIXED.items() if k != "max_positions"})
    drawn = orvanta.sweep(short, "backtest", grid, max_tries=5, seed=3,
                          **{k: v for k, v in FIXED.items() if k != "max_positions"})
    again = orvanta.sweep(short, "backtest", grid, max_tries=5, seed=3,
                          **{k: v for k, v in FIXED.items() if k != "max_positions"})
    assert len(drawn) == 5
    pd.testing.assert_frame_equal(drawn, again)
    # Each drawn set is the whole grid's at its place.
    pd.testing.assert_frame_equal(drawn, whole.loc[drawn.index])
    kept = orvanta.sweep(short, "backtest", grid, constraint=lambda s: s["max_positions"] <= s["entry.distance_points"],
                         **{k: v for k, v in FIXED.items() if k != "max_positions"})
    assert (kept["max_positions"] <= kept["entry.distance_points"]).all() and len(kept) == 3 * 8 - 6
    pd.testing.assert_frame_equal(kept, whole.loc[kept.index])
    with pytest.raises(ValueError, match="max_tries must be a whole number of at least 1"):
        orvanta.sweep(short, "backtest", grid, max_tries=0, **{k: v for k, v in FIXED.items() if k != "max_positions"})


def test_on_a_cluster_as_on_local_threads(bars):
    distributed = pytest.importorskip("distributed")
    short = bars.iloc[:9000]
    local = orvanta.walk_forward(short, GRID, train=4000, test=2500, **FIXED)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, worker_dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        remote = orvanta.walk_forward(short, GRID, train=4000, test=2500, client=client, **FIXED)
    pd.testing.assert_frame_equal(remote.folds, local.folds)
    pd.testing.assert_series_equal(remote.equity, local.equity)
    np.testing.assert_equal(remote.efficiency, local.efficiency)


def test_a_constraints_draw_asks_only_as_many_sets_as_it_needs():
    """max_tries sets drawn out of a grid of 10^9 that no one could walk:
    the constraint is asked about each drawn set once, in all about as
    many times as it takes to keep max_tries (half the sets pass)."""
    short = synthetic_bars(300, seed=22)
    sizes = (1000, 1000, 1000)
    grid = {"entry.distance_points": list(range(sizes[0])), "exit.distance_points": list(range(sizes[1])),
            "max_hold": list(range(60, 60 * (sizes[2] + 1), 60))}
    fixed = dict(entry={k: v for k, v in ENTRY.items() if k != "distance_points"},
                 exit={k: v for k, v in EXIT.items() if k != "distance_points"}, point=POINT)

    def drawn(seed):
        asked = []

        def constraint(s):
            asked.append((s["entry.distance_points"], s["exit.distance_points"], s["max_hold"]))
            return s["entry.distance_points"] % 2 == 0

        table = orvanta.sweep(short, "backtest", grid, max_tries=1000, seed=seed, constraint=constraint, **fixed)
        return table, asked

    table, asked = drawn(5)
    assert len(table) == 1000 and (table["entry.distance_points"] % 2 == 0).all()
    assert len(asked) < 4000 and len(set(asked)) == len(asked)
    # The index is each set's place in the whole grid.
    places = np.unravel_index(table.index.to_numpy(), sizes)
    assert (table["entry.distance_points"].to_numpy() == places[0]).all()
    assert (table["exit.distance_points"].to_numpy() == places[1]).all()
    assert (table["max_hold"].to_numpy() == (places[2] + 1) * 60).all()
    again, asked_again = drawn(5)
    pd.testing.assert_frame_equal(again, table)
    assert asked_again == asked
    assert set(drawn(6)[0].index) != set(table.index)


def test_a_constraints_draw_of_more_than_it_keeps_asks_each_set_once(bars):
    grid = {"entry.distance_points": list(range(8)), "max_positions": [1, 2, 3]}
    fixed = {k: v for k, v in FIXED.items() if k != "max_positions"}
    asked = []

    def constraint(s):
        asked.append((s["entry.distance_points"], s["max_positions"]))
        return s["entry.distance_points"] < 2

    table = orvanta.sweep(bars.iloc[:3000], "backtest", grid, max_tries=10, seed=1, constraint=constraint, **fixed)
    assert sorted(table.index) == [0, 1, 2, 3, 4, 5]
    assert sorted(asked) == [(d, m) for d in range(8) for m in (1, 2, 3)]


WF_BARS = synthetic_bars(3000, seed=23)
WF_FIXED = {**FIXED, "entry": {**FIXED["entry"], "distance_points": 0}}
# (walk_forward's arguments changed, the error's type, its message after
# "walk_forward(): "): each from a fold's sweep or backtest, or from the
# bars, said as walk_forward's, before any fold runs.
WF_BAD = [
    ("a grid value", dict(grid={"stop_loss": [5.0, -1]}), ValueError,
     r"the grid's stop_loss must be a positive finite number of points .*; at position 1"),
    ("a grid key", dict(grid={"distance_points": [1]}), TypeError, "grid key 'distance_points' must be one of"),
    ("an empty grid list", dict(grid={"stop_loss": []}), ValueError, "the grid's stop_loss is empty"),
    ("the point", dict(point=0.0), ValueError, "point must be a positive finite number"),
    ("a holding time", dict(max_hold=pd.NaT), ValueError, "max_hold must be a whole number of seconds"),
    ("a measure", dict(measure="sharpe"), ValueError, "measure must be a name of the summary or a callable"),
    ("a seed", dict(seed=-1), ValueError, r"seed must be a whole number of 0 or more \(or None\), not -1"),
    ("max_tries", dict(max_tries=0), ValueError, "max_tries must be a whole number of at least 1"),
    ("an entry argument", dict(entry={**WF_FIXED["entry"], "colour": 1}), TypeError,
     "entry binds 'colour', which open_buy does not take"),
    ("anchored", dict(anchored="yes"), TypeError, "anchored must be True or False, not 'yes'"),
    ("an infinite price in the last fold's bars", dict(bars=WF_BARS.assign(price=np.where(
        np.arange(3000) == 2990, np.inf, WF_BARS["price"]))), ValueError,
     r"price must be finite, or NaN for none; at row 2990 it is inf"),
    ("the clock going back in the last fold's bars", dict(bars=WF_BARS.assign(server_time=np.where(
        np.arange(3000) == 2990, 0, WF_BARS["server_time"]))), ValueError,
     r"server_time must not decrease .* row 2990 \(0\) is before row 2989"),
]


@pytest.mark.parametrize("what, changes, error, message", WF_BAD, ids=[case[0] for case in WF_BAD])
def test_walk_forwards_errors_name_it(what, changes, error, message, monkeypatch):
    runs = []
    run = orvanta._backtest._run_setups
    monkeypatch.setattr(orvanta._backtest, "_run_setups", lambda *a, **k: runs.append(1) or run(*a, **k))
    arguments = dict(bars=WF_BARS, grid={"stop_loss": [5.0, None]}, train=1000, test=1000, **WF_FIXED)
    arguments.update(changes)
    with pytest.raises(error, match=r"^walk_forward\(\): " + message):
        orvanta.walk_forward(**arguments)
    assert not runs, "bars ran before the error"


def test_the_joined_trades_keep_the_bars_labels_exactly(bars):
    """Integer labels above 2^53, which a float cannot hold, in the trades
    of every fold: open and closed, and each fold's trades still open at its
    window's end."""
    short = bars.iloc[:9000]
    for index in (pd.Index(2**60 + 7 * np.arange(len(short)), dtype="int64"), short.index):
        run = orvanta.walk_forward(short.set_axis(index), GRID, train=4000, test=2500, **FIXED)
        trades = run.trades
        closed = trades["close_row"].notna().to_numpy()
        assert closed.any() and not closed.all()
        assert list(trades["open_index"]) == list(index[trades["open_row"].to_numpy()])
        assert list(trades["close_index"][closed]) == list(index[trades["close_row"][closed].astype(int).to_numpy()])
        assert trades["close_index"][~closed].isna().all()


def test_durations_in_the_grid_are_their_seconds(bars):
    short = bars.iloc[:9000]
    seconds = orvanta.walk_forward(short, GRID, train=4000, test=2500, **FIXED)
    durations = orvanta.walk_forward(short, {**GRID, "max_hold": [pd.Timedelta(minutes=30), np.timedelta64(2, "h")]},
                                     train=4000, test=2500, **FIXED)
    assert (seconds.trades["reason"].astype(str) == "max_hold").any()
    pd.testing.assert_frame_equal(durations.trades, seconds.trades)
    assert durations.folds["out_of_sample"].tolist() == seconds.folds["out_of_sample"].tolist()
