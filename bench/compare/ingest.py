"""Remote-write ingestion side by side: 1 and 8 clients posting batches of
250 series × 8 samples, as fast as each server answers, in alternating
rounds. A client is a process of its own (no interpreter lock between
them) that owns its 250 series, so every series' samples arrive in time
order, as Prometheus requires; each new batch is 8 ms after the last.

A body is built once per client: the protobuf WriteRequest in one snappy
literal, with placeholder timestamps that each request overwrites in place
(a varint of the same length), so a client spends microseconds per batch
and the servers, not the clients, are what is measured. Figures: samples
stored per second (every answer must be 204) and each server's CPU
(user + system, from /proc) per sample.
"""

import http.client
import multiprocessing
import os
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "server", "tests"))

import remote_wire  # noqa: E402

SERIES = 250
SAMPLES = 8
PLACEHOLDER = (1 << 41) + 12345  # a 6-byte varint, as every timestamp of this decade is


def _stamp(ts):
    return b"\x10" + remote_wire.varint(ts)  # Sample.timestamp: field 2, varint


def template(client):
    """The snappy-framed body of one client, and the placeholder stamps."""
    series = []
    for i in range(SERIES):
        labels = [("__name__", "ingest_bench_value"), ("client", str(client)), ("job", "ingest"),
                  ("series", "%03d" % i)]
        series.append((labels, [(PLACEHOLDER + k, float(i) + k / 8.0) for k in range(SAMPLES)]))
    raw = remote_wire.write_request(series)
    stamps = [_stamp(PLACEHOLDER + k) for k in range(SAMPLES)]
    for s in stamps:
        assert len(s) == 7 and raw.count(s) == SERIES, "a placeholder is not unique in the body"
    n = len(raw) - 1
    assert n < 1 << 24
    return remote_wire.varint(len(raw)) + bytes([62 << 2]) + n.to_bytes(3, "little") + raw, stamps


def _client(base, client, first_ts, duration_s, start_at, out):
    body, stamps = template(client)
    u = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
    headers = {"Content-Encoding": "snappy", "Content-Type": "application/x-protobuf",
               "X-Prometheus-Remote-Write-Version": "0.1.0"}
    while time.time() < start_at:
        time.sleep(0.001)
    end = start_at + duration_s
    n, bad = 0, None
    while time.time() < end:
        b = body
        ts = first_ts + n * SAMPLES
        for k, s in enumerate(stamps):
            b = b.replace(s, _stamp(ts + k))
        conn.request("POST", "/api/v1/write", body=b, headers=headers)
        resp = conn.getresponse()
        answer = resp.read()
        if resp.status != 204:
            bad = "HTTP %d %r" % (resp.status, answer[:200])
            break
        n += 1
    conn.close()
    out.put((client, n, bad))


# The series /federate is measured over once remote write made them: as
# many as the 8-client runs write, each a few samples a second apart ending
# now (in time order, as a Prometheus remote-writes them, and after the
# newest of Prometheus's blocks, which it refuses to write before), so that
# every one has its newest sample within the lookback of the present.
FEDERATED_SERIES = 2000
FEDERATED_SAMPLES = 8
FEDERATED_MATCH = '{job="federated"}'


