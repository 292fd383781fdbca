"""The live loop's template (examples/live/live_loop.c), a host of the library
that asks each rule one call at a time, against orvanta.backtest on the same
bars: trade for trade (side, rows, prices, reason, levels and lots exactly,
money to 1e-9) and the summary's figures that follow from the trades;
natively with liborvanta.so, and under Wine with build/win32's Orvanta.dll.
Its journal holds every order that made the trades, and `orvanta replay
--journal` finds every logged answer again, and the one answer changed."""

import os
import re
import pathlib
import shutil
import subprocess
import tempfile

import numpy as np
import pandas as pd
import pytest

import orvanta
from reference_loop import CALENDAR, ENTRY, EXIT, HOURS, synthetic_bars
from test_broker_account import DAYS_BARS, GRID_BARS

POINT = 0.0001

# A few histories that bind every part of the loop between them.
CASES = [
    ("levels on the grid and gaps, both filters, the anchor and a column's distance, points alone",
     dict(GRID_BARS, seed=1),
     dict(entry={**ENTRY, "distance_points": "distance_column"}, exit={**EXIT, "distance_points": 12},
          calendar=CALENDAR, hours=HOURS, max_positions=3, stop_loss=9.0, take_profit=14.0)),
    ("trailing stops beside a fixed one inside the bars, slippage, the holding time, sells alone",
     dict(GRID_BARS, seed=2),
     dict(exit={**EXIT, "distance_points": 30}, max_positions=3, sides=("sell",), stop_loss=4.0, trailing_stop=8.0,
          take_profit=25.0, slippage=0.5, max_hold=40 * 60,
          account=dict(point_value=10.0, lot=0.3, commission=3.5, swap_buy=-0.7, swap_sell=0.2))),
    ("margin per lot: refusals and stop-outs, lots sized by risk", dict(GRID_BARS, seed=3),
     dict(exit={**EXIT, "distance_points": 12}, max_positions=3, stop_loss=30.0, take_profit=30.0,
          account=dict(point_value=10.0, commission=2.0, swap_buy=-0.7, swap_sell=0.3, deposit=2500.0, margin=1000.0,
                       risk=0.095, stop_out=92.0))),
    ("margin by leverage, swap every night and three times on Wednesdays", dict(DAYS_BARS, seed=9),
     dict(exit={**EXIT, "distance_points": 40}, max_positions=2, stop_loss=40.0, take_profit=20.0,
          account=dict(point_value=10.0, lot=0.45, commission=2.0, deposit=3000.0, leverage=100.0,
                       contract_size=100_000.0, stop_out=97.0, swap_buy=-0.7, swap_sell=0.3, triple_day=3,
                       swap_days=range(7)))),
    ("fills at the next open, everything at once: filters, swap days and the triple day, margin, risk",
     dict(DAYS_BARS, seed=1),
     dict(exit={**EXIT, "distance_points": 20}, calendar=CALENDAR, hours=HOURS, max_positions=3, stop_loss=25.0,
          trailing_stop=30.0, take_profit=45.0, max_hold=86_400, fill="next_open", slippage=0.3,
          account=dict(point_value=10.0, commission=3.5, swap_buy=-0.7, swap_sell=0.3, deposit=3000.0, margin=4000.0,
                       stop_out=90.0, margin_call=150.0, risk=0.02, lot_step=0.1, min_lot=0.1, max_lot=2.0))),
]
EXACT = ["side", "open_row", "open_time", "open_price", "close_row", "close_time", "close_price", "points",
         "swap_points", "reason", "stop_price", "take_price"]
SOURCE = pathlib.Path(__file__).resolve().parents[2]


def _text(value):
    if isinstance(value, str):
        return value
    if value is None:
        return "none"
    if isinstance(value, range):
        return "".join(str(day) for day in value)
    return repr(value)


def _options(keywords):
    """The backtest's keywords as the live loop's options (orvanta backtest's)."""
    line = ["--point", repr(POINT)]
    for group in ("entry", "exit", "calendar", "hours"):
        if group in keywords:
            line += [f"--{group}", ",".join(f"{k}={_text(v)}" for k, v in keywords[group].items())]
    for name in ("max_positions", "stop_loss", "take_profit", "trailing_stop", "slippage", "max_hold", "fill"):
        if name in keywords:
            line += [f"--{name}", _text(keywords[name])]
    if "sides" in keywords:
        line += ["--sides", ",".join(keywords["sides"])]
    if "account" in keywords:
        line += ["--account", ",".join(f"{k}={_text(v)}" for k, v in keywords["account"].items())]
    return line


