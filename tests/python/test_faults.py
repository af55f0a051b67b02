"""Faults seen from Python: a subscriber process killed with SIGKILL, and
hostile topic directories. Each gives its documented exception and message,
and nothing crashes."""

import os
import signal
import struct
import warnings

import pytest

from helpers import PYTHON_DIR, read_line, topic_dir
from serin import _serin

# A subscriber process: it connects, says "ready" and waits for a message
# that never comes, until it is killed.
SUBSCRIBER_CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
from serin import _serin
bus = _serin._NativeBus("b", base_dir=sys.argv[2], wal_enabled=False)
sub = bus.subscribe("t", 10.0)
print("ready", flush=True)
sub.recv()
"""


@pytest.mark.parametrize("backpressure", ["error", "drop_oldest"])
def test_a_killed_subscriber_keeps_its_entry(make_bus, children, tmp_base, backpressure):
    bus = make_bus(capacity=8, slot_size=16, backpressure=backpressure)
    pub = bus.topic("t")
    child = children.spawn(SUBSCRIBER_CHILD, PYTHON_DIR, tmp_base)
    assert read_line(child, "subscriber child").strip() == "ready"
    pub.wait_for_subscribers(1, 10.0)
    child.send_signal(signal.SIGKILL)
    assert child.wait(timeout=30) == -signal.SIGKILL

    stats = pub.stats()
    assert stats.active_subscribers == 1
    assert stats.lags == [0]
    if backpressure == "drop_oldest":
        for i in range(50):
            pub.publish(b"m%d" % i)
        assert pub.publish_many([b"x"] * 10) == 10
        assert pub.stats().lags == [60]
        assert pub.stats().full_rejected_total == 0
    else:
        for i in range(8):
            pub.publish(b"m%d" % i)
        for refused in (1, 2):
            with pytest.raises(_serin.BusFullError) as e:
                pub.publish(b"late")
            assert e.value.args == ("ring buffer full",)
            assert pub.stats().full_rejected_total == refused
        assert pub.publish_many([b"x"] * 3) == 0
        stats = pub.stats()
        assert stats.tail == 8
        assert stats.lags == [8]
        assert stats.published_total == 8
    assert pub.stats().subscribers_dropped_total == 0


def ring_header(capacity, slot_size, max_subscribers):
    return struct.pack("<QIIIIQQ24x", 0x736572696E000005, 5, capacity, slot_size, max_subscribers, 1, 0)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def left_by_a_gone_publisher(base, cut=None):
    _serin._NativeBus("b", base_dir=base, wal_enabled=False).topic("t")  # released at once
    t = topic_dir(base, "b", "t")
    os.unlink(os.path.join(t, "signal.sock"))
    if cut is not None:
        os.truncate(os.path.join(t, "ring.mmap"), cut)
    return t


HOSTILE = {
    "huge geometry": lambda base: write(
        os.path.join(topic_dir(base, "b", "t"), "ring.mmap"), ring_header(2**32 - 1, 2**32 - 1, 2**32 - 1)
    ),
    "zero geometry": lambda base: write(os.path.join(topic_dir(base, "b", "t"), "ring.mmap"), ring_header(0, 0, 0)),
    "truncated ring file": lambda base: left_by_a_gone_publisher(base, cut=100),
    "signal.sock is a regular file": lambda base: write(
        os.path.join(left_by_a_gone_publisher(base), "signal.sock"), b"not a socket"
    ),
}


@pytest.mark.parametrize("make", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_topic_directory(make_bus, tmp_base, make):
    make(tmp_base)
    bus = make_bus()
    # The subscriber retries until its deadline, then names the topic.
    with pytest.raises(_serin.ConnectTimeoutError) as e:
        bus.subscribe("t", 0.05)
    assert e.value.args == ("timed out waiting for 't'",)
    # A publisher replaces what it cannot use, and the topic works.
    pub = bus.topic("t")
    sub = bus.subscribe("t", 5.0)
    pub.publish(b"hello")
    assert sub.recv_timeout(5.0) == b"hello"


def test_a_directory_at_the_socket_path_is_an_os_error(make_bus, tmp_base):
    os.makedirs(os.path.join(left_by_a_gone_publisher(tmp_base), "signal.sock", "x"))
    bus = make_bus()
    for _ in range(2):  # nothing stays held after the failure
        with pytest.raises(OSError) as e:
            bus.topic("t")
        assert type(e.value) is OSError
        assert e.value.args == ("Address already in use (os error 98)",)


def as_nobody(body):
    """Runs `body` in a forked child that directory permissions apply to (as
    root it becomes nobody first); returns what it returned, or skips."""
    r, w = os.pipe()
    with warnings.catch_warnings():
        # The other thread is pytest-timeout's watcher; the child touches
        # nothing it holds.
        warnings.filterwarnings("ignore", "This process .* is multi-threaded", DeprecationWarning)
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(r)
            if os.geteuid() == 0:
                try:
                    os.setgroups([])
                    os.setgid(65534)
                    os.setuid(65534)
                except OSError:
                    os._exit(77)
            os.write(w, repr(body()).encode())
            code = 0
        except BaseException as e:  # noqa: BLE001
            os.write(w, repr(("raised", type(e).__name__, str(e))).encode())
        finally:
            os._exit(code)
    os.close(w)
    with os.fdopen(r) as f:
        out = f.read()
    _, status = os.waitpid(pid, 0)
    if os.waitstatus_to_exitcode(status) == 77:
        pytest.skip("this machine does not let root become another user")
    return out


def outcome(call):
    try:
        call()
        return "ok"
    except Exception as e:  # noqa: BLE001
        return (type(e).__name__, str(e))


@pytest.mark.parametrize("which", ["topic", "log"])
def test_an_unwritable_directory_is_an_os_error(tmp_base, which):
    t = topic_dir(tmp_base, "b", "t")
    os.makedirs(os.path.join(t, "wal"))
    for d in (tmp_base, os.path.dirname(t), t, os.path.join(t, "wal")):
        os.chmod(d, 0o777)
    os.chmod(t if which == "topic" else os.path.join(t, "wal"), 0o555)
    try:
        def body():
            bus = _serin._NativeBus("b", base_dir=tmp_base, wal_enabled=which == "log")
            sub = outcome(lambda: bus.subscribe("t", 0.02))
            if which == "topic":
                return sub, outcome(lambda: bus.topic("t"))
            pub = bus.topic("t")
            return sub, outcome(lambda: pub.publish(b"x")), pub.stats().tail

        got = as_nobody(body)
    finally:
        for d in (t, os.path.join(t, "wal")):
            os.chmod(d, 0o777)
    timeout = ("ConnectTimeoutError", "timed out waiting for 't'")
    if which == "topic":
        assert got == repr((timeout, ("OSError", "Permission denied (os error 13)")))
    else:
        assert got == repr(
            (timeout, ("WalError", "segment writer: I/O error: Permission denied (os error 13)"), 0)
        )
