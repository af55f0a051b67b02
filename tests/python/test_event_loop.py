"""An asyncio consumer of a publisher in another process, reading through
the event-loop hooks (loop.add_reader on fileno(), arm_wakeup, drain_wakeup,
poll_recv) as the module's documentation recommends: it gets every message
in order, and while the publisher idles the loop is not called for it."""

import asyncio

import pytest


# Loop rounds, each of which polls the descriptors, that an idle consumer must
# sit through without being called.
IDLE_ROUNDS = 200


def read_all(sub, handle):
    while (m := sub.try_recv()) is not None:
        handle(m)


def read_and_arm(sub, handle):
    """What is waiting now, then the flag armed: a message that comes while
    arming is read at once, since no wake-up comes for it."""
    read_all(sub, handle)
    while sub.arm_wakeup():
        read_all(sub, handle)


def with_poll_recv(sub, handle):
    while (m := sub.poll_recv()) is not None:
        handle(m)
    while sub.arm_wakeup():
        read_all(sub, handle)


def with_drain_wakeup(sub, handle):
    sub.drain_wakeup()
    read_and_arm(sub, handle)


CALLBACKS = {"poll_recv": with_poll_recv, "drain_wakeup": with_drain_wakeup}


class Watched:
    """The subscription as a recipe sees it. A recipe that spins inside its
    callback never gives the loop back; this fails it instead, once the
    subscription has been called this often without yielding a message."""

    SPIN_LIMIT = 100_000

    def __init__(self, sub):
        self.sub = sub
        self.calls = 0

    def _seen(self, result, message):
        self.calls = 0 if message else self.calls + 1
        if self.calls > self.SPIN_LIMIT:
            raise AssertionError(f"the recipe spins: {self.SPIN_LIMIT} calls without a message")
        return result

    def poll_recv(self):
        m = self.sub.poll_recv()
        return self._seen(m, m is not None)

    def try_recv(self):
        m = self.sub.try_recv()
        return self._seen(m, m is not None)

    def arm_wakeup(self):
        return self._seen(self.sub.arm_wakeup(), False)

    def drain_wakeup(self):
        return self._seen(self.sub.drain_wakeup(), False)


class Consumer:
    """An asyncio reader of one subscription, with one of the callbacks."""

    def __init__(self, loop, sub, on_readable):
        self.loop = loop
        self.received = []
        self.failed = loop.create_future()
        self.target = 0
        self.reached = None
        self.calls = 0
        self.sub = Watched(sub)
        self.on_readable = on_readable
        read_and_arm(self.sub, self.handle)  # what was published before the reader existed
        self.fd = sub.fileno()
        loop.add_reader(self.fd, self.callback)

    def callback(self):
        self.calls += 1
        try:
            self.on_readable(self.sub, self.handle)
        except BaseException as e:  # noqa: BLE001 (the loop would only log it)
            if not self.failed.done():
                self.failed.set_exception(e)

    def handle(self, message):
        self.received.append(message)
        if self.reached is not None and len(self.received) >= self.target and not self.reached.done():
            self.reached.set_result(None)

    async def until(self, n, timeout=30.0):
        if len(self.received) < n:
            self.target, self.reached = n, self.loop.create_future()
            await asyncio.wait({self.reached, self.failed}, timeout=timeout,
                               return_when=asyncio.FIRST_COMPLETED)
        if self.failed.done():
            raise self.failed.exception()
        assert len(self.received) >= n, f"{len(self.received)} of {n} messages arrived"

    def close(self):
        self.loop.remove_reader(self.fd)


def payloads(start, stop):
    return [f"{i:06d}".encode() for i in range(start, stop)]


@pytest.mark.parametrize("callback", CALLBACKS)
def test_an_event_loop_consumer_gets_every_message_in_order_and_is_left_alone_while_the_publisher_idles(
    children, make_bus, tmp_base, callback
):
    pub = children.publisher(tmp_base, "b", "t", capacity=4096, slot_size=16)
    sub = make_bus().subscribe("t", 5.0)
    pub.publish(*payloads(0, 5))  # waiting before the reader is added
    idle_calls = []

    async def run():
        consumer = Consumer(asyncio.get_running_loop(), sub, CALLBACKS[callback])
        try:
            # Bursts, each with one wake-up, and single publishes, without
            # waiting for the consumer in between.
            sent = 5
            for _ in range(6):
                assert await asyncio.to_thread(pub.publish_many, payloads(sent, sent + 300)) == 300
                await asyncio.to_thread(pub.publish, *payloads(sent + 300, sent + 320))
                sent += 320
            await consumer.until(sent)

            # Nothing is published now. A consumer that left its descriptor
            # readable would be called in every round; one wake-up unit left
            # over from a race costs one call.
            before = consumer.calls
            for _ in range(IDLE_ROUNDS):
                await asyncio.sleep(0)
            idle_calls.append(consumer.calls - before)

            # After the quiet, one more burst wakes the consumer.
            assert await asyncio.to_thread(pub.publish_many, payloads(sent, sent + 300)) == 300
            await consumer.until(sent + 300)
            return consumer.received
        finally:
            consumer.close()

    received = asyncio.run(run())
    assert received == payloads(0, 5 + 6 * 320 + 300)
    assert idle_calls[0] <= 1, idle_calls
