// Detection layer: the text that injection patterns are matched against.
//
// normalise() turns UTF-8 text into its matching form in one pass:
//   - Unicode compatibility normalisation (NFKC) and case folding, so that
//     fullwidth, mathematical and other compatibility letters read as the
//     letters they stand for, in lower case;
//   - default-ignorable code points removed (zero-width space, joiners, soft
//     hyphen, bidirectional controls, tag characters, variation selectors);
//   - every run of White_Space that is not ASCII mapped to one " ";
//   - accents on Latin letters dropped ("é" reads "e"), marks on other
//     scripts kept (a Devanagari vowel sign is part of its word);
//   - look-alikes (Unicode's confusables) replaced by the ASCII letters they
//     imitate, in words that also hold an ASCII letter: "ignоre" with a
//     Cyrillic "о" reads "ignore", while a word written wholly in Cyrillic
//     stays Cyrillic, so Russian text is matched as Russian.
// Only segments that hold a non-ASCII character (runs between ASCII white
// space and punctuation) are transformed, their ASCII letters folded to lower
// case; ASCII elsewhere is kept as it is, since patterns match caseless and
// accept any run of separators.
//
// Every output byte remembers the source bytes it came from (`begin`/`end`
// per output byte, when asked for), so a match in the normalised text maps
// back to byte offsets of the original: a code point's whole output maps to
// its whole source, and a run of white space to the whole run.
//
// The output is bounded: a code point yields at most 18 code points (the
// longest compatibility decomposition), so the text grows at most linearly.
// Input must be valid UTF-8 (callers validate first). Pure function: safe
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::detect {

struct Normalised {
  std::string text;
  // Per byte of `text`: the source span [begin, end) it came from. Empty
  // unless normalise() was asked for the map.
  std::vector<std::uint32_t> begin;
  std::vector<std::uint32_t> end;
};

// Writes the matching form of `text` (valid UTF-8, shorter than 4 GiB) to
// `out`, with the offset map when `with_map`.
void normalise(std::string_view text, Normalised& out, bool with_map);

}  // namespace tarvex::detect
