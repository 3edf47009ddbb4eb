/*
 * Turns the per-file line matches of a scan into a findings report and its JSON text. The helpers
 * near the top pull credential values out of lines the secret pattern hits, judge whether those
 * values are placeholders, mask them, and read `tarvex: ignore` comments. make_findings runs the
 * phases in a fixed order: collect items per task on the pool, sort, number occurrences and
 * fingerprint, drop unchanged lines, mark the baseline, count. Each phase asks keep_going and can
 * end with an interrupted result. render_json then needs those records and fingerprints, plus the
 * same files, whose line text and moved redaction deques the items' views point into.
 */
#include "scanner/findings_report.hpp"

// Must be defined before pcre2.h is included: it selects the 8-bit library, so the pcre2_* names
// below take bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <cmath>
#include <memory>
#include <numeric>
#include <span>

#include "common/c_handle.hpp"
#include "common/hex.hpp"
#include "common/json_string.hpp"
#include "common/unicode.hpp"
#include "matcher/builtin_patterns.hpp"
#include "common/pool.hpp"

namespace tarvex::scanner {

namespace {

// --- compiled expressions (ASCII text only) ---

using Code = CHandle<pcre2_code, pcre2_code_free>;
using MatchData = CHandle<pcre2_match_data, pcre2_match_data_free>;
using DigestContext = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;

// No compile options are passed and the error code and offset are thrown away. A pattern that
// fails to compile yields a null Code, which matches() and secret_values() treat as matching
// nothing.
Code compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0,
                            &error, &offset, nullptr));
}

// PCRE2_UTF makes pattern and subject be read as UTF-8 code points, so classes such as \x{a0} and
// \p{L} apply to whole characters; `flags` are added on top.
Code compile_utf(std::string_view pattern, std::uint32_t flags = 0) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                            PCRE2_UTF | flags, &error, &offset, nullptr));
}

// Two parallel sets: secret_values picks the plain pair for all-ASCII lines and the UTF pair
// otherwise, so each line is matched with the matching notion of whitespace.
struct Expressions {
  Code secret;  // the hard-coded-secret pattern (ASCII text)
  Code value;   // the credential value within its match (ASCII text)
  // The same for UTF-8 text, and the placeholder rules that depend on
  // Unicode: the placeholder words (case folded), a lower-case word.
  Code secret_utf;
  Code value_utf;
  Code placeholder_words_utf;
  Code lower_word_utf;
};

// Built once, on the first call; the initialisation of a function-local static is thread-safe, so
// pool workers can call this concurrently.
const Expressions& expressions() {
  static const Expressions compiled = [] {
    Expressions e;
    for (std::size_t i = 0; i < kPatternCount; ++i) {
      // The secret pattern is the built-in one whose text contains "api[_-]?key". If several do,
      // the last wins; if none does, secret stays null and secret_values finds nothing.
      if (BUILTIN_PATTERNS[i].find("api[_-]?key") != std::string_view::npos) {
        // As the matcher reads it on a line: "\s" as White_Space (its ASCII
        // part on ASCII text).
        e.secret = compile(to_vectorscan_expression(BUILTIN_PATTERNS[i], true, true));
        e.secret_utf = compile_utf(to_vectorscan_expression(BUILTIN_PATTERNS[i], true));
      }
    }
    // The quoted value at the match's end, or the token after "bearer";
    // "\s" as Python's str patterns read it on ASCII text.
    e.value = compile(
        R"((['"])([^'"]*)\1[\t\n\x0b\x0c\r\x1c-\x1f ]*$|(?i:bearer)[\t\n\x0b\x0c\r\x1c-\x1f ]+)"
        R"(([^\t\n\x0b\x0c\r\x1c-\x1f ]+)$)");
    // The same on UTF-8 text, "\s" as the characters of str.isspace().
    const std::string space =
        R"(\t\n\x0b\x0c\r\x1c-\x20\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f})"
        R"(\x{205f}\x{3000})";
    // Group 1 is the opening quote and group 2 the quoted value, which must reach the end of the
    // secret match apart from trailing spaces. Group 3 is the last token after "bearer".
    // secret_values reads the groups by these numbers.
    e.value_utf = compile_utf(R"((['"])([^'"]*)\1[)" + space + R"(]*$|(?i:bearer)[)" + space +
                              R"(]+([^)" + space + R"(]+)$)");
    // Unanchored and caseless, so a word anywhere in the value counts: "MyTestKey" matches on
    // "test". "your[-_]?" therefore matches any "your".
    e.placeholder_words_utf = compile_utf(
        R"(example|sample|placeholder|dummy|fake|test|changeme|change[-_]me|your[-_]?|xxx|)"
        R"(redacted|replace|insert|todo|secret[-_]?here|key[-_]?here|token[-_]?here|\.\.\.|<|>|)"
        R"(\$\{|\{\{|%\(|\*\*\*)",
        PCRE2_CASELESS);
    // str.isalpha() and str.islower(): letters only, at least one lower-case
    // character, none upper- or title-case.
    e.lower_word_utf =
        compile_utf(R"(^(?=.*\p{Lowercase})(?!.*[\p{Uppercase}\p{Lt}])\p{L}+$)",
                    PCRE2_UCP | PCRE2_DOTALL);
    return e;
  }();
  return compiled;
}

// A fresh match block is made for each call. The pattern may match at any offset, so unanchored
// patterns test for containment.
bool matches(const Code& code, std::string_view text) {
  if (!code) return false;
  MatchData data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
  return data && pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             0, 0, data.get(), nullptr) >= 0;
}

// --- Unicode helpers for the suppression comment ---

// The code point at `at` and its length (valid UTF-8 assumed; a stray byte
// counts as itself).
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  // Lead byte decides the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three, otherwise
  // four. For "é" (0xC3 0xA9): (0xC3 & 0x1F) << 6 | (0xA9 & 0x3F) = 0xE9.
  const auto byte = static_cast<unsigned char>(text[at]);
  std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2
                                     : byte < 0xF0   ? 3
                                                     : 4;
  // A continuation byte met as a lead is taken alone, so a scan always advances and never stalls
  // on bad input.
  if (byte >= 0x80 && byte < 0xC0) length = 1;
  // A sequence cut off by the end of the text is returned as its lead byte with length 1, so no
  // read goes past the view.
  if (at + length > text.size()) return {byte, 1};
  // Continuation bytes are not checked for the 10xxxxxx form; only their low six bits are used.
  char32_t c = length == 1 ? byte : length == 2 ? (byte & 0x1F)
                                : length == 3   ? (byte & 0x0F)
                                                : (byte & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return {c, length};
}

