"""One self-contained HTML page of a backtest, a walk-forward run or a
sweep: every chart drawn by matplotlib as inline SVG (its text as paths),
the tables as HTML, the style inline. The page names nothing outside itself:
no script, font, image or style sheet is fetched from anywhere, so it reads
the same offline, from an e-mail or from an archive years later; the trades'
CSV is inside it too, as a data: link.

The colours are Okabe and Ito's, which readers with any common form of
colour blindness tell apart: blue and orange, never red against green; the
heat map is cividis, dark to light.

A chart of millions of bars draws a few thousand points: for each column of
pixels the bars' first, last, lowest and highest values (M4), so the line is
the one all the bars would draw, no spike or drawdown left out, and a page
of any history stays small and is written in a moment.
"""

import html
import io
import math
import urllib.parse

import numpy as np

from ._backtest import BLUE, GREY, ORANGE, SKY, VERMILLION

_STYLE = """
body { font-family: sans-serif; margin: 24px; color: #222; background: #fff; max-width: 1200px; }
h1 { font-size: 22px; } h2 { font-size: 18px; margin-top: 28px; border-bottom: 1px solid #ccc; clear: both; }
table { border-collapse: collapse; font-size: 13px; }
td, th { border: 1px solid #ddd; padding: 3px 8px; text-align: right; white-space: nowrap; }
th { background: #f2f2f2; white-space: normal; } td.name { text-align: left; }
.summary { float: left; margin-right: 24px; } .charts { overflow: hidden; }
.gain { background: #cfe3f3; } .loss { background: #f9dfb5; }
.note { color: #555; font-size: 13px; } svg { max-width: 100%; height: auto; }
"""

# The columns of pixels a chart's curve is drawn in: a 10-inch chart is
# some 1,000 pixels wide on the page.
_COLUMNS = 1000

# Okabe and Ito's black, for the price line.
_BLACK = "#000000"


# ---- Thinning ----------------------------------------------------------------------


def m4(x, y, columns=_COLUMNS):
    """The positions of the points to draw of the curve (x, y), x not
    decreasing: in each of `columns` equal stretches of x, its first and last
    point and its lowest and highest (NaN left out of those two), in order.
    A line through them has, in every column of pixels, the extent the whole
    curve has there. A curve of at most 4 x `columns` points is kept whole."""
    y = np.asarray(y, dtype=np.float64)
    n = len(y)
    if n <= 4 * columns:
        return np.arange(n)
    x = np.asarray(x, dtype=np.float64)
    low, high = x[0], x[-1]
    if high > low:
        edges = low + (high - low) * (np.arange(1, columns, dtype=np.float64) / columns)
        starts = np.unique(np.concatenate([[0], np.searchsorted(x, edges, side="left")]))
    else:
        starts = np.linspace(0, n, columns, endpoint=False).astype(np.int64)
    starts = starts[starts < n]
    lengths = np.diff(np.append(starts, n))
    chosen = [starts, starts + lengths - 1]
    nan = np.isnan(y)
    for reduce, fill in ((np.minimum, np.inf), (np.maximum, -np.inf)):
        values = np.where(nan, fill, y) if nan.any() else y
        extreme = reduce.reduceat(values, starts)
        hits = np.flatnonzero(values == np.repeat(extreme, lengths))
        # The first hit of each column: hits are in order, as are the columns.
        column = np.searchsorted(starts, hits, side="right") - 1
        chosen.append(hits[np.unique(column, return_index=True)[1]])
    return np.unique(np.concatenate(chosen))


# ---- Values as a trader reads them ---------------------------------------------------


def decimals_of(point):
    """A price's decimals: as many as the point has (0.0001: 4, 0.00001: 5,
    0.01: 2, 1: 0); None for an unknown point."""
    if point is None or not (isinstance(point, (int, float, np.number)) and math.isfinite(point) and point > 0):
        return None
    return max(0, int(math.ceil(-math.log10(point) - 1e-9)))


def _times(seconds):
    """Seconds of the server's clock as its dates and times (read as if UTC,
    which a server's wall clock is here): minutes, or seconds where any
    time has them."""
    seconds = np.asarray(seconds, dtype=np.float64)
    known = np.isfinite(seconds)
    whole = np.where(known, seconds, 0).astype(np.int64)
    unit = "m" if not (whole[known] % 60).any() else "s"
    text = np.datetime_as_string(whole.astype("datetime64[s]").astype(f"datetime64[{unit}]"), unit=unit)
    text = np.char.replace(text, "T", " ")
    return np.where(known, text, "")


def _timestamp_text(value):
    seconds = value.value // 1_000_000_000 if value.tzinfo is None else value.tz_localize(None).value // 10**9
    text = str(_times([seconds])[0])
    return text if value.tzinfo is None else f"{text} {value.tzname()}"


