"""Subscription: receives, buffer receives, iteration, event-loop hooks and
properties."""

import array
import math
import select

import pytest

from helpers import BackgroundCall, blocked_in, wait_until
from serin import _serin

BUFFER_METHODS = [
    lambda s, b: s.recv_into(b),
    lambda s, b: s.try_recv_into(b),
    lambda s, b: s.recv_timeout_into(b, 0.0),
    lambda s, b: s.recv_into_buffer(b, 1, 0.0),
]


@pytest.fixture
def pair(make_bus):
    bus = make_bus(capacity=16, slot_size=64)
    pub = bus.topic("t")
    sub = bus.subscribe("t", 5.0)
    return pub, sub


def test_method_signatures():
    cls = _serin.Subscription
    assert cls.recv.__text_signature__ == "($self)"
    assert cls.recv_batch.__text_signature__ == "($self, n, timeout_secs=1.0)"
    assert cls.recv_into_buffer.__text_signature__ == "($self, buf, payload_size, timeout_secs=1.0)"
    assert cls.recv_timeout_into.__text_signature__ == "($self, buf, timeout_secs=1.0)"
    assert cls.__exit__.__text_signature__ == "($self, _exc_type=None, _exc_val=None, _exc_tb=None)"


# ---------------------------------------------------------------------------
# Receives that return bytes


def test_recv_variants(pair):
    pub, sub = pair
    assert sub.try_recv() is None
    assert sub.recv_timeout(0.0) is None
    pub.publish_many([b"one", b"", b"three", b"x" * 64])
    assert sub.recv() == b"one"
    assert sub.recv_timeout() == b""
    assert sub.try_recv() == b"three"
    got = sub.recv_timeout(1.0)
    assert got == b"x" * 64 and type(got) is bytes


def test_recv_timeout_negative_receives_nothing(pair):
    pub, sub = pair
    pub.publish(b"kept")
    with pytest.raises(ValueError) as e:
        sub.recv_timeout(-1.0)
    assert str(e.value) == "cannot convert float seconds to Duration: value is negative"
    assert sub.recv() == b"kept"


@pytest.mark.parametrize("timeout", [-1.0, math.nan, 5.0])
def test_recv_batch_of_zero_never_converts_the_timeout(pair, timeout):
    pub, sub = pair
    pub.publish(b"x")
    assert sub.recv_batch(0, timeout) == []
    assert sub.try_recv() == b"x"


def test_recv_batch(pair):
    pub, sub = pair
    assert sub.recv_batch(10, 0.0) == []
    pub.publish_many([b"a", b"b", b"c"])
    assert sub.recv_batch(10, 5.0) == [b"a", b"b", b"c"]
    pub.publish_many([b"d", b"e"])
    assert sub.recv_batch(1) == [b"d"]
    assert sub.recv_batch(5) == [b"e"]
    with pytest.raises(ValueError):
        sub.recv_batch(1, -1.0)


def test_recv_batch_waits_for_the_first_message(pair):
    pub, sub = pair
    call = BackgroundCall(sub.recv_batch, 4, 20.0)
    wait_until(lambda: blocked_in(sub, lambda s: s.lag))
    pub.publish_many([b"1", b"2"])
    assert call.join() == [b"1", b"2"]


# ---------------------------------------------------------------------------
# Buffers


@pytest.mark.parametrize("method", BUFFER_METHODS)
def test_read_only_buffer_is_refused(pair, method):
    pub, sub = pair
    pub.publish(b"x")
    with pytest.raises(TypeError) as e:
        method(sub, b"12345678")
    assert str(e.value) == "recv_into requires a writable buffer (got read-only)"
    assert sub.try_recv() == b"x"  # nothing consumed


@pytest.mark.parametrize("method", BUFFER_METHODS)
def test_strided_buffer_is_refused(pair, method):
    _, sub = pair
    with pytest.raises(TypeError) as e:
        method(sub, memoryview(bytearray(16))[::2])
    assert str(e.value) == "recv_into requires a C-contiguous buffer"


