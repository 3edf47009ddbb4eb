#include "rules/pattern_rewrite.hpp"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstddef>
#include <optional>
#include <vector>

namespace tarvex::rules {

namespace {

using AsciiSet = std::bitset<128>;

// The White_Space property as PCRE2 class items, and their complement.
constexpr std::string_view kWhiteSpaceItems =
    R"(\x{9}-\x{d}\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})";
constexpr std::string_view kNotWhiteSpaceItems =
    R"(\x{0}-\x{8}\x{e}-\x{1f}\x{21}-\x{84}\x{86}-\x{9f}\x{a1}-\x{167f}\x{1681}-\x{1fff})"
    R"(\x{200b}-\x{2027}\x{202a}-\x{202e}\x{2030}-\x{205e}\x{2060}-\x{2fff}\x{3001}-\x{10ffff})";

// A top-level branch whose best factor fixes at least this many code points
// is prefiltered by that factor alone (see Parser::parse_sequence).
constexpr std::size_t kMinFactorScore = 3;

// Repeat bounds in the prefilter: a lower bound above kMaxPrefilterMin
// becomes kMaxPrefilterMin and an upper bound above kMaxPrefilterMax becomes
// open-ended. Both only widen, and counting states are what makes Vectorscan
// slow to compile: the literal parts of a pattern select its candidates well
// enough without exact counts.
constexpr std::uint32_t kMaxPrefilterMin = 8;
constexpr std::uint32_t kMaxPrefilterMax = 16;
constexpr std::uint32_t kUnbounded = UINT32_MAX;

constexpr std::string_view kAnyString = R"([\x00-\xff]*)";
constexpr std::string_view kHighBytes = R"(\x80-\xff)";

AsciiSet ascii_range(unsigned lo, unsigned hi) {
  AsciiSet s;
  for (unsigned c = lo; c <= hi && c < 128; ++c) s.set(c);
  return s;
}
AsciiSet ascii_of(std::string_view chars) {
  AsciiSet s;
  for (char c : chars) s.set(static_cast<unsigned char>(c));
  return s;
}
const AsciiSet kDigits = ascii_range('0', '9');
const AsciiSet kWord = ascii_range('0', '9') | ascii_range('A', 'Z') | ascii_range('a', 'z') |
                       ascii_of("_");
const AsciiSet kSpace = ascii_range(9, 13) | ascii_of(" ");
const AsciiSet kHorizontal = ascii_of("\t ");
const AsciiSet kVertical = ascii_range(10, 13);
const AsciiSet kAll = ~AsciiSet();

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string hex_byte(unsigned b) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\\', 'x', kHex[(b >> 4) & 15], kHex[b & 15]};
}

std::string utf8_bytes_escaped(char32_t c) {
  unsigned char b[4];
  std::size_t n;
  if (c < 0x80) {
    b[0] = static_cast<unsigned char>(c);
    n = 1;
  } else if (c < 0x800) {
    b[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    b[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    b[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    b[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    b[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
    b[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    b[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    b[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    n = 4;
  }
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += hex_byte(b[i]);
  return out;
}

// The items of a byte class holding `set` (and the high bytes when `wide`).
std::string class_body(const AsciiSet& set, bool wide) {
  std::string out;
  for (unsigned c = 0; c < 128;) {
    if (!set.test(c)) {
      ++c;
      continue;
    }
    unsigned end = c;
    while (end + 1 < 128 && set.test(end + 1)) ++end;
    out += hex_byte(c);
    if (end > c) out += "-" + hex_byte(end);
    c = end + 1;
  }
  if (wide) out += kHighBytes;
  return out;
}

struct Flags {
  bool caseless = false;
  bool dotall = false;
  bool extended = false;
  bool extended_more = false;  // (?xx): blanks inside classes ignored too
};

// One parsed atom, before its quantifier.
struct Piece {
  enum class Kind { kEmpty,
                    kText,
                    kUnit } kind = Kind::kEmpty;
  std::string text;   // kText: an expression for one occurrence
  AsciiSet ascii;     // kUnit: the ASCII code points it matches
  bool wide = false;  // kUnit: it may match a non-ASCII code point
  std::string extra;  // kUnit, not wide: alternatives for the non-ASCII ones it matches
  // kText: whether it matches only fixed strings (a group of literal
  // branches); its factor (see Parser::parse_sequence) and that factor's
  // score, in fixed code points (0: none).
  bool literal = false;
  std::string factor;
  std::size_t factor_score = 0;
};

Piece text_piece(std::string text) {
  Piece p;
  p.kind = Piece::Kind::kText;
  p.text = std::move(text);
  return p;
}

// What an escape sequence stands for.
struct Escape {
  enum class Kind { kChar,
                    kClass,
                    kAssertion,
                    kAnyString,
                    kText,
                    kIgnore,
                    kQuote,
                    kUnknown };
  Kind kind = Kind::kUnknown;
  char32_t code_point = 0;
  AsciiSet lower, upper;  // kClass: ASCII members for sure / perhaps
  bool wide = false;      // kClass: may match non-ASCII
  std::string text;       // kText
};

class Parser {
 public:
  explicit Parser(std::string_view pattern) : p_(pattern) {}

  RewrittenPattern run() {
    Flags flags;
    Piece top = parse_alternation(flags, true);
    // A stray ")" at the top level cannot occur in a pattern PCRE2 accepted.
    if (i_ < p_.size()) ok_ = false;
    RewrittenPattern out;
    out.exact = build_exact();
    if (ok_ && top.kind != Piece::Kind::kEmpty) out.prefilter = render(top);
    return out;
  }

 private:
  bool at_end() const { return i_ >= p_.size(); }
  char peek(std::size_t ahead = 0) const {
    return i_ + ahead < p_.size() ? p_[i_ + ahead] : '\0';
  }

  // The code point at i_ (valid UTF-8: PCRE2 checked it), consumed.
  char32_t take_code_point() {
    const auto lead = static_cast<unsigned char>(p_[i_]);
    std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2
                                  : lead < 0xF0   ? 3
                                                  : 4;
    n = std::min(n, p_.size() - i_);
    char32_t c = n == 1 ? lead : n == 2 ? lead & 0x1F
                             : n == 3   ? lead & 0x0F
                                        : lead & 0x07;
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(p_[i_ + k]) & 0x3F);
    i_ += n;
    return c;
  }

  // Skips white space and comments in extended mode (outside classes).
  void skip_extended(const Flags& flags) {
    if (!flags.extended) return;
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        ++i_;
      } else if (c == '#') {
        while (!at_end() && peek() != '\n') ++i_;
      } else if (p_.substr(i_, 2) == "\xC2\x85") {
        i_ += 2;  // U+0085
      } else if (p_.substr(i_, 2) == "\xE2\x80" &&
                 (peek(2) == '\x8E' || peek(2) == '\x8F' || peek(2) == '\xA8' ||
                  peek(2) == '\xA9')) {
        i_ += 3;  // U+200E, U+200F, U+2028, U+2029
      } else {
        break;
      }
    }
  }

  // Skips what PCRE2 passes over between an item and its quantifier: white
  // space and comments in extended mode, "(?#...)" comments, a "\E" with no
  // "\Q" open and an empty "\Q\E". So "B\E*" and "B(?#note)*" repeat B.
  void skip_transparent(const Flags& flags) {
    for (;;) {
      skip_extended(flags);
      if (p_.substr(i_, 2) == "\\E") {
        i_ += 2;
      } else if (p_.substr(i_, 4) == "\\Q\\E") {
        i_ += 4;
      } else if (p_.substr(i_, 3) == "(?#") {
        skip_to_close();
      } else {
        return;
      }
    }
  }

  // `top`: the pattern's own alternation, whose branches may end early (see parse_sequence).
  Piece parse_alternation(Flags& flags, bool top = false) {
    std::vector<Branch> branches;
    bool empty_branch = false;
    for (;;) {
      Branch branch = parse_sequence(flags, top);
      if (branch.text.empty()) {
        empty_branch = true;
      } else {
        branches.push_back(std::move(branch));
      }
      if (peek() != '|' || at_end()) break;
      ++i_;
    }
    if (branches.empty()) return {};
    std::string joined, factors;
    bool literal = !empty_branch;
    std::size_t score = empty_branch ? 0 : SIZE_MAX;
    for (const Branch& b : branches) {
      if (!joined.empty()) joined += '|';
      joined += b.text;
      // Every match of the group holds a match of one branch, so of that branch's factor.
      if (!factors.empty()) factors += '|';
      factors += b.factor;
      literal = literal && b.literal;
      score = std::min(score, b.factor_score);
    }
    Piece group = text_piece("(?:" + joined + (empty_branch ? ")?" : ")"));
    group.literal = literal;
    if (score > 0) {
      group.factor = "(?:" + factors + ")";
      group.factor_score = score;
    }
    return group;
  }

  // A parsed branch: its prefilter text, whether it matches only fixed
  // strings, and its best factor with that factor's score.
  struct Branch {
    std::string text;
    bool literal = false;
    std::string factor;
    std::size_t factor_score = 0;
  };

  // A branch of the pattern.
  //
  // Its factor: an expression that matches a contiguous part of every match
  // of the branch, scored by how many code points it fixes. Candidates are
  // the runs of consecutive literal items (zero-width ones are transparent:
  // "ab\bcd" holds "abcd") and the factors of the items that must occur.
  //
  // At the top level, the branch is replaced by its factor when that fixes
  // at least kMinFactorScore code points, else its tail is cut: trailing
  // optional items go and the last item keeps only its fewest repetitions.
  // Either way a match of the result lies inside every match of the whole
  // branch (the same bytes, or a part of them), so it still reports an end
  // inside every line and payload that matches. The factor leaves the
  // classes and counted repeats around a rule's fixed text to PCRE2 (pure
  // literals are what Vectorscan scans fastest), and a trailing `[^"]*` or
  // `.*` no longer reports one match per byte.
  Branch parse_sequence(Flags& flags, bool top) {
    std::vector<Item> items;
    bool anchored_start = false, anchored_end = false;
    std::size_t end_items = 0;  // items before the last "$"
    for (;;) {
      if (in_quote_) {
        if (at_end()) break;
        if (p_.substr(i_, 2) == "\\E") {
          in_quote_ = false;
          i_ += 2;
          continue;
        }
        Piece atom = literal(take_code_point(), flags);
        // A quantifier applies to the last quoted character only.
        if (p_.substr(i_, 2) == "\\E") {
          in_quote_ = false;
          i_ += 2;
          skip_transparent(flags);
          items.push_back(quantified(atom));
        } else {
          items.push_back(unquantified(atom));
        }
        continue;
      }
      skip_extended(flags);
      if (at_end() || peek() == '|' || peek() == ')') break;
      if (top && (peek() == '^' || peek() == '$')) {
        // Anchors at the ends of a top-level branch are kept (see below).
        const bool start = peek() == '^';
        ++i_;
        skip_extended(flags);
        if (read_quantifier().present) continue;  // an optional anchor: dropped
        if (start && std::all_of(items.begin(), items.end(),
                                 [](const Item& item) { return item.full.empty(); })) {
          anchored_start = true;
        }
        if (!start) {
          anchored_end = true;
          end_items = items.size();
        }
        continue;
      }
      const bool at_start = std::all_of(items.begin(), items.end(),
                                        [](const Item& item) { return item.full.empty(); });
      if (top && at_start && p_.substr(i_, 4) == "(?<=") {
        // What a look-behind at the start of a branch requires lies just
        // before the match, in the same subject: prefixed, it widens nothing.
        i_ += 4;
        const Piece behind = group_body(flags);
        skip_transparent(flags);
        if (!read_quantifier().present) items.push_back(unquantified(behind));
        continue;
      }
      bool quantifiable = true;
      Piece atom = parse_atom(flags, quantifiable);
      if (!quantifiable) continue;
      skip_transparent(flags);
      items.push_back(quantified(atom));
    }
    Branch out;
    std::string run;
    std::size_t run_score = 0;
    bool literal = true, any = false;
    auto consider = [&out](const std::string& factor, std::size_t score) {
      if (score > out.factor_score) {
        out.factor = factor;
        out.factor_score = score;
      }
    };
    for (const Item& item : items) {
      if (item.full.empty()) continue;  // zero-width
      any = true;
      if (item.literal) {
        run += item.full;
        run_score += item.score;
        consider(run, run_score);
        continue;
      }
      literal = false;
      run.clear();
      run_score = 0;
      consider(item.factor, item.score);
    }
    out.literal = literal && any;
    if (top && out.factor_score >= kMinFactorScore) {
      out.text = out.factor;
      return out;
    }
    if (!any) return out;
    // "$" counts only when nothing of width follows it.
    anchored_end = anchored_end && std::all_of(items.begin() + static_cast<std::ptrdiff_t>(end_items),
                                               items.end(),
                                               [](const Item& item) { return item.full.empty(); });
    if (top && !anchored_end) {
      while (!items.empty() && items.back().shortest.empty()) items.pop_back();
      if (!items.empty()) items.back().full = items.back().shortest;
    }
    if (anchored_start) out.text = "^";
    for (const Item& item : items) out.text += item.full;
    if (anchored_end) out.text += R"(\x0d?$)";
    return out;
  }

  struct Quantifier {
    std::uint32_t min = 1, max = 1;
    bool present = false;
  };

  std::optional<std::uint32_t> read_number() {
    const std::size_t start = i_;
    std::uint64_t v = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      v = std::min<std::uint64_t>(v * 10 + static_cast<unsigned>(peek() - '0'), kUnbounded - 1);
      ++i_;
    }
    if (i_ == start) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }

  Quantifier read_quantifier() {
    Quantifier q;
    const char c = peek();
    if (at_end()) return q;
    if (c == '*' || c == '+' || c == '?') {
      ++i_;
      q = {c == '+' ? 1u : 0u, c == '?' ? 1u : kUnbounded, true};
    } else if (c == '{') {
      // {n}, {n,} or {n,m}; anything else is a literal "{".
      const std::size_t start = i_;
      ++i_;
      const std::optional<std::uint32_t> lo = read_number();
      if (!lo) {
        i_ = start;
        return q;
      }
      std::uint32_t hi = *lo;
      if (peek() == ',') {
        ++i_;
        const std::optional<std::uint32_t> upper = read_number();
        hi = upper ? *upper : kUnbounded;
      }
      if (peek() != '}') {
        i_ = start;
        return q;
      }
      ++i_;
      q = {*lo, hi, true};
    } else {
      return q;
    }
    if (peek() == '?' || peek() == '+') ++i_;  // lazy or possessive: same strings, or fewer
    return q;
  }

  // An atom with its quantifier, and with its fewest repetitions alone;
  // whether it matches only fixed strings, and a factor of it (see parse_sequence).
  struct Item {
    std::string full;      // empty: zero-width
    std::string shortest;  // empty when the item may be absent
    bool literal = false;
    std::string factor;     // empty: none
    std::size_t score = 0;  // code points `factor` fixes
  };

  // Whether `atom` matches only fixed strings, and how many code points they have.
  static std::size_t fixed_length(const Piece& atom) {
    if (atom.kind == Piece::Kind::kUnit) return !atom.wide && atom.ascii.count() <= 3 ? 1 : 0;
    return atom.literal ? atom.factor_score : 0;
  }

  Item unquantified(const Piece& atom) {
    const std::string one = render(atom);
    Item item;
    item.full = item.shortest = one;
    if (const std::size_t fixed = fixed_length(atom)) {
      item.literal = true;
      item.factor = one;
      item.score = fixed;
    } else {
      item.factor = atom.factor;
      item.score = atom.factor_score;
    }
    return item;
  }

  Item quantified(const Piece& atom) {
    const Quantifier q = read_quantifier();
    if (atom.kind == Piece::Kind::kEmpty) return {};
    if (!q.present) return unquantified(atom);
    Item item = quantified_form(atom, q);
    if (q.min > 0 && !item.full.empty()) {
      // Every match holds min occurrences of the atom in a row.
      if (const std::size_t fixed = fixed_length(atom)) {
        const std::uint32_t times = std::min(q.min, kMaxPrefilterMin);
        item.factor = "(?:" + render(atom) + ")" + bounds(times, times);
        item.score = fixed * times;
      } else {
        item.factor = atom.factor;
        item.score = atom.factor_score;
      }
    }
    return item;
  }

  static Item form(std::string full, std::string shortest) {
    Item item;
    item.full = std::move(full);
    item.shortest = std::move(shortest);
    return item;
  }

  Item quantified_form(const Piece& atom, const Quantifier& q) {
    const std::uint32_t min = std::min(q.min, kMaxPrefilterMin);
    std::uint32_t max = q.max;
    if (atom.kind == Piece::Kind::kUnit && atom.wide && max > 1) {
      // A code point is one to four bytes, each of a multi-byte one >= 0x80.
      // The first `min` bytes of `min` code points are all in the class too.
      max = max == kUnbounded || max > kMaxPrefilterMax / 4 ? kUnbounded : max * 4;
      const std::string set = "[" + class_body(atom.ascii, true) + "]";
      return form(set + bounds(min, max), min == 0 ? std::string() : set + bounds(min, min));
    }
    if (max != kUnbounded && max > kMaxPrefilterMax) max = kUnbounded;
    if (max == 0) return {};
    const std::string group = "(?:" + render(atom) + ")";
    return form(group + bounds(min, max), min == 0 ? std::string() : group + bounds(min, min));
  }

  static std::string bounds(std::uint32_t min, std::uint32_t max) {
    if (max == kUnbounded) {
      return min == 0 ? "*" : min == 1 ? "+"
                                       : "{" + std::to_string(min) + ",}";
    }
    if (min == 0 && max == 1) return "?";
    if (min == max) return min == 1 ? "" : "{" + std::to_string(min) + "}";
    return "{" + std::to_string(min) + "," + std::to_string(max) + "}";
  }

  std::string render(const Piece& piece) {
    switch (piece.kind) {
      case Piece::Kind::kEmpty: return {};
      case Piece::Kind::kText: return piece.text;
      case Piece::Kind::kUnit: break;
    }
    const bool has_ascii = piece.ascii.any();
    std::string ascii;
    if (piece.ascii.count() == 1) {
      unsigned c = 0;
      while (!piece.ascii.test(c)) ++c;
      ascii = hex_byte(c);
    } else if (has_ascii) {
      ascii = "[" + class_body(piece.ascii, false) + "]";
    }
    std::string other;
    if (piece.wide) {
      other = R"([\x80-\xff]{2,4})";
    } else {
      other = piece.extra;
    }
    if (!has_ascii && other.empty()) {
      ok_ = false;  // matches nothing: leave such patterns to PCRE2
      return {};
    }
    if (other.empty()) return ascii;
    if (!has_ascii) return "(?:" + other + ")";
    return "(?:" + ascii + "|" + other + ")";
  }

  // A literal code point under `flags`.
  Piece literal(char32_t c, const Flags& flags) {
    Piece p;
    p.kind = Piece::Kind::kUnit;
    if (c < 0x80) {
      p.ascii.set(c);
      if (flags.caseless && is_alpha(c)) {
        p.ascii.set(c ^ 0x20);
        for (const FoldExtra& e : kFoldExtras) {
          if (e.letter == static_cast<char>(c | 0x20)) {
            if (!p.extra.empty()) p.extra += '|';
            p.extra += utf8_bytes_escaped(e.partner);
          }
        }
      }
      return p;
    }
    if (!flags.caseless) {
      Piece fixed = text_piece("(?:" + utf8_bytes_escaped(c) + ")");
      fixed.literal = true;
      fixed.factor = fixed.text;
      fixed.factor_score = 1;
      return fixed;
    }
    p.wide = true;
    for (const FoldExtra& e : kFoldExtras) {
      if (e.partner == c) {
        p.ascii.set(static_cast<unsigned char>(e.letter));
        p.ascii.set(static_cast<unsigned char>(e.letter) ^ 0x20);
      }
    }
    return p;
  }

  static Piece unit(const AsciiSet& ascii, bool wide) {
    Piece p;
    p.kind = Piece::Kind::kUnit;
    p.ascii = ascii;
    p.wide = wide;
    return p;
  }

  Piece parse_atom(Flags& flags, bool& quantifiable) {
    const char c = peek();
    switch (c) {
      case '(': return parse_group(flags, quantifiable);
      case '[': return parse_class(flags);
      case '.': {
        ++i_;
        AsciiSet all = kAll;
        if (!flags.dotall) all.reset('\n');
        return unit(all, true);
      }
      case '^':
      case '$': ++i_; return {};
      case '\\': {
        Escape e = parse_escape(false);
        switch (e.kind) {
          case Escape::Kind::kChar: return literal(e.code_point, flags);
          case Escape::Kind::kClass: return unit(e.upper, e.wide);
          case Escape::Kind::kAssertion: return {};
          case Escape::Kind::kAnyString: return text_piece(std::string(kAnyString));
          case Escape::Kind::kText: return text_piece(e.text);
          case Escape::Kind::kQuote:
            in_quote_ = true;
            quantifiable = false;
            return {};
          case Escape::Kind::kIgnore:
            quantifiable = false;
            return {};
          case Escape::Kind::kUnknown:
            ok_ = false;
            return {};
        }
        return {};
      }
      default: return literal(take_code_point(), flags);
    }
  }

  // Reads up to the ")" that closes a construct the prefilter does not model.
  void skip_to_close() {
    while (!at_end() && peek() != ')') ++i_;
    if (!at_end()) ++i_;
  }

  Piece group_body(Flags inner) {
    Piece body = parse_alternation(inner);
    if (peek() == ')') {
      ++i_;
    } else {
      ok_ = false;
    }
    return body;
  }

  Piece parse_group(Flags& flags, bool& quantifiable) {
    ++i_;  // "("
    if (peek() == '*') {
      // (*name:...) forms of groups and assertions; anything else is a verb or option.
      std::size_t j = i_ + 1;
      while (j < p_.size() && (std::isalpha(static_cast<unsigned char>(p_[j])) || p_[j] == '_')) ++j;
      if (j < p_.size() && p_[j] == ':' && j > i_ + 1) {
        const std::string_view name = p_.substr(i_ + 1, j - i_ - 1);
        static constexpr std::string_view kAssertions[] = {
            "pla", "positive_lookahead", "nla", "negative_lookahead", "plb",
            "positive_lookbehind", "nlb", "negative_lookbehind", "napla",
            "non_atomic_positive_lookahead", "naplb", "non_atomic_positive_lookbehind"};
        static constexpr std::string_view kGroups[] = {"atomic", "sr", "script_run", "asr",
                                                       "atomic_script_run"};
        const bool assertion = std::find(std::begin(kAssertions), std::end(kAssertions), name) !=
                               std::end(kAssertions);
        const bool group =
            std::find(std::begin(kGroups), std::end(kGroups), name) != std::end(kGroups);
        if (assertion || group) {
          i_ = j + 1;
          Piece body = group_body(flags);
          return assertion ? Piece{} : body;
        }
      }
      ok_ = false;
      skip_to_close();
      quantifiable = false;
      return {};
    }
    if (peek() != '?') return group_body(flags);
    ++i_;
    const char c = peek();
    switch (c) {
      case '#':
        skip_to_close();
        quantifiable = false;
        return {};
      case ':':
      case '|':
      case '>':
        ++i_;
        return group_body(flags);
      case '=':
      case '!':
      case '*':
        ++i_;
        group_body(flags);
        return {};
      case '<':
        if (peek(1) == '=' || peek(1) == '!' || peek(1) == '*') {
          i_ += 2;
          group_body(flags);
          return {};
        }
        while (!at_end() && peek() != '>') ++i_;
        ++i_;
        return group_body(flags);
      case '\'':
        ++i_;
        while (!at_end() && peek() != '\'') ++i_;
        ++i_;
        return group_body(flags);
      case 'P':
        if (peek(1) == '<') {
          while (!at_end() && peek() != '>') ++i_;
          ++i_;
          return group_body(flags);
        }
        skip_to_close();  // (?P=name) back-reference, (?P>name) call
        return text_piece(std::string(kAnyString));
      case '(': {
        // A conditional group: parse its branches so that the rest of the
        // pattern is read correctly, but give up the prefilter.
        ok_ = false;
        ++i_;
        if (peek() == '?' || peek() == '*') {
          --i_;
          bool ignored = true;
          parse_group(flags, ignored);
        } else {
          skip_to_close();
        }
        group_body(flags);
        return {};
      }
      case 'C':
        ok_ = false;
        skip_to_close();
        quantifiable = false;
        return {};
      case 'R':
      case '&':
      case '+':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        skip_to_close();
        return text_piece(std::string(kAnyString));
      case '-':
        if (peek(1) >= '0' && peek(1) <= '9') {
          skip_to_close();
          return text_piece(std::string(kAnyString));
        }
        break;
      default: break;
    }
    // Option letters: (?imnsxJU-imnsx) alone, or (?...: group).
    Flags changed = flags;
    bool on = true;
    while (!at_end() && peek() != ')' && peek() != ':') {
      const char o = peek();
      ++i_;
      switch (o) {
        case '-': on = false; break;
        case '^': changed.caseless = changed.dotall = changed.extended = changed.extended_more = false; break;
        case 'i': changed.caseless = on; break;
        case 's': changed.dotall = on; break;
        case 'x':
          if (on) {
            if (peek() == 'x') {
              ++i_;
              changed.extended_more = true;
            }
            changed.extended = true;
          } else {
            changed.extended = changed.extended_more = false;
          }
          break;
        case 'm':
        case 'n':
        case 'J':
        case 'U': break;
        default:
          ok_ = false;  // not an option letter PCRE2 would have taken
          skip_to_close();
          quantifiable = false;
          return {};
      }
    }
    if (at_end()) {
      ok_ = false;
      return {};
    }
    if (peek() == ')') {
      ++i_;
      flags = changed;
      quantifiable = false;
      return {};
    }
    ++i_;  // ":"
    return group_body(changed);
  }

  std::uint32_t read_digits(int base, std::size_t max_digits) {
    std::uint32_t v = 0;
    std::size_t n = 0;
    while (!at_end() && n < max_digits) {
      const char c = peek();
      int d = -1;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      if (d < 0 || d >= base) break;
      v = std::min<std::uint32_t>(v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d), 0x10FFFF);
      ++i_;
      ++n;
    }
    return v;
  }

  // Reads "{...}" after an escape letter: its digits in `base`.
  std::uint32_t braced(int base) {
    ++i_;  // "{"
    const std::uint32_t v = read_digits(base, 16);
    while (!at_end() && peek() != '}') ++i_;
    if (!at_end()) ++i_;
    return v;
  }

  void skip_name(char close) {
    while (!at_end() && peek() != close) ++i_;
    if (!at_end()) ++i_;
  }

  Escape class_escape(const AsciiSet& set, bool wide, bool negated) {
    Escape e;
    e.kind = Escape::Kind::kClass;
    AsciiSet s = negated ? ~set : set;
    e.lower = e.upper = s;
    e.wide = wide || negated;
    return e;
  }

  Escape parse_escape(bool in_class) {
    const std::size_t begin = i_;
    ++i_;  // "\"
    Escape e;
    if (at_end()) return e;
    const char c = peek();
    auto ch = [&e](char32_t cp) {
      e.kind = Escape::Kind::kChar;
      e.code_point = cp;
      return e;
    };
    if (!std::isalnum(static_cast<unsigned char>(c))) return ch(take_code_point());
    ++i_;
    switch (c) {
      case 'd': return class_escape(kDigits, true, false);
      case 'D': return class_escape(kDigits, true, true);
      case 'w': return class_escape(kWord, true, false);
      case 'W': return class_escape(kWord, true, true);
      case 's':
      case 'S': {
        const bool neg = c == 'S';
        std::string text;
        if (in_class) {
          text = neg ? kNotWhiteSpaceItems : kWhiteSpaceItems;
        } else {
          text = std::string(neg ? "[^" : "[") + std::string(kWhiteSpaceItems) + "]";
        }
        replacements_.push_back({begin, i_, std::move(text)});
        return class_escape(kSpace, true, neg);
      }
      case 'h': return class_escape(kHorizontal, true, false);
      case 'H': return class_escape(kHorizontal, true, true);
      case 'v': return class_escape(kVertical, true, false);
      case 'V': return class_escape(kVertical, true, true);
      case 'N':
        if (peek() == '{') {  // \N{U+hhhh}
          ++i_;
          if (peek() == 'U' && peek(1) == '+') i_ += 2;
          const char32_t cp = read_digits(16, 8);
          skip_name('}');
          return ch(cp);
        }
        return class_escape(ascii_of("\n"), true, true);
      case 'p':
      case 'P': {
        if (peek() == '{') {
          skip_name('}');
        } else if (!at_end()) {
          ++i_;
        }
        Escape any;
        any.kind = Escape::Kind::kClass;
        any.upper = kAll;
        any.wide = true;
        return any;
      }
      case 'R':
        if (in_class) return e;
        e.kind = Escape::Kind::kText;
        e.text = R"((?:\x0d\x0a|[\x0a-\x0d]|\xc2\x85|\xe2\x80[\xa8\xa9]))";
        return e;
      case 'X':
        if (in_class) return e;
        e.kind = Escape::Kind::kText;
        e.text = R"([\x00-\xff]+)";
        return e;
      case 'C':
        if (in_class) return e;
        e.kind = Escape::Kind::kText;
        e.text = R"([\x00-\xff])";
        return e;
      case 'b':
        if (in_class) return ch(0x08);
        e.kind = Escape::Kind::kAssertion;
        return e;
      case 'B':
      case 'A':
      case 'z':
      case 'Z':
      case 'G':
      case 'K':
        if (in_class) return e;
        e.kind = Escape::Kind::kAssertion;
        return e;
      case 'Q': e.kind = Escape::Kind::kQuote; return e;
      case 'E': e.kind = Escape::Kind::kIgnore; return e;
      case 'a': return ch(0x07);
      case 'e': return ch(0x1B);
      case 'f': return ch(0x0C);
      case 'n': return ch(0x0A);
      case 'r': return ch(0x0D);
      case 't': return ch(0x09);
      case 'c': {
        if (at_end()) return e;
        const char x = peek();
        ++i_;
        return ch(static_cast<char32_t>(std::toupper(static_cast<unsigned char>(x)) ^ 0x40));
      }
      case 'x':
        if (peek() == '{') return ch(braced(16));
        return ch(read_digits(16, 2));
      case 'o':
        if (peek() == '{') return ch(braced(8));
        return e;
      case 'g':
      case 'k':
        // Back-references and subroutine calls by number or name.
        if (peek() == '{')
          skip_name('}');
        else if (peek() == '<')
          skip_name('>');
        else if (peek() == '\'') {
          ++i_;
          skip_name('\'');
        } else {
          if (peek() == '+' || peek() == '-') ++i_;
          read_digits(10, 10);
        }
        if (in_class) return e;
        e.kind = Escape::Kind::kAnyString;
        return e;
      case '0':
        return ch(read_digits(8, 2));
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      if (in_class) {
        --i_;
        if (c >= '8') return e;
        return ch(read_digits(8, 3));
      }
      // A back-reference, or an octal character: a string either way.
      while (!at_end() && peek() >= '0' && peek() <= '9') ++i_;
      e.kind = Escape::Kind::kAnyString;
      return e;
    }
    return e;  // unknown letter
  }

  // Adds code point c (or [c, hi]) to a class being read.
  struct ClassState {
    AsciiSet lower, upper;
    bool wide = false;
  };

  void add_range(ClassState& s, char32_t lo, char32_t hi, const Flags& flags) {
    for (char32_t c = lo; c <= hi && c < 128; ++c) {
      s.lower.set(c);
      s.upper.set(c);
      if (flags.caseless && is_alpha(c)) {
        s.lower.set(c ^ 0x20);
        s.upper.set(c ^ 0x20);
        for (const FoldExtra& e : kFoldExtras) {
          if (e.letter == static_cast<char>(c | 0x20)) s.wide = true;
        }
      }
    }
    if (hi >= 128) {
      s.wide = true;
      if (flags.caseless) {
        for (const FoldExtra& e : kFoldExtras) {
          if (e.partner >= lo && e.partner <= hi) {
            for (char letter : {e.letter, static_cast<char>(e.letter ^ 0x20)}) {
              s.lower.set(static_cast<unsigned char>(letter));
              s.upper.set(static_cast<unsigned char>(letter));
            }
          }
        }
      }
    }
  }

  bool posix_class(ClassState& s) {
    // "[:name:]" or "[:^name:]" inside a class.
    const char kind = peek(1);
    if (kind != ':' && kind != '.' && kind != '=') return false;
    std::size_t j = i_ + 2;
    while (j < p_.size() && p_[j] != ']' && p_[j] != '[' && p_[j] != '\\') {
      if (p_[j] == kind && j + 1 < p_.size() && p_[j + 1] == ']') break;
      ++j;
    }
    if (j + 1 >= p_.size() || p_[j] != kind || p_[j + 1] != ']') return false;
    std::string_view name = p_.substr(i_ + 2, j - i_ - 2);
    i_ = j + 2;
    const bool negated = !name.empty() && name.front() == '^';
    if (negated) name.remove_prefix(1);
    std::optional<AsciiSet> exact;
    bool wide = true;
    if (name == "alpha")
      exact = ascii_range('A', 'Z') | ascii_range('a', 'z');
    else if (name == "digit")
      exact = kDigits;
    else if (name == "alnum")
      exact = kDigits | ascii_range('A', 'Z') | ascii_range('a', 'z');
    else if (name == "word")
      exact = kWord;
    else if (name == "space")
      exact = kSpace;
    else if (name == "blank")
      exact = kHorizontal;
    else if (name == "xdigit") {
      exact = kDigits | ascii_range('A', 'F') | ascii_range('a', 'f');
      wide = false;
    } else if (name == "ascii") {
      exact = kAll;
      wide = false;
    }
    if (!exact) {
      s.upper = kAll;
      s.wide = true;
      return true;
    }
    const AsciiSet set = negated ? ~*exact : *exact;
    s.lower |= set;
    s.upper |= set;
    s.wide = s.wide || wide || negated;
    return true;
  }

  Piece parse_class(const Flags& flags) {
    ++i_;  // "["
    const bool negated = peek() == '^';
    if (negated) ++i_;
    ClassState s;
    bool first = true;
    bool quoted = false;
    for (;;) {
      if (at_end()) {
        ok_ = false;
        return {};
      }
      if (quoted) {
        if (p_.substr(i_, 2) == "\\E") {
          quoted = false;
          i_ += 2;
          continue;
        }
        const char32_t cp = take_code_point();
        add_range(s, cp, cp, flags);
        continue;
      }
      const char c = peek();
      if (c == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      if (flags.extended_more && (c == ' ' || c == '\t')) {
        ++i_;
        continue;
      }
      if (c == '[' && posix_class(s)) continue;
      std::optional<char32_t> lo;
      if (c == '\\') {
        if (peek(1) == 'Q') {
          quoted = true;
          i_ += 2;
          continue;
        }
        if (peek(1) == 'E') {
          i_ += 2;
          continue;
        }
        Escape e = parse_escape(true);
        if (e.kind == Escape::Kind::kClass) {
          s.lower |= e.lower;
          s.upper |= e.upper;
          s.wide = s.wide || e.wide;
          continue;
        }
        if (e.kind != Escape::Kind::kChar) {
          s.upper = kAll;  // unknown member: anything, for the superset
          s.wide = true;
          continue;
        }
        lo = e.code_point;
      } else {
        lo = take_code_point();
      }
      if (peek() == '-' && peek(1) != ']' && i_ + 1 < p_.size()) {
        const std::size_t dash = i_;
        ++i_;
        // PCRE2 ignores "\E" and an empty "\Q\E" before a range's end too
        // ("[A-\EZ]" is A to Z), and a "\Q" there quotes the end itself.
        while (p_.substr(i_, 2) == "\\E" || p_.substr(i_, 4) == "\\Q\\E") {
          i_ += p_[i_ + 1] == 'E' ? 2 : 4;
        }
        std::optional<char32_t> hi;
        if (at_end() || peek() == ']') {
          i_ = dash;  // "-" at the end of the class is a literal
        } else if (p_.substr(i_, 2) == "\\Q") {
          i_ += 2;
          if (at_end()) {
            ok_ = false;
            return {};
          }
          hi = take_code_point();
          quoted = true;
        } else if (peek() == '\\') {
          Escape e = parse_escape(true);
          if (e.kind == Escape::Kind::kChar) {
            hi = e.code_point;
          } else {
            i_ = dash;  // "-" before a class escape is a literal
          }
        } else if (peek() == '[' && (peek(1) == ':' || peek(1) == '.' || peek(1) == '=')) {
          i_ = dash;
        } else {
          hi = take_code_point();
        }
        if (hi) {
          add_range(s, *lo, *hi, flags);
          continue;
        }
      }
      add_range(s, *lo, *lo, flags);
    }
    if (negated) {
      // Non-ASCII members are never excluded for sure: keep all non-ASCII.
      return unit(~s.lower, true);
    }
    return unit(s.upper, s.wide);
  }

  std::string build_exact() const {
    std::string out;
    std::size_t at = 0;
    for (const Replacement& r : replacements_) {
      out.append(p_.substr(at, r.begin - at));
      out += r.text;
      at = r.end;
    }
    out.append(p_.substr(at));
    return out;
  }

  struct Replacement {
    std::size_t begin, end;
    std::string text;
  };

  std::string_view p_;
  std::size_t i_ = 0;
  bool ok_ = true;
  bool in_quote_ = false;
  std::vector<Replacement> replacements_;
};

}  // namespace

RewrittenPattern rewrite_pattern(std::string_view pattern) { return Parser(pattern).run(); }

}  // namespace tarvex::rules
