"""The store kept in a data directory: restarts, crashes, damaged files, a
second server, a read-only directory and a full file system.

Most tests count with one series, seq, whose n-th document is the value n at
T0 + n seconds, so what survived is read back as a set of numbers."""
import http.client
import json
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest

from conftest import EMULATOR, INGESTS, SERVER_BIN, STOP_SIGNAL, T0, Server, die_with_parent, load
from remote_wire import NEQ, read_request, snappy_compress, write_request

WAIT = 60  # bounds waits for things that must happen; never a measure of speed
SMALL = ["--max-series", "64", "--ring", "65536"]


def seq_doc(n):
    return json.dumps([{"name": "seq", "value": n}]).encode()


def seq_ts(n):
    return T0 + n * 1000


def start(tmp_path, data_dir, *args):
    server = Server(tmp_path, "--data-dir", str(data_dir), *SMALL, *args)
    wait_ready(server)
    return server


def wait_ready(server):
    deadline = time.monotonic() + WAIT
    while True:
        status, _, _ = server.request("GET", "/-/ready")
        if status == 200:
            return
        assert status == 503 and server.proc.poll() is None, server.log_text()
        assert time.monotonic() < deadline, "never ready:\n" + server.log_text()
        time.sleep(0.01)


def post_seq(server, n):
    status, _, body = server.request("POST", f"/api/v1/snapshot?ts={seq_ts(n)}", seq_doc(n))
    return status, body


def present(server, hi, lo=1):
    """The numbers n in lo..hi whose document the store holds."""
    found = set()
    for a in range(lo, hi + 1, 10000):
        b = min(hi, a + 9999)
        q = urllib.parse.urlencode({"query": "seq", "start": seq_ts(a) / 1000, "end": seq_ts(b) / 1000,
                                    "step": "1"})
        result = server.get_json("/api/v1/query_range?" + q)["data"]["result"]
        for t, v in (result[0]["values"] if result else []):
            n = int(float(v))
            # After the newest sample the range repeats it; only exact hits count.
            if round(float(t) * 1000) == seq_ts(n):
                found.add(n)
    return found


def metric(server, name):
    return server.metrics().get((name, frozenset()))


def run(*args):
    return subprocess.run([*EMULATOR, SERVER_BIN, "--listen", "127.0.0.1:0", *args], capture_output=True,
                          text=True, timeout=WAIT)


def files(data_dir, prefix):
    return sorted(f for f in os.listdir(data_dir) if f.startswith(prefix))


# ------------------------------------------------------------- restarts

QUERIES = [
    "/api/v1/labels",
    "/api/v1/label/__name__/values",
    "/api/v1/label/core/values",
    "/api/v1/query?" + urllib.parse.urlencode({"query": "windows_cpu_time_total", "time": (T0 + 45000) / 1000}),
    "/api/v1/query?" + urllib.parse.urlencode({"query": "{__name__!=\"\"}", "time": (T0 + 60000) / 1000}),
    "/api/v1/query?" + urllib.parse.urlencode({"query": 'sum(rate(windows_cpu_time_total{mode="idle"}[1m]))',
                                              "time": (T0 + 50000) / 1000}),
    "/api/v1/query?" + urllib.parse.urlencode({"query": "edge_requests_total", "time": (T0 + 30000) / 1000}),
    "/api/v1/query_range?" + urllib.parse.urlencode({"query": "{__name__!=\"\"}", "start": T0 / 1000,
                                                    "end": (T0 + 60000) / 1000, "step": "5"}),
    "/api/v1/query_range?" + urllib.parse.urlencode({"query": "max(windows_net_bytes_total)",
                                                    "start": T0 / 1000, "end": (T0 + 60000) / 1000,
                                                    "step": "1"}),
]


def replay_range(data):
    """The first and last log segment a start replays: those from the
    newest checkpoint's on ([0] when there are none)."""
    def seqs(prefix):
        return sorted(int(n[len(prefix):].split(".")[0], 16) for n in os.listdir(data) if n.startswith(prefix))
    base = (seqs("checkpoint-") or [0])[-1]
    return [s for s in seqs("wal-") if s >= base] or [0]


def answers(server):
    out = {}
    for q in QUERIES:
        status, _, body = server.request("GET", q)
        out[q] = (status, body)
    return out


@pytest.mark.parametrize("stop,policy", [(STOP_SIGNAL, "interval"), (signal.SIGKILL, "never")],
                         ids=["SIGTERM", "kill-9"])
def test_restart_answers_every_query_as_before(tmp_path, stop, policy):
    data = tmp_path / "data"
    server = start(tmp_path, data, "--max-series", "4096", "--ring", "1440", "--wal-fsync", policy)
    load(server)
    before = answers(server)
    assert all(status == 200 for status, _ in before.values())
    assert server.stop(stop) == (0 if stop == STOP_SIGNAL else -signal.SIGKILL)
    # A clean stop leaves a checkpoint of everything; a kill leaves the log.
    replayed = replay_range(data)
    server = start(tmp_path, data, "--max-series", "4096", "--ring", "1440")
    try:
        assert answers(server) == before
        assert server.get_json("/api/v1/status/walreplay")["data"] == {
            "min": replayed[0], "max": replayed[-1], "current": replayed[-1]}
        assert float(metric(server, "vorlume_server_replay_seconds")) >= 0
        assert metric(server, "vorlume_server_disk_read_only") == "0"
    finally:
        assert server.stop() == 0, server.log_text()
    assert "damaged" not in os.listdir(data)


