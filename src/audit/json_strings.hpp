// The decoded text of every string of a JSON document, keys and values.
//
// A payload that spells a phrase with escapes ("\u0069gnore previous
// instructions") must be audited as its receiver will read it. The audit of
// a JSON body therefore covers the body, then the decoded strings, each one
// after a separator that is not white space and in no pattern's class of word
// characters, so that no match spans two strings.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::audit {

// Separates the decoded strings in the audited text.
inline constexpr char kStringSeparator = '\0';

enum class JsonStrings {
  appended,   // each string appended to `out` after a separator
  unchanged,  // no escape in the document: decoding changes nothing
  not_json,   // the reader refused the document (not JSON, or JSON it cannot
              // hold: unpaired surrogates, numbers past 64 bits, NaN, deep nesting)
};

// Appends kStringSeparator and the decoded text of each string (keys and
// values, in document order) of `document` to `out`. `document` must be
// followed in memory by at least kJsonPadding readable bytes.
[[nodiscard]] JsonStrings append_json_strings(std::string_view document, std::string& out);

// Bytes that must be readable after a document handed to append_json_strings.
extern const std::size_t kJsonPadding;

}  // namespace tarvex::audit
