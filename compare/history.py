#!/usr/bin/python3
"""Memory at rest of the samples' history, side by side: the Windows
exporter's series of H hosts (fleet.py's), S samples at 15 s ending now,
remote-written alike into this branch's vorlume-server, another one
("before") and Prometheus 2.42, then each server's RSS once the writes are
done, and the samples each reports holding.

    compare/history.py --server A --before B --hosts 100 --samples 1681
"""
import argparse
import json
import os
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench  # noqa: E402
import fleet  # noqa: E402
import run  # noqa: E402


def feed(url, hosts, samples, last_ms):
    """fleet.py's series and values, 20 series a request."""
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

    for h in range(hosts):
        for labels, rate, k in fleet.host_series(h):
            batch.append((labels, [(last_ms - (samples - 1 - i) * fleet.STEP_MS,
                                    1.0e9 + k * 100 + rate * i * (1 + h % 3)) for i in range(samples)]))
            if len(batch) == 20:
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
                fed = time.monotonic() - t
                time.sleep(3)
                kib = bench.rss_kib(p.pid)
                with urllib.request.urlopen(url + "/api/v1/status/tsdb") as r:
                    held = json.load(r)["data"]["headStats"]["numSamples"]
                print("%-10s RSS %7.1f MiB  peak %7.1f MiB  samples %d  %.2f bytes/sample of RSS  fed in %.1f s" %
                      (name, kib["VmRSS"] / 1024, kib["VmHWM"] / 1024, held,
                       kib["VmRSS"] * 1024 / max(held, 1), fed), flush=True)
                procs.stop_all()
        finally:
            procs.stop_all()


if __name__ == "__main__":
    main(sys.argv[1:])
