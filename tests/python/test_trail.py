"""The signed audit trail: appends, tampering caught by verify, heads, keys,
and several processes appending to one trail."""

from __future__ import annotations

import json
import multiprocessing
import os
import re
import threading

import pytest

from conftest import run_tarvex
from tarvex import cli
from tarvex import trail as trails
from tarvex.trail import Trail, TrailKey, TrailKeyError, verify

SECRET = "trail-test-secret-0123456789"
VERDICT = {"compliant": True, "action": "pass", "rule_ids": [], "risk_level": "LOW"}


@pytest.fixture(params=["ed25519", "hmac"])
def keys(request, tmp_path, capsys):
    """(signing key, verifying key, CLI options for verify, CLI options for head)."""
    if request.param == "hmac":
        path = tmp_path / "secret"
        path.write_text(SECRET + "\n")
        path.chmod(0o600)
        key = TrailKey.hmac_file(str(path))
        options = ["--hmac-key-file", str(path)]
        return key, key, options, options
    assert cli.main(["keygen", "--out", str(tmp_path)]) == 0
    private = str(tmp_path / "tarvex_ed25519")
    return (TrailKey.ed25519_private(private), TrailKey.ed25519_public(private + ".pub"),
            ["--public-key", private + ".pub"], ["--private-key", private])


def write_trail(key, directory="trail", count=6):
    trail = Trail(key, directory)
    for i in range(count):
        trail.append({**VERDICT, "n": i}, f"payload {i}".encode())
    return trail, os.path.join(directory, trails.TRAIL_FILE)


def lines_of(path):
    with open(path, "rb") as handle:
        return handle.read().splitlines(keepends=True)


def rewrite(path, lines):
    with open(path, "wb") as handle:
        handle.writelines(lines)


def test_blocks_chain_and_sign_and_never_hold_the_payload(keys, engine):
    signing, checking, _, _ = keys
    write_trail(signing, count=3)
    blocks = [json.loads(line) for line in lines_of("trail/trail.jsonl")]
    assert [b["seq"] for b in blocks] == [1, 2, 3]
    assert blocks[0]["prev"] == trails.GENESIS
    assert [b["prev"] for b in blocks[1:]] == [b["chain"] for b in blocks[:-1]]
    assert all(trails.chain_hash(b) == b["chain"] for b in blocks)
    assert all(checking.verify(b["chain"], b["sig"]) for b in blocks)
    text = open("trail/trail.jsonl").read()
    assert "payload" not in text
    # Keyed: the digest is not the plain hash of the payload, and the key matters.
    import hashlib
    assert blocks[0]["digest"] != hashlib.sha256(b"payload 0").hexdigest()
    assert blocks[0]["digest"] == signing.digest(b"payload 0")
    assert TrailKey.hmac_secret("another").digest(b"payload 0") != blocks[0]["digest"]
    # Each block is queued in the journal too.
    journal = [json.loads(line) for line in open(".tarvex/ledger.journal")]
    assert [(j["entry_id"], j["timestamp_utc"], j["chain_hash"], j["signature"])
            for j in journal] == [(b["entry_id"], b["time"], b["chain"], b["sig"])
                                  for b in blocks]
    assert engine.get_pending_ledger_count() == 3


def _edit_byte(lines):
    line = lines[2]
    at = line.index(b'"risk_level":"LOW"') + len(b'"risk_level":"')
    lines[2] = line[:at] + b"H" + line[at + 1:]  # LOW -> HOW


def _edit_signature(lines):
    line = lines[1]
    at = line.index(b'"sig":"') + 7
    lines[1] = line[:at] + (b"0" if line[at:at + 1] != b"0" else b"1") + line[at + 1:]


def _edit_spacing(lines):
    lines[4] = lines[4].replace(b'"seq":5,', b'"seq": 5,')


def _delete(lines):
    del lines[3]


def _swap(lines):
    lines[2], lines[3] = lines[3], lines[2]


def _duplicate(lines):
    lines.insert(4, lines[1])


def _tear(lines):
    lines[-1] = lines[-1][:-10]


def _forge(lines):
    block = json.loads(lines[2])
    block["verdict"]["compliant"] = False
    block["chain"] = trails.chain_hash(block)  # consistent, but unsigned
    lines[2] = trails._line(block)