// Python's str.isspace().
bool is_python_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns the index of the first non-space code point, or text.size() when the rest is all space.
std::size_t skip_spaces(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    auto [c, length] = decode(text, at);
    if (!is_python_space(c)) break;
    at += length;
  }
  return at;
}

// str.strip() of Python.
std::string_view python_strip(std::string_view text) {
  // `end` trails the byte just after the last non-space code point seen. For "  ab \t", begin 2
  // and end 4 give "ab"; all-space text gives an empty view.
  std::size_t begin = skip_spaces(text, 0);
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    auto [c, length] = decode(text, at);
    at += length;
    if (!is_python_space(c)) end = at;
  }
  return text.substr(begin, end - begin);
}

// False on empty text, so an empty piece between two underscores never counts as lower case.
bool lower_ascii_letters(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](char c) { return c >= 'a' && c <= 'z'; });
}

bool is_upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Environment-variable names (OPENAI_API_KEY), identifiers (access_token),
// a word of prose ("authentication.").
bool name_like(std::string_view value) {
  // Split on '_'. It is "upper" when the head starts with A–Z and every piece is non-empty
  // capitals or digits ("OPENAI_API_KEY"). It is "lower" when every piece is non-empty a–z only
  // ("access_token"). "API__KEY" and "key_2" are neither.
  if (value.find('_') != std::string_view::npos) {
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    while (true) {
      const std::size_t bar = value.find('_', from);
      // With no further '_' the length is npos, which takes the rest of the value as the last
      // piece.
      pieces.push_back(value.substr(from, bar == std::string_view::npos ? bar : bar - from));
      if (bar == std::string_view::npos) break;
      from = bar + 1;
    }
    const std::string_view head = pieces.front();
    bool upper = !head.empty() && head[0] >= 'A' && head[0] <= 'Z' &&
                 std::all_of(head.begin(), head.end(), is_upper_or_digit);
    bool lower = lower_ascii_letters(head);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      upper = upper && !pieces[i].empty() &&
              std::all_of(pieces[i].begin(), pieces[i].end(), is_upper_or_digit);
      lower = lower && lower_ascii_letters(pieces[i]);
    }
    if (upper || lower) return true;
  }
  // One trailing punctuation mark after lower-case letters reads as prose: "authentication." gives
  // true. The size of at least 2 keeps the rest non-empty.
  if (value.size() >= 2 && std::string_view(".,;:!?)").find(value.back()) != std::string_view::npos) {
    return lower_ascii_letters(value.substr(0, value.size() - 1));
  }
  return false;
}

// The ASCII counterpart of placeholder_words_utf, with each optional separator spelled out, tested
// as substrings of the lower-cased value.
constexpr std::array<std::string_view, 31> kPlaceholderWords = {
    "example", "sample", "placeholder", "dummy", "fake", "test",
    "changeme", "change-me", "change_me", "your", "xxx", "redacted",
    "replace", "insert", "todo", "secrethere", "secret-here", "secret_here",
    "keyhere", "key-here", "key_here", "tokenhere", "token-here", "token_here",
    "...", "<", ">", "${", "{{", "%(",
    "***"};

// The counts of a text's code points (bytes of ASCII text) in order of
// first appearance, as collections.Counter keeps them.
std::vector<std::size_t> character_counts(std::string_view text) {
  // On ASCII text each slot holds an index plus one, so 0 means unseen. "abca" gives counts [2, 1,
  // 1]. Other text decodes code points and keys a map on them instead.
  std::vector<std::size_t> counts;
  if (is_ascii(text)) {
    std::array<std::size_t, 128> slot{};
    for (char c : text) {
      std::size_t& at = slot[static_cast<unsigned char>(c)];
      if (at == 0) {
        counts.push_back(0);
        at = counts.size();
      }
      ++counts[at - 1];
    }
    return counts;
  }
  std::unordered_map<char32_t, std::size_t> slot;
  for (std::size_t at = 0; at < text.size();) {
    auto [c, length] = decode(text, at);
    at += length;
    auto [it, fresh] = slot.try_emplace(c, counts.size());
    if (fresh) counts.push_back(0);
    ++counts[it->second];
  }
  return counts;
}

// Shannon entropy in bits. Counts [2, 1, 1] give p = 0.5, 0.25, 0.25 and terms −0.5 each, so
// −(−1.5) = 1.5. The term order follows first appearance, which the compensated sum's rounding
// depends on.
double entropy(const std::vector<std::size_t>& counts, bool compensated) {
  std::size_t characters = 0;
  for (const std::size_t count : counts) characters += count;
  if (characters == 0) return 0.0;
  const auto total = static_cast<double>(characters);
  double sum = 0.0;
  double compensation = 0.0;
  bool first = true;
  for (const std::size_t count : counts) {
    const double p = static_cast<double>(count) / total;
    const double term = p * std::log2(p);
    // The first term seeds the sum, so compensation starts with the first addition. Later terms
    // keep a running error from whichever operand is larger in magnitude.
    if (first) {
      sum = term;
      first = false;
    } else if (compensated) {
      const double t = sum + term;
      compensation += std::fabs(sum) >= std::fabs(term) ? (sum - t) + term : (term - t) + sum;
      sum = t;
    } else {
      sum += term;
    }
  }
  // The error term is applied only when it is non-zero and finite, so a NaN or infinite correction
  // never spoils the sum.
  if (compensated && compensation != 0.0 && std::isfinite(compensation)) sum += compensation;
  return -sum;
}

// --- the report ---

void append_uint(std::string& out, std::uint64_t value) { out += std::to_string(value); }

using Item = FindingRecord;

