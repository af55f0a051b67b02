"""Objects used across os.fork(): a forked child inherits copies of a
Subscription, a TopicPublisher and the publishers that a _NativeBus caches.
The child's calls on them are refused, its exit (a normal one, so its
destructors run) changes nothing for the parent, and the parent goes on
publishing and receiving. A bus works on in the child as a bus of the child.

Each test runs a parent interpreter of its own, with the log on (so a flusher
thread runs in it when it forks), which forks a child that reports what its
calls gave and then exits normally."""

import json
import os
import re

import pytest

from helpers import PYTHON_DIR, SANITIZED

# argv: python dir, base dir, case, and the report path of the child's
# sanitizer ("" when there is none). Prints {"child": ..., "status": ...,
# "parent": ...}: what the child's calls gave, its exit status, and what the
# parent's calls gave after the child had exited.
PARENT = r"""
import ctypes, json, os, sys, time, warnings
sys.path.insert(0, sys.argv[1])
from serin import _serin
base, case, report = sys.argv[2:5]
# The interpreter warns of a fork while another thread (the log's flusher) runs.
warnings.simplefilter("ignore", DeprecationWarning)

def outcome(call):
    try:
        value = call()
    except Exception as e:
        return [type(e).__name__, str(e)]
    return value if isinstance(value, (int, list, type(None))) else repr(value)

def durable(stats_of, n):
    deadline = time.monotonic() + 10
    while stats_of().wal.durable_cursor < n and time.monotonic() < deadline:
        time.sleep(0.001)

def replayed(topic, n):
    # A bus object of its own, reading from cursor 0: the first messages
    # come from the log, the ring holds only the last two.
    sub = _serin._NativeBus("b", base_dir=base, wal_enabled=False).subscribe_from(topic, 0, 5.0)
    return [sub.recv_timeout(5.0) for _ in range(n)] + [sub.try_recv()]

bus = _serin._NativeBus("b", base_dir=base, capacity=2)
buf = bytearray(16)

if case == "subscription":
    pub = bus.topic("t")
    sub = bus.subscribe("t", 5.0)
    pub.publish(b"m0")

    def in_child():
        calls = {
            "recv": sub.recv,
            "recv_timeout": lambda: sub.recv_timeout(0.0),
            "try_recv": sub.try_recv,
            "poll_recv": sub.poll_recv,
            "recv_batch": lambda: sub.recv_batch(2, 0.0),
            "recv_into": lambda: sub.recv_into(buf),
            "recv_timeout_into": lambda: sub.recv_timeout_into(buf, 0.0),
            "try_recv_into": lambda: sub.try_recv_into(buf),
            "recv_into_buffer": lambda: sub.recv_into_buffer(buf, 2, 0.0),
            "next": lambda: next(sub),
            "fileno": sub.fileno,
            "socket_fileno": sub.socket_fileno,
            "arm_wakeup": sub.arm_wakeup,
            "drain_wakeup": sub.drain_wakeup,
            "lag": lambda: sub.lag,
            "cursor": lambda: sub.cursor,
            "max_payload_size": lambda: sub.max_payload_size,
        }
        seen = {name: outcome(call) for name, call in calls.items()}
        with sub as entered:
            seen["with"] = entered is sub and iter(sub) is sub
        return seen

    def in_parent():
        got = [sub.try_recv()]
        pub.publish(b"m1")
        got += [sub.try_recv(), sub.try_recv()]
        s = pub.stats()
        return {"received": [m.decode() if m else m for m in got],
                "stats": [s.active_subscribers, s.connected_sockets, s.subscribers_dropped_total, s.lags]}

elif case == "publisher":
    pub = bus.topic("t")
    sub = bus.subscribe("t", 5.0)
    pub.publish(b"m0")
    assert sub.try_recv() == b"m0"

    def in_child():
        calls = {
            "publish": lambda: pub.publish(b"child"),
            "publish_many": lambda: pub.publish_many([b"child"]),
            "wait_for_subscribers": lambda: pub.wait_for_subscribers(0, 0.0),
            "stats": pub.stats,
        }
        seen = {name: outcome(call) for name, call in calls.items()}
        with pub as entered:
            seen["with"] = entered is pub
        return seen

    def in_parent():
        got = []
        for m in (b"m1", b"m2", b"m3"):
            pub.publish(m)
            got.append(sub.try_recv())
        durable(pub.stats, 4)
        s = pub.stats()
        return {"received": [m.decode() for m in got],
                "log": [s.wal.appends_total, s.wal.pending_cursor, s.wal.durable_cursor],
                "replayed": [m.decode() if m else m for m in replayed("t", 4)]}

elif case == "bus":
    bus.publish("t", b"m0")  # the bus caches the topic's publisher
    sub = bus.subscribe("t", 5.0)
    bus.publish("t", b"m1")
    assert sub.try_recv() == b"m1"

    def in_child():
        seen = {
            "stats": outcome(lambda: bus.stats("t")),
            "slow_subscribers": outcome(lambda: bus.slow_subscribers("t", 0)),
            "publish": outcome(lambda: bus.publish("t", b"child")),
            "publish_many": outcome(lambda: bus.publish_many("t", [b"child"])),
            "topic": outcome(lambda: bus.topic("t")),
            "clean_topic": outcome(lambda: bus.clean_topic("t")),
        }
        own = bus.subscribe_with_history("t", 1, 5.0)
        seen["own subscription"] = outcome(own.try_recv)
        del own
        seen["own publisher"] = outcome(lambda: bus.publish("v", b"child's"))
        seen["own stats"] = outcome(lambda: bus.stats("v").published_total)
        return seen

    def in_parent():
        bus.publish("t", b"m2")
        got = [sub.try_recv(), sub.try_recv()]
        durable(lambda: bus.stats("t"), 3)
        s = bus.stats("t")
        return {"received": [m.decode() if m else m for m in got],
                "stats": [s.published_total, s.active_subscribers, s.subscribers_dropped_total],
                "replayed": [m.decode() if m else m for m in replayed("t", 3)],
                # the child's own publisher of "v" let go of the topic at its exit
                "publish v": outcome(lambda: bus.publish("v", b"parent's"))}

r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(r)
    if report:
        ctypes.CDLL(None).__sanitizer_set_report_path(report.encode())
    with os.fdopen(w, "w") as f:
        json.dump(in_child(), f)
    sys.exit(0)  # a normal exit: the interpreter destroys the inherited objects
os.close(w)
with os.fdopen(r) as f:
    child = json.load(f)
_, status = os.waitpid(pid, 0)
print(json.dumps({"child": child, "status": os.waitstatus_to_exitcode(status), "parent": in_parent()}))
"""

