"""What the hub answers about the decisions it holds.

:func:`decision_counts` counts blocks by time bucket (hour or day), filtered
by service, rule ID, verdict (``pass``/``block`` action, or ``compliant``/
``non-compliant``) and a time range; :func:`totals` groups the same filter by
rule or by service; :func:`chain_status` gives each service's verified head,
last upload, unsigned blocks (left unsealed) and alerts; :func:`block` is one
block with what its verification found. Filters reach the SQL as bound
parameters only; the columns grouped by come from a fixed table.
"""

from __future__ import annotations

import datetime
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

from tarvex.errors import TarvexError

if TYPE_CHECKING:
    from tarvex.hub.storage import Store

BUCKETS = {"hour": 13, "day": 10, "month": 7}  # length of the ISO time's prefix
VERDICTS = {
    "pass": ("b.action = ?", "pass"),
    "block": ("b.action = ?", "block"),
    "compliant": ("b.compliant = ?", 1),
    "non-compliant": ("b.compliant = ?", 0),
}


class QueryError(TarvexError, ValueError):
    """A filter the hub cannot apply (an unknown bucket, verdict, time)."""


@dataclass(frozen=True)
class Filter:
    service: str | None = None
    rule: str | None = None
    verdict: str | None = None
    since: str | None = None  # ISO 8601 times, inclusive start, exclusive end
    until: str | None = None

    @classmethod
    def from_params(cls, params: dict[str, str]) -> Filter:
        made = cls(service=params.get("service") or None, rule=params.get("rule") or None,
                   verdict=params.get("verdict") or None,
                   since=_time(params.get("since")), until=_time(params.get("until")))
        if made.verdict is not None and made.verdict not in VERDICTS:
            raise QueryError(f"verdict must be one of {', '.join(VERDICTS)}")
        return made

    def where(self) -> tuple[str, str, list[Any]]:
        """The FROM and WHERE clauses for blocks ``b``, and their parameters."""
        source = "blocks b"
        clauses: list[str] = []
        params: list[Any] = []
        time_column = "b.time"
        if self.rule is not None:
            # Start from the rule's index: (rule_id, time) narrows first.
            source = ("block_rules r JOIN blocks b ON b.service = r.service "
                      "AND b.seq = r.seq")
            clauses.append("r.rule_id = ?")
            params.append(self.rule)
            time_column = "r.time"
        if self.service is not None:
            clauses.append("b.service = ?")
            params.append(self.service)
        if self.verdict is not None:
            clause, value = VERDICTS[self.verdict]
            clauses.append(clause)
            params.append(value)
        if self.since is not None:
            clauses.append(f"{time_column} >= ?")
            params.append(self.since)
        if self.until is not None:
            clauses.append(f"{time_column} < ?")
            params.append(self.until)
        where = " WHERE " + " AND ".join(clauses) if clauses else ""
        return source, where, params


def _time(text: str | None) -> str | None:
    """An ISO 8601 time, written as the trail writes times (UTC, microseconds),
    so that comparing the strings compares the times."""
    if not text:
        return None
    try:
        moment = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except ValueError:
        raise QueryError(f"{text!r} is not an ISO 8601 time") from None
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return moment.astimezone(datetime.timezone.utc).isoformat(timespec="microseconds")


def decision_counts(store: Store, where: Filter, bucket: str = "day") -> list[dict[str, Any]]:
    """[{"bucket", "total", "blocked", "non_compliant"}] in time order."""
    if bucket not in BUCKETS:
        raise QueryError(f"bucket must be one of {', '.join(BUCKETS)}")
    source, clause, params = where.where()
    sql = (f"SELECT substr(b.time, 1, {BUCKETS[bucket]}) AS t, count(*), "
           "sum(CASE WHEN b.action = 'block' THEN 1 ELSE 0 END), "
           f"sum(1 - b.compliant) FROM {source}{clause} GROUP BY t ORDER BY t")
    with store.transaction(write=False) as db:
        rows = db.execute(sql, params).fetchall()
    return [{"bucket": t, "total": int(n), "blocked": int(blocked or 0),
             "non_compliant": int(bad or 0)} for t, n, blocked, bad in rows]


