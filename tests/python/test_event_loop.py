"""The event-loop recipes of the Subscription documentation, taken from the
text of poll_recv's docstring and run as written by a real asyncio consumer
(loop.add_reader on fileno()) of a publisher in another process."""

import asyncio
import textwrap
import time

import pytest

from serin import _serin

IDLE_SECONDS = 0.5


def documented_recipes():
    """The code blocks of poll_recv's docstring, in order: the reader
    callback with poll_recv, the one with drain_wakeup, and the drain before
    the reader is added."""
    blocks, block = [], []
    for line in _serin.Subscription.poll_recv.__doc__.splitlines() + [""]:
        if line.startswith("    "):
            block.append(line)
        elif block:
            blocks.append(textwrap.dedent("\n".join(block)))
            block = []
    assert len(blocks) == 3
    return {"poll_recv": blocks[0], "drain_wakeup": blocks[1]}, blocks[2]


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
    """An asyncio reader of one subscription, running a documented recipe."""

    def __init__(self, loop, sub, callback_code, drain_code):
        self.loop = loop
        self.received = []
        self.failed = loop.create_future()
        self.target = 0
        self.reached = None
        self.calls = 0
        namespace = {"sub": Watched(sub), "handle": self.handle}
        exec(drain_code, namespace)  # what was published before the reader existed
        exec(callback_code, namespace)
        self.on_readable = namespace["on_readable"]
        self.fd = sub.fileno()
        loop.add_reader(self.fd, self.callback)

    def callback(self):
        self.calls += 1
        try:
            self.on_readable()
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


@pytest.mark.parametrize("recipe", ["poll_recv", "drain_wakeup"])
def test_a_documented_recipe_gets_every_message_in_order_and_sleeps_while_the_publisher_idles(
    children, make_bus, tmp_base, recipe
):
    callbacks, drain = documented_recipes()
    pub = children.publisher(tmp_base, "b", "t", capacity=4096, slot_size=16)
    sub = make_bus().subscribe("t", 5.0)
    pub.publish(*payloads(0, 5))  # waiting before the reader is added
    idle = {}

    async def run():
        consumer = Consumer(asyncio.get_running_loop(), sub, callbacks[recipe], drain)
        try:
            # Bursts, each with one wake-up, and single publishes, without
            # waiting for the consumer in between.
            sent = 5
            for _ in range(6):
                assert await asyncio.to_thread(pub.publish_many, payloads(sent, sent + 300)) == 300
                await asyncio.to_thread(pub.publish, *payloads(sent + 300, sent + 320))
                sent += 320
            await consumer.until(sent)

            calls, cpu, wall = consumer.calls, time.process_time(), time.monotonic()
            await asyncio.sleep(IDLE_SECONDS)
            idle["cpu"], idle["wall"] = time.process_time() - cpu, time.monotonic() - wall
            idle["calls"] = consumer.calls - calls

            # After the quiet, one more burst wakes the consumer.
            assert await asyncio.to_thread(pub.publish_many, payloads(sent, sent + 300)) == 300
            await consumer.until(sent + 300)
            return consumer.received
        finally:
            consumer.close()

    received = asyncio.run(run())
    assert received == payloads(0, 5 + 6 * 320 + 300)
    # A consumer that left its descriptor readable would be called in every
    # round of the loop and spend the interval on the processor; a wake-up
    # unit left over from a race costs one call.
    assert idle["calls"] <= 1, idle
    assert idle["cpu"] < 0.2 * idle["wall"], idle
