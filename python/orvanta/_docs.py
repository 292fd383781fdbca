"""The rule functions' docstrings and the package's type stub, both made from
the compiled module's own argument table: the names, kinds and meanings of
each rule's arguments and its tests in order. Nothing here is written per
rule, so that the docs, the stub and the module cannot drift apart.

Run at build time to write the stub beside the compiled module::

    python3 _docs.py PATH/TO/_rules.so PATH/TO/__init__.pyi

This file needs nothing beyond the standard library (not numpy), so that it
can run before the package is importable.
"""

import importlib.machinery
import importlib.util
import sys
import textwrap

# Per kind: (numpydoc type, stub type, what values it takes).
KINDS = {
    "float64": ("float or array_like of float", "_Doubles",
                "integers are taken where a double holds them exactly"),
    "int32": ("int or array_like of int", "_Integers",
              "-2147483648 to 2147483647; whole floats and booleans are taken"),
    "server_time": ("int or array_like of int", "_Integers",
                    "whole seconds since 1970, 0 to 4294967295 (-2147483648 to -1 as a signed clock's same bits)"),
    "int64": ("int or array_like of int", "_Integers", "whole seconds since 1970, in 64 bits"),
}


def describe_module(rules_module):
    """{rule: (((name, kind, meaning, type), ...), (test, ...))} from the
    compiled module's describe(): each argument a record of the rule
    header's argument table (its name, array kind, one-line meaning, and its
    kind as orvanta.h names it)."""
    cached = getattr(describe_module, "_cache", None)
    if cached is not None and cached[0] is rules_module:
        return cached[1]
    described = {}
    for rule, (argument_list, tests) in rules_module.describe().items():
        entries = []
        for entry in argument_list:
            name, kind = entry
            entries.append((name, kind, getattr(entry, "meaning", ""), getattr(entry, "type", kind)))
        described[rule] = (tuple(entries), tuple(tests))
    describe_module._cache = (rules_module, described)
    return described


def _argument_lines(entries):
    lines = []
    for name, kind, meaning, words in entries:
        numpydoc_type, _, takes = KINDS[kind]
        lines.append(f"{name} : {numpydoc_type}")
        held = f"Kind: {kind}" if words == kind else f"Kind: {words}, held as {kind}"
        lines.extend(_wrapped(f"{_sentence(meaning)}{held}; {takes}.", "    "))
    return lines


def _sentence(meaning):
    """The meaning as a sentence of its own, or nothing."""
    meaning = meaning.strip().rstrip(".")
    return f"{meaning[0].upper() + meaning[1:]}. " if meaning else ""


def _wrapped(text, indent, width=79):
    return textwrap.wrap(text, width=width, initial_indent=indent, subsequent_indent=indent) or [indent]


def _test_lines(tests):
    return [f"{code}. ``{name}``" for code, name in enumerate(tests)]


_THREADS = [
    "threads : int, optional",
    "    At most how many threads share the rows (default: one per 16,384 rows",
    "    of an exit rule's work, up to the CPUs the process may use).",
]


def rule_docstring(rule, described):
    entries, tests = described[rule]
    lines = [
        f"{rule} over arrays: True or False for each row, as the library's {rule} answers 1 or 0.",
        "",
        "Every argument is a keyword; each is a scalar or an array (numpy, a pandas",
        "Series, a list), and they broadcast as numpy broadcasts.",
        "",
        "Parameters",
        "----------",
        *_argument_lines(entries),
        *_THREADS,
        "out : numpy.ndarray of bool, optional",
        "    Where to write the answers, as a ufunc's out: the arguments must",
        "    broadcast to its shape. It is returned (an array, whatever came in).",
        "",
        "Returns",
        "-------",
        "numpy.bool_ or numpy.ndarray of bool or pandas.Series",
        "    True where every test held, else False: one numpy.bool_ for scalars alone, an",
        "    array of the broadcast shape, or a Series with the Series' index (and",
        "    their name, when they share one).",
        "",
        "Raises",
        "------",
        "TypeError",
        "    A missing or unknown argument; a value that is not numbers.",
        "ValueError",
        "    A value its kind cannot hold exactly, shapes that do not broadcast,",
        "    Series with different indexes.",
        "",
        "Notes",
        "-----",
        "The tests, in the order the rule makes them (see ``decide_" + rule + "``):",
        "",
        *_test_lines(tests),
    ]
    return "\n".join(lines) + "\n"


