"""Clients no one here wrote, against the server: promtool's series, labels,
instant and range queries, the npm package prometheus-query, and the
requests Grafana's Prometheus data source sends (its health check, start-up,
label and metrics browsers, label_values() variables and query editor),
replayed as Grafana sends them."""
import json
import os
import shutil
import subprocess
import urllib.parse

import pytest

from conftest import library_answer, require_tool, same_number

FORM = {"Content-Type": "application/x-www-form-urlencoded"}

START, END = "1699999000", "1700000100"  # around every sample the documents hold


def promtool(*args):
    return subprocess.run([require_tool("promtool"), "query", *args], check=True,
                          capture_output=True, text=True).stdout


def core_series(core):
    return [{"__name__": "windows_cpu_time_total", "core": core, "mode": m}
            for m in ("dpc", "idle", "interrupt", "system", "user")]


def test_promtool_series(loaded_server):
    got = json.loads(promtool("series", "-o", "json", '--match=windows_cpu_time_total{core="1"}',
                              '--match=windows_cpu_time_total{core="0"}', f"--start={START}", f"--end={END}",
                              loaded_server.url))
    assert got == core_series("0") + core_series("1")
    # promtool's default span is the year around now: the documents are older.
    assert json.loads(promtool("series", "-o", "json", "--match=windows_cpu_time_total", loaded_server.url)) == []


def test_promtool_labels(loaded_server):
    for label in ("__name__", "core", "nic", "text", "no_such_label"):
        # A wide span: some metric entries carry times of their own.
        got = json.loads(promtool("labels", "-o", "json", "--start=1000000000", "--end=2000000000",
                                  loaded_server.url, label))
        assert got == sorted(json.loads(library_answer("values", label))["data"]), label
    got = json.loads(promtool("labels", "-o", "json", f"--start={START}", f"--end={END}",
                              "--match=edge_requests_total", loaded_server.url, "code"))
    assert got == ["200", "500"]


def test_promtool_instant_and_range(loaded_server):
    got = json.loads(promtool("instant", "-o", "json", "--time=1700000045", loaded_server.url, "2 * (3 + 4)"))
    assert same_number(got["value"][0] if isinstance(got, dict) else got[0], 1700000045)
    got = json.loads(promtool("range", "-o", "json", "--start=1700000000", "--end=1700000030", "--step=15s",
                              loaded_server.url, "1+1"))
    assert [[same_number(t, 1700000000 + 15 * i), v] for i, (t, v) in enumerate(got[0]["values"])] == \
        [[True, "2"]] * 3
    got = json.loads(promtool("instant", "-o", "json", "--time=1700000045", loaded_server.url,
                              'windows_cpu_time_total{core="0",mode="idle"}'))
    want = json.loads(library_answer("query", 'windows_cpu_time_total{core="0",mode="idle"}', 1700000045000))
    assert got[0]["metric"] == want["data"]["result"][0]["metric"]
    proc = subprocess.run([require_tool("promtool"), "query", "instant", loaded_server.url,
                           "windows_memory_load_percent offset"], capture_output=True, text=True)
    assert proc.returncode != 0 and "parse error: unexpected end of input in offset, expected duration" in proc.stderr


def test_prometheus_query_npm_client(loaded_server):
    node = shutil.which("node")
    modules = os.environ.get("VORLUME_NODE_MODULES", "")
    if not node or not os.path.isdir(os.path.join(modules, "prometheus-query")):
        pytest.fail("node and the npm package prometheus-query are needed: build with npm (web/package.json)")
    script = os.path.join(os.path.dirname(__file__), "prometheus_query_client.mjs")
    out = json.loads(subprocess.run([node, script, loaded_server.url, START, "1700000045"], check=True,
                                    capture_output=True, text=True, timeout=120).stdout)

    element = out["instant"]["result"][0]
    assert out["instant"]["resultType"] == "vector"
    assert element["metric"] == {"name": "windows_cpu_time_total", "labels": {"core": "0", "mode": "idle"}}
    want = json.loads(library_answer("query", 'windows_cpu_time_total{core="0",mode="idle"}', 1700000045000))
    assert same_number(element["value"]["value"], want["data"]["result"][0]["value"][1])
    assert out["instantScalar"]["resultType"] == "scalar"
    assert (out["instantRefused"]["httpStatus"], out["instantRefused"]["errorType"]) == (400, "bad_data")
    assert out["instantRefused"]["error"] == 'invalid parameter "query": 1:31: parse error: unexpected end of input'
    assert out["range"]["resultType"] == "matrix" and len(out["range"]["result"]) == 1
    # rate(...[1m]) needs two samples in its window: only the steps at
    # 1700000020 and 1700000035 have them (the fixture starts at 1700000000).
    assert len(out["range"]["result"][0]["values"]) == 2
    assert [s["labels"] for s in out["series"]] == [
        {"core": "0", "mode": m} for m in ("dpc", "idle", "interrupt", "system", "user")]
    assert out["labelNames"] == ["__name__", "code", "job"]
    assert out["labelValues"] == ["dpc", "idle", "interrupt", "system", "user"]
    assert out["metadata"] == {"windows_cpu_time_total": [
        {"type": "counter", "help": "Seconds one logical processor spent in each mode since boot.", "unit": ""}]}
    assert out["rules"] == [] and out["alerts"] == []
    assert out["targets"] == {"activeTargets": [], "droppedTargets": []}
    assert out["status"] == {"yaml": ""}
    assert out["statusFlags"]["max-series"] == "4096"
    assert "startTime" in out["statusRuntimeInfo"]
    assert out["statusBuildinfo"]["version"]
    assert out["statusTSDB"]["headStats"]["numSeries"] == int(library_answer("counts").split()[0])
    assert out["warnings"] == []


