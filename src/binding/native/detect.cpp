// The detection layer, for tarvex.detect (the Python API lives there):
//
//   detect_compile(patterns: list[bytes]) -> bank
//       ValueError((index, message)) when Vectorscan refuses a pattern
//   detect_scan(bank, payload: bytes) -> list[tuple[int, int, int]]
//       (pattern, start, end) per matching pattern, in pattern order, as byte
//       offsets into the payload; a payload that is not UTF-8 raises the
//       engine's ValueError ("Invalid UTF-8 payload: ...")
//   detect_normalise(text: bytes) -> bytes
//       the matching form of a UTF-8 text (for tests and `tarvex` users who
//       write patterns)
//
// `bank` is a capsule owning the compiled patterns. Compilation and
// scanning run without the interpreter lock.
#include <memory>
#include <string>
#include <vector>

#include "binding/native/native.hpp"
#include "binding/shared/arguments.hpp"
#include "binding/shared/audit_result.hpp"
#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"
#include "binding/shared/released_lock.hpp"
#include "detect/detector.hpp"
#include "detect/normalise.hpp"

namespace tarvex::py::native {

namespace {

constexpr const char* kCapsuleName = "tarvex.detect.PatternBank";

using SharedBank = std::shared_ptr<const detect::PatternBank>;

void free_capsule(PyObject* capsule) {
  delete static_cast<SharedBank*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

PyObject* compile(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    if (!PyList_Check(arg)) {
      raise_argument_error("patterns must be a list of bytes");
      return nullptr;
    }
    std::vector<std::string> patterns;
    for (Py_ssize_t i = 0; i < PyList_Size(arg); ++i) {
      std::optional<std::string_view> text = arg_bytes(PyList_GetItem(arg, i), "patterns");
      if (!text) return nullptr;
      patterns.emplace_back(*text);
    }
    detect::PatternBank::Compiled compiled;
    {
      ReleasedLock unlocked;
      compiled = detect::PatternBank::compile(patterns);
    }
    if (!compiled.bank) {
      PyRef problem = tuple_of({new_uint(compiled.problem->index).release(),
                                new_str(compiled.problem->message).release()});
      if (problem) PyErr_SetObject(PyExc_ValueError, problem.get());
      return nullptr;
    }
    auto* owned = new SharedBank(std::move(compiled.bank));
    PyObject* capsule = PyCapsule_New(owned, kCapsuleName, free_capsule);
    if (capsule == nullptr) delete owned;
    return capsule;
  });
}

PyObject* scan(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* bank = nullptr;
    PyObject* data = nullptr;
    if (!PyArg_ParseTuple(args, "OO:detect_scan", &bank, &data)) return nullptr;
    auto* shared = static_cast<SharedBank*>(PyCapsule_GetPointer(bank, kCapsuleName));
    if (shared == nullptr) return nullptr;
    std::optional<std::string_view> payload = arg_bytes(data, "payload");
    if (!payload || !check_payload_utf8(*payload)) return nullptr;
    std::vector<detect::DetectHit> hits;
    bool scanned = false;
    {
      ReleasedLock unlocked;
      scanned = (*shared)->scan(*payload, hits);
    }
    if (!scanned) {
      PyErr_SetString(PyExc_RuntimeError, "the detection scan failed (Vectorscan)");
      return nullptr;
    }
    PyRef list(PyList_New(static_cast<Py_ssize_t>(hits.size())));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const detect::DetectHit& hit : hits) {
      PyRef item = tuple_of({new_uint(hit.pattern).release(), new_uint(hit.start).release(),
                             new_uint(hit.end).release()});
      if (!item) return nullptr;
      PyList_SetItem(list.get(), i++, item.release());
    }
    return list.release();
  });
}

PyObject* normalise(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    std::optional<std::string_view> text = arg_bytes(arg, "text");
    if (!text || !check_payload_utf8(*text)) return nullptr;
    detect::Normalised out;
    {
      ReleasedLock unlocked;
      detect::normalise(*text, out, false);
    }
    return PyBytes_FromStringAndSize(out.text.data(), static_cast<Py_ssize_t>(out.text.size()));
  });
}

PyMethodDef kMethods[] = {
    {"detect_compile", compile, METH_O,
     "detect_compile(patterns, /)\n--\n\nCompiles detection patterns into one bank."},
    {"detect_scan", scan, METH_VARARGS,
     "detect_scan(bank, payload, /)\n--\n\nThe (pattern, start, end) hits of a payload."},
    {"detect_normalise", normalise, METH_O,
     "detect_normalise(text, /)\n--\n\nThe matching form of a UTF-8 text."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_detect(PyObject* module) { return PyModule_AddFunctions(module, kMethods) == 0; }

}  // namespace tarvex::py::native
