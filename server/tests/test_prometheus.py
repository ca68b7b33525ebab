"""A real Prometheus scrapes the server's /metrics every second and finds the
store's values, and the server's own, through its own query API."""
import contextlib
import json
import math
import struct
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

import remote_wire as wire
from conftest import die_with_parent, free_port, load, require_tool, same_number

# A first scrape can take 5-10 s after Prometheus starts; this only bounds a
# wait for something that must happen.
UP_TIMEOUT = 120


@contextlib.contextmanager
def run_prometheus(tmp_path, scrape_configs):
    """A Prometheus on a free loopback port with these scrape configs; yields
    its base URL and log path, and stops it by its PID."""
    port = free_port()
    config = tmp_path / "prometheus.yml"
    config.write_text(
        "global:\n"
        "  scrape_interval: 1s\n"
        "  scrape_timeout: 1s\n"
        "scrape_configs:\n" + scrape_configs)
    log = open(tmp_path / "prometheus.log", "w")
    proc = subprocess.Popen(
        [require_tool("prometheus"), f"--config.file={config}",
         f"--storage.tsdb.path={tmp_path / 'data'}", f"--web.listen-address=127.0.0.1:{port}",
         "--log.level=warn"],
        stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
    try:
        yield f"http://127.0.0.1:{port}", tmp_path / "prometheus.log"
    finally:
        proc.terminate()
        try:
            proc.wait(60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()


@pytest.fixture
def prometheus(tmp_path, make_server):
    server = load(make_server("--max-series", "4096"))
    with run_prometheus(tmp_path, (
            "  - job_name: vorlume\n"
            "    static_configs:\n"
            f"      - targets: ['{server.address}']\n")) as (base, log_path):
        yield server, base, log_path


def api(base, path, **params):
    url = f"{base}{path}?{urllib.parse.urlencode(params)}"
    with urllib.request.urlopen(url, timeout=30) as resp:
        return json.loads(resp.read())


def wait_until_up(base, log_path):
    deadline = time.monotonic() + UP_TIMEOUT
    last = None
    while time.monotonic() < deadline:
        try:
            targets = api(base, "/api/v1/targets")["data"]["activeTargets"]
            last = targets
            if targets and targets[0]["health"] == "up":
                return targets[0]
        except OSError:
            pass  # not listening yet
        time.sleep(0.5)
    pytest.fail(f"the target never came up: {last}\n{open(log_path).read()}")


def instant(base, query):
    answer = api(base, "/api/v1/query", query=query)
    assert answer["status"] == "success", answer
    return answer["data"]["result"]


def test_prometheus_finds_the_servers_values(prometheus):
    server, base, log_path = prometheus
    target = wait_until_up(base, log_path)
    assert target["labels"]["job"] == "vorlume"

    ours = server.metrics()
    for name, labels in [
        ("windows_memory_committed_bytes", {}),
        ("windows_cpu_time_total", {"core": "7", "mode": "idle"}),
        ("windows_net_bytes_recv_sec", {"nic": "vEthernet (Default Switch)"}),
        ("process_working_set_bytes", {"process": "sqlservr", "pid": "4120"}),
        ("edge_label_text", {"text": 'say "hi" \\ back\nslash'}),
        ("edge_unicode", {"city": "Zürich"}),
        ("vorlume_server_series", {}),
    ]:
        selector = ",".join([f'{k}="{json.dumps(v)[1:-1]}"' for k, v in labels.items()] + ['job="vorlume"'])
        result = instant(base, f"{name}{{{selector}}}")
        assert len(result) == 1, (name, result)
        got = result[0]
        assert got["metric"]["instance"] == server.address
        assert {k: v for k, v in got["metric"].items() if k not in ("__name__", "job", "instance")} == labels
        assert same_number(got["value"][1], ours[(name, frozenset(labels.items()))]), name

    # Every series of the store arrived: one per series, plus the server's own.
    stored = int(ours[("vorlume_server_series", frozenset())])
    count = instant(base, 'count({job="vorlume",__name__!~"vorlume_server_.*|up|scrape_.*"})')
    assert int(float(count[0]["value"][1])) == stored


def test_prometheus_federates_from_the_server(tmp_path, make_server):
    """Federation as Prometheus servers federate from each other: the newest
    sample of each selected series, with its own time and labels."""
    server = make_server("--max-series", "4096")
    # Samples a few seconds old: Prometheus takes federated samples with
    # their own times, and only recent ones.
    now_ms = int(time.time() * 1000) - 5000
    doc = json.dumps([
        {"name": "fed_requests_total", "labels": {"job": "api", "code": "200"}, "value": 12, "timestamp_ms": now_ms},
        {"name": "fed_requests_total", "labels": {"job": "api", "code": "500"}, "value": 3, "timestamp_ms": now_ms},
        {"name": "fed_temperature", "labels": {"room": "Zürich \"lab\""}, "value": 21.5, "timestamp_ms": now_ms},
        {"name": "fed_left_out", "value": 1, "timestamp_ms": now_ms},
    ]).encode()
    status, _, body = server.request("POST", "/api/v1/snapshot", doc)
    assert status == 200, body
    status, headers, text = server.request("GET", "/federate?" + urllib.parse.urlencode(
        [("match[]", "fed_requests_total"), ("match[]", '{__name__="fed_temperature"}')]))
    assert status == 200 and headers["Content-Type"].startswith("text/plain; version=0.0.4")
    lines = text.decode().splitlines()
    assert "# TYPE fed_requests_total counter" in lines
    assert f'fed_requests_total{{code="200",job="api"}} 12 {now_ms}' in lines
    assert not any(line.startswith("fed_left_out") for line in lines)

    with run_prometheus(tmp_path, (
            "  - job_name: federate\n"
            "    honor_labels: true\n"
            "    metrics_path: /federate\n"
            "    params:\n"
            "      'match[]': ['fed_requests_total', '{__name__=\"fed_temperature\"}']\n"
            "    static_configs:\n"
            f"      - targets: ['{server.address}']\n")) as (base, log_path):
        wait_until_up(base, log_path)
        deadline = time.monotonic() + UP_TIMEOUT
        while True:
            result = instant(base, '{__name__=~"fed_.*"}')
            if len(result) == 3 or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        got = {(r["metric"]["__name__"], frozenset((k, v) for k, v in r["metric"].items()
                                                    if k not in ("__name__", "instance"))): r["value"]
               for r in result}
        assert set(got) == {
            ("fed_requests_total", frozenset({("job", "api"), ("code", "200")})),
            ("fed_requests_total", frozenset({("job", "api"), ("code", "500")})),
            ("fed_temperature", frozenset({("room", 'Zürich "lab"'), ("job", "federate")})),
        }
        # honor_labels keeps the series' own job; each sample keeps its own time.
        assert same_number(got[("fed_requests_total", frozenset({("job", "api"), ("code", "500")}))][1], 3)
        assert same_number(got[("fed_temperature", frozenset({("room", 'Zürich "lab"'), ("job", "federate")}))][1],
                           21.5)
        for stamp in instant(base, 'timestamp({__name__=~"fed_.*"})'):
            assert same_number(stamp["value"][1], now_ms / 1000), stamp


# Doubles that a text of fewer digits would not carry, and the values with
# no digits at all: each reaches a Prometheus scraping /metrics and one
# federating /federate as the same double, bit for bit (NaN as a NaN: the
# text carries no payload), and both answer it in the same text.
DOUBLES = {
    "one_tenth_plus_two_tenths": 0.1 + 0.2,
    "two_53_plus_1": float(2**53 + 1),
    "two_53_plus_2": float(2**53 + 2),
    "one_third": 1 / 3,
    "tiny": 1e-300,
    "subnormal_least": 5e-324,
    "subnormal_greatest": 2.225073858507201e-308,
    "greatest": 1.7976931348623157e308,
    "long_integer": 123456789012345678.0,
    "million": 1e6,
    "below_1e-4": 9.999999999999999e-05,
    "plus_inf": float("inf"),
    "minus_inf": float("-inf"),
    "nan": float("nan"),
    "minus_zero": -0.0,
}


def bits(x):
    return struct.pack("<d", x)


def test_a_prometheus_receives_every_double_exactly(tmp_path, make_server):
    server = make_server()
    now_ms = int(time.time() * 1000) - 5000
    series = [([("__name__", "exact_value"), ("case", case)], [(now_ms, v)]) for case, v in DOUBLES.items()]
    status, _, body = server.request("POST", "/api/v1/write", wire.snappy_compress(wire.write_request(series)),
                                     {"Content-Type": "application/x-protobuf", "Content-Encoding": "snappy"})
    if b"built without remote write" in body:
        pytest.skip("the doubles are written by remote write, which this build lacks")
    assert status == 204, body
    status, _, text = server.request("GET", "/federate?match[]=exact_value")
    lines = text.decode().splitlines()
    # Prometheus's exposition text, Go's strconv.FormatFloat(v, 'g', -1, 64).
    for case, written in [("long_integer", "1.2345678901234568e+17"), ("one_tenth_plus_two_tenths",
                                                                     "0.30000000000000004"),
                          ("million", "1e+06"), ("subnormal_least", "5e-324"), ("minus_zero", "-0"),
                          ("plus_inf", "+Inf"), ("nan", "NaN")]:
        assert f'exact_value{{case="{case}"}} {written} {now_ms}' in lines, (case, lines)

    with run_prometheus(tmp_path, (
            "  - job_name: metrics\n"
            "    static_configs:\n"
            f"      - targets: ['{server.address}']\n"
            "  - job_name: federate\n"
            "    honor_labels: true\n"
            "    metrics_path: /federate\n"
            "    params:\n"
            "      'match[]': ['exact_value']\n"
            "    static_configs:\n"
            f"      - targets: ['{server.address}']\n")) as (base, log_path):
        deadline = time.monotonic() + UP_TIMEOUT
        wait_until_up(base, log_path)
        while True:
            got = {(r["metric"]["job"], r["metric"]["case"]): r["value"][1] for r in instant(base, "exact_value")}
            if len(got) == 2 * len(DOUBLES) or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        assert len(got) == 2 * len(DOUBLES), (got, open(log_path).read())
        ours = {r["metric"]["case"]: r["value"][1] for r in server.get_json(
            "/api/v1/query?query=exact_value")["data"]["result"]}
        for case, want in DOUBLES.items():
            for job in ("metrics", "federate"):
                text = got[(job, case)]
                if math.isnan(want):
                    assert math.isnan(float(text)), (job, case, text)
                else:
                    assert bits(float(text)) == bits(want), (job, case, text, want)
                assert text == ours[case], (job, case, text, ours[case])
