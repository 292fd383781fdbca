"""The package installed as a user installs it, offline, from Debian's
setuptools and pybind11: pip from the repository's root and from python/,
and an sdist (which carries the rule headers) built into a wheel away from
any checkout, installed into a fresh virtual environment and checked there
against the library's exports. Each build runs on a copy of the sources, and
leaves nothing in it outside build/ (which `make clean` removes)."""

import os
import pathlib
import shutil
import subprocess
import sys
import tarfile

import numpy as np
import pytest

import orvanta
from tables import table_for

# What the package is built from: the whole of a checkout that matters to it.
SOURCES = ("python", "include", "core", "engine", "signal_rules", "time_filters", "docs/python.md", "pyproject.toml", "setup.py",
           "MANIFEST.in")
ENV = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
ENV.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
ROWS = 20_000

CHECK = """
import json, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import orvanta
from tables import table_for
print(orvanta.__file__)
print(orvanta.__version__)
answers = {}
for rule in orvanta.RULES:
    table = {k: v[:%d] for k, v in table_for(rule).items()}
    answers[rule] = getattr(orvanta, rule)(**table).tolist()
print(json.dumps(answers))
""" % ROWS

# The installed distribution's content type and long description.
METADATA = """
import importlib.metadata
metadata = importlib.metadata.metadata("orvanta")
print(metadata["Description-Content-Type"])
print(metadata.get_payload() or metadata["Description"] or "")
"""


def _files(tree):
    return sorted(str(p.relative_to(tree)) for p in tree.rglob("*")
                  if p.is_file() and p.relative_to(tree).parts[0] != "build")


@pytest.fixture
def tree(source_dir, tmp_path):
    """A copy of the package's sources, laid out as in the checkout."""
    copy = tmp_path / "tree"
    for name in SOURCES:
        source, target = source_dir / name, copy / name
        target.parent.mkdir(parents=True, exist_ok=True)
        if source.is_dir():
            shutil.copytree(source, target, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        else:
            shutil.copy2(source, target)
    return copy


def _venv(path):
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(path)], check=True)
    return path / "bin" / "python"


def _run(command, **options):
    run = subprocess.run([str(c) for c in command], capture_output=True, text=True, env=ENV, timeout=900, **options)
    assert run.returncode == 0, run.stdout + run.stderr
    return run.stdout


def _check_installed(python, venv, cwd, library):
    location, version, answers = _run([python, "-c", CHECK, pathlib.Path(__file__).parent], cwd=cwd).splitlines()
    assert location.startswith(str(venv)), location
    assert version == orvanta.__version__
    import json

    answers = json.loads(answers)
    for rule in orvanta.RULES:
        table = table_for(rule)
        function = getattr(library, rule)
        columns = [table[name][:ROWS].tolist() for name in orvanta.arguments(rule)]
        expected = [function(*row) for row in zip(*columns)]
        assert answers[rule] == expected, rule
    stub = pathlib.Path(location).with_name("__init__.pyi")
    assert stub.is_file() and "def decide_can_open(" in stub.read_text()
    assert pathlib.Path(location).with_name("py.typed").is_file()
    # The package's page of the manual is its long description, as Markdown.
    content_type, description = _run([python, "-c", METADATA], cwd=cwd).split("\n", 1)
    assert content_type == "text/markdown"
    assert description.strip() == (pathlib.Path(__file__).parents[2] / "docs" / "python.md").read_text().strip()


@pytest.mark.parametrize("where", [".", "python"])
def test_pip_installs_from_the_root_or_python_and_leaves_the_tree_clean(tree, tmp_path, where, library):
    before = _files(tree)
    venv = tmp_path / "venv"
    python = _venv(venv)
    _run([python, "-m", "pip", "install", "--no-build-isolation", tree / where], cwd=tmp_path)
    assert _files(tree) == before
    _check_installed(python, venv, tmp_path, library)


def test_an_sdist_builds_a_wheel_away_from_the_checkout(tree, tmp_path, library):
    dist = tmp_path / "dist"
    _run(["/usr/bin/python3", "-m", "build", "--sdist", "--no-isolation", "--outdir", dist, tree], cwd=tmp_path)
    [sdist] = dist.glob("orvanta-*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = {pathlib.PurePosixPath(name).relative_to(pathlib.PurePosixPath(name).parts[0])
                 for name in archive.getnames() if "/" in name}
        for header in ("include/orvanta.h", "signal_rules/entry_rules.h", "time_filters/trading_hours.h", "core/numeric_model.h",
                       "engine/pool.h", "python/src/array_rules.cpp", "python/orvanta/py.typed"):
            assert pathlib.PurePosixPath(header) in names, header
        unpacked = tmp_path / "unpacked"
        archive.extractall(unpacked)
    [project] = unpacked.iterdir()
    _run(["/usr/bin/python3", "-m", "build", "--wheel", "--no-isolation", "--outdir", dist, project], cwd=tmp_path)
    [wheel] = dist.glob("orvanta-*.whl")
    venv = tmp_path / "fresh"
    python = _venv(venv)
    _run([python, "-m", "pip", "install", wheel], cwd=tmp_path)
    _check_installed(python, venv, tmp_path, library)