# ---------------------------------------------------------------- Grafana

# (what Grafana asks it for, method, path, parameters): its Prometheus data
# source sends parameters as a form body by POST (the default) and in the
# query string by GET.
GRAFANA = [
    ("health check", "POST", "/api/v1/query", [("query", "1+1"), ("time", "4")]),
    ("health check", "GET", "/api/v1/status/buildinfo", []),
    ("start-up", "GET", "/api/v1/labels", [("start", START), ("end", END)]),
    ("start-up", "GET", "/api/v1/label/__name__/values", [("start", START), ("end", END)]),
    ("start-up", "GET", "/api/v1/metadata", []),
    ("start-up", "GET", "/api/v1/rules", []),
    ("label browser", "POST", "/api/v1/labels",
     [("match[]", '{__name__="windows_cpu_time_total"}'), ("start", START), ("end", END)]),
    ("label browser", "GET", "/api/v1/label/mode/values",
     [("match[]", '{__name__="windows_cpu_time_total"}'), ("start", START), ("end", END)]),
    ("label browser", "POST", "/api/v1/series",
     [("match[]", '{__name__="windows_cpu_time_total",core="0"}'), ("start", START), ("end", END)]),
    ("metrics browser", "GET", "/api/v1/label/__name__/values",
     [("match[]", '{job="api"}'), ("start", START), ("end", END)]),
    ("metrics browser", "GET", "/api/v1/metadata", [("metric", "windows_cpu_time_total")]),
    ("label_values(metric, label)", "GET", "/api/v1/series",
     [("match[]", "windows_cpu_time_total"), ("start", START), ("end", END)]),
    ("label_values(metric, label)", "GET", "/api/v1/label/core/values",
     [("match[]", "windows_cpu_time_total"), ("start", START), ("end", END)]),
    ("label_names()", "GET", "/api/v1/labels", [("start", START), ("end", END)]),
    ("query_result(query)", "POST", "/api/v1/query",
     [("query", "count(windows_cpu_time_total)"), ("time", "1700000045")]),
    ("query editor", "POST", "/api/v1/query_range",
     [("query", 'sum(rate(windows_cpu_time_total{mode="idle"}[1m]))'), ("start", START), ("end", END),
      ("step", "15")]),
    ("query editor", "POST", "/api/v1/query", [("query", "windows_memory_load_percent"), ("time", END)]),
    ("query editor", "GET", "/api/v1/query_exemplars",
     [("query", "windows_memory_load_percent"), ("start", START), ("end", END)]),
    ("query editor", "POST", "/api/v1/query_range",
     [("query", "1+1"), ("start", START), ("end", END), ("step", "60")]),
]


@pytest.mark.parametrize("purpose,method,path,params", GRAFANA)
def test_grafana_requests_are_answered(loaded_server, purpose, method, path, params):
    form = urllib.parse.urlencode(params)
    if method == "GET":
        status, headers, body = loaded_server.request("GET", f"{path}?{form}" if form else path)
    else:
        status, headers, body = loaded_server.request("POST", path, form.encode(), FORM)
    assert status == 200, (purpose, body)
    assert headers["Content-Type"] == "application/json"
    answer = json.loads(body)
    assert answer["status"] == "success" and "data" in answer, purpose
    assert "warnings" not in answer, purpose
