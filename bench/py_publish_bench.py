"""Publish throughput from Python: TopicPublisher.publish and publish_many
against os.write of the same bytes to a pipe, in the same run.

    build/venv/bin/python bench/py_publish_bench.py [--n N] [--sizes 64,4096]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from serin import _serin  # noqa: E402


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def bench_publish(base, size, n, wal):
    bus = _serin._NativeBus("bench", base_dir=base, capacity=4096, slot_size=max(size, 64), wal_enabled=wal)
    pub = bus.topic("pub%d%s" % (size, "w" if wal else ""))
    data = b"x" * size
    publish = pub.publish
    for _ in range(min(n, 10000)):  # warm-up
        publish(data)
    t0 = time.perf_counter()
    for _ in range(n):
        publish(data)
    return rate(n, time.perf_counter() - t0)


def bench_frame(base, n):
    # The binding's frame alone: binding, access and result, no core call.
    bus = _serin._NativeBus("bench", base_dir=base, wal_enabled=False)
    pub = bus.topic("frame")
    enter = pub.__enter__
    t0 = time.perf_counter()
    for _ in range(n):
        enter()
    return rate(n, time.perf_counter() - t0)


def bench_publish_many(base, size, n, wal, batch=256):
    bus = _serin._NativeBus("bench", base_dir=base, capacity=4096, slot_size=max(size, 64), wal_enabled=wal)
    pub = bus.topic("many%d%s" % (size, "w" if wal else ""))
    chunk = [b"x" * size] * batch
    rounds = max(1, n // batch)
    t0 = time.perf_counter()
    for _ in range(rounds):
        pub.publish_many(chunk)
    return rate(rounds * batch, time.perf_counter() - t0)


def bench_pipe(size, n):
    # A reader process drains the pipe so that writes never stall on a full one.
    r, w = os.pipe()
    drain = subprocess.Popen(["cat"], stdin=r, stdout=subprocess.DEVNULL)
    os.close(r)
    data = b"x" * size
    write = os.write
    try:
        t0 = time.perf_counter()
        for _ in range(n):
            write(w, data)
        return rate(n, time.perf_counter() - t0)
    finally:
        os.close(w)
        drain.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=500_000)
    ap.add_argument("--sizes", default="64,4096")
    ap.add_argument("--wal", action="store_true", help="also measure with the write-ahead log on")
    args = ap.parse_args()
    base = tempfile.mkdtemp(dir="/tmp", prefix="serin-bench-")
    try:
        print(f"{'case':<44}{'msgs/s':>14}")
        print(f"{'method frame alone (TopicPublisher.__enter__)':<44}{bench_frame(base, args.n):>14,.0f}")
        for size in (int(s) for s in args.sizes.split(",")):
            rows = [
                (f"os.write to a pipe, {size} B", bench_pipe(size, args.n)),
                (f"TopicPublisher.publish, {size} B, no log", bench_publish(base, size, args.n, False)),
                (f"TopicPublisher.publish_many, {size} B, no log", bench_publish_many(base, size, args.n, False)),
            ]
            if args.wal:
                rows.append((f"TopicPublisher.publish, {size} B, log", bench_publish(base, size, args.n, True)))
                rows.append(
                    (f"TopicPublisher.publish_many, {size} B, log", bench_publish_many(base, size, args.n, True))
                )
            for name, r in rows:
                print(f"{name:<44}{r:>14,.0f}")
            print(f"{'  publish / os.write':<44}{rows[1][1] / rows[0][1]:>13.2f}x")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
