// Translating a custom rule's pattern for the two engines that run it.
//
// A rule pattern is written in the Perl-like dialect of PCRE2 with UTF-8 and
// Unicode properties (`\w`, `\d`, `\b` and `(?i)` by Unicode rules), except
// that `\s` is exactly the Unicode White_Space property (PCRE2's own `\s`
// also takes U+180E through `\h`), as in the built-in set.
//
// rewrite_pattern() parses the pattern once and gives two texts:
//   - `exact`: the pattern for PCRE2, the engine that decides every match:
//     the text itself with each `\s` and `\S` (inside a class too) replaced
//     by explicit White_Space classes;
//   - `prefilter`: an expression for Vectorscan in byte mode (no UTF-8 or
//     Unicode flags) whose matches are a superset of the pattern's: for every
//     match of the pattern on a subject, the prefilter matches the same bytes
//     (so the same end offset is reported). Each construct is widened on its
//     own, so the superset holds by induction over the pattern:
//       * zero-width assertions (`^ $ \b \B \A \z \Z \G \K`, look-arounds)
//         are dropped, except a `^` that starts and a `$` that ends a
//         top-level branch: those stay, for Vectorscan's multi-line mode
//         (`$` after an optional "\r"), since every subject, a line or a
//         payload, starts at a line start and ends at a line end; and a
//         positive look-behind that starts a top-level branch becomes a
//         prefix (what it requires precedes the match in the same subject);
//         atomic groups and possessive or lazy quantifiers
//         become plain groups and greedy quantifiers, which match more;
//       * an atom that matches one code point becomes the set of ASCII bytes
//         it matches, exactly (case folding included, with the two non-ASCII
//         characters that fold onto ASCII letters: U+017F and U+212A), plus,
//         when it can match a non-ASCII code point, the bytes 0x80-0xFF:
//         alone as `(?:[ascii]|[\x80-\xff]{2,4})`, repeated `{m,n}` as
//         `[ascii\x80-\xff]{m,4n}` (a code point is one to four bytes, and
//         every byte of a multi-byte one is 0x80 or above);
//       * repeat bounds are loosened: lower bounds above 8 become 8, upper
//         bounds above 16 (after the factor 4) become open-ended; counting
//         is what makes Vectorscan slow to compile, and the literal parts
//         select candidates well enough;
//       * back-references, recursion and subroutine calls become `[\x00-\xff]*`;
//       * a top-level branch whose fixed text is selective enough (a run of
//         at least three literal code points, or of literal groups, within
//         it) is replaced by that run alone: every match of the branch holds
//         it, so it matches inside every match, and the classes and counted
//         repeats around it are left to PCRE2;
//       * otherwise the tail of each top-level branch is cut (unless it ends
//         in `$`): trailing optional items go, and the last item keeps its
//         fewest repetitions. A match of the cut form covers a prefix of the
//         whole match.
//     Either way the prefilter's match lies inside the pattern's, so its end
//     lies inside the match (and its line); the superset holds for "is there
//     a match ending in this line or text", which is what callers ask.
//     What the parser does not model (conditionals, backtracking verbs,
//     callouts, start-of-pattern options) leaves `prefilter` empty: the rule
//     is then confirmed on every subject, never dropped.
//
// The parser reads only what PCRE2 has already accepted: callers compile the
// pattern with PCRE2 first and rewrite afterwards. It is iterative over the
// text and recurses only on group nesting, which PCRE2 bounds (250 levels).
//
// Pure functions: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::rules {

// Bumped whenever the rewrite changes what it produces: it keys the database cache.
inline constexpr std::uint32_t kRewriteVersion = 6;

struct RewrittenPattern {
  std::string exact;      // for PCRE2 (UTF, UCP)
  std::string prefilter;  // for Vectorscan in byte mode; empty: none (confirm every subject)
};

// `pattern` must be valid UTF-8 that PCRE2 compiled with UTF and UCP.
[[nodiscard]] RewrittenPattern rewrite_pattern(std::string_view pattern);

// The ASCII letters that PCRE2's Unicode case folding pairs with a non-ASCII
// character, with that character: {'k', U+212A}, {'s', U+017F}. The tests
// check this table against PCRE2 over every code point.
struct FoldExtra {
  char letter;       // lower case
  char32_t partner;  // the non-ASCII character in its case orbit
};
inline constexpr FoldExtra kFoldExtras[] = {{'k', 0x212A}, {'s', 0x017F}};

}  // namespace tarvex::rules
