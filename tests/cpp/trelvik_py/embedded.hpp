// Helpers of the embedded-interpreter tests: the interpreter runs for the whole
// test program, with `trelvik` imported into the globals these helpers use.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

#include <string>

namespace embedded {

extern PyObject* g_globals;

// Evaluates a Python expression; fails the test on an exception.
bool py_true(const std::string& expr);
// Whether the pending exception has this type and text; clears it.
bool py_error_is(PyObject* type, const char* text);
// Runs statements; fails the test on an exception.
void run(const std::string& code);
// Binds a new reference under `name` in the globals.
void bind(const char* name, PyObject* owned);

}  // namespace embedded
