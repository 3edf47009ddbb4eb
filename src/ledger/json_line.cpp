#include "ledger/json_line.hpp"

#include <array>
#include <cstring>

#include "common/json_string.hpp"
#include "common/utf8.hpp"

namespace tarvex::ledger {

namespace {

constexpr std::size_t kFieldCount = 5;
constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "entry_id", "timestamp_utc", "chain_hash", "signature", "is_synced"};
constexpr std::size_t kSyncedField = 4;

// --- the canonical form ---

// The text between the four strings: each closes a string, names the next key
// and, but for the last, opens the next string.
constexpr std::string_view kOpening = "{\"entry_id\":\"";
constexpr std::array<std::string_view, 4> kBetween = {
    "\",\"timestamp_utc\":\"", "\",\"chain_hash\":\"", "\",\"signature\":\"", "\",\"is_synced\":"};
constexpr std::string_view kPendingEnd = "false}";
constexpr std::string_view kSyncedEnd = "true}";

// The index of the quote that closes the string whose contents start at
// `i`, if the contents are escaped exactly as append_json_escaped() escapes; else
// npos.
std::size_t skip_canonical_string(std::string_view s, std::size_t i) noexcept {
  const std::size_t n = s.size();
  while (i < n) {
    // Plain bytes are the common case: a tight loop over them.
    while (i < n && kJsonRawByte[static_cast<unsigned char>(s[i])]) ++i;
    if (i == n) break;
    const char c = s[i];
    if (c == '"') return i;
    if (c != '\\' || i + 1 == n) return std::string_view::npos;  // a raw control
    switch (s[i + 1]) {
      case '"':
      case '\\':
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r':
        i += 2;
        continue;
      case 'u': {
        // Only \u00xx, lower-case, for a control without a short escape.
        if (n - i < 6 || s[i + 2] != '0' || s[i + 3] != '0') return std::string_view::npos;
        const char high = s[i + 4];
        const char low = s[i + 5];
        int value;
        if (high != '0' && high != '1') return std::string_view::npos;
        if (low >= '0' && low <= '9') {
          value = low - '0';
        } else if (low >= 'a' && low <= 'f') {
          value = low - 'a' + 10;
        } else {
          return std::string_view::npos;
        }
        value += (high - '0') * 16;
        if (value == 0x08 || value == 0x09 || value == 0x0A || value == 0x0C || value == 0x0D) {
          return std::string_view::npos;
        }
        i += 6;
        continue;
      }
      default:
        return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// --- the grammar reader ---

constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive-descent reader of RFC 8259 over one line, already known to be
// valid UTF-8. Nested values are skipped with an explicit stack, so depth costs
// one byte of memory per level and never the call stack.
class GrammarReader {
 public:
  explicit GrammarReader(std::string_view s) : s_(s) {}

  bool at_end() const noexcept { return i_ == s_.size(); }
  bool peek_is(char c) const noexcept { return i_ < s_.size() && s_[i_] == c; }
  bool consume(char c) noexcept {
    if (!peek_is(c)) return false;
    ++i_;
    return true;
  }
  void skip_blanks() noexcept {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }

  // A string at the cursor. Its decoded text goes to `out` when not null;
  // `*is_text` is false when it holds an unpaired surrogate escape.
  bool string(std::string* out, bool* is_text) {
    *is_text = true;
    if (!consume('"')) return false;
    std::size_t run = i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (kJsonRawByte[c]) {
        ++i_;
        continue;
      }
      if (out != nullptr) out->append(s_, run, i_ - run);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\' || i_ + 1 == s_.size()) return false;  // a raw control
      const char e = s_[i_ + 1];
      i_ += 2;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          int unit = hex4();
          if (unit < 0) return false;
          std::uint32_t cp = static_cast<std::uint32_t>(unit);
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            // A high surrogate: pairs with a low one that follows at once.
            const std::size_t save = i_;
            i_ += 2;
            const int low = hex4();
            if (low < 0) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            } else {
              i_ = save;  // read the second escape on its own next time round
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            *is_text = false;
          } else if (out != nullptr) {
            append_utf8(*out, cp);
          }
          break;
        }
        default:
          return false;
      }
      if (plain != 0 && out != nullptr) *out += plain;
      run = i_;
    }
    return false;  // unterminated
  }

