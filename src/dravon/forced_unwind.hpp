// A thread ended by pthread_exit or pthread_cancel unwinds its stack with a
// "forced unwind", which C++ code sees as an exception of this type. A
// catch-all that does not rethrow it aborts the process ("FATAL: exception not
// rethrown"), so every catch (...) on a path that can end a thread rethrows it
// first. The Python interpreter ends its daemon threads this way at exit, when
// such a thread takes the interpreter lock back: inside any call into Python,
// and so inside a log sink that forwards to Python.
#pragma once

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace dravon {

#if defined(__GLIBCXX__)
using ForcedUnwind = abi::__forced_unwind;
#else
// No forced unwind reaches C++ handlers with other runtimes: never thrown.
struct ForcedUnwind {};
#endif

}  // namespace dravon
