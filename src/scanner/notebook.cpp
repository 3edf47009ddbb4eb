#include "scanner/notebook.hpp"

#include <simdjson.h>

#include <string.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/json_string.hpp"

namespace tarvex::scanner {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr std::size_t kKeptCapacity = std::size_t{16} << 20;

// The value of the last field named `key` of `object`.
std::optional<element> last_field(simdjson::dom::object object, std::string_view key) {
  std::optional<element> found;
  for (simdjson::dom::key_value_pair field : object) {
    if (field.key == key) found = field.value;
  }
  return found;
}

// The length of the line end at text[i], 0 when there is none there; as
// Python's str.splitlines() sees them.
std::size_t line_end_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case '\r':
      return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    case '\n':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
      return 1;
    case 0xC2:
      return i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85 ? 2 : 0;
    case 0xE2:
      return i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                     (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                      static_cast<unsigned char>(text[i + 2]) == 0xA9)
                 ? 3
                 : 0;
    default:
      return 0;
  }
}

// Bytes that may start a line end.
constexpr std::array<bool, 256> kMayEndLine = [] {
  std::array<bool, 256> may{};
  for (const int c : {0x0A, 0x0D, 0x0B, 0x0C, 0x1C, 0x1D, 0x1E, 0xC2, 0xE2}) may[c] = true;
  return may;
}();

// Calls emit(line, line_with_its_end) for each line of `text`, as
// str.splitlines() cuts it.
template <typename Emit>
void split_lines(std::string_view text, Emit&& emit) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (!kMayEndLine[static_cast<unsigned char>(text[i])]) {
      ++i;
      continue;
    }
    const std::size_t end = line_end_at(text, i);
    if (end == 0) {
      ++i;
      continue;
    }
    emit(text.substr(start, i - start), text.substr(start, i + end - start));
    i += end;
    start = i;
  }
  if (start < text.size()) emit(text.substr(start), text.substr(start));
}

class Collector {
 public:
  explicit Collector(std::string_view data) : data_(data) {}

  // One source piece: found in the file, then its lines added.
  void add_piece(std::string_view piece) {
    std::uint64_t line = code_.lines.empty() ? 1 : code_.lines.back();
    encoded_.clear();
    append_json_string(encoded_, piece);
    std::size_t at = find(encoded_);
    if (at == std::string_view::npos) {
      encoded_.clear();
      append_json_string_ascii(encoded_, piece);
      at = find(encoded_);
    }
    if (at != std::string_view::npos) {
      position_ = at + encoded_.size();
      line = line_of(at);
    }
    bool any = false;
    split_lines(piece, [&](std::string_view text, std::string_view) {
      add_line(text, line);
      any = true;
    });
    if (!any) add_line({}, line);
  }

  NotebookCode finish() { return std::move(code_); }

 private:
  void add_line(std::string_view text, std::uint64_t line) {
    if (!code_.lines.empty()) code_.text += '\n';
    code_.text += text;
    code_.lines.push_back(line);
  }

  // Where `needle` (a JSON string) is in the data from the current position
  // on. Most often it is the next string there; else memmem (the string's
  // own find() compares at every byte).
  std::size_t find(std::string_view needle) const {
    const char* from = data_.data() + position_;
    const std::size_t left = data_.size() - position_;
    if (const void* quote = std::memchr(from, '"', left); quote != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(quote) - data_.data());
      if (data_.substr(at).starts_with(needle)) return at;
    }
    const void* found = memmem(from, left, needle.data(), needle.size());
    return found == nullptr
               ? std::string_view::npos
               : static_cast<std::size_t>(static_cast<const char*>(found) - data_.data());
  }

  // The 1-based file line of byte `at`; calls come with `at` increasing.
  std::uint64_t line_of(std::size_t at) {
    newlines_ += static_cast<std::uint64_t>(
        std::count(data_.begin() + static_cast<std::ptrdiff_t>(counted_),
                   data_.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    counted_ = at;
    return newlines_ + 1;
  }

  std::string_view data_;
  std::size_t position_ = 0;
  std::size_t counted_ = 0;
  std::uint64_t newlines_ = 0;
  std::string encoded_;
  NotebookCode code_;
};

}  // namespace

std::optional<NotebookCode> read_notebook(std::string_view data) {
  // Kept from notebook to notebook (a scan reads many); dropped after one
  // that made it large.
  thread_local std::optional<simdjson::dom::parser> parser;
  if (!parser || parser->capacity() > kKeptCapacity) parser.emplace();
  element root;
  if (parser->parse(data.data(), data.size(), true).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  if (root.type() != element_type::OBJECT) return std::nullopt;
  const std::optional<element> cells = last_field(simdjson::dom::object(root), "cells");
  if (!cells || cells->type() != element_type::ARRAY) return std::nullopt;
  Collector collector(data);
  for (element cell : simdjson::dom::array(*cells)) {
    if (cell.type() != element_type::OBJECT) continue;
    const simdjson::dom::object fields(cell);
    const std::optional<element> kind = last_field(fields, "cell_type");
    if (!kind || kind->type() != element_type::STRING || std::string_view(*kind) != "code") {
      continue;
    }
    const std::optional<element> source = last_field(fields, "source");
    if (!source) continue;  // no source: as an empty one
    if (source->type() == element_type::STRING) {
      split_lines(std::string_view(*source),
                  [&](std::string_view, std::string_view piece) { collector.add_piece(piece); });
    } else if (source->type() == element_type::ARRAY) {
      for (element item : simdjson::dom::array(*source)) {
        if (item.type() == element_type::STRING) collector.add_piece(std::string_view(item));
      }
    }
  }
  return collector.finish();
}

}  // namespace tarvex::scanner
