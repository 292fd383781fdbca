"""Parameter sweeps: one rule over a whole history for every combination of a
grid of parameter values, counting for each how often the rule answered 1
and which test stopped it the rest of the time.

The compiled rule counts up to 16 parameter sets in one pass over the rows,
each block of rows evaluated for every set while it is in the cache (nothing
is written per row). Locally the threads share each pass's rows; with a
dask.distributed Client the rows are shared among the cluster's workers,
each task counting every set over its rows, and the counts added up.
"""

import itertools
import os

import numpy as np

from . import _columns, _rules
from ._arguments import _describe, arguments, check_keywords, check_names, convert, prepare_converted, test_names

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
        for position, value in enumerate(values):
            if np.ndim(value) != 0:
                raise ValueError(f"{where}: the grid's values of {name} must be scalars; at position {position} "
                                 f"it is {value!r}")
            try:
                convert(where, name, kinds[name], value)  # checked now, before any work is sent out
            except ValueError as error:
                # A scalar's message says position 0: the grid's list has its own.
                text = str(error).replace("; at position 0 it is", f"; at position {position} it is")
                if f"at position {position}" not in text:
                    text += f" (at position {position} of the grid)"
                raise ValueError(text) from None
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
    # What every set shares is converted once: a task of a cluster's sweep
    # runs this for all the sets over its own rows.
    column_arrays.update((name, convert(where, name, kind, fixed[name]))
                         for name, kind in kinds if name in fixed and name not in column_arrays)
    prepared_sets = []
    for values in sets:
        scalars = dict(zip(grid_names, values))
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
    # and the pass counts that work in choosing its threads.
    return _count_sets(data, rows, rule, grid_names, sets, fixed, threads)


def _count_rows(data, begin, end, rule, grid_names, sets, fixed, threads):
    """The counts of each parameter set over rows [begin, end) of `data`: a
    DataFrame, a dict of columns, or a folder of column files, which this
    process maps itself. Runs on a worker of the cluster."""
    if _columns.is_path(data):
        present = set(_columns.column_names(data))
        data = _columns.read_columns(data, [name for name in arguments(rule) if name in present])
    if begin != 0 or end != _rows_of(data):
        data = {name: _rows_between(data[name], begin, end) for name in _columns_of(data)}
    return _count_sets(data, end - begin, rule, grid_names, sets, fixed, threads)


def _rows_of(data):
    if hasattr(data, "index"):
        return len(data.index)
    return len(next(iter(data.values()))) if data else 0


def _rows_between(column, begin, end):
    return column.iloc[begin:end] if hasattr(column, "iloc") else column[begin:end]


def _held(data):
    """A worker's own copy of a history it was sent, under a key that lives
    on this worker: the object it holds already (or has just fetched), with
    any column whose values do not lie at an address of their type's
    alignment copied, once, to one that does. Bytes that came over the
    network may start at any address; the passes read columns where they
    lie and must copy a misaligned one, which every task would otherwise do
    again over the whole history."""
    if hasattr(data, "columns"):
        if all(_aligned(column) for _, column in data.items()):
            return data
        return data.copy(deep=True)
    if isinstance(data, dict):
        return {name: value if _aligned(value) else np.array(value) for name, value in data.items()}
    return data


def _aligned(column):
    values = column.to_numpy() if hasattr(column, "to_numpy") and isinstance(column.dtype, np.dtype) else column
    return not isinstance(values, np.ndarray) or values.flags.aligned


def _uncompressed(columns):
    """Columns made ready to travel as they lie, never through dask's
    compression (see _send_parts): serialized here, each frame marked as
    compressed already, which dask then sends as it is, neither sampled,
    compressed nor cut into shards. The worker reads them as any pickled
    dict of arrays."""
    from distributed.protocol.serialize import Serialized, serialize

    header, frames = serialize(columns, serializers=("pickle",))
    header["compression"] = (False,) * len(frames)
    return Serialized(header, frames)


def _workers(client, where):
    """{address: threads} of the cluster's running workers."""
    workers = {address: info.get("nthreads", 1) or 1
               for address, info in client.scheduler_info()["workers"].items()
               if info.get("status", "running") == "running"}
    if not workers:
        raise RuntimeError(f"{where}: the cluster has no running workers")
    return dict(sorted(workers.items()))


def _shares(begin, end, parts):
    """[begin, end) cut into `parts` ranges of nearly equal length."""
    bounds = np.linspace(begin, end, parts + 1).round().astype(np.int64)
    return [(int(a), int(b)) for a, b in zip(bounds[:-1], bounds[1:])]


# The copies of scattered histories that the workers hold for the sweeps:
# {(client id, key): {worker address: Future}}.
_copies = {}


def _forget_copies(entry):
    copies = _copies.pop(entry, {})
    for future in copies.values():
        try:
            future.release()
        except Exception:  # the client may be closed already
            pass


def _held_copies(client, future, workers):
    """A copy of the scattered `future` on every worker, each under a key of
    its own that lives on that worker alone.

    The scheduler's Active Memory Manager (on by default) drops a key's
    replicas that no waiting task needs, within seconds: a history scattered
    with broadcast=True is soon on one worker only, and the sweeps that
    follow would queue there or fetch it again each time. A key held by one
    worker has no replica to drop, so each worker's copy stays while the
    caller's Future lives (on a worker that had the history already, it is
    the same object, not a second one, unless its columns arrived misaligned:
    see _held). A worker that joins later fetches its copy once, from a peer.
    """
    entry = (client.id, future.key)
    copies = _copies.get(entry)
    if copies is None:
        copies = _copies[entry] = {}
        import weakref

        weakref.finalize(future, _forget_copies, entry)
    for address in list(copies):
        if address not in workers or copies[address].status in ("error", "lost", "cancelled"):
            copies.pop(address).release()
    for address in workers:
        if address not in copies:
            copies[address] = client.submit(_held, future, key=f"orvanta-copy-{future.key}-{address}",
                                            workers=[address], allow_other_workers=False, pure=False)
    return copies


