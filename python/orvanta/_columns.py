"""A history as a folder of column files: one ``NAME.npy`` per column, all of
the same length, that whoever evaluates it memory-maps rather than reads.

On one machine every process that maps the folder shares the page cache, so
a cluster's workers hold one copy between them and nothing passes through a
client; on several machines the folder lies on a shared file system.
"""

import os
import pathlib

import numpy as np

_SUFFIX = ".npy"


def write_columns(frame, folder, *, columns=None):
    """Writes the columns of `frame` (a pandas DataFrame, or a dict of
    one-dimensional arrays) to `folder`, one ``NAME.npy`` file each, for
    :func:`orvanta.sweep` to take as a path. `columns` chooses some (default:
    all). The folder is made if need be; a column file already there is
    replaced whole (written beside it first, then renamed), other files are
    left alone. Returns the folder as a pathlib.Path.

    Only numeric and boolean columns can be written: the rules take nothing
    else (give times as whole seconds).
    """
    folder = pathlib.Path(folder)
    names = list(frame.columns if hasattr(frame, "columns") else frame) if columns is None else list(columns)
    arrays = {}
    rows = None
    for name in names:
        if not isinstance(name, str) or not name or os.sep in name or name.startswith("."):
            raise ValueError(f"write_columns(): {name!r} cannot name a column file")
        value = frame[name]
        array = np.ascontiguousarray(value.to_numpy() if hasattr(value, "to_numpy") else np.asarray(value))
        if array.ndim != 1:
            raise ValueError(f"write_columns(): column {name} has {array.ndim} dimensions, not one")
        if array.dtype.kind not in "biuf":
            raise TypeError(f"write_columns(): column {name} is {array.dtype}; only numbers and booleans are written")
        if rows is not None and len(array) != rows:
            raise ValueError(f"write_columns(): column {name} has {len(array)} rows, the others {rows}")
        rows = len(array)
        arrays[name] = array
    folder.mkdir(parents=True, exist_ok=True)
    for name, array in arrays.items():
        final = folder / f"{name}{_SUFFIX}"
        partial = folder / f".{name}.{os.getpid()}.partial"
        try:
            with open(partial, "wb") as out:
                np.save(out, array, allow_pickle=False)
            os.replace(partial, final)
        finally:
            if partial.exists():
                partial.unlink()
    return folder


def column_names(folder):
    """The columns of a folder written by :func:`write_columns`, sorted."""
    folder = pathlib.Path(folder)
    if not folder.is_dir():
        raise FileNotFoundError(f"{folder}: not a folder of column files")
    return sorted(entry.name[: -len(_SUFFIX)] for entry in os.scandir(folder)
                  if entry.name.endswith(_SUFFIX) and not entry.name.startswith(".") and entry.is_file())


def read_columns(folder, columns=None):
    """The columns of `folder` as read-only memory maps, {name: array}; all
    must have one dimension and the same length. `columns` chooses some
    (default: all). Nothing is read until the rows are used."""
    folder = pathlib.Path(folder)
    names = column_names(folder) if columns is None else list(columns)
    mapped = {}
    rows = None
    for name in names:
        path = folder / f"{name}{_SUFFIX}"
        try:
            array = np.load(path, mmap_mode="r", allow_pickle=False)
        except FileNotFoundError:
            raise FileNotFoundError(f"{folder}: no column file {name}{_SUFFIX}") from None
        if array.ndim != 1:
            raise ValueError(f"{path}: {array.ndim} dimensions, not one")
        if rows is not None and len(array) != rows:
            raise ValueError(f"{folder}: column {name} has {len(array)} rows, the others {rows}")
        rows = len(array)
        mapped[name] = array
    return mapped


def layout(folder):
    """(column names, rows) of a folder of column files, from the files'
    headers alone."""
    mapped = read_columns(folder)
    rows = len(next(iter(mapped.values()))) if mapped else 0
    return list(mapped), rows


def is_path(value):
    return isinstance(value, (str, os.PathLike))
