"""The server's command line, start-up failures, orderly stop on SIGINT and
SIGTERM with requests in flight, and the collector feeding live data."""
import json
import os
import signal
import socket
import subprocess
import time
import urllib.parse

import pytest

from conftest import EMULATOR, SERVER_BIN, T0

WAIT = 60  # bounds waits for things that must happen; never a measure of speed


def run(*args):
    return subprocess.run([*EMULATOR, SERVER_BIN, *args], capture_output=True, text=True, timeout=WAIT)


def test_help_and_version():
    proc = run("--help")
    assert proc.returncode == 0 and "--listen ADDR:PORT" in proc.stdout
    proc = run("--version")
    assert proc.returncode == 0 and proc.stdout.startswith("vorlume-server ")


@pytest.mark.parametrize("args,status,message", [
    (["--bogus"], 2, "unknown argument '--bogus'"),
    (["stray"], 2, "unknown argument 'stray'"),
    (["--ring"], 2, "--ring needs a value"),
    (["--max-series", "lots"], 2, "invalid value 'lots' for --max-series"),
    (["--max-body", "0"], 2, "invalid value '0' for --max-body"),
    (["--collect", "-5"], 2, "invalid value '-5' for --collect"),
    (["--listen", "127.0.0.1"], 2, "invalid value '127.0.0.1' for --listen"),
    (["--listen", "0.0.0.0:0"], 2, "not a loopback address"),
    # Bad limits found by the store, and addresses that cannot be bound.
    (["--listen", "127.0.0.1:0", "--max-series", "2000000000"], 1, "cannot create the store: "),
    (["--collect", "0x10"], 2, "invalid value '0x10' for --collect"),
    (["--storage.tsdb.retention.time", "1x"], 2, "invalid value '1x' for --storage.tsdb.retention.time"),
    (["--storage.tsdb.retention.time", "-5m"], 2, "invalid value '-5m' for --storage.tsdb.retention.time"),
    (["--storage.tsdb.retention.time", "500us"], 2, "invalid value '500us' for --storage.tsdb.retention.time"),
    (["--storage.tsdb.retention.time"], 2, "--storage.tsdb.retention.time needs a value"),
    (["--collect", "1e-400"], 2, "invalid value '1e-400' for --collect"),
    (["--listen", "192.0.2.1:0", "--allow-remote"], 1, "cannot listen on 192.0.2.1:0: "),
])
def test_bad_start_is_one_line_and_a_status(args, status, message):
    proc = run(*args)
    assert proc.returncode == status
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("vorlume-server: ") and message in lines[0], proc.stderr
    assert proc.stdout == ""


@pytest.mark.skipif(bool(EMULATOR), reason="the .exe runs as a service: test_windows_service.py")
@pytest.mark.parametrize("args", [["--service"], ["service", "install", "--listen", "127.0.0.1:0"]],
                         ids=["service-mode", "service-install"])
def test_the_windows_service_is_refused_on_linux(args):
    proc = subprocess.run([SERVER_BIN, *args], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.count("\n") == 1 and "on Linux" in proc.stderr and "vorlume-server.service" in proc.stderr


def test_port_in_use():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        proc = run("--listen", f"127.0.0.1:{port}")
    assert proc.returncode == 1
    assert proc.stderr == f"vorlume-server: cannot listen on 127.0.0.1:{port}: Address already in use\n"


def metric(server, name, labels=frozenset()):
    return server.metrics().get((name, labels))


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stop_finishes_the_request_in_flight(make_server, sig):
    if EMULATOR and sig == signal.SIGTERM:
        pytest.skip("Windows has no SIGTERM: wine ends the process on it")
    server = make_server()
    body = json.dumps([{"name": "late", "value": 1}]).encode()
    conn = socket.create_connection((server.host, server.port))
    try:
        conn.sendall(b"POST /api/v1/snapshot?ts=" + str(T0).encode() + b" HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body[:5])
        # The request has begun once the server counts it (and this scrape).
        deadline = time.monotonic() + WAIT
        while metric(server, "vorlume_server_requests_in_flight") != "2":
            assert time.monotonic() < deadline, "the request never began"
            time.sleep(0.01)
        server.proc.send_signal(sig)
        # No new connections once the signal is in...
        deadline = time.monotonic() + WAIT
        while True:
            try:
                socket.create_connection((server.host, server.port), timeout=5).close()
            except (ConnectionRefusedError, ConnectionResetError):
                break  # reset: it reached the backlog as the socket closed
            assert time.monotonic() < deadline, "still accepting after the signal"
            time.sleep(0.01)
        # ...but the request in flight is answered.
        conn.sendall(body[5:])
        reply = b""
        while b"}}" not in reply:
            chunk = conn.recv(4096)
            assert chunk, reply
            reply += chunk
        assert reply.startswith(b"HTTP/1.1 200 ")
        assert reply.endswith(b'{"status":"success","data":{"samples":1,"failed":0}}')
    finally:
        conn.close()
    assert server.stop() == 0, server.log_text()


def test_collector_feeds_live_machine_data(make_server):
    # The store's own names; test_exporter covers the exporter's.
    server = make_server("--collect", "0.2", "--collect-names", "store")
    deadline = time.monotonic() + WAIT
    while int(metric(server, "vorlume_server_collections_total")) < 2:
        assert time.monotonic() < deadline, "no collection happened"
        time.sleep(0.05)
    assert metric(server, "vorlume_server_snapshot_failures_total", frozenset({("source", "collector")})) == "0"

    def values(query):
        answer = server.get_json("/api/v1/query?query=" + urllib.parse.quote(query))
        return {json.dumps(e["metric"], sort_keys=True): float(e["value"][1])
                for e in answer["data"]["result"]}

    if not EMULATOR:  # the Windows collector is tested on its own (test_collector_windows)
        with open("/proc/meminfo") as f:
            total = next(int(line.split()[1]) * 1024 for line in f if line.startswith("MemTotal:"))
        assert list(values("windows_cs_physical_memory_bytes").values()) == [total]
    cores = os.cpu_count()
    idle = values('windows_cpu_time_total{mode="idle"}')
    assert len(idle) == cores and all(v > 0 for v in idle.values())
    assert len(values("windows_cpu_usage_percent")) == cores
    assert 0 <= list(values("windows_memory_load_percent").values())[0] <= 100
    assert list(values("windows_system_processes").values())[0] >= 1
    assert list(values("windows_system_threads").values())[0] >= 1
    assert list(values("windows_system_system_up_time").values())[0] > 0
    root = "C:" if EMULATOR else "/"
    if not EMULATOR:
        assert values('windows_net_is_up{nic="lo"}') == {'{"__name__": "windows_net_is_up", "nic": "lo"}': 1.0}
    assert values(f'windows_logical_disk_size_bytes{{volume="{root}"}}') and \
        list(values(f'windows_logical_disk_size_bytes{{volume="{root}"}}').values())[0] > 0
    rate = values('sum(rate(windows_cpu_time_total{mode="idle"}[1m]))')
    assert len(rate) == 1 and list(rate.values())[0] >= 0
