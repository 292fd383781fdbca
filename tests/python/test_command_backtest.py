"""`orvanta backtest BARS.csv` against orvanta.backtest on the same bars: the
same trades and the same summary, every figure to the last bit, in CSV and in
JSON; and Ctrl-C stops a long run with status 130."""

import csv
import io
import json
import math
import os
import signal
import subprocess
import time

import numpy as np
import pandas as pd
import pytest

import orvanta
from reference_loop import CALENDAR, ENTRY, EXIT, HOURS, synthetic_bars
from test_backtest import COST_ACCOUNT, COST_BARS, HAND_ENTRY, HAND_EXIT, SQN_BARS
from test_broker_account import FAMILIES

ACCOUNT = dict(point_value=10.0, lot=0.1, commission=3.5, swap_buy=-0.7, swap_sell=0.2, triple_day=3,
               deposit=10_000.0)

CASES = [
    # (what, bars' keywords, backtest's keywords)
    ("an account, stops, both filters and bars with a high and a low",
     dict(n=30_000, nan_every=97, ranged=True),
     dict(entry={**ENTRY, "distance_points": "distance_column"}, exit=EXIT, calendar=CALENDAR, hours=HOURS,
          max_positions=3, stop_loss=9.0, take_profit=15.0, max_hold=3_600, account=ACCOUNT)),
    ("points alone, sells alone, the exit's reference and the calendar's arguments columns",
     dict(n=20_000, seed=11, calendar_columns=True),
     dict(entry=ENTRY, exit={**EXIT, "reference_price": "mean"}, calendar={}, max_positions=2, sides=("sell",),
          account=dict(point_value=1.0, triple_day=None))),
    ("no account", dict(n=5_000, seed=3), dict(entry=ENTRY, exit=EXIT, max_positions=1)),
]
POINT = 0.0001


def _pairs(arguments):
    return ",".join(f"{name}={value!r}" if not isinstance(value, str) else f"{name}={value}"
                    for name, value in arguments.items())


def _command_line(cli, path, keywords):
    line = [cli, "backtest", str(path), "--point", repr(POINT)]
    for group in ("entry", "exit", "calendar", "hours"):
        if group in keywords:
            line += [f"--{group}", _pairs(keywords[group])]
    for name in ("max_positions", "stop_loss", "take_profit", "max_hold", "trailing_stop", "slippage"):
        if name in keywords:
            line += [f"--{name}", repr(keywords[name])]
    if "fill" in keywords:
        line += ["--fill", keywords["fill"]]
    if "sides" in keywords:
        line += ["--sides", ",".join(keywords["sides"])]
    if "account" in keywords:
        def text(name, value):
            if value is None:
                return "none"
            return "".join(str(day) for day in value) if name == "swap_days" else repr(value)

        line += ["--account", ",".join(f"{k}={text(k, v)}" for k, v in keywords["account"].items())]
    return line


def _same(got, expected):
    """A figure as the command wrote it (text) against the Python value."""
    if isinstance(expected, pd.Timestamp):
        return got == str(expected)
    if isinstance(expected, pd.Timedelta) or expected is pd.NaT:
        return got in ("", None) if expected is pd.NaT else float(got) == expected.value / 1e9
    if got is None:
        return math.isnan(expected)
    if got in ("inf", "-inf", "nan"):
        got = float(got)
    value = float(got)
    return (math.isnan(value) and math.isnan(expected)) or (value == expected and
                                                            math.copysign(1, value) == math.copysign(1, expected))


def _trade_rows(result, account):
    rows = []
    for trade in result.trades.itertuples():
        is_open = trade.reason == "open"
        row = [trade.side, trade.open_row, trade.open_time, trade.open_price,
               None if is_open else trade.close_row, None if is_open else trade.close_time,
               None if is_open else trade.close_price, trade.points, trade.swap_points, trade.reason,
               trade.stop_price, trade.take_price]
        if account:
            row += [trade.lots, trade.money]
        rows.append(row)
    return rows


def _assert_same_summary(summary_text, summary):
    figures = list(csv.reader(io.StringIO(summary_text)))
    assert figures[0] == ["figure", "value"]
    assert [name for name, _ in figures[1:]] == list(summary.index)
    for name, value in figures[1:]:
        assert _same(value, summary[name]), f"{name}: the command's {value!r}, the package's {summary[name]!r}"


# Small histories where each edge of the figures binds: costs that turn a
# win in points into a loss in money, a drawdown whose % of its peak is not
# its % of the deposit, and SQN's equal results (inf, -inf, NaN, and equal
# results whose deviation numpy does not make exactly 0).
HAND = [
    ("costs and a drawdown of its peak", COST_BARS, dict(stop_loss=8.0, account=COST_ACCOUNT)),
    ("equal wins in points", SQN_BARS, {}),
    ("equal losses in money", SQN_BARS, dict(account=dict(point_value=1.0, commission=4.0))),
    ("equal results of nothing", SQN_BARS, dict(account=dict(point_value=1.0, commission=3.0))),
    ("equal results, their mean rounded", SQN_BARS, dict(account=dict(point_value=1.0, commission=1.1))),
    ("one trade", SQN_BARS.iloc[:2], {}),
]


