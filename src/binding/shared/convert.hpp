// Conversions between Python objects and core values.
//
// In: arg_str() and arg_bytes() read a bound argument in place (the views live
// as long as the argument object) or raise TypeError
//   "argument '<name>': '<type>' object cannot be converted to 'PyString'"
// ("'PyBytes'" for bytes), <type> being the argument type's __qualname__. A
// str that cannot be encoded as UTF-8 raises the interpreter's own
// UnicodeEncodeError.
//
// Out: small constructors returning PyRef (null with the error set on
// failure), and DictBuilder, which inserts keys in call order and drops the
// partly built dict at the first failure. Keys are interned strings created
// once per process (InternedKey). Everything needs the interpreter lock.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "binding/shared/pyref.hpp"

namespace tarvex::py {

// __qualname__ of the object's type ("?" if it cannot be read).
std::string type_qualname(PyObject* object);

[[nodiscard]] std::optional<std::string_view> arg_str(PyObject* value, const char* name);
[[nodiscard]] std::optional<std::string_view> arg_bytes(PyObject* value, const char* name);

// argv[0..N) converted as str arguments named `names`, in parameter order;
// nullopt with the first failure raised.
template <std::size_t N>
[[nodiscard]] std::optional<std::array<std::string_view, N>> arg_strs(
    PyObject* const* argv, const char* const (&names)[N]) {
  std::array<std::string_view, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    std::optional<std::string_view> text = arg_str(argv[i], names[i]);
    if (!text) return std::nullopt;
    out[i] = *text;
  }
  return out;
}

PyRef new_str(std::string_view utf8);
PyRef new_bool(bool value);
PyRef new_float(double value);
PyRef new_uint(unsigned long long value);
PyRef new_uint128(unsigned __int128 value);
PyRef new_str_list(std::span<const std::string_view> items);
PyRef new_str_list(std::span<const std::string> items);
// A tuple of `stolen` (new references, taken over whatever happens); null
// with the error set when one of them is null (its constructor failed).
PyRef tuple_of(std::initializer_list<PyObject*> stolen);

// The str of a constant text (one with static storage, such as the texts of
// the core's tables), made on first use and kept for the life of the
// process, so that results repeat one object instead of decoding the text
// again. Texts are told apart by address and length.
PyRef constant_str(std::string_view text);
// A list of constant_str() items.
PyRef constant_str_list(std::span<const std::string_view> items);

// A dictionary key: an interned str made on first use and kept for the life of
// the process.
class InternedKey {
 public:
  explicit constexpr InternedKey(const char* text) : text_(text) {}
  PyObject* get() noexcept;  // borrowed; null with the error set on failure

 private:
  const char* text_;
  PyObject* object_ = nullptr;
};

class DictBuilder {
 public:
  DictBuilder();
  // Inserts key -> value unless an earlier step failed; a null `value` (its
  // constructor failed) makes the build fail with that error.
  DictBuilder& add(InternedKey& key, PyRef value);
  // The dict, or null with the first error set.
  PyRef finish() noexcept { return std::move(dict_); }

 private:
  PyRef dict_;
};

}  // namespace tarvex::py
