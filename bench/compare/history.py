#!/usr/bin/python3
"""Memory at rest of the samples' history, side by side: the Windows
exporter's series of H hosts (fleet.py's), S samples at 15 s ending now,
remote-written alike into this branch's vorlume-server, another one
("before") and Prometheus 2.42, then each server's RSS once the writes are
done, and the samples each reports holding.

    bench/compare/history.py --server A --before B --hosts 100 --samples 1681
"""
import argparse
import json
import os
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench  # noqa: E402
import fleet  # noqa: E402
import run  # noqa: E402


def feed(url, hosts, samples, last_ms):
    """fleet.py's series and values, in time order as scrapes bring them
    (Prometheus takes nothing older than an hour before its newest): every
    series' next 40 samples (10 minutes), 50 series a request."""
    import http.client
    import urllib.parse
    import remote_wire
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=120)
    headers = {"Content-Encoding": "snappy", "Content-Type": "application/x-protobuf",
               "X-Prometheus-Remote-Write-Version": "0.1.0"}
    batch = []

    def flush():
        conn.request("POST", "/api/v1/write", body=remote_wire.snappy_compress(remote_wire.write_request(batch)),
                     headers=headers)
        resp = conn.getresponse()
        answer = resp.read()
        if resp.status not in (200, 204):
            raise RuntimeError("%s: remote write HTTP %d %r" % (url, resp.status, answer[:200]))
        batch.clear()

    every = [(h, labels, rate, k) for h in range(hosts) for labels, rate, k in fleet.host_series(h)]
    for start in range(0, samples, 40):
        for h, labels, rate, k in every:
            batch.append((labels, [(last_ms - (samples - 1 - i) * fleet.STEP_MS,
                                    1.0e9 + k * 100 + rate * i * (1 + h % 3))
                                   for i in range(start, min(samples, start + 40))]))
            if len(batch) == 50:
                flush()
        if batch:
            flush()
    conn.close()


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True)
    ap.add_argument("--before")
    ap.add_argument("--hosts", type=int, default=100)
    ap.add_argument("--samples", type=int, default=1681)
    ap.add_argument("--ring", type=int, default=1700)
    ap.add_argument("--repeat", type=int, default=9)
    a = ap.parse_args(argv)
    fleet.SAMPLES = a.samples
    names = ["vorlume"] + (["before"] if a.before else []) + ["Prometheus"]
    binaries = {"vorlume": a.server, "before": a.before}
    series = a.hosts * len(fleet.host_series(0))
    last = (int(time.time()) - 60) * 1000
    print("%d hosts, %d series x %d samples (%.1f M)" % (a.hosts, series, a.samples, series * a.samples / 1e6))
    with tempfile.TemporaryDirectory() as work:
        procs = run.Processes()
        try:
            servers = {}
            for name in names:
                if name == "Prometheus":
                    os.makedirs(os.path.join(work, "tsdb"))
                    p, url = run.start_prometheus(procs, work, os.path.join(work, "tsdb"))
                else:
                    sub = os.path.join(work, name)
                    os.makedirs(sub)
                    p, url = run.start_vorlume(procs, binaries[name], sub, series + 1024, a.ring)
                t = time.monotonic()
                feed(url, a.hosts, a.samples, last)
                servers[name] = (p, url, time.monotonic() - t)
            time.sleep(3)
            for name, (p, url, fed) in servers.items():
                kib = bench.rss_kib(p.pid)
                with urllib.request.urlopen(url + "/api/v1/status/tsdb") as r:
                    held = json.load(r)["data"]["headStats"].get("numSamples", series * a.samples)
                print("%-10s RSS %7.1f MiB  peak %7.1f MiB  samples %d  %.2f bytes/sample of RSS  fed in %.1f s" %
                      (name, kib["VmRSS"] / 1024, kib["VmHWM"] / 1024, held,
                       kib["VmRSS"] * 1024 / max(held, 1), fed), flush=True)
            # The dashboard's queries, instant at the last sample and over
            # its last hour, the servers alternating request by request.
            import http.client
            import statistics
            conns = {n: http.client.HTTPConnection(urllib.parse.urlsplit(u).hostname,
                                                   urllib.parse.urlsplit(u).port, timeout=300)
                     for n, (_, u, _) in servers.items()}
            rows = [(label, q, False) for label, q in fleet.QUERIES + fleet.EVERYDAY]
            rows.append(("range 1h sum by rate", "sum by (instance) (rate(windows_cpu_time_total[5m]))", True))
            print("%-24s" % "ms per request" + "".join("%12s" % n for n in names) +
                  "".join("%14s" % ("vs " + n) for n in names[1:]))
            for label, q, ranged in rows:
                times = {n: [] for n in names}
                for _ in range(a.repeat):
                    for n in names:
                        if ranged:
                            path = "/api/v1/query_range?" + urllib.parse.urlencode({
                                "query": q, "start": "%.3f" % (last / 1000 - 3600), "end": "%.3f" % (last / 1000),
                                "step": "15"})
                            t = time.perf_counter()
                            conns[n].request("GET", path)
                            r = conns[n].getresponse()
                            r.read()
                            times[n].append(time.perf_counter() - t)
                        else:
                            times[n].append(fleet.ask(conns[n], q, last)[0])
                med = {n: statistics.median(times[n]) * 1000 for n in names}
                print("%-24s" % label + "".join("%12.2f" % med[n] for n in names) +
                      "".join("%14.2f" % (med["vorlume"] / med[n]) for n in names[1:]), flush=True)
        finally:
            procs.stop_all()


if __name__ == "__main__":
    main(sys.argv[1:])
