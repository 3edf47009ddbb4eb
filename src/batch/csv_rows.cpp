#include "batch/csv_rows.hpp"

namespace tarvex::batch {

namespace {

enum class State { kStartRecord,
                   kStartField,
                   kInField,
                   kInQuoted,
                   kQuoteInQuoted,
                   kEatLineEnd };

constexpr bool is_line_end(char c) noexcept { return c == '\n' || c == '\r'; }

}  // namespace

std::size_t read_csv_record(std::string_view data, std::size_t at, std::size_t wanted,
                            std::string* field, CsvRecord& record) {
  record = CsvRecord{};
  State state = State::kStartRecord;
  bool pending = false;  // characters of the current field seen (Python's field_len != 0)
  auto add = [&](char c) {
    pending = true;
    if (field != nullptr && record.fields == wanted) field->push_back(c);
  };
  auto save = [&] {
    if (record.fields == wanted) record.has_wanted = true;
    ++record.fields;
    pending = false;
  };
  // The end of a line (after its \n, \r\n or \r, or at the end of the
  // input): the record is done when the state is back at a record's start.
  auto end_of_line = [&]() -> bool {
    switch (state) {
      case State::kStartRecord:
        return true;  // a blank line
      case State::kStartField:
      case State::kInField:
      case State::kQuoteInQuoted:
        save();
        state = State::kStartRecord;
        return true;
      case State::kEatLineEnd:
        state = State::kStartRecord;
        return true;
      case State::kInQuoted:
        return false;  // the quoted field goes on on the next line
    }
    return false;
  };
  std::size_t i = at;
  while (i < data.size()) {
    const char c = data[i++];
    switch (state) {
      case State::kStartRecord:
        if (is_line_end(c)) {
          state = State::kEatLineEnd;
          break;
        }
        state = State::kStartField;
        [[fallthrough]];
      case State::kStartField:
        if (is_line_end(c)) {
          save();
          state = State::kEatLineEnd;
        } else if (c == '"') {
          state = State::kInQuoted;
          pending = true;
        } else if (c == ',') {
          save();
        } else {
          add(c);
          state = State::kInField;
        }
        break;
      case State::kInField:
        if (is_line_end(c)) {
          save();
          state = State::kEatLineEnd;
        } else if (c == ',') {
          save();
          state = State::kStartField;
        } else {
          add(c);
        }
        break;
      case State::kInQuoted:
        if (c == '"') {
          state = State::kQuoteInQuoted;
        } else {
          add(c);
        }
        break;
      case State::kQuoteInQuoted:
        if (c == '"') {
          add(c);
          state = State::kInQuoted;
        } else if (c == ',') {
          save();
          state = State::kStartField;
        } else if (is_line_end(c)) {
          save();
          state = State::kEatLineEnd;
        } else {
          add(c);
          state = State::kInField;
        }
        break;
      case State::kEatLineEnd:
        break;
    }
    // A line ends after \n, after \r not followed by \n, and at the end.
    const bool line_ends =
        c == '\n' || (c == '\r' && (i >= data.size() || data[i] != '\n'));
    if (line_ends && end_of_line()) return i;
  }
  if (i > at && !is_line_end(data[i - 1]) && end_of_line()) return i;
  // The end of the input inside a quoted field (or right after a line that
  // left one open): what was read is the record's last field.
  if (pending || state == State::kInQuoted) save();
  return i;
}

}  // namespace tarvex::batch
