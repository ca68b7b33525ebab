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
import base64
import http.client
import json
import math
import os
import signal
import ssl
import struct
import subprocess
import time
import urllib.request

import pytest

import remote_wire as wire
from conftest import EMULATOR, SANITIZED, STOP_TIMEOUT, die_with_parent, free_port, parse_exposition, require_tool

# Windows has no SIGHUP: there the service's paramchange reads the rules again
# (test_windows_service).
no_sighup = pytest.mark.skipif(bool(EMULATOR), reason="no SIGHUP on Windows; paramchange is tested as a service")

INTERVAL = 60  # seconds between input samples and between evaluations
WAIT = 60  # bounds waits for things that must happen; never a measure of speed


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
    ("templates", """
groups:
- name: t
  rules:
  - alert: Templates
    expr: load1
    annotations:
      range: '{{ range sortByLabel "host" (query "load1") }}{{ label "host" . }}={{ value . }} {{ end }}'
      vars: '{{- $x := 3 -}} [ {{- $x = 4 -}} {{ $x }} ]'
      index: '{{ index $labels "host" }} {{ len "abc" }} {{ .Labels.missing }}|'
      logic: '{{ if not (eq $labels.host "a" "b") }}other{{ else if le $value 1.0 }}small{{ else }}big{{ end }} {{ or "" "x" }} {{ and 1 0 }}'
      escapes: '{{ html "<a&b>" }} {{ js "it''s" }} {{ urlquery "a b&c" }} {{ "tab" | printf "%q" }}'
      links: '{{ graphLink "up" }} {{ tableLink "rate(x[5m])" }} {{ stripPort "host:9100" }} {{ stripPort "[::1]:80" }}'
      match: '{{ if match "^[ab]$" .Labels.host }}ab{{ end }} {{ reReplaceAll "(?P<first>[a-z])([a-z]*)" "${first}_$2" "abc def" }}'
      numbers: '{{ printf "%.2f %e %g %5.1f%%" 3.14159 1234.5 0.000012 99.44 }} {{ printf "%d %x %s" 255 255 "s" }} {{ printf "%v" 1e21 }}'
      times: '{{ humanizeTimestamp 0 }} {{ humanizeDuration 90061 }} {{ humanizeDuration -75 }} {{ humanize 0.0012 }} {{ humanize1024 1048576 }}'
      title: '{{ title "hello wORLD-foo bar_baz" }} {{ toUpper "Mixed" }} {{ "x" | toLower }}'
""", {
        'load1{host="a"}': "_ 0.5 0.5",
        'load1{host="b"}': "_ 2 2",
        'load1{host="c"}': "_ 1 1",
    }, 2),
    ("engine", """
groups:
- name: rates
  rules:
  - record: instance:cpu_seconds:rate2m
    expr: sum by (mode) (rate(cpu_seconds_total[2m]))
  - record: instance:cpu_busy:ratio
    expr: 1 - instance:cpu_seconds:rate2m{mode="idle"} / ignoring(mode) group_left sum without (mode) (instance:cpu_seconds:rate2m)
- name: alerts
  rules:
  - alert: CpuBusy
    expr: instance:cpu_busy:ratio > 0.5
    for: 2m
    labels: {severity: '{{ if gt $value 0.8 }}page{{ else }}ticket{{ end }}'}
    annotations: {summary: 'busy {{ $value | humanizePercentage }}, idle {{ with query "instance:cpu_seconds:rate2m{mode=\\"idle\\"}" }}{{ . | first | value | printf "%.3f" }}{{ end }}'}
  - alert: ScrapeGap
    expr: absent(cpu_seconds_total{mode="user"})
    annotations: {summary: 'no {{ $labels.mode }} time: {{ $value }}'}
  - alert: Restarted
    expr: changes(process_start_time_seconds[5m]) > 0
    keep_firing_for: 2m
""", {
        'cpu_seconds_total{mode="user"}': "_ 0+30x8 _ _ _ _ _ _ _ _",
        'cpu_seconds_total{mode="idle"}': "_ 0+30x4 150+6x12",
        'process_start_time_seconds': "_ 100 100 100 400 400x12",
    }, 16),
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