def _duration_text(value):
    total = int(value.total_seconds())
    sign = "&minus;" if total < 0 else ""
    days, rest = divmod(abs(total), 86400)
    hours, rest = divmod(rest, 3600)
    minutes, seconds = divmod(rest, 60)
    clock = f"{hours:02d}:{minutes:02d}:{seconds:02d}"
    return sign + (f"{days:,} days {clock}" if days else clock)


def _format(value, decimals=2):
    """A value of a table, escaped for the page: counts with thousands'
    separators, money and figures to two decimals, dates in the server's
    clock, durations in days and hours."""
    import pandas as pd

    if value is None or value is pd.NaT or value is pd.NA:
        return "&ndash;"
    if isinstance(value, pd.Timestamp):
        return html.escape(_timestamp_text(value))
    if isinstance(value, pd.Timedelta):
        return _duration_text(value)
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    if isinstance(value, (int, np.integer)):
        return f"{int(value):,}"
    if isinstance(value, (float, np.floating)):
        if math.isnan(value):
            return "NaN"
        if math.isinf(value):
            return "inf" if value > 0 else "&minus;inf"
        if value == 0:
            return f"{0.0:.{decimals}f}"  # a charge of nothing is no negative number
        if abs(value) >= 10.0 ** -decimals:
            return f"{value:,.{decimals}f}".replace("-", "&minus;")
        return f"{value:.4g}".replace("-", "&minus;")
    return html.escape(str(value))


def _is_price(name):
    return name.endswith("_price")


def _is_time(name, column):
    return name in ("open_time", "close_time") or (name.endswith("_time") and column.dtype.kind in "iu")


def _column_texts(name, column, decimals):
    """A trades' (or any table's) column as the page writes it, one string
    a value, made a column at a time."""
    import pandas as pd

    if _is_time(name, column):
        return list(_times(column.to_numpy(dtype=np.float64, na_value=np.nan)))
    if pd.api.types.is_datetime64_any_dtype(column.dtype):
        return ["&ndash;" if v is pd.NaT else html.escape(_timestamp_text(v)) for v in column]
    if _is_price(name) and decimals is not None and column.dtype.kind == "f":
        return ["&ndash;" if v != v else f"{v:,.{decimals}f}" for v in column.to_numpy()]
    return [_format(v) for v in column.astype(object)]


def _redundant_index(frame):
    """The trades' index columns that only say again what the rows or the
    times say (the bars' RangeIndex, or a naive DatetimeIndex of the
    server's clock): the page leaves them out of its table."""
    import pandas as pd

    dropped = []
    for side in ("open", "close"):
        label, row, time = f"{side}_index", f"{side}_row", f"{side}_time"
        if label not in frame.columns:
            continue
        column = frame[label]
        if isinstance(column.dtype, np.dtype) and column.dtype.kind == "M" and time in frame.columns:
            seconds = column.to_numpy().astype("datetime64[s]")
            known = ~np.isnat(seconds)
            other = frame[time].to_numpy(dtype=np.float64, na_value=np.nan)
            if np.array_equal(known, np.isfinite(other)) and \
                    np.array_equal(seconds[known].astype(np.int64), other[known].astype(np.int64)):
                dropped.append(label)
        elif row in frame.columns and pd.api.types.is_numeric_dtype(column.dtype):
            mine = column.to_numpy(dtype=np.float64, na_value=np.nan)
            other = frame[row].to_numpy(dtype=np.float64, na_value=np.nan)
            if np.array_equal(mine, other, equal_nan=True):
                dropped.append(label)
    return dropped


# ---- Tables ------------------------------------------------------------------------


def _summary_table(summary, extra=None):
    rows = [f'<tr><td class="name">{html.escape(str(name))}</td><td>{_format(value)}</td></tr>'
            for name, value in summary.items()]
    for name, value in (extra or {}).items():
        rows.append(f'<tr class="cost"><td class="name">{html.escape(name)}</td><td>{_format(value)}</td></tr>')
    return f'<table class="summary" id="summary"><tr><th>Figure</th><th>Value</th></tr>{"".join(rows)}</table>'


def _frame_table(frame, table_id, decimals=None, limit=None):
    """The frame as a plain table: every row (or the first `limit`)."""
    shown = frame if limit is None else frame.head(limit)
    head = "".join(f"<th>{html.escape(str(c))}</th>" for c in shown.columns)
    columns = [_column_texts(str(name), shown[name], decimals) for name in shown.columns]
    body = "".join("<tr><td>" + "</td><td>".join(row) + "</td></tr>" for row in zip(*columns))
    note = "" if limit is None or len(frame) <= limit else \
        f'<p class="note">The first {limit:,} of {len(frame):,} rows.</p>'
    return f'<table id="{table_id}"><tr>{head}</tr>{body}</table>{note}'


