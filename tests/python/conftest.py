"""Shared fixtures: the native library through ctypes (the reference every
array answer is compared with), the orvanta command, and the paths the build
hands over in the environment."""

import ctypes
import os
import pathlib

import pytest

# Nothing here may ask a time server.
os.environ["ORVANTA_TIME_SERVERS"] = "off"

import orvanta  # noqa: E402  (after the environment is set)

C_TYPES = {"float64": ctypes.c_double, "int32": ctypes.c_int32, "server_time": ctypes.c_uint32}


def _required_path(variable):
    value = os.environ.get(variable)
    if not value:
        pytest.fail(f"{variable} is not set: run these tests through ctest, which sets it")
    return pathlib.Path(value)


@pytest.fixture(scope="session")
def library():
    """liborvanta.so, each export given its argument types from the package's
    own table (so that a name or type out of step shows as a difference)."""
    lib = ctypes.CDLL(str(_required_path("ORVANTA_LIBRARY")))
    for rule in orvanta.RULES:
        function = getattr(lib, rule)
        function.restype = ctypes.c_int32
        function.argtypes = [C_TYPES[kind] for _, kind in orvanta._arguments._describe(rule)[0]]
    lib.GetGmtOffset.restype = ctypes.c_int32
    lib.GetGmtOffset.argtypes = [ctypes.c_uint32, ctypes.c_int32, ctypes.POINTER(ctypes.c_double)]
    return lib


@pytest.fixture(scope="session")
def cli():
    return _required_path("ORVANTA_CLI")


@pytest.fixture(scope="session")
def source_dir():
    return pathlib.Path(__file__).resolve().parents[2]
