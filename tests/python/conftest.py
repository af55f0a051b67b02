"""Shared fixtures of the Python suite.

- the build's `python/` (SERIN_BUILD_DIR's, or the directory that
  SERIN_PYTHON_DIR names) goes first on sys.path, so `serin._serin` is the
  module of that build.
- `tmp_base`: a short temporary directory under /tmp, removed afterwards (a
  topic's signal.sock path must stay under 108 bytes).
- `make_bus`: buses on that directory, the log off unless asked for.
- `children`: child interpreters of the same Python, always killed and
  reaped; `children.publisher(...)` starts a publisher process driven over
  its standard input.
"""

import shutil
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from helpers import PYTHON_DIR, Children  # noqa: E402

if str(PYTHON_DIR) in sys.path:
    sys.path.remove(str(PYTHON_DIR))
sys.path.insert(0, str(PYTHON_DIR))

from serin import _serin  # noqa: E402

if Path(_serin.__file__).resolve().parent != PYTHON_DIR / "serin":
    raise ImportError(f"serin._serin was imported from {_serin.__file__}, not from {PYTHON_DIR}")


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # pytest applies the ini's filterwarnings while it collects and runs the
    # tests, not while the plugins configure; xdist imports its modules (and
    # pytest rewrites them) then. The same filters, from here on, cover that.
    from _pytest.config import apply_warning_filters

    apply_warning_filters(config.getini("filterwarnings"), [])


@pytest.fixture
def tmp_base():
    d = tempfile.mkdtemp(dir="/tmp", prefix="serin-")
    try:
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def make_bus(tmp_base):
    def make(name="b", **kw):
        kw.setdefault("base_dir", tmp_base)
        kw.setdefault("wal_enabled", False)
        return _serin._NativeBus(name, **kw)

    return make


@pytest.fixture
def children():
    c = Children()
    try:
        yield c
    finally:
        c.close()


