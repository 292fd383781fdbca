"""The Orvanta rules over whole histories.

Each rule of the library is a function over arrays here, answering exactly as
the library's exported function does row by row (it is the same compiled rule
code), in one pass over the inputs, without the GIL and on all cores for
large inputs::

    import orvanta
    answer = orvanta.open_buy(price=close, point=0.0001, allowed=1, ...)  # numpy bool, True or False
    why = orvanta.decide_open_buy(price=close, point=0.0001, ...)           # the deciding test

Every argument takes the export's name, as a keyword; each is a scalar or an
array (numpy, a pandas Series, anything array-like), and they broadcast as
numpy broadcasts. See also :func:`evaluate` for a DataFrame, :func:`sweep`
for parameter grids, and :mod:`orvanta.dask` for dask DataFrames.
"""

import numpy as np

from . import _docs, _rules
from ._rules import __version__
from ._arguments import (
    RULES,
    arguments,
    check_keywords,
    check_names,
    common_index,
    convert,
    prepare,
    prepare_converted,
    series_name,
    test_names,
)
from ._columns import read_columns, write_columns
from ._sweep import sweep
from ._backtest import Account, BacktestResult, backtest  # the loop around the rules
from ._report import sweep_report
from ._walk_forward import WalkForwardResult, walk_forward
from ._reconcile import ReconcileResult, reconcile

__all__ = [
    "RULES",
    "arguments",
    "test_names",
    "evaluate",
    "sweep",
    "write_columns",
    "read_columns",
    "gmt_offset",
    "backtest",
    "Account",
    "BacktestResult",
    "walk_forward",
    "WalkForwardResult",
    "reconcile",
    "ReconcileResult",
    "sweep_report",
    *RULES,
    *(f"decide_{rule}" for rule in RULES),
]

# Each rule's test names as a numpy array, indexed by the codes.
_NAME_ARRAYS = {rule: np.array(test_names(rule)) for rule in RULES}


def _answers(rule, prepared, threads):
    return _rules.answers(rule, prepared.arrays, prepared.rows, threads)


def _shaped_answers(rule, prepared, threads, name=None):
    out = _answers(rule, prepared, threads)
    if prepared.index is not None:
        import pandas as pd

        return pd.Series(out, index=prepared.index, name=name, copy=False)
    if prepared.shape == ():
        return out[0]
    return out.reshape(prepared.shape)


def _check_out(where, out):
    if not isinstance(out, np.ndarray) or out.dtype != np.bool_:
        described = f"an array of {out.dtype}" if isinstance(out, np.ndarray) else type(out).__name__
        raise TypeError(f"{where}: out must be a numpy array of bool, not {described}")
    if not out.flags.writeable:
        raise ValueError(f"{where}: out is read-only")


def _written_into(where, out, answers):
    """`answers` written into `out`, which is returned: the arguments must
    broadcast to out's shape, as a ufunc's do."""
    answers = np.asarray(answers)
    try:
        fits = np.broadcast_shapes(answers.shape, out.shape) == out.shape
    except ValueError:
        fits = False
    if not fits:
        raise ValueError(f"{where}: the arguments' shape {answers.shape} does not fit out's shape {out.shape}")
    np.copyto(out, answers)
    return out


def _names_of(rule, codes, shape_is_scalar=False):
    """The test names of an array of codes: a str for one code alone."""
    if shape_is_scalar:
        return test_names(rule)[int(codes)]
    return _NAME_ARRAYS[rule][codes]


def _shaped_tests(rule, prepared, threads, codes, name=None):
    out = _rules.tests(rule, prepared.arrays, prepared.rows, threads)
    if prepared.index is not None:
        import pandas as pd

        if codes:
            return pd.Series(out, index=prepared.index, name=name, copy=False)
        categorical = pd.Categorical.from_codes(out, categories=test_names(rule))
        return pd.Series(categorical, index=prepared.index, name=name)
    if prepared.shape == ():
        return out[0] if codes else _names_of(rule, out[0], True)
    out = out.reshape(prepared.shape)
    return out if codes else _names_of(rule, out)


def _text_signature(name, rule, extra):
    """The signature line that a compiled function's docstring begins with,
    which inspect.signature reads."""
    parameters = ["*", *arguments(rule), *(f"{keyword}={default!r}" for keyword, default in extra)]
    return f"{name}({', '.join(parameters)})\n--\n\n"


