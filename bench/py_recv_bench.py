"""Receive throughput from Python against a publisher process, beside
multiprocessing.Pipe (send_bytes/recv_bytes), multiprocessing.Queue
(put/get) and a raw socket.socketpair loop (SOCK_SEQPACKET, send/recv_into),
all in the same run under the same interpreter.

For each payload size, a child process publishes N messages as fast as the
ring admits them (retrying on BusFullError), through TopicPublisher.publish
or, for the batch cases, publish_many in chunks; the parent receives them
with one of recv, recv_into, recv_batch and recv_into_buffer. Each
alternative has a sender process of its own in the same way. The rate is
messages received per second, from the subscriber's connection (or the first
message) to the last message; each case is repeated and the median shown.

    build/venv/bin/python bench/py_recv_bench.py [--n N] [--sizes 64,1024]
        [--repeats 3] [--cpus WRITER,READER] [--json FILE] [--module-dir DIR]

--cpus pins the sending process to WRITER and the receiving one to READER.
--module-dir is the directory holding the package serin (by default
build/python, the normal build's; make bench passes build/release/python);
the module actually imported is printed and written to the JSON, so that a
stale build cannot pass unnoticed.

recv_batch of 4 KiB payloads mostly measures the C library's allocator: each
batch frees a megabyte of bytes objects, which glibc gives back to the kernel
and then faults in again. MALLOC_TRIM_THRESHOLD_=268435456 in the environment
shows the rate without that cost.
"""

import argparse
import json
import multiprocessing as mp
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CAPACITY = 4096
BATCH = 256
METHODS = (
    ("recv", "publish"),
    ("recv_into", "publish"),
    ("recv_batch", "publish_many"),
    ("recv_into_buffer", "publish_many"),
)

PUBLISHER = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
from serin import _serin
base, size, n, mode = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
cpu = int(sys.argv[8])
if cpu >= 0:
    os.sched_setaffinity(0, {cpu})
bus = _serin._NativeBus("bench", base_dir=base, capacity=int(sys.argv[6]), slot_size=max(size, 64),
                        wal_enabled=False)
pub = bus.topic("t")
print("ready", flush=True)
pub.wait_for_subscribers(1, 60.0)
data = b"x" * size
if mode == "single":
    publish = pub.publish
    full = _serin.BusFullError
    sent = 0
    while sent < n:
        try:
            publish(data)
            sent += 1
        except full:
            pass
else:
    batch = int(sys.argv[7])
    chunk = [data] * batch
    sent = 0
    while sent < n:
        want = min(batch, n - sent)
        sent += pub.publish_many(chunk if want == batch else chunk[:want])
