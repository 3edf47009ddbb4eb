/*
 * Runs each module's import-time checks and caches its module object for the process.
 * init_once_per_process checks the CPU floor, refuses any interpreter except the first one that
 * imported the module, builds the module once, and hands out new references to that same object on
 * every later import.
 */
#include "binding/shared/process_module.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "binding/shared/errors.hpp"
#include "matcher/pattern_db.hpp"

namespace tarvex::py {

PyObject* init_once_per_process(ProcessModule& slot) {
  if (!check_cpu_floor(slot.name)) return nullptr;
  const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1 && PyErr_Occurred()) return nullptr;
  if (slot.interpreter != -1 && id != slot.interpreter) {
    raise_core_failure(CoreFailure::sub_interpreter, slot.name);
    return nullptr;
  }
  if (slot.module == nullptr) {
    slot.module = slot.build();
    if (slot.module == nullptr) return nullptr;
    // Recorded only after a successful build, so a failed first import leaves the module open to
    // any interpreter.
    slot.interpreter = id;
  }
  Py_INCREF(slot.module);
  return slot.module;
}

bool check_cpu_floor(const char* module) {
  const std::optional<std::string_view> missing = missing_cpu_feature();
  if (!missing) return true;
  raise_core_failure(CoreFailure::cpu_floor, {module, *missing});
  return false;
}

}  // namespace tarvex::py
