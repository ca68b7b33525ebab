#!/usr/bin/python3
"""vorlume-server and Prometheus side by side: one dataset, the same queries,
answers compared, speed and memory measured. Run by scripts/compare-prometheus.

Everything lives in one temporary folder, removed at the end; every process
started here is stopped by its PID, on every path out (errors and Ctrl-C
included).
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import answers  # noqa: E402
import bench  # noqa: E402
import ingest  # noqa: E402
import workload  # noqa: E402


def log(msg):
    print(msg, flush=True)


class Processes:
    """The processes this run started, stopped by PID: SIGTERM, then SIGKILL
    after a grace period."""

    def __init__(self):
        self.procs = []

    def start(self, name, cmd, **kw):
        p = subprocess.Popen(cmd, start_new_session=True, **kw)
        p.vl_name = name
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.time() + 15
        for p in reversed(self.procs):
            try:
                p.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                try:
                    os.kill(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        self.procs = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read()


def wait_ready(url, proc, what, timeout=90):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s exited with status %d" % (what, proc.returncode))
        try:
            status, _ = http_get(url, timeout=2)
            if status == 200:
                return
        except OSError:
            pass
        time.sleep(0.2)
    raise RuntimeError("%s not ready after %d s" % (what, timeout))


def pinned(cpus, cmd):
    return (["taskset", "-c", cpus] if cpus else []) + cmd


def start_vorlume(procs, server_bin, work, max_series, ring, cpus=None, env=None):
    logf = open(os.path.join(work, "vorlume-server.log"), "wb")
    # Every wrk connection comes from 127.0.0.1.
    p = procs.start("vorlume-server", pinned(cpus, [
        server_bin, "--listen", "127.0.0.1:0", "--max-series", str(max_series), "--ring", str(ring),
        "--collect", "0", "--max-connections-per-ip", "1024"]),
        stdout=subprocess.PIPE, stderr=logf, env=env)
    first = p.stdout.readline().decode().strip()
    if not first:
        p.wait(5)
        raise RuntimeError("vorlume-server printed no address (status %s); see its log" % p.returncode)
    addr = first.split()[-1]
    if "://" in addr:
        addr = addr.split("://", 1)[1]

    def drain():  # keep its stdout from filling up
        for line in p.stdout:
            logf.write(line)
    threading.Thread(target=drain, daemon=True).start()
    return p, "http://" + addr.rstrip("/")


def start_prometheus(procs, work, blocks, cpus=None):
    cfg = os.path.join(work, "prometheus.yml")
    with open(cfg, "w") as f:
        f.write("# No scrape jobs: the store holds only the generated blocks.\n"
                "global:\n  scrape_interval: 1m\n")
    logf = open(os.path.join(work, "prometheus.log"), "wb")
    for attempt in range(3):
        port = free_port()
        p = procs.start("prometheus", pinned(cpus, [
            "prometheus", "--config.file=" + cfg, "--storage.tsdb.path=" + blocks,
            "--storage.tsdb.retention.time=100y", "--web.listen-address=127.0.0.1:%d" % port,
            "--web.enable-remote-write-receiver", "--log.level=warn"]), stdout=logf, stderr=logf)
        url = "http://127.0.0.1:%d" % port
        try:
            wait_ready(url + "/-/ready", p, "prometheus")
            return p, url
        except RuntimeError:
            if p.poll() is None or attempt == 2:
                raise  # still running but not ready, or out of attempts
    raise AssertionError


def block_samples(blocks):
    n = 0
    for d in os.listdir(blocks):
        meta = os.path.join(blocks, d, "meta.json")
        if os.path.exists(meta):
            with open(meta) as f:
                n += json.load(f)["stats"]["numSamples"]
    return n


def count_series(url, expr, time_ms):
    c = answers.Client(url)
    try:
        status, body = c.call("POST", "/api/v1/query", {"query": expr, "time": answers.seconds(time_ms)})
    finally:
        c.close()
    return int(float(json.loads(body)["data"]["result"][0]["value"][1]))


def memory_table(loaded, end, when, before=None):
    """before: (just loaded, at the end) of the earlier build, if one ran."""
    def mib(kib):
        return "%.1f MiB" % (kib / 1024.0)
    (vl, pl), (ve, pe) = loaded, end
    extra = []
    if before:
        bl, be = before
        extra = ["| vorlume-server before | %s | %s | %s |" % (mib(bl["VmRSS"]), mib(be["VmRSS"]), mib(be["VmHWM"]))]
    return "\n".join([
        "| server | just loaded | %s | peak (VmHWM) |" % when, "|---|---|---|---|"] + extra + [
        "| vorlume-server | %s | %s | %s |" % (mib(vl["VmRSS"]), mib(ve["VmRSS"]), mib(ve["VmHWM"])),
        "| Prometheus | %s | %s | %s |" % (mib(pl["VmRSS"]), mib(pe["VmRSS"]), mib(pe["VmHWM"])),
        "| ratio vorlume / Prometheus | %.2f | %.2f | %.2f |" % (
            vl["VmRSS"] / pl["VmRSS"], ve["VmRSS"] / pe["VmRSS"], ve["VmHWM"] / pe["VmHWM"]),
    ])


def machine():
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    return "%d CPUs, load average %s" % (os.cpu_count(), load)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--server", required=True, help="the vorlume-server binary")
    ap.add_argument("--threads", type=int, default=4, help="wrk threads (at most one per connection)")
    ap.add_argument("--connections", default="16,64",
                    help="wrk connections: a comma-separated list, one set of runs each (e.g. 1,16,64)")
    ap.add_argument("--duration", type=int, default=3, help="seconds per wrk run")
    ap.add_argument("--rounds", type=int, default=2, help="alternating rounds per query")
    ap.add_argument("--samples", type=int, default=workload.SAMPLES, help="samples per series")
    ap.add_argument("--report", help="also write both tables, as Markdown, to this file")
    ap.add_argument("--no-bench", action="store_true", help="compare answers only")
    ap.add_argument("--server-cpus", default="0-3",
                    help="the cores both servers are pinned to (taskset -c; empty: not pinned)")
    ap.add_argument("--load-cpus", default="4-5", help="the cores wrk and the remote-write clients run on")
    ap.add_argument("--only", metavar="REGEX", help="measure only the requests whose label matches")
    ap.add_argument("--no-ingest", action="store_true", help="leave out the remote-write rows")
    ap.add_argument("--before", metavar="SERVER",
                    help="another vorlume-server binary (an earlier build), loaded and measured alike as "
                         "\"before\"; its answers are not compared")
    ap.add_argument("--ingest-clients", default="1,8,16,64",
                    help="remote-write clients: a comma-separated list, one set of runs each")
    ap.add_argument("--hold", type=int, default=0, metavar="SECONDS",
                    help="keep both servers up this long after loading (for profiling), then go on")
    a = ap.parse_args(argv)
    a.connections = [int(c) for c in str(a.connections).split(",") if c.strip()]
    a.ingest_clients = [int(c) for c in str(a.ingest_clients).split(",") if c.strip()]

    t0 = time.time()
    work = tempfile.mkdtemp(prefix="vorlume-compare-")
    procs = Processes()

    def on_signal(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_signal)
    try:
        log("== workload (seed %d): generating" % workload.SEED)
        # The data ends now, so that /federate, which answers the newest
        # sample within the lookback of the present, has it to answer.
        last = int(time.time() * 1000) // workload.STEP_MS * workload.STEP_MS
        data = workload.generate(work, samples=a.samples,
                                 start_ms=last - (a.samples - 1) * workload.STEP_MS)
        start, end = data.start_ms, data.end_ms
        expected = data.sample_count()
        per_doc = expected // len(data.timestamps)
        log("   %d series x %d samples = %d samples, %s .. %s (%.1f s)" % (
            len(data.order), len(data.timestamps), expected,
            time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(start / 1000)),
            time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(end / 1000)), time.time() - t0))

        blocks = os.path.join(work, "tsdb")
        promtool = procs.start("promtool", [
            "promtool", "tsdb", "create-blocks-from", "openmetrics", "--max-block-duration=24h",
            os.path.join(work, "data.om"), blocks],
            stdout=open(os.path.join(work, "promtool.log"), "wb"), stderr=subprocess.STDOUT)

        t1 = time.time()
        # Room for the remote-write clients' series and the federated ones.
        max_series = max(4096, 2 * len(data.order) + max(a.ingest_clients + [8]) * ingest.SERIES +
                         ingest.FEDERATED_SERIES)
        vproc, vurl = start_vorlume(procs, a.server, work,
                                    max_series,
                                    len(data.timestamps), a.server_cpus)
        stored = workload.feed(vurl, os.path.join(work, "snapshots.jsonl"), per_doc)
        log("== vorlume-server %s: %d snapshots posted, %d samples stored (%.1f s)"
            % (vurl, len(data.timestamps), stored, time.time() - t1))
        if stored != expected:
            raise RuntimeError("vorlume stored %d samples, expected %d" % (stored, expected))
        before = None
        if a.before:
            bproc, burl = start_vorlume(procs, a.before, work, max_series,
                                        len(data.timestamps), a.server_cpus)
            stored = workload.feed(burl, os.path.join(work, "snapshots.jsonl"), per_doc)
            if stored != expected:
                raise RuntimeError("before stored %d samples, expected %d" % (stored, expected))
            before = ("before", burl, bproc.pid)
            log("== before (%s) %s: loaded alike" % (a.before, burl))

        if promtool.wait() != 0:
            raise RuntimeError("promtool failed; see %s" % os.path.join(work, "promtool.log"))
        in_blocks = block_samples(blocks)
        if in_blocks != expected:
            raise RuntimeError("the blocks hold %d samples, expected %d (out-of-order samples "
                               "are dropped silently)" % (in_blocks, expected))
        t2 = time.time()
        pproc, purl = start_prometheus(procs, work, blocks, a.server_cpus)
        log("== prometheus %s: blocks hold %d samples, ready in %.1f s" % (purl, in_blocks, time.time() - t2))

        mem_loaded = (bench.rss_kib(vproc.pid), bench.rss_kib(pproc.pid))
        before_loaded = bench.rss_kib(before[2]) if before else None
        vs = count_series(vurl, 'count({__name__!=""})', end)
        ps = count_series(purl, 'count({__name__=~".+"})', end)
        if vs != len(data.order) or ps != len(data.order):
            raise RuntimeError("series: vorlume %d, prometheus %d, expected %d" % (vs, ps, len(data.order)))

        if a.hold:
            log("== holding for %d s: vorlume-server pid %d %s, prometheus pid %d %s"
                % (a.hold, vproc.pid, vurl, pproc.pid, purl))
            time.sleep(a.hold)

        t3 = time.time()
        rows = answers.run(answers.query_list(start, end), vurl, purl, data)
        counts, model_bad = answers.summary(rows)
        answers_md = answers.table(rows, start, end)
        log("\n== answers compared (%d queries, %.1f s)\n" % (len(rows), time.time() - t3))
        log(answers_md)
        log("\n   " + ", ".join("%s: %d" % kv for kv in sorted(counts.items())))
        if model_bad:
            log("   the model did not reproduce Prometheus on rows %s" % model_bad)

        bench_md = ""
        mem_md = ""
        servers = [("vorlume", vurl, vproc.pid), ("Prometheus", purl, pproc.pid)] + ([before] if before else [])
        if not a.no_bench:
            log("\n== load: wrk -t%d -c%s, with and without gzip, %d s per run, %d alternating "
                "rounds per query (%s)" % (a.threads, "/".join(map(str, a.connections)), a.duration,
                                           a.rounds, machine()))
            results = bench.run(servers, start, end, a.threads, a.connections, a.duration, a.rounds, log=log,
                                cpus=a.load_cpus, only=a.only)
            bench_md = bench.table(results)
            if before:
                bench_md += "\n\nThe same rows, before:\n\n" + bench.table(results, "before")
            log("")
            log(bench_md)
        mem_end = (bench.rss_kib(vproc.pid), bench.rss_kib(pproc.pid))
        mem_md = memory_table(mem_loaded, mem_end, "after the load runs" if not a.no_bench
                              else "after the answers",
                              (before_loaded, bench.rss_kib(before[2])) if before else None)
        log("\n== resident memory (VmRSS) with the data loaded\n")
        log(mem_md)
        ingest_md = ""
        if not a.no_bench and not a.no_ingest:
            if a.load_cpus:
                os.sched_setaffinity(0, bench.cpu_list(a.load_cpus))  # the clients inherit it
            # /federate over series remote write made, newest within the
            # lookback of now (Prometheus answers them from its head), before
            # the remote-write runs carry its head's times past now.
            now_ms = int(time.time() * 1000)
            for _, base, _ in servers:
                ingest.write_federated(base, now_ms)
            log("\n== /federate over %d remote-written series" % ingest.FEDERATED_SERIES)
            fed = bench.run(servers, start, end, a.threads, a.connections, a.duration, a.rounds, log=log,
                            cpus=a.load_cpus, rows=bench.federated_targets(ingest.FEDERATED_MATCH))
            fed_md = bench.table(fed)
            if before:
                fed_md += "\n\nThe same rows, before:\n\n" + bench.table(fed, "before")
            log("")
            log(fed_md)
            log("\n== remote write: %s clients, %d s per run, %d alternating rounds" % (
                "/".join(map(str, a.ingest_clients)), a.duration, a.rounds))
            ing = ingest.run(servers, int(time.time() * 1000), clients=a.ingest_clients, duration_s=a.duration,
                             rounds=a.rounds, log=log)
            ingest_md = ingest.table(ing)
            if before:
                ingest_md += "\n\nThe same runs, before:\n\n" + ingest.table(ing, "before")
            ingest_md += "\n\nresident memory after the remote-write runs (VmRSS / VmHWM): " + ", ".join(
                "%s %.1f / %.1f MiB" % (name, m["VmRSS"] / 1024, m["VmHWM"] / 1024)
                for name, m in ((name, bench.rss_kib(pid)) for name, _, pid in servers))
            log("")
            log(ingest_md)
            ingest_md = fed_md + "\n\n" + ingest_md
        log("\n== done in %.0f s (%s)" % (time.time() - t0, machine()))
        if a.report:
            with open(a.report, "w") as f:
                f.write("## Answers\n\n%s\n\n%s\n\n## Speed\n\nwrk -t%d -c%s, %d s per run, %d "
                        "alternating rounds per query; servers on cores %s, load on %s; %s\n\n%s\n\n"
                        "## Memory\n\n%s\n\n## Remote write\n\n%s\n" % (
                            answers_md, ", ".join("%s: %d" % kv for kv in sorted(counts.items())),
                            a.threads, "/".join(map(str, a.connections)), a.duration, a.rounds,
                            a.server_cpus or "any", a.load_cpus or "any", machine(), bench_md, mem_md,
                            ingest_md))
        return 1 if counts.get("DIFFERENT") or model_bad else 0
    except KeyboardInterrupt:
        log("interrupted")
        return 130
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
