// The trail's blocks built in the core (ledger/trail_block.hpp) for the
// writer's committer thread.
//
//   trail_blocks(items, last_seq, last_chain, algorithm, secret, digest_key,
//                sign_each, /) -> (bytes, list[tuple[str, str, str | None]])
//       items: (entry_id: str, time_ns: int, verdict, payload: bytes) each;
//       the verdict a dict of str, int, bool, None, lists and dicts, or a
//       (canonical, compact) pair of JSON texts. Returns the blocks' lines
//       and, per block, its time text, chain hash and signature (None when
//       a seal signs it). TypeError for a verdict holding anything else (a
//       float, a key that is not a str): the caller writes those JSON texts
//       itself. ValueError when the key cannot sign.
// The lines are built without the interpreter lock.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"
#include "binding/native/native.hpp"
#include "common/json_string.hpp"
#include "ledger/trail_block.hpp"

namespace tarvex::py::native {

namespace {

constexpr int kMaxDepth = 64;

// Appends `value` as Python's json.dumps writes it with ensure_ascii off and
// no blanks (keys sorted when `sorted`); false, with no error set, for a
// value outside what it writes.
bool append_json(std::string& out, PyObject* value, bool sorted, int depth) {
  if (depth > kMaxDepth) return false;
  if (value == Py_None) {
    out += "null";
    return true;
  }
  if (value == Py_True || value == Py_False) {
    out += value == Py_True ? "true" : "false";
    return true;
  }
  if (PyLong_Check(value)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || (number == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    out += std::to_string(number);
    return true;
  }
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) {
      PyErr_Clear();
      return false;
    }
    append_json_string(out, std::string_view(text, static_cast<std::size_t>(size)));
    return true;
  }
  if (PyList_Check(value) || PyTuple_Check(value)) {
    const bool list = PyList_Check(value);
    const Py_ssize_t count = list ? PyList_Size(value) : PyTuple_Size(value);
    out += '[';
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (i > 0) out += ',';
      PyObject* item = list ? PyList_GetItem(value, i) : PyTuple_GetItem(value, i);
      if (item == nullptr || !append_json(out, item, sorted, depth + 1)) {
        PyErr_Clear();
        return false;
      }
    }
    out += ']';
    return true;
  }
  if (PyDict_Check(value)) {
    std::vector<std::pair<std::string_view, PyObject*>> members;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &position, &key, &item)) {
      if (!PyUnicode_Check(key)) return false;
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &size);
      if (text == nullptr) {
        PyErr_Clear();
        return false;
      }
      members.emplace_back(std::string_view(text, static_cast<std::size_t>(size)), item);
    }
    // Code point order is UTF-8 byte order: Python's sort of the keys.
    if (sorted) std::sort(members.begin(), members.end(),
                          [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (const auto& [name, member] : members) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, name);
      out += ':';
      if (!append_json(out, member, sorted, depth + 1)) return false;
    }
    out += '}';
    return true;
  }
  return false;
}

struct Item {
  PyRef held;  // the item's tuple: keeps the views below alive
  std::string_view entry_id;
  long long time_ns = 0;
  std::string canonical;
  std::string compact;
  std::string_view payload;
};

