"""The example and the install the README shows."""

import os
import shutil
import subprocess
import sys


def test_the_parameter_sweep_example_writes_its_heat_map(source_dir, tmp_path):
    png = tmp_path / "sweep.png"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, str(source_dir / "examples" / "parameter_sweep.py"), "--bars", "20000",
                          "--workers", "2", "--out", str(png)], capture_output=True, text=True, env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "45 parameter sets x 20,000 bars on 2 workers" in run.stdout
    assert "best parameter sets" in run.stdout
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_pip_installs_the_package_offline_into_a_virtual_environment(source_dir, tmp_path):
    # From a copy of what the package is built from, so that the build
    # leaves nothing in the source tree.
    tree = tmp_path / "tree"
    for folder in ("python", "include", "core", "signal_rules", "time_filters"):
        shutil.copytree(source_dir / folder, tree / folder, ignore=shutil.ignore_patterns("build", "*.egg-info",
                                                                                        "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    install = subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", str(tree / "python")],
                             capture_output=True, text=True, env=env, timeout=900)
    assert install.returncode == 0, install.stdout + install.stderr
    check = subprocess.run(
        [str(python), "-c",
         "import orvanta, numpy; print(orvanta.__file__); "
         "print(orvanta.close_buy(price=numpy.array([105.0, 104.0]), signal_limit=0, signal=120, signal_level=100, "
         "reference_price=100, distance_points=8, point=0.5).tolist())"],
        capture_output=True, text=True, env=env, cwd=tmp_path, check=True)
    location, answers = check.stdout.splitlines()
    assert location.startswith(str(venv))
    assert answers == "[1, 0]"
