"""_NativeBus: the constructor and its ten methods."""

import json
import os
import pathlib

import pytest

from helpers import PYTHON_DIR, read_line, topic_dir
from serin import _serin


def numpy_bool_type(name):
    """A stand-in for numpy's boolean scalar type (numpy is not installed):
    what the constructor looks at is the type's module and name."""
    return type(name, (), {"__module__": "numpy", "__bool__": lambda self: self.v, "__init__": lambda self, v: setattr(self, "v", v)})


# ---------------------------------------------------------------------------
# Constructor


def test_text_signature():
    assert _serin._NativeBus.__text_signature__ == (
        "(name, *, base_dir=None, capacity=None, slot_size=None, max_subscribers=None, "
        "backpressure=None, wal_enabled=None)"
    )


@pytest.mark.parametrize("by_keyword", [False, True])
def test_construction_touches_no_file(tmp_base, by_keyword):
    base = os.path.join(tmp_base, "root")
    bus = _serin._NativeBus(name="b", base_dir=base) if by_keyword else _serin._NativeBus("b", base_dir=base)
    assert bus.stats("t") is None
    assert not os.path.exists(base)


def test_every_keyword_accepts_none(make_bus, tmp_base):
    bus = _serin._NativeBus(
        "b", base_dir=tmp_base, capacity=None, slot_size=None, max_subscribers=None, backpressure=None,
        wal_enabled=False,
    )
    pub = bus.topic("t")
    pub.publish(b"x" * 65536)
    with pytest.raises(_serin.MessageTooLargeError):
        pub.publish(b"x" * 65537)


def test_none_base_dir_is_the_default():
    bus = _serin._NativeBus("b", base_dir=None)
    assert bus.stats("t") is None


@pytest.mark.parametrize(
    "kwargs, exc, fragment",
    [
        ({"base_dir": pathlib.Path("/tmp")}, TypeError, "argument 'base_dir': "),
        ({"capacity": -1}, OverflowError, "out of range integral type conversion attempted"),
        ({"capacity": 2**32}, OverflowError, "out of range integral type conversion attempted"),
        ({"capacity": 0}, ValueError, "capacity"),
        ({"capacity": 1.0}, TypeError, "argument 'capacity': "),
        ({"slot_size": -1}, OverflowError, "out of range"),
        ({"max_subscribers": 2**32}, OverflowError, "out of range"),
        ({"wal_enabled": 0}, TypeError, "argument 'wal_enabled': "),
        ({"wal_enabled": 1}, TypeError, "argument 'wal_enabled': "),
        ({"wal_enabled": "yes"}, TypeError, "argument 'wal_enabled': "),
        ({"backpressure": 1}, TypeError, "argument 'backpressure': "),
        ({"backpressure": "Error"}, ValueError, 'backpressure must be "error" or "drop_oldest", got "Error"'),
        # Conversion failures come before the checks of the values.
        ({"wal_enabled": 1, "backpressure": "bad"}, TypeError, "argument 'wal_enabled': "),
        ({"capacity": 0, "wal_enabled": 0}, TypeError, "argument 'wal_enabled': "),
        ({"capacity": -1, "base_dir": 5}, TypeError, "argument 'base_dir': "),
    ],
)
def test_constructor_refusals(kwargs, exc, fragment):
    with pytest.raises(exc) as e:
        _serin._NativeBus("b", **kwargs)
    assert fragment in str(e.value)


@pytest.mark.parametrize(
    "text, shown",
    [
        ("Error", '"Error"'),
        (" error", '" error"'),
        ("error ", '"error "'),
        ("", '""'),
        ('a"b\\c', '"a\\"b\\\\c"'),
        ("t\tr\rn\nz\0", '"t\\tr\\rn\\nz\\0"'),
        ("\x01\x1f\x7f\x85", '"\\u{1}\\u{1f}\\u{7f}\\u{85}"'),
        ("drop-oldest", '"drop-oldest"'),
        ("é✓", '"é✓"'),
        # Characters that are not controls stay, invisible ones too.
        ("\u2028\u200b\U0001f600", '"\u2028\u200b\U0001f600"'),
    ],
)
def test_backpressure_message_quotes_the_text(text, shown):
    with pytest.raises(ValueError) as e:
        _serin._NativeBus("b", backpressure=text)
    assert str(e.value) == 'backpressure must be "error" or "drop_oldest", got ' + shown


