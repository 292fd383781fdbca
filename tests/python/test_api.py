"""The package's shape as a user meets it: what each kind of input gives back,
the direct way for plain inputs against the general one, the names it
exports, and its type stub against the module."""

import ast
import inspect
import os
import pathlib
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import orvanta

# Where this orvanta is, for the programs these tests start.
ENV = dict(os.environ, PYTHONPATH=str(pathlib.Path(orvanta.__file__).resolve().parents[1]))

EXIT = dict(price=105.0, signal_limit=0.0, signal=120.0, signal_level=100.0, reference_price=100.0,
            distance_points=8, point=0.5)
CALENDAR = dict(server_time=1349085600, use_weekday_filter=0, blocked_weekday1=0, blocked_weekday2=0,
                use_month_start_filter=1, lot_size=1.0, traded_volume=1.0, account_balance=1000.0)

# Calls that the compiled side reads directly and calls that it hands to the
# general way, each answered alike: `threads=` always takes the general way.
DIRECT = [
    # (what, rule, changes, read directly)
    ("scalars", "close_buy", {}, True),
    ("a numpy float64 scalar", "close_buy", dict(price=np.float64(105.0)), True),
    ("a float array", "close_buy", dict(price=np.array([105.0, 104.0, np.nan, -np.inf])), True),
    ("a strided float array", "close_buy", dict(price=np.array([[105.0, 1.0], [104.0, 2.0]])[:, 0]), True),
    ("an int32 array for a count", "close_buy", dict(distance_points=np.array([8, 10, -2**31], dtype=np.int32)),
     True),
    ("an int64 array for a count", "close_buy", dict(distance_points=np.array([8, 10])), False),
    ("a whole float for a count", "close_buy", dict(distance_points=8.0), False),
    ("a bool for a count", "close_buy", dict(distance_points=True), False),
    ("an int beyond 2^53 for a double", "close_buy", dict(price=2**60), False),
    ("a list", "close_buy", dict(price=[105.0, 104.0]), False),
    ("a big-endian array", "close_buy", dict(price=np.array([105.0, 104.0], dtype=">f8")), False),
    ("arrays of two lengths that broadcast", "close_buy",
     dict(price=np.array([105.0, 104.0]), signal=np.array([[120.0], [0.0]])), False),
    ("a negative clock as an int", "can_trade", dict(server_time=-1), True),
    ("a signed clock's array", "can_trade", dict(server_time=np.array([-2**31, -1, 1349085600], dtype=np.int32)),
     True),
    ("an unsigned clock's array", "can_trade", dict(server_time=np.array([0, 2**32 - 1], dtype=np.uint32)), True),
    ("a clock beyond 32 bits as an int", "can_trade", dict(server_time=2**32), False),
]


@pytest.mark.parametrize("what, rule, changes, direct", DIRECT, ids=[case[0] for case in DIRECT])
def test_the_direct_way_answers_as_the_general_one(what, rule, changes, direct):
    values = {**(EXIT if rule == "close_buy" else CALENDAR), **changes}
    assert (orvanta._rules.call(rule, False, dict(values)) is not None) == direct
    function, decide = getattr(orvanta, rule), getattr(orvanta, f"decide_{rule}")
    try:
        general = function(**values, threads=1)
    except ValueError as error:
        with pytest.raises(ValueError, match=str(error).split(";")[0].replace("(", r"\(").replace(")", r"\)")):
            function(**values)
        return
    answer = function(**values)
    assert type(answer) is type(general) and np.asarray(answer).dtype == np.bool_
    assert np.array_equal(answer, general)
    assert np.array_equal(decide(**values), decide(**values, threads=1))
    assert np.array_equal(decide(**values, codes=True), decide(**values, codes=True, threads=1))


