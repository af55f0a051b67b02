#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (make fuzz) for a bounded time, all
# at once, and fails on any crash, broken invariant, timeout, leak or
# sanitizer report.
#   scripts/fuzz.sh BUILD_DIR [SECONDS]
# Each target starts from its committed seeds (fuzz/corpus/<target>, never
# written) and its working corpus BUILD_DIR/runs/<target>/corpus, which grows
# from run to run; crash inputs go to BUILD_DIR/runs/<target>/artifacts and
# the output to BUILD_DIR/runs/<target>/log. The last lines give each
# target's executions.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:?usage: scripts/fuzz.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
targets=(segment_read segment_recover segment_names ring_open recv_fd)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

declare -A pid
for t in "${targets[@]}"; do
  bin=$build/fuzz/fuzz_$t
  run=$build/runs/$t
  if [[ ! -x $bin ]]; then
    echo "fuzz: $bin is missing (build the serin_fuzz target first)" >&2
    exit 1
  fi
  mkdir -p "$run/corpus" "$run/artifacts"
  seeds=()
  [[ -d $root/fuzz/corpus/$t ]] && seeds=("$root/fuzz/corpus/$t")
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$run/artifacts/" "$run/corpus" "${seeds[@]}" >"$run/log" 2>&1 </dev/null &
  pid[$t]=$!
done
echo "fuzz: ${#targets[@]} targets for ${seconds} s each, in parallel; logs in $build/runs/<target>/log"

failed=()
declare -A status
for t in "${targets[@]}"; do
  wait "${pid[$t]}"
  rc=$?
  log=$build/runs/$t/log
  if ((rc != 0)) ||
     grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|runtime error:|fuzz invariant broken|descriptor [0-9]+ leaked' "$log"; then
    status[$t]="FAILED (exit $rc)"
    failed+=("$t")
  else
    status[$t]=ok
  fi
done

for t in "${failed[@]}"; do
  echo "---- $t: end of $build/runs/$t/log"
  tail -n 40 "$build/runs/$t/log"
  echo "---- crash inputs: $(ls "$build/runs/$t/artifacts" | tr '\n' ' ')"
done

printf '%-16s %14s %9s %8s  %s\n' target executions exec/s corpus status
for t in "${targets[@]}"; do
  log=$build/runs/$t/log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  units=$(find "$build/runs/$t/corpus" -type f | wc -l)
  printf '%-16s %14s %9s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$units" "${status[$t]}"
done

if ((${#failed[@]})); then
  echo "fuzz: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets clean"
