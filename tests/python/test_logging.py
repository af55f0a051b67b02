"""init_logging: once per process, the filter choice, lines on standard error.
Each case runs in a child interpreter, since installation is process-wide."""

import json
import os
import re
import subprocess
import threading
import time

import pytest

from helpers import PYTHON_DIR, SANITIZED

CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
from serin import _serin
base = sys.argv[2]
calls = eval(sys.argv[3])
results = []
for args in calls:
    try:
        results.append(_serin.init_logging(*args))
    except TypeError as e:
        results.append("TypeError: " + str(e))
bus = _serin._NativeBus("b", base_dir=base, wal_enabled=False)
bus.publish("t", b"x")
print(results)
"""


def run(children, tmp_base, calls, env=None):
    environ = {k: v for k, v in os.environ.items() if k != "SERIN_LOG"}
    environ.update(env or {})
    result = children.run(CHILD, PYTHON_DIR, tmp_base, repr(calls), env=environ)
    assert result.returncode == 0, result.stderr
    return eval(result.stdout), result.stderr.splitlines()


def created_lines(lines):
    return [line for line in lines if "serin::publisher: publisher created" in line]


def test_first_call_installs_and_the_publisher_event_is_written(children, tmp_base):
    results, lines = run(children, tmp_base, [(), ("debug",)])
    assert results == [True, False]
    (line,) = created_lines(lines)
    assert "  INFO serin::publisher: publisher created topic=\"t\"" in line
    assert "wal_enabled=false backpressure=Error" in line
    assert "\x1b" not in line


def test_not_a_text_is_refused_before_anything_is_attempted(children, tmp_base):
    results, lines = run(children, tmp_base, [(5,), ()])
    assert results[0].startswith("TypeError: argument 'level': ")
    assert results[1] is True
    assert len(created_lines(lines)) == 1


@pytest.mark.parametrize(
    "env, level, shown",
    [
        ({"SERIN_LOG": "serin=warn"}, "debug", False),
        ({"SERIN_LOG": "serin=[bad"}, "info", True),
        ({"SERIN_LOG": "serin=nonsense"}, "off", False),
        ({"SERIN_LOG": "serin=nonsense"}, "serin=nonsense", True),
        ({}, "", False),
        ({"SERIN_LOG": ""}, "info", False),
    ],
)
def test_filter_choice(children, tmp_base, env, level, shown):
    results, lines = run(children, tmp_base, [(level,)], env)
    assert results == [True]
    assert bool(created_lines(lines)) is shown
    assert not [line for line in lines if "SERIN_LOG" in line]


def test_keyword_and_none(children, tmp_base):
    results, _ = run(children, tmp_base, [(None,), ()])
    assert results == [True, False]


# A child that installs the writer, then makes the events named by argv[3].
EVENTS_CHILD = r"""
import os, sys, threading
sys.path.insert(0, sys.argv[1])
from serin import _serin
base, what, level = sys.argv[2], sys.argv[3], sys.argv[4]
assert _serin.init_logging(level) is True
if what == "restart":
    first = _serin._NativeBus("b", base_dir=base, wal_enabled=False)
    first.publish("t", b"x")
    sub = first.subscribe("t", 5.0)
    assert sub.arm_wakeup() is False
    first.publish("t", b"y")          # a unit for the armed subscriber
    del first                         # the publisher goes; the ring stays
    second = _serin._NativeBus("b", base_dir=base, wal_enabled=False)
    second.publish("t", b"z")         # reuses the ring: a new generation
    try:
        sub.poll_recv()
    except OSError as e:
        print("poll_recv:", e)
elif what == "torn":
    bus = _serin._NativeBus("b", base_dir=base)
    bus.publish("t", b"payload")
    del bus
    seg = os.path.join(base, "b", "t", "wal", "0" * 20 + ".seg")
    with open(seg, "ab") as f:
        f.write(b"\x01\x02\x03")
    bus = _serin._NativeBus("b", base_dir=base)
    bus.publish("t", b"again")
elif what == "threads":
    def work(i):
        bus = _serin._NativeBus("b%d" % i, base_dir=base, wal_enabled=False)
        for j in range(40):
            bus.publish("topic-%d" % j, b"x")
    ts = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in ts: t.start()
    for t in ts: t.join()