def _csv_link(trades, name):
    """The trades as CSV in a data: link the browser saves as a file: times
    as the server's dates and times, every number as it is (each float in
    the fewest digits that read back to it exactly)."""
    import pandas as pd

    frame = pd.DataFrame(index=range(len(trades)))
    for column in trades.columns:
        values = trades[column].reset_index(drop=True)
        if _is_time(str(column), values):
            frame[column] = _times(values.to_numpy(dtype=np.float64, na_value=np.nan))
        elif pd.api.types.is_datetime64_any_dtype(values.dtype):
            frame[column] = values.astype(str).where(values.notna(), "")
        else:
            frame[column] = values
    text = frame.to_csv(index=False, lineterminator="\r\n")
    href = "data:text/csv;charset=utf-8," + urllib.parse.quote(text, safe=",.-_:+")
    return (f'<p><a id="trades-csv" download="{html.escape(name)}" href="{href}">The trades as CSV</a> '
            f'<span class="note">({len(trades):,} rows, for a spreadsheet)</span></p>')


# ---- Charts ------------------------------------------------------------------------


def _svg(figure):
    """The figure as inline SVG, its text drawn as paths (no font to fetch)."""
    import matplotlib

    buffer = io.StringIO()
    with matplotlib.rc_context({"svg.fonttype": "path", "svg.hashsalt": "orvanta"}):
        figure.savefig(buffer, format="svg", bbox_inches="tight")
    text = buffer.getvalue()
    return text[text.index("<svg"):]


def date_axis(axes, width):
    """Date ticks that fit the span and never overlap: as many as a chart
    `width` inches wide has room for, each label only what changed since the
    tick before (a year, a month, a day, an hour), the rest of the date once
    at the axis's end."""
    import matplotlib.dates as dates

    locator = dates.AutoDateLocator(minticks=3, maxticks=max(3, int(width * 0.9)))
    # Two years and a bit on a narrow chart: a tick a year, when ticks of
    # six months would be too many and the years too few.
    locator.intervald[dates.MONTHLY] = [1, 2, 3, 4, 6, 12]
    formatter = dates.ConciseDateFormatter(locator, formats=["%Y", "%b", "%d %b", "%H:%M", "%H:%M", "%S.%f"],
                                           offset_formats=["", "%Y", "%b %Y", "%Y-%m-%d", "%Y-%m-%d %H:%M",
                                                           "%Y-%m-%d %H:%M"])
    axes.xaxis.set_major_locator(locator)
    axes.xaxis.set_major_formatter(formatter)


class _Clock:
    """A chart's x axis: the bars' server_time as dates (shown as UTC, the
    server's wall clock), or, with no clock known, the bars' positions."""

    def __init__(self, seconds, rows):
        self.seconds = None if seconds is None else np.asarray(seconds, dtype=np.int64)
        self.rows = rows

    @property
    def known(self):
        return self.seconds is not None

    def scale(self):
        """The x of every bar, as numbers, for the thinning's columns."""
        return self.seconds if self.known else np.arange(self.rows)

    def at_rows(self, rows):
        rows = np.asarray(rows, dtype=np.int64)
        if not self.known:
            return rows
        return self.seconds[rows].astype("datetime64[s]")

    def at_seconds(self, seconds):
        """x of the trades' times (seconds of the same clock; a known clock's
        charts only)."""
        seconds = np.asarray(seconds, dtype=np.float64)
        return np.where(np.isfinite(seconds), seconds, 0).astype(np.int64).astype("datetime64[s]")

    def style(self, axes, width):
        if self.known:
            date_axis(axes, width)
            axes.set_xlabel("server time")
        else:
            axes.set_xlabel("bar")


def _clock_of(result):
    """Seconds of the server's clock at each bar of `result`, or None."""
    import pandas as pd

    server_time = getattr(result, "server_time", None)
    if server_time is not None:
        return np.asarray(server_time, dtype=np.int64)
    index = result.equity.index
    if isinstance(index, pd.DatetimeIndex) and index.tz is None:
        return index.asi8 // 1_000_000_000
    return None


def _thinned(clock, values):
    values = np.asarray(values, dtype=np.float64)
    keep = m4(clock.scale(), values)
    return clock.at_rows(keep), values[keep]


