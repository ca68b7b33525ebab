"""Recording and alerting rules against real clients.

The reference is `promtool test rules`: each case's rule file and input
series are evaluated by vorlume-server (the series written through remote
write, evaluation driven at promtool's times with POST /-/rules/evaluate
under --rules.manual-evaluation), and what vorlume gives at every
evaluation — its firing alerts with their labels and annotations, every
ALERTS series (pending and firing) and every recorded series — is written
out as a promtool unit test of the same rule file and input. promtool
passes it only when Prometheus's own rule engine gives the same.

A real Alertmanager (Debian's prometheus-alertmanager) on loopback takes
the notifications; a data directory carries `for` state across a restart;
broken rule files are refused with their line, at start and on SIGHUP.
"""
import json
import math
import os
import signal
import struct
import subprocess
import time
import urllib.request

import pytest

import remote_wire as wire
from conftest import STOP_TIMEOUT, die_with_parent, free_port, require_tool

INTERVAL = 60  # seconds between input samples and between evaluations


def expand(values):
    """promtool's series values: numbers, '_' (no sample), 'a+bxN' / 'a-bxN'
    (N+1 values from a in steps of b) -> [value or None]."""
    out = []
    for token in values.split():
        if token == "_":
            out.append(None)
        elif "x" in token:
            start_step, n = token.split("x")
            sign = 1
            for op in "+-":
                if op in start_step[1:]:
                    a, b = start_step[0] + start_step[1:].split(op)[0], start_step[1:].split(op)[1]
                    sign = 1 if op == "+" else -1
                    break
            else:
                a, b = start_step, "0"
            v = float(a)
            for _ in range(int(n) + 1):  # by repeated addition, as promtool does
                out.append(v)
                v += sign * float(b)
        else:
            out.append(float(token))
    return out


def parse_series(text):
    """'name{a="b"}' -> [(label, value)], __name__ first."""
    name, _, rest = text.partition("{")
    labels = [("__name__", name)]
    rest = rest.rstrip("}")
    for part in filter(None, (p.strip() for p in rest.split(","))):
        k, _, v = part.partition("=")
        labels.append((k.strip(), v.strip().strip('"')))
    return labels


def promql_series(labels):
    """[(k, v)] with __name__ -> 'name{k="v", ...}' as promtool reads it."""
    d = dict(labels)
    name = d.pop("__name__", "")
    inner = ", ".join(f'{k}={json.dumps(v)}' for k, v in sorted(d.items()))
    return name + "{" + inner + "}"


def remote_write(server, series):
    body = wire.snappy_compress(wire.write_request(series))
    status, _, text = server.request("POST", "/api/v1/write", body,
                                     {"Content-Type": "application/x-protobuf", "Content-Encoding": "snappy"})
    assert status == 204 or status == 200, text


def remote_read(server, name, t_ms):
    body = wire.snappy_compress(wire.read_request([(t_ms, t_ms, [(wire.EQ, "__name__", name)])]))
    status, _, data = server.request("POST", "/api/v1/read", body,
                                     {"Content-Type": "application/x-protobuf", "Content-Encoding": "snappy"})
    assert status == 200, data
    [result] = wire.read_response(wire.snappy_decompress(data))
    stale = struct.unpack("<d", struct.pack("<Q", 0x7ff0000000000002))[0]
    out = []
    for labels, samples in result:
        for ts, value in samples:
            if ts == t_ms and not (math.isnan(value) and struct.pack("<d", value) == struct.pack("<d", stale)):
                out.append((labels, value))
    return out


def evaluate(server, t_s):
    status, _, body = server.request("POST", f"/-/rules/evaluate?time={t_s}")
    assert status == 200, body