@pytest.mark.parametrize("tamper, line, words", [
    (_edit_byte, 3, "do not match its chain hash"),
    (_edit_signature, 2, "signature does not verify"),
    (_edit_spacing, 5, "not a block as the trail writes it"),
    (_forge, 3, "signature does not verify"),
    (_delete, 4, "block 4 missing before block 5 (deleted)"),
    (_swap, 3, "block 4 comes before block 3 (reordered)"),
    (_duplicate, 5, "block 2 appears again or out of order"),
    (_tear, 6, "incomplete last line"),
])
def test_verify_names_the_first_tampered_block(keys, tamper, line, words):
    signing, checking, _, _ = keys
    _, path = write_trail(signing)
    assert verify("trail", checking).ok
    lines = lines_of(path)
    tamper(lines)
    rewrite(path, lines)
    result = verify("trail", checking)
    assert not result.ok
    assert result.line == line
    assert words in result.problem


def test_cutting_blocks_off_the_end_is_caught_against_a_kept_head(keys, tmp_path):
    signing, checking, verify_options, head_options = keys
    _, path = write_trail(signing)
    head = run_tarvex("trail", "head", "--dir", "trail", *head_options)
    assert head.returncode == 0, head.stderr
    kept = tmp_path / "head.json"
    kept.write_bytes(head.stdout)
    assert json.loads(head.stdout)["count"] == 6
    ok = run_tarvex("trail", "verify", "--dir", "trail", "--head", str(kept), *verify_options)
    assert ok.returncode == 0, ok.stderr
    assert b"6 blocks" in ok.stdout

    # More blocks after the head was kept: still fine.
    trail = Trail(signing, "trail")
    trail.append(VERDICT, b"later")
    assert verify("trail", checking, json.loads(head.stdout)).ok

    rewrite(path, lines_of(path)[:4])
    assert verify("trail", checking).ok  # the shorter chain is valid on its own
    cut = run_tarvex("trail", "verify", "--dir", "trail", "--head", str(kept), *verify_options)
    assert cut.returncode == 1
    assert b"blocks 5 to 6 were cut off the end" in cut.stderr

    # A head whose count was raised by hand no longer verifies.
    forged = {**json.loads(head.stdout), "count": 3}
    assert "signature does not verify" in verify("trail", checking, forged).problem


def _batched(key, count, batch=4):
    trail = Trail(key, "trail", batch=batch, batch_delay=3600)
    for i in range(count):
        trail.append({**VERDICT, "n": i}, f"payload {i}".encode())
    return trail


def test_batched_signatures_seal_each_block_once(keys, engine, tmp_path):
    signing, checking, verify_options, head_options = keys
    trail = _batched(signing, 6)
    # Four blocks reached the batch: sealed; two wait for a seal.
    items = [json.loads(line) for line in lines_of("trail/trail.jsonl")]
    assert [("seal" in i) for i in items] == [False] * 4 + [True] + [False] * 2
    assert engine.get_pending_ledger_count() == 4
    assert not verify("trail", checking).ok  # the waiting blocks are not signed yet
    trail.close()
    items = [json.loads(line) for line in lines_of("trail/trail.jsonl")]
    blocks = [i for i in items if "seal" not in i]
    seals = [i for i in items if "seal" in i]
    assert [b["seq"] for b in blocks] == list(range(1, 7))
    assert all(b["sig"] is None for b in blocks)
    assert [[seq for seq, _ in s["blocks"]] for s in seals] == [[1, 2, 3, 4], [5, 6]]
    assert seals[0]["blocks"] == [[b["seq"], b["chain"]] for b in blocks[:4]]
    result = verify("trail", checking)
    assert (result.ok, result.count) == (True, 6), result.problem
    # Each block in the journal carries the signature of the seal that covers it.
    journal = [json.loads(line) for line in open(".tarvex/ledger.journal")]
    assert [(j["entry_id"], j["chain_hash"], j["signature"]) for j in journal] == [
        (b["entry_id"], b["chain"], seals[0 if b["seq"] <= 4 else 1]["sig"]) for b in blocks]
    # Appending continues the chain after a seal line; the head and the
    # command read the same trail.
    again = _batched(signing, 1)
    head = again.head()
    assert head["count"] == 7
    ok = run_tarvex("trail", "verify", "--dir", "trail", *verify_options)
    assert ok.returncode == 0, ok.stderr
    assert b"7 blocks" in ok.stdout
    assert verify("trail", checking, head).ok


