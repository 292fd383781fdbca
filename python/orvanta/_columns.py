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


class ColumnFileError(ValueError):
    """A file of a column folder that is not a column file as write_columns
    writes it; the message names the file and what is wrong with it."""


def _header(path):
    """(rows, dtype, offset of the data) of the column file at `path`,
    checked against the file's size, so that every row the header promises
    is there to be mapped."""
    fmt = np.lib.format
    try:
        with open(path, "rb") as file:
            try:
                version = fmt.read_magic(file)
            except ValueError:
                raise ColumnFileError(f"{path}: not a column file: it does not start as a .npy file does "
                                      "(written by something other than write_columns, or damaged)") from None
            try:
                header = fmt.read_array_header_1_0 if version == (1, 0) else fmt.read_array_header_2_0
                shape, _, dtype = header(file)
            except Exception as error:  # numpy parses the header as a Python literal: any error may come
                raise ColumnFileError(f"{path}: a damaged column file: its header cannot be read "
                                      f"({type(error).__name__}: {error})") from None
            offset = file.tell()
            size = os.fstat(file.fileno()).st_size
    except IsADirectoryError:
        raise ColumnFileError(f"{path}: a folder, not a column file") from None
    if dtype.hasobject or dtype.kind not in "biuf":
        raise ColumnFileError(f"{path}: holds {dtype}, not numbers or booleans; a column file holds numbers or "
                              "booleans only")
    if len(shape) != 1:
        raise ColumnFileError(f"{path}: {len(shape)} dimensions, not one")
    if not isinstance(shape[0], int) or shape[0] < 0:
        raise ColumnFileError(f"{path}: a damaged column file: its header gives {shape[0]!r} rows")
    wanted = offset + shape[0] * dtype.itemsize
    if size < wanted:
        raise ColumnFileError(f"{path}: cut short: its header promises {shape[0]} rows of {dtype} "
                              f"({wanted - offset} bytes), the file holds {max(size - offset, 0)}")
    return shape[0], dtype, offset


def _dtype_hint(value):
    """Why a column of this dtype is refused, in the caller's terms; None when
    it may be written."""
    dtype = getattr(value, "dtype", None)
    if dtype is None:
        return None
    if str(dtype).startswith("datetime64") or getattr(dtype, "tz", None) is not None:
        return (f"holds datetimes ({dtype}); give times as whole seconds since 1970, for instance "
                "(times - pd.Timestamp(0, tz=times.dt.tz)) // pd.Timedelta(seconds=1)")
    if not isinstance(dtype, np.dtype):  # pandas' own: nullable, categorical, string, period
        return (f"has pandas dtype {dtype}; convert it first, for instance with "
                ".to_numpy(dtype='float64', na_value=float('nan'))")
    return None


def write_columns(frame, folder, *, columns=None):
    """Writes the columns of `frame` (a pandas DataFrame, or a dict of
    one-dimensional arrays) to `folder`, one ``NAME.npy`` file each, for
    :func:`orvanta.sweep` to take as a path. `columns` chooses some (default:
    all). The folder is made if need be; a column file already there is
    replaced whole (written beside it first, then renamed), other files are
    left alone, and the columns already there that are not written must
    have as many rows as the new ones. Returns the folder as a pathlib.Path.

    Only numeric and boolean columns can be written: the rules take nothing
    else (give times as whole seconds).
    """
    folder = pathlib.Path(folder)
    names = list(frame.columns if hasattr(frame, "columns") else frame) if columns is None else list(columns)
    arrays = {}
    rows = None
    for name in names:
        if not isinstance(name, str) or not name or os.sep in name or "\0" in name or name.startswith("."):
            raise ValueError(f"write_columns(): {name!r} cannot name a column file")
        try:
            value = frame[name]
        except KeyError:
            raise ValueError(f"write_columns(): no column {name!r} to write") from None
        hint = _dtype_hint(value)
        if hint:
            raise TypeError(f"write_columns(): column {name} {hint}")
        array = np.ascontiguousarray(value.to_numpy() if hasattr(value, "to_numpy") else np.asarray(value))
        if array.ndim != 1:
            raise ValueError(f"write_columns(): column {name} has {array.ndim} dimensions, not one")
        if array.dtype.kind not in "biuf":
            raise TypeError(f"write_columns(): column {name} is {array.dtype}; only numbers and booleans are written")
        if rows is not None and len(array) != rows:
            raise ValueError(f"write_columns(): column {name} has {len(array)} rows, the others {rows}")
        rows = len(array)
        arrays[name] = array
    # A folder is one history: the columns left as they are must keep
    # having as many rows as the ones written now.
    if rows is not None and folder.is_dir():
        for other in column_names(folder):
            if other in arrays:
                continue
            try:
                had = _header(folder / f"{other}{_SUFFIX}")[0]
            except ColumnFileError:
                continue  # a damaged file is read_columns' to report, and may be what is being replaced
            if had != rows:
                raise ValueError(f"write_columns(): {folder} holds columns of {had} rows ({other}{_SUFFIX}), and "
                                 f"these have {rows}; a folder holds one history: write all of its columns, or "
                                 "into another folder")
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
    (default: all). Nothing is read until the rows are used.

    Each file's header is checked against its size here. A map reads the
    file as the rows are used, so a column file cut short or replaced in
    place while its map is in use ends the process with SIGBUS: write_columns
    replaces files by renaming, which leaves a map of the old file whole."""
    folder = pathlib.Path(folder)
    names = column_names(folder) if columns is None else list(columns)
    mapped = {}
    rows = None
    for name in names:
        path = folder / f"{name}{_SUFFIX}"
        try:
            length, dtype, offset = _header(path)
        except FileNotFoundError:
            raise FileNotFoundError(f"{folder}: no column file {name}{_SUFFIX}") from None
        if rows is not None and length != rows:
            raise ValueError(f"{folder}: column {name} has {length} rows, the others {rows}")
        rows = length
        if length == 0:
            array = np.empty(0, dtype)  # nothing to map: a map cannot be empty
            array.flags.writeable = False
        else:
            array = np.memmap(path, dtype=dtype, mode="r", offset=offset, shape=(length,))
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
