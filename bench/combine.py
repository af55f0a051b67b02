"""Gathers the parts of one benchmark run into one table.

    python bench/combine.py --transport T.json --wal W.json --python P.json --out DIR

T.json is written by transport_bench --json, W.json by wal_bench
--benchmark_format=json, P.json by py_recv_bench.py --json. Prints the table
and writes it as DIR/results.csv and DIR/results.json. Each row compares one
serin figure with one baseline figure from the same run; a target, where
there is one, is a bound on the ratio (or on the figure itself).
"""

import argparse
import csv
import datetime
import json
import os
import subprocess
from pathlib import Path


def fmt_ns(ns):
    if ns is None:
        return ""
    if ns < 10_000:
        return f"{ns:.0f} ns"
    if ns < 10_000_000:
        return f"{ns / 1e3:.1f} us"
    return f"{ns / 1e6:.1f} ms"


def fmt_rate(r):
    if r is None:
        return ""
    if r >= 1e6:
        return f"{r / 1e6:.2f} M/s"
    return f"{r / 1e3:.1f} k/s"


def fmt_size(n):
    if n >= 1024 and n % 1024 == 0:
        return f"{n // 1024} KiB"
    return f"{n} B"


RECORD_OVERHEAD = 28  # framing bytes of one log record


class Figure:
    """One measured figure: a latency (median with p99), a rate of messages,
    or a rate of bytes through the disk ("disk": value in bytes/s, with the
    records/s beside it)."""

    def __init__(self, name, kind, value, p99=None, gb_per_s=None, failure=None, note="", records=None):
        self.name, self.kind, self.value, self.p99 = name, kind, value, p99
        self.gb_per_s, self.failure, self.note, self.records = gb_per_s, failure, note, records

    def text(self):
        if self.failure:
            return "FAILED"
        if self.value is None:
            return "n/a"
        if self.kind == "latency":
            return f"{fmt_ns(self.value)} (p99 {fmt_ns(self.p99)})"
        if self.kind == "gbps":
            return f"{self.value:.2f} GB/s"
        if self.kind == "disk":
            return f"{self.value / 1e9:.2f} GB/s ({fmt_rate(self.records)})" if self.records else \
                f"{self.value / 1e9:.2f} GB/s"
        s = fmt_rate(self.value)
        if self.gb_per_s is not None and self.gb_per_s >= 0.1:
            s += f" ({self.gb_per_s:.2f} GB/s)"
        return s


class Table:
    def __init__(self):
        self.rows = []

    def add(self, section, row, size, serin, base=None, target=None):
        """target: (op, bound, on) with op '<=' or '>=', on 'ratio' or 'value'."""
        ratio = None
        if base is not None and serin.value and base.value and not serin.failure and not base.failure:
            ratio = serin.value / base.value
        met = None
        target_text = ""
        if target:
            op, bound, on = target
            target_text = f"{op} {bound}x" if on == "ratio" else f"{op} {fmt_rate(bound)}"
            x = ratio if on == "ratio" else (serin.value if not serin.failure else None)
            if x is not None:
                met = x <= bound if op == "<=" else x >= bound
        ratio_p99 = None
        if ratio is not None and serin.kind == "latency" and serin.p99 and base.p99:
            ratio_p99 = serin.p99 / base.p99
        notes = [n for n in (serin.note, base.note if base else "") if n]
        if serin.failure:
            notes.append(f"serin: {serin.failure}")
        if base is not None and base.failure:
            notes.append(f"baseline: {base.failure}")
        self.rows.append({
            "section": section, "row": row, "size": fmt_size(size) if size else "",
            "serin": serin.text(), "baseline": base.name if base else "", "baseline_figure": base.text() if base else "",
            "ratio": "" if ratio is None else f"{ratio:.2f}x" + (f" (p99 {ratio_p99:.2f}x)" if ratio_p99 else ""),
            "target": target_text, "verdict": "" if met is None else ("met" if met else "MISSED"),
            "note": "; ".join(notes),
            "serin_value": serin.value, "serin_p99": serin.p99, "baseline_value": base.value if base else None,
            "baseline_p99": base.p99 if base else None, "ratio_value": ratio, "unit": serin.kind,
        })


