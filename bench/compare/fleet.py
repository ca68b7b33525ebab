#!/usr/bin/python3
"""Selection at fleet size, one request at a time: the Windows exporter's
series for H hosts (CPU per core and mode, NICs, logical disks, services,
memory, OS info), 20 samples at 15 s ending now, remote-written alike into
every server given (this branch's vorlume-server, another vorlume-server
binary as "before", and Prometheus 2.42), then each query asked instant at
the last sample, the servers alternating request by request, the median of
--repeat answers per server. Figures: each server's CPU per series of the
remote write that fed it, ms per request and the growth of
each from the smallest fleet to the largest (time at n series / time at
the smallest), beside the servers' RSS after the queries. With --wrk,
each server is also loaded by wrk on every query, the everyday ones (and a range answer of
megabytes) at 16 and 64 connections, two alternating rounds: requests/s,
CPU per 1,000 requests, the largest RSS seen during each load, and the
peak RSS (VmHWM) after all of them. With --allocs, the vorlume-servers
run with that allocation counter preloaded (bench/alloc_count.c, built as
build/release/bench/libvorlume_alloc_count.so) and the heap allocations
each makes per request are counted too, over --repeat requests. Run by
scripts/compare-prometheus --fleet.

    bench/compare/fleet.py --server build/release/server/vorlume-server \\
        --before OTHER_BINARY --hosts 6,54,535
    bench/compare/fleet.py --server A --also b=B --no-prometheus --hosts 100 --wrk 3 --cpus 0-3 --load-cpus 4-5
"""

import argparse
import http.client
import os
import re
import statistics
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "server", "tests"))

import bench  # noqa: E402
import remote_wire  # noqa: E402
import run  # noqa: E402

STEP_MS = 15000
SAMPLES = 20
MODES = ("c1", "c2", "c3", "dpc", "idle", "interrupt", "privileged", "user")
NICS = ("Intel[R] Ethernet", "isatap.{A1}", "vEthernet (WSL)")
VOLUMES = ("C:", "D:", "HarddiskVolume1")
SERVICES = ["svc%02d" % i for i in range(20)]
STATES = ("continue pending", "paused", "running", "start pending", "stopped")

# The scaling queries and a few of the dashboard's panels, $job = .+ and
# $instance one host as Grafana fills them.
QUERIES = [
    ("sum by rate", "sum by (instance) (rate(windows_cpu_time_total[5m]))"),
    ("count every series", 'count by (job) ({__name__!=""})'),
    ("name regex", '{__name__=~"windows_net_.*"}'),
    ("os info .+", 'windows_os_info{job=~".+"} - 0'),
    ("disk usage", 'max by (instance) (1 - windows_logical_disk_free_bytes{job=~".+",volume!~"HarddiskVolume.+"}'
                   ' / windows_logical_disk_size_bytes{job=~".+",volume!~"HarddiskVolume.+"})'),
    ("nic one host", '(irate(windows_net_bytes_total{job=~".+",instance="host-1:9182",nic!~"^isatap.*|^VPN.*"}[5m])'
                     ' * 8 / windows_net_current_bandwidth_bytes{job=~".+",instance="host-1:9182"}) * 100'),
    ("services one host", 'windows_service_state{job=~".+",instance="host-1:9182",state="running"} == 1'),
]

# Under load only: an answer of megabytes, the kind whose freed buffers
# decide the RSS under load (every CPU series over the 5 minutes held).
RANGE_LOADS = [("range all cpu", "windows_cpu_time_total")]

# Counted with --allocs and loaded with --wrk besides QUERIES: the everyday requests.
EVERYDAY = [
    ("sum rate idle", 'sum(rate(windows_cpu_time_total{mode="idle"}[5m]))'),
    ("all cpu", "windows_cpu_time_total"),
]


def host_series(h):
    inst = {"instance": "host-%d:9182" % h, "job": "windows"}
    out = []
    for core in range(8):
        for m in MODES:
            out.append(("windows_cpu_time_total", {"core": "0,%d" % core, "mode": m}, 10.0))
    for nic in NICS:
        for n in ("bytes_total", "packets_received_discarded_total", "packets_received_errors_total"):
            out.append(("windows_net_" + n, {"nic": nic}, 1000.0))
        out.append(("windows_net_current_bandwidth_bytes", {"nic": nic}, 0.0))
    for v in VOLUMES:
        out.append(("windows_logical_disk_free_bytes", {"volume": v}, 0.0))
        out.append(("windows_logical_disk_size_bytes", {"volume": v}, 0.0))
    for s in SERVICES:
        for st in STATES:
            out.append(("windows_service_state", {"name": s, "state": st}, 0.0))
    for n in ("available_bytes", "cache_bytes", "commit_limit", "committed_bytes"):
        out.append(("windows_memory_" + n, {}, 0.0))
    out.append(("windows_os_info", {"product": "Windows Server 2022", "version": "10.0.20348"}, 0.0))
    series = []
    for k, (name, labels, rate) in enumerate(out):
        ls = sorted([("__name__", name), *inst.items(), *labels.items()])
        series.append((ls, rate, k))
    return series


