"""Load with real clients: wrk's 64 connections of instant queries while
snapshots are posted. Every request must succeed, the server must keep
answering correctly, its memory must stay flat once the store's rings are
full, and a slow query must not hold up requests that need no store call.
Nothing here measures speed."""
import json
import os
import re
import subprocess
import threading
import time
import urllib.parse

import pytest

from conftest import EXAMPLE_DATA, SANITIZED, T0, require_tool

LARGE = os.path.join(EXAMPLE_DATA, "large.json")
# The posts of the load are stamped to the second, so a full ring may hold
# one time only, and rate() of one sample is nothing: the selector answers
# then.
QUERY = 'sum(rate(windows_cpu_time_total{mode="idle"}[1m])) or sum(windows_cpu_time_total{mode="idle"})'


def wrk(url, seconds, connections, threads, script=None):
    args = [require_tool("wrk"), f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    if SANITIZED:
        # A sanitized server can take longer than wrk's 2 s to answer under
        # this load; only errors count here.
        args += ["--timeout", "60s"]
    if script:
        args += ["-s", str(script)]
    out = subprocess.run(args + [url], check=True, capture_output=True, text=True, timeout=120).stdout
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    assert requests > 0, out
    assert "Non-2xx or 3xx responses" not in out, out
    assert "Socket errors" not in out, out
    return requests


def load(server, tmp_path, seconds):
    """Instant queries on 64 connections while 4 connections post snapshots;
    returns the number of snapshots posted."""
    script = tmp_path / "post.lua"
    script.write_text(
        'wrk.method = "POST"\n'
        f'local f = io.open("{LARGE}", "rb")\n'
        'wrk.body = f:read("*a")\n'
        'f:close()\n'
        'wrk.headers["Content-Type"] = "application/json"\n')
    posts = {}

    def post():
        posts["n"] = wrk(server.url + "/api/v1/snapshot", seconds, 4, 1, script)

    poster = threading.Thread(target=post)
    poster.start()
    wrk(f"{server.url}/api/v1/query?query={urllib.parse.quote(QUERY)}", seconds, 64, 2)
    poster.join()
    return posts["n"]


def test_queries_while_snapshots_are_posted(make_server, tmp_path):
    # A small ring fills in the warm-up, so from then on the store holds all
    # it will ever hold.
    server = make_server("--ring", "120", "--max-connections-per-ip", "128")  # 68 from one address
    series = 294  # what large.json creates
    assert server.post_snapshot(LARGE, T0) == series
    posted = 1 + load(server, tmp_path, 2)
    rss_before = server.rss_kib()

    posted += load(server, tmp_path, 3)
    rss_after = server.rss_kib()

    # wrk leaves out of its count what was in flight when it stopped; the
    # server counts every snapshot it answered, once those have ended.
    deadline = time.monotonic() + 60
    while (m := server.metrics())[("vorlume_server_requests_in_flight", frozenset())] != "1":
        assert time.monotonic() < deadline, "requests still in flight"
        time.sleep(0.01)
    answered = int(m[("vorlume_server_requests_total",
                      frozenset({("path", "/api/v1/snapshot"), ("code", "200")}))])
    assert answered >= posted
    assert m[("vorlume_server_series", frozenset())] == str(series)
    assert m[("vorlume_server_samples_total", frozenset())] == str(answered * series)
    assert m[("vorlume_server_snapshot_failures_total", frozenset({("source", "http")}))] == "0"
    answer = server.get_json("/api/v1/query?query=" + urllib.parse.quote(QUERY))
    assert answer["status"] == "success" and len(answer["data"]["result"]) == 1
    if not SANITIZED:  # the sanitizers' allocator keeps freed memory in quarantine
        assert rss_after <= rss_before * 1.2 + 8192, (rss_before, rss_after)


def test_slow_query_does_not_hold_up_other_requests(make_server, tmp_path):
    server = make_server("--max-series", "20000")
    doc = json.dumps([{"name": "wide", "labels": {"i": str(i)}, "value": i} for i in range(20000)])
    status, _, body = server.request("POST", f"/api/v1/snapshot?ts={T0}", doc.encode())
    assert status == 200 and json.loads(body)["data"]["samples"] == 20000

    # count(last_over_time(wide[1h])) over 2,001 steps walks the 20,000
    # series at every step (the sample stays in each step's window).
    slow = {}

    def run_slow():
        slow["status"], _, body = server.request(
            "GET", f"/api/v1/query_range?query=count(last_over_time(wide%5B1h%5D))&start=1700000000&end=1700002000&step=1")
        slow["points"] = len(json.loads(body)["data"]["result"][0]["values"])

    worker = threading.Thread(target=run_slow)
    worker.start()
    answered_meanwhile = 0
    while worker.is_alive() and answered_meanwhile < 20:
        for path in ("/-/healthy", "/api/v1/status/buildinfo"):
            status, _, _ = server.request("GET", path)
            assert status == 200
        answered_meanwhile += 1
    still_running = worker.is_alive()
    worker.join()
    assert slow == {"status": 200, "points": 2001}
    assert still_running, "the slow query ended before 20 other requests were answered"