# What the sanitizer's leak check writes in a child forked while other
# threads ran (the parent's flusher): a notice of the threads that the child
# does not have. Anything else in the child's report is a finding.
UNSUSPENDED = re.compile(r"==\d+==Running thread \d+ was not suspended\. False leaks are possible\.")


def fork_and_report(children, tmp_base, case):
    report = os.path.join(tmp_base, "child-report") if SANITIZED else ""
    done = children.run(PARENT, PYTHON_DIR, tmp_base, case, report, timeout=60)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    result = json.loads(done.stdout)
    assert result["status"] == 0
    if SANITIZED:
        for name in os.listdir(tmp_base):
            if name.startswith("child-report"):
                with open(os.path.join(tmp_base, name)) as f:
                    findings = [line for line in f.read().splitlines() if line and not UNSUSPENDED.fullmatch(line)]
                assert findings == []
    return result["child"], result["parent"]


def refused(kind):
    return ["OSError", f"this {kind} belongs to the process that created it"]


def as_refusals(seen):
    """Each outcome, with the pids cut from a refusal's message."""
    return {
        name: value[:1] + [value[1].split(" (pid ")[0]] if isinstance(value, list) and value[:1] == ["OSError"] else value
        for name, value in seen.items()
    }


def test_an_inherited_subscription_is_the_parents(children, tmp_base):
    child, parent = fork_and_report(children, tmp_base, "subscription")
    calls = set(child) - {"with"}
    assert as_refusals(child) == {**{name: refused("Subscription") for name in calls}, "with": True}
    assert len(calls) == 17
    # The child's exit left the cursor entry claimed: the parent's publisher
    # kept its subscriber, which reads on.
    assert parent == {"received": ["m0", "m1", None], "stats": [1, 1, 0, [0]]}


def test_an_inherited_topic_publisher_is_the_parents(children, tmp_base):
    child, parent = fork_and_report(children, tmp_base, "publisher")
    assert as_refusals(child) == {
        "publish": refused("TopicPublisher"),
        "publish_many": refused("TopicPublisher"),
        "wait_for_subscribers": refused("TopicPublisher"),
        "stats": refused("TopicPublisher"),
        "with": True,
    }
    # Neither the ring nor the log saw the child: the log holds the parent's
    # four records once each, in order, synced by the parent's flusher.
    assert parent == {
        "received": ["m1", "m2", "m3"],
        "log": [4, 4, 4],
        "replayed": ["m0", "m1", "m2", "m3", None],
    }


def test_an_inherited_bus_drops_its_cached_publishers_and_works_on_in_the_child(children, tmp_base):
    child, parent = fork_and_report(children, tmp_base, "bus")
    already = ["AlreadyPublishingError", "a publisher is already active for topic 't'"]
    assert child == {
        "stats": None,
        "slow_subscribers": [],
        "publish": already,
        "publish_many": already,
        "topic": already,
        "clean_topic": already,
        "own subscription": "b'm1'",
        "own publisher": None,
        "own stats": 1,
    }
    assert parent == {
        "received": ["m2", None],
        # the one subscriber dropped is the child's own, gone with the child
        "stats": [3, 1, 1],
        "replayed": ["m0", "m1", "m2", None],
        "publish v": None,
    }