def _write_feed(bars, path):
    """The bars as a CSV file, every double written to read back the same."""
    columns = list(bars.columns)
    values = [bars[c].tolist() for c in columns]
    with open(path, "w") as feed:
        feed.write(",".join(columns) + "\n")
        for row in zip(*values):
            feed.write(",".join("" if isinstance(v, float) and v != v else repr(v) for v in row) + "\n")


def _read_trades(text):
    import io
    return pd.read_csv(io.StringIO(text), float_precision="round_trip", keep_default_na=False,
                       na_values={"close_row": [""], "close_time": [""], "close_price": [""], "stop_price": [""],
                                  "take_price": [""]})


@pytest.fixture(scope="module", params=CASES, ids=[c[0] for c in CASES])
def case(request):
    what, shape, keywords = request.param
    keywords = dict(entry=ENTRY, **keywords) if "entry" not in keywords else keywords
    bars = synthetic_bars(**shape)
    return bars, keywords, orvanta.backtest(bars, point=POINT, **keywords)


def _compare(trades, keywords, result):
    expected = result.trades
    assert len(trades) == len(expected) and len(trades) > 20
    for column in EXACT:
        got, want = trades[column], expected[column]
        if column in ("close_row", "close_time"):
            got, want = got.fillna(-1).astype(np.int64), want.astype("Int64").fillna(-1).astype(np.int64)
        got, want = got.to_numpy(), want.to_numpy()
        if want.dtype.kind in "fiu":
            np.testing.assert_array_equal(got.astype(np.float64), want.astype(np.float64), err_msg=column)
        else:
            assert (got.astype(str) == want.astype(str)).all(), column
    summary = result.summary
    closed = trades["reason"] != "open"
    assert len(trades) == summary["# Trades"] and (~closed).sum() == summary["Open Trades"]
    assert trades["points"].sum() == pytest.approx(summary["Profit [points]"], rel=1e-12, abs=1e-9)
    if "account" not in keywords:
        assert (trades["points"] > 0).sum() == summary["Wins"]
        return
    np.testing.assert_array_equal(trades["lots"].to_numpy(), expected["lots"].to_numpy())
    np.testing.assert_allclose(trades["money"].to_numpy(), expected["money"].to_numpy(), rtol=1e-9, atol=1e-9)
    assert trades["money"].sum() == pytest.approx(summary["Profit [money]"], rel=1e-9, abs=1e-7)
    assert (trades["money"] > 0).sum() == summary["Wins"] and (trades["money"] < 0).sum() == summary["Losses"]
    money = trades["money"].to_numpy()
    assert money.max() == pytest.approx(summary["Best Trade [money]"], rel=1e-9)


def _check_journal(journal, trades):
    """The journal's order rows make the trades: each ticket's open and close
    at its fill, its lots and its levels."""
    orders = journal[journal["kind"] == "order"]
    opens = orders[orders["event"] == "open"].set_index("ticket")
    closes = orders[orders["event"] == "close"].set_index("ticket")
    assert list(opens.index) == list(range(1, len(trades) + 1))
    np.testing.assert_array_equal(opens["fill_price"].to_numpy(), trades["open_price"].to_numpy())
    np.testing.assert_array_equal(opens["bar"].to_numpy(), trades["open_row"].to_numpy())
    np.testing.assert_array_equal(opens["stop_price"].to_numpy(), trades["stop_price"].to_numpy())
    closed = trades[trades["reason"] != "open"]
    assert sorted(closes.index) == [t + 1 for t in closed.index]
    mine = closes.loc[closed.index + 1]
    np.testing.assert_array_equal(mine["fill_price"].to_numpy(), closed["close_price"].to_numpy())
    assert (mine["reason"].to_numpy() == closed["reason"].to_numpy()).all()
    if "lots" in trades:
        np.testing.assert_array_equal(opens["lots"].to_numpy(), trades["lots"].to_numpy())
    calls = journal[journal["kind"] == "call"]
    assert set(calls["answer"].astype(int)) <= {0, 1} and len(calls) > len(trades)


def _native_loop():
    return pathlib.Path(os.environ["ORVANTA_CLI"]).parent / "orvanta_live_loop"


