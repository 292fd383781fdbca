"""Bad input: each gets a clear error, and nothing is silently changed."""

import re

import numpy as np
import pandas as pd
import pytest

import orvanta
import orvanta.dask

dd = pytest.importorskip("dask.dataframe")

EXIT = dict(price=105.0, signal_limit=0.0, signal=120.0, signal_level=100.0, reference_price=100.0,
            distance_points=8, point=0.5)
CALENDAR = dict(server_time=1349085600, use_weekday_filter=0, blocked_weekday1=0, blocked_weekday2=0,
                use_month_start_filter=1, lot_size=1.0, traded_volume=1.0, account_balance=1000.0)


def _read_only(rows):
    out = np.zeros(rows, np.bool_)
    out.flags.writeable = False
    return out


def call(**changes):
    return orvanta.close_buy(**{**EXIT, **changes})


BAD = [
    # (what, call, error, message: the text the message holds, or a pattern)
    ("a missing argument", lambda: orvanta.close_buy(**{k: v for k, v in EXIT.items() if k != "signal"}),
     TypeError, "close_buy(): missing argument signal"),
    ("an unknown argument", lambda: call(sginal=1.0), TypeError, "close_buy(): unknown argument 'sginal'"),
    ("a positional argument", lambda: orvanta.close_buy(105.0), TypeError, "positional"),
    ("out of another dtype", lambda: call(price=np.zeros(3), out=np.zeros(3)),
     TypeError, "close_buy(): out must be a numpy array of bool, not an array of float64"),
    ("out that is not an array", lambda: call(out=[False]), TypeError, "out must be a numpy array of bool, not list"),
    ("out of another length", lambda: call(price=np.zeros(3), out=np.zeros(2, np.bool_)),
     ValueError, "close_buy(): the arguments' shape (3,) does not fit out's shape (2,)"),
    ("a read-only out", lambda: call(price=np.zeros(3), out=_read_only(3)), ValueError, "close_buy(): out is read-only"),
    ("out for the deciding tests", lambda: orvanta.decide_close_buy(**EXIT, out=np.zeros(1, np.bool_)),
     TypeError, "decide_close_buy(): unknown argument 'out'"),
    ("shapes that do not broadcast", lambda: call(price=np.zeros(3), signal=np.zeros(4)),
     ValueError, "price has shape (3,) and signal has shape (4,), which do not broadcast"),
    ("a fraction for a 32-bit count", lambda: call(distance_points=np.array([8, 2.5])),
     ValueError, "distance_points must be a whole number from -2147483648 to 2147483647; at position 1 it is 2.5"),
    ("NaN for a 32-bit count", lambda: call(distance_points=np.array([8.0, 9.0, np.nan])),
     ValueError, re.compile("distance_points must be a whole number .* at position 2 it is nan")),
    ("a count beyond 32 bits", lambda: call(distance_points=np.array([1, 2**31])),
     ValueError, "at position 1 it is 2147483648"),
    ("a Python int beyond 64 bits", lambda: call(distance_points=2**70), ValueError, "beyond 64 bits"),
    ("a count below 32 bits", lambda: call(distance_points=[[0, 0], [0, -2**31 - 1]]),
     ValueError, "at position (1, 1) it is -2147483649"),
    ("a server_time beyond 32 bits", lambda: orvanta.can_trade(**{**CALENDAR, "server_time": [0, 2**32]}),
     ValueError, "server_time must be a whole number of seconds from -2147483648 to 4294967295; at position 1"),
    ("a server_time below -2^31", lambda: orvanta.can_trade(**{**CALENDAR, "server_time": -2**31 - 1}),
     ValueError, "server_time must be a whole number of seconds"),
    ("an integer that a double cannot hold", lambda: call(price=np.array([1, 2**53 + 1], dtype=np.int64)),
     ValueError, "price must be exactly a double (every integer up to 2^53 in magnitude is one; beyond, only "
                 "those a double holds, such as 2^53 + 2 or 2^60); at position 1 it is 9007199254740993"),
    ("a Python int that a double cannot hold", lambda: call(price=2**53 + 1), ValueError,
     "price must be exactly a double"),
    ("a masked array", lambda: call(price=np.ma.masked_array([105.0, 104.0], mask=[False, True])), TypeError,
     "price is a masked array, whose mask would be lost; fill it (values.filled(...)) or compress it "
     "(values.compressed()) first"),
    ("a keyword Series not on the frame's index",
     lambda: orvanta.evaluate(pd.DataFrame({"price": [105.0, 104.0, 103.0]}, index=[10, 11, 12]), "close_buy",
                              **{**{k: v for k, v in EXIT.items() if k != "price"},
                                 "signal": pd.Series([120.0, 0.0, 0.0], index=[12, 11, 10])}),
     ValueError, "evaluate('close_buy'): signal is a Series whose index is not the frame's; align it with the frame "
                 "first"),
    ("codes that are not a boolean", lambda: orvanta.decide_close_buy(**EXIT, codes="yes"), TypeError,
     "decide_close_buy(): codes must be True or False, not 'yes'"),
    ("dask.evaluate of threads 0",
     lambda: orvanta.dask.evaluate(dd.from_pandas(pd.DataFrame({"price": [1.0]}), npartitions=1), "close_buy",
                                   **{k: v for k, v in EXIT.items() if k != "price"}, threads=0),
     ValueError, re.compile(r"^orvanta\.dask\.evaluate\('close_buy'\): threads must be a whole number of at least 1, not 0$")),
    ("dask.evaluate of a column of strings",
     lambda: orvanta.dask.evaluate(dd.from_pandas(pd.DataFrame({"price": ["105"]}), npartitions=1), "close_buy",
                                   **{k: v for k, v in EXIT.items() if k != "price"}),
     TypeError, "orvanta.dask.evaluate('close_buy'): price must be numbers, not an array of object"),
    ("dask.evaluate of an unknown argument",
     lambda: orvanta.dask.evaluate(dd.from_pandas(pd.DataFrame({"price": [1.0]}), npartitions=1), "close_buy",
                                   **{k: v for k, v in EXIT.items() if k != "price"}, sginal=1),
     TypeError, "unknown argument 'sginal'"),
    ("dask.evaluate of a pandas frame", lambda: orvanta.dask.evaluate(pd.DataFrame({"price": [1.0]}), "close_buy"),
     TypeError, "ddf must be a dask DataFrame, not DataFrame"),
    ("a sweep's grid value that is a scalar",
     lambda: orvanta.sweep(pd.DataFrame({"price": [105.0]}), "close_buy", {"distance_points": 5},
                           **{k: v for k, v in EXIT.items() if k not in ("price", "distance_points")}),
     TypeError, "sweep('close_buy'): the grid's distance_points must be a list of values, not 5"),
    ("a sweep's grid value that its type cannot hold, at its own position",
     lambda: orvanta.sweep(pd.DataFrame({"price": [105.0]}), "close_buy", {"distance_points": [1, 2.5]},
                           **{k: v for k, v in EXIT.items() if k not in ("price", "distance_points")}),
     ValueError, "distance_points must be a whole number from -2147483648 to 2147483647; at position 1 it is 2.5"),
    ("strings", lambda: call(price=["105", "106"]), TypeError, "price must be numbers, not an array of <U3"),
    ("objects", lambda: call(price=np.array([105.0, None], dtype=object)), TypeError, "must be numbers"),
    ("datetimes for server_time",
     lambda: orvanta.can_trade(**{**CALENDAR, "server_time": np.array(["2012-10-01"], dtype="datetime64[s]")}),
     TypeError, "pass whole seconds since 1970"),
    ("a nullable pandas column", lambda: call(distance_points=pd.Series([8, None], dtype="Int64")),
     TypeError, "pandas dtype Int64"),
    ("Series with different indexes", lambda: call(price=pd.Series([1.0, 2.0], index=[0, 1]),
                                                   signal=pd.Series([1.0, 2.0], index=[1, 2])),
     ValueError, "price and signal are Series with different indexes"),
    ("threads of 0", lambda: call(threads=0), ValueError,
     re.compile(r"^close_buy\(\): threads must be a whole number of at least 1, not 0$")),
    ("threads of 0 for the deciding tests", lambda: orvanta.decide_close_buy(**EXIT, threads=0), ValueError,
     re.compile(r"^decide_close_buy\(\): threads must be a whole number of at least 1, not 0$")),
    ("threads of 0 for a sweep", lambda: orvanta.sweep(pd.DataFrame({"price": [1.0]}), "close_buy",
                                                       {"distance_points": [1]}, threads=0,
                                                       **{k: v for k, v in EXIT.items()
                                                          if k not in ("price", "distance_points")}),
     ValueError, re.compile(r"^sweep\('close_buy'\): threads must be a whole number of at least 1, not 0$")),
    ("an unknown rule", lambda: orvanta.evaluate(pd.DataFrame({"price": [1.0]}), "open_everything"),
     ValueError, "unknown rule 'open_everything'"),
    ("evaluate without a frame", lambda: orvanta.evaluate({"price": [1.0]}, "close_buy", **EXIT),
     TypeError, "frame must be a pandas DataFrame, not dict"),
    ("evaluate with an argument neither column nor keyword",
     lambda: orvanta.evaluate(pd.DataFrame({"price": [1.0]}), "close_buy", signal=1.0),
     TypeError, re.compile("missing arguments signal_limit, .*neither a column of the frame nor a keyword")),
    ("evaluate with an argument both column and keyword",
     lambda: orvanta.evaluate(pd.DataFrame({"price": [1.0]}), "close_buy", **EXIT),
     TypeError, "price is both a column of the frame and a keyword argument"),
]


