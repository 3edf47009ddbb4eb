"""The hub with real parts: a PostgreSQL server started for the tests (as an
unprivileged user, on a free port of 127.0.0.1), hub processes under
uvicorn sharing it, pushers killed and restarted, the database stopped
under them, and the dashboard in a headless Chromium."""

from __future__ import annotations

import contextlib
import glob
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import pytest

from hub_helpers import blocks, call, keypair, signed_headers, upload, verdict
from tarvex.hub import ingest, queries
from tarvex.hub.server import Hub
from tarvex.hub.storage import Store
from tarvex.trail import Trail

pytestmark = pytest.mark.integration

TOKEN = "integration-viewer-token"


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Postgres:
    """A throwaway cluster in a temporary directory, run by an unprivileged
    user when the tests run as root (initdb refuses root)."""

    def __init__(self, durable=False):
        self.durable = durable  # fsync on (a benchmark's figures); off for tests
        found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
        if not found:
            pytest.skip("PostgreSQL is not installed (scripts/setup.sh installs it)")
        self.bin = os.path.dirname(found[-1])
        self.base = tempfile.mkdtemp(prefix="tarvex-pg-")
        self.data = os.path.join(self.base, "data")
        self.port = free_port()
        self.prefix: list[str] = []
        if os.getuid() == 0:
            user = pwd.getpwnam("nobody")
            os.chown(self.base, user.pw_uid, user.pw_gid)
            self.prefix = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                           "--clear-groups", "--"]
        self.url = f"postgresql://tarvex@127.0.0.1:{self.port}/postgres"
        self._run("initdb", "-D", self.data, "-U", "tarvex", "--auth=trust", "-E", "UTF8",
                  "--no-sync")
        self.start()

    def _run(self, tool, *args):
        subprocess.run([*self.prefix, os.path.join(self.bin, tool), *args], check=True,
                       capture_output=True, timeout=60, cwd=self.base)

    def start(self):
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.base, "log"), "-w",
                  "-o", f"-h 127.0.0.1 -p {self.port} -k {self.base} -c fsync="
                  f"{'on' if self.durable else 'off'}", "start")

    def stop(self, mode="fast"):
        self._run("pg_ctl", "-D", self.data, "-m", mode, "-w", "stop")

    def close(self):
        with contextlib.suppress(subprocess.SubprocessError):
            self.stop("immediate")
        shutil.rmtree(self.base, ignore_errors=True)


@pytest.fixture(scope="module")
def postgres():
    pytest.importorskip("psycopg")
    server = Postgres()
    yield server
    server.close()


@pytest.fixture
def pg_url(postgres):
    """A fresh database of the cluster for one test."""
    import psycopg

    name = f"t{os.getpid()}_{time.monotonic_ns()}"
    with psycopg.connect(postgres.url, autocommit=True) as connection:
        connection.execute(f'CREATE DATABASE "{name}"')
    return postgres.url.rsplit("/", 1)[0] + "/" + name


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, tmp_path):
    url = (str(tmp_path / "hub.sqlite3") if request.param == "sqlite"
           else request.getfixturevalue("pg_url"))
    opened = Store(url)
    yield opened
    opened.close()


def test_one_schema_on_both_stores(store, tmp_path):
    key, public = keypair(tmp_path / "k")
    with open(public) as handle:
        assert ingest.add_service(store, "svc", handle.read())
    hub = Hub(store, viewer_token=TOKEN)
    rules = [verdict("block", ["R1"]), verdict(), verdict("block", ["R1", "R2"])] * 4
    times = [f"2026-04-0{1 + i % 3}T10:00:00.000000+00:00" for i in range(12)]
    lines = blocks(key, rules, times=times, batch=4)
    assert upload(hub, "svc", key, lines[:7])[0] == 200
    # Replayed word for word, and out of order: refused, nothing stored.
    body, path = b"".join(lines[7:9]), "/v1/services/svc/trail"
    headers = signed_headers(key, "POST", path, body)
    assert call(hub, "POST", path, body, headers)[0] == 200
    assert call(hub, "POST", path, body, headers)[0] == 401
    status, answer = upload(hub, "svc", key, lines[11:])
    assert status == 409 and "block 10 does not follow the verified head 8" in answer["problem"]
    status, answer = upload(hub, "svc", key, lines)  # overlaps what is held
    assert status == 200 and answer["head"]["seq"] == 12 and answer["duplicates"] == 8
    # A second history from block 11 on: an alert, nothing overwritten.
    fork = blocks(key, [verdict()], start=11, prev=json.loads(lines[11])["chain"])
    status, answer = upload(hub, "svc", key, fork)
    assert status == 409 and "a fork" in answer["problem"]
    counts = queries.decision_counts(store, queries.Filter(rule="R1"))
    assert [(c["bucket"], c["total"]) for c in counts] == [
        ("2026-04-01", 4), ("2026-04-03", 4)]
    status = queries.chain_status(store)[0]
    assert status["head_seq"] == 12 and status["unsigned"] == 0
    assert sorted(a["kind"] for a in status["alerts"]) == ["fork", "gap"]


def _hub_process(database, port, tmp_path):
    env = {**os.environ, "TARVEX_HUB_VIEWER_TOKEN": TOKEN}
    log = open(tmp_path / f"hub-{port}.log", "wb")  # noqa: SIM115 - kept for the process
    process = subprocess.Popen([sys.executable, "-m", "tarvex", "hub", "serve", "--database",
                                database, "--port", str(port)], env=env, stdout=log,
                               stderr=subprocess.STDOUT)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        with contextlib.suppress(OSError):
            urllib.request.urlopen(f"http://127.0.0.1:{port}/healthz", timeout=1).close()
            return process
        time.sleep(0.05)
    process.kill()
    raise AssertionError((tmp_path / f"hub-{port}.log").read_text())


