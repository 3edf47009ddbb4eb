// Detection layer: encoded text inside a text, decoded so that it is
// matched too.
//
// decode_escapes() replaces percent-encoded bytes ("%20") and HTML character
// references ("&#105;", "&#x69;", "&amp;", ...) with what they stand for;
// each output byte remembers the source span it came from. It reports false
// (and leaves `out` unspecified) when nothing was decoded or the result is
// not valid UTF-8.
//
// find_encoded_runs() finds runs of base64 (standard or URL-safe, at least
// kMinBase64Run characters) and of hex digits (at least kMinHexRun, even
// length; a base64 run of letters alone, with no digit, "+", "/" or padding, is
// taken for a word) whose decoded bytes are readable text (valid UTF-8, no control
// bytes but white space); each is returned with its span and decoded text.
// At most `budget` decoded bytes are returned in all; runs beyond it are left.
//
// Pure functions: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::detect {

inline constexpr std::size_t kMinBase64Run = 20;
inline constexpr std::size_t kMinHexRun = 16;

struct DecodedRun {
  std::size_t begin = 0;  // the run's span in the text
  std::size_t end = 0;
  std::string text;  // its decoded bytes, valid UTF-8
};

// `text` with escapes decoded, and per output byte its source span.
[[nodiscard]] bool decode_escapes(std::string_view text, std::string& out,
                                  std::vector<std::uint32_t>& begin,
                                  std::vector<std::uint32_t>& end);
// The same without the map.
[[nodiscard]] bool decode_escapes(std::string_view text, std::string& out);

void find_encoded_runs(std::string_view text, std::size_t budget, std::vector<DecodedRun>& out);

}  // namespace tarvex::detect