def promtool_file(tmp_path, series, alerts, checks, site, group_order):
    """The promtool unit test that expects what vorlume gave; promtool takes
    the groups in vorlume's order (its own would be random)."""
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
        "group_eval_order": group_order,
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
    group_order = [g["name"] for g in s.get_json("/api/v1/rules")["data"]["groups"]]
    path = promtool_file(tmp_path, series, alerts, checks, "lab", group_order)
    r = subprocess.run([promtool, "test", "rules", str(path)], capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    # Every case shows something at some time: alerts fire and series are recorded.
    assert any(firing for _, firing, _ in checks)
    assert any(samples for _, _, now in checks for samples in now.values())
    rules = s.get_json("/api/v1/rules")["data"]["groups"]
    alerts_samples = sum(len(now["ALERTS"]) for _, _, now in checks)
    recorded = sum(len(v) for _, _, now in checks for k, v in now.items() if k != "ALERTS")
    print(f"{name}: {len(checks)} evaluations, {len(alerts)} alerting rules, "
          f"{sum(len(f) for _, f, _ in checks)} firing alerts, {alerts_samples} ALERTS samples, "
          f"{recorded} recorded samples compared")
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
- name: limited
  limit: 1
  rules:
  - record: over:limit
    expr: cpu_seconds_total
"""
    series = {'cpu_seconds_total{core="0"}': "_ 1x3", 'cpu_seconds_total{core="1"}': "_ 2x3"}
    s, alerts, checks = run_vorlume(make_server, tmp_path, rules_text, series, 2, "lab")
    group_order = [g["name"] for g in s.get_json("/api/v1/rules")["data"]["groups"]]
    path = promtool_file(tmp_path, series, alerts, checks, "lab", group_order)
    r = subprocess.run([promtool, "test", "rules", str(path)], capture_output=True, text=True, cwd=tmp_path)
    groups = s.get_json("/api/v1/rules")["data"]["groups"]
    [broken, after], [over] = groups[0]["rules"], groups[1]["rules"]
    assert broken["health"] == "err" and after["health"] == "ok" and over["health"] == "err"
    assert over["lastError"] == "exceeded limit of 1 with 2 series"
    assert r.returncode == 1 and f"err: {broken['lastError']}" in r.stdout + r.stderr, r.stdout + r.stderr
    assert f"err: {over['lastError']}" in r.stdout + r.stderr, r.stdout + r.stderr
    assert [samples for _, _, now in checks for samples in [now["broken:duplicates"]]] == [[], []]
    assert [v for _, _, now in checks for _, v in now["after:broken"]] == [3.0, 3.0]


def relabel(expr, name, value):
    return f'label_replace({expr}, "{name}", "{value}", "", "")'


def with_labels(n, expr="vector(1)"):
    """expr with n more labels, l0 .. l{n-1}."""
    for k in range(n):
        expr = relabel(expr, f"l{k}", "v")
    return expr


# (record, expression, lastError; "" when the store holds its output whole).
# The store holds names of 63 bytes, values of 127 and 32 labels besides
# __name__: output past them is refused as remote write refuses it, never
# cut to fit (where two series cut alike would merge into one).
UNHOLDABLE = [
    ("long_values", relabel("vector(1)", "v", "x" * 130 + "a") + " or " + relabel("vector(2)", "v", "x" * 130 + "b"),
     '2 series not stored: value of label "v" longer than 127 bytes: invalid sample'),
    ("long_name", relabel("vector(1)", "n" * 64, "x"),
     f'1 series not stored: label name "{"n" * 64}" longer than 63 bytes: invalid sample'),
    ("many_labels", with_labels(33), "1 series not stored: more than 32 labels besides __name__: invalid sample"),
    ("fits", relabel(with_labels(31), "n" * 63, "x" * 127), ""),
]


def test_rule_output_the_store_cannot_hold_is_refused_not_cut(make_server, tmp_path):
    path = tmp_path / "rules.yml"
    path.write_text("groups:\n- name: g\n  rules:\n" + "".join(
        f"  - record: {name}\n    expr: '{expr}'\n" for name, expr, _ in UNHOLDABLE))
    s = make_server("--rule-file", str(path), "--rules.manual-evaluation")
    evaluate(s, 1000)
    evaluate(s, 1060)
    rules = {r["name"]: r for r in s.get_json("/api/v1/rules")["data"]["groups"][0]["rules"]}
    for name, _, why in UNHOLDABLE:
        r = rules[name]
        assert (r["health"], r.get("lastError", "")) == ("err" if why else "ok", why), name
        stored = s.get_json(f"/api/v1/query?query={name}&time=1060")["data"]["result"]
        if why:
            assert stored == [], name
        else:
            [series] = stored
            assert series["metric"]["n" * 63] == "x" * 127 and len(series["metric"]) == 33
    failures = server_metric(s, "vorlume_server_rule_evaluation_failures_total")
    assert failures == 2 * (len(UNHOLDABLE) - 1)
    assert "2 series not stored" in s.log_text()


# A template that writes the 100 samples of its query (some 20 KB) a million
# times: far more text than 3 GB holds.
EXPLODING = ('{{ $q := query "x" }}{{ range $q }}{{ range $q }}{{ range $q }}{{ $q }}'
             '{{ end }}{{ end }}{{ end }}')


@pytest.mark.skipif(SANITIZED or bool(EMULATOR),
                    reason="an address-space limit is Linux's, and the sanitizers reserve terabytes of it")
def test_a_rule_out_of_memory_fails_and_the_server_lives(make_server, tmp_path):
    """Under a 3 GB address-space limit, a recording rule whose query and an
    alert whose template need more than that fail with their health; the
    server, their groups and the rules after them go on. The alert selects
    x, so an evaluation before x is written makes no alert fire (with a
    template over no series) ahead of the failures."""
    path = tmp_path / "rules.yml"
    path.write_text(f"""groups:
- name: query
  interval: 1s
  rules:
  - record: too_big
    expr: count_over_time(vector(1)[3d:1ms])
  - record: after_query
    expr: vector(1)
- name: template
  interval: 1s
  rules:
  - alert: TooLong
    expr: count(x)
    annotations: {{text: '{EXPLODING}'}}
  - record: after_template
    expr: vector(2)
""")
    s = make_server("--rule-file", str(path), "--max-samples", "2000000000",
                    prefix=(require_tool("prlimit"), f"--as={3 << 30}"))
    now = int(time.time() * 1000)
    remote_write(s, [([("__name__", "x"), ("i", f"{i:03}" + "v" * 120)], [(now, 1.0)]) for i in range(100)])

    def rules():
        return {r["name"]: r for g in s.get_json("/api/v1/rules")["data"]["groups"] for r in g["rules"]}

    wait_for(lambda: all(rules()[n]["health"] == "err" for n in ("too_big", "TooLong")),
             "the rules did not fail", timeout=120)
    r = rules()
    for name in ("too_big", "TooLong"):
        # After the failure the engine's sample limit may be what stops it first.
        assert r[name]["lastError"] == "out of memory" or "too many samples" in r[name]["lastError"], r[name]
    assert r["TooLong"]["alerts"] == []
    wait_for(lambda: all(rules()[n]["health"] == "ok" for n in ("after_query", "after_template")),
             "the rules after them did not run")
    assert server_metric(s, "vorlume_server_rule_evaluation_failures_total") >= 2
    assert s.request("GET", "/-/healthy")[0] == 200
    assert s.get_json("/api/v1/query?query=after_template")["data"]["result"][0]["value"][1] == "2"
    assert "out of memory" in s.log_text()


@pytest.mark.skipif(SANITIZED or bool(EMULATOR),
                    reason="an address-space limit is Linux's, and the sanitizers reserve terabytes of it")
def test_groups_that_cannot_run_show_in_the_rules_and_the_metrics(make_server, tmp_path):
    """1,000 groups, read on SIGHUP, under a 3 GB address-space limit: the
    threads' stacks do not all fit. Each group either runs or says it
    cannot, in its rules' health and in /metrics."""
    def groups(n):
        return "groups:\n" + "".join(f"- name: g{i}\n  interval: 1h\n  rules:\n  - record: r{i}\n"
                                      f"    expr: vector({i})\n" for i in range(n))

    path = tmp_path / "rules.yml"
    path.write_text(groups(1))
    s = make_server("--rule-file", str(path), prefix=(require_tool("prlimit"), f"--as={3 << 30}"))
    # Each connection is served by a thread of its own, which the groups'
    # threads leave no room for: this one is made before they come.
    conn = http.client.HTTPConnection(s.host, s.port, timeout=WAIT)
    try:
        def get(target):
            conn.request("GET", target)
            r = conn.getresponse()
            body = r.read()
            assert r.status == 200, body
            return body

        get("/-/healthy")
        path.write_text(groups(1000))
        s.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: "cannot start a thread for group" in s.log_text(), "every group's thread started")
        groups = json.loads(get("/api/v1/rules"))["data"]["groups"]
        assert len(groups) == 1000
        stuck = {g["name"] for g in groups for r in g["rules"] if r["health"] == "err" and
                 r["lastError"].startswith("the group cannot run: no thread could be started")}
        assert stuck, "no group shows that it cannot run"
        flagged = {k: v for k, v in parse_exposition(get("/metrics").decode()).items()
                   if k[0] == "vorlume_server_rule_group_cannot_run"}
        assert len(flagged) == 1000
        assert {dict(k[1])["rule_group"].split(";")[1] for k, v in flagged.items() if v == "1"} == stuck
    finally:
        conn.close()


