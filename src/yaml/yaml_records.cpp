#include "yaml/yaml_records.hpp"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/c_handle.hpp"
#include "common/utf8.hpp"

namespace tarvex::yaml {

namespace {

void delete_parser(yaml_parser_t* parser) noexcept {
  yaml_parser_delete(parser);
  delete parser;
}
using ParserPtr = CHandle<yaml_parser_t, delete_parser>;
using EventPtr = CHandle<yaml_event_t, yaml_event_delete>;

constexpr std::uint32_t kNoSlot = UINT32_MAX;
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

std::string_view view(const yaml_char_t* text, std::size_t length) {
  return {reinterpret_cast<const char*>(text), length};
}
std::string_view view(const yaml_char_t* text) {
  return text == nullptr ? std::string_view() : view(text, std::strlen(reinterpret_cast<const char*>(text)));
}

Event structural(Event::Kind kind) {
  Event event;
  event.kind = kind;
  return event;
}

bool is_start(Event::Kind kind) {
  return kind == Event::Kind::kSequenceStart || kind == Event::Kind::kMappingStart;
}
bool is_end(Event::Kind kind) {
  return kind == Event::Kind::kSequenceEnd || kind == Event::Kind::kMappingEnd;
}

}  // namespace

// The event source: libyaml's events, with anchors recorded so that aliases
// can be replayed. Events are recorded only while an anchored node is open;
// each anchor owns the range of recorded events that spells its node, and an
// alias inside a recording is kept as a reference to its anchor's range.
// Line breaks as YAML counts them: "\r\n", "\r", "\n", NEL, LS and PS.
static std::size_t yaml_line_breaks(std::string_view text) {
  std::size_t breaks = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      ++breaks;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      ++breaks;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      ++breaks;
    }
  }
  return breaks;
}

class RecordReader::Impl {
 public:
  Impl(std::string_view text, KeepGoing keep_going)
      : parser_(new yaml_parser_t),
        text_(text),
        keep_going_(std::move(keep_going)),
        max_alias_bytes_(max_alias_bytes(text.size())) {
    if (yaml_parser_initialize(parser_.get()) == 0) {
      delete parser_.release();  // nothing to delete inside it
      return;
    }
    // libyaml asserts on a null input, which an empty view may carry.
    const char* data = text.data() != nullptr ? text.data() : "";
    yaml_parser_set_input_string(parser_.get(), reinterpret_cast<const unsigned char*>(data),
                                 text.size());
    yaml_parser_set_encoding(parser_.get(), YAML_UTF8_ENCODING);
  }

  bool usable() const noexcept { return parser_ != nullptr; }
  bool cancelled() const noexcept { return cancelled_; }

  std::size_t line() const noexcept { return line_; }

  std::string syntax_error() const {
    if (!parser_ || parser_->error == YAML_NO_ERROR || parser_->problem == nullptr) return {};
    std::string out = parser_->problem;
    if (parser_->context != nullptr) out = std::string(parser_->context) + ": " + out;
    // At the end of a text without a final line break, libyaml places the
    // problem on a line past the last one: name the last line instead.
    const std::size_t lines = 1 + yaml_line_breaks(text_);
    const std::size_t line = std::min<std::size_t>(parser_->problem_mark.line + 1, lines);
    return out + " (line " + std::to_string(line) + ")";
  }

  // The next libyaml event, whatever its type; the previous one is released.
  bool parse(yaml_event_type_t& type) {
    live_.reset();
    if (keep_going_ && ++events_since_check_ >= kCancelCheckEvents) {
      events_since_check_ = 0;
      if (!keep_going_()) {
        cancelled_ = true;
        return false;
      }
    }
    if (yaml_parser_parse(parser_.get(), &storage_) == 0) return false;
    live_.reset(&storage_);
    line_ = storage_.start_mark.line + 1;
    type = storage_.type;
    return true;
  }