def test_a_seal_is_written_after_the_delay(keys):
    signing, checking, _, _ = keys
    trail = Trail(signing, "trail", batch=1000, batch_delay=0.01)
    trail.append(VERDICT, b"one")
    for _ in range(1000):  # bounded wait for the timer's thread
        if b'"seal"' in open("trail/trail.jsonl", "rb").read():
            break
        threading.Event().wait(0.01)
    assert verify("trail", checking).ok


def _forge_batched(lines):
    block = json.loads(lines[1])
    block["verdict"]["compliant"] = False
    block["chain"] = trails.chain_hash(block)
    lines[1] = trails._line(block)


def _edit_seal(lines):
    seal = json.loads(lines[4])
    seal["blocks"][0][1] = "0" * 64
    lines[4] = trails._seal_line(seal)


def _reseal(lines):
    seal = json.loads(lines[4])
    seal["blocks"] = seal["blocks"][:3]
    seal["seal"] = trails.seal_root([tuple(p) for p in seal["blocks"]])
    lines[4] = trails._seal_line(seal)


def _delete_seal(lines):
    del lines[4]


def _append_forged(lines):
    block = json.loads(lines[-2])
    block = {**block, "seq": block["seq"] + 1, "prev": block["chain"], "sig": None}
    block["chain"] = trails.chain_hash(block)
    lines.append(trails._line(block))


@pytest.mark.parametrize("tamper, line, words", [
    (_forge_batched, 2, "block 2 differs from the one its seal signed"),
    (_edit_seal, 5, "the seal does not match the blocks it lists"),
    (_reseal, 5, "the seal's signature does not verify"),
    (_delete, 5, "block 4 missing before block 5 (deleted)"),
    (_delete_seal, 1, "block 1 is signed by no seal"),
    (_append_forged, 9, "block 7 is signed by no seal"),
    (_swap, 3, "block 4 comes before block 3 (reordered)"),
])
def test_verify_names_the_first_tampered_block_of_a_batched_trail(keys, tamper, line, words):
    signing, checking, _, _ = keys
    _batched(signing, 6).close()  # lines: 4 blocks, seal, 2 blocks, seal
    path = "trail/trail.jsonl"
    assert verify("trail", checking).ok
    lines = lines_of(path)
    tamper(lines)
    rewrite(path, lines)
    result = verify("trail", checking)
    assert not result.ok
    assert (result.line, words in result.problem) == (line, True), result.problem


def test_a_trail_signed_block_by_block_continues_with_seals(keys):
    # Trails written before batching existed keep verifying, also once
    # batched blocks follow them.
    signing, checking, _, _ = keys
    write_trail(signing, count=3)
    _batched(signing, 3, batch=2).close()
    items = [json.loads(line) for line in lines_of("trail/trail.jsonl")]
    assert [i["sig"] is None for i in items if "seal" not in i] == [False] * 3 + [True] * 3
    result = verify("trail", checking)
    assert (result.ok, result.count) == (True, 6), result.problem


def test_a_trail_signed_with_another_key_does_not_verify(tmp_path):
    write_trail(TrailKey.hmac_secret(SECRET))
    result = verify("trail", TrailKey.hmac_secret(SECRET + "x"))
    assert (result.ok, result.line) == (False, 1)


def test_a_torn_append_is_cut_off_before_the_next(tmp_path):
    key = TrailKey.hmac_secret(SECRET)
    _, path = write_trail(key, count=2)
    with open(path, "ab") as handle:
        handle.write(b'{"seq":3,"entry_')  # an append that died part-way
    Trail(key, "trail").append(VERDICT, b"next")
    result = verify("trail", key)
    assert (result.ok, result.count) == (True, 3)


@pytest.mark.parametrize("make, message", [
    (lambda d: TrailKey.ed25519_private(str(d / "missing")), "cannot read Ed25519 private key"),
    (lambda d: TrailKey.ed25519_private(str(d / "short")), "not an Ed25519 private key"),
    (lambda d: TrailKey.ed25519_public(str(d / "short")), "not an Ed25519 public key"),
    (lambda d: TrailKey.hmac_file(str(d / "empty")), "the HMAC secret file is empty"),
    (lambda d: TrailKey.hmac_file(str(d)), "cannot read HMAC secret"),
    (lambda d: TrailKey.hmac_env("TARVEX_TEST_UNSET_SECRET"), "is not set or empty"),
])
def test_unusable_keys_are_refused_when_loaded(tmp_path, make, message):
    (tmp_path / "short").write_text("abcd\n")
    (tmp_path / "empty").write_text("\n")
    (tmp_path / "short").chmod(0o600)
    (tmp_path / "empty").chmod(0o600)
    with pytest.raises(TrailKeyError, match=message):
        make(tmp_path)


