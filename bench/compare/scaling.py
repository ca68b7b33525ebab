#!/usr/bin/python3
"""vorlume-server alone: requests/s of the instant and range queries of the
comparison from 1 to 32 connections, the server's CPU use at each, and the
latency of snapshot posts while 32 connections flood it with range queries,
against the same posts on an idle server. Run by scripts/bench-server.

Uses the comparison's dataset (302 series, 6 h at 15 s) and its wrk
harness; the server is started here on 127.0.0.1 and stopped by its PID.
"""

import argparse
import http.client
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench  # noqa: E402
import run  # noqa: E402
import workload  # noqa: E402

CONNECTIONS = (1, 2, 4, 8, 16, 32)


def post_latencies(url, snapshots, ts0, n):
    """Posts n snapshot documents (stamped after everything stored, one
    second apart) and returns each post's latency in ms, sorted."""
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
    out = []
    try:
        for i in range(n):
            body = snapshots[i % len(snapshots)]
            t = time.perf_counter()
            conn.request("POST", "/api/v1/snapshot?ts=%d" % (ts0 + 1000 * i), body=body,
                         headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            resp.read()
            out.append((time.perf_counter() - t) * 1000)
            if resp.status != 200:
                raise RuntimeError("snapshot post: HTTP %d" % resp.status)
            time.sleep(0.02)
    finally:
        conn.close()
    return sorted(out)


def pct(sorted_ms, p):
    return sorted_ms[min(len(sorted_ms) - 1, int(len(sorted_ms) * p / 100))]


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--server", required=True, help="the vorlume-server binary")
    ap.add_argument("--duration", type=int, default=3, help="seconds per wrk run")
    ap.add_argument("--posts", type=int, default=60, help="snapshot posts per latency measurement")
    a = ap.parse_args(argv)

    work = tempfile.mkdtemp(prefix="vorlume-scaling-")
    procs = run.Processes()
    try:
        data = workload.generate(work, samples=workload.SAMPLES)
        snapshots_path = os.path.join(work, "snapshots.jsonl")
        vproc, vurl = run.start_vorlume(procs, a.server, work, max(2048, 2 * len(data.order)),
                                        len(data.timestamps) + 4 * a.posts)
        workload.feed(vurl, snapshots_path)
        end = data.end_ms
        print("vorlume-server alone, %d series x %d samples; %s" % (
            len(data.order), len(data.timestamps), run.machine()), flush=True)

        picked = [t for t in bench.targets(end) if t[0].startswith(("instant sum", "range"))]
        rows = []
        for c in CONNECTIONS:
            row = [c]
            for label, path in picked:
                bench.wrk(vurl + path, 8, c, 1)
                r = bench.wrk(vurl + path, 8, c, a.duration, pid=vproc.pid)
                row += [r["rps"], r["p99_us"], r["cpu"]]
            rows.append(row)
            print("  -c%-2d %s" % (c, "  ".join("%.0f req/s (%.1f cores)" % (row[1 + 3 * i], row[3 + 3 * i])
                                             for i in range(len(picked)))), flush=True)

        print("\n| connections | instant sum(rate) req/s | p99 | CPU | range rate, 1 h at 15 s req/s | p99 | CPU |")
        print("|---|---|---|---|---|---|---|")
        for c, ir, ip, ic, rr, rp, rc in rows:
            print("| %d | %.0f | %s | %.1f cores | %.0f | %s | %.1f cores |" % (
                c, ir, bench._ms(ip), ic, rr, bench._ms(rp), rc))
        base = rows[0]
        print("\nbest against 1 connection: instant %.1f×, range %.1f×" % (
            max(r[1] for r in rows) / base[1], max(r[4] for r in rows) / base[4]))

        # Write latency: the same posts on an idle server and under a flood
        # of range queries from 32 connections.
        with open(snapshots_path, "rb") as f:
            snapshots = [line.rstrip(b"\n").split(b"\t", 1)[1] for line in f][:a.posts]
        ts = end + 60000
        idle = post_latencies(vurl, snapshots, ts, a.posts)
        ts += 1000 * a.posts
        range_path = next(p for label, p in picked if label.startswith("range"))
        flood = subprocess.Popen(["wrk", "-t", "8", "-c", "32", "-d", "%ds" % (a.posts // 10 + 10),
                                  "--timeout", "10s", vurl + range_path],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            time.sleep(1)
            loaded = post_latencies(vurl, snapshots, ts, a.posts)
        finally:
            flood.terminate()
            flood.wait()
        print("\n| snapshot post latency | p50 | p99 | max |")
        print("|---|---|---|---|")
        for name, ms in (("idle server", idle), ("under 32 connections of range queries", loaded)):
            print("| %s | %.2f ms | %.2f ms | %.2f ms |" % (name, pct(ms, 50), pct(ms, 99), ms[-1]))
        print("under load / idle: p50 %.1f×, p99 %.1f×" % (pct(loaded, 50) / pct(idle, 50),
                                                          pct(loaded, 99) / pct(idle, 99)))
        return 0
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
