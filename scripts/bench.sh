#!/usr/bin/env bash
# Builds the benchmarks in release mode in a build directory of their own
# (<build>/release, made by scripts/release-build.sh: CMAKE_BUILD_TYPE=Release,
# the Python module in <build>/release/python/serin), runs the parts one
# after another and prints one table, which bench/combine.py also writes as
# bench/results/results.{csv,json}. Each part's own output and JSON stay in
# bench/results/raw/.
#   scripts/bench.sh [BUILD]     BUILD defaults to build/
# TRIALS (default 5) and PY_REPEATS (default 3) set the repeats.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
release=$build/release
results=$root/bench/results
raw=$results/raw
python=$build/venv/bin/python

"$root/scripts/release-build.sh" "$build" transport_bench wal_bench serin_python >/dev/null
mkdir -p "$raw"

status=0
step() {  # step NAME OUTFILE COMMAND...: runs one part, its output to OUTFILE
  local name=$1 out=$2 t0=$SECONDS
  shift 2
  printf '== %-44s' "$name"
  if "$@" >"$out" 2>"$out.err"; then
    echo " $((SECONDS - t0)) s"
  else
    echo " FAILED after $((SECONDS - t0)) s (see $out, $out.err)"
    status=1
  fi
}

echo "serin benchmarks, release build in $release; load: $(cut -d' ' -f1-3 /proc/loadavg)"
step "transport (latency ... durable, log, replay)" "$raw/transport.txt" \
  "$release/bench/transport_bench" --trials "${TRIALS:-5}" --json "$raw/transport.json"
step "CRC-32C" "$raw/wal.json" \
  "$release/bench/wal_bench" --benchmark_filter=BM_Crc32c --benchmark_min_time=0.2 \
  --benchmark_repetitions="${TRIALS:-5}" --benchmark_report_aggregates_only=true --benchmark_format=json
# The Python cases run on the pair of CPUs that the transport part chose.
cpus=$("$python" -c 'import json, sys; d = json.load(open(sys.argv[1])); print(f"{d[\"writer_cpu\"]},{d[\"reader_cpu\"]}")' \
  "$raw/transport.json" 2>/dev/null || true)
step "python (recv paths, Pipe, Queue, socketpair)" "$raw/python.txt" \
  "$python" "$root/bench/py_recv_bench.py" --module-dir "$release/python" --repeats "${PY_REPEATS:-3}" \
  ${cpus:+--cpus "$cpus"} --json "$raw/python.json"
"$python" "$root/bench/combine.py" --transport "$raw/transport.json" --wal "$raw/wal.json" \
  --python "$raw/python.json" --out "$results" || status=1
exit $status
