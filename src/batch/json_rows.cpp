/*
 * Parses one JSON-lines row with simdjson and turns the values a field path reaches into payload
 * text. read() drops blank lines, strips a UTF-8 byte order mark, copies the line into padded
 * scratch space when too few readable bytes follow it, and parses it. collect() then walks the
 * path depth-first, gathering elements in document order. Each non-null element is appended either
 * as its raw string text or through append_json, whose append_object and append_python_float
 * reproduce Python's json.dumps layout for repeated keys and floats. Parser, scratch copy and
 * element list live in a per-thread State reused from line to line, and are dropped after an
 * oversized line.
 */
#include "batch/json_rows.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "common/json_string.hpp"

namespace tarvex::batch {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// simdjson may read up to this many bytes past the end of the text it parses; read() compares
// readable_after against it to decide whether to copy the line.
constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;
// A parser that grew past this for one long line is dropped after it, so
// that one 100 MB row does not keep its buffers for the rest of the file.
constexpr std::size_t kKeptCapacity = std::size_t{16} << 20;
// Objects with more fields than this find repeated keys with a hash map.
constexpr std::size_t kLinearKeys = 16;

// An empty line also counts as blank, since the loop never runs.
bool is_blank(std::string_view line) noexcept {
  for (const char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// Declared ahead because append_object and append_json call each other for nested values.
void append_json(element value, std::string& out);

// An object as a dict of its fields: a repeated key once, where it first
// appears, with the value it last has.
void append_object(simdjson::dom::object object, std::string& out) {
  // All fields are gathered first because writing a key needs to know whether it repeats later on.
  std::vector<std::pair<std::string_view, element>> fields;
  for (simdjson::dom::key_value_pair field : object) fields.emplace_back(field.key, field.value);
  // Where each key appears first and last (found by a scan for small objects).
  std::unordered_map<std::string_view, std::size_t> first, last;
  // Above kLinearKeys fields, one pass fills both maps: emplace keeps a key's first index, while
  // the assignment overwrites it with the last. Smaller objects use the quadratic scans below and
  // skip the map allocations.
  const bool mapped = fields.size() > kLinearKeys;
  if (mapped) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      first.emplace(fields[i].first, i);
      last[fields[i].first] = i;
    }
  }
  out.push_back('{');
  bool first_field = true;
  // For {"a":1,"b":2,"a":3}: at i=0 key a is new and its latest index is 2, giving "a":3; i=1
  // gives "b":2; i=2 is a repeat and is skipped, so the output is {"a":3,"b":2}.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view key = fields[i].first;
    std::size_t latest = i;
    bool repeated = false;
    if (mapped) {
      repeated = first[key] != i;
      latest = last[key];
    } else {
      for (std::size_t j = 0; j < i && !repeated; ++j) repeated = fields[j].first == key;
      for (std::size_t j = i + 1; j < fields.size(); ++j) {
        if (fields[j].first == key) latest = j;
      }
    }
    if (repeated) continue;
    if (!first_field) out.push_back(',');
    first_field = false;
    append_json_string(out, key);
    out.push_back(':');
    append_json(fields[latest].second, out);
  }
  out.push_back('}');
}

void append_json(element value, std::string& out) {
  switch (value.type()) {
    case element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      for (element item : simdjson::dom::array(value)) {
        if (!first) out.push_back(',');
        first = false;
        append_json(item, out);
      }
      out.push_back(']');
      return;
    }
    case element_type::OBJECT:
      append_object(simdjson::dom::object(value), out);
      return;
    case element_type::INT64: {
      // 24 bytes hold any 64-bit integer with its sign; INT64_MIN needs 20.
      char digits[24];
      const auto done = std::to_chars(digits, digits + sizeof digits, std::int64_t(value));
      out.append(digits, done.ptr);
      return;
    }
    case element_type::UINT64: {
      char digits[24];
      const auto done = std::to_chars(digits, digits + sizeof digits, std::uint64_t(value));
      out.append(digits, done.ptr);
      return;
    }
    case element_type::DOUBLE:
      append_python_float(double(value), out);
      return;
    case element_type::STRING:
      append_json_string(out, std::string_view(value));
      return;
    case element_type::BOOL:
      out.append(bool(value) ? "true" : "false");
      return;
    case element_type::NULL_VALUE:
      out.append("null");
      return;
  }
}

