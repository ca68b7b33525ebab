#!/usr/bin/python3
"""The comparison workload: six hours of one Windows machine, every 15 s.

One fixed seed drives a 32-core machine with 4 volumes and 3 network
adapters, plus the generic metric entries an agent would send alongside
(services, processes, counters of bytes and requests, queues, sensors):
about 1100 series, 1440 samples each.

The same readings go two ways:
  * snapshot documents for vorlume (POST /api/v1/snapshot?ts=<ms>), one per
    step, integer members as JSON integers and real members as JSON reals;
  * OpenMetrics text for `promtool tsdb create-blocks-from openmetrics`,
    derived from each document by the same member-to-series mapping the
    store applies, so both stores hold the same names, labels, millisecond
    timestamps and values.

Every counter (CPU seconds, bytes, packets, requests, errors) only grows, so
rate and irate are meaningful; the one exception is app_worker_jobs_total,
whose worker restarts at start + 3 h, to show how a counter reset is read. Only Python's standard library is used, and
only rng.random() draws numbers, whose sequence is stable across versions.

  workload.py --out DIR [--samples N]   writes DIR/snapshots.jsonl (one
        "<ts_ms>\\t<document>" line per step), DIR/data.om and DIR/meta.json
  workload.py --feed URL --in DIR       posts DIR/snapshots.jsonl to a server
"""

import argparse
import http.client
import json
import math
import os
import random
import sys
import urllib.parse

SEED = 20240101
START_MS = 1704067200000  # 2024-01-01T00:00:00Z
STEP_MS = 15000
SAMPLES = 1440            # six hours
CORES = 32
RESET_STEP = 720          # app_worker_jobs_total restarts from 0 at start + 3 h
STEP_S = STEP_MS / 1000.0

VOLUMES = [("C:", 1_000_204_886_016), ("D:", 2_000_398_934_016),
           ("E:", 500_107_862_016), ("F:", 4_000_787_030_016)]
ADAPTERS = [("Ethernet", 125_000_000, True), ("Wi-Fi", 30_000_000, False),
            ("vEthernet (WSL)", 1_250_000_000, True)]
MODES = ("user", "system", "idle", "interrupt", "dpc")
SERVICE_STATES = ("running", "stopped", "start_pending", "stop_pending")
SERVICES = ["svc_%02d" % i for i in range(60)]
PROCESSES = ["proc_%02d" % i for i in range(50)]
HANDLERS = ["/api/v1/%s" % h for h in ("query", "query_range", "labels", "series", "write",
                                       "read", "status", "targets", "rules", "alerts")]
QUEUES = ["q%02d" % i for i in range(32)]
SENSORS = ["s%02d" % i for i in range(16)]
CACHES = ["c%02d" % i for i in range(12)]
BUCKETS = ("0.01", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "+Inf")

# Section member -> series, in the store's append order. The rule says how a
# member is written (and read back): "int" JSON integer, "real" JSON real,
# "bool" true/false read as 1.0/0.0.
MEMORY_MEMBERS = [
    ("available_physical_bytes", "int", "windows_os_physical_memory_free_bytes"),
    ("total_physical_bytes", "int", "windows_cs_physical_memory_bytes"),
    ("committed_bytes", "int", "windows_memory_committed_bytes"),
    ("total_commit_bytes", "int", "windows_memory_commit_limit_bytes"),
    ("pool_paged_bytes", "int", "windows_memory_pool_paged_bytes"),
    ("pool_nonpaged_bytes", "int", "windows_memory_pool_nonpaged_bytes"),
    ("cache_bytes", "int", "windows_memory_cache_bytes"),
    ("memory_load_percent", "real", "windows_memory_load_percent"),
]
DISK_MEMBERS = [
    ("total_bytes", "int", "windows_logical_disk_size_bytes"),
    ("free_bytes", "int", "windows_logical_disk_free_bytes"),
    ("read_bytes_sec", "int", "windows_logical_disk_read_bytes_sec"),
    ("write_bytes_sec", "int", "windows_logical_disk_write_bytes_sec"),
    ("read_iops", "int", "windows_logical_disk_reads_sec"),
    ("write_iops", "int", "windows_logical_disk_writes_sec"),
    ("queue_length", "real", "windows_logical_disk_queue_length"),
]
NET_MEMBERS = [
    ("bytes_recv_sec", "int", "windows_net_bytes_recv_sec"),
    ("bytes_sent_sec", "int", "windows_net_bytes_sent_sec"),
    ("packets_recv_sec", "int", "windows_net_packets_recv_sec"),
    ("packets_sent_sec", "int", "windows_net_packets_sent_sec"),
    ("errors_in", "int", "windows_net_errors_in"),
    ("errors_out", "int", "windows_net_errors_out"),
    ("is_up", "bool", "windows_net_is_up"),
]
SYSTEM_MEMBERS = [
    ("uptime_seconds", "int", "windows_system_system_up_time"),
    ("process_count", "int", "windows_system_processes"),
    ("thread_count", "int", "windows_system_threads"),
    ("handle_count", "int", "windows_system_handle_count"),
    ("context_switches_sec", "int", "windows_system_context_switches_sec"),
    ("system_calls_sec", "int", "windows_system_system_calls_sec"),
]
CPU_SECONDS = [(m + "_seconds", m) for m in MODES]


