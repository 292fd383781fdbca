"""Parameter sweeps: one rule over a whole history for every combination of a
grid of parameter values, counting for each how often the rule answered 1
and which test stopped it the rest of the time.

The compiled rule counts up to 16 parameter sets in one pass over the rows,
each block of rows evaluated for every set while it is in the cache (nothing
is written per row). Locally the threads share each pass's rows; with a
dask.distributed Client the sets are shared among the cluster's workers, the
history sent to each worker once.
"""

import itertools

import numpy as np

from . import _rules
from ._arguments import _describe, arguments, check_keywords, check_names, convert, default_threads, prepare_converted, test_names

# Parameter sets evaluated together in one pass over the rows.
_SETS_PER_PASS = 16

# Tasks per worker thread on a cluster: enough to even out the load, few
# enough that scheduling costs nothing beside the passes.
_TASKS_PER_THREAD = 2


def _columns_of(data):
    """The column names of a DataFrame, or of a dict of arrays."""
    return list(data.columns) if hasattr(data, "columns") else list(data)


def _layout(data):
    """(column names, rows) of a DataFrame."""
    return list(data.columns), len(data.index)


def _plan(where, rule, columns, grid, fixed):
    names = arguments(rule)
    if not isinstance(grid, dict):
        raise TypeError(f"{where}: grid must be a dict of argument name -> values")
    for name in grid:
        if name not in names:
            raise TypeError(f"{where}: unknown argument {name!r} in the grid; {rule} takes {', '.join(names)}")
        if name in fixed:
            raise TypeError(f"{where}: {name} is both in the grid and a keyword argument")
        if name in columns:
            raise TypeError(f"{where}: {name} is both in the grid and a column of the frame")
    check_keywords(where, rule, columns, fixed)
    given = set(grid) | set(fixed) | {name for name in names if name in columns}
    check_names(where, rule, given, " (neither a column of the frame, in the grid, nor a keyword argument)")
    kinds = dict(_describe(rule)[0])
    grid_values = {}
    for name, values in grid.items():
        if np.ndim(values) == 0 or isinstance(values, (str, bytes)):
            raise TypeError(f"{where}: the grid's {name} must be a list of values, not {values!r}")
        values = list(values)
        for value in values:
            if np.ndim(value) != 0:
                raise ValueError(f"{where}: the grid's values of {name} must be scalars")
            convert(where, name, kinds[name], value)  # checked now, before any work is sent out
        grid_values[name] = values
    for name, value in fixed.items():
        if np.ndim(value) != 0:
            raise ValueError(f"{where}: {name} must be a scalar in a sweep (it is the same for every row)")
        convert(where, name, kinds[name], value)
    return grid_values, list(itertools.product(*grid_values.values()))


def _count_sets(data, rows, rule, grid_names, sets, fixed, threads):
    """The counts of each parameter set over the `rows` rows of `data` (a
    DataFrame or a dict of columns): one row of int64 counts per set, in
    test-code order."""
    where = f"sweep({rule!r})"
    kinds = _describe(rule)[0]
    columns = set(_columns_of(data))
    column_arrays = {
        name: convert(where, name, kind, data[name]) for name, kind in kinds if name in columns
    }
    prepared_sets = []
    for values in sets:
        scalars = dict(zip(grid_names, values))
        scalars.update(fixed)
        arrays, names = [], []
        for name, kind in kinds:
            names.append(name)
            arrays.append(column_arrays[name] if name in column_arrays else convert(where, name, kind, scalars[name]))
        # The rows are the frame's, also where every argument is a scalar.
        arrays[0] = np.broadcast_to(arrays[0], (rows,))
        prepared_sets.append(prepare_converted(where, names, arrays).arrays)
    # Several sets to a pass: each block of rows is read from memory once
    # for all of them. A batch's buffers stay within a core's cache.
    parts = [_rules.counts_of_sets(rule, prepared_sets[i:i + _SETS_PER_PASS], rows, threads)
             for i in range(0, len(prepared_sets), _SETS_PER_PASS)]
    return np.concatenate(parts) if parts else np.zeros((0, len(test_names(rule))), dtype=np.int64)


