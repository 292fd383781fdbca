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
