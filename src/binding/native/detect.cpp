// The detection layer, for tarvex.detect (the Python API lives there):
//
//   detect_compile(patterns: list[bytes], cache_dir: str | None = None) -> (bank, warning)
//       ValueError((index, message)) when Vectorscan refuses a pattern; with
//       cache_dir, the compiled database is kept there (rules/db_cache.hpp)
//       and loaded by later calls; warning: why the cache could not be used
//       ("" when it could)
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
#include "rules/db_cache.hpp"
#include "rules/rule_set.hpp"

namespace tarvex::py::native {

namespace {

constexpr const char* kCapsuleName = "tarvex.detect.PatternBank";

using SharedBank = std::shared_ptr<const detect::PatternBank>;

void free_capsule(PyObject* capsule) {
  delete static_cast<SharedBank*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

PyObject* compile(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* arg = nullptr;
    PyObject* cache_arg = Py_None;
    if (!PyArg_ParseTuple(args, "O|O:detect_compile", &arg, &cache_arg)) return nullptr;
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
    std::string directory;
    if (cache_arg != Py_None) {
      std::optional<std::string_view> text = arg_str(cache_arg, "cache_dir");
      if (!text) return nullptr;
      directory.assign(*text);
    }
    detect::PatternBank::Compiled compiled;
    std::string warning;
    {
      ReleasedLock unlocked;
      std::optional<rules::DbCache> cache;
      if (!directory.empty()) {
        cache = rules::DbCache::open(directory, rules::platform_signature(), warning);
      }
      detect::BankCache hooks;
      if (cache) {
        hooks.load = [&](const std::string& material) {
          return cache->load(rules::sha256_hex(material));
        };
        hooks.store = [&](const std::string& material, const std::string& bytes) {
          std::string error;
          if (!cache->store(rules::sha256_hex(material), bytes, error) && warning.empty()) {
            warning = error;
          }
        };
      }
      compiled = detect::PatternBank::compile(patterns, cache ? &hooks : nullptr);
    }
    if (!compiled.bank) {
      PyRef problem = tuple_of({new_uint(compiled.problem->index).release(),
                                new_str(compiled.problem->message).release()});
      if (problem) PyErr_SetObject(PyExc_ValueError, problem.get());
      return nullptr;
    }
    auto* owned = new SharedBank(std::move(compiled.bank));
    PyRef capsule(PyCapsule_New(owned, kCapsuleName, free_capsule));
    if (!capsule) {
      delete owned;
      return nullptr;
    }
    return tuple_of({capsule.release(), new_str(warning).release()}).release();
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
    {"detect_compile", compile, METH_VARARGS,
     "detect_compile(patterns, cache_dir=None, /)\n--\n\nCompiles detection patterns into one "
     "bank."},
    {"detect_scan", scan, METH_VARARGS,
     "detect_scan(bank, payload, /)\n--\n\nThe (pattern, start, end) hits of a payload."},
    {"detect_normalise", normalise, METH_O,
     "detect_normalise(text, /)\n--\n\nThe matching form of a UTF-8 text."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_detect(PyObject* module) { return PyModule_AddFunctions(module, kMethods) == 0; }

}  // namespace tarvex::py::native
