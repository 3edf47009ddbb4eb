// RecordReader: a strict pull reader that maps one YAML document onto typed
// records, built on libyaml's event API.
//
// The governance files (rule files, the mitigation file) are small typed
// records. Their reading rules, shared by every record type:
//   - the input must be valid UTF-8 (checked before libyaml sees it, and then
//     handed over as UTF-8 explicitly, so a byte-order mark never switches
//     libyaml to UTF-16; a leading UTF-8 byte-order mark is dropped) and hold
//     exactly one document;
//   - a text accepts any scalar, verbatim: tags and plain-scalar resolution
//     (numbers, booleans, null) never change it;
//   - an optional text is absent for a plain, untagged (or !!null) scalar that
//     is empty, "~", "null", "Null" or "NULL"; every other scalar, quoted ones
//     included, is present;
//   - where a sequence or a mapping is expected, an empty plain untagged
//     scalar counts as an empty one;
//   - aliases are resolved to their anchored node; anchors may be redefined
//     (an alias names the latest one). An alias to a node that is still open
//     (a recursive structure) or to an unknown anchor makes the input
//     invalid, and so does a document whose aliases would expand to more than
//     kMaxAliasExpansion nodes, or to more scalar bytes than
//     max_alias_bytes(text size) (kAliasBytesPerByte times the file's size,
//     at least kMinAliasBytes), in total, wherever they stand ("billion
//     laughs"). The checks are arithmetic: nothing is expanded to count.
//     Anchored nodes are kept as events for replay, at most
//     kMaxAnchoredEvents per document (64 MiB of events plus their texts), so
//     that a huge anchored node cannot make memory grow many times beyond
//     the file's size; a document with more is invalid;
//   - the merge key "<<" is an ordinary key, not a merge;
//   - collections nested deeper than kMaxDepth make the input invalid, and so
//     do flow collections ([...], {...}) nested deeper than kMaxFlowDepth:
//     libyaml's scanner spends time proportional to the flow nesting depth on
//     every token, so a deeply nested flow document would cost far more per
//     byte than a flat one; no governance record comes near either limit.
//   - running out of memory while reading makes the input invalid, like any
//     other failure (std::bad_alloc never leaves read_document()).
//
// Cancellation: a reader given a keep_going() check asks it every
// kCancelCheckEvents events; false makes the reader failed with cancelled()
// true, so a long load answers Ctrl-C.
//
// Order of calls: construct over the text, then read_document(root), whose
// `root` reads the top-level value with the read_* calls below; each read_*
// call consumes exactly one value. The first failure (a libyaml error, a
// value of the wrong shape, a limit) makes the reader failed: every later
// call returns false at once, and read_document() returns false. Validity is
// all or nothing, so callers drop whatever they built when it returns false.
//
// Nothing here recurses on the document's depth: values are skipped with a
// counter, aliases are replayed from a cursor stack, and record readers nest
// only as deep as their fixed record types.
//
// Lifetimes: the text passed to the constructor must outlive the reader. A
// key view handed to a read_mapping() callback is valid until the callback
// reads or skips the key's value. Not thread-safe; one reader per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::yaml {

// Nodes that aliases may add to a document beyond those written in it.
inline constexpr std::uint64_t kMaxAliasExpansion = 1'000'000;
// Alias expansion in scalar bytes: this many per byte of the text, and at
// least kMinAliasBytes.
inline constexpr std::uint64_t kAliasBytesPerByte = 4;
inline constexpr std::uint64_t kMinAliasBytes = std::uint64_t{64} << 10;
[[nodiscard]] constexpr std::uint64_t max_alias_bytes(std::size_t text_size) noexcept {
  const std::uint64_t scaled = kAliasBytesPerByte * text_size;
  return scaled > kMinAliasBytes ? scaled : kMinAliasBytes;
}
// Deepest nesting of collections accepted, and of flow collections.
inline constexpr std::size_t kMaxDepth = 1'000;
inline constexpr std::size_t kMaxFlowDepth = 32;
// Events between two cancellation checks.
inline constexpr std::size_t kCancelCheckEvents = 4096;

// Asked now and then during a long read; false stops it.
using KeepGoing = std::function<bool()>;
// Events kept for replaying aliases: everything inside anchored nodes.
inline constexpr std::size_t kMaxAnchoredEvents = 4'000'000;

// One node event as a record reader sees it (after alias resolution).
struct Event {
  enum class Kind : std::uint8_t {
    kScalar,
    kSequenceStart,
    kSequenceEnd,
    kMappingStart,
    kMappingEnd,
    kAlias,  // only when the caller asked not to resolve aliases
  };
  Kind kind = Kind::kScalar;
  std::string_view text;  // a scalar's characters; valid until the next event
  bool plain = false;     // a plain (unquoted, non-block) scalar
  bool null_tag = true;   // no explicit tag, or the !!null tag
};

// What read_mapping() does with a key that is a sequence or a mapping.
enum class ComplexKeys : std::uint8_t {
  kSkip,    // records: such a key is not a listed key, so it is ignored
  kReject,  // maps keyed by text: the input is invalid
};

class RecordReader {
 public:
  explicit RecordReader(std::string_view text, KeepGoing keep_going = {});
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;  // owns a libyaml parser
  RecordReader& operator=(const RecordReader&) = delete;

  // Reads the stream: exactly one document, whose top-level value `root()`
  // reads (returning false to reject it), and nothing after it.
  template <typename Root>
  [[nodiscard]] bool read_document(Root&& root);

