"""`orvanta reconcile LIVE.csv --bars BARS.csv` against orvanta.reconcile on
the same files: the same matches and differences; status 0 for an unchanged
history, 1 for one beyond the tolerances (the divergence named on its row),
the journal's changed answer as the first divergence explained as
`orvanta FUNCTION` explains the call, and 2 with the file and line for bad
input."""

import csv
import io
import json
import subprocess

import pandas as pd
import pytest

import orvanta
from reference_loop import ENTRY, EXIT, HOURS, synthetic_bars
from test_reconcile import KEYWORDS, POINT, _journal, _worse_buy_open, live_history


def _pairs(arguments):
    return ",".join(f"{name}={value}" for name, value in arguments.items())


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("reconcile")
    bars = synthetic_bars(4000, seed=13)
    bars.to_csv(folder / "bars.csv", index=False, float_format="%.17g")
    research = orvanta.backtest(bars, **KEYWORDS)
    return folder, bars, research


def _run(cli, folder, live, *more):
    live.to_csv(folder / "live.csv", index=False, float_format="%.17g")
    line = [cli, "reconcile", str(folder / "live.csv"), "--bars", str(folder / "bars.csv"), "--entry", _pairs(ENTRY),
            "--exit", _pairs(EXIT), "--hours", _pairs(HOURS), "--point", repr(POINT), "--max_positions", "2",
            "--account", "point_value=10,lot=0.2,commission=3.5,swap_buy=-0.7,swap_sell=0.3,swap_days=0123456",
            *more]
    done = subprocess.run(line, capture_output=True, text=True, timeout=120)
    rows = list(csv.DictReader(io.StringIO(done.stdout))) if "--json" not in more else \
        [json.loads(text) for text in done.stdout.splitlines()]
    return done.returncode, rows, done.stderr


def test_the_command_finds_what_the_package_finds(cli, files):
    folder, bars, research = files
    status, rows, said = _run(cli, folder, live_history(research))
    assert (status, said) == (0, "")
    assert [r["kind"] for r in rows] == ["matched"] * len(research.trades) + ["summary"]
    assert rows[-1]["differences"] == f"{len(research.trades)} matched, 0 missed, 0 extra, 0 beyond the tolerances"
    live = live_history(research)
    _worse_buy_open(live, 3 if research.trades["side"].iloc[3] == "buy" else 0)
    status, rows, _ = _run(cli, folder, live, "--json")
    assert status == 1
    package = orvanta.reconcile(live, bars, research=research).matched
    matched = pd.DataFrame([r for r in rows if r["kind"] == "matched"])
    for name in ("open_slippage", "close_slippage", "commission", "swap", "money", "open_shift", "close_shift"):
        assert matched[name].astype(float).tolist() == package[name].astype(float).tolist(), name
    assert (matched["differences"] == package["differences"]).all()
    assert "open slipped" in matched["differences"].tolist()


def test_the_journals_changed_answer_is_the_first_divergence(cli, files, library):
    folder, bars, research = files
    t = research.trades
    journal = _journal(bars, library, [int(t["open_row"].iloc[2]), int(t["open_row"].iloc[3])])
    journal.to_csv(folder / "journal.csv", index=False, float_format="%.17g")
    status, rows, _ = _run(cli, folder, live_history(research), "--journal", str(folder / "journal.csv"))
    assert status == 0 and rows[-1]["kind"] == "summary"
    k = int(journal.index[journal["function"].str.startswith("open") & (journal["answer"] == 1)][0])
    journal.loc[k, "answer"] = 0
    journal.to_csv(folder / "journal.csv", index=False, float_format="%.17g")
    status, rows, _ = _run(cli, folder, live_history(research), "--journal", str(folder / "journal.csv"))
    assert status == 1
    found = [r for r in rows if r["kind"] == "first_divergence"]
    assert len(found) == 1 and found[0]["open_bar"] == str(journal.loc[k, "bar"])
    function = journal.loc[k, "function"]
    assert found[0]["differences"].startswith(f"{folder / 'journal.csv'}:{k + 2}: {function} answered 0 live where "
                                              "the research's rule answers 1 on the same arguments (every_test_held: ")


@pytest.mark.parametrize("field, value, message", [
    ("side", "long", "live.csv:4: side 'long' is not buy or sell"),
    ("open_time", "yesterday", "live.csv:4: open_time 'yesterday' is neither seconds nor YYYY-MM-DD HH:MM:SS"),
    ("open_price", "x", "live.csv:4: open_price 'x' is not a number"),
])
def test_bad_input_is_status_2_with_its_file_and_line(cli, files, field, value, message):
    folder, _, research = files
    live = live_history(research).astype({field: object})
    live.loc[2, field] = value
    status, rows, said = _run(cli, folder, live)
    assert status == 2 and said.startswith("orvanta reconcile: ") and said.rstrip().endswith(message)
    status, _, said = _run(cli, folder, live_history(research).drop(columns="swap"))
    assert status == 2 and said.rstrip().endswith("live.csv:1: no swap column")