@pytest.mark.parametrize(
    "buf",
    [memoryview(bytearray(8)).cast("b"), array.array("H", [0] * 4), array.array("b", [0] * 8)],
    ids=["signed-bytes", "uint16", "array-b"],
)
def test_non_byte_items_are_refused(pair, buf):
    _, sub = pair
    with pytest.raises(BufferError):
        sub.try_recv_into(buf)


def test_object_without_buffer_is_refused(pair):
    _, sub = pair
    with pytest.raises(TypeError):
        sub.try_recv_into(42)


@pytest.mark.parametrize(
    "make",
    [
        lambda: bytearray(8),
        lambda: memoryview(bytearray(8)),
        lambda: memoryview(bytearray(8)).cast("c"),
        lambda: array.array("B", [0] * 8),
        lambda: memoryview(bytearray(8)).cast("B", (2, 4)),
    ],
    ids=["bytearray", "memoryview", "format-c", "array-B", "two-dimensional"],
)
def test_accepted_buffers(pair, make):
    pub, sub = pair
    buf = make()
    pub.publish(b"12345678")
    assert sub.try_recv_into(buf) == 8
    assert bytes(buf) == b"12345678"


def test_recv_into_writes_at_the_start_and_keeps_the_rest(pair):
    pub, sub = pair
    buf = bytearray(b"." * 8)
    pub.publish(b"abc")
    assert sub.recv_into(buf) == 3
    assert buf == b"abc....."
    pub.publish(b"")
    assert sub.recv_into(bytearray()) == 0


def test_recv_into_waits(pair):
    pub, sub = pair
    buf = bytearray(8)
    call = BackgroundCall(sub.recv_into, buf)
    wait_until(lambda: blocked_in(sub, lambda s: s.lag))
    # The view is held while it waits: the exporter cannot be resized.
    with pytest.raises(BufferError):
        buf.extend(b"more")
    pub.publish(b"late")
    assert call.join() == 4
    assert buf[:4] == b"late"
    buf.extend(b"more")


def test_recv_timeout_into(pair):
    pub, sub = pair
    buf = bytearray(8)
    assert sub.recv_timeout_into(buf, 0.0) is None
    assert sub.recv_timeout_into(buf, 0.01) is None
    pub.publish(b"hi")
    assert sub.recv_timeout_into(buf) == 2
    with pytest.raises(ValueError):
        sub.recv_timeout_into(buf, -1.0)
    with pytest.raises(TypeError) as e:
        sub.recv_timeout_into(b"read-only", -1.0)
    assert str(e.value) == "recv_into requires a writable buffer (got read-only)"


def test_try_recv_into(pair):
    pub, sub = pair
    buf = bytearray(4)
    assert sub.try_recv_into(buf) is None
    pub.publish(b"0123456789")
    pub.publish(b"ok")
    with pytest.raises(_serin.MessageTooLargeError):
        sub.try_recv_into(buf)
    assert sub.try_recv_into(buf) == 2


# ---------------------------------------------------------------------------
# recv_into_buffer


def test_recv_into_buffer_argument_rules(pair):
    pub, sub = pair
    with pytest.raises(ValueError) as e:
        sub.recv_into_buffer(object(), 0)
    assert str(e.value) == "payload_size must be > 0"
    pub.publish(b"12345678")
    assert sub.recv_into_buffer(bytearray(4), 8) == 0
    assert sub.recv_into_buffer(bytearray(4), 8, -1.0) == 0
    assert sub.recv_into_buffer(bytearray(8), 8, 0.0) == 1  # the message was still there
    assert sub.recv_into_buffer(bytearray(8), 8, 0.0) == 0


def test_recv_into_buffer_twenty_bytes_of_eight(pair):
    pub, sub = pair
    buf = bytearray(b"\xee" * 20)
    pub.publish_many([b"A" * 8, b"B" * 8, b"C" * 8])
    assert sub.recv_into_buffer(buf, 8) == 2
    assert buf == b"A" * 8 + b"B" * 8 + b"\xee" * 4
    assert sub.recv_into_buffer(buf, 8) == 1
    assert buf[:8] == b"C" * 8 and buf[16:] == b"\xee" * 4

    before = bytes(buf)
    pub.publish_many([b"short", b"D" * 8])
    with pytest.raises(ValueError) as e:
        sub.recv_into_buffer(buf, 8)
    assert str(e.value) == "payload at index 0 is 5 bytes; payload_size is 8"
    assert buf == before
    assert sub.try_recv() == b"D" * 8  # the short one is gone