def disk_figure(name, bytes_per_s, records_per_s, failure=None, note=""):
    return Figure(name, "disk", bytes_per_s, failure=failure, note=note, records=records_per_s)


def transport_figures(doc):
    figs = {}
    for r in doc["rows"]:
        key = (r["section"], r["what"], r["size"])
        if r["section"] in ("log", "replay") or r["what"] == "synced sequential write":
            gb = r["gb_per_s"]
            figs[key] = disk_figure(r["what"], gb * 1e9 if gb is not None else None, r["msgs_per_s"],
                                    failure=r["failure"], note=r["note"])
            continue
        if r["median_ns"] is not None or (r["failure"] and r["section"] in ("latency", "wake-up", "durable")):
            f = Figure(r["what"], "latency", r["median_ns"], r["p99_ns"], failure=r["failure"], note=r["note"])
        else:
            f = Figure(r["what"], "rate", r["msgs_per_s"], gb_per_s=r["gb_per_s"], failure=r["failure"],
                       note=r["note"])
        figs[key] = f
    return figs


def wal_figures(doc):
    figs = {}
    for b in doc.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].split("/")
        family, size = name[0], int(name[1])
        if family == "BM_WalAppend":
            figs[("append", size)] = Figure("Wal::append", "rate", b.get("items_per_second"),
                                            gb_per_s=b.get("bytes_per_second", 0) / 1e9)
        elif family == "BM_Crc32c":
            figs[("crc", size)] = Figure("crc32c", "gbps", b.get("bytes_per_second", 0) / 1e9)
    return figs


def python_figures(doc):
    return {(r["case"], r["size"]): Figure(r["case"], "rate", r["msgs_per_s"]) for r in doc["rows"]}