@pytest.mark.parametrize("what, function, error, message", BAD, ids=[case[0] for case in BAD])
def test_bad_input_is_an_error_naming_it(what, function, error, message):
    with pytest.raises(error) as raised:
        function()
    # Messages are matched as written; a compiled pattern as a pattern.
    found = message.search(str(raised.value)) if isinstance(message, re.Pattern) else message in str(raised.value)
    assert found, str(raised.value)


def misaligned(values):
    """`values` as float64 starting one byte into a buffer, as an array that
    dask received over the network may lie."""
    raw = np.zeros(len(values) * 8 + 1, dtype=np.uint8)
    array = np.frombuffer(raw.data, dtype=np.float64, count=len(values), offset=1)
    raw[1:] = np.asarray(values, dtype=np.float64).view(np.uint8)
    assert not array.flags.aligned
    return array


GOOD = [
    # (what, changes, expected answers)
    ("whole floats for a count", dict(distance_points=np.array([8.0, 10.0])), [1, 0]),
    ("-0.0 for a count", dict(distance_points=-0.0), 1),
    ("uint64 within 32 bits", dict(distance_points=np.array([8, 10], dtype=np.uint64)), [1, 0]),
    ("booleans for a count", dict(distance_points=np.array([True, False])), [1, 1]),
    ("float32 prices", dict(price=np.array([105.0, 104.0], dtype=np.float32)), [1, 0]),
    ("a list", dict(price=[105.0, 104.0]), [1, 0]),
    ("empty arrays", dict(price=np.zeros(0)), []),
    ("a column of a 2-D array (strided)", dict(price=np.array([[105.0, 0.0], [104.0, 0.0]])[:, 0]), [1, 0]),
    ("a misaligned array", dict(price=misaligned([105.0, 104.0] * 100)), [1, 0] * 100),
    ("an integer beyond 2^53 that a double holds", dict(price=np.array([2**60, 104], dtype=np.int64)), [1, 0]),
    ("a Python int beyond 2^53 that a double holds", dict(price=2**60), 1),
]


