"""One self-contained HTML page of a backtest, a walk-forward run or a
sweep: every chart drawn by matplotlib as inline SVG (its text as paths),
the tables as HTML, the style inline. The page names nothing outside itself:
no script, font, image or style sheet is fetched from anywhere, so it reads
the same offline, from an e-mail or from an archive years later.

The colours are Okabe and Ito's, which readers with any common form of
colour blindness tell apart: blue and orange, never red against green; the
heat map is cividis, dark to light.
"""

import html
import io
import math

import numpy as np

from ._backtest import BLUE, GREY, ORANGE, SKY

_STYLE = """
body { font-family: sans-serif; margin: 24px; color: #222; background: #fff; max-width: 1200px; }
h1 { font-size: 22px; } h2 { font-size: 18px; margin-top: 28px; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; font-size: 13px; }
td, th { border: 1px solid #ddd; padding: 3px 8px; text-align: right; }
th { background: #f2f2f2; } td.name { text-align: left; }
.summary { float: left; margin-right: 24px; } .charts { overflow: hidden; }
.gain { background: #cfe3f3; } .loss { background: #f9dfb5; }
.scroll { max-height: 420px; overflow-y: auto; display: inline-block; }
.note { color: #555; font-size: 13px; } svg { max-width: 100%; height: auto; }
"""


def _svg(figure):
    """The figure as inline SVG, its text drawn as paths (no font to fetch)."""
    import matplotlib

    buffer = io.StringIO()
    with matplotlib.rc_context({"svg.fonttype": "path", "svg.hashsalt": "orvanta"}):
        figure.savefig(buffer, format="svg", bbox_inches="tight")
    text = buffer.getvalue()
    return text[text.index("<svg"):]


def _format(value):
    import pandas as pd

    if value is None or value is pd.NaT:
        return "&ndash;"
    if isinstance(value, pd.Timestamp):
        return html.escape(str(value))
    if isinstance(value, pd.Timedelta):
        return html.escape(str(value.floor("s")))
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    if isinstance(value, (int, np.integer)):
        return f"{int(value):,}"
    if isinstance(value, (float, np.floating)):
        if math.isnan(value):
            return "NaN"
        if math.isinf(value):
            return "inf" if value > 0 else "&minus;inf"
        return f"{value:,.2f}" if abs(value) >= 0.01 or value == 0 else f"{value:.4g}"
    return html.escape(str(value))


def _summary_table(summary):
    rows = "".join(f'<tr><td class="name">{html.escape(str(name))}</td><td>{_format(value)}</td></tr>'
                   for name, value in summary.items())
    return f'<table class="summary" id="summary"><tr><th>Figure</th><th>Value</th></tr>{rows}</table>'


def _frame_table(frame, table_id, limit=None):
    shown = frame if limit is None else frame.head(limit)
    head = "".join(f"<th>{html.escape(str(c))}</th>" for c in shown.columns)
    body = "".join("<tr>" + "".join(f"<td>{_format(v)}</td>" for v in row) + "</tr>"
                   for row in shown.itertuples(index=False))
    note = "" if limit is None or len(frame) <= limit else \
        f'<p class="note">The first {limit:,} of {len(frame):,} rows.</p>'
    return f'<div class="scroll"><table id="{table_id}"><tr>{head}</tr>{body}</table></div>{note}'


def _page(title, sections):
    body = "".join(sections)
    return (f'<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>{html.escape(title)}</title>'
            f"<style>{_STYLE}</style></head><body><h1>{html.escape(title)}</h1>{body}</body></html>")


def _equity_of(result):
    money = result.equity_money is not None
    return (result.equity_money if money else result.equity), ("money" if money else "points")