sys.stdin.read()  # stay until the parent has read everything
"""


def capacity_for(size):
    # At most 32 MiB of slots.
    return max(64, min(CAPACITY, (32 << 20) // max(size, 64)))


def serin_case(module_dir, size, n, method, cpus):
    base = tempfile.mkdtemp(dir="/tmp", prefix="serin-bench-")
    mode = "batch" if method in ("recv_batch", "recv_into_buffer") else "single"
    child = subprocess.Popen(
        [sys.executable, "-c", PUBLISHER, str(module_dir), base, str(size), str(n), mode,
         str(capacity_for(size)), str(BATCH), str(cpus[0])],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        bus = _serin._NativeBus("bench", base_dir=base, wal_enabled=False)
        sub = bus.subscribe("t", 30.0)
        got = 0
        t0 = time.perf_counter()
        if method == "recv":
            recv = sub.recv
            while got < n:
                recv()
                got += 1
        elif method == "recv_into":
            buf = bytearray(max(size, 64))
            recv_into = sub.recv_into
            while got < n:
                recv_into(buf)
                got += 1
        elif method == "recv_batch":
            recv_batch = sub.recv_batch
            while got < n:
                got += len(recv_batch(BATCH, 10.0))
        else:
            buf = bytearray(size * BATCH)
            recv_into_buffer = sub.recv_into_buffer
            while got < n:
                got += recv_into_buffer(buf, size, 10.0)
        elapsed = time.perf_counter() - t0
        return n / elapsed
    finally:
        child.kill()
        child.wait()
        shutil.rmtree(base, ignore_errors=True)


def pin(cpu):
    if cpu >= 0:
        os.sched_setaffinity(0, {cpu})


def pipe_sender(conn, size, n, cpu):
    pin(cpu)
    data = b"x" * size
    send = conn.send_bytes
    for _ in range(n):
        send(data)
    conn.close()


def receive_rate(proc, recv, n):
    """Messages per second of `recv` over n messages from the started sender
    process `proc`; the clock starts after the first message."""
    recv()
    t0 = time.perf_counter()
    for _ in range(n - 1):
        recv()
    elapsed = time.perf_counter() - t0
    proc.join()
    return (n - 1) / elapsed


def pipe_case(size, n, cpus):
    ctx = mp.get_context("fork")
    rx, tx = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=pipe_sender, args=(tx, size, n, cpus[0]))
    proc.start()
    tx.close()
    return receive_rate(proc, rx.recv_bytes, n)


def queue_sender(q, size, n, cpu):
    pin(cpu)
    data = b"x" * size
    put = q.put
    for _ in range(n):
        put(data)
    q.close()
    q.join_thread()


def queue_case(size, n, cpus):
    ctx = mp.get_context("fork")
    q = ctx.Queue()
    proc = ctx.Process(target=queue_sender, args=(q, size, n, cpus[0]))
    proc.start()
    return receive_rate(proc, q.get, n)


def socket_sender(sock, size, n, cpu):
    pin(cpu)
    data = b"x" * size
    send = sock.send
    for _ in range(n):
        send(data)
    sock.close()


def socketpair_case(size, n, cpus):
    ctx = mp.get_context("fork")
    rx, tx = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    proc = ctx.Process(target=socket_sender, args=(tx, size, n, cpus[0]))
    proc.start()
    tx.close()
    # Inline rather than through receive_rate: a wrapper around recv_into
    # would slow the baseline down.
    buf = bytearray(max(size, 64))
    recv_into = rx.recv_into
    recv_into(buf)
    t0 = time.perf_counter()
    for _ in range(n - 1):
        recv_into(buf)
    elapsed = time.perf_counter() - t0
    proc.join()
    rx.close()
    return (n - 1) / elapsed


BASELINES = (
    ("multiprocessing.Pipe", pipe_case),
    ("multiprocessing.Queue", queue_case),
    ("socket.socketpair", socketpair_case),
)


def count_for(size, n):
    # Fewer of the large messages, so that every case takes about as long.
    if size >= 65536:
        return max(1000, n // 20)
    if size >= 1024:
        return max(1000, n // 2)
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=200_000)
    ap.add_argument("--sizes", default="64,1024,65536")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--cpus", default="", help="WRITER,READER: pin the sender and the receiver")
    ap.add_argument("--json", default="", help="write the rows to this file")
    ap.add_argument("--module-dir", default=str(Path(__file__).resolve().parents[1] / "build" / "python"))
    args = ap.parse_args()

    module_dir = Path(args.module_dir).resolve()
    sys.path.insert(0, str(module_dir))
    global _serin
    from serin import _serin

    module = Path(_serin.__file__).resolve()
    if module_dir not in module.parents:
        sys.exit(f"py_recv_bench: imported {module}, not a module under {module_dir}")
    cpus = tuple(int(c) for c in args.cpus.split(",")) if args.cpus else (-1, -1)
    pin(cpus[1])
    print(f"interpreter {sys.executable} ({sys.version.split()[0]}), module {module}")
    if cpus[0] >= 0:
        print(f"sender on CPU {cpus[0]}, receiver on CPU {cpus[1]}")
    print(f"{'case':<52}{'msgs/s':>14}")
    rows = []

    def measure(case, size, fn):
        trials = [fn() for _ in range(args.repeats)]
        med = statistics.median(trials)
        rows.append({"case": case, "size": size, "msgs_per_s": med, "trials": trials})
        return med

    for size in (int(s) for s in args.sizes.split(",")):
        n = count_for(size, args.n)
        base = {}
        for name, fn in BASELINES:
            base[name] = measure(name, size, lambda: fn(size, n, cpus))
            print(f"{f'{name}, {size} B':<52}{base[name]:>14,.0f}")
        pipe = base["multiprocessing.Pipe"]
        for method, pub in METHODS:
            r = measure(f"{pub} + {method}", size, lambda: serin_case(module_dir, size, n, method, cpus))
            print(f"{f'{pub} + {method}, {size} B':<52}{r:>14,.0f}   {r / pipe:6.2f}x Pipe")

    if args.json:
        with open(args.json, "w") as f:
            json.dump({"interpreter": sys.executable, "version": sys.version.split()[0], "module": str(module),
                       "cpus": list(cpus), "repeats": args.repeats, "rows": rows}, f, indent=1)


if __name__ == "__main__":
    main()
