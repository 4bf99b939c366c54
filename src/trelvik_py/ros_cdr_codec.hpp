// RosCdrCodec: decodes single message payloads of one channel's schema into
// nested Python values through PyValueSink.
#pragma once

#include <Python.h>

#include "trelvik_py/binding.hpp"

namespace trelvik_py {

extern ClassDef ros_cdr_codec_class;

}  // namespace trelvik_py
