"""Bounded soaks: 16 mixed clients, some of them slow or hostile, against
one server, and honest remote writers and readers beside hostile remote
bodies against another, each for VORLUME_SOAK_SECONDS (60 under the
sanitizers, 15 otherwise; set it higher by hand). Afterwards the counters agree with what the clients
saw, the resident memory stayed under its bound, and the server stops with
status 0 and a log without a sanitizer report.
"""
import json
import os
import random
import socket
import threading
import time
import urllib.parse

import remote_wire as wire
from conftest import SANITIZED, T0, http_request, parse_exposition

SECONDS = float(os.environ.get("VORLUME_SOAK_SECONDS", "60" if SANITIZED else "15"))
# Resident memory bound: the sanitizers' shadow and quarantine take most of
# it (745 and 809 MiB seen under ASan on a busy machine, where the release
# build stays far below its bound), so the release bound is the guard.
RSS_BOUND_KIB = (1024 if SANITIZED else 160) * 1024
MAX_SERIES = 256

QUERIES = [
    "/api/v1/query?query=" + urllib.parse.quote('rate(soak{job="1"}[1m])'),
    "/api/v1/query?query=" + urllib.parse.quote("sum(soak)") + f"&time={T0 // 1000 + 30}",
    "/api/v1/query_range?query=soak&start=0&end=0&step=15",
    f"/api/v1/query_range?query=soak&start={T0 // 1000}&end={T0 // 1000 + 600}&step=5",
    "/api/v1/query_range?query=soak&start=0&end=0&step=0.001",  # refused: too many points
    "/api/v1/query?query=soak%00x",                             # refused: NUL
    "/api/v1/labels",
    "/api/v1/label/job/values",
    "/api/v1/label/__name__/values",
    "/metrics",
    "/api/v1/query?query=%zz",
]
RAW = [
    b"POST /api/v1/snapshot HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\n[]abc",
    b"GET /api/v1/label/__name__%00x/values HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: x\r\n\r\n",
    b"\x00\xff garbage\r\n\r\n",
]


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.responses = 0
        self.samples = 0
        self.failed = 0
        self.codes = {}

    def add(self, status, samples=0, failed=0):
        with self.lock:
            self.responses += 1
            self.samples += samples
            self.failed += failed
            self.codes[status] = self.codes.get(status, 0) + 1


def until(end):
    return time.monotonic() < end


def poster(server, tally, end, seed):
    rnd = random.Random(seed)
    while until(end):
        n = rnd.randint(1, 40)
        doc = json.dumps([{"name": "soak", "labels": {"job": str(rnd.randint(0, MAX_SERIES + 40))},
                           "value": rnd.random(), "timestamp_ms": T0 + rnd.randint(0, 600000)}
                          for _ in range(n)]).encode()
        status, _, body = server.request("POST", "/api/v1/snapshot", doc)
        assert status == 200, body
        data = json.loads(body)["data"]
        assert data["samples"] + data["failed"] == n
        tally.add(status, data["samples"], data["failed"])


def reader(server, tally, end, seed):
    rnd = random.Random(seed)
    while until(end):
        path = rnd.choice(QUERIES)
        headers = {"Accept-Encoding": rnd.choice(["gzip", "gzip;q=nan, *;q=1", "identity"])}
        status, _, _ = server.request("GET", path, headers=headers)
        assert status in (200, 400, 422), (path, status)
        tally.add(status)


def hostile(server, tally, end, seed):
    rnd = random.Random(seed)
    while until(end):
        with socket.create_connection((server.host, server.port), timeout=30) as s:
            s.sendall(rnd.choice(RAW))
            s.shutdown(socket.SHUT_WR)
            data = b""
            try:
                while chunk := s.recv(65536):
                    data += chunk
            except ConnectionResetError:
                pass
        if data.startswith(b"HTTP/1.1 "):
            status = int(data.split()[1])
            assert 400 <= status < 500, data[:200]
            tally.add(status)


