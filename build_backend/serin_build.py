"""The build backend of serin (PEP 517), kept in the tree so that pip needs
nothing else: no backend package to download, no network.

    python -m pip install .        # into the environment of that python
    python -m pip wheel .          # a wheel file, for that python only

build_wheel configures and builds the module target alone with CMake for the
interpreter that runs it (so a 3.12 environment gets a 3.12 module),
Release, installs it stripped with `cmake --install` into a staging
directory and writes that directory as a wheel: the package serin (its
__init__.py, the extension module, py.typed and the type stubs) and its
dist-info (METADATA, WHEEL, RECORD). build_sdist writes the source archive
from which the same build runs.

The metadata comes from pyproject.toml's [project] table; the version from
__version__ in python/serin/__init__.py, which CMake's project version reads
too.

Config settings (pip's --config-settings / -C):
    build-dir=DIR   keep CMake's build directory in DIR and reuse it on the
                    next build (by default a temporary one, removed after)
Environment:
    CMAKE                       the cmake to run (default: cmake on PATH)
    CMAKE_BUILD_PARALLEL_LEVEL  parallel jobs (default: the CPU count)
"""

import base64
import csv
import gzip
import hashlib
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = "serin"
MIN_PYTHON = (3, 12)
# Keys of [project] that this backend writes into the metadata; any other
# key is refused rather than silently left out of the wheel.
PROJECT_KEYS = {"name", "description", "readme", "requires-python", "classifiers", "dynamic"}
# Files of a checkout that a source archive leaves out when git cannot list
# the tracked ones.
SDIST_SKIP = {".git", "build", "__pycache__", ".pytest_cache", "results"}


class BuildError(Exception):
    pass


# ---------------------------------------------------------------------------
# Metadata


def version():
    text = (ROOT / "python" / PACKAGE / "__init__.py").read_text(encoding="utf-8")
    m = re.search(r'^__version__ = "([0-9]+\.[0-9]+\.[0-9]+)"$', text, re.MULTILINE)
    if not m:
        raise BuildError('python/serin/__init__.py has no line __version__ = "X.Y.Z"')
    return m.group(1)


def project():
    """The [project] table of pyproject.toml, checked, with the version."""
    import tomllib  # after check_python: older interpreters lack it

    with open(ROOT / "pyproject.toml", "rb") as f:
        table = tomllib.load(f).get("project", {})
    unknown = sorted(set(table) - PROJECT_KEYS)
    if unknown:
        raise BuildError(f"pyproject.toml: [project] keys this backend does not write: {', '.join(unknown)}")
    if table.get("dynamic") != ["version"]:
        raise BuildError('pyproject.toml: [project] must say dynamic = ["version"]')
    if table.get("name") != PACKAGE:
        raise BuildError(f"pyproject.toml: [project] name must be {PACKAGE!r}")
    for key in ("description", "requires-python"):
        if not isinstance(table.get(key), str):
            raise BuildError(f"pyproject.toml: [project] needs {key}")
    return dict(table, version=version())


def metadata_text(meta):
    """The core metadata (METADATA in a wheel, PKG-INFO in a source archive)."""
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {meta['name']}",
        f"Version: {meta['version']}",
        f"Summary: {meta['description']}",
        f"Requires-Python: {meta['requires-python']}",
    ]
    lines += [f"Classifier: {c}" for c in meta.get("classifiers", [])]
    body = ""
    readme = meta.get("readme")
    if readme:
        if not readme.endswith(".md"):
            raise BuildError("pyproject.toml: readme must be a Markdown file")
        lines.append("Description-Content-Type: text/markdown")
        body = (ROOT / readme).read_text(encoding="utf-8")
    return "\n".join(lines) + "\n\n" + body


def wheel_tag():
    """python-abi-platform of the running interpreter, for a CPython module."""
    if sys.implementation.name != "cpython":
        raise BuildError(f"serin's module is built for CPython, not {sys.implementation.name}")
    py = f"cp{sys.version_info.major}{sys.version_info.minor}"
    abi = py + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{py}-{abi}-{platform}"


# ---------------------------------------------------------------------------
# The CMake build


def run(cmd, **kw):
    print("serin build:", " ".join(map(str, cmd)), flush=True)
    try:
        subprocess.run([str(c) for c in cmd], check=True, **kw)
    except FileNotFoundError as e:
        raise BuildError(f"{cmd[0]} not found: serin's module is built with CMake 3.25 or later and g++ 12 "
                         "or later (Debian: apt-get install cmake g++ pkg-config libfmt-dev libisal-dev)") from e
    except subprocess.CalledProcessError as e:
        raise BuildError(f"{' '.join(map(str, cmd))} failed with status {e.returncode}") from None


def build_module(build_dir, stage):
    """Builds the module for this interpreter and installs the package into
    stage/serin; returns that directory."""
    cmake = os.environ.get("CMAKE", "cmake")
    run([
        cmake, "-S", ROOT, "-B", build_dir,
        "-DCMAKE_BUILD_TYPE=Release",
        f"-DPython_EXECUTABLE={sys.executable}",
        "-DSERIN_BUILD_TESTS=OFF", "-DSERIN_BUILD_BENCH=OFF", "-DSERIN_BUILD_FUZZ=OFF",
        "-DSERIN_BUILD_PYTHON=ON", "-DSERIN_SANITIZE=",
        # A compiler newer than the project's may warn where g++ 12 does
        # not; that must not stop an installation. The project's own builds
        # keep -Werror.
        "-DSERIN_WERROR=OFF",
        "-DSERIN_PYTHON_SITE=.",
    ])
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
    run([cmake, "--build", build_dir, "--target", "serin_python", "--parallel", jobs])
    shutil.rmtree(stage, ignore_errors=True)
    run([cmake, "--install", build_dir, "--component", "python", "--prefix", stage])
    package = Path(stage) / PACKAGE
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    if not (package / f"_serin{suffix}").is_file():
        found = ", ".join(p.name for p in package.glob("_serin*")) or "nothing"
        raise BuildError(f"the build made {found}, not _serin{suffix} for {sys.executable}")
    return package


