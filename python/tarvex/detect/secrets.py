"""Provider-format secrets and personal data: what each of the core's rules finds.

The core finds them (``tarvex._native.find_secrets``): one pass of a compiled
database over the text, then each candidate's own check (a checksum, a
decodable header, an issuer's prefix and the Luhn check, an IBAN's mod-97,
the rules of US social security numbers) and the placeholder filter of
``tarvex scan``'s hard-coded-secret kind, so that documentation
(``AKIAIOSFODNN7EXAMPLE``, ``your-api-key-here``), hashes, UUIDs and base64
of ordinary text are not reported. Offsets are bytes of the UTF-8 text.

:data:`RULES` describes every rule the finder can report, by rule ID, in
the core's order::

    >>> from tarvex.detect.secrets import RULES
    >>> RULES["SECRET-GITHUB-TOKEN"].severity
    <Severity.CRITICAL: 4>

Two families: ``"secret"`` (credentials; blocking by default) and ``"pii"``
(personal data, at a lower severity; reported but not blocking by default:
an e-mail address in a request is ordinary traffic).
"""

from __future__ import annotations

import dataclasses
import types
from collections.abc import Mapping

from tarvex import _native
from tarvex.severity import Severity

__all__ = ["FAMILIES", "RULES", "SecretRule"]

FAMILIES = ("secret", "pii")


@dataclasses.dataclass(frozen=True, slots=True)
class SecretRule:
    """One format the finder knows."""

    rule_id: str
    name: str
    family: str  # "secret" or "pii"
    severity: Severity
    references: tuple[str, ...]  # frameworks and weakness lists, e.g. "CWE-798"
    description: str
    blocking: bool  # whether a match blocks by default: secrets do, personal data does not

    def as_dict(self) -> dict[str, object]:
        """Plain data: the fields, the severity as its label."""
        return {
            "rule_id": self.rule_id,
            "name": self.name,
            "family": self.family,
            "severity": self.severity.label,
            "references": list(self.references),
            "description": self.description,
            "blocking": self.blocking,
        }


def _rule(row: tuple[str, str, str, str, tuple[str, ...], str]) -> SecretRule:
    rule_id, name, family, severity, references, description = row
    return SecretRule(rule_id, name, family, Severity[severity.upper()], references, description,
                      blocking=family == "secret")


RULES: Mapping[str, SecretRule] = types.MappingProxyType(
    {row[0]: _rule(row) for row in _native.SECRET_RULES})
"""Every rule, by rule ID, in the core's order (read-only)."""