@pytest.mark.parametrize("what, changes, expected", GOOD, ids=[case[0] for case in GOOD])
def test_values_that_convert_exactly_are_accepted(what, changes, expected):
    answer = call(**changes)
    assert np.asarray(answer).tolist() == expected
    assert np.asarray(answer).dtype == np.bool_


def test_server_time_takes_the_signed_clock_as_the_same_bits():
    signed = np.array([-2**31, -1], dtype=np.int32)
    unsigned = signed.view(np.uint32)
    for values in (signed, signed.astype(np.int64), signed.astype(np.float64), unsigned, unsigned.astype(np.int64)):
        assert (orvanta.decide_can_trade(**{**CALENDAR, "server_time": values}) ==
                orvanta.decide_can_trade(**{**CALENDAR, "server_time": unsigned})).all()


def test_no_copy_of_an_input_already_of_its_type():
    price = np.full(10, 105.0)
    prepared = orvanta._arguments.prepare("test", "close_buy", {**EXIT, "price": price})
    assert np.shares_memory(prepared.arrays[0], price)
    signed = np.zeros(10, dtype=np.int32)
    prepared = orvanta._arguments.prepare("test", "can_trade", {**CALENDAR, "server_time": signed})
    assert np.shares_memory(prepared.arrays[0], signed)