def build(t, w, p):
    table = Table()
    sizes = sorted({k[2] for k in t if k[0] == "latency"})
    missing = Figure("missing", "rate", None, failure="not measured")

    def T(section, what, size):
        return t.get((section, what, size), missing)

    for s in sizes:
        acc = T("latency", "bare ring + accept4", s)
        ep = T("latency", "bare ring + epoll_wait", s)
        table.add("latency", "bare ring + accept4 vs bare ring", s, acc, T("latency", "bare ring", s))
        table.add("latency", "bare ring + epoll_wait vs bare ring", s, ep, T("latency", "bare ring", s))
        for log in ("off", "on"):
            table.add("latency", f"publish -> try_receive, log {log}", s, T("latency", f"publish, log {log}", s), acc,
                      ("<=", 1.3, "ratio"))
        for log in ("off", "on"):
            table.add("latency", f"publish -> try_receive, log {log}", s, T("latency", f"publish, log {log}", s), ep)
        table.add("latency", "publish, log off vs libzmq", s, T("latency", "publish, log off", s),
                  T("latency", "libzmq ipc PUB/SUB", s), ("<=", 0.1, "ratio"))
    for s in sizes:
        bare = T("stream", "bare ring", s)
        acc = T("stream", "bare ring + accept4", s)
        ep = T("stream", "bare ring + epoll_wait", s)
        for log in ("off", "on"):
            table.add("stream", f"publish, log {log}", s, T("stream", f"publish, log {log}", s), acc)
        for log in ("off", "on"):
            table.add("stream", f"publish, log {log}", s, T("stream", f"publish, log {log}", s), ep)
        for log, bound in (("off", 0.5), ("on", 0.3)):
            table.add("stream", f"publish_many x64, log {log}", s, T("stream", f"publish_many x64, log {log}", s),
                      bare, (">=", bound, "ratio") if s == 64 else None)
        table.add("stream", "publish_many x64 vs libzmq", s, T("stream", "publish_many x64, log off", s),
                  T("stream", "libzmq ipc PUB/SUB", s), (">=", 5.0, "ratio") if s == 64 else None)
    for s in sizes:
        one = T("fan-out", "publish_many x64, 1 sub", s)
        table.add("fan-out", "1 subscriber, each", s, one, T("stream", "bare ring", s))
        for n in (4, 15):
            table.add("fan-out", f"{n} subscribers, each", s, T("fan-out", f"publish_many x64, {n} sub", s), one)
    ev = T("wake-up", "eventfd + poll", 64)
    for log in ("off", "on"):
        table.add("wake-up", f"blocked receive_into, log {log}", 64, T("wake-up", f"receive_into, log {log}", 64), ev,
                  ("<=", 1.3, "ratio"))
    # The publish path's check for new subscribers, added to the bare wake-up.
    table.add("wake-up", "blocked receive_into, log off", 64, T("wake-up", "receive_into, log off", 64),
              T("wake-up", "eventfd + poll + accept4", 64))
    for s in sorted({k[1] for k in w if k[0] == "crc"}):
        table.add("wal", "CRC-32C", s, w[("crc", s)])
    fs = T("durable", "pwrite + fdatasync", 64)
    table.add("wal", "publish -> durable_cursor, flusher 5 ms", 64, T("durable", "publish, flusher 5 ms", 64), fs)
    table.add("wal", "publish -> durable_cursor, sync each append", 64,
              T("durable", "publish, sync each append", 64), fs)
    # The log at the disk's pace: bytes into the segment files (payload and
    # framing) beside the synced sequential write of the same directory,
    # measured taking turns with them.
    for s in sorted({k[2] for k in t if k[0] == "log"}):
        floor = T("log", "synced sequential write", s)
        target = (">=", 0.8, "ratio") if s >= 1024 else None
        table.add("log", "synced sequential write (1 MiB, 1 fdatasync)", s, floor)
        table.add("log", "Wal::append, flusher running", s, T("log", "Wal::append, flusher running", s), floor,
                  target)
        table.add("log", "durable_cursor, sustained appends", s, T("log", "durable_cursor, sustained appends", s),
                  floor)
        many = T("stream", "publish_many x64, log on", s)
        stream_floor = T("stream", "synced sequential write", s)
        logged = disk_figure("publish_many x64, log on", many.value * (s + RECORD_OVERHEAD) if many.value else None,
                             many.value, failure=many.failure)
        table.add("log", "publish_many x64, log on (stream)", s, logged, stream_floor, target)
    # Replay and recovery of a log of 256 MiB beside a sequential read of its
    # files, warm and cold (the files' pages dropped with posix_fadvise).
    for s in sorted({k[2] for k in t if k[0] == "replay"}):
        for cache in ("warm", "cold"):
            read = T("replay", f"sequential read, {cache}", s)
            target = (">=", 0.5, "ratio") if s >= 1024 else None
            table.add("replay", f"sequential read of the segments, {cache}", s, read)
            table.add("replay", f"subscribe_from(0), {cache}", s, T("replay", f"subscribe_from(0), {cache}", s), read,
                      target)
            table.add("replay", f"Wal::open (recovery), {cache}", s, T("replay", f"Wal::open, {cache}", s), read,
                      target)
    for s in sorted({k[1] for k in p}):
        pipe = p.get(("multiprocessing.Pipe", s), missing)
        for case in ("publish + recv", "publish + recv_into", "publish_many + recv_batch",
                     "publish_many + recv_into_buffer"):
            target = None
            if s == 64 and case == "publish + recv_into":
                target = (">=", 4.0, "ratio")
            table.add("python", case, s, p.get((case, s), missing), pipe, target)
            if s == 64 and case == "publish_many + recv_batch":
                table.add("python", case + " (absolute)", s, p.get((case, s), missing), None, (">=", 3e6, "value"))
        for other in ("multiprocessing.Queue", "socket.socketpair"):
            table.add("python", f"publish + recv_into vs {other.split('.')[1]}", s,
                      p.get(("publish + recv_into", s), missing), p.get((other, s), missing))
    return table


