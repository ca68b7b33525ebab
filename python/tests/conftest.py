"""Shared fixtures for the binding's tests.

ctest sets VORLUME_LIBRARY to the library it just built. Run by hand from the
repository, the tests fall back to build/release.
"""

import os
import pathlib
import sys

import pytest

PYTHON_DIR = pathlib.Path(__file__).resolve().parents[1]
REPO_DIR = PYTHON_DIR.parent
sys.path.insert(0, str(PYTHON_DIR))

if not os.environ.get("VORLUME_LIBRARY"):
    built = REPO_DIR / "build" / "release" / "libvorlume.so.0"
    if built.exists():
        os.environ["VORLUME_LIBRARY"] = str(built)

import vorlume  # noqa: E402
from vorlume import _native  # noqa: E402


def pytest_report_header(config):
    return f"vorlume library: {os.environ.get('VORLUME_LIBRARY', '(search)')}"


@pytest.fixture
def store():
    with vorlume.Store() as s:
        yield s


@pytest.fixture
def library():
    return _native.library()
