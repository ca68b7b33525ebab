"""Running the server exposed and as a service: TLS and passwords from the web
configuration file (checked with curl, promtool and a real Prometheus), the
file's refusals, SIGHUP, the access log, the readiness notification a
service manager reads, and the systemd unit."""
import base64
import json
import os
import re
import socket
import subprocess
import time
import urllib.request
import warnings

import pytest

from conftest import EMULATOR, SERVER_BIN, die_with_parent, free_port, require_tool

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # libxcrypt's crypt(3), which makes and checks bcrypt hashes

SOURCE_DIR = os.environ.get("VORLUME_SOURCE_DIR", "")
UP_TIMEOUT = 120


def bcrypt(password, cost=5):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << cost))


def openssl(*args):
    subprocess.run([require_tool("openssl"), *args], check=True, capture_output=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A server certificate for 127.0.0.1, a client CA with one client, a
    client certificate that CA never signed, and two the CA signed with an
    extended key usage: for servers only, and for clients."""
    d = tmp_path_factory.mktemp("pki")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", d / "server.key", "-out", d / "server.crt")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=clients",
            "-keyout", d / "ca.key", "-out", d / "ca.crt")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=client",
            "-keyout", d / "client.key", "-out", d / "client.csr")
    openssl("x509", "-req", "-in", d / "client.csr", "-CA", d / "ca.crt", "-CAkey", d / "ca.key",
            "-CAcreateserial", "-days", "2", "-out", d / "client.crt")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=rogue",
            "-keyout", d / "rogue.key", "-out", d / "rogue.crt")
    # Signed by the client CA, but made for other purposes than a client's.
    for name, usage in (("server_only", "serverAuth"), ("client_usage", "clientAuth")):
        (d / f"{name}.ext").write_text(f"extendedKeyUsage={usage}\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
                "-keyout", d / f"{name}.key", "-out", d / f"{name}.csr")
        openssl("x509", "-req", "-in", d / f"{name}.csr", "-CA", d / "ca.crt", "-CAkey", d / "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", d / f"{name}.ext", "-out", d / f"{name}.crt")
    return d


USERS = {"alice": "wonderland", "bob": "builder"}


def web_config(path, tls=None, users=None, extra=""):
    text = ""
    if tls:
        text += "tls_server_config:\n" + "".join(f"  {k}: {v}\n" for k, v in tls.items())
    if users:
        text += "basic_auth_users:\n" + "".join(f"  {u}: '{h}'\n" for u, h in users.items())
    path.write_text(text + extra)
    return path


def curl(url, *args):
    """(exit code, HTTP status, body) of one curl request; status 0 when
    there was no HTTP answer."""
    p = subprocess.run([require_tool("curl"), "-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "30",
                        *args, url], capture_output=True)
    body, _, code = p.stdout.rpartition(b"\n")
    return p.returncode, int(code or 0), body


# ---------------------------------------------------------------- TLS

def tls_settings(pki, **more):
    return {"cert_file": pki / "server.crt", "key_file": pki / "server.key", **more}


def test_tls_serves_https_and_refuses_plain_http(pki, tmp_path, make_server):
    s = make_server("--web.config.file", web_config(tmp_path / "web.yml", tls=tls_settings(pki)))
    rc, code, body = curl(f"https://{s.address}/-/healthy", "--cacert", pki / "server.crt")
    assert (rc, code) == (0, 200) and b"Healthy" in body
    # Plain HTTP to the TLS port gets no answer, and the server stays up.
    rc, code, _ = curl(f"http://{s.address}/-/healthy")
    assert rc != 0 and code == 0
    # A client that does not trust the certificate refuses it.
    rc, _, _ = curl(f"https://{s.address}/-/healthy")
    assert rc == 60
    assert curl(f"https://{s.address}/-/ready", "--cacert", pki / "server.crt")[1] == 200


@pytest.mark.parametrize("auth_type,cert,expect", [
    ("RequireAndVerifyClientCert", None, 0),
    ("RequireAndVerifyClientCert", "client", 200),
    ("RequireAndVerifyClientCert", "rogue", 0),
    ("RequireAndVerifyClientCert", "server_only", 0),
    ("RequireAndVerifyClientCert", "client_usage", 200),
    ("VerifyClientCertIfGiven", "server_only", 0),
    ("VerifyClientCertIfGiven", None, 200),
    ("VerifyClientCertIfGiven", "client", 200),
    ("VerifyClientCertIfGiven", "rogue", 0),
    ("RequireAnyClientCert", None, 0),
    ("RequireAnyClientCert", "rogue", 200),
    ("RequestClientCert", None, 200),
])
def test_client_certificates(pki, tmp_path, make_server, auth_type, cert, expect):
    cfg = web_config(tmp_path / "web.yml", tls=tls_settings(
        pki, client_auth_type=auth_type, client_ca_file=pki / "ca.crt"))
    s = make_server("--web.config.file", cfg)
    args = ["--cacert", pki / "server.crt"]
    if cert:
        args += ["--cert", pki / f"{cert}.crt", "--key", pki / f"{cert}.key"]
    assert curl(f"https://{s.address}/api/v1/labels", *args)[1] == expect


def test_client_certificate_purposes_are_checked_as_prometheus_checks_them(pki, tmp_path, make_server):
    """The same web configuration given to Prometheus 2.42 and to the server:
    both let in a client certificate with no extended key usage or with
    clientAuth, and both refuse one made for servers only."""
    cfg = web_config(tmp_path / "web.yml", tls=tls_settings(
        pki, client_auth_type="RequireAndVerifyClientCert", client_ca_file=pki / "ca.crt"))
    (tmp_path / "prometheus.yml").write_text("global:\n  scrape_interval: 1h\n")
    port = free_port()
    with open(tmp_path / "prometheus.log", "w") as log:
        prometheus = subprocess.Popen([require_tool("prometheus"), f"--config.file={tmp_path / 'prometheus.yml'}",
                                       f"--storage.tsdb.path={tmp_path / 'data'}", f"--web.config.file={cfg}",
                                       f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"],
                                      stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
    try:
        server = make_server("--web.config.file", cfg)
        got = {}
        for address in (f"127.0.0.1:{port}", server.address):
            for cert in ("client", "client_usage", "server_only"):
                args = ["--cacert", pki / "server.crt", "--cert", pki / f"{cert}.crt", "--key", pki / f"{cert}.key"]
                deadline = time.monotonic() + 60
                while (code := curl(f"https://{address}/-/healthy", *args)[1]) == 0 and cert != "server_only" \
                        and time.monotonic() < deadline:
                    time.sleep(0.2)  # Prometheus still starting
                got.setdefault(cert, []).append(code)
        assert got == {"client": [200, 200], "client_usage": [200, 200], "server_only": [0, 0]}, got
    finally:
        prometheus.terminate()
        prometheus.wait(60)


def test_min_version(pki, tmp_path, make_server):
    s = make_server("--web.config.file", web_config(tmp_path / "web.yml", tls=tls_settings(pki, min_version="TLS13")))
    assert curl(f"https://{s.address}/-/healthy", "--cacert", pki / "server.crt", "--tls-max", "1.2")[1] == 0
    assert curl(f"https://{s.address}/-/healthy", "--cacert", pki / "server.crt", "--tlsv1.3")[1] == 200


# -------------------------------------------------------------- passwords

@pytest.fixture(scope="module")
def hashes():
    return {u: bcrypt(p) for u, p in USERS.items()}


ENDPOINTS = [
    ("GET", "/api/v1/query?query=up"),
    ("GET", "/api/v1/query_range?query=up&start=1&end=2&step=1"),
    ("GET", "/api/v1/labels"),
    ("GET", "/api/v1/label/__name__/values"),
    ("GET", "/api/v1/status/buildinfo"),
    ("POST", "/api/v1/snapshot"),
    ("GET", "/metrics"),
    ("GET", "/"),
    ("GET", "/-/healthy"),
    ("GET", "/-/ready"),
    ("GET", "/no/such/path"),
]
CREDENTIALS = [
    (None, 401),
    (("mallory", "wonderland"), 401),   # no such user
    (("alice", "builder"), 401),        # another user's password
    (("alice", ""), 401),
    (("alice", "wonderland"), None),     # the endpoint's own answer
    (("bob", "builder"), None),
]


def test_every_endpoint_asks_for_a_password(tmp_path, make_server, hashes):
    s = make_server("--web.config.file", web_config(tmp_path / "web.yml", users=hashes))
    for method, path in ENDPOINTS:
        for cred, expect in CREDENTIALS:
            headers = {}
            if cred:
                token = base64.b64encode(f"{cred[0]}:{cred[1]}".encode()).decode()
                headers["Authorization"] = "Basic " + token
            body = b'[{"name":"svc_probe","value":1}]' if method == "POST" else None
            status, got_headers, text = s.request(method, path, body, headers)
            if expect == 401:
                assert status == 401, (method, path, cred, text)
                assert got_headers["WWW-Authenticate"].startswith('Basic realm="vorlume-server"')
                assert json.loads(text)["errorType"] == "unauthorized"
            else:
                assert status != 401, (method, path, cred, text)
    # Refused posts stored nothing; the accepted ones (two users) did.
    ok = {"Authorization": "Basic " + base64.b64encode(b"alice:wonderland").decode()}
    status, _, body = s.request("GET", "/api/v1/query?query=svc_probe", headers=ok)
    assert status == 200 and len(json.loads(body)["data"]["result"]) == 1


@pytest.mark.parametrize("header", [
    "Basic", "Basic !!!!", "Basic " + base64.b64encode(b"alice").decode(),  # no colon
    "Basic " + base64.b64encode(b"alice:wonderland").decode()[:-1],       # cut padding
    "Bearer abc", "basic" + " " * 3000, "Basic " + "A" * 100000,
])
def test_malformed_authorization_is_401(tmp_path, make_server, hashes, header):
    s = make_server("--web.config.file", web_config(tmp_path / "web.yml", users=hashes))
    status, _, _ = s.request("GET", "/api/v1/labels", headers={"Authorization": header})
    assert status in (401, 431), status  # a header past the connection's memory is 431
    assert s.request("GET", "/-/healthy", headers={
        "Authorization": "Basic " + base64.b64encode(b"bob:builder").decode()})[0] == 200


def test_health_without_auth(tmp_path, make_server, hashes):
    s = make_server("--web.config.file", web_config(tmp_path / "web.yml", users=hashes,
                                                 extra="health_without_auth: true\n"))
    assert s.request("GET", "/-/healthy")[0] == 200
    assert s.request("GET", "/-/ready")[0] == 200
    assert s.request("GET", "/metrics")[0] == 401


def test_wrong_user_costs_what_a_wrong_password_costs(tmp_path, make_server):
    """A figure, not an assertion: the medians are written to the log."""
    s = make_server("--web.config.file", web_config(tmp_path / "web.yml", users={"alice": bcrypt("pw", cost=10)}))

    def median(user, password, n=7):
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        times = []
        for _ in range(n):
            t = time.perf_counter()
            assert s.request("GET", "/api/v1/labels", headers={"Authorization": "Basic " + token})[0] == 401
            times.append(time.perf_counter() - t)
        return sorted(times)[n // 2]

    wrong_user, wrong_password = median("mallory", "pw"), median("alice", "nope")
    print(f"\nbcrypt cost 10: wrong user {wrong_user * 1e3:.1f} ms, wrong password "
          f"{wrong_password * 1e3:.1f} ms, ratio {wrong_user / wrong_password:.2f}")


# ------------------------------------------------------- real clients

def test_promtool_and_prometheus_over_tls_with_a_password(pki, tmp_path, make_server, hashes):
    s = make_server("--web.config.file", web_config(tmp_path / "web.yml", tls=tls_settings(pki), users=hashes))
    # promtool reads the credentials from the address and trusts the
    # certificate through SSL_CERT_FILE; it also checks the file itself.
    check = subprocess.run([require_tool("promtool"), "check", "web-config", str(tmp_path / "web.yml")],
                           capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
    env = dict(os.environ, SSL_CERT_FILE=str(pki / "server.crt"))
    posted = curl(f"https://{s.address}/api/v1/snapshot", "--cacert", pki / "server.crt", "-u", "bob:builder",
                  "--data-binary", '[{"name":"svc_probe","value":7}]')
    assert posted[1] == 200, posted
    for cred, ok in (("alice:wonderland", True), ("alice:nope", False)):
        out = subprocess.run([require_tool("promtool"), "query", "instant", f"https://{cred}@{s.address}",
                              "svc_probe"], capture_output=True, text=True, env=env)
        assert (out.returncode == 0 and "svc_probe => 7" in out.stdout) == ok, out.stdout + out.stderr
        if not ok:
            assert "401" in out.stderr, out.stderr

    port = free_port()
    prom = tmp_path / "prometheus.yml"
    prom.write_text(
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
        "scrape_configs:\n"
        "  - job_name: vorlume\n    scheme: https\n"
        f"    basic_auth:\n      username: bob\n      password: builder\n"
        f"    tls_config:\n      ca_file: {pki / 'server.crt'}\n"
        f"    static_configs:\n      - targets: ['{s.address}']\n")
    log = open(tmp_path / "prometheus.log", "w")
    proc = subprocess.Popen(
        [require_tool("prometheus"), f"--config.file={prom}", f"--storage.tsdb.path={tmp_path / 'data'}",
         f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"],
        stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
    try:
        deadline, last = time.monotonic() + UP_TIMEOUT, None
        while time.monotonic() < deadline:
            try:
                url = f"http://127.0.0.1:{port}/api/v1/targets"
                with urllib.request.urlopen(url, timeout=10) as r:
                    last = json.loads(r.read())["data"]["activeTargets"]
                if last and last[0]["health"] == "up":
                    break
            except OSError:
                pass
            time.sleep(0.5)
        else:
            pytest.fail(f"the TLS target never came up: {last}\n{open(tmp_path / 'prometheus.log').read()}")
    finally:
        proc.terminate()
        proc.wait(60)
        log.close()


# ------------------------------------------------------ the file itself

BAD_FILES = [
    ("basic_auth_users: [unclosed\n", "not valid YAML"),
    ("- a\n- b\n", "must be a YAML mapping"),
    ("basic_auth_user:\n  alice: x\n", "unknown key basic_auth_user"),
    ("tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: [x]\n",
     "unknown key tls_server_config.cipher_suites"),
    ("basic_auth_users:\n  alice: plaintext\n", "basic_auth_users.alice: not a bcrypt hash"),
    ("basic_auth_users:\n  alice: $1$abc$def\n", "not a bcrypt hash"),
    ("tls_server_config:\n  cert_file: server.crt\n", "needs both cert_file and key_file"),
    ("tls_server_config:\n  cert_file: nope.crt\n  key_file: nope.key\n", "cert_file: cannot read"),
    ("tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: SSL3\n", "unknown TLS version 'SSL3'"),
    ("tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: RequireAndVerifyClientCert\n",
     "needs client_ca_file"),
    ("tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: Sometimes\n",
     "unknown client_auth_type 'Sometimes'"),
    ("health_without_auth: [1]\n", "health_without_auth must be true or false"),
]


@pytest.mark.parametrize("text,message", BAD_FILES)
def test_a_bad_file_stops_the_start_with_one_line(tmp_path, text, message):
    cfg = tmp_path / "web.yml"
    cfg.write_text(text)
    p = subprocess.run([*EMULATOR, SERVER_BIN, "--listen", "127.0.0.1:0", "--web.config.file", str(cfg)],
                       capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    lines = p.stderr.splitlines()
    assert p.returncode == 1 and len(lines) == 1 and lines[0].startswith("vorlume-server: web config ")
    assert message in lines[0], lines[0]


def test_a_missing_file_and_a_bad_certificate(pki, tmp_path):
    p = subprocess.run([*EMULATOR, SERVER_BIN, "--listen", "127.0.0.1:0", "--web.config.file",
                        str(tmp_path / "absent.yml")], capture_output=True, text=True, timeout=60,
                       stdin=subprocess.DEVNULL)
    assert p.returncode == 1 and "cannot read the file" in p.stderr
    (tmp_path / "junk.crt").write_text("not a certificate\n")
    cfg = web_config(tmp_path / "web.yml", tls={"cert_file": "junk.crt", "key_file": pki / "server.key"})
    p = subprocess.run([*EMULATOR, SERVER_BIN, "--listen", "127.0.0.1:0", "--web.config.file", str(cfg)],
                       capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert p.returncode == 1 and len(p.stderr.splitlines()) == 1 and "certificate" in p.stderr


@pytest.mark.skipif(not EMULATOR, reason="Windows's paths: the .exe's")
def test_windows_paths_in_the_file(pki, tmp_path, make_server):
    """The file named as Windows names it, with a drive and backslashes: its
    relative files are found beside it, and one named with a drive is taken
    as it is."""
    def windows(path):
        return "Z:" + str(path).replace("/", "\\")
    (tmp_path / "folder").mkdir()
    (tmp_path / "folder" / "server.crt").write_bytes((pki / "server.crt").read_bytes())
    cfg = web_config(tmp_path / "folder" / "web.yml", tls={"cert_file": "server.crt",
                                                           "key_file": windows(pki / "server.key")})
    s = make_server("--web.config.file", windows(cfg))
    assert curl(f"https://{s.address}/-/healthy", "--cacert", pki / "server.crt")[1] == 200


# ---------------------------------------------------------------- SIGHUP

def wait_for_log(server, text, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in server.log_text():
            return
        time.sleep(0.05)
    pytest.fail(f"no {text!r} in the log:\n" + server.log_text())


def test_sighup_reads_the_file_again_and_keeps_the_old_one_when_broken(tmp_path, make_server):
    cfg = web_config(tmp_path / "web.yml", users={"alice": bcrypt("one")})
    s = make_server("--web.config.file", cfg)

    def status(user, password):
        token = base64.b64encode(f"{user}:{password}".encode()).decode()
        return s.request("GET", "/api/v1/labels", headers={"Authorization": "Basic " + token})[0]

    assert (status("alice", "one"), status("alice", "two")) == (200, 401)
    web_config(cfg, users={"alice": bcrypt("two")})
    s.proc.send_signal(1)
    wait_for_log(s, "web configuration read again: 1 user(s)")
    assert (status("alice", "one"), status("alice", "two")) == (401, 200)

    cfg.write_text("basic_auth_users: {alice: [broken\n")
    s.proc.send_signal(1)
    wait_for_log(s, "keeping the web configuration in force")
    assert s.proc.poll() is None and status("alice", "two") == 200


@pytest.mark.parametrize("text", ["", "basic_auth_users: {}\n", "# being rewritten\n", "basic_auth_users:\n"],
                         ids=["emptied", "no-users", "comment", "cut"])
def test_sighup_never_turns_passwords_off(tmp_path, make_server, text):
    """A file that reads as one without passwords (emptied, cut while being
    written) keeps those in force, and the log says why."""
    cfg = web_config(tmp_path / "web.yml", users={"alice": bcrypt("one")})
    s = make_server("--web.config.file", cfg)
    cfg.write_text(text)
    s.proc.send_signal(1)
    wait_for_log(s, "no basic_auth_users")
    assert "turning authentication off takes a restart" in s.log_text()
    assert s.request("GET", "/api/v1/labels")[0] == 401
    token = base64.b64encode(b"alice:one").decode()
    assert s.request("GET", "/api/v1/labels", headers={"Authorization": "Basic " + token})[0] == 200


def test_sighup_never_turns_tls_off(pki, tmp_path, make_server):
    cfg = web_config(tmp_path / "web.yml", tls=tls_settings(pki))
    s = make_server("--web.config.file", cfg)
    cfg.write_text("")
    s.proc.send_signal(1)
    wait_for_log(s, "no tls_server_config")
    assert curl(f"https://{s.address}/-/healthy", "--cacert", pki / "server.crt")[1] == 200


def test_sighup_without_a_file_keeps_serving(make_server):
    s = make_server()
    for _ in range(3):
        s.proc.send_signal(1)
    wait_for_log(s, "no --web.config.file to read")
    assert s.request("GET", "/-/healthy")[0] == 200


# ------------------------------------------------------------ the logs

def test_access_log(tmp_path, make_server, hashes):
    log = tmp_path / "access.log"
    s = make_server("--web.config.file", web_config(tmp_path / "web.yml", users=hashes), "--access-log", str(log))
    token = base64.b64encode(b"alice:wonderland").decode()
    s.request("GET", "/api/v1/query?query=a%0A%7Bb%3D%22c%22%7D", headers={"Authorization": "Basic " + token})
    s.request("GET", "/metrics")
    lines = log.read_text().splitlines()
    assert len(lines) == 2
    assert lines[0].startswith("127.0.0.1 - alice [")
    assert '"GET /api/v1/query?query=a%0A%7Bb%3D%22c%22%7D HTTP/1.1" 200 ' in lines[0]
    assert lines[1].startswith("127.0.0.1 - - [") and '"GET /metrics HTTP/1.1" 401 ' in lines[1]
    assert "wonderland" not in log.read_text() and "wonderland" not in s.log_text()


def test_access_log_that_cannot_be_opened(tmp_path):
    p = subprocess.run([SERVER_BIN, "--listen", "127.0.0.1:0", "--access-log", str(tmp_path / "no" / "dir.log")],
                       capture_output=True, text=True, timeout=60)
    assert p.returncode == 1 and "cannot open the access log" in p.stderr


# ---------------------------------------------------- the service manager

def test_readiness_reloading_and_stopping_reach_the_notify_socket(tmp_path):
    path = str(tmp_path / "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(60)
    env = dict(os.environ, NOTIFY_SOCKET=path)
    proc = subprocess.Popen([SERVER_BIN, "--listen", "127.0.0.1:0"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
    try:
        assert b"READY=1" in sock.recv(4096)
        proc.send_signal(1)
        assert b"RELOADING=1" in sock.recv(4096)
        assert b"READY=1" in sock.recv(4096)
        proc.terminate()
        assert b"STOPPING=1" in sock.recv(4096)
        assert proc.wait(60) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        sock.close()


def test_the_unit_file_verifies(tmp_path):
    unit = tmp_path / "vorlume-server.service"
    text = open(os.path.join(SOURCE_DIR, "contrib", "vorlume-server.service.in")).read()
    unit.write_text(text.replace("@VORLUME_SERVER_PATH@", SERVER_BIN))
    p = subprocess.run([require_tool("systemd-analyze"), "verify", "--man=no", str(unit)],
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr


def test_the_man_page_renders_and_names_every_option():
    """The man page the build writes beside the server: it renders, carries
    the server's version and names every option of --help."""
    page = os.path.join(os.path.dirname(SERVER_BIN), "vorlume-server.1")
    p = subprocess.run([require_tool("groff"), "-man", "-Tutf8", "-ww", "-z", page], capture_output=True, text=True)
    assert p.returncode == 0 and p.stderr == "", p.stderr
    text = open(page).read().replace("\\-", "-")
    version = subprocess.run([SERVER_BIN, "--version"], capture_output=True, text=True, check=True).stdout
    assert re.match(r'\.TH VORLUME-SERVER 1 \d{4}-\d\d-\d\d "vorlume ([0-9.]+)"', text).group(1) in version
    usage = subprocess.run([SERVER_BIN, "--help"], capture_output=True, text=True, check=True).stdout
    options = set(re.findall(r"^  (--[a-z.-]+)", usage, re.M))
    assert options and not [o for o in options if o not in text], "options missing from the man page"


# The .exe under wine serves TLS and asks for passwords: the tests of TLS,
# client certificates, passwords, the file's refusals and the access log
# run against it too; SIGHUP, systemd and the man page are the Linux build's.
ON_WINDOWS = {"test_tls_serves_https_and_refuses_plain_http", "test_client_certificates",
              "test_client_certificate_purposes_are_checked_as_prometheus_checks_them", "test_min_version",
              "test_every_endpoint_asks_for_a_password", "test_malformed_authorization_is_401",
              "test_health_without_auth", "test_wrong_user_costs_what_a_wrong_password_costs",
              "test_promtool_and_prometheus_over_tls_with_a_password", "test_a_bad_file_stops_the_start_with_one_line",
              "test_a_missing_file_and_a_bad_certificate", "test_windows_paths_in_the_file", "test_access_log"}
if EMULATOR:
    for _name, _test in list(globals().items()):
        if _name.startswith("test_") and _name not in ON_WINDOWS:
            globals()[_name] = pytest.mark.skip(reason="the Linux build's: SIGHUP, systemd")(_test)