class BuildDir:
    """The config setting build-dir, or a temporary directory."""

    def __init__(self, config_settings):
        given = (config_settings or {}).get("build-dir")
        self.temporary = not given
        self.path = Path(tempfile.mkdtemp(prefix="serin-build-")) if self.temporary else Path(given).resolve()

    def __enter__(self):
        self.path.mkdir(parents=True, exist_ok=True)
        return self.path

    def __exit__(self, *exc):
        if self.temporary:
            shutil.rmtree(self.path, ignore_errors=True)
        return False


# ---------------------------------------------------------------------------
# Archives


def timestamp():
    """SOURCE_DATE_EPOCH when set (reproducible archives), else now."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    return max(int(epoch) if epoch else int(time.time()), 315532800)  # zip dates start in 1980


def record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"sha256={digest}"


def dist_info_name(meta):
    return f"{meta['name']}-{meta['version']}.dist-info"


def dist_info_files(meta, tag):
    """METADATA and WHEEL of the dist-info directory, as (name, bytes)."""
    wheel_text = (f"Wheel-Version: 1.0\nGenerator: serin_build {meta['version']}\n"
                  f"Root-Is-Purelib: false\nTag: {tag}\n")
    return [("METADATA", metadata_text(meta).encode()), ("WHEEL", wheel_text.encode())]


def write_wheel(wheel_directory, meta, tag, package):
    """Writes the wheel of `package` (a directory holding the installed
    package) into wheel_directory; returns the file name."""
    dist_info = dist_info_name(meta)
    filename = f"{meta['name']}-{meta['version']}-{tag}.whl"
    date = time.gmtime(timestamp())[:6]
    files = sorted(p for p in package.rglob("*") if p.is_file() and "__pycache__" not in p.parts)
    entries = [(f"{PACKAGE}/{p.relative_to(package).as_posix()}", p.read_bytes(), p.stat().st_mode)
               for p in files]
    entries += [(f"{dist_info}/{name}", data, 0o644) for name, data in dist_info_files(meta, tag)]

    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for path, data, _ in entries:
        writer.writerow([path, record_hash(data), len(data)])
    writer.writerow([f"{dist_info}/RECORD", "", ""])
    entries.append((f"{dist_info}/RECORD", record.getvalue().encode(), 0o644))

    out = Path(wheel_directory) / filename
    tmp = out.with_suffix(".tmp")
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for path, data, mode in entries:
            info = zipfile.ZipInfo(path, date_time=date)
            info.external_attr = (stat.S_IFREG | (0o755 if mode & 0o111 else 0o644)) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    tmp.replace(out)
    return filename


def sdist_files():
    """The checkout's files, relative to ROOT: those git tracks or would
    (not ignored), or in a tree without git every file but build output."""
    try:
        out = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             capture_output=True, check=True)
        names = [n for n in out.stdout.decode().split("\0") if n]
        if names:
            return sorted({n for n in names if (ROOT / n).is_file()})
    except (OSError, subprocess.CalledProcessError):
        pass
    found = []
    for dirpath, dirnames, filenames in os.walk(ROOT):
        dirnames[:] = sorted(d for d in dirnames if d not in SDIST_SKIP)
        for f in filenames:
            p = Path(dirpath) / f
            if not f.endswith((".so", ".pyc")):
                found.append(p.relative_to(ROOT).as_posix())
    return sorted(found)


# ---------------------------------------------------------------------------
# The hooks


def check_python():
    if sys.version_info < MIN_PYTHON:
        raise BuildError(f"serin needs Python {'.'.join(map(str, MIN_PYTHON))} or later; "
                         f"{sys.executable} is {sys.version.split()[0]}")


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    check_python()
    meta = project()
    tag = wheel_tag()
    with BuildDir(config_settings) as build_dir:
        package = build_module(build_dir, build_dir / "wheel-stage")
        return write_wheel(wheel_directory, meta, tag, package)


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    """The wheel's dist-info without the build: pip reads the metadata
    first, then asks for the wheel."""
    check_python()
    meta = project()
    target = Path(metadata_directory) / dist_info_name(meta)
    target.mkdir(parents=True, exist_ok=True)
    for name, data in dist_info_files(meta, wheel_tag()):
        (target / name).write_bytes(data)
    return target.name


def build_sdist(sdist_directory, config_settings=None):
    check_python()
    meta = project()
    base = f"{meta['name']}-{meta['version']}"
    filename = f"{base}.tar.gz"
    mtime = timestamp()

    def add(tar, name, data, mode=0o644):
        info = tarfile.TarInfo(f"{base}/{name}")
        info.size, info.mtime, info.mode = len(data), mtime, mode
        info.uname = info.gname = ""
        tar.addfile(info, io.BytesIO(data))

    out = Path(sdist_directory) / filename
    with open(out, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", mtime=mtime) as gz, \
            tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name in sdist_files():
            path = ROOT / name
            add(tar, name, path.read_bytes(), 0o755 if path.stat().st_mode & 0o111 else 0o644)
        add(tar, "PKG-INFO", metadata_text(meta).encode())
    return filename


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []
