#!/usr/bin/env python3
"""A good client's requests a second while one address guesses passwords,
for one or more vorlume-server binaries side by side: each gets a fresh
server on 127.0.0.1:0 with one bcrypt (cost 10) user; the good client
sends its right password over one keep-alive connection, first alone, then
while GUESSERS connections send wrong ones as fast as they are answered.
The table gives both rates, their ratio and the server's CPU cores in use.

    bench/auth_guessing.py build/release/server/vorlume-server OTHER_BINARY
"""
import base64
import crypt
import http.client
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time

SECONDS = 4
GUESSERS = 32


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def good_rate(host, port, seconds):
    token = "Basic " + base64.b64encode(b"alice:right").decode()
    conn = http.client.HTTPConnection(host, port, timeout=60)
    n, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        conn.request("GET", "/api/v1/status/buildinfo", headers={"Authorization": token})
        r = conn.getresponse()
        r.read()
        assert r.status == 200, r.status
        n += 1
    conn.close()
    return n / seconds


def guess(host, port, stop):
    conn = http.client.HTTPConnection(host, port, timeout=60)
    i = 0
    while not stop.is_set():
        token = "Basic " + base64.b64encode(f"alice:wrong{i}".encode()).decode()
        try:
            conn.request("GET", "/api/v1/status/buildinfo", headers={"Authorization": token})
            conn.getresponse().read()
        except OSError:
            conn = http.client.HTTPConnection(host, port, timeout=60)
        i += 1


def main():
    binaries = sys.argv[1:]
    if not binaries:
        sys.exit(__doc__)
    cfg = tempfile.NamedTemporaryFile("w", suffix=".yml", delete=False)
    cfg.write(f"basic_auth_users:\n  alice: '{crypt.crypt('right', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))}'\n")
    cfg.close()
    print(f"{'binary':>40} {'alone/s':>8} {'guessed/s':>9} {'ratio':>6} {'cores':>6}")
    for binary in binaries:
        proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--web.config.file", cfg.name],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        host, port = proc.stdout.readline().decode().strip().rsplit(":", 1)
        try:
            alone = good_rate(host, int(port), SECONDS)
            # The guessers in processes of their own, so that the good
            # client's measure is not of this interpreter's lock.
            stop = multiprocessing.Event()
            threads = [multiprocessing.Process(target=guess, args=(host, int(port), stop)) for _ in range(GUESSERS)]
            for t in threads:
                t.start()
            time.sleep(0.5)
            before, began = cpu_seconds(proc.pid), time.monotonic()
            guessed = good_rate(host, int(port), SECONDS)
            cores = (cpu_seconds(proc.pid) - before) / (time.monotonic() - began)
            stop.set()
            for t in threads:
                t.join()
            print(f"{binary[-40:]:>40} {alone:8.0f} {guessed:9.0f} {guessed / alone:6.2f} {cores:6.1f}", flush=True)
        finally:
            proc.terminate()
            proc.wait(60)
    os.unlink(cfg.name)


if __name__ == "__main__":
    main()
