"""The example the README shows."""

import os
import socket
import subprocess
import sys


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
