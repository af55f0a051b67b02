"""The module: import, attributes, exception classes, class conventions, the
exported symbols, sub-interpreters and the installed package."""

import importlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import weakref
from pathlib import Path

import pytest

from helpers import BUILD_DIR, PYTHON_DIR, tool_env
from wheel_check import elf_sections
from serin import _serin

ALL = [
    "_NativeBus",
    "TopicPublisher",
    "Subscription",
    "TopicStats",
    "WalStats",
    "init_logging",
    "BusFullError",
    "MessageTooLargeError",
    "ConnectTimeoutError",
    "TooManySubscribersError",
    "AlreadyPublishingError",
    "CursorTooOldError",
    "WalError",
]
CLASSES = ["_NativeBus", "TopicPublisher", "Subscription", "TopicStats", "WalStats"]
EXCEPTIONS = ALL[6:]


def test_all_lists_the_thirteen_names_in_order():
    assert _serin.__all__ == ALL
    added = [k for k in vars(_serin) if not (k.startswith("__") and k.endswith("__"))]
    assert added == ALL
    import serin

    assert serin.__all__ == ALL
    for name in ALL:
        assert getattr(serin, name) is getattr(_serin, name)


def test_module_identity_and_doc():
    assert _serin.__name__ == "serin._serin"
    assert _serin.__doc__ == ""
    assert importlib.import_module("serin._serin") is _serin


def test_reimport_after_removal_gives_the_same_module():
    before = sys.modules.pop("serin._serin")
    try:
        again = importlib.import_module("serin._serin")
        assert again is before
        assert again.__all__ == ALL
    finally:
        sys.modules["serin._serin"] = before


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_classes(name):
    cls = getattr(_serin, name)
    assert cls.__module__ == "serin"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__doc__ is None
    base = OSError if name == "WalError" else Exception
    assert cls.__bases__ == (base,)
    e = cls("message")
    assert str(e) == "message" and e.args == ("message",)


def test_wal_error_raised_with_one_argument_has_no_errno():
    e = _serin.WalError("x")
    assert isinstance(e, OSError)
    assert (e.errno, e.strerror, e.filename) == (None, None, None)


@pytest.mark.parametrize("name", CLASSES)
def test_class_conventions(name):
    cls = getattr(_serin, name)
    assert cls.__module__ == "serin._serin"
    assert cls.__name__ == name and cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    assert "__dict__" not in dir(cls)
    assert cls.__weakrefoffset__ == 0
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", ["TopicPublisher", "Subscription", "TopicStats", "WalStats"])
def test_classes_without_constructor(name):
    cls = getattr(_serin, name)
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"No constructor defined for {name}"
    assert cls.__text_signature__ is None


def test_instances_take_no_attributes_and_no_weak_references(make_bus):
    bus = make_bus()
    with pytest.raises(AttributeError):
        bus.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(bus)


def test_init_logging_is_a_builtin_of_the_module():
    assert _serin.init_logging.__module__ == "serin._serin"
    assert _serin.init_logging.__self__ is _serin
    assert _serin.init_logging.__text_signature__ == "(level=None)"


def test_only_the_initialiser_is_exported():
    so = Path(_serin.__file__)
    out = subprocess.run(["nm", "-D", "--defined-only", str(so)], capture_output=True, text=True, check=True,
                         env=tool_env())
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__serin"]


def test_no_static_initialisers():
    so = Path(_serin.__file__)
    out = subprocess.run(["nm", str(so)], capture_output=True, text=True, check=True,
                         env=tool_env())
    assert "_GLOBAL__sub_I" not in out.stdout


def test_not_linked_against_libpython():
    so = Path(_serin.__file__)
    out = subprocess.run(["readelf", "-d", str(so)], capture_output=True, text=True, check=True,
                         env=tool_env())
    assert "libpython" not in out.stdout


SUBINTERP = r"""
import sys
sys.path.insert(0, sys.argv[1])
import _testcapi
import serin._serin
code = '''
import sys
sys.path.insert(0, %r)
try:
    import serin._serin
    open(%r, "w").write("imported")
except ImportError as e:
    open(%r, "w").write("ImportError: " + str(e))
''' % (sys.argv[1], sys.argv[2], sys.argv[2])
_testcapi.run_in_subinterp(code)
serin._serin._NativeBus("still-works")
print(open(sys.argv[2]).read())
"""


def test_second_interpreter_is_refused(children, tmp_base):
    pytest.importorskip("_testcapi")
    result = children.run(SUBINTERP, PYTHON_DIR, os.path.join(tmp_base, "out"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ImportError: ")
    assert "sub-interpreter" in result.stdout


def test_import_touches_no_file_and_starts_no_thread(children, tmp_base):
    code = (
        "import sys, threading; sys.path.insert(0, sys.argv[1]); "
        "import serin._serin as m; m._NativeBus('b', base_dir=sys.argv[2]); "
        "print(threading.active_count())"
    )
    result = children.run(code, PYTHON_DIR, os.path.join(tmp_base, "never"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1"
    assert os.listdir(tmp_base) == []


def test_installed_package_imports_in_a_fresh_venv():
    build = BUILD_DIR
    if not (build / "cmake_install.cmake").exists():
        pytest.skip("no configured build directory")
    d = tempfile.mkdtemp(dir="/tmp", prefix="serin-")
    try:
        venv = Path(d) / "venv"
        base = sys._base_executable if hasattr(sys, "_base_executable") else sys.executable
        subprocess.run([base, "-m", "venv", "--without-pip", str(venv)], check=True)
        subprocess.run(
            ["cmake", "--install", str(build), "--prefix", str(venv), "--component", "python"],
            check=True,
            capture_output=True,
            env=tool_env(),
        )
        code = (
            "import serin, serin._serin as m, sys; "
            "assert m.__file__.startswith(sys.prefix), m.__file__; "
            "assert serin.__all__ == m.__all__; "
            "m._NativeBus('b'); print(serin.__version__); print(m.__file__)"
        )
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
        out = subprocess.run(
            [str(venv / "bin" / "python"), "-c", code], cwd=d, env=env, capture_output=True, text=True
        )
        assert out.returncode == 0, out.stderr
        version, module = out.stdout.split()
        assert version == _serin_package_version()
        package = Path(module).parent
        assert sorted(p.name for p in package.iterdir() if p.name != "__pycache__") == sorted(
            ["__init__.py", "__init__.pyi", "_serin.pyi", "py.typed", Path(module).name])
        # The build's module keeps its symbols; the installed copy is stripped.
        installed = elf_sections(Path(module).read_bytes())
        assert ".symtab" not in installed and not [s for s in installed if s.startswith(".debug")]
        assert ".symtab" in elf_sections(Path(_serin.__file__).read_bytes())
    finally:
        shutil.rmtree(d, ignore_errors=True)


def _serin_package_version():
    text = (Path(__file__).resolve().parents[2] / "python" / "serin" / "__init__.py").read_text()
    return re.search(r'^__version__ = "(.*)"$', text, re.MULTILINE).group(1)


def test_the_package_version_is_the_cmake_project_version():
    import serin

    assert serin.__version__ == _serin_package_version()
    cache = (BUILD_DIR / "CMakeCache.txt").read_text()
    assert f"CMAKE_PROJECT_VERSION:STATIC={serin.__version__}" in cache


def test_the_classes_themselves_are_immutable():
    for cls in (_serin._NativeBus, _serin.TopicPublisher, _serin.Subscription, _serin.TopicStats,
                _serin.WalStats):
        with pytest.raises(TypeError):
            cls.extra = 1
        assert not hasattr(cls, "extra")
