"""The HTTP API: queries answer as a real Prometheus 2.42 answers them for
the same samples (a twin fed the loaded server's samples through remote
write; answers compared by curl, GET and POST form, and by promtool), the
compact layout, listings and selections against the library's own, and bad
input refused with its status code and error body without touching the
store."""
import gzip
import http.client
import json
import math
import os
import shutil
import subprocess
import sys
import types
import urllib.parse

import pytest

import remote_wire as wire
from conftest import (INGESTS, T0, curl, die_with_parent, free_port, http_request, library_answer,
                      parse_exposition, require_tool, same_number)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import promql_diff as diff  # noqa: E402

# (query, time parameter as sent, the evaluation time it stands for: the
# answers carry it, so Prometheus's reading of the time is checked too)
INSTANT = [
    ("windows_cpu_time_total", "1700000045", 1700000045000),
    ('windows_cpu_time_total{core="3",mode!="idle"}', "1700000040.5", 1700000040500),
    ('rate(windows_cpu_time_total{mode="idle"}[1m])', "2023-11-14T22:14:05Z", 1700000045000),
    ('sum(rate(windows_cpu_time_total{mode="idle"}[1m]))', "1700000045", 1700000045000),
    ("irate(windows_net_bytes_recv_sec[5m])", "1700000050", 1700000050000),
    ("avg(windows_cpu_usage_percent)", "1700000031", 1700000031000),
    ("min(windows_cpu_usage_percent)", "1700000016", 1700000016000),
    ("max(windows_logical_disk_free_bytes)", "1700000046", 1700000046000),
    ("count(windows_cpu_time_total)", "1700000046", 1700000046000),
    # The evaluation time shows in an aggregate's timestamp: the fraction of
    # the number's double rounded to milliseconds (...30.1225 is
    # ...30.12249994 as a double, ...30.1235 is ...30.12350011), RFC 3339
    # fractions cut.
    ("count(windows_memory_load_percent)", "1700000030.1235", 1700000030124),
    ("count(windows_memory_load_percent)", "1700000030.1225", 1700000030122),
    ("count(windows_memory_load_percent)", "1700000030.1255", 1700000030125),
    ("count(windows_memory_load_percent)", "1700000030.0004999", 1700000030000),
    ("count(windows_memory_load_percent)", "1.7000000451e9", 1700000045100),
    ("count(windows_memory_load_percent)", "2023-11-14T23:13:50.9999+01:00", 1700000030999),
    ("process_cpu_seconds_total", "1700000045", 1700000045000),
    ('{__name__="windows_system_processes"}', "1700000045", 1700000045000),
    ("edge_label_text", "1700000045", 1700000045000),
    ("edge_unicode", "1700000045", 1700000045000),
    ("no_such_metric", "1700000045", 1700000045000),
    ("", "1700000045", 1700000045000),          # the missing-query body, 400
]

# (query, start, end, step as sent; start, end, step in ms they stand for)
RANGE = [
    ("windows_memory_load_percent", "1700000000", "1700000060", "15s", T0, T0 + 60000, 15000),
    ('sum(rate(windows_cpu_time_total{mode="idle"}[1m]))', "1700000000", "1700000060", "7.5",
     T0, T0 + 60000, 7500),
    ("max(windows_cpu_usage_percent)", "2023-11-14T22:13:20Z", "2023-11-14T22:14:20Z", "1m",
     T0, T0 + 60000, 60000),
    ("windows_net_is_up", "1700000000.0005", "1700000000.0105", "0.001", T0, T0 + 10, 1),
    ('windows_cpu_time_total{core="0"}', "1700000000", "1700000045", "1h30m", T0, T0 + 45000, 5400000),
    # 11,001 points: (end - start) / step is 11,000, the most allowed.
    ("count(windows_system_threads)", "1700000000", "1700011000", "1", T0, T0 + 11000000, 1000),
]

LABELS = ["__name__", "core", "mode", "volume", "nic", "process", "text", "city", "a-b", "no_such_label"]


def call(server, path, params, post):
    """(status, body) of a curl request with params in the query string or a form body."""
    args = ["-o", "-", "-w", "\n%{http_code}"]
    for name, value in params:
        args += ["--data-urlencode", f"{name}={value}"]
    if not post:
        args.insert(0, "-G")
    out = curl(*args, server.url + path)
    body, _, code = out.rpartition(b"\n")
    return int(code), body


def as_parsed(text):
    """An answer as parsed JSON, with member order and duplicate keys kept."""
    return json.loads(text, object_pairs_hook=lambda pairs: ("object", pairs))


@pytest.fixture(scope="module")
def prometheus(loaded_server, tmp_path_factory):
    """A Prometheus 2.42 holding every sample the loaded server holds: read
    from it by remote read (exact times and value bits) and written into
    Prometheus by remote write. (host, port)."""
    work = tmp_path_factory.mktemp("prometheus")
    config = str(work / "prometheus.yml")
    diff.write_config(config)
    port = free_port()
    command = diff.prometheus_command(str(work / "data"), config, port)
    command[0] = require_tool("prometheus")
    log = open(work / "prometheus.log", "wb")
    proc = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
    try:
        base = "http://127.0.0.1:%d" % port
        diff.wait_ready(base, proc)
        read = wire.snappy_compress(wire.read_request([(-2**62, 2**62, [(wire.NEQ, "__name__", "")])]))
        status, _, body = loaded_server.request("POST", "/api/v1/read", read, {
            "Content-Encoding": "snappy", "Content-Type": "application/x-protobuf"})
        if status == 400 and b"built without remote write and read" in body:
            pytest.skip("this build (Windows) has no remote read to copy its samples into Prometheus with")
        assert status == 200, body
        series = [(sorted(labels), samples) for labels, samples in
                  wire.read_response(wire.snappy_decompress(body))[0]]
        assert len(series) > 100
        diff.feed(base, [wire.snappy_compress(wire.write_request(series))])
        yield "127.0.0.1", port
    finally:
        proc.terminate()
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
        shutil.rmtree(work / "data", ignore_errors=True)


