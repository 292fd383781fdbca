"""The array answers against the native library's exports called row by row
through ctypes, and the deciding tests against the orvanta command's."""

import csv
import json
import subprocess

import numpy as np
import pandas as pd
import pytest

import orvanta
from tables import INT32_MIN, table_for


@pytest.fixture(scope="module", params=orvanta.RULES)
def rule_table(request):
    return request.param, table_for(request.param)


def exported_answers(library, rule, table):
    function = getattr(library, rule)
    columns = [table[name].tolist() for name in orvanta.arguments(rule)]
    return np.fromiter((function(*row) for row in zip(*columns)), dtype=np.bool_, count=len(columns[0]))


def test_answers_equal_the_exports_row_by_row(library, rule_table):
    rule, table = rule_table
    rows = len(table[orvanta.arguments(rule)[0]])
    assert rows >= 100_000
    expected = exported_answers(library, rule, table)
    for threads in (1, 7):
        answers = getattr(orvanta, rule)(**table, threads=threads)
        assert answers.dtype == np.bool_
        mismatched = np.flatnonzero(answers != expected)
        assert mismatched.size == 0, (
            f"{rule}: {mismatched.size} rows differ, first row {mismatched[0]}: "
            + ", ".join(f"{k}={table[k][mismatched[0]]!r}" for k in orvanta.arguments(rule))
        )
    # Every test decides some rows of the table, and the decisions agree
    # with the answers.
    decided = getattr(orvanta, f"decide_{rule}")(**table)
    counts = pd.Series(decided).value_counts()
    assert set(counts.index[counts > 0]) == set(orvanta.test_names(rule)), counts
    assert ((np.asarray(decided) == "every_test_held") == expected).all()


def test_strided_and_broadcast_inputs_answer_as_contiguous_ones(library, rule_table):
    rule, table = rule_table
    names = orvanta.arguments(rule)
    sample = {k: v[:4001] for k, v in table.items()}
    expected = getattr(orvanta, rule)(**sample)
    # Every other row of arrays twice as long, and one argument as a scalar.
    strided = {k: np.repeat(v, 2)[::2] for k, v in sample.items()}
    assert (getattr(orvanta, rule)(**strided) == expected).all()
    scalar_name = names[-1]
    scalar = sample[scalar_name][17]
    row_by_row = exported_answers(library, rule, {**sample, scalar_name: np.full(4001, scalar)})
    assert (getattr(orvanta, rule)(**{**sample, scalar_name: scalar}) == row_by_row).all()


# The columns of a history; every other argument is a strategy's parameter.
HISTORY = {"price", "reference_price", "change1_end", "change1_start", "change2_end", "change2_start", "signal",
           "anchor_price", "server_time"}


def test_parameters_given_once_answer_as_row_by_row(library, rule_table):
    # The way a backtest calls a rule: the history's columns as arrays, every
    # parameter one value (a pass then reads the parameters once). Rows
    # enough for several pieces on several threads.
    rule, table = rule_table
    rows = 40_001
    sample = {k: v[:rows] for k, v in table.items()}
    names = orvanta.arguments(rule)
    for row in (0, 1234, rows - 1):
        given = {k: sample[k] if k in HISTORY else sample[k][row] for k in names}
        spelled_out = {k: v if k in HISTORY else np.full(rows, v) for k, v in given.items()}
        expected = exported_answers(library, rule, spelled_out)
        for threads in (1, 3):
            assert (getattr(orvanta, rule)(**given, threads=threads) == expected).all(), (rule, row, threads)
        decide = getattr(orvanta, f"decide_{rule}")
        assert (np.asarray(decide(**given)) == np.asarray(decide(**spelled_out))).all(), (rule, row)
        assert (decide(**given, codes=True) == decide(**spelled_out, codes=True)).all(), (rule, row)


def parameter_rows(table, names):
    """An ordinary row, and the first row where each parameter is NaN, an
    infinity or a 32-bit extreme."""
    picked = [1234]
    for name in names:
        if name in HISTORY:
            continue
        values = table[name]
        if values.dtype == np.float64:
            marks = (np.isnan(values), values == np.inf, values == -np.inf)
        else:
            marks = (values == INT32_MIN, values == np.iinfo(np.int32).max)
        picked += [int(np.argmax(mark)) for mark in marks if mark.any()]
    return sorted(set(picked))