def _equity_figure(clock, equity, start, unit, title, fold_starts=()):
    """The equity and its drawdown, each drawn from its M4 points."""
    from matplotlib.figure import Figure

    equity = np.asarray(equity, dtype=np.float64)
    drawdown = equity - np.maximum(np.fmax.accumulate(equity) if len(equity) else equity, start)
    width = 10.0
    figure = Figure(figsize=(width, 6))
    top, bottom = figure.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 1]})
    x, y = _thinned(clock, equity)
    top.plot(x, y, color=BLUE, linewidth=1, label="equity", gid="equity-line")
    x, y = _thinned(clock, drawdown)
    bottom.fill_between(x, y, 0.0, color=ORANGE, linewidth=0, label="drawdown", gid="drawdown-area")
    for k, row in enumerate(fold_starts):
        for axes in (top, bottom):
            axes.axvline(clock.at_rows([row])[0], color=GREY, linestyle="--", linewidth=0.8,
                         label="a fold's test window starts" if k == 0 and axes is top else None)
    top.set_ylabel(f"equity [{unit}]")
    top.set_title(title, fontsize=11)
    top.legend(fontsize=8, loc="upper left")
    bottom.legend(fontsize=8, loc="lower left")
    bottom.set_ylabel(f"drawdown [{unit}]")
    for axes in (top, bottom):
        axes.grid(alpha=0.3)
    clock.style(bottom, width)
    figure.tight_layout()
    return figure


# The price chart's markers: a buy's in blue, a sell's in orange, the
# opening a filled triangle pointing the trade's way, the closing a hollow
# circle (a buy's) or diamond (a sell's).
_MARKS = (("buy", "open", "^", BLUE, True, "buy opened"), ("sell", "open", "v", ORANGE, True, "sell opened"),
          ("buy", "close", "o", BLUE, False, "buy closed"), ("sell", "close", "D", ORANGE, False, "sell closed"))


def _distinct(*keys):
    """The positions of the first of each distinct row of the keys: marks
    that would fall on the same pixel are drawn once."""
    if not len(keys[0]):
        return np.zeros(0, dtype=np.int64)
    stacked = np.stack([np.asarray(k, dtype=np.int64) for k in keys], axis=1)
    return np.sort(np.unique(stacked, axis=0, return_index=True)[1])


def _price_figure(clock, price, trades, decimals, title, name="prices"):
    """The bars' price (the bid, its M4 points) with every trade's opening
    and closing marked, and each trade's stop and take-profit levels from
    its open to its close where the trades carry them."""
    import matplotlib.dates as dates
    from matplotlib.collections import LineCollection
    from matplotlib.figure import Figure
    from matplotlib.ticker import StrMethodFormatter

    width = 10.0
    figure = Figure(figsize=(width, 5))
    axes = figure.subplots()
    price = np.asarray(price, dtype=np.float64)
    x, y = _thinned(clock, price)
    axes.plot(x, y, color=_BLACK, linewidth=0.6, alpha=0.8, label="price (bid)", gid=f"{name}-line")
    # The pixel grid the marks are told apart on.
    scale = clock.scale()
    first, last = (float(scale[0]), float(scale[-1])) if len(scale) else (0.0, 1.0)
    span = (last - first) or 1.0
    finite = price[np.isfinite(price)]
    low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    height = (high - low) or 1.0

    def pixel(seconds, values):
        return (np.floor((np.asarray(seconds, dtype=np.float64) - first) / span * 2000),
                np.floor((np.asarray(values, dtype=np.float64) - low) / height * 800))

    def seconds_of(column):
        return trades[column].to_numpy(dtype=np.float64, na_value=np.nan)

    # Marks as large as the trades leave room for: a few hundred trades
    # each seen, thousands a band where they are.
    size = float(np.clip(26.0 * math.sqrt(300.0 / max(len(trades), 1)), 5.0, 26.0))
    if clock.known and len(trades):
        side = trades["side"].astype(str).to_numpy()
        opened, closed = seconds_of("open_time"), seconds_of("close_time")
        still_open = ~np.isfinite(closed)
        ends = np.where(still_open, float(clock.seconds[-1]), closed)
        for column, colour, style, label in (("stop_price", VERMILLION, "--", "stop level"),
                                             ("take_price", SKY, ":", "take-profit level")):
            if column not in trades.columns:
                continue
            level = trades[column].to_numpy(dtype=np.float64, na_value=np.nan)
            keep = np.isfinite(level)
            if not keep.any():
                continue
            begin_px, level_px = pixel(opened[keep], level[keep])
            end_px, _ = pixel(ends[keep], level[keep])
            pick = _distinct(begin_px, end_px, level_px)
            begin = dates.date2num(clock.at_seconds(opened[keep][pick]))
            end = dates.date2num(clock.at_seconds(ends[keep][pick]))
            segments = np.stack([np.stack([begin, level[keep][pick]], axis=1),
                                 np.stack([end, level[keep][pick]], axis=1)], axis=1)
            axes.add_collection(LineCollection(segments, colors=colour, linestyles=style, linewidths=1.1,
                                               label=label, gid=f"{name}-{column[:-6]}-levels"))
        for side_name, end, marker, colour, filled, label in _MARKS:
            rows = side == side_name
            if end == "close":
                rows &= ~still_open
                at, value = closed[rows], trades["close_price"].to_numpy(dtype=np.float64)[rows]
            else:
                at, value = opened[rows], trades["open_price"].to_numpy(dtype=np.float64)[rows]
            if not len(at):
                continue
            pick = _distinct(*pixel(at, value))
            axes.scatter(clock.at_seconds(at[pick]), value[pick], marker=marker, s=size if filled else 0.85 * size,
                         color=colour if filled else "none", edgecolors=colour,
                         linewidths=1.0 if size > 12 else 0.6, label=label, zorder=3,
                         gid=f"{name}-" + label.replace(" ", "-"))
    if decimals is not None:
        axes.yaxis.set_major_formatter(StrMethodFormatter(f"{{x:,.{decimals}f}}"))
    axes.set_ylabel("price")
    axes.set_title(title, fontsize=11)
    axes.grid(alpha=0.3)
    clock.style(axes, width)
    axes.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.14), ncols=7, frameon=False)
    figure.tight_layout()
    return figure


