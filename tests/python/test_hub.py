"""The hub on its embedded SQLite store: signed uploads verified on arrival,
refusals that store nothing, chain problems stopped at the first, queries,
the dashboard and its viewers' token."""

from __future__ import annotations

import base64
import json
import re
import sys
import types

import pytest

from hub_helpers import blocks, call, keypair, signed_headers, upload, verdict
from tarvex import cli
from tarvex.hub import ingest, pusher, queries
from tarvex.hub.server import Hub
from tarvex.hub.storage import Store

TOKEN = "viewer-token-for-tests"


@pytest.fixture
def keys(tmp_path):
    return keypair(tmp_path / "a"), keypair(tmp_path / "b")


@pytest.fixture
def hub(tmp_path, keys):
    store = Store(str(tmp_path / "hub.sqlite3"))
    with open(keys[0][1]) as handle:
        assert ingest.add_service(store, "svc", handle.read())
    yield Hub(store, viewer_token=TOKEN, max_body=64 * 1024)
    store.close()


def held(hub, service="svc"):
    """(sequence numbers stored, verified head, alert kinds)."""
    with hub.store.transaction() as db:
        seqs = [r[0] for r in db.execute("SELECT seq FROM blocks WHERE service = ? "
                                         "ORDER BY seq", (service,)).fetchall()]
        head = db.execute("SELECT head_seq FROM services WHERE name = ?",
                          (service,)).fetchone()
        alerts = [r[0] for r in db.execute("SELECT kind FROM alerts").fetchall()]
    return seqs, head[0] if head else None, alerts


