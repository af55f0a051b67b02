"""Interpreter exit while daemon threads wait in native calls: the
interpreter ends each such thread when it takes the interpreter lock back,
and the process exits normally."""

import os
import subprocess

import pytest

from helpers import PYTHON_DIR, SANITIZED

RUNS = 20

# argv: python dir, base dir, bus name. The loops start on daemon threads;
# the main thread returns as soon as each has been round once, while they go
# on releasing and taking back the interpreter lock.
CHILD = r"""
import sys, threading
sys.path.insert(0, sys.argv[1])
from serin import _serin
bus = _serin._NativeBus(sys.argv[3], base_dir=sys.argv[2], wal_enabled=False,
                        backpressure="drop_oldest", capacity=4)
pub = bus.topic("t")
sub = bus.subscribe("t", 5.0)
other = _serin._NativeBus(sys.argv[3], base_dir=sys.argv[2], wal_enabled=False)

def forever(step):
    def run():
        while True:
            step()
            started.release()
    return run

def ignoring(error, call):
    def step():
        try:
            call()
        except error:
            pass
    return step

def iterate():
    for _ in sub:
        started.release()

# Python code that a native call's conversion runs, long enough that the
# interpreter's exit may end the thread inside it.
def busy():
    for _ in range(2000):
        pass

class Payloads:  # a sequence, iterated
    def __len__(self):
        return 50

    def __getitem__(self, i):
        return b"x"

    def __iter__(self):
        for _ in range(50):
            busy()
            yield b"x"

class Count:
    def __index__(self):
        busy()
        return 5

STEPS = {
    "recv_timeout": [lambda: sub.recv_timeout(0.001)],
    "recv_timeout_into": [lambda: sub.recv_timeout_into(bytearray(8), 0.001)],
    "recv_batch": [lambda: sub.recv_batch(4, 0.001)],
    "recv_into_buffer": [lambda: sub.recv_into_buffer(bytearray(8), 1, 0.001)],
    "iteration": [None, lambda: pub.publish(b"x")],
    "publish": [lambda: pub.publish(b"x")],
    "bus_publish": [lambda: other.publish("u", b"x")],
    "subscribe": [ignoring(_serin.ConnectTimeoutError, lambda: other.subscribe("none", 0.001))],
    "wait_for_subscribers": [
        ignoring(_serin.ConnectTimeoutError, lambda: pub.wait_for_subscribers(5, 0.001))
    ],
    "payloads_from_python": [lambda: pub.publish_many(Payloads())],
    "count_from_python": [ignoring(_serin.ConnectTimeoutError, lambda: pub.wait_for_subscribers(Count(), 0.0))],
}
started = threading.Semaphore(0)
steps = STEPS[sys.argv[4]]
for step in steps:
    threading.Thread(target=iterate if step is None else forever(step), daemon=True).start()
for _ in steps:
    started.acquire()
"""


@pytest.mark.parametrize(
    "loop",
    [
        "recv_timeout",
        "recv_timeout_into",
        "recv_batch",
        "recv_into_buffer",
        "iteration",
        "publish",
        "bus_publish",
        "subscribe",
        "wait_for_subscribers",
        # The thread ended inside Python code that a conversion runs.
        "payloads_from_python",
        "count_from_python",
    ],
)
def test_daemon_threads_in_native_calls_let_the_process_exit(children, tmp_base, loop):
    env = dict(os.environ)
    if SANITIZED:
        # What an ended thread still refers to (its frames, and through them
        # the bus and the subscription) the interpreter never frees, so a leak
        # check at exit would report the test's own objects. Memory errors
        # during the thread's end are still caught.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    procs = [
        children.spawn(CHILD, PYTHON_DIR, tmp_base, f"b{i}", loop, stdin=subprocess.DEVNULL, env=env)
        for i in range(RUNS)
    ]
    results = []
    for proc in procs:
        out, err = proc.communicate(timeout=60)
        results.append((proc.returncode, err.strip()))
    assert results == [(0, "")] * RUNS
