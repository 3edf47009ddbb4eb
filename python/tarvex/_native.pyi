"""Native entry points of the tarvex package beside the engine.

Loaded from the engine's shared library by ``import tarvex``; reach it as
``from tarvex import _native``. Nothing here touches the current directory.
"""

from typing import Final

RULE_VERSION: Final[str]
"""The engine's rule version, "6.0.0"."""

BUILTIN_PATTERNS: Final[tuple[tuple[str, str, str, str], ...]]
"""By pattern index: (rule_id, statutory_reference, gate_name, pattern)."""

AUDIT_GATES: Final[tuple[tuple[int, str, str], ...]]
"""The audit's gates in order: (pattern_index, rule_id, violation_message)."""

STATUTORY_MAPPINGS: Final[tuple[tuple[str, str, str, str, str, str], ...]]
"""(rule_id, framework_id, statute_title, primary_article, jurisdiction,
penalty_level); the rows of one rule ID are consecutive, in stored order."""
