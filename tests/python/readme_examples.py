"""Runs the Python examples of the README as a reader would, and checks what
they print.

    python readme_examples.py README.md [--installed]

- Every ```python block of the README is an example file: its first line is
  a comment that names it ("# publisher.py: ...").
- A ```sh block whose commands run examples (`python NAME.py ...`) is run
  with bash in the directory of the example files, with `python` standing
  for this interpreter. An example that no sh block runs, or that has its
  own output block, also runs alone as `python NAME.py`.
- A ```text block right after such a block is what it prints (standard
  output and standard error, as a terminal shows them). A timestamp of the
  module's diagnostic lines matches any other, and "..." in a line matches
  any text.

Every example must run and exit with status 0 within a bounded time. The
interpreter is the one running this script, with the environment's
PYTHONPATH (the tests point it at a build's python/); --installed runs it
isolated (-I: no PYTHONPATH, no current directory on the path) from a
directory outside the checkout, and first checks that serin is imported from
that interpreter's own environment, as after `pip install`.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

TIMEOUT = 60
FENCE = re.compile(r"^```(\w*)\s*$")
NAME = re.compile(r"^# ([\w-]+\.py)\b")
RUNS = re.compile(r"\bpython ([\w-]+\.py)\b")
TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z")


class ExampleError(Exception):
    pass


def blocks(text):
    """(info string, body, first line number) of each fenced block."""
    out = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start = i + 1
        j = start
        while j < len(lines) and lines[j].strip() != "```":
            j += 1
        if j == len(lines):
            raise ExampleError(f"README line {i + 1}: fence not closed")
        out.append((m.group(1), "\n".join(lines[start:j]) + "\n", i + 1))
        i = j + 1
    return out


def examples(text):
    """The example files, by name, and the runs: (what, sh script or None,
    expected output or None, README line)."""
    found = blocks(text)
    by_shell = {name for info, body, _ in found if info == "sh" for name in RUNS.findall(body)}
    files = {}
    runs = []
    for k, (info, body, line) in enumerate(found):
        nxt = found[k + 1] if k + 1 < len(found) else None
        expected = nxt[1] if nxt and nxt[0] == "text" else None
        if info == "python":
            m = NAME.match(body)
            if not m:
                raise ExampleError(f"README line {line}: a python block must begin with '# NAME.py'")
            name = m.group(1)
            if name in files:
                raise ExampleError(f"README line {line}: {name} is defined twice")
            files[name] = body
            if name not in by_shell or expected is not None:
                runs.append((name, None, expected, line))
        elif info == "sh" and RUNS.search(body):
            runs.append(("sh: " + ", ".join(RUNS.findall(body)), body, expected, line))
    for name in sorted(by_shell - files.keys()):
        raise ExampleError(f"README: a sh block runs {name}, which no python block defines")
    return files, runs


def normalise(out):
    return [TIMESTAMP.sub("<time>", line.rstrip()) for line in out.strip("\n").splitlines()]


def matches(expected, actual):
    exp, act = normalise(expected), normalise(actual)
    if len(exp) != len(act):
        return False
    for e, a in zip(exp, act):
        pattern = ".*".join(re.escape(part) for part in e.split("..."))
        if not re.fullmatch(pattern, a):
            return False
    return True


def run_examples(readme, installed):
    files, runs = examples(Path(readme).read_text(encoding="utf-8"))
    work = Path(tempfile.mkdtemp(prefix="serin-readme-"))
    try:
        # `python` on PATH is this interpreter (isolated when installed);
        # TMPDIR keeps what the examples make under work/.
        env = dict(os.environ)
        # A sanitizer runtime preloaded for the interpreter is kept off bash
        # and the tools: it goes to the interpreter alone.
        preload = env.pop("LD_PRELOAD", "")
        shim = work / "bin"
        shim.mkdir()
        # Unbuffered, so that the output interleaves as on a terminal (-I
        # ignores PYTHONUNBUFFERED).
        flags = " -I -u" if installed else " -u"
        setenv = f"LD_PRELOAD='{preload}' " if preload else ""
        (shim / "python").write_text(f'#!/bin/sh\n{setenv}exec "{sys.executable}"{flags} "$@"\n')
        (shim / "python").chmod(0o755)
        tmp = work / "tmp"
        tmp.mkdir()
        cwd = work / "examples"
        cwd.mkdir()
        for name, body in files.items():
            (cwd / name).write_text(body)
        env.update(PATH=f"{shim}:{env.get('PATH', '')}", TMPDIR=str(tmp))
        env.pop("SERIN_LOG", None)
        if installed:
            env.pop("PYTHONPATH", None)
            check_installed(shim / "python", cwd, env)

        failures = []
        for what, script, expected, line in runs:
            cmd = ["bash", "-euo", "pipefail", "-c", script] if script else [str(shim / "python"), what]
            out, status = run_bounded(cmd, cwd, env)
            if status != 0:
                failures.append(f"README line {line} ({what}): exit status {status}\n{out}")
            elif expected is not None and not matches(expected, out):
                failures.append(f"README line {line} ({what}): printed\n{out}\ninstead of\n{expected}")
            else:
                print(f"readme example ok: {what}", flush=True)
        if failures:
            raise ExampleError("\n\n".join(failures))
        return [r[0] for r in runs]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_bounded(cmd, cwd, env):
    """Runs cmd in a session of its own; (output, exit status), or the
    status "none" after the whole session was killed at the time limit."""
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=TIMEOUT)
        return out, proc.returncode
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        return out, f"none: still running after {TIMEOUT} s"
    finally:
        # A background process of a sh block that outlived it.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def check_installed(python, cwd, env):
    code = ("import serin, serin._serin as m, sys; "
            "print(sys.prefix); print(m.__file__); print(serin.__version__)")
    r = subprocess.run([str(python), "-c", code], cwd=cwd, env=env, capture_output=True, text=True, timeout=TIMEOUT)
    if r.returncode != 0:
        raise ExampleError(f"serin does not import: {r.stderr}")
    prefix, module, version = r.stdout.split("\n")[:3]
    checkout = Path(__file__).resolve().parents[2]
    if not module.startswith(prefix + os.sep) or Path(module).resolve().is_relative_to(checkout):
        raise ExampleError(f"serin._serin comes from {module}, not from the environment {prefix}")
    print(f"readme examples: serin {version} from {module}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("readme")
    ap.add_argument("--installed", action="store_true")
    args = ap.parse_args()
    try:
        run_examples(args.readme, args.installed)
    except ExampleError as e:
        sys.exit(f"readme examples: FAILED\n{e}")


if __name__ == "__main__":
    main()