def prometheus_call(prometheus, path, params, post):
    """(status, body) of Prometheus for the same request."""
    form = urllib.parse.urlencode(params)
    if post:
        status, _, body = http_request(*prometheus, "POST", path, form.encode(),
                                       {"Content-Type": "application/x-www-form-urlencoded"})
    else:
        status, _, body = http_request(*prometheus, "GET", path + "?" + form)
    return status, body


def assert_prometheus_answer(status, body, want_status, want, expr, kind="instant"):
    """vorlume's answer is Prometheus's: the same status, error type and
    error text, or the same result as Prometheus's tests compare them (the
    series set, labels exact, values within 1e-9 and written alike), laid
    out compact."""
    assert b"\n" not in body
    assert status == want_status, (body, want)
    answer, expected = json.loads(body), json.loads(want)
    if expected["status"] == "error":
        assert answer == expected
        return
    case = types.SimpleNamespace(kind=kind, node=types.SimpleNamespace(text=expr, topk=False, ordered=False))
    try:
        diff.compare_answers(case, want_status, want, status, body)
    except diff.Difference as d:
        pytest.fail("%s: %s" % (d.category, d.detail))


@pytest.mark.parametrize("post", [False, True], ids=["GET", "POST"])
@pytest.mark.parametrize("expr,time_text,time_ms", INSTANT)
def test_instant_answer_is_prometheus_answer(loaded_server, prometheus, post, expr, time_text, time_ms):
    params = [("query", expr), ("time", time_text)]
    status, body = call(loaded_server, "/api/v1/query", params, post)
    assert_prometheus_answer(status, body, *prometheus_call(prometheus, "/api/v1/query", params, post), expr)
    answer = json.loads(body)
    if answer["status"] == "success" and answer["data"]["result"]:
        assert answer["data"]["result"][0]["value"][0] == time_ms / 1000


@pytest.mark.parametrize("post", [False, True], ids=["GET", "POST"])
@pytest.mark.parametrize("expr,start,end,step,start_ms,end_ms,step_ms", RANGE)
def test_range_answer_is_prometheus_answer(loaded_server, prometheus, post, expr, start, end, step,
                                           start_ms, end_ms, step_ms):
    params = [("query", expr), ("start", start), ("end", end), ("step", step)]
    status, body = call(loaded_server, "/api/v1/query_range", params, post)
    assert_prometheus_answer(status, body, *prometheus_call(prometheus, "/api/v1/query_range", params, post),
                             expr, "range")
    times = {t for s in json.loads(body)["data"]["result"] for t, _ in s["values"]}
    assert times and all(round(t * 1000 - start_ms) % step_ms == 0 and start_ms <= t * 1000 <= end_ms
                         for t in times)


def test_listings_are_complete_and_sorted(loaded_server):
    """The library's listings (in order of first appearance) hold the same
    names and values; the server's are sorted, as Prometheus sorts them."""
    for post in (False, True):
        status, body = call(loaded_server, "/api/v1/labels", [], post)
        assert status == 200
        assert json.loads(body)["data"] == sorted(json.loads(library_answer("names"))["data"])
    for label in LABELS:
        path = "/api/v1/label/" + label.replace("-", "%2D") + "/values"
        status, body = call(loaded_server, path, [], False)
        assert status == 200
        assert json.loads(body)["data"] == sorted(json.loads(library_answer("values", label))["data"]), label


def test_listings_have_no_fixed_cut(make_server):
    """The library lists at most 256 names and 512 values; the server all."""
    server = make_server("--max-series", "2048")
    doc = [{"name": f"m{i:04d}", "labels": {f"k{i:03d}": str(i), "v": f"{i:04d}"}, "value": i}
           for i in range(600)]
    status, _, body = server.request("POST", "/api/v1/snapshot?ts=1700000000000", json.dumps(doc).encode())
    assert status == 200, body
    names = server.get_json("/api/v1/labels")["data"]
    assert len(names) == 600 + 2 and names == sorted(names)
    values = server.get_json("/api/v1/label/v/values")["data"]
    assert values == [f"{i:04d}" for i in range(600)]
    assert len(server.get_json("/api/v1/label/__name__/values")["data"]) == 600
    answer = server.get_json("/api/v1/label/v/values?limit=10")
    assert answer["data"] == [f"{i:04d}" for i in range(10)]
    assert answer["warnings"] == ["results truncated due to limit"]


def core_series(core):
    return [{"__name__": "windows_cpu_time_total", "core": core, "mode": m}
            for m in ("dpc", "idle", "interrupt", "system", "user")]


