"""Folders of column files: what write_columns refuses to write, and what
read_columns says of a file that is not as write_columns left it (the file
and what is wrong with it, never numpy's or mmap's own words)."""

import pickle

import numpy as np
import pandas as pd
import pytest

import orvanta


@pytest.fixture
def folder(tmp_path):
    return orvanta.write_columns({"price": np.arange(3.0), "signal": np.arange(3.0)}, tmp_path / "history")


def _save(array, **options):
    return lambda path: np.save(path, array, **options)


# (what was done to price.npy, how, what read_columns says)
SPOILED = [
    ("cut short", lambda p: p.write_bytes(p.read_bytes()[:-8]),
     r"price\.npy: cut short: its header promises 3 rows of float64 \(24 bytes\), the file holds 16$"),
    ("emptied", lambda p: p.write_bytes(b""), r"price\.npy: not a column file: it does not start as a \.npy file"),
    ("its header cut", lambda p: p.write_bytes(p.read_bytes()[:20]), r"price\.npy: a damaged column file"),
    ("a pickle written over it", lambda p: p.write_bytes(pickle.dumps([1.0, 2.0, 3.0])),
     r"price\.npy: not a column file"),
    ("Python objects", _save(np.array([1.0, "a", None], dtype=object), allow_pickle=True),
     r"price\.npy: holds object, not numbers or booleans"),
    ("strings", _save(np.array(["a", "b", "c"])), r"price\.npy: holds <U1, not numbers or booleans"),
    ("two dimensions", _save(np.zeros((3, 2))), r"price\.npy: 2 dimensions, not one"),
    ("a negative row count", lambda p: p.write_bytes(p.read_bytes().replace(b"(3,)", b"(-3,)", 1)),
     r"price\.npy: a damaged column file: its header gives -3 rows"),
    ("a header that does not parse", lambda p: p.write_bytes(p.read_bytes().replace(b"(3,)", b"(3,}", 1)),
     r"price\.npy: a damaged column file: its header cannot be read"),
]


@pytest.mark.parametrize("what, spoil, message", SPOILED, ids=[case[0] for case in SPOILED])
def test_a_spoiled_column_file_is_named_with_what_is_wrong(folder, what, spoil, message):
    spoil(folder / "price.npy")
    with pytest.raises(ValueError, match=message):
        orvanta.read_columns(folder)
    # A sweep over the folder reads it the same way.
    with pytest.raises(ValueError, match=message):
        orvanta.sweep(folder, "close_buy", {"distance_points": [1]}, signal_limit=0.0, signal_level=0.0,
                      reference_price=0.0, point=1.0)


def test_columns_are_mapped_whole_and_an_empty_history_reads(tmp_path):
    written = {"price": np.linspace(0.0, 1.0, 7), "allowed": np.array([1, 0, 1, 1, 0, 0, 1], dtype=np.int32)}
    mapped = orvanta.read_columns(orvanta.write_columns(written, tmp_path / "h"))
    for name, array in written.items():
        np.testing.assert_array_equal(mapped[name], array)
        assert mapped[name].dtype == array.dtype and not mapped[name].flags.writeable
    empty = orvanta.read_columns(orvanta.write_columns({"price": np.empty(0)}, tmp_path / "e"))
    assert empty["price"].shape == (0,)


def test_write_columns_refuses_what_read_columns_would_refuse(folder):
    times = pd.DataFrame({"server_time": pd.date_range("2027-01-04", periods=3, freq="h", tz="UTC")})
    with pytest.raises(TypeError, match=r"column server_time holds datetimes \(datetime64\[ns, UTC\]\); give times "
                                        r"as whole seconds since 1970"):
        orvanta.write_columns(times, folder)
    for column in (pd.array([1, 2, 3], dtype="Int64"), pd.Categorical(["a", "b", "a"]), pd.array([True, None, False])):
        with pytest.raises(TypeError, match=rf"column x has pandas dtype {column.dtype}; convert it first"):
            orvanta.write_columns(pd.DataFrame({"x": column}), folder)
    with pytest.raises(ValueError, match=r"no column 'nope' to write"):
        orvanta.write_columns(pd.DataFrame({"x": [1.0]}), folder, columns=["nope"])
    with pytest.raises(ValueError, match=r"'a\\x00b' cannot name a column file"):
        orvanta.write_columns({"a\0b": np.zeros(3)}, folder)
    with pytest.raises(ValueError, match=r"holds columns of 3 rows \((price|signal)\.npy\), and these have 5; a folder "
                                         r"holds one history"):
        orvanta.write_columns({"reference_price": np.zeros(5)}, folder)
    assert sorted(p.name for p in folder.iterdir()) == ["price.npy", "signal.npy"]
    # Replacing every column at once is a new history, and is written.
    orvanta.write_columns({"price": np.zeros(5), "signal": np.ones(5)}, folder)
    assert len(orvanta.read_columns(folder)["signal"]) == 5
