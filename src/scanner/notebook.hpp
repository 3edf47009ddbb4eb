// The code cells of a Jupyter notebook, for the scan: their lines as one
// text, and for each line the line of the notebook file that holds it.
//
// A notebook is a JSON object whose "cells" is a list. Each cell that is an
// object with "cell_type" "code" contributes its "source": a string split
// into lines (at every line end Python's str.splitlines() knows: \n, \r,
// \r\n, \v, \f, \x1c to \x1e, U+0085, U+2028, U+2029), or a list whose
// string items are taken one by one as lines (each may hold line ends of its
// own, and is split for the text). A repeated key counts with its last value.
// Each line is placed on the file line where its source piece appears as a
// JSON string (escaped as json.dumps writes it, with non-ASCII characters as
// they are or as \u escapes), looked for after the previous piece; a piece
// not found there takes the previous piece's line (1 for the first).
//
// read_notebook() gives nullopt when the data is not such an object, or not
// JSON this reader takes (not UTF-8, UTF-16, NaN, integers beyond 64 bits,
// nesting deeper than 1024): the caller decides about those itself.
//
// Pure function: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::scanner {

struct NotebookCode {
  std::string text;                  // the code lines, joined by "\n"
  std::vector<std::uint64_t> lines;  // the file line of each code line
};

[[nodiscard]] std::optional<NotebookCode> read_notebook(std::string_view data);

}  // namespace tarvex::scanner