def slow(server, tally, end, seed):
    """Headers a byte a second, a body a byte at a time, or nothing at all;
    each is cut off by the server and opens again."""
    rnd = random.Random(seed)
    while until(end):
        kind = rnd.choice(["headers", "body", "idle"])
        try:
            with socket.create_connection((server.host, server.port), timeout=1) as s:
                if kind == "headers":
                    s.sendall(b"GET /-/healthy HTTP/1.1\r\n")
                elif kind == "body":
                    s.sendall(b"POST /api/v1/snapshot HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n[")
                while until(end):
                    try:
                        if kind != "idle":
                            s.sendall(b" ")
                        if s.recv(1) == b"":
                            break
                    except socket.timeout:
                        pass
        except OSError:
            pass


def stop_clean(server):
    """Stops the server: status 0 and a log without a sanitizer report."""
    rc = server.stop()
    with open(server.log_path) as f:
        log = f.read()
    assert rc == 0, log
    assert "AddressSanitizer" not in log and "runtime error" not in log, log


def test_soak_with_mixed_clients(make_server):
    server = make_server("--max-series", str(MAX_SERIES), "--max-samples", "200000")
    tally = Tally()
    end = time.monotonic() + SECONDS
    roles = [poster] * 3 + [reader] * 7 + [hostile] * 2 + [slow] * 4
    errors = []

    def run(role, seed):
        try:
            role(server, tally, end, seed)
        except Exception as e:  # reported below, with the role
            errors.append(f"{role.__name__}: {e!r}")

    threads = [threading.Thread(target=run, args=(r, i), daemon=True) for i, r in enumerate(roles)]
    for t in threads:
        t.start()
    peak = 0
    while until(end):
        peak = max(peak, server.rss_kib())
        status, _, _ = http_request(server.host, server.port, "GET", "/-/ready")
        assert status == 200
        tally.add(status)
        time.sleep(0.5)
    for t in threads:
        t.join(60)
    assert not errors, errors
    assert not any(t.is_alive() for t in threads)

    status, _, body = server.request("GET", "/metrics")
    assert status == 200
    m = parse_exposition(body.decode())
    assert int(m[("vorlume_server_samples_total", frozenset())]) == tally.samples
    assert int(m[("vorlume_server_samples_failed_total", frozenset({("source", "http")}))]) == tally.failed
    assert int(m[("vorlume_server_series", frozenset())]) <= MAX_SERIES
    answered = sum(int(v) for (name, _), v in m.items() if name == "vorlume_server_requests_total")
    assert answered >= tally.responses  # also those to clients cut off before reading them
    assert tally.samples > 0 and tally.codes.get(200, 0) > 0
    assert peak < RSS_BOUND_KIB, f"peak RSS {peak} KiB"
    print(f"soak: {SECONDS:g} s, {tally.responses} responses {tally.codes}, {tally.samples} samples stored, "
          f"{tally.failed} refused, peak RSS {peak // 1024} MiB")
    stop_clean(server)


# ------------------------------------------------- remote write and read

SNAPPY = {"Content-Type": "application/x-protobuf", "Content-Encoding": "snappy"}
NOW = (int(time.time()) - 600) * 1000
# The decoded bodies in flight (at most the 64 MiB budget) pass through the
# sanitizers' quarantine, which keeps freed memory for a while: 640 MiB was
# the peak seen there in 60 s, 123 MiB without them in 15 s.
REMOTE_RSS_BOUND_KIB = (1024 if SANITIZED else 192) * 1024


def hostile_remote_bodies():
    """(path, body, status, samples it fails): bodies that decode to far
    more than they are, reads past their caps, series the store cannot hold
    as sent, and bodies that are no request."""
    every = (0, 2**62, [(wire.NEQ, "__name__", "")])
    bad = [([("__name__", "d"), ("a", "1"), ("a", "2")], [(NOW, 1)] * 3),
           ([("__name__", "n" * 200)], [(NOW, 1)]),
           ([("__name__", "nu\0evil")], [(NOW, 1)] * 2),
           ([("__name__", "d")] + [(f"l{i:02d}", "v") for i in range(33)], [(NOW, 1)])]
    return [
        ("/api/v1/write", wire.snappy_repeat(b"\x0a\x00", 10 << 20), 204, 0),
        ("/api/v1/write", wire.snappy_repeat(b"\x0a\x00", 50 << 20), 400, 0),
        ("/api/v1/write", wire.snappy_repeat(b"\x0a\x02\x12\x00", 1 << 20), 400, 1 << 20),
        ("/api/v1/write", wire.snappy_compress(wire.write_request(bad)), 400, 7),
        ("/api/v1/write", b"\xff\xff\xff\xff\x0f junk", 400, 0),
        ("/api/v1/write", wire.snappy_compress(b"\x0a\x05ab"), 400, 0),
        ("/api/v1/read", wire.snappy_compress(wire.read_request([every] * 20000)), 400, 0),
        ("/api/v1/read", wire.snappy_compress(wire.read_request([(0, 1, [(wire.RE, "k", "p(")])])), 400, 0),
        ("/api/v1/read", wire.snappy_compress(b"\x0a\x03\x18\x07"), 400, 0),
    ]


