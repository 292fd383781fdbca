"""Builds the package's compiled part from the rule headers of the
repository that holds this directory (python/ beside core/, signal_rules/ and
time_filters/): there is no second copy of any rule here.

    pip install --no-build-isolation ./python

uses the setuptools and pybind11 already installed (Debian's python3-setuptools
and python3-pybind11), so it needs no network.
"""

import re
from pathlib import Path

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

here = Path(__file__).resolve().parent
root = here.parent
if not (root / "signal_rules" / "entry_rules.h").is_file():
    raise SystemExit(f"{root} does not hold the rule headers: install from the python/ folder of a full checkout")

# The project's one version, from the public header.
header = (root / "include" / "orvanta.h").read_text()
version = ".".join(re.search(rf"^#define ORVANTA_VERSION_{part} (\d+)$", header, re.M).group(1)
                   for part in ("MAJOR", "MINOR", "PATCH"))

rules = Pybind11Extension(
    "orvanta._rules",
    ["src/array_rules.cpp"],
    include_dirs=[str(root)],
    define_macros=[("ORVANTA_VERSION_TEXT", f'"{version}"')],
    cxx_std=20,
    # Every product and difference rounded on its own, as the rules are
    # written (no fused multiply-add), as the library itself is compiled.
    extra_compile_args=["-O3", "-ffp-contract=off", "-fno-fast-math"],
)

# The backtest's loop around the same rules.
trading_loop = Pybind11Extension(
    "orvanta._trading_loop",
    ["src/backtest.cpp"],
    include_dirs=[str(root)],
    cxx_std=20,
    extra_compile_args=["-O3", "-ffp-contract=off", "-fno-fast-math"],
)

setup(version=version, ext_modules=[rules, trading_loop], cmdclass={"build_ext": build_ext})