@pytest.mark.parametrize("fourth", [b"short", b"123456789"])
def test_recv_into_buffer_sixty_four_bytes_of_eight(pair, fourth):
    pub, sub = pair
    buf = bytearray(b"." * 64)
    pub.publish_many([b"0" * 8, b"1" * 8, b"2" * 8, fourth, b"after"])
    with pytest.raises(ValueError) as e:
        sub.recv_into_buffer(buf, 8)
    if len(fourth) < 8:
        assert str(e.value) == "payload at index 3 is 5 bytes; payload_size is 8"
        assert buf[24:32] == b"short..."
    else:
        assert str(e.value) == "payload at index 3 exceeds payload_size (8)"
        assert buf[24:32] == b"." * 8
    assert buf[:24] == b"0" * 8 + b"1" * 8 + b"2" * 8
    assert buf[32:] == b"." * 32
    assert sub.try_recv() == b"after"


def test_recv_into_buffer_stops_when_nothing_is_ready(pair):
    pub, sub = pair
    buf = bytearray(64)
    assert sub.recv_into_buffer(buf, 8, 0.0) == 0
    pub.publish_many([b"%08d" % i for i in range(3)])
    assert sub.recv_into_buffer(memoryview(buf), 8) == 3
    assert buf[:24] == b"00000000" + b"00000001" + b"00000002"


# ---------------------------------------------------------------------------
# Properties, context manager, iteration


def test_properties(make_bus):
    bus = make_bus(capacity=8, slot_size=48)
    pub = bus.topic("t")
    other = make_bus("b", slot_size=7, capacity=2)  # its own settings do not matter
    sub = other.subscribe("t", 5.0)
    assert sub.max_payload_size == 48
    assert (sub.lag, sub.cursor) == (0, 0)
    pub.publish_many([b"a", b"b", b"c"])
    assert (sub.lag, sub.cursor) == (3, 0)
    sub.recv()
    assert (sub.lag, sub.cursor) == (2, 1)
    ahead = bus.subscribe_from("t", 10, 5.0)
    assert (ahead.lag, ahead.cursor) == (0, 10)
    assert isinstance(sub.fileno(), int) and isinstance(sub.socket_fileno(), int)
    assert sub.fileno() != sub.socket_fileno()
    for name in ("lag", "cursor", "max_payload_size"):
        with pytest.raises(AttributeError):
            setattr(sub, name, 1)


def test_context_manager_releases_nothing(pair):
    pub, sub = pair
    with sub as entered:
        assert entered is sub
    assert sub.__exit__(None, None, None) is False
    pub.publish(b"after")
    assert sub.recv() == b"after"
    assert pub.stats().active_subscribers == 1


def test_iteration_ends_when_the_publisher_goes(make_bus):
    bus = make_bus()
    pub = bus.topic("t")
    sub = bus.subscribe("t", 5.0)
    assert iter(sub) is sub
    pub.publish_many([b"1", b"2"])
    del pub
    assert list(sub) == [b"1", b"2"]
    assert list(sub) == []  # still usable; meets the same condition again
    with pytest.raises(OSError):
        sub.recv()


# ---------------------------------------------------------------------------
# Event-loop hooks


def readable(fd, timeout=0.0):
    return bool(select.select([fd], [], [], timeout)[0])


def test_arm_wakeup_and_the_descriptor(pair):
    pub, sub = pair
    assert sub.arm_wakeup() is False
    assert not readable(sub.fileno())
    pub.publish(b"x")
    assert readable(sub.fileno(), 5.0)
    assert pub.stats().wakeups_sent_total == 1
    assert sub.drain_wakeup() is True
    assert sub.drain_wakeup() is False
    assert not readable(sub.fileno())
    assert sub.try_recv() == b"x"


