/*
 * Turns the built-in patterns into Vectorscan databases and carries compiled databases to and from
 * bytes. Each pattern text is rewritten by to_vectorscan_expression. compile_pattern_db picks that
 * rewrite, the flags, the pattern count and the mode from the database kind. The serialise and
 * deserialise pair lets databases built ahead of time be embedded and loaded back.
 * missing_cpu_feature is the gate to run before any other Vectorscan call.
 */
#include "matcher/pattern_db.hpp"

#include <array>
#include <cstdlib>
#include <vector>

#include "matcher/audit_gate_table.hpp"
#include "matcher/builtin_patterns.hpp"

namespace tarvex {

namespace {

// Vectorscan's default allocator is malloc.
void free_serialized(char* bytes) noexcept { std::free(bytes); }
using SerializedBytes = CHandle<char, free_serialized>;

}  // namespace

std::string to_vectorscan_expression(std::string_view pattern, bool within_line, bool ascii_text) {
  std::string out;
  out.reserve(pattern.size() + 64);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A negated class gains "\n" right after its "^", so "[^'"]" becomes "[^\n'"]". The ++i skips
    // the "^" already written.
    if (within_line && pattern.substr(i, 2) == "[^") {
      out += "[^\\n";
      ++i;
    } else if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      // Escapes are copied as whole pairs, so an escaped backslash followed by "s" is never taken
      // for `\s`, nor "\[^" for a class.
      if (pattern[i + 1] == 's') {
        // For example, `\s*=` becomes the full White_Space class for `audit`, the class without
        // "\n" for `all_matches`, and the ASCII class for `all_matches_ascii`.
        out += !within_line ? kWhiteSpaceClass
               : ascii_text ? kAsciiWhiteSpaceClassWithinLine
                            : kWhiteSpaceClassWithinLine;
      } else {
        out += pattern.substr(i, 2);
      }
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string_view cpu_tier_name(CpuTier tier) noexcept {
  switch (tier) {
    case CpuTier::avx512vbmi:
      return "avx512vbmi";
    case CpuTier::avx512:
      return "avx512";
    case CpuTier::avx2:
      return "avx2";
    case CpuTier::generic:
      break;
  }
  return "generic";
}

hs_platform_info_t cpu_tier_platform(CpuTier tier) noexcept {
  hs_platform_info_t platform{};
  platform.tune = HS_TUNE_FAMILY_GENERIC;
  switch (tier) {
    case CpuTier::avx512vbmi:
      platform.cpu_features = HS_CPU_FEATURES_AVX2 | HS_CPU_FEATURES_AVX512 |
                              HS_CPU_FEATURES_AVX512VBMI;
      break;
    case CpuTier::avx512:
      platform.cpu_features = HS_CPU_FEATURES_AVX2 | HS_CPU_FEATURES_AVX512;
      break;
    case CpuTier::avx2:
      platform.cpu_features = HS_CPU_FEATURES_AVX2;
      break;
    case CpuTier::generic:
      break;
  }
  return platform;
}

std::optional<std::string_view> missing_cpu_feature() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  // Vectorscan's x86 floor is x86-64-v2; these are the parts of it that it
  // uses, in the order a CPU model gained them.
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("ssse3")) return "SSSE3";
  if (!__builtin_cpu_supports("sse4.1")) return "SSE4.1";
  if (!__builtin_cpu_supports("sse4.2")) return "SSE4.2";
  if (!__builtin_cpu_supports("popcnt")) return "POPCNT";
#endif
  // On non-x86 builds this is the only check.
  if (hs_valid_platform() != HS_SUCCESS) return "the instruction set Vectorscan was built for";
  return std::nullopt;
}

Result<HsDatabase> compile_pattern_db(PatternDbKind kind, const hs_platform_info_t* platform) {
  // A null platform means this process's own scan platform.
  if (platform == nullptr) platform = &scan_runtime().platform;
  std::array<std::string, kPatternCount> texts;
  std::array<const char*, kPatternCount> expressions{};
  std::array<unsigned, kPatternCount> flags{};
  std::array<unsigned, kPatternCount> ids{};
  // Trace by kind. `gate_ends` gets 5 patterns with UTF-8 and UCP flags, every match reported.
  // `audit` gets all 8, each reported once. `all_matches_ascii` gets 8 within-line patterns with
  // no flags. `audit_streaming` is `audit` in stream mode.
  const bool ascii = kind == PatternDbKind::all_matches_ascii;
  const bool within_line = ascii || kind == PatternDbKind::all_matches;
  const unsigned base = ascii ? 0 : HS_FLAG_UTF8 | HS_FLAG_UCP;
  // gate_ends reports every match of the gates alone; audit each pattern once.
  const bool single = !within_line && kind != PatternDbKind::gate_ends;
  const std::size_t count = kind == PatternDbKind::gate_ends ? kGateCount : kPatternCount;
  for (std::size_t i = 0; i < count; ++i) {
    // The scanner's databases find matches within lines (see pattern_db.hpp).
    texts[i] = to_vectorscan_expression(BUILTIN_PATTERNS[i], within_line, ascii);
    // The pointers point into `texts`, which must outlive hs_compile_multi.
    expressions[i] = texts[i].c_str();
    flags[i] = single ? (base | HS_FLAG_SINGLEMATCH) : base;
    ids[i] = static_cast<unsigned>(i);
  }
  // Only `audit_streaming` compiles in stream mode; the other four kinds use block mode.
  const unsigned mode = kind == PatternDbKind::audit_streaming ? HS_MODE_STREAM : HS_MODE_BLOCK;
  hs_database_t* db = nullptr;
  hs_compile_error_t* raw_error = nullptr;
  if (hs_compile_multi(expressions.data(), flags.data(), ids.data(), static_cast<unsigned>(count), mode,
                       platform, &db, &raw_error) != HS_SUCCESS) {
    // The handle frees the compiler's error on every path. The pattern index is appended only when
    // the error names one.
    const HsCompileError error(raw_error);
    std::string message = error && error->message ? error->message : "unknown compiler error";
    if (error && error->expression >= 0) {
      message += " (pattern " + std::to_string(error->expression) + ")";
    }
    return Failure(std::move(message));
  }
  return HsDatabase(db);
}

std::string serialize_pattern_db(const hs_database_t* db) {
  char* raw_bytes = nullptr;
  std::size_t length = 0;
  // Failure yields an empty string, which deserialize_pattern_db also rejects.
  if (hs_serialize_database(db, &raw_bytes, &length) != HS_SUCCESS) return {};
  const SerializedBytes bytes(raw_bytes);  // owned before the copy can throw
  return std::string(bytes.get(), length);
}

HsDatabase deserialize_pattern_db(std::string_view bytes) {
  // An empty view, as embedded_pattern_db returns for a skipped tier, gives null without calling
  // Vectorscan.
  if (bytes.empty()) return nullptr;
  hs_database_t* db = nullptr;
  if (hs_deserialize_database(bytes.data(), bytes.size(), &db) != HS_SUCCESS) return nullptr;
  return HsDatabase(db);
}

}  // namespace tarvex
