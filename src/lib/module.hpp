// Module-level pieces shared between the type and the module initialiser.
#pragma once

#include "lib/python.hpp"

namespace tarvex::py {

// Raises ImportError and returns false when this CPU cannot run the pattern
// matcher (below Vectorscan's instruction-set floor), naming the missing
// feature and `module`. Every module initialiser calls it before anything
// can reach Vectorscan: past the floor the library dies on an illegal
// instruction.
bool check_cpu_floor(const char* module);

// Creates the TarvexEngine heap type (new reference), or null with the error
// set. Called once, by the module initialiser.
PyObject* create_engine_type();

}  // namespace tarvex::py