# (path, parameters, the data of the answer)
SELECTIONS = [
    ("/api/v1/series", [("match[]", 'windows_cpu_time_total{core="3"}')], core_series("3")),
    ("/api/v1/series", [("match[]", 'windows_cpu_time_total{core="3"}'),
                        ("match[]", 'windows_cpu_time_total{core="0"}'),
                        ("match[]", 'windows_cpu_time_total{core="3",mode="idle"}')],
     core_series("0") + core_series("3")),
    ("/api/v1/series", [("match[]", '{__name__="edge_requests_total",code!="500"}')],
     [{"__name__": "edge_requests_total", "code": "200", "job": "api"}]),
    ("/api/v1/series", [("match[]", "edge_requests_total"), ("limit", "1")],
     [{"__name__": "edge_requests_total", "code": "200", "job": "api"}]),
    ("/api/v1/series", [("match[]", "no_such_metric")], []),
    # start and end: a sample in that span. edge.json was ingested once, at T0 + 20 s.
    ("/api/v1/series", [("match[]", "edge_unicode"), ("start", "1700000019"), ("end", "1700000021")],
     [{"__name__": "edge_unicode", "city": "Zürich"}]),
    ("/api/v1/series", [("match[]", "edge_unicode"), ("start", "1700000021")], []),
    ("/api/v1/series", [("match[]", "edge_unicode"), ("end", "1700000019.999")], []),
    ("/api/v1/labels", [("match[]", "edge_requests_total")], ["__name__", "code", "job"]),
    ("/api/v1/labels", [("match[]", "edge_requests_total"), ("match[]", "edge_unicode")],
     ["__name__", "city", "code", "job"]),
    ("/api/v1/labels", [("match[]", "no_such_metric")], []),
    ("/api/v1/label/code/values", [("match[]", "edge_requests_total")], ["200", "500"]),
    ("/api/v1/label/code/values", [("match[]", 'edge_requests_total{code="500"}')], ["500"]),
    ("/api/v1/label/core/values", [("match[]", "windows_memory_load_percent")], []),
    ("/api/v1/label/__name__/values", [("match[]", '{job="api"}')], ["edge_requests_total"]),
    ("/api/v1/label/__name__/values", [("match[]", '{job="api"}'), ("start", "1700000021")], []),
]


@pytest.mark.parametrize("path,params,want", SELECTIONS)
def test_match_selects_series(loaded_server, path, params, want):
    for post in (False, True) if "/label/" not in path else (False,):
        status, body = call(loaded_server, path, params, post)
        assert status == 200, body
        assert json.loads(body)["data"] == want


# ------------------------------------------------- the language's corners

# Queries the store's own query subset refused or misread, and the errors
# a client shows: each is asked of Prometheus too, as an instant and as a
# range query, and must be answered alike, error texts included.
LANGUAGE = [
    "windows_memory_load_percent * 100",
    "windows_memory_load_percent > 50",
    "windows_memory_load_percent and up",
    "windows_memory_load_percent offset 1h",
    "windows_memory_load_percent @ 1700000000",
    "sum by (mode) (windows_cpu_time_total)",
    "sum(windows_cpu_time_total) without (core)",
    "avg_over_time(windows_memory_load_percent[1m])",
    "histogram_quantile(0.9, x)",
    "rate(sum(windows_cpu_time_total))",
    "SUM(windows_cpu_time_total)",
    "sum (windows_cpu_time_total)",
    "windows_memory_load_percent[1m]",
    "rate(windows_cpu_time_total)",
    "rate(windows_cpu_time_total[1w])",
    "rate(windows_cpu_time_total[1h30m])",
    "rate(windows_cpu_time_total[500ms])",
    "rate(windows_cpu_time_total[5m:1m])",
    'windows_cpu_time_total{mode=~"idle|user"}',
    'windows_cpu_time_total{mode!~"idle"}',
    "windows_cpu_time_total{mode='idle'}",
    'edge_label_text{text="a\\nb"}',
    'edge_label_text{text="say \\"hi\\" \\\\ back\\nslash"}',
    "x" * 128,
    "x{" + "l" * 64 + '="v"}',
    'x{a="' + "v" * 128 + '"}',
    "x{" + ",".join(f'l{i}="v"' for i in range(17)) + "}",
    "(windows_memory_load_percent)",
    "windows_memory_load_percent windows_cpu_time_total",
    "sum(",
    "sum()",
    "sum(windows_cpu_time_total",
    'windows_cpu_time_total{mode="idle"',
    "windows_cpu_time_total{mode=idle}",
    'windows_cpu_time_total{="idle"}',
    "{}",
    'count({core!=""})',
    'count(windows_cpu_time_total{core=""})',
    "010 + 0x10",
    "1e400",
    "0xffffffffffffffff",
    "rate(windows_cpu_time_total[0s])",
    "windows_cpu_time_total / on(core) group_left windows_cpu_time_total",
    "windows_cpu_time_total + windows_cpu_usage_percent",
    '{__name__=~"windows_cpu_.*"} * 0',
]


@pytest.mark.parametrize("expr", LANGUAGE)
def test_language_corners_answer_as_prometheus(loaded_server, prometheus, expr):
    for path, extra, kind in (
            ("/api/v1/query", [("time", "1700000045")], "instant"),
            ("/api/v1/query_range", [("start", "1700000000"), ("end", "1700000060"), ("step", "15")], "range")):
        params = [("query", expr)] + extra
        status, body = call(loaded_server, path, params, True)
        assert_prometheus_answer(status, body, *prometheus_call(prometheus, path, params, True), expr, kind)


