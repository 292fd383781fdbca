"""orvanta.reconcile: a backtest's own trades written out as a live
account's history reconcile with no difference; each kind of divergence
injected into a copy is found and named, in the result and on its page;
and a journal of the research's own calls (the reference loop's, over the
native library) agrees until one answer or argument is changed, which is
then the first divergence."""

import numpy as np
import pandas as pd
import pytest

import orvanta
from reference_loop import ENTRY, EXIT, HOURS, reference_backtest, synthetic_bars

POINT = 0.0001
ACCOUNT = orvanta.Account(point_value=10.0, lot=0.2, commission=3.5, swap_buy=-0.7, swap_sell=0.3,
                          swap_days=range(7))
KEYWORDS = dict(entry=ENTRY, exit=EXIT, hours=HOURS, point=POINT, max_positions=2, account=ACCOUNT)


def live_history(result):
    """The backtest's trades as an account statement lists them: commission
    charged at each side, swap in money, profit before both."""
    t = result.trades
    closed = t["close_row"].notna()
    value = ACCOUNT.point_value * t["lots"]
    def stamp(seconds):
        return pd.Series(pd.to_datetime(np.asarray(seconds, np.int64), unit="s")).dt.strftime("%Y-%m-%d %H:%M:%S")

    return pd.DataFrame({
        "ticket": np.arange(1, len(t) + 1),
        "side": t["side"].astype(str),
        "lots": t["lots"],
        "open_time": stamp(t["open_time"]),
        "close_time": stamp(t["close_time"].fillna(0)).where(closed.to_numpy(), ""),
        "open_price": t["open_price"],
        "close_price": t["close_price"],
        "commission": -ACCOUNT.commission * t["lots"] * np.where(closed, 2.0, 1.0),
        "swap": t["swap_points"] * value,
        "profit": t["points"] * value,
    })


@pytest.fixture(scope="module")
def bars():
    return synthetic_bars(4000, seed=13)


@pytest.fixture(scope="module")
def research(bars):
    return orvanta.backtest(bars, **KEYWORDS)


def _closed_of(research, side):
    t = research.trades
    return int(t.index[(t["side"] == side) & t["close_row"].notna() & (t["swap_points"] == 0)][3])


def test_an_unchanged_history_reconciles_with_no_difference(bars, research, tmp_path):
    path = tmp_path / "live.csv"
    live_history(research).to_csv(path, index=False)
    result = orvanta.reconcile(path, bars, research=research)
    assert result.ok and result.first_divergence is None
    assert len(result.matched) == len(research.trades) > 50
    assert result.missed.empty and result.extra.empty
    assert (result.matched["differences"] == "").all()
    numbers = ["open_shift", "close_shift", "open_slippage", "close_slippage", "commission", "swap"]
    assert (result.matched[numbers].abs().to_numpy() < 1e-6).all()
    assert result.equity["drift"].abs().max() < 1e-6
    assert result.summary["Matched"] == len(research.trades) and result.summary["Within Tolerance"]
    # Run from the keywords, the same.
    again = orvanta.reconcile(live_history(research), bars, **KEYWORDS)
    assert again.ok and len(again.matched) == len(research.trades)


def _worse_buy_open(live, row):
    live.loc[row, "open_price"] += 3 * POINT
    live.loc[row, "profit"] -= 3 * ACCOUNT.point_value * live.loc[row, "lots"]


def _extra(live, row):
    late = live.iloc[[row]].copy()
    late["ticket"] = 9999
    late["side"] = "sell" if late["side"].iloc[0] == "buy" else "buy"
    return pd.concat([live, late], ignore_index=True)


def _late_close(live, row):
    close = pd.Timestamp(live.loc[row, "close_time"])
    live.loc[row, "close_time"] = (close + pd.Timedelta(minutes=1)).strftime("%Y-%m-%d %H:%M:%S")


# (name, the side of the trade changed, what is done to it, tolerance_bars,
# what the result says: a count of missed/extra, or the words on the match)
CASES = [
    ("a trade missed", "buy", lambda live, row: live.drop(index=row).reset_index(drop=True), 1, "missed"),
    ("one extra", "buy", _extra, 1, "extra"),
    ("a fill 3 points worse", "buy", _worse_buy_open, 1, "open slipped"),
    ("a swap charged differently", "sell", lambda live, row: live.__setitem__(
        "swap", live["swap"].where(live.index != row, -1.4)), 1, "swap differs"),
    ("a close a bar late", "sell", _late_close, 0, "close shifted"),
    ("a commission different", "buy", lambda live, row: live.__setitem__(
        "commission", live["commission"].where(live.index != row, -2.0)), 1, "commission differs"),
]