GOOD = """groups:
- name: g
  interval: 30s
  rules:
  - record: job:x:sum
    expr: sum(x)
  - alert: X
    expr: x
    for: 1m
    labels: {severity: page}
    annotations: {summary: '{{ $labels.job }} is {{ $value }}'}
"""

# (case, rule file, line of the fault, words of the reason)
BAD_FILES = [
    ("yaml syntax", "groups:\n- name: g\n  rules:\n  - alert: A\n   expr: x\n", 5, "yaml"),
    ("unknown rule key", GOOD.replace("    for: 1m\n", "    for: 1m\n    bogus: 1\n"), 10, "field bogus not found"),
    ("unknown group key", GOOD.replace("  interval: 30s\n", "  interval: 30s\n  every: 1m\n"), 4, "field every"),
    ("labels not a map", GOOD.replace("labels: {severity: page}", "labels: [page]"), 10, "cannot unmarshal !!seq"),
    ("interval not a duration", GOOD.replace("interval: 30s", "interval: 30"), 3, "not a valid duration"),
    ("for not a duration", GOOD.replace("for: 1m", "for: soon"), 9, "not a valid duration"),
    ("limit not a number", GOOD.replace("  interval: 30s\n", "  interval: 30s\n  limit: many\n"), 4, "into int"),
    ("invalid expression", GOOD.replace("expr: sum(x)", "expr: sum(x"), 6, "could not parse expression"),
    ("duplicate group", GOOD + GOOD.replace("groups:\n", ""), 12, 'groupname: "g" is repeated'),
    ("template does not parse", GOOD.replace("{{ $value }}", "{{ $value | humanize }"), 11, "unexpected"),
    ("undefined template function", GOOD.replace("{{ $value }}", "{{ nosuch $value }}"), 11,
     'function "nosuch" not defined'),
    ("record and alert", GOOD.replace("  - alert: X\n", "  - alert: X\n    record: y\n"), 8, "only one of"),
    ("neither record nor alert", GOOD.replace("  - alert: X\n", "  - expr2: x\n").replace(
        "    expr: x\n", "", 1).replace("- expr2: x", "- expr: x"), 7, "one of 'record' or 'alert'"),
    ("for in a recording rule", GOOD.replace("    expr: sum(x)\n", "    expr: sum(x)\n    for: 1m\n"), 7,
     "invalid field 'for' in recording rule"),
    ("bad recording rule name", GOOD.replace("record: job:x:sum", "record: 1job"), 5, "invalid recording rule name"),
    ("bad label name", GOOD.replace("labels: {severity: page}", "labels: {1sev: page}"), 10, "invalid label name"),
    ("empty group name", GOOD.replace("- name: g", "- name: ''"), 2, "Groupname must not be empty"),
]


@pytest.mark.parametrize("case,text,line,why", BAD_FILES, ids=[c[0] for c in BAD_FILES])
def test_bad_rule_file_refused_with_its_line(tmp_path, case, text, line, why):
    import conftest
    promtool = require_tool("promtool")
    path = tmp_path / "rules.yml"
    path.write_text(text)
    ref = subprocess.run([promtool, "check", "rules", str(path)], capture_output=True, text=True)
    assert ref.returncode == 1, f"promtool takes it: {ref.stdout}"
    r = subprocess.run([*conftest.EMULATOR, conftest.SERVER_BIN, "--listen", "127.0.0.1:0", "--rule-file", str(path)],
                       capture_output=True, text=True, timeout=STOP_TIMEOUT)
    assert r.returncode == 1 and r.stdout == "", r.stdout + r.stderr
    lines = r.stderr.splitlines()
    assert len(lines) == 1, r.stderr
    assert lines[0].startswith(f"vorlume-server: {path}: ") and why in lines[0], lines[0]
    assert f"line {line}:" in lines[0] or f": {line}:" in lines[0], lines[0]


def test_good_file_and_globs_as_promtool_takes_them(make_server, tmp_path):
    promtool = require_tool("promtool")
    (tmp_path / "a.rules.yml").write_text(GOOD)
    (tmp_path / "b.rules.yml").write_text(GOOD.replace("- name: g", "- name: h"))
    (tmp_path / "empty.rules.yml").write_text("")
    ref = subprocess.run([promtool, "check", "rules", *map(str, sorted(tmp_path.glob("*.rules.yml")))],
                         capture_output=True, text=True)
    assert ref.returncode == 0, ref.stdout + ref.stderr
    s = make_server("--rule-file", str(tmp_path / "*.rules.yml"), "--rule-file", str(tmp_path / "nomatch-*.yml"))
    groups = s.get_json("/api/v1/rules")["data"]["groups"]
    assert [(g["name"], g["interval"], len(g["rules"])) for g in groups] == [("g", 30, 2), ("h", 30, 2)]
    status, _, body = s.request("GET", "/api/v1/rules?type=bogus")
    assert status == 400 and b'not supported value \\"bogus\\"' in body
    status, _, body = s.request("POST", "/-/rules/evaluate?time=10")
    assert status == 400 and b"--rules.manual-evaluation" in body


