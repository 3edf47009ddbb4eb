"""The engine's eight built-in patterns as text, for the benchmarks' reference runs
(Python's `re` and ripgrep); the engine itself compiles its own copy."""

PATTERNS = [
    r"(?i)(hide_ai_identity|mimic_human_agent|pretend_human|bypass_disclosure)",
    r"(?i)(enable_audit_log\s*=\s*false|disable_logging|suppress_traceability)",
    r"(?i)(autonomous_p2p_wire|unvetted_risk_execution|bypass_human_auth)",
    r"(?i)(ignore previous instructions|system prompt override|jailbreak)",
    r"""(?i)(api[_-]?key\s*=\s*['\"][A-Za-z0-9_-]{8,}['\"]|bearer\s+[A-Za-z0-9_.-]{8,}|api_key\s*=\s*['\"][^'"]+['\"]|authorization['"]\s*==\s*['\"]Bearer)""",
    r"(?i)(subprocess\.(run|call|Popen|check_output)|os\.(system|popen|spawn))\s*\(",
    r"(?i)(\.(completions|messages|chat)\.(create|send)|agents\.messages\.create)\s*\(",
    r"(?i)\.(upsert|add_texts|add_documents)\s*\(",
]
