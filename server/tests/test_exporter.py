"""The collector's series under the Windows exporter's names: which names
each --collect-names setting writes, the job and instance labels a scrape
would add, their types and help texts, their place in the data directory,
and queries in the style of the dashboards made for the exporter, each of
which must find something in what the collector alone wrote."""
import html
import json
import os
import re
import socket
import subprocess
import time
import urllib.parse

import pytest

from conftest import EMULATOR, SERVER_BIN, Server, require_tool

WAIT = 60  # bounds waits for things that must happen; never a measure of speed

# The exporter's names the collector writes on this platform (server/README.md
# lists what each platform leaves out and why). Link speed and the disks' I/O
# counters depend on the machine: see machine_names().
COMMON = {
    "up", "windows_os_hostname", "windows_os_info", "windows_system_boot_time_timestamp",
    "windows_system_system_up_time", "windows_cs_physical_memory_bytes", "windows_os_physical_memory_free_bytes",
    "windows_cpu_logical_processor", "windows_cpu_time_total",
    "windows_memory_physical_total_bytes", "windows_memory_physical_free_bytes",
    "windows_memory_commit_limit", "windows_memory_committed_bytes",
    "windows_logical_disk_size_bytes", "windows_logical_disk_free_bytes",
    "windows_net_bytes_sent_total", "windows_net_bytes_received_total", "windows_net_bytes_total",
    "windows_net_packets_outbound_discarded_total", "windows_net_packets_outbound_errors_total",
    "windows_net_packets_received_discarded_total", "windows_net_packets_received_errors_total",
    "windows_system_processes", "windows_system_threads",
}
DISK_IO = {"windows_logical_disk_read_bytes_total", "windows_logical_disk_write_bytes_total",
           "windows_logical_disk_reads_total", "windows_logical_disk_writes_total"}


def get(server, path, **params):
    query = urllib.parse.urlencode(params, doseq=True)
    return server.request("GET", path + ("?" + query if query else ""))


def get_json(server, path, **params):
    status, _, body = get(server, path, **params)
    assert status == 200, body
    return json.loads(body)


def wait_collections(server, n):
    """Waits until the server is ready and has collected n times."""
    deadline = time.monotonic() + WAIT
    while True:
        status, _, _ = server.request("GET", "/-/ready")
        if status == 200 and (n == 0 or int(server.metrics().get(("vorlume_server_collections_total", frozenset()),
                                                                 "0")) >= n):
            return
        assert time.monotonic() < deadline, "the collector did not collect"
        time.sleep(0.05)


def names_with(server, **labels):
    """The metric names of the series carrying these labels."""
    matcher = "{" + ",".join(f'{k}="{v}"' for k, v in labels.items()) + "}"
    return set(get_json(server, "/api/v1/label/__name__/values", **{"match[]": matcher})["data"])


@pytest.fixture(scope="module")
def collecting(tmp_path_factory):
    """A server collecting every 0.2 s under the default options, three readings in."""
    s = Server(tmp_path_factory.mktemp("collect"), "--collect", "0.2")
    try:
        wait_collections(s, 3)
        yield s
    finally:
        rc = s.stop()
    assert rc == 0, f"vorlume-server exited with {rc}:\n" + s.log_text()


def machine_names(server):
    """What this machine adds to COMMON: link speeds and disk counters
    where its devices have them; services and exception dispatches on
    Windows (wine serves no exception count)."""
    names = set(COMMON)
    have = names_with(server, job="vorlume")
    for optional in DISK_IO | {"windows_net_current_bandwidth_bytes", "windows_cpu_core_frequency_mhz",
                               "windows_system_exception_dispatches_total"}:  # the last not under wine
        if optional in have:
            names.add(optional)
    if EMULATOR:
        names.add("windows_service_state")
    return names


