"""serin from Python: one publisher process and two subscriber processes on a
bus in a temporary directory.

- The publisher owns the topic "events" (a ring of 8 slots, the write-ahead
  log on) and publishes 20 numbered messages, more than the ring holds.
- The live subscriber connects first and iterates over its subscription; the
  loop ends by itself when the publisher goes away.
- The replaying subscriber connects after the ring has wrapped and asks for
  cursor 0 with subscribe_from: the first messages come back from the log,
  the rest from the ring.
- The publisher then prints its stats(), saying what each number means, and
  leaves.

    make demo                        (scripts/demo.sh: PYTHONPATH=build/python)
    python demo/demo.py              (with serin installed by pip)

Uses only serin._serin. Exits 0 when every subscriber saw all 20 messages in
order.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from serin import _serin

BUS = "demo"
TOPIC = "events"
CAPACITY = 8
COUNT = 20


def message(i):
    return f"event {i:02d}".encode()


def publisher(base):
    bus = _serin._NativeBus(BUS, base_dir=base, capacity=CAPACITY, slot_size=64)
    pub = bus.topic(TOPIC)
    say("publisher: topic created; waiting for the live subscriber")
    pub.wait_for_subscribers(1, 30.0)
    sent = 0
    while sent < COUNT:
        try:
            pub.publish(message(sent))
            sent += 1
        except _serin.BusFullError:
            pass  # the live subscriber is a whole ring behind: try again
    # A replay reads what the log's files hold: wait for the flusher's sync.
    deadline = time.monotonic() + 10.0
    while pub.stats().wal.durable_cursor < COUNT and time.monotonic() < deadline:
        time.sleep(0.001)
    say(f"publisher: published {COUNT} messages into a ring of {CAPACITY} slots; "
        f"the log has synced them")
    wait_for_line()  # the replaying subscriber has read everything
    for line in describe(pub.stats()):
        say(f"publisher: {line}")
    say("publisher: leaving")


def describe(stats):
    """The publisher's stats() in words: a snapshot, with counters since the
    publisher was created."""
    wal = stats.wal
    return [
        f"the next message gets cursor {stats.tail} (the tail); {stats.active_subscribers} subscriber(s) "
        f"hold a cursor entry, lagging the tail by {stats.lags} messages",
        f"since it started: {stats.published_total} published, {stats.full_rejected_total} publish(es) refused "
        f"because the ring was full (and tried again), {stats.wakeups_sent_total} wake-up(s) sent to waiting "
        f"subscribers, "
        f"{stats.subscribers_dropped_total} subscriber(s) dropped; {stats.connected_sockets} connection(s) open",
        f"log: {wal.appends_total} records appended ({wal.append_bytes_total} payload bytes), every record below "
        f"cursor {wal.durable_cursor} synced to disk, the oldest kept is cursor {wal.oldest_cursor}; "
        f"{wal.segments} segment file(s) of {wal.total_wal_bytes} bytes in all, {wal.flushes_total} syncs by the flusher",
    ]


def live_subscriber(base):
    bus = _serin._NativeBus(BUS, base_dir=base)
    sub = bus.subscribe(TOPIC, 30.0)
    say("live: subscribed at the tail")
    got = []
    with sub:
        for msg in sub:  # ends quietly once the publisher has gone
            got.append(msg)
    ok = got == [message(i) for i in range(COUNT)]
    say(f"live: iteration ended after {len(got)} messages ({'all in order' if ok else 'MISMATCH'})")
    sys.exit(0 if ok else 1)


def replaying_subscriber(base):
    bus = _serin._NativeBus(BUS, base_dir=base)
    sub = bus.subscribe_from(TOPIC, 0, 30.0)
    say(f"replay: subscribed at cursor 0 while {sub.lag} messages are behind it; "
        f"the ring holds only the last {CAPACITY}")
    buf = bytearray(sub.max_payload_size)
    got = []
    for _ in range(COUNT):
        n = sub.recv_timeout_into(buf, 10.0)
        if n is None:
            break
        got.append(bytes(buf[:n]))
    ok = got == [message(i) for i in range(COUNT)]
    say(f"replay: read {got[0].decode()} .. {got[-1].decode()}, cursor now {sub.cursor} "
        f"({'all in order' if ok else 'MISMATCH'})")
    sys.exit(0 if ok else 1)


def say(text):
    print(text, flush=True)


def wait_for_line():
    sys.stdin.readline()


def spawn(role, base, **kw):
    return subprocess.Popen([sys.executable, __file__, role, base], text=True, **kw)


def expect(proc, prefix):
    line = proc.stdout.readline()
    print(line, end="", flush=True)
    if not line.startswith(prefix):
        raise RuntimeError(f"expected {prefix!r}, got {line!r}")


def main():
    base = tempfile.mkdtemp(dir="/tmp", prefix="serin-demo-")
    procs = []
    try:
        print(f"bus {BUS!r} in {base}")
        pub = spawn("publisher", base, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        procs.append(pub)
        expect(pub, "publisher: topic created")
        live = spawn("live", base, stdout=subprocess.PIPE)
        procs.append(live)
        expect(live, "live: subscribed")
        expect(pub, "publisher: published")
        replay = spawn("replay", base, stdout=subprocess.PIPE)
        procs.append(replay)
        expect(replay, "replay: subscribed")
        expect(replay, "replay: read")
        replay_ok = replay.wait(timeout=60) == 0
        pub.stdin.write("\n")
        pub.stdin.flush()
        for _ in range(4):  # the three lines of describe(), then "leaving"
            expect(pub, "publisher:")
        pub.wait(timeout=60)
        expect(live, "live: iteration ended")
        live_ok = live.wait(timeout=60) == 0
        files = sorted(os.listdir(os.path.join(base, BUS, TOPIC)))
        segments = sorted(os.listdir(os.path.join(base, BUS, TOPIC, "wal")))
        print(f"topic directory: {', '.join(files)}; log segments: {', '.join(segments)}")
        if not (replay_ok and live_ok and pub.returncode == 0):
            print("demo: FAILED")
            return 1
        print("demo: done")
        return 0
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 3:
        {"publisher": publisher, "live": live_subscriber, "replay": replaying_subscriber}[sys.argv[1]](sys.argv[2])
    else:
        sys.exit(main())
