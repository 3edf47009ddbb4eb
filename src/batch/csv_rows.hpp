// Records of a CSV file as Python's csv module reads them (the "excel"
// dialect, a file opened with newline=""): comma-separated fields, a field
// quoted with " where "" stands for one quote and line ends are part of
// the field, lines ending at \n, \r\n or \r. Outside strict mode a quote
// inside an unquoted field is an ordinary character and characters after
// a closing quote join the field; an unterminated quoted field at the end of
// the input ends its record. A blank line is a record with no fields.
//
// read_csv_record() reads the record that starts at `at` (where a record
// starts) and returns where the next one starts; it counts the record's
// fields and copies field `wanted` (unquoted) to `field` when the record
// has one at that index. Pure function: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvex::batch {

struct CsvRecord {
  std::size_t fields = 0;   // 0: a blank line
  bool has_wanted = false;  // the record has field `wanted`
};

[[nodiscard]] std::size_t read_csv_record(std::string_view data, std::size_t at,
                                          std::size_t wanted, std::string* field,
                                          CsvRecord& record);

}  // namespace tarvex::batch
