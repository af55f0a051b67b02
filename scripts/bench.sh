#!/usr/bin/env bash
# Runs every benchmark binary of the build, then the Python benchmarks.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
for b in "$root"/bench/py_*_bench.py; do
  echo "== $(basename "$b")"
  "$build/venv/bin/python" "$b"
done