def test_shapes_and_pandas_come_back_as_they_went_in():
    index = pd.date_range("2012-01-01", periods=3, freq="h")
    series = pd.Series([105.0, 104.0, np.nan], index=index)
    answer = call(price=series)
    assert isinstance(answer, pd.Series) and answer.index.equals(index) and answer.dtype == np.bool_
    decided = orvanta.decide_close_buy(**{**EXIT, "price": series})
    assert isinstance(decided, pd.Series) and decided.dtype == "category"
    assert list(decided) == ["every_test_held", "reference_distance", "reference_distance"]
    assert list(decided.cat.categories) == list(orvanta.test_names("close_buy"))
    grid = call(price=np.array([[105.0], [104.0]]), distance_points=np.array([8, 10, 8]))
    assert grid.shape == (2, 3) and grid.tolist() == [[1, 0, 1], [0, 0, 0]]
    assert orvanta.decide_close_buy(**{**EXIT, "price": [[105.0]]}).tolist() == [["every_test_held"]]
    assert orvanta.decide_close_buy(**EXIT, codes=True) == 3
    assert orvanta.decide_close_buy(**EXIT) == "every_test_held"
    assert isinstance(call(), np.bool_) and call()


def test_evaluate_takes_the_frames_columns_and_the_keywords():
    frame = pd.DataFrame({"price": [105.0, 104.0], "signal": [120.0, 120.0], "volume": [1, 2]},
                         index=["a", "b"])
    fixed = {k: v for k, v in EXIT.items() if k not in frame.columns}
    answer = orvanta.evaluate(frame, "close_buy", **fixed)
    assert answer.tolist() == [1, 0] and list(answer.index) == ["a", "b"] and answer.name == "close_buy"
    decided = orvanta.evaluate(frame, "close_buy", decide=True, **fixed)
    assert list(decided) == ["every_test_held", "reference_distance"]
    # Only scalars: every row of the frame gets the same answer.
    assert orvanta.evaluate(frame[["volume"]], "close_buy", **EXIT).tolist() == [1, 1]


@pytest.mark.skipif(orvanta._rules._mxcsr() == 0, reason="no MXCSR on this processor")
@pytest.mark.parametrize("threads", [1, 4])
def test_the_rules_run_in_their_own_floating_point_environment(threads):
    # 0.1 + 0.2 against 3 x 0.1 (equal when rounded to nearest, not when
    # rounded down), and a denormal price (zero when flushed).
    rows = 100_000
    cases = dict(price=np.tile([0.1 + 0.2, 5e-324], rows // 2), signal_limit=0.0, signal=120.0, signal_level=100.0,
                 reference_price=0.0, distance_points=np.tile([3, 0], rows // 2), point=np.tile([0.1, 0.5], rows // 2))
    expected = np.tile([0, 1], rows // 2)
    round_down_flush_to_zero = 0x1F80 | 0x2000 | 0x8000 | 0x0040
    saved = orvanta._rules._mxcsr(round_down_flush_to_zero)
    try:
        answers = orvanta.close_buy(**cases, threads=threads)
        offset = orvanta.gmt_offset(1_700_000_000 + 449, 1_700_000_000)
        left = orvanta._rules._mxcsr()
    finally:
        orvanta._rules._mxcsr(saved)
    assert (answers == expected).all()
    assert offset == 0.0
    # The caller's control bits are put back; the status flags are only ever
    # added to (the pass's inexact and denormal operations raise theirs;
    # numpy itself clears them around its own operations).
    status_flags = 0x3F
    assert left & ~status_flags == round_down_flush_to_zero & ~status_flags
