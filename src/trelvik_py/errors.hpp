// Failures as Python exceptions: CodecError, UnsupportedMessage, the
// ErrorCode enum and the DecodeAbort class.
#pragma once

#include "dravon/error/codec_error.hpp"
#include "trelvik_py/binding.hpp"

namespace trelvik_py {

PyObject* codec_error_type();
PyObject* unsupported_message_type();
PyObject* error_code_enum();  // builds it on first use; nullptr with an exception on failure

// The native value of the Python DecodeAbort class.
struct PyDecodeAbortValue {
  std::string resource;
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> required;
  static PyDecodeAbortValue from_core(const dravon::DecodeAbort& a);
};
extern ClassDef decode_abort_class;

// Consumes the record and sets the Python exception it becomes (or the
// exception that building it raised). Always returns nullptr.
PyObject* raise_codec_error(dravon::CodecErrorPtr record);
// Builds the exception object without raising it.
PyObject* codec_error_object(dravon::CodecErrorPtr record);
// Sets an UnsupportedMessage with only `code` set; returns nullptr.
PyObject* raise_unsupported_message(std::string_view message);

// Adds CodecError, UnsupportedMessage, ErrorCode and DecodeAbort to the module.
bool register_failure_classes(PyObject* module);

}  // namespace trelvik_py