// Every value `path` reaches from `value`, from step `step` on, in document
// order.
void collect(element value, const FieldPath& path, std::size_t step, std::vector<element>& out) {
  // When the path is used up, the value itself is reached, null included; read() drops nulls
  // later.
  if (step == path.size()) {
    out.push_back(value);
    return;
  }
  const FieldStep& s = path[step];
  switch (s.kind) {
    case FieldStep::Kind::kKey: {
      if (value.type() != element_type::OBJECT) return;
      std::optional<element> found;
      for (simdjson::dom::key_value_pair field : simdjson::dom::object(value)) {
        // All fields are scanned, not just the first match, so a repeated key yields its last
        // value.
        if (field.key == s.key) found = field.value;  // the last one counts
      }
      if (found) collect(*found, path, step + 1, out);
      return;
    }
    case FieldStep::Kind::kEvery:
      if (value.type() != element_type::ARRAY) return;
      for (element item : simdjson::dom::array(value)) collect(item, path, step + 1, out);
      return;
    case FieldStep::Kind::kIndex: {
      if (value.type() != element_type::ARRAY) return;
      const simdjson::dom::array array(value);
      const auto size = static_cast<std::int64_t>(array.size());
      // A negative index counts from the end: in an array of size 3, -1 gives 2, while -4 gives -1
      // and reaches nothing.
      const std::int64_t at = s.index < 0 ? size + s.index : s.index;
      if (at < 0 || at >= size) return;
      std::int64_t i = 0;
      for (element item : array) {
        if (i++ == at) {
          collect(item, path, step + 1, out);
          return;
        }
      }
      return;
    }
  }
}

}  // namespace

void append_python_float(double value, std::string& out) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-Infinity" : "Infinity");
    return;
  }
  // Zero is written here because Python keeps the sign of negative zero and writes both zeros with
  // ".0".
  if (value == 0.0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // The shortest digits that read back as `value`, then Python's layout:
  // positional for exponents from -4 to 15, else d.ddde+XX.
  char text[40];
  // Without a precision, to_chars gives the shortest digits that round-trip, e.g. 123.5 gives
  // "1.235e+02".
  const auto done = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  const std::string_view sci(text, static_cast<std::size_t>(done.ptr - text));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // The '+' is skipped because from_chars does not accept a leading plus sign.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // For 123.5 the digits are "1235" and point is 3, giving "123.5". For 100.0 the digits are "1"
  // and point is 3, giving "100.0". For 0.0001 point is -3, giving "0.0001".
  if (exponent >= -4 && exponent < 16) {
    const int point = exponent + 1;  // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    if (point <= 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits);
    } else if (point >= count) {
      out.append(digits);
      out.append(static_cast<std::size_t>(point - count), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  // For 1.5e20 this gives "1.5e+20", and for 0.00001 it gives "1e-05"; exponent 16 already lands
  // here as "1e+16".
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  // The exponent always has at least two digits, as Python writes it.
  if (magnitude < 10) out.push_back('0');
  out.append(std::to_string(magnitude));
}

struct JsonLineReader::State {
  // Held in an optional so that Shrink can destroy it after a huge line, with the next call
  // creating a fresh one.
  std::optional<simdjson::dom::parser> parser;
  std::string copy;  // a line too close to the end of its buffer, padded
  std::vector<element> reached;
};

JsonLineReader::JsonLineReader() : state_(std::make_unique<State>()) {}
JsonLineReader::~JsonLineReader() = default;

LineKind JsonLineReader::read(std::string_view line, std::size_t readable_after,
                              const FieldPath& path, std::string& payload, std::string& reason) {
  // Blankness is tested before the byte order mark is stripped, so a line holding only a mark is
  // not counted as blank.
  if (is_blank(line)) return LineKind::kBlank;
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  State& state = *state_;
  if (!state.parser) state.parser.emplace();
  const char* bytes = line.data();
  if (readable_after < kPadding) {
    state.copy.assign(line);
    // The spaces give simdjson its padding, so the parse never reads past the copy.
    state.copy.resize(line.size() + kPadding, ' ');
    bytes = state.copy.data();
  }
  element root;
  // Passing false tells simdjson not to copy into a padded buffer of its own, which is why padding
  // has to be ensured above.
  const simdjson::error_code error = state.parser->parse(bytes, line.size(), false).get(root);
  // Declared after the parse so that its destructor runs on every return below, broken lines
  // included, and frees the parser and copy only when the line exceeded kKeptCapacity.
  struct Shrink {
    State& state;
    std::size_t size;
    ~Shrink() {
      if (size > kKeptCapacity) {
        state.parser.reset();
        std::string().swap(state.copy);
      }
    }
  } shrink{state, line.size()};
  if (error != simdjson::SUCCESS) {
    reason = simdjson::error_message(error);
    return LineKind::kBroken;
  }
  // Cleared and reused, so its capacity carries over from earlier lines.
  state.reached.clear();
  collect(root, path, 0, state.reached);
  bool any = false;
  for (const element value : state.reached) {
    if (value.type() == element_type::NULL_VALUE) continue;
    // Values are separated by single newlines, and a skipped null adds no separator.
    if (any) payload.push_back('\n');
    any = true;
    if (value.type() == element_type::STRING) {
      payload.append(std::string_view(value));
    } else {
      append_json(value, payload);
    }
  }
  // A path that reaches only nulls or nothing gives kNothing, which is reported as a null row.
  return any ? LineKind::kText : LineKind::kNothing;
}

LineKind read_json_line(std::string_view line, std::size_t readable_after, const FieldPath& path,
                        std::string& payload, std::string& reason) {
  // One reader per thread keeps each thread's parser buffers for later lines.
  thread_local JsonLineReader reader;
  return reader.read(line, readable_after, path, payload, reason);
}

}  // namespace tarvex::batch
