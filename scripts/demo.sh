#!/usr/bin/env bash
# Runs the demonstration through the Python module serin._serin of a build
# directory (its python/ holds the package): a publisher process and two
# subscriber processes, one following live messages, one replaying from the
# write-ahead log. The C++ demonstration of the core is
# build/demo/serin_transport_demo.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" exec "$build/venv/bin/python" "$root/demo/demo.py"