def _send_parts(client, data, rows, used, workers):
    """The rows of a DataFrame cut into one part for each worker (in
    proportion to its threads), each sent straight from here to its worker:
    the history crosses the network once in all, a quarter to each of four
    workers, and no worker is sent rows it does not evaluate.

    The parts go without dask's compression. With its default (lz4, where
    python3-lz4 is installed), every frame of every message is sampled and,
    when prices compress at all, compressed on the sender's event loop and
    decompressed on the receiver's; for a history of some hundred MB sent to
    several workers that takes longer than the sweep itself, and with the
    scheduler relaying a broadcast it can run for minutes while the loops
    answer nothing else.
    """
    total = sum(workers.values())
    bounds = np.cumsum([0] + [threads for threads in workers.values()]) * rows // total
    parts = {}
    for k, address in enumerate(workers):
        begin, end = int(bounds[k]), int(bounds[k + 1])
        columns = {name: _rows_between(np.asarray(data[name]), begin, end) for name in used}
        [future] = client.scatter([_uncompressed(columns)], workers=[address], direct=True, hash=False)
        parts[address] = (future, begin, end)
    return parts


def _count_on_cluster(client, data, rows, rule, grid_names, sets, fixed, threads):
    from distributed import Future

    where = f"sweep({rule!r})"
    if not sets:
        return np.zeros((0, len(test_names(rule))), dtype=np.int64)
    workers = _workers(client, where)
    options = dict(rule=rule, grid_names=grid_names, sets=sets, fixed=fixed, threads=threads or 1)
    # Each task evaluates every parameter set over its own rows; the counts
    # of the rows add up. A few tasks per worker thread even out the load.
    futures = []
    if isinstance(data, Future) or _columns.is_path(data):
        # Every worker has the whole history (its own copy, or the folder it
        # maps): the rows are shared among all the threads of the cluster.
        shared = _held_copies(client, data, workers) if isinstance(data, Future) else None
        slots = [address for address, threads in workers.items() for _ in range(threads * _TASKS_PER_THREAD)]
        for address, (begin, end) in zip(slots, _shares(0, rows, len(slots))):
            source = shared[address] if shared else str(data)
            futures.append(client.submit(_count_rows, source, begin, end, **options, workers=[address],
                                         allow_other_workers=shared is None, pure=False))
    else:
        # Converted and checked here exactly as a local sweep converts them.
        present = set(_columns_of(data))
        converted = {name: convert(where, name, kind, data[name]) for name, kind in _describe(rule)[0] if name in present}
        used = list(converted)
        for address, (sent, first, last) in _send_parts(client, converted, rows, used, workers).items():
            part = client.submit(_held, sent, workers=[address], allow_other_workers=False, pure=False)
            for begin, end in _shares(0, last - first, workers[address] * _TASKS_PER_THREAD):
                futures.append(client.submit(_count_rows, part, begin, end, **options, workers=[address],
                                             allow_other_workers=False, pure=False))
    counts = client.gather(futures)
    return np.sum(counts, axis=0, dtype=np.int64)


def sweep(frame, rule, grid, *, client=None, threads=None, **fixed):
    """`rule` over the whole of `frame` for every combination of `grid`'s values.

    frame: a pandas DataFrame whose columns named as the rule's arguments give
        them row by row (other columns are ignored); or the path of a folder
        of column files (see :func:`orvanta.write_columns`), which each
        process that evaluates it memory-maps; with a client, also a Future
        of a frame already scattered to the workers.
    grid: {argument: values}; every combination is one parameter set, in the
        order of itertools.product over the grid.
    fixed: the arguments that are neither columns nor in the grid, as scalars.
    client: a dask.distributed Client to share the rows among its workers;
        without one they run on local threads. The counts are the same. A
        DataFrame is cut into one part per worker, each sent once; a Future
        is kept as a copy on every worker for as long as it lives; a folder
        is mapped by every worker, and no rows pass through the client.
    threads: locally, at most how many threads share the work (default: as
        many as the rows are worth); on a cluster, how many each task's pass
        uses (default 1: the workers' own threads run tasks side by side).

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
    threads = _rules.check_threads(threads, where)
    if client is not None and getattr(client, "status", "running") != "running":
        raise RuntimeError(f"{where}: the client is {client.status}; pass a running dask.distributed Client")
    if type(frame).__name__ == "Future":
        if client is None:
            raise TypeError(f"{where}: frame is a Future of the cluster: pass its client too")
        columns, rows = client.submit(_layout, frame, pure=False).result()
    elif hasattr(frame, "columns") and hasattr(frame, "index"):
        columns, rows = _layout(frame)
    elif _columns.is_path(frame):
        frame = os.path.abspath(os.fspath(frame))
        if client is None or os.path.isdir(frame):
            columns, rows = _columns.layout(frame)
        else:  # a folder that the workers see and this machine does not
            columns, rows = client.submit(_columns.layout, frame, pure=False).result()
        if client is None:
            frame = _columns.read_columns(frame, [name for name in arguments(rule) if name in columns])
    else:
        raise TypeError(f"{where}: frame must be a pandas DataFrame or a folder of column files, "
                        f"not {type(frame).__name__}")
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