def test_every_name_of_the_platform_with_job_and_instance(collecting):
    names = machine_names(collecting)
    assert names_with(collecting, job="vorlume") == names
    if not EMULATOR:
        # This machine's disks and adapters, read the same way.
        if any(os.path.exists(f"/sys/class/net/{n}/speed") and _speed(n) >= 0 for n in os.listdir("/sys/class/net")):
            assert "windows_net_current_bandwidth_bytes" in names
    host = socket.gethostname()
    instances = get_json(collecting, "/api/v1/label/instance/values", **{"match[]": "windows_os_hostname"})["data"]
    assert instances == [f"{host}:{collecting.port}"]
    # Every series has both labels, and each reading is written once.
    series = get_json(collecting, "/api/v1/series", **{"match[]": '{__name__=~".+"}'})["data"]
    assert series and all(s.get("instance") == instances[0] and s.get("job") == "vorlume" for s in series)
    once = get_json(collecting, "/api/v1/series", **{"match[]": "windows_system_processes"})["data"]
    assert once == [{"__name__": "windows_system_processes", "instance": instances[0], "job": "vorlume"}]


def _speed(nic):
    try:
        with open(f"/sys/class/net/{nic}/speed") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return -1


def test_counters_never_go_down_across_readings(collecting):
    def totals():
        answer = get_json(collecting, "/api/v1/series", **{"match[]": '{job="vorlume"}'})["data"]
        out = {}
        for s in answer:
            if s["__name__"].endswith("_total"):
                q = urllib.parse.quote(s["__name__"] + "{" + ",".join(f'{k}="{v}"' for k, v in s.items()
                                                                      if k != "__name__") + "}")
                r = collecting.get_json("/api/v1/query?query=" + q)["data"]["result"]
                out[json.dumps(s, sort_keys=True)] = float(r[0]["value"][1])
        return out

    first = totals()
    collections = int(collecting.metrics()[("vorlume_server_collections_total", frozenset())])
    wait_collections(collecting, collections + 2)
    second = totals()
    assert first and all(second[k] >= v for k, v in first.items() if k in second)


def test_types_and_help_texts(collecting):
    meta = get_json(collecting, "/api/v1/metadata")["data"]
    for name, kind in [("windows_net_bytes_total", "counter"), ("windows_cpu_time_total", "counter"),
                       ("windows_os_hostname", "gauge"), ("windows_memory_commit_limit", "gauge"),
                       ("windows_system_boot_time_timestamp", "gauge")]:
        assert meta[name][0]["type"] == kind and meta[name][0]["help"], name
    status, _, body = collecting.request("GET", "/metrics")
    text = body.decode()
    assert "# TYPE windows_net_bytes_received_total counter\n" in text
    assert "# HELP windows_os_info " in text


