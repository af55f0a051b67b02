#!/usr/bin/env bash
# Configures and builds the release build (CMAKE_BUILD_TYPE=Release: -O3, no
# debug information) in BUILD/release, with the tests and the benchmarks on,
# its module in BUILD/release/python/serin. make test-release builds all of
# it and runs both suites there (the only build that compiles the tests at
# -O3); make bench builds only what it measures.
#   scripts/release-build.sh BUILD [TARGET...]     (default: every target)
# The build's output goes to BUILD/release/build.log; its end is shown when
# it fails. JOBS sets the parallel jobs (default: the CPU count).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:?usage: scripts/release-build.sh BUILD [TARGET...]}")
shift
release=$build/release
SERIN_BUILD_DIR="$build" "$root/scripts/bootstrap.sh" >/dev/null
mkdir -p "$release"
cmake -S "$root" -B "$release" -DCMAKE_BUILD_TYPE=Release -DSERIN_BUILD_TESTS=ON -DSERIN_BUILD_BENCH=ON \
  -DPython_EXECUTABLE="$(cat "$build/python-interpreter")" >"$release/cmake-configure.log" ||
  { cat "$release/cmake-configure.log"; exit 1; }
targets=()
for t in "$@"; do targets+=(--target "$t"); done
start=$SECONDS
cmake --build "$release" -j "${JOBS:-$(nproc)}" "${targets[@]}" >"$release/build.log" 2>&1 ||
  { tail -n 60 "$release/build.log"; echo "release-build.sh: the build failed (log: $release/build.log)" >&2; exit 1; }
echo "release-build.sh: built ${*:-everything} in $release in $((SECONDS - start)) s"