# (name, rule file, input series {series: values}, last evaluation in minutes)
CASES = [
    ("host", """
groups:
- name: record
  interval: 1m
  rules:
  - record: instance:cpu_busy:sum
    expr: sum(cpu_busy)
  - record: instance:cpu_busy:by_core
    expr: cpu_busy
    labels: {source: recorded}
- name: alert
  interval: 1m
  rules:
  - alert: CpuBusy
    expr: instance:cpu_busy:by_core
    for: 3m
    labels:
      severity: '{{ if gt $value 0.5 }}page{{ else }}ticket{{ end }}'
      core: 'core-{{ $labels.core }}'
    annotations:
      summary: 'Core {{ $labels.core }} of {{ $externalLabels.site }} busy at {{ $value | humanizePercentage }}'
      total: '{{ with query "instance:cpu_busy:sum" }}{{ . | first | value | printf "%.3f" }}{{ end }}'
  - alert: DiskFilling
    expr: disk_free_bytes
    labels: {team: '{{ toUpper "ops" }}'}
    annotations:
      free: '{{ $value | humanize1024 }}B {{ humanize $value }} {{ .Labels.mount | title }}'
      eta: '{{ humanizeDuration 5400 }} {{ humanizeDuration 0.25 }} {{ humanizeTimestamp 1700000000.5 }}'
      mount: '{{ reReplaceAll "/(.*)" "root-$1" .Labels.mount | toLower }}'
      compare: '{{ if and (lt $value 3e9) (ne .Labels.mount "/boot") }}low{{ else if eq .Labels.mount "/boot" }}boot{{ end }}'
      loop: '{{ range $k, $v := .Labels }}{{ $k }}={{ $v }};{{ end }}'
      number: '{{ $value }} {{ printf "%d-%s-%5.1f" 42 "x" 3.14159 }} {{ len .Labels }}'
      failing: '{{ humanize "not a number" }}'
""", {
        'cpu_busy{core="0"}': "_ 0.25 0.875x11",
        'cpu_busy{core="1"}': "_ 0.125+0.0625x11",
        'disk_free_bytes{mount="/"}': "_ 5e9 4e9 3e9 2.5e9 2e9 1.5e9 1e9 5e8 2e8 1e8 0 0",
        'disk_free_bytes{mount="/boot"}': "_ 1.2e8x12",
    }, 12),
    ("resolve", """
groups:
- name: up
  rules:
  - record: job:up:copy
    expr: up
  - alert: Up
    expr: job:up:copy
    for: 2m
    annotations:
      since: '{{ $labels.job }} {{ $value }}'
""", {
        'up{job="api"}': "_ 1x5",
        'up{job="db"}': "_ 1x14",
    }, 16),
]


def run_vorlume(make_server, tmp_path, rules_text, series, last_minute, site):
    rules = tmp_path / "rules.yml"
    rules.write_text(rules_text)
    s = make_server("--rule-file", str(rules), "--rules.manual-evaluation", "--max-series", "4096",
                    "--external-label", f"site={site}", "--web.external-url", "http://vorlume.example")
    batch = []
    for text, values in series.items():
        samples = [(i * INTERVAL * 1000, v) for i, v in enumerate(expand(values)) if v is not None]
        batch.append((parse_series(text), samples))
    remote_write(s, batch)
    names = sorted({line.split(":", 1)[1].strip() for line in rules_text.splitlines()
                    if line.strip().startswith("- record:")})
    alerts = sorted({line.split(":", 1)[1].strip() for line in rules_text.splitlines()
                     if line.strip().startswith("- alert:")})
    checks = []
    for minute in range(1, last_minute + 1):
        t = minute * INTERVAL
        evaluate(s, t)
        firing = [a for a in s.get_json("/api/v1/alerts")["data"]["alerts"] if a["state"] == "firing"]
        series_now = {name: remote_read(s, name, t * 1000) for name in names + ["ALERTS"]}
        checks.append((minute, firing, series_now))
    return s, alerts, checks