@pytest.mark.parametrize("what, bars, keywords", HAND, ids=[case[0] for case in HAND])
def test_the_command_gives_the_edge_figures_as_the_package_does(cli, tmp_path, what, bars, keywords):
    keywords = dict(entry=HAND_ENTRY, exit=HAND_EXIT, **keywords)
    path = tmp_path / "bars.csv"
    bars.to_csv(path, index=False)
    summary = orvanta.backtest(bars, point=1.0, **keywords).summary
    line = _command_line(cli, path, keywords)
    line[line.index("--point") + 1] = "1"
    done = subprocess.run(line, capture_output=True, text=True, env={**os.environ, "ORVANTA_TIME_SERVERS": "off"},
                          check=False)
    assert done.returncode == 0, done.stderr
    _assert_same_summary(done.stdout.split("\n\n")[0], summary)


@pytest.mark.parametrize("what, bar_keywords, keywords", CASES, ids=[case[0] for case in CASES])
def test_the_command_backtests_as_the_package_does(cli, tmp_path, what, bar_keywords, keywords):
    bar_keywords = dict(bar_keywords)
    bars = synthetic_bars(**{k: v for k, v in bar_keywords.items() if k != "calendar_columns"})
    if bar_keywords.get("calendar_columns"):
        # Read from the columns of their names: the weekday blocked moves.
        bars = bars.assign(**CALENDAR).assign(blocked_weekday1=(np.arange(len(bars)) // 1440 % 7).astype(np.int32))
    result = orvanta.backtest(bars, point=POINT, **{k: v for k, v in keywords.items()})
    assert len(result.trades) > 20 and result.trades["reason"].nunique() >= (4 if "stop_loss" in keywords else 1)
    _check_the_command_against(cli, tmp_path, bars, keywords, result)


@pytest.mark.parametrize("family", FAMILIES, ids=[family[0] for family in FAMILIES])
def test_the_command_keeps_the_account_as_the_package_does(cli, tmp_path, family):
    """Every history of the account's tests (levels on the grid, the open,
    trailing stops, fills at the next open, slippage, margin and stop-outs,
    sizing, swap days), with every new option, to the last bit."""
    _, shape, keywords, _ = family
    bars = synthetic_bars(**{**shape, "seed": shape.get("seed", 0) + 1})
    keywords = dict(entry=ENTRY, **keywords)
    result = orvanta.backtest(bars, point=POINT, **keywords)
    assert len(result.trades) > 20
    _check_the_command_against(cli, tmp_path, bars, keywords, result)


def _check_the_command_against(cli, tmp_path, bars, keywords, result):
    path = tmp_path / "bars.csv"
    bars.to_csv(path, index=False)  # floats as repr: read back to the same doubles
    expected_trades = _trade_rows(result, "account" in keywords)
    summary = result.summary

    environment = {**os.environ, "ORVANTA_TIME_SERVERS": "off"}
    line = _command_line(cli, path, keywords)
    done = subprocess.run(line, capture_output=True, text=True, env=environment, check=False)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    summary_text, trades_text = done.stdout.split("\n\n")
    _assert_same_summary(summary_text, summary)
    trades = list(csv.reader(io.StringIO(trades_text)))
    assert len(trades) - 1 == len(expected_trades)
    for got, expected in zip(trades[1:], expected_trades):
        assert got[0] == expected[0] and got[9] == expected[9]
        for text, value in zip(got[1:9] + got[10:], expected[1:9] + expected[10:]):
            # A NaN is an empty field, as pandas reads it back.
            assert (text == "") if value is None or math.isnan(float(value)) else _same(text, float(value)), \
                (got, expected)
    # Read back by pandas as the manual says, every double is the package's.
    read = pd.read_csv(io.StringIO(trades_text), float_precision="round_trip")
    for name in ("open_price", "close_price", "points", "swap_points", "stop_price", "take_price",
                 *(["lots", "money"] if "account" in keywords else [])):
        np.testing.assert_array_equal(read[name].to_numpy(), result.trades[name].to_numpy(), err_msg=name)

    done = subprocess.run(line + ["--json"], capture_output=True, text=True, env=environment, check=False)
    assert done.returncode == 0, done.stderr
    document = json.loads(done.stdout)
    assert list(document["summary"]) == list(summary.index)
    for name, value in document["summary"].items():
        assert _same(value if value is None or isinstance(value, str) else repr(value), summary[name]), name
    assert len(document["trades"]) == len(expected_trades)
    for got, expected in zip(document["trades"], expected_trades):
        values = list(got.values())
        assert values[0] == expected[0] and values[9] == expected[9]
        for value, want in zip(values[1:9] + values[10:], expected[1:9] + expected[10:]):
            assert value is None if want is None else _same(value if value is None else repr(value),
                                                            float(want)), (got, expected)


def test_ctrl_c_stops_a_backtest(cli):
    """SIGINT while the command waits for more bars on standard input: status
    130 and a word on standard error, at once, with nothing run."""
    header = "server_time,price,signal\n"
    rows = "".join(f"{1349049600 + 60 * k},1.2,-100\n" for k in range(1000))
    line = [cli, "backtest", "-", "--point", "0.0001",
            "--entry", "reference_price=1000,change1_end=0,change1_start=0,change1_points=-1e9,change2_end=0,"
                       "change2_start=0,change2_points=-1e9,distance_points=0,signal_limit=0,signal_level=50,"
                       "use_anchor=0,anchor_points=0",
            "--exit", "signal_limit=-1e9,signal_level=-1e9,distance_points=5,signal=0"]
    process = subprocess.Popen(line, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env={**os.environ, "ORVANTA_TIME_SERVERS": "off"})
    process.stdin.write(header + rows)
    process.stdin.flush()
    time.sleep(0.5)
    started = time.monotonic()
    process.send_signal(signal.SIGINT)
    try:
        output, error = process.communicate(timeout=10)
    finally:
        process.kill()
    assert process.returncode == 130, error
    assert error == "orvanta backtest: interrupted\n"
    assert output == ""
    assert time.monotonic() - started < 5


def _rounded(text, digits):
    """The double nearest the number `text` rounded to `digits` significant digits."""
    value = float(text)
    return value if not math.isfinite(value) or value == 0 else float(f"{value:.{digits - 1}e}")


def test_digits_round_the_tables_numbers_for_reading_and_nothing_else(cli, tmp_path):
    bars = synthetic_bars(n=5_000, seed=3)
    path = tmp_path / "bars.csv"
    bars.to_csv(path, index=False)
    keywords = dict(entry=ENTRY, exit=EXIT, stop_loss=9.0, account=ACCOUNT)
    summary = orvanta.backtest(bars, point=POINT, **keywords).summary
    environment = {**os.environ, "ORVANTA_TIME_SERVERS": "off"}
    line = _command_line(cli, path, keywords)
    exact = subprocess.run(line, capture_output=True, text=True, env=environment, check=True).stdout
    exact_summary, exact_trades = (list(csv.reader(io.StringIO(part))) for part in exact.split("\n\n"))
    numbers = {"open_price", "close_price", "points", "swap_points", "stop_price", "take_price", "lots", "money"}
    for digits in (1, 6, 12, 17):
        done = subprocess.run(line + ["--digits", str(digits)], capture_output=True, text=True, env=environment,
                              check=False)
        assert done.returncode == 0 and done.stderr == "", done.stderr
        got_summary, got_trades = (list(csv.reader(io.StringIO(part))) for part in done.stdout.split("\n\n"))
        assert len(got_summary) == len(exact_summary) and len(got_trades) == len(exact_trades)
        # A figure of a count or a moment as it was; a number, or a duration
        # in seconds, the exact one rounded, written the shortest way.
        for (name, text), (_, exact_text) in zip(got_summary[1:], exact_summary[1:]):
            value = summary[name]
            if isinstance(value, (pd.Timestamp, int, np.integer)) or exact_text in ("", "nan"):
                assert text == exact_text, name
            else:
                assert float(text) == _rounded(exact_text, digits) and len(text) <= len(exact_text), \
                    (digits, name, text, exact_text)
        header = got_trades[0]
        assert header == exact_trades[0]
        for got, want in zip(got_trades[1:], exact_trades[1:]):
            for column, text, exact_text in zip(header, got, want):
                if column in numbers and exact_text:
                    assert float(text) == _rounded(exact_text, digits), (digits, column, text, exact_text)
                else:
                    assert text == exact_text, (digits, column)
        if digits == 17:
            assert done.stdout == exact  # every double's shortest text has at most 17 digits
        else:
            assert done.stdout != exact
    # A number of digits out of range, or with --json (which stays exact), is a usage error.
    for bad in (["--digits", "0"], ["--digits", "18"], ["--digits", "six"], ["--digits", "6", "--json"]):
        done = subprocess.run(line + bad, capture_output=True, text=True, env=environment, check=False)
        assert done.returncode == 2 and done.stdout == "", bad
        assert done.stderr.startswith("orvanta backtest: --digits") and done.stderr.count("\n") == 1, done.stderr