def test_decide_answers_in_the_numpy_way():
    names = orvanta.test_names("close_buy")
    # Scalars: a str (codes: a numpy uint8).
    assert orvanta.decide_close_buy(**EXIT) == "every_test_held"
    assert isinstance(orvanta.decide_close_buy(**EXIT), str)
    code = orvanta.decide_close_buy(**EXIT, codes=True)
    assert isinstance(code, np.uint8) and names[code] == "every_test_held"
    # numpy in, numpy out, in one and more dimensions: no pandas object.
    for price in (np.array([105.0, 104.0]), [105.0, 104.0], np.array([[105.0], [104.0]])):
        decided = orvanta.decide_close_buy(**{**EXIT, "price": price})
        assert isinstance(decided, np.ndarray) and decided.shape == np.shape(price)
        assert decided.ravel().tolist() == ["every_test_held", "reference_distance"]
        codes = orvanta.decide_close_buy(**{**EXIT, "price": price}, codes=True)
        assert codes.dtype == np.uint8 and [names[c] for c in codes.ravel()] == decided.ravel().tolist()
    # A Series in: a Categorical Series with its index.
    series = pd.Series([105.0, 104.0], index=[7, 3])
    decided = orvanta.decide_close_buy(**{**EXIT, "price": series})
    assert isinstance(decided, pd.Series) and decided.dtype == "category" and list(decided.index) == [7, 3]
    assert list(decided.cat.categories) == list(names)
    codes = orvanta.decide_close_buy(**{**EXIT, "price": series}, codes=True)
    assert isinstance(codes, pd.Series) and codes.dtype == np.uint8 and list(codes.index) == [7, 3]


def test_numpy_input_needs_no_pandas():
    program = ("import sys, numpy as np, orvanta; "
               "d = orvanta.decide_close_buy(price=np.array([105.0, 104.0]), signal_limit=0, signal=120.0, "
               "signal_level=100.0, reference_price=100.0, distance_points=np.array([8, 8]), point=0.5); "
               "assert 'pandas' not in sys.modules, 'pandas was imported'; print(d.tolist())")
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=ENV)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "['every_test_held', 'reference_distance']"


@pytest.mark.parametrize("names, expected", [(("close", "close"), "close"), (("close", "other"), None),
                                             (("close", None), None)])
def test_a_series_name_is_kept_when_every_series_shares_it(names, expected):
    price = pd.Series([105.0, 104.0], name=names[0])
    signal = pd.Series([120.0, 120.0], name=names[1])
    assert orvanta.close_buy(**{**EXIT, "price": price, "signal": signal}).name == expected
    assert orvanta.decide_close_buy(**{**EXIT, "price": price, "signal": signal}).name == expected


def test_evaluate_pairs_a_keyword_series_by_label():
    frame = pd.DataFrame({"price": [105.0, 105.0, 105.0]}, index=[10, 11, 12])
    signal = pd.Series([120.0, 0.0, 0.0], index=[12, 11, 10])
    fixed = {k: v for k, v in EXIT.items() if k not in ("price", "signal")}
    answer = orvanta.evaluate(frame, "close_buy", signal=signal.reindex(frame.index), **fixed)
    assert answer.tolist() == [0, 0, 1]
    assert orvanta.evaluate(frame, "close_buy", signal=signal.sort_index(), **fixed).tolist() == [0, 0, 1]


def test_no_public_name_is_collected_by_pytest(tmp_path):
    public = set(orvanta.__all__) | {name for name in dir(orvanta) if not name.startswith("_")}
    assert [name for name in public if name.startswith("test")] == ["test_names"]
    user = tmp_path / "test_user.py"
    user.write_text("from orvanta import *\nfrom orvanta import test_names\n\n"
                    "def test_mine():\n    assert test_names('close_buy')[-1] == 'every_test_held'\n")
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(user)],
                         capture_output=True, text=True, cwd=tmp_path, env=ENV)
    assert run.returncode == 0 and "1 passed" in run.stdout, run.stdout + run.stderr


def test_dask_is_there_after_a_plain_import():
    program = "import orvanta; print(orvanta.dask.evaluate.__module__)"
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, env=ENV)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "orvanta.dask"
    with pytest.raises(AttributeError, match="has no attribute 'dusk'"):
        orvanta.dusk  # noqa: B018


def _stub():
    path = pathlib.Path(orvanta.__file__).with_name("__init__.pyi")
    assert path.is_file(), f"no stub beside {orvanta.__file__}"
    assert pathlib.Path(orvanta.__file__).with_name("py.typed").is_file()
    return ast.parse(path.read_text())


