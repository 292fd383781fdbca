"""Turning Python arguments into what the compiled passes read.

Every argument is converted to its type (float64, int32, the server clock's
uint32, or int64 seconds) without a copy when it already has that type, and
checked so that nothing is silently changed: a value that the type cannot
hold exactly is an error naming the argument and its first bad position.
The arguments are then broadcast as numpy broadcasts, and each handed over as
a one-dimensional view of the result's length (stride 0 for a scalar).
"""

import math
import sys

import numpy as np

from . import _rules

_DESCRIPTION = _rules.describe()

#: The rules of the array API, in the export table's order of functions.
RULES = tuple(_DESCRIPTION)

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
UINT32_MAX = 2**32 - 1
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1

_NUMPY_TYPE = {
    "float64": np.dtype(np.float64),
    "int32": np.dtype(np.int32),
    "server_time": np.dtype(np.uint32),
    "int64": np.dtype(np.int64),
}

# What each kind accepts, for the messages.
_RANGE = {
    "int32": (INT32_MIN, INT32_MAX, "a whole number from -2147483648 to 2147483647"),
    "server_time": (INT32_MIN, UINT32_MAX, "a whole number of seconds from -2147483648 to 4294967295"),
    "int64": (INT64_MIN, INT64_MAX, "a whole number of seconds in 64 bits"),
}


def arguments(rule):
    """The names of `rule`'s arguments, in the export table's order."""
    return tuple(name for name, _ in _describe(rule)[0])


def test_names(rule):
    """The names of `rule`'s tests in the order they are evaluated, then
    ``every_test_held``: what ``decide_RULE`` reports, indexed by its codes."""
    return tuple(_describe(rule)[1])


# Not a test, although its name begins like one: pytest leaves it alone in a
# test module that imports it.
test_names.__test__ = False


def _describe(rule):
    try:
        return _DESCRIPTION[rule]
    except (KeyError, TypeError):
        raise ValueError(f"unknown rule {rule!r}; the rules are {', '.join(RULES)}") from None


def _pandas():
    # pandas is needed only when pandas objects come in, and then it has been
    # imported already: the package does not pay for importing it otherwise.
    return sys.modules.get("pandas")


def _position(array, flat_index):
    if array.ndim <= 1:
        return str(flat_index) if array.ndim == 1 else "0"
    return str(tuple(int(i) for i in np.unravel_index(flat_index, array.shape)))


class ArgumentValueError(ValueError):
    """A value that an argument's kind cannot take, with where it lies:
    `flat`, its position in the argument's array as given, counted over the
    array's elements in order (0 for a scalar)."""

    def __init__(self, where, name, wanted, position, flat, value):
        super().__init__(f"{where}: {name} must be {wanted}; at position {position} it is {value!r}")
        self.name, self.wanted, self.flat, self.value = name, wanted, int(flat), value


def _fail_at(where, name, array, bad, wanted):
    flat = np.flatnonzero(bad.reshape(-1) if bad.ndim else bad.reshape(1))[0]
    value = array.reshape(-1)[flat] if array.ndim else array[()]
    raise ArgumentValueError(where, name, wanted, _position(array, flat), flat, value)


def _as_numpy(where, name, value):
    if isinstance(value, np.ma.MaskedArray):
        # numpy would hand over the values under the mask as if they were data.
        raise TypeError(
            f"{where}: {name} is a masked array, whose mask would be lost; fill it (values.filled(...)) "
            f"or compress it (values.compressed()) first"
        )
    pd = _pandas()
    if pd is not None:
        if isinstance(value, pd.DataFrame):
            raise TypeError(f"{where}: {name} is a DataFrame; pass one column, or the frame to orvanta.evaluate")
        if isinstance(value, (pd.Series, pd.Index)):
            if isinstance(value.dtype, pd.api.extensions.ExtensionDtype):
                raise TypeError(
                    f"{where}: {name} has pandas dtype {value.dtype}; convert it first, for instance with "
                    f".to_numpy(dtype='float64', na_value=float('nan'))"
                )
            value = value.to_numpy()
    if isinstance(value, int) and not isinstance(value, bool):
        # A Python int of any size: numpy would make it an object array or
        # refuse it, and the message should be about its range.
        if INT64_MIN <= value <= INT64_MAX:
            return np.asarray(value, dtype=np.int64)
        if 0 <= value <= 2**64 - 1:
            return np.asarray(value, dtype=np.uint64)
        raise ValueError(f"{where}: {name} is {value}, beyond 64 bits")
    try:
        array = np.asarray(value)
    except (ValueError, TypeError) as error:
        raise TypeError(f"{where}: {name} is not an array of numbers ({error})") from None
    kind = array.dtype.kind
    if kind in "mM":
        raise TypeError(
            f"{where}: {name} is {array.dtype}; pass whole seconds since 1970, "
            f"for instance values.astype('datetime64[s]').astype('int64')"
        )
    if kind not in "biuf":
        raise TypeError(f"{where}: {name} must be numbers, not an array of {array.dtype}")
    return array