def _monthly(equity, unit, start):
    """A table of each month's change of the equity (to its last bar in the
    month from the last bar before), a row a year."""
    import pandas as pd

    if not isinstance(equity.index, pd.DatetimeIndex):
        return '<p class="note">Monthly returns need the bars\' times: give the bars a DatetimeIndex.</p>'
    month_end = equity.groupby([equity.index.year, equity.index.month]).last()
    change = month_end.diff()
    change.iloc[0] = month_end.iloc[0] - start
    years = sorted({year for year, _ in change.index})
    head = "<tr><th>Year</th>" + "".join(f"<th>{m}</th>" for m in
                                        ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
                                         "Nov", "Dec")) + "<th>Year</th></tr>"
    rows = []
    for year in years:
        cells = []
        total = 0.0
        for month in range(1, 13):
            value = change.get((year, month))
            if value is None:
                cells.append("<td></td>")
                continue
            total += value
            css = "gain" if value > 0 else "loss" if value < 0 else ""
            cells.append(f'<td class="{css}">{_format(float(value))}</td>')
        rows.append(f"<tr><th>{year}</th>{''.join(cells)}<th>{_format(total)}</th></tr>")
    return (f'<p class="note">The equity\'s change in each month [{unit}]; a gain on blue, a loss on orange.</p>'
            f'<table id="monthly">{head}{"".join(rows)}</table>')


def _holding_chart(trades):
    from matplotlib.figure import Figure

    figure = Figure(figsize=(6, 3))
    axes = figure.subplots()
    if len(trades):
        close = trades["close_time"].astype("float64").fillna(float("nan")).to_numpy()
        held = close - trades["open_time"].to_numpy(dtype=np.float64)
        # An open trade has no close time: its holding time so far is not drawn.
        held = held[np.isfinite(held)] / 3600.0
        closed = trades["reason"].astype(str) != "open"
        for reason, colour, hatch in (("rule", BLUE, ""), ("stop_loss", ORANGE, "//"), ("take_profit", SKY, ".."),
                                      ("max_hold", GREY, "xx")):
            mask = (trades["reason"].astype(str) == reason).to_numpy()[closed.to_numpy()]
            if mask.any():
                axes.hist(held[mask], bins=30, color=colour, alpha=0.8, hatch=hatch, label=reason,
                          edgecolor="#333", linewidth=0.3)
        axes.legend(fontsize=8)
    axes.set_xlabel("holding time [hours]")
    axes.set_ylabel("trades")
    axes.set_title("holding times of the closed trades, by what closed them", fontsize=10)
    figure.tight_layout()
    return _svg(figure)


def _backtest_sections(result, title=None):
    equity, unit = _equity_of(result)
    start = result.account.deposit if result.account is not None else 0.0
    figure = result.plot(title=title)
    trades = result.trades.copy()
    for column in ("open_index", "close_index"):
        trades[column] = trades[column].astype(str)
    return [
        '<h2>Summary and equity</h2>',
        _summary_table(result.summary),
        f'<div class="charts" id="equity">{_svg(figure)}</div>',
        '<h2 style="clear: both">Monthly returns</h2>',
        _monthly(equity, unit, start),
        '<h2>Holding times</h2>',
        _holding_chart(result.trades),
        f'<h2>Trades</h2><p class="note">{len(trades):,} trades; reason says what closed each one '
        f'(open: still open at the last bar, valued there).</p>',
        _frame_table(trades, "trades", limit=2000),
    ]


def _write(path, text):
    import pathlib

    path = pathlib.Path(path)
    path.write_text(text, encoding="utf-8")
    return path


def backtest_report(result, path, title=None):
    heading = title or "Backtest: " + result.title()
    return _write(path, _page(heading, _backtest_sections(result)))


def _heat_map(table, x, y, measure):
    """The measure over two parameters (the best of the other parameters'
    sets at each pair), the best set outlined."""
    import pandas as pd
    from matplotlib.figure import Figure
    from matplotlib.patches import Rectangle

    values = table[measure].astype(float)
    frame = table.assign(_value=values.replace([np.inf, -np.inf], np.nan))
    from ._statistics import smaller_is_better

    # The best by the figure's own direction, as the sweep ranks it.
    pairs = frame.groupby([y, x], dropna=False)["_value"]
    grid = (pairs.min() if smaller_is_better(measure) else pairs.max()).unstack(x)
    figure = Figure(figsize=(7, 5))
    axes = figure.subplots()
    image = axes.imshow(grid.to_numpy(dtype=float), origin="lower", aspect="auto", cmap="cividis")
    # A NaN of the grid's values is its None (no stop, no limit).
    axes.set_xticks(range(len(grid.columns)), ["None" if pd.isna(c) else str(c) for c in grid.columns], rotation=45)
    axes.set_yticks(range(len(grid.index)), ["None" if pd.isna(i) else str(i) for i in grid.index])
    axes.set_xlabel(x)
    axes.set_ylabel(y)
    best = table.iloc[0]

    def place(labels, value):
        for k, label in enumerate(labels):
            if label == value or (pd.isna(label) and pd.isna(value)):
                return k
        return None

    column, row = place(list(grid.columns), best[x]), place(list(grid.index), best[y])
    if column is not None and row is not None:
        # Black under orange: seen on the map's dark blue and on its yellow.
        for colour, width in (("black", 5), (ORANGE, 2.5)):
            axes.add_patch(Rectangle((column - 0.5, row - 0.5), 1, 1, fill=False, edgecolor=colour,
                                     linewidth=width, label="the best set" if colour == ORANGE else None))
        axes.legend(loc="upper left", bbox_to_anchor=(1.25, 1.0), fontsize=8)
    axes.set_title(f"{measure}, the best over the other parameters", fontsize=10)
    figure.colorbar(image, ax=axes, label=measure)
    figure.tight_layout()
    return _svg(figure)


