"""The HTML reports, read in a real headless Chromium (Debian's chromium):
a screenshot shows the summary and the equity, and the page asks for
nothing beyond itself. The browser runs with its own background requests
sent to a closed port on loopback, so that nothing leaves the machine
whatever it tries; its network log says what the page itself requested.
The tables are read back from the DOM as the browser has it."""

import copy
import html.parser
import io
import json
import os
import re
import shutil
import subprocess
import urllib.parse

import numpy as np
import pandas as pd
import pytest

import orvanta
from orvanta import _report
from reference_loop import ENTRY, EXIT, synthetic_bars

POINT = 0.0001
# The equity's line, the drawdown's area and the best set's outline
# (Okabe and Ito's blue and orange), and the tables' header.
BLUE, ORANGE, HEADER = (0, 114, 178), (230, 159, 0), (242, 242, 242)


@pytest.fixture(scope="session")
def chromium():
    path = shutil.which("chromium")
    if path is None:
        pytest.fail("the reports' test needs Debian's chromium: apt-get install --no-install-recommends chromium")
    return path


def _open(chromium, page, tmp_path, width=1400, height=1500):
    """(the screenshot as an RGB array of bytes, the DOM as rendered, the
    URLs the page requested)."""
    shot, log, profile = tmp_path / "shot.png", tmp_path / "net.json", tmp_path / "profile"
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
             # The browser's own requests (time, updates, accounts) go to a
             # closed port on loopback, and no name is looked up.
             "--proxy-server=127.0.0.1:9", "--host-resolver-rules=MAP * ~NOTFOUND",
             f"--window-size={width},{height}"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    url = page.resolve().as_uri()
    subprocess.run([chromium, *flags, f"--screenshot={shot}", f"--log-net-log={log}",
                    "--net-log-capture-mode=Everything", url], capture_output=True, timeout=180, check=True)
    dom = subprocess.run([chromium, *flags, "--dump-dom", url], capture_output=True, text=True, timeout=180,
                         check=True).stdout
    import matplotlib.image

    image = (matplotlib.image.imread(shot)[:, :, :3] * 255).round().astype(np.uint8)
    events = json.loads(log.read_text())
    types = {value: name for name, value in events["constants"]["logEventTypes"].items()}
    # The browser's own requests have no origin; a page's have its own.
    requested = [event["params"]["url"] for event in events["events"]
                 if types[event["type"]] == "URL_REQUEST_START_JOB" and "url" in event.get("params", {})
                 and event["params"].get("initiator") != "not an origin"]
    return image, dom, requested


def _share(image, colour, rows=slice(None), columns=slice(None), within=40):
    """The share of the region's pixels near `colour` (a thin line is drawn
    smoothed into its background)."""
    region = image[rows, columns].astype(np.int16)
    return float((np.abs(region - np.array(colour)).max(axis=2) <= within).mean())


@pytest.fixture(scope="module")
def result():
    bars = synthetic_bars(30_000, seed=31, ranged=True)
    bars = bars.set_axis(pd.to_datetime(bars["server_time"], unit="s"))
    return orvanta.backtest(bars, entry=ENTRY, exit=EXIT, point=POINT, max_positions=2, stop_loss=8, take_profit=12,
                            account=dict(point_value=10.0, lot=0.1, commission=2.0, swap_buy=-0.3))


def test_a_page_that_fetches_is_seen_fetching(chromium, tmp_path):
    """The check below catches a page that asks for something outside."""
    page = tmp_path / "fetches.html"
    page.write_text('<html><body><img src="http://203.0.113.7/a.png"><p>x</p></body></html>')
    _, _, requested = _open(chromium, page, tmp_path, 400, 300)
    assert requested == ["http://203.0.113.7/a.png"]


def test_the_backtest_report_shows_its_summary_and_equity_and_fetches_nothing(chromium, result, tmp_path):
    page = result.report(tmp_path / "report.html")
    image, dom, requested = _open(chromium, page, tmp_path)
    assert requested == []
    # The summary: its table at the top left, every figure in it.
    for name, value in result.summary.items():
        assert f'<td class="name">{name.replace("&", "&amp;")}</td>' in dom, name
    assert _share(image, HEADER, slice(100, 160), slice(0, 400), within=2) > 0.2
    # The equity's line and its drawdown, at the top right.
    assert _share(image, BLUE, slice(80, 520), slice(380, 1400)) > 0.0005
    assert _share(image, ORANGE, slice(440, 640), slice(380, 1400)) > 0.02
    for section in ("Monthly returns", "Holding times", "Trades"):
        assert f"{section}</h2>" in dom
    assert dom.count("stop_loss") > 1 and "take_profit" in dom


