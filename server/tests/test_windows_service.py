"""vorlume-server.exe as a service of wine's service control manager:
registered by `service install`, started and stopped with `net`, watched
with `sc query`, reloaded with `service reload` (wine's sc has no
`control`), and removed by `service uninstall`; and the installer package,
read with msiinfo and installed and removed by wine's msiexec.

Only the Windows build runs these, in the wine prefix scripts/build-windows
started. The service is the prefix's one "vorlume", so everything here runs
in sequence and removes it at the end, also after a failure. Paths given to
the service are Windows paths of this machine's files (wine's Z: drive),
since the service's current folder is C:\\windows\\system32."""
import http.server
import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import EMULATOR, EXAMPLE_DATA, SERVER_BIN, T0, free_port, http_request, require_tool

MSI = os.environ.get("VORLUME_SERVER_MSI", "")

WAIT = 60  # bounds waits for things that must happen; never a measure of speed

pytestmark = pytest.mark.skipif(not EMULATOR, reason="the service control manager is Windows's")


def wine(*args, check=False):
    # wine's own programs write in the console's code page, not UTF-8.
    return subprocess.run([*EMULATOR, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace", timeout=WAIT, check=check)


def service(*args):
    return wine(SERVER_BIN, "service", *args)


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def state(name="vorlume"):
    """(state, win32 exit code, service exit code) from `sc query`, or None."""
    out = wine("sc", "query", name).stdout
    m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
    if not m:
        return None
    codes = [int(c) for c in re.findall(r"EXIT_CODE\s*:\s*(\d+)", out)]
    return (m.group(1), *codes)


def wait_state(wanted):
    deadline = time.monotonic() + WAIT
    while (now := state()) is None or now[0] != wanted:
        assert time.monotonic() < deadline, f"the service stays {now}, not {wanted}"
        time.sleep(0.1)
    return now


def registry(name="vorlume"):
    out = wine("reg", "query", rf"HKLM\System\CurrentControlSet\Services\{name}").stdout
    return dict(re.findall(r"^\s+(\w+)\s+REG_\w+\s+(.*?)\s*$", out, re.M))


def read(path):
    return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""


@pytest.fixture
def registered():
    """Removes the service after the test, whatever it left."""
    yield
    if state() is not None:
        r = service("uninstall")
        assert r.returncode == 0, r.stderr


def test_install_start_serve_reload_stop_uninstall(tmp_path, registered):
    # A folder with a space and letters beyond ASCII: the command line is
    # written into the registry and read back by the service in UTF-16.
    logs = tmp_path / "journal é"
    logs.mkdir()
    log = logs / "vorlume-server.log"
    port = free_port()
    data = tmp_path / "data"
    rules = tmp_path / "rules.yml"
    rules.write_text("groups:\n- name: before\n  rules:\n  - record: r\n    expr: vector(1)\n")
    r = service("install", "--listen", f"127.0.0.1:{port}", "--log-file", windows_path(log), "--data-dir",
                windows_path(data), "--rule-file", windows_path(rules))
    assert r.returncode == 0 and r.stdout.startswith("registered the service vorlume: "), r.stderr
    config = registry()
    assert config["Start"] == "0x2" and config["ObjectName"] == "LocalSystem"
    assert f'.exe" --service --listen 127.0.0.1:{port} --log-file "{windows_path(logs.parent)}\\journal ' \
        in config["ImagePath"]

    again = service("install")
    assert again.returncode == 1 and "registered already" in again.stderr

    assert wine("net", "start", "vorlume").returncode == 0
    assert wait_state("RUNNING")
    status, _, _ = http_request("127.0.0.1", port, "GET", "/-/ready")
    assert status == 200
    with open(os.path.join(EXAMPLE_DATA, "small.json"), "rb") as f:
        status, _, body = http_request("127.0.0.1", port, "POST", f"/api/v1/snapshot?ts={T0}", f.read())
    assert status == 200, body
    query = f"/api/v1/query?query=windows_cpu_time_total&time={T0 / 1000}"
    status, _, before = http_request("127.0.0.1", port, "GET", query)
    assert status == 200 and b'"result":[{' in before, before
    # --service's defaults, under the options given.
    status, _, body = http_request("127.0.0.1", port, "GET", "/api/v1/status/flags")
    flags = json.loads(body)["data"]
    assert flags["collect"] == "5" and flags["service"] == "true" and flags["listen"] == f"127.0.0.1:{port}"
    assert flags["data-dir"] == windows_path(data)

    # paramchange reads the rule files again, as SIGHUP does.
    rules.write_text(rules.read_text().replace("before", "after"))
    r = service("reload")
    assert r.returncode == 0, r.stderr
    deadline = time.monotonic() + WAIT
    while "paramchange: rule files read again" not in read(log):
        assert time.monotonic() < deadline, read(log)
        time.sleep(0.1)
    assert state()[0] == "RUNNING"
    status, _, body = http_request("127.0.0.1", port, "GET", "/api/v1/rules")
    assert status == 200 and [g["name"] for g in json.loads(body)["data"]["groups"]] == ["after"], body

    assert wine("net", "stop", "vorlume").returncode == 0
    assert wait_state("STOPPED") == ("STOPPED", 0, 0)
    text = read(log)
    assert f"serving http://127.0.0.1:{port}/" in text and "service stop received, stopping" in text
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()

    # The stop wrote the last checkpoint: the next start replays no log.
    assert wine("net", "start", "vorlume").returncode == 0
    assert wait_state("RUNNING")
    status, _, after = http_request("127.0.0.1", port, "GET", query)
    assert status == 200 and after == before
    assert re.search(r"loaded \S+ in [\d.]+ s: checkpoint-[0-9a-f]+\.img, 0 log records", read(log)), read(log)

    r = service("uninstall")
    assert r.returncode == 0 and r.stdout == "removed the service vorlume\n", r.stderr
    assert state() is None
    r = service("uninstall")
    assert r.returncode == 1 and "no service named vorlume is registered" in r.stderr


def test_a_start_that_fails_stops_with_its_status_and_its_reason(tmp_path, registered):
    log = tmp_path / "vorlume-server.log"
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        r = service("install", "--listen", f"127.0.0.1:{port}", "--log-file", windows_path(log))
        assert r.returncode == 0, r.stderr
        wine("net", "start", "vorlume")
        # An error exit, which the recovery actions count as a failure.
        assert wait_state("STOPPED")[1:] == (1066, 1)  # ERROR_SERVICE_SPECIFIC_ERROR, status 1
    assert f"vorlume-server: cannot listen on 127.0.0.1:{port}: Address already in use" in read(log)


@pytest.mark.parametrize("args,status,message", [
    (["install", "--listen", "0.0.0.0:9477"], 2, "is not a loopback address"),
    (["install", "--bogus"], 2, "unknown argument '--bogus'"),
    (["install", "--max-series", "-1"], 2, "invalid value '-1' for --max-series"),
    (["install", "--help"], 2, "--help and --version are not server options"),
    (["uninstall", "--now"], 2, "uninstall takes no options"),
    (["start"], 2, "usage: vorlume-server service install"),
    ([], 2, "usage: vorlume-server service install"),
    (["reload"], 1, "no service named vorlume is registered"),
], ids=["remote-listen", "unknown-option", "bad-value", "help", "uninstall-options", "unknown-action",
        "no-action", "reload-unregistered"])
def test_refused_service_commands_register_nothing(args, status, message, registered):
    r = service(*args)
    assert r.returncode == status and message in r.stderr and r.stderr.count("\n") == 1, r.stderr
    assert state() is None


def test_service_mode_outside_the_manager_is_refused():
    r = wine(SERVER_BIN, "--service", "--listen", "127.0.0.1:0")
    assert r.returncode == 1
    assert r.stderr == ("vorlume-server: --service: not started by the service control manager "
                        "(see `vorlume-server service install`)\n")


# ------------------------------------------------------------ installer

def msi_table(name):
    """The rows of one table of the package, as lists of fields."""
    out = subprocess.run([require_tool("msiinfo"), "export", MSI, name], capture_output=True, text=True,
                         check=True).stdout
    return [line.split("\t") for line in out.splitlines()[3:]]


@pytest.fixture
def msi():
    if not MSI:
        pytest.fail("no installer was built: wixl (msitools) is missing; run scripts/install-deps")
    return MSI


def test_installer_holds_the_program_and_the_service_and_opens_nothing(msi):
    tables = subprocess.run([require_tool("msiinfo"), "tables", msi], capture_output=True, text=True,
                            check=True).stdout.split()
    assert [r[2] for r in msi_table("File")] == ["vorlume-server.exe"]
    # Name, display name, own process, automatic start, normal errors, as
    # LocalSystem, with the service flag and the installer's OPTIONS.
    [service_row] = msi_table("ServiceInstall")
    assert service_row[1:6] == ["vorlume", "vorlume-server", "16", "2", "1"]
    assert service_row[8] == "LocalSystem" and service_row[10] == "--service [OPTIONS]"
    # Started on install; stopped on install and uninstall; removed on uninstall.
    assert [r[1:3] for r in msi_table("ServiceControl")] == [["vorlume", str(0x01 | 0x02 | 0x20 | 0x80)]]
    assert [r[2:4] for r in msi_table("CustomAction")] == [["ServerExe", "service configure"]]
    # No firewall rule, no registry values of its own.
    assert not {"FirewallException", "WixFirewallException"} & set(tables)
    assert msi_table("Registry") == []


class Taker(http.server.BaseHTTPRequestHandler):
    """A remote-write receiver that takes every body."""

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


def test_installer_installs_a_running_service_and_removes_it(msi, tmp_path, registered):
    port = free_port()
    # A data directory of the test's own: the prefix outlives the test. The
    # options of remote write and rules pass through as any other.
    rules = tmp_path / "rules.yml"
    rules.write_text("groups:\n- name: installed\n  rules:\n  - record: r\n    expr: vector(1)\n")
    receiver = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Taker)
    threading.Thread(target=receiver.serve_forever, daemon=True).start()
    writer = f"http://127.0.0.1:{receiver.server_address[1]}/api/v1/write"
    options = (f"--listen 127.0.0.1:{port} --data-dir {windows_path(tmp_path / 'data')} "
               f"--remote-write {writer} --rule-file {windows_path(rules)}")
    r = wine("msiexec", "/i", windows_path(msi), "/qn", f"OPTIONS={options}")
    assert r.returncode == 0, r.stderr
    assert wait_state("RUNNING")
    status, _, _ = http_request("127.0.0.1", port, "GET", "/-/ready")
    assert status == 200
    status, _, body = http_request("127.0.0.1", port, "GET", "/metrics")
    assert f'vorlume_server_remote_write_queue_samples{{url="{writer}"}}' in body.decode(), body
    status, _, body = http_request("127.0.0.1", port, "GET", "/api/v1/rules")
    assert [g["name"] for g in json.loads(body)["data"]["groups"]] == ["installed"], body
    # `service configure` quoted the path under Program Files.
    image = registry()["ImagePath"]
    assert image == f'"C:\\Program Files\\vorlume\\vorlume-server.exe" --service {options}'
    r = wine("msiexec", "/x", windows_path(msi), "/qn")
    receiver.shutdown()
    assert r.returncode == 0, r.stderr
    assert state() is None
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