def test_readiness_waits_for_the_replay(tmp_path):
    """While the data directory loads, /-/ready and queries answer 503 and
    /-/healthy 200. A replay short enough for a fast machine to finish before
    the first request is grown and tried again (a few times at most), so
    the test asks no speed of the machine."""
    data = tmp_path / "data"
    with open(INGESTS[1][0], "rb") as f:
        large = f.read()
    posted = 0
    for attempt in range(4):
        server = start(tmp_path, data, "--max-series", "1024", "--ring", "1440")
        conn = http.client.HTTPConnection(server.host, server.port, timeout=WAIT)
        for i in range(posted, posted + 3000 * 2**attempt):
            conn.request("POST", f"/api/v1/snapshot?ts={T0 + i * 1000}", large)
            assert conn.getresponse().read().startswith(b'{"status":"success"')
        posted = i + 1
        conn.close()
        server.stop(signal.SIGKILL)

        server = Server(tmp_path, "--data-dir", str(data), "--max-series", "1024", "--ring", "1440")
        try:
            seen = []
            deadline = time.monotonic() + WAIT
            while not seen or seen[-1][0] != 200:
                assert time.monotonic() < deadline
                healthy = server.request("GET", "/-/healthy")[0]
                status, _, body = server.request("GET", "/-/ready")
                query = server.request("GET", "/api/v1/query?query=up")
                seen.append((status, healthy, body, query[0], query[2]))
                # The replay's progress answers while it runs.
                progress = server.get_json("/api/v1/status/walreplay")["data"]
                assert progress["min"] <= progress["current"] <= progress["max"], progress
        finally:
            assert server.stop() == 0, server.log_text()
        assert all(h == 200 for _, h, _, _, _ in seen)
        loading = [s for s in seen if s[0] == 503]
        if loading:
            break
    assert loading, "every replay ended before the first request"
    assert loading[0][2] == b"vorlume-server is loading its data directory.\n"
    assert loading[0][3] == 503 and b'"errorType":"unavailable"' in loading[0][4]


# ---------------------------------------------------------------- crash

@pytest.mark.parametrize("policy", ["always", "interval"])
def test_kill_at_any_moment_loses_no_acknowledged_write(tmp_path, policy):
    """50 rounds: start, check what the last rounds acknowledged, post, and
    kill -9 at a random moment from the start on (so also while loading or
    writing a checkpoint). kill -9 loses no page cache, so with either
    policy every acknowledged document must be there. Each round posts at
    most POSTS documents, so however fast the machine, the rounds together
    never fill the series' ring (which would rightly drop the oldest); every
    fifth round is killed only after its posts, so slow machines check and
    acknowledge enough too."""
    POSTS = 600  # 50 rounds x 600 < the 65,536 samples of SMALL's ring
    data = tmp_path / "data"
    args = [*EMULATOR, SERVER_BIN, "--listen", "127.0.0.1:0", "--data-dir", str(data), *SMALL,
            "--wal-fsync", policy, "--checkpoint-interval", "1s"]
    rng = random.Random(19)
    acked = 0        # every document up to this one was acknowledged
    checked = 0
    next_n = 1
    for round_ in range(50):
        log = open(tmp_path / "crash.log", "a")
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=log, preexec_fn=die_with_parent)
        state = {"acked": acked, "next": next_n, "checked": False, "error": None}
        last = round_ % 5 == 4  # killed only once its posts are in
        posts = POSTS if last else rng.randrange(1, POSTS + 1)

        def work():
            try:
                line = proc.stdout.readline().decode().strip()
                if not line:
                    return
                host, port = line.rsplit(":", 1)
                conn = http.client.HTTPConnection(host, int(port), timeout=WAIT)
                while True:
                    conn.request("GET", "/-/ready")
                    r = conn.getresponse()
                    r.read()
                    if r.status == 200:
                        break
                    time.sleep(0.005)
                got = present_via(conn, state["next"] - 1)
                missing = set(range(1, state["acked"] + 1)) - got
                extra = got - set(range(1, state["next"]))
                if missing or extra or (got and max(got) != len(got)):
                    state["error"] = f"missing {sorted(missing)[:5]} extra {sorted(extra)[:5]}"
                    return
                state["checked"] = True
                n = max(got, default=0) + 1
                state["next"] = n
                for _ in range(posts):
                    conn.request("POST", f"/api/v1/snapshot?ts={seq_ts(n)}", seq_doc(n))
                    r = conn.getresponse()
                    body = r.read()
                    if r.status != 200:
                        state["error"] = f"post answered {r.status} {body!r}"
                        return
                    state["acked"] = n
                    n += 1
                    state["next"] = n
            except (OSError, http.client.HTTPException):
                pass  # killed

        t = threading.Thread(target=work)
        t.start()
        # The kill comes at a random moment, or (every fifth round) once the
        # round has posted all it may.
        t.join(WAIT if last else rng.uniform(0, 0.4))
        exited = proc.poll()
        proc.kill()
        proc.wait()
        t.join(WAIT)
        proc.stdout.close()
        log.close()
        assert exited is None, f"the server exited by itself with {exited}:\n" + (tmp_path / "crash.log").read_text()
        assert state["error"] is None, state["error"] + "\n" + (tmp_path / "crash.log").read_text()
        acked, next_n = state["acked"], state["next"]
        checked += state["checked"]

    server = start(tmp_path, data, "--wal-fsync", policy)
    try:
        got = present(server, next_n)
        assert set(range(1, acked + 1)) <= got and max(got, default=0) == len(got) and len(got) <= next_n
    finally:
        assert server.stop() == 0, server.log_text()
    assert acked >= 10 * POSTS and checked >= 10
    # Nothing is set aside but the torn tail of a record a kill cut short
    # (a write that spans pages can stop between them; it was never
    # acknowledged). Else what was, and the lines that say why.
    aside = sorted(os.listdir(data / "damaged")) if (data / "damaged").exists() else []
    assert all(re.fullmatch(r"wal-[0-9a-f]{16}\.log\.tail\.\d+", name) for name in aside), (
        aside,
        [line for line in (tmp_path / "crash.log").read_text().splitlines() + server.log_text().splitlines()
         if "damaged" in line or "set aside" in line or "cut" in line])


