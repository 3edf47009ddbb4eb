#include "detect/decode.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/utf8.hpp"

namespace tarvex::detect {

namespace {

constexpr int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Named {
  std::string_view name;
  std::uint32_t code;
};
constexpr Named kNamed[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}, {"colon", ':'}, {"sol", '/'}, {"lpar", '('}, {"rpar", ')'}, {"lsqb", '['}, {"rsqb", ']'}, {"excl", '!'}, {"num", '#'}, {"period", '.'}};

// The character reference at text[i] ('&'): its code point and length, or 0.
std::size_t reference(std::string_view text, std::size_t i, std::uint32_t& code) {
  const std::size_t limit = std::min(text.size(), i + 12);
  std::size_t j = i + 1;
  if (j < limit && text[j] == '#') {
    ++j;
    const bool hex = j < limit && (text[j] == 'x' || text[j] == 'X');
    if (hex) ++j;
    std::uint32_t value = 0;
    const std::size_t digits = j;
    while (j < limit) {
      const int v = hex ? hex_value(static_cast<unsigned char>(text[j]))
                        : (text[j] >= '0' && text[j] <= '9' ? text[j] - '0' : -1);
      if (v < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      if (value > 0x10FFFF) return 0;
      ++j;
    }
    if (j == digits || j >= text.size() || text[j] != ';') return 0;
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    code = value;
    return j + 1 - i;
  }
  for (const Named& named : kNamed) {
    if (text.substr(j, named.name.size()) == named.name && j + named.name.size() < text.size() &&
        text[j + named.name.size()] == ';') {
      code = named.code;
      return named.name.size() + 2;
    }
  }
  return 0;
}

constexpr bool is_base64(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/' || c == '-' || c == '_';
}

// Byte classes for the run finder, one table look-up per byte.
enum : std::uint8_t { kBase64 = 1,
                      kHex = 2,
                      kDigitOrSign = 4 };
constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<unsigned char>(c);
    std::uint8_t bits = 0;
    if (is_base64(byte)) bits |= kBase64;
    if (hex_value(byte) >= 0) bits |= kHex;
    if ((c >= '0' && c <= '9') || c == '+' || c == '/') bits |= kDigitOrSign;
    table[static_cast<std::size_t>(c)] = bits;
  }
  return table;
}();

int base64_value(unsigned char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Readable text: valid UTF-8 with no control bytes but white space, and at
// least one letter.
bool readable(std::string_view bytes) {
  bool letter = false;
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
    if (c == 0x7F) return false;
    letter = letter || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
  }
  return letter && is_valid_utf8(bytes);
}

}  // namespace

namespace {

// decode_escapes(), with the per-byte map when `begin` and `end` are given.
bool decode_escapes_into(std::string_view text, std::string& out, std::vector<std::uint32_t>* begin,
                         std::vector<std::uint32_t>* end) {
  out.clear();
  if (begin != nullptr) {
    begin->clear();
    end->clear();
  }
  bool decoded = false;
  const auto put = [&](std::size_t from, std::size_t to) {
    if (begin == nullptr) return;
    begin->resize(out.size(), static_cast<std::uint32_t>(from));
    end->resize(out.size(), static_cast<std::uint32_t>(to));
  };
  std::size_t copied = 0;  // text[copied, i) is still to be appended as it is
  const auto flush = [&](std::size_t to) {
    if (begin != nullptr) {
      for (std::size_t k = copied; k < to; ++k) {
        out.push_back(text[k]);
        put(k, k + 1);
      }
    } else {
      out.append(text.substr(copied, to - copied));
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c != '%' && c != '&') {
      ++i;
      continue;
    }
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_value(static_cast<unsigned char>(text[i + 1]));
      const int low = hex_value(static_cast<unsigned char>(text[i + 2]));
      if (high >= 0 && low >= 0) {
        flush(i);
        out.push_back(static_cast<char>(high * 16 + low));
        put(i, i + 3);
        i += 3;
        copied = i;
        decoded = true;
        continue;
      }
    } else if (c == '&') {
      std::uint32_t code = 0;
      if (const std::size_t length = reference(text, i, code)) {
        flush(i);
        append_utf8(out, code);
        put(i, i + length);
        i += length;
        copied = i;
        decoded = true;
        continue;
      }
    }
    ++i;
  }
  flush(text.size());
  return decoded && is_valid_utf8(out);
}

}  // namespace

bool decode_escapes(std::string_view text, std::string& out, std::vector<std::uint32_t>& begin,
                    std::vector<std::uint32_t>& end) {
  return decode_escapes_into(text, out, &begin, &end);
}

bool decode_escapes(std::string_view text, std::string& out) {
  return decode_escapes_into(text, out, nullptr, nullptr);
}

void find_encoded_runs(std::string_view text, std::size_t budget, std::vector<DecodedRun>& out) {
  out.clear();
  std::size_t used = 0;
  const std::size_t size = text.size();
  const auto in_run = [&](std::size_t k) {
    return (kClasses[static_cast<unsigned char>(text[k])] & kBase64) != 0;
  };
  // Only runs of kMinHexRun characters or more can decode, so the search
  // looks that far ahead and skips the whole stretch when the byte there ends
  // no run: on prose (short words) it reads one byte in sixteen. `i` is always
  // where a run may begin (the text's start or after a byte outside runs).
  constexpr std::size_t kShortest = std::min(kMinHexRun, kMinBase64Run);
  for (std::size_t i = 0; i < size && used < budget;) {
    if (size - i < kShortest) break;
    if (!in_run(i + kShortest - 1)) {
      i += kShortest;
      continue;
    }
    std::size_t start = i + kShortest - 1;
    while (start > i && in_run(start - 1)) --start;
    i = start;
    std::size_t j = i;
    unsigned all = kBase64 | kHex;
    unsigned any = 0;
    while (j < size) {
      const unsigned bits = kClasses[static_cast<unsigned char>(text[j])];
      if ((bits & kBase64) == 0) break;
      all &= bits;
      any |= bits;
      ++j;
    }
    const bool all_hex = (all & kHex) != 0;
    const bool digit_or_sign = (any & kDigitOrSign) != 0;
    std::size_t run_end = j;
    while (run_end < size && run_end < j + 2 && text[run_end] == '=') ++run_end;
    const std::size_t length = j - i;
    // A run of letters alone is a word or an identifier: the base64 of text
    // of this length all but always holds a digit, "+" or "/", or ends in "=".
    // The byte after a run without padding ends it: the next run begins past it.
    const std::size_t next = run_end == j ? j + 1 : run_end;
    if (!digit_or_sign && run_end == j) {
      i = next;
      continue;
    }
    DecodedRun run{i, run_end, {}};
    if (all_hex && length >= kMinHexRun && length % 2 == 0) {
      run.text.reserve(length / 2);
      for (std::size_t k = i; k < j; k += 2) {
        run.text.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(text[k])) * 16 +
                                             hex_value(static_cast<unsigned char>(text[k + 1]))));
      }
    } else if (length >= kMinBase64Run) {
      run.text.reserve(length * 3 / 4);
      std::uint32_t bits = 0;
      int count = 0;
      for (std::size_t k = i; k < j; ++k) {
        bits = (bits << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(text[k])));
        count += 6;
        if (count >= 8) {
          count -= 8;
          run.text.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
      }
    }
    if (!run.text.empty() && run.text.size() <= budget - used && readable(run.text)) {
      used += run.text.size();
      out.push_back(std::move(run));
    }
    i = next;
  }
}

}  // namespace tarvex::detect