# Holding times' bin widths a person reads at a glance, in seconds.
_BIN_WIDTHS = (1, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 2 * 3600, 3 * 3600, 6 * 3600, 12 * 3600,
               86400, 2 * 86400, 7 * 86400, 14 * 86400, 30 * 86400, 91 * 86400, 365 * 86400)
_MOST_BINS = 40


def holding_figure(trades):
    """The closed trades' holding times, stacked by what closed them, in
    bins of a round width (minutes, hours or days, from the span), each bin
    closed on the left: 24 hours falls in the bin from 24 h. A long tail
    (beyond 1.5 times the 95th percentile, and 4 times less than the
    longest) gathers in one last bar."""
    from matplotlib.figure import Figure

    figure = Figure(figsize=(7, 3.2))
    axes = figure.subplots()
    closed = trades[trades["reason"].astype(str) != "open"]
    held = (closed["close_time"].to_numpy(dtype=np.float64, na_value=np.nan)
            - closed["open_time"].to_numpy(dtype=np.float64))
    reasons = closed["reason"].astype(str).to_numpy()
    unit, unit_name = 3600.0, "hours"
    if len(held):
        longest = float(held.max())
        upper = longest
        if len(held) >= 20:
            typical = 1.5 * float(np.quantile(held, 0.95))
            if typical > 0 and longest > 4 * typical:
                upper = typical
        width = next((w for w in _BIN_WIDTHS if upper / w < _MOST_BINS), _BIN_WIDTHS[-1])
        unit, unit_name = ((60.0, "minutes") if upper <= 3 * 3600 else (3600.0, "hours") if upper <= 4 * 86400
                           else (86400.0, "days"))
        bins = int(math.floor(upper / width)) + 1
        tail = upper < longest
        edges = np.arange(bins + 1, dtype=np.float64) * width
        place = np.minimum(np.floor(held / width), bins if tail else bins - 1).astype(np.int64)
        bottom = np.zeros(bins + tail)
        lefts = edges[:bins + tail] / unit
        # Every reason that closes a trade, each in a colour and a hatch of
        # its own, so that none is told from another by colour alone.
        for reason, colour, hatch in (("rule", BLUE, ""), ("stop_loss", ORANGE, "//"), ("take_profit", SKY, ".."),
                                      ("max_hold", GREY, "xx"), ("trailing_stop", VERMILLION, "\\\\"),
                                      ("stop_out", "#000000", "++")):
            mask = reasons == reason
            if not mask.any():
                continue
            counts = np.bincount(place[mask], minlength=bins + tail).astype(np.float64)
            axes.bar(lefts, counts, width=width / unit, align="edge", bottom=bottom, color=colour, alpha=0.85,
                     hatch=hatch, label=reason, edgecolor="#333", linewidth=0.3, gid=f"held-{reason}")
            bottom += counts
        label = f"holding time [{unit_name}], bins of {_span_text(width)}"
        if tail:
            label += f"; the last bar: held {_span_text(bins * width)} or longer"
        axes.set_xlabel(label)
        axes.legend(fontsize=8)
    else:
        axes.set_xlabel(f"holding time [{unit_name}]")
    axes.set_ylabel("trades")
    axes.set_title("holding times of the closed trades, by what closed them", fontsize=10)
    figure.tight_layout()
    return figure


def _span_text(seconds):
    """A round span of time as a person says it: 30 min, 2 h, 7 days."""
    seconds = int(seconds)
    for size, name in ((86400, " days"), (3600, " h"), (60, " min")):
        if seconds >= size and seconds % size == 0:
            count = seconds // size
            return f"{count:,}{' day' if name == ' days' and count == 1 else name}"
    return f"{seconds:,} s"