def feed(url, hosts, last_ms):
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=120)
    headers = {"Content-Encoding": "snappy", "Content-Type": "application/x-protobuf",
               "X-Prometheus-Remote-Write-Version": "0.1.0"}
    batch, count = [], 0

    def flush():
        body = remote_wire.snappy_compress(remote_wire.write_request(batch))
        conn.request("POST", "/api/v1/write", body=body, headers=headers)
        resp = conn.getresponse()
        answer = resp.read()
        if resp.status not in (200, 204):
            raise RuntimeError("%s: remote write HTTP %d %r" % (url, resp.status, answer[:200]))
        batch.clear()

    for h in range(hosts):
        for labels, rate, k in host_series(h):
            samples = [(last_ms - (SAMPLES - 1 - i) * STEP_MS, 1.0e9 + k * 100 + rate * i * (1 + h % 3))
                       for i in range(SAMPLES)]
            batch.append((labels, samples))
            count += 1
            if len(batch) == 500:
                flush()
    if batch:
        flush()
    conn.close()
    return count


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ask(conn, query, t_ms):
    path = "/api/v1/query?" + urllib.parse.urlencode({"query": query, "time": "%.3f" % (t_ms / 1000)})
    t = time.perf_counter()
    conn.request("GET", path)
    resp = conn.getresponse()
    body = resp.read()
    dt = time.perf_counter() - t
    if resp.status != 200:
        raise RuntimeError("HTTP %d %r for %s" % (resp.status, body[:200], query))
    return dt, body.count(b'"metric"')


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True, help="this branch's vorlume-server")
    ap.add_argument("--before", help="another vorlume-server binary, measured beside it")
    ap.add_argument("--also", action="append", default=[], metavar="NAME=BINARY",
                    help="more vorlume-server binaries, measured beside it (e.g. allocator settings)")
    ap.add_argument("--wrk", type=int, default=0, metavar="SECONDS",
                    help="also load each server with wrk this long per query, connections and round")
    ap.add_argument("--connections", default="16,64", help="wrk connections, comma-separated")
    ap.add_argument("--load-cpus", default="", help="taskset -c for wrk")
    ap.add_argument("--only", metavar="REGEX", help="load only the queries whose label matches")
    ap.add_argument("--no-prometheus", action="store_true")
    ap.add_argument("--hosts", default="5,47,470", help="fleet sizes, in hosts (213 series each)")
    ap.add_argument("--repeat", type=int, default=15, help="answers per query and server")
    ap.add_argument("--cpus", default="", help="taskset -c for every server (empty: not pinned)")
    ap.add_argument("--report", help="also write the table, as Markdown, to this file")
    ap.add_argument("--allocs", metavar="SHIM", help="count allocations per request with this preloaded library")
    a = ap.parse_args(argv)
    sizes = [int(h) for h in a.hosts.split(",")]
    also = dict(x.split("=", 1) for x in a.also)
    names = (["vorlume"] + (["before"] if a.before else []) + list(also) +
             ([] if a.no_prometheus else ["Prometheus"]))
    binaries = {"vorlume": a.server, "before": a.before, **also}
    loads = {}  # (hosts, query label, connections, server) -> (req/s, CPU s per 1,000 requests)
    results = {}  # (hosts, query label, server) -> median s
    counts, rss = {}, {}
    feed_cpu = {}  # (hosts, server) -> the server's CPU seconds per series remote-written
    allocs = {}  # (hosts, query label, server) -> allocations per request
    for hosts in sizes:
        work = tempfile.mkdtemp(prefix="vorlume-fleet-")
        procs = run.Processes()
        try:
            n = hosts * len(host_series(0))
            servers = []
            for name in names:
                if name == "Prometheus":
                    os.makedirs(os.path.join(work, "tsdb"), exist_ok=True)
                    p, url = run.start_prometheus(procs, work, os.path.join(work, "tsdb"), a.cpus)
                else:
                    binary = binaries[name]
                    sub = os.path.join(work, name)
                    os.makedirs(sub)
                    env = None
                    if a.allocs:
                        env = dict(os.environ, LD_PRELOAD=os.path.abspath(a.allocs),
                                   VORLUME_ALLOC_COUNT=os.path.join(sub, "allocs"))
                    p, url = run.start_vorlume(procs, binary, sub, n + 1024, SAMPLES, a.cpus, env)
                servers.append((name, p, url))
            last = int(time.time() * 1000) // STEP_MS * STEP_MS
            for name, p, url in servers:
                cpu0 = cpu_seconds(p.pid)
                fed = feed(url, hosts, last)
                feed_cpu[(hosts, name)] = (cpu_seconds(p.pid) - cpu0) / fed
                run.log("== %d hosts: %d series written to %s (%s), server CPU %.1f us a series" % (
                    hosts, fed, name, url, feed_cpu[(hosts, name)] * 1e6))
            conns = {name: http.client.HTTPConnection(*urllib.parse.urlsplit(url).netloc.split(":"), timeout=120)
                     for name, p, url in servers}
            for label, query in QUERIES:
                times = {name: [] for name in names}
                for r in range(a.repeat + 2):
                    order = names if r % 2 == 0 else list(reversed(names))
                    for name in order:
                        dt, c = ask(conns[name], query, last)
                        if r >= 2:  # the first two warm the caches
                            times[name].append(dt)
                        counts[(hosts, label, name)] = c
                for name in names:
                    results[(hosts, label, name)] = statistics.median(times[name])
                run.log("   %-18s %s" % (label, "  ".join("%s %.2f ms (%d)" % (
                    name, results[(hosts, label, name)] * 1000, counts[(hosts, label, name)]) for name in names)))
            if a.allocs:
                for label, path in alloc_paths(last):
                    for name in names:
                        counter = os.path.join(work, name, "allocs")
                        if not os.path.exists(counter):
                            continue
                        allocs[(hosts, label, name)] = count_allocs(conns[name], path, counter, a.repeat)
                    run.log("   allocs %-18s %s" % (label, "  ".join(
                        "%s %.0f" % (name, allocs[(hosts, label, name)]) for name in names
                        if (hosts, label, name) in allocs)))
            if a.wrk:
                paths = [(label, "/api/v1/query?" + urllib.parse.urlencode({"query": q, "time": "%.3f" % (last / 1000)}))
                         for label, q in QUERIES + EVERYDAY]
                paths += [(label, "/api/v1/query_range?" + urllib.parse.urlencode({
                    "query": q, "start": "%.3f" % (last / 1000 - 285), "end": "%.3f" % (last / 1000), "step": "15"}))
                    for label, q in RANGE_LOADS]
                for label, path in paths:
                    if a.only and not re.search(a.only, label):
                        continue
                    for c in (int(x) for x in a.connections.split(",")):
                        got = {name: [] for name in names}
                        for r in range(2):  # alternating rounds, the order reversed in the second
                            for name, p, url in (servers if r == 0 else list(reversed(servers))):
                                with RssSampler(p.pid) as sampler:
                                    w = bench.wrk(url + path, 4, c, a.wrk, pid=p.pid, cpus=a.load_cpus or None)
                                got[name].append((w["rps"], w["cpu_per_1k"], sampler.peak))
                        for name in names:
                            loads[(hosts, label, c, name)] = (statistics.mean(x[0] for x in got[name]),
                                                              statistics.mean(x[1] for x in got[name]),
                                                              max(x[2] for x in got[name]))
                        run.log("   load %-18s c=%-3d %s" % (label, c, "  ".join(
                            "%s %.0f/s" % (name, loads[(hosts, label, c, name)][0]) for name in names)))
            for name, p, url in servers:
                kib = bench.rss_kib(p.pid)
                rss[(hosts, name)] = kib["VmRSS"]
                rss[(hosts, name, "peak")] = kib["VmHWM"]
            for c in conns.values():
                c.close()
        finally:
            procs.stop_all()
    lines = table(sizes, names, results, rss)
    lines += ["", "| series | " + " | ".join("%s remote-write CPU / series" % n for n in names) + " |",
              "|" + "---|" * (1 + len(names))]
    for hosts in sizes:
        lines.append("| %d | " % (hosts * len(host_series(0))) + " | ".join(
            "%.1f us" % (feed_cpu[(hosts, n)] * 1e6) if (hosts, n) in feed_cpu else "" for n in names) + " |")
    if allocs:
        lines += [""] + alloc_table(sizes, names, allocs, last)
    if loads:
        lines += [""] + load_table(sizes, names, loads)
    print("\n".join(lines))
    if a.report:
        with open(a.report, "w") as f:
            f.write("\n".join(lines) + "\n")