bool read_item(PyObject* tuple, Item& item) {
  PyObject* entry_id = nullptr;
  PyObject* verdict = nullptr;
  const char* payload = nullptr;
  Py_ssize_t payload_size = 0;
  if (!PyArg_ParseTuple(tuple, "ULOy#:trail_blocks", &entry_id, &item.time_ns, &verdict,
                        &payload, &payload_size)) {
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(entry_id, &size);
  if (text == nullptr) return false;
  item.entry_id = std::string_view(text, static_cast<std::size_t>(size));
  item.payload = std::string_view(payload, static_cast<std::size_t>(payload_size));
  if (PyTuple_Check(verdict) && PyTuple_Size(verdict) == 2) {
    const char* canonical = nullptr;
    const char* compact = nullptr;
    if (!PyArg_ParseTuple(verdict, "ss:trail_blocks", &canonical, &compact)) return false;
    item.canonical = canonical;
    item.compact = compact;
    return true;
  }
  if (!PyDict_Check(verdict) || !append_json(item.canonical, verdict, true, 0) ||
      !append_json(item.compact, verdict, false, 0)) {
    PyErr_SetString(PyExc_TypeError, "trail_blocks: a verdict the core does not write");
    return false;
  }
  return true;
}

PyObject* trail_blocks(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* items_arg = nullptr;
    unsigned long long last_seq = 0;
    const char* last_chain = nullptr;
    const char* algorithm = nullptr;
    const char* secret = nullptr;
    Py_ssize_t secret_size = 0;
    const char* digest_key = nullptr;
    Py_ssize_t digest_key_size = 0;
    int sign_each = 1;
    if (!PyArg_ParseTuple(args, "OKsss#y#p:trail_blocks", &items_arg, &last_seq, &last_chain,
                          &algorithm, &secret, &secret_size, &digest_key, &digest_key_size,
                          &sign_each)) {
      return nullptr;
    }
    PyRef sequence(PySequence_Fast(items_arg, "trail_blocks: items must be a sequence"));
    if (!sequence) return nullptr;
    const Py_ssize_t count = PySequence_Size(sequence.get());
    if (count < 0) return nullptr;
    std::vector<Item> items(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      Item& item = items[static_cast<std::size_t>(i)];
      item.held = PyRef(PySequence_GetItem(sequence.get(), i));
      if (!item.held || !read_item(item.held.get(), item)) return nullptr;
    }
    std::vector<ledger::TrailBlockInput> inputs;
    inputs.reserve(items.size());
    for (const Item& item : items) {
      inputs.push_back({item.entry_id, item.time_ns, item.canonical, item.compact, item.payload});
    }
    const ledger::TrailSigner signer{
        algorithm, std::string_view(secret, static_cast<std::size_t>(secret_size)),
        std::string_view(digest_key, static_cast<std::size_t>(digest_key_size)),
        sign_each != 0};
    std::string lines;
    std::vector<ledger::TrailBlockWritten> written;
    {
      PyThreadState* state = PyEval_SaveThread();
      try {
        written = ledger::append_trail_blocks(inputs, last_seq, last_chain, signer, lines);
      } catch (...) {
        PyEval_RestoreThread(state);
        throw;
      }
      PyEval_RestoreThread(state);
    }
    if (written.size() != items.size()) {
      PyErr_SetString(PyExc_ValueError, "trail_blocks: the key cannot sign");
      return nullptr;
    }
    PyRef blocks(PyList_New(count));
    if (!blocks) return nullptr;
    for (std::size_t i = 0; i < written.size(); ++i) {
      const ledger::TrailBlockWritten& block = written[i];
      PyObject* signature = nullptr;
      if (sign_each) {
        signature = new_str(block.signature).release();
      } else {
        Py_INCREF(Py_None);
        signature = Py_None;
      }
      PyRef entry = tuple_of(
          {new_str(block.time).release(), new_str(block.chain).release(), signature});
      if (!entry) return nullptr;
      PyList_SetItem(blocks.get(), static_cast<Py_ssize_t>(i), entry.release());
    }
    PyRef data(PyBytes_FromStringAndSize(lines.data(), static_cast<Py_ssize_t>(lines.size())));
    if (!data) return nullptr;
    return tuple_of({data.release(), blocks.release()}).release();
  });
}

PyMethodDef kMethods[] = {
    {"trail_blocks", trail_blocks, METH_VARARGS,
     "trail_blocks(items, last_seq, last_chain, algorithm, secret, digest_key, sign_each, /)\n"
     "--\n\nThe trail's block lines for items, chained from the last block."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_trail(PyObject* module) { return PyModule_AddFunctions(module, kMethods) == 0; }

}  // namespace tarvex::py::native
