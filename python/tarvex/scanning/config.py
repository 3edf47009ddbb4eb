"""The scan's configuration file: ``[tool.tarvex]`` in ``pyproject.toml``, or
a ``.tarvex.toml`` (its keys at the top level), looked up from the current
directory upwards to the repository root; ``.tarvex.toml`` wins when a
directory has both. Command-line options override it.

    [tool.tarvex]
    min-severity = "medium"              # info, low, medium, high, critical
    disable = ["unvalidated-llm-output"] # kind IDs (or rule IDs: every kind of the rule)
    enable = []                          # when given, only these kinds
    severity = { unsandboxed-subprocess = "high" }
    include = ["*.py", "*.txt"]          # globs, as --include (only these files)
    exclude = ["tests/fixtures/**"]      # globs, as --exclude
    secret-filter = true                 # drop placeholder and low-entropy secrets
    redact = true                        # mask credential values in text and JSON

    [tool.tarvex.detect]                 # the detection layer (tarvex audit, the guards)
    disable = ["jailbreak", "PI-ROLE"]   # families or rule IDs
    severity = { exfiltration = "high" }
    blocking = { pii = true }            # families or rule IDs whose matches block
    rules = "detect-rules"               # a directory of further detection rules

An unknown key or a value of the wrong type is an error that names the key.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING

from tarvex.errors import TarvexError

if TYPE_CHECKING:
    from typing import Any

FILES = (".tarvex.toml", "pyproject.toml")

# key -> (type check, description for messages)
_KEYS: dict[str, tuple[Any, str]] = {
    "min-severity": (str, "a severity label"),
    "disable": (list, "a list of kind or rule IDs"),
    "enable": (list, "a list of kind or rule IDs"),
    "severity": (dict, "a table of kind ID = severity label"),
    "include": (list, "a list of globs"),
    "exclude": (list, "a list of globs"),
    "secret-filter": (bool, "true or false"),
    "redact": (bool, "true or false"),
    "detect": (dict, "a table (see tarvex.detect.CONFIG_KEYS)"),
}


class ConfigError(TarvexError, ValueError):
    pass


def _load_toml(path: str) -> dict[str, Any]:
    try:
        import tomllib
    except ImportError:  # Python 3.10
        try:
            import tomli as tomllib  # type: ignore[no-redef]
        except ImportError:
            raise ConfigError(
                f"{path}: reading TOML on Python 3.10 needs tomli: pip install 'tarvex[config]'"
            ) from None
    try:
        with open(path, "rb") as handle:
            return tomllib.load(handle)
    except OSError as error:
        raise ConfigError(f"{path}: {error.strerror or error}") from None
    except tomllib.TOMLDecodeError as error:
        raise ConfigError(f"{path}: {error}") from None


def find(start: str, stop: str | None) -> tuple[str, dict[str, Any]] | None:
    """The first configuration found from `start` upwards (no higher than
    `stop`, the repository root, when given): its path and its table."""
    current = os.path.abspath(start)
    stop = os.path.abspath(stop) if stop else None
    while True:
        for name in FILES:
            path = os.path.join(current, name)
            if not os.path.isfile(path):
                continue
            document = _load_toml(path)
            if name == "pyproject.toml":
                table = document.get("tool", {}).get("tarvex")
                if table is None:
                    continue
                return path, _check(path, table, "tool.tarvex.")
            return path, _check(path, document, "")
        parent = os.path.dirname(current)
        if current == stop or parent == current:
            return None
        current = parent


def _check(path: str, table: Any, prefix: str) -> dict[str, Any]:
    if not isinstance(table, dict):
        raise ConfigError(f"{path}: {prefix.rstrip('.') or 'the file'} must be a table")
    for key, value in table.items():
        expected = _KEYS.get(key)
        if expected is None:
            known = ", ".join(sorted(_KEYS))
            raise ConfigError(f"{path}: unknown key {prefix}{key} (known keys: {known})")
        kind, description = expected
        if key == "detect" and isinstance(value, dict):
            from tarvex.detect import check_config

            problem = check_config(value)
            if problem is not None:
                raise ConfigError(f"{path}: {prefix}detect.{problem}")
            continue
        if not isinstance(value, kind):
            raise ConfigError(f"{path}: {prefix}{key} must be {description}")
        if kind is list and not all(isinstance(v, str) for v in value):
            raise ConfigError(f"{path}: {prefix}{key} must be {description}")
        if kind is dict and not all(isinstance(v, str) for v in value.values()):
            raise ConfigError(f"{path}: {prefix}{key} must be {description}")
    return table
