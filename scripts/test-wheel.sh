#!/usr/bin/env bash
# Installs serin as a Python developer would, with nothing but the pip that
# comes with each interpreter (python -m venv runs ensurepip) and no package
# index, and runs the README's examples against the installed package from a
# directory outside the checkout:
#   1. for each interpreter of SERIN_WHEEL_PYTHONS (default "3.12 3.13"): a
#      fresh virtual environment, `pip wheel` of the checkout (pip's build
#      isolation, as by default), the wheel checked (tests/python/wheel_check.py),
#      `pip install` of that wheel, the README's examples;
#   2. once more for the first of them, `pip install` straight from the
#      checkout with --no-build-isolation into another fresh environment, and
#      the examples again.
#   scripts/test-wheel.sh [BUILD]
# The wheels are kept in BUILD/wheels. pip runs with --no-index and without
# the machine's pip configuration, so a build that wanted to download
# anything fails here instead of passing on a machine with a package index.
# JOBS sets the parallel jobs of each build (default: the CPU count).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
wheels=$build/wheels
# shellcheck source=scripts/pythons.sh
source "$root/scripts/pythons.sh"

for v in $(compgen -e | grep '^PIP_' || true); do unset "$v"; done
export PIP_CONFIG_FILE=/dev/null PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
export CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-$(nproc)}
work=$(mktemp -d /tmp/serin-wheel-XXXXXX)
trap 'rm -rf "$work"' EXIT
rm -rf "$wheels"
mkdir -p "$wheels"

step() {  # step TEXT LOG COMMAND...: runs COMMAND with its output in LOG
  local text=$1 log=$2 t0=$SECONDS
  shift 2
  if "$@" >"$log" 2>&1; then
    echo "test-wheel: $text ($((SECONDS - t0)) s)"
  else
    tail -n 60 "$log"
    echo "test-wheel: FAILED: $text (log above: $log)" >&2
    exit 1
  fi
}

examples() {  # examples VENV: the README's examples, isolated, from outside the checkout
  (cd "$work" && "$1/bin/python" -I "$root/tests/python/readme_examples.py" --installed "$root/README.md")
}

first=""
for v in ${SERIN_WHEEL_PYTHONS:-3.12 3.13}; do
  if ! python=$(find_python "$v"); then
    echo "test-wheel: no Python $v with development headers was found" >&2
    exit 1
  fi
  [[ -n $first ]] || first=$python
  venv=$work/venv-$v
  step "python $v: fresh virtual environment with its own pip" "$work/venv-$v.log" "$python" -m venv "$venv"
  step "python $v: pip wheel" "$wheels/pip-wheel-$v.log" \
    "$venv/bin/python" -m pip wheel --no-index --no-deps --wheel-dir "$wheels/$v" "$root"
  wheel=$(echo "$wheels/$v"/serin-*.whl)
  step "python $v: $(basename "$wheel") checked" "$wheels/check-$v.log" \
    "$venv/bin/python" "$root/tests/python/wheel_check.py" "$wheel"
  step "python $v: pip install of the wheel" "$wheels/pip-install-$v.log" \
    "$venv/bin/python" -m pip install --no-index "$wheel"
  step "python $v: the README's examples, installed" "$wheels/examples-$v.log" examples "$venv"
done

venv=$work/venv-direct
step "pip install of the checkout without build isolation ($("$first" --version))" "$wheels/direct.log" \
  bash -c "'$first' -m venv '$venv' && '$venv/bin/python' -m pip install --no-index --no-build-isolation '$root'"
step "the README's examples, installed" "$wheels/examples-direct.log" examples "$venv"
echo "test-wheel: all passed"
