#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs: raw argument areas, laid out as the
export table gives them (little-endian, first argument first), at the edges
the rules care about. Run it from anywhere; it rewrites seeds/."""
import math
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
INT32_MIN = -2**31
NAN = math.nan
INF = math.inf


def pack(layout, *values):
    return struct.pack("<" + layout, *values)


def entry(price=100.0, point=0.5, allowed=1, reference_price=104.0, change1_end=103.0, change1_start=101.0,
          change1_points=3.0, change2_end=50.0, change2_start=47.0, change2_points=5.0, distance_points=7,
          signal_limit=0.0, signal=-150.0, signal_level=100.0, use_anchor=1, anchor_points=20, anchor_price=111.0):
    return pack("ddidddddddidddiid", price, point, allowed, reference_price, change1_end, change1_start,
                change1_points, change2_end, change2_start, change2_points, distance_points, signal_limit, signal,
                signal_level, use_anchor, anchor_points, anchor_price)


def sell(**changes):
    values = dict(reference_price=96.0, change1_end=101.0, change1_start=103.0, change2_end=47.0,
                  change2_start=50.0, signal=150.0, anchor_price=89.0)
    values.update(changes)
    return entry(**values)


def exit_area(price, signal_limit, signal, signal_level, reference_price, distance_points, point):
    return pack("dddddid", price, signal_limit, signal, signal_level, reference_price, distance_points, point)


def time_area(server_time, *words):
    # can_trade reads bytes 0-43, can_open bytes 0-51 of the same input.
    words = list(words) + [0] * (12 - len(words))
    return pack("I12i", server_time, *words)


def gmt(server_time, use_reference, pointer, now, report, reported_utc, local_at_request, stored_quarters=0):
    # report: bit 0 makes a report first, bit 1 stores an earlier offset,
    # bit 2 widens the report to 64 bits.
    return pack("IiIqBiqb", server_time, use_reference, pointer, now, report, reported_utc, local_at_request,
                stored_quarters)


def sntp_reply(reply, sent=(0xE8F00000, 0x12345678), t1=1_700_000_000 * 10**9, t4_after=10_000_000):
    # The request's transmit timestamp, the send time t1 and the wait until
    # the reply, then the datagram itself.
    return struct.pack("<IIqq", sent[0], sent[1], t1, t4_after) + bytes(reply)


def good_reply(sent=(0xE8F00000, 0x12345678), stratum=2, first_byte=0x24, code=b"TEST"):
    server = 1_700_000_002 + 2208988800
    return (bytes([first_byte, stratum, 0, 0]) + bytes(8) + code + bytes(8) +
            struct.pack(">II", *sent) + struct.pack(">IIII", server, 0, server, 1000))


SEEDS = {
    "entry_rules": {
        "buy": entry(),
        "sell": sell(),
        "buy_equal_distance": entry(distance_points=8),
        "buy_int32_min_distance": entry(distance_points=INT32_MIN),
        "buy_int32_min_anchor": entry(anchor_points=INT32_MIN),
        "buy_nan_anchor": entry(anchor_price=NAN),
        "buy_negative_zero_anchor": entry(anchor_price=-0.0, anchor_points=1000),
        "buy_point_zero": entry(point=0.0),
        "buy_infinite_point": entry(point=INF, change1_points=0.0),
        "sell_limit_not_mirrored": sell(signal_limit=200.0),
        "sell_int32_min_distance": sell(distance_points=INT32_MIN),
        "x87_edge": entry(point=0.1, change1_points=3.0, change1_start=0.0, change1_end=0.30000000000000004),
    },
    "exit_rules": {
        "close_buy": exit_area(105.0, 0.0, 120.0, 100.0, 100.0, 8, 0.5),
        "close_sell": exit_area(95.0, 0.0, -120.0, 100.0, 100.0, 8, 0.5),
        "equal_distance": exit_area(105.0, 0.0, 120.0, 100.0, 100.0, 10, 0.5),
        "int32_min": exit_area(-2e9, 0.0, -120.0, 100.0, 100.0, INT32_MIN, 0.5),
        "nan_signal": exit_area(105.0, 0.0, NAN, 100.0, 100.0, 8, 0.5),
        "infinite_point": exit_area(105.0, 0.0, 120.0, 100.0, 100.0, 0, INF),
    },
    "time_filters": {
        "epoch": time_area(0, 1, 6, 0, 1, 1, 9, 17),
        "december_14_last_second": time_area(1797292799, 0, 0, 32, 1, 1, 22, 0),
        "december_15": time_area(1797292800),
        "january_15_last_second": time_area(1800057599),
        "january_16": time_area(1800057600),
        "monday_2012_10_01": time_area(1349085600, 0, 0, 1, 1, 1, 9, 12, 1, 14, 18),
        "past_2038": time_area(2147483648, 1, 2, 2, 1, 1, 3, 25),
        "last_second": time_area(4294967295, 6, 8, 1, 1, 6, 7),
        "window_edge": time_area(1349106899, 0, 32, 1, 1, 8, 16),
    },
    "gmt_offset": {
        "reference_two_hours": gmt(1700007200, 1, 1, 1700000000, 1, 1700000000, 1700000000),
        "half_way_up": gmt(1700000450, 1, 1, 1700000000, 1, 1700000000, 1700000000),
        "half_way_negative": gmt(1699999550, 1, 1, 1700000000, 1, 1700000000, 1700000000),
        "range_top": gmt(1700050849, 1, 1, 1700000000, 1, 1700000000, 1700000000),
        "range_dropped": gmt(1700050850, 1, 1, 1700000000, 1, 1700000000, 1700000000),
        "local_way": gmt(1700072000, 0, 1, 1700000000, 0, 0, 0),
        "server_time_zero": gmt(0, 1, 1, 1700000000, 1, 1700000000, 1700000000),
        "null_pointer": gmt(1700007200, 1, 0, 1700000000, 1, 1700000000, 1700000000),
        "negative_clock": gmt(1700007200, 1, 1, -5, 1, 1700000000, 1700000000),
        "clock_set_back": gmt(1700007200, 1, 1, 1, 1, 100, 2000000000),
        "stored_offset_kept": gmt(1700072000, 1, 1, 1700000000, 3, 1700000000, 1700000000, 12),
        "report_past_2038": gmt(1700007200, 1, 1, 3000000000, 5, 7, 3000000000),
    },
    "sntp_reply": {
        "good": sntp_reply(good_reply()),
        "version_3": sntp_reply(good_reply(first_byte=0x1C)),
        "kiss_rate": sntp_reply(good_reply(stratum=0, first_byte=0xE4, code=b"RATE")),
        "unsynchronised": sntp_reply(good_reply(first_byte=0xE4)),
        "short": sntp_reply(good_reply()[:47]),
        "spoofed": sntp_reply(good_reply(sent=(1, 2))),
        "server_list": b"127.0.0.1:123,[::1]:4123,time.example.org,off",
    },
}

# The CSV reader's: a byte for the size of the pieces the input comes in, a
# byte for the row limit (1 + 4 x the byte), then the CSV.
def csv_input(piece, limit_byte, text):
    return bytes([piece, limit_byte]) + text


SEEDS["csv_reader"] = {
    "rows": csv_input(3, 255, b"price,signal,point\n88.25,-150,0.5\n100.0,7,1e-3\n"),
    "quotes": csv_input(1, 255, b'a,"b,c","say ""hi"""\r\n"two\nlines",,x\nlast'),
    "line_ends": csv_input(2, 255, b'\xef\xbb\xbfa,b\r"x\ry",1\r2,3\r\n\n'),
    "too_long": csv_input(5, 2, b'a,b\n"xxxxxxxxxx\nyy"\nc,d\n123456789"0\n"c",d\n'),
    "unclosed": csv_input(7, 255, b'a,"never closed\r'),
    "numbers": csv_input(16, 255, b"12345678.12345678,-0,007,9007199254740993,1.,.5,+5,-2147483649,2012-10-01\n"),
}

for family, seeds in SEEDS.items():
    folder = HERE / "seeds" / family
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for name, data in seeds.items():
        (folder / name).write_bytes(data)