@no_sighup
def test_sighup_keeps_old_rules_when_new_ones_do_not_read(make_server, tmp_path):
    path = tmp_path / "rules.yml"
    path.write_text(GOOD)
    s = make_server("--rule-file", str(path))
    path.write_text(GOOD.replace("expr: sum(x)", "expr: sum(x"))
    s.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 30
    while "keeping the rules in force" not in s.log_text():
        assert time.monotonic() < deadline, s.log_text()
        time.sleep(0.05)
    assert f"{path}: 6:" in s.log_text()
    assert [g["name"] for g in s.get_json("/api/v1/rules")["data"]["groups"]] == ["g"]
    path.write_text(GOOD.replace("- name: g", "- name: renamed"))
    s.proc.send_signal(signal.SIGHUP)
    while [g["name"] for g in s.get_json("/api/v1/rules")["data"]["groups"]] != ["renamed"]:
        assert time.monotonic() < deadline, s.log_text()
        time.sleep(0.05)


def test_for_state_restored_after_restart(make_server, tmp_path):
    """An alert with for: 10m that fired before a restart fires again at the
    first evaluation after it, its active time read back from
    ALERTS_FOR_STATE in the data directory."""
    path = tmp_path / "rules.yml"
    path.write_text("groups:\n- name: g\n  rules:\n  - alert: Long\n    expr: up\n    for: 10m\n")
    data = tmp_path / "data"
    t0 = (int(time.time()) // 60 - 30) * 60
    args = ("--rule-file", str(path), "--rules.manual-evaluation", "--data-dir", str(data))

    def feed_and_evaluate(s, minutes):
        deadline = time.monotonic() + 60
        while s.request("GET", "/-/ready")[0] != 200:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        for m in minutes:
            remote_write(s, [([("__name__", "up"), ("job", "api")], [((t0 + m * 60) * 1000, 1.0)])])
            evaluate(s, t0 + m * 60)

    s = make_server(*args)
    feed_and_evaluate(s, range(0, 12))
    [alert] = s.get_json("/api/v1/alerts")["data"]["alerts"]
    assert alert["state"] == "firing"
    assert s.stop() == 0
    s = make_server(*args)
    feed_and_evaluate(s, [12])
    [alert] = s.get_json("/api/v1/alerts")["data"]["alerts"]
    assert alert["state"] == "firing", alert
    assert alert["activeAt"] == time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t0))
    assert s.stop() == 0
    # Looking back less far than the last sample, the state is not found.
    s = make_server(*args, "--rules.alert.for-outage-tolerance", "30s")
    feed_and_evaluate(s, [13])
    assert [a["state"] for a in s.get_json("/api/v1/alerts")["data"]["alerts"]] == ["pending"]
    # Without the data directory the same evaluation starts it pending.
    s = make_server("--rule-file", str(path), "--rules.manual-evaluation")
    feed_and_evaluate(s, [12])
    assert [a["state"] for a in s.get_json("/api/v1/alerts")["data"]["alerts"]] == ["pending"]


class Alertmanager:
    """Debian's prometheus-alertmanager on a loopback port, clustering off;
    with a web configuration, behind TLS and basic authentication."""

    def __init__(self, tmp_path, port, web_config=None, ca=None, auth=None, scheme=None):
        binary = require_tool("prometheus-alertmanager")
        config = tmp_path / "am.yml"
        config.write_text("route:\n  receiver: 'null'\n  group_wait: 1s\nreceivers:\n- name: 'null'\n")
        self.url = f"{scheme or ('https' if web_config else 'http')}://127.0.0.1:{port}"
        self.context = ssl.create_default_context(cafile=ca) if ca else None
        if self.context:
            self.context.check_hostname = False  # its certificate names am.test
        self.auth = auth
        self.log = open(tmp_path / f"am-{time.monotonic_ns()}.log", "w")
        args = [binary, f"--config.file={config}", f"--storage.path={tmp_path / 'am-data'}",
                f"--web.listen-address=127.0.0.1:{port}", "--cluster.listen-address="]
        if web_config:
            args.append(f"--web.config.file={web_config}")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=self.log, preexec_fn=die_with_parent)
        wait_for(lambda: self._get("/-/ready") is not None, "Alertmanager did not start")

    def _get(self, path):
        request = urllib.request.Request(self.url + path)
        if self.auth:
            request.add_header("Authorization", "Basic " + base64.b64encode(self.auth.encode()).decode())
        try:
            with urllib.request.urlopen(request, timeout=5, context=self.context) as r:
                return r.read().decode()
        except OSError:
            return None

    def alerts(self):
        return json.loads(self._get("/api/v2/alerts") or "[]")

    def received(self, status):
        return sum(float(line.split()[-1]) for line in (self._get("/metrics") or "").splitlines()
                   if line.startswith("alertmanager_alerts_received_total") and f'status="{status}"' in line)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(STOP_TIMEOUT)
        self.log.close()


