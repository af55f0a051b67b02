#!/usr/bin/env bash
# Runs the demonstration.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
exec "$build/demo/serin_transport_demo"