def decide_docstring(rule, described):
    entries, tests = described[rule]
    lines = [
        f"Which test decided {rule} for each row, named as the library names its tests.",
        "",
        f"The same arguments as ``{rule}``.",
        "",
        "Parameters",
        "----------",
        *_argument_lines(entries),
        *_THREADS,
        "codes : bool, default False",
        f"    True for the uint8 codes, which index ``orvanta.test_names({rule!r})``.",
        "",
        "Returns",
        "-------",
        "str or numpy.ndarray or pandas.Series",
        "    The deciding test's name: a str for scalars alone, a numpy array of",
        "    names for arrays, a Categorical Series with the index for Series;",
        "    with ``codes=True`` the uint8 codes instead.",
        "",
        "Notes",
        "-----",
        "The tests, in order; the first that fails decides, and",
        "``every_test_held`` when none does:",
        "",
        *_test_lines(tests),
    ]
    return "\n".join(lines) + "\n"


_STUB_HEADER = '''\
# The orvanta package's types, generated at build time from its compiled
# argument table (orvanta/_docs.py). Do not edit.
from typing import Any, Iterable, Mapping, Sequence, TypeAlias, Union

import numpy as np
import numpy.typing as npt
import pandas as pd

from . import dask as dask

_Doubles: TypeAlias = Union[float, npt.ArrayLike]
_Integers: TypeAlias = Union[int, npt.ArrayLike]
_Answers: TypeAlias = Union[np.bool_, npt.NDArray[np.bool_], pd.Series]
_Tests: TypeAlias = Union[str, np.uint8, npt.NDArray[Any], pd.Series]

RULES: tuple[str, ...]
__version__: str

def arguments(rule: str) -> tuple[str, ...]: ...
def test_names(rule: str) -> tuple[str, ...]: ...
def evaluate(frame: pd.DataFrame, rule: str, *, decide: bool = False, threads: int | None = None,
             **fixed: Any) -> pd.Series: ...
def sweep(frame: Any, rule: str, grid: Mapping[str, Iterable[Any]], *, client: Any = None,
          threads: int | None = None, **fixed: Any) -> pd.DataFrame: ...
def write_columns(frame: Any, folder: Any, *, columns: Iterable[str] | None = None) -> Any: ...
def read_columns(folder: Any, columns: Iterable[str] | None = None) -> dict[str, np.ndarray]: ...
class Account:
    point_value: float
    lot: float
    commission: float
    swap_buy: float
    swap_sell: float
    triple_day: int | None
    deposit: float
    swap_days: tuple[int, ...]
    margin: float | None
    leverage: float | None
    contract_size: float | None
    margin_call: float
    stop_out: float
    risk: float | None
    lot_step: float
    min_lot: float
    max_lot: float
    def __init__(self, point_value: float, lot: float = 1.0, commission: float = 0.0, swap_buy: float = 0.0,
                 swap_sell: float = 0.0, triple_day: int | None = 3, deposit: float = 10_000.0,
                 swap_days: Iterable[int] = (1, 2, 3, 4, 5), margin: float | None = None,
                 leverage: float | None = None, contract_size: float | None = None, margin_call: float = 100.0,
                 stop_out: float = 50.0, risk: float | None = None, lot_step: float = 0.01, min_lot: float = 0.01,
                 max_lot: float = 100.0) -> None: ...

class BacktestResult:
    trades: pd.DataFrame
    summary: pd.Series
    equity: pd.Series
    equity_money: pd.Series | None
    account: Account | None
    def __init__(self, trades: pd.DataFrame, summary: pd.Series, equity: pd.Series,
                 equity_money: pd.Series | None = None, account: Account | None = None) -> None: ...
    @property
    def drawdown(self) -> pd.Series: ...
    @property
    def drawdown_money(self) -> pd.Series | None: ...
    def title(self) -> str: ...
    def plot(self, path: Any = None, title: str | None = None) -> Any: ...
    def report(self, path: Any, title: str | None = None) -> Any: ...

def backtest(bars: pd.DataFrame, *, entry: Mapping[str, Any], exit: Mapping[str, Any],
             calendar: Mapping[str, Any] | None = None, hours: Mapping[str, Any] | None = None, point: float,
             max_positions: int = 1, sides: Sequence[str] = ("buy", "sell"), stop_loss: float | None = None,
             take_profit: float | None = None, max_hold: Any = None,
             account: Account | Mapping[str, Any] | None = None,
             server_time_zone: str | None = None, trailing_stop: float | None = None, slippage: float = 0.0,
             fill: str = "close") -> BacktestResult: ...
class WalkForwardResult:
    folds: pd.DataFrame
    trades: pd.DataFrame
    equity: pd.Series
    efficiency: float
    results: list[BacktestResult]
    unit: str
    measure: Any
    def __init__(self, folds: pd.DataFrame, trades: pd.DataFrame, equity: pd.Series, efficiency: float,
                 results: list[BacktestResult], unit: str, measure: Any) -> None: ...
    @property
    def summary(self) -> pd.Series: ...
    def report(self, path: Any, title: str | None = None) -> Any: ...

def walk_forward(bars: pd.DataFrame, grid: Mapping[str, Iterable[Any]], *, train: int, test: int,
                 anchored: bool = False, measure: Any = None, ascending: bool | None = None, client: Any = None,
                 threads: int | None = None, max_tries: int | None = None, seed: int | None = None,
                 constraint: Any = None, **keywords: Any) -> WalkForwardResult: ...
class ReconcileResult:
    matched: pd.DataFrame
    missed: pd.DataFrame
    extra: pd.DataFrame
    summary: pd.Series
    equity: pd.DataFrame
    first_divergence: dict[str, Any] | None
    ok: bool
    research: BacktestResult
    def report(self, path: Any, title: str | None = None) -> Any: ...

def reconcile(live: Any, bars: pd.DataFrame | None = None, journal: Any = None, *,
              research: BacktestResult | None = None, tolerance_bars: int = 1, tolerance_points: float = 0.0,
              tolerance_money: float = 0.005, **backtest_keywords: Any) -> ReconcileResult: ...
def sweep_report(table: pd.DataFrame, path: Any, x: str | None = None, y: str | None = None, measure: str | None = None,
                 result: BacktestResult | None = None, title: str | None = None, rows: int = 50) -> Any: ...
def gmt_offset(server_time: _Integers, utc: _Integers, *,
               threads: int | None = None) -> Union[np.float64, npt.NDArray[np.float64], pd.Series]: ...
'''


