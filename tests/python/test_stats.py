"""TopicStats and WalStats: read-only snapshots and their representations."""

import pytest

from serin import _serin

TOPIC_ATTRS = [
    "tail", "active_subscribers", "lags", "connected_sockets", "published_total", "full_rejected_total",
    "subscribers_dropped_total", "wakeups_sent_total", "wal",
]
WAL_ATTRS = [
    "pending_cursor", "durable_cursor", "oldest_cursor", "active_segment_bytes", "total_wal_bytes", "segments",
    "appends_total", "append_bytes_total", "flushes_total",
]


def test_attributes_in_order():
    topic = [n for n in vars(_serin.TopicStats) if n in TOPIC_ATTRS]
    assert topic == TOPIC_ATTRS
    wal = [n for n in vars(_serin.WalStats) if n in WAL_ATTRS]
    assert wal == WAL_ATTRS


def test_new_publisher_without_log(make_bus):
    pub = make_bus().topic("t")
    s = pub.stats()
    assert (s.tail, s.active_subscribers, s.lags, s.connected_sockets) == (0, 0, [], 0)
    assert (s.published_total, s.full_rejected_total, s.subscribers_dropped_total, s.wakeups_sent_total) == (0,) * 4
    assert s.wal is None
    assert repr(s) == (
        "TopicStats(tail=0, active_subscribers=0, lags=[], connected_sockets=0, published_total=0, "
        "full_rejected_total=0, subscribers_dropped_total=0, wakeups_sent_total=0, wal=None)"
    )
    assert str(s) == repr(s)


def test_lags_and_counters(make_bus):
    bus = make_bus(capacity=8)
    pub = bus.topic("t")
    fast = bus.subscribe("t", 5.0)
    slow = bus.subscribe("t", 5.0)
    pub.publish_many([b"a", b"b", b"c"])
    assert fast.recv_batch(10) == [b"a", b"b", b"c"]
    assert not fast.arm_wakeup()
    pub.publish(b"d")  # wakes the armed one
    assert fast.recv() == b"d"
    s = pub.stats()
    assert s.lags == [0, 4]
    assert (s.tail, s.active_subscribers, s.connected_sockets, s.published_total) == (4, 2, 2, 4)
    assert s.wakeups_sent_total == 1
    assert repr(s) == (
        "TopicStats(tail=4, active_subscribers=2, lags=[0, 4], connected_sockets=2, published_total=4, "
        "full_rejected_total=0, subscribers_dropped_total=0, wakeups_sent_total=1, wal=None)"
    )
    del slow
    pub.publish(b"e")
    s = pub.stats()
    assert (s.active_subscribers, s.connected_sockets, s.subscribers_dropped_total) == (1, 1, 1)


def test_snapshots_are_immutable_and_lists_fresh(make_bus):
    pub = make_bus().topic("t")
    sub = make_bus().subscribe("t", 5.0)
    s = pub.stats()
    for name in TOPIC_ATTRS:
        with pytest.raises(AttributeError):
            setattr(s, name, 1)
        with pytest.raises(AttributeError):
            delattr(s, name)
    with pytest.raises(AttributeError):
        s.new_attribute = 1
    assert s.tail == 0
    first = s.lags
    assert first == [0] and first is not s.lags
    first.clear()
    assert s.lags == [0]
    pub.publish(b"x")
    assert s.tail == 0  # a snapshot, not a view
    del sub


def test_large_cursors_read_as_non_negative_ints(make_bus):
    bus = make_bus(capacity=4)
    pub = bus.topic("t")
    sub = bus.subscribe_from("t", 2**64 - 2, 5.0)  # a cursor far in the future
    s = pub.stats()
    assert s.lags == [0]  # an entry above the tail counts as lag 0
    assert sub.cursor == 18446744073709551614
    assert sub.lag == 0