def alloc_paths(last):
    t = "%.3f" % (last / 1000)
    paths = [(label, "/api/v1/query?" + urllib.parse.urlencode({"query": q, "time": t}))
             for label, q in QUERIES + EVERYDAY]
    paths += [(label, "/api/v1/query_range?" + urllib.parse.urlencode({
        "query": q, "start": "%.3f" % (last / 1000 - 285), "end": t, "step": "15"})) for label, q in RANGE_LOADS]
    return paths


def count_allocs(conn, path, counter, repeat):
    """Heap allocations per request: the preloaded counter read around
    `repeat` requests (after two that warm the caches)."""
    def read():
        with open(counter, "rb") as f:
            return int.from_bytes(f.read(8), "little")

    def get():
        conn.request("GET", path)
        resp = conn.getresponse()
        body = resp.read()
        if resp.status != 200:
            raise RuntimeError("HTTP %d %r for %s" % (resp.status, body[:200], path))

    get(), get()
    before = read()
    for _ in range(repeat):
        get()
    return (read() - before) / repeat


def alloc_table(sizes, names, allocs, last):
    shown = [n for n in names if any(k[2] == n for k in allocs)]
    lines = ["| series | request | " + " | ".join("%s allocations / request" % n for n in shown) + " |",
             "|" + "---|" * (2 + len(shown))]
    for hosts in sizes:
        for label, _ in alloc_paths(last):
            row = [allocs.get((hosts, label, n)) for n in shown]
            if all(x is None for x in row):
                continue
            lines.append("| %d | %s | %s |" % (hosts * len(host_series(0)), label, " | ".join(
                "" if x is None else "%.0f" % x for x in row)))
    return lines


