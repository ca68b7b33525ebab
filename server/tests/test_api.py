"""The HTTP API against the library: every answer the server gives for a
query or a listing is the library's own answer for the same data and
parameters, in the compact layout (as curl sees it, by GET and by POST
form; compared as parsed JSON with member order and duplicate keys kept),
promtool reads the
same results, and bad input is refused with its status code and error body
without touching the store."""
import gzip
import json
import math
import subprocess
import urllib.parse

import pytest

from conftest import (INGESTS, T0, curl, library_answer, parse_exposition, require_tool,
                      same_number)

# (query, time parameter as sent, the evaluation time the library must get)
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
    # The evaluation time shows in an aggregate's timestamp: rounding to the
    # nearest millisecond from the decimal text, RFC 3339 fractions cut.
    ("count(windows_memory_load_percent)", "1700000030.1235", 1700000030124),
    ("count(windows_memory_load_percent)", "1700000030.1225", 1700000030123),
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

# (query, start, end, step as sent; start, end, step in ms for the library)
RANGE = [
    ("windows_memory_load_percent", "1700000000", "1700000060", "15s", T0, T0 + 60000, 15000),
    ('sum(rate(windows_cpu_time_total{mode="idle"}[1m]))', "1700000000", "1700000060", "7.5",
     T0, T0 + 60000, 7500),
    ("max(windows_cpu_usage_percent)", "2023-11-14T22:13:20Z", "2023-11-14T22:14:20Z", "1m",
     T0, T0 + 60000, 60000),
    ("windows_net_is_up", "1700000000.0005", "1700000000.0105", "0.001", T0 + 1, T0 + 11, 1),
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


def assert_library_answer(body, want):
    """The server's answer is the library's (pretty) answer laid out compact."""
    assert b"\n" not in body
    assert as_parsed(body) == as_parsed(want)


def expected_status(answer):
    return 200 if json.loads(answer)["status"] == "success" else 400


@pytest.mark.parametrize("post", [False, True], ids=["GET", "POST"])
@pytest.mark.parametrize("expr,time_text,time_ms", INSTANT)
def test_instant_answer_is_the_library_answer(loaded_server, post, expr, time_text, time_ms):
    want = library_answer("query", expr, time_ms)
    status, body = call(loaded_server, "/api/v1/query", [("query", expr), ("time", time_text)], post)
    assert_library_answer(body, want)
    assert status == expected_status(want)


@pytest.mark.parametrize("post", [False, True], ids=["GET", "POST"])
@pytest.mark.parametrize("expr,start,end,step,start_ms,end_ms,step_ms", RANGE)
def test_range_answer_is_the_library_answer(loaded_server, post, expr, start, end, step,
                                            start_ms, end_ms, step_ms):
    want = library_answer("range", expr, start_ms, end_ms, step_ms)
    params = [("query", expr), ("start", start), ("end", end), ("step", step)]
    status, body = call(loaded_server, "/api/v1/query_range", params, post)
    assert_library_answer(body, want)
    assert status == expected_status(want)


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


# ---------------------------------------------------- what the subset refuses

def refusal(construct, supported):
    return f"unsupported: {construct} \u2014 {supported}"


SHAPE = "vorlume answers one of sum, avg, min, max, count around one of rate, irate around one selector"
BINARY = "vorlume answers one selector, aggregation or rate; arithmetic only between number literals"
AT_TIME = "vorlume evaluates at the query time"
RANGE_TEXT = "vorlume reads one whole number and the unit s, m, h or d, such as [5m]"
SPELLING = ("vorlume reads sum(, avg(, min(, max(, count(, rate( and irate( in lower case, "
            "directly before the parenthesis")

# (query, refusal text, what --lenient-promql warns, or None when the store
# cannot read it either)
REFUSED = [
    ("windows_memory_load_percent * 100", refusal('binary operator "*"', BINARY), "ignored"),
    ("windows_memory_load_percent > 50", refusal('binary operator ">"', BINARY), "ignored"),
    ("windows_memory_load_percent and up", refusal('binary operator "and"', BINARY), "ignored"),
    ("windows_memory_load_percent offset 1h", refusal("offset modifier", AT_TIME), "ignored"),
    ("windows_memory_load_percent @ 1700000000", refusal("@ modifier", AT_TIME), "ignored"),
    ("sum by (mode) (windows_cpu_time_total)",
     refusal("grouping with by (...)", "vorlume aggregates over all selected series"), "ignored"),
    ("sum(windows_cpu_time_total) without (core)",
     refusal("grouping with without (...)", "vorlume aggregates over all selected series"), "ignored"),
    ("avg_over_time(windows_memory_load_percent[1m])", refusal("function avg_over_time(...)", SHAPE), "ignored"),
    ("histogram_quantile(0.9, x)", refusal("function histogram_quantile(...)", SHAPE), "ignored"),
    ("rate(sum(windows_cpu_time_total))", refusal("function sum(...)", SHAPE), "ignored"),
    ("SUM(windows_cpu_time_total)", refusal('SUM written with a blank or in capitals before "("', SPELLING),
     "ignored"),
    ("sum (windows_cpu_time_total)", refusal('sum written with a blank or in capitals before "("', SPELLING),
     "ignored"),
    ("windows_memory_load_percent[1m]",
     refusal("range selector [1m] outside rate or irate",
             "vorlume answers instant vectors; a range is read only inside rate(...) or irate(...)"), "ignored"),
    ("rate(windows_cpu_time_total)",
     refusal("rate(...) without a range", "write the window, such as rate(x[5m])"), "ignored"),
    ("rate(windows_cpu_time_total[1w])", refusal("range [1w]", RANGE_TEXT), "ignored"),
    ("rate(windows_cpu_time_total[1h30m])", refusal("range [1h30m]", RANGE_TEXT), "ignored"),
    ("rate(windows_cpu_time_total[500ms])", refusal("range [500ms]", RANGE_TEXT), "ignored"),
    ("rate(windows_cpu_time_total[5m:1m])",
     refusal("subquery [5m:1m]", "vorlume reads a range of one number and a unit inside rate or irate"),
     "ignored"),
    ('windows_cpu_time_total{mode=~"idle|user"}',
     refusal("regular-expression matcher =~", "vorlume matches labels with = and != only"), None),
    ('windows_cpu_time_total{mode!~"idle"}',
     refusal("regular-expression matcher !~", "vorlume matches labels with = and != only"), None),
    ("windows_cpu_time_total{mode='idle'}",
     refusal("label value in single quotes", "vorlume reads values in double quotes"), None),
    ('edge_label_text{text="a\\nb"}',
     refusal("escape \\n in a label value", 'vorlume reads \\" and \\\\ in double-quoted values'), "ignored"),
    ("x" * 128, refusal("metric name of 128 characters", "vorlume keeps metric names of at most 127 characters"),
     "ignored"),
    ("x{" + "l" * 64 + '="v"}',
     refusal("label name of 64 characters", "vorlume keeps label names of at most 63 characters"), "ignored"),
    ('x{a="' + "v" * 128 + '"}',
     refusal("label value of 128 characters", "vorlume keeps label values of at most 127 characters"), "ignored"),
    ("x{" + ",".join(f'l{i}="v"' for i in range(17)) + "}",
     refusal("more than 16 label matchers (17 or more)", "vorlume reads at most 16 matchers"), "ignored"),
    ("(windows_memory_load_percent)", refusal("parentheses around an expression", SHAPE), None),
    ("windows_memory_load_percent windows_cpu_time_total",
     refusal('"windows_cpu_time_total" after the expression', SHAPE), "ignored"),
    ("sum(", "parse error: invalid PromQL: unclosed \"(\"", None),
    ("sum()", "parse error: invalid PromQL: unexpected \")\"", None),
    ("sum(windows_cpu_time_total", "parse error: invalid PromQL: unclosed \"(\"", "read leniently"),
    ('windows_cpu_time_total{mode="idle"', 'parse error: invalid PromQL: unclosed "{"', "read leniently"),
    ("windows_cpu_time_total{mode=idle}", "parse error: invalid PromQL: label value without double quotes",
     "read leniently"),
    ('windows_cpu_time_total{="idle"}', "parse error: invalid PromQL: label matcher without a label name",
     "read leniently"),
    ("{}", "parse error: invalid PromQL: no metric name and no label matcher", None),
]


@pytest.mark.parametrize("expr,error,lenient", REFUSED)
def test_queries_the_subset_would_misread_are_refused(loaded_server, expr, error, lenient):
    for path, extra in (("/api/v1/query", [("time", "1700000045")]),
                        ("/api/v1/query_range", [("start", "1700000000"), ("end", "1700000060"), ("step", "15")])):
        status, body = call(loaded_server, path, [("query", expr)] + extra, True)
        assert (status, json.loads(body)) == (400, bad(error)), path


@pytest.fixture(scope="module")
def lenient_server(tmp_path_factory):
    from conftest import Server, load
    s = Server(tmp_path_factory.mktemp("lenient"), "--max-series", "4096", "--lenient-promql")
    try:
        yield load(s)
    finally:
        rc = s.stop()
    assert rc == 0, s.log_text()


@pytest.mark.parametrize("expr,error,lenient", REFUSED)
def test_lenient_promql_answers_what_the_store_reads_and_says_what_it_ignored(lenient_server, expr, error,
                                                                            lenient):
    status, body = call(lenient_server, "/api/v1/query", [("query", expr), ("time", "1700000045")], False)
    answer = json.loads(body)
    if lenient is None:  # the store's own parser refuses it too
        assert status == 400 and answer["status"] == "error"
        return
    assert status == 200, body
    want = json.loads(library_answer("query", expr, 1700000045000))
    assert answer["data"] == want["data"]
    warning = error.replace("unsupported: ", "ignored: ").replace("parse error: invalid PromQL: ", "read leniently: ")
    assert answer["warnings"] == [warning]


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


def assert_same_result(got, want):
    """promtool's result (decoded and re-encoded by the Prometheus client) against
    the library's: same series in the same order, same times and values."""
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g["metric"] == w["metric"]
        if "value" in w:
            assert same_number(g["value"][0], w["value"][0])
            assert same_number(g["value"][1], w["value"][1])
        else:
            assert len(g["values"]) == len(w["values"])
            for gp, wp in zip(g["values"], w["values"]):
                assert same_number(gp[0], wp[0]) and same_number(gp[1], wp[1])


@pytest.mark.parametrize("expr,time_text,time_ms", [c for c in INSTANT if c[0] not in ("", "sum()")])
def test_promtool_instant(loaded_server, expr, time_text, time_ms):
    got = json.loads(promtool("instant", "-o", "json", f"--time={time_text}", loaded_server.url, expr))
    want = json.loads(library_answer("query", expr, time_ms))["data"]["result"]
    assert_same_result(got, want)


@pytest.mark.parametrize("expr,start,end,step,start_ms,end_ms,step_ms",
                         [c for c in RANGE if c[0] != "sum(" and "." not in c[3] and c[3] != "1"])
def test_promtool_range(loaded_server, expr, start, end, step, start_ms, end_ms, step_ms):
    got = json.loads(promtool("range", "-o", "json", f"--start={start}", f"--end={end}",
                              f"--step={step}", loaded_server.url, expr))
    want = json.loads(library_answer("range", expr, start_ms, end_ms, step_ms))["data"]["result"]
    assert_same_result(got, want)


def test_promtool_reports_a_refusal(loaded_server):
    proc = subprocess.run([require_tool("promtool"), "query", "instant", loaded_server.url, "sum("],
                          capture_output=True, text=True)
    assert proc.returncode != 0 and "parse error: invalid PromQL" in proc.stderr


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
    ("GET", "/api/v1/series?match[]=up%2B1", None, {}, 400,
     bad("invalid parameter \"match[]\": unsupported: binary operator \"+\" \u2014 vorlume answers one "
         "selector, aggregation or rate; arithmetic only between number literals")),
    ("GET", "/api/v1/series?match[]=sum(up)", None, {}, 400,
     bad("invalid parameter \"match[]\": parse error: invalid PromQL: a series selector is a metric name "
         "and label matchers only")),
    ("GET", "/api/v1/labels?match[]=1", None, {}, 400,
     bad("invalid parameter \"match[]\": parse error: invalid PromQL: a series selector names series, "
         "not a number")),
    ("GET", "/api/v1/label/core/values?match[]=%7B%7D", None, {}, 400,
     bad("invalid parameter \"match[]\": parse error: invalid PromQL: no metric name and no label matcher")),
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
    answer = server.get_json("/api/v1/query?query=fresh")
    stamp = answer["data"]["result"][0]["value"][0]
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