def test_names_are_not_checked_by_the_constructor():
    _serin._NativeBus("a/b")
    _serin._NativeBus("")


def test_wal_enabled_none_keeps_the_log_and_false_turns_it_off(tmp_base):
    off = _serin._NativeBus("b", base_dir=tmp_base, wal_enabled=False)
    off.publish("t", b"x")
    assert off.stats("t").wal is None
    assert not os.path.exists(os.path.join(topic_dir(tmp_base, "b", "t"), "wal"))


def test_wal_enabled_accepts_numpy_booleans(tmp_base):
    for name in ("bool_", "bool"):
        cls = numpy_bool_type(name)
        bus = _serin._NativeBus("b" + name, base_dir=tmp_base, wal_enabled=cls(False))
        bus.publish("t", b"x")
        assert bus.stats("t").wal is None
    not_numpy = type("bool_", (), {"__module__": "mynumpy"})
    with pytest.raises(TypeError):
        _serin._NativeBus("b", wal_enabled=not_numpy())


def test_backpressure_drop_oldest_never_refuses(make_bus):
    bus = make_bus(capacity=2, backpressure="drop_oldest")
    bus.publish("t", b"")
    sub = bus.subscribe("t", 5.0)
    for i in range(5):
        bus.publish("t", b"%d" % i)
    assert bus.publish_many("t", [b"5", b"6", b"7"]) == 3
    assert bus.stats("t").full_rejected_total == 0
    assert sub.recv() == b"6"  # lapped: skipped ahead


# ---------------------------------------------------------------------------
# Methods


def test_method_table_order_and_text_signatures():
    names = [n for n in vars(_serin._NativeBus) if not n.startswith("__")]
    assert names == [
        "publish", "publish_many", "topic", "subscribe", "subscribe_with_history", "subscribe_from",
        "wait_for_subscribers", "stats", "slow_subscribers", "clean_topic",
    ]
    sigs = {n: getattr(_serin._NativeBus, n).__text_signature__ for n in names}
    assert sigs == {
        "publish": "($self, topic, data)",
        "publish_many": "($self, topic, payloads)",
        "topic": "($self, name)",
        "subscribe": "($self, topic, timeout_secs=30.0)",
        "subscribe_with_history": "($self, topic, n_messages_back, timeout_secs=30.0)",
        "subscribe_from": "($self, topic, cursor, timeout_secs=30.0)",
        "wait_for_subscribers": "($self, topic, n=1, timeout_secs=30.0)",
        "stats": "($self, topic)",
        "slow_subscribers": "($self, topic, threshold)",
        "clean_topic": "($self, topic)",
    }


def test_first_publish_creates_the_tree_and_is_cached(make_bus, tmp_base):
    bus = make_bus()
    bus.publish("t", b"")
    d = topic_dir(tmp_base, "b", "t")
    assert {"ring.mmap", "signal.sock", "producer.lock"} <= set(os.listdir(d))
    bus.publish("t", b"second")
    s = bus.stats("t")
    assert (s.tail, s.published_total) == (2, 2)


def test_publish_refusals_create_no_publisher(make_bus, tmp_base):
    bus = make_bus()
    with pytest.raises(TypeError):
        bus.publish("t", bytearray(b"x"))
    with pytest.raises(TypeError):
        bus.publish_many("t", [b"a", "b"])
    assert bus.stats("t") is None
    assert os.listdir(tmp_base) == []


def test_publish_many_empty_still_creates_the_publisher(make_bus):
    bus = make_bus()
    assert bus.publish_many("t", []) == 0
    assert bus.stats("t").tail == 0
    assert bus.publish_many("t", (b"a", b"b")) == 2


