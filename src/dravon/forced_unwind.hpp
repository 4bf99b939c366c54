// A thread ended by pthread_exit or pthread_cancel unwinds its stack with a
// "forced unwind". C++ code sees it only in a catch (...), and a catch-all that
// does not rethrow it aborts the process ("FATAL: exception not rethrown"), so
// every catch (...) on a path that can end a thread asks is_forced_unwind()
// first and rethrows. The Python interpreter ends its daemon threads this way
// at exit, when such a thread takes the interpreter lock back: inside any call
// into Python, and so inside a log sink that forwards to Python.
#pragma once

#include <exception>

namespace dravon {

// Inside a catch (...): whether what is being handled is no C++ exception,
// which here means a forced unwind (the runtime gives no exception_ptr for it).
// Catching the runtime's own forced-unwind type instead would bind a reference
// to a null object, which the undefined-behaviour sanitizer rejects.
inline bool is_forced_unwind() { return !std::current_exception(); }

}  // namespace dravon