// SHA-256, fetched once for the process.
const EVP_MD* sha256() {
  // Fetched on first use and kept for the process; null when the provider has no SHA-256, which
  // hex_digest checks on every call.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Any failed digest step sets the length to 0, so nothing is encoded and the fingerprint stays all
// '0' characters. Otherwise at most the first 32 digest bytes are encoded over that fill.
void hex_digest(EVP_MD_CTX* context, std::string_view key, Fingerprint& out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (sha256() == nullptr || EVP_DigestInit_ex2(context, sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context, key.data(), key.size()) != 1 ||
      EVP_DigestFinal_ex(context, digest, &length) != 1) {
    length = 0;
  }
  out.fill('0');
  hex_encode_to(std::span<const std::uint8_t>(digest, std::min(length, 32U)), out.data());
}

// Identical lines of one kind in one file.
struct LineKey {
  std::uint32_t repo = 0;
  std::uint32_t kind = 0;
  std::string_view content;
  bool operator==(const LineKey&) const = default;
};

// Repo id and kind are mixed into the string hash. A collision only costs lookup time, since
// operator== compares all three fields.
struct LineKeyHash {
  std::size_t operator()(const LineKey& key) const noexcept {
    return std::hash<std::string_view>()(key.content) ^
           ((std::size_t{key.repo} << 20) * 0x9E3779B97F4A7C15ULL) ^ key.kind;
  }
};

// work(begin, end) over [0, count) in pieces on the scan pool; false when
// keep_going (asked on the calling thread meanwhile) said to stop.
bool in_parallel(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work,
                 const std::function<bool()>& keep_going) {
  // Each call gets its own stop flag, so a stop in one phase leaves nothing set for the next.
  std::atomic<bool> stop{false};
  return run_on_pool(count, work, stop, keep_going);
}

// Writes a JSON object in the vector's order; an empty vector gives "{}".
void append_counts(std::string& out,
                   const std::vector<std::pair<std::string, std::uint64_t>>& counts) {
  out += '{';
  bool first = true;
  for (const auto& [name, count] : counts) {
    if (!first) out += ", ";
    first = false;
    append_json_string(out, name);
    out += ": ";
    append_uint(out, count);
  }
  out += '}';
}

// Rank of each of `count` entries by key_of(i), equal keys sharing a rank:
// sorting by rank sorts by key, and comparing ranks costs no string compare.
template <typename KeyOf>
std::vector<std::uint32_t> dense_ranks(std::size_t count, KeyOf key_of) {
  // Keys ["b", "a", "b"] sort to order [1, 0, 2], which gives ranks a = 0 and b = 1, so rank_of =
  // [1, 0, 1]. Indices are 32-bit, so count must fit in 32 bits.
  std::vector<std::uint32_t> order(count), rank_of(count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return key_of(a) < key_of(b); });
  std::uint32_t rank = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0 && key_of(order[i]) != key_of(order[i - 1])) ++rank;
    rank_of[order[i]] = rank;
  }
  return rank_of;
}

}  // namespace

// Repeats the secret pattern along the line. Inside each match's own text it runs value_of, and
// records the credential's byte range in line coordinates.
std::vector<Span> secret_values(std::string_view line) {
  std::vector<Span> values;
  const Expressions& e = expressions();
  const bool ascii = is_ascii(line);
  const Code& secret = ascii ? e.secret : e.secret_utf;
  const Code& value_of = ascii ? e.value : e.value_utf;
  if (!secret || !value_of) return values;
  MatchData outer(pcre2_match_data_create_from_pattern(secret.get(), nullptr));
  MatchData inner(pcre2_match_data_create_from_pattern(value_of.get(), nullptr));
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(line.data());
  std::size_t at = 0;
  // `<=` allows one last attempt at the line's end, where an empty match can still occur.
  while (at <= line.size()) {
    if (pcre2_match(secret.get(), subject, line.size(), at, 0, outer.get(), nullptr) < 0) break;
    const PCRE2_SIZE* found = pcre2_get_ovector_pointer(outer.get());
    const std::size_t start = found[0];
    const std::size_t end = found[1];
    if (pcre2_match(value_of.get(), subject + start, end - start, 0, 0, inner.get(), nullptr) >=
        0) {
      const PCRE2_SIZE* value = pcre2_get_ovector_pointer(inner.get());
      const std::uint32_t pairs = pcre2_get_ovector_count(inner.get());
      std::size_t group = 2;
      // When the bearer alternative matched, group 2 is unset and group 3 holds the token.
      if (pairs <= 2 || value[4] == PCRE2_UNSET) group = 3;
      // The group must exist in the ovector, be set, and be non-empty, so `key=""` adds no span.
      if (group < pairs && value[2 * group] != PCRE2_UNSET && value[2 * group + 1] > value[2 * group]) {
        values.emplace_back(start + value[2 * group], start + value[2 * group + 1]);
      }
    }
    // After a non-empty match, the search resumes at its end. After an empty match it steps one
    // whole code point, or one past the end, which ends the loop. This keeps the same empty match
    // from repeating and keeps starts on character boundaries, as UTF mode requires.
    at = end > start || end >= line.size() ? end + (end > start ? 0 : 1) : end + decode(line, end).second;
  }
  return values;
}

bool is_placeholder(std::string_view value, bool compensated) {
  if (!is_ascii(value)) {
    const Expressions& e = expressions();
    if (matches(e.placeholder_words_utf, value) || matches(e.lower_word_utf, value)) return true;
    if (name_like(value)) return true;  // ASCII names only
    const std::vector<std::size_t> counts = character_counts(value);
    // A value with at most 4 distinct code points, or under 3 bits of entropy, is a placeholder.
    // Eight characters with equal counts give exactly 3.0 bits and so pass as a real value.
    return counts.size() <= 4 || entropy(counts, compensated) < 3.0;
  }
  // Lower-cased by hand, ASCII only, just for the substring test against kPlaceholderWords.
  std::string lower(value);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : kPlaceholderWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  // Tested on the original value, so any capital letter keeps it from counting as an all-lower
  // word.
  if (lower_ascii_letters(value)) return true;
  if (name_like(value)) return true;
  // Distinct bytes; on ASCII text these are the same as the distinct code points counted on the
  // other path.
  std::array<bool, 256> seen{};
  std::size_t distinct = 0;
  for (char c : value) {
    auto& flag = seen[static_cast<unsigned char>(c)];
    if (!flag) {
      flag = true;
      ++distinct;
    }
  }
  return distinct <= 4 || entropy(character_counts(value), compensated) < 3.0;
}

