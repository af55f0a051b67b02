# Sourced by the scripts that look for a Python interpreter (bootstrap.sh,
# test-wheel.sh). The system python3 of these machines is 3.11 and is never
# used: serin needs 3.12 or later with its development headers.

# Prints the interpreters worth trying, the preferred first: SERIN_PYTHON,
# then python3.14 ... python3.12 on PATH, then pyenv's versions, newest first.
python_candidates() {
  [[ -n "${SERIN_PYTHON:-}" ]] && echo "$SERIN_PYTHON"
  local v d prefix pyenv_bin
  for v in 3.14 3.13 3.12; do
    command -v "python$v" 2>/dev/null || true
  done
  local pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
  if command -v pyenv >/dev/null 2>&1 || [[ -x "$pyenv_root/bin/pyenv" ]]; then
    pyenv_bin=$(command -v pyenv 2>/dev/null || echo "$pyenv_root/bin/pyenv")
    while read -r v; do
      prefix=$("$pyenv_bin" prefix "$v" 2>/dev/null || true)
      [[ -n "$prefix" && -x "$prefix/bin/python3" ]] && echo "$prefix/bin/python3"
    done < <("$pyenv_bin" versions --bare 2>/dev/null | grep -E '^3\.[0-9]+(\.[0-9]+)?$' |
             sort -t. -k1,1n -k2,2nr -k3,3nr)
  fi
  for d in "$pyenv_root"/versions/3.*; do
    [[ -x "$d/bin/python3" ]] && echo "$d/bin/python3"
  done
  return 0
}

# python_ok PYTHON: true if PYTHON is 3.12 or later and its headers are present.
python_ok() {
  "$1" - <<'PY' 2>/dev/null
import os, sys, sysconfig
ok = sys.version_info >= (3, 12) and os.path.exists(
    os.path.join(sysconfig.get_paths()["include"], "Python.h"))
sys.exit(0 if ok else 1)
PY
}

# find_python [X.Y]: prints the absolute path of the first usable candidate
# (of version X.Y when given); fails when there is none.
find_python() {
  local want=${1:-} c
  while read -r c; do
    python_ok "$c" || continue
    if [[ -n "$want" ]] &&
       [[ "$("$c" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" != "$want" ]]; then
      continue
    fi
    echo "$(cd "$(dirname "$c")" && pwd)/$(basename "$c")"
    return 0
  done < <(python_candidates)
  return 1
}
