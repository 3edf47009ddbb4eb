"""``tarvex audit [FILE ...]``: one JSON verdict per payload.

Beside the engine's own keys (exactly as it gives them) each verdict holds
the combined decision of the engine, the detection layer (tarvex.detect,
configured by the ``detect`` table of the configuration file; off with
``--no-detect``) and, with ``--rules``, the custom rules (whose matches are
also listed in ``custom_rule_matches``): ``decision`` has ``compliant``, the
highest ``risk_level``, the ``rule_ids`` and every match with its
``source`` (engine, detection or custom), family and byte offsets where it
has them. The exit status follows ``decision.compliant``."""

from __future__ import annotations

import argparse
import json
import os
import sys
import warnings
from collections.abc import Sequence
from typing import Any

from tarvex.cli.common import EXIT_FINDINGS, EXIT_OK, EXIT_UNUSABLE, custom_rules

STDIN_NAME = "<stdin>"


def add_parser(commands: Any) -> None:
    audit = commands.add_parser(
        "audit", help="audit agent payloads (files or standard input)",
        description="Audit each payload and print its verdict as one JSON object per line.",
    )
    audit.add_argument("files", nargs="*", metavar="FILE",
                       help="payload file; '-' or none reads standard input")
    audit.add_argument("--rules", metavar="DIR",
                       help="also apply the custom rules of the .tarvex files below DIR")
    audit.add_argument("--no-detect", action="store_true",
                       help="leave out the detection layer (injection families, secrets)")
    audit.set_defaults(run=run)


def _read_input(name: str) -> tuple[str, bytes]:
    if name == "-":
        return STDIN_NAME, sys.stdin.buffer.read()
    with open(name, "rb") as handle:
        return name, handle.read()


def run(args: argparse.Namespace) -> int:
    from tarvex import _native

    rules = custom_rules(args.rules)
    detector = None if args.no_detect else _detector()
    status = EXIT_OK
    for name in args.files or ["-"]:
        try:
            shown, payload = _read_input(name)
        except OSError as error:
            print(f"tarvex audit: {name}: {error.strerror or error}", file=sys.stderr)
            status = EXIT_UNUSABLE
            continue
        try:
            verdict = _native.audit(payload)
        except ValueError as error:
            print(f"tarvex audit: {shown}: {error}", file=sys.stderr)
            status = EXIT_UNUSABLE
            continue
        matches: list[Any] = []
        if rules is not None:
            # A rule that cannot be evaluated counts as a match (tarvex.rules)
            # and is named on standard error.
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                matches = rules.audit(payload)
            for warning in caught:
                print(f"tarvex audit: {shown}: {warning.message}", file=sys.stderr)
            verdict["custom_rule_matches"] = [m.as_dict() for m in matches]
        detections = detector.scan(payload) if detector is not None else []
        if rules is not None or detector is not None:
            verdict["decision"] = decision(verdict, matches, detections)
            compliant = verdict["decision"]["compliant"]
        else:
            compliant = verdict["is_compliant"]
        print(json.dumps({"input": shown, **verdict}, ensure_ascii=False), flush=True)
        if not compliant and status == EXIT_OK:
            status = EXIT_FINDINGS
    return status


# The engine's risk levels, lowest first; a custom rule's severity counts as
# the level of the same name (info as LOW).
RISK_LEVELS = ("LOW", "MEDIUM", "HIGH", "CRITICAL")


def _detector() -> Any:
    """The detection layer as the configuration file found from the current
    directory up configures it (its ``detect`` table), else every family on."""
    from tarvex.detect import Detector, default_detector
    from tarvex.scanning import config

    found = config.find(os.getcwd(), None)
    if found is None or "detect" not in found[1]:
        return default_detector()
    path, table = found
    return Detector.from_config(table["detect"], base=os.path.dirname(path))


def decision(verdict: dict[str, Any], matches: list[Any],
             detections: Sequence[Any] = ()) -> dict[str, Any]:
    """The combined decision of the engine, the custom rules and the
    detection layer, beside the engine's keys (which stay as the engine gave
    them): compliant, the highest risk level, the rule IDs of all three (of
    detections, the blocking ones) and every match."""
    level = verdict["risk_level"]
    rank = RISK_LEVELS.index(level) if level in RISK_LEVELS else 0
    for match in [*matches, *detections]:
        label = match.severity.label.upper()
        if label in RISK_LEVELS and RISK_LEVELS.index(label) > rank:
            rank = RISK_LEVELS.index(label)
            level = label
    rule_ids = list(verdict.get("matched_rule_ids", []))
    rule_ids += [m.rule_id for m in matches if m.rule_id not in rule_ids]
    blocking = [d for d in detections if d.blocking]
    rule_ids += [d.rule_id for d in blocking if d.rule_id not in rule_ids]
    listed: list[dict[str, Any]] = [
        {"rule_id": rule_id, "family": "engine", "severity": None, "start": None, "end": None,
         "source": "engine"} for rule_id in verdict.get("matched_rule_ids", [])]
    listed += [{"rule_id": d.rule_id, "family": d.family, "severity": d.severity.label,
                "start": d.start, "end": d.end, "blocking": d.blocking, "source": "detection"}
               for d in detections]
    listed += [{"rule_id": m.rule_id, "family": "custom", "severity": m.severity.label,
                "start": None, "end": None, "source": "custom"} for m in matches]
    return {"compliant": verdict["is_compliant"] and not matches and not blocking,
            "risk_level": level, "rule_ids": rule_ids, "matches": listed}
