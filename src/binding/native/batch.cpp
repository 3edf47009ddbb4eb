// tarvex._native.audit_batch: the audit of many payloads in one call.
//
//   audit_batch(payloads, /, threads=0, arrow=True) -> list of chunks
//
// `payloads` is a sequence of bytes (None for a null row), or an object
// exporting an Arrow array (__arrow_c_array__) or stream (__arrow_c_stream__)
// of binary, large binary, string, large string, binary view or string view.
// Arrow data is read in place. The verdicts of each input array (one for a
// sequence or an array, one per array of a stream) come back as one chunk:
// with `arrow`, a (schema capsule, array capsule) pair of a struct array as
// described in batch/batch_audit.hpp, ready for any Arrow library's PyCapsule
// import; otherwise a dict of lists keyed by column name. `threads` caps the
// pool's workers (0: all of them). The interpreter lock is released while
// the pool works; a pending signal (Ctrl-C) stops the call.
#include <memory>
#include <string>
#include <vector>

#include "batch/arrow_export.hpp"
#include "batch/batch_audit.hpp"
#include "batch/payloads.hpp"
#include "binding/shared/arguments.hpp"
#include "binding/shared/convert.hpp"
#include "binding/shared/errors.hpp"
#include "binding/native/native.hpp"
#include "binding/shared/released_lock.hpp"

namespace tarvex::py::native {

namespace {

constexpr const char* kSchemaCapsule = "arrow_schema";
constexpr const char* kArrayCapsule = "arrow_array";
constexpr const char* kStreamCapsule = "arrow_array_stream";

void free_schema_capsule(PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, kSchemaCapsule));
  if (schema == nullptr) {
    PyErr_Clear();
    return;
  }
  if (schema->release != nullptr) schema->release(schema);
  delete schema;
}

void free_array_capsule(PyObject* capsule) {
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, kArrayCapsule));
  if (array == nullptr) {
    PyErr_Clear();
    return;
  }
  if (array->release != nullptr) array->release(array);
  delete array;
}

// The chunk of one audited input, as Arrow capsules.
PyRef arrow_chunk(std::shared_ptr<const batch::VerdictColumns> columns) {
  auto schema = std::make_unique<ArrowSchema>();
  auto array = std::make_unique<ArrowArray>();
  batch::export_verdicts(std::move(columns), schema.get(), array.get());
  PyRef schema_capsule(PyCapsule_New(schema.get(), kSchemaCapsule, free_schema_capsule));
  if (!schema_capsule) {
    schema->release(schema.get());
    array->release(array.get());
    return PyRef();
  }
  schema.release();
  PyRef array_capsule(PyCapsule_New(array.get(), kArrayCapsule, free_array_capsule));
  if (!array_capsule) {
    array->release(array.get());
    return PyRef();
  }
  array.release();
  return PyRef(PyTuple_Pack(2, schema_capsule.get(), array_capsule.get()));
}

PyRef new_list(std::size_t size) { return PyRef(PyList_New(static_cast<Py_ssize_t>(size))); }