// Spans are clamped to the line and to start ≤ end, sorted, and overlapping ones merged; spans
// that only touch stay separate. Each merged span becomes exactly eight asterisks whatever its
// length. For "key='abc'" with span (5, 8) the result is "key='********'".
std::string redact(std::string_view line, const std::vector<Span>& spans) {
  std::vector<Span> sorted;
  sorted.reserve(spans.size());
  for (auto [start, end] : spans) {
    end = std::min(end, line.size());
    sorted.emplace_back(std::min(start, end), end);
  }
  std::sort(sorted.begin(), sorted.end());
  std::vector<Span> merged;
  for (const Span& span : sorted) {
    if (!merged.empty() && span.first < merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  std::string out(line);
  // Replacing from the right keeps the earlier spans' offsets valid while the string changes
  // length.
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
    out.replace(it->first, it->second - it->first, "********");
  }
  return out;
}

// Finds "tarvex:", optional spaces, then "ignore". A bare "ignore", or a "[" never closed,
// suppresses every kind. A list suppresses only when one comma-separated, stripped entry equals
// either id: "tarvex: ignore[ A1 , B2]" matches "A1".
bool inline_suppression(std::string_view line, std::string_view first_id,
                        std::string_view second_id) {
  constexpr std::string_view kMarker = "tarvex:";
  std::size_t from = 0;
  while (true) {
    const std::size_t at = line.find(kMarker, from);
    if (at == std::string_view::npos) return false;
    std::size_t next = skip_spaces(line, at + kMarker.size());
    // `next` never exceeds the line's size, so this substr at the very end yields an empty view
    // rather than throwing. Without "ignore", the search resumes one byte after the marker.
    if (line.substr(next, 6) != "ignore") {
      from = at + 1;
      continue;
    }
    next += 6;
    if (next >= line.size() || line[next] != '[') return true;
    const std::size_t close = line.find(']', next + 1);
    if (close == std::string_view::npos) return true;
    std::string_view listed = line.substr(next + 1, close - next - 1);
    while (true) {
      const std::size_t comma = listed.find(',');
      const std::string_view part = python_strip(listed.substr(0, comma));
      if (!part.empty() && (part == first_id || part == second_id)) return true;
      if (comma == std::string_view::npos) break;
      listed.remove_prefix(comma + 1);
    }
    // A list that does not name the ids lets a later marker on the same line still suppress.
    from = close + 1;
  }
}

// all_placeholders is false when the line has no values, so a secret match with nothing extracted
// is never filtered as a placeholder.
SecretLine check_secret_line(std::string_view line, bool compensated) {
  SecretLine out;
  out.spans = secret_values(line);
  out.has_values = !out.spans.empty();
  out.all_placeholders =
      out.has_values && std::all_of(out.spans.begin(), out.spans.end(), [&](const Span& span) {
        return is_placeholder(line.substr(span.first, span.second - span.first), compensated);
      });
  return out;
}

// True with no hits. collect_custom indexes options.kinds with hit.kind unchecked, so this is the
// precondition it relies on.
bool custom_kinds_known(const ReportFile& file, std::size_t kind_count) noexcept {
  return std::all_of(file.custom.begin(), file.custom.end(),
                     [&](const CustomHit& hit) { return hit.kind < kind_count; });
}

namespace {

// The findings of one file (or one run of its lines), with what was filtered.
struct FileItems {
  // One FileItems is kept per task, not per file; collect_items sums the counters across all of
  // them.
  std::vector<Item> items;
  // A deque never moves its elements on emplace_back, so the views stored in earlier items stay
  // valid as more lines are added.
  std::deque<std::string> redactions;  // the redacted lines the items point into
  std::uint64_t disabled = 0;
  std::uint64_t below = 0;
  std::uint64_t placeholders = 0;

  // False, and the finding counted among the left-out ones, when its kind is
  // switched off or below the minimum severity.
  bool reported(const ReportKind& kind, const ReportOptions& options) {
    if (!kind.enabled) {
      ++disabled;
      return false;
    }
    if (kind.severity < options.min_severity) {
      ++below;
      return false;
    }
    return true;
  }
};

// A run of at most kLinesPerTask matching lines of one file; a file's custom
// hits go with its last task.
struct Task {
  // Line indices [begin, end) into the file's matches; `custom` is set on the file's last task
  // only.
  std::size_t file = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool custom = false;
};
constexpr std::size_t kLinesPerTask = 4096;

// The do-while gives a file with no matched lines one empty task, so its custom hits are still
// collected. 10000 lines give [0, 4096), [4096, 8192), [8192, 10000), with custom on the last.
std::vector<Task> split_into_tasks(const std::vector<ReportFile>& files) {
  std::vector<Task> tasks;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const std::size_t count = files[f].lines().size();
    std::size_t begin = 0;
    do {
      const std::size_t end = std::min(count, begin + kLinesPerTask);
      tasks.push_back(Task{f, begin, end, end == count});
      begin = end;
    } while (begin < count);
  }
  return tasks;
}

// A file's custom hits by line (indices into ReportFile::custom).
using CustomLines = std::unordered_map<std::uint64_t, std::vector<std::size_t>>;

// What the secret rules make of the built-in match `m` of `file`, when the
// secret pattern matched its line.
std::optional<SecretLine> secret_of(const ReportFile& file, std::size_t m,
                                    const ReportOptions& options) {
  // The secret pattern's bit in the line's mask decides whether the secret rules look at the line
  // at all.
  const LineViolationMatch& match = file.lines()[m];
  if (!mask_has(match.matched_pattern_indices, options.secret_kind)) return std::nullopt;
  return check_secret_line(match.line_content, options.compensated_sum);
}

// Adds the spans of the custom matches on line `line` of `file` whose text
// is `content`; false when there are none.
bool add_custom_masks(const ReportFile& file, const CustomLines* custom_lines, std::uint64_t line,
                      std::string_view content, std::vector<Span>& masks) {
  // A hit must agree on both line number and text, since several entries can share one line
  // number.
  if (custom_lines == nullptr) return false;
  const auto hits = custom_lines->find(line);
  if (hits == custom_lines->end()) return false;
  bool any = false;
  for (const std::size_t h : hits->second) {
    const CustomHit& hit = file.custom[h];
    if (hit.content != content) continue;
    masks.insert(masks.end(), hit.spans.begin(), hit.spans.end());
    any = true;
  }
  return any;
}

// The built-in patterns' findings on the lines of `task`.
void collect_lines(const Task& task, const ReportFile& file, const ReportOptions& options,
                   const CustomLines* custom_lines, FileItems& found) {
  const std::vector<ReportKind>& kinds = options.kinds;
  // Kinds from kPatternCount on are custom ones, handled by collect_custom.
  const std::size_t builtin = std::min(kinds.size(), kPatternCount);
  const auto& lines = file.lines();
  for (std::size_t m = task.begin; m < task.end; ++m) {
    const LineViolationMatch& match = lines[m];
    const std::string_view content = match.line_content;
    std::string_view redacted = content;
    bool placeholder_line = false;
    std::vector<Span> masks;
    if (std::optional<SecretLine> secret = secret_of(file, m, options)) {
      placeholder_line = secret->all_placeholders;
      masks = std::move(secret->spans);
    }
    // Custom matches on the line are masked in its built-in findings too.
    const bool custom = add_custom_masks(file, custom_lines, match.line_number, content, masks);
    // With nothing to mask, `redacted` stays a view of the original line and no copy is stored.
    if (!masks.empty() || custom) redacted = found.redactions.emplace_back(redact(content, masks));
    // A cheap substring test, so inline_suppression runs only on lines that can hold the marker.
    const bool marker = content.find("tarvex") != std::string_view::npos;
    for (std::size_t k = 0; k < builtin; ++k) {
      if (!mask_has(match.matched_pattern_indices, k)) continue;
      const ReportKind& kind = kinds[k];
      if (!found.reported(kind, options)) continue;
      // The placeholder filter applies to the secret kind alone, and only after it passed the
      // enabled and severity checks.
      if (k == options.secret_kind && options.secret_filter && placeholder_line) {
        ++found.placeholders;
        continue;
      }
      Item item;
      item.file = static_cast<std::uint32_t>(task.file);
      item.kind = static_cast<std::uint32_t>(k);
      item.line = match.line_number;
      item.content = content;
      item.redacted = redacted;
      if (file.leads_known) item.detail = match.lead;
      item.severity = static_cast<std::uint8_t>(kind.severity);
      // A built-in finding is suppressed when the list names either its rule id or its kind id.
      if (marker && inline_suppression(content, kind.rule_id, kind.kind_id)) item.suppressed = 1;
      found.items.push_back(item);
    }
  }
}

// The custom rules' findings of the file of `task`: each masks every custom
// match and credential value of its line.
void collect_custom(const Task& task, const ReportFile& file, const ReportOptions& options,
                    const CustomLines& custom_lines, FileItems& found) {
  // One item per custom hit whose kind is reported. Its snippet masks every custom match with the
  // same line text and the secret values of built-in matches on that line.
  const auto& lines = file.lines();
  for (const CustomHit& hit : file.custom) {
    const ReportKind& kind = options.kinds[hit.kind];
    if (!found.reported(kind, options)) continue;
    std::vector<Span> masks;
    add_custom_masks(file, &custom_lines, hit.line, hit.content, masks);
    // The built-in matches of the line (ascending lines; a notebook's lines
    // can share one file line).
    auto m = std::lower_bound(
        lines.begin(), lines.end(), hit.line,
        [](const LineViolationMatch& match, std::uint64_t line) { return match.line_number < line; });
    for (; m != lines.end() && m->line_number == hit.line; ++m) {
      if (m->line_content != hit.content) continue;
      if (std::optional<SecretLine> secret =
              secret_of(file, static_cast<std::size_t>(m - lines.begin()), options)) {
        masks.insert(masks.end(), secret->spans.begin(), secret->spans.end());
      }
    }
    Item item;
    item.file = static_cast<std::uint32_t>(task.file);
    item.kind = static_cast<std::uint32_t>(hit.kind);
    item.line = hit.line;
    item.content = hit.content;
    item.redacted = found.redactions.emplace_back(redact(hit.content, masks));
    // For custom findings, `detail` holds the hit's index in file.custom.
    item.detail = static_cast<std::uint32_t>(&hit - file.custom.data());
    item.severity = static_cast<std::uint8_t>(kind.severity);
    // Custom kinds are matched on rule_id only, passed for both ids.
    if (hit.content.find("tarvex") != std::string::npos &&
        inline_suppression(hit.content, kind.rule_id, kind.rule_id)) {
      item.suppressed = 1;
    }
    found.items.push_back(item);
  }
}

// Every finding, in the order the files and their lines come (each file's
// made on the scan pool); the filtered ones counted into `filtered`.
// `per_file` owns the redacted lines the items point into.
std::vector<Item> collect_items(const std::vector<ReportFile>& files, const ReportOptions& options,
                                std::vector<FileItems>& per_file,
                                std::unordered_map<std::string, std::uint64_t>& filtered,
                                bool& stopped) {
  // per_file gets one slot per task, so workers write disjoint slots without locking.
  const std::vector<Task> tasks = split_into_tasks(files);
  per_file.assign(tasks.size(), FileItems());
  std::vector<CustomLines> custom_lines(files.size());
  for (std::size_t f = 0; f < files.size(); ++f) {
    for (std::size_t h = 0; h < files[f].custom.size(); ++h) {
      // Filled serially before the parallel phase; the workers only read it.
      custom_lines[f][files[f].custom[h].line].push_back(h);
    }
  }
  stopped = !in_parallel(
      tasks.size(),
      [&](std::size_t first_task, std::size_t last_task) {
        for (std::size_t t = first_task; t < last_task; ++t) {
          const ReportFile& file = files[tasks[t].file];
          const CustomLines& by_line = custom_lines[tasks[t].file];
          // Files without custom hits pass null, which skips the per-line lookup.
          collect_lines(tasks[t], file, options, by_line.empty() ? nullptr : &by_line,
                        per_file[t]);
          if (tasks[t].custom) collect_custom(tasks[t], file, options, by_line, per_file[t]);
        }
      },
      options.keep_going);
  // On a stop, no items are returned, but per_file keeps any redactions already made.
  if (stopped) return {};
  std::vector<Item> items;
  std::size_t total = 0;
  for (const FileItems& found : per_file) total += found.items.size();
  items.reserve(total);
  std::uint64_t disabled = 0;
  std::uint64_t below = 0;
  std::uint64_t placeholders = 0;
  // Concatenation in task order keeps files and lines in order; a file's custom findings follow
  // its last lines.
  for (FileItems& found : per_file) {
    items.insert(items.end(), found.items.begin(), found.items.end());
    // Swapping with an empty vector frees each task's copy once it has been moved into the result.
    std::vector<Item>().swap(found.items);
    disabled += found.disabled;
    below += found.below;
    placeholders += found.placeholders;
  }
  // Only non-zero counts create a key, so reasons that filtered nothing never show in the report.
  if (disabled) filtered["disabled kind"] += disabled;
  if (below) filtered["below minimum severity"] += below;
  if (placeholders) filtered["placeholder secret"] += placeholders;
  return items;
}

// Report order: path as shown, line, most severe first, kind ID; stable.
// Sorted in runs on the pool, then merged pairwise a round at a time, so
// that keep_going is asked all along; false when it said to stop.
bool sort_items(std::vector<Item>& items, const std::vector<ReportFile>& files,
                const std::vector<std::uint32_t>& kind_rank,
                const std::function<bool()>& keep_going) {
  // Files rank by path; equal paths share a rank.
  const std::vector<std::uint32_t> file_rank =
      dense_ranks(
          files.size(), [&](std::uint32_t i) -> const auto& { return files[i].path; });
  const auto before = [&](const Item& a, const Item& b) {
    if (file_rank[a.file] != file_rank[b.file]) return file_rank[a.file] < file_rank[b.file];
    if (a.line != b.line) return a.line < b.line;
    // Higher severity value sorts first.
    if (a.severity != b.severity) return a.severity > b.severity;
    return kind_rank[a.kind] < kind_rank[b.kind];
  };
  // Often in order already: the walk lists files in name order.
  if (std::is_sorted(items.begin(), items.end(), before)) return true;
  const std::size_t count = items.size();
  // Indices are clamped to count, so the last run and the last merge pair end at the final item.
  const auto at = [&](std::vector<Item>& in, std::size_t i) {
    return in.begin() + static_cast<std::ptrdiff_t>(std::min(i, count));
  };
  constexpr std::size_t kRun = std::size_t{1} << 15;
  // 100000 items make 4 runs of 32768 (the last holds 1696). Width 32768 merges two pairs, width
  // 65536 merges one, and width 131072 ends the loop.
  const std::size_t runs = (count + kRun - 1) / kRun;
  if (!in_parallel(
          runs,
          [&](std::size_t first, std::size_t last) {
            for (std::size_t run = first; run < last; ++run) {
              std::stable_sort(at(items, run * kRun), at(items, (run + 1) * kRun), before);
            }
          },
          keep_going)) {
    return false;
  }
  // std::merge takes equal items from its first range first: stable.
  std::vector<Item> merged(count);
  for (std::size_t width = kRun; width < count; width *= 2) {
    if (!in_parallel(
            (count + 2 * width - 1) / (2 * width),
            [&](std::size_t first, std::size_t last) {
              for (std::size_t pair = first; pair < last; ++pair) {
                const std::size_t begin = pair * 2 * width;
                // A pair with no second range still copies its first range into `merged`, which is
                // needed because the buffers are swapped afterwards.
                std::merge(at(items, begin), at(items, begin + width), at(items, begin + width),
                           at(items, begin + 2 * width), at(merged, begin), before);
              }
            },
            keep_going)) {
      return false;
    }
    // Each round covers [0, count) fully, so the stale contents now in `merged` are all
    // overwritten next round.
    items.swap(merged);
  }
  return true;
}

// The items cut into `count` pieces of about equal length, for the pool.
struct Pieces {
  std::size_t items = 0;
  std::size_t count = 1;
  // Roughly one piece per 4096 items, capped at 256. 10000 items give 3 pieces: [0, 3333), [3333,
  // 6666), [6666, 10000). Zero items give one empty piece.
  explicit Pieces(std::size_t n) : items(n), count(std::min<std::size_t>(n / 4096 + 1, 256)) {}
  [[nodiscard]] std::pair<std::size_t, std::size_t> range(std::size_t piece) const {
    return std::pair(items * piece / count, items * (piece + 1) / count);
  }
};

// Occurrences among identical lines of one kind in one file, then the
// SHA-256 fingerprints of (kind, repository path, line text, occurrence),
// NUL-separated.
std::vector<Fingerprint> fingerprint_items(std::vector<Item>& items,
                                           const std::vector<ReportFile>& files,
                                           const std::vector<ReportKind>& kinds,
                                           const std::vector<std::uint32_t>& kind_rank,
                                           const Pieces& pieces,
                                           const std::function<bool()>& keep_going,
                                           bool& stopped) {
  {
    // Files with the same repo_path share one id, so their identical lines share one occurrence
    // counter.
    std::unordered_map<std::string_view, std::uint32_t> repo_ids;
    std::vector<std::uint32_t> repo_of(files.size());
    for (std::size_t f = 0; f < files.size(); ++f) {
      repo_of[f] = repo_ids.try_emplace(files[f].repo_path,
                                        static_cast<std::uint32_t>(repo_ids.size()))
                       .first->second;
    }
    std::unordered_map<LineKey, std::uint32_t, LineKeyHash> seen;
    seen.reserve(items.size());
    // Serial, on the calling thread: keep_going is asked every so often.
    constexpr std::size_t kAskEvery = std::size_t{1} << 15;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i % kAskEvery == kAskEvery - 1 && keep_going && !keep_going()) {
        stopped = true;
        return {};
      }
      Item& item = items[i];
      // Numbered in sorted order, so sorting must come first. Kind ranks follow kind_id, so kinds
      // with equal ids count together. The first such line gets 1.
      item.occurrence = ++seen[LineKey{repo_of[item.file], kind_rank[item.kind], item.content}];
    }
  }
  std::vector<Fingerprint> fingerprints(items.size());
  stopped = !in_parallel(
      pieces.count, [&](std::size_t first_piece, std::size_t last_piece) {
        // One digest context and key buffer per worker range, reused across its items.
        DigestContext context(EVP_MD_CTX_new());
        std::string key;
        for (std::size_t piece = first_piece; piece < last_piece; ++piece) {
          const auto [begin, end] = pieces.range(piece);
          for (std::size_t i = begin; i < end; ++i) {
            const Item& item = items[i];
            key.clear();
            // Kind "K", path "a.py", line "x=1", occurrence 2 give the key "K\0a.py\0x=1\02".
            key += kinds[item.kind].kind_id;
            key += '\0';
            key += files[item.file].repo_path;
            key += '\0';
            key += item.content;
            key += '\0';
            key += std::to_string(item.occurrence);
            hex_digest(context.get(), key, fingerprints[i]);
          }
        }
      },
      keep_going);
  return fingerprints;
}

