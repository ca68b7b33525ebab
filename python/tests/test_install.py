"""pip installs the package offline, and the README's example runs as shown."""

import os
import re
import shutil
import subprocess
import sys

from conftest import PYTHON_DIR


def readme_example():
    readme = (PYTHON_DIR / "README.md").read_text()
    section = readme.split("## Example", 1)[1]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    output = re.search(r"```text\n(.*?)```", section, re.S).group(1)
    return code, output


def test_pip_install_offline_and_run_the_readme_example(tmp_path):
    source = tmp_path / "source"
    shutil.copytree(PYTHON_DIR, source,
                    ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PIP_INDEX_URL")}
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, env=env, timeout=120)
    install = subprocess.run(
        [str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index",
         "--disable-pip-version-check", "-q", str(source)],
        env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert install.returncode == 0, install.stdout + install.stderr

    code, expected = readme_example()
    run = subprocess.run([str(venv / "bin" / "python"), "-c", code], env=env, cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == expected

    where = subprocess.run([str(venv / "bin" / "python"), "-c", "import vorlume; print(vorlume.__file__)"],
                           env=env, cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert where.stdout.startswith(str(venv))
