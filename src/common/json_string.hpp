// JSON strings as this system writes them: the journal's lines and the scan's
// JSON report share one escaping.
//
// The escaping is minimal and is the one Python's json.dumps uses with
// ensure_ascii off: the quote and the backslash get a backslash, the controls
// \b \t \n \f \r their short escapes, every other byte below 0x20 is written
// as \u00xx (lower-case digits), and every other byte (0x7F and UTF-8
// sequences included) is copied as it is. The text is not checked for UTF-8.
//
// Pure functions: safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tarvex {

// True for the bytes copied as they are inside a JSON string.
inline constexpr std::array<bool, 256> kJsonRawByte = [] {
  std::array<bool, 256> raw{};
  for (int c = 0x20; c < 256; ++c) raw[c] = c != '"' && c != '\\';
  return raw;
}();

// Appends the escaped contents of `text`, without quotes, to `out`.
void append_json_escaped(std::string& out, std::string_view text);

// Appends `text` as a JSON string, quotes included, to `out`.
inline void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_json_escaped(out, text);
  out += '"';
}

// Appends UTF-8 `text` as a JSON string the way json.dumps writes it with
// ensure_ascii on: escaped as above, and every byte outside 0x20 to 0x7E
// too: 0x7F and each UTF-8 character as \uxxxx (a surrogate pair beyond
// the basic plane). The text must be valid UTF-8.
void append_json_string_ascii(std::string& out, std::string_view text);

}  // namespace tarvex