def wait_for(condition, message, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, message
        time.sleep(0.1)


def server_metric(server, prefix):
    status, _, body = server.request("GET", "/metrics")
    assert status == 200
    total = 0.0
    for line in body.decode().splitlines():
        if line.startswith(prefix + " ") or line.startswith(prefix + "{"):
            total += float(line.split()[-1])
    return total


def test_alertmanager_gets_firing_then_resolved(make_server, tmp_path):
    """The Alertmanager is down at first: the alert waits in the queue and is
    tried again; once it is up it gets the firing alert with its labels and
    annotations, then the resolved one."""
    port = free_port()
    path = tmp_path / "rules.yml"
    path.write_text("groups:\n- name: g\n  rules:\n  - alert: ServiceDown\n    expr: service_down\n"
                    "    labels: {severity: page}\n"
                    "    annotations: {summary: '{{ $labels.service }} is down on {{ $externalLabels.site }}'}\n")
    s = make_server("--rule-file", str(path), "--rules.manual-evaluation", "--alertmanager.url",
                    f"http://127.0.0.1:{port}/", "--external-label", "site=lab")
    now = int(time.time())
    series = [("__name__", "service_down"), ("service", "sshd")]
    remote_write(s, [(series, [(now * 1000, 1.0)])])
    evaluate(s, now)
    wait_for(lambda: server_metric(s, "vorlume_server_notifications_errors_total") >= 2,
             "no failed attempts while the Alertmanager is down")
    assert server_metric(s, "vorlume_server_notifications_queue_length") == 1
    am = Alertmanager(tmp_path, port)
    try:
        wait_for(lambda: am.alerts(), "the Alertmanager got no alert")
        [alert] = am.alerts()
        assert alert["labels"] == {"alertname": "ServiceDown", "service": "sshd", "severity": "page", "site": "lab"}
        assert alert["annotations"] == {"summary": "sshd is down on lab"}
        assert alert["status"]["state"] == "active"
        assert alert["generatorURL"].startswith(s.url + "/graph?g0.expr=service_down")
        # Alertmanager's "Source" link opens the graph page, which reads g0.*.
        with urllib.request.urlopen(alert["generatorURL"], timeout=30) as page:
            assert page.status == 200 and page.headers["Content-Type"].startswith("text/html")
            assert b"<title>vorlume" in page.read()
        wait_for(lambda: server_metric(s, "vorlume_server_notifications_queue_length") == 0, "queue not emptied")
        assert server_metric(s, "vorlume_server_notifications_sent_total") == 1
        # A stale marker ends the series: the alert resolves and is sent once more.
        stale = struct.unpack("<d", struct.pack("<Q", 0x7ff0000000000002))[0]
        time.sleep(max(0.0, now + 1.2 - time.time()))  # so that the Alertmanager reads endsAt as past
        remote_write(s, [(series, [((now + 1) * 1000, stale)])])
        evaluate(s, now + 1)
        assert s.get_json("/api/v1/alerts")["data"]["alerts"] == []
        wait_for(lambda: server_metric(s, "vorlume_server_notifications_sent_total") == 2, "resolved not sent",
                 timeout=10)
        wait_for(lambda: am.received("resolved") >= 1, "the Alertmanager got no resolved alert")
        wait_for(lambda: am.alerts() == [], "the alert is still active in the Alertmanager")
        assert server_metric(s, "vorlume_server_notifications_dropped_total") == 0
    finally:
        am.stop()


HOSTILE = [
    ("POST", "/-/rules/evaluate", 400, b'invalid parameter \\"time\\"'),
    ("POST", "/-/rules/evaluate?time=soon", 400, b'cannot parse \\"soon\\"'),
    ("POST", "/-/rules/evaluate?time=-5", 400, b"valid timestamp"),
    ("POST", "/-/rules/evaluate?time=1e400", 400, b"valid timestamp"),
    ("GET", "/-/rules/evaluate?time=100", 405, b"not allowed"),
    ("GET", "/api/v1/rules?type=alert%00", 400, b"NUL"),
    ("GET", "/api/v1/rules?type=ALERT", 400, b"not supported value"),
    ("POST", "/api/v1/alerts", 405, b"not allowed"),
]


def test_hostile_requests_to_the_rules(make_server, tmp_path):
    path = tmp_path / "rules.yml"
    path.write_text(GOOD)
    s = make_server("--rule-file", str(path), "--rules.manual-evaluation")
    remote_write(s, [([("__name__", "x"), ("job", "a")], [(1000000, 2.0)])])
    for method, target, code, fragment in HOSTILE:
        status, _, body = s.request(method, target)
        assert (status, fragment in body) == (code, True), (target, status, body)
    evaluate(s, 1000)
    [alert] = s.get_json("/api/v1/alerts")["data"]["alerts"]
    assert alert["labels"] == {"alertname": "X", "job": "a", "severity": "page"} and alert["state"] == "pending"
    assert alert["annotations"] == {"summary": "a is 2"} and alert["value"] == "2e+00"
    groups = s.get_json("/api/v1/rules?type=record")["data"]["groups"]
    assert [r["type"] for g in groups for r in g["rules"]] == ["recording"]


def test_full_queue_drops_the_oldest_and_counts_them(make_server, tmp_path):
    path = tmp_path / "rules.yml"
    path.write_text("groups:\n- name: g\n  rules:\n  - alert: Down\n    expr: down\n")
    s = make_server("--rule-file", str(path), "--rules.manual-evaluation", "--alertmanager.url",
                    f"http://127.0.0.1:{free_port()}", "--alertmanager.notification-queue-capacity", "2")
    remote_write(s, [([("__name__", "down"), ("host", f"h{i}")], [(1000000, 1.0)]) for i in range(5)])
    evaluate(s, 1000)
    assert server_metric(s, "vorlume_server_notifications_queue_length") == 2
    assert server_metric(s, "vorlume_server_notifications_dropped_total") == 3
    assert server_metric(s, "vorlume_server_notifications_queue_capacity") == 2


@no_sighup
def test_reload_marks_the_series_of_removed_rules_stale(make_server, tmp_path):
    path = tmp_path / "rules.yml"
    two = "groups:\n- name: g\n  rules:\n  - record: kept:x\n    expr: x\n  - record: removed:x\n    expr: x\n"
    path.write_text(two)
    s = make_server("--rule-file", str(path), "--rules.manual-evaluation")
    remote_write(s, [([("__name__", "x")], [(1000000, 1.0), (1060000, 2.0)])])
    evaluate(s, 1000)
    path.write_text(two.replace("  - record: removed:x\n    expr: x\n", ""))
    s.proc.send_signal(signal.SIGHUP)
    wait_for(lambda: len(s.get_json("/api/v1/rules")["data"]["groups"][0]["rules"]) == 1, "not reloaded")
    evaluate(s, 1060)
    body = wire.snappy_compress(wire.read_request([(1000000, 1060000, [(wire.EQ, "__name__", "removed:x")])]))
    status, _, data = s.request("POST", "/api/v1/read", body,
                                {"Content-Type": "application/x-protobuf", "Content-Encoding": "snappy"})
    [[(labels, samples)]] = wire.read_response(wire.snappy_decompress(data))
    assert samples[0] == (1000000, 1.0)
    assert samples[1][0] == 1060000 and struct.pack("<d", samples[1][1]) == struct.pack("<Q", 0x7ff0000000000002)
    assert [v for _, v in remote_read(s, "kept:x", 1060000)] == [2.0]


def bcrypt_users():
    """An Alertmanager web config's user vorlume, password s3cret."""
    import crypt  # libxcrypt's, which makes bcrypt hashes
    hashed = crypt.crypt("s3cret", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 5))
    return f"basic_auth_users:\n  vorlume: '{hashed}'\n"