@pytest.fixture(scope="module")
def lenient_server(tmp_path_factory):
    from conftest import Server, load
    s = Server(tmp_path_factory.mktemp("lenient"), "--max-series", "4096", "--lenient-promql")
    try:
        yield load(s)
    finally:
        rc = s.stop()
    assert rc == 0, s.log_text()


def test_lenient_promql_is_accepted_and_changes_nothing(loaded_server, lenient_server):
    assert "--lenient-promql has no effect" in lenient_server.log_text()
    for expr in LANGUAGE:
        params = [("query", expr), ("time", "1700000045")]
        assert call(lenient_server, "/api/v1/query", params, False) == \
            call(loaded_server, "/api/v1/query", params, False), expr


# (query, instant answer at 1700000045, range values at 1700000000/15/30)
SCALARS = [
    ("1+1", "2"), ("1 + 1", "2"), ("2 * (3 + 4) - 10 / 4", "11.5"), ("-1", "-1"), ("+-(2)", "-2"),
    ("0x1F", "31"), ("1e3", "1000"), (".5", "0.5"), ("1/0", "+Inf"), ("-Inf", "-Inf"), ("NaN", "NaN"),
    ("0/0", "NaN"),
]


@pytest.mark.parametrize("expr,value", SCALARS)
def test_number_literals_and_arithmetic_answer_a_scalar(loaded_server, expr, value):
    status, body = call(loaded_server, "/api/v1/query", [("query", expr), ("time", "1700000045")], True)
    assert status == 200, body
    assert json.loads(body)["data"] == {"resultType": "scalar", "result": [1700000045, value]}
    status, body = call(loaded_server, "/api/v1/query_range",
                        [("query", expr), ("start", "1700000000"), ("end", "1700000040"), ("step", "15")], False)
    assert status == 200, body
    assert json.loads(body)["data"] == {"resultType": "matrix", "result": [
        {"metric": {}, "values": [[1700000000 + 15 * i, value] for i in range(3)]}]}


# ------------------------------------------------------------------ promtool

def promtool(*args):
    return subprocess.run([require_tool("promtool"), "query", *args], check=True,
                          capture_output=True, text=True).stdout


def promtool_run(*args):
    return subprocess.run([require_tool("promtool"), "query", *args], capture_output=True, text=True)


@pytest.mark.parametrize("expr,time_text,time_ms", [c for c in INSTANT if c[0]])
def test_promtool_instant(loaded_server, prometheus, expr, time_text, time_ms):
    """promtool decodes and re-encodes both answers with Prometheus's client."""
    got = json.loads(promtool("instant", "-o", "json", f"--time={time_text}", loaded_server.url, expr))
    want = json.loads(promtool("instant", "-o", "json", f"--time={time_text}", "http://%s:%d" % prometheus, expr))
    assert sorted(got, key=json.dumps) == sorted(want, key=json.dumps)


@pytest.mark.parametrize("expr,start,end,step,start_ms,end_ms,step_ms",
                         [c for c in RANGE if "." not in c[3] and c[3] != "1"])
def test_promtool_range(loaded_server, prometheus, expr, start, end, step, start_ms, end_ms, step_ms):
    args = ["range", "-o", "json", f"--start={start}", f"--end={end}", f"--step={step}"]
    got = json.loads(promtool(*args, loaded_server.url, expr))
    want = json.loads(promtool(*args, "http://%s:%d" % prometheus, expr))
    assert got == want


def test_promtool_reports_a_parse_error_as_for_prometheus(loaded_server, prometheus):
    for expr in ("sum(", "rate(x[5m]", 'x{a="b"', "1 +"):
        got = promtool_run("instant", loaded_server.url, expr)
        want = promtool_run("instant", "http://%s:%d" % prometheus, expr)
        assert got.returncode != 0 and "parse error" in got.stderr
        assert (got.returncode, got.stderr) == (want.returncode, want.stderr), expr


# ------------------------------------------------------------ other endpoints

def test_fixed_endpoints(loaded_server):
    info = loaded_server.get_json("/api/v1/status/buildinfo")
    assert info["status"] == "success" and info["data"]["version"]
    for path in ("/-/healthy", "/-/ready"):
        status, headers, body = loaded_server.request("GET", path)
        assert status == 200 and body
        status, headers, body = loaded_server.request("HEAD", path)
        assert status == 200 and body == b""
    status, headers, body = loaded_server.request("GET", "/api/v1/query?query=up&time=1")
    assert headers["Content-Type"] == "application/json"


