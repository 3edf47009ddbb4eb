// The look-alike table of the detection normaliser, generated at build time
// from Unicode's confusables.txt (tools/confusables_gen.py): non-ASCII code
// points whose prototype is one to three ASCII letters or digits, sorted by
// code point. Read-only data: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvex::detect {

struct Confusable {
  char32_t code;
  char prototype[4];  // lower-case ASCII, NUL-terminated
};

extern const Confusable kConfusables[];
extern const std::size_t kConfusableCount;

// The ASCII prototype of `code`, or null when it imitates no ASCII letter or digit.
[[nodiscard]] const char* confusable_prototype(char32_t code) noexcept;

}  // namespace tarvex::detect