def present_via(conn, hi):
    found = set()
    for a in range(1, hi + 1, 10000):
        b = min(hi, a + 9999)
        q = urllib.parse.urlencode({"query": "seq", "start": seq_ts(a) / 1000, "end": seq_ts(b) / 1000,
                                    "step": "1"})
        conn.request("GET", "/api/v1/query_range?" + q)
        result = json.loads(conn.getresponse().read())["data"]["result"]
        for t, v in (result[0]["values"] if result else []):
            if round(float(t) * 1000) == seq_ts(int(float(v))):
                found.add(int(float(v)))
    return found


# --------------------------------------------------------------- damage

def posted_then_killed(tmp_path, data, count):
    """A directory whose last segment holds documents 1..count as records."""
    server = start(tmp_path, data)
    for n in range(1, count + 1):
        assert post_seq(server, n)[0] == 200
    server.stop(signal.SIGKILL)
    seg = os.path.join(data, files(data, "wal-")[-1])
    return seg


def record_offsets(seg):
    """Start of each record of a segment."""
    with open(seg, "rb") as f:
        raw = f.read()
    pos, out = 40, []
    while pos < len(raw):
        out.append(pos)
        pos += 9 + int.from_bytes(raw[pos:pos + 4], "little")
    return out


def truncate_last(seg):
    os.truncate(seg, os.path.getsize(seg) - 5)


def zero_tail(seg):
    with open(seg, "ab") as f:
        f.write(b"\0" * 4096)


def flip_mid(seg):
    at = record_offsets(seg)[5] + 20  # document 5 (the first record defines the series)
    with open(seg, "r+b") as f:
        f.seek(at)
        b = f.read(1)
        f.seek(at)
        f.write(bytes([b[0] ^ 0xFF]))


@pytest.mark.parametrize("damage,kept,logged,aside", [
    (truncate_last, set(range(1, 10)), "torn record at byte", ".tail."),
    (zero_tail, set(range(1, 11)), "torn record at byte", None),
    (flip_mid, set(range(1, 5)), "damaged record at byte", "."),
], ids=["truncated-last-record", "zero-filled-tail", "flipped-bytes-mid-log"])
def test_damaged_log_keeps_what_came_before(tmp_path, damage, kept, logged, aside):
    data = tmp_path / "data"
    seg = posted_then_killed(tmp_path, data, 10)
    name = os.path.basename(seg)
    damage(seg)
    server = start(tmp_path, data)
    try:
        assert present(server, 10) == kept
        assert logged in server.log_text() and name in server.log_text()
        # Writes go on after the damage.
        assert post_seq(server, 11)[0] == 200
    finally:
        assert server.stop() == 0, server.log_text()
    # Damaged files and cut-off bytes (zeros aside) are kept, never deleted.
    moved = os.listdir(data / "damaged") if (data / "damaged").exists() else []
    assert [m.startswith(name + aside) for m in moved] == ([True] if aside else [])
    # What was kept is now in a checkpoint: the next start finds no damage.
    server = start(tmp_path, data)
    try:
        assert present(server, 11) == kept | {11}
        assert "damaged record" not in server.log_text() and "torn record" not in server.log_text()
    finally:
        assert server.stop() == 0, server.log_text()


def test_damaged_checkpoint_falls_back_to_the_previous_one(tmp_path):
    data = tmp_path / "data"
    server = start(tmp_path, data)
    for n in range(1, 6):
        assert post_seq(server, n)[0] == 200
    assert server.stop() == 0
    server = start(tmp_path, data)
    for n in range(6, 11):
        assert post_seq(server, n)[0] == 200
    server.stop(signal.SIGKILL)
    newest = files(data, "checkpoint-")[-1]
    with open(data / newest, "r+b") as f:
        f.seek(60)
        f.write(b"\xde\xad\xbe\xef")
    server = start(tmp_path, data)
    try:
        assert present(server, 10) == set(range(1, 11))
        assert f"checkpoint {data}/{newest} is damaged (CRC mismatch)" in server.log_text()
    finally:
        assert server.stop() == 0, server.log_text()
    assert [m.startswith(newest + ".") for m in os.listdir(data / "damaged")] == [True]


def test_other_limits_refuse_to_start_unless_reset(tmp_path):
    data = tmp_path / "data"
    server = start(tmp_path, data)
    assert post_seq(server, 1)[0] == 200
    assert server.stop() == 0
    proc = run("--data-dir", str(data), "--max-series", "128", "--ring", "65536")
    assert proc.returncode == 1
    assert proc.stderr.count("\n") == 1 and proc.stderr.startswith(f"vorlume-server: data directory {data} holds"
                                                                    " a store of --max-series 64 --ring 65536 (")
    assert "the command line asks for --max-series 128 --ring 65536" in proc.stderr
    # Refused, nothing was touched.
    server = start(tmp_path, data)
    assert present(server, 1) == {1}
    assert server.stop() == 0
    server = Server(tmp_path, "--data-dir", str(data), "--max-series", "128", "--ring", "65536",
                    "--data-dir-reset")
    try:
        wait_ready(server)
        assert present(server, 1) == set()
        assert "discarding the store of --max-series 64 --ring 65536" in server.log_text()
    finally:
        assert server.stop() == 0, server.log_text()