def test_publish_many_stops_early_when_the_ring_fills(make_bus):
    bus = make_bus(capacity=4)
    bus.publish("t", b"")
    sub = bus.subscribe("t", 5.0)
    assert bus.publish_many("t", [b"%d" % i for i in range(6)]) == 4
    s = bus.stats("t")
    assert (s.published_total, s.full_rejected_total) == (5, 0)
    assert sub.recv_batch(10) == [b"0", b"1", b"2", b"3"]


def test_publish_many_too_large_keeps_what_was_written(make_bus):
    bus = make_bus(slot_size=4)
    bus.publish("t", b"")
    sub = bus.subscribe("t", 5.0)
    with pytest.raises(_serin.MessageTooLargeError) as e:
        bus.publish_many("t", [b"a", b"b", b"ccccc", b"d"])
    assert str(e.value) == "message is 5 bytes; slot_size is 4 bytes"
    assert sub.recv_batch(10, 0.0) == [b"a", b"b"]


def test_topic_takes_the_publisher_until_the_handle_is_destroyed(make_bus):
    bus = make_bus()
    bus.publish("t", b"cached")
    pub = bus.topic("t")
    assert isinstance(pub, _serin.TopicPublisher)
    assert pub.stats().tail == 1  # the cached publisher itself
    for call in (
        lambda: bus.publish("t", b""),
        lambda: bus.publish_many("t", [b""]),
        lambda: bus.wait_for_subscribers("t", 0, 0.0),
        lambda: bus.topic("t"),
    ):
        with pytest.raises(_serin.AlreadyPublishingError):
            call()
    assert bus.stats("t") is None
    assert bus.slow_subscribers("t", 0) == []
    del pub
    bus.publish("t", b"again")
    assert bus.stats("t").published_total == 1


def test_topic_of_an_uncached_topic_is_not_cached(make_bus):
    bus = make_bus()
    pub = bus.topic("t")
    assert bus.stats("t") is None
    pub.publish(b"x")


def test_topic_handles_outlive_their_bus(make_bus):
    bus = make_bus()
    pub = bus.topic("t")
    sub = bus.subscribe("t", 5.0)
    del bus
    pub.publish(b"still")
    assert sub.recv() == b"still"


def test_stats_is_none_for_a_topic_published_elsewhere(make_bus, children, tmp_base):
    child = children.publisher(tmp_base, "b", "t")
    child.publish(b"x")
    bus = make_bus()
    assert bus.stats("t") is None
    assert bus.slow_subscribers("t", 0) == []
    with pytest.raises(_serin.AlreadyPublishingError):
        bus.publish("t", b"")


def test_slow_subscribers(make_bus):
    bus = make_bus(capacity=16)
    bus.publish("t", b"")
    fast = bus.subscribe("t", 5.0)
    slow = bus.subscribe("t", 5.0)
    for i in range(3):
        bus.publish("t", b"%d" % i)
    fast.recv_batch(10)
    assert bus.slow_subscribers("t", 0) == [(0, 0), (1, 3)]
    assert bus.slow_subscribers("t", 1) == [(1, 3)]
    assert bus.slow_subscribers("t", 4) == []
    assert all(type(x) is int for pair in bus.slow_subscribers("t", 0) for x in pair)
    del slow


def test_subscribe_refuses_none_timeout(make_bus):
    bus = make_bus()
    bus.publish("t", b"")
    with pytest.raises(TypeError) as e:
        bus.subscribe("t", None)
    assert str(e.value).startswith("argument 'timeout_secs': ")


def test_wait_for_subscribers_creates_the_publisher(make_bus):
    bus = make_bus()
    bus.wait_for_subscribers("t", 0)
    assert bus.stats("t").tail == 0
    with pytest.raises(_serin.ConnectTimeoutError):
        bus.wait_for_subscribers("t", 1, 0.0)
    sub = make_bus().subscribe("t", 5.0)
    bus.wait_for_subscribers("t", 1, 5.0)
    assert bus.stats("t").connected_sockets == 1
    del sub


