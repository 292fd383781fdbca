"""``pip install .`` from the repository's root, and the sdist and wheel of
the orvanta Python package: its compiled part built from the rule headers
under core/, engine/, signal_rules/ and time_filters/, with the project's one version
from include/orvanta.h (see python/orvanta_build.py).

    pip install --no-build-isolation .
    python3 -m build --sdist --wheel --no-isolation
"""

import sys
from pathlib import Path

from setuptools import setup

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here / "python"))
from orvanta_build import BuildWithStub, extensions, options, version  # noqa: E402

setup(version=version(here), ext_modules=extensions(here, "python/src"),
      cmdclass={"build_ext": BuildWithStub}, options=options(here))
