#!/usr/bin/env python3
"""Peak memory and CPU of hostile remote-read and remote-write bodies, for
one or more vorlume-server binaries side by side: each scenario gets a
fresh server on 127.0.0.1:0 under an address-space limit, and the table
gives its answer, its peak resident memory (VmHWM) and the CPU seconds the
request took.

    bench/remote_memory.py build/release/server/vorlume-server OTHER_BINARY
"""
import json
import os
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "server", "tests"))
import remote_wire as wire  # noqa: E402

LIMIT = 4 << 30  # address space per server, so that no scenario can take the machine
NOW = (int(time.time()) - 3600) * 1000


def start(binary, *args):
    proc = subprocess.Popen(["prlimit", f"--as={LIMIT}", binary, "--listen", "127.0.0.1:0", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    address = proc.stdout.readline().decode().strip()
    return proc, "http://" + address


def post(url, path, body, headers=None):
    req = urllib.request.Request(url + path, data=body, method="POST", headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError as e:
        return 0, str(e).encode()


def status_of(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_series(url):
    doc = json.dumps([{"name": "m", "value": i, "timestamp_ms": NOW + i * 1000} for i in range(1440)])
    post(url, "/api/v1/snapshot", doc.encode())


def many_series(url):
    doc = json.dumps([{"name": "m", "labels": {"i": str(i)}, "value": i} for i in range(1024)])
    post(url, "/api/v1/snapshot", doc.encode())


SNAPPY = {"Content-Type": "application/x-protobuf", "Content-Encoding": "snappy"}
ALL = [(wire.NEQ, "__name__", "")]
NONE = [(wire.EQ, "__name__", "nothing")]

# (name, server arguments, set-up, path, body)
SCENARIOS = [
    ("read: 20,000 match-all queries, 1 series x 1,440", ("--max-series", "16"), one_series, "/api/v1/read",
     wire.snappy_compress(wire.read_request([(0, 2**62, ALL)] * 20000))),
    ("read: 100 match-all queries, 1 series x 1,440", ("--max-series", "16"), one_series, "/api/v1/read",
     wire.snappy_compress(wire.read_request([(0, 2**62, ALL)] * 100))),
    ("read: 10,000 non-matching queries, 1,024 series", (), many_series, "/api/v1/read",
     wire.snappy_compress(wire.read_request([(0, 2**62, NONE)] * 10000))),
    ("write: 984 KB of empty series (20 MiB decoded)", (), None, "/api/v1/write",
     wire.snappy_repeat(b"\x0a\x00", 10 << 20)),
    ("write: 4.9 MB of empty series (100 MiB decoded)", (), None, "/api/v1/write",
     wire.snappy_repeat(b"\x0a\x00", 50 << 20)),
    ("write: 984 KB of one-sample series without a name", (), None, "/api/v1/write",
     wire.snappy_repeat(b"\x0a\x02\x12\x00", 5 << 20)),
]


def main():
    binaries = sys.argv[1:]
    if not binaries:
        sys.exit(__doc__)
    print(f"{'scenario':52} {'binary':>10} {'status':>6} {'peak RSS MiB':>12} {'CPU s':>6}")
    for name, args, setup, path, body in SCENARIOS:
        for binary in binaries:
            proc, url = start(binary, *args)
            try:
                if setup:
                    setup(url)
                before = cpu_seconds(proc.pid)
                status, answer = post(url, path, body, SNAPPY)
                cpu = cpu_seconds(proc.pid) - before
                peak = status_of(proc.pid, "VmHWM") / 1024
                label = os.path.abspath(binary).split("/build/")[0].rsplit("/", 1)[-1]
                print(f"{name:52} {label[-10:]:>10} {status:>6} {peak:12.1f} {cpu:6.2f}"
                      f"  {answer[:60]!r}" if status != 200 else
                      f"{name:52} {label[-10:]:>10} {status:>6} {peak:12.1f} {cpu:6.2f}", flush=True)
            finally:
                proc.terminate()
                proc.wait(60)


if __name__ == "__main__":
    main()