def test_native_live_loop_equals_the_backtest(case, tmp_path, cli):
    bars, keywords, result = case
    _write_feed(bars, tmp_path / "bars.csv")
    run = subprocess.run([_native_loop(), tmp_path / "bars.csv", *_options(keywords), "--journal",
                          tmp_path / "journal.csv", "--library", os.environ["ORVANTA_LIBRARY"]],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    trades = _read_trades(run.stdout)
    _compare(trades, keywords, result)
    journal = pd.read_csv(tmp_path / "journal.csv", float_precision="round_trip")
    _check_journal(journal, trades)
    # Every logged answer is found again; then one answer changed is found.
    replay_ok = subprocess.run([cli, "replay", "--journal", tmp_path / "journal.csv"], capture_output=True, text=True)
    assert replay_ok.returncode == 0, replay_ok.stderr
    assert replay_ok.stdout == f"{tmp_path / 'journal.csv'}: {(journal['kind'] == 'call').sum()} calls, every answer " \
                               "as the journal says\n"
    lines = (tmp_path / "journal.csv").read_text().splitlines(keepends=True)
    call = next(k for k, line in enumerate(lines) if re.match(r"call,\d+,\d+,\w+,1,", line))
    function = lines[call].split(",")[3]
    lines[call] = lines[call].replace(f",{function},1,", f",{function},0,", 1)
    (tmp_path / "changed.csv").write_text("".join(lines))
    replay = subprocess.run([cli, "replay", "--journal", tmp_path / "changed.csv"], capture_output=True, text=True)
    assert replay.returncode == 1
    first, *others = replay.stderr.splitlines()
    assert first.startswith(f"{tmp_path / 'changed.csv'}:{call + 1}: {function} answers 1, the journal says 0")
    assert others == [f"{tmp_path / 'changed.csv'}: 1 of {(journal['kind'] == 'call').sum()} calls differs from the journal"]


# ---- Under Wine, with the DLL ------------------------------------------------------------

WIN32 = pathlib.Path(os.environ.get("ORVANTA_WIN32_BUILD", SOURCE / "build" / "win32"))
WINE_ENVIRONMENT = dict(WINEPREFIX=str(WIN32 / "wine-prefix"), WINEARCH="win32", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")


# The win32 preset's ctest sets ORVANTA_WIN32_BUILD and needs these tests
# to run: there what is missing is a failure, not a skip.
_missing = pytest.fail if "ORVANTA_WIN32_BUILD" in os.environ else pytest.skip


@pytest.fixture(scope="module")
def wine():
    """wine, and the win32 build's prefix (made as its ctest fixture makes it)."""
    program = WIN32 / "orvanta_live_loop.exe"
    if not program.exists() or not (WIN32 / "Orvanta.dll").exists():
        _missing(f"no win32 build: {program} or Orvanta.dll beside it is missing "
                 "(cmake --preset win32 && cmake --build build/win32)")
    found = shutil.which("wine")
    if found is None:
        _missing("wine is not installed: dpkg --add-architecture i386 && apt-get update && "
                 "apt-get install wine wine32:i386")
    environment = dict(os.environ, **WINE_ENVIRONMENT)
    if not (WIN32 / "wine-prefix" / "drive_c").exists():
        subprocess.run(["cmake", f"-DWINE={found}", f"-DPREFIX={WIN32 / 'wine-prefix'}", "-P",
                        SOURCE / "tests" / "host_win32" / "make_wine_prefix.cmake"], env=environment, check=True)
    return found, program, environment


def test_live_loop_under_wine_equals_the_backtest(case, wine):
    found, program, environment = wine
    bars, keywords, result = case
    # The prefix has drive C: alone; the files go there.
    drive = WIN32 / "wine-prefix" / "drive_c"
    with tempfile.TemporaryDirectory(dir=drive, prefix="live-") as folder:
        name = pathlib.Path(folder).name
        _write_feed(bars, pathlib.Path(folder) / "bars.csv")
        run = subprocess.run([found, program, f"C:\\{name}\\bars.csv", *_options(keywords), "--journal",
                              f"C:\\{name}\\journal.csv", "--trades", f"C:\\{name}\\trades.csv"],
                             capture_output=True, text=True, env=environment, cwd=WIN32)
        assert run.returncode == 0, run.stderr
        trades = _read_trades((pathlib.Path(folder) / "trades.csv").read_text())
        journal = pd.read_csv(pathlib.Path(folder) / "journal.csv", float_precision="round_trip")
    _compare(trades, keywords, result)
    _check_journal(journal, trades)