  bool literal(std::string_view word) noexcept {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // Any value, checked against the grammar and dropped.
  bool skip_value() {
    std::string open;  // the containers we are inside, innermost last
    for (;;) {
      // A value starts here: a scalar, an empty container, or the opening of
      // one whose first value comes next.
      skip_blanks();
      if (i_ == s_.size()) return false;
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        ++i_;
        skip_blanks();
        if (!consume(c == '{' ? '}' : ']')) {
          open += c;
          if (c == '{' && !member_key()) return false;
          continue;
        }
      } else if (!scalar(c)) {
        return false;
      }
      // After a value: close the containers that end here, then expect the
      // next value of the innermost one still open.
      for (;;) {
        if (open.empty()) return true;
        skip_blanks();
        if (consume(',')) {
          if (open.back() == '{' && !member_key()) return false;
          break;
        }
        if (!consume(open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  // `"key" :` of an object member, the key dropped.
  bool member_key() {
    bool is_text;
    skip_blanks();
    if (!string(nullptr, &is_text)) return false;
    skip_blanks();
    return consume(':');
  }

  // A string, literal or number starting with `c`, checked and dropped.
  bool scalar(char c) {
    bool is_text;
    switch (c) {
      case '"': return string(nullptr, &is_text);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool number() noexcept {
    consume('-');
    if (consume('0')) {
    } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      return false;
    }
    if (consume('.') && !digits()) return false;
    if (consume('e') || consume('E')) {
      if (!consume('+')) consume('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool digits() noexcept {
    const std::size_t start = i_;
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    return i_ > start;
  }

  int hex4() noexcept {
    if (s_.size() - i_ < 4) return -1;
    int value = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_value(s_[i_ + k]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    i_ += 4;
    return value;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

int key_index(std::string_view key) noexcept {
  for (std::size_t k = 0; k < kFieldCount; ++k) {
    if (key == kKeys[k]) return static_cast<int>(k);
  }
  return -1;
}

std::string* field_of(DacJournalEntry& entry, std::size_t index) noexcept {
  switch (index) {
    case 0: return &entry.entry_id;
    case 1: return &entry.timestamp_utc;
    case 2: return &entry.chain_hash;
    default: return &entry.signature;
  }
}

LineKind finish(const DacJournalEntry& found, DacJournalEntry* entry) {
  if (entry != nullptr) *entry = found;
  return found.is_synced ? LineKind::kSynced : LineKind::kPending;
}

// One of the five values at the reader's cursor, stored into `found`.
bool read_field(GrammarReader& reader, std::size_t index, DacJournalEntry& found) {
  if (index == kSyncedField) {
    if (reader.literal("true")) {
      found.is_synced = true;
      return true;
    }
    found.is_synced = false;
    return reader.literal("false");
  }
  std::string* text = field_of(found, index);
  text->clear();
  bool is_text;
  return reader.peek_is('"') && reader.string(text, &is_text) && is_text;
}

}  // namespace

void append_journal_line(std::string& out, const DacJournalEntry& entry) {
  out += kOpening;
  append_json_escaped(out, entry.entry_id);
  out += kBetween[0];
  append_json_escaped(out, entry.timestamp_utc);
  out += kBetween[1];
  append_json_escaped(out, entry.chain_hash);
  out += kBetween[2];
  append_json_escaped(out, entry.signature);
  out += kBetween[3];
  out += entry.is_synced ? kSyncedEnd : kPendingEnd;
  out += '\n';
}

std::optional<LineKind> match_canonical(std::string_view line) noexcept {
  if (!line.starts_with(kOpening)) return std::nullopt;
  std::size_t i = kOpening.size();
  for (std::string_view between : kBetween) {
    i = skip_canonical_string(line, i);
    if (i == std::string_view::npos || line.substr(i, between.size()) != between) {
      return std::nullopt;
    }
    i += between.size();
  }
  const std::string_view end = line.substr(i);
  if (end == kPendingEnd) return LineKind::kPending;
  if (end == kSyncedEnd) return LineKind::kSynced;
  return std::nullopt;
}

LineKind read_line_by_grammar(std::string_view line, DacJournalEntry* entry) {
  GrammarReader reader(line);
  DacJournalEntry found;
  reader.skip_blanks();
  if (reader.consume('[')) {
    for (std::size_t k = 0; k < kFieldCount; ++k) {
      reader.skip_blanks();
      if (!read_field(reader, k, found)) return LineKind::kNotRecord;
      reader.skip_blanks();
      if (!reader.consume(k + 1 < kFieldCount ? ',' : ']')) return LineKind::kNotRecord;
    }
  } else if (reader.consume('{')) {
    bool seen[kFieldCount] = {};
    std::string key;
    reader.skip_blanks();
    if (!reader.consume('}')) {
      for (;;) {
        reader.skip_blanks();
        key.clear();
        bool key_is_text;
        if (!reader.string(&key, &key_is_text)) return LineKind::kNotRecord;
        reader.skip_blanks();
        if (!reader.consume(':')) return LineKind::kNotRecord;
        reader.skip_blanks();
        const int index = key_is_text ? key_index(key) : -1;
        if (index < 0) {
          if (!reader.skip_value()) return LineKind::kNotRecord;
        } else {
          if (seen[index]) return LineKind::kNotRecord;
          seen[index] = true;
          if (!read_field(reader, static_cast<std::size_t>(index), found)) {
            return LineKind::kNotRecord;
          }
        }
        reader.skip_blanks();
        if (reader.consume(',')) continue;
        if (reader.consume('}')) break;
        return LineKind::kNotRecord;
      }
    }
    for (bool present : seen) {
      if (!present) return LineKind::kNotRecord;
    }
  } else {
    return LineKind::kNotRecord;
  }
  reader.skip_blanks();
  if (!reader.at_end()) return LineKind::kNotRecord;
  return finish(found, entry);
}

// --- the reader ---

LineKind read_journal_line(std::string_view line, bool utf8_checked, DacJournalEntry* entry) {
  if (!utf8_checked && !is_valid_utf8(line)) return LineKind::kNotRecord;
  if (entry == nullptr) {
    // Counting: a canonical line's kind is in its last bytes.
    if (std::optional<LineKind> kind = match_canonical(strip_cr(line))) return *kind;
  }
  return read_line_by_grammar(line, entry);
}

}  // namespace tarvex::ledger
