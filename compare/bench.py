"""The same bounded wrk load against both servers, in turn, alternating.

For each query: a short warm-up on each server, then rounds in which the
servers take turns (vorlume first in odd rounds, Prometheus first in even
ones), so that neither always runs on a machine the other has just heated.
Figures are the means over the rounds.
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


def targets(end_ms):
    """(label, path) of the four measured requests."""
    def q(path, **params):
        return path + "?" + urllib.parse.urlencode(params, quote_via=urllib.parse.quote)
    return [
        ('instant sum(rate(windows_cpu_time_total{mode="idle"}[5m]))',
         q("/api/v1/query", query='sum(rate(windows_cpu_time_total{mode="idle"}[5m]))',
           time=seconds(end_ms))),
        ('instant windows_cpu_time_total{mode="idle"}',
         q("/api/v1/query", query='windows_cpu_time_total{mode="idle"}', time=seconds(end_ms))),
        ("range rate(windows_cpu_time_total[1m]), last hour, 15 s steps",
         q("/api/v1/query_range", query="rate(windows_cpu_time_total[1m])",
           start=seconds(end_ms - 3600000), end=seconds(end_ms), step="15")),
        ("label/mode/values", "/api/v1/label/mode/values"),
    ]


def wrk(url, threads, connections, duration_s):
    cmd = ["wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % duration_s,
           "--timeout", "10s", "-s", REPORT_LUA, url]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration_s + 30)
    m = _RESULT_RE.search(out.stdout)
    if out.returncode != 0 or not m:
        raise RuntimeError("wrk failed on %s: %s %s" % (url, out.stdout[-500:], out.stderr[-500:]))
    r = {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split())}
    r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
    if r["status_errors"] or r["socket_errors"]:
        raise RuntimeError("wrk on %s: %d non-2xx answers, %d socket errors"
                           % (url, r["status_errors"], r["socket_errors"]))
    return r


def run(servers, end_ms, threads=2, connections=8, duration_s=3, rounds=2, warmup_s=1, log=print):
    """servers: [("vorlume", base_url), ("Prometheus", base_url)]. Returns
    [{"label", name: {"rps", "p50_us", "p99_us"}}]."""
    results = []
    for label, path in targets(end_ms):
        runs = {name: [] for name, _ in servers}
        for name, base in servers:
            wrk(base + path, threads, connections, warmup_s)
        for rnd in range(rounds):
            order = servers if rnd % 2 == 0 else list(reversed(servers))
            for name, base in order:
                runs[name].append(wrk(base + path, threads, connections, duration_s))
        row = {"label": label}
        for name, rs in runs.items():
            row[name] = {k: sum(r[k] for r in rs) / len(rs) for k in ("rps", "p50_us", "p99_us", "bytes", "requests")}
        log("  %-62s %s" % (label, "  ".join("%s %.0f req/s" % (n, row[n]["rps"]) for n, _ in servers)))
        results.append(row)
    return results


def _ms(us):
    return "%.2f ms" % (us / 1000.0) if us >= 100 else "%.0f µs" % us


def table(results, a="vorlume", b="Prometheus"):
    out = ["| query | %s req/s | %s req/s | ratio | %s p50 | %s p50 | %s p99 | %s p99 | p99 ratio |"
           % (a, b, a, b, a, b),
           "|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        va, vb = r[a], r[b]
        out.append("| %s | %.0f | %.0f | %.2f× | %s | %s | %s | %s | %.2f |" % (
            r["label"].replace("|", "\\|"), va["rps"], vb["rps"], va["rps"] / vb["rps"],
            _ms(va["p50_us"]), _ms(vb["p50_us"]), _ms(va["p99_us"]), _ms(vb["p99_us"]),
            va["p99_us"] / vb["p99_us"]))
    return "\n".join(out)


def rss_kib(pid):
    """VmRSS and VmHWM of a process, in KiB."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                k, v = line.split(":", 1)
                out[k] = int(v.split()[0])
    return out