@pytest.mark.parametrize("rows", [1, 7, 8, 9, 63, 64, 65, 72, 79, 127, 129, 200])
def test_any_count_of_rows_answers_as_row_by_row(library, rule_table, rows):
    # A pass takes its rows in groups (of 64, of 8, then one by one): every
    # way a count ends, over rows with NaN, infinities and bounds one ulp off,
    # the parameters given once, ordinary ones and extreme ones.
    rule, table = rule_table
    names = orvanta.arguments(rule)
    start = 1000 + 37 * rows
    for row in parameter_rows(table, names):
        given = {k: table[k][start:start + rows] if k in HISTORY else table[k][row] for k in names}
        spelled_out = {k: v if k in HISTORY else np.full(rows, v) for k, v in given.items()}
        expected = exported_answers(library, rule, spelled_out)
        assert (getattr(orvanta, rule)(**given) == expected).all(), (rule, row)


def replay_tests(cli, tmp_path, rule, table, rows):
    path = tmp_path / f"{rule}.csv"
    names = orvanta.arguments(rule)
    with path.open("w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(names)
        for row in rows:
            writer.writerow([repr(float(table[k][row])) if table[k].dtype == np.float64 else int(table[k][row])
                             for k in names])
    out = subprocess.run([str(cli), "replay", rule, str(path), "--json"], capture_output=True, text=True, check=True)
    return [json.loads(line)["test"] for line in out.stdout.splitlines()]


def test_decisions_name_the_tests_the_command_names(cli, tmp_path, rule_table):
    rule, table = rule_table
    rows = np.random.default_rng(5).choice(len(table[orvanta.arguments(rule)[0]]), 2000, replace=False)
    rows.sort()
    expected = replay_tests(cli, tmp_path, rule, table, rows)
    decided = getattr(orvanta, f"decide_{rule}")(**{k: v[rows] for k, v in table.items()})
    assert list(decided) == expected


def test_negated_counts_keep_their_sign(library):
    # -2147483648 negated in 32 bits stays itself: the distance test of a
    # buy then asks for the price to lie below the reference by a positive
    # 2147483648 points' worth, which no finite price does.
    args = dict(price=100.0, signal_limit=0.0, signal=-200.0, signal_level=100.0, reference_price=100.0,
                distance_points=INT32_MIN, point=0.5)
    assert orvanta.close_sell(**args) == library.close_sell(*(args[k] for k in orvanta.arguments("close_sell")))


def test_gmt_offset_is_the_exports_local_way(library):
    import ctypes
    import time

    rng = np.random.default_rng(9)
    seconds = np.concatenate([np.array([0, 449, 450, -450, -451, 1349, 1350, -1350, 3600 * 14 + 1]),
                              rng.integers(-14 * 3600, 14 * 3600, 300)])
    out = ctypes.c_double()
    compared = 0
    for s in seconds.tolist():
        # The export reads the clock; the array figure is given the same
        # whole second as its UTC. The export's time() is the system's coarse
        # clock, which may still show the last second for a tick (a few ms)
        # after this one began: calls in a second's first 50 ms wait it out.
        if time.time() % 1 < 0.05:
            time.sleep(max(0.0, 0.06 - time.time() % 1))
        before = int(time.time())
        assert library.GetGmtOffset(before + s, 0, ctypes.byref(out)) == 4
        if int(time.time()) != before:
            continue
        assert out.value == orvanta.gmt_offset(before + s, before), s
        compared += 1
    assert compared > len(seconds) // 2
    # The arithmetic over arrays: nearest quarter hour, half-way up, and the
    # clock's full unsigned range (a signed clock's -1 is 4294967295).
    utc = 1_700_000_000
    grid = np.arange(-20000, 20001)
    assert np.array_equal(orvanta.gmt_offset(utc + grid, utc), np.floor(grid / 3600 * 4 + 0.5) * 0.25)
    assert orvanta.gmt_offset(2**32 - 1, 2**32 - 1 - 3600) == 1.0
    assert orvanta.gmt_offset(-1, 2**32 - 1 - 7200) == 2.0