  bool next(Event& out, bool resolve_aliases) {
    if (has_peeked_) {
      has_peeked_ = false;
      out = peeked_;
      return true;
    }
    for (;;) {
      std::uint32_t target = kNoSlot;
      if (!cursors_.empty()) {
        Cursor& cursor = cursors_.back();
        if (cursor.at == cursor.end) {
          cursors_.pop_back();
          continue;
        }
        const Recorded& recorded = recorded_[cursor.at++];
        out.kind = recorded.kind;
        out.plain = recorded.plain;
        out.null_tag = recorded.null_tag;
        if (recorded.kind == Event::Kind::kAlias) {
          out.text = {};
          target = static_cast<std::uint32_t>(recorded.at);
        } else {
          out.text = std::string_view(pool_).substr(recorded.at, recorded.size);
        }
      } else if (!next_raw(out, target)) {
        return false;
      }
      if (out.kind != Event::Kind::kAlias || !resolve_aliases) return true;
      cursors_.push_back({slots_[target].begin, slots_[target].end});
    }
  }

  bool peek(Event& out) {
    if (!has_peeked_) {
      if (!next(peeked_, true)) return false;
      has_peeked_ = true;
    }
    out = peeked_;
    return true;
  }

  bool at_document_end() const noexcept {
    return !has_peeked_ && cursors_.empty() && open_.empty();
  }

 private:
  // 16 bytes: anchored content may be most of a large file.
  struct Recorded {
    std::uint64_t at;    // a scalar's offset in pool_, or an alias's slot
    std::uint32_t size;  // a scalar's length
    Event::Kind kind;
    bool plain;
    bool null_tag;
  };
  static_assert(sizeof(Recorded) == 16);
  // An anchored node: its recorded events and its size once aliases expand.
  struct Slot {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint64_t expanded = 0;        // nodes
    std::uint64_t expanded_bytes = 0;  // scalar bytes
    bool complete = false;
  };
  struct Open {
    std::uint32_t slot;            // kNoSlot when not anchored
    std::uint64_t expanded;        // nodes below it so far, aliases expanded
    std::uint64_t expanded_bytes;  // their scalar bytes
    bool flow;                     // a flow collection
  };
  struct Cursor {
    std::size_t at;
    std::size_t end;
  };

  // One node event from libyaml, recorded and counted. Document and stream
  // events cannot occur between a value's first and last event.
  bool next_raw(Event& out, std::uint32_t& target) {
    yaml_event_type_t type;
    if (!parse(type)) return false;
    const yaml_event_t& e = storage_;
    switch (type) {
      case YAML_SCALAR_EVENT: {
        out.kind = Event::Kind::kScalar;
        out.text = view(e.data.scalar.value, e.data.scalar.length);
        out.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        out.null_tag = e.data.scalar.tag == nullptr || view(e.data.scalar.tag) == kNullTag;
        const std::uint32_t slot = open_slot(e.data.scalar.anchor);
        if ((recording_ > 0 || slot != kNoSlot) && !record(out, kNoSlot)) return false;
        if (slot != kNoSlot) close_slot(slot, 1, out.text.size());
        add_to_parent(1, out.text.size());
        return true;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (open_.size() >= kMaxDepth) return false;
        const bool sequence = type == YAML_SEQUENCE_START_EVENT;
        const bool flow = sequence ? e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                                   : e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        if (flow && ++flow_depth_ > kMaxFlowDepth) return false;
        out = structural(sequence ? Event::Kind::kSequenceStart : Event::Kind::kMappingStart);
        const std::uint32_t slot = open_slot(sequence ? e.data.sequence_start.anchor
                                                      : e.data.mapping_start.anchor);
        if (slot != kNoSlot) ++recording_;
        if (recording_ > 0 && !record(out, kNoSlot)) return false;
        open_.push_back({slot, 0, 0, flow});
        return true;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        out = structural(type == YAML_SEQUENCE_END_EVENT ? Event::Kind::kSequenceEnd
                                                         : Event::Kind::kMappingEnd);
        if (recording_ > 0 && !record(out, kNoSlot)) return false;
        const Open closed = open_.back();
        open_.pop_back();
        if (closed.flow) --flow_depth_;
        if (closed.slot != kNoSlot) {
          close_slot(closed.slot, closed.expanded + 1, closed.expanded_bytes);
          --recording_;
        }
        add_to_parent(closed.expanded + 1, closed.expanded_bytes);
        return true;
      }
      case YAML_ALIAS_EVENT: {
        const auto found = anchors_.find(std::string(view(e.data.alias.anchor)));
        // An unknown anchor, or one whose node is still open (a recursive
        // structure, which would expand without end).
        if (found == anchors_.end() || !slots_[found->second].complete) return false;
        target = found->second;
        const std::uint64_t size = slots_[target].expanded;
        const std::uint64_t bytes = slots_[target].expanded_bytes;
        alias_expanded_ += size;
        alias_expanded_bytes_ += bytes;
        if (alias_expanded_ > kMaxAliasExpansion || alias_expanded_bytes_ > max_alias_bytes_) {
          return false;
        }
        out = structural(Event::Kind::kAlias);
        if (recording_ > 0 && !record(out, target)) return false;
        add_to_parent(size, bytes);
        return true;
      }
      default:
        return false;
    }
  }

