// Module-level pieces shared between the type and the module initialiser.
#pragma once

#include "lib/python.hpp"

namespace tarvex::py {

// Creates the TarvexEngine heap type (new reference), or null with the error
// set. Called once, by the module initialiser.
PyObject* create_engine_type();

}  // namespace tarvex::py