def _docstring_literal(text, indent):
    body = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    lines = [indent + line if line else "" for line in body.rstrip().split("\n")]
    lines[0] = indent + '"""' + body.split("\n")[0]
    return "\n".join(lines) + "\n" + indent + '"""'


def stub_text(described):
    parts = [_STUB_HEADER]
    for rule, (entries, _) in described.items():
        keywords = [f"{name}: {KINDS[kind][1]}" for name, kind, _, _ in entries]
        for decide in (False, True):
            extra = ["threads: int | None = None"] + (["codes: bool = False"] if decide else
                                                      ["out: npt.NDArray[np.bool_] | None = None"])
            name = f"decide_{rule}" if decide else rule
            result = "_Tests" if decide else "_Answers"
            doc = decide_docstring(rule, described) if decide else rule_docstring(rule, described)
            signature = ",\n    ".join(["*"] + keywords + extra)
            parts.append(f"def {name}(\n    {signature},\n) -> {result}:\n{_docstring_literal(doc, '    ')}\n")
    return "\n".join(parts)


def _load_rules(path):
    loader = importlib.machinery.ExtensionFileLoader("orvanta._rules", path)
    spec = importlib.util.spec_from_file_location("orvanta._rules", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def write_stub(rules_path, out_path):
    text = stub_text(describe_module(_load_rules(str(rules_path))))
    with open(out_path, "w", encoding="utf-8") as out:
        out.write(text)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: _docs.py PATH/TO/_rules.so PATH/TO/__init__.pyi")
    write_stub(sys.argv[1], sys.argv[2])