# ------------------------------------------------------------------ model

def _clamp(x, lo, hi):
    return lo if x < lo else hi if x > hi else x


class Machine:
    """The machine's state; step() advances it by 15 s and returns one
    snapshot document as a dict."""

    def __init__(self, seed=SEED, cores=CORES):
        r = self.rng = random.Random(seed)
        self.cores = cores
        self.uptime = 259_200 + int(r.random() * 86_400)          # about three days
        # CPU times in 100 ns ticks, so every value is a 7-decimal number.
        self.load = [0.05 + 0.5 * r.random() for _ in range(cores)]
        self.ticks = [[int(self.uptime * 1e7 * w * (0.6 + 0.4 * r.random()))
                       for w in (0.08, 0.03, 0.88, 0.004, 0.002)] for _ in range(cores)]
        self.mem_total = 68_719_476_736
        self.mem_used = 0.45
        self.disk_free = [int(size * (0.2 + 0.6 * r.random())) for _, size in VOLUMES]
        self.disk_read_total = [int(r.random() * 1e12) for _ in VOLUMES]
        self.disk_write_total = [int(r.random() * 1e12) for _ in VOLUMES]
        self.net_bytes = [[int(r.random() * 1e11), int(r.random() * 1e10)] for _ in ADAPTERS]
        self.net_packets = [[int(r.random() * 1e8), int(r.random() * 1e7)] for _ in ADAPTERS]
        self.net_errors = [[int(r.random() * 20), int(r.random() * 5)] for _ in ADAPTERS]
        self.service_state = [0 if r.random() < 0.8 else 1 for _ in SERVICES]
        self.proc_ticks = [[int(r.random() * 1e11), int(r.random() * 4e10)] for _ in PROCESSES]
        self.proc_ws = [int(20e6 + r.random() * 2e9) for _ in PROCESSES]
        self.proc_handles = [int(100 + r.random() * 5000) for _ in PROCESSES]
        self.proc_io = [[int(r.random() * 1e10), int(r.random() * 1e10)] for _ in PROCESSES]
        self.requests = {(h, m, c): int(r.random() * 1e6 * w)
                         for h in HANDLERS for m in ("GET", "POST")
                         for c, w in (("200", 1.0), ("404", 0.01), ("500", 0.002))}
        self.duration_sum = {h: r.random() * 1e5 for h in HANDLERS}
        self.duration_count = {h: int(r.random() * 1e6) for h in HANDLERS}
        self.queue = [int(r.random() * 50) for _ in QUEUES]
        self.temp = [40.0 + 20.0 * r.random() for _ in SENSORS]
        self.cache_hits = [int(r.random() * 1e9) for _ in CACHES]
        self.cache_misses = [int(r.random() * 1e7) for _ in CACHES]
        self.jobs = 1_000_000
        self.step_no = 0

    def step(self):
        r = self.rng
        self.step_no += 1
        self.uptime += 15
        day = math.sin(2 * math.pi * self.step_no / 1440.0)    # one slow wave over the run

        # ---- generic metric entries (ingested first, so created first)
        metrics = []

        def entry(name, labels, value):
            metrics.append({"name": name, "labels": labels, "value": value})

        for i, svc in enumerate(SERVICES):
            if r.random() < 0.002:
                self.service_state[i] = (self.service_state[i] + 1) % len(SERVICE_STATES)
            for k, state in enumerate(SERVICE_STATES):
                entry("windows_service_state", {"name": svc, "state": state},
                      1 if self.service_state[i] == k else 0)
        for i, proc in enumerate(PROCESSES):
            busy = r.random() ** 3
            self.proc_ticks[i][0] += int(busy * STEP_S * 0.7 * 1e7)
            self.proc_ticks[i][1] += int(busy * STEP_S * 0.3 * 1e7)
            entry("windows_process_cpu_time_total", {"process": proc, "mode": "user"},
                  self.proc_ticks[i][0] / 1e7)
            entry("windows_process_cpu_time_total", {"process": proc, "mode": "privileged"},
                  self.proc_ticks[i][1] / 1e7)
        for i, proc in enumerate(PROCESSES):
            self.proc_ws[i] = max(4_096_000, self.proc_ws[i] + int((r.random() - 0.5) * 4e6))
            entry("windows_process_working_set_bytes", {"process": proc}, self.proc_ws[i])
        for i, proc in enumerate(PROCESSES):
            self.proc_handles[i] = max(10, self.proc_handles[i] + int((r.random() - 0.5) * 20))
            entry("windows_process_handles", {"process": proc}, self.proc_handles[i])
        for i, proc in enumerate(PROCESSES):
            self.proc_io[i][0] += int(r.random() ** 2 * 5e6)
            self.proc_io[i][1] += int(r.random() ** 2 * 2e6)
            entry("windows_process_io_bytes_total", {"process": proc, "mode": "read"},
                  self.proc_io[i][0])
            entry("windows_process_io_bytes_total", {"process": proc, "mode": "write"},
                  self.proc_io[i][1])

        recv_sec, sent_sec, prx_sec, ptx_sec = [], [], [], []
        for i, (nic, speed, up) in enumerate(ADAPTERS):
            util = (0.02 + 0.1 * r.random() + 0.05 * (1 + day)) if up else 0.0
            rb = int(speed * util)
            sb = int(speed * util * (0.2 + 0.3 * r.random()))
            recv_sec.append(rb)
            sent_sec.append(sb)
            prx_sec.append(rb // 1200)
            ptx_sec.append(sb // 900)
            self.net_bytes[i][0] += rb * 15
            self.net_bytes[i][1] += sb * 15
            self.net_packets[i][0] += prx_sec[-1] * 15
            self.net_packets[i][1] += ptx_sec[-1] * 15
            if up and r.random() < 0.01:
                self.net_errors[i][0] += 1
            if up and r.random() < 0.003:
                self.net_errors[i][1] += 1
        for name, idx in (("windows_net_bytes_received_total", 0), ("windows_net_bytes_sent_total", 1)):
            for i, (nic, _, _) in enumerate(ADAPTERS):
                entry(name, {"nic": nic}, self.net_bytes[i][idx])
        for name, idx in (("windows_net_packets_received_total", 0),
                          ("windows_net_packets_sent_total", 1)):
            for i, (nic, _, _) in enumerate(ADAPTERS):
                entry(name, {"nic": nic}, self.net_packets[i][idx])

        read_sec, write_sec = [], []
        for i in range(len(VOLUMES)):
            rd = int(r.random() ** 2 * 80e6)
            wr = int(r.random() ** 2 * 40e6)
            read_sec.append(rd)
            write_sec.append(wr)
            self.disk_read_total[i] += rd * 15
            self.disk_write_total[i] += wr * 15
            self.disk_free[i] = max(0, self.disk_free[i] - wr * 15 // 50 + int(r.random() * 1e6))
        for name, totals in (("windows_logical_disk_read_bytes_total", self.disk_read_total),
                             ("windows_logical_disk_write_bytes_total", self.disk_write_total)):
            for i, (vol, _) in enumerate(VOLUMES):
                entry(name, {"volume": vol}, totals[i])

        for key in self.requests:
            h, m, c = key
            base = 40.0 if m == "GET" else 8.0
            w = {"200": 1.0, "404": 0.02, "500": 0.004}[c]
            self.requests[key] += int(base * w * 15 * (1.2 + day) * r.random() + 0.5)
            entry("http_requests_total", {"handler": h, "method": m, "code": c}, self.requests[key])
        for h in HANDLERS:
            n = int(600 * r.random())
            self.duration_count[h] += n
            self.duration_sum[h] = round(self.duration_sum[h] + n * 0.02 * (0.5 + r.random()), 6)
            entry("http_request_duration_seconds_sum", {"handler": h}, self.duration_sum[h])
            entry("http_request_duration_seconds_count", {"handler": h}, self.duration_count[h])
        # Classic histogram buckets of the same requests: the share below
        # each bound follows from the handler's mean latency alone, so they
        # take no draws and the other series keep their values.
        for k, h in enumerate(HANDLERS):
            mean = 0.02 * (1 + k)
            for le in BUCKETS:
                share = 1.0 if le == "+Inf" else 1.0 - math.exp(-float(le) / mean)
                entry("http_request_duration_seconds_bucket", {"handler": h, "le": le},
                      round(self.duration_count[h] * share))
        for i, q in enumerate(QUEUES):
            self.queue[i] = max(0, self.queue[i] + int((r.random() - 0.5) * 10))
            entry("app_queue_depth", {"queue": q}, self.queue[i])
        for i, s in enumerate(SENSORS):
            self.temp[i] = _clamp(self.temp[i] + (r.random() - 0.5) * 0.8, 30.0, 90.0)
            entry("app_temperature_celsius", {"sensor": s, "zone": "zone%d" % (i // 4)},
                  round(self.temp[i], 2))
        for i, c in enumerate(CACHES):
            self.cache_hits[i] += int(r.random() * 20000)
            self.cache_misses[i] += int(r.random() * 200)
            entry("app_cache_hits_total", {"cache": c}, self.cache_hits[i])
        for i, c in enumerate(CACHES):
            entry("app_cache_misses_total", {"cache": c}, self.cache_misses[i])
        # The one counter that resets: its worker restarts half-way through.
        if self.step_no == RESET_STEP + 1:
            self.jobs = 0
        self.jobs += int(20 + 20 * r.random())
        entry("app_worker_jobs_total", {"worker": "w0"}, self.jobs)

        # ---- the machine's sections
        cores = []
        usage_sum = 0.0
        for c in range(self.cores):
            self.load[c] = _clamp(self.load[c] + (r.random() - 0.5) * 0.1 + 0.01 * day,
                                  0.02, 0.97)
            busy = self.load[c] * STEP_S
            shares = (busy * 0.68, busy * 0.24, STEP_S - busy, busy * 0.05, busy * 0.03)
            for m in range(5):
                self.ticks[c][m] += int(shares[m] * 1e7)
            usage = round(self.load[c] * 100.0, 2)
            usage_sum += usage
            core = {"core": c, "usage_percent": usage,
                    "frequency_mhz": 2900 + int(self.load[c] * 1600 + r.random() * 200)}
            for m, (member, _) in enumerate(CPU_SECONDS):
                core[member] = self.ticks[c][m] / 1e7
            cores.append(core)
        cpu = {"total_usage_percent": round(usage_sum / self.cores, 2), "cores": cores}

        self.mem_used = _clamp(self.mem_used + (r.random() - 0.5) * 0.01 + 0.0005 * day, 0.2, 0.95)
        avail = int(self.mem_total * (1.0 - self.mem_used)) // 4096 * 4096
        committed = int(self.mem_total * self.mem_used * 1.1) // 4096 * 4096
        memory = {
            "available_physical_bytes": avail,
            "total_physical_bytes": self.mem_total,
            "committed_bytes": committed,
            "total_commit_bytes": 83_751_862_272,
            "pool_paged_bytes": 700_000_000 + int(r.random() * 5e6),
            "pool_nonpaged_bytes": 400_000_000 + int(r.random() * 2e6),
            "cache_bytes": 6_000_000_000 + int(r.random() * 5e8),
            "memory_load_percent": round(100.0 * (self.mem_total - avail) / self.mem_total, 2),
        }
        disks = []
        for i, (vol, size) in enumerate(VOLUMES):
            disks.append({
                "name": vol, "total_bytes": size, "free_bytes": self.disk_free[i],
                "read_bytes_sec": read_sec[i], "write_bytes_sec": write_sec[i],
                "read_iops": read_sec[i] // 65536, "write_iops": write_sec[i] // 32768,
                "queue_length": round(r.random() ** 3 * 4.0, 3),
            })
        network = []
        for i, (nic, _, up) in enumerate(ADAPTERS):
            network.append({
                "name": nic, "bytes_recv_sec": recv_sec[i], "bytes_sent_sec": sent_sec[i],
                "packets_recv_sec": prx_sec[i], "packets_sent_sec": ptx_sec[i],
                "errors_in": self.net_errors[i][0], "errors_out": self.net_errors[i][1],
                "is_up": up,
            })
        system = {
            "uptime_seconds": self.uptime,
            "process_count": 270 + int(r.random() * 20),
            "thread_count": 3900 + int(r.random() * 300),
            "handle_count": 118_000 + int(r.random() * 4000),
            "context_switches_sec": 40_000 + int(r.random() * 30_000),
            "system_calls_sec": 150_000 + int(r.random() * 100_000),
        }
        return {"hostname": "WS-BENCH-32", "metrics": metrics, "cpu": cpu, "memory": memory,
                "disks": disks, "network": network, "system": system}


# --------------------------------------------- document -> samples mapping

def _read(rule, value):
    """The value the store reads from a member written by the generator."""
    if rule == "bool":
        return 1.0 if value is True else 0.0
    if rule == "int":
        assert type(value) is int, value
        return float(value)
    assert type(value) is float, value
    return value


def document_samples(doc):
    """(name, labels dict, value) for every reading of a document, in the
    store's append order: metric entries, then cpu, memory, disks, network,
    system."""
    out = []
    for e in doc.get("metrics", []):
        v = e["value"]
        assert type(v) in (int, float), e
        out.append((e["name"], dict(e["labels"]), float(v)))
    cpu = doc["cpu"]
    out.append(("windows_cpu_total_usage_percent", {}, _read("real", cpu["total_usage_percent"])))
    for core in cpu["cores"]:
        n = str(core["core"])
        out.append(("windows_cpu_usage_percent", {"core": n}, _read("real", core["usage_percent"])))
        if core.get("frequency_mhz"):
            out.append(("windows_cpu_core_frequency_mhz", {"core": n},
                        _read("int", core["frequency_mhz"])))
        for member, mode in CPU_SECONDS:
            out.append(("windows_cpu_time_total", {"core": n, "mode": mode},
                        _read("real", core[member])))
    for member, rule, name in MEMORY_MEMBERS:
        out.append((name, {}, _read(rule, doc["memory"][member])))
    for disk in doc["disks"]:
        for member, rule, name in DISK_MEMBERS:
            out.append((name, {"volume": disk["name"]}, _read(rule, disk[member])))
    for nic in doc["network"]:
        for member, rule, name in NET_MEMBERS:
            out.append((name, {"nic": nic["name"]}, _read(rule, nic[member])))
    for member, rule, name in SYSTEM_MEMBERS:
        out.append((name, {}, _read(rule, doc["system"][member])))
    return out


def series_key(name, labels):
    return (name,) + tuple(sorted(labels.items()))


class Dataset:
    """Every series of the run: name, labels, and its samples in time order."""

    def __init__(self):
        self.order = []      # series keys in creation order
        self.series = {}     # key -> {"name", "labels", "ts": [...], "values": [...]}
        self.timestamps = []

    def add(self, ts_ms, samples):
        self.timestamps.append(ts_ms)
        for name, labels, value in samples:
            key = series_key(name, labels)
            s = self.series.get(key)
            if s is None:
                s = self.series[key] = {"name": name, "labels": labels, "ts": [], "values": []}
                self.order.append(key)
            s["ts"].append(ts_ms)
            s["values"].append(value)

    @property
    def start_ms(self):
        return self.timestamps[0]

    @property
    def end_ms(self):
        return self.timestamps[-1]

    def sample_count(self):
        return sum(len(s["ts"]) for s in self.series.values())


# ------------------------------------------------------------- OpenMetrics

def _om_escape(v):
    return v.replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


def om_value(v):
    """A double as text that parses back to the same double."""
    if v == int(v) and abs(v) < 2 ** 53:
        return str(int(v))
    return repr(v)


def om_timestamp(ms):
    """OpenMetrics timestamps are seconds; milliseconds become three exact
    decimals (never a binary fraction)."""
    sign = "-" if ms < 0 else ""
    ms = abs(ms)
    if ms % 1000 == 0:
        return "%s%d" % (sign, ms // 1000)
    return "%s%d.%03d" % (sign, ms // 1000, ms % 1000)


def write_openmetrics(dataset, path):
    """One family after another (families must not interleave), each as
    `unknown` (no suffix rules apply); inside a family every series' samples
    come in ascending time, as the block writer requires."""
    families = {}
    for key in dataset.order:
        families.setdefault(dataset.series[key]["name"], []).append(dataset.series[key])
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        for name, members in families.items():
            f.write("# TYPE %s unknown\n" % name)
            prefixes = []
            for s in members:
                if s["labels"]:
                    body = ",".join('%s="%s"' % (k, _om_escape(v)) for k, v in sorted(s["labels"].items()))
                    prefixes.append("%s{%s} " % (name, body))
                else:
                    prefixes.append(name + " ")
            n = len(members[0]["ts"])
            for i in range(n):
                lines = []
                for p, s in zip(prefixes, members):
                    lines.append("%s%s %s\n" % (p, om_value(s["values"][i]), om_timestamp(s["ts"][i])))
                f.write("".join(lines))
        f.write("# EOF\n")


# --------------------------------------------------------------- generate

def generate(out_dir, samples=SAMPLES, seed=SEED, cores=CORES, start_ms=START_MS):
    """Writes snapshots.jsonl, data.om and meta.json into out_dir; returns the
    Dataset."""
    os.makedirs(out_dir, exist_ok=True)
    machine = Machine(seed, cores)
    data = Dataset()
    per_doc = None
    with open(os.path.join(out_dir, "snapshots.jsonl"), "w", encoding="utf-8") as f:
        for i in range(samples):
            ts = start_ms + i * STEP_MS
            doc = machine.step()
            readings = document_samples(doc)
            if per_doc is None:
                per_doc = len(readings)
            assert len(readings) == per_doc
            data.add(ts, readings)
            f.write("%d\t%s\n" % (ts, json.dumps(doc, separators=(",", ":"))))
    for s in data.series.values():
        assert len(s["ts"]) == samples, s["name"]
    write_openmetrics(data, os.path.join(out_dir, "data.om"))
    meta = {"seed": seed, "start_ms": data.start_ms, "end_ms": data.end_ms, "step_ms": STEP_MS,
            "samples_per_series": samples, "series": len(data.order),
            "samples": data.sample_count(), "samples_per_document": per_doc}
    with open(os.path.join(out_dir, "meta.json"), "w", encoding="utf-8") as f:
        json.dump(meta, f, indent=2)
    return data


def feed(url, snapshots_path, expect_per_doc=None):
    """Posts every document to url's /api/v1/snapshot with its ts; returns
    the number of samples the server reports stored."""
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
    stored = 0
    try:
        with open(snapshots_path, "rb") as f:
            for line in f:
                ts, body = line.rstrip(b"\n").split(b"\t", 1)
                conn.request("POST", "/api/v1/snapshot?ts=%s" % ts.decode(), body=body,
                             headers={"Content-Type": "application/json"})
                resp = conn.getresponse()
                answer = resp.read()
                if resp.status != 200:
                    raise RuntimeError("snapshot at %s: HTTP %d %s" % (ts.decode(), resp.status, answer[:200]))
                n = json.loads(answer)["data"]["samples"]
                if expect_per_doc is not None and n != expect_per_doc:
                    raise RuntimeError("snapshot at %s stored %d samples, expected %d"
                                       % (ts.decode(), n, expect_per_doc))
                stored += n
    finally:
        conn.close()
    return stored


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", help="write the workload into this folder")
    ap.add_argument("--samples", type=int, default=SAMPLES)
    ap.add_argument("--feed", metavar="URL", help="post the snapshots of --in to this server")
    ap.add_argument("--in", dest="in_dir", help="folder written by --out")
    a = ap.parse_args(argv)
    if a.out:
        d = generate(a.out, samples=a.samples)
        print("%d series, %d samples, %d..%d ms" % (len(d.order), d.sample_count(), d.start_ms, d.end_ms))
    elif a.feed and a.in_dir:
        with open(os.path.join(a.in_dir, "meta.json")) as f:
            meta = json.load(f)
        n = feed(a.feed, os.path.join(a.in_dir, "snapshots.jsonl"), meta["samples_per_document"])
        print("%d samples stored" % n)
    else:
        ap.error("give --out DIR, or --feed URL --in DIR")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