def test_metadata_and_exposition_types(loaded_server):
    """The snapshot sections' families are typed, with what they measure;
    other names are unknown (untyped in the exposition) unless they end in
    _total. /metrics writes the same types and help texts."""
    data = loaded_server.get_json("/api/v1/metadata")["data"]
    names = json.loads(library_answer("values", "__name__"))["data"]
    assert sorted(data) == sorted(names) and list(data) == sorted(data)
    cpu = {"type": "counter", "help": "Seconds one logical processor spent in each mode since boot.", "unit": ""}
    assert data["windows_cpu_time_total"] == [cpu]
    assert data["windows_net_bytes_recv_sec"][0]["type"] == "gauge"
    assert data["windows_memory_load_percent"] == [
        {"type": "gauge", "help": "Physical memory in use, in percent of the total.", "unit": ""}]
    assert data["edge_requests_total"] == [{"type": "counter", "help": "", "unit": ""}]
    assert data["edge_unicode"] == [{"type": "unknown", "help": "", "unit": ""}]
    assert loaded_server.get_json("/api/v1/metadata?metric=windows_cpu_time_total")["data"] == \
        {"windows_cpu_time_total": [cpu]}
    assert loaded_server.get_json("/api/v1/metadata?metric=no_such_metric")["data"] == {}
    assert list(loaded_server.get_json("/api/v1/metadata?limit=2")["data"]) == sorted(data)[:2]

    text = loaded_server.request("GET", "/metrics")[2].decode().splitlines()
    assert "# TYPE windows_cpu_time_total counter" in text
    assert "# HELP windows_cpu_time_total " + cpu["help"] in text
    assert "# TYPE windows_logical_disk_read_bytes_sec gauge" in text
    assert "# TYPE edge_requests_total counter" in text
    assert "# TYPE edge_unicode untyped" in text


def test_metrics_carry_the_newest_sample_of_every_series(loaded_server):
    status, headers, body = loaded_server.request("GET", "/metrics")
    assert status == 200
    assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    text = body.decode()
    samples = parse_exposition(text)

    newest = json.loads(library_answer("query", '{__name__!=""}', 2**63 - 1))["data"]["result"]
    for element in newest:
        labels = {k: v for k, v in element["metric"].items() if k != "__name__"}
        name = element["metric"]["__name__"]
        if name == "edge-invalid.name":  # not a name of the format: rewritten
            name, labels = "edge_invalid_name", {"a_b": "x"}
        key = (name, frozenset(labels.items()))
        assert key in samples, key
        assert same_number(samples[key], element["value"][1]), key
    assert samples[("edge_label_text", frozenset({("text", 'say "hi" \\ back\nslash')}))] == "1.5"
    assert samples[("edge_unicode", frozenset({("city", "Zürich")}))] == "3"
    assert 'text="say \\"hi\\" \\\\ back\\nslash"' in text
    assert not any(" 17000" in line for line in text.splitlines() if not line.startswith("#")), \
        "no timestamps"

    counts = library_answer("counts").split()
    assert samples[("vorlume_server_series", frozenset())] == counts[0].decode()
    assert samples[("vorlume_server_samples_total", frozenset())] == counts[1].decode()
    assert float(samples[("vorlume_server_exposition_renamed_total", frozenset())]) >= 1
    assert float(samples[("vorlume_server_requests_total",
                          frozenset({("path", "/api/v1/snapshot"), ("code", "200")}))]) >= len(INGESTS)


def test_promtool_checks_the_exposition(loaded_server):
    """The format is accepted; the only remarks of promtool's linter are on the
    store's fixed series names: those that carry a "_sec" unit abbreviation,
    and the handle count, a gauge whose name ends in "_count"."""
    body = loaded_server.request("GET", "/metrics")[2]
    proc = subprocess.run([require_tool("promtool"), "check", "metrics"], input=body,
                          capture_output=True)
    remarks = proc.stderr.decode().splitlines()
    assert proc.returncode in (0, 3), proc.stderr
    for line in remarks:
        name, _, remark = line.partition(" ")
        if name == "windows_system_handle_count":
            assert remark == 'non-histogram and non-summary metrics should not have "_count" suffix', line
            continue
        assert name.startswith("windows_") and name.endswith("_sec"), line
        assert remark == "metric names should not contain abbreviated units", line
    # The server's own series are clean.
    own = b"\n".join(l for l in body.split(b"\n") if b"vorlume_server_" in l) + b"\n"
    proc = subprocess.run([require_tool("promtool"), "check", "metrics"], input=own, capture_output=True)
    assert proc.returncode == 0, proc.stderr


# ------------------------------------------------------------------ bad input

def bad(message):
    return {"status": "error", "errorType": "bad_data", "error": message}


FORM = {"Content-Type": "application/x-www-form-urlencoded"}
RANGE_OK = "query=up&start=1700000000&end=1700000060"

