// The extension module `trelvik`: multi-phase initialisation that installs
// the log bridge and registers every class and function in a fixed order.
#include "trelvik_py/binding.hpp"
#include "trelvik_py/errors.hpp"
#include "trelvik_py/log_bridge.hpp"
#include "trelvik_py/module_parts.hpp"

namespace trelvik_py {

namespace {

int init_module(PyObject* module) {
  return guarded([&]() -> int {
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
