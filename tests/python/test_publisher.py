"""TopicPublisher: the prepared publish handle."""

import time

import pytest

from serin import _serin


@pytest.fixture
def bus(make_bus):
    return make_bus(capacity=4, slot_size=32)


def test_method_table_and_text_signatures():
    names = [n for n in vars(_serin.TopicPublisher) if n in (
        "publish", "publish_many", "wait_for_subscribers", "stats", "__enter__", "__exit__")]
    assert names == ["publish", "publish_many", "wait_for_subscribers", "stats", "__enter__", "__exit__"]
    sigs = {n: getattr(_serin.TopicPublisher, n).__text_signature__ for n in names}
    assert sigs == {
        "publish": "($self, data)",
        "publish_many": "($self, payloads)",
        "wait_for_subscribers": "($self, n=1, timeout_secs=30.0)",
        "stats": "($self)",
        "__enter__": "($self)",
        "__exit__": "($self, _exc_type=None, _exc_val=None, _exc_tb=None)",
    }


def test_context_manager_releases_nothing(bus):
    pub = bus.topic("t")
    with pub as entered:
        assert entered is pub
        entered.publish(b"in")
    pub.publish(b"after")
    assert pub.__exit__() is False
    assert pub.__exit__(ValueError, ValueError("x"), None) is False
    with pytest.raises(_serin.AlreadyPublishingError):
        bus.publish("t", b"")
    with pytest.raises(_serin.AlreadyPublishingError):
        bus.clean_topic("t")
    assert pub.stats().published_total == 2
    del pub, entered
    bus.publish("t", b"free again")


def test_exception_in_with_block_propagates(bus):
    pub = bus.topic("t")
    with pytest.raises(KeyError):
        with pub:
            raise KeyError("inside")
    pub.publish(b"still usable")


def test_publish_refusals_publish_nothing(bus):
    pub = bus.topic("t")
    for bad in (bytearray(b"x"), "x"):
        with pytest.raises(TypeError):
            pub.publish(bad)
    with pytest.raises(TypeError):
        pub.publish_many("abc")
    assert pub.stats().tail == 0
    pub.publish(b"")
    assert pub.publish_many([]) == 0
    assert pub.publish_many((b"a", b"b")) == 2
    assert pub.stats().tail == 3


def test_full_ring_batch_returns_zero_single_raises(bus):
    pub = bus.topic("t")
    sub = bus.subscribe("t", 5.0)
    assert pub.publish_many([b"%d" % i for i in range(4)]) == 4
    assert pub.publish_many([b"x", b"y", b"z"]) == 0
    with pytest.raises(_serin.BusFullError):
        pub.publish(b"x")
    s = pub.stats()
    assert (s.published_total, s.full_rejected_total) == (4, 1)
    assert sub.recv() == b"0"
    assert pub.publish_many([b"x", b"y"]) == 1


def test_message_too_large(bus):
    pub = bus.topic("t")
    with pytest.raises(_serin.MessageTooLargeError) as e:
        pub.publish(b"x" * 33)
    assert str(e.value) == "message is 33 bytes; slot_size is 32 bytes"
    pub.publish(b"x" * 32)


def test_wait_for_subscribers(bus):
    pub = bus.topic("t")
    assert pub.wait_for_subscribers(0) is None
    with pytest.raises(OverflowError):
        pub.wait_for_subscribers(-1)
    start = time.monotonic()
    with pytest.raises(_serin.ConnectTimeoutError):
        pub.wait_for_subscribers(1, 0.01)
    assert time.monotonic() - start >= 0.01
    sub = bus.subscribe("t", 5.0)
    pub.wait_for_subscribers(1, 5.0)
    del sub


def test_stats_is_never_none_and_always_new(bus):
    pub = bus.topic("t")
    a, b = pub.stats(), pub.stats()
    assert isinstance(a, _serin.TopicStats) and a is not b


def test_destroying_the_handle_frees_the_topic_for_other_processes(bus, children, tmp_base):
    pub = bus.topic("t")
    pub.publish(b"mine")
    del pub
    child = children.publisher(tmp_base, "b", "t")
    child.publish(b"theirs")
    assert child.tail() == 1
