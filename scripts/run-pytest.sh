#!/usr/bin/env bash
# Runs the Python test suite in the test virtual environment. pytest's exit
# status 5 (no tests collected) is not a failure.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
cd "$root"
SERIN_BUILD_DIR="$build" PYTHONWARNINGS=ignore::DeprecationWarning "$build/venv/bin/python" -m pytest -c "$root/pytest.ini" -n auto tests/python
rc=$?
[[ $rc -eq 5 ]] && { echo "pytest: no Python tests collected"; rc=0; }
exit $rc