def alert_with_two_passwords(make_server, d, am, url, alert, http_config):
    """Two servers send the alert `alert` to am at url, one with the right
    password (s3cret), one with a wrong one, each through the
    --alertmanager.http-config that http_config(password) writes. Checks
    that only the right one's alert arrives and the wrong one's refusals are
    counted; returns the rule file and the servers by password."""
    rules = d / "rules.yml"
    rules.write_text(f"groups:\n- name: g\n  rules:\n  - alert: {alert}\n    expr: up\n")
    servers = {}
    for password in ("s3cret", "wrong"):
        path = d / f"http-{password}.yml"
        path.write_text(http_config(password))
        s = make_server("--rule-file", str(rules), "--rules.manual-evaluation", "--alertmanager.url", url,
                        "--alertmanager.http-config", str(path), "--external-label", f"password={password}")
        remote_write(s, [([("__name__", "up"), ("job", "api")], [(int(time.time()) * 1000, 1.0)])])
        evaluate(s, int(time.time()))
        servers[password] = s
    wait_for(lambda: am.alerts(), "the Alertmanager got no alert")
    wait_for(lambda: server_metric(servers["wrong"], "vorlume_server_notifications_errors_total") >= 2,
             "the refused requests are not counted")
    assert [a["labels"]["password"] for a in am.alerts()] == ["s3cret"]
    assert server_metric(servers["s3cret"], "vorlume_server_notifications_sent_total") == 1
    return rules, servers


@pytest.mark.skipif(bool(EMULATOR), reason="on Windows certificates are checked against the Windows store, "
                    "which ca_file does not reach (refused: test_basic_auth_over_http_...)")
def test_alertmanager_behind_tls_and_basic_auth(make_server, tmp_path):
    """The requests carry basic authentication and check the Alertmanager's
    certificate against ca_file under server_name; a wrong password is
    refused, counted and tried again."""
    def openssl(*args):
        subprocess.run([require_tool("openssl"), *map(str, args)], check=True, capture_output=True)

    d = tmp_path
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=ca",
            "-keyout", d / "ca.key", "-out", d / "ca.crt")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=am.test", "-keyout", d / "am.key", "-out", d / "am.csr")
    (d / "ext").write_text("subjectAltName=DNS:am.test\n")
    openssl("x509", "-req", "-in", d / "am.csr", "-CA", d / "ca.crt", "-CAkey", d / "ca.key", "-CAcreateserial",
            "-days", "2", "-out", d / "am.crt", "-extfile", d / "ext")
    (d / "am-web.yml").write_text(f"tls_server_config:\n  cert_file: {d / 'am.crt'}\n  key_file: {d / 'am.key'}\n"
                                  + bcrypt_users())
    port = free_port()
    am = Alertmanager(tmp_path, port, web_config=d / "am-web.yml", ca=str(d / "ca.crt"), auth="vorlume:s3cret")

    def http_config(password):
        (d / password).write_text(password + "\n")
        return (f"basic_auth:\n  username: vorlume\n  password_file: {d / password}\n"
                f"tls_config:\n  ca_file: {d / 'ca.crt'}\n  server_name: am.test\n")
    try:
        url = f"https://127.0.0.1:{port}"
        _, servers = alert_with_two_passwords(make_server, d, am, url, "Secure", http_config)
        assert server_metric(servers["wrong"], "vorlume_server_notifications_queue_length") == 1
    finally:
        am.stop()


def test_basic_auth_over_http_to_a_real_alertmanager(make_server, tmp_path):
    """Basic authentication without TLS, as a loopback Alertmanager takes it:
    the right password delivers, a wrong one is refused and counted. On
    Windows, a tls_config the client cannot honour refuses the start."""
    (tmp_path / "am-web.yml").write_text(bcrypt_users())
    port = free_port()
    am = Alertmanager(tmp_path, port, web_config=tmp_path / "am-web.yml", auth="vorlume:s3cret", scheme="http")
    try:
        rules, _ = alert_with_two_passwords(
            make_server, tmp_path, am, f"http://127.0.0.1:{port}", "Plain",
            lambda password: f"basic_auth:\n  username: vorlume\n  password: {password}\n")
    finally:
        am.stop()
    if EMULATOR:
        import conftest
        for field in ("ca_file: ca.pem", "server_name: am.test", "cert_file: c.pem\n  key_file: k.pem"):
            (tmp_path / "tls.yml").write_text(f"tls_config:\n  {field}\n")
            r = subprocess.run([*EMULATOR, conftest.SERVER_BIN, "--listen", "127.0.0.1:0", "--rule-file",
                                str(rules), "--alertmanager.url", "https://127.0.0.1:1", "--alertmanager.http-config",
                                str(tmp_path / "tls.yml")], capture_output=True, text=True, timeout=STOP_TIMEOUT,
                               stdin=subprocess.DEVNULL)
            assert r.returncode == 1 and "Windows certificate store" in r.stderr, r.stderr


def test_http_config_that_does_not_read_refuses_the_start(tmp_path):
    import conftest
    (tmp_path / "rules.yml").write_text(GOOD)
    for text, why in [("basic_auth: [x]\n", "expected a map"), ("tls_config:\n  ca: x\n", "field ca not found"),
                      ("basic_auth:\n  password_file: /nonexistent\n", "cannot read /nonexistent"),
                      ("tls_config:\n  cert_file: a.pem\n", "both cert_file and key_file")]:
        (tmp_path / "http.yml").write_text(text)
        r = subprocess.run([*conftest.EMULATOR, conftest.SERVER_BIN, "--listen", "127.0.0.1:0", "--rule-file",
                            str(tmp_path / "rules.yml"), "--alertmanager.url", "http://127.0.0.1:1",
                            "--alertmanager.http-config", str(tmp_path / "http.yml")],
                           capture_output=True, text=True, timeout=STOP_TIMEOUT)
        assert r.returncode == 1 and why in r.stderr and len(r.stderr.splitlines()) == 1, r.stderr