"""

LINE = re.compile(
    r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) "
    r"serin::(publisher|subscriber|wal): \S.*"
)


def events(children, tmp_base, what, level="info", env=None):
    environ = {k: v for k, v in os.environ.items() if k != "SERIN_LOG"}
    environ.update(env or {})
    result = children.run(EVENTS_CHILD, PYTHON_DIR, tmp_base, what, level, env=environ)
    assert result.returncode == 0, result.stderr
    return result.stdout, result.stderr


def test_the_exact_publisher_created_line(children, tmp_base):
    _, err = events(children, tmp_base, "threads")
    line = next(l for l in err.splitlines() if "topic=\"topic-0\"" in l and "b0" not in l)
    assert re.fullmatch(
        r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO serin::publisher: publisher created "
        r'topic="topic-0" ring_capacity=256 slot_size=65536 wal_enabled=false backpressure=Error',
        line,
    ), line


def test_warn_filter_hides_info_and_shows_the_restart_warning(children, tmp_base):
    out, err = events(children, tmp_base, "restart", level="debug", env={"SERIN_LOG": "serin=warn"})
    assert "poll_recv: publisher restarted (generation changed)" in out
    lines = err.splitlines()
    assert not [l for l in lines if " INFO " in l]
    (warn,) = [l for l in lines if "serin::subscriber" in l]
    assert LINE.fullmatch(warn), warn
    assert warn.endswith(
        "  WARN serin::subscriber: publisher restarted (generation changed); ending subscription "
        "connected_generation=1 current_generation=2 cursor_idx=0"
    ), warn


def test_repair_of_a_torn_segment_is_reported(children, tmp_base):
    _, err = events(children, tmp_base, "torn")
    (line,) = [l for l in err.splitlines() if "serin::wal" in l]
    seg = os.path.join(tmp_base, "b", "t", "wal", "0" * 20 + ".seg")
    size = 32 + 28 + len(b"payload")
    assert line.endswith(
        f"  WARN serin::wal: recover_truncate dropped trailing torn bytes path={seg} "
        f"bytes_dropped=3 truncate_offset={size}"
    ), line


def test_lines_of_several_threads_never_interleave(children, tmp_base):
    _, err = events(children, tmp_base, "threads")
    lines = err.splitlines()
    assert len(lines) == 8 * 40
    for line in lines:
        assert LINE.fullmatch(line), line
        assert "\x1b" not in line
    assert err.endswith("\n")


# argv: python dir, base dir, number of forks. A thread writes diagnostic
# lines without a pause (a subscriber's connection, and its drop at the next
# publish), with the interpreter lock released, while the main thread forks;
# each forked child creates a publisher of its own topic, which writes one
# line, and exits normally.
# Prints each child's exit status, up to "deadlocked" for one still running
# after 10 s (then killed).
FORK_CHILD = r"""
import json, os, sys, threading, time, warnings
sys.path.insert(0, sys.argv[1])
from serin import _serin
base, forks = sys.argv[2], int(sys.argv[3])
# The interpreter warns of a fork while another thread runs.
warnings.simplefilter("ignore", DeprecationWarning)
assert _serin.init_logging("info") is True
bus = _serin._NativeBus("b", base_dir=base, wal_enabled=False)
pub = bus.topic("t")
stop = threading.Event()
rounds = [0]

def chatter():
    while not stop.is_set():
        sub = bus.subscribe("t", 5.0)
        del sub
        pub.publish(b"x")
        rounds[0] += 1

def another_round():
    seen, deadline = rounds[0], time.monotonic() + 10
    while rounds[0] == seen and time.monotonic() < deadline:
        time.sleep(0.0005)

thread = threading.Thread(target=chatter)
thread.start()
another_round()
ends = []
for k in range(forks):
    pid = os.fork()
    if pid == 0:
        _serin._NativeBus("c", base_dir=base, wal_enabled=False).topic("c%d" % k)
        sys.exit(0)
    deadline = time.monotonic() + 10
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.001)
    if done[0] == 0:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        ends.append("deadlocked")
        break
    ends.append(os.waitstatus_to_exitcode(done[1]))
another_round()
stop.set()
thread.join()
print(json.dumps(ends))
"""


def test_a_child_forked_while_another_thread_writes_a_line_writes_its_own_and_exits(children, tmp_base):
    forks = 40
    environ = {k: v for k, v in os.environ.items() if k != "SERIN_LOG"}
    if SANITIZED:
        # What the writing thread allocated (its line buffer, its frames) is
        # no thread's in a forked child, so a leak check at the child's exit
        # would report it. Memory errors are still caught.
        environ["ASAN_OPTIONS"] = environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    proc = children.spawn(FORK_CHILD, PYTHON_DIR, tmp_base, forks, stdin=subprocess.DEVNULL, text=False,
                          env=environ)
    # Standard error is read slowly, so that the thread's writes wait for
    # room in the pipe, holding the writer's lock, most of the time.
    err = bytearray()

    def read_slowly():
        while chunk := os.read(proc.stderr.fileno(), 256):
            err.extend(chunk)
            time.sleep(0.0005)

    reader = threading.Thread(target=read_slowly, daemon=True)
    reader.start()
    proc.wait(timeout=60)
    reader.join(30)
    assert not reader.is_alive()
    stderr = err.decode()
    assert proc.returncode == 0, stderr
    assert json.loads(proc.stdout.read()) == [0] * forks
    lines = stderr.splitlines()
    for line in lines:
        assert LINE.fullmatch(line), line
    forked = [i for i, l in enumerate(lines) if "publisher created" in l and 'topic="c' in l]
    topics = sorted(lines[i].split("topic=")[1].split()[0] for i in forked)
    assert topics == sorted(f'"c{k}"' for k in range(forks))
    # The thread wrote before the first fork and after the last.
    chatter = [i for i, l in enumerate(lines) if "subscriber connected" in l]
    assert chatter[0] < forked[0] and chatter[-1] > forked[-1]
