// What every module of this library does when it is imported: the CPU check
// and the once-per-process rule.
#pragma once

#include <cstdint>

#include "binding/shared/python.hpp"

namespace tarvex::py {

// Raises ImportError and returns false when this CPU cannot run the pattern
// matcher (below Vectorscan's instruction-set floor), naming the missing
// feature and `module`. Every module initialiser calls it before anything
// can reach Vectorscan: past the floor the library dies on an illegal
// instruction.
bool check_cpu_floor(const char* module);

// One module of this library, made once per process and remembered.
struct ProcessModule {
  const char* name;
  PyObject* (*build)();           // new reference, or null with the error set
  PyObject* module = nullptr;     // kept alive for the process
  std::int64_t interpreter = -1;  // the interpreter that imported it first
};

// The module initialiser's work for `slot`: checks the CPU floor, refuses an
// import from a second interpreter with ImportError, and hands out the same
// module on every import (the modules set m_size 0 so that the interpreter
// calls their initialiser each time instead of copying the first dictionary,
// which would bypass both rules).
PyObject* init_once_per_process(ProcessModule& slot);

}  // namespace tarvex::py