// Marks as accepted the findings the baseline holds, each fingerprint as
// many times as it counts.
void mark_baseline(std::vector<Item>& items, const std::vector<Fingerprint>& fingerprints,
                   const std::unordered_map<std::string, std::uint64_t>& baseline) {
  // Copied so that counts can be used up. With a count of 2 and three matching findings, the first
  // two in report order become baseline-suppressed and the third stays reported.
  std::unordered_map<std::string, std::uint64_t> left = baseline;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Item& item = items[i];
    // Inline-suppressed findings use up no baseline count.
    if (item.suppressed) continue;
    auto it = left.find(std::string(fingerprints[i].data(), fingerprints[i].size()));
    if (it != left.end() && it->second > 0) {
      --it->second;
      item.suppressed = 2;
    }
  }
}

// The reported and suppressed counts, by severity label and by kind.
void count_items(const std::vector<Item>& items, const std::vector<ReportKind>& kinds,
                 Findings& out) {
  std::array<int, 8> severity_slot;
  severity_slot.fill(-1);
  std::unordered_map<std::uint64_t, std::size_t> kind_slot;
  for (const Item& item : items) {
    if (item.suppressed) {
      ++out.suppressed;
      continue;
    }
    ++out.reported;
    // The label comes from the first kind seen with each severity value; by_severity lists
    // severities in report order of first appearance.
    int& slot = severity_slot[item.severity & 7];
    if (slot < 0) {
      slot = static_cast<int>(out.by_severity.size());
      out.by_severity.emplace_back(kinds[item.kind].label, 0);
    }
    ++out.by_severity[static_cast<std::size_t>(slot)].second;
    const std::uint64_t key = (std::uint64_t{item.severity} << 32) | item.kind;
    auto [it, fresh] = kind_slot.try_emplace(key, out.by_kind.size());
    if (fresh) out.by_kind.push_back({{item.severity, item.kind}, 0});
    ++out.by_kind[it->second].second;
  }
}

