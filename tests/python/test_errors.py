"""Every core error reaches Python as its exception class with its message,
each through a real situation."""

import os

import pytest

from helpers import topic_dir
from serin import _serin


def raised(fn, *args):
    with pytest.raises(BaseException) as e:
        fn(*args)
    return e.value


def test_io_error_with_errno_is_plain_oserror(make_bus, tmp_base):
    os.makedirs(os.path.join(tmp_base, "b"))
    open(topic_dir(tmp_base, "b", "t"), "w").close()  # a file where the topic directory goes
    e = raised(make_bus().publish, "t", b"x")
    assert type(e) is OSError
    assert str(e) == "Not a directory (os error 20)"
    assert e.args == ("Not a directory (os error 20)",)
    assert (e.errno, e.strerror, e.filename) == (None, None, None)


@pytest.mark.parametrize("name", ["", ".", "..", "a/b", "a\0b"])
def test_io_error_with_own_text_for_bad_names(make_bus, tmp_base, name):
    bus = make_bus()
    for call in (
        lambda: bus.publish(name, b""),
        lambda: bus.publish_many(name, []),
        lambda: bus.topic(name),
        lambda: bus.subscribe(name, 0.0),
        lambda: bus.subscribe_with_history(name, 1, 0.0),
        lambda: bus.subscribe_from(name, 0, 0.0),
        lambda: bus.wait_for_subscribers(name, 0, 0.0),
        lambda: bus.clean_topic(name),
    ):
        e = raised(call)
        assert type(e) is OSError
        assert e.errno is None and len(e.args) == 1
        assert "name" in str(e)
    assert bus.stats(name) is None
    assert bus.slow_subscribers(name, 0) == []
    bad_bus = make_bus(name)
    assert type(raised(bad_bus.publish, "t", b"")) is OSError
    assert os.listdir(tmp_base) == []


def test_publisher_disconnected_text(make_bus):
    bus = make_bus()
    pub = bus.topic("t")
    sub = bus.subscribe("t", 5.0)
    del pub
    e = raised(sub.recv)
    assert type(e) is OSError and str(e) == "publisher disconnected"


def test_bus_full(make_bus):
    bus = make_bus(capacity=2)
    bus.publish("t", b"1")
    sub = bus.subscribe("t", 5.0)
    bus.publish("t", b"2")
    bus.publish("t", b"3")
    e = raised(bus.publish, "t", b"4")
    assert type(e) is _serin.BusFullError and e.args == ("ring buffer full",)
    assert bus.stats("t").full_rejected_total == 1
    assert sub.recv() == b"2"
    bus.publish("t", b"4")


def test_message_too_large(make_bus):
    bus = make_bus(slot_size=64)
    e = raised(bus.publish, "t", b"x" * 100)
    assert type(e) is _serin.MessageTooLargeError
    assert str(e) == "message is 100 bytes; slot_size is 64 bytes"
    bus.publish("t", b"x" * 64)


def test_message_too_large_for_a_receive_buffer(make_bus):
    bus = make_bus()
    pub = bus.topic("t")
    sub = bus.subscribe("t", 5.0)
    pub.publish(b"0123456789")
    pub.publish(b"next")
    e = raised(sub.recv_into, bytearray(4))
    assert type(e) is _serin.MessageTooLargeError
    assert str(e) == "message is 10 bytes; slot_size is 4 bytes"
    buf = bytearray(4)
    assert sub.recv_into(buf) == 4 and buf == b"next"


def test_connect_timeout_names_the_topic(make_bus):
    e = raised(make_bus().subscribe, "orders", 0.0)
    assert type(e) is _serin.ConnectTimeoutError
    assert str(e) == "timed out waiting for 'orders'"


def test_connect_timeout_of_wait_for_subscribers(make_bus):
    e = raised(make_bus().topic("t").wait_for_subscribers, 1, 0.01)
    assert type(e) is _serin.ConnectTimeoutError
    assert str(e) == "timed out waiting for 'waiting for subscribers'"


@pytest.mark.parametrize("limit", [0, 1])
def test_too_many_subscribers(make_bus, limit):
    bus = make_bus(max_subscribers=limit)
    bus.publish("t", b"")
    subs = [bus.subscribe("t", 5.0) for _ in range(limit)]
    e = raised(bus.subscribe, "t", 5.0)
    assert type(e) is _serin.TooManySubscribersError
    assert str(e) == f"subscriber limit for this topic is {limit}"
    if subs:
        subs.clear()
        bus.subscribe("t", 5.0)


def test_already_publishing(make_bus):
    first = make_bus()
    first.publish("prices", b"")
    e = raised(make_bus().publish, "prices", b"")
    assert type(e) is _serin.AlreadyPublishingError
    assert str(e) == "a publisher is already active for topic 'prices'"


def test_cursor_too_old_in_ring_without_log(make_bus):
    bus = make_bus(capacity=4)
    bus.publish_many("t", [b"%d" % i for i in range(10)])
    e = raised(bus.subscribe_from, "t", 2, 5.0)
    assert type(e) is _serin.CursorTooOldError
    assert str(e) == "cursor 2 is older than the oldest in-ring slot (6)"
    sub = bus.subscribe_from("t", 6, 5.0)
    assert sub.recv() == b"6"