def write_federated(base, now_ms):
    """Remote-writes the federated series to base; every answer must be 204."""
    u = urllib.parse.urlsplit(base)
    headers = {"Content-Encoding": "snappy", "Content-Type": "application/x-protobuf",
               "X-Prometheus-Remote-Write-Version": "0.1.0"}
    step = 1000
    for first in range(0, FEDERATED_SERIES, 500):
        series = []
        for i in range(first, min(first + 500, FEDERATED_SERIES)):
            labels = [("__name__", "federated_bench_value"), ("host", "host-%02d" % (i % 50)),
                      ("job", "federated"), ("series", "%04d" % i)]
            series.append((labels, [(now_ms - (FEDERATED_SAMPLES - 1 - k) * step, float(i) + k / 4.0)
                                    for k in range(FEDERATED_SAMPLES)]))
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
        conn.request("POST", "/api/v1/write", body=remote_wire.snappy_compress(remote_wire.write_request(series)),
                     headers=headers)
        resp = conn.getresponse()
        answer = resp.read()
        conn.close()
        if resp.status != 204:
            raise RuntimeError("remote write of the federated series to %s: HTTP %d %r"
                               % (base, resp.status, answer[:200]))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Load:
    """Each server's time cursor per client, so every run goes on after the
    last one's newest sample."""

    def __init__(self, first_ts):
        self.cursor = {}
        self.first_ts = first_ts

    def run(self, name, base, pid, clients, duration_s):
        out = multiprocessing.Queue()
        start_at = time.time() + 0.5
        procs = []
        for c in range(clients):
            ts = self.cursor.get((name, c), self.first_ts)
            p = multiprocessing.Process(target=_client, args=(base, c, ts, duration_s, start_at, out))
            p.start()
            procs.append(p)
        while time.time() < start_at:
            time.sleep(0.001)
        cpu0 = cpu_seconds(pid)
        t0 = time.time()
        results = [out.get(timeout=duration_s + 60) for _ in procs]
        wall = time.time() - t0
        cpu = cpu_seconds(pid) - cpu0
        for p in procs:
            p.join()
        for c, n, bad in results:
            if bad:
                raise RuntimeError("remote write to %s, client %d: %s" % (name, c, bad))
            self.cursor[(name, c)] = self.cursor.get((name, c), self.first_ts) + (n + 1) * SAMPLES
        samples = sum(n for _, n, _ in results) * SERIES * SAMPLES
        return {"samples_per_s": samples / wall, "cpu_us_per_sample": cpu / max(samples, 1) * 1e6,
                "cores": cpu / wall}


def run(servers, first_ts, clients=(1, 8), duration_s=3, rounds=2, log=print):
    """servers: [(name, base, pid)]. Returns {clients: {name: figures}}."""
    load = Load(first_ts)
    for name, base, pid in servers:       # the series are created here, not in a measured run
        load.run(name, base, pid, max(clients), 1)
    results = {}
    for n in clients:
        runs = {name: [] for name, _, _ in servers}
        for rnd in range(rounds):
            order = servers if rnd % 2 == 0 else list(reversed(servers))
            for name, base, pid in order:
                runs[name].append(load.run(name, base, pid, n, duration_s))
        results[n] = {name: {k: sum(r[k] for r in rs) / len(rs) for k in rs[0]} for name, rs in runs.items()}
        log("  remote write, %d client%s: %s" % (n, "" if n == 1 else "s", "  ".join(
            "%s %.0f samples/s (%.2f µs CPU each)" % (name, f["samples_per_s"], f["cpu_us_per_sample"])
            for name, f in results[n].items())))
    return results


def table(results, a="vorlume", b="Prometheus"):
    out = ["| remote write, %d series × %d samples per batch | %s samples/s | %s samples/s | ratio | "
           "%s CPU µs / sample | %s CPU µs / sample | CPU ratio |" % (SERIES, SAMPLES, a, b, a, b),
           "|---|---|---|---|---|---|---|"]
    for n, r in sorted(results.items()):
        va, vb = r[a], r[b]
        out.append("| %d client%s | %.0f | %.0f | %.2f× | %.3f | %.3f | %.2f× |" % (
            n, "" if n == 1 else "s", va["samples_per_s"], vb["samples_per_s"],
            va["samples_per_s"] / vb["samples_per_s"], va["cpu_us_per_sample"], vb["cpu_us_per_sample"],
            vb["cpu_us_per_sample"] / va["cpu_us_per_sample"]))
    if len(results) > 1:
        lo, hi = min(results), max(results)
        out.append("")
        out.append("CPU per sample at %d clients / at %d: %s" % (hi, lo, ", ".join(
            "%s %.2f×" % (name, results[hi][name]["cpu_us_per_sample"] / results[lo][name]["cpu_us_per_sample"])
            for name in (a, b))))
    return "\n".join(out)