@pytest.mark.parametrize("batch", [1, 4])
def test_uploads_are_verified_from_the_head_on_and_stored_once(hub, keys, batch):
    key = keys[0][0]
    lines = blocks(key, [verdict()] * 10, batch=batch)
    first = lines[: len(lines) // 2]
    status, answer = upload(hub, "svc", key, first)
    assert status == 200, answer
    stored = answer["head"]["seq"]
    assert stored == answer["stored"] > 0
    # The whole trail again: what the hub holds is skipped, the rest stored.
    status, answer = upload(hub, "svc", key, lines)
    assert status == 200, answer
    assert answer["head"]["seq"] == 10 and answer["stored"] == 10 - stored
    assert answer["duplicates"] == stored
    assert held(hub) == (list(range(1, 11)), 10, [])
    with hub.store.transaction() as db:
        unsigned = db.execute("SELECT count(*) FROM blocks WHERE signed = 0").fetchone()[0]
    assert unsigned == 0  # the seals signed every batched block


@pytest.mark.parametrize("service, change, words", [
    ("nobody", {}, "unknown service"),
    ("svc", {"key": "other"}, "does not verify"),
    ("svc", {"when": -1000}, "outside the hub's window"),
    ("svc", {"when": +1000}, "outside the hub's window"),
    ("svc", {"body": b"\n"}, "does not verify"),        # body changed after signing
    ("svc", {"path": "/v1/services/svc/head"}, "does not verify"),
    ("svc", {"headers": {"x-tarvex-signature": "00" * 64}}, "does not verify"),
    ("svc", {"headers": {"x-tarvex-nonce": "short"}}, "not signed"),
    ("svc", {"headers": {"x-tarvex-time": ""}}, "not signed"),
])
def test_uploads_not_signed_by_the_service_are_refused_and_nothing_stored(
        hub, keys, service, change, words):
    import time as clock

    key = keys[1][0] if change.get("key") == "other" else keys[0][0]
    body = b"".join(blocks(keys[0][0], [verdict()] * 3))
    path = f"/v1/services/{service}/trail"
    headers = signed_headers(key, "POST", change.get("path", path), body,
                             when=clock.time() + change.get("when", 0))
    headers.update(change.get("headers", {}))
    status, _, answer = call(hub, "POST", path, body + change.get("body", b""), headers)
    assert status == 401 and words in json.loads(answer)["error"]
    assert held(hub) == ([], 0, [])


def test_a_replayed_upload_is_refused(hub, keys):
    key = keys[0][0]
    body = b"".join(blocks(key, [verdict()] * 2))
    path = "/v1/services/svc/trail"
    headers = signed_headers(key, "POST", path, body)
    assert call(hub, "POST", path, body, headers)[0] == 200
    status, _, answer = call(hub, "POST", path, body, headers)
    assert status == 401 and "replayed" in json.loads(answer)["error"]


def _edit(lines):
    lines[2] = lines[2].replace(b'"action":"pass"', b'"action":"block"')
    return lines


def _garbage(lines):
    lines[2] = b"not a trail line\n"
    return lines


def _gap(lines):
    del lines[2]
    return lines


def _reorder(lines):
    lines[2], lines[3] = lines[3], lines[2]
    return lines


def _forged_signature(lines):
    block = json.loads(lines[2])
    block["sig"] = "0" * 128
    lines[2] = (json.dumps(block, separators=(",", ":")) + "\n").encode()
    return lines


def _hmac_block(lines):
    lines[2] = lines[2].replace(b'"alg":"ed25519"', b'"alg":"hmac-sha256"')
    return lines


def _torn(lines):
    lines[-1] = lines[-1][:-10]
    return lines


@pytest.mark.parametrize("tamper, line, kind, words", [
    (_edit, 3, "tamper", "do not match its chain hash"),
    (_garbage, 3, "garbage", "not a block or seal"),
    (_gap, 3, "gap", "block 4 does not follow the verified head 2"),
    (_reorder, 3, "gap", "block 4 does not follow"),
    (_forged_signature, 3, "tamper", "signature does not verify"),
    (_torn, 5, "garbage", "not a block or seal"),
    (_hmac_block, 3, "tamper", "the hub takes ed25519 trails"),
])
def test_an_upload_that_breaks_the_chain_stops_at_its_first_problem(hub, keys, tamper, line,
                                                                    kind, words):
    key = keys[0][0]
    status, answer = upload(hub, "svc", key, tamper(blocks(key, [verdict()] * 5)))
    assert status == 409 and answer["line"] == line and words in answer["problem"]
    assert held(hub) == (list(range(1, line)), line - 1, [kind])


def test_a_fork_is_an_alert_and_never_overwrites(hub, keys):
    key = keys[0][0]
    ours = blocks(key, [verdict()] * 4)
    assert upload(hub, "svc", key, ours)[0] == 200
    # Another block 3 on the same block 2: a second history of one service.
    second = blocks(key, [verdict("block", ["R1"])], start=3,
                    prev=json.loads(ours[1])["chain"])
    status, answer = upload(hub, "svc", key, ours[:2] + second)
    assert status == 409 and "block 3 differs from the block 3 the hub holds" in answer["problem"]
    with hub.store.transaction() as db:
        line = db.execute("SELECT line FROM blocks WHERE seq = 3").fetchone()[0]
    assert line.encode() + b"\n" == ours[2] and held(hub) == ([1, 2, 3, 4], 4, ["fork"])


def test_a_seal_over_blocks_the_hub_does_not_hold_is_refused(hub, keys):
    key = keys[0][0]
    lines = blocks(key, [verdict()] * 3, batch=3)
    other = blocks(key, [verdict("block")] * 3, batch=3)
    status, answer = upload(hub, "svc", key, lines[:3] + other[3:])
    assert status == 409 and "the seal lists block 1" in answer["problem"]
    with hub.store.transaction() as db:
        assert db.execute("SELECT count(*) FROM seals").fetchone()[0] == 0


def test_an_upload_over_the_limit_is_refused(hub, keys):
    key = keys[0][0]
    lines = blocks(key, [verdict()] * 400)
    status, answer = upload(hub, "svc", key, lines)
    assert status == 413 and held(hub)[0] == []


def test_a_full_disk_stores_nothing_and_answers_503(hub, keys, tmp_path):
    key = keys[0][0]
    status, answer = upload(hub, "svc", key, blocks(key, [verdict()] * 2))
    assert status == 200
    full = Store(str(tmp_path / "hub.sqlite3"))
    connect = full._connect

    def connect_to_a_full_disk():
        # The file may not grow by more than a page: SQLite answers as it
        # does on a full disk (SQLITE_FULL).
        connection = connect()
        pages = connection.execute("PRAGMA page_count").fetchone()[0]
        connection.execute(f"PRAGMA max_page_count = {pages + 1}")
        return connection

    full._drop()
    full._connect = connect_to_a_full_disk
    app = Hub(full, viewer_token=TOKEN, max_body=1024 * 1024)
    rules = [f"RULE-{i}" for i in range(40)]
    lines = blocks(key, [verdict("block", rules)] * 60, start=3, prev=answer["head"]["chain"])
    status, answer = upload(app, "svc", key, lines)
    assert status == 503 and answer == {"error": "the hub's database is unavailable"}
    assert held(hub) == ([1, 2], 2, [])
    # The same upload is taken once there is room: nothing half-stored blocks it.
    status, answer = upload(hub, "svc", key, lines)
    assert status == 200 and held(hub) == (list(range(1, 63)), 62, [])


def _day(day, hour=12):
    return f"2026-03-{day:02d}T{hour:02d}:00:00.000000+00:00"


@pytest.fixture
def decisions(hub, keys, tmp_path):
    """Two services over three days: svc (rules R1, R2) and other (R1)."""
    key = keys[0][0]
    mine = [(1, verdict()), (1, verdict("block", ["R1"])), (2, verdict("block", ["R1", "R2"])),
            (3, verdict()), (3, verdict("pass", ["R2"]))]
    lines = blocks(key, [v for _, v in mine], times=[_day(d) for d, _ in mine])
    assert upload(hub, "svc", key, lines)[0] == 200
    other_key, other_pub = keys[1]
    with open(other_pub) as handle:
        ingest.add_service(hub.store, "other", handle.read())
    theirs = [(2, verdict("block", ["R1"])), (2, verdict("block", ["R1"]))]
    lines = blocks(other_key, [v for _, v in theirs], times=[_day(d) for d, _ in theirs])
    assert upload(hub, "other", other_key, lines)[0] == 200
    return hub


@pytest.mark.parametrize("params, expected", [
    ({}, {"2026-03-01": 2, "2026-03-02": 3, "2026-03-03": 2}),
    ({"rule": "R1"}, {"2026-03-01": 1, "2026-03-02": 3}),
    ({"rule": "R2", "service": "svc"}, {"2026-03-02": 1, "2026-03-03": 1}),
    ({"verdict": "block"}, {"2026-03-01": 1, "2026-03-02": 3}),
    ({"verdict": "non-compliant", "since": "2026-03-02T00:00:00Z"},
     {"2026-03-02": 3, "2026-03-03": 1}),
    ({"until": "2026-03-02"}, {"2026-03-01": 2}),
    ({"service": "nobody"}, {}),
])
def test_decisions_are_counted_by_day_under_each_filter(decisions, params, expected):
    counts = queries.decision_counts(decisions.store, queries.Filter.from_params(params))
    assert {b["bucket"]: b["total"] for b in counts} == expected


def test_totals_by_rule_and_service_and_the_json_api(decisions):
    assert queries.totals(decisions.store, queries.Filter(), "rule") == [
        {"key": "R1", "total": 4}, {"key": "R2", "total": 2}]
    status, _, body = call(decisions, "GET", "/api/totals",
                           headers={"authorization": f"Bearer {TOKEN}"},
                           query=b"by=service&verdict=block")
    assert status == 200 and json.loads(body)["totals"] == [
        {"key": "other", "total": 2}, {"key": "svc", "total": 2}]
    status, _, body = call(decisions, "GET", "/api/decisions",
                           headers={"authorization": f"Bearer {TOKEN}"}, query=b"bucket=week")
    assert status == 400 and "bucket must be one of" in json.loads(body)["error"]


@pytest.mark.parametrize("authorization, status", [
    (None, 401),
    (f"Bearer {TOKEN}x", 401),
    ("Bearer ", 401),
    (f"Basic {base64.b64encode(f'anyone:{TOKEN}'.encode()).decode()}", 200),
    (f"Bearer {TOKEN}", 200),
])
def test_viewers_need_the_token(decisions, authorization, status):
    headers = {"authorization": authorization} if authorization else {}
    for path in ("/", "/api/status", "/blocks/svc/1"):
        assert call(decisions, "GET", path, headers=headers)[0] == status


def test_the_dashboard_shows_decisions_chains_alerts_and_one_block(decisions, keys):
    key = keys[0][0]
    # A tampered upload: its alert, with markup in it, shows as text.
    lines = blocks(key, [verdict()], start=6, prev="<b>" + "0" * 61)
    upload(decisions, "svc", key, lines)
    viewer = {"authorization": f"Bearer {TOKEN}"}
    status, headers, page = call(decisions, "GET", "/", headers=viewer)
    text = page.decode()
    assert status == 200 and "script-src" not in headers["content-security-policy"]
    bars = dict(re.findall(r'<rect class="bar" data-bucket="([^"]+)" data-count="(\d+)"', text))
    assert bars == {"2026-03-01": "2", "2026-03-02": "3", "2026-03-03": "2"}
    assert re.findall(r'data-key="(R\d)" data-count="(\d+)"', text) == [("R1", "4"), ("R2", "2")]
    assert '<tr data-service="svc">' in text and "tamper alerts" in text
    assert "block 6 does not link to block 5" in text
    assert "<script" not in text and "http" not in text.replace("http://www.w3.org/2000/svg", "")
    status, _, page = call(decisions, "GET", "/blocks/svc/3", headers=viewer)
    assert status == 200 and 'id="verification" class="ok">Verified' in page.decode()
    assert call(decisions, "GET", "/blocks/svc/99", headers=viewer)[0] == 404


def test_a_block_whose_seal_never_came_is_shown_unverified(hub, keys):
    key = keys[0][0]
    lines = blocks(key, [verdict()] * 3, batch=3)[:3]  # the seal is not uploaded
    assert upload(hub, "svc", key, lines)[0] == 200
    found = queries.block(hub.store, "svc", 2)
    assert found["checks"] == {"chain_hash": True, "link": True, "signature": False}
    assert queries.chain_status(hub.store)[0]["unsigned"] == 3


def test_journal_records_are_marked_only_up_to_what_the_hub_holds(monkeypatch, tmp_path):
    marked = []
    records = [types.SimpleNamespace(entry_id=e) for e in ("a", "b", "c", "d")]
    fake = types.SimpleNamespace(pending=lambda directory: records,
                                 mark_synced_through=lambda e, d: marked.append(e) or 2)
    monkeypatch.setitem(sys.modules, "tarvex.journal", fake)
    (tmp_path / "ledger.journal").write_bytes(b"")
    # "c" was not acknowledged: "d" stays pending although the hub holds it.
    assert pusher.mark_acknowledged({"a", "b", "d"}, str(tmp_path)) == 2
    assert marked == ["b"]
    assert pusher.mark_acknowledged({"x"}, str(tmp_path)) == 0 and marked == ["b"]


def test_the_command_registers_services_and_queries_the_database(tmp_path, keys, capsys):
    database = str(tmp_path / "cli.sqlite3")
    assert cli.main(["hub", "add-service", "api", "--public-key", keys[0][1],
                     "--database", database]) == 0
    assert cli.main(["hub", "add-service", "api", "--public-key", keys[0][1],
                     "--database", database]) == 2
    assert "already registered" in capsys.readouterr().err
    assert cli.main(["hub", "add-service", "bad name", "--public-key", keys[0][1],
                     "--database", database]) == 2
    capsys.readouterr()
    assert cli.main(["hub", "query", "--database", database, "--status"]) == 0
    status = json.loads(capsys.readouterr().out)["services"]
    assert [(s["service"], s["head_seq"]) for s in status] == [("api", 0)]


def test_an_asgi_app_runs_the_pusher_for_its_lifespan(tmp_path, keys):
    import asyncio
    import socket

    with socket.socket() as sock:  # a port nothing listens on: the hub is away
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    (tmp_path / "trail").mkdir()
    (tmp_path / "trail" / "trail.jsonl").write_bytes(b"".join(blocks(keys[0][0], [verdict()])))
    shipping = pusher.Pusher(f"http://127.0.0.1:{port}", "svc", keys[0][0],
                             trail_directory=str(tmp_path / "trail"), journal_directory=None)
    seen = []

    async def app(scope, receive, send):
        while True:
            message = await receive()
            seen.append((message["type"], shipping._thread is not None))
            if message["type"] == "lifespan.shutdown":
                return

    async def lifespan():
        events = [{"type": "lifespan.startup"}, {"type": "lifespan.shutdown"}]

        async def receive():
            if len(events) == 1:
                while shipping.last_error is None:  # the pusher tried, and will retry
                    await asyncio.sleep(0.01)
            return events.pop(0)

        async def send(message):
            pass

        await pusher.with_pusher(app, shipping)({"type": "lifespan"}, receive, send)

    asyncio.run(lifespan())
    assert seen == [("lifespan.startup", True), ("lifespan.shutdown", False)]
    assert "cannot be reached" in shipping.last_error and shipping.cursor() == 0


def test_the_cores_batch_check_agrees_with_one_by_one_checks(keys, engine):
    from tarvex import _native

    key, public_file = keys[0]
    with open(public_file) as handle:
        public = handle.read().strip()
    messages = [f"chain {i}" for i in range(40)]
    signatures = [key.sign(m) for m in messages]
    signatures[3] = keys[1][0].sign(messages[3])  # another key
    messages[7] += "!"                             # changed after signing
    signatures[9] = None                           # not a signature at all
    results = _native.verify_ed25519_many(messages, signatures, public)
    assert results == [isinstance(s, str) and engine.verify_ed25519(m, s, public)
                       for m, s in zip(messages, signatures)]
    assert results.count(False) == 3
    with pytest.raises(ValueError, match="differ in length"):
        _native.verify_ed25519_many(messages, signatures[:-1], public)


def test_push_once_with_the_hub_away_fails_and_keeps_the_cursor(tmp_path, keys, capsys):
    import socket

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    (tmp_path / "trail").mkdir()
    (tmp_path / "trail" / "trail.jsonl").write_bytes(b"".join(blocks(keys[0][0], [verdict()])))
    private = str(tmp_path / "a" / "tarvex_ed25519")
    assert cli.main(["hub", "push", "--url", f"http://127.0.0.1:{port}", "--service", "svc",
                     "--private-key", private, "--dir", str(tmp_path / "trail")]) == 1
    assert "cannot be reached" in capsys.readouterr().err
    assert not (tmp_path / "trail" / pusher.CURSOR_FILE).exists()