@pytest.fixture
def secret_files(tmp_path):
    """A private key and an HMAC secret, each with the command line that uses it."""
    assert cli.main(["keygen", "--out", str(tmp_path / "keys")]) == 0
    (tmp_path / "keys" / "secret").write_text(SECRET + "\n")
    (tmp_path / "keys" / "secret").chmod(0o600)
    return {"tarvex_ed25519": (TrailKey.ed25519_private, "--private-key"),
            "secret": (TrailKey.hmac_file, "--hmac-key-file")}


@pytest.mark.parametrize("name", ["tarvex_ed25519", "secret"])
@pytest.mark.parametrize("unsafe, message", [
    ("group-readable", "open to group or others (mode 0640)"),
    ("others-writable", "open to group or others (mode 0602)"),
    ("link", "is a symbolic link"),
])
def test_secret_key_files_open_to_others_or_linked_are_refused(tmp_path, secret_files, name,
                                                                unsafe, message):
    load, option = secret_files[name]
    path = tmp_path / "keys" / name
    if unsafe == "link":
        used = tmp_path / "link"
        used.symlink_to(path)
    else:
        used = path
        path.chmod(0o640 if unsafe == "group-readable" else 0o602)
    with pytest.raises(TrailKeyError, match=re.escape(message)):
        load(str(used))
    write_trail(load(str(used), allow_unsafe=True), str(tmp_path / "trail"), count=1)
    refused = run_tarvex("trail", "head", "--dir", "trail", option, str(used), cwd=tmp_path)
    assert refused.returncode == 2 and message.encode() in refused.stderr
    assert len(refused.stderr.splitlines()) == 1
    insisted = run_tarvex("trail", "head", "--dir", "trail", option, str(used),
                          "--allow-unsafe-key-file", cwd=tmp_path)
    assert insisted.returncode == 0, insisted.stderr
    assert json.loads(insisted.stdout)["count"] == 1


def test_a_public_key_cannot_write_a_trail(tmp_path):
    (tmp_path / "pub").write_text("ab" * 32)
    with pytest.raises(TrailKeyError, match="signing key"):
        Trail(TrailKey.ed25519_public(str(tmp_path / "pub")), "trail")


def test_the_secret_is_read_from_the_environment_and_never_shown(tmp_path, monkeypatch):
    monkeypatch.setenv("TARVEX_TRAIL_SECRET", SECRET)
    key = TrailKey.hmac_env("TARVEX_TRAIL_SECRET")
    write_trail(key, count=2)
    assert SECRET not in repr(key)
    result = run_tarvex("trail", "verify", "--dir", "trail", "--hmac-key-env",
                        "TARVEX_TRAIL_SECRET")
    assert result.returncode == 0, result.stderr
    assert SECRET.encode() not in result.stdout + result.stderr
    head = run_tarvex("trail", "head", "--dir", "trail", "--hmac-key-env", "TARVEX_TRAIL_SECRET")
    assert SECRET.encode() not in head.stdout + head.stderr


@pytest.mark.parametrize("args, message", [
    (["trail", "verify", "--dir", "trail"], b"one of the arguments"),
    (["trail", "verify", "--dir", "nowhere", "--hmac-key-env", "TARVEX_TRAIL_SECRET"],
     b"cannot read the trail"),
    (["trail", "verify", "--dir", "trail", "--public-key", "missing.pub"],
     b"cannot read Ed25519 public key"),
    (["trail", "head", "--dir", "trail", "--public-key", "x"],
     b"one of the arguments --private-key"),
])
def test_command_usage_errors_exit_2(monkeypatch, args, message):
    monkeypatch.setenv("TARVEX_TRAIL_SECRET", SECRET)
    result = run_tarvex(*args)
    assert result.returncode == 2
    assert message in result.stderr