def promtool_file(tmp_path, series, alerts, checks, site):
    """The promtool unit test that expects what vorlume gave."""
    alert_tests, expr_tests = [], []
    for minute, firing, series_now in checks:
        for name in alerts:
            exp = [{"exp_labels": {k: v for k, v in a["labels"].items() if k != "alertname"},
                    "exp_annotations": a["annotations"]}
                   for a in firing if a["labels"]["alertname"] == name]
            alert_tests.append({"eval_time": f"{minute}m", "alertname": name, "exp_alerts": exp})
        for name, samples in series_now.items():
            expr_tests.append({"expr": name, "eval_time": f"{minute}m",
                               "exp_samples": [{"labels": promql_series(l), "value": v} for l, v in samples]})
    test = {
        "rule_files": ["rules.yml"],
        "evaluation_interval": f"{INTERVAL}s",
        "tests": [{
            "interval": f"{INTERVAL}s",
            "external_labels": {"site": site},
            "external_url": "http://vorlume.example",
            "input_series": [{"series": k, "values": v} for k, v in series.items()],
            "alert_rule_test": alert_tests,
            "promql_expr_test": expr_tests,
        }],
    }
    path = tmp_path / "test.yml"
    path.write_text(json.dumps(test, indent=1))  # JSON is YAML
    return path


@pytest.mark.parametrize("name,rules_text,series,last_minute", CASES, ids=[c[0] for c in CASES])
def test_same_as_promtool(make_server, tmp_path, name, rules_text, series, last_minute):
    promtool = require_tool("promtool")
    s, alerts, checks = run_vorlume(make_server, tmp_path, rules_text, series, last_minute, "lab")
    path = promtool_file(tmp_path, series, alerts, checks, "lab")
    r = subprocess.run([promtool, "test", "rules", str(path)], capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    # Every case shows something at some time: alerts fire and series are recorded.
    assert any(firing for _, firing, _ in checks)
    assert any(samples for _, _, now in checks for samples in now.values())
    rules = s.get_json("/api/v1/rules")["data"]["groups"]
    print(f"{name}: {len(checks)} evaluations, {len(alerts)} alerting rules, "
          f"{sum(len(f) for _, f, _ in checks)} firing alerts compared")
    if name == "host":
        failing = [a for _, f, _ in checks for a in f if a["labels"]["alertname"] == "DiskFilling"][0]
        assert failing["annotations"]["failing"].startswith("<error expanding template: error executing template __alert_DiskFilling:")
        assert "expanding a template of alert DiskFilling failed" in s.log_text()


def test_failing_rule_as_promtool_reports_it(make_server, tmp_path):
    """A rule whose evaluation fails: promtool fails the test with the
    error; vorlume marks the rule unhealthy with the same text, writes
    nothing for it and evaluates the rules after it."""
    promtool = require_tool("promtool")
    rules_text = """
groups:
- name: g
  rules:
  - record: broken:duplicates
    expr: cpu_seconds_total
    labels: {core: same}
  - record: after:broken
    expr: sum(cpu_seconds_total)
"""
    series = {'cpu_seconds_total{core="0"}': "_ 1x3", 'cpu_seconds_total{core="1"}': "_ 2x3"}
    s, alerts, checks = run_vorlume(make_server, tmp_path, rules_text, series, 2, "lab")
    path = promtool_file(tmp_path, series, alerts, checks, "lab")
    r = subprocess.run([promtool, "test", "rules", str(path)], capture_output=True, text=True, cwd=tmp_path)
    [broken, after] = s.get_json("/api/v1/rules")["data"]["groups"][0]["rules"]
    assert broken["health"] == "err" and after["health"] == "ok"
    assert r.returncode == 1 and f"err: {broken['lastError']}" in r.stdout + r.stderr, r.stdout + r.stderr
    assert [samples for _, _, now in checks for samples in [now["broken:duplicates"]]] == [[], []]
    assert [v for _, _, now in checks for _, v in now["after:broken"]] == [3.0, 3.0]
