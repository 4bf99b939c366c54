// The extension module `trelvik`: multi-phase initialisation that installs
// the log bridge and registers every class and function in a fixed order.
#include "trelvik_py/binding.hpp"
#include "trelvik_py/errors.hpp"
#include "trelvik_py/log_bridge.hpp"
#include "trelvik_py/module_parts.hpp"

namespace trelvik_py {

namespace {

// The module keeps Python objects for the life of the process (pyarrow's
// classes, the log bridge's loggers, reached through PyGILState_Ensure, which
// serves the main interpreter only), so it cannot serve a subinterpreter:
// a decode that logs there would wait for ever on the main interpreter's
// thread state. It is refused before it installs anything.
bool refuse_subinterpreter() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  if (PyInterpreterState_GetID(interp) == 0) return false;
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "trelvik runs in the main interpreter only");
  return true;
}

int init_module(PyObject* module) {
  return guarded([&]() -> int {
    if (refuse_subinterpreter()) return -1;
    if (!watch_interpreter_exit()) return -1;
    if (!install_log_bridge()) return -1;
    if (!register_module_parts(module)) return -1;
    if (!register_failure_classes(module)) return -1;
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(init_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "trelvik",
    "Decode MCAP messages: `RosCdrCodec` decodes one message at a time into\nPython values, and "
    "`open_mcap_file` reads one channel of an indexed MCAP\nfile into `pyarrow.RecordBatch` values.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace trelvik_py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_trelvik() {
  return PyModuleDef_Init(&trelvik_py::module_def);
}