COLUMNS = ("section", "row", "size", "serin", "baseline", "baseline_figure", "ratio", "target", "verdict", "note")
HEAD = ("", "row", "size", "serin", "baseline", "baseline figure", "ratio", "target", "", "note")


def print_table(rows):
    widths = [max(len(HEAD[i]), *(len(str(r[c])) for r in rows)) for i, c in enumerate(COLUMNS)]
    widths[-1] = 0
    line = lambda cells: "  ".join(str(c).ljust(w) for c, w in zip(cells, widths)).rstrip()
    print(line(HEAD))
    last = None
    for r in rows:
        if r["section"] != last:
            print("-" * (sum(widths[:-1]) + 2 * (len(widths) - 1) + 8))
            last = r["section"]
        print(line([r[c] for c in COLUMNS]))


def machine():
    model, cores = "", 0
    with open("/proc/cpuinfo") as f:
        for ln in f:
            if ln.startswith("model name") and not model:
                model = ln.split(":", 1)[1].strip()
            if ln.startswith("processor"):
                cores += 1
    return {"cpu_model": model, "cpus": cores, "load_avg": os.getloadavg()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--transport", required=True)
    ap.add_argument("--wal", required=True)
    ap.add_argument("--python", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    def load(path):
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError) as e:
            print(f"combine: {path}: {e}")
            return None

    tdoc, wdoc, pdoc = load(args.transport), load(args.wal), load(args.python)
    t = transport_figures(tdoc) if tdoc else {}
    w = wal_figures(wdoc) if wdoc else {}
    p = python_figures(pdoc) if pdoc else {}
    table = build(t, w, p)

    m = machine()
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                                cwd=Path(__file__).resolve().parent).stdout.strip()
    except OSError:
        commit = ""
    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "commit": commit, **m,
        "pair": {"writer": tdoc.get("writer_cpu"), "reader": tdoc.get("reader_cpu"),
                 "round_trip_ns": tdoc.get("round_trip_ns")} if tdoc else None,
        "trials": tdoc.get("trials") if tdoc else None,
        "python": {"interpreter": pdoc.get("interpreter"), "version": pdoc.get("version"),
                   "module": pdoc.get("module")} if pdoc else None,
    }
    print()
    print(f"serin benchmarks, {meta['date']}, commit {commit}: {m['cpu_model']}, {m['cpus']} CPUs, "
          f"load {m['load_avg'][0]:.2f}")
    if tdoc:
        print(f"publisher on CPU {tdoc['writer_cpu']}, subscriber on CPU {tdoc['reader_cpu']} "
              f"(cache-line round trip {tdoc['round_trip_ns']} ns); median of {tdoc['trials']} trials per row, "
              f"latencies as median (p99)")
    if pdoc:
        module = Path(pdoc["module"])
        root = Path(__file__).resolve().parents[1]
        shown = module.relative_to(root) if root in module.parents else module
        print(f"python {pdoc['version']}, module {shown}")
    print_table(table.rows)
    missed = [r for r in table.rows if r["verdict"] == "MISSED"]
    met = [r for r in table.rows if r["verdict"] == "met"]
    print(f"targets: {len(met)} met, {len(missed)} missed")

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    with open(out / "results.csv", "w", newline="") as f:
        wr = csv.DictWriter(f, fieldnames=list(table.rows[0].keys()))
        wr.writeheader()
        wr.writerows(table.rows)
    with open(out / "results.json", "w") as f:
        json.dump({"machine": meta, "rows": table.rows}, f, indent=1)
    print(f"written: {out / 'results.csv'}, {out / 'results.json'}")
    return 0 if tdoc and wdoc and pdoc else 1


if __name__ == "__main__":
    raise SystemExit(main())