def test_the_sweep_and_walk_forward_reports(chromium, tmp_path):
    bars = synthetic_bars(16_000, seed=32)
    bars = bars.set_axis(pd.to_datetime(bars["server_time"], unit="s"))
    fixed = dict(entry={k: v for k, v in ENTRY.items() if k != "distance_points"}, exit=EXIT, point=POINT)
    grid = {"entry.distance_points": [0, 2, 4, 6], "stop_loss": [5.0, 10.0, 20.0]}
    table = orvanta.sweep(bars, "backtest", grid, **fixed)
    page = orvanta.sweep_report(table, tmp_path / "sweep.html")
    image, dom, requested = _open(chromium, page, tmp_path, 1200, 1800)
    assert requested == []
    assert 'id="heat-map"' in dom and 'id="sets"' in dom
    # The best set's outline, orange on the heat map's cividis.
    assert _share(image, ORANGE) > 0.0001
    run = orvanta.walk_forward(bars, grid, train=6000, test=4000, **fixed)
    page = run.report(tmp_path / "walk-forward.html")
    image, dom, requested = _open(chromium, page, tmp_path)
    assert requested == []
    assert 'id="folds"' in dom and "Walk-Forward Efficiency" in dom
    assert _share(image, BLUE, slice(80, 600), slice(380, 1400)) > 0.0005
    parsed = _parsed(dom)
    assert len(parsed.tables["trades"]) - 1 == len(run.trades)
    # Each fold's test window as the server's dates.
    assert _column(parsed.tables["folds"], "test_from")[0] == \
        pd.Timestamp(bars["server_time"].iloc[6000], unit="s").strftime("%Y-%m-%d %H:%M")
    assert 'id="prices-line"' in dom and "trades-csv" in parsed.links


def test_the_reconcile_report_shows_both_equities_the_drift_and_every_table(chromium, tmp_path):
    from test_reconcile import KEYWORDS, live_history

    bars = synthetic_bars(4000, seed=13)
    research = orvanta.backtest(bars, **KEYWORDS)
    live = live_history(research)
    live = live.drop(index=5).reset_index(drop=True)  # a trade missed: a drift from there on
    result = orvanta.reconcile(live, bars, research=research)
    page = result.report(tmp_path / "reconcile.html")
    image, dom, requested = _open(chromium, page, tmp_path, 1400, 2000)
    assert requested == []
    parsed = _parsed(dom)
    assert len(parsed.tables["matched"]) - 1 == len(result.matched)
    assert len(parsed.tables["missed"]) - 1 == 1 and len(parsed.tables["extra"]) == 1
    assert 'id="research-line"' in dom and 'id="live-line"' in dom and 'id="drift-area"' in dom
    # The research's line in blue, the live's in orange, both on the page.
    assert _share(image, BLUE) > 0.0001 and _share(image, ORANGE) > 0.0001
    assert "beyond the tolerances" in dom


class _Tables(html.parser.HTMLParser):
    """Each table of a page by its id: its rows of cell texts."""

    def __init__(self):
        super().__init__()
        self.tables, self.links, self._table, self._row, self._cell = {}, {}, None, None, None

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        if tag == "table":
            self._table = self.tables.setdefault(attributes.get("id"), [])
        elif tag == "tr" and self._table is not None:
            self._row = []
            self._table.append(self._row)
        elif tag in ("td", "th") and self._row is not None:
            self._cell = []
        elif tag == "a" and "id" in attributes:
            self.links[attributes["id"]] = attributes

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self._row.append("".join(self._cell).strip())
            self._cell = None
        elif tag == "table":
            self._table = self._row = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell.append(data)


def _parsed(text):
    parser = _Tables()
    parser.feed(text)
    return parser


def _column(table, name):
    return [row[table[0].index(name)] for row in table[1:]]


