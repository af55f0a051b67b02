#!/usr/bin/env bash
# Runs every benchmark binary of the build: the Google Benchmark ones with a
# short minimum time, transport_bench (a plain executable that prints its own
# table) as it is; then the Python benchmarks in the test environment.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
for b in "$build"/bench/*_bench; do
  echo "== $(basename "$b")"
  case "$(basename "$b")" in
    transport_bench) "$b" ;;
    *) "$b" --benchmark_min_time=0.2 ;;
  esac
done
for b in "$root"/bench/py_*_bench.py; do
  echo "== $(basename "$b")"
  "$build/venv/bin/python" "$b"
done
