#include "matcher/pattern_db.hpp"

#include <array>
#include <cstdlib>
#include <vector>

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
    if (within_line && pattern.substr(i, 2) == "[^") {
      out += "[^\\n";
      ++i;
    } else if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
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

CompiledDb compile_pattern_db(PatternDbKind kind) {
  std::array<std::string, kPatternCount> texts;
  std::array<const char*, kPatternCount> expressions{};
  std::array<unsigned, kPatternCount> flags{};
  std::array<unsigned, kPatternCount> ids{};
  const bool ascii = kind == PatternDbKind::all_matches_ascii;
  const bool within_line = ascii || kind == PatternDbKind::all_matches;
  const unsigned base = ascii ? 0 : HS_FLAG_UTF8 | HS_FLAG_UCP;
  const bool single = !within_line;
  for (std::size_t i = 0; i < kPatternCount; ++i) {
    // The scanner's databases find matches within lines (see pattern_db.hpp).
    texts[i] = to_vectorscan_expression(BUILTIN_PATTERNS[i], within_line, ascii);
    expressions[i] = texts[i].c_str();
    flags[i] = single ? (base | HS_FLAG_SINGLEMATCH) : base;
    ids[i] = static_cast<unsigned>(i);
  }
  const unsigned mode = kind == PatternDbKind::audit_streaming ? HS_MODE_STREAM : HS_MODE_BLOCK;
  hs_database_t* db = nullptr;
  hs_compile_error_t* raw_error = nullptr;
  CompiledDb out;
  if (hs_compile_multi(expressions.data(), flags.data(), ids.data(), kPatternCount, mode, nullptr,
                       &db, &raw_error) != HS_SUCCESS) {
    const HsCompileError error(raw_error);
    out.error = error && error->message ? error->message : "unknown compiler error";
    if (error && error->expression >= 0) {
      out.error += " (pattern " + std::to_string(error->expression) + ")";
    }
    return out;
  }
  out.db.reset(db);
  return out;
}

std::string serialize_pattern_db(const hs_database_t* db) {
  char* raw_bytes = nullptr;
  std::size_t length = 0;
  if (hs_serialize_database(db, &raw_bytes, &length) != HS_SUCCESS) return {};
  const SerializedBytes bytes(raw_bytes);  // owned before the copy can throw
  return std::string(bytes.get(), length);
}

HsDatabase deserialize_pattern_db(std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  hs_database_t* db = nullptr;
  if (hs_deserialize_database(bytes.data(), bytes.size(), &db) != HS_SUCCESS) return nullptr;
  return HsDatabase(db);
}

}  // namespace tarvex