// Leaves out the findings on lines their file's changed-lines filter does
// not hold; returns how many.
std::uint64_t keep_changed(std::vector<Item>& items, std::vector<Fingerprint>& fingerprints,
                           const std::vector<ReportFile>& files) {
  // With no changed-lines filter in any file, every finding is kept without scanning.
  if (std::none_of(files.begin(), files.end(),
                   [](const ReportFile& file) { return file.changed.has_value(); })) {
    return 0;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& changed = files[items[i].file].changed;
    bool keep = true;
    if (changed) {
      const std::uint64_t line = items[i].line;
      auto after = std::upper_bound(
          changed->begin(), changed->end(), line,
          [](std::uint64_t value, const auto& range) { return value < range.first; });
      keep = after != changed->begin() && line <= std::prev(after)->second;
    }
    if (!keep) continue;
    // Compacts in place, keeping order and the pairing with fingerprints. This runs after
    // fingerprinting, so occurrence numbers count findings on unchanged lines too.
    items[kept] = items[i];
    fingerprints[kept] = fingerprints[i];
    ++kept;
  }
  const std::uint64_t dropped = items.size() - kept;
  items.resize(kept);
  fingerprints.resize(kept);
  return dropped;
}

// The document's start: the tool and the summary, up to the findings' "[".
std::string document_head(const ReportOptions& options, const JsonOptions& json,
                          const Findings& outcome) {
  std::string out;
  out += "{\"tool\": {\"name\": \"tarvex\", \"version\": ";
  append_json_string(out, json.version);
  out += "}, \"summary\": {\"files_scanned\": ";
  append_uint(out, options.files_scanned);
  out += ", \"lines_scanned\": ";
  append_uint(out, options.lines_scanned);
  out += ", \"findings\": ";
  append_uint(out, outcome.reported);
  out += ", \"suppressed\": ";
  append_uint(out, outcome.suppressed);
  out += ", \"by_severity\": ";
  append_counts(out, outcome.by_severity);
  out += ", \"filtered\": ";
  append_counts(out, outcome.filtered);
  out += ", \"skipped_files\": ";
  append_counts(out, options.skipped);
  out += "}, \"findings\": [";
  return out;
}

