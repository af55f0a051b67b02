"""The module over the write-ahead log: log statistics, history replay from
an explicit cursor, and the log's errors."""

import os

import pytest

from helpers import topic_dir, wait_until
from serin import _serin


@pytest.fixture
def wal_bus(tmp_base):
    def make(name="b", **kw):
        kw.setdefault("base_dir", tmp_base)
        return _serin._NativeBus(name, **kw)  # the log is on by default

    return make


def segment_names(tmp_base, topic="t"):
    return sorted(os.listdir(os.path.join(topic_dir(tmp_base, "b", topic), "wal")))


def test_log_is_on_by_default_and_with_none(wal_bus, tmp_base):
    for i, flag in enumerate((None, True)):
        bus = wal_bus(wal_enabled=flag)
        pub = bus.topic("t%d" % i)
        assert isinstance(pub.stats().wal, _serin.WalStats)
    assert os.path.isdir(os.path.join(topic_dir(tmp_base, "b", "t0"), "wal"))


def test_fresh_log_statistics(wal_bus):
    s = wal_bus().topic("t").stats()
    w = s.wal
    assert repr(w) == (
        "WalStats(pending=0, durable=0, oldest=0, active_bytes=0, total_bytes=0, segments=0, appends_total=0, "
        "append_bytes_total=0, flushes_total=0)"
    )
    assert repr(s).endswith(", wal=<WalStats>)")


def test_log_statistics_follow_the_publishes(wal_bus):
    pub = wal_bus().topic("t")
    pub.publish_many([b"abc", b"de"])
    s = pub.stats()
    a, b = s.wal, s.wal
    assert a is not b
    for name in ("pending_cursor", "durable_cursor", "oldest_cursor", "active_segment_bytes", "total_wal_bytes",
                 "segments", "appends_total", "append_bytes_total", "flushes_total"):
        assert getattr(a, name) == getattr(b, name)
        assert type(getattr(a, name)) is int
        with pytest.raises(AttributeError):
            setattr(a, name, 0)
    assert a.pending_cursor == s.tail == 2
    assert (a.appends_total, a.append_bytes_total, a.segments, a.oldest_cursor) == (2, 5, 1, 0)
    assert a.active_segment_bytes == a.total_wal_bytes > 32
    assert repr(a).startswith("WalStats(pending=2, durable=")


def test_cursors_continue_across_publishers(wal_bus):
    bus = wal_bus(capacity=4)
    bus.publish_many("t", [b"%d" % i for i in range(6)])
    del bus  # releases the cached publisher; its files stay
    again = wal_bus(capacity=4).topic("t")
    assert again.stats().tail == 6
    again.publish(b"6")
    assert again.stats().wal.pending_cursor == 7


def test_replay_from_the_log_after_the_ring_wrapped(wal_bus, children, tmp_base):
    child = children.publisher(tmp_base, "b", "t", capacity=4, wal_enabled=True)
    child.publish(*[b"m%02d" % i for i in range(12)])
    child.wait_durable(12)  # a replay reads what the log's files hold
    sub = wal_bus().subscribe_from("t", 0, 10.0)
    assert sub.lag == 12
    assert [sub.recv_timeout(10.0) for _ in range(12)] == [b"m%02d" % i for i in range(12)]
    assert sub.cursor == 12
    child.publish(b"m12")
    assert sub.recv_timeout(10.0) == b"m12"


def test_buffer_receives_during_a_replay(wal_bus, children, tmp_base):
    child = children.publisher(tmp_base, "b", "t", capacity=4, wal_enabled=True)
    child.publish(*[b"%04d" % i for i in range(10)])
    child.wait_durable(10)
    sub = wal_bus().subscribe_from("t", 1, 10.0)
    buf = bytearray(8)
    assert sub.recv_into(buf) == 4 and buf[:4] == b"0001"
    assert sub.recv_into_buffer(buf, 4) == 2 and buf == b"00020003"
    assert sub.recv_batch(3) == [b"0004", b"0005", b"0006"]
    assert sub.try_recv() == b"0007"
    assert sub.poll_recv() == b"0008"  # replayed records need no wake-up unit
    assert sub.recv_timeout(10.0) == b"0009"


def test_cursor_too_old_for_the_log(wal_bus, tmp_base):
    first = wal_bus(capacity=4)
    first.publish_many("t", [b"%d" % i for i in range(10)])
    del first
    second = wal_bus(capacity=4)
    second.publish_many("t", [b"%d" % i for i in range(10, 20)])
    names = segment_names(tmp_base)
    assert names[0] == "%020d.seg" % 0 and "%020d.seg" % 10 in names
    os.remove(os.path.join(topic_dir(tmp_base, "b", "t"), "wal", names[0]))  # as retention would
    with pytest.raises(_serin.CursorTooOldError) as e:
        second.subscribe_from("t", 3, 5.0)
    assert str(e.value) == "cursor 3 is older than the oldest WAL slot (10)"
    wait_until(lambda: second.stats("t").wal.durable_cursor == 20)
    sub = second.subscribe_from("t", 12, 5.0)
    assert sub.recv_batch(20) == [b"%d" % i for i in range(12, 20)]


def test_wal_error_when_the_log_cannot_open(wal_bus, tmp_base):
    d = topic_dir(tmp_base, "b", "t")
    os.makedirs(d)
    open(os.path.join(d, "wal"), "w").close()  # a file where the log directory goes
    bus = wal_bus()
    with pytest.raises(_serin.WalError) as e:
        bus.publish("t", b"x")
    assert isinstance(e.value, OSError)
    assert e.value.errno is None and len(e.value.args) == 1
    assert str(e.value).startswith("I/O error: ")
    assert str(e.value).endswith(")") and "(os error " in str(e.value)
    assert bus.stats("t") is None
