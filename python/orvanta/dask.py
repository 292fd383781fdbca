"""The rules over dask DataFrames: each partition evaluated by
:func:`orvanta.evaluate` where it lies, on whatever scheduler dask runs
(threads, processes or a distributed cluster).

For parameter grids over a history that fits in a worker's memory, see
:func:`orvanta.sweep` with a ``client``.
"""

import numpy as np
import pandas as pd

from . import _arguments, _rules
from . import evaluate as _evaluate_frame


def evaluate(ddf, rule, *, decide=False, threads=1, **fixed):
    """`rule` over a dask DataFrame, as :func:`orvanta.evaluate` over each
    partition: a dask Series (bool answers, or with ``decide=True`` the
    deciding tests as a Categorical) with the frame's divisions.

    threads: per partition (default 1: dask runs partitions side by side).
    The arguments are checked here, before any partition is computed.
    """
    where = f"orvanta.dask.evaluate({rule!r})"
    names = _arguments.arguments(rule)
    if not (hasattr(ddf, "columns") and hasattr(ddf, "map_partitions")):
        raise TypeError(f"{where}: ddf must be a dask DataFrame, not {type(ddf).__name__}")
    _rules.check_threads(threads, where)
    if not isinstance(decide, (bool, np.bool_)):
        raise TypeError(f"{where}: decide must be True or False, not {decide!r}")
    columns = set(ddf.columns)
    _arguments.check_keywords(where, rule, columns, fixed)
    given = set(fixed) | {name for name in names if name in columns}
    _arguments.check_names(where, rule, given, " (neither a column of the frame nor a keyword argument)")
    kinds = dict(_arguments._describe(rule)[0])
    for name, value in fixed.items():
        if np.ndim(value) != 0:
            raise ValueError(f"{where}: {name} must be a scalar (a partition's rows are not the whole frame's)")
        _arguments.convert(where, name, kinds[name], value)
    # The columns' types, from the frame's meta: a string or categorical
    # column is an error now, not when the partitions are computed.
    for name in names:
        if name in columns:
            _arguments.convert(where, name, kinds[name], ddf._meta[name])
    if decide:
        meta = pd.Series(pd.Categorical.from_codes([], categories=_arguments.test_names(rule)), name=rule)
    else:
        meta = pd.Series([], dtype="bool", name=rule)
    used = [name for name in names if name in columns]
    return ddf[used].map_partitions(
        _evaluate_partition, rule, where, decide=decide, threads=threads, meta=meta, **fixed
    )


def _evaluate_partition(part, rule, where, *, decide, threads, partition_info=None, **fixed):
    """One partition, with a bad value reported where the caller finds it:
    by the row's index label in the whole frame, not by its position in the
    partition, which the caller never sees."""
    try:
        return _evaluate_frame(part, rule, decide=decide, threads=threads, **fixed)
    except _arguments.ArgumentValueError as error:
        number = partition_info["number"] if partition_info else None
        within = f" (row {error.flat} of partition {number})" if number is not None else ""
        raise ValueError(f"{where}: {error.name} must be {error.wanted}; at the row labelled "
                         f"{part.index[error.flat]!r}{within} it is {error.value!r}") from None