def test_a_directory_of_the_former_default_loads_without_max_series(tmp_path):
    """A directory written under --max-series 1024 (the default before the
    server had its own) loads when the command line gives no --max-series,
    as a store of 1024; one that names another is refused as ever."""
    data = tmp_path / "data"
    server = Server(tmp_path, "--data-dir", str(data), "--max-series", "1024")
    wait_ready(server)
    assert post_seq(server, 1)[0] == 200
    assert server.stop() == 0
    server = Server(tmp_path, "--data-dir", str(data))
    try:
        wait_ready(server)
        assert present(server, 1) == {1}
        assert server.get_json("/api/v1/status/flags")["data"]["max-series"] == "1024"
        assert f"data directory {data} holds a store of --max-series 1024: using it" in server.log_text()
    finally:
        assert server.stop() == 0, server.log_text()
    proc = run("--data-dir", str(data), "--max-series", "65536")
    assert proc.returncode == 1 and "the command line asks for --max-series 65536" in proc.stderr


def test_second_server_on_the_directory_is_refused(tmp_path):
    data = tmp_path / "data"
    server = start(tmp_path, data)
    try:
        proc = run("--data-dir", str(data), *SMALL)
        assert proc.returncode == 1
        assert proc.stderr == (f"vorlume-server: data directory {data} is in use by another vorlume-server "
                               f"(pid {server.proc.pid})\n")
        assert post_seq(server, 1)[0] == 200
    finally:
        assert server.stop() == 0, server.log_text()


@pytest.mark.parametrize("args,message", [
    (["--wal-fsync", "sometimes"], "invalid value 'sometimes' for --wal-fsync: expected always, interval or never"),
    (["--checkpoint-interval", "0.5s"], "invalid value '0.5s' for --checkpoint-interval"),
    (["--checkpoint-interval", "soon"], "invalid value 'soon' for --checkpoint-interval"),
    (["--data-dir", ""], "invalid value '' for --data-dir"),
    (["--data-dir-reset=yes"], "--data-dir-reset takes no value"),
])
def test_bad_disk_options(args, message):
    proc = run(*args)
    assert proc.returncode == 2 and proc.stderr.startswith(f"vorlume-server: {message}")
    assert proc.stderr.count("\n") == 1


def test_a_start_that_fails_later_leaves_the_directory_alone(tmp_path):
    data = tmp_path / "data"
    server = start(tmp_path, data)
    for n in (1, 2, 3):
        assert post_seq(server, n)[0] == 200
    assert server.stop() == 0
    before = {f: (data / f).read_bytes() for f in os.listdir(data) if f != "lock"}
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        proc = run("--data-dir", str(data), *SMALL, "--listen", f"127.0.0.1:{taken.getsockname()[1]}")
    assert proc.returncode == 1 and "Address already in use" in proc.stderr
    assert {f: (data / f).read_bytes() for f in os.listdir(data) if f != "lock"} == before
    server = start(tmp_path, data)
    try:
        assert present(server, 3) == {1, 2, 3}
    finally:
        assert server.stop() == 0, server.log_text()


def test_data_dir_that_is_a_file_is_refused(tmp_path):
    (tmp_path / "file").write_text("")
    proc = run("--data-dir", str(tmp_path / "file" / "data"))
    assert proc.returncode == 1
    assert proc.stderr == f"vorlume-server: cannot create data directory {tmp_path}/file/data: Not a directory\n"


# ------------------------------------------------ mounts of their own

@pytest.fixture
def tmpfs(tmp_path):
    """A small tmpfs of the test's own, unmounted afterwards; skips where
    this process may not mount (CI runs as root, where root cannot write
    through a read-only mount nor past a full file system)."""
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting a tmpfs needs root")
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mnt)], capture_output=True)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + r.stderr.decode().strip())
    try:
        yield mnt
    finally:
        subprocess.run(["umount", "-l", str(mnt)], check=True)


def test_read_only_directory_is_refused(tmp_path, tmpfs):
    data = tmpfs / "data"
    server = start(tmp_path, data)
    assert post_seq(server, 1)[0] == 200
    assert server.stop() == 0
    subprocess.run(["mount", "-o", "remount,ro", str(tmpfs)], check=True)
    proc = run("--data-dir", str(data), *SMALL)
    assert proc.returncode == 1
    assert proc.stderr == f"vorlume-server: cannot use data directory {data}: Read-only file system\n"
    subprocess.run(["mount", "-o", "remount,rw", str(tmpfs)], check=True)
    server = start(tmp_path, data)
    try:
        assert present(server, 1) == {1}
    finally:
        assert server.stop() == 0, server.log_text()


