#!/usr/bin/python3
"""Every exit status the README promises for the orvanta command, checked
exactly, with its message: one row per case of (arguments, standard input,
status, what standard error says). Run as

    check_statuses.py PATH/TO/orvanta

with ORVANTA_TIME_SERVERS=off (nothing here may ask a time server).
"""

import contextlib
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HEADER = "price,signal_limit,signal,signal_level,reference_price,distance_points,point\n"
GOOD_ROW = "105,0,120,100,100,8,0.5\n"
CLOSE_BUY = ["--price", "105", "--signal_limit", "0", "--signal", "120", "--signal_level", "100",
             "--reference_price", "100", "--distance_points", "8", "--point", "0.5"]
CAN_TRADE_MAP = ["map", "can_trade", "--use_weekday_filter", "1", "--blocked_weekday1", "3", "--blocked_weekday2", "7",
                 "--use_month_start_filter", "1", "--out", "-"]
CAN_OPEN_MAP = ["map", "can_open", "--day_after", "1", "--day_before", "30", "--use_hours", "1", "--use_window1", "1",
                "--window1_start", "22", "--window1_end", "0", "--use_window2", "1", "--window2_start", "8",
                "--window2_end", "12", "--use_window3", "0", "--window3_start", "0", "--window3_end", "0",
                "--out", "-"]
# A backtest: a buy wherever the signal is -100, closed 5 points up.
BACKTEST = ["backtest", "-", "--point", "1",
            "--entry", "reference_price=1000,change1_end=0,change1_start=0,change1_points=-1e9,change2_end=0,"
                       "change2_start=0,change2_points=-1e9,distance_points=0,signal_limit=0,signal_level=50,"
                       "use_anchor=0,anchor_points=0",
            "--exit", "signal_limit=-1e9,signal_level=-1e9,distance_points=5,signal=0"]
BARS = "server_time,price,signal\n100,100,-100\n160,90,0\n220,120,0\n"
# A live loop's journal: an order row, then one call row logged as answered.
JOURNAL = "kind,bar,server_time,function,answer," + HEADER.rstrip("\n") + ",event\n" + \
    "order,0,100,,,,,,,,,,open\ncall,1,160,close_buy,{}," + GOOD_ROW


def replacing(arguments, name, value):
    out = list(arguments)
    out[out.index(name) + 1] = value
    return out