class RssSampler:
    """The largest VmRSS of a process while the block runs, read every 50 ms."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, bench.rss_kib(self.pid)["VmRSS"])
            self._stop.wait(0.05)

    def __enter__(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def load_table(sizes, names, loads):
    lines = ["| series | query | conns | " + " | ".join("%s req/s" % n for n in names) + " | " +
             " | ".join("%s CPU s / 1k req" % n for n in names) + " | " +
             " | ".join("%s RSS under load, MiB" % n for n in names) + " |",
             "|" + "---|" * (3 + 3 * len(names))]
    per_host = len(host_series(0))
    order = [q[0] for q in QUERIES + EVERYDAY + RANGE_LOADS]
    for key in sorted({k[:3] for k in loads}, key=lambda k: (k[0], order.index(k[1]), k[2])):
        h, label, c = key
        lines.append("| %d | %s | %d | %s | %s | %s |" % (
            h * per_host, label, c, " | ".join("%.0f" % loads[(h, label, c, n)][0] for n in names),
            " | ".join("%.3f" % loads[(h, label, c, n)][1] for n in names),
            " | ".join("%.0f" % (loads[(h, label, c, n)][2] / 1024) for n in names)))
    return lines


def table(sizes, names, results, rss):
    per_host = len(host_series(0))
    lines = ["| query | " + " | ".join("%s ms at %d series" % (name, h * per_host) for h in sizes for name in names)
             + " | " + " | ".join("%s growth ×" % name for name in names) + " |"]
    lines.append("|" + "---|" * (1 + len(sizes) * len(names) + len(names)))
    for label, _ in QUERIES:
        cells = ["%.2f" % (results[(h, label, name)] * 1000) for h in sizes for name in names]
        growth = ["%.1f" % (results[(sizes[-1], label, name)] / results[(sizes[0], label, name)]) for name in names]
        lines.append("| %s | %s | %s |" % (label, " | ".join(cells), " | ".join(growth)))
    lines.append("")
    lines.append("RSS after the queries, and its peak (MiB): " + "; ".join(
        "%d series: %s" % (h * per_host, ", ".join("%s %.0f (%.0f)" % (
            name, rss[(h, name)] / 1024, rss[(h, name, "peak")] / 1024) for name in names))
        for h in sizes))
    return lines


if __name__ == "__main__":
    main(sys.argv[1:])
