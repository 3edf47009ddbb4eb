// Pieces shared by the synchronous and the asynchronous audit.
#pragma once

#include <string_view>

namespace tarvex::py {

// True when `payload` is UTF-8; otherwise false with ValueError
// "Invalid UTF-8 payload: <decoder's description>" set.
[[nodiscard]] bool check_payload_utf8(std::string_view payload);

}  // namespace tarvex::py
