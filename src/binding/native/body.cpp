// tarvex._native.audit_body: the audit of a request body as it arrived, in
// chunks, off the event loop.
//
//   audit_body(chunks, /, keep=False) -> (verdict | None, body | None, strings | None)
//
// `chunks` is a list or tuple of bytes: the body's pieces in order. With the
// interpreter lock released, the call joins them, checks UTF-8, decodes the
// strings of a JSON body that has escapes (audit/json_strings.hpp) and runs
// the audit gates over the body followed by the decoded strings, exactly as
// the synchronous audit would over that text. The verdict has the
// synchronous audit's shape. With `keep`, the joined body and the decoded
// strings (separated by NUL, None when the body has no escape) come back as
// bytes too, for checks that need them (custom rules). A body with escapes
// that the JSON reader refuses gives (None, None, None): the caller decodes
// it some other way. ValueError with the engine's message for a body that is
// not UTF-8.
//
// Only the bookkeeping runs with the lock held, so a thread calling this
// keeps the lock for a few microseconds whatever the body's size.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit_gate.hpp"
#include "audit/json_strings.hpp"
#include "audit/verdict.hpp"
#include "common/utf8.hpp"
#include "engine/engine_record.hpp"
#include "binding/shared/audit_result.hpp"
#include "binding/shared/arguments.hpp"
#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"
#include "binding/native/native.hpp"
#include "binding/shared/released_lock.hpp"
#include "matcher/pattern_set.hpp"

namespace tarvex::py::native {

namespace {

// Bodies up to this size are joined with the interpreter lock held: releasing
// and taking it back costs more than the work.
constexpr std::size_t kReleaseLockAbove = 64 * 1024;

struct Outcome {
  std::optional<Utf8Error> utf8_error;
  audit::JsonStrings strings = audit::JsonStrings::unchanged;
  audit::Verdict verdict{};
};

PyObject* audit_body(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kKeywords[] = {"", "keep", nullptr};
    PyObject* given = nullptr;
    int keep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$p:audit_body",
                                     const_cast<char**>(kKeywords), &given, &keep)) {
      return nullptr;
    }
    if (!PyList_Check(given) && !PyTuple_Check(given)) {
      return raise_argument_error("chunks must be a list or tuple of bytes"), nullptr;
    }
    // A tuple cannot change while the lock is released; it also keeps every
    // chunk alive.
    PyRef chunks(PySequence_Tuple(given));
    if (!chunks) return nullptr;
    std::vector<std::string_view> views;
    std::size_t total = 0;
    for (Py_ssize_t i = 0; i < PyTuple_Size(chunks.get()); ++i) {
      std::optional<std::string_view> chunk = arg_bytes(PyTuple_GetItem(chunks.get(), i), "chunks");
      if (!chunk) return nullptr;
      views.push_back(*chunk);
      total += chunk->size();
    }
    const PatternSet* patterns = shared_patterns();
    if (patterns == nullptr) return nullptr;

    Outcome outcome;
    std::string text;  // the body, then the decoded strings
    {
      ReleasedLock unlocked;
      text.resize(total + audit::kJsonPadding);
      std::size_t at = 0;
      for (std::string_view view : views) {
        if (!view.empty()) std::memcpy(text.data() + at, view.data(), view.size());
        at += view.size();
      }
      std::memset(text.data() + total, 0, audit::kJsonPadding);
      const std::string_view body(text.data(), total);
      outcome.utf8_error = validate_utf8(body);
      if (!outcome.utf8_error) {
        std::string strings;
        outcome.strings = audit::append_json_strings(body, strings);
        text.resize(total);
        if (outcome.strings == audit::JsonStrings::appended) {
          text += strings;
        }
        if (outcome.strings != audit::JsonStrings::not_json) {
          outcome.verdict = audit::verdict_of(audit::run_audit_gates(*patterns, text));
        }
      }
    }
    if (outcome.utf8_error) {
      raise_core_failure(CoreFailure::invalid_utf8_payload, outcome.utf8_error->describe());
      return nullptr;
    }
    if (outcome.strings == audit::JsonStrings::not_json) {
      return tuple_of({PyRef::borrow(Py_None).release(), PyRef::borrow(Py_None).release(),
                       PyRef::borrow(Py_None).release()})
          .release();
    }
    PyRef verdict = build_verdict(outcome.verdict, kEngineVersion, VerdictShape::synchronous);
    if (!verdict) return nullptr;
    PyRef body = PyRef::borrow(Py_None);
    PyRef strings = PyRef::borrow(Py_None);
    if (keep) {
      body = PyRef(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(total)));
      if (!body) return nullptr;
      if (outcome.strings == audit::JsonStrings::appended) {
        // Without the separator in front of the first string.
        strings = PyRef(PyBytes_FromStringAndSize(text.data() + total + 1,
                                                  static_cast<Py_ssize_t>(text.size() - total - 1)));
        if (!strings) return nullptr;
      }
    }
    return tuple_of({verdict.release(), body.release(), strings.release()}).release();
  });
}

// json_joined(data, /) -> bytes | None: the data followed by its JSON string
// values joined (audit/json_strings.hpp), or None when there is nothing to
// join. The interpreter lock is released for a large body.
PyObject* json_joined(PyObject*, PyObject* arg) {
  return guarded([&]() -> PyObject* {
    std::optional<std::string_view> data = arg_bytes(arg, "data");
    if (!data) return nullptr;
    std::string values;  // the separator and the values: the data is copied once, below
    bool joined = false;
    if (data->size() > kReleaseLockAbove) {
      ReleasedLock unlocked;
      joined = audit::append_joined_values(*data, values);
    } else {
      joined = audit::append_joined_values(*data, values);
    }
    if (!joined) Py_RETURN_NONE;
    PyObject* out =
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(data->size() + values.size()));
    if (out == nullptr) return nullptr;
    char* at = PyBytes_AsString(out);
    if (!data->empty()) std::memcpy(at, data->data(), data->size());
    std::memcpy(at + data->size(), values.data(), values.size());
    return out;
  });
}

PyMethodDef kFunctions[] = {
    {"audit_body", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&audit_body)),
     METH_VARARGS | METH_KEYWORDS,
     "audit_body(chunks, /, *, keep=False)\n--\n\n"
     "Audits a body given as a list of bytes chunks, with the interpreter lock released: "
     "the body and the decoded text of its JSON strings. Returns (verdict, body, strings); "
     "body and strings only with keep=True; (None, None, None) when the body has escapes "
     "that the JSON reader refuses."},
    {"json_joined", json_joined, METH_O,
     "json_joined(data, /)\n--\n\n"
     "The data followed by a NUL and the string values of the JSON document it holds (not its "
     "keys) joined end to end; None for data that is not a JSON object or array without "
     "escapes, or that has fewer than two string values."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_body(PyObject* module) { return PyModule_AddFunctions(module, kFunctions) == 0; }

}  // namespace tarvex::py::native
