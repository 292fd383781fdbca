"""The Orvanta rules over whole histories.

Each rule of the library is a function over arrays here, answering exactly as
the library's exported function does row by row (it is the same compiled rule
code), in one pass over the inputs, without the GIL and on all cores for
large inputs::

    import orvanta
    answer = orvanta.open_buy(price=close, point=0.0001, allowed=1, ...)  # int8, 1 or 0
    why = orvanta.decide_open_buy(price=close, point=0.0001, ...)           # the deciding test

Every argument takes the export's name, as a keyword; each is a scalar or an
array (numpy, a pandas Series, anything array-like), and they broadcast as
numpy broadcasts. See also :func:`evaluate` for a DataFrame, :func:`sweep`
for parameter grids, and :mod:`orvanta.dask` for dask DataFrames.
"""

import inspect

import numpy as np

from . import _rules
from ._rules import __version__
from ._arguments import (
    RULES,
    arguments,
    check_keywords,
    check_names,
    check_threads,
    common_index,
    convert,
    prepare,
    prepare_converted,
    tests,
)
from ._columns import read_columns, write_columns
from ._sweep import sweep
from ._backtest import BacktestResult, backtest  # noqa: F401  (the loop around the rules)

__all__ = [
    "RULES",
    "arguments",
    "tests",
    "evaluate",
    "sweep",
    "write_columns",
    "read_columns",
    "gmt_offset",
    *RULES,
    *(f"decide_{rule}" for rule in RULES),
]


def _answers(rule, prepared, threads):
    return _rules.answers(rule, prepared.arrays, prepared.rows, check_threads(threads, prepared.rows))


def _shaped_answers(rule, prepared, threads, name=None):
    out = _answers(rule, prepared, threads)
    if prepared.index is not None:
        import pandas as pd

        return pd.Series(out, index=prepared.index, name=name, copy=False)
    if prepared.shape == ():
        return out[0]
    return out.reshape(prepared.shape)


def _shaped_tests(rule, prepared, threads, codes, name=None):
    out = _rules.tests(rule, prepared.arrays, prepared.rows, check_threads(threads, prepared.rows))
    if codes:
        return out.reshape(prepared.shape) if prepared.shape != () else out[0]
    names = tests(rule)
    if prepared.shape == ():
        return names[out[0]]
    if len(prepared.shape) > 1:
        return np.asarray(names, dtype=object)[out].reshape(prepared.shape)
    import pandas as pd

    categorical = pd.Categorical.from_codes(out, categories=names)
    if prepared.index is not None:
        return pd.Series(categorical, index=prepared.index, name=name)
    return categorical


def _signature(rule, extra):
    parameters = [inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY) for name in arguments(rule)]
    parameters += [inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=default) for name, default in extra]
    return inspect.Signature(parameters)


def _answer_function(rule):
    def function(**values):
        threads = values.pop("threads", None)
        return _shaped_answers(rule, prepare(f"{rule}()", rule, values), threads)

    function.__name__ = function.__qualname__ = rule
    function.__signature__ = _signature(rule, [("threads", None)])
    function.__doc__ = (
        f"{rule} over arrays: 1 or 0 for each row (int8), as the library's {rule} answers.\n\n"
        f"Arguments, by name: {', '.join(arguments(rule))}. Each is a scalar or an array; they broadcast.\n"
        f"A pandas Series in gives a Series with its index out; scalars alone give one numpy int8.\n"
        f"threads: how many threads share the rows (default: all cores for large inputs)."
    )
    return function


def _decide_function(rule):
    def function(**values):
        threads = values.pop("threads", None)
        codes = values.pop("codes", False)
        return _shaped_tests(rule, prepare(f"decide_{rule}()", rule, values), threads, codes)

    function.__name__ = function.__qualname__ = f"decide_{rule}"
    function.__signature__ = _signature(rule, [("threads", None), ("codes", False)])
    function.__doc__ = (
        f"Which test decided {rule} for each row, named as the library names its tests:\n"
        f"{', '.join(tests(rule))}.\n\n"
        f"A pandas Categorical for one dimension (a Series when a Series came in), the name for scalars,\n"
        f"an object array of names for more dimensions. codes=True gives the uint8 codes instead,\n"
        f"which index orvanta.tests({rule!r})."
    )
    return function


for _rule in RULES:
    globals()[_rule] = _answer_function(_rule)
    globals()[f"decide_{_rule}"] = _decide_function(_rule)
del _rule


def evaluate(frame, rule, *, decide=False, threads=None, **fixed):
    """`rule` over a pandas DataFrame: its columns named as the rule's
    arguments supply those (other columns are ignored), the keywords the rest.

    Returns a Series with the frame's index: the int8 answers, or with
    ``decide=True`` the deciding tests as a Categorical.
    """
    where = f"evaluate({rule!r})"
    names = arguments(rule)
    if not (hasattr(frame, "columns") and hasattr(frame, "index")):
        raise TypeError(f"{where}: frame must be a pandas DataFrame, not {type(frame).__name__}")
    check_keywords(where, rule, frame.columns, fixed)
    values = {name: frame[name] for name in names if name in frame.columns}
    values.update(fixed)
    check_names(where, rule, values, " (neither a column of the frame nor a keyword argument)")
    prepared = prepare(where, rule, values, frame_index=frame.index)
    if decide:
        return _shaped_tests(rule, prepared, threads, False, name=rule)
    return _shaped_answers(rule, prepared, threads, name=rule)


def gmt_offset(server_time, utc, *, threads=None):
    """GetGmtOffset's figure over arrays, against a given true UTC: by how
    many hours each `server_time` is ahead of `utc` (whole seconds since
    1970), to the nearest quarter hour, half-way going up. This is the local
    way's figure, with no clock read and no state kept; like the export's
    local way it is not range-tested. float64 out."""
    where = "gmt_offset()"
    values = {"server_time": server_time, "utc": utc}
    arrays = [convert(where, "server_time", "server_time", server_time), convert(where, "utc", "int64", utc)]
    prepared = prepare_converted(where, ["server_time", "utc"], arrays, common_index(where, values))
    out = _rules.gmt_offset(prepared.arrays, prepared.rows, check_threads(threads, prepared.rows))
    if prepared.index is not None:
        import pandas as pd

        return pd.Series(out, index=prepared.index, copy=False)
    return out[0] if prepared.shape == () else out.reshape(prepared.shape)
