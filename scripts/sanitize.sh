#!/usr/bin/env bash
# Builds serin with sanitizers in a build directory of its own and runs the
# test suites against it:
#   scripts/sanitize.sh asan [build]   AddressSanitizer + UndefinedBehaviorSanitizer
#                                      (with LeakSanitizer): the C++ suite, then the
#                                      Python suite with the module loaded into the
#                                      normal interpreter, the runtime preloaded
#   scripts/sanitize.sh tsan [build]   ThreadSanitizer: the C++ suite
# `build` is the main build directory (default build/), whose venv and
# interpreter the bootstrap made; the sanitizer build goes to build/asan or
# build/tsan, its module to <that>/python/serin, as every build's does.
#
# Every report ends the process that hit it (abort), and every report is also
# written to a file under <that>/reports: a report in a child process that
# nobody waits for still fails the run.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=${1:?usage: sanitize.sh asan|tsan [build]}
build=$(cd "${2:-$root/build}" && pwd)
jobs=${JOBS:-$(nproc)}

case $mode in
  asan) sanitize=address,undefined python_module=ON ;;
  tsan) sanitize=thread python_module=OFF ;;
  *) echo "sanitize.sh: unknown mode $mode (asan or tsan)" >&2; exit 2 ;;
esac
dir=$build/$mode
mkdir -p "$dir"
python=$(cat "$build/python-interpreter")

start=$SECONDS
cmake -S "$root" -B "$dir" -DSERIN_SANITIZE="$sanitize" -DSERIN_BUILD_BENCH=OFF \
  -DSERIN_BUILD_PYTHON=$python_module -DPython_EXECUTABLE="$python" >"$dir/cmake-configure.log" ||
  { cat "$dir/cmake-configure.log"; exit 1; }
cmake --build "$dir" -j "$jobs" || exit 1
echo "sanitize.sh: $mode build took $((SECONDS - start)) s"

reports=$dir/reports
rm -rf "$reports"
mkdir -p "$reports"
# abort_on_error: a process with a report dies of SIGABRT, which the tests
# see in their children's status; log_path: the report is kept in a file, seen
# below even when nobody looks at that status.
common="abort_on_error=1:halt_on_error=1:disable_coredump=1"
export UBSAN_OPTIONS="$common:print_stacktrace=1:log_path=$reports/ubsan"
export ASAN_OPTIONS="$common:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:log_path=$reports/asan"
export TSAN_OPTIONS="$common:second_deadlock_stack=1:log_path=$reports/tsan"

rc=0
start=$SECONDS
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 || rc=1
echo "sanitize.sh: $mode C++ suite took $((SECONDS - start)) s"

if [[ $mode == asan ]]; then
  start=$SECONDS
  # The runtime goes first; libstdc++ is loaded with it, so that the runtime
  # finds the exception functions it wraps when it starts, not only once the
  # module is imported.
  preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
  # Leaks of the interpreter's own object allocator are left out (see the
  # file); the tests run the system's tools without the runtime.
  LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/python-lsan.supp:print_suppressions=0" \
    SERIN_PRELOAD="$preload" SERIN_VENV="$build/venv" "$root/scripts/run-pytest.sh" "$dir" || rc=1
  echo "sanitize.sh: $mode Python suite took $((SECONDS - start)) s"
fi

shopt -s nullglob
found=("$reports"/*)
if ((${#found[@]})); then
  echo "sanitize.sh: ${#found[@]} sanitizer report(s):" >&2
  for f in "${found[@]}"; do
    echo "==== $f" >&2
    cat "$f" >&2
  done
  rc=1
fi
((rc == 0)) && echo "sanitize.sh: $mode: no sanitizer reports, all tests passed"
exit $rc