# (method, path, body, headers, status, error body or None for "any JSON error")
BAD_INPUT = [
    ("GET", "/api/v1/query?query=up&time=abc", None, {}, 400,
     bad("invalid parameter \"time\": Invalid time value for 'time': cannot parse \"abc\" to a valid timestamp")),
    ("GET", "/api/v1/query?query=up&time=inf", None, {}, 400,
     bad("invalid parameter \"time\": Invalid time value for 'time': cannot parse \"inf\" to a valid timestamp")),
    ("GET", "/api/v1/query?query=up&time=2023-02-29T00:00:00Z", None, {}, 400,
     bad("invalid parameter \"time\": Invalid time value for 'time': "
         "cannot parse \"2023-02-29T00:00:00Z\" to a valid timestamp")),
    ("POST", "/api/v1/query", b"query=up&time=%zz", FORM, 400,
     bad("error parsing form values: invalid URL escape \"%zz\"")),
    ("POST", "/api/v1/query", b"query=up%2", FORM, 400,
     bad("error parsing form values: invalid URL escape \"%2\"")),
    ("GET", "/api/v1/query?query=%G0", None, {}, 400,
     bad("error parsing form values: invalid URL escape \"%G0\"")),
    ("GET", "/api/v1/query_range?query=up", None, {}, 400,
     bad("invalid parameter \"start\": cannot parse \"\" to a valid timestamp")),
    ("GET", "/api/v1/query_range?query=up&start=1700000000&end=x", None, {}, 400,
     bad("invalid parameter \"end\": cannot parse \"x\" to a valid timestamp")),
    ("GET", "/api/v1/query_range?query=up&start=1700000060&end=1700000000&step=x", None, {}, 400,
     bad("invalid parameter \"end\": end timestamp must not be before start time")),
    ("GET", "/api/v1/query_range?" + RANGE_OK, None, {}, 400,
     bad("invalid parameter \"step\": cannot parse \"\" to a valid duration")),
    ("POST", "/api/v1/query_range", (RANGE_OK + "&step=1.5s").encode(), FORM, 400,
     bad("invalid parameter \"step\": cannot parse \"1.5s\" to a valid duration")),
    ("POST", "/api/v1/query_range", (RANGE_OK + "&step=1e10").encode(), FORM, 400,
     bad("invalid parameter \"step\": cannot parse \"1e10\" to a valid duration. It overflows int64")),
    ("GET", "/api/v1/query_range?" + RANGE_OK + "&step=0", None, {}, 400,
     bad("invalid parameter \"step\": zero or negative query resolution step widths are not accepted. "
         "Try a positive integer")),
    ("GET", "/api/v1/query_range?" + RANGE_OK + "&step=-15", None, {}, 400,
     bad("invalid parameter \"step\": zero or negative query resolution step widths are not accepted. "
         "Try a positive integer")),
    ("GET", "/api/v1/query_range?query=up&start=1700000000&end=1700011001&step=1", None, {}, 400,
     bad("exceeded maximum resolution of 11,000 points per timeseries. "
         "Try decreasing the query resolution (?step=XX)")),
    ("GET", "/api/v1/labels?start=yesterday", None, {}, 400,
     bad("invalid parameter \"start\": Invalid time value for 'start': cannot parse \"yesterday\" to a valid timestamp")),
    ("GET", "/api/v1/label/core/values?end=x", None, {}, 400,
     bad("invalid parameter \"end\": Invalid time value for 'end': cannot parse \"x\" to a valid timestamp")),
    ("GET", "/api/v1/label//values", None, {}, 400, bad("invalid label name: \"\"")),
    ("GET", "/api/v1/series", None, {}, 400, bad("no match[] parameter provided")),
    ("POST", "/api/v1/series", b"start=1700000000", FORM, 400, bad("no match[] parameter provided")),
    ("GET", "/api/v1/series?match[]=up&start=x", None, {}, 400,
     bad("invalid parameter \"start\": Invalid time value for 'start': cannot parse \"x\" to a valid timestamp")),
    ("GET", "/api/v1/labels?limit=ten", None, {}, 400,
     bad("invalid parameter \"limit\": cannot parse \"ten\" to a valid limit")),
    ("GET", "/api/v1/metadata?limit=-1", None, {}, 400,
     bad("invalid parameter \"limit\": cannot parse \"-1\" to a valid limit")),
    ("POST", "/api/v1/rules", b"", FORM, 405, None),
    ("POST", "/api/v1/status/tsdb", b"", FORM, 405, None),
    ("POST", "/federate", b"", FORM, 405, None),
    ("GET", "/api/v1/nope", None, {}, 404, None),
    ("GET", "/static/nope.js", None, {}, 404, None),  # "/" is the graph page
    ("POST", "/", b"", FORM, 405, None),
    ("GET", "/api/v1/query/", None, {}, 404, None),
    ("DELETE", "/api/v1/query", None, {}, 405, None),
    ("PUT", "/api/v1/snapshot", b"[]", {}, 405, None),
    ("GET", "/api/v1/snapshot", None, {}, 405, None),
    ("POST", "/metrics", b"", {}, 405, None),
    ("POST", "/api/v1/label/core/values", b"", FORM, 405, None),
    ("POST", "/api/v1/snapshot", b"", {}, 400,
     bad("vorlume_ingest_snapshot_json: empty or invalid json parameter")),
    ("POST", "/api/v1/snapshot", b"{\"metrics\": [", {"Content-Type": "application/json"}, 400,
     bad("vorlume_ingest_snapshot_json: json parse failed")),
    ("POST", "/api/v1/snapshot", b"   ", {}, 400, bad("vorlume_ingest_snapshot_json: json parse failed")),
    ("POST", "/api/v1/snapshot", b"[{\"name\":\"x\",\"value\":1}]\0garbage", {}, 400,
     bad("the snapshot document contains a NUL byte")),
    ("POST", "/api/v1/snapshot?ts=soon", b"[]", {}, 400,
     bad("invalid parameter \"ts\": cannot parse \"soon\" to a valid timestamp in milliseconds")),
]


def store_counts(server):
    m = server.metrics()
    return m[("vorlume_server_series", frozenset())], m[("vorlume_server_samples_total", frozenset())]