def test_arm_wakeup_true_when_data_waits(pair):
    pub, sub = pair
    pub.publish(b"x")
    assert sub.arm_wakeup() is True
    pub.publish(b"y")  # the flag was cleared: no wake-up
    assert pub.stats().wakeups_sent_total == 0
    assert sub.recv_batch(5) == [b"x", b"y"]


def test_one_unit_per_publish(pair):
    pub, sub = pair
    for i in range(3):
        assert sub.arm_wakeup() is False
        pub.publish(b"%d" % i)
        assert sub.try_recv() == b"%d" % i
    assert [sub.drain_wakeup() for _ in range(4)] == [True, True, True, False]


def test_poll_recv(pair):
    pub, sub = pair
    pub.publish(b"waiting")
    assert sub.poll_recv() is None  # data but no unit
    assert sub.arm_wakeup() is True
    pub.publish(b"second")
    assert sub.poll_recv() is None
    assert sub.try_recv() == b"waiting"
    assert sub.arm_wakeup() is True
    assert sub.try_recv() == b"second"
    assert sub.arm_wakeup() is False
    pub.publish(b"woken")
    assert sub.poll_recv() == b"woken"
    assert sub.poll_recv() is None


# ---------------------------------------------------------------------------
# Across processes


def test_start_positions_across_processes(make_bus, children, tmp_base):
    child = children.publisher(tmp_base, "b", "t", capacity=16)
    child.publish(*[b"m%d" % i for i in range(10)])
    bus = make_bus()
    latest = bus.subscribe("t", 10.0)
    back3 = bus.subscribe_with_history("t", 3, 10.0)
    back_all = bus.subscribe_with_history("t", 100, 10.0)
    from5 = bus.subscribe_from("t", 5, 10.0)
    future = bus.subscribe_from("t", 11, 10.0)
    child.publish(b"m10", b"m11")
    assert latest.recv_batch(10) == [b"m10", b"m11"]
    assert back3.recv_batch(10) == [b"m7", b"m8", b"m9", b"m10", b"m11"]
    assert back_all.recv_batch(20) == [b"m%d" % i for i in range(12)]
    assert from5.recv_batch(20) == [b"m%d" % i for i in range(5, 12)]
    assert future.recv() == b"m11"


def test_receives_from_a_publisher_process(make_bus, children, tmp_base):
    child = children.publisher(tmp_base, "b", "t", capacity=64, slot_size=128)
    sub = make_bus().subscribe("t", 10.0)
    child.wait_for_subscribers(1)
    call = BackgroundCall(sub.recv)
    wait_until(lambda: blocked_in(sub, lambda s: s.lag))
    child.publish(b"first")
    assert call.join() == b"first"
    assert child.publish_many([b"%02d" % i for i in range(20)]) == 20
    buf = bytearray(128)
    assert sub.recv_into(buf) == 2 and buf[:2] == b"00"
    assert sub.recv_batch(5) == [b"01", b"02", b"03", b"04", b"05"]
    assert sub.recv_into_buffer(buf, 2) == 14
    assert bytes(buf[:28]) == b"".join(b"%02d" % i for i in range(6, 20))


def test_iteration_ends_when_the_publisher_process_is_killed(make_bus, children, tmp_base):
    child = children.publisher(tmp_base, "b", "t")
    sub = make_bus().subscribe("t", 10.0)
    child.publish(b"a", b"b")
    call = BackgroundCall(lambda: list(sub))
    wait_until(lambda: blocked_in(sub, lambda s: s.lag))
    child.publish(b"c")
    child.kill()
    assert call.join() == [b"a", b"b", b"c"]


def test_iteration_ends_when_the_publisher_is_replaced(make_bus, children, tmp_base):
    first = children.publisher(tmp_base, "b", "t")
    sub = make_bus().subscribe("t", 10.0)
    first.publish(b"1", b"2", b"3")
    assert sub.recv_batch(3) == [b"1", b"2", b"3"]
    first.exit()
    second = children.publisher(tmp_base, "b", "t")
    second.publish(b"new")
    assert list(sub) == []
    fresh = make_bus().subscribe_with_history("t", 1, 10.0)
    assert fresh.recv() == b"new"
