#!/usr/bin/python3
"""What 1,000 recording rules evaluated every 15 s cost: vorlume-server and
Prometheus 2.42 (Debian's `prometheus`) side by side, the same rule file
(10 groups of 100 rules over the peer workload's windows_cpu_time_total,
32 cores x 5 modes) and the same samples, written to both by remote write
every 15 s after 10 minutes of history.

Each server runs twice, at the same time as the other: a round without
rules, then one with them. The figure is each server's own CPU time (user +
system from /proc) over the round's wall time, as a share of one core, and
the rules' share is the difference of the two rounds. The rule groups'
last evaluation durations from each server's /metrics come beside it.

  bench/rules.py build/release/server/vorlume-server [SECONDS]

Every process is started here on 127.0.0.1 and stopped by its PID; the
temporary folder is removed at the end.
"""
import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server", "tests"))
import remote_wire as wire  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
STEP = 15
HISTORY = 600
CORES, MODES = 32, ["user", "system", "idle", "interrupt", "dpc"]
GROUPS, PER_GROUP = 10, 100


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def request(port, method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request(method, path, body, headers or {})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


def wait_ready(port, proc):
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"exited with {proc.returncode}")
        try:
            if request(port, "GET", "/-/ready")[0] == 200:
                return
        except OSError:
            pass
        time.sleep(0.2)
    raise RuntimeError("not ready")


def rule_file(path):
    lines = ["groups:"]
    for g in range(GROUPS):
        lines += [f"- name: bench{g}", f"  interval: {STEP}s", "  rules:"]
        for j in range(PER_GROUP):
            core, mode = (g * PER_GROUP + j) % CORES, MODES[j % len(MODES)]
            expr = [
                f'sum(rate(windows_cpu_time_total{{mode="{mode}"}}[1m]))',
                f'avg(rate(windows_cpu_time_total{{core="{core}"}}[5m]))',
                f'max(windows_cpu_time_total{{mode="{mode}"}})',
                f'count(windows_cpu_time_total{{core="{core}"}})',
                f'rate(windows_cpu_time_total{{core="{core}",mode="{mode}"}}[1m])',
            ][j % 5]
            lines += [f"  - record: bench:rule{j % 5}", f"    expr: '{expr}'", f"    labels: {{rule: \"{g}-{j}\"}}"]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def samples_at(t_s):
    series = []
    for core in range(CORES):
        for k, mode in enumerate(MODES):
            value = (t_s - 1700000000) * (0.1 + 0.05 * k) + core
            series.append(([("__name__", "windows_cpu_time_total"), ("core", str(core)), ("mode", mode)],
                           [(t_s * 1000, value)]))
    return series


def write(port, series):
    body = wire.snappy_compress(wire.write_request(series))
    status, data = request(port, "POST", "/api/v1/write", body,
                           {"Content-Type": "application/x-protobuf", "Content-Encoding": "snappy",
                            "X-Prometheus-Remote-Write-Version": "0.1.0"})
    if status // 100 != 2:
        raise RuntimeError(f"remote write: {status} {data[:200]!r}")


def group_seconds(port, name):
    _, text = request(port, "GET", "/metrics")
    return sum(float(line.rsplit(" ", 1)[1]) for line in text.decode().splitlines()
               if line.startswith(name + "{"))


def run_round(server_bin, work, rules, seconds):
    procs = []
    try:
        vport, pport = free_port(), free_port()
        vargs = [server_bin, "--listen", f"127.0.0.1:{vport}", "--max-series", "4096", "--ring", "200"]
        cfg = os.path.join(work, "prometheus.yml")
        with open(cfg, "w") as f:
            f.write(f"global:\n  evaluation_interval: {STEP}s\n")
            if rules:
                f.write(f"rule_files: [{rules}]\n")
        if rules:
            vargs += ["--rule-file", rules]
        tsdb = os.path.join(work, f"tsdb-{time.monotonic_ns()}")
        v = subprocess.Popen(vargs, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(v)
        p = subprocess.Popen(["prometheus", f"--config.file={cfg}", f"--storage.tsdb.path={tsdb}",
                              f"--web.listen-address=127.0.0.1:{pport}", "--web.enable-remote-write-receiver"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(p)
        wait_ready(vport, v)
        wait_ready(pport, p)
        now = int(time.time()) // STEP * STEP
        for t in range(now - HISTORY, now + 1, STEP):
            batch = samples_at(t)
            write(vport, batch)
            write(pport, batch)
        time.sleep(STEP)  # both have loaded their rules and evaluated once
        before = {v.pid: cpu_seconds(v.pid), p.pid: cpu_seconds(p.pid)}
        t0 = time.monotonic()
        next_write = now + STEP
        while time.monotonic() - t0 < seconds:
            delay = next_write - time.time()
            if delay > 0:
                time.sleep(min(delay, seconds - (time.monotonic() - t0)))
            if time.time() >= next_write:
                batch = samples_at(next_write)
                write(vport, batch)
                write(pport, batch)
                next_write += STEP
        wall = time.monotonic() - t0
        share = {name: (cpu_seconds(proc.pid) - before[proc.pid]) / wall for name, proc in (("vorlume", v), ("prometheus", p))}
        durations = {
            "vorlume": group_seconds(vport, "vorlume_server_rule_group_last_duration_seconds") if rules else 0,
            "prometheus": group_seconds(pport, "prometheus_rule_group_last_duration_seconds") if rules else 0,
        }
        if rules:
            # A rule that fails costs little: the figures count only if none did.
            failed = (group_seconds(vport, "vorlume_server_rule_evaluation_failures_total") +
                      group_seconds(pport, "prometheus_rule_evaluation_failures_total"))
            samples = (group_seconds(vport, "vorlume_server_rule_group_last_evaluation_samples"),
                       group_seconds(pport, "prometheus_rule_group_last_evaluation_samples"))
            if failed or samples[0] != samples[1]:
                raise RuntimeError(f"{failed:g} failed evaluations; samples per evaluation {samples}")
        return share, durations
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    server_bin = os.path.abspath(sys.argv[1])
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 120
    work = tempfile.mkdtemp(prefix="vorlume-rules-bench-")
    try:
        rules = os.path.join(work, "rules.yml")
        rule_file(rules)
        check = subprocess.run(["promtool", "check", "rules", rules], capture_output=True, text=True)
        if check.returncode != 0:
            sys.exit(check.stdout + check.stderr)
        plain, _ = run_round(server_bin, work, None, seconds)
        ruled, durations = run_round(server_bin, work, rules, seconds)
        for name in ("vorlume", "prometheus"):
            print(f"{name:10s}: {plain[name] * 100:6.2f} % of a core without rules, {ruled[name] * 100:6.2f} % with "
                  f"{GROUPS * PER_GROUP} rules every {STEP} s: rules {100 * (ruled[name] - plain[name]):6.2f} %; "
                  f"last evaluation of all groups {durations[name] * 1000:8.2f} ms")
        v = ruled["vorlume"] - plain["vorlume"]
        p = ruled["prometheus"] - plain["prometheus"]
        if p > 0:
            print(f"rules' CPU vorlume / Prometheus: {v / p:.3f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
