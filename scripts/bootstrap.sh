#!/usr/bin/env bash
# Prepares a machine to build and test serin:
#   1. installs the Debian packages that are missing (as root), or prints the
#      exact apt-get line and stops (not root);
#   2. finds a Python 3.12 or later with its development headers;
#   3. makes the test virtual environment <build>/venv from it, which also
#      sees Debian's pytest through a .pth file;
#   4. records the interpreter in <build>/python-interpreter for CMake's
#      Python_EXECUTABLE.
# <build> is SERIN_BUILD_DIR (make passes its BUILD), by default build/.
# Every build and test entry point runs it; a second run does nothing new.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${SERIN_BUILD_DIR:-$root/build}")

packages=(
  g++ make cmake pkg-config git
  libgtest-dev libbenchmark-dev
  libisal-dev libfmt-dev
  python3-pytest python3-pytest-timeout python3-pytest-xdist
  libzmq3-dev
  clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "bootstrap: missing Debian packages: ${missing[*]}" >&2
    echo "bootstrap: install them as root with:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "bootstrap: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq </dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# shellcheck source=scripts/pythons.sh
source "$root/scripts/pythons.sh"
if ! python=$(find_python); then
  echo "bootstrap: no Python 3.12 or later with development headers was found." >&2
  echo "bootstrap: the system python3 ($(python3 --version 2>&1)) is too old for serin." >&2
  echo "bootstrap: install one, for example 'pyenv install 3.13.0', or point SERIN_PYTHON at one." >&2
  exit 1
fi

mkdir -p "$build"
venv=$build/venv
if [[ ! -x "$venv/bin/python" ]] || [[ "$(cat "$venv/.serin-base" 2>/dev/null)" != "$python" ]]; then
  rm -rf "$venv"
  "$python" -m venv --without-pip "$venv"
  echo "$python" >"$venv/.serin-base"
fi
# Debian's pytest and its plugins live in dist-packages; the venv sees them
# after its own site-packages.
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo /usr/lib/python3/dist-packages >"$site/debian-dist-packages.pth"

if ! "$venv/bin/python" -c 'import pytest, pytest_timeout, xdist' 2>/dev/null; then
  echo "bootstrap: the test environment $venv cannot import pytest with its plugins" >&2
  exit 1
fi

echo "$python" >"$build/python-interpreter"
echo "bootstrap: using $("$python" --version) at $python"
