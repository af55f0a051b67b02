"""The build backend (build_backend/serin_build.py) without the compiler: the
wheel it writes around this build's installed package passes wheel_check,
and wheel_check finds each fault of a broken wheel; the metadata hook agrees
with the wheel; the source archive holds what a build needs; the backend
refuses what it cannot honour. The full pip builds run in make test-wheel."""

import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

import wheel_check
from helpers import BUILD_DIR, ROOT, tool_env

sys.path.insert(0, str(ROOT / "build_backend"))
import serin_build  # noqa: E402


@pytest.fixture(scope="module")
def staged_package(tmp_path_factory):
    """This build's package as `cmake --install` lays it out (stripped)."""
    if not (BUILD_DIR / "cmake_install.cmake").exists():
        pytest.skip("no configured build directory")
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(BUILD_DIR), "--component", "python", "--prefix", str(prefix)],
                   check=True, capture_output=True, env=tool_env())
    (package,) = prefix.glob("lib/python*/site-packages/serin")
    return package


@pytest.fixture(scope="module")
def wheel(staged_package, tmp_path_factory):
    out = tmp_path_factory.mktemp("wheel")
    name = serin_build.write_wheel(out, serin_build.project(), serin_build.wheel_tag(), staged_package)
    return out / name


def test_the_wheel_is_sound(wheel):
    assert wheel_check.check(wheel) == []
    assert wheel.name == f"serin-{serin_build.version()}-{serin_build.wheel_tag()}.whl"


def rewrite(wheel, tmp_path, change):
    """A copy of the wheel whose entries went through change(name, data),
    which returns the new data, or None to leave the entry out."""
    out = tmp_path / wheel.name
    with zipfile.ZipFile(wheel) as src, zipfile.ZipFile(out, "w") as dst:
        for info in src.infolist():
            data = change(info.filename, src.read(info))
            if data is not None:
                dst.writestr(info, data)
    return out


def changed(target, new):
    return lambda name, data: new(data) if name.endswith(target) else data


FAULTS = [
    ("a file changed after RECORD", changed("__init__.py", lambda d: d + b"\n"), "hash or size of serin/__init__.py"),
    ("RECORD lacks a file", changed("RECORD", lambda d: b"\n".join(
        line for line in d.split(b"\n") if not line.startswith(b"serin/py.typed"))), "RECORD does not list"),
    ("a stub left out", changed("_serin.pyi", lambda d: None), "missing: serin/_serin.pyi"),
    ("no Requires-Python", changed("METADATA", lambda d: d.replace(b"Requires-Python: >=3.12\n", b"")),
     "Requires-Python"),
    ("another tag in WHEEL", changed("WHEEL", lambda d: d.replace(b"Tag: cp", b"Tag: py3-none-any\nX: cp")),
     "does not match the name"),
    ("a purelib wheel", changed("WHEEL", lambda d: d.replace(b"Root-Is-Purelib: false", b"Root-Is-Purelib: true")),
     "Root-Is-Purelib"),
]


@pytest.mark.parametrize("change, fault", [f[1:] for f in FAULTS], ids=[f[0] for f in FAULTS])
def test_wheel_check_finds_the_fault(wheel, tmp_path, change, fault):
    problems = wheel_check.check(rewrite(wheel, tmp_path, change))
    assert any(fault in p for p in problems), problems


def test_wheel_check_finds_an_unstripped_module(staged_package, tmp_path):
    # The build's own module keeps its symbol table.
    package = tmp_path / "serin"
    shutil.copytree(staged_package, package)
    from serin import _serin

    shutil.copy(_serin.__file__, package / Path(_serin.__file__).name)
    name = serin_build.write_wheel(tmp_path, serin_build.project(), serin_build.wheel_tag(), package)
    problems = wheel_check.check(tmp_path / name)
    assert any("is not stripped" in p for p in problems), problems


def test_wheel_check_finds_a_wheel_of_another_python(wheel, tmp_path):
    other = "cp311-cp311" if sys.version_info[:2] != (3, 11) else "cp312-cp312"
    py = f"cp{sys.version_info.major}{sys.version_info.minor}"
    renamed = tmp_path / wheel.name.replace(f"{py}-{py}", other)
    shutil.copy(wheel, renamed)
    assert any("this interpreter's are" in p for p in wheel_check.check(renamed))


def test_the_metadata_hook_gives_the_wheels_dist_info(wheel, tmp_path):
    dist_info = serin_build.prepare_metadata_for_build_wheel(str(tmp_path))
    with zipfile.ZipFile(wheel) as z:
        for name in ("METADATA", "WHEEL"):
            assert (tmp_path / dist_info / name).read_bytes() == z.read(f"{dist_info}/{name}")


def test_the_source_archive_holds_what_a_build_needs(tmp_path):
    name = serin_build.build_sdist(str(tmp_path))
    base = f"serin-{serin_build.version()}"
    assert name == f"{base}.tar.gz"
    with tarfile.open(tmp_path / name) as tar:
        names = tar.getnames()
        pkg_info = tar.extractfile(f"{base}/PKG-INFO").read().decode()
    assert all(n.startswith(f"{base}/") for n in names)
    inside = {n[len(base) + 1:] for n in names}
    for needed in ("pyproject.toml", "build_backend/serin_build.py", "CMakeLists.txt", "src/python/CMakeLists.txt",
                   "src/python/module.cpp", "python/serin/__init__.py", "python/serin/_serin.pyi", "README.md"):
        assert needed in inside
    assert not [n for n in inside if n.startswith("build/") or n.endswith(".so")]
    assert "Requires-Python: >=3.12" in pkg_info


@pytest.fixture
def project_tree(tmp_path, monkeypatch):
    (tmp_path / "python" / "serin").mkdir(parents=True)
    (tmp_path / "python" / "serin" / "__init__.py").write_text('__version__ = "1.2.3"\n')
    (tmp_path / "pyproject.toml").write_text((ROOT / "pyproject.toml").read_text().replace('readme = "README.md"\n', ""))
    monkeypatch.setattr(serin_build, "ROOT", tmp_path)
    return tmp_path


def test_the_version_comes_from_the_package(project_tree):
    assert serin_build.project()["version"] == "1.2.3"


@pytest.mark.parametrize(
    "edit, fault",
    [
        (lambda t: (t / "pyproject.toml").write_text((t / "pyproject.toml").read_text() + 'dependencies = ["x"]\n'),
         "does not write: dependencies"),
        (lambda t: (t / "python" / "serin" / "__init__.py").write_text("__version__ = '1.2'\n"), "__version__"),
    ],
    ids=["a key the wheel would lack", "no version"],
)
def test_the_backend_refuses(project_tree, edit, fault):
    edit(project_tree)
    with pytest.raises(serin_build.BuildError, match=fault):
        serin_build.project()


def test_an_older_python_is_refused(monkeypatch):
    monkeypatch.setattr(sys, "version_info", (3, 11, 7, "final", 0))
    with pytest.raises(serin_build.BuildError, match="needs Python 3.12 or later"):
        serin_build.check_python()