def _count_locally(data, rows, rule, grid_names, sets, fixed, threads):
    if not sets:
        return np.zeros((0, len(test_names(rule))), dtype=np.int64)
    # The threads share each pass's rows; a pass evaluates a batch of sets,
    # so it has that much more work to share.
    per_pass = threads if threads is not None else default_threads(rows * min(len(sets), _SETS_PER_PASS))
    return _count_sets(data, rows, rule, grid_names, sets, fixed, per_pass)


def _count_on_cluster(client, data, rows, rule, grid_names, sets, fixed, threads):
    from distributed import Future

    if not sets:
        return np.zeros((0, len(test_names(rule))), dtype=np.int64)
    if isinstance(data, Future):
        shared = data
    else:
        # Every worker gets the history once, and each task then reads it
        # where it lies; only the needed columns go, without copying them.
        # Converted and checked here exactly as a local sweep converts them.
        present = set(_columns_of(data))
        where = f"sweep({rule!r})"
        columns = {name: convert(where, name, kind, data[name]) for name, kind in _describe(rule)[0] if name in present}
        # scatter() sends a dict's values one by one; wrapped in a list it
        # goes as one piece of data.
        shared = client.scatter([columns], broadcast=True, hash=False)[0]
    worker_threads = sum(w["nthreads"] for w in client.scheduler_info()["workers"].values()) or 1
    tasks = min(len(sets), worker_threads * _TASKS_PER_THREAD)
    chunks = [list(chunk) for chunk in np.array_split(np.arange(len(sets)), tasks)]
    futures = [
        client.submit(
            _count_sets, shared, rows, rule, grid_names, [sets[i] for i in chunk], fixed, threads or 1, pure=False
        )
        for chunk in chunks
    ]
    return np.concatenate(client.gather(futures))


def sweep(frame, rule, grid, *, client=None, threads=None, **fixed):
    """`rule` over the whole of `frame` for every combination of `grid`'s values.

    frame: a pandas DataFrame whose columns named as the rule's arguments give
        them row by row (other columns are ignored); with a client, it may also
        be a Future of such a frame already scattered to the workers.
    grid: {argument: values}; every combination is one parameter set, in the
        order of itertools.product over the grid.
    fixed: the arguments that are neither columns nor in the grid, as scalars.
    client: a dask.distributed Client to spread the sets over its workers;
        without one they run on local threads. The counts are the same.
    threads: locally, how many threads share the work (default: all cores);
        on a cluster, how many each task's pass uses (default 1: the workers'
        own threads run tasks side by side).

    Returns a DataFrame with one row per parameter set: the grid's values,
    ``ones`` (the rows answered 1) and, for each of the rule's tests,
    ``stopped_by_TEST``: the rows that test stopped (they add up to the rows).
    """
    if rule == "backtest":  # the trading program's loop over the sets, by what it earned
        from ._backtest import sweep_backtest

        return sweep_backtest(frame, grid, client=client, threads=threads, **fixed)
    import pandas as pd

    where = f"sweep({rule!r})"
    arguments(rule)  # an unknown rule is an error before anything else
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int) or threads < 1):
        raise ValueError(f"{where}: threads must be a whole number of at least 1, not {threads!r}")
    if client is not None and getattr(client, "status", "running") != "running":
        raise RuntimeError(f"{where}: the client is {client.status}; pass a running dask.distributed Client")
    if type(frame).__name__ == "Future":
        if client is None:
            raise TypeError(f"{where}: frame is a Future of the cluster: pass its client too")
        columns, rows = client.submit(_layout, frame, pure=False).result()
    elif hasattr(frame, "columns") and hasattr(frame, "index"):
        columns, rows = _layout(frame)
    else:
        raise TypeError(f"{where}: frame must be a pandas DataFrame, not {type(frame).__name__}")
    grid_values, sets = _plan(where, rule, columns, grid, fixed)
    grid_names = list(grid_values)
    if client is None:
        counts = _count_locally(frame, rows, rule, grid_names, sets, fixed, threads)
    else:
        counts = _count_on_cluster(client, frame, rows, rule, grid_names, sets, fixed, threads)
    names = test_names(rule)
    table = pd.DataFrame(sets, columns=grid_names) if grid_names else pd.DataFrame(index=range(len(sets)))
    table["ones"] = counts[:, names.index("every_test_held")]
    # Some tests share their names with arguments (signal_level,
    # signal_limit): the counts' columns say what they count.
    for code, name in enumerate(names):
        if name != "every_test_held":
            table[f"stopped_by_{name}"] = counts[:, code]
    return table