def _append_many(directory, secret, count, start):
    start.wait()
    trail = Trail(TrailKey.hmac_secret(secret), directory)
    for i in range(count):
        trail.append({**VERDICT, "pid": os.getpid(), "i": i}, b"from a worker")


@pytest.mark.integration
def test_worker_processes_append_one_verifiable_chain(tmp_path):
    workers, each = 4, 40
    context = multiprocessing.get_context("spawn")
    start = context.Event()
    processes = [context.Process(target=_append_many, args=("shared", SECRET, each, start))
                 for _ in range(workers)]
    for process in processes:
        process.start()
    start.set()
    for process in processes:
        process.join(120)
        assert process.exitcode == 0
    result = verify("shared", TrailKey.hmac_secret(SECRET))
    assert result.ok, result.problem
    assert result.count == workers * each
    blocks = [json.loads(line) for line in lines_of("shared/trail.jsonl")]
    assert len({b["verdict"]["pid"] for b in blocks}) == workers
    # One chain: the workers' blocks interleave in it.
    runs = sum(1 for a, b in zip(blocks, blocks[1:])
               if a["verdict"]["pid"] != b["verdict"]["pid"])
    assert runs >= workers - 1


def _duplicate_last_seal(lines):
    lines.append(lines[-1])


def _replay_first_seal(lines):
    lines.append(lines[4])


def _move_first_seal_up(lines):
    lines.insert(2, lines.pop(4))


@pytest.mark.parametrize("tamper, expected", [
    # Each problem with its line, not only the first.
    (lambda ls: (_edit_byte(ls), _delete(ls), _tear(ls)),
     [(3, "chain"), (4, "link"), (5, "torn")]),
    (lambda ls: (_edit_signature(ls), _swap(ls)),
     [(2, "signature"), (3, "link"), (4, "link")]),
])
def test_verify_reports_every_problem_with_its_line(keys, tamper, expected):
    signing, checking, verify_options, _ = keys
    _, path = write_trail(signing)
    lines = lines_of(path)
    tamper(lines)
    rewrite(path, lines)
    result = verify("trail", checking)
    assert [(p.line, p.kind) for p in result.problems] == expected
    # The command prints them all, one a line.
    printed = run_tarvex("trail", "verify", "--dir", "trail", *verify_options)
    assert printed.returncode == 1
    assert [int(m) for m in re.findall(rb": line (\d+): ", printed.stderr)] == [
        line for line, _ in expected]


@pytest.mark.parametrize("tamper, expected", [
    (_duplicate_last_seal, [(9, "seal-repeated")]),
    (_replay_first_seal, [(9, "seal-repeated")]),
    (_move_first_seal_up, [(3, "seal-order")]),
    # Behind blocks left unsealed, a forged one is still found (its
    # successor no longer links to it).
    (lambda ls: (_delete_seal(ls), _forge_batched(ls)),
     [(1, "unsealed"), (2, "unsealed"), (3, "unsealed"), (3, "link"), (4, "unsealed")]),
])
def test_repeated_or_moved_seals_are_problems(keys, tamper, expected):
    signing, checking, _, _ = keys
    _batched(signing, 6).close()  # lines: 4 blocks, seal, 2 blocks, seal
    lines = lines_of("trail/trail.jsonl")
    tamper(lines)
    rewrite("trail/trail.jsonl", lines)
    result = verify("trail", checking)
    assert [(p.line, p.kind) for p in result.problems] == expected


def _writer_killed_before_sealing(directory, secret, count):
    trail = Trail(TrailKey.hmac_secret(secret), directory, batch=100, batch_delay=3600)
    for i in range(count):
        trail.append({**VERDICT, "i": i}, b"unsealed")
    os._exit(0)  # no close, no exit handlers: the blocks stay unsealed


