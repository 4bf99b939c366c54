/*
 * Registers the codec class, then the open_mcap_file function, then the other classes on the
 * module, returning false at the first step that fails.
 */
#include "trelvik_py/module_parts.hpp"

#include "trelvik_py/binding.hpp"
#include "trelvik_py/mcap_cursor.hpp"
#include "trelvik_py/request.hpp"
#include "trelvik_py/ros_cdr_codec.hpp"

namespace trelvik_py {

bool register_module_parts(PyObject* module) {
  if (!register_class(module, ros_cdr_codec_class)) return false;
  // Ref releases the function object when this scope ends, whether or not adding it succeeds.
  Ref open_fn(make_open_mcap_file(module));
  if (!open_fn) return false;
  if (!add_to_module(module, "open_mcap_file", open_fn.get())) return false;
  // A failure partway through this loop leaves the classes before it already on the module.
  for (ClassDef* def : {&mcap_cursor_class, &timestamp_source_class, &projection_class, &channel_id_class,
                        &topic_name_class, &decode_limits_class}) {
    if (!register_class(module, *def)) return false;
  }
  return true;
}

}  // namespace trelvik_py
