"""Remote write out, remote write in and remote read, against a real
Prometheus on loopback, and the sender's faults: a receiver away for 20 s, a
queue too small, a receiver that refuses, a stop while sending. Bodies the
tests write or read themselves go through remote_wire, never the server's
own codec."""
import contextlib
import http.server
import json
import math
import os
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

import remote_wire as wire
from conftest import EMULATOR, EXAMPLE_DATA, SANITIZED, Server, die_with_parent, free_port, require_tool

# Bounds for things that must happen, never a measure of speed.
WAIT = 90
FLUSH_LIMIT = 5  # the server's flush at shutdown, in seconds

# The Linux build's server, for the round trip through the .exe; the test
# command's Windows stage names the release build's.
LINUX_SERVER = os.environ.get("VORLUME_LINUX_SERVER_BIN", "")

NOW = (int(time.time()) - 1800) * 1000  # recent enough for Prometheus's head


def documents(count, start=NOW, step=1000):
    """Deterministic snapshot documents: (ts, text), a few series each with
    labels that need escaping, values that need every bit."""
    docs = []
    for i in range(count):
        entries = []
        for j, labels in enumerate([{"k": "plain"}, {"k": 'say "hi" \\ back\nslash'},
                                    {"k": "Zürich", "z": "2"}, {}]):
            entries.append({"name": "rw_value", "labels": dict(labels, j=str(j)),
                            "value": i / 3 + j * 1e-7})
        entries.append({"name": "rw_counter_total", "value": i * 1.25})
        docs.append((start + i * step, json.dumps({"metrics": entries})))
    return docs


def one_document(docs):
    """The samples of docs in one document, each with its own timestamp, so
    that they reach the queue in one ingestion."""
    entries = []
    for ts, text in docs:
        entries += [dict(e, timestamp_ms=ts) for e in json.loads(text)["metrics"]]
    return 0, json.dumps(entries)


def post_documents(server, docs):
    for ts, text in docs:
        status, _, body = server.request("POST", f"/api/v1/snapshot?ts={ts}", text.encode())
        assert status == 200, body


def post_raw(server, path, body, content_type="application/x-protobuf"):
    return server.request("POST", path, body, {"Content-Type": content_type, "Content-Encoding": "snappy"})


def remote_read(server, queries, accepted=()):
    status, headers, body = post_raw(server, "/api/v1/read",
                                     wire.snappy_compress(wire.read_request(queries, accepted)))
    assert status == 200, body
    assert headers["Content-Encoding"] == "snappy"
    return wire.read_response(wire.snappy_decompress(body))


def stored_samples(server, start=0, end=2**62):
    """Every sample the server holds: {(frozenset(labels), ts): value}."""
    [result] = remote_read(server, [(start, end, [(wire.NEQ, "__name__", "")])])
    return {(frozenset(labels), ts): v for labels, samples in result for ts, v in samples}


def counter(server, name, **labels):
    key = (name, frozenset(labels.items()))
    return float(server.metrics().get(key, "nan"))


def sender(server, url):
    m = server.metrics()
    get = lambda name, **l: float(m[(name, frozenset(dict(l, url=url).items()))])
    return {"sent": get("vorlume_server_remote_write_samples_total", outcome="sent"),
            "dropped": get("vorlume_server_remote_write_samples_total", outcome="dropped"),
            "failed": get("vorlume_server_remote_write_samples_total", outcome="failed"),
            "queued": get("vorlume_server_remote_write_queue_samples"),
            "retries": get("vorlume_server_remote_write_retries_total"),
            "stored": float(m[("vorlume_server_samples_total", frozenset())])}


