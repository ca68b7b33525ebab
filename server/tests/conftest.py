"""Shared pieces of the server's integration tests.

Every test talks to a real vorlume-server on a free loopback port, started
here and stopped at the end with SIGTERM, which must end it with status 0
(under the sanitizer build that also means no leak was found). A Windows
build's programs run under VORLUME_EMULATOR (wine), which turns SIGINT into
the console's Ctrl-C and ends a process on SIGTERM outright, so there the
server is stopped with SIGINT. The
library's own answers for the same data come from answer_tool, which fills
a store of its own with the same documents and timestamps.
"""
import ctypes
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import time

import pytest

SERVER_BIN = os.environ.get("VORLUME_SERVER_BIN", "")
ANSWER_BIN = os.environ.get("VORLUME_ANSWER_BIN", "")
EXAMPLE_DATA = os.environ.get("VORLUME_EXAMPLE_DATA", "")
TEST_DATA = os.environ.get("VORLUME_SERVER_TEST_DATA", "")
SANITIZED = os.environ.get("VORLUME_SANITIZED", "0") == "1"
EMULATOR = os.environ.get("VORLUME_EMULATOR", "").split()
STOP_SIGNAL = signal.SIGINT if EMULATOR else signal.SIGTERM

# Generous bounds for things that must happen, never a measure of speed.
START_TIMEOUT = 60
STOP_TIMEOUT = 60

T0 = 1700000000000  # ms

# The documents every loaded server (and answer_tool) ingests, in order.
INGESTS = [
    (os.path.join(EXAMPLE_DATA, "small.json"), T0),
    (os.path.join(EXAMPLE_DATA, "large.json"), T0 + 15000),
    (os.path.join(TEST_DATA, "edge.json"), T0 + 20000),
    (os.path.join(EXAMPLE_DATA, "small.json"), T0 + 30000),
    (os.path.join(EXAMPLE_DATA, "large.json"), T0 + 45000),
]


_PR_SET_PDEATHSIG = 1


def die_with_parent():
    """For Popen's preexec_fn: the child is killed if this test process dies
    (say, ended by ctest's timeout) before it could stop the child itself."""
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def require_tool(name):
    path = shutil.which(name)
    if not path:
        pytest.fail(f"{name} is not installed; run scripts/install-deps")
    return path


@pytest.fixture(scope="session", autouse=True)
def _environment():
    for var, value in (("VORLUME_SERVER_BIN", SERVER_BIN), ("VORLUME_ANSWER_BIN", ANSWER_BIN),
                       ("VORLUME_EXAMPLE_DATA", EXAMPLE_DATA), ("VORLUME_SERVER_TEST_DATA", TEST_DATA)):
        if not value:
            pytest.fail(f"{var} is not set: run these tests through ctest")


