#!/usr/bin/env bash
# Counts the system calls of single publishes. Runs transport_bench's
# syscall probe (N publishes to a subscriber that reads after each one and so
# never arms) under strace -f and tallies, per thread and system call, what
# happened between the probe's two getppid() markers. With the log off a
# publish should make exactly one call, the non-blocking accept4.
#   scripts/bench-syscalls.sh [build-dir] [N]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
n=${2:-10000}
bin=$build/bench/transport_bench
if ! command -v strace >/dev/null 2>&1; then
  echo "bench-syscalls: needs strace (apt-get install strace)" >&2
  exit 1
fi
[[ -x "$bin" ]] || { echo "bench-syscalls: build $bin first (make build)" >&2; exit 1; }

out=$(mktemp -d /tmp/serin-strace-XXXXXX)
trap 'rm -rf "$out"' EXIT

run() {
  local name=$1
  shift
  strace -f -qq -o "$out/$name" "$bin" --syscalls "$n" "$@" 2>"$out/$name.err" || {
    cat "$out/$name.err" >&2
    exit 1
  }
  echo "== $(cat "$out/$name.err")"
  # The first line is the process's own first call: its id is the publishing
  # thread's. Calls resumed after an interleaving ("<... resumed>") were
  # counted where they started.
  awk -v main="$(head -1 "$out/$name" | awk '{print $1}')" -v n="$n" '
    $1 == main && $2 ~ /^getppid\(/ { marks++; next }
    marks == 1 && $2 !~ /^</ {
      split($2, call, "(")
      who = ($1 == main) ? "publishing thread" : "other threads (log flusher)"
      count[who " " call[1]]++
    }
    END {
      for (k in count) printf "  %-45s %7d  (%.3f per publish)\n", k, count[k], count[k] / n
    }' "$out/$name" | sort
}

run log-off-64 --size 64
run log-on-64 --log --size 64
run log-on-1k --log --size 1024
