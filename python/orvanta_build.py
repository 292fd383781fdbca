"""How the orvanta package is built by pip, shared by the project's root
setup.py (``pip install .``, the sdist and its wheel) and python/setup.py
(``pip install ./python`` in a checkout): the compiled part from the rule
headers under `root` (core/, engine/, signal_rules/, time_filters/), with the
library's floating-point model, and the type stub written beside it from its
own argument table.

Build files go to build/python-setuptools under `root`, which `make clean`
removes, so an install leaves nothing in the source tree.
"""

import os
import re
import subprocess
import sys
from pathlib import Path

from pybind11.setup_helpers import Pybind11Extension, build_ext


def version(root):
    """The project's one version, from the public header."""
    header = (Path(root) / "include" / "orvanta.h").read_text()
    return ".".join(re.search(rf"^#define ORVANTA_VERSION_{part} (\d+)$", header, re.M).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


def extensions(root, source_dir):
    """The package's compiled parts: the rules over arrays, and the
    backtest's loop around the same rules."""
    root, source_dir = Path(root), Path(source_dir)
    if not (root / "signal_rules" / "entry_rules.h").is_file() or not (root / "include" / "orvanta.h").is_file():
        raise SystemExit(f"{root} does not hold the rule headers (include/, core/, engine/, signal_rules/, time_filters/): "
                         f"install from the repository's root, its python/ folder, or the sdist")
    # Every product and difference rounded on its own, as the rules are
    # written (no fused multiply-add), as the library itself is compiled.
    options = dict(include_dirs=[str(root)], cxx_std=20, extra_compile_args=["-O3", "-ffp-contract=off",
                                                                             "-fno-fast-math"])
    return [
        Pybind11Extension("orvanta._rules", [str(source_dir / "array_rules.cpp")],
                          define_macros=[("ORVANTA_VERSION_TEXT", f'"{version(root)}"')], **options),
        Pybind11Extension("orvanta._trading_loop", [str(source_dir / "backtest.cpp"), str(source_dir / "reconcile.cpp")], **options),
    ]


class BuildWithStub(build_ext):
    """build_ext, then the stub from the module just built."""

    def run(self):
        super().run()
        for ext in self.extensions:
            if ext.name != "orvanta._rules":
                continue
            built = Path(self.get_ext_fullpath(ext.name))
            generator = built.parent / "_docs.py"
            if not generator.is_file():  # an in-place build: the sources are the package
                generator = Path(self.get_finalized_command("build_py").get_package_dir("orvanta")) / "_docs.py"
            subprocess.run([sys.executable, str(generator), str(built), str(built.parent / "__init__.pyi")],
                           check=True)


def options(root):
    """setup()'s options that keep the build files under root/build."""
    scratch = Path(root) / "build" / "python-setuptools"
    os.makedirs(scratch, exist_ok=True)
    return {"build": {"build_base": str(scratch / "build")}, "egg_info": {"egg_base": str(scratch)}}
