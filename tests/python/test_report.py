"""The HTML reports, read in a real headless Chromium (Debian's chromium):
a screenshot shows the summary and the equity, and the page asks for
nothing beyond itself. The browser runs with its own background requests
sent to a closed port on loopback, so that nothing leaves the machine
whatever it tries; its network log says what the page itself requested."""

import json
import os
import shutil
import subprocess

import numpy as np
import pandas as pd
import pytest

import orvanta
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
