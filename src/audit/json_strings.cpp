#include "audit/json_strings.hpp"

#include <simdjson.h>

#include <cstring>
#include <algorithm>
#include <vector>

namespace tarvex::audit {

const std::size_t kJsonPadding = simdjson::SIMDJSON_PADDING;

namespace {

void append_strings(simdjson::dom::element root, std::string& out) {
  // Iterative: the parser bounds the depth, the walk needs no recursion.
  std::vector<simdjson::dom::element> stack{root};
  while (!stack.empty()) {
    const simdjson::dom::element item = stack.back();
    stack.pop_back();
    switch (item.type()) {
      case simdjson::dom::element_type::STRING: {
        std::string_view text;
        if (item.get(text) == simdjson::SUCCESS) {
          out.push_back(kStringSeparator);
          out.append(text);
        }
        break;
      }
      case simdjson::dom::element_type::OBJECT: {
        const std::size_t first = stack.size();
        simdjson::dom::object object;
        if (item.get(object) != simdjson::SUCCESS) break;
        for (simdjson::dom::key_value_pair field : object) {
          out.push_back(kStringSeparator);
          out.append(field.key);
          stack.push_back(field.value);
        }
        // Values in document order: the stack takes them back to front.
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
        break;
      }
      case simdjson::dom::element_type::ARRAY: {
        const std::size_t first = stack.size();
        simdjson::dom::array array;
        if (item.get(array) != simdjson::SUCCESS) break;
        for (simdjson::dom::element element : array) {
          stack.push_back(element);
        }
        std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

JsonStrings append_json_strings(std::string_view document, std::string& out) {
  if (std::memchr(document.data(), '\\', document.size()) == nullptr) {
    return JsonStrings::unchanged;
  }
  // One parser per thread: its buffers are reused from one body to the next.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(document.data(), document.size(), false).get(root) != simdjson::SUCCESS) {
    return JsonStrings::not_json;
  }
  append_strings(root, out);
  return JsonStrings::appended;
}

}  // namespace tarvex::audit