def totals(store: Store, where: Filter, by: str) -> list[dict[str, Any]]:
    """Decisions per rule ID (``by="rule"``) or per service, largest first."""
    source, clause, params = where.where()
    if by == "rule":
        if where.rule is None:
            source = ("block_rules r JOIN blocks b ON b.service = r.service "
                      "AND b.seq = r.seq")
        column = "r.rule_id"
    elif by == "service":
        column = "b.service"
    else:
        raise QueryError("totals are by rule or by service")
    sql = (f"SELECT {column}, count(*) FROM {source}{clause} GROUP BY {column} "
           f"ORDER BY count(*) DESC, {column}")
    with store.transaction(write=False) as db:
        rows = db.execute(sql, params).fetchall()
    return [{"key": key, "total": int(n)} for key, n in rows]


def chain_status(store: Store) -> list[dict[str, Any]]:
    """Each service: verified head, last upload, unsigned blocks, alerts."""
    with store.transaction(write=False) as db:
        services = db.execute("SELECT name, head_seq, head_chain, last_upload FROM services "
                              "ORDER BY name").fetchall()
        unsigned = dict(db.execute("SELECT service, count(*) FROM blocks WHERE signed = 0 "
                                   "GROUP BY service").fetchall())
        alerts = db.execute("SELECT service, time, kind, seq, detail FROM alerts "
                            "ORDER BY time DESC").fetchall()
    out = []
    for name, seq, chain, last in services:
        mine = [{"time": t, "kind": k, "seq": s, "detail": d}
                for service, t, k, s, d in alerts if service == name]
        out.append({"service": name, "head_seq": int(seq), "head_chain": chain,
                    "last_upload": last, "unsigned": int(unsigned.get(name, 0)),
                    "alerts": mine})
    return out


def block(store: Store, service: str, seq: int) -> dict[str, Any] | None:
    """One stored block with its verification: chain hash recomputed, link to
    the block before it, signature (its own or a stored seal's)."""
    import json

    from tarvex import trail as trail_format

    with store.transaction(write=False) as db:
        row = db.execute("SELECT line, signed FROM blocks WHERE service = ? AND seq = ?",
                         (service, seq)).fetchone()
        if row is None:
            return None
        before = db.execute("SELECT chain FROM blocks WHERE service = ? AND seq = ?",
                            (service, seq - 1)).fetchone()
        key = db.execute("SELECT public_key FROM services WHERE name = ?",
                         (service,)).fetchone()
        seals = db.execute("SELECT line FROM seals WHERE service = ? AND last_seq >= ? "
                           "ORDER BY last_seq LIMIT 64", (service, seq)).fetchall()
    item = json.loads(row[0])
    checks: dict[str, Any] = {"chain_hash": trail_format.chain_hash(item) == item["chain"]}
    if seq == 1:
        checks["link"] = item["prev"] == trail_format.GENESIS
    else:
        checks["link"] = None if before is None else item["prev"] == before[0]
    verifier = trail_format.TrailKey(trail_format.ED25519, public=key[0])
    signed_by = None
    if item["sig"] is not None:
        checks["signature"] = verifier.verify(item["chain"], item["sig"])
        signed_by = "block"
    else:
        checks["signature"] = False
        for (line,) in seals:
            seal = json.loads(line)
            if [seq, item["chain"]] in seal["blocks"] and verifier.verify(
                    trail_format._seal_message(seal["seal"]), seal["sig"]):
                checks["signature"], signed_by = True, f"seal {seal['seal'][:16]}"
                break
    return {"service": service, "block": item, "checks": checks, "signed_by": signed_by,
            "verified": all(v is True for v in checks.values())}