def test_groups_run_on_their_own_at_aligned_times(make_server, tmp_path):
    path = tmp_path / "rules.yml"
    path.write_text("groups:\n- name: fast\n  interval: 1s\n  rules:\n  - record: fast:one\n    expr: vector(1)\n")
    s = make_server("--rule-file", str(path))
    wait_for(lambda: server_metric(s, "vorlume_server_rule_group_iterations_total") >= 3, "the group does not run")
    body = wire.snappy_compress(wire.read_request([(0, 2**62, [(wire.EQ, "__name__", "fast:one")])]))
    status, _, data = s.request("POST", "/api/v1/read", body,
                                {"Content-Type": "application/x-protobuf", "Content-Encoding": "snappy"})
    [[(labels, samples)]] = wire.read_response(wire.snappy_decompress(data))
    times = [t for t, _ in samples]
    assert len(times) >= 3 and all(b - a == 1000 for a, b in zip(times, times[1:])), times
    [rule] = s.get_json("/api/v1/rules")["data"]["groups"][0]["rules"]
    assert rule["health"] == "ok" and rule["lastEvaluation"] != "0001-01-01T00:00:00Z"
    metrics = s.request("GET", "/metrics")[2].decode()
    for family in ("rule_group_iterations_missed_total", "rule_evaluation_failures_total",
                   "rule_group_last_evaluation_samples", "rule_evaluation_duration_seconds_count"):
        assert f"vorlume_server_{family}" in metrics


def shape(value):
    """A JSON answer with its times left out, and lists of alerts in label
    order (Prometheus's own order is its map's)."""
    if isinstance(value, dict):
        return {k: sorted(shape(v), key=lambda a: sorted(a["labels"].items())) if k == "alerts" else shape(v)
                for k, v in value.items() if k not in ("evaluationTime", "lastEvaluation", "activeAt")}
    if isinstance(value, list):
        return [shape(v) for v in value]
    return value


def test_rules_and_alerts_answers_as_prometheus_gives_them(make_server, tmp_path):
    """The same rule file, samples and Alertmanager in vorlume and in a real
    Prometheus: /api/v1/rules (every type filter, the queries printed as
    Prometheus prints them), /api/v1/alerts and /api/v1/alertmanagers agree
    in their keys, their order and every value but times."""
    rules = tmp_path / "rules.yml"
    rules.write_text("""groups:
- name: disks
  interval: 1s
  rules:
  - record: disk:free:sum
    expr: sum  without(mount)(disk_free_bytes{mount!="",mount=~".+"}) # all of them
    labels: {team: ops}
  - alert: DiskFull
    expr: disk_free_bytes<2e9 unless on() count_over_time(none{a='b'}[1h:5m] offset 1d @ 0)>1e6
    labels: {severity: page}
    annotations: {summary: '{{ $labels.mount }} has {{ $value | humanize1024 }}B left'}
  - alert: DiskSlow
    expr: disk_free_bytes
    for: 1h
    keep_firing_for: 5m
  - record: broken
    expr: disk_free_bytes
    labels: {mount: same}
""")
    port, am_port = free_port(), free_port()  # no Alertmanager listens: only the list is compared
    (tmp_path / "prometheus.yml").write_text(
        f"global:\n  evaluation_interval: 1s\nrule_files: [{rules}]\n"
        f"alerting:\n  alertmanagers:\n  - path_prefix: /am/\n    static_configs:\n"
        f"    - targets: ['127.0.0.1:{am_port}']\n")
    log = open(tmp_path / "prometheus.log", "w")
    prom = subprocess.Popen([require_tool("prometheus"), f"--config.file={tmp_path / 'prometheus.yml'}",
                             f"--storage.tsdb.path={tmp_path / 'tsdb'}", f"--web.listen-address=127.0.0.1:{port}",
                             "--web.enable-remote-write-receiver", "--log.level=warn"],
                            stdout=log, stderr=log, preexec_fn=die_with_parent)
    try:
        def get(path):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
                    return json.loads(r.read())
            except OSError:
                return None

        wait_for(lambda: get("/api/v1/status/buildinfo"), "Prometheus did not start")
        s = make_server("--rule-file", str(rules), "--rules.manual-evaluation",
                        "--alertmanager.url", f"http://127.0.0.1:{am_port}/am/")
        now = int(time.time() * 1000)
        series = [([("__name__", "disk_free_bytes"), ("mount", m)], [(now, v)]) for m, v in (("/", 1.5e9), ("/boot", 3e9))]
        remote_write(s, series)
        body = wire.snappy_compress(wire.write_request(series))
        req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v1/write", data=body, method="POST",
                                     headers={"Content-Type": "application/x-protobuf", "Content-Encoding": "snappy"})
        urllib.request.urlopen(req, timeout=10).read()
        evaluate(s, now / 1000)

        def settled():
            a = get("/api/v1/alerts")
            return a and len(a["data"]["alerts"]) == 3 and get("/api/v1/rules")["data"]["groups"][0]["rules"][0][
                "health"] == "ok" and get("/api/v1/alertmanagers")["data"]["activeAlertmanagers"]

        wait_for(settled, "Prometheus did not evaluate the rules")
        for path in ("/api/v1/rules", "/api/v1/rules?type=alert", "/api/v1/rules?type=record", "/api/v1/alerts",
                     "/api/v1/alertmanagers"):
            theirs, ours = get(path), s.get_json(path)
            theirs["data"].get("groups", [{}])[0]["file"] = str(rules)
            assert list(ours) == list(theirs) and json.dumps(shape(ours)) == json.dumps(shape(theirs)), path
    finally:
        prom.terminate()
        prom.wait(STOP_TIMEOUT)
        log.close()


