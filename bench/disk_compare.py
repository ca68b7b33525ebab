#!/usr/bin/python3
"""The store on disk beside Prometheus's (Debian's `prometheus`, 2.42): the
same samples sent to both by remote write (1000 series, 10, 100 or 1000
samples each, a second apart, ending now), then for each server the bytes
its log holds per sample, the bytes of the state it keeps beside the log
per sample (vorlume-server: the checkpoint after a clean stop; Prometheus:
its head chunks, chunks_head/, after one), the whole directory after a
clean stop per sample, and the time from start to /-/ready after kill -9
(the log replayed) and after a clean stop (medians of three runs). The
vorlume-server rows also give the load time it reports itself
(vorlume_server_replay_seconds), and the log of snapshot documents (the
example large document, 294 samples each) per sample.

  bench/disk_compare.py build/release/server/vorlume-server [--before OTHER_BINARY] [--no-prometheus]

(--before adds the rows of another build, such as one of an earlier commit.)

Everything listens on 127.0.0.1 and lives in a temporary folder removed at
the end; every process is stopped by its PID.
"""
import http.client
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server", "tests"))
from remote_wire import snappy_compress, write_request  # noqa: E402

LARGE = os.path.join(HERE, "..", "examples", "data", "large.json")
SERIES = 1000
SIZES = [10, 100, 1000]  # samples a series
HEADERS = {"Content-Encoding": "snappy", "Content-Type": "application/x-protobuf",
           "X-Prometheus-Remote-Write-Version": "0.1.0"}
STARTED = []


def start(cmd, ready_port=None):
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    STARTED.append(proc)
    return proc


def stop(proc, sig):
    if proc.poll() is None:
        os.kill(proc.pid, sig)
    proc.wait(60)


