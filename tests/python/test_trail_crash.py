"""A power cut at every point of a recorded workload (trail appends by a
writer signing each block and by a batching one, seals, journal appends, a
flush) loses nothing that was acknowledged, leaves a trail that verifies or
names only a torn tail and unsealed blocks, and lets the next append, seal
and flush work."""

from __future__ import annotations

import json
import os
import shutil
import tempfile

import pytest

import crash_replay
from tarvex import trail as trails
from tarvex.trail import Trail, TrailKey, reseal, verify

SECRET = "crash-test-secret"

WORKLOAD = f"""
import os
from tarvex.trail import Trail, TrailKey
from tarvex_core_rs import TarvexEngine

acks = os.open({crash_replay.ACKS!r}, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
def ack(text):
    os.write(acks, (text + "\\n").encode())

engine = TarvexEngine()
key = TrailKey.hmac_secret({SECRET!r}, engine=engine)
single = Trail(key, ".tarvex")
for i in range(3):
    entry = single.append({{"n": i}}, b"payload %d" % i)
    ack("block " + entry)
    ack("record " + entry)
for i in range(3):
    engine.queue_dac_block("direct-%d" % i, "2026-01-01T00:00:00Z", "c" * 64, "s" * 64)
    ack("record direct-%d" % i)
engine.flush_offline_queue()
ack("flush")
batched = Trail(key, ".tarvex", batch=3, batch_delay=600)
entries = []
for i in range(4):
    entries.append(batched.append({{"n": 10 + i}}, b"batched %d" % i))
    ack("block " + entries[-1])
batched.close()
for entry in entries:
    ack("record " + entry)
entry = single.append({{"n": 20}}, b"after")
ack("block " + entry)
ack("record " + entry)
engine.queue_dac_block("direct-3", "2026-01-01T00:00:01Z", "d" * 64, "t" * 64)
ack("record direct-3")
single.close()
"""

# What verify may find after a power cut: the last line cut short, and
# blocks whose writer had not yet sealed them.
ALLOWED = {"torn", "unsealed"}


def _entries(path: str) -> dict[str, bool]:
    """The entry IDs of the complete JSON lines of a trail or journal, with
    whether each is still pending (journal records)."""
    found: dict[str, bool] = {}
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except FileNotFoundError:
        return found
    for line in data.split(b"\n")[:-1]:
        try:
            item = json.loads(line)
        except ValueError:
            continue
        if isinstance(item, dict) and isinstance(item.get("entry_id"), str):
            found[item["entry_id"]] = item.get("is_synced") is False
    return found


def _problems(state: crash_replay.State, key: TrailKey) -> list[str]:
    blocks = {a.split()[1] for a in state.acks if a.startswith("block ")}
    records = [a.split()[1] for a in state.acks if a.startswith("record ")]
    flushed = "flush" in state.acks
    found = []
    in_trail = _entries(os.path.join(".tarvex", trails.TRAIL_FILE))
    lost = blocks - set(in_trail)
    if lost:
        found.append(f"lost {len(lost)} acknowledged trail block(s)")
    journal = _entries(os.path.join(".tarvex", "ledger.journal"))
    lost_records = [r for r in records if r not in journal]
    if lost_records:
        found.append(f"lost journal record(s) {lost_records}")
    if flushed:
        before_flush = records[: records.index("direct-2") + 1]
        if any(journal.get(r) for r in before_flush):
            found.append("a record marked by an acknowledged flush is pending again")
    if os.path.exists(os.path.join(".tarvex", trails.TRAIL_FILE)):
        result = verify(".tarvex", key)
        kinds = {problem.kind for problem in result.problems}
        if not kinds <= ALLOWED:
            found.append(f"verify: {result.problems}")
    # The next append, seal and flush work, and what the crash left unsealed
    # can be sealed again by the writer's key.
    try:
        follow = Trail(key, ".tarvex", batch=2, batch_delay=600)
        follow.append({"n": 99}, b"next")
        follow.close()
        key.engine.flush_offline_queue()
        reseal(".tarvex", key)
        after = verify(".tarvex", key)
        if not after.ok:
            found.append(f"after the next append and a reseal: {after.problems}")
    except OSError as error:
        found.append(f"the next append or flush failed: {error}")
    return found


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_no_acknowledged_record_or_block_is_lost_at_any_crash_point(tmp_path, monkeypatch,
                                                                    request):
    work = tmp_path / "work"
    work.mkdir()
    ops = crash_replay.record(WORKLOAD, str(work))
    assert sum(op.name == "ack" for op in ops) > 20  # the workload ran to its end
    key = TrailKey.hmac_secret(SECRET)
    # The states are checked in memory where there is some: the checks' own
    # syncs cost nothing there, and their durability is not what is tested.
    shm = "/dev/shm"
    base = tempfile.mkdtemp(dir=shm) if os.access(shm, os.W_OK) else str(tmp_path)
    request.addfinalizer(lambda: shutil.rmtree(base, ignore_errors=True))
    scratch = os.path.join(base, "state")
    failures: dict[str, list[str]] = {}
    states = 0
    for state in crash_replay.crash_states(ops):
        states += 1
        crash_replay.materialise(state, scratch)
        monkeypatch.chdir(scratch)
        problems = _problems(state, key)
        if problems:
            failures[f"{state.label} after call {state.point}"] = problems
    print(f"{states} crash states after {len(ops)} calls")
    assert not failures, f"{len(failures)} of {states} crash states: {failures}"
