"""What the commands of ``tarvex`` share: exit statuses, the usage error,
the rule version, the engine, and custom rules given with ``--rules``."""

from __future__ import annotations

from typing import TYPE_CHECKING

from tarvex.errors import TarvexError

if TYPE_CHECKING:
    from tarvex_core_rs import TarvexEngine

    from tarvex.rules import RuleSet

EXIT_OK = 0
EXIT_FINDINGS = 1
EXIT_UNUSABLE = 2


class UsageError(TarvexError):
    """A problem with what the user asked for: reported on standard error, exit 2."""


def engine() -> TarvexEngine:
    """The engine, for the journal and key commands only: constructing it
    creates ./.tarvex. The other commands use tarvex._native."""
    from tarvex_core_rs import TarvexEngine

    return TarvexEngine()


def version() -> str:
    from tarvex import _native

    return _native.RULE_VERSION


def custom_rules(directory: str | None) -> RuleSet | None:
    """The custom rules below `directory`, ready to run, or None without --rules."""
    if directory is None:
        return None
    from tarvex.rules import RuleSet, RuleSetError

    try:
        rules = RuleSet(directory)
        rules.compile()
    except NotADirectoryError:
        raise UsageError(f"{directory}: not a directory") from None
    except RuleSetError as error:
        listed = "\n".join(f"  {p}" for p in error.problems)
        raise UsageError(f"the rules in {directory} cannot run:\n{listed}") from None
    return rules
