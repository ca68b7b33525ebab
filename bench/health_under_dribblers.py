#!/usr/bin/env python3
"""Health probes answered within 1 s while 16 clients, sending their headers
a byte a second and reconnecting when cut off, keep --max-connections 16
full; for one or more vorlume-server binaries side by side.

    bench/health_under_dribblers.py OLD_BINARY build/release/server/vorlume-server
"""
import http.client
import socket
import subprocess
import sys
import threading
import time

PROBES = 15


def dribble(host, port, stop):
    while not stop.is_set():
        try:
            with socket.create_connection((host, port), timeout=5) as s:
                s.sendall(b"GET /-/healthy HTTP/1.1\r\n")
                while not stop.is_set():
                    s.sendall(b"X")
                    stop.wait(1)
        except OSError:
            stop.wait(0.05)


def probe(host, port):
    began = time.monotonic()
    try:
        conn = http.client.HTTPConnection(host, port, timeout=1)
        conn.request("GET", "/-/healthy")
        ok = conn.getresponse().status == 200
        conn.close()
    except OSError:
        ok = False
    return ok, time.monotonic() - began


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    print(f"{'binary':>40} {'answered':>9} {'median ms':>10} {'slowest ms':>10}")
    for binary in sys.argv[1:]:
        proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--max-connections", "16"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        host, port = proc.stdout.readline().decode().strip().rsplit(":", 1)
        stop = threading.Event()
        threads = [threading.Thread(target=dribble, args=(host, int(port), stop)) for _ in range(16)]
        try:
            for t in threads:
                t.start()
            time.sleep(1.5)
            results = []
            for _ in range(PROBES):
                results.append(probe(host, int(port)))
                time.sleep(0.5)
            times = sorted(t for ok, t in results if ok)
            answered = len(times)
            median = f"{times[len(times) // 2] * 1e3:.0f}" if times else "-"
            slowest = f"{times[-1] * 1e3:.0f}" if times else "-"
            print(f"{binary[-40:]:>40} {answered:>4} of {PROBES} {median:>10} {slowest:>10}", flush=True)
        finally:
            stop.set()
            for t in threads:
                t.join()
            proc.terminate()
            proc.wait(60)


if __name__ == "__main__":
    main()
