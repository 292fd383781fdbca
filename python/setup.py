"""``pip install ./python`` in a checkout: builds the package's compiled part
from the rule headers of the repository that holds this directory (there is
no second copy of any rule here), with the project's one version from
include/orvanta.h. See orvanta_build.py.

    pip install --no-build-isolation ./python

uses the setuptools and pybind11 already installed (Debian's python3-setuptools
and python3-pybind11), so it needs no network.
"""

import sys
from pathlib import Path

from setuptools import setup

here = Path(__file__).resolve().parent
sys.path.insert(0, str(here))
from orvanta_build import BuildWithStub, extensions, options, version  # noqa: E402

root = here.parent
# The package's page of the manual, as `pip install .` from the root gives it
# (its pyproject.toml names the page as the readme).
setup(version=version(root), long_description=(root / "docs" / "python.md").read_text(encoding="utf-8"),
      long_description_content_type="text/markdown", ext_modules=extensions(root, "src"),
      cmdclass={"build_ext": BuildWithStub}, options=options(root))
