"""What a model reads when the guard refuses a step of its run: the rules
that fired and, per rule, the healing payload's directive, so that an agent
can carry on another way rather than fail blind. Shared by the MCP guard and
the agent-framework adapters."""

from __future__ import annotations

import json
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from tarvex.guard import Decision


def block_message(decision: Decision, what: str) -> str:
    """``what`` names the refused part ("the tool's arguments")."""
    rules = ", ".join(decision.rule_ids) or "custom rules"
    lines = [f"Blocked by Tarvex: {what} broke policy ({rules}); the call was not completed."]
    for healing in decision.healing:
        name = healing.get("rule_name", "")
        directive = healing.get("reroute_directive", "")
        lines.append(f"{healing.get('violation_id', '')} {name}: {directive}".strip())
    return "\n".join(lines)


def as_text(value: Any) -> str:
    """A value an agent framework hands over (a string, a model, messages),
    as the text to audit: JSON for anything structured, so that every
    string in it is seen."""
    if isinstance(value, str):
        return value
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "replace")
    dump = getattr(value, "model_dump", None)
    if callable(dump):
        try:
            value = dump(mode="json")
        except Exception:  # noqa: BLE001 - any model that cannot dump itself is shown as text
            return str(value)
    return json.dumps(value, ensure_ascii=False, default=str)


def parsed(arguments: Any) -> Any:
    """A tool call's arguments as the tool will read them: a JSON text
    parsed (its escapes decoded), anything else as it is."""
    if isinstance(arguments, (str, bytes)):
        try:
            return json.loads(arguments)
        except (ValueError, RecursionError):
            return arguments
    return arguments
