#!/usr/bin/python3
"""orvanta map's pictures: each is well-formed XML, renders with rsvg-convert,
and shows the right colour at days and minutes whose answer is known.

    check_maps.py ORVANTA RSVG_CONVERT WORK_DIR
"""
import pathlib
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

SVG = "{http://www.w3.org/2000/svg}"
OPEN, YEAR_TURN, BLOCKED, LAST_FIVE = "#0072b2", "#8c8c8c", "#cc79a7", "#e69f00"


def read_png(path):
    """Width, height and a pixel function of an 8-bit RGB or RGBA PNG."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, chunks = 8, []
    width = height = channels = 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, "an unexpected PNG form"
            channels = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            chunks.append(body)
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append(line)
        previous = line

    def pixel(x, y):
        line = rows[y]
        return "#%02x%02x%02x" % tuple(line[x * channels:x * channels + 3])

    return width, height, pixel


def render(orvanta, rsvg, work, name, arguments):
    svg = work / f"{name}.svg"
    png = work / f"{name}.png"
    subprocess.run([orvanta, "map", *arguments, "--out", str(svg)], check=True)
    tree = ET.parse(svg)  # well-formed XML, or this raises
    subprocess.run([rsvg, str(svg), "-o", str(png)], check=True)
    return tree, read_png(png)


def main():
    orvanta, rsvg, work = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
    work.mkdir(parents=True, exist_ok=True)
    failures = []

    tree, (_, _, pixel) = render(orvanta, rsvg, work, "can_trade-2027", [
        "can_trade", "--year", "2027", "--use_weekday_filter", "1", "--blocked_weekday1", "3",
        "--blocked_weekday2", "7", "--use_month_start_filter", "1"])
    days = {r.get("id"): r for r in tree.iter(SVG + "rect") if r.get("id", "").startswith("d")}
    if len(days) != 365:
        failures.append(f"can_trade 2027 has {len(days)} days")
    for day, colour, why in [("2027-12-15", YEAR_TURN, "15 December is closed"),
                             ("2027-01-15", YEAR_TURN, "15 January is closed"),
                             ("2027-01-16", OPEN, "16 January, a Saturday, is open"),
                             ("2027-03-10", BLOCKED, "a Wednesday, the blocked weekday"),
                             ("2027-03-01", LAST_FIVE, "a Monday among days 1 to 6"),
                             ("2027-03-09", OPEN, "an ordinary Tuesday")]:
        rect = days["d" + day]
        x = int(float(rect.get("x")) + float(rect.get("width")) / 2)
        y = int(float(rect.get("y")) + float(rect.get("height")) / 2)
        if rect.get("fill") != colour or pixel(x, y) != colour:
            failures.append(f"can_trade {day}: drawn {rect.get('fill')}, rendered {pixel(x, y)}, not {colour} ({why})")
    if not any("closed: a blocked weekday" in (t.text or "") for t in tree.iter(SVG + "text")):
        failures.append("can_trade: the legend does not name the blocked weekday")

    tree, (_, _, pixel) = render(orvanta, rsvg, work, "can_open-2027-03", [
        "can_open", "--month", "2027-03", "--day_after", "1", "--day_before", "30", "--use_hours", "1",
        "--use_window1", "1", "--window1_start", "22", "--window1_end", "0",
        "--use_window2", "1", "--window2_start", "8", "--window2_end", "12",
        "--use_window3", "0", "--window3_start", "0", "--window3_end", "0"])
    runs = []
    for rect in tree.iter(SVG + "rect"):
        title = rect.find(SVG + "title")
        if title is None:
            continue
        words = title.text.split(", ", 1)  # "March 10", "22:00 to 23:54: open"
        day = int(words[0].split()[1])
        start, end = words[1].split(": ", 1)[0].split(" to ")
        minute = lambda t: int(t[:2]) * 60 + int(t[3:5])
        runs.append((day, minute(start), minute(end), rect))

    def colour_at(day, hh, mm):
        m = hh * 60 + mm
        for d, first, last, rect in runs:
            if d == day and first <= m <= last:
                x = int(float(rect.get("x"))) + (m - first)
                y = int(float(rect.get("y")) + float(rect.get("height")) / 2)
                return rect.get("fill"), pixel(x, y)
        return None, None

    for day, hh, mm, colour, why in [(10, 23, 54, OPEN, "22 to 0 admits 23:54"),
                                     (10, 23, 55, LAST_FIVE, "and not 23:55"),
                                     (10, 22, 0, OPEN, "from 22:00"),
                                     (10, 21, 59, BLOCKED, "but not before"),
                                     (10, 11, 54, OPEN, "8 to 12 admits 11:54"),
                                     (10, 11, 55, LAST_FIVE, "and not 11:55"),
                                     (1, 10, 0, YEAR_TURN, "day 1 is not after day_after 1"),
                                     (30, 10, 0, YEAR_TURN, "day 30 is not before day_before 30")]:
        drawn, rendered = colour_at(day, hh, mm)
        if drawn != colour or rendered != colour:
            failures.append(f"can_open March {day} {hh:02}:{mm:02}: drawn {drawn}, rendered {rendered}, "
                            f"not {colour} ({why})")

    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
