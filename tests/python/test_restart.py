"""What subscribers get across a publisher's restart with another ring file,
and the waits that must end on time: a full listen backlog, signals, and a
file system without room for the ring."""

import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from helpers import PYTHON_DIR, topic_dir
from serin import _serin


def receive(sub, n):
    """The next `n` messages with the cursor of each, then whatever more the
    subscriber has at once."""
    got = []
    while len(got) < n:
        m = sub.recv_timeout(10.0)
        assert m is not None, f"nothing more after {got[-3:]}"
        got.append((sub.cursor - 1, m))
    while (m := sub.try_recv()) is not None:
        got.append((sub.cursor - 1, m))
    return got


def numbered(first, last):
    return [(c, b"m%d" % c) for c in range(first, last)]


def logged_run(base, capacity, first, last):
    """A publisher with the log and a ring of `capacity` publishes
    m<first>..m<last - 1> and is released."""
    bus = _serin._NativeBus("b", base_dir=base, capacity=capacity, slot_size=64)
    pub = bus.topic("t")
    for c in range(first, last):
        pub.publish(b"m%d" % c)
    assert pub.stats().tail == last


@pytest.mark.parametrize(
    "change",
    ["another capacity", "ring file removed"],
)
def test_history_the_new_ring_file_never_held_comes_from_the_log(tmp_base, change):
    logged_run(tmp_base, 8, 0, 30)
    if change == "ring file removed":
        os.unlink(os.path.join(topic_dir(tmp_base, "b", "t"), "ring.mmap"))
        capacity = 8
    else:
        capacity = 64
    bus = _serin._NativeBus("b", base_dir=tmp_base, capacity=capacity, slot_size=64)
    pub = bus.topic("t")
    pub.publish(b"m30")

    # From a cursor: the log where the ring file has nothing, each cursor once.
    assert receive(bus.subscribe_from("t", 0, 5.0), 31) == numbered(0, 31)
    middle = max(0, 31 - capacity) + 2  # inside the ring's window, never in this file
    assert receive(bus.subscribe_from("t", middle, 5.0), 31 - middle) == numbered(middle, 31)
    # With history: only what the ring file holds; nothing it never held.
    assert receive(bus.subscribe_with_history("t", 100, 5.0), 1) == [(30, b"m30")]


def test_a_replay_catches_up_with_records_still_in_the_logs_buffer(make_bus):
    bus = make_bus(capacity=8, slot_size=64, wal_enabled=True)
    pub = bus.topic("t")
    for start in range(0, 2000, 100):
        pub.publish_many([b"%020d" % c for c in range(start, start + 100)])
    # At once: the newest records are still in the log's write buffer, and
    # the ring no longer holds them.
    got = receive(bus.subscribe_from("t", 0, 5.0), 2000)
    assert got == [(c, b"%020d" % c) for c in range(2000)]


def test_subscribe_gives_up_on_a_full_listen_backlog_at_its_deadline(make_bus, children, tmp_base):
    bus = make_bus()
    pub = bus.topic("t")
    # In place of the publisher's socket, a listener that never accepts, with
    # its backlog filled.
    path = os.path.join(topic_dir(tmp_base, "b", "t"), "signal.sock")
    os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(0)
    pending = []
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(path)
        except BlockingIOError:
            s.close()
            break
        pending.append(s)
    try:
        code = (
            "import sys, time\n"
            "sys.path.insert(0, sys.argv[1])\n"
            "from serin import _serin\n"
            "bus = _serin._NativeBus('b', base_dir=sys.argv[2], wal_enabled=False)\n"
            "start = time.monotonic()\n"
            "try:\n"
            "    bus.subscribe('t', 0.3)\n"
            "except _serin.ConnectTimeoutError as e:\n"
            "    print(type(e).__name__, round(time.monotonic() - start, 1))\n"
        )
        done = children.run(code, PYTHON_DIR, tmp_base, timeout=20)
        assert done.returncode == 0, done.stderr
        name, took = done.stdout.split()
        assert name == "ConnectTimeoutError"
        assert 0.3 <= float(took) < 5
    finally:
        for s in pending:
            s.close()
        listener.close()
        del pub


def test_signals_do_not_stretch_a_timed_receive(make_bus):
    bus = make_bus()
    pub = bus.topic("t")
    sub = bus.subscribe("t", 5.0)
    old = signal.signal(signal.SIGALRM, lambda *_: None)
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
    # Should the wait restart with its full time-out at every signal, this
    # stops the signals after a while so that the test ends either way.
    stopper = threading.Timer(5.0, signal.setitimer, (signal.ITIMER_REAL, 0))
    stopper.start()
    try:
        start = time.monotonic()
        assert sub.recv_timeout(0.3) is None
        took = time.monotonic() - start
    finally:
        stopper.cancel()
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert 0.25 <= took < 2.5
    del pub


def test_a_file_system_without_room_for_the_ring_fails_the_publisher(tmp_base):
    mnt = os.path.join(tmp_base, "small")
    os.mkdir(mnt)
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mnt], capture_output=True, text=True
    )
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        bus = _serin._NativeBus("b", base_dir=mnt, wal_enabled=False)  # a 16 MiB ring file
        with pytest.raises(OSError) as e:
            bus.publish("t", b"x")
        assert e.value.args == ("No space left on device (os error 28)",)
        small = _serin._NativeBus("b", base_dir=mnt, wal_enabled=False, capacity=4, slot_size=1024)
        small.publish("t", b"x")
        del small
    finally:
        subprocess.run(["umount", "-l", mnt], capture_output=True)