  std::uint32_t open_slot(const yaml_char_t* anchor) {
    if (anchor == nullptr) return kNoSlot;
    if (slots_.size() >= kNoSlot) return kNoSlot;  // unreachable below 4 GiB of anchors
    const auto slot = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back({recorded_.size(), 0, 0, false});
    // A redefined anchor: later aliases name the newer node.
    anchors_.insert_or_assign(std::string(view(anchor)), slot);
    return slot;
  }

  void close_slot(std::uint32_t slot, std::uint64_t expanded, std::uint64_t bytes) {
    slots_[slot].end = recorded_.size();
    slots_[slot].expanded = expanded;
    slots_[slot].expanded_bytes = bytes;
    slots_[slot].complete = true;
  }

  void add_to_parent(std::uint64_t nodes, std::uint64_t bytes) {
    if (open_.empty()) return;
    open_.back().expanded += nodes;
    open_.back().expanded_bytes += bytes;
  }

  // False when the anchored content outgrows its bound.
  [[nodiscard]] bool record(const Event& event, std::uint32_t target) {
    if (recorded_.size() >= kMaxAnchoredEvents || event.text.size() > UINT32_MAX) return false;
    Recorded r{pool_.size(), static_cast<std::uint32_t>(event.text.size()), event.kind,
               event.plain, event.null_tag};
    if (event.kind == Event::Kind::kAlias) r.at = target;
    pool_.append(event.text);
    recorded_.push_back(r);
    return true;
  }

  ParserPtr parser_;
  std::string_view text_;  // libyaml reads it in place
  std::size_t line_ = 0;
  yaml_event_t storage_{};
  EventPtr live_;  // points at storage_ while it holds an event

  Event peeked_;
  bool has_peeked_ = false;

  std::vector<Recorded> recorded_;
  std::string pool_;  // the recorded scalars' characters
  std::vector<Slot> slots_;
  std::unordered_map<std::string, std::uint32_t> anchors_;
  std::vector<Open> open_;      // libyaml's open collections, innermost last
  std::size_t recording_ = 0;   // open anchored collections
  std::size_t flow_depth_ = 0;  // open flow collections
  std::uint64_t alias_expanded_ = 0;
  std::uint64_t alias_expanded_bytes_ = 0;
  std::vector<Cursor> cursors_;  // aliases being replayed, innermost last

  KeepGoing keep_going_;
  std::size_t events_since_check_ = 0;
  bool cancelled_ = false;
  std::uint64_t max_alias_bytes_;
};

bool is_null_form(const Event& scalar) noexcept {
  if (scalar.kind != Event::Kind::kScalar || !scalar.plain || !scalar.null_tag) return false;
  const std::string_view t = scalar.text;
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

RecordReader::RecordReader(std::string_view text, KeepGoing keep_going) {
  if (!is_valid_utf8(text)) {
    failed_ = true;
    return;
  }
  // With the encoding given, libyaml would read a byte-order mark as a
  // character of the first line and misplace that line's indentation: drop it
  // here, as its own detection would.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  try {
    impl_ = std::make_unique<Impl>(text, std::move(keep_going));
  } catch (const std::bad_alloc&) {
    failed_ = true;
    return;
  }
  if (!impl_->usable()) failed_ = true;
}

bool RecordReader::cancelled() const noexcept { return impl_ && impl_->cancelled(); }

RecordReader::~RecordReader() = default;

std::size_t RecordReader::line() const noexcept { return impl_ ? impl_->line() : 0; }