def remote_writer(server, tally, end, seed):
    rnd = random.Random(seed)
    while until(end):
        series = [([("__name__", "rsoak"), ("job", str(rnd.randint(0, MAX_SERIES // 2)))],
                   [(NOW + rnd.randint(0, 600000), rnd.random()) for _ in range(rnd.randint(1, 20))])
                  for _ in range(rnd.randint(1, 30))]
        status, _, body = server.request("POST", "/api/v1/write",
                                         wire.snappy_compress(wire.write_request(series)), SNAPPY)
        assert status in (204, 503), body  # 503: the budget is held by bodies in flight
        tally.add(status, sum(len(s) for _, s in series) if status == 204 else 0)


def remote_reader(server, tally, end, seed):
    rnd = random.Random(seed)
    while until(end):
        queries = [(0, 2**62, [(wire.EQ, "__name__", "rsoak"), (wire.EQ, "job", str(rnd.randint(0, 200)))])
                   for _ in range(rnd.randint(1, 100))]
        status, _, body = server.request("POST", "/api/v1/read",
                                         wire.snappy_compress(wire.read_request(queries)), SNAPPY)
        assert status in (200, 503), body
        if status == 200:
            assert len(wire.read_response(wire.snappy_decompress(body))) == len(queries)
        tally.add(status)


def remote_hostile(server, tally, end, seed):
    rnd = random.Random(seed)
    bodies = hostile_remote_bodies()
    while until(end):
        path, body, want, failed = rnd.choice(bodies)
        status, _, reply = server.request("POST", path, body, SNAPPY)
        assert status in (want, 503), (path, status, reply[:200])
        tally.add(status, failed=failed if status == want else 0)


def test_soak_remote_write_and_read_with_hostile_bodies(make_server):
    """Honest remote writers and readers beside clients sending hostile
    remote bodies, for the soak's time: every honest write is stored (or
    asked to come again), every hostile body answered as alone, the
    counters agree, and the peak resident memory stays under its bound."""
    server = make_server("--max-series", str(MAX_SERIES))
    writes, refusals = Tally(), Tally()
    end = time.monotonic() + SECONDS
    roles = [(remote_writer, writes)] * 3 + [(remote_reader, writes)] * 3 + [(remote_hostile, refusals)] * 3
    errors = []

    def run(role, tally, seed):
        try:
            role(server, tally, end, seed)
        except Exception as e:  # reported below, with the role
            errors.append(f"{role.__name__}: {e!r}")

    threads = [threading.Thread(target=run, args=(r, t, i), daemon=True) for i, (r, t) in enumerate(roles)]
    for t in threads:
        t.start()
    while until(end):
        status, _, _ = http_request(server.host, server.port, "GET", "/-/ready")
        assert status == 200
        time.sleep(0.5)
    for t in threads:
        t.join(120)
    assert not errors, errors
    assert not any(t.is_alive() for t in threads)
    peak = server.rss_kib("VmHWM")

    status, _, body = server.request("GET", "/metrics")
    m = parse_exposition(body.decode())
    assert int(m[("vorlume_server_remote_write_in_samples_total", frozenset())]) == writes.samples
    assert int(m[("vorlume_server_samples_failed_total", frozenset({("source", "remote_write")}))]) == \
        refusals.failed
    assert writes.samples > 0 and refusals.codes.get(400, 0) > 0
    assert peak < REMOTE_RSS_BOUND_KIB, f"peak RSS {peak} KiB"
    print(f"remote soak: {SECONDS:g} s, honest {writes.codes}, hostile {refusals.codes}, "
          f"{writes.samples} samples stored, {refusals.failed} refused, peak RSS {peak // 1024} MiB")
    stop_clean(server)
