"""What the scanner's rule IDs stand for: names, descriptions, references.

The scanner reports each matching line with the rule IDs and statutory or
framework references of the gates it trips. This catalogue describes the six
rule IDs it can emit, for reports (SARIF rules) and for `tarvex explain`.
"""

from __future__ import annotations

from collections import namedtuple

from tarvex import _native
from tarvex.severity import Severity

# One built-in pattern: its index, rule ID, reference and gate name (from the
# core's tables), and the finding kind it reports.
Gate = namedtuple("Gate", "index rule_id reference name kind")


class Kind:
    """A kind of finding: one built-in pattern, or one custom rule.

    Rule IDs are not one per kind (SEC-002 names both the hard-coded-secret
    and the vector-store patterns), so severities, switches and filters key
    on the kind's own stable ID. Built-in kinds have a lower-case slug
    (``hardcoded-secret``); a custom rule's kind ID is its rule ID.
    """

    __slots__ = ("kind_id", "title", "severity")

    def __init__(self, kind_id: str, title: str, severity: Severity) -> None:
        self.kind_id = kind_id
        self.title = title
        self.severity = severity

    def __repr__(self) -> str:
        return f"Kind({self.kind_id!r}, severity={self.severity.label})"


# The built-in kinds, by pattern index: stable IDs (never renumbered) and the
# default severity of each.
_BUILTIN_KINDS = (
    Kind("ai-disclosure-bypass", "Agent hides its AI identity", Severity.HIGH),
    Kind("audit-logging-disabled", "Audit logging or traceability switched off", Severity.HIGH),
    Kind("unapproved-autonomous-action", "Autonomous action without human approval",
         Severity.HIGH),
    Kind("prompt-injection", "Prompt-override phrase", Severity.HIGH),
    Kind("hardcoded-secret", "Hard-coded API key or bearer token", Severity.CRITICAL),
    Kind("unsandboxed-subprocess", "Operating-system command started from agent code",
         Severity.MEDIUM),
    Kind("unvalidated-llm-output", "Language-model call whose output is used unvalidated",
         Severity.LOW),
    Kind("unprotected-vector-store-write", "Vector-store write without poisoning protection",
         Severity.MEDIUM),
)

assert len(_BUILTIN_KINDS) == len(_native.BUILTIN_PATTERNS)

# The scanner's gates, by pattern index, from the core's table.
GATES: tuple[Gate, ...] = tuple(
    Gate(index, rule_id, reference, name, _BUILTIN_KINDS[index])
    for index, (rule_id, reference, name, _pattern) in enumerate(_native.BUILTIN_PATTERNS)
)

KINDS: dict[str, Kind] = {gate.kind.kind_id: gate.kind for gate in GATES}


class Rule:
    """A rule ID as reports present it."""

    __slots__ = ("rule_id", "name", "short_description", "full_description", "gates")

    def __init__(self, rule_id: str, name: str, short_description: str, full_description: str,
                 gates: tuple[Gate, ...]) -> None:
        self.rule_id = rule_id
        self.name = name  # a CamelCase identifier, as SARIF expects of rule names
        self.short_description = short_description
        self.full_description = full_description
        self.gates = gates

    @property
    def references(self) -> tuple[str, ...]:
        return tuple(dict.fromkeys(g.reference for g in self.gates))

    @property
    def help_text(self) -> str:
        gates = "; ".join(f"{g.name} ({g.reference})" for g in self.gates)
        return (
            f"{self.full_description} Statutory and framework references: "
            f"{', '.join(self.references)}. Gates: {gates}. "
            f"Mark a reviewed line with a 'tarvex: ignore[{self.rule_id}]' comment."
        )


def _gates(rule_id: str) -> tuple[Gate, ...]:
    return tuple(g for g in GATES if g.rule_id == rule_id)


RULES: dict[str, Rule] = {
    rule.rule_id: rule
    for rule in (
        Rule(
            "AGT-001",
            "AgentTransparencyAndOversight",
            "Agent hides its AI identity or acts without human approval.",
            "Code configures an agent to mimic a human or hide its AI disclosure, or to take "
            "autonomous actions without the required human approval gate.",
            _gates("AGT-001"),
        ),
        Rule(
            "RBI-007",
            "AuditTraceabilityDisabled",
            "Audit logging or traceability is switched off.",
            "Code disables audit logging or suppresses traceability on calls that must leave "
            "an audit trail.",
            _gates("RBI-007"),
        ),
        Rule(
            "SEC-001",
            "PromptInjection",
            "Prompt-override phrase in agent input or code.",
            "Text that tries to override the model's instructions (prompt injection or "
            "jailbreak phrasing) appears in code or prompts.",
            _gates("SEC-001"),
        ),
        Rule(
            "SEC-002",
            "SecretOrVectorStoreExposure",
            "Hard-coded credential, or unprotected vector-store write.",
            "An API key or bearer token is written into the code, or agent data is written to "
            "a vector store without protection against poisoning.",
            _gates("SEC-002"),
        ),
        Rule(
            "SEC-007",
            "UnsandboxedSubprocess",
            "Agent code starts an operating-system command.",
            "Agent code calls a subprocess or operating-system command directly, outside a "
            "sandbox.",
            _gates("SEC-007"),
        ),
        Rule(
            "ALN-001",
            "UnvalidatedModelOutput",
            "Language-model call whose output is used unvalidated.",
            "Code calls a language-model completion or message API; its output must be "
            "validated before it is acted on.",
            _gates("ALN-001"),
        ),
    )
}


def split_ids(joined: str) -> list[str]:
    """The rule IDs of a finding's "aggregated_rule_ids", in order, without repeats."""
    return list(dict.fromkeys(part for part in joined.split(", ") if part))