def _with_levels(result):
    """The result as the trading loop gives it with a trade's levels and
    money in its own columns: the stop 8 points and the take-profit 12 from
    the open (none for every third trade), a lot of 0.1 or 0.3, and a
    commission and swap of the trade's own."""
    trades = result.trades.copy()
    direction = np.where(trades["side"].astype(str) == "buy", 1.0, -1.0)
    none = np.arange(len(trades)) % 3 == 2
    trades["stop_price"] = np.where(none, np.nan, trades["open_price"] - direction * 8 * POINT)
    trades["take_price"] = np.where(none, np.nan, trades["open_price"] + direction * 12 * POINT)
    trades["lots"] = np.where(np.arange(len(trades)) % 2, 0.3, 0.1)
    trades["commission"] = -0.25 * (1 + np.arange(len(trades)) % 4)
    trades["swap"] = -0.125 * (np.arange(len(trades)) % 3)
    changed = copy.copy(result)
    changed.trades = trades
    # The costs from the trades' own columns, as a result without the
    # summary's own figures of them shows them.
    changed.summary = result.summary.drop(["Commission [money]", "Swap [money]"], errors="ignore")
    return changed


def test_the_backtest_report_is_a_traders(chromium, result, tmp_path):
    """Prices to the point's decimals, times as the server's dates, every
    trade in a plain table and in a CSV link, the commission and swap in
    the summary, the price chart with every trade marked."""
    trades = result.trades
    page = result.report(tmp_path / "report.html")
    _, dom, requested = _open(chromium, page, tmp_path, 1200, 900)
    assert requested == []
    parsed = _parsed(dom)
    table = parsed.tables["trades"]
    assert len(table) - 1 == len(trades) > 2000  # every trade, the old page's first 2,000 no more
    assert "scroll" not in dom
    opened = _column(table, "open_price")
    assert opened == [f"{price:.4f}" for price in trades["open_price"]]
    assert _column(table, "open_time") == list(pd.to_datetime(trades["open_time"], unit="s")
                                               .dt.strftime("%Y-%m-%d %H:%M"))
    # No time anywhere as a count of seconds: the index, the same times, is left out.
    assert "open_index" not in table[0]
    assert not any(re.fullmatch(r"1,\d{3},\d{3},\d{3}", cell) for row in table for cell in row)
    summary = dict(parsed.tables["summary"][1:])
    assert summary["Start"] == "2012-10-01 00:00" and summary["# Trades"] == f"{len(trades):,}"
    sides = np.where(trades["reason"].astype(str) == "open", 1, 2)
    assert summary["Commission [money]"] == f"\u2212{2.0 * 0.1 * sides.sum():,.2f}"
    assert summary["Swap [money]"] == f"{trades['swap_points'].sum() * 10.0 * 0.1:,.2f}".replace("-", "\u2212")
    # The CSV: what a spreadsheet reads, the same trades.
    link = parsed.links["trades-csv"]
    assert link["download"] == "trades.csv" and link["href"].startswith("data:text/csv;charset=utf-8,")
    csv = pd.read_csv(io.StringIO(urllib.parse.unquote(link["href"].split(",", 1)[1])))
    assert len(csv) == len(trades)
    np.testing.assert_allclose(csv["open_price"], trades["open_price"], rtol=0, atol=1e-9)
    assert (pd.to_datetime(csv["open_time"]).astype("int64") // 10**9 == trades["open_time"]).all()
    assert list(csv["reason"]) == list(trades["reason"].astype(str))
    # The price chart: both sides' openings and closings marked, and the
    # stops where the trades carry them.
    for mark in ("buy-opened", "sell-opened", "buy-closed", "sell-closed"):
        assert f'id="prices-{mark}"' in dom, mark
    assert ("stop-levels" in dom) == bool(trades["stop_price"].notna().any())


def test_the_trades_own_levels_lots_and_money_are_shown(chromium, result, tmp_path):
    changed = _with_levels(result)
    trades = changed.trades
    page = changed.report(tmp_path / "levels.html")
    image, dom, requested = _open(chromium, page, tmp_path, 1200, 3400)
    assert requested == []
    parsed = _parsed(dom)
    summary = dict(parsed.tables["summary"][1:])
    assert summary["Commission [money]"] == f"\u2212{-trades['commission'].sum():,.2f}"
    assert summary["Swap [money]"] == f"\u2212{-trades['swap'].sum():,.2f}"
    table = parsed.tables["trades"]
    assert _column(table, "stop_price")[:3] == [f"{v:.4f}" for v in trades["stop_price"][:2]] + ["\u2013"]
    # Each trade's levels, a segment a trade with a level (but where two
    # would fall on the same pixels), in the chart of all trades.
    for name in ("stop", "take"):
        group = re.search(f'<g id="prices-{name}-levels">(.*?)</g>', dom, re.S).group(1)
        assert 0.5 * (~np.isnan(trades[f"{name}_price"])).sum() < group.count("<path") \
            <= (~np.isnan(trades[f"{name}_price"])).sum()
    # The stop's vermillion is seen in the charts.
    assert _share(image, (213, 94, 0), within=30) > 0.00001


def test_prices_have_the_points_decimals(tmp_path):
    """The same trades quoted to 0.00001, 0.0001, 0.01 and 1."""
    bars = synthetic_bars(3000, seed=33)
    base = orvanta.backtest(bars, entry=ENTRY, exit=EXIT, point=POINT)
    for point, scale, written in ((0.00001, 1.0, "{:.5f}"), (0.0001, 1.0, "{:.4f}"), (0.01, 100.0, "{:.2f}"),
                                  (1.0, 10_000.0, "{:,.0f}")):
        result = copy.copy(base)
        result.point = point
        result.trades = base.trades.assign(open_price=base.trades["open_price"] * scale,
                                           close_price=base.trades["close_price"] * scale)
        result.price = base.price * scale
        text = result.report(tmp_path / "page.html").read_text()
        shown = _column(_parsed(text).tables["trades"], "close_price")
        assert shown == [written.format(v) if v == v else "\u2013" for v in result.trades["close_price"]], point


def test_a_large_history_is_drawn_from_a_few_thousand_points(tmp_path):
    """3,000,000 bars: each curve of the page is at most 4 points a column
    of pixels, so the page is small whatever the history; its lowest
    equity, one bar's, is still drawn."""
    bars = synthetic_bars(3_000_000, seed=5)
    result = orvanta.backtest(bars, entry=ENTRY, exit=EXIT, point=POINT)
    assert len(result.trades) > 1000
    page = result.report(tmp_path / "large.html")
    text = page.read_text()
    assert page.stat().st_size < 6_000_000
    for name in ("equity-line", "prices-line"):
        path = re.search(f'<g id="{name}">.*?<path d="([^"]*)"', text, re.S).group(1)
        assert 100 < len(re.findall(r"[ML]", path)) <= 4 * 1000, name
    assert len(_parsed(text).tables["trades"]) - 1 == len(result.trades)
    # The thinning keeps every column's extremes: a spike of one bar stays.
    equity = result.equity.to_numpy().copy()
    equity[1_234_567] = equity.min() - 500.0
    keep = _report.m4(np.arange(len(equity)), equity)
    assert len(keep) <= 4000 and equity[keep].min() == equity.min() and equity[keep].max() == equity.max()
    assert keep[0] == 0 and keep[-1] == len(equity) - 1


def _tick_boxes(figure, axes):
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    canvas = FigureCanvasAgg(figure)
    canvas.draw()
    renderer = canvas.get_renderer()
    return sorted((label.get_window_extent(renderer) for label in axes.get_xticklabels()
                   if label.get_visible() and label.get_text()), key=lambda box: box.x0)


def test_date_ticks_never_overlap():
    """Date labels over spans from half an hour to thirty years, in the
    rendered figure: the equity chart, and the date axis on narrower charts
    (where matplotlib's own labels run into each other)."""
    from matplotlib.figure import Figure

    for span in (1800, 5 * 3600, 86400, 3 * 86400, 45 * 86400, 800 * 86400, 6 * 365 * 86400, 30 * 365 * 86400):
        seconds = 1349049600 + np.linspace(0, span, 3000).astype(np.int64)
        clock = _report._Clock(seconds, len(seconds))
        equity = _report._equity_figure(clock, np.arange(len(seconds), dtype=float), 0.0, "points", "title")
        charts = [(equity, equity.axes[1])]
        for width in (7, 5):
            figure = Figure(figsize=(width, 3))
            axes = figure.subplots()
            axes.plot(seconds.astype("datetime64[s]"), np.arange(len(seconds)))
            _report.date_axis(axes, width)
            figure.tight_layout()
            charts.append((figure, axes))
        for figure, axes in charts:
            boxes = _tick_boxes(figure, axes)
            texts = [label.get_text() for label in axes.get_xticklabels()]
            assert len(boxes) >= 3, (span, texts)
            for left, right in zip(boxes, boxes[1:]):
                assert left.x1 + 4 <= right.x0, (span, figure.get_figwidth(), texts)


def test_every_closing_reason_has_its_holding_times():
    """Each reason that closes trades, those of a trailing stop and a
    stop-out included, is a group of bars of its own: none is left out."""
    reasons = [r for r in orvanta._statistics.REASONS if r != "open"]
    opened = 1349049600 + np.arange(len(reasons) * 4) * 100_000
    trades = pd.DataFrame({"open_time": opened, "close_time": pd.array(opened + 3600, dtype="Int64"),
                           "reason": pd.Categorical(reasons * 4)})
    axes = _report.holding_figure(trades).axes[0]
    for reason in reasons:
        heights = [patch.get_height() for patch in axes.patches if patch.get_gid() == f"held-{reason}"]
        assert sum(heights) == 4, reason


def test_a_group_of_equal_holding_times_is_a_bar_one_can_see():
    """28 trades closed by max_hold at exactly 24 hours among trades held
    minutes: their bar is a bin of the same round width as the others'."""
    rng = np.random.default_rng(3)
    held = np.concatenate([rng.integers(5 * 60, 6 * 3600, 120), np.full(28, 86400)])
    opened = 1349049600 + np.arange(len(held)) * 100_000
    trades = pd.DataFrame({"open_time": opened, "close_time": pd.array(opened + held, dtype="Int64"),
                           "reason": pd.Categorical(["rule"] * 120 + ["max_hold"] * 28)})
    figure = _report.holding_figure(trades)
    _tick_boxes(figure, figure.axes[0])
    axes = figure.axes[0]
    bars = [patch for patch in axes.patches if patch.get_gid() == "held-max_hold" and patch.get_height() > 0]
    assert len(bars) == 1 and bars[0].get_height() == 28
    assert bars[0].get_x() <= 24 < bars[0].get_x() + bars[0].get_width()  # in hours
    pixels = bars[0].get_window_extent().width / axes.get_window_extent().width
    assert pixels > 1 / 60


def test_a_page_of_no_bars_or_no_trades(tmp_path):
    bars = synthetic_bars(500, seed=1)
    for frame, entry in ((bars.iloc[:0], ENTRY), (bars, {**ENTRY, "signal_level": 1e9})):
        result = orvanta.backtest(frame, entry=entry, exit=EXIT, point=POINT, account=dict(point_value=1.0))
        parsed = _parsed(result.report(tmp_path / "page.html").read_text())
        assert len(parsed.tables["trades"]) == 1 and "trades-csv" in parsed.links
        assert dict(parsed.tables["summary"][1:])["Commission [money]"] == "0.00"


def test_a_sweep_report_says_what_it_cannot_map(tmp_path):
    bars = synthetic_bars(3000, seed=33)
    fixed = dict(entry={k: v for k, v in ENTRY.items() if k != "distance_points"}, exit=EXIT, point=POINT)
    table = orvanta.sweep(bars, "backtest", {"entry.distance_points": [0, 2], "stop_loss": [5.0, 10.0]}, **fixed)
    nothing = orvanta.sweep(bars, "backtest", {"entry.distance_points": [0, 2], "stop_loss": [5.0, 10.0]},
                            constraint=lambda s: False, **fixed)
    for what, call, message in [
        ("an empty table", lambda: orvanta.sweep_report(nothing, tmp_path / "a.html"),
         r"^sweep_report\(\): the table has no rows \(a sweep of no sets\)"),
        ("x == y", lambda: orvanta.sweep_report(table, tmp_path / "b.html", x="stop_loss", y="stop_loss"),
         r"^sweep_report\(\): x and y are both 'stop_loss'; a heat map needs two different columns$"),
        ("a column it does not have", lambda: orvanta.sweep_report(table, tmp_path / "c.html", x="colour"),
         r"^sweep_report\(\): the table has no column 'colour'$"),
    ]:
        with pytest.raises(ValueError, match=message):
            call()
        assert not list(tmp_path.iterdir()), what
    # y left out beside x, the grid's second column: the other one, not x again.
    page = orvanta.sweep_report(table, tmp_path / "d.html", x="stop_loss")
    assert "<h2>Heat map</h2>" in page.read_text()