def test_blocks_a_crash_left_unsealed_are_resealed_by_the_writers_key(tmp_path):
    key = TrailKey.hmac_secret(SECRET)
    write_trail(key, count=2)
    context = multiprocessing.get_context("fork")
    child = context.Process(target=_writer_killed_before_sealing, args=("trail", SECRET, 3))
    child.start()
    child.join(60)
    with open("trail/trail.jsonl", "ab") as handle:
        handle.write(b'{"seq":6,"ent')  # and a torn last line
    write_trail(key, count=1)  # a later writer goes on after them
    result = verify("trail", key)
    assert [(p.line, p.kind) for p in result.problems] == [
        (3, "unsealed"), (4, "unsealed"), (5, "unsealed")]
    assert "tarvex trail reseal" in result.problem

    # Another key cannot vouch for them.
    other = TrailKey.hmac_secret(SECRET + "x")
    with pytest.raises(ValueError, match="other problems"):
        trails.reseal("trail", other)
    resealed = run_tarvex("trail", "reseal", "--dir", "trail", "--hmac-key-env", "SECRET",
                          env={**os.environ, "SECRET": SECRET})
    assert resealed.returncode == 0, resealed.stderr
    assert b"3 blocks sealed again" in resealed.stdout
    assert verify("trail", key).ok
    assert trails.reseal("trail", key) == 0


def test_a_tampered_trail_is_not_resealed(keys):
    signing, _, _, head_options = keys
    trail = _batched(signing, 3, batch=10)
    trail._unsealed = []  # as if its writer had died before sealing
    lines = lines_of("trail/trail.jsonl")
    _forge_batched(lines)
    rewrite("trail/trail.jsonl", lines)
    before = lines_of("trail/trail.jsonl")
    refused = run_tarvex("trail", "reseal", "--dir", "trail", *head_options)
    assert refused.returncode == 1
    assert lines_of("trail/trail.jsonl") == before


def test_an_uploader_marks_only_the_records_it_sent(engine):
    from tarvex import journal

    for i in range(4):
        engine.queue_dac_block(f"e{i}", f"t{i}", "c" * 64, "s" * 64)
    sent = journal.pending()
    assert [r.entry_id for r in sent] == ["e0", "e1", "e2", "e3"]
    engine.queue_dac_block("e4", "t4", "c" * 64, "s" * 64)  # queued while uploading
    assert journal.mark_synced_through(sent[-1].entry_id) == 4
    assert [r.entry_id for r in journal.pending()] == ["e4"]
    with pytest.raises(OSError, match="no pending record e3"):
        journal.mark_synced_through("e3")
    marked = run_tarvex("journal", "mark-synced", "--through", "e4")
    assert marked.returncode == 0 and b"1 records marked" in marked.stdout
    assert journal.pending() == [] and engine.get_pending_ledger_count() == 0


@pytest.mark.parametrize("verdict", [
    {"compliant": False, "action": "block", "rule_ids": ["R-1", "R-2"], "risk_level": "HIGH"},
    # Keys out of order and beyond ASCII, controls, quotes, non-BMP text,
    # nesting, and the numbers only Python's writer writes (a float, an int
    # past 64 bits).
    {"z": 1, "é": "tab\tnew\nline \"q\" \\ \x01 \x7f 😀", "a": {"y": None, "b": [True, (1, 2)]}},
    {"n": 2 ** 70, "f": 0.1, "k": [{"b": 1, "a": 2}]},
])
def test_blocks_built_in_the_core_are_the_lines_the_reader_expects(verdict):
    key = TrailKey.hmac_secret(SECRET)
    trail = Trail(key, "trail", journal=False)
    entry = trail.append(verdict, b"payload")
    trail.close()
    [line] = lines_of("trail/trail.jsonl")
    block = json.loads(line)
    assert block["entry_id"] == entry
    assert json.loads(json.dumps(block["verdict"])) == json.loads(json.dumps(verdict))
    # Byte for byte what the Python writer makes of the same block.
    assert trails._line(block) == line
    assert trails.chain_hash(block) == block["chain"]
    assert block["digest"] == key.digest(b"payload")
    assert verify("trail", key).ok


def _append_in_child(trail):
    trail.append({**VERDICT, "from": "child"}, b"child")
    trail.close()


def test_a_child_forked_while_the_writer_held_its_locks_can_append(tmp_path):
    key = TrailKey.hmac_secret(SECRET)
    trail = Trail(key, "trail")
    trail.append(VERDICT, b"parent")
    # As if the committer were in the middle of a round when the fork came.
    with trail._mutex, trail._queue_lock:
        child = multiprocessing.get_context("fork").Process(target=_append_in_child,
                                                           args=(trail,))
        child.start()
        child.join(60)
        if child.is_alive():
            child.kill()
    assert child.exitcode == 0
    trail.close()
    result = verify("trail", key)
    assert (result.ok, result.count) == (True, 2), result.problems
