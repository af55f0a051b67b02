"""What the binding must hold across its error paths: references, buffer
views, the replay's errors reaching an iteration, and waits with timeouts too
large for a deadline."""

import ctypes
import os
import select
import struct
import sys

import pytest

from helpers import PYTHON_DIR, SANITIZED, BackgroundCall, blocked_in, topic_dir, wait_until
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
    fd = sub.fileno()
    call = BackgroundCall(wait, sub, buf)
    wait_until(lambda: blocked_in(sub, lambda s: s.lag))
    # A wake-up unit with nothing in the ring sends the wait round its loop,
    # where it looks at its deadline again. A wait that ended there would
    # never take the second unit.
    for _ in range(2):
        os.eventfd_write(fd, 1)
        wait_until(lambda: not readable(fd))
    assert call.thread.is_alive()
    pub.publish(b"z")
    result = call.join()
    assert result in (b"z", [b"z"], 1)


def readable(fd):
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    return bool(poller.poll(0))


class RingOpens:
    """Counts the opens of a topic's ring file, as inotify reports them."""

    IN_OPEN = 0x20
    EVENT = struct.Struct("iIII")

    def __init__(self, directory):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        assert self.libc.inotify_add_watch(self.fd, os.fsencode(directory), self.IN_OPEN) >= 0
        self.count = 0

    def seen(self):
        while readable(self.fd):
            data = os.read(self.fd, 4096)
            at = 0
            while at < len(data):
                _, mask, _, length = self.EVENT.unpack_from(data, at)
                name = data[at + self.EVENT.size : at + self.EVENT.size + length].rstrip(b"\0")
                at += self.EVENT.size + length
                if mask & self.IN_OPEN and name == b"ring.mmap":
                    self.count += 1
        return self.count

    def close(self):
        os.close(self.fd)


def test_subscribe_with_a_huge_timeout_waits_for_the_publisher(make_bus, tmp_base):
    # A ring file too short for a header: each attempt opens it, fails, and
    # looks at its deadline before the next one.
    t = topic_dir(tmp_base, "b", "later")
    os.makedirs(t)
    open(os.path.join(t, "ring.mmap"), "wb").close()
    opens = RingOpens(t)
    try:
        call = BackgroundCall(make_bus().subscribe, "later", 1e19)
        wait_until(lambda: opens.seen() >= 3)
    finally:
        opens.close()
    assert call.thread.is_alive()
    pub = make_bus().topic("later")
    sub = call.join()
    pub.publish(b"hello")
    assert sub.recv_timeout(5.0) == b"hello"


# argv: python dir, base dir, case. Under an address-space limit just above
# what the process maps, a receive must grow a buffer or read a replayed
# record of 8 MiB; the limit is lifted again for the receives after it.
OUT_OF_MEMORY_CHILD = r"""
import resource, sys
sys.path.insert(0, sys.argv[1])
from serin import _serin
base, case = sys.argv[2:4]
BIG = 8 << 20
bus = _serin._NativeBus("b", base_dir=base, wal_enabled=case != "ring", slot_size=BIG, capacity=1)
pub = bus.topic("t")
if case == "ring":
    sub = bus.subscribe("t", 5.0)
    pub.publish(b"x" * BIG)
    receive = sub.try_recv
else:
    for payload in (b"a" * 1024, b"x" * BIG, b"c"):
        pub.publish(payload)
    sub = bus.subscribe_from("t", 0, 5.0)  # the ring holds the last one only
    buf = bytearray(2048)
    if case == "replay":
        assert sub.try_recv() == b"a" * 1024
        receive = sub.try_recv
    else:  # the first message fills slice 0; the next is read for slice 1
        receive = lambda: sub.recv_into_buffer(buf, 1024, 5.0)

def mapped():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (mapped() + (4 << 20), hard))
try:
    receive()
    print("received")
except MemoryError:
    print("MemoryError")
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
after = sub.try_recv()
print(len(after), after[:1].decode())
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator ends the process instead of failing")
@pytest.mark.parametrize("case", ["ring", "replay", "slice"])
def test_a_receive_that_cannot_allocate_raises_memory_error(children, tmp_base, case):
    done = children.run(OUT_OF_MEMORY_CHILD, PYTHON_DIR, tmp_base, case)
    assert (done.returncode, done.stderr) == (0, "")
    # Nothing was consumed: the next receive gets the message.
    assert done.stdout.split("\n") == ["MemoryError", f"{8 << 20} x", ""]