// The findings' members that come from the kind: from ", \"kind\"" to "\"path\": ".
std::vector<std::string> kind_texts(const std::vector<ReportKind>& kinds) {
  // Built once per kind, so each finding appends one ready string instead of escaping six fields
  // again.
  std::vector<std::string> kind_text(kinds.size());
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::string& text = kind_text[k];
    text += ", \"kind\": ";
    append_json_string(text, kinds[k].kind_id);
    text += ", \"rule_id\": ";
    append_json_string(text, kinds[k].rule_id);
    text += ", \"severity\": ";
    append_json_string(text, kinds[k].label);
    text += ", \"title\": ";
    append_json_string(text, kinds[k].title);
    text += ", \"name\": ";
    append_json_string(text, kinds[k].name);
    text += ", \"references\": [";
    append_json_string(text, kinds[k].reference);
    text += "], \"path\": ";
  }
  return kind_text;
}

// The findings, one piece of the document per piece of the items, made on
// the pool, into outcome.pieces[1..count]; the first finding without its
// leading ", ". False when options.keep_going stopped it.
bool render_findings(const std::vector<Item>& items, const std::vector<Fingerprint>& fingerprints,
                     const std::vector<ReportFile>& files, const ReportOptions& report_options,
                     const JsonOptions& options, const Pieces& pieces,
                     std::vector<std::string>& out) {
  const std::vector<std::string> kind_text = kind_texts(report_options.kinds);
  std::vector<std::string> path_text(files.size());
  for (std::size_t f = 0; f < files.size(); ++f) {
    append_json_string(path_text[f], files[f].path);
    path_text[f] += ", \"line\": ";
  }
  const bool finished = in_parallel(
      pieces.count, [&](std::size_t first_piece, std::size_t last_piece) {
        for (std::size_t piece = first_piece; piece < last_piece; ++piece) {
          const auto [begin, end] = pieces.range(piece);
          // out[0] holds the document head and the last entry the tail, so piece p writes out[p +
          // 1].
          std::string& text = out[piece + 1];
          text.reserve((end - begin) * 480);
          for (std::size_t i = begin; i < end; ++i) {
            const Item& item = items[i];
            // Hidden suppressed findings still count in the summary's "suppressed" total.
            if (item.suppressed && !options.show_suppressed) continue;
            text += ", {\"fingerprint\": \"";
            text.append(fingerprints[i].data(), fingerprints[i].size());
            text += '"';
            text += kind_text[item.kind];
            text += path_text[item.file];
            append_uint(text, item.line);
            text += ", \"snippet\": ";
            append_json_string(text, options.redact ? item.redacted : item.content);
            text += ", \"suppressed\": ";
            // 0 is not suppressed, 1 is inline, and 2 is the baseline.
            text += item.suppressed == 0   ? "null"
                    : item.suppressed == 1 ? "\"inline\""
                                           : "\"baseline\"";
            text += '}';
          }
        }
      },
      options.keep_going);
  if (!finished) return false;
  // Only the first non-empty piece loses its ", "; the tail entry is excluded by the bound.
  for (std::size_t piece = 1; piece + 1 < out.size(); ++piece) {
    if (!out[piece].empty()) {
      out[piece].erase(0, 2);
      break;
    }
  }
  return true;
}

