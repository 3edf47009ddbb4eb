// The payload of one row of a JSON-lines file: the text a field path selects.
//
// A field path is a list of steps: a key (of an object), an index (of an
// array; negative counts from the end) or every element of an array
// ("messages[*].content" is key, every, key). Steps walk every value they
// reach, in document order; a step that does not fit the value (a key of an
// array, an index out of range) reaches nothing there.
//
// read_json_line() parses one line as a whole JSON document and appends what
// the path reaches to `payload` (only for kText), one value per line (separated by "\n"):
// strings as their UTF-8 text, JSON null left out, anything else (numbers,
// booleans, arrays, objects) as its compact JSON text, the way Python's
// json.dumps(value, ensure_ascii=False, separators=(",", ":")) writes it
// (floats as repr() gives them, an object's repeated key once, at its first
// place, with its last value). An object's repeated key selects its last
// value, as every JSON reader that builds a map does.
//
// A line is refused (kBroken, with the reason) when it is not one valid JSON
// document: invalid UTF-8, a lone surrogate escape, nesting deeper than 1024,
// a number that does not fit 64 bits or a double, trailing content. A line of
// whitespace alone (as Python's bytes.strip() counts it) is kBlank; a UTF-8
// byte order mark at its start is skipped.
//
// Thread safety: each thread parses with a parser of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::batch {

struct FieldStep {
  enum class Kind : std::uint8_t { kKey,
                                   kIndex,
                                   kEvery };
  Kind kind = Kind::kKey;
  std::string key;         // kKey
  std::int64_t index = 0;  // kIndex
};
using FieldPath = std::vector<FieldStep>;

enum class LineKind : std::uint8_t {
  kBlank,    // whitespace only: not a row
  kText,     // the path reached text: `payload` holds it
  kNothing,  // the path reached nothing (or only nulls): a null row
  kBroken,   // not a JSON document: `reason` says why
};

// Reads lines with parsers and scratch space of its own, kept from line to
// line; one per thread.
class JsonLineReader {
 public:
  JsonLineReader();
  ~JsonLineReader();
  JsonLineReader(const JsonLineReader&) = delete;
  JsonLineReader& operator=(const JsonLineReader&) = delete;

  // `readable_after` is how many bytes after the line may be read (the
  // parser reads a little past the end of what it parses; with fewer than
  // 64 the line is copied first).
  LineKind read(std::string_view line, std::size_t readable_after, const FieldPath& path,
                std::string& payload, std::string& reason);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One line with the calling thread's own reader.
LineKind read_json_line(std::string_view line, std::size_t readable_after, const FieldPath& path,
                        std::string& payload, std::string& reason);

// Appends repr() of `value` as Python writes it ("0.0", "1e-05", "1e+16").
void append_python_float(double value, std::string& out);

}  // namespace tarvex::batch