// The chunk of one audited input, as a dict of lists.
PyRef list_chunk(const batch::VerdictColumns& c) {
  PyRef outcome = new_list(c.rows), compliant = new_list(c.rows), gate_mask = new_list(c.rows),
        risk_score = new_list(c.rows), risk_level = new_list(c.rows), rule_ids = new_list(c.rows),
        error = new_list(c.rows);
  for (const PyRef* list :
       {&outcome, &compliant, &gate_mask, &risk_score, &risk_level, &rule_ids, &error}) {
    if (!*list) return PyRef();
  }
  // Immutable values shared by every row: outcome names, rule IDs, levels.
  PyRef names[3] = {new_str(batch::kOutcomeNames[0]), new_str(batch::kOutcomeNames[1]),
                    new_str(batch::kOutcomeNames[2])};
  for (const PyRef& name : names) {
    if (!name) return PyRef();
  }
  auto set = [](const PyRef& list, std::size_t i, PyRef value) {
    return value && PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), value.release()) == 0;
  };
  const auto* masks = c.gate_mask.as<const std::uint8_t>();
  const auto* scores = c.risk_score.as<const double>();
  for (std::size_t r = 0; r < c.rows; ++r) {
    const batch::Outcome o = c.outcome_of(r);
    if (!set(outcome, r, PyRef::borrow(names[static_cast<std::size_t>(o)].get()))) return PyRef();
    const bool ok = o == batch::Outcome::kOk;
    PyRef ids;
    if (ok) {
      const std::uint64_t begin = c.rule_id_lists.get(r);
      const std::uint64_t end = c.rule_id_lists.get(r + 1);
      std::vector<std::string_view> items;
      for (std::uint64_t i = begin; i < end; ++i) items.push_back(c.rule_id_items.at(i));
      ids = new_str_list(std::span<const std::string_view>(items));
    }
    if (!set(compliant, r, ok ? new_bool(c.is_set(c.compliant, r)) : PyRef::borrow(Py_None)) ||
        !set(gate_mask, r, ok ? new_uint(masks[r]) : PyRef::borrow(Py_None)) ||
        !set(risk_score, r, ok ? new_float(scores[r]) : PyRef::borrow(Py_None)) ||
        !set(risk_level, r, ok ? new_str(c.risk_level.at(r)) : PyRef::borrow(Py_None)) ||
        !set(rule_ids, r, ok ? std::move(ids) : PyRef::borrow(Py_None)) ||
        !set(error, r,
             o == batch::Outcome::kError ? new_str(c.error.at(r)) : PyRef::borrow(Py_None))) {
      return PyRef();
    }
  }
  PyRef dict(PyDict_New());
  if (!dict) return dict;
  const std::pair<const char*, const PyRef*> items[] = {
      {"outcome", &outcome}, {"compliant", &compliant}, {"gate_mask", &gate_mask}, {"risk_score", &risk_score}, {"risk_level", &risk_level}, {"rule_ids", &rule_ids}, {"error", &error}};
  for (const auto& [key, value] : items) {
    if (PyDict_SetItemString(dict.get(), key, value->get()) != 0) return PyRef();
  }
  return dict;
}

// Audits `payloads` with the interpreter lock released; null with the error
// set on failure (a signal, an exception in the core).
PyRef audit_chunk(const batch::Payloads& payloads, std::size_t threads, bool arrow) {
  const PatternSet* patterns = shared_patterns();
  if (patterns == nullptr) return PyRef();
  auto columns = std::make_shared<batch::VerdictColumns>();
  bool finished = false;
  {
    // Released while the pool works; keep_going takes the lock back briefly
    // to look for signals.
    ReleasedLock unlocked;
    auto keep_going = [&unlocked] { return unlocked.no_signal_pending(); };
    finished = batch::audit_batch(*patterns, payloads, threads, keep_going, *columns);
  }
  if (!finished) {
    if (!PyErr_Occurred()) raise_core_failure(CoreFailure::batch_interrupted);
    return PyRef();
  }
  return arrow ? arrow_chunk(std::move(columns)) : list_chunk(*columns);
}

// Calls object.<method>() and returns the capsule(s) it gives.
PyRef call_method(PyObject* object, const char* method) {
  return PyRef(PyObject_CallMethod(object, method, nullptr));
}

template <typename T>
T* capsule_pointer(PyObject* capsule, const char* name) {
  return static_cast<T*>(PyCapsule_GetPointer(capsule, name));
}

bool refuse_format(const char* format) {
  return raise_argument_error(
      "audit_batch() needs an Arrow binary or string array (binary, large_binary, string, "
      "large_string, binary_view, string_view), not format '%s'",
      format);
}

// One Arrow array of the given format: validated, then audited.
PyRef audit_arrow_array(const char* format, const ArrowArray& array, std::size_t threads,
                        bool arrow) {
  if (!batch::Payloads::supported_format(format)) {
    refuse_format(format);
    return PyRef();
  }
  batch::Payloads::Checked checked = batch::Payloads::from_arrow(format, array, threads);
  if (!checked.payloads) {
    raise_core_failure(CoreFailure::malformed_arrow, checked.error);
    return PyRef();
  }
  return audit_chunk(*checked.payloads, threads, arrow);
}

bool append(const PyRef& chunks, PyRef chunk) {
  return chunk && PyList_Append(chunks.get(), chunk.get()) == 0;
}

// __arrow_c_array__: one chunk.
bool audit_c_array(PyObject* source, const PyRef& chunks, std::size_t threads, bool arrow) {
  PyRef pair = call_method(source, "__arrow_c_array__");
  if (!pair) return false;
  if (!PyTuple_Check(pair.get()) || PyTuple_Size(pair.get()) != 2) {
    return raise_argument_error("__arrow_c_array__() must return a (schema, array) pair");
  }
  auto* schema = capsule_pointer<ArrowSchema>(PyTuple_GetItem(pair.get(), 0), kSchemaCapsule);
  if (schema == nullptr) return false;
  auto* array = capsule_pointer<ArrowArray>(PyTuple_GetItem(pair.get(), 1), kArrayCapsule);
  if (array == nullptr) return false;
  // The capsules keep the array alive (and release it) as long as `pair`.
  return append(chunks, audit_arrow_array(schema->format, *array, threads, arrow));
}

