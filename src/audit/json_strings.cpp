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

bool append_joined_values(std::string_view document, std::string& out) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const char* at = document.data();
  const char* const end = at + document.size();
  while (at < end && blank(*at)) ++at;
  if (at == end || (*at != '{' && *at != '[')) return false;
  if (std::memchr(at, '\\', static_cast<std::size_t>(end - at)) != nullptr) return false;
  const std::size_t mark = out.size();
  out.push_back(kStringSeparator);
  int values = 0;
  while (const char* open = static_cast<const char*>(
             std::memchr(at, '"', static_cast<std::size_t>(end - at)))) {
    const char* close = static_cast<const char*>(
        std::memchr(open + 1, '"', static_cast<std::size_t>(end - open - 1)));
    if (close == nullptr) break;  // not JSON: the rest is audited as the document
    at = close + 1;
    const char* next = at;
    while (next < end && blank(*next)) ++next;
    if (next < end && *next == ':') continue;  // a key
    // A long value's middle is audited in the document already: only its
    // ends can start or finish a phrase that crosses into its neighbours.
    const std::size_t length = static_cast<std::size_t>(close - open - 1);
    if (length > 2 * kJoinedEdge) {
      out.append(open + 1, kJoinedEdge);
      out.push_back(kStringSeparator);
      out.append(close - kJoinedEdge, kJoinedEdge);
    } else {
      out.append(open + 1, close);
    }
    ++values;
  }
  if (values < 2) {
    out.resize(mark);
    return false;
  }
  return true;
}

}  // namespace tarvex::audit
