/*
 * Turns Python arguments into views of their own buffers and core values into Python objects, all
 * under the interpreter lock. Readers check the type first and raise TypeError naming the type's
 * qualname. Constructors return a null PyRef on failure, and the list, tuple and dict builders
 * stop at the first null. constant_str and InternedKey each keep objects made once for the life of
 * the process.
 */
#include "binding/shared/convert.hpp"

#include "binding/shared/arguments.hpp"

#include <vector>

namespace tarvex::py {

// Any failure, including a __qualname__ that is not a str, clears the error and gives "?".
// Building a TypeError message therefore never raises a second error.
std::string type_qualname(PyObject* object) {
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
      return std::string(text, static_cast<std::size_t>(size));
    }
  }
  PyErr_Clear();
  return "?";
}

namespace {
void raise_cannot_convert(PyObject* value, const char* name, const char* target) {
  const std::string type = type_qualname(value);
  raise_argument_error("argument '%s': '%s' object cannot be converted to '%s'", name,
                       type.c_str(), target);
}
}  // namespace

std::optional<std::string_view> arg_str(PyObject* value, const char* name) {
  if (!PyUnicode_Check(value)) {
    raise_cannot_convert(value, name, "PyString");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) return std::nullopt;  // UnicodeEncodeError, left as raised
  return std::string_view(text, static_cast<std::size_t>(size));
}

std::optional<std::string_view> arg_bytes(PyObject* value, const char* name) {
  if (!PyBytes_Check(value)) {
    raise_cannot_convert(value, name, "PyBytes");
    return std::nullopt;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  // This is the bytes object's own buffer, with no copy, so the view lasts only as long as the
  // object.
  if (PyBytes_AsStringAndSize(value, &data, &size) != 0) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

PyRef new_str(std::string_view utf8) {
  return PyRef(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

PyRef new_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyRef new_float(double value) { return PyRef(PyFloat_FromDouble(value)); }

PyRef new_uint(unsigned long long value) { return PyRef(PyLong_FromUnsignedLongLong(value)); }

PyRef new_uint128(unsigned __int128 value) {
  // For example, 2^64 + 5 gives high 1 and low 5, so the result is (1 << 64) | 5. Values below
  // 2^64 take the single-call path.
  const auto low = static_cast<unsigned long long>(value);
  const auto high = static_cast<unsigned long long>(value >> 64);
  if (high == 0) return new_uint(low);
  // The 3.10 stable ABI has no 128-bit constructor: (high << 64) | low.
  PyRef hi = new_uint(high);
  PyRef lo = new_uint(low);
  PyRef shift = new_uint(64);
  // A failed constructor leaves its error set. The others are released as their PyRefs go out of
  // scope.
  if (!hi || !lo || !shift) return PyRef();
  PyRef shifted(PyNumber_Lshift(hi.get(), shift.get()));
  if (!shifted) return PyRef();
  return PyRef(PyNumber_Or(shifted.get(), lo.get()));
}

namespace {
template <typename Item>
PyRef make_str_list(std::span<const Item> items) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyRef item = new_str(items[i]);
    if (!item) return PyRef();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
  }
  return list;
}
}  // namespace

PyRef new_str_list(std::span<const std::string_view> items) { return make_str_list(items); }
PyRef new_str_list(std::span<const std::string> items) { return make_str_list(items); }

PyRef tuple_of(std::initializer_list<PyObject*> stolen) {
  // Every stolen reference goes into a PyRef first. Each one is then released on every path,
  // including when another item is null or PyTuple_New fails.
  std::vector<PyRef> owned;
  owned.reserve(stolen.size());
  for (PyObject* item : stolen) owned.emplace_back(item);
  for (const PyRef& item : owned) {
    if (!item) return PyRef();
  }
  PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(owned.size())));
  if (!tuple) return tuple;
  Py_ssize_t i = 0;
  for (PyRef& item : owned) PyTuple_SetItem(tuple.get(), i++, item.release());
  return tuple;
}

PyRef constant_str(std::string_view text) {
  struct Entry {
    const char* data;
    std::size_t size;
    PyObject* object;
  };
  // The core's constant texts number a few dozen; past the capacity a text
  // is simply decoded each time.
  static std::array<Entry, 128> cache{};
  static std::size_t used = 0;
  for (std::size_t i = 0; i < used; ++i) {
    // Entries match by address and length, not by content. Equal texts stored at different
    // addresses get separate entries, and so does a prefix that shares the same start. The search
    // is linear over at most 128 entries.
    if (cache[i].data == text.data() && cache[i].size == text.size()) {
      return PyRef::borrow(cache[i].object);
    }
  }
  PyRef object = new_str(text);
  if (object && used < cache.size()) {
    // The cache keeps its own reference and never drops it. Once all 128 entries are used, later
    // texts are decoded again on each call.
    cache[used++] = Entry{text.data(), text.size(), PyRef::borrow(object.get()).release()};
  }
  return object;
}

PyRef constant_str_list(std::span<const std::string_view> items) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyRef item = constant_str(items[i]);
    if (!item) return PyRef();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());  // steals
  }
  return list;
}

PyObject* InternedKey::get() noexcept {
  // On failure object_ stays null, so the next call tries again.
  if (object_ == nullptr) object_ = PyUnicode_InternFromString(text_);
  return object_;
}

DictBuilder::DictBuilder() : dict_(PyDict_New()) {}

DictBuilder& DictBuilder::add(InternedKey& key, PyRef value) {
  // After a failure dict_ is null, and every later add discards its value.
  if (!dict_) return *this;
  PyObject* k = key.get();
  // PyDict_SetItem does not steal, so the value's reference is released when the parameter ends.
  // Any failure drops the partly built dict and leaves the error set.
  if (!value || k == nullptr || PyDict_SetItem(dict_.get(), k, value.get()) != 0) dict_ = PyRef();
  return *this;
}

}  // namespace tarvex::py
