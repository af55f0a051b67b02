#!/usr/bin/env bash
# Runs the demonstration through the Python module serin._serin: a publisher
# process and two subscriber processes, one following live messages, one
# replaying from the write-ahead log. The C++ demonstration of the core is
# build/demo/serin_transport_demo.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
exec "$build/venv/bin/python" "$root/demo/demo.py"
