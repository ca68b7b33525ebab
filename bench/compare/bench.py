"""The same bounded wrk load against both servers, in turn, alternating.

For each query, at each number of connections, with and without
"Accept-Encoding: gzip": a short warm-up on each server, then rounds in
which the servers take turns (vorlume first in odd rounds, Prometheus first
in even ones), so that neither always runs on a machine the other has just
heated. Figures are the means over the rounds; a server's CPU use is the
user and system time it took during its runs over their wall time, in cores.
"""

import os
import re
import subprocess
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPORT_LUA = os.path.join(HERE, "wrk-report.lua")
_RESULT_RE = re.compile(r"^WRK_RESULT (.*)$", re.M)


def seconds(ms):
    return "%d.%03d" % (ms // 1000, ms % 1000)


# The dashboard-style queries: asked as instant queries at the end of the
# data and as range queries over all six hours at 15 s.
DASHBOARD = [
    '100 - avg by (instance) (irate(windows_cpu_time_total{mode="idle"}[2m])) * 100',
    "sum by (mode) (rate(windows_cpu_time_total[5m]))",
    "topk(5, rate(windows_cpu_time_total[5m]))",
    "histogram_quantile(0.9, sum by (le) (rate(http_request_duration_seconds_bucket[5m])))",
]


def targets(start_ms, end_ms):
    """(label, path) of the measured requests. /federate comes first: it
    answers the newest sample of each series within the lookback of now,
    and the data ends at the time it was generated."""
    def q(path, **params):
        return path + "?" + urllib.parse.urlencode(params, quote_via=urllib.parse.quote)
    cpu = "windows_cpu_time_total"
    rows = [
        ('/federate match[]={__name__!=""}', q("/federate", **{"match[]": '{__name__!=""}'})),
        ('instant sum(rate(windows_cpu_time_total{mode="idle"}[5m]))',
         q("/api/v1/query", query='sum(rate(windows_cpu_time_total{mode="idle"}[5m]))',
           time=seconds(end_ms))),
        ('instant windows_cpu_time_total{mode="idle"}',
         q("/api/v1/query", query='windows_cpu_time_total{mode="idle"}', time=seconds(end_ms))),
        ("range rate(windows_cpu_time_total[1m]), last hour, 15 s steps",
         q("/api/v1/query_range", query="rate(windows_cpu_time_total[1m])",
           start=seconds(end_ms - 3600000), end=seconds(end_ms), step="15")),
        ("range windows_cpu_time_total, 6 h at 15 s (every series)",
         q("/api/v1/query_range", query=cpu, start=seconds(start_ms), end=seconds(end_ms), step="15")),
        ("label/mode/values", "/api/v1/label/mode/values"),
        ("series match[]=windows_cpu_time_total", q("/api/v1/series", **{"match[]": cpu})),
        ("labels match[]=windows_cpu_time_total", q("/api/v1/labels", **{"match[]": cpu})),
        ('labels match[]={__name__!=""}', q("/api/v1/labels", **{"match[]": '{__name__!=""}'})),
        ("label/core/values match[]=windows_cpu_time_total",
         q("/api/v1/label/core/values", **{"match[]": cpu})),
    ]
    for expr in DASHBOARD:
        rows.append(("instant " + expr, q("/api/v1/query", query=expr, time=seconds(end_ms))))
        rows.append(("range " + expr + ", 6 h at 15 s",
                     q("/api/v1/query_range", query=expr, start=seconds(start_ms), end=seconds(end_ms),
                       step="15")))
    return rows


def cpu_seconds(pid):
    """User and system time a process has taken, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(url, threads, connections, duration_s, gzip=False, pid=None, cpus=None):
    cmd = (["taskset", "-c", cpus] if cpus else []) + ["wrk", "-t", str(min(threads, connections)), "-c", str(connections), "-d", "%ds" % duration_s,
           "--timeout", "10s", "-s", REPORT_LUA]
    if gzip:
        cmd += ["-H", "Accept-Encoding: gzip"]
    cpu0 = cpu_seconds(pid) if pid else 0.0
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=duration_s + 30)
    cpu1 = cpu_seconds(pid) if pid else 0.0
    m = _RESULT_RE.search(out.stdout)
    if out.returncode != 0 or not m:
        raise RuntimeError("wrk failed on %s: %s %s" % (url, out.stdout[-500:], out.stderr[-500:]))
    r = {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
    r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
    r["cpu"] = (cpu1 - cpu0) / (r["duration_us"] / 1e6)
    r["cpu_per_1k"] = (cpu1 - cpu0) / max(r["requests"], 1) * 1000
    if r["status_errors"] or r["socket_errors"]:
        raise RuntimeError("wrk on %s: %d non-2xx answers, %d socket errors"
                           % (url, r["status_errors"], r["socket_errors"]))
    return r


def answer_shape(base, path):
    """What an answer holds, to tell whether both servers answered alike:
    "error", a count of series (or names, or federated samples), and
    whether it carries warnings."""
    import json
    import urllib.request
    try:
        with urllib.request.urlopen(base + path, timeout=60) as r:
            body = r.read()
    except OSError as e:
        return "HTTP error: %s" % e
    if path.startswith("/federate"):
        return "%d samples" % sum(1 for line in body.splitlines() if line and not line.startswith(b"#"))
    doc = json.loads(body)
    if doc.get("status") != "success":
        return "error"
    data = doc["data"]
    n = len(data["result"]) if isinstance(data, dict) else len(data)
    return "%d %s%s" % (n, data["resultType"] if isinstance(data, dict) else "items",
                        ", warnings" if doc.get("warnings") else "")


def federated_targets(match):
    """The /federate row over the remote-written series (ingest.py)."""
    path = "/federate?" + urllib.parse.urlencode({"match[]": match}, quote_via=urllib.parse.quote)
    return [("/federate match[]=%s, 2,000 remote-written series" % match, path)]


def run(servers, start_ms, end_ms, threads=4, connections=(16, 64), duration_s=3, rounds=2, warmup_s=1,
        log=print, cpus=None, only=None, rows=None):
    """servers: [("vorlume", base_url, pid), ("Prometheus", base_url, pid)];
    rows: (label, path) pairs in place of targets(). Returns [{"label",
    "connections", "gzip", name: {"rps", "p50_us", "p99_us", "cpu", ...}}]."""
    results = []
    for label, path in rows if rows is not None else targets(start_ms, end_ms):
        if only and not re.search(only, label):
            continue
        shapes = {name: answer_shape(base, path) for name, base, _ in servers}
        for conns in connections:
            for gz in (False, True):
                runs = {name: [] for name, _, _ in servers}
                for name, base, pid in servers:
                    wrk(base + path, threads, conns, warmup_s, gz, cpus=cpus)
                for rnd in range(rounds):
                    order = servers if rnd % 2 == 0 else list(reversed(servers))
                    for name, base, pid in order:
                        runs[name].append(wrk(base + path, threads, conns, duration_s, gz, pid, cpus))
                row = {"label": label, "connections": conns, "gzip": gz, "shapes": shapes}
                for name, rs in runs.items():
                    row[name] = {k: sum(r[k] for r in rs) / len(rs)
                                 for k in ("rps", "p50_us", "p99_us", "bytes", "requests", "cpu", "cpu_per_1k")}
                log("  %-62s -c%-3d %-8s %s" % (label, conns, "gzip" if gz else "identity", "  ".join(
                    "%s %.0f req/s (%.1f cores)" % (n, row[n]["rps"], row[n]["cpu"]) for n, _, _ in servers)))
                results.append(row)
    return results


def _ms(us):
    return "%.2f ms" % (us / 1000.0) if us >= 100 else "%.0f µs" % us


# The goal for every row: at least this many times Prometheus's requests/s,
# and a p99 latency below Prometheus's.
GOAL_RATIO = 3.0
# Above this many requests/s wrk on two cores is the limit rather than the
# server, and the ratio of CPU per request is the one that counts.
WRK_LIMIT = 100000


def table(results, a="vorlume", b="Prometheus"):
    """One row per request, connections and encoding. CPU is the server's
    user + system seconds per 1,000 answered requests, from /proc; where
    wrk itself is the limit (small answers, above WRK_LIMIT requests/s),
    the CPU ratio is the one that counts."""
    out = ["| request | conns | encoding | %s req/s | %s req/s | ratio | %s p99 | %s p99 | %s CPU s / 1k req "
           "| %s CPU s / 1k req | CPU ratio | goal (≥ %.0f×, p99 below) |" % (a, b, a, b, a, b, GOAL_RATIO),
           "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        va, vb = r[a], r[b]
        ratio = va["rps"] / vb["rps"] if vb["rps"] else float("inf")
        cpu_ratio = vb["cpu_per_1k"] / va["cpu_per_1k"] if va["cpu_per_1k"] else float("inf")
        # A server that finished no request in a run has no p99: it is
        # slower than any that did.
        p99_below = va["requests"] > 0 and (vb["requests"] == 0 or va["p99_us"] < vb["p99_us"])
        met = "met" if ratio >= GOAL_RATIO and p99_below else \
            "met by CPU" if cpu_ratio >= GOAL_RATIO and p99_below and va["rps"] >= WRK_LIMIT else "NOT MET"
        if vb["requests"] == 0:
            met += " (%s finished no request within a run)" % b
        if r["shapes"][a] != r["shapes"][b]:
            met = "answers differ (%s: %s, %s: %s)" % (a, r["shapes"][a], b, r["shapes"][b])
        out.append("| %s | %d | %s | %.0f | %.0f | %.2f× | %s | %s | %.3f | %.3f | %.2f× | %s |" % (
            r["label"].replace("|", "\\|"), r["connections"], "gzip" if r["gzip"] else "identity",
            va["rps"], vb["rps"], ratio, _ms(va["p99_us"]), _ms(vb["p99_us"]), va["cpu_per_1k"],
            vb["cpu_per_1k"], cpu_ratio, met))
    return "\n".join(out)


def cpu_list(text):
    """"0-3,6" -> {0, 1, 2, 3, 6}, as taskset -c reads it."""
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def rss_kib(pid):
    """VmRSS and VmHWM of a process, in KiB."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                k, v = line.split(":", 1)
                out[k] = int(v.split()[0])
    return out