// __arrow_c_stream__: a chunk per array of the stream.
bool audit_c_stream(PyObject* source, const PyRef& chunks, std::size_t threads, bool arrow) {
  PyRef capsule = call_method(source, "__arrow_c_stream__");
  if (!capsule) return false;
  auto* stream = capsule_pointer<ArrowArrayStream>(capsule.get(), kStreamCapsule);
  if (stream == nullptr) return false;
  auto stream_error = [stream](int code, const char* what) {
    const char* detail = stream->get_last_error(stream);
    raise_core_failure(CoreFailure::arrow_stream,
                       {what, std::to_string(code), detail != nullptr ? detail : "no detail"});
    return false;
  };
  ArrowSchema schema{};
  if (const int code = stream->get_schema(stream, &schema); code != 0) {
    return stream_error(code, "give its schema");
  }
  struct SchemaGuard {
    ArrowSchema& schema;
    ~SchemaGuard() {
      if (schema.release != nullptr) schema.release(&schema);
    }
  } schema_guard{schema};
  if (!batch::Payloads::supported_format(schema.format)) return refuse_format(schema.format);
  for (;;) {
    ArrowArray array{};
    if (const int code = stream->get_next(stream, &array); code != 0) {
      return stream_error(code, "give its next array");
    }
    if (array.release == nullptr) return true;  // end of stream
    PyRef chunk = audit_arrow_array(schema.format, array, threads, arrow);
    array.release(&array);
    if (!append(chunks, std::move(chunk))) return false;
  }
}

// A sequence of bytes or None.
bool audit_sequence(PyObject* source, const PyRef& chunks, std::size_t threads, bool arrow) {
  // A tuple of our own holds every item for as long as the pool reads it.
  PyRef items(PySequence_Tuple(source));
  if (!items) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_argument_error(
          "audit_batch() needs a sequence of bytes or an Arrow array or stream, not '%s'",
          type_qualname(source).c_str());
    }
    return false;
  }
  const Py_ssize_t count = PyTuple_Size(items.get());
  std::vector<std::string_view> rows(static_cast<std::size_t>(count));
  std::vector<std::uint8_t> is_null(static_cast<std::size_t>(count), 0);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyTuple_GetItem(items.get(), i);
    if (item == Py_None) {
      is_null[static_cast<std::size_t>(i)] = 1;
      continue;
    }
    if (!PyBytes_Check(item)) {
      return raise_argument_error("payloads[%zd]: expected bytes or None, not '%s'", i,
                                  type_qualname(item).c_str());
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(item, &data, &size) != 0) return false;
    rows[static_cast<std::size_t>(i)] = std::string_view(data, static_cast<std::size_t>(size));
  }
  return append(chunks, audit_chunk(batch::Payloads::from_views(rows, is_null), threads, arrow));
}

PyObject* audit_batch(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kKeywords[] = {"", "threads", "arrow", nullptr};
    PyObject* source = nullptr;
    Py_ssize_t threads = 0;
    int arrow = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|np:audit_batch",
                                     const_cast<char**>(kKeywords), &source, &threads, &arrow)) {
      return nullptr;
    }
    if (threads < 0) {
      raise_core_failure(CoreFailure::thread_count);
      return nullptr;
    }
    PyRef chunks(PyList_New(0));
    if (!chunks) return nullptr;
    const auto cap = static_cast<std::size_t>(threads);
    bool ok;
    if (PyObject_HasAttrString(source, "__arrow_c_array__")) {
      ok = audit_c_array(source, chunks, cap, arrow != 0);
    } else if (PyObject_HasAttrString(source, "__arrow_c_stream__")) {
      ok = audit_c_stream(source, chunks, cap, arrow != 0);
    } else {
      ok = audit_sequence(source, chunks, cap, arrow != 0);
    }
    return ok ? chunks.release() : nullptr;
  });
}

PyMethodDef kBatchMethods[] = {
    {"audit_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(audit_batch)),
     METH_VARARGS | METH_KEYWORDS,
     "audit_batch(payloads, /, threads=0, arrow=True)\n--\n\n"
     "Audits many payloads at once; returns one chunk of verdict columns per input array."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_batch(PyObject* module) { return PyModule_AddFunctions(module, kBatchMethods) == 0; }

}  // namespace tarvex::py::native
