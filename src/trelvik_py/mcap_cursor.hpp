// open_mcap_file and McapCursor: one channel of an indexed MCAP file read as
// pyarrow.RecordBatch values, every byte range asked of the caller's
// read_bytes(offset, length).
#pragma once

#include "trelvik_py/binding.hpp"

namespace trelvik_py {

extern ClassDef mcap_cursor_class;

// The module function open_mcap_file, bound to `module`.
PyObject* make_open_mcap_file(PyObject* module);

// When set, runs inside every cursor step, where the interpreter lock is
// released. The embedded-interpreter tests make it throw to see how an
// internal fault inside a cursor call poisons the cursor.
extern void (*g_cursor_step_hook)();

}  // namespace trelvik_py
