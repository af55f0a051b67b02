"""Receive throughput from Python against a publisher process, beside
multiprocessing.Pipe (send_bytes/recv_bytes) in the same run.

For each payload size, a child process publishes N messages as fast as the
ring admits them (retrying on BusFullError), through TopicPublisher.publish
or, for the batch cases, publish_many in chunks; the parent receives them
with one of recv, recv_into, recv_batch and recv_into_buffer. The rate is
messages received per second, from the subscriber's connection to the last
message.

    build/venv/bin/python bench/py_recv_bench.py [--n N] [--sizes 64,4096]

recv_batch of 4 KiB payloads mostly measures the C library's allocator: each
batch frees a megabyte of bytes objects, which glibc gives back to the kernel
and then faults in again. MALLOC_TRIM_THRESHOLD_=268435456 in the environment
shows the rate without that cost.
"""

import argparse
import multiprocessing as mp
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PYTHON_DIR = Path(__file__).resolve().parents[1] / "python"
sys.path.insert(0, str(PYTHON_DIR))
from serin import _serin  # noqa: E402

CAPACITY = 4096
BATCH = 256

PUBLISHER = r"""
import sys
sys.path.insert(0, sys.argv[1])
from serin import _serin
base, size, n, mode = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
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


def serin_case(size, n, method):
    base = tempfile.mkdtemp(dir="/tmp", prefix="serin-bench-")
    mode = "batch" if method in ("recv_batch", "recv_into_buffer") else "single"
    child = subprocess.Popen(
        [sys.executable, "-c", PUBLISHER, str(PYTHON_DIR), base, str(size), str(n), mode, str(CAPACITY), str(BATCH)],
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


def pipe_sender(conn, size, n):
    data = b"x" * size
    send = conn.send_bytes
    for _ in range(n):
        send(data)
    conn.close()


def pipe_case(size, n):
    ctx = mp.get_context("fork")
    rx, tx = ctx.Pipe(duplex=False)
    proc = ctx.Process(target=pipe_sender, args=(tx, size, n))
    proc.start()
    tx.close()
    recv = rx.recv_bytes
    t0 = time.perf_counter()
    for _ in range(n):
        recv()
    elapsed = time.perf_counter() - t0
    proc.join()
    return n / elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=300_000)
    ap.add_argument("--sizes", default="64,4096")
    args = ap.parse_args()
    print(f"{'case':<52}{'msgs/s':>14}")
    for size in (int(s) for s in args.sizes.split(",")):
        pipe = pipe_case(size, args.n)
        print(f"{f'multiprocessing.Pipe send_bytes/recv_bytes, {size} B':<52}{pipe:>14,.0f}")
        for method, pub in (
            ("recv", "publish"),
            ("recv_into", "publish"),
            ("recv_batch", "publish_many"),
            ("recv_into_buffer", "publish_many"),
        ):
            r = serin_case(size, args.n, method)
            print(f"{f'{pub} + {method}, {size} B':<52}{r:>14,.0f}   {r / pipe:6.2f}x Pipe")


if __name__ == "__main__":
    main()
