#include "trelvik_py/module_parts.hpp"

#include "trelvik_py/binding.hpp"

namespace trelvik_py {

bool register_module_parts(PyObject* module) {
  (void)module;
  return true;
}

}  // namespace trelvik_py