def _exactly_double(where, name, array):
    """float64 from any real type, or an error where the value would change."""
    if array.dtype.kind == "f" and array.dtype.itemsize <= 8:
        return array.astype(np.float64, copy=False)  # float16 and float32 widen exactly
    if array.dtype.kind == "b":
        return array.astype(np.float64)
    if array.dtype.kind in "iu":
        converted = array.astype(np.float64)
        large = np.abs(converted) >= 2.0**53
        if large.any():
            # Only beyond 2^53 may an integer be rounded; look at those alone.
            exact = np.ones(array.shape, dtype=bool)
            for flat in np.flatnonzero(large.reshape(-1)):
                exact.reshape(-1)[flat] = int(converted.reshape(-1)[flat]) == int(array.reshape(-1)[flat])
            if not exact.all():
                _fail_at(where, name, array, ~exact,
                         "exactly a double (every integer up to 2^53 in magnitude is one; beyond, only those "
                         "a double holds, such as 2^53 + 2 or 2^60)")
        return converted
    # long double: only values that a double holds exactly.
    converted = array.astype(np.float64)
    back = converted.astype(array.dtype)
    changed = ~((back == array) | (np.isnan(array) & np.isnan(converted)))
    if changed.any():
        _fail_at(where, name, array, changed, "exactly a double")
    return converted


def _whole(where, name, array, kind):
    """int32, uint32 (server_time) or int64 from any real type, or an error
    where a value is not whole or out of range."""
    least, most, wanted = _RANGE[kind]
    target = _NUMPY_TYPE[kind]
    dtype = array.dtype
    if dtype == target:
        return array
    if kind == "server_time" and dtype == np.int32:
        return array.view(np.uint32)  # a signed clock passes the same bits
    if dtype.kind == "b":
        return array.astype(target)
    if dtype.kind == "f":
        with np.errstate(invalid="ignore"):
            bad = ~np.isfinite(array) | (np.trunc(array) != array) | (array < least) | (array > most)
            if kind == "int64":
                bad |= array >= 2.0**63  # 2^63 - 1 is not a double: the bound rounds up
        if bad.any():
            _fail_at(where, name, array, bad, wanted)
        whole = array.astype(np.int64)
    else:
        if dtype.kind == "u":
            bad = array > most
        elif dtype.itemsize > 4 or kind != "int32":
            bad = (array < least) | (array > most)
        else:
            bad = np.zeros(array.shape, dtype=bool)
        if bad.any():
            _fail_at(where, name, array, bad, wanted)
        if kind == "int64":
            return array.astype(np.int64)
        whole = array.astype(np.int64)
    if kind == "server_time":
        return (whole & UINT32_MAX).astype(np.uint32)
    return whole.astype(target)


def convert(where, name, kind, value):
    """`value` as a numpy array of `kind`'s type, checked."""
    array = _as_numpy(where, name, value)
    if kind == "float64":
        return _exactly_double(where, name, array)
    return _whole(where, name, array, kind)


def _broadcast_shape(where, names, arrays):
    try:
        return np.broadcast_shapes(*(a.shape for a in arrays))
    except ValueError:
        pass
    shape = ()
    for k, array in enumerate(arrays):
        try:
            shape = np.broadcast_shapes(shape, array.shape)
        except ValueError:
            for j in range(k):
                try:
                    np.broadcast_shapes(arrays[j].shape, array.shape)
                except ValueError:
                    raise ValueError(
                        f"{where}: {names[j]} has shape {arrays[j].shape} and {names[k]} has shape "
                        f"{array.shape}, which do not broadcast together"
                    ) from None
            raise ValueError(f"{where}: {names[k]} has shape {array.shape}, which does not broadcast") from None
    return shape