# Selectors of match[] that are no series selector: Prometheus's answers.
BAD_MATCH = [
    "/api/v1/series?match[]=up%2B1",
    "/api/v1/series?match[]=sum(up)",
    "/api/v1/labels?match[]=1",
    "/api/v1/label/core/values?match[]=%7B%7D",
    "/api/v1/series?match[]=%7Bjob%3D~%22.*%22%7D",
    "/api/v1/series?match[]=up%5B5m%5D",
    "/api/v1/series?match[]=up%7Ba%3D%22b%22",
]


def test_bad_selectors_are_refused_as_prometheus_refuses_them(loaded_server, prometheus):
    before = store_counts(loaded_server)
    for path in BAD_MATCH:
        status, _, body = loaded_server.request("GET", path)
        want_status, _, want = http_request(*prometheus, "GET", path)
        assert (status, json.loads(body)) == (want_status, json.loads(want)), path
    assert store_counts(loaded_server) == before


# The rest of Prometheus's API, each asked of both: (GET or POST, path,
# parameters). Hostile and odd parameters get Prometheus's answers too.
ASKED_OF_BOTH = [
    ("GET", "/api/v1/format_query", [("query", "sum(rate(x[1m]))by(a)")]),
    ("POST", "/api/v1/format_query", [("query", 'x{b="2",a=~"1"} + on(a) group_left y offset 1d')]),
    ("GET", "/api/v1/format_query", [("query", "x"), ("query", "y")]),  # the first
    ("GET", "/api/v1/format_query", [("query", 'x{a="\\xff\\x00"}')]),  # bytes that are not UTF-8, a NUL
    ("GET", "/api/v1/format_query", [("query", "sum by (" + "a," * 2000 + "b) (x)")]),
    ("GET", "/api/v1/format_query", []),
    ("GET", "/api/v1/format_query", [("query", "")]),
    ("POST", "/api/v1/format_query", [("query", "1 +")]),
    ("GET", "/api/v1/format_query", [("query", "rate(x)")]),
    ("GET", "/api/v1/format_query", [("query", "-(" * 120 + "x" + ")" * 120)]),  # deep, split at every level
    ("GET", "/api/v1/alertmanagers", []),
    ("GET", "/api/v1/status/walreplay", []),
    ("GET", "/api/v1/targets/metadata", []),
    ("GET", "/api/v1/targets/metadata", [("limit", "2"), ("metric", "up"), ("match_target", '{job="x"}')]),
    ("GET", "/api/v1/targets/metadata", [("limit", "-5")]),
    ("GET", "/api/v1/targets/metadata", [("limit", "")]),
    ("GET", "/api/v1/targets/metadata", [("limit", "abc")]),
    ("GET", "/api/v1/targets/metadata", [("limit", "1.5")]),
    ("GET", "/api/v1/targets/metadata", [("limit", "99999999999999999999")]),
    ("GET", "/api/v1/targets/metadata", [("match_target", "{}")]),
    ("GET", "/api/v1/targets/metadata", [("match_target", "bad{")]),
    ("GET", "/api/v1/targets/metadata", [("match_target", "x + y")]),
    ("GET", "/api/v1/targets/metadata", [("limit", "x"), ("match_target", "bad{")]),  # limit is read first
]


@pytest.mark.parametrize("method,path,params", ASKED_OF_BOTH)
def test_the_rest_of_the_api_answers_as_prometheus(loaded_server, prometheus, method, path, params):
    """format_query, alertmanagers (none: no rule files), walreplay (no data
    directory, and a Prometheus that replayed nothing) and targets/metadata
    (no targets): status and body as Prometheus's."""
    status, body = call(loaded_server, path, params, method == "POST")
    want_status, want = prometheus_call(prometheus, path, params, method == "POST")
    assert (status, json.loads(body)) == (want_status, json.loads(want))


def test_the_rest_of_the_api_takes_the_methods_prometheus_takes(loaded_server, prometheus):
    for path in ("/api/v1/alertmanagers", "/api/v1/status/walreplay", "/api/v1/targets/metadata"):
        status, _, _ = loaded_server.request("POST", path, b"", {"Content-Type": "application/x-www-form-urlencoded"})
        assert status == http_request(*prometheus, "POST", path)[0] == 405, path
    for method in ("PUT", "DELETE"):
        status, _, _ = loaded_server.request(method, "/api/v1/format_query?query=x")
        assert status == http_request(*prometheus, method, "/api/v1/format_query?query=x")[0] == 405, method


def test_bad_input_is_refused_and_leaves_the_store_alone(loaded_server):
    before = store_counts(loaded_server)
    for method, path, body, headers, status, error in BAD_INPUT:
        got_status, got_headers, got_body = loaded_server.request(method, path, body, headers)
        assert got_status == status, (method, path, got_body)
        assert got_headers["Content-Type"] == "application/json", (method, path)
        answer = json.loads(got_body)
        if error:
            assert answer == error, (method, path)
        else:
            assert answer["status"] == "error" and answer["error"], (method, path)
        if status == 405:
            assert method not in got_headers["Allow"].split(", "), (method, path)
    assert store_counts(loaded_server) == before