def test_the_stub_lists_every_function_as_the_module_has_it():
    stub = _stub().body
    functions = {node.name: node for node in stub if isinstance(node, ast.FunctionDef)}
    classes = {node.name for node in stub if isinstance(node, ast.ClassDef)}
    exported = [name for name in orvanta.__all__ if callable(getattr(orvanta, name))
                and not isinstance(getattr(orvanta, name), type)]
    assert not set(exported) - set(functions), "exported functions missing from the stub"
    exported_classes = {name for name in orvanta.__all__ if isinstance(getattr(orvanta, name), type)}
    assert not exported_classes - classes, "exported classes missing from the stub"
    for name in functions:
        stubbed = functions[name].args
        parameters = inspect.signature(getattr(orvanta, name)).parameters.values()
        keyword_only = [p.name for p in parameters if p.kind is inspect.Parameter.KEYWORD_ONLY]
        positional = [p.name for p in parameters if p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD]
        assert [a.arg for a in stubbed.kwonlyargs] == keyword_only, name
        assert [a.arg for a in stubbed.args] == positional, name
        defaults = {p.name: p.default for p in parameters if p.default is not inspect.Parameter.empty
                    and p.kind is inspect.Parameter.KEYWORD_ONLY}
        stubbed_defaults = {a.arg: ast.literal_eval(d) for a, d in zip(stubbed.kwonlyargs, stubbed.kw_defaults)
                            if d is not None}
        assert stubbed_defaults == defaults, name
        if name in orvanta.RULES or name.startswith("decide_"):
            assert ast.get_docstring(functions[name]) == inspect.getdoc(getattr(orvanta, name)), name


@pytest.mark.parametrize("rule", orvanta.RULES)
def test_the_docstrings_give_each_argument_and_the_tests_in_order(rule):
    for function in (getattr(orvanta, rule), getattr(orvanta, f"decide_{rule}")):
        doc = function.__doc__
        positions = [doc.index(f"\n{name} : ") for name in orvanta.arguments(rule)]
        assert positions == sorted(positions)
        tests = [doc.index(f"{code}. ``{name}``") for code, name in enumerate(orvanta.test_names(rule))]
        assert tests == sorted(tests)
        # Each argument's meaning, from the rule header's table.
        flat = " ".join(doc.split()).lower()
        for argument in orvanta._rules.describe()[rule][0]:
            assert argument.meaning and " ".join(argument.meaning.rstrip(".").split()).lower() in flat, argument


@pytest.mark.parametrize("rule", orvanta.RULES)
def test_the_direct_way_answers_as_the_exports_row_by_row(rule, library):
    # The threshold tables in their arguments' own types, read directly.
    from tables import table_for

    kinds = dict(orvanta._arguments._describe(rule)[0])
    table = {name: orvanta._arguments.convert("test", name, kinds[name], values[:20_000])
             for name, values in table_for(rule).items()}
    assert orvanta._rules.call(rule, False, dict(table)) is not None
    function = getattr(library, rule)
    expected = [function(*row) for row in zip(*(table[name].tolist() for name in orvanta.arguments(rule)))]
    assert getattr(orvanta, rule)(**table).tolist() == expected
    decided = getattr(orvanta, f"decide_{rule}")(**table)
    assert ((decided == "every_test_held") == (np.array(expected) == 1)).all()
    assert decided.tolist() == getattr(orvanta, f"decide_{rule}")(**table, threads=3).tolist()


# Calls that the compiled function reads directly (Series of their own types,
# threads=, codes=) and their answers taken through lists, which always go the
# general way: the same values, and for Series the index and the shared name.
_INDEX = pd.date_range("2012-01-01", periods=4, freq="h")
_PRICE = pd.Series([105.0, 104.0, np.nan, 106.0], index=_INDEX, name="close")
SERIES_AND_KEYWORDS = [
    ("a Series", dict(price=_PRICE), "close"),
    ("two Series of one index and name", dict(price=_PRICE, signal=pd.Series(120.0, index=_INDEX, name="close")),
     "close"),
    ("two Series of two names", dict(price=_PRICE, signal=pd.Series(120.0, index=_INDEX, name="signal")), None),
    ("Series of equal but distinct indexes", dict(price=_PRICE, signal=pd.Series(120.0, index=_INDEX.copy())),
     None),
    ("a Series and an array", dict(price=_PRICE, signal=np.array([120.0, 0.0, 120.0, 120.0])), "close"),
    ("an int32 Series for a count", dict(price=_PRICE, distance_points=pd.Series(np.int32(8), index=_INDEX)), None),
]


@pytest.mark.parametrize("what, changes, name", SERIES_AND_KEYWORDS, ids=[c[0] for c in SERIES_AND_KEYWORDS])
def test_series_come_back_as_series_of_bool_with_their_index(what, changes, name):
    values = {**EXIT, **changes}
    answer = orvanta.close_buy(**values)
    assert isinstance(answer, pd.Series) and answer.dtype == np.bool_
    assert answer.index.equals(_INDEX) and answer.name == name
    listed = {k: (list(v) if isinstance(v, (pd.Series, np.ndarray)) else v) for k, v in values.items()}
    assert answer.tolist() == orvanta.close_buy(**listed).tolist()
    for threads in (1, 3):
        pd.testing.assert_series_equal(orvanta.close_buy(**values, threads=threads), answer)
    codes = orvanta.decide_close_buy(**values, codes=True)
    assert isinstance(codes, pd.Series) and codes.tolist() == orvanta.decide_close_buy(**listed, codes=True).tolist()
    decided = orvanta.decide_close_buy(**values)
    assert decided.dtype == "category" and decided.tolist() == orvanta.decide_close_buy(**listed).tolist()