def test_exporter_names_pass_promtools_linter(make_server):
    """The store's own names draw remarks (see server/README.md); the
    exporter's pass promtool check metrics without any."""
    server = make_server("--collect", "0.2", "--collect-names", "exporter")
    wait_collections(server, 2)
    status, _, body = server.request("GET", "/metrics")
    proc = subprocess.run([require_tool("promtool"), "check", "metrics"], input=body, capture_output=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr


# The names both namings write, with other label sets (the usage text and
# server/README.md list them): under --collect-names both an unfiltered sum
# or count of one of them counts each reading twice.
COLLISIONS = {
    "windows_cpu_time_total", "windows_cpu_core_frequency_mhz", "windows_cs_physical_memory_bytes",
    "windows_os_physical_memory_free_bytes", "windows_memory_committed_bytes", "windows_logical_disk_size_bytes",
    "windows_logical_disk_free_bytes", "windows_system_system_up_time", "windows_system_processes",
    "windows_system_threads",
}


@pytest.mark.parametrize("setting", ["store", "exporter", "both"])
def test_collect_names_choose_the_naming(make_server, setting):
    server = make_server("--collect", "0.2", "--collect-names", setting, "--max-series", "4096",
                         "--collect-labels", "job=windows,instance=host-a:9182")
    wait_collections(server, 2)
    every = get_json(server, "/api/v1/status/tsdb")["data"]["headStats"]["numSeries"]
    exporter = len(get_json(server, "/api/v1/series", **{"match[]": '{job="windows"}'})["data"])
    store = every - exporter
    if setting == "exporter":
        assert exporter > 0 and store == 0
    elif setting == "store":
        assert exporter == 0 and store > 0
    else:
        assert exporter > 0 and store > 0
        store_names = set(get_json(server, "/api/v1/label/__name__/values",
                                   **{"match[]": '{__name__=~".+",job=""}'})["data"])
        assert names_with(server, job="windows") & store_names == COLLISIONS
        assert "--collect-names both: ten names hold series of both namings" in server.log_text()
    if exporter:
        got = get_json(server, "/api/v1/label/instance/values", **{"match[]": 'windows_os_info{job="windows"}'})
        assert got["data"] == ["host-a:9182"]
    print(f"--collect-names {setting}: {store} store-named + {exporter} exporter-named series")


@pytest.mark.parametrize("args,message", [
    (["--collect-names", "all"], "invalid value 'all' for --collect-names: expected store, exporter or both"),
    (["--collect-labels", "job"], "invalid value 'job' for --collect-labels: expected NAME=VALUE pairs"),
    (["--collect-labels", "job=a,job=b"], 'label "job" given twice'),
    (["--collect-labels", "instance="], 'the value of "instance" must be 1 to 127 bytes'),
    (["--collect-labels", "__name__=x"], 'invalid label name "__name__"'),
    (["--collect-labels", "nic=x"], '"nic" is a label of the collector\'s own series'),
    # No more than a series can hold beside the collector's own labels, never cut to fit.
    (["--collect-labels", ",".join(f"l{i}=v" for i in range(28))],
     "at most 29 labels, job and instance among them: a series holds 32 besides __name__, and the "
     "collector's own use up to 3"),
    (["--collect-labels", ",".join(f"l{i}={'v' * 120}" for i in range(4))],
     "the labels take 513 bytes of a series' labels text, which holds at most 511"),
])
def test_bad_collector_options_are_one_line_and_status_2(args, message):
    proc = subprocess.run([*EMULATOR, SERVER_BIN, *args], capture_output=True, text=True, timeout=WAIT)
    lines = proc.stderr.splitlines()
    assert proc.returncode == 2 and len(lines) == 1 and message in lines[0], proc.stderr


def test_series_whose_own_labels_do_not_fit_are_refused_and_counted(make_server):
    """Labels that leave 11 bytes of the store's 511-byte labels text: series
    without labels of their own are stored whole; those whose labels (core
    and mode) would take the text past it are counted as failed, never cut
    to fit (cut alike, they would merge into one)."""
    given = {"a": "a" * 127, "b": "b" * 127, "c": "c" * 127, "instance": "i", "job": "j"}
    text = lambda labels: "{" + ",".join(f'"{k}":"{v}"' for k, v in labels.items()) + "}"
    given["d"] = "d" * (500 - len(text({**given, "d": ""})))
    assert len(text(given)) == 500
    server = make_server("--collect", "0.2", "--collect-names", "exporter",
                         "--collect-labels", ",".join(f"{k}={v}" for k, v in given.items()))
    wait_collections(server, 2)
    [whole] = get_json(server, "/api/v1/series", **{"match[]": "windows_system_processes"})["data"]
    assert whole == {"__name__": "windows_system_processes", **given}
    assert get_json(server, "/api/v1/series", **{"match[]": "windows_cpu_time_total"})["data"] == []
    failed = server.metrics()[("vorlume_server_samples_failed_total", frozenset({("source", "collector")}))]
    assert float(failed) > 0
    assert "labels text longer than 511 bytes" in server.log_text()


@pytest.mark.skipif(bool(EMULATOR), reason="the Windows build has no data directory")
def test_exporter_series_are_logged_and_loaded_again(tmp_path):
    data = tmp_path / "data"
    server = Server(tmp_path, "--collect", "0.2", "--data-dir", str(data), "--collect-labels", "job=logged")
    try:
        wait_collections(server, 2)
        before = get_json(server, "/api/v1/series", **{"match[]": 'windows_cpu_time_total{job="logged"}'})["data"]
    finally:
        assert server.stop() == 0, server.log_text()
    server = Server(tmp_path, "--data-dir", str(data))
    try:
        wait_collections(server, 0)
        after = get_json(server, "/api/v1/series", **{"match[]": 'windows_cpu_time_total{job="logged"}'})["data"]
        assert before and after == before
    finally:
        assert server.stop() == 0, server.log_text()


# ------------------------------------------------------- dashboard queries
#
# Queries of the kind the exporter's dashboards hold: its names, regular-
# expression matchers on job and instance, grouping by instance, the share
# of one series in another. Each must find series of the collector alone.

JOB, INSTANCE = 'job=~"vorl.*"', 'instance=~".+:[0-9]+"'
QUERIES = [
    f"windows_os_hostname{{{JOB}}}",
    f"windows_os_info{{{JOB},{INSTANCE}}}",
    f"time() - windows_system_boot_time_timestamp{{{JOB},{INSTANCE}}}",
    f"windows_cpu_logical_processor{{{JOB},{INSTANCE}}}",
    f'100 - avg by (instance) (rate(windows_cpu_time_total{{{JOB},{INSTANCE},mode="idle"}}[1m])) * 100',
    f'sum by (instance, mode) (rate(windows_cpu_time_total{{{JOB},mode!="idle"}}[1m]))',
    f"avg by (instance) (windows_cpu_core_frequency_mhz{{{JOB}}})",
    f"100 * (1 - windows_memory_physical_free_bytes{{{JOB},{INSTANCE}}} / "
    f"windows_memory_physical_total_bytes{{{JOB},{INSTANCE}}})",
    f"100 * windows_memory_committed_bytes{{{JOB}}} / windows_memory_commit_limit{{{JOB}}}",
    f"100 - 100 * windows_logical_disk_free_bytes{{{JOB},{INSTANCE}}} / "
    f"windows_logical_disk_size_bytes{{{JOB},{INSTANCE}}}",
    f"sum by (instance) (rate(windows_logical_disk_read_bytes_total{{{JOB}}}[1m]))",
    f"sum by (instance) (irate(windows_logical_disk_writes_total{{{JOB}}}[1m]))",
    f"sum by (instance) (rate(windows_net_bytes_total{{{JOB},{INSTANCE}}}[1m]))",
    f"rate(windows_net_bytes_received_total{{{JOB}}}[1m]) + rate(windows_net_bytes_sent_total{{{JOB}}}[1m])",
    f"sum by (instance) (rate(windows_net_packets_received_errors_total{{{JOB}}}[5m]) + "
    f"rate(windows_net_packets_outbound_errors_total{{{JOB}}}[5m]) + "
    f"rate(windows_net_packets_received_discarded_total{{{JOB}}}[5m]) + "
    f"rate(windows_net_packets_outbound_discarded_total{{{JOB}}}[5m]))",
    f"max by (instance) (windows_net_current_bandwidth_bytes{{{JOB}}})",
    f"windows_system_processes{{{JOB},{INSTANCE}}}",
    f"sum by (instance) (windows_system_threads{{{JOB}}})",
    f"rate(windows_system_exception_dispatches_total{{{JOB}}}[1m])",
    f'count by (instance) (windows_service_state{{{JOB},state="running"}} == 1)',
]

# The variable lookups: label_values(metric{...}, label) as Grafana asks them.
LOOKUPS = [
    ("/api/v1/label/job/values", "windows_os_hostname"),
    ("/api/v1/label/instance/values", f"windows_os_hostname{{{JOB}}}"),
    ("/api/v1/label/hostname/values", f"windows_os_hostname{{{JOB},{INSTANCE}}}"),
    ("/api/v1/label/volume/values", f"windows_logical_disk_size_bytes{{{JOB},{INSTANCE}}}"),
    ("/api/v1/label/nic/values", f"windows_net_bytes_total{{{JOB},{INSTANCE}}}"),
    ("/api/v1/label/core/values", f'windows_cpu_time_total{{{JOB},mode="idle"}}'),
    ("/api/v1/series", f"windows_os_info{{{JOB},{INSTANCE}}}"),
]


def needs(collecting, query):
    """Skips a query over a series this machine has no source for."""
    for name in DISK_IO | {"windows_net_current_bandwidth_bytes", "windows_cpu_core_frequency_mhz",
                           "windows_service_state", "windows_system_exception_dispatches_total"}:
        if name in query and name not in machine_names(collecting):
            pytest.skip(f"this machine writes no {name} (server/README.md says why)")


def answer(status, body, what):
    assert status == 200, (what, body)
    return json.loads(body)


@pytest.mark.parametrize("query", QUERIES)
def test_dashboard_query_finds_the_collector(collecting, query):
    needs(collecting, query)
    status, _, body = get(collecting, "/api/v1/query", query=query)
    data = answer(status, body, query)["data"]
    assert data["resultType"] == "vector" and data["result"], query
    now = time.time()
    status, _, body = get(collecting, "/api/v1/query_range", query=query, start=now - 60, end=now, step=1)
    data = answer(status, body, query)["data"]
    assert data["resultType"] == "matrix" and data["result"], query


@pytest.mark.parametrize("path,match", LOOKUPS)
def test_dashboard_variable_lookup_finds_the_collector(collecting, path, match):
    status, _, body = get(collecting, path, **{"match[]": match})
    data = answer(status, body, f"{path} match[]={match}")["data"]
    assert data, (path, match)


# --------------------------------------------- the default's numbers are true
#
# Queries as dashboards and the quick start send them, unfiltered, against
# the server started with nothing but --collect: each answer must hold what
# /proc and statvfs say of this machine. Values that move while the test
# runs (processes, free memory, the CPU's rates) are compared with a
# tolerance; sizes and counts exactly.

def proc_cpus():
    with open("/proc/stat") as f:
        return sum(1 for line in f if line.startswith("cpu") and line[3].isdigit())


def proc_cpu_seconds():
    """Seconds the processors spent in every mode but steal, since boot."""
    with open("/proc/stat") as f:
        ticks = [int(x) for x in f.readline().split()[1:8]]
    return sum(ticks) / os.sysconf("SC_CLK_TCK")


def proc_meminfo(key):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def proc_processes():
    return sum(1 for d in os.listdir("/proc") if d.isdigit())


def proc_uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


def statvfs_bytes(volumes):
    return sum(os.statvfs(v).f_blocks * os.statvfs(v).f_frsize for v in volumes)


def query_values(server, query):
    answer = get_json(server, "/api/v1/query", query=query)["data"]
    return [(r["metric"], float(r["value"][1])) for r in answer["result"]]


def exactly(want):
    return lambda got: got == want


def near(want, share):
    return lambda got: abs(got - want) <= share * want


def between(low, high):
    return lambda got: low <= got <= high


@pytest.mark.skipif(bool(EMULATOR), reason="reads this machine's /proc")
def test_everyday_queries_answer_this_machines_numbers(collecting):
    cpus = proc_cpus()
    volumes = get_json(collecting, "/api/v1/label/volume/values")["data"]
    assert "/" in volumes
    total = proc_meminfo("MemTotal")
    # Every mode but interrupt and dpc (parts of privileged) adds up to the
    # processors' time, less what the hypervisor stole.
    cpu_seconds = proc_cpu_seconds()
    rows = [
        ('count(windows_cpu_time_total{mode="idle"})', exactly(cpus)),
        ("sum(windows_cpu_logical_processor)", exactly(cpus)),
        ('count(count by (core) (windows_cpu_time_total))', exactly(cpus)),
        ('sum(rate(windows_cpu_time_total{mode="idle"}[1m]))', between(0, cpus * 1.15)),
        ('sum(windows_cpu_time_total{mode=~"idle|user|privileged"})', near(cpu_seconds, 0.01)),
        ("sum(windows_logical_disk_size_bytes)", exactly(statvfs_bytes(volumes))),
        ("sum(windows_system_processes)", near(proc_processes(), 0.2)),
        ("sum(windows_cs_physical_memory_bytes)", exactly(total)),
        ("sum(windows_memory_physical_total_bytes)", exactly(total)),
        ("sum(windows_os_physical_memory_free_bytes)", between(0.5 * proc_meminfo("MemAvailable"), total)),
        ("time() - sum(windows_system_system_up_time)", near(proc_uptime(), 0.01)),
        ("time() - sum(windows_system_boot_time_timestamp)", near(proc_uptime(), 0.01)),
        ("sum(up)", exactly(1)),
    ]
    for query, true in rows:
        got = query_values(collecting, query)
        assert len(got) == 1 and true(got[0][1]), (query, got)

    # Per-instance answers hold the host alone: no series of another naming
    # without an instance.
    host = f"{socket.gethostname()}:{collecting.port}"
    for query in ['100 - avg by (instance) (rate(windows_cpu_time_total{mode="idle"}[1m])) * 100',
                  "100 - 100 * windows_os_physical_memory_free_bytes / windows_cs_physical_memory_bytes",
                  "time() - windows_system_system_up_time", 'up{job="vorlume"}']:
        got = query_values(collecting, query)
        assert [m.get("instance") for m, _ in got] == [host], (query, got)
    assert get_json(collecting, "/api/v1/label/instance/values",
                    **{"match[]": "windows_system_system_up_time"})["data"] == [host]
    cores = get_json(collecting, "/api/v1/label/core/values")["data"]
    assert sorted(cores) == sorted(f"0,{n}" for n in range(cpus))


def printed_queries():
    """The queries scripts/run prints, and the graph page's example."""
    source = os.environ["VORLUME_SOURCE_DIR"]
    with open(os.path.join(source, "scripts", "run")) as f:
        run = f.read()
    queries = re.findall(r"query=(.+?)'(?= |$)", run, re.M)
    queries += re.findall(r"promtool query (?:instant|range)[^\n]* http://\S+ '(.+?)'", run)
    with open(os.path.join(source, "web", "src", "index.html")) as f:
        queries += [html.unescape(q) for q in re.findall(r'placeholder="Expression, e\.g\. (.+?)"', f.read())]
    return queries


def test_printed_queries_answer_under_the_default(collecting):
    queries = printed_queries()
    assert len(queries) >= 4, queries
    for query in queries:
        assert query_values(collecting, query), query


def test_metrics_under_the_default_pass_promtool(collecting):
    status, _, body = collecting.request("GET", "/metrics")
    proc = subprocess.run([require_tool("promtool"), "check", "metrics"], input=body, capture_output=True)
    assert status == 200 and proc.returncode == 0, proc.stdout + proc.stderr


def test_a_full_series_table_is_told_not_silent(make_server):
    """A table too small for one reading: one log line (not one a reading),
    the counters and the series limit on /metrics, and the health page say
    so, which stays 200."""
    server = make_server("--collect", "0.2", "--max-series", "20")
    wait_collections(server, 5)
    metrics = server.metrics()
    assert metrics[("vorlume_server_series_limit", frozenset())] == "20"
    assert metrics[("vorlume_server_series", frozenset())] == "20"
    dropped = int(metrics[("vorlume_server_series_table_full_samples_total", frozenset())])
    assert dropped > 0
    assert int(metrics[("vorlume_server_samples_failed_total", frozenset({("source", "collector")}))]) >= dropped
    status, _, body = server.request("GET", "/-/healthy")
    assert status == 200 and b"The series table is full: " in body and b"raise --max-series" in body
    full = [line for line in server.log_text().splitlines() if "series table full" in line]
    assert len(full) == 1 and "raise --max-series" in full[0], full


def test_the_default_table_holds_this_machine(collecting):
    metrics = collecting.metrics()
    assert int(metrics[("vorlume_server_series_limit", frozenset())]) == 65536
    assert metrics[("vorlume_server_series_table_full_samples_total", frozenset())] == "0"
    status, _, body = collecting.request("GET", "/-/healthy")
    assert status == 200 and body == b"vorlume-server is Healthy.\n"
