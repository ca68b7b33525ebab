"""Where the shared library is loaded from, and what a failure says."""

import os
import shutil
import subprocess
import sys

from conftest import PYTHON_DIR

LIBRARY = os.environ["VORLUME_LIBRARY"]

PROBE = "import vorlume; vorlume.Store().close(); print(vorlume.library_path())"


def run(package_parent, env_overrides):
    env = {k: v for k, v in os.environ.items()
           if k not in ("VORLUME_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(env_overrides)
    env["PYTHONPATH"] = str(package_parent)
    return subprocess.run([sys.executable, "-c", PROBE], env=env, cwd=package_parent,
                          capture_output=True, text=True, timeout=60)


HEADLINE = "vorlume.VorlumeError: cannot load the vorlume library; tried:"


def paths_tried(stderr):
    lines = stderr.splitlines()
    return lines[lines.index(HEADLINE) + 1:]


def copy_package(tmp_path):
    shutil.copytree(PYTHON_DIR / "vorlume", tmp_path / "vorlume",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
    return tmp_path / "vorlume"


def test_environment_variable_wins_and_never_falls_back(tmp_path):
    package = copy_package(tmp_path)
    shutil.copy(LIBRARY, package / "libvorlume.so.0")
    ok = run(tmp_path, {"VORLUME_LIBRARY": LIBRARY})
    assert ok.returncode == 0, ok.stderr
    assert ok.stdout.strip() == LIBRARY

    missing = str(tmp_path / "nowhere" / "libvorlume.so.0")
    bad = run(tmp_path, {"VORLUME_LIBRARY": missing})
    assert bad.returncode != 0
    tried = paths_tried(bad.stderr)
    assert len(tried) == 1
    assert tried[0].startswith(f"  {missing} (from VORLUME_LIBRARY): ")
    assert "No such file" in tried[0]


def test_library_inside_the_package_directory(tmp_path):
    package = copy_package(tmp_path)
    shutil.copy(LIBRARY, package / "libvorlume.so.0")
    result = run(tmp_path, {})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(package / "libvorlume.so.0")


def test_system_library_path(tmp_path):
    copy_package(tmp_path)
    libdir = tmp_path / "lib"
    libdir.mkdir()
    shutil.copy(LIBRARY, libdir / "libvorlume.so.0")
    result = run(tmp_path, {"LD_LIBRARY_PATH": str(libdir)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "libvorlume.so.0"


def test_failure_names_every_path_tried(tmp_path):
    package = copy_package(tmp_path)
    result = run(tmp_path, {})
    if result.returncode == 0:  # a vorlume is installed system-wide
        assert result.stdout.strip().startswith("libvorlume")
        return
    tried = paths_tried(result.stderr)
    assert tried[0] == f"  {package / 'libvorlume.so.0'}: no such file"
    assert tried[1] == f"  {package / 'libvorlume.so'}: no such file"
    assert tried[-1].startswith("  libvorlume.so.0 (system library path): ")
    assert "cannot open shared object file" in tried[-1]
