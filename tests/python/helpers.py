"""Helpers of the Python suite: child processes and waiting."""

import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The build directory under test (scripts/run-pytest.sh names it) and the
# directory holding its package `serin`, with the module: <build>/python, or
# the one that SERIN_PYTHON_DIR names. Child interpreters get it as their
# first argument.
BUILD_DIR = Path(os.environ.get("SERIN_BUILD_DIR") or ROOT / "build").resolve()
PYTHON_DIR = Path(os.environ.get("SERIN_PYTHON_DIR") or BUILD_DIR / "python").resolve()
# A sanitizer run preloads its runtime into the interpreter.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


# A publisher process. argv: python dir, base dir, bus, topic, then keyword
# settings as k=v. It prints "ready" once the publisher exists, then obeys
# one command a line and answers each with "ok ..." or "err <class> <msg>".
PUBLISHER_CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
from serin import _serin
base, bus_name, topic = sys.argv[2:5]
kw = {}
for arg in sys.argv[5:]:
    k, v = arg.split("=", 1)
    kw[k] = (v == "1") if k == "wal_enabled" else (v if k == "backpressure" else int(v))
bus = _serin._NativeBus(bus_name, base_dir=base, **kw)
pub = bus.topic(topic)
print("ready", flush=True)
for line in sys.stdin:
    cmd, *rest = line.split()
    try:
        if cmd == "pub":
            for x in rest:
                pub.publish(bytes.fromhex(x) if x != "-" else b"")
            print("ok", flush=True)
        elif cmd == "many":
            print("ok", pub.publish_many([bytes.fromhex(x) if x != "-" else b"" for x in rest]), flush=True)
        elif cmd == "wait":
            pub.wait_for_subscribers(int(rest[0]), 20.0)
            print("ok", flush=True)
        elif cmd == "tail":
            print("ok", pub.stats().tail, flush=True)
        elif cmd == "durable":
            print("ok", pub.stats().wal.durable_cursor, flush=True)
        elif cmd == "exit":
            print("ok", flush=True)
            break
    except Exception as e:
        print("err", type(e).__name__, str(e).replace("\n", " "), flush=True)
"""


def how_it_ended(proc):
    """A child that closed its output: its exit status and what it wrote on
    standard error (a traceback, say)."""
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        return "it closed its output but still runs"
    err = proc.stderr.read().strip() if proc.stderr else ""
    return f"exit status {proc.returncode}" + (f", standard error:\n{err}" if err else "")


def read_line(proc, what):
    """The child's next line of output; fails the test, saying how the child
    ended, when there is none."""
    line = proc.stdout.readline()
    if not line:
        pytest.fail(f"{what}: the child ended first, {how_it_ended(proc)}")
    return line


class PublisherProcess:
    def __init__(self, proc):
        self.proc = proc
        line = read_line(self.proc, "publisher child starting")
        if line.strip() != "ready":
            pytest.fail(f"publisher child did not start: {line!r}")

    def command(self, line):
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pytest.fail(f"publisher child: {line!r}: the child ended first, {how_it_ended(self.proc)}")
        answer = read_line(self.proc, f"publisher child: {line!r}").split()
        if not answer or answer[0] != "ok":
            pytest.fail(f"publisher child: {line!r} gave {answer!r}")
        return answer[1:]

    def publish(self, *payloads):
        self.command("pub " + " ".join(p.hex() if p else "-" for p in payloads))

    def publish_many(self, payloads):
        return int(self.command("many " + " ".join(p.hex() if p else "-" for p in payloads))[0])

    def wait_for_subscribers(self, n):
        self.command(f"wait {n}")

    def tail(self):
        return int(self.command("tail")[0])

    def durable_cursor(self):
        return int(self.command("durable")[0])

    def wait_durable(self, cursor):
        """Waits until the log has synced every record below `cursor`."""
        wait_until(lambda: self.durable_cursor() >= cursor)

    def exit(self):
        self.command("exit")
        self.proc.wait(timeout=30)

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=30)


class Children:
    def __init__(self):
        self.procs = []

    def spawn(self, code, *args, **popen_kw):
        popen_kw.setdefault("stdin", subprocess.PIPE)
        popen_kw.setdefault("stdout", subprocess.PIPE)
        popen_kw.setdefault("stderr", subprocess.PIPE)
        popen_kw.setdefault("text", True)
        proc = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], **popen_kw)
        self.procs.append(proc)
        return proc

    def run(self, code, *args, timeout=60, **kw):
        """Runs a child to its end; returns the CompletedProcess."""
        proc = self.spawn(code, *args, stdin=subprocess.DEVNULL, **kw)
        out, err = proc.communicate(timeout=timeout)
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def publisher(self, base, bus, topic, **kw):
        kw.setdefault("wal_enabled", False)
        settings = [f"{k}={int(v) if isinstance(v, bool) else v}" for k, v in kw.items()]
        proc = self.spawn(PUBLISHER_CHILD, PYTHON_DIR, base, bus, topic, *settings)
        return PublisherProcess(proc)

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            try:
                proc.communicate(timeout=30)
            except Exception:
                pass


def tool_env():
    """The environment for the system's tools (nm, readelf, cmake): without a
    sanitizer runtime that a sanitizer run preloads for the interpreter, whose
    leak check at the tools' exit is no concern of this suite."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def wait_until(predicate, timeout=10.0, interval=0.002):
    """Polls `predicate` until it is true; fails the test after `timeout`."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail("condition not reached in time")
        time.sleep(interval)


def blocked_in(obj, probe):
    """True once `probe(obj)` raises the access-conflict RuntimeError."""
    try:
        probe(obj)
    except RuntimeError:
        return True
    return False


class BackgroundCall:
    """Runs fn on a thread; join() returns its result or raises its error."""

    def __init__(self, fn, *args):
        self.result = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(fn, args), daemon=True)
        self.thread.start()

    def _run(self, fn, args):
        try:
            self.result = fn(*args)
        except BaseException as e:  # noqa: BLE001
            self.error = e

    def join(self, timeout=30.0):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "background call did not finish"
        if self.error is not None:
            raise self.error
        return self.result


def topic_dir(base, bus, topic):
    return os.path.join(base, bus, topic)