def _over_prices_ahead(price):
    """A bool array lying over the bytes of `price`'s later rows: answers
    written to it row by row would change prices not yet read."""
    return price.view(np.bool_)[price.nbytes // 2:][:len(price)]


_ROWS = np.linspace(95.0, 115.0, 40_000)
OUT = [
    # (what, arguments, out's maker)
    ("arrays", dict(price=_ROWS), lambda: np.zeros(len(_ROWS), np.bool_)),
    ("arrays on three threads", dict(price=_ROWS, threads=3), lambda: np.zeros(len(_ROWS), np.bool_)),
    ("a Series", dict(price=pd.Series(_ROWS[::10_000], index=list("abcd"))), lambda: np.zeros(4, np.bool_)),
    ("scalars alone, broadcast to out", {}, lambda: np.zeros(5, np.bool_)),
    ("a list", dict(price=list(_ROWS[::8000])), lambda: np.zeros(5, np.bool_)),
    ("rows broadcast to a 2-D out", dict(price=_ROWS[::20_000]), lambda: np.zeros((3, 2), np.bool_)),
    ("a strided out", dict(price=_ROWS[::800]), lambda: np.zeros(100, np.bool_)[::2]),
]


@pytest.mark.parametrize("what, changes, make", OUT, ids=[case[0] for case in OUT])
def test_out_is_written_and_returned(what, changes, make):
    values = {**EXIT, **changes}
    out = make()
    expected = np.broadcast_to(np.asarray(orvanta.close_buy(**values)), out.shape)
    assert orvanta.close_buy(**values, out=out) is out
    assert expected.any()  # out starts all False: a call that wrote nothing fails
    np.testing.assert_array_equal(out, expected)


def _over_one_price(rows):
    """One price read for every row (a view of stride 0) whose bytes lie
    under out's first rows, beside prices of their own for the signal."""
    raw = np.zeros(rows + 8, np.uint8)
    cell = raw[:8].view(np.float64)
    cell[0] = 105.0
    price = np.broadcast_to(cell, (rows,))
    return dict(price=price, signal=np.linspace(100.0, 130.0, rows)), raw[:rows].view(np.bool_)


OVERLAPS = [
    # (what, maker of (arguments, out))
    ("out over the prices' later rows",
     lambda: (lambda price: (dict(price=price), _over_prices_ahead(price)))(np.linspace(95.0, 115.0, 4096))),
    ("out over one price broadcast to every row", lambda: _over_one_price(len(_ROWS))),
]


@pytest.mark.parametrize("what, make", OVERLAPS, ids=[case[0] for case in OVERLAPS])
def test_out_over_the_arguments_own_bytes_gets_the_answers_of_the_arguments_as_given(what, make):
    changes, out = make()
    expected = orvanta.close_buy(**{**EXIT, **{name: np.array(value) for name, value in changes.items()}})
    assert orvanta.close_buy(**{**EXIT, **changes}, out=out) is out
    np.testing.assert_array_equal(out, expected)


def test_keywords_beside_the_arguments_are_checked_as_the_general_way_checks_them():
    price = np.array([105.0, 104.0])
    assert orvanta.close_buy(**{**EXIT, "price": price}, threads=np.int64(2)).tolist() == [True, False]
    assert orvanta.decide_close_buy(**{**EXIT, "price": price}, codes=True, threads=1).tolist() == [3, 2]
    for bad in (0, -1, 1.5, True, "2"):
        with pytest.raises(ValueError, match="threads must be a whole number of at least 1"):
            orvanta.close_buy(**{**EXIT, "price": price}, threads=bad)
    with pytest.raises(TypeError, match="codes must be True or False"):
        orvanta.decide_close_buy(**EXIT, codes=1)
    with pytest.raises(TypeError):
        orvanta.close_buy(105.0, **{k: v for k, v in EXIT.items() if k != "price"})
    with pytest.raises(TypeError, match="unknown argument 'prize'"):
        orvanta.close_buy(**EXIT, prize=1.0)
    with pytest.raises(TypeError, match="missing argument point"):
        orvanta.close_buy(**{k: v for k, v in EXIT.items() if k != "point"})