def wait_for(what, predicate, timeout=WAIT, server=None, receiver=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    detail = f"\n{sender_counts(server)}\n{server.log_text()}" if server else ""
    if receiver:
        detail += "\n" + (receiver.dir / "prometheus.log").read_text()
    pytest.fail(f"timed out waiting for {what}{detail}")


def sender_counts(server):
    return {k: v for k, v in server.metrics().items() if "remote_write" in k[0]}


def all_sent(server, url, receiver=None):
    return wait_for("every sample sent", lambda: (s := sender(server, url))["sent"] == s["stored"], server=server,
                    receiver=receiver)


class Prometheus:
    """Debian's Prometheus on a free loopback port, stopped by PID."""

    def __init__(self, tmp_path, config, receiver=False, port=None):
        self.dir = tmp_path
        self.port = port or free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        (tmp_path / "prometheus.yml").write_text(config)
        self.receiver = receiver
        self.proc = None
        self.start()

    def start(self):
        args = [require_tool("prometheus"), f"--config.file={self.dir / 'prometheus.yml'}",
                f"--storage.tsdb.path={self.dir / 'data'}", f"--web.listen-address=127.0.0.1:{self.port}",
                "--log.level=warn"]
        if self.receiver:
            args.append("--web.enable-remote-write-receiver")
        self.log = open(self.dir / "prometheus.log", "a")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        wait_for("Prometheus to be ready", self.ready)

    def ready(self):
        try:
            with urllib.request.urlopen(self.base + "/-/ready", timeout=5) as resp:
                return resp.status == 200
        except OSError:
            return False

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()

    def api(self, path, **params):
        url = f"{self.base}{path}?{urllib.parse.urlencode(params)}"
        with urllib.request.urlopen(url, timeout=30) as resp:
            answer = json.loads(resp.read())
        assert answer["status"] == "success", answer
        return answer["data"]

    def samples(self, selector, at):
        """Every raw sample of the selected series in the hour before at."""
        data = self.api("/api/v1/query", query=f"{selector}[1h]", time=at / 1000)
        return {(frozenset(r["metric"].items()), int(round(t * 1000))): float(v)
                for r in data["result"] for t, v in r["values"]}


@pytest.fixture
def receiver(tmp_path):
    p = Prometheus(tmp_path, "global:\n  scrape_interval: 1h\n", receiver=True)
    yield p
    p.stop()


def same_samples(got, want):
    assert got.keys() == want.keys()
    for key, value in want.items():
        assert got[key] == value or (math.isnan(value) and math.isnan(got[key])), key


def test_every_stored_sample_reaches_prometheus_exactly(receiver, make_server):
    url = receiver.base + "/api/v1/write"
    server = make_server("--remote-write", url)
    docs = documents(30)
    post_documents(server, docs)
    # The large sample document for its many series, without the one entry
    # stamped in 2024, which Prometheus's head would refuse as out of bounds.
    with open(os.path.join(EXAMPLE_DATA, "large.json")) as f:
        large = json.load(f)
    for entry in large["metrics"]:
        entry.pop("timestamp_ms", None)
    post_documents(server, [(NOW + 60000, json.dumps(large))])
    all_sent(server, url, receiver)

    want = stored_samples(server)
    assert len(want) == sender(server, url)["stored"]
    same_samples(receiver.samples('{__name__=~".+"}', NOW + 61000), want)
    s = sender(server, url)
    assert (s["dropped"], s["failed"], s["queued"]) == (0, 0, 0)


@pytest.mark.skipif(not EMULATOR or not LINUX_SERVER, reason="the .exe between a Linux build's server and Prometheus")
def test_linux_server_to_the_exe_to_prometheus(receiver, make_server, tmp_path):
    """Remote write across the platforms: the Linux build's server sends to
    the .exe's /api/v1/write, which sends on to Prometheus; all three then
    hold the same samples, bit for bit."""
    url = receiver.base + "/api/v1/write"
    exe = make_server("--remote-write", url)
    linux = Server(tmp_path, "--remote-write", exe.url + "/api/v1/write", program=LINUX_SERVER)
    try:
        post_documents(linux, documents(20))
        all_sent(linux, exe.url + "/api/v1/write")
        all_sent(exe, url, receiver)
        want = stored_samples(linux)
        assert len(want) == 100
        same_samples(stored_samples(exe), want)
        same_samples(receiver.samples('{__name__=~".+"}', NOW + 21000), want)
    finally:
        assert linux.stop() == 0, linux.log_text()


def test_an_outage_of_20_s_loses_nothing_while_the_queue_holds(tmp_path, make_server):
    p = Prometheus(tmp_path, "global:\n  scrape_interval: 1h\n", receiver=True)
    url = p.base + "/api/v1/write"
    server = make_server("--remote-write", url)
    docs = documents(60)
    try:
        post_documents(server, docs[:10])
        all_sent(server, url, p)
        p.stop()
        for i in range(10, 60, 5):  # 20 s away, documents arriving all along
            post_documents(server, docs[i:i + 5])
            time.sleep(2)
        assert sender(server, url)["queued"] > 0
        p.start()
        all_sent(server, url, p)
        s = sender(server, url)
        assert s["dropped"] == 0 and s["failed"] == 0 and s["retries"] > 0
        same_samples(p.samples('{__name__=~"rw_.+"}', docs[-1][0] + 1000), stored_samples(server))
    finally:
        p.stop()


def test_a_full_queue_drops_the_oldest_and_counts_them(tmp_path, make_server):
    port = free_port()
    url = f"http://127.0.0.1:{port}/api/v1/write"
    server = make_server("--remote-write", url, "--remote-write-queue", "50")
    # One document of 100 samples, oldest first, while nothing listens: the
    # queue keeps the newest 50.
    docs = documents(20)
    post_documents(server, [one_document(docs)])
    s = sender(server, url)
    assert (s["stored"], s["dropped"], s["queued"]) == (100, 50, 50)
    p = Prometheus(tmp_path, "global:\n  scrape_interval: 1h\n", receiver=True, port=port)
    try:
        wait_for("the queue sent", lambda: sender(server, url)["sent"] == 50, server=server)
        s = sender(server, url)
        assert (s["dropped"], s["failed"], s["queued"]) == (50, 0, 0)
        newest = {k: v for k, v in stored_samples(server).items() if k[1] >= docs[10][0]}
        same_samples(p.samples('{__name__=~"rw_.+"}', docs[-1][0] + 1000), newest)
    finally:
        p.stop()


@contextlib.contextmanager
def receiving(handler):
    """A hand-written receiver on loopback for as long as the block runs;
    yields its remote-write address."""
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{httpd.server_address[1]}/api/v1/write"
    finally:
        httpd.shutdown()
        httpd.server_close()


class Refusing(http.server.BaseHTTPRequestHandler):
    """A deliberately broken receiver: every write is a bad request."""
    posts = 0

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        type(self).posts += 1
        body = b"out of order sample\n"
        self.send_response(400)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_a_refusing_receiver_has_its_batches_dropped_and_counted(make_server):
    with receiving(Refusing) as url:
        server = make_server("--remote-write", url)
        for part in range(3):  # three batches, a second apart
            post_documents(server, [one_document(documents(4, start=NOW + part * 10000))])
            wait_for("the batch refused", lambda: sender(server, url)["failed"] == 20 * (part + 1), server=server)
        s = sender(server, url)
        assert (s["sent"], s["dropped"], s["retries"], s["queued"]) == (0, 0, 0, 0)
        assert Refusing.posts == 3
        # Logged once a minute, not once a batch.
        assert server.log_text().count("refused a batch") == 1
        assert "with 400: out of order sample" in server.log_text()


class Flaky(http.server.BaseHTTPRequestHandler):
    """A receiver that answers 503 to its first three posts, then takes
    them, keeping every sample it took."""
    posts = 0
    taken = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        type(self).posts += 1
        if type(self).posts <= 3:
            self.send_response(503)
        else:
            for labels, samples in (wire.parse_timeseries(ts) for n, ts in
                                    wire.fields(wire.snappy_decompress(body)) if n == 1):
                type(self).taken += [(frozenset(labels), ts, v) for ts, v in samples]
            self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def test_a_receiver_answering_503_gets_the_batch_again_until_it_takes_it(make_server):
    with receiving(Flaky) as url:
        server = make_server("--remote-write", url)
        post_documents(server, [one_document(documents(6))])  # one batch
        all_sent(server, url)
        s = sender(server, url)
        assert (s["sent"], s["failed"], s["dropped"], s["retries"]) == (30, 0, 0, 3)
        assert Flaky.posts == 4
        got = {(labels, ts): v for labels, ts, v in Flaky.taken}
        same_samples(got, stored_samples(server))


def test_sigterm_while_sending_exits_0_within_the_flush_limit(make_server):
    # A receiver that takes the connection and never answers.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    url = f"http://127.0.0.1:{silent.getsockname()[1]}/api/v1/write"
    try:
        server = make_server("--remote-write", url)
        post_documents(server, documents(10))
        time.sleep(1.5)  # the batch is taken and in flight
        started = time.monotonic()
        rc = server.stop()  # SIGTERM; under wine, the console's Ctrl-C
        took = time.monotonic() - started
        assert rc == 0, server.log_text()
        assert took < FLUSH_LIMIT + 3, took
        with open(server.log_path) as f:
            assert "50 not sent at shutdown" in f.read()
    finally:
        silent.close()


def test_prometheus_remote_read_sees_what_only_the_server_holds(tmp_path, make_server):
    server = make_server()
    old = NOW - 3 * 3600 * 1000  # hours before anything Prometheus has
    docs = documents(20, start=old, step=15000)
    post_documents(server, docs)
    p = Prometheus(tmp_path, "global:\n  scrape_interval: 1h\n"
                             "remote_read:\n"
                             f"  - url: {server.url}/api/v1/read\n"
                             "    read_recent: true\n")
    try:
        got = p.samples('rw_value{j!="3"}', docs[-1][0] + 1000)
        want = {k: v for k, v in stored_samples(server).items()
                if ("__name__", "rw_value") in k[0] and ("j", "3") not in k[0]}
        assert len(want) == 60
        same_samples(got, want)
        # A regular expression reaches the server as one and selects as
        # Prometheus's own would: every series whose k matches, no other.
        query = urllib.parse.urlencode({"query": 'rw_value{k=~"p.*"}', "time": docs[-1][0] / 1000})
        with urllib.request.urlopen(f"{p.base}/api/v1/query?{query}", timeout=30) as resp:
            said = json.loads(resp.read())
        assert said["status"] == "success", said
        assert said["data"]["result"], said
        assert all(r["metric"].get("k", "").startswith("p") for r in said["data"]["result"]), said
    finally:
        p.stop()


def test_prometheus_remote_write_feeds_the_server(tmp_path, make_server):
    server = make_server("--max-series", "8192")
    port = free_port()
    p = Prometheus(tmp_path,
                   "global:\n  scrape_interval: 1s\n"
                   "scrape_configs:\n"
                   "  - job_name: self\n"
                   f"    static_configs: [{{targets: ['127.0.0.1:{port}']}}]\n"
                   "remote_write:\n"
                   f"  - url: {server.url}/api/v1/write\n"
                   "    queue_config: {batch_send_deadline: 1s}\n", port=port)
    try:
        def answer():
            _, _, body = server.request("GET", "/api/v1/query?query=" + urllib.parse.quote('up{job="self"}'))
            return json.loads(body)["data"]["result"]
        [up] = wait_for("Prometheus's samples", answer)
        assert up["metric"] == {"__name__": "up", "job": "self", "instance": f"127.0.0.1:{port}"}
        assert up["value"][1] == "1"
        assert counter(server, "vorlume_server_remote_write_in_samples_total") > 0
        codes = {k: v for k, v in server.metrics().items() if k[0] == "vorlume_server_requests_total"}
        assert all(("code", "204") in k[1] for k in codes if ("path", "/api/v1/write") in k[1])
    finally:
        p.stop()


HUGE_LENGTH = wire.varint(1 << 31)


def one_write(labels, samples=((NOW, 1),)):
    return wire.snappy_compress(wire.write_request([(labels, list(samples))]))


def reads(*queries, accepted=()):
    return wire.snappy_compress(wire.read_request(list(queries), accepted))


EVERYTHING = (0, 2**62, [(wire.NEQ, "__name__", "")])
WIDE = [("__name__", "w")] + [(c * 63, "v" * 127) for c in "abcd"]  # each pair fits, the four do not


REMOTE_HOSTILE = [
    ("/api/v1/write", b"", 400, "snappy: corrupt input"),
    ("/api/v1/write", b"not snappy at all", 400, "snappy: corrupt input"),
    ("/api/v1/write", HUGE_LENGTH + b"\x00", 400, "exceeds the limit of"),
    ("/api/v1/write", wire.snappy_compress(b"\xff\xff\xff"), 400, "not a remote-write request"),
    ("/api/v1/write", wire.snappy_compress(wire.length_delimited(1, b"\x0a\x05ab")), 400,
     "not a remote-write request"),
    ("/api/v1/read", b"\x05abc", 400, "snappy: corrupt input"),
    ("/api/v1/read", wire.snappy_compress(b"\x0a\x03\x18\x07"), 400, "not a remote-read request"),
    ("/api/v1/read", wire.snappy_compress(wire.read_request([(0, 1, [(wire.RE, "k", "p(")])])), 400,
     "error parsing regexp: missing closing ): `^(?:p()$`"),
    ("/api/v1/read", wire.snappy_compress(wire.read_request([(0, 1, [(wire.NRE, "k", "[")])])), 400,
     "error parsing regexp: missing closing ]: `[)$`"),
    ("/api/v1/read", wire.snappy_compress(wire.read_request([(0, 1, [(9, "k", "v")])])), 400,
     "unknown label matcher type 9"),
    ("/api/v1/read", wire.snappy_compress(wire.read_request([(0, 1, [])], [wire.STREAMED_XOR_CHUNKS])), 400,
     "server does not support any of the requested response types"),
    ("/api/v1/write", b"x" * 2049, 413, "request body exceeds the limit of 2048 bytes"),
    # A read is bounded in its queries and in the samples of its answer
    # (20 here; the server holds 15).
    ("/api/v1/read", reads(*[(0, 1, [])] * 101), 400,
     "too many queries in one remote-read request: 101 (at most 100)"),
    ("/api/v1/read", wire.snappy_repeat(b"\x1a\x00", 1001, prefix=b"\x0a" + wire.varint(2002)), 400,
     "too many label matchers in one remote-read request: 1001 (at most 1000)"),
    ("/api/v1/read", reads(EVERYTHING, EVERYTHING), 400, "exceeded sample limit (20)"),
    ("/api/v1/read", reads(*[(0, 1, [])] * 100), 200, ""),
    # A series the store cannot hold as sent is refused, never cut or merged.
    ("/api/v1/write", one_write([("__name__", "d"), ("a", "1"), ("a", "2")]), 400,
     'label name "a" is not unique: invalid sample'),
    ("/api/v1/write", one_write([("__name__", "d"), ("b", "1"), ("a", "2")]), 400,
     'label names out of order: "a" after "b": invalid sample'),
    ("/api/v1/write", one_write([("", "x"), ("__name__", "d")]), 400, "empty label name: invalid sample"),
    ("/api/v1/write", one_write([("__name__", "")]), 400, "a series without a metric name (__name__)"),
    ("/api/v1/write", one_write([("__name__", "n" * 127 + "x")]), 400,
     "metric name longer than 127 bytes: invalid sample"),
    ("/api/v1/write", one_write([("__name__", "nu\0evil")]), 400,
     'value of label "__name__" holds a NUL byte: invalid sample'),
    ("/api/v1/write", one_write([("__name__", "d"), ("k\0", "v")]), 400,
     'label name "k\\x00" holds a NUL byte: invalid sample'),
    ("/api/v1/write", one_write([("__name__", "d"), ("k", "v" * 127 + "x")]), 400,
     'value of label "k" longer than 127 bytes: invalid sample'),
    ("/api/v1/write", one_write([("__name__", "d"), ("k" * 64, "v")]), 400,
     "longer than 63 bytes: invalid sample"),
    ("/api/v1/write", one_write([("__name__", "d")] + [(f"l{i:02d}", "v") for i in range(33)]), 400,
     "more than 32 labels besides __name__: invalid sample"),
    ("/api/v1/write", one_write(WIDE), 400, "labels text longer than 511 bytes: invalid sample"),
    ("/api/v1/write", one_write([("__name__", "d"), ("k", b"\xff")]), 400,
     'value of label "k" is not valid UTF-8: invalid sample'),
    # At the limits, and with empty values (no labels), a series is kept.
    ("/api/v1/write", one_write([("__name__", "n" * 127), ("e", "")] + [(f"l{i:02d}", "v") for i in range(32)]),
     204, ""),
]


@pytest.mark.parametrize("path,body,status,text", REMOTE_HOSTILE, ids=[f"{i:02d}" for i in range(len(REMOTE_HOSTILE))])
def test_hostile_bodies_are_refused_and_lose_nothing(make_server, path, body, status, text):
    server = make_server("--max-body", "2048", "--storage.remote.read-sample-limit", "20")
    post_documents(server, documents(3))
    before = stored_samples(server)
    got, _, reply = post_raw(server, path, body)
    assert got == status, reply
    assert text in reply.decode(errors="replace")
    if status != 204:
        assert stored_samples(server) == before
    assert server.request("GET", "/-/healthy")[0] == 200
    refused_series = "invalid sample" in text or "(__name__)" in text
    assert counter(server, "vorlume_server_samples_failed_total", source="remote_write") == refused_series
    assert "libprotobuf" not in server.log_text()


def test_remote_read_limits_are_prometheus_options(make_server):
    defaults = make_server().get_json("/api/v1/status/flags")["data"]
    assert {k: v for k, v in defaults.items() if k.startswith("storage.remote.")} == {
        "storage.remote.read-sample-limit": "50000000", "storage.remote.read-concurrent-limit": "10",
        "storage.remote.read-max-bytes-in-frame": "1048576"}
    # One read at a time: more wait for the slot and are all answered.
    server = make_server("--storage.remote.read-concurrent-limit", "1", "--storage.remote.read-sample-limit", "0")
    post_documents(server, documents(50))
    answers = []
    readers = [threading.Thread(target=lambda: answers.append(len(stored_samples(server)))) for _ in range(8)]
    for t in readers:
        t.start()
    for t in readers:
        t.join(WAIT)
    assert answers == [250] * 8


def test_remote_write_in_appends_every_series_and_reports_failures(make_server):
    server = make_server("--max-series", "3")
    body = wire.write_request([
        ([("__name__", "in_a"), ("empty", ""), ("k", 'q"\\')], [(NOW, 1.5), (NOW + 1000, float("nan"))]),
        ([("__name__", "in_b")], [(NOW, -0.0)]),
        ([("k", "no name")], [(NOW, 1)]),                  # no metric name: not stored
        ([("__name__", "in_c"), ("x", "1")], [(NOW, 3)]),
        ([("__name__", "in_d")], [(NOW, 4)]),              # the table is full
    ])
    status, _, reply = post_raw(server, "/api/v1/write", wire.snappy_compress(body))
    assert status == 200, reply
    answer = json.loads(reply)
    assert answer["data"] == {"samples": 4, "failed": 2}
    assert answer["warnings"] == ["a series without a metric name (__name__)"]
    got = stored_samples(server)
    assert got[(frozenset({("__name__", "in_a"), ("k", 'q"\\')}), NOW)] == 1.5
    assert math.isnan(got[(frozenset({("__name__", "in_a"), ("k", 'q"\\')}), NOW + 1000)])
    assert math.copysign(1, got[(frozenset({("__name__", "in_b")}), NOW)]) == -1
    assert len(got) == 4
    assert counter(server, "vorlume_server_samples_failed_total", source="remote_write") == 2
    assert counter(server, "vorlume_server_remote_write_in_samples_total") == 4
    assert "2 samples from remote_write not stored: a series without a metric name" in server.log_text()

    # Series that the store would cut or merge are refused one by one: the
    # rest of the write is stored, the answer says how many were not and
    # why, and the log says so too.
    body = wire.write_request([
        ([("__name__", "n" * 127 + "a")], [(NOW, 1)]),
        ([("__name__", "n" * 127 + "b")], [(NOW, 2)]),
        ([("__name__", "in_a"), ("k", 'q"\\')], [(NOW + 1500, 7)]),
        ([("__name__", "in_a"), ("k", 'q"\\' + "x" * 200)], [(NOW, 3)]),
        ([("__name__", "in_a"), ("k", "1"), ("k", "2")], [(NOW, 4), (NOW + 1, 5)]),
    ])
    status, _, reply = post_raw(server, "/api/v1/write", wire.snappy_compress(body))
    assert status == 200, reply
    assert json.loads(reply) == {"status": "success", "data": {"samples": 1, "failed": 5},
                                 "warnings": ["metric name longer than 127 bytes: invalid sample"]}
    assert len(stored_samples(server)) == 5
    assert counter(server, "vorlume_server_samples_failed_total", source="remote_write") == 7

    # Everything stored: 204 and no body, as receivers answer.
    ok = wire.write_request([([("__name__", "in_a"), ("k", 'q"\\')], [(NOW + 2000, 2)])])
    status, _, reply = post_raw(server, "/api/v1/write", wire.snappy_compress(ok))
    assert (status, reply) == (204, b"")


@pytest.mark.skipif(SANITIZED, reason="the sanitizers reserve terabytes of address space")
@pytest.mark.skipif(bool(EMULATOR), reason="wine does not start under an address-space limit")
def test_hostile_remote_bodies_cost_memory_in_proportion_to_what_they_hold(make_server):
    """Bodies that decode to far more than they are, and reads that ask for
    the same samples many times, under a 1 GiB address-space limit: each
    is answered at once, and the server's peak stays small."""
    prlimit = require_tool("prlimit")
    server = make_server("--max-series", "16", prefix=(prlimit, f"--as={1 << 30}"))
    post_documents(server, [(0, json.dumps([{"name": "one", "value": i, "timestamp_ms": NOW + i * 1000}
                                            for i in range(1440)]))])
    every = (0, 2**62, [(wire.NEQ, "__name__", "")])
    cases = [
        # 984 KB of empty series (20 MiB decoded): nothing to store.
        ("/api/v1/write", wire.snappy_repeat(b"\x0a\x00", 10 << 20), 204, b""),
        # 4.9 MB (100 MiB decoded): more than request bodies in flight may take.
        ("/api/v1/write", wire.snappy_repeat(b"\x0a\x00", 50 << 20), 400, b"more than the 67108864 bytes"),
        # 984 KB of one-sample series without a name: each refused.
        ("/api/v1/write", wire.snappy_repeat(b"\x0a\x02\x12\x00", 5 << 20), 400, b"without a metric name"),
        ("/api/v1/read", wire.snappy_compress(wire.read_request([every] * 20000)), 400, b"too many queries"),
        ("/api/v1/read", wire.snappy_compress(wire.read_request([every] * 100)), 200, b""),
    ]
    for path, body, status, fragment in cases:
        got, _, reply = post_raw(server, path, body)
        assert got == status, reply[:200]
        assert fragment in reply
    assert server.rss_kib("VmHWM") < 128 * 1024
    assert len(stored_samples(server)) == 1440
    assert counter(server, "vorlume_server_samples_failed_total", source="remote_write") == 5 << 20


def test_ring_and_retention_bound_what_is_read(make_server):
    """A writer past both bounds: --ring 50 keeps each series' 50 newest
    appended, --storage.tsdb.retention.time 10m no sample older than ten
    minutes before the newest; remote read, the query API and the TSDB
    status all read the same samples."""
    server = make_server("--ring", "50", "--storage.tsdb.retention.time", "10m")
    base = NOW - 3600 * 1000
    newest = base + 3600 * 1000
    many = [([("__name__", "many")], [(newest - 299000 + i * 1000, float(i)) for i in range(300)])]
    sparse = [([("__name__", "sparse")], [(base + i * 60000, float(i)) for i in range(61)])]
    for series in (many, sparse):
        status, _, body = post_raw(server, "/api/v1/write", wire.snappy_compress(wire.write_request(series)))
        assert status == 204, body
    want = {("many", newest - 299000 + i * 1000) for i in range(250, 300)}
    want |= {("sparse", base + i * 60000) for i in range(61) if base + i * 60000 >= newest - 600000}
    got = {(dict(labels)["__name__"], ts) for labels, ts in stored_samples(server)}
    assert got == want
    status, _, body = server.request("GET", "/api/v1/status/tsdb")
    assert status == 200 and json.loads(body)["data"]["headStats"]["numSamples"] == len(want)
    status, _, body = server.request("GET", "/api/v1/status/runtimeinfo")
    assert json.loads(body)["data"]["storageRetention"] == "50 samples per series or 10m"