def _pusher(url, service, private, directory):
    return subprocess.Popen([sys.executable, "-m", "tarvex", "hub", "push", "--url", url,
                             "--service", service, "--private-key", private, "--dir", directory,
                             "--journal-dir", directory, "--follow", "--interval", "0.05"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _status(port):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/api/status",
                                     headers={"authorization": f"Bearer {TOKEN}"})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return {s["service"]: s for s in json.loads(answer.read())["services"]}


def _wait_for_heads(port, expected, limit=60):
    deadline = time.monotonic() + limit
    while True:
        with contextlib.suppress(OSError):
            status = _status(port)
            if {name: s["head_seq"] for name, s in status.items()} == expected:
                return status
        assert time.monotonic() < deadline, status
        time.sleep(0.1)


def test_pushers_reach_two_hubs_on_one_database_through_kills_and_an_outage(
        postgres, pg_url, tmp_path):
    store = Store(pg_url)
    services = {}
    for index in range(3):
        name = f"svc{index}"
        key, public = keypair(tmp_path / name)
        with open(public) as handle:
            ingest.add_service(store, name, handle.read())
        services[name] = (key, str(tmp_path / name / "tarvex_ed25519"),
                          Trail(key, str(tmp_path / name / "trail"), journal=False, batch=4))
    store.close()
    ports = [free_port(), free_port()]
    hubs = [_hub_process(pg_url, port, tmp_path) for port in ports]
    pushers = {}
    try:
        def write(count):
            for name, (_, _, trail) in services.items():
                for n in range(count):
                    trail.append(verdict("block" if n % 3 == 0 else "pass",
                                         ["R1"] if n % 3 == 0 else []), f"{name} {n}".encode())
                trail.seal()

        def start(name, hub):
            pushers[name] = _pusher(f"http://127.0.0.1:{ports[hub]}", name, services[name][1],
                                    services[name][2].directory)

        write(40)
        for index, name in enumerate(services):
            start(name, index % 2)
        write(40)
        pushers["svc0"].send_signal(signal.SIGKILL)  # mid-push, cursor possibly behind
        pushers["svc0"].wait()
        write(40)
        start("svc0", 1)  # the other hub takes over from the durable cursor
        _wait_for_heads(ports[0], {name: 120 for name in services})
        # The database goes away under both hubs; the pushers keep retrying.
        postgres.stop("immediate")
        write(20)
        time.sleep(0.5)
        postgres.start()
        status = _wait_for_heads(ports[1], {name: 140 for name in services})
        for name, row in status.items():
            assert row["alerts"] == [] and row["unsigned"] == 0, (name, row)
            assert row["head_chain"] == services[name][2]._last[1]
    finally:
        for process in [*pushers.values(), *hubs]:
            process.kill()
            process.wait()
        for _, _, trail in services.values():
            trail.close()


def test_the_dashboard_in_a_headless_browser(tmp_path):
    playwright = pytest.importorskip("playwright.sync_api")
    browser_path = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser_path is None:
        pytest.skip("Chromium is not installed (scripts/setup.sh installs it)")
    database = str(tmp_path / "hub.sqlite3")
    store = Store(database)
    key, public = keypair(tmp_path / "k")
    with open(public) as handle:
        ingest.add_service(store, "checkout", handle.read())
    hub = Hub(store, viewer_token=TOKEN)
    times = [f"2026-05-{1 + i // 4:02d}T08:00:00.000000+00:00" for i in range(12)]
    lines = blocks(key, [verdict("block", ["PII-EMAIL"]) if i % 2 else verdict()
                         for i in range(12)], times=times)
    assert upload(hub, "checkout", key, lines)[0] == 200
    # Block 12 sent again with its verdict changed: a tamper alert.
    tampered = lines[-1].replace(b'"action":"block"', b'"action":"pass"')
    assert upload(hub, "checkout", key, [tampered])[0] == 409
    store.close()
    port = free_port()
    process = _hub_process(database, port, tmp_path)
    try:
        with playwright.sync_playwright() as driver:
            browser = driver.chromium.launch(executable_path=browser_path,
                                             args=["--no-sandbox", "--disable-gpu"])
            context = browser.new_context(java_script_enabled=False, http_credentials={
                "username": "viewer", "password": TOKEN})
            page = context.new_page()
            page.goto(f"http://127.0.0.1:{port}/")
            bars = page.locator("#over-time rect.bar")
            assert bars.count() == 3
            assert [bars.nth(i).get_attribute("data-count") for i in range(3)] == ["4"] * 3
            assert page.locator("#by-rule rect.bar").get_attribute("data-key") == "PII-EMAIL"
            alert = page.locator('#chains tr[data-service="checkout"] li.alert').inner_text()
            assert "tamper" in alert and "block 12's contents do not match" in alert
            page.screenshot(path=str(tmp_path / "dashboard.png"), full_page=True)
            page.click('#chains a[href="/blocks/checkout/12"]')
            assert page.locator("#verification").inner_text() == "Verified"
            page.screenshot(path=str(tmp_path / "block.png"), full_page=True)
            # Without the token, or with another, the browser gets no page.
            for credentials in (None, {"username": "viewer", "password": TOKEN + "x"}):
                stranger = browser.new_context(http_credentials=credentials).new_page()
                try:
                    status = stranger.goto(f"http://127.0.0.1:{port}/").status
                except playwright.Error as error:  # Chromium gives up on the challenge
                    assert "ERR_INVALID_AUTH_CREDENTIALS" in str(error)
                else:
                    assert status == 401 and stranger.locator("#over-time").count() == 0
            browser.close()
        assert (tmp_path / "dashboard.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    finally:
        process.kill()
        process.wait()
