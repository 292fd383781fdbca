"""The example the README shows."""

import os
import socket
import subprocess
import sys

import pytest


def test_the_parameter_sweep_example_writes_its_heat_map(source_dir, tmp_path):
    png = tmp_path / "sweep.png"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # The dashboard's usual port taken, as by another cluster: the example
    # asks for no port, so nothing warns.
    taken = socket.socket()
    try:
        taken.bind(("127.0.0.1", 8787))
        taken.listen()
    except OSError:
        pass  # taken already
    with taken:
        run = subprocess.run([sys.executable, str(source_dir / "examples" / "parameter_sweep.py"), "--bars", "20000",
                              "--workers", "2", "--out", str(png)], capture_output=True, text=True, env=env,
                             timeout=300)
    assert run.returncode == 0, run.stderr
    assert "Warning" not in run.stderr and "already in use" not in run.stderr, run.stderr
    assert "45 parameter sets x 20,000 bars on 2 workers" in run.stdout
    assert "best parameter sets" in run.stdout
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# A chroot with nothing mounted, as far as Python sees: every path under
# /proc missing, for open() (which psutil reads with) and for os.stat and
# os.access alike; then the example runs as a script.
WITHOUT_PROC = r"""
import builtins, os, runpy, sys

def missing(path):
    return isinstance(path, (str, bytes, os.PathLike)) and os.fsdecode(os.fspath(path)).startswith("/proc")

def hide(function):
    def hidden(path, *args, **kwargs):
        if missing(path):
            raise FileNotFoundError(2, "No such file or directory", os.fspath(path))
        return function(path, *args, **kwargs)
    return hidden

builtins.open = hide(builtins.open)
os.stat = hide(os.stat)
real_access = os.access
os.access = lambda path, *args, **kwargs: False if missing(path) else real_access(path, *args, **kwargs)
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("example, arguments", [
    ("parameter_sweep.py", ["--bars", "1000", "--workers", "2"]),
    ("parameter_sweep.py", ["--bars", "1000"]),  # four workers by default
    ("backtest.py", ["--small", "--workers", "2"]),
])
def test_an_example_on_a_cluster_without_proc_says_how_to_mount_it(source_dir, tmp_path, example, arguments):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-c", WITHOUT_PROC, str(source_dir / "examples" / example), *arguments,
                          "--out", str(tmp_path / "out")], capture_output=True, text=True, env=env, cwd=tmp_path,
                         timeout=300)
    assert run.returncode == 2, run.stderr
    assert run.stderr.count("\n") == 1, run.stderr
    assert f"{example}: " in run.stderr and "needs /proc" in run.stderr, run.stderr
    assert "mount -t proc proc /proc" in run.stderr, run.stderr
    assert run.stdout == "" and list(tmp_path.iterdir()) == []
