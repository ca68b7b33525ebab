#!/usr/bin/python3
"""The CPU that remote write out adds to ingestion: vorlume-server takes the
large sample document 100 times a second, once plain and once forwarding
every sample to a receiver (a second vorlume-server on loopback), in
alternating rounds of one run. The server's own CPU time (user + system,
from /proc) is compared; the receiver's is not counted. A forwarding round
counts only when every stored sample was sent by its end.

  bench/remote_write.py build/release/server/vorlume-server [ROUNDS [SECONDS]]
"""
import http.client
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LARGE = os.path.join(HERE, "..", "examples", "data", "large.json")
RATE = 100  # posts per second
TICK = os.sysconf("SC_CLK_TCK")


def start(binary, *args):
    proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    address = proc.stdout.readline().decode().strip()
    host, port = address.rsplit(":", 1)
    return proc, host, int(port)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def metric(host, port, prefix):
    """The sum of the /metrics lines that start with prefix."""
    conn = http.client.HTTPConnection(host, port, timeout=30)
    conn.request("GET", "/metrics")
    text = conn.getresponse().read().decode()
    conn.close()
    return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines() if line.startswith(prefix))


def round_(binary, seconds, forward):
    receiver = start(binary) if forward else None
    args = ["--remote-write", f"http://{receiver[1]}:{receiver[2]}/api/v1/write"] if forward else []
    proc, host, port = start(binary, *args)
    body = open(LARGE, "rb").read()
    conn = http.client.HTTPConnection(host, port, timeout=30)
    posts = seconds * RATE
    ts = int(time.time() * 1000) - posts * 10
    before = cpu_seconds(proc.pid)
    t0 = time.monotonic()
    for i in range(posts):
        delay = t0 + i / RATE - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        conn.request("POST", f"/api/v1/snapshot?ts={ts + i * 10}", body)
        resp = conn.getresponse()
        resp.read()
        assert resp.status == 200
    behind = time.monotonic() - (t0 + posts / RATE)
    sent = True
    if forward:
        deadline = time.monotonic() + 2
        stored = metric(host, port, "vorlume_server_samples_total ")
        while metric(host, port, 'vorlume_server_remote_write_samples_total{outcome="sent"') < stored:
            if time.monotonic() > deadline:
                sent = False
                break
            time.sleep(0.05)
    cpu = cpu_seconds(proc.pid) - before
    samples = metric(host, port, "vorlume_server_samples_total ")
    conn.close()
    for p in [proc] + ([receiver[0]] if receiver else []):
        p.terminate()
        p.wait()
    return cpu, samples, behind, sent


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    plain, forward = [], []
    for r in range(rounds):
        for fwd, into in ((False, plain), (True, forward)):
            cpu, samples, behind, sent = round_(binary, seconds, fwd)
            print(f"round {r + 1} {'forwarding' if fwd else 'plain     '}: {cpu:.2f} s CPU for "
                  f"{samples:.0f} samples ({samples / seconds:.0f}/s), {behind:.2f} s behind, "
                  f"{'all sent' if sent else 'NOT ALL SENT'}")
            if not sent:
                sys.exit("the sender did not keep up")
            into.append(cpu)
    ratio = sum(forward) / sum(plain)
    print(f"CPU forwarding / plain: {ratio:.3f} ({(ratio - 1) * 100:+.1f} %)")


if __name__ == "__main__":
    main()
