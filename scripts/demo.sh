#!/usr/bin/env bash
# Runs the demonstration: a publisher process and two subscriber processes
# (one live, one replaying from the write-ahead log) through serin._serin.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
exec "$build/venv/bin/python" "$root/demo/demo.py"
