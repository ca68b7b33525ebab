"""Hostile requests: each gets a clear refusal with the right status, the
store keeps what it holds, and the server stays up for the next client.

HOSTILE is the table: request, status, a fragment the body must hold and
whether the store must be unchanged afterwards. Requests that no HTTP
library would write (two lengths, a length beside chunked) go out as raw
bytes. The tests after it cover what needs its own server: limits given on
the command line, slow clients, a memory limit on the whole process, and
LIMITS, the queries that one request of a few bytes must not turn into
gigabytes, hours or a store held against its writers.
"""
import gzip
import http.client
import json
import os
import shutil
import socket
import subprocess
import threading
import time
import urllib.parse

import pytest

import remote_wire as wire
from conftest import EMULATOR, SANITIZED, SERVER_BIN, T0, Server, http_request

WAIT = 60  # bounds waits for things that must happen; never a measure of speed

FORM = {"Content-Type": "application/x-www-form-urlencoded"}
EVERY = urllib.parse.quote('{__name__!=""}')
TOO_MANY_SAMPLES = (b'{"status":"error","errorType":"execution","error":"query processing would load '
                    b'too many samples into memory in query execution"}')

# Six series at T0 .. T0 + 60 s.
FIXTURE = json.dumps([{"name": f"m{i % 3}", "labels": {"job": str(i)}, "value": i, "timestamp_ms": T0 + 10000 * k}
                      for i in range(6) for k in range(7)]).encode()