@pytest.mark.parametrize("policy", ["always", "interval", "never"])
def test_full_file_system_refuses_writes_then_recovers(tmp_path, tmpfs, policy):
    """Under every fsync policy a checkpoint is tried every second once a
    write failed (a checkpoint interval of an hour never comes to help)."""
    data = tmpfs / "data"
    server = start(tmp_path, data, "--max-series", "64", "--ring", "4096", "--wal-fsync", policy,
                   "--checkpoint-interval", "1h")
    try:
        assert post_seq(server, 1)[0] == 200
        with open(tmpfs / "filler", "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"x" * 4096)
            except OSError:
                pass
        n, status, body = 2, 200, b""
        while status == 200:
            assert n < 10000, "writes were never refused"
            status, body = post_seq(server, n)
            n += 1
        acked = set(range(1, n - 1))
        assert status == 503
        assert json.loads(body) == {"status": "error", "errorType": "unavailable",
                                    "error": "the data directory cannot be written (No space left on device); "
                                             "writes are refused until it can be"}
        assert post_seq(server, n)[0] == 503
        # Queries are still answered, from everything accepted.
        assert present(server, n) == acked
        assert metric(server, "vorlume_server_disk_read_only") == "1"
        assert int(metric(server, "vorlume_server_disk_write_errors_total")) >= 1
        assert int(metric(server, "vorlume_server_disk_refused_writes_total")) >= 2
        assert "No space left on device; writes are refused" in server.log_text()
        # Checkpoints tried meanwhile start no segments.
        segments = files(data, "wal-")
        time.sleep(2.5)
        assert files(data, "wal-") == segments

        os.unlink(tmpfs / "filler")
        deadline = time.monotonic() + WAIT
        while post_seq(server, n)[0] != 200:
            assert time.monotonic() < deadline, "writes never came back:\n" + server.log_text()
            time.sleep(0.1)
        acked.add(n)
        assert metric(server, "vorlume_server_disk_read_only") == "0"
        assert "is writable again" in server.log_text()
    finally:
        server.stop(signal.SIGKILL)
    server = start(tmp_path, data, "--max-series", "64", "--ring", "4096")
    try:
        assert present(server, n) == acked
    finally:
        assert server.stop() == 0, server.log_text()


@pytest.mark.parametrize("stop", [STOP_SIGNAL, signal.SIGKILL], ids=["SIGTERM", "kill-9"])
def test_remote_write_in_survives_a_restart(tmp_path, stop):
    """Samples taken by remote write are in the log as the appends they
    were, NaN and escaped labels included, beside snapshot documents."""
    data = tmp_path / "data"
    server = start(tmp_path, data, "--wal-fsync", "always")
    series = [
        ([("__name__", "rw_in"), ("job", 'say "hi"\\')], [(T0 + i * 1000, i * 0.5) for i in range(50)]),
        ([("__name__", "rw_in"), ("job", "b")], [(T0, float("nan")), (T0 + 1000, float("inf"))]),
        ([("job", "no name")], [(T0, 1.0)]),  # refused: counted, not logged to be made again
    ]
    body = snappy_compress(write_request([([(k.encode(), v.encode()) for k, v in l], s) for l, s in series]))
    headers = {"Content-Encoding": "snappy", "Content-Type": "application/x-protobuf",
               "X-Prometheus-Remote-Write-Version": "0.1.0"}
    status, _, answer = server.request("POST", "/api/v1/write", body, headers)
    assert status == 200 and json.loads(answer)["data"] == {"samples": 52, "failed": 1}, answer
    assert post_seq(server, 1)[0] == 200
    query = "/api/v1/query_range?" + urllib.parse.urlencode(
        {"query": "rw_in", "start": str(T0 / 1000), "end": str(T0 / 1000 + 60), "step": "1"})
    before = server.request("GET", query)
    assert before[0] == 200 and len(json.loads(before[2])["data"]["result"]) == 2
    assert server.stop(stop) == (0 if stop == STOP_SIGNAL else -signal.SIGKILL)
    server = start(tmp_path, data)
    try:
        assert server.request("GET", query)[2] == before[2]
        assert present(server, 1) == {1}
    finally:
        assert server.stop() == 0, server.log_text()


# ------------------------------------------------------ replay round trip

RW_HEADERS = {"Content-Encoding": "snappy", "Content-Type": "application/x-protobuf",
              "X-Prometheus-Remote-Write-Version": "0.1.0"}


def remote_write(server, series):
    body = snappy_compress(write_request([([(k.encode(), v.encode()) for k, v in l], s) for l, s in series]))
    return server.request("POST", "/api/v1/write", body, RW_HEADERS)


def every_answer(server, now):
    """Every sample (remote read: exact times and value bits), the listings
    and a range query over all series around now, as the bytes answered."""
    read = snappy_compress(read_request([(-2**62, 2**62, [(NEQ, "__name__", "")])]))
    out = {
        "read": server.request("POST", "/api/v1/read", read,
                               {"Content-Encoding": "snappy", "Content-Type": "application/x-protobuf"})[2],
        "range": server.request("GET", "/api/v1/query_range?" + urllib.parse.urlencode(
            {"query": '{__name__!=""}', "start": int(now) - 30, "end": int(now) + 30, "step": "1"}))[2],
    }
    for path in ("/api/v1/labels", "/api/v1/label/__name__/values", "/api/v1/label/k/values",
                 "/api/v1/series?" + urllib.parse.urlencode({"match[]": '{__name__!=""}'})):
        out[path] = server.request("GET", path)[2]
    return out


LONG = "v" * 120
ROUND_TRIP = [
    # (what, how): how(server) posts; every answer must come back the same.
    ("long texts", lambda s: (
        post_doc(s, 0, [{"name": "n" * 200, "labels": {"k": LONG, "k2": LONG}, "value": 1}]),
        remote_write(s, [([("__name__", "rw_long"), ("k", LONG * 3)], [(T0, 1.0)])]))),
    ("a NUL in a remote-write name, then more series", lambda s: remote_write(s, [
        ([("__name__", "nu\0evil"), ("k", "a")], [(T0, 1.0)]),
        ([("__name__", "after_nul"), ("k", "b")], [(T0, 2.0), (T0 + 1000, 3.0)])])),
    ("times of 0 or less", lambda s: (
        post_doc(s, 0, [{"name": "doc_now", "value": 1}]),
        post_doc(s, T0, [{"name": "entry_zero", "timestamp_ms": 0, "value": 2},
                         {"name": "entry_neg", "timestamp_ms": -5, "value": 3},
                         {"name": "entry_none", "value": 4}]),
        remote_write(s, [([("__name__", "rw_zero")], [(0, 5.0), (-7, 6.0)])]))),
    ("NaN and infinities", lambda s: remote_write(s, [
        ([("__name__", "rw_special"), ("k", "nan")], [(T0, float("nan"))]),
        ([("__name__", "rw_special"), ("k", "inf")], [(T0, float("inf")), (T0 + 1, float("-inf"))]),
        ([("__name__", "rw_special"), ("k", "zero")], [(T0, -0.0)])])),
    ("out of order", lambda s: (
        remote_write(s, [([("__name__", "rw_ooo")], [(T0 + 5000, 1.0), (T0, 2.0), (T0 + 2500, 3.0)])]),
        post_doc(s, T0 - 60000, [{"name": "doc_ooo", "value": 1}]),
        post_doc(s, T0 - 120000, [{"name": "doc_ooo", "value": 2}]))),
    ("a full table", lambda s: (
        post_doc(s, T0, [{"name": f"fill_{i}", "value": i} for i in range(40)]),
        remote_write(s, [([("__name__", f"rw_fill_{i}")], [(T0, float(i))]) for i in range(40)]))),
]


def post_doc(server, ts, doc):
    status, _, body = server.request("POST", f"/api/v1/snapshot?ts={ts}", json.dumps(doc).encode())
    assert status == 200, body
    return body


def test_replay_gives_back_every_answer_byte_for_byte(tmp_path):
    """A table of what the log must give back after kill -9. The store holds
    32 series, so the last rows meet a full table; the wait before the kill
    puts the replay's clock on a later second than the posts'."""
    data = tmp_path / "data"
    args = ["--max-series", "32", "--ring", "64", "--wal-fsync", "never"]
    server = start(tmp_path, data, *args)
    for what, how in ROUND_TRIP:
        how(server)
    now = time.time()
    before = every_answer(server, now)
    assert b"after_nul" in before["read"] and b"entry_zero" in before["read"]
    time.sleep(1.1)
    assert server.stop(signal.SIGKILL) == -signal.SIGKILL
    server = start(tmp_path, data, *args)
    try:
        after = every_answer(server, now)
        for key in before:
            assert after[key] == before[key], key
        assert "does not read" not in server.log_text()
    finally:
        assert server.stop() == 0, server.log_text()


# ---------------------------------------------------------- hostile files

def two_checkpoints_and_a_log(tmp_path, data):
    """Documents 1..3 in a checkpoint after a clean stop, 4..6 in the log
    after a kill: checkpoint and segments both hold what must not be lost."""
    server = start(tmp_path, data)
    for n in (1, 2, 3):
        assert post_seq(server, n)[0] == 200
    assert server.stop() == 0
    server = start(tmp_path, data)
    for n in (4, 5, 6):
        assert post_seq(server, n)[0] == 200
    server.stop(signal.SIGKILL)


def plant_top_sequence(data, outside):
    (data / "wal-ffffffffffffffff.log").write_bytes(b"")
    return "wal-ffffffffffffffff.log has a sequence number at the top of the range"


def plant_sparse_checkpoint(data, outside):
    with open(data / "checkpoint-00000000000000ff.img", "wb") as f:
        f.truncate(100 << 30)
    return ("checkpoint-00000000000000ff.img is damaged (107374182400 bytes, more than a store of "
            "--max-series 64 --ring 65536 can fill")


def plant_fifo(data, outside):
    os.mkfifo(data / "wal-00000000000000ff.log")
    return "wal-00000000000000ff.log is a FIFO"


def plant_symlink(data, outside):
    os.symlink(outside, data / "wal-00000000000000ff.log")
    return "wal-00000000000000ff.log is a symbolic link"


def plant_directory(data, outside):
    os.mkdir(data / "checkpoint-00000000000000ff.img")
    return "checkpoint-00000000000000ff.img is a directory"


def plant_longer_checkpoint(data, outside):
    newest = files(data, "checkpoint-")[-1]
    with open(data / newest, "ab") as f:
        f.write(b"\0" * 100)
    return f"{newest} is damaged (file length does not match the image length)"


def plant_short_checkpoint(data, outside):
    newest = files(data, "checkpoint-")[-1]
    os.truncate(data / newest, os.path.getsize(data / newest) - 10)
    return f"{newest} is damaged (file length does not match the image length)"


@pytest.mark.parametrize("plant", [plant_top_sequence, plant_sparse_checkpoint, plant_fifo, plant_symlink,
                                   plant_directory, plant_longer_checkpoint, plant_short_checkpoint],
                         ids=lambda p: p.__name__[6:])
def test_hostile_file_is_refused_by_name_and_nothing_is_lost(tmp_path, plant):
    data = tmp_path / "data"
    outside = tmp_path / "outside"
    outside.write_bytes(b"not the server's")
    two_checkpoints_and_a_log(tmp_path, data)
    line = plant(data, outside)
    server = start(tmp_path, data)
    try:
        assert present(server, 6) == set(range(1, 7))
        assert f"{data}/{line}" in server.log_text()
        assert post_seq(server, 7)[0] == 200
    finally:
        server.stop(signal.SIGKILL)
    # Acknowledged after the refusal, kept through a crash and a clean stop.
    for stop in (STOP_SIGNAL, None):
        server = start(tmp_path, data)
        try:
            assert present(server, 7) == set(range(1, 8))
        finally:
            if stop:
                assert server.stop(stop) == 0, server.log_text()
            else:
                server.stop(signal.SIGKILL)
    assert outside.read_bytes() == b"not the server's"
    assert any(m.startswith(line.split(" ")[0] + ".") for m in os.listdir(data / "damaged"))


@pytest.mark.parametrize("kind", ["symlink", "fifo"])
def test_lock_that_is_not_a_file_is_refused(tmp_path, kind):
    data = tmp_path / "data"
    two_checkpoints_and_a_log(tmp_path, data)
    outside = tmp_path / "outside"
    outside.write_bytes(b"not the server's")
    os.unlink(data / "lock")
    if kind == "symlink":
        os.symlink(outside, data / "lock")
    else:
        os.mkfifo(data / "lock")
    proc = run("--data-dir", str(data), *SMALL)
    assert proc.returncode == 1
    what = "is a symbolic link" if kind == "symlink" else "is a FIFO"
    assert proc.stderr == f"vorlume-server: cannot use data directory {data}: {data}/lock {what}\n"
    assert outside.read_bytes() == b"not the server's"
    os.unlink(data / "lock")
    server = start(tmp_path, data)
    try:
        assert present(server, 6) == set(range(1, 7))
    finally:
        assert server.stop() == 0, server.log_text()


def hold(*command):
    """Runs command (a flock(1) that prints "held" once it holds its lock)
    until killed; None when it could not take the lock."""
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
    if proc.stdout.readline() == b"held\n":
        return proc
    proc.wait(WAIT)
    return None


@pytest.mark.skipif(bool(EMULATOR) or os.geteuid() != 0, reason="takes another user's part with setpriv (root)")
def test_only_a_process_allowed_to_write_the_directory_holds_its_lock(tmp_path):
    """Another user who can read the directory locks it and tries its lock
    file: the server starts all the same. A refusal names the pid the
    system says holds the lock, never the one a file holds."""
    home = pathlib.Path(tempfile.mkdtemp(prefix="vorlume-readable-"))  # pytest's folders are its user's alone
    data = home / "data"
    data.mkdir()
    for d in (home, data):
        os.chmod(d, 0o755)
    try:
        server = start(tmp_path, data)
        assert post_seq(server, 1)[0] == 200
        assert server.stop() == 0
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        script = "echo held; exec sleep 600"
        assert hold(*nobody, "flock", "-n", str(data / "lock"), "-c", script) is None
        reader = hold(*nobody, "flock", "-n", str(data), "-c", script)
        assert reader, "another user could not lock the readable directory"
        try:
            server = start(tmp_path, data)
            assert present(server, 1) == {1}
            assert server.stop() == 0
        finally:
            reader.kill()
            reader.wait()
        # A lock file's pid is only what the last server wrote there.
        (data / "lock").write_text("999999\n")
        other = hold("flock", "-n", str(data / "lock"), "-c", script)
        try:
            proc = run("--data-dir", str(data), *SMALL)
        finally:
            other.kill()
            other.wait()
        assert (proc.returncode, proc.stderr) == (
            1, f"vorlume-server: data directory {data} is in use by another vorlume-server\n")
    finally:
        shutil.rmtree(home)


def test_deleting_the_lock_file_lets_no_second_server_in(tmp_path):
    data = tmp_path / "data"
    server = start(tmp_path, data)
    try:
        os.unlink(data / "lock")
        proc = run("--data-dir", str(data), *SMALL)
        assert proc.returncode == 1
        assert proc.stderr.startswith(f"vorlume-server: data directory {data} is in use by another vorlume-server")
        assert post_seq(server, 1)[0] == 200
    finally:
        assert server.stop() == 0, server.log_text()


# ------------------------------------------------- the directory pulled away

class Poster:
    """Posts seq documents from a thread until stopped, keeping the answers."""

    def __init__(self, server, first=1):
        self.server, self.n, self.acked, self.refused = server, first, set(), []
        self.stopping = False
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        # At most 30,000 posts, below SMALL's 65,536-sample ring however fast
        # the machine posts them.
        conn = http.client.HTTPConnection(self.server.host, self.server.port, timeout=WAIT)
        deadline = time.monotonic() + WAIT
        last = self.n + 30000
        while not self.stopping and time.monotonic() < deadline and self.n < last:
            conn.request("POST", f"/api/v1/snapshot?ts={seq_ts(self.n)}", seq_doc(self.n))
            r = conn.getresponse()
            body = r.read()
            if r.status == 200:
                self.acked.add(self.n)
            else:
                self.refused.append((r.status, body))
            self.n += 1
            time.sleep(0.002)
        conn.close()

    def stop(self):
        self.stopping = True
        self.thread.join(WAIT)


def wait_for(what, check):
    deadline = time.monotonic() + WAIT
    while not check():
        assert time.monotonic() < deadline, "never: " + what
        time.sleep(0.02)


@pytest.mark.parametrize("pull", ["rm", "mv", "mv-and-recreate"])
def test_directory_pulled_away_under_load(tmp_path, pull):
    """Writes are refused from the first one after the directory goes, with
    the log line and the metric; they come back once it is there again and
    a checkpoint is in it. A second server on a recreated path never writes
    beside the first."""
    data, moved = tmp_path / "data", tmp_path / "moved"
    server = start(tmp_path, data, "--checkpoint-interval", "1h")
    poster = Poster(server)
    second = None
    try:
        wait_for("50 posts acknowledged", lambda: len(poster.acked) >= 50)
        if pull == "rm":
            shutil.rmtree(data)
        else:
            os.rename(data, moved)
        pulled_at = poster.n
        wait_for("a refused post", lambda: poster.refused)
        # At most the post in flight at the moment of the pull got through.
        assert min(n for n in range(pulled_at, poster.n) if n not in poster.acked) <= pulled_at + 1
        status, body = poster.refused[0]
        assert status == 503 and b"removed or moved away" in body
        assert metric(server, "vorlume_server_disk_read_only") == "1"
        assert "the data directory was removed or moved away" in server.log_text()
        time.sleep(1.5)  # retries meanwhile change nothing
        assert metric(server, "vorlume_server_disk_read_only") == "1"

        if pull == "mv":
            os.rename(moved, data)
        else:
            os.mkdir(data)
        if pull == "mv-and-recreate":
            second = Server(tmp_path, "--data-dir", str(data), *SMALL)
            deadline = time.monotonic() + WAIT
            while second.proc.poll() is None:
                if second.request("GET", "/-/ready")[0] == 200:
                    break
                assert time.monotonic() < deadline
                time.sleep(0.02)
        if second and second.proc.poll() is None:
            # The second server took the new directory first: the first
            # server's writes stay refused, the second one's are accepted.
            assert post_seq(second, 1_000_000)[0] == 200
            time.sleep(2.5)
            assert metric(server, "vorlume_server_disk_read_only") == "1"
            assert "in use by another vorlume-server" in server.log_text()
        else:
            if second:
                assert "is in use by another vorlume-server" in second.log_text()
            wait_for("writes accepted again", lambda: metric(server, "vorlume_server_disk_read_only") == "0")
            acked_before = len(poster.acked)
            wait_for("a post acknowledged again", lambda: len(poster.acked) > acked_before)
    finally:
        poster.stop()
        server.stop(signal.SIGKILL)
        if second:
            second.stop(signal.SIGKILL)

    # Every acknowledged post is somewhere: in the directory the first server
    # wrote its checkpoint into, or (when the second server won) in the one
    # it was moved to.
    home = moved if second and "in use by another" in server.log_text() else data
    assert_restart_holds(tmp_path, home, poster.acked, poster.n)


def post_twenty(server, data):
    """Posts 1 to 20, each acknowledged; the live log segment's name."""
    for n in range(1, 21):
        assert post_seq(server, n)[0] == 200
    return files(data, "wal-")[-1]


def assert_restart_holds(tmp_path, data, acked, hi):
    """A server started on data holds every acknowledged post of 1 to hi."""
    server = start(tmp_path, data)
    try:
        got = present(server, hi)
        assert acked <= got, sorted(acked - got)[:5]
    finally:
        assert server.stop() == 0, server.log_text()


@pytest.mark.skipif(bool(EMULATOR), reason="cuts the live file from outside, as POSIX tools do")
@pytest.mark.parametrize("cut", [
    "cp {f} {f}.1 && truncate -s 0 {f}",  # logrotate's copytruncate
    ": > {f}",
    "truncate -s 60 {f}",
])
def test_live_segment_cut_short_loses_no_acknowledged_write(tmp_path, cut):
    """The first write after the live segment is cut short is refused with
    the reason ("its log segment was cut short by another program"); a
    checkpoint then holds the store and writes are taken again. After
    kill -9 every acknowledged document is there."""
    data = tmp_path / "data"
    server = start(tmp_path, data, "--checkpoint-interval", "1h")
    try:
        live = post_twenty(server, data)
        subprocess.run(["sh", "-c", cut.format(f=data / live)], check=True)
        # The write sees the cut, unless the server's own look each second
        # came first (its checkpoint may even be written already).
        status, body = post_seq(server, 21)
        acked, n = set(range(1, 21)) | ({21} if status == 200 else set()), 22
        assert status == 200 or (status == 503 and b"writes are refused" in body), body
        deadline = time.monotonic() + WAIT
        while len(acked) < 40:
            assert time.monotonic() < deadline, "writes were never taken again"
            if post_seq(server, n)[0] == 200:
                acked.add(n)
            else:
                time.sleep(0.05)
            n += 1
        assert "the log segment was cut short to" in server.log_text()
    finally:
        server.stop(signal.SIGKILL)
    assert_restart_holds(tmp_path, data, acked, n)


@pytest.mark.skipif(bool(EMULATOR), reason="cuts the live file from outside, as POSIX tools do")
def test_live_segment_cut_short_while_idle_is_seen_without_a_write(tmp_path):
    """Nothing is written after the cut: the server sees it all the same
    (it looks every second) and checkpoints what the cut took away."""
    data = tmp_path / "data"
    server = start(tmp_path, data, "--checkpoint-interval", "1h")
    try:
        live = post_twenty(server, data)
        (data / live).write_bytes(b"")
        wait_for("a checkpoint after the cut", lambda: files(data, "wal-")[-1] != live and
                 "the log segment was cut short to 0" in server.log_text())
        wait_for("writes taken again", lambda: metric(server, "vorlume_server_disk_read_only") == "0")
    finally:
        server.stop(signal.SIGKILL)
    assert_restart_holds(tmp_path, data, set(range(1, 21)), 20)


def test_own_files_never_fill_the_disk_for_good(tmp_path, tmpfs):
    """Full rings of 8 series of random values (chunks of about 10 bytes a
    sample) make images of about 640 KiB, and 2 MiB hold three of them at
    most. Posts of 4.5 MiB of log in all, once two checkpoints are
    kept: the log is folded into images as it grows, the older checkpoint
    gives way when room is short, and writes are taken to the end, without
    anyone freeing space."""
    data = tmpfs / "data"
    args = ["--max-series", "8", "--ring", "8192", "--checkpoint-interval", "1s"]
    server = start(tmp_path, data, *args)
    t = T0
    rng = random.Random(5)

    def post():
        nonlocal t
        series = [([("__name__", "fill"), ("k", str(k))], [(t + i, rng.random()) for i in range(512)])
                  for k in range(8)]
        t += 512
        return remote_write(server, series)[0]

    try:
        deadline = time.monotonic() + WAIT
        while len(files(data, "checkpoint-")) < 2:
            assert time.monotonic() < deadline, server.log_text()
            assert post() == 204
            time.sleep(0.3)
        for _ in range(100):
            assert post() in (204, 503)
        wait_for("writes accepted again", lambda: metric(server, "vorlume_server_disk_read_only") == "0")
        assert remote_write(server, [([("__name__", "fill"), ("k", "0")], [(t, 1.0)])])[0] == 204
        assert "has less room than a checkpoint" in server.log_text()
        now = time.time()
        before = every_answer(server, now)
    finally:
        server.stop(signal.SIGKILL)
    server = start(tmp_path, data, *args)
    try:
        assert every_answer(server, now) == before
    finally:
        assert server.stop() == 0, server.log_text()


def test_start_after_a_clean_stop_writes_no_checkpoint(tmp_path):
    data = tmp_path / "data"
    server = start(tmp_path, data)
    assert post_seq(server, 1)[0] == 200
    assert server.stop() == 0
    kept = {f: (data / f).read_bytes() for f in files(data, "checkpoint-")}
    for _ in range(3):
        server = start(tmp_path, data)
        try:
            assert present(server, 1) == {1}
        finally:
            assert server.stop() == 0, server.log_text()
        assert {f: (data / f).read_bytes() for f in files(data, "checkpoint-")} == kept