@pytest.mark.parametrize("name, side, inject, tolerance_bars, named", CASES, ids=[c[0] for c in CASES])
def test_each_divergence_is_found_and_named(bars, research, name, side, inject, tolerance_bars, named, tmp_path):
    live = live_history(research)
    row = _closed_of(research, side)
    changed = inject(live, row)
    live = changed if changed is not None else live
    result = orvanta.reconcile(live, bars, research=research, tolerance_bars=tolerance_bars)
    assert not result.ok
    if named == "missed":
        assert result.missed["research_trade"].tolist() == [row] and result.extra.empty
    elif named == "extra":
        assert result.extra["ticket"].tolist() == [9999] and result.missed.empty
    else:
        flagged = result.matched[result.matched["differences"] != ""]
        assert flagged["research_trade"].tolist() == [row], name
        assert flagged["differences"].iloc[0] == named
        assert result.missed.empty and result.extra.empty
    if name == "a fill 3 points worse":
        assert flagged["open_slippage"].iloc[0] == pytest.approx(3.0)
        assert flagged["money"].iloc[0] == pytest.approx(-3 * 10.0 * 0.2)
        assert result.equity["drift"].iloc[-1] == pytest.approx(-6.0)
    if name == "a close a bar late":
        assert flagged["close_shift"].iloc[0] == 1
        # Within a bar's tolerance it is shown, not counted.
        assert orvanta.reconcile(live, bars, research=research, tolerance_bars=1).ok
    page = result.report(tmp_path / "reconcile.html").read_text()
    assert "beyond the tolerances" in page
    if named in ("missed", "extra"):
        assert f"<h2>{named.capitalize()}" in page and 'id="matched"' in page
    else:
        assert f"<td>{named}</td>" in page


def _journal(bars, library, at_bars):
    """The research's own calls at some bars as the live loop's journal
    logs them: the reference loop over the native library, its calls
    recorded bar by bar."""
    rows = []
    for bar in at_bars:
        record = []
        reference_backtest(library, bars.iloc[:bar + 1], entry=ENTRY, exit=EXIT, hours=HOURS, point=POINT,
                           max_positions=2, record=record, rows={bar})
        for rule, args, answer in record:
            row = dict(kind="call", bar=bar, server_time=int(bars["server_time"].iloc[bar]), function=rule,
                       answer=int(answer))
            row.update(zip(orvanta.arguments(rule), (float(a) for a in args)))
            rows.append(row)
    return pd.DataFrame(rows)


def test_the_journals_first_changed_call_is_the_first_divergence(bars, research, library, tmp_path):
    t = research.trades
    at = sorted({int(t["open_row"].iloc[k]) for k in (2, 3, 4)} | {int(t["close_row"].iloc[2])})
    journal = _journal(bars, library, at)
    assert set(journal["function"]) >= {"can_open", "open_buy", "open_sell", "close_buy"} or \
        set(journal["function"]) >= {"can_open", "open_buy", "open_sell", "close_sell"}
    live = live_history(research)
    path = tmp_path / "journal.csv"
    journal.to_csv(path, index=False, float_format="%.17g")
    assert orvanta.reconcile(live, bars, journal=path, research=research, **KEYWORDS).first_divergence is None
    # One answer changed: an entry that opened, logged as refused.
    changed = journal.copy()
    k = int(changed.index[changed["function"].str.startswith("open") & (changed["answer"] == 1)][1])
    changed.loc[k, "answer"] = 0
    found = orvanta.reconcile(live, bars, journal=changed, research=research, **KEYWORDS)
    d = found.first_divergence
    assert not found.ok and d["journal_line"] == k + 2 and d["argument"] is None
    assert (d["live_answer"], d["research_answer"], d["research_test"]) == (0, 1, "every_test_held")
    assert d["function"] in d["cause"] and found.summary["First Divergence"] == f"bar {d['bar']}: {d['function']}"
    # An argument changed at an earlier call: that one is first.
    changed.loc[0, "price"] = changed.loc[0, "price"] + POINT
    d = orvanta.reconcile(live, bars, journal=changed, research=research, **KEYWORDS).first_divergence
    assert d["journal_line"] == 2 and d["argument"] == "price"
    assert d["research"] == bars["price"].iloc[int(changed.loc[0, "bar"])]
    page = found.report(tmp_path / "divergence.html").read_text()
    assert "every_test_held" in page and 'id="divergence-table"' in page


@pytest.mark.parametrize("change, message", [
    (lambda live: live.assign(side=live["side"].where(live.index != 2, "long")),
     r"reconcile\(\): live history row 2: side 'long' is not buy or sell"),
    (lambda live: live.assign(open_time=live["open_time"].where(live.index != 1, "yesterday")),
     r"reconcile\(\): live history row 1: open_time 'yesterday' is neither seconds nor YYYY-MM-DD HH:MM:SS"),
    (lambda live: live.drop(columns=["swap", "profit"]), r"reconcile\(\): the live history lacks swap, profit"),
])
def test_bad_live_histories_name_their_row_or_line(bars, research, change, message, tmp_path):
    with pytest.raises(ValueError, match=message):
        orvanta.reconcile(change(live_history(research)), bars, research=research)
    path = tmp_path / "live.csv"
    change(live_history(research)).to_csv(path, index=False)
    lined = message.replace("live history row 2", f"{path}:4").replace("live history row 1", f"{path}:3")
    with pytest.raises(ValueError, match=lined):
        orvanta.reconcile(path, bars, research=research)


def test_a_research_without_an_account_is_refused(bars):
    points = orvanta.backtest(bars, **{**KEYWORDS, "account": None})
    with pytest.raises(ValueError, match=r"reconcile\(\): the research needs an account"):
        orvanta.reconcile(pd.DataFrame(columns=list(orvanta._reconcile.LIVE_COLUMNS)), bars, research=points)
