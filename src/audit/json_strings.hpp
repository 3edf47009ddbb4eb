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

// Bytes kept of each end of a long value in the joined values.
inline constexpr std::size_t kJoinedEdge = 256;

// Appends kStringSeparator and the string values (not the keys) of a JSON
// object or array without escapes, joined end to end in document order, to
// `out`, so that a phrase split across two values is seen whole. A value
// longer than 2 * kJoinedEdge bytes is represented by its first and last
// kJoinedEdge bytes with a separator between (its middle is in the document
// itself): a match that crosses from one value into the next is found when
// it takes at most kJoinedEdge bytes of a long value. Returns
// false, appending nothing, for a document that does not open with "{" or
// "[" (after white space), that has an escape, or that has fewer than two
// string values. The document is not validated: without escapes every quote
// delimits a string, and a key is a string that a colon follows; for text
// that is not JSON the result is only extra text to audit, never less.
[[nodiscard]] bool append_joined_values(std::string_view document, std::string& out);

// Bytes that must be readable after a document handed to append_json_strings.
extern const std::size_t kJsonPadding;

}  // namespace tarvex::audit