def _series(out, index, name):
    """Answers or codes as a Series with the inputs' index. The array is
    already one of the index's length: it goes into the Series' block as it
    is, without the checks and inference of pandas' constructor."""
    import pandas as pd

    if not hasattr(pd.Series, "_from_mgr"):
        # pandas before 2.1 (later ones warn of this way).
        from pandas.core.internals import SingleBlockManager

        series = pd.Series(SingleBlockManager.from_array(out, index), fastpath=True)
        series.name = name
        return series
    return pd.Series(out, index=index, name=name, copy=False)


def _answer_function(rule):
    where = f"{rule}()"

    def general(**values):
        threads = _rules.check_threads(values.pop("threads", None), where)
        out = values.pop("out", None)
        if out is not None:
            _check_out(where, out)
        answers = _shaped_answers(rule, prepare(where, rule, values), threads, series_name(values))
        return answers if out is None else _written_into(where, out, answers)

    # Plain floats and ints, numpy arrays and Series of the arguments' own
    # types (and threads=, and an out= array that fits) are read by the
    # compiled function directly; any other call goes to `general`, exactly
    # as it came.
    doc = _text_signature(rule, rule, [("threads", None), ("out", None)])
    doc += _docs.rule_docstring(rule, _docs.describe_module(_rules))
    return _rules._rule_function(rule, False, doc, general, _series)


def _decide_function(rule):
    where = f"decide_{rule}()"

    def general(**values):
        threads = _rules.check_threads(values.pop("threads", None), where)
        codes = values.pop("codes", False)
        if not isinstance(codes, (bool, np.bool_)):
            raise TypeError(f"{where}: codes must be True or False, not {codes!r}")
        return _shaped_tests(rule, prepare(where, rule, values), threads, bool(codes), series_name(values))

    name = f"decide_{rule}"
    doc = _text_signature(name, rule, [("threads", None), ("codes", False)])
    doc += _docs.decide_docstring(rule, _docs.describe_module(_rules))
    return _rules._rule_function(rule, True, doc, general, _series)


for _rule in RULES:
    globals()[_rule] = _answer_function(_rule)
    globals()[f"decide_{_rule}"] = _decide_function(_rule)
del _rule


def evaluate(frame, rule, *, decide=False, threads=None, **fixed):
    """A rule over a pandas DataFrame.

    Parameters
    ----------
    frame : pandas.DataFrame
        Its columns named as the rule's arguments give those row by row
        (other columns are ignored).
    rule : str
        One of :data:`RULES`.
    decide : bool
        False for the answers, True for the deciding tests.
    threads : int, optional
        At most how many threads share the rows (default: one per 16,384 rows
        of an exit rule's work, up to the CPUs the process may use).
    **fixed
        The arguments that are not columns: scalars, arrays of the frame's
        length, or Series with the frame's index.

    Returns
    -------
    pandas.Series
        Named after the rule, with the frame's index: the bool answers, or
        with ``decide=True`` the deciding tests as a Categorical.

    Raises
    ------
    TypeError
        A missing or unknown argument, or one given both as a column and a
        keyword.
    ValueError
        A keyword Series whose index is not the frame's.
    """
    where = f"evaluate({rule!r})"
    names = arguments(rule)
    threads = _rules.check_threads(threads, where)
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
    """GetGmtOffset's figure over arrays, against a given true UTC.

    By how many hours each `server_time` is ahead of `utc`, to the nearest
    quarter hour, half-way going up. This is the local way's figure, with no
    clock read and no state kept; like the export's local way it is not
    range-tested.

    Parameters
    ----------
    server_time : array_like of int
        The trading server's clock, whole seconds since 1970 (0 to
        4294967295, or -2147483648 to -1 as a signed clock's same bits).
    utc : array_like of int
        The true UTC, whole seconds since 1970 (64 bits).
    threads : int, optional
        How many threads share the rows.

    Returns
    -------
    numpy.ndarray or numpy.float64 or pandas.Series
        float64 hours.
    """
    where = "gmt_offset()"
    threads = _rules.check_threads(threads, where)
    values = {"server_time": server_time, "utc": utc}
    arrays = [convert(where, "server_time", "server_time", server_time), convert(where, "utc", "int64", utc)]
    prepared = prepare_converted(where, ["server_time", "utc"], arrays, common_index(where, values))
    out = _rules.gmt_offset(prepared.arrays, prepared.rows, threads)
    if prepared.index is not None:
        import pandas as pd

        return pd.Series(out, index=prepared.index, name=series_name(values), copy=False)
    return out[0] if prepared.shape == () else out.reshape(prepared.shape)


def __getattr__(name):
    # orvanta.dask after a plain `import orvanta`, without importing dask
    # for everyone who does not use it.
    if name == "dask":
        import importlib

        return importlib.import_module(".dask", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