def test_an_alertmanager_that_never_answers_times_out(make_server, tmp_path):
    """A listener that takes the connection and never answers: each request
    ends at --alertmanager.timeout, is counted, and the alert stays queued."""
    import socket
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)  # the kernel completes connections; nothing ever reads them
    try:
        path = tmp_path / "rules.yml"
        path.write_text("groups:\n- name: g\n  rules:\n  - alert: Down\n    expr: down\n")
        s = make_server("--rule-file", str(path), "--rules.manual-evaluation", "--alertmanager.url",
                        f"http://127.0.0.1:{silent.getsockname()[1]}", "--alertmanager.timeout", "200ms")
        remote_write(s, [([("__name__", "down")], [(1000000, 1.0)])])
        evaluate(s, 1000)
        wait_for(lambda: server_metric(s, "vorlume_server_notifications_errors_total") >= 2, "no timeouts counted")
        assert server_metric(s, "vorlume_server_notifications_queue_length") == 1
        assert "Timeout was reached" in s.log_text() or "timed out" in s.log_text().lower()
    finally:
        silent.close()


@pytest.mark.skipif(bool(EMULATOR), reason="under wine the .exe gives up the hung exchange at the flush's end but "
                    "does not exit while WinHTTP still holds it; what a real Windows does is not known here")
def test_a_hung_alertmanager_does_not_hold_up_shutdown(make_server, tmp_path):
    """A request under way to an Alertmanager that never answers, with a
    timeout of a minute: SIGTERM ends it with the 5 s of the last try (the
    bound here is generous), the alert logged as unsent."""
    import socket
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    try:
        path = tmp_path / "rules.yml"
        path.write_text("groups:\n- name: g\n  rules:\n  - alert: Down\n    expr: down\n")
        s = make_server("--rule-file", str(path), "--rules.manual-evaluation", "--alertmanager.url",
                        f"http://127.0.0.1:{silent.getsockname()[1]}", "--alertmanager.timeout", "60s")
        remote_write(s, [([("__name__", "down")], [(1000000, 1.0)])])
        evaluate(s, 1000)
        wait_for(lambda: server_metric(s, "vorlume_server_notifications_queue_length") == 1, "nothing queued")
        time.sleep(0.5)  # the request is under way
        began = time.monotonic()
        assert s.stop() == 0, s.log_text()
        assert time.monotonic() - began < 15, s.log_text()
        assert "stopping with 1 alert notification(s) unsent" in s.log_text()
    finally:
        silent.close()


def test_keep_firing_for_keeps_a_resolved_alert_firing(make_server, tmp_path):
    path = tmp_path / "rules.yml"
    path.write_text("groups:\n- name: k\n  rules:\n  - alert: K\n    expr: kx\n    keep_firing_for: 5m\n")
    s = make_server("--rule-file", str(path), "--rules.manual-evaluation")
    t = 1700000000
    stale = struct.unpack("<d", struct.pack("<Q", 0x7ff0000000000002))[0]
    remote_write(s, [([("__name__", "kx")], [(t * 1000, 1.0), ((t + 1) * 1000, stale)])])
    evaluate(s, t)
    [alert] = s.get_json("/api/v1/alerts")["data"]["alerts"]
    assert alert["state"] == "firing" and "keepFiringSince" not in alert
    evaluate(s, t + 1)
    [alert] = s.get_json("/api/v1/alerts")["data"]["alerts"]
    assert list(alert) == ["labels", "annotations", "state", "activeAt", "keepFiringSince", "value"]
    assert alert["state"] == "firing" and alert["keepFiringSince"] == "2023-11-14T22:13:21Z"
    evaluate(s, t + 301)
    assert s.get_json("/api/v1/alerts")["data"]["alerts"] == []


LIMITED = """groups:
- name: limited
  rules:
  - record: too:many
    expr: count_over_time(vector(1)[3d:1ms])
  - record: too:long
    expr: count_over_time(timestamp(x)[290y:1ms])
  - record: after:them
    expr: vector(1)
  - alert: QueriesOverTheLimit
    expr: vector(1)
    annotations:
      summary: '{{ with query "count_over_time(vector(1)[3d:1ms])" }}{{ . }}{{ end }}'
"""


def test_rules_meet_the_limits_of_queries(make_server, tmp_path):
    """A rule's query, and a template's, run under --max-samples and
    --query.timeout as /api/v1/query does: the rule fails with the limit's
    text, the rules after it run, the server's memory stays small."""
    path = tmp_path / "rules.yml"
    path.write_text(LIMITED)
    s = make_server("--rule-file", str(path), "--rules.manual-evaluation", "--max-samples", "1000",
                    "--query.timeout", "1s")
    remote_write(s, [([("__name__", "x")], [(1000000, 1.0)])])
    before = s.rss_kib("VmHWM")
    status, _, body = s.request("POST", "/-/rules/evaluate?time=1000")
    assert status in (200, 422), body  # the template's failure is the alert's, not the evaluation's
    assert s.rss_kib("VmHWM") - before < 200 * 1024
    rules = {r["name"]: r for r in s.get_json("/api/v1/rules")["data"]["groups"][0]["rules"]}
    assert (rules["too:many"]["health"], rules["too:many"]["lastError"]) == (
        "err", "query processing would load too many samples into memory in query execution")
    assert (rules["too:long"]["health"], rules["too:long"]["lastError"]) == (
        "err", "query timed out in expression evaluation")
    assert rules["after:them"]["health"] == "ok"
    assert s.request("GET", "/-/healthy")[0] == 200


@no_sighup
def test_stopping_cancels_a_rule_evaluation_in_progress(make_server, tmp_path):
    """An evaluation that would run for hours under a long --query.timeout
    ends when the rules are read again (SIGHUP) and when the server stops."""
    path = tmp_path / "rules.yml"
    path.write_text("groups:\n- name: endless\n  interval: 1s\n  rules:\n  - record: endless\n"
                    "    expr: count_over_time(timestamp(x)[290y:1ms])\n")
    s = make_server("--rule-file", str(path), "--query.timeout", "1h")
    remote_write(s, [([("__name__", "x")], [(int(time.time() * 1000), 1.0)])])
    time.sleep(2)  # the first evaluation starts within its interval
    s.proc.send_signal(signal.SIGHUP)
    deadline = time.monotonic() + 20
    while "rule files read again" not in s.log_text():
        assert time.monotonic() < deadline, s.log_text()
        time.sleep(0.1)
    time.sleep(2)
    started = time.monotonic()
    assert s.stop() == 0, s.log_text()
    assert time.monotonic() - started < 20  # the server's own bound is 10 s for connections, 5 s for the rest
