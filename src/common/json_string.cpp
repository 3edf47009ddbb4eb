#include "common/json_string.hpp"

#include <cstdint>

namespace tarvex {

void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kJsonRawByte[c]) continue;
    // Flush the pending run [run, i) before the escape so the bytes stay in order; run then moves
    // past the escaped byte.
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0xF];
    }
  }
  out.append(text, run, text.size() - run);
}

void append_json_string_ascii(std::string& out, std::string_view text) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  auto unicode_escape = [&out](std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(unit >> shift) & 0xF];
  };
  out += '"';
  std::size_t run = 0;  // start of the ASCII bytes not yet escaped
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x7F) continue;
    append_json_escaped(out, text.substr(run, i - run));
    std::uint32_t code = c;
    std::size_t extra = 0;
    // The lead byte's high bits give the count of continuation bytes, and its low bits start the
    // code point: 0xE2 keeps 0x02 and needs two more bytes.
    if (c >= 0xF0) {
      code = c & 0x07u;
      extra = 3;
    } else if (c >= 0xE0) {
      code = c & 0x0Fu;
      extra = 2;
    } else if (c >= 0xC0) {
      code = c & 0x1Fu;
      extra = 1;
    }
    for (std::size_t k = 0; k < extra && i + 1 < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[++i]) & 0x3Fu);
    }
    // Beyond the basic plane, U+1F600 minus 0x10000 is 0xF600, which gives the high surrogate
    // 0xD800 + 0x3D = 0xD83D and the low surrogate 0xDC00 + 0x200 = 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      unicode_escape(0xD800 + (code >> 10));
      unicode_escape(0xDC00 + (code & 0x3FF));
    } else {
      unicode_escape(code);
    }
    // The next run starts after the last continuation byte consumed, so those bytes are not copied
    // again.
    run = i + 1;
  }
  append_json_escaped(out, text.substr(run));
  out += '"';
}

}  // namespace tarvex