def common_index(where, values, frame_index=None):
    """The index of the Series among the arguments; Series with different
    indexes are an error, since numpy would pair their rows by position.
    With `frame_index`, every Series must have the frame's index."""
    pd = _pandas()
    if pd is None:
        return frame_index
    found = frame_index
    found_name = None
    for name, value in values.items():
        if isinstance(value, pd.Series):
            if found is None:
                found, found_name = value.index, name
            elif value.index is not found and not value.index.equals(found):
                if found_name is None:
                    raise ValueError(
                        f"{where}: {name} is a Series whose index is not the frame's; align it with the frame first "
                        f"(for instance {name}.reindex(frame.index))"
                    )
                raise ValueError(
                    f"{where}: {found_name} and {name} are Series with different indexes; align them first"
                )
    return found


def series_name(values):
    """The name of the Series among the arguments when they all share it (as
    pandas names the result of an operation on Series), else None."""
    pd = _pandas()
    if pd is None:
        return None
    names = {value.name for value in values.values() if isinstance(value, pd.Series)}
    return names.pop() if len(names) == 1 else None


def check_names(where, rule, given, missing_hint=""):
    """TypeError for an unknown argument or a missing one."""
    names = arguments(rule)
    unknown = [name for name in given if name not in names]
    if unknown:
        raise TypeError(f"{where}: unknown argument {unknown[0]!r}; {rule} takes {', '.join(names)}")
    missing = [name for name in names if name not in given]
    if missing:
        raise TypeError(f"{where}: missing argument{'s' if len(missing) > 1 else ''} {', '.join(missing)}{missing_hint}")


def check_keywords(where, rule, columns, keywords):
    """TypeError for a keyword that is no argument of `rule`, or that a
    column of the frame gives too."""
    names = arguments(rule)
    for name in keywords:
        if name not in names:
            raise TypeError(f"{where}: unknown argument {name!r}; {rule} takes {', '.join(names)}")
        if name in columns:
            raise TypeError(f"{where}: {name} is both a column of the frame and a keyword argument")


class Prepared:
    """One call's operands: one-dimensional views of `rows` rows each."""

    __slots__ = ("arrays", "rows", "shape", "index")

    def __init__(self, arrays, rows, shape, index):
        self.arrays, self.rows, self.shape, self.index = arrays, rows, shape, index


def prepare(where, rule, values, frame_index=None):
    """Checks, converts and broadcasts `values` (argument name -> value).
    With `frame_index`, the rows are those of a frame with that index."""
    check_names(where, rule, values)
    argument_kinds = _describe(rule)[0]
    names = [name for name, _ in argument_kinds]
    arrays = [convert(where, name, kind, values[name]) for name, kind in argument_kinds]
    index = common_index(where, values, frame_index)
    return prepare_converted(where, names, arrays, index, frame_index is not None)


def prepare_converted(where, names, arrays, index=None, rows_of_index=False):
    """As prepare, for arrays already converted to their types."""
    shape = _broadcast_shape(where, names, arrays)
    if rows_of_index:
        try:
            shape = np.broadcast_shapes(shape, (len(index),))
        except ValueError:
            raise ValueError(f"{where}: the arguments have shape {shape}, and the frame {len(index)} rows") from None
    rows = math.prod(shape)
    flat = []
    for array in arrays:
        if array.shape == shape and array.ndim == 1:
            flat.append(array)  # already one row per row
            continue
        if array.size == 1:
            # One value for every row: a stride of 0, without numpy's
            # broadcasting machinery.
            flat.append(np.ndarray((rows,), array.dtype, array, 0, (0,)))
            continue
        view = np.broadcast_to(array, shape)
        # A view wherever the strides allow one (always for one dimension and
        # for scalars); numpy copies only a many-dimensional input whose
        # broadcast layout cannot be read as one stride.
        flat.append(view.reshape(rows))
    if index is not None and (len(shape) != 1 or shape[0] != len(index)):
        index = None
    return Prepared(flat, rows, shape, index)