def test_oversize_bodies_get_413(make_server):
    server = make_server("--max-body", "1000")
    doc = b'[{"name":"x","value":1}]' + b" " * 1000
    status, _, body = server.request("POST", "/api/v1/snapshot", doc)
    assert status == 413 and json.loads(body)["errorType"] == "bad_data"
    form = b"query=" + b"x" * 1001
    assert server.request("POST", "/api/v1/query", form, FORM)[0] == 413
    # Without a declared length: refused once the body has ended.
    proc = subprocess.run([require_tool("curl"), "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                           "-H", "Transfer-Encoding: chunked", "--data-binary", "@-",
                           server.url + "/api/v1/snapshot"], input=doc, capture_output=True, check=True)
    assert proc.stdout == b"413"
    # A body right at the limit is taken.
    exact = b'[{"name":"x","value":1}]'
    exact += b" " * (1000 - len(exact))
    status, _, body = server.request("POST", "/api/v1/snapshot", exact)
    assert (status, json.loads(body)["data"]["samples"]) == (200, 1)
    assert store_counts(server) == ("1", "1")


def test_snapshot_answers_the_sample_count(make_server):
    server = make_server()
    for (path, ts), want in zip(INGESTS, (42, 294)):
        assert server.post_snapshot(path, ts) == want
    # Documents with nothing to ingest are not errors.
    for doc in (b"[]", b"{}", b"5", b"null"):
        status, _, body = server.request("POST", "/api/v1/snapshot", doc)
        assert (status, json.loads(body)) == (200, {"status": "success", "data": {"samples": 0, "failed": 0}})
    # Without ts the store stamps the samples with the current second.
    status, _, body = server.request("POST", "/api/v1/snapshot", b'[{"name":"fresh","value":7}]')
    assert status == 200
    answer = server.get_json("/api/v1/query?query=timestamp(fresh)")
    stamp = float(answer["data"]["result"][0]["value"][1])
    assert stamp == math.floor(stamp) and stamp > T0 / 1000
    failures = server.metrics()[("vorlume_server_snapshot_failures_total", frozenset({("source", "http")}))]
    assert failures == "0"
    server.request("POST", "/api/v1/snapshot", b"nope")
    failures = server.metrics()[("vorlume_server_snapshot_failures_total", frozenset({("source", "http")}))]
    assert failures == "1"


def _header(headers, name):
    return next((v for k, v in headers.items() if k.lower() == name.lower()), None)


def test_large_answers_are_gzipped_for_clients_that_ask(loaded_server):
    path = "/api/v1/query?" + urllib.parse.urlencode({"query": "windows_cpu_time_total", "time": "1700000045"})
    status, headers, plain = loaded_server.request("GET", path)
    assert status == 200 and len(plain) > 1024
    assert _header(headers, "Content-Encoding") is None
    assert _header(headers, "Vary") == "Accept-Encoding"
    for accept in ("gzip", "deflate, gzip;q=0.5", "*", "GZIP"):
        status, headers, packed = loaded_server.request("GET", path, headers={"Accept-Encoding": accept})
        assert status == 200
        assert _header(headers, "Content-Encoding") == "gzip", accept
        assert gzip.decompress(packed) == plain
        assert len(packed) < len(plain) / 4
    for accept in ("identity", "gzip;q=0", "br", "gzipx"):
        status, headers, body = loaded_server.request("GET", path, headers={"Accept-Encoding": accept})
        assert _header(headers, "Content-Encoding") is None, accept
        assert body == plain
    # Small bodies are sent as they are.
    status, headers, body = loaded_server.request("GET", "/-/healthy", headers={"Accept-Encoding": "gzip"})
    assert status == 200 and _header(headers, "Content-Encoding") is None
    # One connection's answers, large and small in turn, are each the gzip
    # of their own body, byte for byte what a new connection is sent.
    big = "/api/v1/query_range?" + urllib.parse.urlencode(
        {"query": "windows_cpu_time_total", "start": "1700000000", "end": "1700000045", "step": "1"})
    conn = http.client.HTTPConnection(loaded_server.host, loaded_server.port, timeout=120)
    try:
        for p in (big, path, big, path, big):
            _, _, fresh = loaded_server.request("GET", p, headers={"Accept-Encoding": "gzip"})
            conn.request("GET", p, headers={"Accept-Encoding": "gzip"})
            resp = conn.getresponse()
            packed = resp.read()
            assert resp.status == 200 and resp.getheader("Content-Encoding") == "gzip"
            assert packed == fresh
            assert gzip.decompress(packed) == loaded_server.request("GET", p)[2]
        assert len(gzip.decompress(packed)) > 4 * 16384  # past one piece of the writer
    finally:
        conn.close()


def test_queries_beyond_the_concurrency_limit_wait_their_turn(make_server):
    """With two slots, 64 queries from 16 clients at once all wait their
    turn and are answered: a leaving query hands its slot on, none is lost."""
    from concurrent.futures import ThreadPoolExecutor
    server = make_server("--query.max-concurrency", "2", "--query.timeout", "20s")
    server.post_snapshot(INGESTS[1][0], INGESTS[1][1])
    path = "/api/v1/query_range?" + urllib.parse.urlencode(
        {"query": "sum by (core) (rate(windows_cpu_time_total[1m]))", "start": "1699999000",
         "end": "1700000015", "step": "1"})
    with ThreadPoolExecutor(16) as pool:
        answers = list(pool.map(lambda _: server.request("GET", path), range(64)))
    assert all(status == 200 for status, _, _ in answers), {a[0] for a in answers}
    assert len({body for _, _, body in answers}) == 1