# (what, arguments, standard input, status, standard error: the exact text,
#  a pattern it matches whole, or None where it must only say something)
CASES = [
    ("a call", ["close_buy", *CLOSE_BUY], "", 0, ""),
    ("help", ["--help"], "", 0, ""),
    ("a function's help", ["close_buy", "--help"], "", 0, ""),
    ("no arguments", [], "", 2, "orvanta: A subcommand is required\nSee: orvanta --help\n"),
    ("an unknown function", ["close_everything"], "", 2,
     re.compile(r"orvanta: unknown function or command 'close_everything'; the functions are (\w+, ){10}and the "
                r"commands replay, map, backtest, reconcile and time-server\nSee: orvanta --help\n")),
    ("an unknown option", ["close_buy", *CLOSE_BUY, "--colour", "1"], "", 2,
     "orvanta: The following arguments were not expected: 1 --colour\nSee: orvanta --help\n"),
    ("a missing argument", ["close_buy", "--price", "1"], "", 2,
     "orvanta: --signal_limit is required\nSee: orvanta --help\n"),
    ("a value that is not a number", ["close_buy", *replacing(CLOSE_BUY, "--price", "abc")], "", 2,
     "orvanta: --price: 'abc' is not a number\n"),
    ("two bad values, two messages",
     ["close_buy", *replacing(replacing(CLOSE_BUY, "--price", "abc"), "--distance_points", "1.5")], "", 2,
     "orvanta: --price: 'abc' is not a number\norvanta: --distance_points: '1.5' is not an integer\n"),
    ("a double beyond its range", ["close_buy", *replacing(CLOSE_BUY, "--price", "1e400")], "", 2,
     "orvanta: --price: '1e400' is beyond the range of a double (write inf for infinity)\n"),
    ("a double nearer to zero than any, read as 0", ["close_buy", *replacing(CLOSE_BUY, "--point", "1e-400")], "",
     0, ""),
    ("replay: a double nearer to zero than any, read as 0", ["replay", "close_buy", "-"],
     HEADER + "105,0,120,100,100,8,-1e-400\n", 0, ""),
    ("replay: every row evaluated", ["replay", "close_buy", "-"], HEADER + GOOD_ROW, 0, ""),
    ("replay: a row failed", ["replay", "close_buy", "-"], HEADER + "105,0,abc,100,100,8,0.5\n", 1,
     "<stdin>:2: column signal: 'abc' is not a number\n<stdin>: 1 row failed\n"),
    ("replay: an unusable header", ["replay", "close_buy", "-"], "price,signal\n" + GOOD_ROW, 2,
     "<stdin>:1: no column for argument 'signal_limit'\n<stdin>:1: no column for argument 'signal_level'\n"
     "<stdin>:1: no column for argument 'reference_price'\n<stdin>:1: no column for argument 'distance_points'\n"
     "<stdin>:1: no column for argument 'point'\n"),
    ("replay: a directory", ["replay", "close_buy", "/"], "", 2, "orvanta: / is a directory, not a CSV file\n"),
    ("replay: no such file", ["replay", "close_buy", "/nonexistent/rows.csv"], "", 2,
     "orvanta: cannot open /nonexistent/rows.csv\n"),
    ("replay: an unknown function", ["replay", "close_everything", "-"], "", 2, None),
    ("replay: a journal's answers as logged", ["replay", "--journal", "-"], JOURNAL.format(1), 0, ""),
    ("replay: a journal's answer otherwise", ["replay", "--journal", "-"], JOURNAL.format(0), 1,
     "<stdin>:3: close_buy answers 1, the journal says 0: all three tests held: signal 120 is above signal_level 100 "
     "and signal_limit 0, and price - reference_price = 5 is above distance_points x point = 4\n"
     "<stdin>: 1 of 1 call differs from the journal\n"),
    ("replay: a journal without answers", ["replay", "--journal", "-"], "kind,function\n", 2,
     "<stdin>:1: no column 'answer' (a journal's call rows need kind, function and answer)\n"),
    ("replay: a journal with a function", ["replay", "close_buy", "--journal", "-"], "", 2,
     "orvanta: replay --journal FILE takes no FUNCTION or FILE: the journal names each call's function\n"),
    ("replay: neither a function nor a journal", ["replay"], "", 2,
     "orvanta: replay needs FUNCTION and FILE (or --journal FILE)\n"),
    ("backtest: done", BACKTEST, BARS, 0, ""),
    ("backtest: no --point", [a for a in BACKTEST if a not in ("--point", "1")], BARS, 2,
     "orvanta: --point is required\nSee: orvanta --help\n"),
    ("backtest: a point that is not positive", replacing(BACKTEST, "--point", "0"), BARS, 2,
     "orvanta backtest: --point: '0' is not a positive finite number\n"),
    ("backtest: an argument no rule has", [*BACKTEST, "--exit", "anchor_points=3"], BARS, 2,
     "orvanta backtest: --exit: close_buy takes no argument 'anchor_points'; it takes price, signal_limit, "
     "signal, signal_level, reference_price, distance_points, point\n"),
    ("backtest: an argument neither given nor a column",
     replacing(BACKTEST, "--exit", "signal_limit=-1e9,distance_points=5,signal=0"), BARS, 2,
     "orvanta backtest: --exit: close_buy is missing signal_level (neither given as NAME=VALUE nor a column of "
     "<stdin>)\n"),
    ("backtest: a value that is not of its kind nor a column",
     replacing(BACKTEST, "--exit", "signal_limit=-1e9,signal_level=-1e9,distance_points=2.5,signal=0"), BARS, 2,
     "orvanta backtest: --exit distance_points: '2.5' is not an integer (nor is it a column of <stdin>)\n"),
    ("backtest: binding the bars' price", [*BACKTEST, "--entry", "price=signal"], BARS, 2,
     "orvanta backtest: --entry: price is the bars' price column\n"),
    ("backtest: no price column", BACKTEST, "server_time,signal\n100,-100\n", 2,
     "orvanta backtest: <stdin>:1: no price column (the bars need server_time and price)\n"),
    ("backtest: a high without a low", BACKTEST, "server_time,price,signal,high\n100,100,-100,101\n", 2,
     "orvanta backtest: <stdin>:1: a high column without low; give both or neither\n"),
    ("backtest: a cell that is not a number", BACKTEST, BARS + "280,abc,0\n", 2,
     "orvanta backtest: <stdin>:5: column price: 'abc' is not a number\n"),
    ("backtest: the clock going back", BACKTEST, BARS + "219,100,0\n", 2,
     "orvanta backtest: <stdin>:5: column server_time: 219 is before 220 on line 4: the loop takes the bars in "
     "their order (sort them first)\n"),
    ("backtest: a spread that is not finite", BACKTEST, "server_time,price,signal,spread_points\n100,100,-100,nan\n",
     2, "orvanta backtest: <stdin>:2: column spread_points: nan is not finite (the ask would be unknown)\n"),
    ("backtest: a negative spread", BACKTEST, "server_time,price,signal,spread_points\n100,100,-100,1\n"
     "160,90,0,-0.5\n", 2, "orvanta backtest: <stdin>:3: column spread_points: -0.5 is negative (the ask is never "
     "below the bid)\n"),
    ("backtest: an infinite price", BACKTEST, BARS + "280,inf,0\n", 2,
     "orvanta backtest: <stdin>:5: column price: inf is infinite (an empty cell or nan is none)\n"),
    ("backtest: an infinite low", BACKTEST, "server_time,price,signal,high,low\n100,100,-100,,\n160,90,0,95,-inf\n",
     2, "orvanta backtest: <stdin>:3: column low: -inf is infinite (an empty cell or nan is none)\n"),
    ("backtest: an infinite open", BACKTEST, "server_time,price,signal,high,low,open\n100,100,-100,,,\n160,90,0,95,89,inf\n",
     2, "orvanta backtest: <stdin>:3: column open: inf is infinite (an empty cell or nan is none)\n"),
    ("backtest: an open without a high and a low", BACKTEST, "server_time,price,signal,open\n100,100,-100,100\n", 2,
     "orvanta backtest: <stdin>:1: an open column without high and low; an open is the first price of a bar's range, "
     "give all three\n"),
    ("backtest: swap_days of no weekday", BACKTEST + ["--account", "point_value=1,swap_days=17"], BARS, 2,
     "orvanta backtest: --account swap_days: '17' is not distinct weekdays as digits from 0 (Sunday) to 6, such as "
     "12345, or none\n"),
    ("backtest: fill at the next open without an open", BACKTEST + ["--fill", "next_open"], BARS, 2,
     "orvanta backtest: <stdin>:1: --fill next_open needs an open column (with high and low)\n"),
    ("backtest: no price, high or low is no error", BACKTEST, "server_time,price,signal,high,low\n100,100,-100,,\n"
     "160,nan,0,nan,\n", 0, ""),
    ("backtest: a subnormal point", replacing(BACKTEST, "--point", "1e-310"), BARS, 2,
     "orvanta backtest: --point: '1e-310' is not a positive finite number of at least 2.2250738585072014e-308 "
     "(a normal double)\n"),
    ("backtest: an account's field in two options", [*BACKTEST, "--account", "point_value=10", "--account",
                                                     "point_value=5"], BARS, 2,
     "orvanta backtest: --account: point_value is given twice\n"),
    ("backtest: an account's field twice in one list", [*BACKTEST, "--account", "point_value=10,lot=1,lot=2"],
     BARS, 2, "orvanta backtest: --account: lot is given twice\n"),
    ("backtest: an account without its point value", [*BACKTEST, "--account", "lot=0.1"], BARS, 2,
     "orvanta backtest: --account needs point_value (the value of one point for one lot)\n"),
    ("backtest: sides neither buy nor sell", [*BACKTEST, "--sides", "long"], BARS, 2,
     "orvanta backtest: --sides: 'long' is not buy, sell or buy,sell\n"),
    ("backtest: a holding time of 0", [*BACKTEST, "--max_hold", "0"], BARS, 2,
     "orvanta backtest: --max_hold: '0' is not a whole number of seconds of at least 1\n"),
    ("backtest: no such file", ["backtest", "/nonexistent/bars.csv", *BACKTEST[2:]], "", 2,
     "orvanta: cannot open /nonexistent/bars.csv\n"),
    ("replay: --max-row-bytes 0", ["replay", "close_buy", "-", "--max-row-bytes", "0"], "", 2,
     "orvanta: --max-row-bytes: '0' is not a whole number of bytes from 1 to 1099511627776\n"),
    ("replay: --max-row-bytes not a number", ["replay", "close_buy", "-", "--max-row-bytes", "1e3"], "", 2,
     "orvanta: --max-row-bytes: '1e3' is not a whole number of bytes from 1 to 1099511627776\n"),
    ("replay: a clock option of GetGmtOffset", ["replay", "close_buy", "-", "--now", "5"], "", 2,
     "orvanta: --now, --reported-utc and --local-utc-at-request are options of GetGmtOffset only\n"),
    ("map: a year", [*CAN_TRADE_MAP, "--year", "2027"], "", 0, ""),
    ("map: a month", [*CAN_OPEN_MAP, "--month", "2027-03"], "", 0, ""),
    *[(f"map: the year {text!r}", [*CAN_TRADE_MAP, "--year", text], "", 2,
       f"orvanta: --year: '{text}' is not a year from 1970 to 2105, written as four digits\n")
      for text in ("+2027", " 2027", "2027 ", "02027", "1969", "2106", "20x7", "")],
    *[(f"map: the month {text!r}", [*CAN_OPEN_MAP, "--month", text], "", 2,
       f"orvanta: --month: '{text}' is not a month like 2027-03, from 1970-01 to 2106-01\n")
      for text in ("2027- 3", "2027-3", "2027-13", "2027-00", "2027-03x", "2027+03", " 2027-03", "2106-02",
                   "1969-12", "")],
    ("map: an unwritable file", [*CAN_TRADE_MAP[:-1], "/nonexistent/map.svg", "--year", "2027"], "", 2,
     "orvanta: cannot write /nonexistent/map.svg\n"),
    ("time-server with the source off", ["time-server"], "", 1,
     "orvanta time-server: the time source is off (ORVANTA_TIME_SERVERS); name a server to ask\n"),
    ("time-server of a malformed server", ["time-server", "[::1"], "", 2,
     "orvanta time-server: '[::1' is not HOST, HOST:PORT or [IPv6]:PORT\n"),
    *[(f"GetGmtOffset: a report of {text}", ["GetGmtOffset", "--server_time", "1700007200", "--use_reference", "1",
                                            "--reported-utc", text, "--local-utc-at-request", "1700000000"], "", 2,
       f"orvanta: --reported-utc: '{text}' is outside the signed 32-bit range of a time source's report "
       "(-2147483648 to 2147483647)\n")
      for text in ("5994967296", "2147483648", "-2147483649")],
    ("GetGmtOffset: an empty --now", ["GetGmtOffset", "--server_time", "1", "--use_reference", "0", "--now", ""], "",
     2, "orvanta: --now: '' is not a whole count of seconds\n"),
    ("GetGmtOffset: an empty --reported-utc", ["GetGmtOffset", "--server_time", "1", "--use_reference", "1",
                                               "--reported-utc", "", "--local-utc-at-request", "1349078400"], "", 2,
     "orvanta: --reported-utc: '' is not a whole count of seconds\n"),
    ("GetGmtOffset: --now beyond 64 bits", ["GetGmtOffset", "--server_time", "1", "--use_reference", "0", "--now",
                                            "99999999999999999999999"], "", 2,
     "orvanta: --now: '99999999999999999999999' is outside the signed 64-bit range of a count of seconds\n"),
    ("GetGmtOffset's reference way with the source off",
     ["GetGmtOffset", "--server_time", "2012-10-01T10:00", "--use_reference", "1", "--now", "1349085600"], "", 0, ""),
]