def raw(method_line, headers, body=b""):
    """A request written byte by byte as given."""
    return (method_line + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n").encode() + body


def q(path, **params):
    return path + "?" + urllib.parse.urlencode(params)


RANGE = "/api/v1/query_range"
RESOLUTION = "exceeded maximum resolution of 11,000 points per timeseries"

# (request, status, body fragment, store unchanged). A request is (method,
# path, body, headers) or raw bytes.
HOSTILE = [
    # Range grids are checked as the engine evaluates them: start and end
    # are the times given (0 and negative times too), the step is whole
    # milliseconds.
    (("GET", q(RANGE, query="m0", start="0", end="12", step="0.001"), None, {}), 400, RESOLUTION, True),
    (("GET", q(RANGE, query="m0", start="-1", end="11", step="0.001"), None, {}), 400, RESOLUTION, True),
    (("GET", q(RANGE, query="m0", start="-1", end="1", step="0.001"), None, {}), 200, '"matrix"', True),
    (("GET", q(RANGE, query="m0", start="1", end="21", step="0.001999"), None, {}), 400, RESOLUTION, True),
    (("GET", q(RANGE, query="m0", start="0", end="0", step="1"), None, {}), 200, '"matrix"', True),
    (("GET", q(RANGE, query="m0", start="1", end="21", step="0.0005"), None, {}), 400,
     "zero or negative query resolution", True),
    # More samples at once than --max-samples (3000 here): 2 series x 1501
    # points (@ keeps every step's value; without it the lookback ends the
    # series 5 minutes after its last sample).
    (("GET", q(RANGE, query=f"m0 @ {T0 // 1000}", start=str(T0 // 1000), end=str(T0 // 1000 + 1500), step="1"),
      None, {}), 422, TOO_MANY_SAMPLES.decode(), True),
    (("GET", q(RANGE, query="sum(m0)", start=str(T0 // 1000), end=str(T0 // 1000 + 1500), step="1"), None, {}),
     200, '"matrix"', True),
    # A NUL would cut the text where the store reads it.
    (("GET", "/api/v1/query?query=m0%00%7Bgarbage", None, {}), 400,
     'invalid parameter \\"query\\": contains a NUL byte', True),
    (("POST", "/api/v1/query", b"query=m0%00x", FORM), 400, "contains a NUL byte", True),
    (("GET", "/api/v1/query?query=m0&time=1%00", None, {}), 400, 'invalid parameter \\"time\\"', True),
    (("GET", "/api/v1/query?query=m0&a%00b=1", None, {}), 400, 'invalid parameter \\"a\\\\x00b\\"', True),
    (("GET", "/api/v1/label/__name__%00junk/values", None, {}), 400,
     'invalid label name: \\"__name__\\\\x00junk\\"', True),
    (("GET", "/api/v1/labels?match[]=%00", None, {}), 400, "contains a NUL byte", True),
    (("POST", "/api/v1/snapshot?ts=1%00", b"[]", {}), 400, "contains a NUL byte", True),
    (("POST", "/api/v1/snapshot", b'[{"name":"x","value":1}]\0', {}), 400, "NUL byte", True),
    # Framing that a proxy and this server could read differently.
    (raw("POST /api/v1/snapshot HTTP/1.1", [("Host", "x"), ("Content-Length", "2"), ("Content-Length", "5")],
         b'[]{"a"'), 400, "conflicting Content-Length", True),
    (raw("POST /api/v1/snapshot HTTP/1.1", [("Host", "x"), ("Content-Length", "2"), ("Content-Length", "2")],
         b"[]"), 400, "conflicting Content-Length", True),
    (raw("POST /api/v1/snapshot HTTP/1.1", [("Host", "x"), ("Content-Length", "30"),
                                            ("Transfer-Encoding", "chunked")],
         b'18\r\n[{"name":"x","value":1}]\r\n0\r\n\r\n'), 400, "conflicting Content-Length", True),
    (raw("POST /api/v1/snapshot HTTP/1.1", [("Host", "x"), ("Transfer-Encoding", "chunked"),
                                            ("content-length", "30")],
         b'18\r\n[{"name":"x","value":1}]\r\n0\r\n\r\n'), 400, "conflicting Content-Length", True),
    # A transfer coding besides chunked leaves the body's end unknown:
    # refused on the headers, not read until the client gives up.
    (raw("POST /api/v1/snapshot HTTP/1.1", [("Host", "x"), ("Transfer-Encoding", "gzip, chunked")],
         b'18\r\n[{"name":"x","value":1}]\r\n0\r\n\r\n'), 501, "unsupported transfer coding", True),
    (raw("POST /api/v1/snapshot HTTP/1.1", [("Host", "x"), ("Transfer-Encoding", "chunked"),
                                            ("Transfer-Encoding", "chunked")],
         b'18\r\n[{"name":"x","value":1}]\r\n0\r\n\r\n'), 501, "several Transfer-Encoding headers", True),
    # A NUL in a path names no file and no route.
    (("GET", "/static/app.js%00.css", None, {}), 404, "not_found", True),
    (("GET", "/-/healthy%00", None, {}), 404, "not_found", True),
    # The graph page's other address takes any query string, which the page
    # reads; a path below it names nothing, and it answers GET only.
    (("GET", "/graph?g0.expr=%00%zz&g0.tab=<script>&g0.range_input=" + "9" * 5000, None, {}), 200, "<title>vorlume",
     True),
    (("GET", "/graph/../api/v1/query", None, {}), 404, "not_found", True),
    (("POST", "/graph", b"g0.expr=up", FORM), 405, "method POST is not allowed for /graph", True),
    # Ordinary refusals stay what they were.
    (("GET", "/api/v1/query?query=%zz", None, {}), 400, "invalid URL escape", True),
    (("POST", "/api/v1/snapshot", b"[{", {}), 400, "json parse failed", True),
    (("GET", "/api/v1/nope", None, {}), 404, "not_found", True),
    # Written only where the store's limits allow.
    (("POST", "/api/v1/snapshot", b'[{"name":"' + b"a" * 126 + '\u00e9'.encode() + b'","value":1}]', {}),
     200, '"samples":1', False),
    (("POST", "/api/v1/snapshot", b'[{"name":"lab2","labels":{"__name__":"evil","job":"x"},"value":1}]', {}),
     200, '"samples":1', False),
]


def request(server, req):
    if isinstance(req, bytes):
        with socket.create_connection((server.host, server.port), timeout=WAIT) as s:
            s.sendall(req)
            s.shutdown(socket.SHUT_WR)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        return (int(head.split()[1]) if head else 0), {}, body  # 0: closed unanswered
    return server.request(*req)


def fingerprint(server):
    """Everything the store holds, as the library writes it."""
    status, _, body = server.request("GET", f"/api/v1/query_range?query={EVERY}&start={T0 // 1000}"
                                            f"&end={T0 // 1000 + 60}&step=10")
    assert status == 200
    return body


@pytest.fixture(scope="module")
def hostile_server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("hostile"), "--max-samples", "3000", "--max-series", "16")
    try:
        status, _, body = s.request("POST", "/api/v1/snapshot", FIXTURE)
        assert status == 200, body
        yield s
    finally:
        rc = s.stop()
    assert rc == 0, s.log_text()


@pytest.mark.parametrize("req,status,fragment,unchanged", HOSTILE,
                         ids=[f"{i:02d}" for i in range(len(HOSTILE))])
def test_hostile_request(hostile_server, req, status, fragment, unchanged):
    before = fingerprint(hostile_server)
    got, _, body = request(hostile_server, req)
    assert got == status, body[:300]
    assert fragment.encode() in body, body[:300]
    if status >= 400:
        assert json.loads(body)["status"] == "error"
    if unchanged:
        assert fingerprint(hostile_server) == before
    assert hostile_server.request("GET", "/-/healthy")[0] == 200


@pytest.mark.parametrize("req,status", [
    (b"GET /" + b"a" * 200000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414),
    (b"GET / HTTP/1.1\r\nHost: x\r\nX-A: " + b"b" * 200000 + b"\r\n\r\n", 431),
    (b"GET / HTTP/1.1\r\n" + b"".join(b"X-%d: 1\r\n" % i for i in range(20000)) + b"\r\n", 431),
    (b"\x00\xff\r\n\r\n", 0),
], ids=["long-uri", "long-header", "many-headers", "garbage"])
def test_oversized_or_garbled_requests_are_refused_by_the_transport(hostile_server, req, status):
    """libmicrohttpd refuses these itself, before any handler runs, with
    its own short HTML bodies (or, for bytes that are no request line, by
    closing the connection)."""
    before = fingerprint(hostile_server)
    assert request(hostile_server, req)[0] == status
    assert fingerprint(hostile_server) == before


def metric(server, name, **labels):
    return server.metrics().get((name, frozenset(labels.items())))


def test_cut_names_and_forged_names_leave_every_answer_whole(hostile_server):
    """After the rows above: a name cut at 127 bytes before its last
    character, and a labels member "__name__" that is not kept."""
    status, _, body = hostile_server.request("GET", "/api/v1/label/__name__/values")
    assert status == 200
    names = json.loads(body)["data"]
    assert "a" * 126 in names and "m0" in names and "evil" not in names
    exposition = hostile_server.metrics()
    assert ("a" * 126, frozenset()) in exposition and ("m0", frozenset({("job", "0")})) in exposition
    status, _, body = hostile_server.request("GET", "/api/v1/query?query=lab2")
    pairs = json.loads(body, object_pairs_hook=lambda p: p)
    metric_pairs = dict(pairs)["data"]
    result = dict(metric_pairs)["result"][0]
    assert dict(result)["metric"] == [("__name__", "lab2"), ("job", "x")]


def test_label_listing_cache_stays_small(hostile_server):
    """Distinct label names, with and without NULs, grow no cache."""
    before = hostile_server.rss_kib()
    for i in range(4096):
        name = f"__name__%00{i}" if i % 2 else f"n{i}{'x' * 60}"
        status, _, _ = hostile_server.request("GET", f"/api/v1/label/{name}/values")
        assert status == (400 if i % 2 else 200)
    assert hostile_server.rss_kib() - before < 64 * 1024


def test_gzip_follows_qvalues(hostile_server):
    # A range answer: large enough (1 KiB and more) to be compressed at all.
    path = q(RANGE, query='{__name__!=""}', start=str(T0 // 1000), end=str(T0 // 1000 + 300), step="15")
    for accept, gzipped in (("gzip;q=nan, *;q=1", True), ("gzip;q=0, *;q=1", False), ("gzip;q=0.5", True)):
        status, headers, body = hostile_server.request("GET", path, headers={"Accept-Encoding": accept})
        assert status == 200
        assert (headers.get("Content-Encoding") == "gzip") == gzipped, accept
        json.loads(gzip.decompress(body) if gzipped else body)


def test_name_clash_in_metrics_keeps_the_validly_named_series(make_server):
    server = make_server()
    for doc in (b'[{"name":"a-b","labels":{"x":"1"},"value":1}]', b'[{"name":"a_b","labels":{"x":"1"},"value":2}]'):
        assert server.request("POST", "/api/v1/snapshot", doc)[0] == 200
    m = server.metrics()
    assert m[("a_b", frozenset({("x", "1")}))] == "2"
    assert m[("vorlume_server_exposition_skipped_total", frozenset())] == "1"


def test_a_full_table_is_reported_counted_and_logged_once(make_server):
    server = make_server("--max-series", "2")
    doc = b'[{"name":"a","value":1},{"name":"b","value":2},{"name":"c","value":3}]'
    for _ in range(3):
        status, _, body = server.request("POST", "/api/v1/snapshot", doc)
        assert status == 200
        assert json.loads(body) == {"status": "success", "data": {"samples": 2, "failed": 1},
                                    "warnings": ["series table full"]}
    assert metric(server, "vorlume_server_samples_failed_total", source="http") == "3"
    assert metric(server, "vorlume_server_samples_failed_total", source="collector") == "0"
    assert metric(server, "vorlume_server_samples_total") == "6"
    assert server.log_text().count("series table full") == 1


# ----------------------------------------------------------- slow clients


def slow_header_client(server, stop):
    """Opens a connection and sends one header byte a second."""
    try:
        with socket.create_connection((server.host, server.port), timeout=WAIT) as s:
            s.sendall(b"GET /-/healthy HTTP/1.1\r\n")
            while not stop.is_set():
                s.sendall(b"X")
                stop.wait(1)
    except OSError:
        pass  # cut off by the server


def slow_body_client(server, stop, length=8 << 20):
    try:
        with socket.create_connection((server.host, server.port), timeout=WAIT) as s:
            s.sendall(f"POST /api/v1/snapshot HTTP/1.1\r\nHost: x\r\nContent-Length: {length}\r\n\r\n[".encode())
            while not stop.is_set():
                s.sendall(b" ")
                stop.wait(0.5)
    except OSError:
        pass


def idle_client(server, stop):
    """Opens a connection and sends nothing; returns once it is closed."""
    try:
        with socket.create_connection((server.host, server.port), timeout=1) as s:
            while not stop.is_set():
                try:
                    if s.recv(1) == b"":
                        return
                except socket.timeout:
                    pass
    except OSError:
        pass


def start_clients(kinds, server, stop):
    threads = [threading.Thread(target=k, args=(server, stop), daemon=True) for k in kinds]
    for t in threads:
        t.start()
    return threads


def test_health_answers_while_slow_clients_hold_connections(make_server):
    server = make_server()
    stop = threading.Event()
    threads = start_clients([slow_header_client, slow_body_client, idle_client, slow_header_client] * 4,
                            server, stop)
    try:
        time.sleep(1)
        for _ in range(20):
            for path in ("/-/healthy", "/-/ready"):
                assert server.request("GET", path)[0] == 200
            time.sleep(0.1)
    finally:
        stop.set()
        for t in threads:
            t.join(WAIT)


def dribbler(server, stop):
    """Sends headers a byte a second, and connects again when cut off."""
    while not stop.is_set():
        slow_header_client(server, stop)
        stop.wait(0.05)


def probe(server, path):
    """A health probe, tried again once if its connection is refused in the
    instant the table is full (as a prober tries again)."""
    try:
        return http_request(server.host, server.port, "GET", path)[0]
    except OSError:
        return http_request(server.host, server.port, "GET", path)[0]


@pytest.mark.skipif(bool(EMULATOR), reason="under wine a shed dribbler's close resets the probe's connection "
                    "too; what a real Windows does is not known here")
def test_health_is_answered_while_dribblers_fill_the_table(make_server):
    """Sixteen clients that send headers a byte a second, and reconnect when
    cut off, keep a table of 16 full; each probe still finds a slot (the
    longest-waiting dribbler is shut to make it) and is answered. The probe
    times are printed, not held to a bound."""
    server = make_server("--max-connections", "16")
    stop = threading.Event()
    threads = start_clients([dribbler] * 16, server, stop)
    times = []
    try:
        time.sleep(1.5)
        for _ in range(15):
            began = time.monotonic()
            for path in ("/-/healthy", "/-/ready"):
                assert probe(server, path) == 200
            times.append(time.monotonic() - began)
            time.sleep(0.5)
    finally:
        stop.set()
        for t in threads:
            t.join(WAIT)
    times.sort()
    print(f"\nhealth and ready probes with 16 dribblers at --max-connections 16: median {times[7] * 1e3:.0f} ms, "
          f"slowest {times[-1] * 1e3:.0f} ms")
    assert int(metric(server, "vorlume_server_slow_connections_closed_total")) > 0


def test_slow_clients_are_cut_off_at_their_deadlines(make_server):
    """With every slot taken by clients that never finish, the slots come
    free once the header deadline (10 s) passes."""
    server = make_server("--max-connections", "4")
    stop = threading.Event()
    threads = start_clients([slow_header_client, idle_client, slow_header_client, idle_client], server, stop)
    try:
        time.sleep(1)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                if http_request(server.host, server.port, "GET", "/-/healthy")[0] == 200:
                    break
            except OSError:
                pass
            assert time.monotonic() < deadline, "no slot came free"
            time.sleep(0.5)
        for t in threads:
            t.join(WAIT)
        assert not any(t.is_alive() for t in threads), "a slow client was not cut off"
        assert int(metric(server, "vorlume_server_slow_connections_closed_total")) >= 4
    finally:
        stop.set()


def test_bodies_in_flight_share_a_budget(make_server):
    """Eight unfinished 8 MiB bodies take the 64 MiB budget; the next gets
    503 with Retry-After, and the server's memory does not grow with them."""
    server = make_server("--max-connections-per-ip", "128")
    stop = threading.Event()
    threads = start_clients([slow_body_client] * 8, server, stop)
    try:
        # The budget is taken once the eight bodies' headers are read. Wait
        # for them without posting: a probe's own reservation, taken while
        # the eighth body's headers arrive, would refuse that body instead.
        deadline = time.monotonic() + WAIT
        while int(metric(server, "vorlume_server_requests_in_flight")) < 9:  # the eight and this one
            assert time.monotonic() < deadline, "the eight bodies never began"
            time.sleep(0.05)
        # A small post is refused from then on.
        while server.request("POST", "/api/v1/snapshot", b"[]")[0] != 503:
            assert time.monotonic() < deadline, "the eight bodies never took the budget"
            time.sleep(0.05)
        # Refused on its headers, before any of the body is sent.
        status, _, answer = request(server, raw("POST /api/v1/snapshot HTTP/1.1",
                                                [("Host", "x"), ("Content-Length", str(8 << 20))]))
        assert status == 503, answer
        assert json.loads(answer)["errorType"] == "unavailable"
        status, headers, _ = server.request("POST", "/api/v1/snapshot", b"[]")
        assert status == 503 and headers.get("Retry-After") == "1"
        assert server.request("GET", "/-/healthy")[0] == 200
    finally:
        stop.set()
        for t in threads:
            t.join(WAIT)
    # Given back once they end.
    deadline = time.monotonic() + WAIT
    while server.request("POST", "/api/v1/snapshot", b"[]")[0] != 200:
        assert time.monotonic() < deadline
        time.sleep(0.2)


def test_connections_per_address_are_limited(make_server):
    server = make_server("--max-connections-per-ip", "3")
    held = [socket.create_connection((server.host, server.port), timeout=WAIT) for _ in range(3)]
    try:
        with socket.create_connection((server.host, server.port), timeout=WAIT) as extra:
            extra.sendall(b"GET /-/healthy HTTP/1.1\r\nHost: x\r\n\r\n")
            try:
                assert extra.recv(100) == b""  # closed unanswered
            except ConnectionResetError:
                pass
    finally:
        for s in held:
            s.close()
    deadline = time.monotonic() + WAIT
    while True:
        try:
            if server.request("GET", "/-/healthy")[0] == 200:
                break
        except OSError:
            pass
        assert time.monotonic() < deadline
        time.sleep(0.2)


# --------------------------------------------------------- memory limits


@pytest.mark.skipif(SANITIZED, reason="the sanitizers reserve terabytes of address space")
def test_an_answer_without_memory_is_503_and_the_server_stays_up(tmp_path):
    """Under a 1 GiB address-space limit, a legal answer of 6 series x
    4,000,001 points (about 0.5 GB compact, besides its value texts and
    time table) cannot be built."""
    if EMULATOR:
        pytest.skip("an address-space limit is Linux's, and wine itself reserves more than 1 GiB")
    prlimit = shutil.which("prlimit")
    if not prlimit:
        pytest.fail("prlimit (util-linux) is not installed")
    s = Server.__new__(Server)
    s.log_path = os.path.join(str(tmp_path), "server.log")
    s.log = open(s.log_path, "w")
    s.proc = subprocess.Popen([prlimit, f"--as={1 << 30}", SERVER_BIN, "--listen", "127.0.0.1:0",
                               "--max-points", "10000000"], stdout=subprocess.PIPE, stderr=s.log)
    s.address = s._first_line()
    s.host, port = s.address.rsplit(":", 1)
    s.port = int(port)
    try:
        assert s.request("POST", "/api/v1/snapshot", FIXTURE)[0] == 200
        path = q(RANGE, query='{__name__!=""} @ ' + str(T0 // 1000 + 60), start=str(T0 // 1000),
                 end=str(T0 // 1000 + 4000), step="0.001")
        status, headers, body = s.request("GET", path)
        assert status == 503, body[:200]
        assert json.loads(body) == {"status": "error", "errorType": "unavailable",
                                    "error": "not enough memory for the answer"}
        assert s.request("GET", "/-/healthy")[0] == 200
        assert s.request("GET", f"/api/v1/query?query={EVERY}&time={T0 // 1000 + 60}")[0] == 200
    finally:
        rc = s.stop()
    assert rc == 0, s.log_text()


# --------------------------------------------------------- query limits

# 256 series of x, 1440 samples a minute apart each (full rings), the last
# at T0; v holds one sample at T0.
LIMIT_SERIES, LIMIT_RING = 256, 1440


def write_limit_fixture(server, shuffled=False):
    """shuffled: each series' samples appended out of time order."""
    for first in range(0, LIMIT_SERIES, 32):
        series = []
        for i in range(first, first + 32):
            times = [T0 - 60000 * k for k in range(LIMIT_RING)]
            if not shuffled:
                times.reverse()
            series.append(([("__name__", "x"), ("i", str(i))], [(t, float(t % 7)) for t in times]))
        if first == 0:
            series.append(([("__name__", "v")], [(T0, 1.0)]))
        body = wire.snappy_compress(wire.write_request(series))
        status, _, reply = server.request("POST", "/api/v1/write", body, {"Content-Type": "application/x-protobuf",
                                                                          "Content-Encoding": "snappy"})
        assert status == 204, reply


@pytest.fixture(scope="module")
def limits_server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("limits"), "--max-samples", "1000000", "--ring", str(LIMIT_RING))
    try:
        write_limit_fixture(s)
        yield s
    finally:
        rc = s.stop()
    assert rc == 0, s.log_text()


SIXTY_TERMS = " + ".join(["count(count_over_time(x[100d]))"] * 60)
INT64_MIN_S, INT64_MAX_S = "-9223372036854775.808", "9223372036854775.807"

# (parameters of /api/v1/query, status, body fragment, most growth of the
# server's peak RSS in MiB, most seconds to the answer). The bounds are
# generous: what they catch is gigabytes and hours.
LIMITS = [
    # Sixty windows of 368,640 samples each: held one series at a time (as
    # Prometheus holds them), not copied all before evaluating.
    ({"query": SIXTY_TERMS, "time": str(T0 // 1000)}, 200, f'"{60 * LIMIT_SERIES}"', 150, WAIT),
    # 172,800,001 steps of a subquery: refused before their points exist.
    ({"query": "count_over_time(vector(1)[2d:1ms])"}, 422, TOO_MANY_SAMPLES.decode(), 150, WAIT),
    # 9 * 10^12 steps per series: stopped at the timeout.
    ({"query": "count_over_time(timestamp(x)[290y:1ms])", "timeout": "1s", "time": str(T0 // 1000)}, 503,
     '"errorType":"timeout","error":"query timed out in expression evaluation"', 150, 1 + WAIT / 4),
    # Windows at the ends of int64's times: empty, as Prometheus answers.
    ({"query": "v", "time": INT64_MIN_S}, 200, '"result":[]', 150, WAIT),
    ({"query": "v offset -1s", "time": INT64_MAX_S}, 200, '"result":[]', 150, WAIT),
    ({"query": "count_over_time(v[1m] offset -1s)", "time": INT64_MAX_S}, 200, '"result":[]', 150, WAIT),
    ({"query": "count_over_time(v[1m:1s] offset 1s)", "time": INT64_MIN_S}, 200, '"result":[]', 150, WAIT),
]


@pytest.mark.parametrize("params,status,fragment,mib,seconds", LIMITS, ids=[f"{i:02d}" for i in range(len(LIMITS))])
def test_query_limits_hold(limits_server, params, status, fragment, mib, seconds):
    before = limits_server.rss_kib("VmHWM")
    started = time.monotonic()
    got, _, body = limits_server.request("GET", q("/api/v1/query", **params))
    took = time.monotonic() - started
    assert got == status, body[:300]
    assert fragment.encode() in body, body[:300]
    assert took < seconds
    assert limits_server.rss_kib("VmHWM") - before < mib * 1024
    assert limits_server.request("GET", "/-/healthy")[0] == 200


@pytest.mark.skipif(bool(EMULATOR), reason="under wine, writes sent on new connections beside a long query are "
                    "reset and the server then does not stop; what a real Windows does is not known here")
def test_writers_are_not_held_behind_a_query(make_server):
    """A query over rings written out of time order (each read sorts its
    ring) runs for seconds; remote writes sent meanwhile are answered
    between its reads, never after all of them."""
    s = make_server("--ring", str(LIMIT_RING))
    write_limit_fixture(s, shuffled=True)
    def terms(n):  # n times sum(x), added as a balanced tree (the parser caps nesting)
        return "sum(x)" if n == 1 else f"({terms(n // 2)} + {terms(n - n // 2)})"

    form = urllib.parse.urlencode({"query": terms(8000), "time": str(T0 // 1000), "timeout": "5s"}).encode()
    answered = []
    thread = threading.Thread(target=lambda: answered.append(s.request("POST", "/api/v1/query", form, FORM)))
    thread.start()
    waits = []
    k = 0
    while thread.is_alive() and k < 10000:
        k += 1
        body = wire.snappy_compress(wire.write_request([([("__name__", "w")], [(T0 + k, float(k))])]))
        started = time.monotonic()
        status, _, reply = s.request("POST", "/api/v1/write", body, {"Content-Type": "application/x-protobuf",
                                                                     "Content-Encoding": "snappy"})
        waits.append(time.monotonic() - started)
        assert status == 204, reply
    thread.join(WAIT)
    status, _, body = answered[0]
    assert status in (200, 503), body[:300]
    assert len(waits) > 1
    assert max(waits) < WAIT / 20, waits
    got = s.get_json(q("/api/v1/query", query="count_over_time(w[1h])", time=str(T0 // 1000 + 20)))
    assert got["data"]["result"][0]["value"][1] == str(min(k, LIMIT_RING))


def test_stopping_cancels_a_query_in_progress(make_server):
    """A query that would evaluate for hours under a long --query.timeout
    does not hold the stop past its grace for requests in flight (10 s)."""
    s = make_server("--query.timeout", "1h")
    assert s.request("POST", "/api/v1/snapshot", FIXTURE)[0] == 200
    path = q("/api/v1/query", query="count_over_time(timestamp(m0)[290y:1ms])", time=str(T0 // 1000))
    answered = []

    def ask():
        try:
            answered.append(s.request("GET", path)[0])
        except (OSError, http.client.HTTPException):
            answered.append(0)  # closed unanswered at the stop

    thread = threading.Thread(target=ask)
    thread.start()
    time.sleep(1)  # the query is evaluating by then (or the test proves nothing, and passes)
    started = time.monotonic()
    assert s.stop() == 0, s.log_text()
    assert time.monotonic() - started < WAIT / 2
    thread.join(WAIT)
    assert answered and answered[0] in (0, 503)


def peak_rss(server):
    with open(f"/proc/{server.proc.pid}/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


def test_regex_matchers_are_compiled_once_and_within_the_querys_bounds(hostile_server):
    """10,000 copies of one heavy regex (126 KB) compile once; one matcher
    past the cap, or distinct heavy regexes past the query's RE2 memory,
    are refused before the memory is taken, and the server answers on."""
    def matchers(patterns):
        return "m0{" + ",".join(f'job=~"{p}"' for p in patterns) + "}"

    def post(query, **extra):
        body = urllib.parse.urlencode({"query": query, "time": str(T0 // 1000 + 60), **extra}).encode()
        return hostile_server.request("POST", "/api/v1/query", body, FORM)

    measured = not SANITIZED and not EMULATOR
    before = peak_rss(hostile_server) if measured else 0
    status, _, body = post(matchers([".{1000}"] * 10000), timeout="2s")
    assert status == 200 and b'"result":[]' in body, body[:300]
    status, _, body = post(matchers([".{1000}"] * 10001), timeout="2s")
    assert status == 400 and b"too many regular-expression matchers in one query (the limit is 10000)" in body
    status, _, body = post(matchers([f".{{1000}}{i}" for i in range(3000)]))
    assert status == 400 and b"need more memory than a query may take" in body, body[:300]
    if measured:  # main took +1.87 GB on the first; Prometheus +650 MB
        assert peak_rss(hostile_server) - before < 400 << 20
    status, _, body = post("m0{job=~\"0|3\"}")
    assert status == 200 and body.count(b'"job"') == 2, body
