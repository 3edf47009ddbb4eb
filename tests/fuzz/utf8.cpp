// UTF-8 validation and its error description, against a reader built the
// other way round: from the encoder. Every scalar value is encoded once at
// start-up and each proper prefix of an encoding is recorded; a byte string
// is then well formed exactly when it splits into whole encodings, and the
// first error is the longest run at its start that some encoding begins with
// (the maximal subpart): incomplete when the text ends inside it. The SIMD
// check, the byte walk and validate_utf8() must all give that answer, and
// describe() must name it.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/utf8.hpp"

namespace {

// Encodes scalar value `cp` (not a surrogate, at most U+10FFFF).
std::size_t encode(std::uint32_t cp, unsigned char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
    out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
    out[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
  out[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

// Prefixes of encodings, keyed by their bytes; `whole` marks complete ones.
// Lengths 1 to 3 are exact sets; a 4-byte encoding is any 3-byte prefix of a
// 4-byte encoding plus one continuation byte, which the encoder shows too.
struct Encodings {
  std::bitset<256> prefix1, whole1;
  std::bitset<1 << 16> prefix2, whole2;
  std::bitset<1 << 24> prefix3, whole3;
  Encodings() {
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      unsigned char b[4];
      const std::size_t n = encode(cp, b);
      const std::uint32_t k1 = b[0], k2 = k1 << 8 | b[1], k3 = k2 << 8 | b[2];
      prefix1.set(k1);
      if (n == 1) whole1.set(k1);
      if (n >= 2) prefix2.set(k2);
      if (n == 2) whole2.set(k2);
      if (n >= 3) prefix3.set(k3);
      if (n == 3) whole3.set(k3);
    }
  }
  // 0: not a prefix of any encoding; 1: a proper prefix; 2: a whole encoding.
  int classify(const unsigned char* s, std::size_t n) const {
    std::uint32_t key = 0;
    for (std::size_t i = 0; i < n && i < 3; ++i) key = key << 8 | s[i];
    switch (n) {
      case 1: return whole1[key] ? 2 : prefix1[key] ? 1
                                                    : 0;
      case 2: return whole2[key] ? 2 : prefix2[key] ? 1
                                                    : 0;
      case 3: return whole3[key] ? 2 : prefix3[key] ? 1
                                                    : 0;
      default: return prefix3[key] && !whole3[key] && (s[3] & 0xC0) == 0x80 ? 2 : 0;
    }
  }
};

const Encodings& encodings() {
  static const auto table = std::make_unique<Encodings>();
  return *table;
}

std::optional<tarvex::Utf8Error> reference_error(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const Encodings& table = encodings();
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t longest = 0;  // longest prefix of an encoding that starts at i
    bool whole = false;
    for (std::size_t n = 1; n <= 4 && i + n <= text.size(); ++n) {
      const int kind = table.classify(s + i, n);
      if (kind == 0) break;
      longest = n;
      if (kind == 2) {
        whole = true;
        break;
      }
    }
    if (whole) {
      i += longest;
      continue;
    }
    if (longest == 0) return tarvex::Utf8Error{i, 1};
    if (i + longest == text.size()) return tarvex::Utf8Error{i, std::nullopt};
    return tarvex::Utf8Error{i, static_cast<std::uint8_t>(longest)};
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto expected = reference_error(text);

  FUZZ_CHECK(tarvex::is_valid_utf8(text) == !expected, "the SIMD check agrees with the reference");
  const auto walked = tarvex::find_utf8_error(text);
  const auto described = tarvex::validate_utf8(text);
  FUZZ_CHECK(walked.has_value() == expected.has_value(), "the byte walk agrees on validity");
  FUZZ_CHECK(described.has_value() == expected.has_value(), "validate_utf8 agrees on validity");
  if (!expected) return 0;

  FUZZ_CHECK(walked->valid_up_to == expected->valid_up_to, "same offset of the first error");
  FUZZ_CHECK(walked->error_len == expected->error_len, "same maximal subpart");
  FUZZ_CHECK(described->valid_up_to == expected->valid_up_to &&
                 described->error_len == expected->error_len,
             "validate_utf8 describes the same error");
  FUZZ_CHECK(tarvex::is_valid_utf8(text.substr(0, expected->valid_up_to)),
             "the bytes before the error are valid");
  const std::string where = " from index " + std::to_string(expected->valid_up_to);
  const std::string message =
      expected->error_len
          ? "invalid utf-8 sequence of " + std::to_string(*expected->error_len) + " bytes" + where
          : "incomplete utf-8 byte sequence" + where;
  FUZZ_CHECK(described->describe() == message, "the message names the error");
  return 0;
}
