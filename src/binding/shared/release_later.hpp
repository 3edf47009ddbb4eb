// release_later(): an abandoned result freed in the background.
//
// A scan interrupted by Ctrl-C may already have built millions of finding
// objects; freeing them all before KeyboardInterrupt reaches the caller
// takes longer than the interruption itself. release_later() hands such a
// list to a daemon thread that deletes it a slice at a time, one bytecode per
// slice, so the interrupted thread gets the interpreter lock back within a
// switch interval while the memory is returned. Small lists, and any failure
// to start the thread, are freed at once.
//
// Called with the interpreter lock held; the error indicator is kept as it is
// (the KeyboardInterrupt being raised survives the call).
#pragma once

#include "binding/shared/pyref.hpp"

namespace tarvex::py {

void release_later(PyRef list);

}  // namespace tarvex::py