def test_clean_topic(make_bus, tmp_base):
    bus = make_bus()
    assert bus.clean_topic("never") is None
    bus.publish("t", b"x")
    d = topic_dir(tmp_base, "b", "t")
    assert os.path.isdir(d)
    assert bus.clean_topic("t") is None
    assert not os.path.exists(d)
    assert bus.stats("t") is None
    bus.publish("t", b"fresh")
    assert bus.stats("t").tail == 1


# A subscriber process: argv python dir, base dir. Two subscriptions of topic
# "t", then "ready"; after a line on its standard input, what each receive
# gives, as JSON.
ATTACHED_SUBSCRIBER = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from serin import _serin
bus = _serin._NativeBus("b", base_dir=sys.argv[2], wal_enabled=False)
by_recv = bus.subscribe("t", 10.0)
by_iteration = bus.subscribe("t", 10.0)
print("ready", flush=True)
sys.stdin.readline()

def outcome(call):
    try:
        value = call()
    except Exception as e:
        return [type(e).__name__, str(e)]
    return value.decode() if isinstance(value, bytes) else value

print(json.dumps({
    "recv": [outcome(by_recv.recv) for _ in range(4)],
    "recv_timeout": outcome(lambda: by_recv.recv_timeout(10.0)),
    "try_recv": outcome(by_recv.try_recv),
    "iteration": outcome(lambda: [m.decode() for m in by_iteration]),
    "iteration again": outcome(lambda: [m.decode() for m in by_iteration]),
    "new subscription": outcome(lambda: bus.subscribe_with_history("t", 1, 10.0).recv_timeout(10.0)),
}), flush=True)
"""


def test_clean_topic_with_a_subscriber_attached_in_another_process(make_bus, tmp_base, children):
    bus = make_bus()
    child = children.spawn(ATTACHED_SUBSCRIBER, PYTHON_DIR, tmp_base)
    bus.wait_for_subscribers("t", 2, 10.0)  # the bus's publisher, cached
    assert read_line(child, "subscriber child").strip() == "ready"
    for m in (b"m0", b"m1", b"m2"):
        bus.publish("t", m)

    # The subscribers are not consulted: the publisher goes, and the
    # directory with it.
    assert bus.clean_topic("t") is None
    assert not os.path.exists(topic_dir(tmp_base, "b", "t"))
    assert bus.stats("t") is None
    # A new publisher of the topic starts a new ring file, in which the old
    # subscribers hold no entry.
    bus.publish("t", b"after")
    assert (bus.stats("t").tail, bus.stats("t").active_subscribers) == (1, 0)

    child.stdin.write("go\n")
    child.stdin.flush()
    got = json.loads(read_line(child, "subscriber child"))
    # Each subscriber still maps the removed ring file: what it held at the
    # subscriber's cursor comes first, then every wait meets the publisher's
    # hang-up, and an iteration ends there, without an exception. Only a new
    # subscription reaches the new publisher.
    disconnected = ["OSError", "publisher disconnected"]
    assert got == {
        "recv": ["m0", "m1", "m2", disconnected],
        "recv_timeout": disconnected,
        "try_recv": None,
        "iteration": ["m0", "m1", "m2"],
        "iteration again": [],
        "new subscription": "after",
    }


def test_clean_topic_refused_while_published_elsewhere(make_bus, tmp_base, children):
    holder = make_bus()
    pub = holder.topic("t")
    d = topic_dir(tmp_base, "b", "t")
    with pytest.raises(_serin.AlreadyPublishingError):
        holder.clean_topic("t")
    with pytest.raises(_serin.AlreadyPublishingError):
        make_bus().clean_topic("t")
    assert os.path.isdir(d)
    del pub
    child = children.publisher(tmp_base, "b", "t")
    with pytest.raises(_serin.AlreadyPublishingError):
        make_bus().clean_topic("t")
    child.exit()
    make_bus().clean_topic("t")
    assert not os.path.exists(d)