class Server:
    """One vorlume-server process on 127.0.0.1 with a port of its choosing."""

    def __init__(self, log_dir, *args, prefix=(), program=None):
        """prefix: a command the server runs under (prlimit and its limits);
        program: the server to run in place of the build's."""
        self.log_path = os.path.join(str(log_dir), f"server-{time.monotonic_ns()}.log")
        self.log = open(self.log_path, "w")
        server = [program] if program else [*EMULATOR, SERVER_BIN]
        command = [*prefix, *server, "--listen", "127.0.0.1:0", *args]
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.log, preexec_fn=die_with_parent)
        self.address = self._first_line()
        if self.address is None:
            # Now and then wine ends a program before it ran: a failing
            # status, not a byte written (the server always says why it
            # stops). It is started once more.
            self.proc.stdout.close()
            self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.log,
                                         preexec_fn=die_with_parent)
            self.address = self._first_line()
        if self.address is None:
            pytest.fail(f"vorlume-server exited with {self.proc.returncode} and wrote nothing")
        self.host, port = self.address.rsplit(":", 1)
        self.port = int(port)
        self.url = "http://" + self.address

    def _first_line(self):
        deadline = time.monotonic() + START_TIMEOUT
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(left, 0))
            if not ready:
                self.proc.kill()
                pytest.fail("vorlume-server printed no address:\n" + self.log_text())
            chunk = os.read(self.proc.stdout.fileno(), 1)
            if not chunk:
                self.proc.wait()
                if EMULATOR and not line and self.proc.returncode != 0 and not self.log_text():
                    return None
                pytest.fail(f"vorlume-server exited with {self.proc.returncode}:\n" + self.log_text())
            line += chunk
        return line.decode().strip()

    def log_text(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def stop(self, sig=STOP_SIGNAL):
        """Signals the server and returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            pytest.fail("vorlume-server did not stop:\n" + self.log_text())
        self.proc.stdout.close()
        self.log.close()
        return rc

    def rss_kib(self, field="VmRSS"):
        """Resident memory now (or, with field="VmHWM", at its peak)."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def request(self, method, path, body=None, headers=None):
        return http_request(self.host, self.port, method, path, body, headers)

    def get_json(self, path):
        status, _, body = self.request("GET", path)
        assert status == 200, body
        return json.loads(body)

    def post_snapshot(self, path, ts):
        with open(path, "rb") as f:
            status, _, body = self.request("POST", f"/api/v1/snapshot?ts={ts}", f.read())
        assert status == 200, body
        return json.loads(body)["data"]["samples"]

    def metrics(self):
        status, headers, body = self.request("GET", "/metrics")
        assert status == 200
        return parse_exposition(body.decode())


def http_request(host, port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection(host, port, timeout=120)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


@pytest.fixture
def make_server(tmp_path):
    """Starts servers on demand; each must stop with status 0 at the end."""
    servers = []

    def start(*args, prefix=()):
        s = Server(tmp_path, *args, prefix=prefix)
        servers.append(s)
        return s

    yield start
    for s in servers:
        if s.proc.returncode is None:
            rc = s.stop()
            assert rc == 0, f"vorlume-server exited with {rc}:\n" + s.log_text()


def load(server):
    for path, ts in INGESTS:
        server.post_snapshot(path, ts)
    return server


@pytest.fixture(scope="module")
def loaded_server(tmp_path_factory):
    """A server holding INGESTS, shared by the tests of one file."""
    s = Server(tmp_path_factory.mktemp("server"), "--max-series", "4096")
    try:
        yield load(s)
    finally:
        rc = s.stop()
    assert rc == 0, f"vorlume-server exited with {rc}:\n" + s.log_text()


def library_answer(*op, ingests=INGESTS, max_series=4096):
    """The library's answer text for the ingested documents, from answer_tool
    (tests/answer_tool.c: a script of tab-separated requests on stdin, each
    result followed by a NUL byte)."""
    requests = [("create", max_series, 0)] + [("ingest", path, ts) for path, ts in ingests] + [op]
    fields = [str(x) for r in requests for x in r]
    assert not any("\t" in f or "\n" in f for f in fields), "answer_tool fields hold no tab or line break"
    script = "".join("\t".join(str(x) for x in r) + "\n" for r in requests)
    result = subprocess.run([*EMULATOR, ANSWER_BIN], input=script.encode(), check=True, capture_output=True)
    *ingested, answer, _ = result.stdout.split(b"\0")
    assert all(not n.startswith(b"-1") for n in ingested), ingested
    return answer


def curl(*args):
    return subprocess.run([require_tool("curl"), "-sS", *args], check=True, capture_output=True).stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')


def unescape_label(value):
    return re.sub(r'\\(.)', lambda m: {"n": "\n"}.get(m.group(1), m.group(1)), value)


def parse_exposition(text):
    """Samples of a text exposition: {(name, frozenset(labels)): value text}."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = _SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = {}
        if m.group(2):
            pos = 0
            for lm in _LABEL.finditer(m.group(2)):
                assert lm.start() == pos, f"bad labels in {line!r}"
                labels[lm.group(1)] = unescape_label(lm.group(2))
                pos = lm.end()
            assert pos == len(m.group(2)), f"bad labels in {line!r}"
        key = (m.group(1), frozenset(labels.items()))
        assert key not in samples, f"duplicate series {line!r}"
        samples[key] = m.group(3)
    return samples


def same_number(a, b):
    a, b = float(a), float(b)
    if a != a and b != b:
        return True
    return a == b or abs(a - b) <= 1e-12 * max(abs(a), abs(b))