std::vector<std::uint32_t> kind_ranks(const std::vector<ReportKind>& kinds) {
  return dense_ranks(
      kinds.size(), [&](std::uint32_t i) -> const auto& { return kinds[i].kind_id; });
}

}  // namespace

bool sort_records(std::vector<FindingRecord>& records, const std::vector<ReportFile>& files,
                  const std::vector<ReportKind>& kinds, const std::function<bool()>& keep_going) {
  return sort_items(records, files, kind_ranks(kinds), keep_going);
}

// The phases run in order: collect, sort, fingerprint, changed-lines filter, baseline, count. Each
// later phase relies on the order or numbering of the one before it.
Findings make_findings(const std::vector<ReportFile>& files, const ReportOptions& options) {
  Findings out;
  std::unordered_map<std::string, std::uint64_t> filtered;
  // The caller's filter counts are seeded first, so reasons found here add to them.
  for (const auto& [reason, count] : options.filtered) filtered[reason] += count;
  // Ctrl-C: keep_going is asked during each phase on the pool and between them.
  const auto stop = [&] {
    Findings stopped;
    stopped.interrupted = true;
    return stopped;
  };
  std::vector<FileItems> per_file;
  bool stopped = false;
  std::vector<Item> items = collect_items(files, options, per_file, filtered, stopped);
  // The redaction deques move into the result before the stop check, because the records' views
  // point into them.
  out.redactions.reserve(per_file.size());
  for (FileItems& found : per_file) {
    if (!found.redactions.empty()) out.redactions.push_back(std::move(found.redactions));
  }
  // An interrupted run returns a fresh Findings with only `interrupted` set, and no records.
  if (stopped || (options.keep_going && !options.keep_going())) return stop();
  const std::vector<std::uint32_t> kind_rank = kind_ranks(options.kinds);
  if (!sort_items(items, files, kind_rank, options.keep_going)) return stop();
  std::vector<Fingerprint> fingerprints = fingerprint_items(
      items, files, options.kinds, kind_rank, Pieces(items.size()), options.keep_going, stopped);
  if (stopped) return stop();
  if (const std::uint64_t unchanged = keep_changed(items, fingerprints, files)) {
    filtered[options.unchanged_reason] += unchanged;
  }
  if (options.baseline) mark_baseline(items, fingerprints, *options.baseline);
  count_items(items, options.kinds, out);
  out.filtered.assign(filtered.begin(), filtered.end());
  // Pairs sort by reason name, so the "filtered" object's key order does not depend on hashing.
  std::sort(out.filtered.begin(), out.filtered.end());
  out.records = std::move(items);
  out.fingerprints = std::move(fingerprints);
  return out;
}

std::optional<std::vector<std::string>> render_json(const Findings& findings,
                                                    const std::vector<ReportFile>& files,
                                                    const ReportOptions& options,
                                                    const JsonOptions& json) {
  // The result holds pieces.count + 2 strings: the head, one per piece, and "]}\n". Written in
  // order they form the document; nullopt means keep_going stopped it.
  const Pieces pieces(findings.records.size());
  std::vector<std::string> out(pieces.count + 2);
  out.front() = document_head(options, json, findings);
  if (!render_findings(findings.records, findings.fingerprints, files, options, json, pieces,
                       out)) {
    return std::nullopt;
  }
  out.back() = "]}\n";
  return out;
}

}  // namespace tarvex::scanner
