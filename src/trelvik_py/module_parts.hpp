// The module's classes and functions before the failure classes, registered
// in this fixed order: RosCdrCodec, open_mcap_file, McapCursor,
// TimestampSource, Projection, ChannelId, TopicName, DecodeLimits.
#pragma once

#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>

namespace trelvik_py {
bool register_module_parts(PyObject* module);
}