std::string RecordReader::syntax_error() const { return impl_ ? impl_->syntax_error() : std::string(); }

bool RecordReader::next(Event& out, bool resolve_aliases) {
  if (failed_) return false;
  return impl_->next(out, resolve_aliases) || fail();
}

bool RecordReader::begin_document() {
  if (failed_) return false;
  yaml_event_type_t type;
  if (!impl_->parse(type) || type != YAML_STREAM_START_EVENT) return fail();
  if (!impl_->parse(type) || type != YAML_DOCUMENT_START_EVENT) return fail();
  return true;
}

bool RecordReader::end_document() {
  if (failed_) return false;
  if (!impl_->at_document_end()) return fail();  // a root reader left part of its value
  yaml_event_type_t type;
  if (!impl_->parse(type) || type != YAML_DOCUMENT_END_EVENT) return fail();
  // A second document (or a syntax error after the first) makes it invalid.
  if (!impl_->parse(type) || type != YAML_STREAM_END_EVENT) return fail();
  return true;
}

std::optional<RecordReader::Start> RecordReader::open(Event::Kind start, bool null_forms) {
  Event event;
  if (!next(event)) return std::nullopt;
  if (event.kind == start) return Start::kOpened;
  if (event.kind == Event::Kind::kScalar && event.plain && event.null_tag) {
    if (null_forms && is_null_form(event)) return Start::kNull;
    if (!null_forms && event.text.empty()) return Start::kEmpty;
  }
  fail();
  return std::nullopt;
}

RecordReader::Step RecordReader::step(Event::Kind end) {
  if (failed_) return Step::kFailed;
  Event event;
  if (!impl_->peek(event)) {
    fail();
    return Step::kFailed;
  }
  if (event.kind != end) return Step::kItem;
  return next(event) ? Step::kEnd : Step::kFailed;
}

bool RecordReader::read_key(ComplexKeys complex_keys, std::optional<std::string_view>& key) {
  Event event;
  if (!next(event)) return false;
  if (event.kind == Event::Kind::kScalar) {
    key = event.text;
    return true;
  }
  if (!is_start(event.kind) || complex_keys == ComplexKeys::kReject) return fail();
  // Skip the rest of the key, then its value.
  for (std::size_t depth = 1; depth > 0;) {
    if (!next(event, false)) return false;
    if (is_start(event.kind)) ++depth;
    if (is_end(event.kind)) --depth;
  }
  key.reset();
  return skip_value();
}

bool RecordReader::read_text(std::string& out) {
  Event event;
  if (!next(event)) return false;
  if (event.kind != Event::Kind::kScalar) return fail();
  out.assign(event.text);
  return true;
}

bool RecordReader::read_optional_text(std::optional<std::string>& out) {
  Event event;
  if (!next(event)) return false;
  if (event.kind != Event::Kind::kScalar) return fail();
  if (is_null_form(event)) {
    out.reset();
  } else {
    out.emplace(event.text);
  }
  return true;
}

bool RecordReader::skip_value() {
  Event event;
  std::size_t depth = 0;
  do {
    if (!next(event, false)) return false;
    if (is_start(event.kind)) ++depth;
    if (is_end(event.kind)) {
      if (depth == 0) return fail();  // the caller stood at a collection's end
      --depth;
    }
  } while (depth > 0);
  return true;
}

bool RecordReader::read_texts(std::vector<std::string>& out, bool& shaped) {
  out.clear();
  shaped = true;
  Event event;
  if (!next(event, false)) return false;
  if (event.kind == Event::Kind::kScalar) {
    out.emplace_back(event.text);
    return true;
  }
  if (!is_start(event.kind)) {
    shaped = false;  // an alias
    return true;
  }
  const bool sequence = event.kind == Event::Kind::kSequenceStart;
  shaped = sequence;
  std::size_t depth = 1;
  while (depth > 0) {
    if (!next(event, false)) return false;
    if (is_start(event.kind)) {
      ++depth;
      shaped = false;
    } else if (is_end(event.kind)) {
      --depth;
    } else if (depth == 1 && event.kind == Event::Kind::kScalar) {
      out.emplace_back(event.text);
    } else {
      shaped = false;
    }
  }
  if (!shaped) out.clear();
  return true;
}

}  // namespace tarvex::yaml
