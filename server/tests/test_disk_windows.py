"""The data directory of vorlume-server.exe under wine: the portable cases
of test_disk.py run as they are against the .exe (restarts after an orderly
stop and after kill -9, readiness during the replay, damaged logs and checkpoints,
other limits, a start that fails later, bad options, a data directory below
a file, a full file system), then what differs on Windows:
the lock's pid is the Windows process's, and a directory moves between the
Linux build and the .exe both ways.

The cases of test_disk.py that stay on Linux: FIFOs and symbolic links
planted in the directory (wine shows a FIFO as a file and follows links
itself), remote write (not in the Windows build), a read-only file system
(wine reports it as access denied, where Windows says write-protected), and
the byte-for-byte replay table, whose remote-write rows the .exe lacks; the
second server and the crash rounds have versions of their own here."""
import http.client
import os
import random
import signal
import subprocess
import threading
import time

import pytest

from conftest import EMULATOR, Server
# The portable cases, collected here as they are (hence unused names).
from test_disk import (  # noqa: F401
    SMALL, files, post_seq, present, run, start, test_a_start_that_fails_later_leaves_the_directory_alone,
    test_bad_disk_options, test_damaged_checkpoint_falls_back_to_the_previous_one,
    test_damaged_log_keeps_what_came_before, test_data_dir_that_is_a_file_is_refused,
    test_full_file_system_refuses_writes_then_recovers, test_other_limits_refuse_to_start_unless_reset,
    test_readiness_waits_for_the_replay, test_restart_answers_every_query_as_before, tmpfs, wait_ready,
    present_via, seq_doc, seq_ts)

pytestmark = pytest.mark.skipif(not EMULATOR, reason="the .exe's data directory, under wine")

# The Linux build's server, for moving a directory between the two; the
# test command's Windows stage names the release build's.
LINUX_SERVER = os.environ.get("VORLUME_LINUX_SERVER_BIN", "")


def terminate(server, data):
    """Ends the .exe at once, as a crash would, by TerminateProcess (wine's
    taskkill /f): a SIGKILL to a wine process with requests in flight
    leaves their sockets behind in the wine server, which then spins."""
    r = subprocess.run([*EMULATOR, "taskkill", "/f", "/pid", lock_pid(data)], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=60)
    if r.returncode != 0:  # gone already
        server.proc.kill()
    server.proc.wait(60)
    server.proc.stdout.close()
    server.log.close()


@pytest.mark.parametrize("policy", ["always", "interval"])
def test_kill_at_any_moment_loses_no_acknowledged_write(tmp_path, policy):
    """test_disk.py's crash rounds, fewer (a start under wine takes a few
    tenths of a second) and ended from the printed address on, when the
    lock names the process: start, check what the last rounds acknowledged,
    post, terminate at a random moment (so also while loading or writing a
    checkpoint). As there, each round posts at most POSTS documents, below
    the ring's 65,536 samples in all, and every third round is ended only
    once its posts are in."""
    POSTS = 1000
    data = tmp_path / "data"
    rng = random.Random(23)
    acked, checked = 0, 0
    for round_ in range(15):
        server = Server(tmp_path, "--data-dir", str(data), *SMALL, "--wal-fsync", policy,
                        "--checkpoint-interval", "1s")
        state = {"acked": acked, "checked": False, "error": None}
        last = round_ % 3 == 2
        posts = POSTS if last else rng.randrange(1, POSTS + 1)

        def work():
            try:
                conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
                while True:
                    conn.request("GET", "/-/ready")
                    r = conn.getresponse()
                    r.read()
                    if r.status == 200:
                        break
                    time.sleep(0.005)
                got = present_via(conn, state["acked"] + 5000)
                if not set(range(1, state["acked"] + 1)) <= got or (got and max(got) != len(got)):
                    state["error"] = f"acknowledged 1..{state['acked']}, found {len(got)}"
                    return
                state["checked"] = True
                n = len(got) + 1
                for _ in range(posts):
                    conn.request("POST", f"/api/v1/snapshot?ts={seq_ts(n)}", seq_doc(n))
                    r = conn.getresponse()
                    r.read()
                    if r.status != 200:
                        state["error"] = f"post answered {r.status}"
                        return
                    state["acked"] = n
                    n += 1
            except (OSError, http.client.HTTPException):
                pass  # killed

        t = threading.Thread(target=work)
        t.start()
        t.join(60 if last else rng.uniform(0, 0.5))
        terminate(server, data)
        t.join(30)
        assert not t.is_alive() and state["error"] is None, f"{state}\n" + server.log_text()
        acked = state["acked"]
        checked += state["checked"]
    server = start(tmp_path, data)
    try:
        got = present(server, acked + 5000)
        assert set(range(1, acked + 1)) <= got and max(got, default=0) == len(got)
    finally:
        assert server.stop() == 0, server.log_text()
    assert acked >= 5 * POSTS and checked >= 5
    assert "damaged" not in os.listdir(data)


def lock_pid(data):
    return open(data / "lock").read().strip()


@pytest.mark.parametrize("delete_lock", [False, True], ids=["held", "lock-file-deleted"])
def test_second_server_is_refused_with_the_holders_pid(tmp_path, delete_lock):
    data = tmp_path / "data"
    server = start(tmp_path, data)
    try:
        pid = lock_pid(data)
        assert pid.isdigit()
        if delete_lock:
            os.unlink(data / "lock")  # from outside wine, which Windows itself would refuse
        proc = run("--data-dir", str(data), *SMALL)
        assert proc.returncode == 1
        assert proc.stderr.startswith(f"vorlume-server: data directory {data} is in use by another vorlume-server")
        if not delete_lock:
            assert proc.stderr.endswith(f" (pid {pid})\n")
        assert post_seq(server, 1)[0] == 200
    finally:
        assert server.stop() == 0, server.log_text()


def test_a_directory_moves_between_linux_and_windows(tmp_path):
    """Written by the Linux build (a checkpoint and, after kill -9, a log),
    read by the .exe, which adds its own; read back by the Linux build."""
    if not LINUX_SERVER:
        pytest.skip("VORLUME_LINUX_SERVER_BIN names no Linux build's server")
    data = tmp_path / "data"

    def on_linux():
        s = Server(tmp_path, "--data-dir", str(data), *SMALL, program=LINUX_SERVER)
        wait_ready(s)
        return s

    s = on_linux()
    for n in range(1, 6):
        assert post_seq(s, n)[0] == 200
    assert s.stop(signal.SIGTERM) == 0
    s = on_linux()
    for n in range(6, 11):
        assert post_seq(s, n)[0] == 200
    s.stop(signal.SIGKILL)  # documents 6..10 in the log only

    w = start(tmp_path, data)
    try:
        assert present(w, 20) == set(range(1, 11)), w.log_text()
        for n in range(11, 16):
            assert post_seq(w, n)[0] == 200
    finally:
        assert w.stop() == 0, w.log_text()
    w = start(tmp_path, data)
    for n in range(16, 21):
        assert post_seq(w, n)[0] == 200
    w.stop(signal.SIGKILL)  # 16..20 in the .exe's log only

    s = on_linux()
    try:
        assert present(s, 20) == set(range(1, 21)), s.log_text()
        assert "damaged" not in s.log_text() and "torn" not in s.log_text()
    finally:
        assert s.stop(signal.SIGTERM) == 0, s.log_text()
    assert not (data / "damaged").exists()
    assert files(data, "checkpoint-")