# ---- Sections ------------------------------------------------------------------------


def _monthly(clock, equity, unit, start):
    """A table of each month's change of the equity (to its last bar in the
    month from the last bar before), a row a year, in the server's clock."""
    if not clock.known:
        return ('<p class="note">Monthly returns need the bars\' times: give the bars a server_time column or a '
                'DatetimeIndex.</p>')
    equity = np.asarray(equity, dtype=np.float64)
    if not len(equity):
        return '<p class="note">No bars, so no months.</p>'
    months = clock.seconds.astype("datetime64[s]").astype("datetime64[M]")
    last = np.append(np.flatnonzero(months[1:] != months[:-1]), len(months) - 1)
    month_end = equity[last]
    change = np.diff(np.concatenate([[start], month_end]))
    stamps = months[last].astype(np.int64)  # months since 1970-01
    changes = {(int(m) // 12 + 1970, int(m) % 12 + 1): float(c) for m, c in zip(stamps, change)}
    years = sorted({year for year, _ in changes})
    head = "<tr><th>Year</th>" + "".join(f"<th>{m}</th>" for m in
                                        ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
                                         "Nov", "Dec")) + "<th>Year</th></tr>"
    rows = []
    for year in years:
        cells = []
        total = 0.0
        for month in range(1, 13):
            value = changes.get((year, month))
            if value is None:
                cells.append("<td></td>")
                continue
            total += value
            css = "gain" if value > 0 else "loss" if value < 0 else ""
            cells.append(f'<td class="{css}">{_format(value)}</td>')
        rows.append(f"<tr><th>{year}</th>{''.join(cells)}<th>{_format(total)}</th></tr>")
    return (f'<p class="note">The equity\'s change in each month of the server\'s clock [{unit}]; a gain on blue, '
            f'a loss on orange.</p><table id="monthly">{head}{"".join(rows)}</table>')


def costs(trades, account):
    """What the trades paid beside their points, for the summary:
    commission (a charge, so 0 or less) and swap in money with an account,
    and the swap in points. From the trades' own commission, swap and lots
    columns where they carry them; else from the account: commission x lot
    for each side charged (the open one only while open), swap points x
    point value x lot."""
    swap_points = float(trades["swap_points"].sum()) if "swap_points" in trades.columns else 0.0
    if account is None:
        return {"Swap [points]": swap_points}
    lots = trades["lots"].to_numpy(dtype=np.float64) if "lots" in trades.columns else account.lot
    sides = np.where(trades["reason"].astype(str).to_numpy() == "open", 1.0, 2.0)
    if "commission" in trades.columns:
        commission = -abs(float(trades["commission"].sum()))
    else:
        commission = -float(np.sum(account.commission * lots * sides))
    if "swap" in trades.columns:
        swap = float(trades["swap"].sum())
    else:
        swap = float(np.sum(trades["swap_points"].to_numpy(dtype=np.float64) * account.point_value * lots))
    return {"Commission [money]": commission, "Swap [money]": swap, "Swap [points]": swap_points}


def _trades_sections(trades, decimals, file_name, heading="Trades", extra=""):
    shown = trades.drop(columns=_redundant_index(trades))
    return [f'<h2>{heading}</h2><p class="note">{len(trades):,} trades{extra}; reason says what closed each one '
            f'(open: still open at the last bar, valued there). Times are the server\'s clock.</p>',
            _csv_link(trades, file_name),
            _frame_table(shown, "trades", decimals)]


# The closer look's trades: the last of them, over their own bars.
_CLOSER = 10


def _closer(clock, trades):
    """The bars (first, end) from a little before the opening of the last
    `_CLOSER` trades to a little after their last closing."""
    last = trades.tail(_CLOSER)
    opened = last["open_time"].to_numpy(dtype=np.float64)
    closed = last["close_time"].to_numpy(dtype=np.float64, na_value=np.nan)
    first = int(np.searchsorted(clock.seconds, opened.min(), side="left"))
    end = len(clock.seconds) if np.isnan(closed).any() else \
        int(np.searchsorted(clock.seconds, np.nanmax(closed), side="right"))
    margin = max(1, (end - first) // 20)
    return max(0, first - margin), min(len(clock.seconds), end + margin)


def _price_section(clock, price, trades, decimals, what):
    if price is None or not clock.known:
        return ['<h2>Price and trades</h2><p class="note">The price chart needs the bars\' prices and times, '
                'which this result does not hold.</p>']
    levels = [name for name in ("stop_price", "take_price") if name in trades.columns]
    note = ("each trade's stop and take-profit levels from its open to its close" if len(levels) == 2 else
            "each trade's " + ("stop" if levels == ["stop_price"] else "take-profit") + " level" if levels else
            "no stop or take-profit levels (the trades do not carry them)")
    figure = _price_figure(clock, price, trades, decimals, f"the price and the {len(trades):,} trades{what}")
    sections = ['<h2>Price and trades</h2>',
                f'<p class="note">The bid, with every opening (a filled triangle: a buy up, in blue; a sell down, '
                f'in orange) and closing (hollow: a buy\'s circle, a sell\'s diamond), and {note}. Marks that '
                f'would fall on one pixel are drawn once.</p>',
                f'<div class="charts" id="prices">{_svg(figure)}</div>']
    if len(trades) > _CLOSER:
        first, end = _closer(clock, trades)
        inside = trades.tail(_CLOSER)
        figure = _price_figure(_Clock(clock.seconds[first:end], end - first), price[first:end], inside, decimals,
                               f"closer: the last {_CLOSER} trades{what}", "closer")
        sections.append(f'<div class="charts" id="prices-closer">{_svg(figure)}</div>')
    return sections


def _backtest_sections(result, title=None):
    equity, unit = ((result.equity_money, "money") if result.equity_money is not None else (result.equity, "points"))
    start = result.account.deposit if result.account is not None else 0.0
    clock = _Clock(_clock_of(result), len(equity))
    decimals = decimals_of(getattr(result, "point", None))
    trades = result.trades
    extra = {name: value for name, value in costs(trades, result.account).items() if name not in result.summary}
    figure = _equity_figure(clock, equity.to_numpy(), start, unit, title or result.title())
    price = getattr(result, "price", None)
    return [
        '<h2>Summary and equity</h2>',
        _summary_table(result.summary, extra),
        f'<div class="charts" id="equity">{_svg(figure)}</div>',
        *_price_section(clock, None if price is None else price.to_numpy(), trades, decimals, ""),
        '<h2>Monthly returns</h2>',
        _monthly(clock, equity.to_numpy(), unit, start),
        '<h2>Holding times</h2>',
        f'<div id="holding">{_svg(holding_figure(trades))}</div>',
        *_trades_sections(trades, decimals, "trades.csv"),
    ]


def _write(path, text):
    import pathlib

    path = pathlib.Path(path)
    path.write_text(text, encoding="utf-8")
    return path


def _page(title, sections):
    body = "".join(sections)
    return (f'<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>{html.escape(title)}</title>'
            f"<style>{_STYLE}</style></head><body><h1>{html.escape(title)}</h1>{body}</body></html>")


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

    where = "sweep_report()"
    if not (hasattr(table, "columns") and hasattr(table, "index")):
        raise TypeError(f"{where}: table must be a sweep's table (a pandas DataFrame), not {type(table).__name__}")
    if not len(table):
        raise ValueError(f"{where}: the table has no rows (a sweep of no sets): there is nothing to map")
    names = set(summary_names(True))
    parameters = [c for c in table.columns if c not in names and c != "measure"]
    if measure is None:
        measure = "measure" if "measure" in table.columns else (
            "Final Equity [money]" if "Final Equity [money]" in table.columns else "Final Equity [points]")
    if x is None or y is None:
        # The first two of the grid's columns, leaving out the one given.
        others = [name for name in parameters if name not in (x, y)]
        if len(others) < (x is None) + (y is None):
            raise ValueError(f"{where}: a heat map needs two of the grid's columns; the grid has "
                             f"{', '.join(parameters) or 'none'}")
        if x is None:
            x = others.pop(0)
        if y is None:
            y = others.pop(0)
    for name in (x, y, measure):
        if name not in table.columns:
            raise ValueError(f"{where}: the table has no column {name!r}")
    if x == y:
        raise ValueError(f"{where}: x and y are both {x!r}; a heat map needs two different columns")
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


def _joined(results, name):
    """The folds' bars' `name` (price or server_time) end to end, or None
    where a fold's result lacks it."""
    parts = [getattr(result, name, None) for result in results]
    if not parts or any(part is None for part in parts):
        return None
    return np.concatenate([np.asarray(part) for part in parts])


def walk_forward_report(run, path, title=None):
    import pandas as pd

    folds = run.folds.copy()
    clock_seconds = _joined(run.results, "server_time")
    if clock_seconds is None and isinstance(run.equity.index, pd.DatetimeIndex) and run.equity.index.tz is None:
        clock_seconds = run.equity.index.asi8 // 1_000_000_000
    clock = _Clock(clock_seconds, len(run.equity))
    if clock.known and len(folds):
        # Each test window's first and last bar, in the server's clock.
        lengths = (folds["test_end"] - folds["test_start"]).to_numpy()
        firsts = np.concatenate([[0], np.cumsum(lengths)[:-1]])
        folds.insert(5, "test_from", _times(clock.seconds[firsts]))
        folds.insert(6, "test_to", _times(clock.seconds[firsts + lengths - 1]))
    else:
        firsts = np.zeros(0, dtype=np.int64)
    point = next((result.point for result in run.results if getattr(result, "point", None) is not None), None)
    decimals = decimals_of(point)
    start = run.results[0].account.deposit if run.results and run.results[0].account is not None else 0.0
    efficiency = (f"walk-forward efficiency {run.efficiency:.2f}" if run.efficiency == run.efficiency
                  else "no walk-forward efficiency (no gain in sample)")
    figure = _equity_figure(clock, run.equity.to_numpy(), start, run.unit,
                            f"{len(folds)} folds out of sample; {efficiency}", fold_starts=firsts[1:])
    account = run.results[0].account if run.results else None
    extra = {name: value for name, value in costs(run.trades, account).items() if name not in run.summary}
    sections = ['<h2>Summary and equity</h2>', _summary_table(run.summary, extra),
                f'<div class="charts" id="equity">{_svg(figure)}</div>',
                *_price_section(clock, _joined(run.results, "price"), run.trades, decimals, " out of sample"),
                '<h2>Folds</h2>', _frame_table(folds, "folds", decimals),
                '<h2>Holding times</h2>', f'<div id="holding">{_svg(holding_figure(run.trades))}</div>',
                *_trades_sections(run.trades, decimals, "walk-forward-trades.csv", "Trades out of sample")]
    return _write(path, _page(title or f"Walk-forward: {len(folds)} folds", sections))


# ---- Reconciliation --------------------------------------------------------------


def _reconcile_figure(clock, equity, title):
    """Both realised equities and their drift, each drawn from its M4 points."""
    from matplotlib.figure import Figure

    width = 10.0
    figure = Figure(figsize=(width, 6))
    top, bottom = figure.subplots(2, 1, sharex=True, gridspec_kw={"height_ratios": [3, 1]})
    x, y = _thinned(clock, equity["research"].to_numpy())
    top.plot(x, y, color=BLUE, linewidth=1.2, label="research (backtest)", gid="research-line")
    x, y = _thinned(clock, equity["live"].to_numpy())
    top.plot(x, y, color=ORANGE, linewidth=1, linestyle="--", label="live account", gid="live-line")
    x, y = _thinned(clock, equity["drift"].to_numpy())
    bottom.fill_between(x, y, 0.0, color=VERMILLION, linewidth=0, label="drift (live less research)",
                        gid="drift-area")
    top.set_ylabel("realised equity [money]")
    top.set_title(title, fontsize=11)
    top.legend(fontsize=8, loc="upper left")
    bottom.legend(fontsize=8, loc="lower left")
    bottom.set_ylabel("drift [money]")
    for axes in (top, bottom):
        axes.grid(alpha=0.3)
    clock.style(bottom, width)
    figure.tight_layout()
    return figure


def _divergence_section(divergence):
    if divergence is None:
        return '<p id="divergence">No call of the journal differs from the research\'s (or no journal).</p>'
    rows = "".join(f'<tr><td class="name">{html.escape(name)}</td><td>{html.escape(str(value))}</td></tr>'
                   for name, value in divergence.items() if name != "cause")
    return (f'<p id="divergence" class="divergence">{html.escape(divergence["cause"])}</p>'
            f'<table id="divergence-table"><tr><th>Field</th><th>Value</th></tr>{rows}</table>')


def reconcile_report(result, path, title=None):
    research = result.research
    verdict = ("within the tolerances" if result.ok else "beyond the tolerances")
    heading = title or (f"Reconciliation: {len(result.matched):,} matched, {len(result.missed):,} missed, "
                        f"{len(result.extra):,} extra, {verdict}")
    clock = _Clock(_clock_of(research), len(result.equity))
    decimals = decimals_of(research.point)
    tolerance = result.tolerance
    note = (f'<p class="note">Tolerances: {tolerance["bars"]} bars, {_format(tolerance["points"])} points, '
            f'{_format(tolerance["money"])} money. Slippage is in points against the trader (positive: the live '
            "fill was worse); differences are live less research.</p>")
    sections = [
        f'<h2>Summary: <span id="verdict">{verdict}</span></h2>', note,
        _summary_table(result.summary),
        f'<div class="charts" id="equity">{_svg(_reconcile_figure(clock, result.equity, heading))}</div>',
        "<h2>First divergence</h2>", _divergence_section(result.first_divergence),
        f"<h2>Matched ({len(result.matched):,})</h2>", _frame_table(result.matched, "matched", decimals),
        f"<h2>Missed: the research's alone ({len(result.missed):,})</h2>",
        _frame_table(result.missed, "missed", decimals),
        f"<h2>Extra: the live account's alone ({len(result.extra):,})</h2>",
        _frame_table(result.extra, "extra", decimals),
    ]
    return _write(path, _page(heading, sections))
