#!/usr/bin/env bash
# Runs the Python test suite against the package of one build directory. The
# one place that starts pytest: make test-python, test-faults and
# test-release, and the AddressSanitizer run all come here.
#   scripts/run-pytest.sh BUILD [PYTEST ARGS...]
# The package under test is BUILD/python/serin; the interpreter is that of
# SERIN_VENV (default BUILD/venv, the bootstrap's test environment), started
# with SERIN_PRELOAD as its LD_PRELOAD when that is set. Without arguments it
# runs tests/python in parallel. pytest's status 5 (no test collected) fails
# like any other: a suite that collects nothing is broken.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:?usage: scripts/run-pytest.sh BUILD [PYTEST ARGS...]}")
shift
venv=${SERIN_VENV:-$build/venv}
(($#)) || set -- -n auto tests/python
cd "$root"
preload=()
[[ -n "${SERIN_PRELOAD:-}" ]] && preload=(env LD_PRELOAD="$SERIN_PRELOAD")
SERIN_BUILD_DIR="$build" SERIN_PYTHON_DIR="$build/python" \
  "${preload[@]}" "$venv/bin/python" -m pytest -c "$root/pytest.ini" "$@"
rc=$?
((rc == 5)) && echo "run-pytest.sh: pytest collected no tests: $*" >&2
exit $rc
