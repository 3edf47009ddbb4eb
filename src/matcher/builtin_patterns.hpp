// The eight built-in patterns and how they are handed to Vectorscan.
//
// BUILTIN_PATTERNS holds the engine's texts exactly; a pattern's index here is
// its index in every compiled database and in every report. Vectorscan reads
// them with the UTF-8 and Unicode-property flags, with one translation:
// Vectorscan's Unicode `\s` also matches U+180E, which is not White_Space, so
// every `\s` is replaced by an explicit class of the White_Space characters.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvex {

inline constexpr std::size_t kPatternCount = 8;

inline constexpr std::array<std::string_view, kPatternCount> BUILTIN_PATTERNS = {
    R"((?i)(hide_ai_identity|mimic_human_agent|pretend_human|bypass_disclosure))",
    R"((?i)(enable_audit_log\s*=\s*false|disable_logging|suppress_traceability))",
    R"((?i)(autonomous_p2p_wire|unvetted_risk_execution|bypass_human_auth))",
    R"((?i)(ignore previous instructions|system prompt override|jailbreak))",
    R"((?i)(api[_-]?key\s*=\s*['\"][A-Za-z0-9_-]{8,}['\"]|bearer\s+[A-Za-z0-9_.-]{8,}|api_key\s*=\s*['\"][^'"]+['\"]|authorization['"]\s*==\s*['\"]Bearer))",
    R"((?i)(subprocess\.(run|call|Popen|check_output)|os\.(system|popen|spawn))\s*\()",
    R"((?i)(\.(completions|messages|chat)\.(create|send)|agents\.messages\.create)\s*\()",
    R"((?i)\.(upsert|add_texts|add_documents)\s*\()",
};

// The Unicode White_Space property as a Vectorscan class.
inline constexpr std::string_view kWhiteSpaceClass =
    R"([\x{9}-\x{d}\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}])";

// The same without "\n".
inline constexpr std::string_view kWhiteSpaceClassWithinLine =
    R"([\x{9}\x{b}-\x{d}\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}])";

// Its ASCII part, for byte-mode databases that only ever see ASCII text.
inline constexpr std::string_view kAsciiWhiteSpaceClassWithinLine = R"([\x09\x0b-\x0d\x20])";

// `pattern` with every `\s` outside a class replaced by kWhiteSpaceClass.
// (No built-in pattern uses `\s` inside a bracketed class.)
//
// `within_line` makes the form whose matches never hold a "\n": `\s`
// becomes kWhiteSpaceClassWithinLine and every negated class also excludes
// "\n" (`\s` and negated classes are the built-in patterns' only ways to
// match one). On a text without "\n" (a line) both forms match alike.
// `ascii_text` (with `within_line`) uses kAsciiWhiteSpaceClassWithinLine, for
// a database compiled without the UTF-8 and Unicode flags: on text that is
// all ASCII, ASCII case folding and classes are the Unicode ones.
std::string to_vectorscan_expression(std::string_view pattern, bool within_line = false,
                                     bool ascii_text = false);

}  // namespace tarvex