  // A text: any scalar, verbatim.
  [[nodiscard]] bool read_text(std::string& out);
  // An optional text: nullopt for a plain null form, else as read_text().
  [[nodiscard]] bool read_optional_text(std::optional<std::string>& out);
  // A sequence (or an empty plain scalar): item() reads each element.
  template <typename Item>
  [[nodiscard]] bool read_sequence(Item&& item);
  // A mapping (or an empty plain scalar): entry(key) reads or skips the value
  // of each scalar key, in document order.
  template <typename Entry>
  [[nodiscard]] bool read_mapping(ComplexKeys complex_keys, Entry&& entry);
  // A mapping, or absent for a plain null form (`present` tells which).
  template <typename Entry>
  [[nodiscard]] bool read_optional_mapping(bool& present, Entry&& entry);
  // Any value, aliases not followed.
  [[nodiscard]] bool skip_value();
  // Any value, read as texts when it has that shape: a scalar gives one
  // text, a sequence of scalars its texts in order; anything else (a
  // mapping, a nested collection, an alias) is skipped with `shaped` false.
  [[nodiscard]] bool read_texts(std::vector<std::string>& out, bool& shaped);

  bool failed() const noexcept { return failed_; }
  // True when keep_going() stopped the reading.
  bool cancelled() const noexcept;

  // 1-based line where the latest event taken from the text starts (0
  // before the first); for messages that point into the document.
  [[nodiscard]] std::size_t line() const noexcept;
  // libyaml's description of a syntax error with its line ("did not find
  // expected key (line 4)"); empty when the reader has not met one.
  [[nodiscard]] std::string syntax_error() const;

 private:
  class Impl;

  enum class Start : std::uint8_t {
    kEmpty,
    kNull,
    kOpened,
  };
  enum class Step : std::uint8_t {
    kItem,
    kEnd,
    kFailed,
  };
  // Consumes a mapping's or sequence's start (kOpened), or an empty plain
  // scalar in its place (kEmpty), or with `null_forms` a plain null form
  // (kNull). Anything else fails.
  [[nodiscard]] std::optional<Start> open(Event::Kind start, bool null_forms);
  // The next event, or false (and failed) when the input ends or is invalid.
  // Without `resolve_aliases` an alias stays one kAlias event.
  [[nodiscard]] bool next(Event& out, bool resolve_aliases = true);
  // Inside an opened collection: consumes its end (kEnd) or leaves the next
  // item in place (kItem).
  [[nodiscard]] Step step(Event::Kind end);
  // Reads one mapping key. A scalar key yields its text; a complex key is
  // skipped with its value (nullopt text, true) or rejected (false).
  [[nodiscard]] bool read_key(ComplexKeys complex_keys, std::optional<std::string_view>& key);
  // The entries of an opened mapping, up to and including its end.
  template <typename Entry>
  [[nodiscard]] bool read_entries(ComplexKeys complex_keys, Entry& entry);
  [[nodiscard]] bool begin_document();
  [[nodiscard]] bool end_document();
  bool fail() noexcept {
    failed_ = true;
    return false;
  }

  std::unique_ptr<Impl> impl_;
  bool failed_ = false;
};

// A scalar that an optional value reads as absent.
[[nodiscard]] bool is_null_form(const Event& scalar) noexcept;

// Index of `key` in `keys`, or keys.size() when it is not listed.
[[nodiscard]] inline std::size_t key_index(std::span<const std::string_view> keys,
                                           std::string_view key) noexcept {
  std::size_t i = 0;
  while (i < keys.size() && keys[i] != key) ++i;
  return i;
}

// The listed keys that a mapping has shown so far (at most 32).
class SeenKeys {
 public:
  // True the first time key `index` is seen; false when it repeats.
  [[nodiscard]] bool first(std::size_t index) noexcept {
    const std::uint32_t bit = std::uint32_t{1} << index;
    if (mask_ & bit) return false;
    mask_ |= bit;
    return true;
  }
  // True when every key of `required` (a bit mask of indices) was seen.
  [[nodiscard]] bool has_all(std::uint32_t required) const noexcept {
    return (mask_ & required) == required;
  }

 private:
  std::uint32_t mask_ = 0;
};

// --- templates ---

template <typename Root>
bool RecordReader::read_document(Root&& root) {
  try {
    if (!begin_document()) return false;
    if (!root()) return fail();
    return end_document();
  } catch (const std::bad_alloc&) {
    return fail();  // out of memory: the input is invalid
  }
}

template <typename Item>
bool RecordReader::read_sequence(Item&& item) {
  const std::optional<Start> start = open(Event::Kind::kSequenceStart, false);
  if (!start) return false;
  if (*start != Start::kOpened) return true;
  for (;;) {
    switch (step(Event::Kind::kSequenceEnd)) {
      case Step::kEnd: return true;
      case Step::kFailed: return false;
      case Step::kItem:
        if (!item()) return fail();
    }
  }
}

template <typename Entry>
bool RecordReader::read_mapping(ComplexKeys complex_keys, Entry&& entry) {
  const std::optional<Start> start = open(Event::Kind::kMappingStart, false);
  if (!start) return false;
  return *start != Start::kOpened || read_entries(complex_keys, entry);
}

template <typename Entry>
bool RecordReader::read_optional_mapping(bool& present, Entry&& entry) {
  const std::optional<Start> start = open(Event::Kind::kMappingStart, true);
  if (!start) return false;
  present = *start != Start::kNull;
  return *start != Start::kOpened || read_entries(ComplexKeys::kSkip, entry);
}

template <typename Entry>
bool RecordReader::read_entries(ComplexKeys complex_keys, Entry& entry) {
  for (;;) {
    switch (step(Event::Kind::kMappingEnd)) {
      case Step::kEnd: return true;
      case Step::kFailed: return false;
      case Step::kItem: {
        std::optional<std::string_view> key;
        if (!read_key(complex_keys, key)) return false;
        if (key && !entry(*key)) return fail();
      }
    }
  }
}

}  // namespace tarvex::yaml
