"""What the binding must hold across its error paths: references, buffer
views, the replay's errors reaching an iteration, and waits with timeouts too
large for a deadline."""

import os
import sys
import time

import pytest

from helpers import BackgroundCall, blocked_in, topic_dir, wait_until
from serin import _serin


@pytest.fixture
def pair(make_bus):
    bus = make_bus(capacity=16, slot_size=8)
    pub = bus.topic("t")
    sub = bus.subscribe("t", 5.0)
    return bus, pub, sub


class Overclaiming:
    """A sequence whose length claims far more items than it yields."""

    def __init__(self, claimed):
        self.claimed = claimed

    def __len__(self):
        return self.claimed

    def __getitem__(self, i):
        if i == 0:
            return b"one"
        raise IndexError(i)


@pytest.mark.parametrize("claimed", [0, 1, 2**40, sys.maxsize])
def test_a_sequence_length_is_only_a_hint(pair, claimed):
    _, pub, sub = pair
    assert pub.publish_many(Overclaiming(claimed)) == 1
    assert sub.try_recv() == b"one"


def test_references_are_kept_on_every_path(pair):
    bus, pub, sub = pair
    data, big = b"payload", b"x" * 9
    items = [b"a", b"b"]
    bad_items = [b"a", "not bytes"]
    buf = bytearray(8)
    watched = [data, big, items, bad_items, buf, pub, sub, bus, items[0]]
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(200):
        pub.publish(data)
        with pytest.raises(_serin.MessageTooLargeError):
            pub.publish(big)
        assert pub.publish_many(items) == 2
        assert pub.publish_many(tuple(items)) == 2
        with pytest.raises(TypeError):
            pub.publish_many(bad_items)
        with pytest.raises(_serin.MessageTooLargeError):
            bus.publish("u", big)
        while sub.try_recv_into(buf) is not None:
            pass
        with pytest.raises(TypeError):
            sub.recv_into(bytes(buf))
    assert [sys.getrefcount(o) for o in watched] == before


@pytest.mark.parametrize(
    "call",
    [
        lambda s, b: s.try_recv_into(memoryview(b)[:2]),          # message too large
        lambda s, b: s.recv_into(memoryview(b)[:2]),
        lambda s, b: s.recv_into_buffer(b, 3, 0.0),               # wrong size at index 0
        lambda s, b: s.recv_timeout_into(b, -1.0),                # refused timeout
        lambda s, b: s.recv_into(memoryview(b)[::2]),             # not contiguous
        lambda s, b: s.recv_into(memoryview(b).cast("b")),        # not unsigned bytes
    ],
)
def test_a_failed_buffer_call_gives_its_view_back(pair, call):
    _, pub, sub = pair
    pub.publish(b"12345678")
    buf = bytearray(8)
    with pytest.raises((_serin.MessageTooLargeError, ValueError, TypeError, BufferError)):
        call(sub, buf)
    buf.extend(b"x")  # refused while a view is still held
    assert len(buf) == 9


def test_iteration_raises_a_replay_error_instead_of_ending(children, tmp_base):
    pub = children.publisher(tmp_base, "b", "t", capacity=4, slot_size=16, wal_enabled=True)
    pub.publish(*[f"m{i:02d}".encode() for i in range(12)])
    pub.wait_durable(12)
    # A damaged record in the middle of the segment: each record is 31
    # bytes (28 of framing), behind the 32-byte header.
    wal = os.path.join(topic_dir(tmp_base, "b", "t"), "wal")
    (segment,) = [f for f in os.listdir(wal) if f.endswith(".seg")]
    with open(os.path.join(wal, segment), "r+b") as f:
        f.seek(32 + 5 * 31 + 24)
        f.write(b"X")
    bus = _serin._NativeBus("b", base_dir=tmp_base, wal_enabled=False)
    sub = bus.subscribe_from("t", 0, 5.0)
    got = []
    with pytest.raises(_serin.WalError, match="CRC mismatch"):
        for msg in sub:
            got.append(msg)
    assert got == [f"m{i:02d}".encode() for i in range(5)]
    # The ring takes over at the record the replay could not read; it holds
    # the last four, so the reader jumps as a lapped one does.
    assert sub.recv_timeout(5.0) == b"m09"


@pytest.mark.parametrize(
    "wait",
    [
        lambda sub, buf: sub.recv_timeout(1e19),
        lambda sub, buf: sub.recv_batch(1, 1e19),
        lambda sub, buf: sub.recv_timeout_into(buf, 1e19),
        lambda sub, buf: sub.recv_into_buffer(buf, 1, 1e19),
    ],
)
def test_a_timeout_too_large_for_a_deadline_waits(pair, wait):
    _, pub, sub = pair
    buf = bytearray(8)
    call = BackgroundCall(wait, sub, buf)
    wait_until(lambda: blocked_in(sub, lambda s: s.lag))
    time.sleep(0.1)
    assert call.thread.is_alive()
    pub.publish(b"z")
    result = call.join()
    assert result in (b"z", [b"z"], 1)


def test_subscribe_with_a_huge_timeout_waits_for_the_publisher(make_bus):
    bus = make_bus()
    call = BackgroundCall(bus.subscribe, "later", 1e19)
    time.sleep(0.1)
    assert call.thread.is_alive()
    pub = make_bus().topic("later")
    sub = call.join()
    pub.publish(b"hello")
    assert sub.recv_timeout(5.0) == b"hello"