def request(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request(method, path, body, headers or {})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


def wait_ready(port, proc, t0):
    while True:
        assert proc.poll() is None, "exited while starting"
        try:
            if request(port, "GET", "/-/ready")[0] == 200:
                return time.monotonic() - t0
        except OSError:
            pass
        time.sleep(0.002)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Vorlume:
    def __init__(self, binary, work, name="vorlume-server"):
        self.binary, self.dir, self.name = binary, os.path.join(work, name.replace(" ", "-")), name

    def launch(self):
        t0 = time.monotonic()
        self.proc = start([self.binary, "--listen", "127.0.0.1:0", "--data-dir", self.dir, "--max-series",
                           str(SERIES), "--ring", "1000", "--checkpoint-interval", "24h", "--collect", "0"])
        self.port = int(self.proc.stdout.readline().decode().strip().rsplit(":", 1)[1])
        return wait_ready(self.port, self.proc, t0)

    def log_bytes(self):
        return sum(os.path.getsize(os.path.join(self.dir, f)) for f in os.listdir(self.dir) if f.startswith("wal-"))

    def state_bytes(self):
        names = sorted(f for f in os.listdir(self.dir) if f.startswith("checkpoint-") and f.endswith(".img"))
        return os.path.getsize(os.path.join(self.dir, names[-1])) if names else 0

    def replay_seconds(self):
        for line in request(self.port, "GET", "/metrics")[1].decode().splitlines():
            if line.startswith("vorlume_server_replay_seconds "):
                return float(line.split()[1])
        return float("nan")


class Prometheus:
    name = "Prometheus"

    def __init__(self, work):
        self.dir = os.path.join(work, "prometheus")
        self.cfg = os.path.join(work, "prometheus.yml")
        with open(self.cfg, "w") as f:
            f.write("global:\n  scrape_interval: 1h\n")

    def launch(self):
        self.port = free_port()
        t0 = time.monotonic()
        self.proc = start(["prometheus", "--config.file=" + self.cfg, "--storage.tsdb.path=" + self.dir,
                           "--web.listen-address=127.0.0.1:%d" % self.port, "--web.enable-remote-write-receiver",
                           "--storage.tsdb.retention.time=100y", "--log.level=error"])
        return wait_ready(self.port, self.proc, t0)

    def du(self, sub):
        total = 0
        for root, _, names in os.walk(os.path.join(self.dir, sub)):
            total += sum(os.path.getsize(os.path.join(root, n)) for n in names)
        return total

    def log_bytes(self):
        return self.du("wal")

    def state_bytes(self):
        return self.du("chunks_head")


def feed(server, per_series, end_ms):
    """per_series samples for each series, sent a time step at a time in
    batches of 10 steps, every sample acknowledged."""
    for step in range(0, per_series, 10):
        steps = range(step, min(step + 10, per_series))
        series = [([(b"__name__", b"bench_disk"), (b"instance", b"host-%d" % (k % 50)), (b"k", b"%d" % k)],
                   [(end_ms - (per_series - i) * 1000, float(k * 1000 + i) * 0.25) for i in steps])
                  for k in range(SERIES)]
        status, body = request(server.port, "POST", "/api/v1/write", snappy_compress(write_request(series)),
                               HEADERS)
        assert status in (200, 204), (status, body)


def dir_bytes(path):
    total = 0
    for root, _, names in os.walk(path):
        total += sum(os.path.getsize(os.path.join(root, n)) for n in names)
    return total


def measure_once(server, per_series):
    """One fresh directory: fed, killed, started (the log replayed), then
    stopped cleanly and started again."""
    shutil.rmtree(server.dir, ignore_errors=True)
    server.launch()
    samples = SERIES * per_series
    feed(server, per_series, int(time.time() * 1000))
    time.sleep(0.5)  # Prometheus writes its log from a buffer
    row = {"log": server.log_bytes() / samples}
    stop(server.proc, signal.SIGKILL)
    row["kill"] = server.launch()
    if isinstance(server, Vorlume):
        row["kill_load"] = server.replay_seconds()
    stop(server.proc, signal.SIGTERM)
    row["state"] = server.state_bytes() / samples
    row["total"] = dir_bytes(server.dir) / samples
    row["clean"] = server.launch()
    if isinstance(server, Vorlume):
        row["clean_load"] = server.replay_seconds()
    stop(server.proc, signal.SIGTERM)
    return row


def measure(server, per_series):
    """The median of three runs, field by field."""
    runs = [measure_once(server, per_series) for _ in range(3)]
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def document_log(binary, work):
    """Log bytes per sample of the large snapshot document, posted 200 times."""
    server = Vorlume(binary, work, "documents")
    shutil.rmtree(server.dir, ignore_errors=True)
    server.launch()
    with open(LARGE, "rb") as f:
        doc = f.read()
    stored = 0
    for i in range(200):
        status, body = request(server.port, "POST", "/api/v1/snapshot?ts=%d" % (1700000000000 + i * 15000), doc)
        assert status == 200, body
        stored += int(body.split(b'"samples":')[1].split(b",")[0].split(b"}")[0])
    size = server.log_bytes() - 40
    stop(server.proc, signal.SIGKILL)
    return size / stored


def main(argv):
    binary = argv[1]
    with_prometheus = "--no-prometheus" not in argv
    before = argv[argv.index("--before") + 1] if "--before" in argv else None
    work = tempfile.mkdtemp(prefix="vorlume-disk-compare.")
    try:
        servers = [Vorlume(binary, work)] + ([Vorlume(before, work, "vorlume-server before")] if before else [])
        servers += [Prometheus(work)] if with_prometheus else []
        for server in servers[:2 if before else 1]:
            print("%s: log bytes a sample of snapshot documents: %.1f" % (server.name,
                                                                        document_log(server.binary, work)))
        print("| samples | server | log B/sample | image B/sample | directory B/sample after a clean stop "
              "| ready after kill -9 | ready after a clean stop |")
        print("|---|---|---|---|---|---|---|")
        for per_series in SIZES:
            for server in servers:
                r = measure(server, per_series)
                kill = "%.3f s" % r["kill"]
                clean = "%.3f s" % r["clean"]
                if "kill_load" in r:
                    kill += " (load %.3f s)" % r["kill_load"]
                    clean += " (load %.3f s)" % r["clean_load"]
                print("| %d | %s | %.1f | %.1f | %.1f | %s | %s |" % (SERIES * per_series, server.name, r["log"],
                                                                    r["state"], r["total"], kill, clean),
                      flush=True)
    finally:
        for p in STARTED:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGKILL)
                p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv)