@contextlib.contextmanager
def sntp_server(ahead_seconds):
    """A server-mode SNTP responder on 127.0.0.1 whose clock is this one's
    plus `ahead_seconds`; yields its port."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(0.1)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                request, client = sock.recvfrom(1024)
            except socket.timeout:
                continue
            if len(request) < 48:
                continue
            now = time.time() + ahead_seconds
            stamp = struct.pack("!II", int(now) + 2208988800, int((now % 1) * 2**32))
            reply = bytearray(48)
            reply[0] = (4 << 3) | 4  # leap indicator 0, version 4, server mode
            reply[1] = 2  # stratum
            reply[12:16] = b"TEST"
            reply[16:24] = stamp
            reply[24:32] = request[40:48]  # the originate: the request's transmit
            reply[32:40] = stamp
            reply[40:48] = stamp
            sock.sendto(bytes(reply), client)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield sock.getsockname()[1]
    finally:
        stop.set()
        thread.join()
        sock.close()


def run(cli, arguments, stdin, **options):
    return subprocess.run([cli, *arguments], input=stdin.encode(), capture_output=True, **options)


def main():
    cli = sys.argv[1]
    assert os.environ.get("ORVANTA_TIME_SERVERS") == "off", "set ORVANTA_TIME_SERVERS=off"
    failures = []
    for what, arguments, stdin, status, message in CASES:
        done = run(cli, arguments, stdin)
        err = done.stderr.decode(errors="replace")
        if isinstance(message, re.Pattern):
            said = message.fullmatch(err) is not None
        else:
            said = bool(err) if message is None else err == message
        if done.returncode != status or not said:
            failures.append(f"{what}: status {done.returncode} (expected {status}), stderr {err!r}"
                            + ("" if message is None else f" (expected {message!r})"))

    # Standard input that is a directory, or closed: one message and status
    # 2, as for a directory named as the file.
    directory = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    try:
        for what, line, stdin, message in (
                ("replay: standard input a directory", ["replay", "close_buy", "-"], directory,
                 "orvanta: standard input is a directory, not a CSV file\n"),
                ("replay: standard input closed", ["replay", "close_buy", "-"], None,
                 "orvanta: cannot read standard input: it is closed\n"),
                ("replay --journal: standard input a directory", ["replay", "--journal", "-"], directory,
                 "orvanta: standard input is a directory, not a journal\n"),
                ("backtest: standard input closed", BACKTEST, None,
                 "orvanta: cannot read standard input: it is closed\n")):
            closing = {} if stdin is not None else {"preexec_fn": lambda: os.close(0)}
            done = subprocess.run([cli, *line], stdin=stdin, capture_output=True, **closing)
            if done.returncode != 2 or done.stderr.decode() != message:
                failures.append(f"{what}: status {done.returncode}, stderr {done.stderr!r} (expected {message!r})")
    finally:
        os.close(directory)

    # The reasons the command gives where a status alone says too little.
    reference = run(cli, CASES[-1][1], "").stdout.decode()
    if "ORVANTA_TIME_SERVERS=off: the time source is off" not in reference:
        failures.append(f"GetGmtOffset does not say that the time source is off: {reference!r}")

    # Output that cannot be written: status 1 and one message.
    with open("/dev/full", "wb") as full:
        for what, arguments, stdin, message in (
                ("a call to a full disk", ["close_buy", *CLOSE_BUY], "", "orvanta: cannot write the output\n"),
                ("a replay to a full disk", ["replay", "close_buy", "-"], HEADER + GOOD_ROW,
                 "orvanta replay: cannot write the output\n"),
                ("a backtest to a full disk", BACKTEST, BARS, "orvanta backtest: cannot write the output\n"),
                ("a map to a full disk", [*CAN_TRADE_MAP, "--year", "2027"], "", "orvanta map: cannot write -\n")):
            done = subprocess.run([cli, *arguments], input=stdin.encode(), stdout=full, stderr=subprocess.PIPE)
            if done.returncode != 1 or done.stderr.decode() != message:
                failures.append(f"{what}: status {done.returncode}, stderr {done.stderr!r}")

    # A reader that closes early ends the command quietly, with the status
    # of what was done until then (0; 1 when a replayed row had failed).
    with tempfile.NamedTemporaryFile("w", suffix=".csv") as rows:
        rows.write(HEADER + "105,0,abc,100,100,8,0.5\n" + GOOD_ROW * 50_000)
        rows.flush()
        for what, arguments, status in (("a replay", ["replay", "close_buy", rows.name], 1),
                                        ("a JSON replay", ["replay", "close_buy", rows.name, "--json"], 1),
                                        ("a map", [*CAN_OPEN_MAP, "--month", "2027-03"], 0)):
            process = subprocess.Popen([cli, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            process.stdout.readline()
            process.stdout.close()
            err = process.stderr.read().decode()
            process.wait(timeout=60)
            expected_err = f"{rows.name}:2: column signal: 'abc' is not a number\n" if status == 1 else ""
            if process.returncode != status or err != expected_err:
                failures.append(f"{what} to a reader that closed: status {process.returncode}, stderr {err!r}")

    # time-server against an SNTP server of our own on loopback whose clock
    # is this one's: accepted, and the server's clock minus the local one is
    # shown signed with three decimals, near zero (how near depends on how
    # busy the machine is; the rounding of a value near zero to +0.000 is the
    # command's unit test's).
    with sntp_server(ahead_seconds=0.0) as port:
        done = run(cli, ["time-server", f"127.0.0.1:{port}"], "")
        out = done.stdout.decode()
        found = re.search(r"server minus local clock ([+-]\d+\.\d{3}) s", out)
        if done.returncode != 0 or not found or found.group(1) == "-0.000" or abs(float(found.group(1))) > 0.25:
            failures.append(f"time-server near no offset: status {done.returncode}, {out!r}")

    for failure in failures:
        print(failure)
    print(f"{len(CASES) + 8} cases, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