def sweep_report(table, path, x=None, y=None, measure=None, result=None, title=None, rows=50):
    """Writes a sweep's page: its best sets, a heat map of `measure` over
    the grid columns `x` and `y` (the first two by default) with the best
    set outlined, and optionally the best set's backtest `result`."""
    from ._statistics import names as summary_names

    names = set(summary_names(True))
    parameters = [c for c in table.columns if c not in names and c != "measure"]
    if measure is None:
        measure = "measure" if "measure" in table.columns else (
            "Final Equity [money]" if "Final Equity [money]" in table.columns else "Final Equity [points]")
    if x is None or y is None:
        if len(parameters) < 2:
            raise ValueError("sweep_report: a heat map needs two of the grid's columns; the grid has "
                             f"{', '.join(parameters) or 'none'}")
        x, y = x or parameters[0], y or parameters[1]
    for name in (x, y, measure):
        if name not in table.columns:
            raise ValueError(f"sweep_report: the table has no column {name!r}")
    shown = table[[*parameters, *[c for c in ("measure", "Final Equity [points]", "Final Equity [money]",
                                              "Max. Drawdown [points]", "Max. Drawdown [%]", "# Trades",
                                              "Open Trades", "Win Rate [%]", "Profit Factor", "Sharpe Ratio")
                                  if c in table.columns and c not in parameters]]]
    sections = [f'<h2>The best sets</h2><p class="note">{len(table):,} parameter sets, best first by '
                f'{html.escape(measure)}.</p>', _frame_table(shown, "sets", limit=rows),
                '<h2>Heat map</h2>', f'<div id="heat-map">{_heat_map(table, x, y, measure)}</div>']
    if result is not None:
        sections += ['<h2>The best set</h2>'] + _backtest_sections(result)
    return _write(path, _page(title or f"Sweep of {len(table):,} parameter sets", sections))


def walk_forward_report(run, path, title=None):
    from matplotlib.figure import Figure

    folds = run.folds.copy()
    figure = Figure(figsize=(10, 4))
    axes = figure.subplots()
    equity, unit = run.equity, run.unit
    axes.plot(equity.index, equity.to_numpy(), color=BLUE, linewidth=1, label="out of sample, joined")
    for k, fold in enumerate(run.folds.itertuples()):
        if k:
            axes.axvline(equity.index[min(fold.test_start - run.folds["test_start"].iloc[0], len(equity) - 1)],
                         color=GREY, linestyle="--", linewidth=0.8)
    axes.set_ylabel(f"equity [{unit}]")
    efficiency = (f"walk-forward efficiency {run.efficiency:.2f}" if run.efficiency == run.efficiency
                  else "no walk-forward efficiency (no gain in sample)")
    axes.set_title(f"{len(folds)} folds out of sample; {efficiency}", fontsize=10)
    axes.legend(fontsize=8)
    axes.grid(alpha=0.3)
    figure.tight_layout()
    sections = ['<h2>Summary and equity</h2>', _summary_table(run.summary),
                f'<div class="charts" id="equity">{_svg(figure)}</div>',
                '<h2 style="clear: both">Folds</h2>', _frame_table(folds, "folds"),
                f'<h2>Trades out of sample</h2><p class="note">{len(run.trades):,} trades.</p>',
                _frame_table(run.trades, "trades", limit=2000)]
    return _write(path, _page(title or f"Walk-forward: {len(folds)} folds", sections))
